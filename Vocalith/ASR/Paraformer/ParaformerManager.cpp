/*
 * Turns audio into plain text or timed segments by running four models in a chain: preprocessor,
 * encoder, frame weights, decoder. The weights say how much of a token each frame holds;
 * integrate-and-fire sums them into one embedding per token, which the decoder turns into ids.
 * Plain text comes straight from the ids, while timed output also uses the weights and the
 * loudness of the audio. A mutex is held for a whole recognition, so calls on one manager run one
 * after another; audio files are decoded before it is taken.
 */
#include "Vocalith/ASR/Paraformer/ParaformerManager.hpp"

#include "Vocalith/ASR/Paraformer/BatchRecognition.hpp"
#include "Vocalith/ASR/Parakeet/ASRError.hpp"
#include "Vocalith/ASR/Shared/LogitsArgmax.hpp"
#include "Vocalith/Shared/AppLogger.hpp"
#include "Vocalith/Shared/Audio/AudioConverter.hpp"
#include "Vocalith/Shared/Download/DownloadConfig.hpp"
#include "Vocalith/Shared/Download/ModelHub.hpp"
#include "Vocalith/Shared/ModelBuffers/ModelFeatures.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace vocalith {
namespace {

using coreml::MLDictionaryFeatureProvider;
using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;

constexpr std::string_view kWordMark = "\xE2\x96\x81";  // U+2581
// Slightly below 1, so that a float sum that rounds just under a whole token still fires.
constexpr float kFireThreshold = 0.9999f;
// Each weight is repeated three times for timing, so one weight covers 3 × 0.02 = 0.06 seconds.
constexpr double kFineStepSec = 0.02;
constexpr double kHopSec = 0.01;
constexpr float kMinThreshold = 0.0001f;

const AppLogger& paraformerManagerLogger() {
    static const AppLogger instance("ParaformerManager");
    return instance;
}

// The integer part of a finite quotient, within ±2^52 so that the cast is defined.
int64_t integerPart(double value) {
    // NaN is the one value unequal to itself; clamp would let it through to an undefined cast.
    // Other values are cut towards zero: 2.9 gives 2 and -0.5 gives 0.
    if (!(value == value)) return 0;
    return static_cast<int64_t>(std::clamp(value, -4503599627370496.0, 4503599627370496.0));
}

}  // namespace

// MARK: - Integrate-and-fire

ParaformerCif::Result ParaformerCif::integrateAndFireWithFireFrames(const std::vector<std::vector<float>>& encRows,
                                                                    const std::vector<float>& alphas) {
    const std::size_t width = encRows.empty() ? std::size_t(ParaformerConfig::encoderDim) : encRows.front().size();
    const std::size_t frames = encRows.size();
    const std::vector<float> zeros(width, 0.0f);
    Result result;
    std::vector<float> sum(width, 0.0f);
    float accumulated = 0;
    // With weights 0.6 and 0.7, frame 1 brings the sum to 1.3. It gives 0.4 of its row to close
    // the token (0.6 × row 0 + 0.4 × row 1), and the other 0.3 opens the next. The tail then makes
    // 0.75, which does not fire.
    for (std::size_t i = 0; i <= frames; ++i) {
        // One step past the last frame adds 0.45 with a zero row, so a remainder above about 0.55
        // still becomes a token. Its fire frame equals the frame count.
        const bool tail = i == frames;
        const float weight = tail ? ParaformerConfig::cifTailThreshold : (i < alphas.size() ? alphas[i] : 0.0f);
        const std::vector<float>& row = tail ? zeros : encRows[i];
        const std::size_t n = std::min(width, row.size());
        accumulated += weight;
        if (accumulated < ParaformerConfig::cifThreshold) {  // NaN fires
            for (std::size_t d = 0; d < n; ++d) sum[d] += weight * row[d];
            continue;
        }
        // One token at most fires per frame. A first weight of 2.2 leaves 1.2, which fires again
        // on the next frame.
        accumulated -= ParaformerConfig::cifThreshold;
        const float share = weight - accumulated;
        for (std::size_t d = 0; d < n; ++d) sum[d] += share * row[d];
        result.embeds.push_back(sum);
        result.fireFrames.push_back(static_cast<int>(i));
        std::fill(sum.begin(), sum.end(), 0.0f);
        const float rest = weight - share;
        // Assigned and not added: the part of this frame beyond the threshold starts the next
        // token's sum.
        for (std::size_t d = 0; d < n; ++d) sum[d] = rest * row[d];
    }
    return result;
}

