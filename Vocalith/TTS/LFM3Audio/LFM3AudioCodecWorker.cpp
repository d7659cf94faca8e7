/*
 * Turns frames of audio codes into samples, one stream at a time, carrying state from call to
 * call. A push is split into model calls of 25, 4 or 1 frames; each looks up latents for the
 * codes, runs the model on the caches of the call before, turns the hidden rows into time rows and
 * overlap-adds them. Caches, row count and overlap tail all belong to the current stream, so a new
 * stream needs a reset first. The frame queue is a separate blocking hand-off between a producer
 * and a consumer.
 */
#include "Vocalith/TTS/LFM3Audio/LFM3AudioCodecWorker.hpp"

#include "Vocalith/ASR/LFM3Audio/LFM3AudioEncoderPlanner.hpp"
#include "Vocalith/ASR/LFM3Audio/LFM3AudioError.hpp"
#include "platform/accel/BLAS.hpp"
#include "platform/accel/VForce.hpp"

#include <algorithm>
#include <cstring>
#include <string>

namespace vocalith {

namespace {

// Input names of the recurrent state; the matching outputs carry the same names with "_out"
// appended.
constexpr const char* codecCaches[] = {"conv", "k", "v"};
constexpr int codecLevels[4] = {8, 7, 6, 6};
// Place values of a mixed-radix number whose digits have 8, 7, 6 and 6 levels: each is the product
// of the levels before it, and 336 * 6 = 2016 is the code count. Levels, places and count must
// change together.
constexpr int codecPlaces[4] = {1, 8, 56, 336};
constexpr int codecAudioCodes = 2016;
// Where the summed squared window is this small, no frame covers the sample: it is written as 0
// rather than as the NaN or infinity a plain division would give.
constexpr float codecEnvelopeFloor = 1e-11f;

LFM3AudioError codecMissing(const std::string& name) {
    return LFM3AudioError(LFM3AudioError::InvalidModel{"missing tensor " + name});
}

LFM3AudioError codecTooSmall(const std::string& name, int q) {
    return LFM3AudioError(
        LFM3AudioError::InvalidModel{"tensor " + name + " cannot serve function f" + std::to_string(q)});
}

// The worker indexes these arrays linearly through raw pointers, so they must be half precision,
// without padding between elements, and hold at least the elements it touches.
bool codecHalfDense(const coreml::MLMultiArray& array, std::int64_t atLeast) {
    return array.dataType() == coreml::MLMultiArrayDataType::float16 && array.storageCount() == array.count() &&
           array.count() >= atLeast;
}

}  // namespace

// The lock is released before notifying, so the woken consumer does not run straight into a held
// mutex. One wake-up is enough because a consumer takes the whole backlog.
void LFM3AudioFrameQueue::push(std::vector<std::int32_t> frame) {
    {
        std::lock_guard lock(mutex_);
        pending_.push_back(std::move(frame));
    }
    ready_.notify_one();
}

// Wakes all waiters, since each of them has to see the end. Frames still pending are handed out
// before next() reports it.
void LFM3AudioFrameQueue::finish() {
    {
        std::lock_guard lock(mutex_);
        finished_ = true;
    }
    ready_.notify_all();
}

// Blocks until there are frames or the queue is finished. A returned batch is never empty; nullopt
// means finished and drained. Swapping empties the queue in one step, so the lock is held only
// briefly.
std::optional<std::vector<std::vector<std::int32_t>>> LFM3AudioFrameQueue::next() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [&] { return !pending_.empty() || finished_; });
    if (pending_.empty()) return std::nullopt;
    std::vector<std::vector<std::int32_t>> batch;
    batch.swap(pending_);
    return batch;
}

LFM3AudioOverlapAdd::LFM3AudioOverlapAdd(const std::vector<float>& window, int maxRows)
    : maxRows_(maxRows), n_(int(window.size())) {
    windowSquared_.resize(window.size());
    for (std::size_t i = 0; i < window.size(); ++i) windowSquared_[i] = window[i] * window[i];
    // Rows start hop samples apart, so the last one ends at (maxRows - 1) * hop + n_. The buffer
    // must also hold a bare tail, which a flush without rows works on.
    const std::size_t length = std::size_t(std::max((std::max(maxRows, 1) - 1) * hop + n_, tail));
    audio_.assign(length, 0.0f);
    envelope_.assign(length, 0.0f);
    audioTail_.assign(tail, 0.0f);
    envelopeTail_.assign(tail, 0.0f);
}

