/*
 * Loads the Sortformer Core ML model, from a local path or through the model hub, and runs single
 * steps of it. Both loaders end in the constructor, which allocates the input arrays in shapes
 * taken from the configuration. Each step refills those same arrays, predicts, and copies the
 * outputs into plain vectors, so two steps on one object must not overlap. The geometry a package
 * declares in its metadata can be read separately, for comparison with the configuration in use.
 */
#include "Vocalith/Diarizer/Sortformer/SortformerModels.hpp"

#include "Vocalith/Diarizer/Sortformer/SortformerError.hpp"
#include "Vocalith/Repo.hpp"
#include "Vocalith/Shared/AppLogger.hpp"
#include "Vocalith/Shared/DecimalText.hpp"
#include "Vocalith/Shared/Download/DownloadConfig.hpp"
#include "Vocalith/Shared/Download/ModelHub.hpp"
#include "Vocalith/Shared/Elapsed.hpp"
#include "Vocalith/Shared/MLModelConfigurationUtils.hpp"
#include "Vocalith/Shared/ModelBuffers/MLModelOperations.hpp"
#include "Vocalith/Shared/ModelBuffers/ModelFeatures.hpp"
#include "platform/coreml/Half.hpp"
#include "platform/coreml/LinearCursor.hpp"
#include "platform/coreml/MLFeatureProvider.hpp"
#include "platform/host/HostInfo.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <limits>