// MARK: - Manager

std::unique_ptr<ParaformerManager> ParaformerManager::load(ParaformerPrecision precision,
                                                           const DownloadProgressHandler& progressHandler) {
    return std::make_unique<ParaformerManager>(ParaformerModels::downloadAndLoad(precision, progressHandler));
}

ParaformerManager::ParaformerManager(ParaformerModels models) : models_(std::move(models)) {}

std::string ParaformerManager::transcribe(std::span<const float> audio) {
    std::lock_guard lock(mutex_);
    // recognise takes no lock itself, so the caller must hold the mutex.
    const auto pass = recognise(audio);
    return pass ? plainText(pass->ids, models_.vocabulary) : std::string();
}

std::string ParaformerManager::transcribe(const std::filesystem::path& audioURL) {
    const std::vector<float> samples = AudioConverter().resampleAudioFile(audioURL);
    return transcribe(std::span<const float>(samples));
}

std::vector<TimestampedSegment> ParaformerManager::transcribeWithTimestamps(std::span<const float> audio) {
    std::lock_guard lock(mutex_);
    const auto pass = recognise(audio);
    if (!pass) return {};
    std::vector<std::string> tokens;
    for (int id : pass->ids) {
        // Special, unknown and empty tokens are dropped here, so there can be fewer tokens than
        // fires; timeTokens rescales the weights to the count that is left.
        if (id == ParaformerConfig::blankId || id == ParaformerConfig::sosId || id == ParaformerConfig::eosId) continue;
        const auto it = models_.vocabulary.find(id);
        if (it != models_.vocabulary.end() && !it->second.empty()) tokens.push_back(it->second);
    }
    if (tokens.empty()) return {};
    return mergePieces(timeTokens(tokens, pass->alphas, audio));
}

std::vector<TimestampedSegment> ParaformerManager::transcribeWithTimestamps(const std::filesystem::path& audioURL) {
    const std::vector<float> samples = AudioConverter().resampleAudioFile(audioURL);
    return transcribeWithTimestamps(std::span<const float>(samples));
}