// Emits only samples that no later row can change: a non-final call holds back its last tail
// samples and adds them to the start of the next call. The first output of a stream loses trim
// samples at its start, the final one trim samples at its end.
std::vector<float> LFM3AudioOverlapAdd::add(const float* rows, int count, bool finalize) {
    if (count > maxRows_)
        throw LFM3AudioError(LFM3AudioError::ProcessingFailed{"overlap-add of " + std::to_string(count) +
                                                              " rows (max " + std::to_string(maxRows_) + ")"});
    int length;
    if (count < 1) {
        // Without rows there is work only when a final call finds a held tail; the zeroed buffer
        // then receives just that tail.
        if (!(finalize && started_ && hasTail_)) return {};
        std::fill_n(audio_.begin(), tail, 0.0f);
        std::fill_n(envelope_.begin(), tail, 0.0f);
        length = tail;
    } else {
        length = (count - 1) * hop + n_;
        std::fill_n(audio_.begin(), length, 0.0f);
        std::fill_n(envelope_.begin(), length, 0.0f);
        for (int i = 0; i < count; ++i) {
            float* audio = audio_.data() + std::size_t(i) * hop;
            float* envelope = envelope_.data() + std::size_t(i) * hop;
            const float* row = rows + std::size_t(i) * std::size_t(n_);
            for (int j = 0; j < n_; ++j) {
                audio[j] += row[j];
                envelope[j] += windowSquared_[std::size_t(j)];
            }
        }
    }
    // The envelope is carried over with the audio, so samples on the seam are divided by the
    // window weight of rows from both calls.
    if (hasTail_)
        for (int j = 0; j < tail; ++j) {
            audio_[std::size_t(j)] += audioTail_[std::size_t(j)];
            envelope_[std::size_t(j)] += envelopeTail_[std::size_t(j)];
        }
    int start = 0;
    if (!started_) {
        started_ = true;
        start = trim;
    }
    int end;
    if (finalize) {
        hasTail_ = false;
        end = length - trim;
    } else {
        // Saved before the division, because the next call still adds to these sums.
        std::copy_n(audio_.begin() + (length - tail), tail, audioTail_.begin());
        std::copy_n(envelope_.begin() + (length - tail), tail, envelopeTail_.begin());
        hasTail_ = true;
        end = length - tail;
    }
    // A short call can leave nothing between the trimmed start and the held-back end.
    if (start >= end) return {};
    std::vector<float> out(std::size_t(end - start));
    for (int k = start; k < end; ++k) {
        // Dividing by the summed squared window evens out the differing number and weight of the
        // rows covering each sample.
        const float envelope = envelope_[std::size_t(k)];
        out[std::size_t(k - start)] = envelope > codecEnvelopeFloor ? audio_[std::size_t(k)] / envelope : 0.0f;
    }
    return out;
}

