/*
 * Diarizes a whole recording by running a fixed-size model window over its mel features and
 * stitching the answers into one matrix of frames by speaker slots. OfflineSortformerModels holds
 * the loaded model and the input arrays that runOffline refills for each window. One of the
 * initialize calls has to install it before processComplete, which conditions the audio, computes
 * the features, aligns each window's slots through SortformerSpeakerStitcher and builds the
 * timeline. The diarizer's lock guards the installed models and is held for a whole run, so runs
 * on one diarizer take turns.
 */
#include "Vocalith/Diarizer/Sortformer/OfflineSortformerDiarizer.hpp"

#include "Vocalith/Diarizer/Sortformer/SortformerError.hpp"
#include "Vocalith/Diarizer/Sortformer/SortformerModels.hpp"
#include "Vocalith/Repo.hpp"
#include "Vocalith/Shared/Audio/AudioConverter.hpp"
#include "Vocalith/Shared/DecimalText.hpp"
#include "Vocalith/Shared/Download/DownloadConfig.hpp"
#include "Vocalith/Shared/Download/ModelHub.hpp"
#include "Vocalith/Shared/Elapsed.hpp"
#include "Vocalith/Shared/MLModelConfigurationUtils.hpp"
#include "Vocalith/Shared/ModelBuffers/MLModelOperations.hpp"
#include "platform/coreml/MLFeatureProvider.hpp"
#include "platform/coreml/MLMultiArray.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <limits>

