#pragma once
// One unit-length speaker embedding per utterance of 16 kHz mono audio with the CAM++ models:
// feature frames, mean-normalised over the utterance, mapped to a vector that is scaled to unit
// length. Embeddings are serialised by one mutex and independent of each other. Samples are taken as
// a recording holds them: a sample that is not finite as silence, one beyond full scale as full scale.
#include "Vocalith/Shared/Download/DownloadProgress.hpp"
#include "Vocalith/Speaker/CampPlusModels.hpp"
#include "platform/coreml/MLMultiArray.hpp"

#include <filesystem>
#include <mutex>
#include <span>
#include <vector>

namespace vocalith {

class CampPlusEmbedder {
public:
    static constexpr int embeddingDim = 192;

    explicit CampPlusEmbedder(CampPlusModels models);
    CampPlusEmbedder(const CampPlusEmbedder&) = delete;
    CampPlusEmbedder& operator=(const CampPlusEmbedder&) = delete;

    // CampPlusModels::download(force: false), load, then an embedder over them.
    static CampPlusEmbedder load(const DownloadProgressHandler& progressHandler = {});

    // The file converted to 16 kHz mono first; converter errors pass through.
    std::vector<float> embed(const std::filesystem::path& audioURL);
    // Unit length (empty when the model gives no values). A missing or ill-shaped model output
    // fails with ASRError::processingFailed; prediction errors pass through.
    std::vector<float> embed(std::span<const float> audio);

    // Subtracts each feature's mean over time, through the strides, in place. Throws
    // ASRError::processingFailed unless the array is float32 with three dimensions.
    static void subtractUtteranceMean(coreml::MLMultiArray& features);
    // Dot product over the common length; 0 when either is empty.
    static float cosine(const std::vector<float>& a, const std::vector<float>& b);

private:
    std::mutex mutex_;
    CampPlusModels models_;
};

}  // namespace vocalith
