/*
 * Loads the diarizer's Core ML model with its float tables and runs single chunks through it.
 * Loading either brings a cached repository up to date first or takes a directory as it is; both
 * ways end in one private loader, which checks the tables before the constructor allocates the
 * tensors. A run fills these reused input arrays from the chunk and the streaming state, predicts,
 * and copies the outputs into plain vectors, so two runs on one object must not overlap. The split
 * variant computes the chunk embeddings on the CPU and gives the model one packed sequence instead
 * of separate inputs.
 */
#include "Vocalith/Diarizer/Nemotron3/Nemotron3Models.hpp"

#include "Vocalith/Diarizer/Nemotron3/Nemotron3Error.hpp"
#include "Vocalith/Diarizer/Sortformer/SortformerModels.hpp"
#include "Vocalith/ModelNames.hpp"
#include "Vocalith/Repo.hpp"
#include "Vocalith/Shared/AppLogger.hpp"
#include "Vocalith/Shared/DecimalText.hpp"
#include "Vocalith/Shared/Download/ModelCache.hpp"
#include "Vocalith/Shared/Download/ModelHub.hpp"
#include "Vocalith/Shared/Elapsed.hpp"
#include "Vocalith/Shared/MLModelConfigurationUtils.hpp"
#include "Vocalith/Shared/ModelBuffers/MLModelOperations.hpp"
#include "Vocalith/Shared/TensorFile.hpp"
#include "platform/accel/BLAS.hpp"
#include "platform/concurrency/Cancellation.hpp"
#include "platform/coreml/Half.hpp"
#include "platform/coreml/LinearCursor.hpp"
#include "platform/coreml/MLFeatureProvider.hpp"
#include "platform/host/BoundedFile.hpp"
#include "platform/host/Random.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <limits>
#include <set>
#include <system_error>

