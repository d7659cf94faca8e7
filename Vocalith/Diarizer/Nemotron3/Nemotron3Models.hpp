#pragma once
// The loaded Nemotron-3 model set of one configuration: the compiled diarization model, the learned
// silence embedding (and, for the split graph, the pre-encoder projection), the preallocated input
// arrays and output backings, and one chunk's run. Copies share the arrays and the prediction
// options, so one model set runs one chunk at a time.
//
// The cache folder is the models folder + "nemotron-3-diarization": the bundle under
// hubSubdirectory(), "learnable_sil_emb.bin" (preEncoderDims little-endian floats), for split graphs
// "pre_encode_proj_t.bin" (1024 × 512 floats), and the weights-version marker
// ".vocalith-nemotron3-weights"; a folder without the current marker is discarded and fetched again.
#include "Vocalith/Diarizer/Nemotron3/Nemotron3Config.hpp"
#include "Vocalith/Shared/Download/DownloadProgress.hpp"
#include "Vocalith/Shared/ModelBuffers/ANEMemoryOptimizer.hpp"
#include "platform/coreml/MLModel.hpp"
#include "platform/coreml/MLPredictionOptions.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <vector>

namespace vocalith {

struct Nemotron3StreamingState;

struct Nemotron3Models {
    // Element operations one prediction may take: the offline preset's chunk, 380 encoder frames
    // (3,040 mel frames) packed with 40 of FIFO and 264 of speaker cache, through a FastConformer
    // encoder of width 512 (about 1.2e8 parameters) and its transformer, is about 8e10 multiply-adds
    // in the layers' products, 2e10 in attention and 4e9 in the subsampling convolutions, 1e11 in
    // all: a hundred times that.
    static constexpr int64_t maxElementOperations = 10'000'000'000'000;

    struct Output {
        std::vector<float> predictions;         // "speaker_preds", packed order, numSpeakers per frame
        std::vector<float> highResPredictions;  // "speaker_preds_10ms"
        std::vector<float> chunkEmbeddings;     // the chunk's pre-encoded frames, preEncoderDims per frame
        int chunkLength = 0;                    // valid encoder frames of the chunk
        double inputPrepSeconds = 0;
        double predictSeconds = 0;
        double readbackSeconds = 0;
    };

    std::shared_ptr<coreml::MLModel> model;
    std::vector<float> silenceEmbedding;
    std::optional<std::vector<float>> preEncodeProjection;  // split graph: 1024 × 512, row-major
    double compilationDuration = 0;
    std::shared_ptr<coreml::MLMultiArray> chunkArray;           // float32 [1, chunkMelFrames, melFeatures]
    std::shared_ptr<coreml::MLMultiArray> chunkLengthArray;     // int32 [1]
    std::shared_ptr<coreml::MLMultiArray> spkcacheArray;        // float32 [1, spkcacheLen, preEncoderDims]
    std::shared_ptr<coreml::MLMultiArray> spkcacheLengthArray;  // int32 [1]
    std::shared_ptr<coreml::MLMultiArray> fifoArray;            // float32 [1, fifoLen, preEncoderDims]
    std::shared_ptr<coreml::MLMultiArray> fifoLengthArray;      // int32 [1]
    std::shared_ptr<coreml::MLMultiArray> packedArray;          // split: float32 [1, packedFrames, preEncoderDims]
    std::shared_ptr<coreml::MLMultiArray> attnBiasArray;        // split: float32 [1, 1, 1, packedFrames]
    std::shared_ptr<coreml::MLMultiArray> outputMaskArray;      // split: float32 [1, packedFrames, 1]
    std::shared_ptr<ANEMemoryOptimizer> memoryOptimizer;
    std::shared_ptr<coreml::MLMultiArray> predsBacking;  // [1, packedFrames, numSpeakers]
    std::shared_ptr<coreml::MLMultiArray> hiresBacking;  // [1, packedFrames × upsampleFactor, numSpeakers]
    std::shared_ptr<coreml::MLMultiArray> embsBacking;   // monolithic: [1, chunkEncFrames, preEncoderDims]
    std::shared_ptr<coreml::MLPredictionOptions> predictionOptions;

    // Makes the arrays and backings (of the model's declared output types). Allocation errors pass
    // through.
    Nemotron3Models(const Nemotron3Config& config, std::shared_ptr<coreml::MLModel> model,
                    std::vector<float> silenceEmbedding, std::optional<std::vector<float>> preEncodeProjection,
                    double compilationDuration);

    // Fetches what is missing into the cache folder (the models folder when none is given): the
    // bundle unless it is complete, then the missing assets alone; writes the marker and loads.
    // Download and model errors pass through; Nemotron3Error::modelLoadFailed for bad assets.
    static Nemotron3Models loadFromHuggingFace(const Nemotron3Config& config,
                                               const std::optional<std::filesystem::path>& cacheDirectory,
                                               coreml::MLComputeUnits computeUnits,
                                               const DownloadProgressHandler& progressHandler = {},
                                               std::stop_token stop = {});
    // From a folder holding the bundle (or its ".mlpackage", compiled here) and the assets; no
    // network, no marker.
    static Nemotron3Models load(const Nemotron3Config& config, const std::filesystem::path& directory,
                                coreml::MLComputeUnits computeUnits);

    // One chunk through the monolithic graph. Prediction errors pass through (after one retry
    // without output backings); Nemotron3Error::inferenceFailed for a missing or malformed output;
    // platform::CancellationError for a stop before or during the prediction.
    Output run(std::span<const float> chunk, int chunkLength, const Nemotron3StreamingState& state,
               const Nemotron3Config& config, const std::stop_token& stop = {}) const;
    // One chunk through the split graph: the projection on the CPU, one packed sequence.
    // Nemotron3Error::invalidState on a model set made without the split arrays or projection.
    Output runSplit(std::span<const float> chunk, int chunkLength, const Nemotron3StreamingState& state,
                    const Nemotron3Config& config, const std::stop_token& stop = {}) const;

    // The array's elements as packed row-major floats, through its strides.
    static std::vector<float> floats(const coreml::MLMultiArray& array);
    // Removes the folder unless its marker names the current weights. File system errors pass through.
    static void discardStaleCache(const std::filesystem::path& folder);
    // A backing of the declared type (float16 when none is declared).
    static std::shared_ptr<coreml::MLMultiArray> outputBacking(std::optional<coreml::MLMultiArrayDataType> declaredType,
                                                               const std::vector<int64_t>& shape);
    static std::shared_ptr<coreml::MLMultiArray> outputBacking(const coreml::MLModel& model, const std::string& name,
                                                               const std::vector<int64_t>& shape);

private:
    std::shared_ptr<coreml::MLFeatureProvider> predict(const coreml::MLFeatureProvider& provider,
                                                       const std::stop_token& stop) const;
    static Nemotron3Models loadPrivate(const Nemotron3Config& config, const std::filesystem::path& modelURL,
                                       const std::filesystem::path& assets, coreml::MLComputeUnits computeUnits);
};

}  // namespace vocalith