LFM3AudioCodecWorker::LFM3AudioCodecWorker(const std::map<int, std::shared_ptr<coreml::MLModel>>& models,
                                           std::shared_ptr<const LFM3AudioCodecHead> head)
    : head_(std::move(head)) {
    // The overlap-add steps through the rows by window length while synthesisFrames writes them
    // size values long, so the two lengths must agree.
    if (!head_ || head_->window.size() != std::size_t(LFM3AudioCodecHead::size))
        throw LFM3AudioError(LFM3AudioError::InvalidModel{"codec head"});
    for (const auto& [q, model] : models) {
        // Null models and sizes outside 1 to 25 are skipped without an error.
        if (!model || q < 1 || q > 25) continue;
        Function function{LFM3AudioArrays::function(model)};
        // Checked here rather than at the first call, whose writes and reads would run off the arrays.
        const std::int64_t rows = std::int64_t(rowsPerFrame) * q;
        const std::pair<const char*, std::int64_t> inputs[] = {{"lat48", std::int64_t(q) * latentsPerFrame},
                                                               {"mask", rows * (rows + maskFifo)}};
        for (const auto& [name, needed] : inputs) {
            const auto it = function.inputs.find(name);
            if (it == function.inputs.end()) throw codecMissing(name);
            if (!codecHalfDense(*it->second, needed)) throw codecTooSmall(name, q);
        }
        const auto hidden = function.outputs[0].find("hidden");
        if (hidden == function.outputs[0].end()) throw codecMissing("hidden");
        if (!codecHalfDense(*hidden->second, rows * LFM3AudioCodecHead::latents)) throw codecTooSmall("hidden", q);
        for (const char* cache : codecCaches) {
            const auto in = function.inputs.find(cache);
            if (in == function.inputs.end()) throw codecMissing(cache);
            const auto out = function.outputs[0].find(std::string(cache) + "_out");
            if (out == function.outputs[0].end()) throw codecMissing(std::string(cache) + "_out");
            // An output cache is passed back as the next input, so shape and element type must
            // match exactly.
            if (out->second->shape() != in->second->shape() || out->second->dataType() != in->second->dataType())
                throw codecTooSmall(std::string(cache) + "_out", q);
        }
        functions_.emplace(q, std::move(function));
    }
    // One-frame calls are what push falls back to for any remainder, so this function is mandatory
    // while the other sizes are optional.
    const auto first = functions_.find(1);
    if (first == functions_.end())
        throw LFM3AudioError(LFM3AudioError::ModelNotFound{"CodecDecoder function f1"});
    // Consecutive calls may use different functions, for example 25 frames and then 4, so a cache
    // written by one must fit the others.
    for (const auto& [q, function] : functions_)
        for (const char* cache : codecCaches)
            if (function.inputs.at(cache)->shape() != first->second.inputs.at(cache)->shape())
                throw codecTooSmall(cache, q);
    zeroConv_ = LFM3AudioArrays::float16(first->second.inputs.at("conv")->shape(), platform::Half{});
    zeroK_ = LFM3AudioArrays::float16(first->second.inputs.at("k")->shape(), platform::Half{});
    zeroV_ = LFM3AudioArrays::float16(first->second.inputs.at("v")->shape(), platform::Half{});
    conv_ = zeroConv_, k_ = zeroK_, v_ = zeroV_;

    // Table of four latent values per code. Each digit is centred and scaled by half its level
    // count: code 100 has digits 4, 5, 1, 0 and gives 0, 2/3, -2/3, -1.
    fsq_.resize(std::size_t(codecAudioCodes) * 4);
    for (int i = 0; i < codecAudioCodes; ++i)
        for (int d = 0; d < 4; ++d) {
            const int half = codecLevels[d] / 2;
            const int digit = (i / codecPlaces[d]) % codecLevels[d];
            fsq_[std::size_t(i) * 4 + std::size_t(d)] = float(digit - half) / float(half);
        }
    // The work buffers are sized for the largest loaded function; smaller calls use only their
    // front part.
    const int maxRows = rowsPerFrame * functions_.rbegin()->first;
    maxRows_ = maxRows;
    latents_.resize(std::size_t(maxRows) * LFM3AudioCodecHead::latents);
    projected_.resize(std::size_t(maxRows) * LFM3AudioCodecHead::outputs);
    spectrum_.resize(projected_.size());
    magnitude_.resize(LFM3AudioCodecHead::bins);
    sine_.resize(LFM3AudioCodecHead::bins);
    cosine_.resize(LFM3AudioCodecHead::bins);
    frames_.resize(std::size_t(maxRows) * LFM3AudioCodecHead::size);
    overlapAdd_ = std::make_unique<LFM3AudioOverlapAdd>(head_->window, maxRows);
}

