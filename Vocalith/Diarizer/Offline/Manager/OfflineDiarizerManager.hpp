#pragma once
// The public entry of the offline diarization pipeline. Preparation runs the windowed segmentation
// and the embedding extraction concurrently (the embedding side consumes windows as they are
// segmented); clustering turns the prepared embeddings into speaker turns. The manager also loads
// and warms up its models and embeds arbitrary spans. It holds no lock: callers serialise calls on
// one instance.
// Samples reach the models as a recording holds them: a sample that is not finite as silence, one
// beyond full scale as full scale.
#include "Vocalith/Diarizer/DiarizerTypes.hpp"
#include "Vocalith/Diarizer/Offline/Core/OfflineDiarizerConfig.hpp"
#include "Vocalith/Diarizer/Offline/Core/OfflineDiarizerModels.hpp"
#include "Vocalith/Diarizer/Offline/Core/OfflineTypes.hpp"
#include "Vocalith/Diarizer/Offline/Extraction/OfflineEmbeddingExtractor.hpp"
#include "Vocalith/Shared/AppLogger.hpp"
#include "Vocalith/Shared/Audio/AudioSampleSource.hpp"

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <vector>

namespace vocalith {

// The hand-over from preparation to clustering.
struct PreparedDiarization {
    std::shared_ptr<const AudioSampleSource> audioSource;
    SegmentationOutput segmentation;
    std::vector<TimedEmbedding> timedEmbeddings;
    double audioLoadingSeconds = 0;
    double segmentationSeconds = 0;
    double embeddingExtractionSeconds = 0;
    double prepareWallSeconds = 0;

    std::int64_t embeddingCount() const { return static_cast<std::int64_t>(timedEmbeddings.size()); }
    std::int64_t segmentationChunkCount() const { return segmentation.numChunks; }
};

// Span requests of one manager, serialised; the extractor is made on the first request and kept.
class OfflineSpanEmbedder {
public:
    OfflineSpanEmbedder(OfflineDiarizerModels models, OfflineDiarizerConfig config)
        : models_(std::move(models)), config_(std::move(config)) {}

    std::vector<std::vector<float>> embedSpans(const AudioSampleSource& audioSource,
                                               const std::vector<OfflineEmbeddingExtractor::Span>& spans,
                                               std::stop_token stop = {});

private:
    std::mutex mutex_;
    OfflineDiarizerModels models_;
    OfflineDiarizerConfig config_;
    std::optional<OfflineEmbeddingExtractor> extractor_;
};

class OfflineDiarizerManager {
public:
    // (chunks segmented so far, estimated total chunks); called on the segmentation worker.
    using ProgressCallback = std::function<void(std::int64_t, std::int64_t)>;

    explicit OfflineDiarizerManager(OfflineDiarizerConfig config = {});

    const OfflineDiarizerConfig& config() const { return config_; }
    const std::optional<OfflineDiarizerModels>& models() const { return models_; }

    // Installs a loaded model set and a new span embedder.
    void initialize(OfflineDiarizerModels models);

    // Loads (downloading when needed), installs and warms up the models; with forceRedownload the
    // repository folder is removed first. After a failed load the folder is removed and the load
    // tried once more; the second error is thrown.
    void prepareModels(const std::optional<std::filesystem::path>& directory = std::nullopt,
                       const std::optional<coreml::MLModelConfiguration>& configuration = std::nullopt,
                       bool forceRedownload = false);

    // A file is read first (its error before anything else); its converted temporary file is
    // removed whatever happens afterwards.
    DiarizationResult process(const std::filesystem::path& url, const ProgressCallback& progressCallback = nullptr,
                              std::stop_token stop = {});
    DiarizationResult process(std::vector<float> audio, const ProgressCallback& progressCallback = nullptr,
                              std::stop_token stop = {});
    DiarizationResult process(std::shared_ptr<const AudioSampleSource> audioSource, double audioLoadingSeconds,
                              const ProgressCallback& progressCallback = nullptr, std::stop_token stop = {});

    PreparedDiarization prepare(std::vector<float> audio, const ProgressCallback& progressCallback = nullptr,
                                std::stop_token stop = {});
    // Segmentation and embedding extraction on two threads joined before this returns or throws;
    // the first failure stops the other worker and is thrown.
    PreparedDiarization prepare(std::shared_ptr<const AudioSampleSource> audioSource, double audioLoadingSeconds,
                                const ProgressCallback& progressCallback = nullptr, std::stop_token stop = {});

    DiarizationResult cluster(const PreparedDiarization& prepared) const;

    std::vector<std::vector<float>> embedSpans(const AudioSampleSource& audioSource,
                                               const std::vector<OfflineEmbeddingExtractor::Span>& spans,
                                               std::stop_token stop = {});

    // One ChunkEmbedding per pair, speaker "S" + (assignment + 1); an unassigned embedding (−2) gets
    // the empty speaker id. Counts that differ give none (logged).
    static std::vector<ChunkEmbedding> buildPublicChunkEmbeddings(const std::vector<TimedEmbedding>& timedEmbeddings,
                                                                  const std::vector<std::int64_t>& assignments,
                                                                  const AppLogger& logger);
    // The export's compact JSON array: −1 as the cluster of an embedding beyond the assignments.
    // Throws OfflineDiarizationError::exportFailed for a non-finite number.
    static std::string exportJSON(const std::vector<TimedEmbedding>& embeddings,
                                  const std::vector<std::int64_t>& assignments);

private:
    void prewarmModelsIfNeeded(const OfflineDiarizerModels& models) const;
    void prewarmSegmentationModel(const OfflineDiarizerModels& models) const;
    void prewarmEmbeddingStack(const OfflineDiarizerModels& models) const;
    static void purgeDiarizerRepo(const std::filesystem::path& base);
    void exportEmbeddings(const std::vector<TimedEmbedding>& embeddings, const std::vector<std::int64_t>& assignments,
                          const std::string& path) const;

    AppLogger logger_{"OfflineDiarizer"};
    OfflineDiarizerConfig config_;
    std::optional<OfflineDiarizerModels> models_;
    std::shared_ptr<OfflineSpanEmbedder> spanEmbedder_;
};

}  // namespace vocalith