std::optional<ParaformerManager::Pass> ParaformerManager::recognise(std::span<const float> audio) const {
    constexpr int64_t featureDim = ParaformerConfig::featureDim;
    constexpr int64_t encoderDim = ParaformerConfig::encoderDim;

    const auto preprocessed = models_.preprocessor->prediction(MLDictionaryFeatureProvider(
        {{"waveform", arrayValue(BatchRecognition::waveformInput(audio, ParaformerConfig::waveformScale))}}));
    const auto features = BatchRecognition::requiredOutput(*preprocessed, "features", "Paraformer preprocessor");
    // Dimension 1 of the features is the frame count; an array with fewer than two dimensions
    // counts as zero frames.
    int64_t frames = features->shape().size() > 1 ? features->shape()[1] : 0;
    // The decoder input has room for 512 encoder rows, and the copy into it below relies on this
    // limit. It also means that the buckets of 1024 and 1800 are not reached from here.
    if (frames > ParaformerConfig::decoderEncFrames) {
        paraformerManagerLogger().warning("audio too long (" + std::to_string(frames) + " frames); truncating to " +
                                          std::to_string(ParaformerConfig::decoderEncFrames));
        frames = ParaformerConfig::decoderEncFrames;
    }
    const auto featureValues = BatchRecognition::leadingValues(*features, frames * featureDim);
    if (!featureValues) BatchRecognition::throwTooFewValues("Paraformer preprocessor", "features");

    // For 300 frames the bucket is 512: 212 zero rows follow the real ones, and "speech_lengths"
    // carries the 300.
    const int bucket = ParaformerConfig::pickEncoderBucket(frames);
    const auto encoded = models_.encoder->prediction(MLDictionaryFeatureProvider(
        {{"speech", arrayValue(BatchRecognition::paddedFrames(*featureValues, bucket, featureDim))},
         {"speech_lengths", arrayValue(BatchRecognition::int32Input(static_cast<int32_t>(frames)))}}));
    const auto encOut = BatchRecognition::requiredOutput(*encoded, "enc_out", "Paraformer encoder");
    auto rows = LogitsArgmax::leadingRows(*encOut, frames);
    if (int64_t(rows.size()) < frames || (!rows.empty() && int64_t(rows.front().size()) < encoderDim))
        BatchRecognition::throwTooFewValues("Paraformer encoder", "enc_out");
    // Wider rows are cut to 512 values, so that the copies below can take exactly that many from
    // each row.
    for (auto& row : rows) row.resize(encoderDim);

    // The encoder output goes on with its padded rows, but only the weights of the real frames are
    // read back.
    const auto weighted = models_.cifAlphas->prediction(MLDictionaryFeatureProvider({{"enc_out", arrayValue(encOut)}}));
    auto alphas = BatchRecognition::leadingValues(
        *BatchRecognition::requiredOutput(*weighted, "alphas", "Paraformer CifAlphas"), frames);
    if (!alphas) BatchRecognition::throwTooFewValues("Paraformer CifAlphas", "alphas");

    const auto cif = ParaformerCif::integrateAndFireWithFireFrames(rows, *alphas);
    // The decoder takes at most 128 tokens; later fires are left out of the text.
    const int64_t tokenCount =
        std::min<int64_t>(static_cast<int64_t>(cif.embeds.size()), ParaformerConfig::decoderMaxTokens);
    // Nothing fired. This covers silence and zero frames, since the tail's 0.45 alone stays below
    // the threshold of 1.
    if (tokenCount == 0) return std::nullopt;

    // Both decoder inputs have fixed sizes, so unused rows must be zero from creation; "elen" and
    // "tn" carry the real counts.
    auto enc = MLMultiArray::make({1, ParaformerConfig::decoderEncFrames, encoderDim}, MLMultiArrayDataType::float32);
    for (std::size_t i = 0; i < rows.size(); ++i)
        std::memcpy(enc->dataAs<float>() + i * encoderDim, rows[i].data(), encoderDim * sizeof(float));
    auto ac = MLMultiArray::make({1, ParaformerConfig::decoderMaxTokens, encoderDim}, MLMultiArrayDataType::float32);
    for (int64_t j = 0; j < tokenCount; ++j) {
        const auto& embed = cif.embeds[static_cast<std::size_t>(j)];
        std::memcpy(ac->dataAs<float>() + j * encoderDim, embed.data(),
                    std::min<std::size_t>(embed.size(), encoderDim) * sizeof(float));
    }
    const auto decoded = models_.decoder->prediction(MLDictionaryFeatureProvider(
        {{"enc", arrayValue(enc)},
         {"elen", arrayValue(BatchRecognition::int32Input(static_cast<int32_t>(frames)))},
         {"ac", arrayValue(ac)},
         {"tn", arrayValue(BatchRecognition::int32Input(static_cast<int32_t>(tokenCount)))}}));
    const auto logits = BatchRecognition::requiredOutput(*decoded, "logits", "Paraformer decoder");
    Pass pass;
    pass.ids = LogitsArgmax::argmaxPerFrame(*logits, tokenCount);
    // The check keeps ids and token count in step; a short decoder output is an error and not a
    // shorter text.
    if (int64_t(pass.ids.size()) < tokenCount) BatchRecognition::throwTooFewValues("Paraformer decoder", "logits");
    pass.alphas = std::move(*alphas);
    return pass;
}

std::string ParaformerManager::plainText(const std::vector<int>& ids, const BatchModelFolder::Vocabulary& vocabulary) {
    std::string text;
    for (int id : ids) {
        if (id == ParaformerConfig::blankId || id == ParaformerConfig::sosId || id == ParaformerConfig::eosId) continue;
        if (const auto it = vocabulary.find(id); it != vocabulary.end()) text += it->second;
    }
    // Marks must become spaces before trimming, so that the space from a leading mark is removed
    // too: "▁he▁is" gives "he is".
    return BatchRecognition::trimmingWhitespaces(BatchRecognition::withSpacesForWordMarks(text));
}

// MARK: - Timestamps

std::vector<int> ParaformerManager::cifWoHiddenFireIndices(const std::vector<float>& alphas, float threshold) {
    std::vector<int> fires;
    float sum = 0;
    for (std::size_t i = 0; i < alphas.size(); ++i) {
        sum += alphas[i];
        if (sum >= threshold) {
            fires.push_back(static_cast<int>(i));
            // One is subtracted and not the threshold, so the surplus carries over and the fires
            // keep pace with the total. Four weights of 0.5 fire at indices 1 and 3.
            sum -= 1.0f;
        }
    }
    return fires;
}