// Returns to the state of a fresh stream: zero caches, row 0 and no overlap tail. Masks depend on
// the row count, so each function has to write its own again.
void LFM3AudioCodecWorker::reset() {
    std::lock_guard lock(mutex_);
    for (const auto& zero : {zeroConv_, zeroK_, zeroV_}) std::memset(zero->dataPointer(), 0, zero->storageByteCount());
    conv_ = zeroConv_, k_ = zeroK_, v_ = zeroV_;
    flip_ = 0;
    decodedRows_ = 0;
    for (auto& [q, function] : functions_) function.steadyMask = false;
    overlapAdd_->reset();
}

// Returns a copy under the lock, because push appends to this log while holding it; a caller
// therefore waits for a running push.
std::vector<int> LFM3AudioCodecWorker::callSizes() const {
    std::lock_guard lock(mutex_);
    return callSizes_;
}

std::vector<bool> LFM3AudioCodecWorker::maskWrites() const {
    std::lock_guard lock(mutex_);
    return maskWrites_;
}

std::vector<float> LFM3AudioCodecWorker::push(const std::vector<std::vector<std::int32_t>>& frames, bool finalize) {
    std::lock_guard lock(mutex_);
    std::vector<float> out;
    std::size_t i = 0;
    // Takes the largest size that fits and is loaded. With all three loaded, 31 frames run as 25,
    // 4, 1, 1.
    while (i < frames.size()) {
        const std::size_t rem = frames.size() - i;
        int size = 1;
        if (rem > 24 && functions_.count(25))
            size = 25;
        else if (rem >= 4 && functions_.count(4))
            size = 4;
        // Only the call that consumes the last frame may finalize; doing so earlier would trim and
        // drop the overlap in mid-stream.
        const std::vector<float> samples = decode(frames, i, size, finalize && i + std::size_t(size) == frames.size());
        out.insert(out.end(), samples.begin(), samples.end());
        i += std::size_t(size);
    }
    // With no frames left to carry the flag, ending the stream still has to release the held tail.
    if (frames.empty() && finalize) {
        const std::vector<float> rest = overlapAdd_->add(nullptr, 0, true);
        out.insert(out.end(), rest.begin(), rest.end());
    }
    return out;
}

// Frames are validated before the prediction, so a bad code throws with caches, row count and flip
// unchanged. The partly written latents do no harm, as the next call to this function overwrites
// them.
std::vector<float> LFM3AudioCodecWorker::decode(const std::vector<std::vector<std::int32_t>>& frames,
                                                std::size_t first, int q, bool finalize) {
    const auto found = functions_.find(q);
    if (found == functions_.end())
        throw LFM3AudioError(LFM3AudioError::ModelNotFound{"CodecDecoder function f" + std::to_string(q)});
    Function& function = found->second;
    auto* lat48 = function.inputs.at("lat48")->dataAs<platform::Half>();
    for (int i = 0; i < q; ++i) {
        const std::vector<std::int32_t>& frame = frames[first + std::size_t(i)];
        if (frame.size() < std::size_t(LFM3AudioSpeech::codebooks))
            throw LFM3AudioError(LFM3AudioError::ProcessingFailed{"codec frame of " + std::to_string(frame.size()) + " codes"});
        for (int c = 0; c < LFM3AudioSpeech::codebooks; ++c) {
            const std::int32_t code = frame[std::size_t(c)];
            // The code indexes the latent table directly, so the range check must come before the
            // lookup.
            if (code < 0 || code >= codecAudioCodes)
                throw LFM3AudioError(LFM3AudioError::ProcessingFailed{"codec code " + std::to_string(code)});
            // Four values per codebook, side by side: value 1 of codebook 2 lands at offset 2 * 4
            // + 1 = 9 within its frame.
            for (int d = 0; d < 4; ++d)
                lat48[std::size_t(i) * latentsPerFrame + std::size_t(c) * 4 + std::size_t(d)] =
                    platform::Half(fsq_[std::size_t(code) * 4 + std::size_t(d)]);
        }
    }
    const int rows = rowsPerFrame * q;
    // While fewer than maskFifo rows are decoded, the mask changes with the position and is
    // rewritten on each call. After that it stays the same, so each function writes its own mask
    // array once more and then reuses it.
    const bool writeMask = decodedRows_ < maskFifo || !function.steadyMask;
    if (writeMask) {
        const std::vector<float> mask = LFM3AudioEncoderPlanner::fifoMask(decodedRows_, rows, maskWindow, maskFifo);
        auto* target = function.inputs.at("mask")->dataAs<platform::Half>();
        for (std::size_t j = 0; j < mask.size(); ++j) target[j] = platform::Half(mask[j]);
        function.steadyMask = decodedRows_ >= maskFifo;
    }
    // Two sets of outputs alternate. The caches read here live in the set the previous call wrote,
    // so this call must write to the other one or it would overwrite its own input.
    LFM3AudioInputs& provider = *function.providers[std::size_t(flip_)];
    provider.set(conv_, "conv");
    provider.set(k_, "k");
    provider.set(v_, "v");
    function.model->prediction(provider, function.options[std::size_t(flip_)]);
    callSizes_.push_back(q);
    maskWrites_.push_back(writeMask);
    const LFM3AudioArrayMap& outputs = function.outputs[std::size_t(flip_)];
    // Keeps references to the output arrays instead of copying them; they stay intact during the
    // next call because flip_ then selects the other set.
    conv_ = outputs.at("conv_out"), k_ = outputs.at("k_out"), v_ = outputs.at("v_out");
    flip_ = 1 - flip_;
    decodedRows_ += rows;
    synthesisFrames(outputs.at("hidden")->dataAs<platform::Half>(), rows);
    return overlapAdd_->add(frames_.data(), rows, finalize);
}

