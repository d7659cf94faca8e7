/*
 * Cuts a recording into fixed-step windows, runs them through a model in batches and decodes each
 * frame's class scores into normalised log-probabilities and 0/1 activity for three local
 * speakers. One sliding sample buffer carries the overlap from window to window, even across
 * batches, so the windows must be filled in start order. Each decoded window goes to the optional
 * handler first and is then moved into the output. Run-wide statistics and timings are gathered
 * along the way and serve the log only.
 */
#include "Vocalith/Diarizer/Offline/Segmentation/OfflineSegmentationProcessor.hpp"

#include "Vocalith/Diarizer/Offline/Core/OfflineDiarizationError.hpp"
#include "Vocalith/Diarizer/Offline/Core/ProfilingLine.hpp"
#include "Vocalith/Diarizer/Offline/Utils/VDSPOperations.hpp"
#include "Vocalith/Shared/DecimalText.hpp"
#include "Vocalith/Shared/ModelBuffers/MLModelOperations.hpp"
#include "Vocalith/Shared/ModelBuffers/MLMultiArrayOperations.hpp"
#include "Vocalith/Shared/ModelBuffers/ZeroCopyFeatureProvider.hpp"
#include "Vocalith/Shared/TextUtils.hpp"
#include "platform/concurrency/Cancellation.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>