namespace vocalith {
namespace {

// Built on first use; C++ guarantees that a local static is initialised once even when threads
// race here.
const AppLogger& sortformerModelsLogger() {
    static const AppLogger instance("SortformerModels");
    return instance;
}

// Null stands alike for an absent output, one that is not a multi-array and one with another
// element type, so runMainModel can simply try the next name or type.
std::shared_ptr<coreml::MLMultiArray> arrayOutput(const coreml::MLFeatureProvider& output, const std::string& name,
                                                  coreml::MLMultiArrayDataType type) {
    const auto value = output.featureValue(name);
    if (!value || value->type() != coreml::MLFeatureType::multiArray) return nullptr;
    const auto& array = value->multiArrayValue();
    if (!array || array->dataType() != type) return nullptr;
    return array;
}

// The scalars in row-major order, through the array's strides.
std::vector<float> floatScalars(const coreml::MLMultiArray& array) {
    std::vector<float> values(static_cast<std::size_t>(array.count()));
    // An array without elements returns before its data is touched.
    if (values.empty()) return values;
    // Strides can leave gaps between rows, so the cursor turns each logical position into a
    // storage offset. With shape 2x3 and strides 4 and 1 the offsets are 0, 1, 2, 4, 5, 6; reading
    // six values straight through would take the gap at 3 as data and lose the last value.
    coreml::LinearCursor cursor(array);
    if (array.dataType() == coreml::MLMultiArrayDataType::float32) {
        const float* data = array.dataAs<float>();
        for (auto& v : values) {
            v = data[cursor.offset()];
            cursor.advance();
        }
    } else {
        // Anything but float32 is read as 16-bit half floats, so an array of another type must not
        // be passed in; arrayOutput has already checked the type for the calls below.
        const uint16_t* data = array.dataAs<uint16_t>();
        for (auto& v : values) {
            v = platform::halfBitsToFloat(data[cursor.offset()]);
            cursor.advance();
        }
    }
    return values;
}

// Saturates instead of wrapping when a length does not fit the model's int32 input: 3,000,000,000
// becomes 2,147,483,647, not a negative number.
int32_t lengthValue(int64_t length) {
    return static_cast<int32_t>(
        std::clamp<int64_t>(length, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()));
}

}  // namespace

// The leading 1 in the data shapes is the batch size. The shapes are fixed here for the object's
// lifetime, so a configuration with other lengths needs a new object. The one-element arrays carry
// the lengths that go with each data array.
SortformerModels::SortformerModels(const SortformerConfig& config, std::shared_ptr<coreml::MLModel> main,
                                   double compilationDuration)
    : mainModel(std::move(main)), compilationDuration(compilationDuration) {
    memoryOptimizer = std::make_shared<ANEMemoryOptimizer>();
    const auto f32 = coreml::MLMultiArrayDataType::float32;
    const auto i32 = coreml::MLMultiArrayDataType::int32;
    chunkArray = memoryOptimizer->createAlignedArray({1, config.chunkMelFrames(), config.melFeatures}, f32);
    fifoArray = memoryOptimizer->createAlignedArray({1, config.fifoLen, config.preEncoderDims}, f32);
    spkcacheArray = memoryOptimizer->createAlignedArray({1, config.spkcacheLen, config.preEncoderDims}, f32);
    chunkLengthArray = memoryOptimizer->createAlignedArray({1}, i32);
    fifoLengthArray = memoryOptimizer->createAlignedArray({1}, i32);
    spkcacheLengthArray = memoryOptimizer->createAlignedArray({1}, i32);
}

SortformerModels SortformerModels::load(const SortformerConfig& config, const std::filesystem::path& mainModelPath,
                                        std::optional<coreml::MLComputeUnits> computeUnits) {
    sortformerModelsLogger().info("Loading Sortformer models from local paths (combined pipeline mode)");
    const auto start = std::chrono::steady_clock::now();
    sortformerModelsLogger().info("Compiling main model...");
    // A path ending in .mlmodelc is loaded as it stands; any other extension goes through
    // compilation first, which the elapsed time below includes.
    const std::filesystem::path compiled =
        mainModelPath.extension() == ".mlmodelc" ? mainModelPath : coreml::MLModel::compileModel(mainModelPath);
    coreml::MLModelConfiguration configuration;
    // An explicit choice by the caller wins, even where the recommendation would avoid the Neural
    // Engine.
    configuration.computeUnits = computeUnits ? *computeUnits : recommendedComputeUnits(config);
    configuration.maximumElementOperations = maxElementOperations;
    auto model = coreml::MLModel::load(compiled, configuration);
    sortformerModelsLogger().info("Loaded main Sortformer model (computeUnits=" +
                                  std::to_string(static_cast<int>(configuration.computeUnits)) + ")");
    const double elapsed = secondsSince(start);
    sortformerModelsLogger().info("Models loaded in " + fixedText(elapsed, 2) + "s");
    return SortformerModels(config, std::move(model), elapsed);
}

SortformerModels SortformerModels::loadFromHuggingFace(const SortformerConfig& config,
                                                       const std::optional<std::filesystem::path>& cacheDirectory,
                                                       std::optional<coreml::MLComputeUnits> computeUnits,
                                                       const DownloadProgressHandler& progressHandler) {
    sortformerModelsLogger().info("Loading Sortformer models from HuggingFace...");
    const auto start = std::chrono::steady_clock::now();
    const std::filesystem::path directory =
        cacheDirectory ? *cacheDirectory : MLModelConfigurationUtils::defaultModelsDirectory();
    // The bundle's file name is derived from the variant, so a configuration without one has
    // nothing to download and fails before the hub is asked. Loading from a local path has no such
    // requirement.
    if (!config.modelVariant) throw SortformerError::modelLoadFailed("Unsupported Sortformer configuration");
    const std::string bundle = ModelNames::Sortformer::fileName(*config.modelVariant, config.precision);
    sortformerModelsLogger().info("Downloading Sortformer models from HuggingFace from bundle: " + bundle + "...");
    const auto configuration = withWorkCap(
        MLModelConfigurationUtils::defaultConfiguration(computeUnits ? *computeUnits : recommendedComputeUnits(config)),
        maxElementOperations);
    auto models = ModelHub::loadModels(Repo::sortformer, {bundle}, directory, configuration, bundle,
                                       DownloadConfig::defaults(), progressHandler);
    const auto found = models.find(bundle);
    // A bundle missing from the result and one present with a null model count as the same
    // failure, so the constructor below gets a model that is not null.
    if (found == models.end() || !found->second)
        throw SortformerError::modelLoadFailed("Failed to load Sortformer models from HuggingFace");
    const double elapsed = secondsSince(start);
    sortformerModelsLogger().info("Sortformer models loaded from HuggingFace in " + fixedText(elapsed, 2) + "s");
    // The duration passed on spans the whole hub call, any download included, not compilation
    // alone.
    return SortformerModels(config, found->second, elapsed);
}

// Gives all compute units unless three conditions hold together: fp16 precision, one of the two
// high-context variants, and less than 8 GiB of physical memory. Only then is it the CPU alone,
// with a warning.
coreml::MLComputeUnits SortformerModels::recommendedComputeUnits(const SortformerConfig& config) {
    using Variant = ModelNames::Sortformer::Variant;
    if (!config.modelVariant || config.precision != ModelNames::Sortformer::ModelPrecision::fp16)
        return coreml::MLComputeUnits::all;
    // Null marks a variant the memory check does not concern; otherwise the name goes into the
    // warning.
    const char* variantName = *config.modelVariant == Variant::highContextV2     ? "highContextV2"
                              : *config.modelVariant == Variant::highContextV2_1 ? "highContextV2_1"
                                                                                 : nullptr;
    if (!variantName) return coreml::MLComputeUnits::all;
    // The divisor is 2^30, so the limit is in binary gigabytes: 8,589,934,592 bytes give exactly
    // 8.0 and keep all units, while 8,000,000,000 bytes give about 7.45 and fall to the CPU.
    const double gigabytes = static_cast<double>(platform::physicalMemoryBytes()) / 1073741824.0;
    if (gigabytes >= 8.0) return coreml::MLComputeUnits::all;
    sortformerModelsLogger().warning(
        std::string("Loading large fp16 ") + variantName + " head on a " + fixedText(gigabytes, 1) +
        "GB device with .cpuOnly to avoid the multi-minute ANE compile hang (issue #726). Use "
        "SortformerConfig.precision = .palettized for an ANE-friendly ~330MB build, or pass "
        "computeUnits explicitly to override.");
    return coreml::MLComputeUnits::cpuOnly;
}

coreml::MLModelConfiguration SortformerModels::defaultConfiguration() {
    coreml::MLModelConfiguration configuration;
    configuration.allowLowPrecisionAccumulationOnGPU = true;
    // The mere presence of the CI variable decides; even an empty value or "false" selects the CPU
    // and Neural Engine.
    configuration.computeUnits =
        std::getenv("CI") ? coreml::MLComputeUnits::cpuAndNeuralEngine : coreml::MLComputeUnits::all;
    return configuration;
}

// The keys are the input names the model looks up, so they must change only together with the
// model package. Each data array travels with its length array; swapping two of the same type
// would still compile.
coreml::MLDictionaryFeatureProvider sortformerStepInput(std::shared_ptr<coreml::MLMultiArray> chunk,
                                                        std::shared_ptr<coreml::MLMultiArray> chunkLength,
                                                        std::shared_ptr<coreml::MLMultiArray> spkcache,
                                                        std::shared_ptr<coreml::MLMultiArray> spkcacheLength,
                                                        std::shared_ptr<coreml::MLMultiArray> fifo,
                                                        std::shared_ptr<coreml::MLMultiArray> fifoLength) {
    return coreml::MLDictionaryFeatureProvider({
        {"chunk", arrayValue(std::move(chunk))},
        {"chunk_lengths", arrayValue(std::move(chunkLength))},
        {"spkcache", arrayValue(std::move(spkcache))},
        {"spkcache_lengths", arrayValue(std::move(spkcacheLength))},
        {"fifo", arrayValue(std::move(fifo))},
        {"fifo_lengths", arrayValue(std::move(fifoLength))},
    });
}

// All or nothing: no model, empty metadata, a missing key or a value that does not parse as an
// integer gives nullopt, so a caller never sees a partly filled geometry.
std::optional<SortformerModels::EmbeddedConfig> SortformerModels::embeddedConfig() const {
    if (!mainModel) return std::nullopt;
    const auto& metadata = mainModel->modelDescription().metadata.creatorDefined;
    if (metadata.empty()) return std::nullopt;
    int64_t values[5] = {};
    // The order must match the positional initialisation of EmbeddedConfig below; all five values
    // have the same type, so a swap would go unnoticed by the compiler.
    const char* keys[5] = {"chunk_len", "chunk_left_context", "chunk_right_context", "fifo_len", "spkcache_len"};
    for (int i = 0; i < 5; ++i) {
        const auto found = metadata.find(keys[i]);
        if (found == metadata.end()) return std::nullopt;
        const auto value = decimalInteger(found->second);
        if (!value) return std::nullopt;
        values[i] = *value;
    }
    return EmbeddedConfig{values[0], values[1], values[2], values[3], values[4]};
}

// Although const, this overwrites the input arrays the object holds, so callers must serialise
// steps, as SortformerDiarizer does with its lock. The configuration parameter is unnamed because
// the array shapes were settled at construction.
SortformerModels::MainModelOutput SortformerModels::runMainModel(std::span<const float> chunk, int64_t chunkLength,
                                                                 std::span<const float> spkcache,
                                                                 int64_t spkcacheLength, std::span<const float> fifo,
                                                                 int64_t fifoLength, const SortformerConfig&,
                                                                 const std::stop_token& stop) const {
    // The arrays still hold the previous step's input, so all three data arrays and all three
    // lengths are written before the prediction.
    ANEMemoryOptimizer::optimizedCopy(chunk, *chunkArray, 0, true);
    ANEMemoryOptimizer::optimizedCopy(fifo, *fifoArray, 0, true);
    ANEMemoryOptimizer::optimizedCopy(spkcache, *spkcacheArray, 0, true);
    chunkLengthArray->dataAs<int32_t>()[0] = lengthValue(chunkLength);
    fifoLengthArray->dataAs<int32_t>()[0] = lengthValue(fifoLength);
    spkcacheLengthArray->dataAs<int32_t>()[0] = lengthValue(spkcacheLength);

    const coreml::MLDictionaryFeatureProvider input = sortformerStepInput(
        chunkArray, chunkLengthArray, spkcacheArray, spkcacheLengthArray, fifoArray, fifoLengthArray);
    // A stop triggered during the prediction leaves through an exception here, before any output
    // is read.
    const auto output = stoppablePrediction(*mainModel, input, stop);

    const auto f32 = coreml::MLMultiArrayDataType::float32;
    // Either output name is accepted, the one ending in _out first. Only float32 counts, so
    // predictions of another type are reported as missing.
    auto preds = arrayOutput(*output, "speaker_preds_out", f32);
    if (!preds) preds = arrayOutput(*output, "speaker_preds", f32);
    if (!preds) throw SortformerError::inferenceFailed("Missing speaker_preds or speaker_preds_out");

    auto lengths = arrayOutput(*output, "chunk_pre_encoder_lengths_out", coreml::MLMultiArrayDataType::int32);
    // An empty array also falls through to the second name, because element 0 is read below.
    if (!lengths || lengths->count() == 0)
        lengths = arrayOutput(*output, "chunk_pre_encoder_lengths", coreml::MLMultiArrayDataType::int32);
    if (!lengths || lengths->count() == 0)
        throw SortformerError::inferenceFailed("Missing chunk_pre_encoder_lengths or chunk_pre_encoder_lengths_out");

    auto embs = arrayOutput(*output, "chunk_pre_encoder_embs_out", f32);
    if (!embs) embs = arrayOutput(*output, "chunk_pre_encoder_embs", f32);
    // Half-float embeddings are a last resort, tried after both float32 lookups, under the _out
    // name only and from platform major version 15. floatScalars widens them, so the result holds
    // floats either way.
    if (!embs && coreml::platformVersion().majorVersion >= 15)
        embs = arrayOutput(*output, "chunk_pre_encoder_embs_out", coreml::MLMultiArrayDataType::float16);
    if (!embs) throw SortformerError::inferenceFailed("Missing chunk_pre_encoder_embs_out");

    MainModelOutput result;
    result.predictions = floatScalars(*preds);
    // Taken from the model's output, not from the chunkLength argument, which describes the mel
    // input.
    result.chunkLength = static_cast<int64_t>(lengths->valueAt(0));
    result.chunkEmbeddings = floatScalars(*embs);
    return result;
}

}  // namespace vocalith