// Maps each hidden row to log magnitudes and phases, turns these into real and imaginary parts,
// and multiplies by the basis to get one time row of size samples per hidden row.
void LFM3AudioCodecWorker::synthesisFrames(const platform::Half* hidden, int rows) {
    constexpr int latents = LFM3AudioCodecHead::latents, outputs = LFM3AudioCodecHead::outputs,
                  bins = LFM3AudioCodecHead::bins, size = LFM3AudioCodecHead::size;
    for (std::size_t i = 0; i < std::size_t(rows) * latents; ++i) latents_[i] = hidden[i].toFloat();
    // The product below is added to what projected_ already holds (beta 1), so the bias is copied
    // into each row first.
    for (int r = 0; r < rows; ++r)
        std::copy(head_->linearBias.begin(), head_->linearBias.end(), projected_.begin() + std::ptrdiff_t(r) * outputs);
    platform::blas::cblas_sgemm(platform::blas::Layout::rowMajor, platform::blas::Transpose::noTrans,
                                platform::blas::Transpose::trans, rows, outputs, latents, 1.0f, latents_.data(), latents,
                                head_->linearWeight.data(), latents, 1.0f, projected_.data(), outputs);
    for (int r = 0; r < rows; ++r) {
        const float* projected = projected_.data() + std::size_t(r) * outputs;
        float* spectrum = spectrum_.data() + std::size_t(r) * outputs;
        // The first bins values are log magnitudes and the next bins are phases: 0 and 0 give
        // magnitude 1, real part 1 and imaginary part 0. Real parts fill the first half of the
        // spectrum row and imaginary parts the second, the order in which the basis rows are
        // applied.
        platform::vforce::vvexpf(magnitude_.data(), projected, bins);
        platform::vforce::vvsincosf(sine_.data(), cosine_.data(), projected + bins, bins);
        for (int k = 0; k < bins; ++k) {
            spectrum[k] = magnitude_[std::size_t(k)] * cosine_[std::size_t(k)];
            spectrum[bins + k] = magnitude_[std::size_t(k)] * sine_[std::size_t(k)];
        }
    }
    // Beta 0 overwrites the rows of the previous call, so frames_ needs no clearing.
    platform::blas::cblas_sgemm(platform::blas::Layout::rowMajor, platform::blas::Transpose::noTrans,
                                platform::blas::Transpose::noTrans, rows, size, outputs, 1.0f, spectrum_.data(), outputs,
                                head_->basis.data(), size, 0.0f, frames_.data(), size);
}

}  // namespace vocalith