std::vector<float> ParaformerManager::energyEnvelope(std::span<const float> audio, int sampleRate, double hopSec) {
    const int64_t hop = integerPart(double(sampleRate) * hopSec);
    std::vector<float> envelope;
    // Audio no longer than one hop gives an empty envelope, which callers must expect.
    if (hop <= 0 || int64_t(audio.size()) <= hop) return envelope;
    // An incomplete window at the end is dropped: 500 samples with a hop of 160 give 3 windows and
    // leave out 20 samples.
    const auto windows = static_cast<std::size_t>(int64_t(audio.size()) / hop);
    envelope.reserve(windows);
    for (std::size_t w = 0; w < windows; ++w) {
        float sum = 0;
        const float* window = audio.data() + w * static_cast<std::size_t>(hop);
        for (int64_t i = 0; i < hop; ++i) sum += window[i] * window[i];
        envelope.push_back(std::sqrt(sum / float(hop)));
    }
    return envelope;
}

std::vector<float> ParaformerManager::smooth(const std::vector<float>& values, int window) {
    // Too few values for the window come back unsmoothed.
    if (window <= 1 || std::size_t(window) >= values.size()) return values;
    const auto half = static_cast<std::size_t>(window / 2);
    std::vector<float> smoothed(values.size());
    for (std::size_t i = 0; i < values.size(); ++i) {
        // The window is cut at both ends and the sum divided by what is left, so the edges are not
        // pulled towards zero. With a window of 3, the first value is the mean of the first two.
        const std::size_t from = i >= half ? i - half : 0;
        const std::size_t to = std::min(values.size() - 1, i + half);
        float sum = 0;
        for (std::size_t k = from; k <= to; ++k) sum += values[k];
        smoothed[i] = sum / float(to - from + 1);
    }
    return smoothed;
}

float ParaformerManager::percentile(std::vector<float> values, float q) {
    if (values.empty()) return 0;
    // The vector was passed by value, so sorting leaves the caller's order alone.
    std::sort(values.begin(), values.end());
    const float position = float(values.size() - 1) * q;
    // Takes the lower neighbour without interpolating: four values at 0.5 give position 1.5 and
    // thus index 1. A negative or NaN position gives the smallest value.
    const int64_t index = position >= 0 ? integerPart(double(position)) : 0;
    return values[static_cast<std::size_t>(std::min<int64_t>(int64_t(values.size()) - 1, index))];
}

std::optional<ParaformerManager::Span> ParaformerManager::energySpan(double from, double to, double centroid,
                                                                     const std::vector<float>& env, double hopSec,
                                                                     float threshold, int minRun) {
    // Written as negated comparisons so that NaN bounds or a NaN hop are refused too.
    if (env.empty() || !(hopSec > 0) || !(from < to) || minRun <= 0) return std::nullopt;
    const auto count = static_cast<int64_t>(env.size());
    int64_t first = integerPart(from / hopSec);
    if (first >= count) return std::nullopt;
    first = std::max<int64_t>(first, 0);
    // The range holds at least frame `first` and stays inside the envelope, even when `to` lies
    // past the audio.
    const int64_t last = std::min(std::max(integerPart(to / hopSec), first), count - 1);

    std::vector<std::pair<int64_t, int64_t>> runs;
    int64_t runStart = -1;  // none open (frames count from 0)
    for (int64_t f = first; f <= last; ++f) {
        const bool loud = env[static_cast<std::size_t>(f)] > threshold;
        if (loud && runStart < 0) runStart = f;
        // A run closes at the first quiet frame, which is not part of it, or at the last frame of
        // the range, which is if loud. Loud frames 4 to 6 followed by a quiet 7 give the run 4 to
        // 6, of length 3.
        const bool ends = runStart >= 0 && (!loud || f == last);
        if (!ends) continue;
        const int64_t runEnd = loud ? f : f - 1;
        if (runEnd - runStart + 1 >= minRun) runs.emplace_back(runStart, runEnd);
        runStart = -1;
    }
    if (runs.empty()) return std::nullopt;
    const int64_t centre = integerPart(centroid / hopSec);
    const auto best = std::min_element(runs.begin(), runs.end(), [&](const auto& a, const auto& b) {
        // Compares twice the distance between a run's middle and the centre, which avoids halves:
        // run 4 to 6 with centre 8 gives |10 - 16| = 6. On a tie the earlier run wins.
        return std::llabs(a.first + a.second - 2 * centre) < std::llabs(b.first + b.second - 2 * centre);
    });
    return Span{double(best->first) * hopSec, double(best->second) * hopSec};
}

