#pragma once
// Diarizes a whole recording at once with the offline Sortformer model: the recording's log-mel
// features are cut into overlapping windows, each window's four slots are matched to the
// recording's by the best permutation over the overlap, overlapping frames are averaged, and the
// probability matrix becomes a fresh timeline of finalized frames.
// Samples are taken as a recording holds them: a sample that is not finite as silence, one beyond
// full scale as full scale.
#include "Vocalith/Diarizer/Sortformer/SortformerConfig.hpp"
#include "Vocalith/Diarizer/Timeline/DiarizerTimeline.hpp"
#include "Vocalith/Shared/AppLogger.hpp"
#include "Vocalith/Shared/Audio/AudioMelSpectrogram.hpp"
#include "Vocalith/Shared/Download/DownloadProgress.hpp"
#include "Vocalith/Shared/ModelBuffers/ANEMemoryOptimizer.hpp"
#include "platform/coreml/MLModel.hpp"
#include "platform/coreml/MLModelConfiguration.hpp"

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

namespace vocalith {

struct OfflineSortformerConfig {
    ModelNames::Sortformer::ModelPrecision precision = ModelNames::Sortformer::ModelPrecision::fp16;
    int windowOutputFrames = 384;
    int subsamplingFactor = 8;
    int numSpeakers = 4;
    int melFeatures = 128;
    int sampleRate = 16000;
    int melWindow = 400;
    int melStride = 160;
    int overlapOutputFrames = 100;

    OfflineSortformerConfig() = default;
    OfflineSortformerConfig(ModelNames::Sortformer::ModelPrecision precision, int overlapOutputFrames)
        : precision(precision), overlapOutputFrames(overlapOutputFrames) {}
    static OfflineSortformerConfig offlineV2_1() { return {ModelNames::Sortformer::ModelPrecision::fp16, 100}; }

    int64_t windowMelFrames() const { return static_cast<int64_t>(windowOutputFrames) * subsamplingFactor; }
    float frameDurationSeconds() const;
};

struct OfflineSortformerModels {
    std::shared_ptr<coreml::MLModel> mainModel;
    double compilationDuration = 0;
    OfflineSortformerConfig config;
    std::shared_ptr<ANEMemoryOptimizer> memoryOptimizer;
    std::shared_ptr<coreml::MLMultiArray> melArray;        // float32 [1, melFeatures, windowMelFrames]
    std::shared_ptr<coreml::MLMultiArray> melLengthArray;  // int32 [1]

    // Allocates both inputs once; allocation failures pass through. Throws
    // SortformerError.configurationError for a configuration without positive window, subsampling,
    // slot and band counts.
    OfflineSortformerModels(OfflineSortformerConfig config, std::shared_ptr<coreml::MLModel> main,
                            double compilationDuration);

    // Compiles the bundle first unless it is already compiled (".mlmodelc").
    static OfflineSortformerModels load(const OfflineSortformerConfig& config, const std::filesystem::path& modelPath,
                                        coreml::MLComputeUnits computeUnits);
    // Fetches the bundle into the models folder (the default one when none is given) when missing.
    static OfflineSortformerModels loadFromHuggingFace(const OfflineSortformerConfig& config,
                                                       const std::optional<std::filesystem::path>& cacheDirectory,
                                                       coreml::MLComputeUnits computeUnits,
                                                       const DownloadProgressHandler& progressHandler = {});

    // One window: time-major features, of which the first validMelFrames (at most one window)
    // count. Returns "speaker_preds" flat, frame-major; SortformerError.inferenceFailed when
    // it is missing or not a float array.
    std::vector<float> runOffline(std::span<const float> melTimeMajor, int64_t validMelFrames) const;
};

class SortformerSpeakerStitcher {
public:
    // Maps each window slot to the global slot it agrees with best over `frames` frames (the
    // permutation of largest Σ global × window); the identity when there is nothing to compare.
    static std::vector<int> alignment(std::span<const float> global, std::span<const float> window, int64_t frames,
                                      int numSpeakers);
};

class OfflineSortformerDiarizer {
public:
    // The timeline settings default to thresholds 0.5 with no pads; their slot count is always
    // the model's.
    explicit OfflineSortformerDiarizer(OfflineSortformerConfig config = OfflineSortformerConfig::offlineV2_1(),
                                       std::optional<DiarizerTimelineConfig> timelineConfig = std::nullopt);

    const OfflineSortformerConfig& config() const { return config_; }
    const DiarizerTimelineConfig& timelineConfig() const { return timelineConfig_; }
    bool isAvailable() const;

    void initialize(const std::filesystem::path& modelPath, coreml::MLComputeUnits computeUnits);
    void initializeFromHuggingFace(coreml::MLComputeUnits computeUnits,
                                   const DownloadProgressHandler& progressHandler = {});
    void initialize(OfflineSortformerModels models);

    // A new timeline of the recording, every frame finalized. Throws SortformerError.notInitialized
    // before models are installed; model, resampling and file errors pass through.
    std::shared_ptr<DiarizerTimeline> processComplete(std::span<const float> samples,
                                                      std::optional<double> sourceSampleRate = std::nullopt);
    std::shared_ptr<DiarizerTimeline> processComplete(const std::filesystem::path& audioFileURL);

private:
    std::vector<float> toModelRate(std::span<const float> samples, std::optional<double> sourceSampleRate) const;

    AppLogger logger_;
    OfflineSortformerConfig config_;
    DiarizerTimelineConfig timelineConfig_;
    AudioMelSpectrogram melSpectrogram_;
    mutable std::mutex lock_;
    std::optional<OfflineSortformerModels> models_;
};

}  // namespace vocalith
