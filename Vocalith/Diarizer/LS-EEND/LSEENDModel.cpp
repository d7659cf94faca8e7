/*
 * Loads the LS-EEND model and runs it one chunk at a time. The configuration stored in the model's
 * metadata is decoded and checked once, and its numbers fix the shapes of the arrays a stream
 * uses. An LSEENDInput holds one set of state arrays that serve as both inputs and output backings
 * of a prediction, so each predict() call advances the stream in place. That makes order matter:
 * the chunks of one stream must go through the same input one after another, and a state that must
 * survive further predictions has to be copied first.
 */
#include "Vocalith/Diarizer/LS-EEND/LSEENDModel.hpp"

#include "Vocalith/Diarizer/LS-EEND/LSEENDError.hpp"
#include "Vocalith/Repo.hpp"
#include "Vocalith/Shared/CheckedSize.hpp"
#include "Vocalith/Shared/Download/DownloadConfig.hpp"
#include "Vocalith/Shared/Download/ModelCache.hpp"
#include "Vocalith/Shared/Download/ModelHub.hpp"
#include "Vocalith/Shared/MLModelConfigurationUtils.hpp"
#include "Vocalith/Shared/ModelBuffers/ANEMemoryUtils.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <nlohmann/json.hpp>

namespace vocalith {
namespace {

using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;

// Turns enc_n_layers into encNLayers. A name already in camel case passes unchanged, so decode()
// also reads the keys that encode() writes. Leading underscores drop without raising the next
// letter.
std::string snakeToCamel(const std::string& key) {
    std::string out;
    bool upper = false;
    for (char c : key) {
        if (c == '_') {
            upper = !out.empty();
            continue;
        }
        out += upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
        upper = false;
    }
    return out;
}

// The way back, for error messages: encNLayers is reported as enc_n_layers, the spelling the other
// config messages use.
std::string camelToSnake(const std::string& name) {
    std::string out;
    for (char c : name) {
        if (std::isupper(static_cast<unsigned char>(c))) {
            out += '_';
            out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        } else {
            out += c;
        }
    }
    return out;
}

// Marked noreturn because decode() dereferences the looked-up entry right after the check that
// calls this.
[[noreturn]] void badKey(const std::string& field, const std::string& problem) {
    throw LSEENDError::initializationFailed("Invalid model config: \"" + camelToSnake(field) + "\" " + problem);
}

std::string stridesText(const std::vector<int64_t>& strides) {
    std::string text = "[";
    for (std::size_t i = 0; i < strides.size(); ++i) text += (i ? ", " : "") + std::to_string(strides[i]);
    return text + "]";
}

std::shared_ptr<MLMultiArray> stateArray(std::vector<int64_t> shape) {
    auto array = ANEMemoryUtils::createAlignedArray(shape, MLMultiArrayDataType::float32, true);
    std::memset(array->dataPointer(), 0, array->storageByteCount());
    return array;
}

void zero(MLMultiArray& array) { std::memset(array.dataPointer(), 0, array.storageByteCount()); }

}  // namespace

// MARK: - Metadata

int64_t LSEENDMetadata::nFFT() const {
    // The smallest power of two that holds the window: 400 gives 512, and 512 stays 512.
    int64_t n = 1;
    while (n < winLength) n *= 2;
    return n;
}

LSEENDMetadata LSEENDMetadata::decode(const std::string& text) {
    // With exceptions switched off, malformed text parses to a discarded value, which is no object
    // and so ends in the same error as an array or a number.
    const nlohmann::json parsed = nlohmann::json::parse(text, nullptr, false);
    if (!parsed.is_object()) throw LSEENDError::initializationFailed("Invalid model config: not a JSON object");
    std::map<std::string, const nlohmann::json*> values;
    // The map points into parsed, which must outlive it. If two keys turn into the same name, the
    // later in key order wins: chunk_size over chunkSize, as a capital S sorts before an
    // underscore.
    for (const auto& [key, value] : parsed.items()) values[snakeToCamel(key)] = &value;

    LSEENDMetadata m;
    // Accepts 10 and 10.0, but not 10.5, true or a string.
    const auto integer = [&](const char* field, int64_t& out, int64_t minimum) {
        const auto found = values.find(field);
        if (found == values.end()) badKey(field, "is missing");
        const auto& v = *found->second;
        double number = 0;
        if (v.is_number_integer())
            number = static_cast<double>(v.get<int64_t>());
        else if (v.is_number_float() && std::isfinite(v.get<double>()) &&
                 std::trunc(v.get<double>()) == v.get<double>())
            number = v.get<double>();
        else
            badKey(field, "is not an integer");
        // Compared as a double before the cast, because converting something like 1e300 to int64_t
        // would be undefined.
        if (number < static_cast<double>(minimum) || number > static_cast<double>(maxFieldValue))
            badKey(field, "must lie between " + std::to_string(minimum) + " and " + std::to_string(maxFieldValue));
        out = static_cast<int64_t>(number);
    };
    integer("chunkSize", m.chunkSize, 1);
    {
        const auto found = values.find("frameDurationSeconds");
        if (found == values.end()) badKey("frameDurationSeconds", "is missing");
        if (!found->second->is_number()) badKey("frameDurationSeconds", "is not a number");
        m.frameDurationSeconds = static_cast<float>(found->second->get<double>());
        // Tested after narrowing to float, so that a double too large or too small for a float is
        // caught as infinite or zero.
        if (!std::isfinite(m.frameDurationSeconds) || m.frameDurationSeconds <= 0)
            badKey("frameDurationSeconds", "must be finite and positive");
    }
    integer("maxSpeakers", m.maxSpeakers, 1);
    integer("sampleRate", m.sampleRate, 1);
    integer("maxNspks", m.maxNspks, 1);
    integer("hopLength", m.hopLength, 1);
    integer("winLength", m.winLength, 1);
    integer("nMels", m.nMels, 1);
    integer("contextSize", m.contextSize, 0);
    integer("subsampling", m.subsampling, 1);
    integer("convDelay", m.convDelay, 0);
    integer("nUnits", m.nUnits, 1);
    integer("nHeads", m.nHeads, 1);
    integer("encNLayers", m.encNLayers, 1);
    integer("decNLayers", m.decNLayers, 1);
    integer("convKernelSize", m.convKernelSize, 1);
    if (m.sampleRate < minSampleRate || m.sampleRate > maxSampleRate)
        badKey("sampleRate",
               "must lie between " + std::to_string(minSampleRate) + " and " + std::to_string(maxSampleRate));
    // Bounding the window also bounds nFFT(), which the checks below build on.
    if (m.winLength > maxFFTLength) badKey("winLength", "must be at most " + std::to_string(maxFFTLength));

    // Both cutting steps need right contexts of at least zero.
    if (m.hopLength > m.nFFT() / 2)
        throw LSEENDError::initializationFailed("Invalid model config: \"hop_length\" exceeds half the FFT length");
    // The mel queue's right context is contextSize - subsampling + 1: with contextSize 7, a
    // subsampling of 8 gives 0 and passes, while 10 would give -2.
    if (m.subsampling > m.contextSize + 1)
        throw LSEENDError::initializationFailed("Invalid model config: \"subsampling\" exceeds \"context_size\" + 1");
    if (m.headDim() < 1)
        throw LSEENDError::initializationFailed("Invalid model config: \"n_units\" is smaller than \"n_heads\"");
    // What a stream allocates from the configuration, each with the keys it comes from.
    const auto size = [](std::initializer_list<int64_t> dimensions, int64_t limit, const char* keys) {
        // Gives back the product, which the drain check below builds on. The keys go into the
        // message so that the config entries at fault can be found.
        return checkedSize(dimensions, limit, [&] {
            return LSEENDError::initializationFailed(std::string("Invalid model config: ") + keys +
                                                     " ask for more than " + std::to_string(limit) + " values");
        });
    };
    const int64_t head = m.headDim();
    // The lists for state arrays mirror the shapes in the LSEENDState constructor and have to
    // change with them. Four layers, four heads and a head size of 64 come to 4 × 4 × 64 × 64 =
    // 65536 values.
    size({m.encNLayers, m.nHeads, head, head}, maxArrayElements, "\"enc_n_layers\", \"n_units\", \"n_heads\"");
    size({m.decNLayers, m.maxNspks, m.nHeads, head, head}, maxArrayElements,
         "\"dec_n_layers\", \"max_nspks\", \"n_units\", \"n_heads\"");
    size({m.encNLayers, m.convKernelSize, m.nUnits}, maxArrayElements,
         "\"enc_n_layers\", \"conv_kernel_size\", \"n_units\"");
    size({m.nUnits, 2, m.convDelay}, maxArrayElements, "\"n_units\", \"conv_delay\"");
    size({m.nMels, m.nFFT() / 2 + 1}, maxArrayElements, "\"n_mels\", \"win_length\"");
    // The features of one model chunk, context frames included; the next check covers the audio
    // behind that chunk, without context.
    size({m.melFrames(), m.nMels}, maxArrayElements, "\"chunk_size\", \"subsampling\", \"context_size\", \"n_mels\"");
    size({m.chunkSize, m.subsampling, m.hopLength}, maxArrayElements,
         "\"chunk_size\", \"subsampling\", \"hop_length\"");
    size({m.chunkSize, m.maxSpeakers}, maxArrayElements, "\"chunk_size\", \"max_speakers\"");
    // The silence a drain appends: hop × (convDelay × subsampling + contextSize), and half an FFT.
    const int64_t delayFrames = size({m.convDelay, m.subsampling}, maxFlushSamples, "\"conv_delay\", \"subsampling\"");
    // With hopLength 80, convDelay 9, subsampling 10 and contextSize 7 this is 80 × (90 + 7) =
    // 7760 samples. The inner product has its own bound first, so the sum is formed from a checked
    // number.
    size({m.hopLength, delayFrames + m.contextSize}, maxFlushSamples,
         "\"hop_length\", \"conv_delay\", \"subsampling\", \"context_size\"");
    return m;
}

// Writes camel-case keys, which decode() reads back. The float duration widens to double exactly,
// so narrowing it again gives the same value.
std::string LSEENDMetadata::encode() const {
    return nlohmann::json{{"chunkSize", chunkSize},     {"frameDurationSeconds", frameDurationSeconds},
                          {"maxSpeakers", maxSpeakers}, {"sampleRate", sampleRate},
                          {"maxNspks", maxNspks},       {"hopLength", hopLength},
                          {"winLength", winLength},     {"nMels", nMels},
                          {"contextSize", contextSize}, {"subsampling", subsampling},
                          {"convDelay", convDelay},     {"nUnits", nUnits},
                          {"nHeads", nHeads},           {"encNLayers", encNLayers},
                          {"decNLayers", decNLayers},   {"convKernelSize", convKernelSize}}
        .dump();
}

// MARK: - State

LSEENDState::LSEENDState(std::shared_ptr<MLMultiArray> encRetKv, std::shared_ptr<MLMultiArray> encRetScale,
                         std::shared_ptr<MLMultiArray> encConvCache, std::shared_ptr<MLMultiArray> cnnWindow,
                         std::shared_ptr<MLMultiArray> decRetKv, std::shared_ptr<MLMultiArray> decRetScale)
    : encRetKv(std::move(encRetKv)),
      encRetScale(std::move(encRetScale)),
      encConvCache(std::move(encConvCache)),
      cnnWindow(std::move(cnnWindow)),
      decRetKv(std::move(decRetKv)),
      decRetScale(std::move(decRetScale)) {}

LSEENDState::LSEENDState(const LSEENDMetadata& m)
    : encRetKv(stateArray({m.encNLayers, 1, m.nHeads, m.headDim(), m.headDim()})),
      encRetScale(stateArray({m.encNLayers, 1})),
      encConvCache(stateArray({m.encNLayers, 1, m.convKernelSize, m.nUnits})),
      cnnWindow(stateArray({1, m.nUnits, 2 * m.convDelay})),
      decRetKv(stateArray({m.decNLayers, m.maxNspks, m.nHeads, m.headDim(), m.headDim()})),
      decRetScale(stateArray({m.decNLayers, 1})) {}

// This order is shared by kStateInputs, the positional constructor call in copy() and the pairing
// in copy(to); a change here has to reach all of them.
std::vector<std::shared_ptr<MLMultiArray>> LSEENDState::arrays() const {
    return {encRetKv, encRetScale, encConvCache, cnnWindow, decRetKv, decRetScale};
}

// Zeroes in place, so output backings that point at these arrays stay right.
void LSEENDState::reset() {
    for (const auto& array : arrays()) zero(*array);
}

// Makes fresh arrays, so later predictions on the source leave the copy alone. The stride-aware
// copy does not assume that both sides have the same memory layout.
LSEENDState LSEENDState::copy() const {
    std::vector<std::shared_ptr<MLMultiArray>> copies;
    for (const auto& array : arrays()) {
        auto fresh = ANEMemoryUtils::createAlignedArray(array->shape(), array->dataType(), true);
        ANEMemoryUtils::strideAwareCopy(*array, *fresh);
        copies.push_back(std::move(fresh));
    }
    return LSEENDState(copies[0], copies[1], copies[2], copies[3], copies[4], copies[5]);
}

// Writes into the target's existing arrays, so an LSEENDInput holding them needs no new backings.
// Both states must have the same shapes.
void LSEENDState::copy(LSEENDState& to) const {
    const auto from = arrays();
    const auto into = to.arrays();
    for (std::size_t i = 0; i < from.size(); ++i) ANEMemoryUtils::strideAwareCopy(*from[i], *into[i]);
}

// MARK: - Input

namespace {
const char* const kStateInputs[] = {"enc_kv", "enc_scale", "enc_conv_cache", "cnn_window", "dec_kv", "dec_scale"};
}  // namespace

// A given state is taken over with its arrays, not cloned. The backings come last because they
// refer to both the state and the probability array.
LSEENDInput::LSEENDInput(const LSEENDMetadata& metadata, std::optional<LSEENDState> state)
    : state_(state ? std::move(*state) : LSEENDState(metadata)),
      melFeatures_(MLMultiArray::make({1, metadata.melFrames(), metadata.nMels}, MLMultiArrayDataType::float32)),
      decoderMask_(MLMultiArray::make({metadata.chunkSize}, MLMultiArrayDataType::float32)),
      outputProbs_(ANEMemoryUtils::createAlignedArray({1, metadata.chunkSize, metadata.maxSpeakers},
                                                      MLMultiArrayDataType::float32, false)) {
    pointBackings();
}

void LSEENDInput::setState(LSEENDState state) {
    state_ = std::move(state);
    // The backings still name the previous arrays; without this the model would write its new
    // state where no later prediction reads it.
    pointBackings();
}

void LSEENDInput::pointBackings() {
    // Each _new output lands in the array that featureValue() serves as the matching input, so the
    // next prediction reads the updated state without a copy.
    predictionOptions_.outputBackings = {
        {"probs", outputProbs_},
        {"enc_kv_new", state_.encRetKv},
        {"enc_scale_new", state_.encRetScale},
        {"enc_conv_cache_new", state_.encConvCache},
        {"cnn_window_new", state_.cnnWindow},
        {"dec_kv_new", state_.decRetKv},
        {"dec_scale_new", state_.decRetScale},
    };
}

// Has to list exactly the names featureValue() answers: the two arrays filled for each chunk and
// the six state inputs.
std::set<std::string> LSEENDInput::featureNames() const {
    return {"features", "enc_kv", "enc_scale", "enc_conv_cache", "cnn_window", "dec_kv", "dec_scale", "valid_mask"};
}

std::optional<coreml::MLFeatureValue> LSEENDInput::featureValue(const std::string& name) const {
    if (name == "features") return coreml::MLFeatureValue::featureValueWithMultiArray(melFeatures_);
    if (name == "valid_mask") return coreml::MLFeatureValue::featureValueWithMultiArray(decoderMask_);
    const auto arrays = state_.arrays();
    for (std::size_t i = 0; i < arrays.size(); ++i)
        if (name == kStateInputs[i]) return coreml::MLFeatureValue::featureValueWithMultiArray(arrays[i]);
    return std::nullopt;
}

void LSEENDInput::loadInputs(std::span<const float> melFeatures, std::span<const float> decoderMask,
                             std::optional<int64_t> warmup) {
    const auto mismatch = [](std::size_t given, int64_t expected) {
        return LSEENDError::invalidInputSize("Input size mismatch: new=" + std::to_string(given) +
                                             " expected=" + std::to_string(expected));
    };
    if (static_cast<int64_t>(decoderMask.size()) != decoderMask_->count())
        throw mismatch(decoderMask.size(), decoderMask_->count());
    std::copy(decoderMask.begin(), decoderMask.end(), decoderMask_->dataAs<float>());
    if (static_cast<int64_t>(melFeatures.size()) != melFeatures_->count())
        throw mismatch(melFeatures.size(), melFeatures_->count());
    std::copy(melFeatures.begin(), melFeatures.end(), melFeatures_->dataAs<float>());
    // Without a given count, each zero in the mask counts as one warm-up frame: 0, 0, 1, 1, 1
    // gives 2. The feature provider's emitNextChunk() fills the arrays itself and sets the count
    // directly.
    warmupFrames = warmup ? *warmup : std::count(decoderMask.begin(), decoderMask.end(), 0.0f);
}

// MARK: - Model

LSEENDModel::LSEENDModel(const std::filesystem::path& modelURL, coreml::MLComputeUnits computeUnits)
    : logger_("LS-EEND Model") {
    coreml::MLModelConfiguration configuration;
    configuration.computeUnits = computeUnits;
    model_ = coreml::MLModel::load(modelURL, configuration);
    const auto& creator = model_->modelDescription().metadata.creatorDefined;
    const auto config = creator.find("config");
    if (config == creator.end()) throw LSEENDError::initializationFailed("No `config` found in model metadata");
    metadata_ = LSEENDMetadata::decode(config->second);
}

std::shared_ptr<LSEENDModel> LSEENDModel::loadFromHuggingFace(
    ModelNames::LSEEND::Variant variant, ModelNames::LSEEND::StepSize stepSize,
    const std::optional<std::filesystem::path>& cacheDirectory, coreml::MLComputeUnits computeUnits,
    const DownloadProgressHandler&) {
    static const AppLogger logger("LS-EEND Model");
    const std::filesystem::path modelsFolder =
        cacheDirectory ? *cacheDirectory : MLModelConfigurationUtils::defaultModelsDirectory();
    std::filesystem::create_directories(modelsFolder);
    const Repo repo = ModelNames::LSEEND::repo(variant);
    const std::filesystem::path repoFolder = modelsFolder / std::string(folderName(repo));
    const auto sub = subPath(repo);
    const std::string fileName = ModelNames::LSEEND::fileName(variant, stepSize);
    const std::string modelPath = sub ? std::string(*sub) + "/" + fileName : fileName;
    const std::filesystem::path modelFolder = repoFolder / modelPath;
    // An interrupted download leaves a folder that exists yet cannot load: fetch it again too.
    const auto present = [&] {
        return std::filesystem::exists(modelFolder) && ModelCache::incompleteFiles(repoFolder, {modelPath}).empty();
    };
    // The same test runs before and after the download: first to skip fetching a complete folder,
    // then to catch a download that returned without leaving one.
    if (!present()) {
        logger.info("Models not found in cache at " + modelFolder.string() + "; downloading " + modelPath + "…");
        ModelHub::downloadSubdirectory(repo, modelPath, repoFolder, DownloadConfig::defaults());
    }
    if (!present())
        throw LSEENDError::initializationFailed("HF download completed but mlmodelc missing at " +
                                                modelFolder.string() + ". " + "Expected HF path: " + modelPath);
    return std::make_shared<LSEENDModel>(modelFolder, computeUnits);
}

std::vector<float> LSEENDModel::predict(LSEENDInput& input) const {
    // Keeps predictions on this model one at a time, including the copying back of state below.
    std::lock_guard guard(lock_);
    const auto output = model_->prediction(input, input.predictionOptions());
    // A model that ignored the backings handed its own arrays back: take their values.
    const auto& backings = input.predictionOptions().outputBackings;
    std::shared_ptr<MLMultiArray> probs = input.outputProbs();
    for (const auto& [name, backing] : backings) {
        const auto value = output ? output->featureValue(name) : std::nullopt;
        const auto array = value ? value->multiArrayValue() : nullptr;
        // The same pointer means the model wrote straight into the backing. Otherwise state values
        // are copied there, because the next prediction reads them from it; probs is only read
        // below, so taking the pointer is enough.
        if (!array || array == backing) continue;
        if (name == "probs")
            probs = array;
        else if (array->shape() == backing->shape())
            ANEMemoryUtils::strideAwareCopy(*array, *backing);
    }

    const int64_t chunk = metadata_.chunkSize;
    const int64_t speakers = metadata_.maxSpeakers;
    const int64_t warmup = std::clamp<int64_t>(input.warmupFrames, 0, chunk);
    const int64_t rows = chunk - warmup;
    // A chunk that is all warm-up gives no rows, though its prediction has already moved the state
    // on. With convDelay 9 and a chunk of 5, the first three calls return 0, 1 and 5 rows.
    if (rows < 1 || speakers < 1) return {};
    const auto& strides = probs->strides();
    // The copy below reads each row as a run of adjacent floats, which gaps between speakers would
    // break; gaps between rows are fine.
    if (strides.empty() || strides.back() != 1)
        throw LSEENDError::inferenceFailed(
            "Probs innermost stride must be 1. CoreML model produced strides: " + stridesText(strides) + ".");
    const auto& shape = probs->shape();
    if (shape.size() < 2 || shape[shape.size() - 2] < chunk || shape.back() < speakers ||
        probs->dataType() != MLMultiArrayDataType::float32)
        throw LSEENDError::inferenceFailed("Probs must be float32 frames × speakers of at least [" +
                                           std::to_string(chunk) + ", " + std::to_string(speakers) +
                                           "]. CoreML model produced shape: " + stridesText(shape) + ".");
    // Rows may be padded: with 10 speakers, a row stride of 16 and a warmup of 4, the first copied
    // row starts at float 64, and the result still holds 10 values a row without gaps.
    const int64_t rowStride = strides[strides.size() - 2];
    std::vector<float> out(static_cast<std::size_t>(rows * speakers));
    const float* data = probs->dataAs<float>();
    for (int64_t r = 0; r < rows; ++r)
        std::copy_n(data + (warmup + r) * rowStride, speakers, out.begin() + static_cast<std::ptrdiff_t>(r * speakers));
    return out;
}

}  // namespace vocalith
