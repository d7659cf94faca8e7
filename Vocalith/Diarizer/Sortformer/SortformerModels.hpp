#pragma once
// The streaming Sortformer model with the input buffers it is fed from. One step takes a chunk of
// log-mel frames with the speaker cache and the FIFO and returns the probabilities of all those
// frames and the chunk's pre-encoded embeddings. The buffers are made once, from the
// configuration given then, and overwritten by every step: a value serves one diarizer at a time.
#include "Vocalith/Diarizer/Sortformer/SortformerConfig.hpp"
#include "Vocalith/Shared/Download/DownloadProgress.hpp"
#include "Vocalith/Shared/ModelBuffers/ANEMemoryOptimizer.hpp"
#include "platform/coreml/MLFeatureProvider.hpp"
#include "platform/coreml/MLModel.hpp"
#include "platform/coreml/MLModelConfiguration.hpp"
#include "platform/coreml/MLMultiArray.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <vector>

namespace vocalith {

// The inputs of one streaming step of a Sortformer-style model (Sortformer and Nemotron 3 name them
// alike): the chunk, the speaker cache and the FIFO, each with its valid length.
coreml::MLDictionaryFeatureProvider sortformerStepInput(std::shared_ptr<coreml::MLMultiArray> chunk,
                                                        std::shared_ptr<coreml::MLMultiArray> chunkLength,
                                                        std::shared_ptr<coreml::MLMultiArray> spkcache,
                                                        std::shared_ptr<coreml::MLMultiArray> spkcacheLength,
                                                        std::shared_ptr<coreml::MLMultiArray> fifo,
                                                        std::shared_ptr<coreml::MLMultiArray> fifoLength);

struct SortformerModels {
    // Element operations one prediction may take (the offline model's as well): the high-context
    // preset's chunk, 420 encoder frames (3,360 mel frames) packed with 40 of FIFO and 340 of speaker
    // cache, through the 117M-parameter model (a FastConformer of 17 layers of width 512 and a
    // transformer of 18 of width 192) is about 9e10 multiply-adds in the layers' products, 2e10 in
    // attention and 4e9 in the subsampling convolutions, 1.2e11 in all: a hundred times that.
    static constexpr int64_t maxElementOperations = 12'000'000'000'000;

    // The streaming geometry the model was exported with, in model frames.
    struct EmbeddedConfig {
        int64_t chunkLen = 0;
        int64_t chunkLeftContext = 0;
        int64_t chunkRightContext = 0;
        int64_t fifoLen = 0;
        int64_t spkcacheLen = 0;
        bool operator==(const EmbeddedConfig&) const = default;
    };

    struct MainModelOutput {
        std::vector<float> predictions;      // cache, FIFO and chunk frames, numSpeakers per frame
        std::vector<float> chunkEmbeddings;  // preEncoderDims per frame
        int64_t chunkLength = 0;             // valid model frames of the chunk's embeddings
    };

    std::shared_ptr<coreml::MLModel> mainModel;
    double compilationDuration = 0;
    std::shared_ptr<ANEMemoryOptimizer> memoryOptimizer;
    std::shared_ptr<coreml::MLMultiArray> chunkArray;           // float32 [1, chunkMelFrames, melFeatures]
    std::shared_ptr<coreml::MLMultiArray> chunkLengthArray;     // int32 [1]
    std::shared_ptr<coreml::MLMultiArray> fifoArray;            // float32 [1, fifoLen, preEncoderDims]
    std::shared_ptr<coreml::MLMultiArray> fifoLengthArray;      // int32 [1]
    std::shared_ptr<coreml::MLMultiArray> spkcacheArray;        // float32 [1, spkcacheLen, preEncoderDims]
    std::shared_ptr<coreml::MLMultiArray> spkcacheLengthArray;  // int32 [1]

    // Allocation failures (ANEMemoryError) pass through.
    SortformerModels(const SortformerConfig& config, std::shared_ptr<coreml::MLModel> main, double compilationDuration);

    // From a model package, compiled here (a compiled bundle is loaded as it is). Without compute
    // units, recommendedComputeUnits decides. Compilation and loading errors pass through.
    static SortformerModels load(const SortformerConfig& config, const std::filesystem::path& mainModelPath,
                                 std::optional<coreml::MLComputeUnits> computeUnits = std::nullopt);
    // Fetches the configuration's bundle into the models folder (the default one when none is
    // given) unless present. SortformerError.modelLoadFailed for a configuration without a model
    // variant (before any download) or a bundle the hub did not load; download errors pass through.
    static SortformerModels loadFromHuggingFace(const SortformerConfig& config,
                                                const std::optional<std::filesystem::path>& cacheDirectory = {},
                                                std::optional<coreml::MLComputeUnits> computeUnits = std::nullopt,
                                                const DownloadProgressHandler& progressHandler = {});

    // All compute units, except the full-precision high-context models on machines with less than
    // 8 GB of memory (platform::physicalMemoryBytes), which stay on the CPU with a warning.
    static coreml::MLComputeUnits recommendedComputeUnits(const SortformerConfig& config);
    // For callers that load the model themselves: CPU and Neural Engine when "CI" is set.
    static coreml::MLModelConfiguration defaultConfiguration();

    // The model's creator metadata; none when a key is missing or not a plain decimal integer.
    std::optional<EmbeddedConfig> embeddedConfig() const;

    // One step. The arrays are copied into the input buffers (cut to their size, zero after the
    // values); `config` is not consulted. SortformerError.inferenceFailed for a missing output;
    // platform::CancellationError for a stop before or during the prediction; other prediction errors
    // pass through.
    MainModelOutput runMainModel(std::span<const float> chunk, int64_t chunkLength, std::span<const float> spkcache,
                                 int64_t spkcacheLength, std::span<const float> fifo, int64_t fifoLength,
                                 const SortformerConfig& config, const std::stop_token& stop = {}) const;
};

}  // namespace vocalith