std::vector<ParaformerManager::TimedToken> ParaformerManager::timeTokens(const std::vector<std::string>& tokens,
                                                                         const std::vector<float>& alphas,
                                                                         std::span<const float> audio) {
    std::vector<float> fine;
    fine.reserve(alphas.size() * 3 + 1);
    // The copies are not divided by three, so the sum is about three times the token count until
    // it is rescaled below.
    for (float alpha : alphas) fine.insert(fine.end(), 3, alpha);
    fine.push_back(ParaformerConfig::cifTailThreshold);
    std::vector<int> fires = cifWoHiddenFireIndices(fine, kFireThreshold);
    // One fire more than there are tokens is wanted. Otherwise the weights are scaled to sum to
    // that number: 4 tokens and a sum of 12.45 give a scale of 5 / 12.45, about 0.40.
    if (fires.size() != tokens.size() + 1) {
        float sum = 0;
        for (float w : fine) sum += w;
        const float scale = float(tokens.size() + 1) / std::max(sum, 0.000001f);
        for (float& w : fine) w *= scale;
        fires = cifWoHiddenFireIndices(fine, kFireThreshold);
    }
    if (fires.size() < 2) return {};

    std::vector<double> fireTimes;
    for (int index : fires) fireTimes.push_back(double(index) * kFineStepSec);
    const double duration = double(audio.size()) / double(ParaformerConfig::sampleRate);
    const auto envelope = smooth(energyEnvelope(audio, ParaformerConfig::sampleRate, kHopSec), 3);
    // Loud means above 2.5 times the level of the quietest tenth. The floor keeps the threshold
    // above zero when that part is pure silence.
    const float threshold =
        envelope.empty() ? kMinThreshold : std::max(2.5f * percentile(envelope, 0.1f), kMinThreshold);

    // The last fire only marks an end, so n fires time at most n - 1 tokens; tokens beyond that
    // are left out.
    const std::size_t timed = std::min(fireTimes.size() - 1, tokens.size());
    std::vector<float> gaps;
    for (std::size_t j = 1; j < timed; ++j) gaps.push_back(float(fireTimes[j] - fireTimes[j - 1]));
    // Twice the median gap stands in for the missing gap after the last token; with a single timed
    // token there is no gap, and 0.6 seconds is used.
    const double typical = gaps.empty() ? 0.6 : 2.0 * double(percentile(gaps, 0.5f));

    std::vector<TimedToken> result;
    // Each search starts where the previous token ended, which keeps the times in token order.
    double previousEnd = 0;
    for (std::size_t j = 0; j < timed; ++j) {
        const double centre = fireTimes[j];
        const double span =
            j + 1 < timed ? fireTimes[j + 1] - centre : std::min(duration - centre, std::max(typical, 0.4));
        // Reaches past the next fire to catch sound that comes late: a centre of 1.0 and a span of
        // 0.2 give 1.0 + 0.3 + 0.15 = 1.45 seconds.
        const double searchEnd = std::min(centre + 1.5 * span + 0.15, duration);
        TimedToken token{tokens[j], previousEnd, 0};
        // A run needs 3 frames, 30 milliseconds, so that a short click is not taken for a token.
        if (const auto found = energySpan(previousEnd, searchEnd, centre, envelope, kHopSec, threshold, 3)) {
            token.start = found->start;
            token.end = found->end;
        } else {
            // Without a loud run the token follows the previous one directly, for its span but at
            // least 0.1 seconds, and stops at the end of the audio.
            token.end = std::min(previousEnd + (span > 0.1 ? span : 0.1), duration);
        }
        previousEnd = token.end;
        result.push_back(std::move(token));
    }
    return result;
}

std::vector<TimestampedSegment> ParaformerManager::mergePieces(const std::vector<TimedToken>& tokens) {
    std::vector<TimestampedSegment> segments;
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        std::string text = tokens[i].text;
        const double start = tokens[i].start;
        double end = tokens[i].end;
        // A trailing "@@" means that the next piece continues the word: "he@@" and "llo" give
        // "hello", with the start of the first and the end of the last. The loop also advances
        // `i`, so joined pieces are not emitted again.
        while (text.ends_with("@@")) {
            text.erase(text.size() - 2);
            // The last token has nothing to join, but its "@@" has already been removed.
            if (i + 1 >= tokens.size()) break;
            ++i;
            std::string_view next = tokens[i].text;
            if (next.starts_with(kWordMark)) next.remove_prefix(kWordMark.size());
            text += next;
            end = tokens[i].end;
        }
        if (std::string_view(text).starts_with(kWordMark)) text.erase(0, kWordMark.size());
        // A token that was only a word mark is empty by now and gives no segment.
        if (!text.empty()) segments.push_back({std::max(start, 0.0), end, std::move(text)});
    }
    return segments;
}

}  // namespace vocalith