namespace vocalith {
namespace {

namespace fs = std::filesystem;
using coreml::MLMultiArrayDataType;
using Clock = std::chrono::steady_clock;

constexpr int64_t kStackedValues = 1024;  // 8 mel frames × 128 bands per encoder frame
// 1024 × 512 floats of four bytes each, the shape named in the loader's error message.
constexpr uintmax_t kProjectionBytes = 2097152;
// The callers accept a few megabytes at most (the projection, 2 MB; the silence embedding, one
// encoder frame's floats): a larger file is the wrong file, refused by its status unread.
constexpr uintmax_t kFloatFileBytes = 16 * kProjectionBytes;
// The weights-version marker holds a version of a few bytes; anything longer is not a marker.
constexpr uintmax_t kWeightsMarkerBytes = 4096;
// Stays finite in half precision too, whose largest magnitude is 65504; a much larger value would
// turn into infinity there.
constexpr float kMaskedBias = -30000.0f;

// Built on first use, so it does not depend on the initialization order of other static objects.
const AppLogger& nemotron3ModelsLogger() {
    static const AppLogger instance("Nemotron3Models");
    return instance;
}

// The file's little-endian floats when it is a regular file of exactly `bytes` bytes (any size
// when none is given, a multiple of four then counting whole values); none when it cannot be read.
std::optional<std::vector<float>> readFloats(const fs::path& path, std::optional<uintmax_t> bytes = std::nullopt,
                                             uintmax_t* actualBytes = nullptr) {
    try {
        const FloatTableFile table(path, kFloatFileBytes);
        if (actualBytes) *actualBytes = table.size();
        // Empty rather than none: the file is there but has the wrong size, and actualBytes is
        // already set for the caller's message.
        if (bytes && table.size() != *bytes) return std::vector<float>{};
        return table.values();
    } catch (const fs::filesystem_error& error) {
        // Only an oversized file goes on to count as a wrong size; every other filesystem error
        // means the file could not be read.
        if (error.code() != std::errc::file_too_large) return std::nullopt;
        // A wrong size, reported as any other: the size now, never below the cap.
        std::error_code statusError;
        // The file may have shrunk or vanished since it was refused. The floor of 33554432 + 1
        // bytes keeps the reported size above the cap, so it cannot look like an acceptable one:
        // the silence check then sees 8388608 floats.
        const uintmax_t now = fs::file_size(path, statusError);
        if (actualBytes) *actualBytes = std::max(statusError ? 0 : now, kFloatFileBytes + 1);
        return std::vector<float>{};
    }
}

// Prefers the array the prediction returned, as the model may have used its own storage instead of
// the backing. Null only when the backing is null as well, which run tests for the embeddings.
std::shared_ptr<coreml::MLMultiArray> arrayOutput(const coreml::MLFeatureProvider& output, const std::string& name,
                                                  const std::shared_ptr<coreml::MLMultiArray>& backing) {
    const auto value = output.featureValue(name);
    if (value && value->multiArrayValue()) return value->multiArrayValue();
    return backing;
}

// Saturates instead of wrapping: -5 becomes 0, and a value beyond the 32-bit range becomes its
// maximum.
int32_t clampedInt32(int64_t value) {
    return static_cast<int32_t>(std::clamp<int64_t>(value, 0, std::numeric_limits<int32_t>::max()));
}

}  // namespace

// Allocates the input tensors and output backings once, at the largest sizes the configuration
// allows, so that a run only has to fill them. The silence embedding and the projection are taken
// over without a check; loadPrivate has made it by then.
Nemotron3Models::Nemotron3Models(const Nemotron3Config& config, std::shared_ptr<coreml::MLModel> model,
                                 std::vector<float> silenceEmbedding,
                                 std::optional<std::vector<float>> preEncodeProjection, double compilationDuration)
    : model(std::move(model)),
      silenceEmbedding(std::move(silenceEmbedding)),
      preEncodeProjection(std::move(preEncodeProjection)),
      compilationDuration(compilationDuration) {
    memoryOptimizer = std::make_shared<ANEMemoryOptimizer>();
    const auto f32 = MLMultiArrayDataType::float32;
    const auto i32 = MLMultiArrayDataType::int32;
    const int64_t packed = config.packedFrames();
    chunkArray = memoryOptimizer->createAlignedArray({1, config.chunkMelFrames(), config.melFeatures}, f32);
    spkcacheArray = memoryOptimizer->createAlignedArray({1, config.spkcacheLen, config.preEncoderDims}, f32);
    fifoArray = memoryOptimizer->createAlignedArray({1, config.fifoLen, config.preEncoderDims}, f32);
    chunkLengthArray = memoryOptimizer->createAlignedArray({1}, i32);
    spkcacheLengthArray = memoryOptimizer->createAlignedArray({1}, i32);
    fifoLengthArray = memoryOptimizer->createAlignedArray({1}, i32);
    // These exist only for a split graph, and runSplit takes their presence as the sign that it
    // may run.
    if (config.splitGraph) {
        packedArray = memoryOptimizer->createAlignedArray({1, packed, config.preEncoderDims}, f32);
        attnBiasArray = coreml::MLMultiArray::make({1, 1, 1, packed}, f32);
        outputMaskArray = coreml::MLMultiArray::make({1, packed, 1}, f32);
    }
    // Goes through this->model because the parameter of the same name was moved from in the
    // initializer list and is null here.
    predsBacking = outputBacking(*this->model, "speaker_preds", {1, packed, config.numSpeakers});
    hiresBacking =
        outputBacking(*this->model, "speaker_preds_10ms", {1, packed * config.upsampleFactor, config.numSpeakers});
    // A split graph gets no such backing, since runSplit computes the embeddings itself. The
    // pointer then stays null and is not registered below.
    if (!config.splitGraph)
        embsBacking =
            outputBacking(*this->model, "chunk_pre_encode_embs", {1, config.chunkEncFrames(), config.preEncoderDims});
    // Held through a pointer, so that predict, though const, can drop the backings for the runs
    // that follow.
    predictionOptions = std::make_shared<coreml::MLPredictionOptions>();
    predictionOptions->outputBackings["speaker_preds"] = predsBacking;
    predictionOptions->outputBackings["speaker_preds_10ms"] = hiresBacking;
    if (embsBacking) predictionOptions->outputBackings["chunk_pre_encode_embs"] = embsBacking;
}

Nemotron3Models Nemotron3Models::loadFromHuggingFace(const Nemotron3Config& config,
                                                     const std::optional<fs::path>& cacheDirectory,
                                                     coreml::MLComputeUnits computeUnits,
                                                     const DownloadProgressHandler& progressHandler,
                                                     std::stop_token stop) {
    const fs::path models = cacheDirectory ? *cacheDirectory : MLModelConfigurationUtils::defaultModelsDirectory();
    const fs::path repository = models / std::string(folderName(Repo::nemotron3Diarization));
    const std::string bundle = config.hubSubdirectory() + "/" + config.modelFileName;
    // Has to come before the completeness checks: once it has removed an outdated folder, they
    // find the files missing and fetch them again. After the downloads, old files would pass as
    // complete.
    discardStaleCache(repository);

    // "coremldata.bin" alone would trust an interrupted download for ever.
    if (!ModelCache::incompleteFiles(repository, {bundle}).empty()) {
        nemotron3ModelsLogger().info("Downloading " + bundle + " from " +
                                     std::string(remotePath(Repo::nemotron3Diarization)) + "...");
        ModelHub::downloadSubdirectory(Repo::nemotron3Diarization, bundle, repository, DownloadConfig::defaults(),
                                       progressHandler, {}, std::nullopt, stop);
    }
    // The float tables lie at the top of the repository, outside the bundle's subdirectory, so the
    // download above does not bring them. The projection is asked for only when the graph is
    // split.
    std::set<std::string> missing;
    std::vector<std::string> assets{std::string(ModelNames::Nemotron3::silenceEmbeddingFile)};
    if (config.splitGraph) assets.emplace_back(ModelNames::Nemotron3::preEncodeProjectionFile);
    for (const auto& asset : assets) {
        std::error_code error;
        if (!fs::exists(repository / asset, error)) missing.insert(asset);
    }
    // The predicate is true for each path that is not a missing asset, so it names what to skip,
    // not what to fetch.
    if (!missing.empty())
        ModelHub::downloadSubdirectory(
            Repo::nemotron3Diarization, "", repository, DownloadConfig::defaults(), {},
            [&](const std::string& path) { return !missing.contains(path); }, std::nullopt, stop);

    // Written beside the target and renamed, so a reader never sees half a marker.
    const fs::path marker = repository / std::string(ModelNames::Nemotron3::weightsVersionFile);
    // A random name keeps two loaders that write at the same time from sharing one temporary file.
    // This point is reached only when the downloads have not thrown; a first download that breaks
    // off leaves no marker from here, and the next call starts over with an empty folder.
    const fs::path temporary = repository / (".marker-" + platform::uuidString());
    {
        // The inner scope closes the stream, and so flushes it, before the rename.
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << ModelNames::Nemotron3::weightsVersion << '\n';
    }
    std::error_code ignored;
    // A failure here does not stop the load, as the model files are in place. Without a matching
    // marker, though, the next call discards the cache and downloads again.
    fs::rename(temporary, marker, ignored);
    if (ignored) fs::remove(temporary, ignored);
    return loadPrivate(config, repository / bundle, repository, computeUnits);
}

// Takes the directory as it is, with no version check and no download. Bundle and float tables are
// expected side by side in it, whereas in the download cache the bundle lies in the
// configuration's hub subdirectory.
Nemotron3Models Nemotron3Models::load(const Nemotron3Config& config, const fs::path& directory,
                                      coreml::MLComputeUnits computeUnits) {
    return loadPrivate(config, directory / config.modelFileName, directory, computeUnits);
}

// The common end of both loading ways. It throws modelLoadFailed for a missing model and for a
// missing or wrongly sized table, so the constructor sees only complete parts. The measured time
// covers compiling, loading and reading the tables.
Nemotron3Models Nemotron3Models::loadPrivate(const Nemotron3Config& config, const fs::path& modelURL,
                                             const fs::path& assets, coreml::MLComputeUnits computeUnits) {
    const auto start = Clock::now();
    coreml::MLModelConfiguration configuration;
    configuration.computeUnits = computeUnits;
    configuration.maximumElementOperations = maxElementOperations;
    std::error_code error;
    std::shared_ptr<coreml::MLModel> model;
    fs::path package = modelURL;
    package.replace_extension(".mlpackage");
    // A compiled bundle wins over a package of the same name; the package is compiled only when
    // the bundle is absent.
    if (fs::exists(modelURL, error)) {
        model = coreml::MLModel::load(modelURL, configuration);
    } else if (fs::exists(package, error)) {
        model = coreml::MLModel::load(coreml::MLModel::compileModel(package), configuration);
    } else {
        throw Nemotron3Error::modelLoadFailed("Neither " + config.modelFileName + " nor its .mlpackage found at " +
                                              modelURL.parent_path().string());
    }

    const fs::path silencePath = assets / std::string(ModelNames::Nemotron3::silenceEmbeddingFile);
    uintmax_t silenceBytes = 0;
    auto silence = readFloats(silencePath, std::nullopt, &silenceBytes);
    if (!silence) throw Nemotron3Error::modelLoadFailed("Missing learnable_sil_emb.bin in " + assets.string());
    // Compared in whole floats. An oversized file, for which readFloats gives an empty vector,
    // fails here too through its reported size.
    if (silenceBytes / 4 != static_cast<uintmax_t>(config.preEncoderDims))
        throw Nemotron3Error::modelLoadFailed("learnable_sil_emb.bin has " + std::to_string(silenceBytes / 4) +
                                              " floats, expected " + std::to_string(config.preEncoderDims));

    std::optional<std::vector<float>> projection;
    if (config.splitGraph) {
        projection = readFloats(assets / std::string(ModelNames::Nemotron3::preEncodeProjectionFile), kProjectionBytes);
        // None stands for an unreadable file and an empty vector for a wrong size, hence both
        // tests. The matrix product in runSplit reads the table through a bare pointer, so its
        // size has to be settled here.
        if (!projection || projection->size() != kProjectionBytes / 4)
            throw Nemotron3Error::modelLoadFailed(
                "Split-graph mode requires pre_encode_proj_t.bin ([1024,512] fp32) in " + assets.string());
    }
    const double elapsed = secondsSince(start);
    nemotron3ModelsLogger().info("Loaded Nemotron 3 diarization model in " + fixedText(elapsed, 2) + "s");
    return Nemotron3Models(config, std::move(model), std::move(*silence), std::move(projection), elapsed);
}

// Keeps the folder only when its marker holds exactly the current weights version. A marker that
// is missing or cannot be read leaves the text unset, which counts as outdated, and the whole
// folder goes.
void Nemotron3Models::discardStaleCache(const fs::path& folder) {
    std::error_code error;
    if (!fs::exists(folder, error)) return;
    std::optional<std::string> text;
    const fs::path marker = folder / std::string(ModelNames::Nemotron3::weightsVersionFile);
    try {
        const std::string content = platform::readBoundedFile(marker, kWeightsMarkerBytes);
        // The marker is written with a newline at its end, so the text is trimmed before it is
        // compared. The range from tab to carriage return covers line feed, vertical tab and form
        // feed, whatever the locale.
        const auto isSpace = [](unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
        size_t first = 0, last = content.size();
        while (first < last && isSpace(static_cast<unsigned char>(content[first]))) ++first;
        while (last > first && isSpace(static_cast<unsigned char>(content[last - 1]))) --last;
        text = content.substr(first, last - first);
    } catch (const fs::filesystem_error&) {}
    if (text && *text == ModelNames::Nemotron3::weightsVersion) return;
    nemotron3ModelsLogger().info("Cached Nemotron 3 models are from " +
                                 (text ? *text : std::string("an earlier release")) + "; replacing with " +
                                 std::string(ModelNames::Nemotron3::weightsVersion) + ".");
    // The throwing overload on purpose of order: if the old files cannot be removed, loading stops
    // here instead of going on with them.
    fs::remove_all(folder);
}

// Falls back to half precision when no type is declared; floats reads both half and single
// precision row by row.
std::shared_ptr<coreml::MLMultiArray> Nemotron3Models::outputBacking(std::optional<MLMultiArrayDataType> declaredType,
                                                                     const std::vector<int64_t>& shape) {
    return coreml::MLMultiArray::make(shape, declaredType.value_or(MLMultiArrayDataType::float16));
}

// An output that the model does not list, or lists without an array constraint, gets the fallback
// type. If the model refuses such a backing, predict retries without any.
std::shared_ptr<coreml::MLMultiArray> Nemotron3Models::outputBacking(const coreml::MLModel& model,
                                                                     const std::string& name,
                                                                     const std::vector<int64_t>& shape) {
    std::optional<MLMultiArrayDataType> declared;
    const auto& outputs = model.modelDescription().outputDescriptionsByName;
    if (auto it = outputs.find(name); it != outputs.end() && it->second.multiArrayConstraint)
        declared = it->second.multiArrayConstraint->dataType;
    return outputBacking(declared, shape);
}

// Tries with the output backings first. Any failure other than a cancellation is taken as a
// possible refusal of them and gets one retry without them; an error from the retry passes to the
// caller.
std::shared_ptr<coreml::MLFeatureProvider> Nemotron3Models::predict(const coreml::MLFeatureProvider& provider,
                                                                    const std::stop_token& stop) const {
    try {
        return stoppablePrediction(*model, provider, stop, *predictionOptions);
    } catch (const platform::CancellationError&) {
        // A stop must not be taken for refused backings, or the chunk would be started a second
        // time.
        throw;
    } catch (const std::exception& error) {
        // With no backings left to drop, a retry would only repeat the same call.
        if (predictionOptions->outputBackings.empty()) throw;
        nemotron3ModelsLogger().warning(std::string("Output backings rejected (") + error.what() +
                                        "); retrying without them");
        // Cleared for good, so later runs do not pay for a failing first attempt. The outputs then
        // come from the result itself.
        predictionOptions->outputBackings.clear();
        return stoppablePrediction(*model, provider, stop, *predictionOptions);
    }
}

// One step of the unsplit graph: chunk, speaker cache and FIFO go in as separate tensors, each
// with its length. The state is only read; applying the result to it is left to the caller.
Nemotron3Models::Output Nemotron3Models::run(std::span<const float> chunk, int chunkLength,
                                             const Nemotron3StreamingState& state, const Nemotron3Config& config,
                                             const std::stop_token& stop) const {
    auto t = Clock::now();
    Output output;
    ANEMemoryOptimizer::optimizedCopy(chunk, *chunkArray, 0, true);
    ANEMemoryOptimizer::optimizedCopy(state.spkcache, *spkcacheArray, 0, true);
    ANEMemoryOptimizer::optimizedCopy(state.fifo, *fifoArray, 0, true);
    // The tensors keep their full shape whatever they hold, so the lengths tell the model how many
    // leading frames count.
    chunkLengthArray->dataAs<int32_t>()[0] = clampedInt32(chunkLength);
    spkcacheLengthArray->dataAs<int32_t>()[0] = clampedInt32(state.spkcacheLength);
    fifoLengthArray->dataAs<int32_t>()[0] = clampedInt32(state.fifoLength);
    const coreml::MLDictionaryFeatureProvider provider = sortformerStepInput(
        chunkArray, chunkLengthArray, spkcacheArray, spkcacheLengthArray, fifoArray, fifoLengthArray);
    output.inputPrepSeconds = secondsSince(t);
    t = Clock::now();
    const auto result = predict(provider, stop);
    output.predictSeconds = secondsSince(t);
    t = Clock::now();

    const auto preds = arrayOutput(*result, "speaker_preds", predsBacking);
    const auto hires = arrayOutput(*result, "speaker_preds_10ms", hiresBacking);
    const auto embs = arrayOutput(*result, "chunk_pre_encode_embs", embsBacking);
    // Reached with a null array only if the model returned no embeddings and no backing was made,
    // as for a split configuration.
    if (!embs) throw Nemotron3Error::inferenceFailed("Missing chunk_pre_encode_embs output");
    // Copied out, because the next run may write into the same backings.
    output.predictions = floats(*preds);
    output.highResPredictions = floats(*hires);
    output.chunkEmbeddings = floats(*embs);
    // Rounds up, so a partial group still counts as one encoder frame: with a factor of 8, 100 mel
    // frames give (100 + 7) / 8 = 13. A negative length counts as zero.
    output.chunkLength = (std::max(chunkLength, 0) + config.subsamplingFactor - 1) / config.subsamplingFactor;
    output.readbackSeconds = secondsSince(t);
    return output;
}

// One step of the split graph. Cache, FIFO and chunk embeddings are laid end to end without gaps,
// and the rest of the fixed-size sequence is zeroed and masked. With 2 cache, 3 FIFO and 4 chunk
// frames in a sequence of 12, they take frames 0–1, 2–4 and 5–8, and 9–11 are padding.
Nemotron3Models::Output Nemotron3Models::runSplit(std::span<const float> chunk, int chunkLength,
                                                  const Nemotron3StreamingState& state, const Nemotron3Config& config,
                                                  const std::stop_token& stop) const {
    if (!packedArray || !attnBiasArray || !outputMaskArray || !preEncodeProjection)
        throw Nemotron3Error::invalidState("runSplit called on a non-split configuration");
    auto t = Clock::now();
    Output output;
    const int64_t P = config.packedFrames();
    const int64_t D = config.preEncoderDims;
    const int64_t E = config.chunkEncFrames();

    // The pre-encoder on the CPU: E stacked rows of 8 mel frames times the projection.
    std::vector<float> stacked(static_cast<size_t>(E * kStackedValues), 0.0f);
    // The mel frames lie one after another, so 8 of them already form one row of 1024 values and
    // need no reordering. A short chunk leaves zeros in the last rows; a longer one is cut at E
    // rows.
    std::copy_n(chunk.begin(), std::min(chunk.size(), stacked.size()), stacked.begin());
    std::vector<float> embeddings(static_cast<size_t>(E * D), 0.0f);
    // Multiplies E × 1024 by 1024 × D into E × D. All E rows are computed, including those that
    // hold only padding.
    platform::blas::cblas_sgemm(platform::blas::Layout::rowMajor, platform::blas::Transpose::noTrans,
                                platform::blas::Transpose::noTrans, static_cast<int>(E), static_cast<int>(D),
                                static_cast<int>(kStackedValues), 1.0f, stacked.data(),
                                static_cast<int>(kStackedValues), preEncodeProjection->data(), static_cast<int>(D),
                                0.0f, embeddings.data(), static_cast<int>(D));

    const int64_t S = config.subsamplingFactor;
    // Rounded up as in run, but capped at the rows that exist: with a factor of 8, 20 mel frames
    // give 27 / 8 = 3, and none give 7 / 8 = 0.
    const int64_t v = std::min<int64_t>((S + std::max(chunkLength, 0) - 1) / S, E);
    // The clamps keep n within the cache, FIFO and chunk capacities together, which bounds every
    // offset into the packed array below.
    const int64_t a = std::clamp<int64_t>(state.spkcacheLength, 0, config.spkcacheLen);
    const int64_t f = std::clamp<int64_t>(state.fifoLength, 0, config.fifoLen);
    const int64_t n = a + f + v;
    float* packed = packedArray->dataAs<float>();
    std::copy_n(state.spkcache.data(), std::min<size_t>(state.spkcache.size(), static_cast<size_t>(a * D)), packed);
    std::copy_n(state.fifo.data(), std::min<size_t>(state.fifo.size(), static_cast<size_t>(f * D)), packed + a * D);
    std::copy_n(embeddings.data(), static_cast<size_t>(v * D), packed + (a + f) * D);
    // The array is reused between runs, so frames past n would otherwise still hold values of an
    // earlier, longer sequence.
    std::fill(packed + n * D, packed + P * D, 0.0f);
    float* bias = attnBiasArray->dataAs<float>();
    float* mask = outputMaskArray->dataAs<float>();
    // Bias and mask switch at the same frame n: the bias keeps padding out of attention, and the
    // mask marks its outputs as not valid.
    for (int64_t i = 0; i < P; ++i) {
        bias[i] = i < n ? 0.0f : kMaskedBias;
        mask[i] = i < n ? 1.0f : 0.0f;
    }
    const coreml::MLDictionaryFeatureProvider provider({
        {"packed", coreml::MLFeatureValue::featureValueWithMultiArray(packedArray)},
        {"attn_bias", coreml::MLFeatureValue::featureValueWithMultiArray(attnBiasArray)},
        {"output_mask", coreml::MLFeatureValue::featureValueWithMultiArray(outputMaskArray)},
    });
    output.inputPrepSeconds = secondsSince(t);
    t = Clock::now();
    const auto result = predict(provider, stop);
    output.predictSeconds = secondsSince(t);
    t = Clock::now();
    // Both backings are made for every configuration, so arrayOutput cannot give null here.
    output.predictions = floats(*arrayOutput(*result, "speaker_preds", predsBacking));
    output.highResPredictions = floats(*arrayOutput(*result, "speaker_preds_10ms", hiresBacking));
    // Hands over all E rows; chunkLength says how many of them, counted from the first, belong to
    // real input.
    output.chunkEmbeddings = std::move(embeddings);
    output.chunkLength = static_cast<int>(v);
    output.readbackSeconds = secondsSince(t);
    return output;
}

// Copies an array into a dense vector in row-major order, whatever its strides. Core ML may pad
// rows for alignment, so copying count values straight from storage could pick up padding. Rows
// that are contiguous are copied whole; anything else is read element by element.
std::vector<float> Nemotron3Models::floats(const coreml::MLMultiArray& array) {
    const int64_t count = array.count();
    std::vector<float> values(static_cast<size_t>(std::max<int64_t>(count, 0)));
    if (count <= 0) return values;
    const auto& shape = array.shape();
    const auto& strides = array.strides();
    const size_t rank = shape.size();
    int64_t rows = 0, columns = 0, rowStride = 0;
    if (rank > 0 && strides.back() == 1) {
        // With all leading dimensions 1, the array is a plain matrix whose rows may be padded.
        // Shape {1, 4, 8} with strides {64, 16, 1} gives 4 rows of 8 values, 16 apart: row 2 is
        // read from offset 32 and written at index 16.
        if (rank >= 2 && std::all_of(shape.begin(), shape.end() - 2, [](int64_t d) { return d == 1; })) {
            rows = shape[rank - 2];
            columns = shape[rank - 1];
            rowStride = strides[rank - 2];
        } else if (strides == coreml::MLMultiArray::denseStrides(shape)) {
            // Other shapes qualify only when fully dense; the whole array then counts as a single
            // row.
            rows = 1;
            columns = count;
            rowStride = count;
        }
    }
    const auto type = array.dataType();
    // Rows stays 0 when neither layout matched. A row stride shorter than a row would mean
    // overlapping rows, so such an array takes the slow path, as do other element types.
    const bool rowWise = rows > 0 && rowStride >= columns &&
                         (type == MLMultiArrayDataType::float32 || type == MLMultiArrayDataType::float16);
    if (rowWise) {
        for (int64_t r = 0; r < rows; ++r) {
            float* into = values.data() + r * columns;
            if (type == MLMultiArrayDataType::float32) {
                std::memcpy(into, array.dataAs<float>() + r * rowStride, static_cast<size_t>(columns) * sizeof(float));
            } else {
                // Half-precision values are read as raw 16-bit patterns and widened one at a time.
                const uint16_t* from = array.dataAs<uint16_t>() + r * rowStride;
                for (int64_t c = 0; c < columns; ++c) into[c] = platform::halfBitsToFloat(from[c]);
            }
        }
        return values;
    }
    // Walks the elements in logical order while the cursor works out each storage offset, so
    // unusual strides and element types need no case of their own.
    coreml::LinearCursor cursor(array);
    for (int64_t i = 0; i < count; ++i, cursor.advance())
        values[static_cast<size_t>(i)] = static_cast<float>(array.valueAtStorageOffset(cursor.offset()));
    return values;
}

}  // namespace vocalith