namespace vocalith {
namespace {

// The static is built on first use, which keeps it clear of initialization order between source
// files.
const AppLogger& modelsLogger() {
    static const AppLogger logger("OfflineSortformerModels");
    return logger;
}

}  // namespace

// With the defaults one output frame lasts 8 × 160 / 16000 = 0.08 s.
float OfflineSortformerConfig::frameDurationSeconds() const {
    return static_cast<float>(subsamplingFactor) * static_cast<float>(melStride) / static_cast<float>(sampleRate);
}

OfflineSortformerModels::OfflineSortformerModels(OfflineSortformerConfig config, std::shared_ptr<coreml::MLModel> main,
                                                 double compilationDuration)
    : mainModel(std::move(main)), compilationDuration(compilationDuration), config(config) {
    // Checked before the counts become array dimensions and divisors. The int32 limit is there
    // because runOffline stores the valid length as an int32; the default window is 384 × 8 = 3072
    // mel frames.
    if (config.windowOutputFrames < 1 || config.subsamplingFactor < 1 || config.numSpeakers < 1 ||
        config.melFeatures < 1 || config.windowMelFrames() > std::numeric_limits<int32_t>::max())
        throw SortformerError::configurationError(
            "the offline window, subsampling, slot and band counts must be positive");
    memoryOptimizer = std::make_shared<ANEMemoryOptimizer>();
    melArray = memoryOptimizer->createAlignedArray({1, config.melFeatures, config.windowMelFrames()},
                                                   coreml::MLMultiArrayDataType::float32);
    melLengthArray = memoryOptimizer->createAlignedArray({1}, coreml::MLMultiArrayDataType::int32);
}

OfflineSortformerModels OfflineSortformerModels::load(const OfflineSortformerConfig& config,
                                                      const std::filesystem::path& modelPath,
                                                      coreml::MLComputeUnits computeUnits) {
    // The time covers compiling as well as loading, and is stored as compilationDuration.
    const auto start = std::chrono::steady_clock::now();
    std::filesystem::path compiled = modelPath;
    if (modelPath.extension() != ".mlmodelc") compiled = coreml::MLModel::compileModel(modelPath);
    coreml::MLModelConfiguration configuration;
    configuration.computeUnits = computeUnits;
    configuration.maximumElementOperations = SortformerModels::maxElementOperations;
    auto model = coreml::MLModel::load(compiled, configuration);
    const double elapsed = secondsSince(start);
    modelsLogger().info("Loaded offline Sortformer model in " + fixedText(elapsed, 2) +
                        "s (computeUnits=" + std::to_string(static_cast<int>(computeUnits)) + ")");
    return OfflineSortformerModels(config, std::move(model), elapsed);
}

OfflineSortformerModels OfflineSortformerModels::loadFromHuggingFace(
    const OfflineSortformerConfig& config, const std::optional<std::filesystem::path>& cacheDirectory,
    coreml::MLComputeUnits computeUnits, const DownloadProgressHandler& progressHandler) {
    const auto start = std::chrono::steady_clock::now();
    const std::filesystem::path directory =
        cacheDirectory ? *cacheDirectory : MLModelConfigurationUtils::defaultModelsDirectory();
    const std::string bundle = ModelNames::Sortformer::offlineBundle(config.precision);
    modelsLogger().info("Downloading offline Sortformer model: " + bundle + "...");
    const auto configuration = withWorkCap(MLModelConfigurationUtils::defaultConfiguration(computeUnits),
                                           SortformerModels::maxElementOperations);
    auto models = ModelHub::loadModels(Repo::sortformer, {bundle}, directory, configuration, bundle,
                                       DownloadConfig::defaults(), progressHandler);
    auto found = models.find(bundle);
    // An absent entry and a null model both count as a failed load, so the constructor below gets
    // a real model.
    if (found == models.end() || !found->second)
        throw SortformerError::modelLoadFailed("Failed to load offline Sortformer model from HuggingFace");
    // Here the duration includes any download.
    const double elapsed = secondsSince(start);
    modelsLogger().info("Offline Sortformer model loaded from HuggingFace in " + fixedText(elapsed, 2) + "s");
    return OfflineSortformerModels(config, found->second, elapsed);
}

// Although const, this overwrites melArray and melLengthArray. Two calls on the same models, or on
// copies that share the arrays through their pointers, must not overlap.
std::vector<float> OfflineSortformerModels::runOffline(std::span<const float> melTimeMajor,
                                                       int64_t validMelFrames) const {
    const int64_t w = config.windowMelFrames();
    const int64_t b = config.melFeatures;
    // Never read past the features the caller has.
    const int64_t available = static_cast<int64_t>(melTimeMajor.size()) / b;
    // Limits the count to the window and to the whole frames supplied: 38400 values at 128 bands
    // are 300 frames, so a request for 500 gives 300. The upper bound is never negative, as clamp
    // requires.
    const int64_t n = std::clamp<int64_t>(validMelFrames, 0, std::min(w, available));
    const auto& strides = melArray->strides();
    auto* mel = melArray->dataAs<float>();
    // Transposes from frame by frame to band by band: band 5 of frame 2 is read at 2 × 128 + 5 =
    // 261 and written to row 5, column 2. The array's own strides are used because its rows may be
    // padded.
    for (int64_t bin = 0; bin < b; ++bin) {
        float* row = mel + bin * strides[1];
        for (int64_t t = 0; t < n; ++t) row[t * strides[2]] = melTimeMajor[static_cast<std::size_t>(t * b + bin)];
        // The array still holds the previous window, so the tail after a short one has to be
        // cleared.
        for (int64_t t = n; t < w; ++t) row[t * strides[2]] = 0;
    }
    melLengthArray->dataAs<int32_t>()[0] = static_cast<int32_t>(n);

    coreml::MLDictionaryFeatureProvider input({
        {"mel", coreml::MLFeatureValue::featureValueWithMultiArray(melArray)},
        {"mel_length", coreml::MLFeatureValue::featureValueWithMultiArray(melLengthArray)},
    });
    const auto output = mainModel->prediction(input);
    const auto preds = output ? output->featureValue("speaker_preds") : std::nullopt;
    const auto& array =
        preds && preds->type() == coreml::MLFeatureType::multiArray ? preds->multiArrayValue() : nullptr;
    if (!array || (array->dataType() != coreml::MLMultiArrayDataType::float32 &&
                   array->dataType() != coreml::MLMultiArrayDataType::float16 &&
                   array->dataType() != coreml::MLMultiArrayDataType::float64))
        throw SortformerError::inferenceFailed("Missing speaker_preds");
    std::vector<float> values(static_cast<std::size_t>(array->count()));
    // Reading through valueAt brings float16 and float64 outputs to float as well.
    for (int64_t i = 0; i < array->count(); ++i)
        values[static_cast<std::size_t>(i)] = static_cast<float>(array->valueAt(i));
    return values;
}

// Tries every permutation, which is n! scores: 24 for four slots, but growing quickly with more.
std::vector<int> SortformerSpeakerStitcher::alignment(std::span<const float> global, std::span<const float> window,
                                                      int64_t frames, int numSpeakers) {
    if (numSpeakers <= 0) return {};
    const auto n = static_cast<std::size_t>(numSpeakers);
    std::vector<int> identity(n);
    for (std::size_t i = 0; i < n; ++i) identity[i] = static_cast<int>(i);
    // Dividing the sizes checks the lengths without a frames × n product that could overflow.
    if (frames <= 0 || global.size() / n < static_cast<std::size_t>(frames) ||
        window.size() / n < static_cast<std::size_t>(frames))
        return identity;

    // Entry (i, j) sums global slot i times window slot j over the frames. For one frame with
    // global {1, 0} and window {0.2, 0.9}, row 0 is {0.2, 0.9} and row 1 is zero, so swapping the
    // slots scores 0.9 against 0.2 for keeping them.
    std::vector<float> agreement(n * n, 0.0f);
    for (std::size_t e = 0; e < static_cast<std::size_t>(frames); ++e)
        for (std::size_t i = 0; i < n; ++i) {
            const float g = global[e * n + i];
            if (g == 0) continue;
            for (std::size_t j = 0; j < n; ++j) agreement[i * n + j] += g * window[e * n + j];
        }

    std::vector<int> order = identity;
    std::vector<int> best = identity;
    // The lowest finite float, which any ordinary score beats. A NaN score never compares greater,
    // so if all are NaN the identity stands.
    float bestScore = -3.4028235e38f;
    // Places before depth are settled; each remaining slot is swapped into this place in turn. The
    // identity is the first permutation reached and only a strictly greater score replaces the
    // best, so the identity wins a tie.
    std::function<void(std::size_t)> search = [&](std::size_t depth) {
        if (depth == n) {
            float score = 0;
            for (std::size_t k = 0; k < n; ++k) score += agreement[k * n + static_cast<std::size_t>(order[k])];
            if (score > bestScore) {
                bestScore = score;
                best = order;
            }
            return;
        }
        for (std::size_t i = 0; i < n - depth; ++i) {
            std::swap(order[depth], order[depth + i]);
            search(depth + 1);
            // Undoes the swap, so that the next turn starts from the same order.
            std::swap(order[depth], order[depth + i]);
        }
    };
    search(0);

    // best gives the window slot for each global slot, while the caller looks up the global slot
    // for a window slot. A best of {2, 0, 1} is therefore returned as {1, 2, 0}.
    std::vector<int> inverse(n);
    for (std::size_t k = 0; k < n; ++k) inverse[static_cast<std::size_t>(best[k])] = static_cast<int>(k);
    return inverse;
}

OfflineSortformerDiarizer::OfflineSortformerDiarizer(OfflineSortformerConfig config,
                                                     std::optional<DiarizerTimelineConfig> timelineConfig)
    : logger_("OfflineSortformerDiarizer"),
      config_(config),
      timelineConfig_(timelineConfig
                          ? *timelineConfig
                          : DiarizerTimelineConfig::defaults(config.numSpeakers, config.frameDurationSeconds())),
      melSpectrogram_(16000, 128, 512, 160, 400, 0.97f, 0, AudioMelSpectrogram::defaultLogFloor,
                      AudioMelSpectrogram::LogFloorMode::additive, false) {
    // The matrix has the model's slot count; another count would read its rows wrongly.
    timelineConfig_.numSpeakers = config_.numSpeakers;
}

bool OfflineSortformerDiarizer::isAvailable() const {
    std::lock_guard guard(lock_);
    return models_.has_value();
}

// The load finishes before the overload taking models locks anything, so a slow load does not hold
// up a running diarization, and a failed one leaves the earlier models installed.
void OfflineSortformerDiarizer::initialize(const std::filesystem::path& modelPath,
                                           coreml::MLComputeUnits computeUnits) {
    initialize(OfflineSortformerModels::load(config_, modelPath, computeUnits));
}

void OfflineSortformerDiarizer::initializeFromHuggingFace(coreml::MLComputeUnits computeUnits,
                                                          const DownloadProgressHandler& progressHandler) {
    initialize(OfflineSortformerModels::loadFromHuggingFace(config_, std::nullopt, computeUnits, progressHandler));
}

// Waits for a running processComplete, which reads models_ by reference.
void OfflineSortformerDiarizer::initialize(OfflineSortformerModels models) {
    std::lock_guard guard(lock_);
    models_ = std::move(models);
}

std::vector<float> OfflineSortformerDiarizer::toModelRate(std::span<const float> samples,
                                                          std::optional<double> sourceSampleRate) const {
    return AudioConverter(static_cast<double>(config_.sampleRate)).recordableAtTargetRate(samples, sourceSampleRate);
}

std::shared_ptr<DiarizerTimeline> OfflineSortformerDiarizer::processComplete(std::span<const float> samples,
                                                                             std::optional<double> sourceSampleRate) {
    // Held until the return: the reference below points into models_, and the windows share its
    // input arrays.
    std::lock_guard guard(lock_);
    if (!models_) throw SortformerError::notInitialized();
    const OfflineSortformerModels& models = *models_;
    // Samples already at the model rate are read where they are: an hour is 230 MB.
    bool convert = sourceSampleRate && *sourceSampleRate != static_cast<double>(config_.sampleRate);
    std::vector<float> converted = convert ? toModelRate(samples, sourceSampleRate) : std::vector<float>{};
    // One NaN or absurd sample would otherwise reach every frame of its windows; only such a
    // recording is copied to be made as a recording holds it.
    if (!convert && std::any_of(samples.begin(), samples.end(), [](float s) { return !(std::fabs(s) <= 1.0f); })) {
        // The negated test above is true for NaN as well as for magnitudes beyond 1.
        converted = toModelRate(samples, std::nullopt);
        convert = true;
    }
    // Only a view, so converted is declared at function level to outlive it.
    const std::span<const float> audio = convert ? std::span<const float>(converted) : samples;
    if (audio.empty()) return std::make_shared<DiarizerTimeline>(timelineConfig_);

    const auto features = melSpectrogram_.computeFlatTransposed(audio, 0, AudioMelSpectrogram::PaddingMode::center);
    const int64_t m = features.melLength;
    if (m < 1) return std::make_shared<DiarizerTimeline>(timelineConfig_);

    // The installed models fix the window geometry their input arrays were made for.
    const OfflineSortformerConfig& c = models.config;
    const int64_t d = c.windowOutputFrames;
    const int64_t s = c.subsamplingFactor;
    const int64_t w = d * s;
    const int64_t k = c.numSpeakers;
    // The step between mel frames in features.mel. runOffline divides by the installed config's
    // melFeatures, so the two have to agree.
    const int64_t b = 128;
    // At most d − 1, so that each hop moves on by at least one output frame and the loop ends. A
    // negative setting counts as no overlap.
    const int64_t overlap = std::min<int64_t>(d - 1, config_.overlapOutputFrames);
    const int64_t overlapPlus = std::max<int64_t>(overlap, 0);
    // With the defaults this is (384 − 100) × 8 = 2272 mel frames.
    const int64_t hop = (d - overlapPlus) * s;
    // Rounded up, so a partial last group of mel frames still gets an output frame: 6000 give 750
    // and 6001 give 751.
    const int64_t t = (m + s - 1) / s;

    std::vector<float> p(static_cast<std::size_t>(t * k), 0.0f);
    std::vector<bool> written(static_cast<std::size_t>(t), false);
    int64_t windows = 0;
    // For 6000 mel frames at the defaults, windows start at 0, 2272 and 4544. The last holds 1456
    // mel frames, which are 182 output frames from frame 568, ending exactly at 750.
    for (int64_t q = 0; q < m; q += hop) {
        const int64_t r = m - q;
        const int64_t j = std::min(r, w);
        const std::vector<float> window =
            models.runOffline(std::span<const float>(features.mel)
                                  .subspan(static_cast<std::size_t>(q * b), static_cast<std::size_t>(j * b)),
                              j);
        const int64_t contributed = std::min((j + s - 1) / s, d);
        // Exact, because every hop is a multiple of s.
        const int64_t first = q / s;
        // A model that answers with fewer frames than the window needs is not read past its end.
        if (static_cast<int64_t>(window.size()) < contributed * k)
            throw SortformerError::inferenceFailed("speaker_preds holds " + std::to_string(window.size()) +
                                                   " values, " + std::to_string(contributed * k) + " needed");
        // The identity stays for the first window, whose slots define the recording's, and for
        // windows without overlap.
        std::vector<int> mapping(static_cast<std::size_t>(k));
        for (int64_t i = 0; i < k; ++i) mapping[static_cast<std::size_t>(i)] = static_cast<int>(i);
        if (windows > 0 && overlap >= 1) {
            // Compares just the frames that earlier windows have filled and this one also covers;
            // a short last window may have fewer than the full overlap.
            const int64_t l = std::min({t - first, contributed, overlapPlus});
            if (l >= 1)
                mapping = SortformerSpeakerStitcher::alignment(
                    std::span<const float>(p).subspan(static_cast<std::size_t>(first * k),
                                                      static_cast<std::size_t>(l * k)),
                    std::span<const float>(window).first(static_cast<std::size_t>(l * k)), l, static_cast<int>(k));
        }
        for (int64_t f = 0; f < contributed; ++f) {
            const int64_t g = first + f;
            if (g >= t) break;
            const auto gu = static_cast<std::size_t>(g);
            for (int64_t slot = 0; slot < k; ++slot) {
                const float v = window[static_cast<std::size_t>(f * k + slot)];
                float& stored = p[gu * static_cast<std::size_t>(k) +
                                  static_cast<std::size_t>(mapping[static_cast<std::size_t>(slot)])];
                // A frame seen before is averaged with its stored value, so 0.4 and 0.8 give 0.6.
                // If the overlap is long enough for a third window to reach the frame, the newest
                // value weighs half and the first two a quarter each.
                stored = written[gu] ? (stored + v) * 0.5f : v;
            }
            // Set only after all slots are stored. Set within the slot loop, it would make the
            // later slots of a new frame average with the initial zero.
            written[gu] = true;
        }
        ++windows;
        // A window that is not full has reached the end. Without this stop, a remainder of 3000
        // mel frames, longer than the hop of 2272, would get one more window over frames already
        // covered.
        if (r < w) break;
    }
    logger_.info("Offline diarization: " + std::to_string(windows) + " window(s), " + std::to_string(t) + " frames");

    DiarizerTimelineConfig timelineConfig = timelineConfig_;
    // The rows of p have the installed model's slot count, which may differ from that of the
    // config this diarizer was built with.
    timelineConfig.numSpeakers = static_cast<int>(k);
    auto timeline = std::make_shared<DiarizerTimeline>(timelineConfig);
    timeline->rebuild(std::move(p), {}, false, true);
    return timeline;
}

std::shared_ptr<DiarizerTimeline> OfflineSortformerDiarizer::processComplete(
    const std::filesystem::path& audioFileURL) {
    const std::vector<float> samples =
        AudioConverter(static_cast<double>(config_.sampleRate)).resampleAudioFile(audioFileURL);
    // The samples are at the model rate by now, so no source rate is passed. The lock is left to
    // this call, since std::mutex must not be locked twice by one thread.
    return processComplete(samples, std::nullopt);
}

}  // namespace vocalith