namespace vocalith {
namespace {

using Clock = std::chrono::steady_clock;

// The counts are cumulative: a winning probability of 0.96 is counted under the five thresholds
// from 0.5 to 0.95.
constexpr std::array<double, 9> kHistogramThresholds = {0.5, 0.7, 0.8, 0.9, 0.95, 0.98, 0.99, 0.995, 0.999};

const AppLogger& segmentationProfilingLogger() {
    static const AppLogger instance("OfflineSegmentation");
    return instance;
}

double segmentationMillisecondsOf(Clock::duration duration) {
    return std::chrono::duration<double, std::milli>(duration).count();
}

std::string listText(const std::vector<int64_t>& values) {
    std::string text = "[";
    for (std::size_t i = 0; i < values.size(); ++i) text += (i ? ", " : "") + std::to_string(values[i]);
    return text + "]";
}

// The multi-array output the segmentation is read from.
std::shared_ptr<coreml::MLMultiArray> pickOutput(const coreml::MLFeatureProvider& output) {
    // The two known names take precedence; after them the first multi-array in featureNames()
    // order is used. The null result for no match is turned into processingFailed by process().
    for (const char* name : {"segments", "log_probs"})
        if (const auto value = output.featureValue(name); value && value->multiArrayValue())
            return value->multiArrayValue();
    for (const auto& name : output.featureNames())
        if (const auto value = output.featureValue(name); value && value->multiArrayValue())
            return value->multiArrayValue();
    return nullptr;
}

// Totals over all windows of one process() call, used for debug lines and never for the returned
// output. The minimum starts at 1 and the maximum at 0 so that the first speech frame's
// probability can replace both.
struct RunStatistics {
    std::array<double, 8> classProbabilitySums{};
    std::array<int64_t, 8> classWins{};
    std::array<int64_t, 9> histogram{};
    int64_t speechFrames = 0;
    double winningSum = 0;
    double emptyClassSum = 0;
    double minimumWinning = 1.0;
    double maximumWinning = 0.0;
    int64_t maskSpeechFrames = 0;
};

}  // namespace

SegmentationOutput OfflineSegmentationProcessor::process(const AudioSampleSource& audioSource,
                                                         const coreml::MLModel& segmentationModel,
                                                         const OfflineDiarizerConfig& config,
                                                         const ChunkHandler& chunkHandler, std::stop_token stop) const {
    const int64_t T = audioSource.sampleCount();
    if (T <= 0) throw OfflineDiarizationError::noSpeechDetected();
    const int64_t W = config.samplesPerWindow();
    // Outside what validate() lets through; refused rather than read as an empty window.
    if (W < 1) throw OfflineDiarizationError::invalidConfiguration("segmentation window holds no samples");
    const int64_t S = config.samplesPerStep();
    const int64_t B = config.segmentation.batchSize;
    const float onset = config.segmentation.speechOnsetThreshold;
    logger.debug("Offline segmentation: chunkSize=" + std::to_string(W) + ", stepSize=" + std::to_string(S) +
                 ", totalSamples=" + std::to_string(T));

    // Lives outside the batch loop because the next window, possibly in the next batch, reuses its
    // overlapping samples.
    std::vector<float> window(static_cast<std::size_t>(W), 0.0f);
    RunStatistics stats;
    Clock::duration preparation{};
    Clock::duration prediction{};
    int64_t windowIndex = 0;
    int64_t preparedWindows = 0;
    // False from the start when no handler was given, and false for good once the handler answers
    // stop.
    bool handlerActive = static_cast<bool>(chunkHandler);
    std::optional<int64_t> previousStart;
    SegmentationOutput output;
    output.numSpeakers = 3;

    // The warmup is best effort: a standard exception is only logged here, and a lasting model
    // problem surfaces again in the batch loop, where it is not caught.
    try {
        const auto warmup = memoryOptimizer->getPooledBuffer("offline_segmentation_warmup_" + std::to_string(W),
                                                             {1, 1, W}, coreml::MLMultiArrayDataType::float32);
        prefetchToNeuralEngine(*warmup);
        const ZeroCopyDiarizerFeatureProvider provider(
            {{"audio", coreml::MLFeatureValue::featureValueWithMultiArray(warmup)}});
        (void)segmentationModel.prediction(provider);
    } catch (const std::exception& error) {
        logger.debug(std::string("Segmentation warmup skipped due to error: ") + error.what());
    }

    int64_t nextStart = 0;
    // Hands out the next window starts, at most B of them, and an empty list once the recording is
    // used up. With T = 10, S = 4 and B = 2 the calls give {0, 4}, {8} and {}. A start only has to
    // lie before T, so the last windows may reach past the end and are padded with zeros.
    const auto collectBatch = [&] {
        std::vector<int64_t> starts;
        while (nextStart < T && static_cast<int64_t>(starts.size()) < B) {
            starts.push_back(nextStart);
            // The limit is tested before adding because signed overflow is undefined; jumping to T
            // ends the loop.
            nextStart = nextStart > std::numeric_limits<int64_t>::max() - S ? T : nextStart + S;
        }
        return starts;
    };

    platform::checkCancellation(stop);
    std::vector<int64_t> starts = collectBatch();
    if (starts.empty()) throw OfflineDiarizationError::processingFailed("Segmentation produced no analysis windows");

    const std::size_t table = powerset.size();
    while (!starts.empty()) {
        const auto n = static_cast<int64_t>(starts.size());
        // The last batch may hold fewer windows, so both the key and the shape carry n; otherwise
        // one key would stand for buffers of different shapes.
        const auto input = memoryOptimizer->getPooledBuffer(
            "offline_segmentation_audio_" + std::to_string(n) + "_" + std::to_string(W), {n, 1, W},
            coreml::MLMultiArrayDataType::float32);
        const auto fillStart = Clock::now();
        float* rows = input->dataAs<float>();
        const int64_t rowStride = input->strides()[0];
        for (int64_t j = 0; j < n; ++j) {
            const int64_t s = starts[static_cast<std::size_t>(j)];
            // Consecutive windows share W - S samples, so only the new tail is read. With W = 10,
            // S = 4 and s = 8 the buffer holds samples 4 to 13; samples 8 to 13 move to the front
            // and reading resumes at 14. The ranges can overlap, hence memmove.
            if (S < W && previousStart && *previousStart == s - S) {
                std::memmove(window.data(), window.data() + S, static_cast<std::size_t>(W - S) * sizeof(float));
                const int64_t tailOffset = s + W - S;
                // Clearing first leaves silence wherever the recording ends inside the tail; stale
                // samples of the previous window would remain there otherwise.
                std::fill(window.begin() + (W - S), window.end(), 0.0f);
                // Zero or negative when the tail begins at or after the end of the recording, in
                // which case nothing is copied. For T = 15 and a tail at 14 it is 1.
                const int64_t available = std::min(S, T - tailOffset);
                if (available > 0) audioSource.copySamples(window.data() + (W - S), tailOffset, available);
            } else {
                std::fill(window.begin(), window.end(), 0.0f);
                audioSource.copySamples(window.data(), s, std::min(W, T - s));
            }
            previousStart = s;
            // Rows are placed by the array's own stride, which need not equal W.
            std::memcpy(rows + j * rowStride, window.data(), static_cast<std::size_t>(W) * sizeof(float));
        }
        preparation += Clock::now() - fillStart;
        preparedWindows += n;

        const ZeroCopyDiarizerFeatureProvider provider(
            {{"audio", coreml::MLFeatureValue::featureValueWithMultiArray(input)}});
        prefetchToNeuralEngine(*input);
        // Checked again here so that a stop requested while the windows were being filled does not
        // start another prediction.
        platform::checkCancellation(stop);
        const auto predictionStart = Clock::now();
        const auto interval = signposter.beginInterval("Segmentation Model Prediction");
        const auto result = stoppablePrediction(segmentationModel, provider, stop);
        signposter.endInterval("Segmentation Model Prediction", interval);
        prediction += Clock::now() - predictionStart;

        const auto scores = pickOutput(*result);
        if (!scores) {
            std::vector<std::string> names;
            for (const auto& name : result->featureNames()) names.push_back("\"" + name + "\"");
            throw OfflineDiarizationError::processingFailed(
                "Segmentation model missing expected multiarray output. Available: [" + joined(names, ", ") + "]");
        }
        const auto& shape = scores->shape();
        // Two dimensions are read as frames by classes for a single window, three as batch by
        // frames by classes.
        if (shape.size() != 2 && shape.size() != 3)
            throw OfflineDiarizationError::processingFailed("Unexpected segmentation output shape " + listText(shape));
        const int64_t F = shape[shape.size() - 2];
        const int64_t C = shape[shape.size() - 1];
        const int64_t outputBatch = shape.size() == 3 ? shape[0] : 1;
        // Decoding goes on after this message; the clamped lookup below keeps surplus classes
        // inside the table.
        if (static_cast<int64_t>(table) < C)
            logger.error("Segmentation model returned " + std::to_string(C) + " classes but only " +
                         std::to_string(table) + " powerset entries available");
        output.numFrames = F;
        // A 10 s window decoded into 500 frames gives 0.02 s per frame.
        output.frameDuration = config.segmentation.windowDurationSeconds / static_cast<double>(F);

        std::vector<float> x(static_cast<std::size_t>(C));
        std::vector<double> p(static_cast<std::size_t>(C));
        // Bounded by both the windows sent and the batch returned, so neither the starts nor the
        // scores are read past their end.
        for (int64_t i = 0; i < std::min(n, outputBatch); ++i) {
            SegmentationChunk chunk;
            chunk.chunkIndex = windowIndex;
            chunk.chunkOffsetSeconds = static_cast<double>(starts[static_cast<std::size_t>(i)]) /
                                       static_cast<double>(config.segmentation.sampleRate);
            chunk.frameDuration = output.frameDuration;
            std::vector<float> logProbs;
            logProbs.reserve(static_cast<std::size_t>(F * C));
            std::vector<float> speakerWeights;
            speakerWeights.reserve(static_cast<std::size_t>(F) * 3);
            // Scores are addressed by one flat index ordered by window, frame and class. With F =
            // 500 and C = 7, class 3 of frame 2 in window 1 is 3500 + 14 + 3 = 3517.
            const int64_t base = i * F * C;
            for (int64_t f = 0; f < F; ++f) {
                int64_t g = 0;
                float best = std::numeric_limits<float>::lowest();
                for (int64_t k = 0; k < C; ++k) {
                    x[static_cast<std::size_t>(k)] = static_cast<float>(scores->valueAt(base + f * C + k));
                    // The strict comparison keeps the lowest class on a tie. NaN never wins, so a
                    // frame with nothing but NaN stays at class 0.
                    if (x[static_cast<std::size_t>(k)] > best) {
                        best = x[static_cast<std::size_t>(k)];
                        g = k;
                    }
                }
                // Subtracting the log of the summed exponentials makes the frame's probabilities
                // add up to 1, whether the model gave raw scores or log-probabilities. Two equal
                // scores of 0 become -0.693 each, or 0.5 as probabilities.
                const float lse = VDSPOperations::logSumExp(x);
                for (std::size_t k = 0; k < x.size(); ++k) {
                    const float logProb = x[k] - lse;
                    logProbs.push_back(logProb);
                    p[k] = std::exp(static_cast<double>(logProb));
                }
                for (int64_t k = 0; k < std::min<int64_t>(8, C); ++k)
                    stats.classProbabilitySums[static_cast<std::size_t>(k)] += p[static_cast<std::size_t>(k)];
                if (g < 8) ++stats.classWins[static_cast<std::size_t>(g)];
                const auto w = static_cast<std::size_t>(std::min<int64_t>(g, 7));
                // Appends three zero weights and points at the first. The pointer is taken after
                // the insertion and used only until the next frame's, which could move the
                // storage.
                float* weights = &*speakerWeights.insert(speakerWeights.end(), 3, 0.0f);
                bool speech = false;
                // Class 5 maps to speakers 0 and 2, giving weights 1, 0, 1; class 0 has no
                // speakers and leaves the frame silent.
                for (const int speaker : powerset[std::min(w, table - 1)])
                    if (speaker >= 0 && speaker < 3) {
                        weights[speaker] = 1.0f;
                        speech = true;
                    }
                const double empty = C > 0 ? p[0] : 0.0;
                if (speech) {
                    const double winning = static_cast<int64_t>(w) < C ? p[w] : 0.0;
                    ++stats.speechFrames;
                    stats.winningSum += winning;
                    stats.emptyClassSum += empty;
                    stats.minimumWinning = std::min(stats.minimumWinning, winning);
                    stats.maximumWinning = std::max(stats.maximumWinning, winning);
                    for (std::size_t h = 0; h < kHistogramThresholds.size(); ++h)
                        if (winning >= kHistogramThresholds[h]) ++stats.histogram[h];
                }
                // This count is separate from the winning class. If class 0 wins with 0.4 the
                // frame has no active speaker, yet its speech probability of 0.6 passes an onset
                // of 0.5. A NaN probability counts as speech.
                const double speechProbability = std::isnan(1.0 - empty) ? 1.0 : std::clamp(1.0 - empty, 0.0, 1.0);
                if (speechProbability >= onset) ++stats.maskSpeechFrames;
            }
            chunk.logProbs = FrameTable(static_cast<std::size_t>(C), std::move(logProbs));
            chunk.speakerWeights = FrameTable(3, std::move(speakerWeights));
            output.chunkOffsets.push_back(chunk.chunkOffsetSeconds);
            if (windowIndex == 0) {
                std::vector<int64_t> counts(3, 0);
                for (std::size_t f = 0; f < chunk.speakerWeights.size(); ++f)
                    for (std::size_t s = 0; s < 3; ++s)
                        if (chunk.speakerWeights[f][s] >= onset) ++counts[s];
                logger.debug("Chunk 0 speaker frame counts: " + listText(counts));
            }
            // The handler must run before the moves below, which hand the chunk's tables to the
            // output. A stop ends only these calls; segmentation continues to the last window.
            if (handlerActive && chunkHandler(chunk) == SegmentationChunkContinuation::stop) handlerActive = false;
            // The stream and the output share each window's values.
            output.logProbs.push_back(std::move(chunk.logProbs));
            output.speakerWeights.push_back(std::move(chunk.speakerWeights));
            ++windowIndex;
        }
        platform::checkCancellation(stop);
        starts = collectBatch();
    }
    output.numChunks = windowIndex;

    // Only wins of classes 0 to 7 were recorded, so frames won by a higher class are missing from
    // this total. The check for a positive total protects the divisions.
    int64_t total = 0;
    for (const int64_t wins : stats.classWins) total += wins;
    if (total > 0) {
        const int64_t speech = total - stats.classWins[0];
        logger.debug("Segmentation histogram: speechFrames=" + std::to_string(speech) +
                     " totalFrames=" + std::to_string(total) +
                     " speechRatio=" + fixedText(static_cast<double>(speech) / static_cast<double>(total), 3) +
                     " avgNonSpeechProb=" + fixedText(stats.classProbabilitySums[0] / static_cast<double>(total), 3));
    }
    const int64_t frames = output.numChunks * output.numFrames;
    if (frames > 0)
        logger.debug("Segmentation mask speech frames = " + std::to_string(stats.maskSpeechFrames) + " / " +
                     std::to_string(frames) + " (ratio=" +
                     fixedText(static_cast<double>(stats.maskSpeechFrames) / static_cast<double>(frames), 3) +
                     ", speechSeconds≈" +
                     fixedText(output.frameDuration * static_cast<double>(stats.maskSpeechFrames), 1) + "s)");
    if (stats.speechFrames > 0) {
        const auto c = static_cast<double>(stats.speechFrames);
        logger.debug("Winning speaker probability stats: count=" + std::to_string(stats.speechFrames) +
                     ", avg=" + fixedText(stats.winningSum / c, 3) + ", min=" + fixedText(stats.minimumWinning, 3) +
                     ", max=" + fixedText(stats.maximumWinning, 3));
        std::vector<std::string> entries;
        for (std::size_t h = 0; h < kHistogramThresholds.size(); ++h)
            entries.push_back("≥" + fixedText(kHistogramThresholds[h], 3) + ":" + std::to_string(stats.histogram[h]));
        logger.debug("Winning probability distribution " + joined(entries, ", "));
        logger.debug("Empty-class probability on speech frames: avg=" + fixedText(stats.emptyClassSum / c, 3));
    }
    // Preparation covers filling the input rows, not fetching the pooled buffer, and prediction
    // excludes decoding. Both are averaged over the windows sent to the model.
    if (preparedWindows > 0) {
        const double prepareMs = segmentationMillisecondsOf(preparation);
        const double predictMs = segmentationMillisecondsOf(prediction);
        const auto n = static_cast<double>(preparedWindows);
        const std::string line =
            "Segmentation timings: windows=" + std::to_string(preparedWindows) +
            " prepareTotal=" + fixedText(prepareMs, 2) + "ms (perWindow=" + fixedText(prepareMs / n, 4) +
            "ms) predictionTotal=" + fixedText(predictMs, 2) + "ms (perWindow=" + fixedText(predictMs / n, 4) + "ms)";
        logger.debug(line);
        writeProfilingLine(line, segmentationProfilingLogger());
    }
    return output;
}

}  // namespace vocalith
