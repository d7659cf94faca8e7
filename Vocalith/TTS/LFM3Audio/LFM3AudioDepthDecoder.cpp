/*
 * Turns one hidden state of the language model into a frame of twelve codes, and supplies the
 * random draws, the record of recent codes and the embedding used around that step. The caller
 * draws a frame's shuffle and noise first; the decoder then runs its input model once and its pass
 * model three times, choosing four codes from the logits of each pass and feeding them into the
 * next. The history's counts lower the scores of codes heard recently, and the caller adds a frame
 * to the history only after decoding it. A decoder reuses its model arrays and score buffers from
 * call to call, so calls on one object must not overlap.
 */
#include "Vocalith/TTS/LFM3Audio/LFM3AudioDepthDecoder.hpp"

#include "Vocalith/ASR/LFM3Audio/LFM3AudioError.hpp"
#include "Vocalith/Shared/DecimalText.hpp"
#include "platform/accel/VForce.hpp"
#include "platform/host/Random.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <utility>

namespace vocalith {

namespace {

using namespace LFM3AudioSpeech;

LFM3AudioError depthMissing(const std::string& name) {
    return LFM3AudioError(LFM3AudioError::InvalidModel{"missing tensor " + name});
}

// Later code computes c * 2,017 + code without checking again, so this range test keeps each
// lookup inside its own codebook: code 2,017 in book 0 would land on row 0 of book 1. Entries past
// the twelfth are neither checked nor used.
void depthCheckFrame(const std::vector<std::int32_t>& frame) {
    if (frame.size() < std::size_t(codebooks))
        throw LFM3AudioError(LFM3AudioError::ProcessingFailed{"frame of " + std::to_string(frame.size()) + " codes"});
    for (int c = 0; c < codebooks; ++c)
        if (frame[std::size_t(c)] < 0 || frame[std::size_t(c)] > endOfAudio)
            throw LFM3AudioError(
                LFM3AudioError::ProcessingFailed{"audio code " + std::to_string(frame[std::size_t(c)])});
}

// The index counts halves, not bytes. Copying the two bytes out avoids relying on the alignment of
// the mapped table.
std::uint16_t depthHalfAt(const std::byte* table, std::size_t index) {
    std::uint16_t bits;
    std::memcpy(&bits, table + index * 2, 2);
    return bits;
}

std::shared_ptr<coreml::MLMultiArray> depthTensor(const LFM3AudioArrayMap& arrays, const char* name) {
    const auto it = arrays.find(name);
    if (it == arrays.end()) throw depthMissing(name);
    return it->second;
}

bool depthUsable(const coreml::MLMultiArray& array, std::int64_t count) {
    return array.count() == count && array.storageCount() == array.count() &&
           array.dataType() == coreml::MLMultiArrayDataType::float16;
}

}  // namespace

LFM3AudioRandom LFM3AudioRandom::unseeded() {
    std::uint64_t seed = 0;
    platform::randomBytes(std::as_writable_bytes(std::span(&seed, 1)));
    return LFM3AudioRandom(seed);
}

LFM3AudioDepthFrame LFM3AudioDepthFrame::draw(LFM3AudioRandom& random, std::vector<float>& scratch) {
    LFM3AudioDepthFrame frame;
    for (int i = 0; i < codebooks; ++i) frame.order[std::size_t(i)] = i;
    // A Fisher-Yates shuffle from the top down. The draw is made even when j equals i and nothing
    // moves, so the shuffle takes 11 values from the stream whatever they are, and the noise
    // starts at the same place in it.
    for (int i = codebooks - 1; i >= 1; --i) {
        const std::uint64_t j = random.next() % std::uint64_t(i + 1);
        if (j != std::uint64_t(i)) std::swap(frame.order[std::size_t(i)], frame.order[std::size_t(j)]);
    }
    if (scratch.size() != std::size_t(tableRows)) scratch.assign(std::size_t(tableRows), 0.0f);
    constexpr double scale = 1.0 / double(1 << 24);
    // Stepping by two stays in bounds because tableRows is 24,204, an even number.
    for (std::size_t n = 0; n < std::size_t(tableRows); n += 2) {
        const std::uint64_t r = random.next();
        // Each 64-bit draw gives two uniforms, from bits 40 to 63 and bits 16 to 39; the low 16
        // bits are dropped. Adding 0.5 keeps the smallest at 2^-25 rather than 0, so the first
        // logarithm stays finite.
        scratch[n] = float((double(r >> 40) + 0.5) * scale);
        scratch[n + 1] = float((double((r >> 16) & 0xFFFFFFu) + 0.5) * scale);
    }
    // A uniform that rounds to 1.0 gives +∞: that candidate then wins whenever it qualifies, as the
    // reference sampler does.
    float* values = scratch.data();
    // Together with the negations, the two logarithms make -ln(-ln u), a Gumbel noise, in place.
    // For u = 0.5 the steps give -0.693, 0.693, -0.367 and finally 0.367.
    platform::vforce::vvlogf(values, values, scratch.size());
    for (float& value : scratch) value = -value;
    platform::vforce::vvlogf(values, values, scratch.size());
    frame.noise.resize(scratch.size());
    for (std::size_t n = 0; n < scratch.size(); ++n) frame.noise[n] = platform::Half(-scratch[n]);
    return frame;
}

// The ring grows until it holds `window` frames; from then on `head` is the oldest one and gets
// overwritten. With a window of 2, the third frame replaces slot 0 and head moves to 1, where the
// second frame is now the oldest. A window of 0 or less records nothing, and the frame is not even
// checked.
void LFM3AudioPresenceHistory::push(const std::vector<std::int32_t>& frame) {
    if (window <= 0) return;
    depthCheckFrame(frame);
    if (counts.size() != std::size_t(tableRows)) counts.assign(std::size_t(tableRows), 0);
    if (std::int64_t(ring.size()) >= window) {
        std::vector<std::int32_t>& old = ring[std::size_t(head)];
        // The outgoing codes must leave the counts before the slot is overwritten, or they would
        // count as heard for good.
        for (int c = 0; c < codebooks; ++c) --counts[std::size_t(c * codesPerBook + old[std::size_t(c)])];
        old.assign(frame.begin(), frame.begin() + codebooks);
        head = (head + 1) % window;
    } else {
        ring.emplace_back(frame.begin(), frame.begin() + codebooks);
    }
    for (int c = 0; c < codebooks; ++c) ++counts[std::size_t(c * codesPerBook + frame[std::size_t(c)])];
}

std::vector<platform::Half> LFM3AudioPresenceHistory::mask() const {
    std::vector<platform::Half> out(counts.size(), platform::Half(0.0f));
    for (std::size_t i = 0; i < counts.size(); ++i)
        if (counts[i] > 0) out[i] = platform::Half(1.0f);
    return out;
}

// The rows are summed in float and rounded to half once at the end, so rounding error does not
// build up over twelve additions.
std::vector<platform::Half> LFM3AudioCodebookEmbedding::embed(const std::vector<std::int32_t>& codes) const {
    depthCheckFrame(codes);
    if (!table || table->size() != codebookTableBytes)
        throw LFM3AudioError(LFM3AudioError::InvalidModel{"codebook embedding size"});
    std::vector<float> sum(std::size_t(backboneWidth), 0.0f);
    const std::byte* bytes = table->bytes().data();
    for (int c = 0; c < codebooks; ++c) {
        // Rows are laid out codebook by codebook: code 5 of book 2 is row 2 * 2,017 + 5 = 4,039.
        // The two checks above keep this offset within the mapping.
        const std::size_t rowStart = std::size_t(c * codesPerBook + codes[std::size_t(c)]) * backboneWidth;
        for (std::size_t i = 0; i < sum.size(); ++i)
            sum[i] += platform::halfBitsToFloat(depthHalfAt(bytes, rowStart + i));
    }
    std::vector<platform::Half> row(sum.size());
    for (std::size_t i = 0; i < sum.size(); ++i) row[i] = platform::Half(sum[i]);
    return row;
}

LFM3AudioDepthDecoder::LFM3AudioDepthDecoder(std::shared_ptr<coreml::MLModel> depthIn,
                                             std::shared_ptr<coreml::MLModel> depthPass,
                                             std::shared_ptr<platform::MappedFile> tables,
                                             const LFM3AudioSpeechSampling& sampling)
    : depthIn_(std::move(depthIn)), depthPass_(std::move(depthPass)), tables_(std::move(tables)), sampling_(sampling) {
    // A NaN or infinite temperature would make every scaled score NaN or zero, and the draw one code;
    // a negative one would turn the scores over and draw the least likely code. A penalty of 0 divides
    // by zero, a negative one turns the heard codes' scores over, and a NaN makes them NaN.
    if (!std::isfinite(sampling_.temperature))
        throw LFM3AudioError(LFM3AudioError::ProcessingFailed{
            "depth decoder temperature must be a finite number, not " + decimalText(sampling_.temperature)});
    if (sampling_.temperature < 0.0f)
        throw LFM3AudioError(LFM3AudioError::ProcessingFailed{"depth decoder temperature must be 0 or above, not " +
                                                              decimalText(sampling_.temperature)});
    if (!std::isfinite(sampling_.penalty))
        throw LFM3AudioError(LFM3AudioError::ProcessingFailed{
            "depth decoder repetition penalty must be a finite number, not " + decimalText(sampling_.penalty)});
    if (sampling_.penalty <= 0.0f)
        throw LFM3AudioError(LFM3AudioError::ProcessingFailed{"depth decoder repetition penalty must be above 0, not " +
                                                              decimalText(sampling_.penalty)});
    if (!depthIn_) throw LFM3AudioError(LFM3AudioError::ModelNotFound{"DepthDecoder function depth_in"});
    if (!depthPass_) throw LFM3AudioError(LFM3AudioError::ModelNotFound{"DepthDecoder function depth_pass"});
    inArrays_ = LFM3AudioArrays::zeroInputs(depthIn_->modelDescription());
    // hidden_ and slots_ are the very arrays held in the input maps, and depthInput_ and logits_
    // those in the output maps. Frame decoding therefore writes inputs and reads results through
    // these pointers without allocating arrays for each call.
    hidden_ = depthTensor(inArrays_, "h");
    inInputs_ = std::make_unique<LFM3AudioInputs>(inArrays_);
    inOutputs_ = LFM3AudioArrays::outputBackings(depthIn_->modelDescription());
    depthInput_ = depthTensor(inOutputs_, "din");
    inOptions_.outputBackings = inOutputs_;
    passArrays_ = LFM3AudioArrays::zeroInputs(depthPass_->modelDescription());
    slots_ = depthTensor(passArrays_, "slots");
    passInputs_ = std::make_unique<LFM3AudioInputs>(passArrays_);
    passOutputs_ = LFM3AudioArrays::outputBackings(depthPass_->modelDescription());
    logits_ = depthTensor(passOutputs_, "logits");
    passOptions_.outputBackings = passOutputs_;
    // Dense float16 as well as the right counts: the slots are built and the logits read as runs of halves.
    if (!depthUsable(*hidden_, backboneWidth) || !depthUsable(*depthInput_, codebooks * depthWidth) ||
        !depthUsable(*slots_, depthInput_->count()) || !depthUsable(*logits_, tableRows))
        throw LFM3AudioError(LFM3AudioError::InvalidModel{"unexpected depth decoder shapes"});
    // The exact size matters because the row after the last code, row 24,204, is read for each
    // codebook that is still undecided.
    if (!tables_ || tables_->size() != depthTableBytes)
        throw LFM3AudioError(LFM3AudioError::InvalidModel{"depth tables size"});
    row_.assign(std::size_t(codesPerBook), 0.0f);
    selection_.assign(std::size_t(codesPerBook), 0.0f);
}

// Partitions around a middle pivot, larger values first, and goes on only in the part that holds
// the target index. For {3, 9, 5, 7} and k = 2 the target is index 1: pivot 9 gives {9, 3, 5, 7},
// pivot 5 then gives {9, 7, 5, 3}, and the answer is 7. NaN has no place in this order, so the
// caller replaces it first.
float LFM3AudioDepthDecoder::kthLargest(float* values, std::int64_t count, std::int64_t k) {
    if (count < 1) return -std::numeric_limits<float>::infinity();
    const std::int64_t target = std::clamp<std::int64_t>(k, 1, count) - 1;
    std::int64_t lo = 0, hi = count - 1;
    while (lo < hi) {
        const float pivot = values[lo + (hi - lo) / 2];
        std::int64_t i = lo, j = hi;
        while (i <= j) {
            while (values[i] > pivot) ++i;
            while (values[j] < pivot) --j;
            if (i <= j) {
                std::swap(values[i], values[j]);
                ++i;
                --j;
            }
        }
        if (j < target) {
            // Entries strictly between j and i equal the pivot, so a target that falls there is
            // already in its final place.
            if (target < i) break;
            lo = i;
        } else {
            hi = j;
        }
    }
    return values[target];
}

// Scores one codebook in row_: penalty first, then temperature, then the top-k cut, then noise.
// `logits` must point at this codebook's own 2,017 values, while the counts and the noise are
// indexed from `base` because they cover all codebooks.
std::int32_t LFM3AudioDepthDecoder::sample(const platform::Half* logits, int codebook, const LFM3AudioDepthFrame& frame,
                                           const std::vector<std::int32_t>& counts) {
    const float temperature = sampling_.temperature, penalty = sampling_.penalty;
    const std::size_t base = std::size_t(codebook) * codesPerBook;
    const bool countsUsable = counts.size() == std::size_t(tableRows);
    for (int v = 0; v < codesPerBook; ++v) {
        float x = logits[v].toFloat();
        // Dividing a positive score but multiplying a negative one makes both drop when the
        // penalty is above 1: at 1.1, 2.2 becomes 2.0 and -2.0 becomes -2.2. It applies once
        // however often the code was heard. Counts of another size switch it off.
        if (penalty != 1.0f && countsUsable && counts[base + std::size_t(v)] >= 1)
            x = x >= 0.0f ? x / penalty : x * penalty;
        row_[std::size_t(v)] = x;
    }
    // A temperature too small to divide by (below about 3e-39), or one whose scaled scores overflow,
    // is sampled as its limit is: greedily. Scaled, the scores would be infinite and tie.
    const float s = temperature == 0.0f ? 0.0f : 1.0f / temperature;
    const bool greedy =
        temperature == 0.0f || !std::isfinite(s) ||
        std::any_of(row_.begin(), row_.begin() + codesPerBook, [s](float x) { return std::isinf(x * s); });
    if (!greedy)
        for (int v = 0; v < codesPerBook; ++v) row_[std::size_t(v)] *= s;
    if (greedy) {
        int best = 0;
        // The strict comparison gives a tie to the lowest code. The noise plays no part here, so
        // greedy choices do not depend on the seed.
        for (int v = 1; v < codesPerBook; ++v)
            if (row_[std::size_t(v)] > row_[std::size_t(best)]) best = v;
        return best;
    }
    float threshold = -std::numeric_limits<float>::infinity();
    // A topK of 0 or less, or one covering the whole codebook, leaves the threshold at minus
    // infinity, so the cut removes nothing but NaN scores.
    if (sampling_.topK > 0 && sampling_.topK < codesPerBook) {
        // kthLargest reorders its input, so it works on a copy; row_ must stay indexed by code for
        // the loop below.
        for (int v = 0; v < codesPerBook; ++v)
            selection_[std::size_t(v)] =
                std::isnan(row_[std::size_t(v)]) ? -std::numeric_limits<float>::infinity() : row_[std::size_t(v)];
        threshold = kthLargest(selection_.data(), codesPerBook, sampling_.topK);
    }
    std::int32_t best = 0;
    float bestScore = -std::numeric_limits<float>::infinity();
    const bool noiseUsable = frame.noise.size() == std::size_t(tableRows);
    for (int v = 0; v < codesPerBook; ++v) {
        const float value = row_[std::size_t(v)];
        // Written as a negated >= so that a NaN score is skipped too, which a plain < would let
        // through. Scores equal to the threshold all stay, so ties can leave more than topK
        // candidates.
        if (!(value >= threshold)) continue;
        // Taking the maximum of score plus Gumbel noise draws a code with its softmax probability
        // among the candidates, without computing any exponentials. If the noise has the wrong
        // size, the best score simply wins.
        const float score = value + (noiseUsable ? frame.noise[base + std::size_t(v)].toFloat() : 0.0f);
        if (score > bestScore) {
            best = v;
            bestScore = score;
        }
    }
    return best;
}

// Fills the twelve codes in the order drawn for the frame, which must be a permutation of the
// codebooks for each to be decided once. The first model runs a single time; its output `din`
// stays the fixed part of the slots in all three passes.
std::vector<std::int32_t> LFM3AudioDepthDecoder::frame(std::span<const platform::Half> hidden,
                                                       const LFM3AudioDepthFrame& frame,
                                                       const LFM3AudioPresenceHistory& history) {
    if (hidden.size() != std::size_t(backboneWidth))
        throw LFM3AudioError(
            LFM3AudioError::ProcessingFailed{"depth decoder hidden size " + std::to_string(hidden.size())});
    std::memcpy(hidden_->dataPointer(), hidden.data(), hidden.size() * 2);
    depthIn_->prediction(*inInputs_, inOptions_);

    std::vector<std::int32_t> codes(std::size_t(codebooks), 0);
    // Needed beside `codes` because the initial 0 there is itself a valid code and cannot mark a
    // codebook as undecided.
    std::array<bool, codebooks> decided{};
    const auto* din = depthInput_->dataAs<std::uint16_t>();
    auto* slots = slots_->dataAs<std::uint16_t>();
    const std::byte* tables = tables_->bytes().data();
    for (int pass = 0; pass < 3; ++pass) {
        for (int c = 0; c < codebooks; ++c) {
            // A decided codebook adds the row of its code, an undecided one the extra row after
            // the last code. Book 3 with code 10 reads row 3 * 2,017 + 10 = 6,061; undecided, it
            // reads row 24,204.
            const std::size_t tableRow = decided[std::size_t(c)] ? std::size_t(c * codesPerBook + codes[std::size_t(c)])
                                                                 : std::size_t(tableRows);
            // Widened and added in double, rounded once: a float sum could round twice.
            for (std::size_t i = 0; i < std::size_t(depthWidth); ++i) {
                const std::size_t at = std::size_t(c) * depthWidth + i;
                const double sum = double(platform::halfBitsToFloat(din[at])) +
                                   double(platform::halfBitsToFloat(depthHalfAt(tables, tableRow * depthWidth + i)));
                slots[at] = platform::doubleToHalfBits(sum);
            }
        }
        depthPass_->prediction(*passInputs_, passOptions_);
        const auto* logits = logits_->dataAs<platform::Half>();
        // Pass 0 takes order[0] to order[3], pass 1 order[4] to order[7], pass 2 the rest. The
        // four codes of one pass come from the same logits and cannot influence each other; they
        // reach the model when the slots are rebuilt for the next pass.
        for (int n = 0; n < 4; ++n) {
            const int c = frame.order[std::size_t(4 * pass + n)];
            codes[std::size_t(c)] = sample(logits + std::size_t(c) * codesPerBook, c, frame, history.counts);
            decided[std::size_t(c)] = true;
        }
    }
    return codes;
}

}  // namespace vocalith
