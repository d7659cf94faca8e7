/*
 * Scores a list of text options against a context with a Core ML model and picks the best one.
 * Both load() functions end in the constructor, which rejects a model that does not fit the fixed
 * tensor tables. score() then encodes the texts through CuaS1FormsInput, runs the prediction and
 * passes the two result tensors to CuaS1FormsOutput, which checks them and computes the final
 * probabilities. The tensors have a fixed size, so short texts and unused option slots are padded
 * with 0. Calls to score() on one manager take turns on its mutex.
 */
#include "Vocalith/Decision/CuaS1FormsManager.hpp"

#include "Vocalith/Decision/CuaS1FormsPackage.hpp"
#include "Vocalith/ModelNames.hpp"
#include "Vocalith/Repo.hpp"
#include "Vocalith/Shared/Download/ModelHub.hpp"
#include "Vocalith/Shared/MLModelConfigurationUtils.hpp"
#include "Vocalith/Shared/ModelBuffers/MLModelOperations.hpp"
#include "platform/concurrency/Cancellation.hpp"
#include "platform/coreml/MLFeatureProvider.hpp"
#include "platform/host/Folders.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <set>

namespace vocalith {
namespace {

using coreml::MLMultiArrayDataType;

constexpr int kContextLimit = CuaS1FormsManager::contextByteLimit;
constexpr int kOptionLimit = CuaS1FormsManager::optionByteLimit;
constexpr int kSlots = CuaS1FormsManager::maximumOptions;

struct Tensor {
    const char* name;
    MLMultiArrayDataType dataType;
    std::vector<int64_t> shape;
};

// The names, types and shapes that validateModel() demands. score() builds its arrays with the
// same names and shapes, so a change here has to be made there too.
const Tensor kInputs[] = {
    {"context_ids", MLMultiArrayDataType::int32, {1, kContextLimit}},
    {"option_ids", MLMultiArrayDataType::int32, {1, kSlots, kOptionLimit}},
    {"option_mask", MLMultiArrayDataType::int32, {1, kSlots}},
};
const Tensor kOutputs[] = {
    {"logits", MLMultiArrayDataType::float32, {1, kSlots}},
    {"probabilities", MLMultiArrayDataType::float32, {1, kSlots}},
};

// False when the feature is absent, is not a multi-array or has no constraint. The shape must be
// equal in rank and in each dimension.
bool matches(const std::map<std::string, coreml::MLFeatureDescription>& features, const Tensor& tensor) {
    auto it = features.find(tensor.name);
    if (it == features.end() || it->second.type != coreml::MLFeatureType::multiArray ||
        !it->second.multiArrayConstraint)
        return false;
    const auto& constraint = *it->second.multiArrayConstraint;
    return constraint.dataType == tensor.dataType && constraint.shape == tensor.shape;
}

// The first `limit` bytes of the text, each plus 1, from `at` on; whether the text was longer.
bool encodeBytes(std::string_view text, int limit, std::vector<int32_t>& into, size_t at) {
    // "A" is byte 65 and is stored as 66; the added 1 keeps 0 free for padding. The cast to
    // unsigned char keeps bytes above 127 from turning negative. The limit counts bytes, so a
    // multi-byte UTF-8 character can be cut in the middle. The caller must provide room for limit
    // entries from at on.
    const size_t taken = std::min(text.size(), static_cast<size_t>(limit));
    for (size_t i = 0; i < taken; ++i) into[at + i] = static_cast<int32_t>(static_cast<unsigned char>(text[i])) + 1;
    return text.size() > static_cast<size_t>(limit);
}

std::shared_ptr<coreml::MLMultiArray> makeArray(const std::vector<int32_t>& values, std::vector<int64_t> shape) {
    auto array = coreml::MLMultiArray::make(std::move(shape), MLMultiArrayDataType::int32);
    // The copy takes its length from values, which must therefore hold exactly as many elements as
    // the shape describes.
    std::memcpy(array->dataPointer(), values.data(), values.size() * sizeof(int32_t));
    return array;
}

std::vector<float> readOutput(const std::string& name, const coreml::MLFeatureProvider& provider) {
    auto value = provider.featureValue(name);
    // A missing output and one that is not an array both end as null here and are reported with
    // the same error as a wrong type or shape.
    const auto array = value ? value->multiArrayValue() : nullptr;
    if (!array || array->dataType() != MLMultiArrayDataType::float32 ||
        array->shape() != std::vector<int64_t>{1, kSlots})
        throw CuaS1FormsError::invalidOutput(name + " must be float32 [1, 32]");
    std::vector<float> values(kSlots);
    for (int i = 0; i < kSlots; ++i) values[static_cast<size_t>(i)] = static_cast<float>(array->valueAt(i));
    return values;
}

}  // namespace

// The arrays start at full size and filled with zeros, so only real bytes and used slots need
// writing. An empty context is reported before any problem with the options.
CuaS1FormsInput::CuaS1FormsInput(std::string_view context, const std::vector<std::string>& options)
    : contextIds(kContextLimit, 0), optionIds(static_cast<size_t>(kSlots * kOptionLimit), 0), optionMask(kSlots, 0) {
    if (context.empty()) throw CuaS1FormsError::emptyContext();
    if (options.size() < 2 || options.size() > static_cast<size_t>(kSlots))
        throw CuaS1FormsError::invalidOptionCount(static_cast<int>(std::min<size_t>(options.size(), INT32_MAX)));
    // Truncation is not an error; it is recorded here and handed on in the result.
    contextWasTruncated = encodeBytes(context, kContextLimit, contextIds, 0);
    for (size_t i = 0; i < options.size(); ++i) {
        const int index = static_cast<int>(i);
        if (options[i].empty()) throw CuaS1FormsError::emptyOption(index);
        // Option i owns the kOptionLimit entries from i × kOptionLimit on, which matches the row
        // order of the [1, kSlots, kOptionLimit] tensor.
        if (encodeBytes(options[i], kOptionLimit, optionIds, i * kOptionLimit)) truncatedOptionIndices.push_back(index);
        optionMask[i] = 1;
    }
}

// All checks run before any value is stored. The spans must cover every slot, padding included,
// while the stored lists hold only the first optionCount entries.
CuaS1FormsOutput::CuaS1FormsOutput(std::span<const float> logitsIn, std::span<const float> rawIn, int optionCount) {
    if (optionCount < 2 || optionCount > kSlots || logitsIn.size() != kSlots || rawIn.size() != kSlots)
        throw CuaS1FormsError::invalidOutput("Unexpected output size");
    const auto finite = [](float v) { return std::isfinite(v); };
    // Has to precede the range check: NaN is neither below 0 nor above 1 and would pass it.
    if (!std::all_of(logitsIn.begin(), logitsIn.end(), finite) || !std::all_of(rawIn.begin(), rawIn.end(), finite))
        throw CuaS1FormsError::invalidOutput("Model outputs contain a nonfinite value");
    if (std::any_of(rawIn.begin(), rawIn.end(), [](float v) { return v < 0.0f || v > 1.0f; }))
        throw CuaS1FormsError::invalidOutput("Probabilities must be between zero and one");
    // Slots from optionCount on were masked out in the input, so exactly 0 is required of them.
    if (std::any_of(rawIn.begin() + optionCount, rawIn.end(), [](float v) { return v != 0.0f; }))
        throw CuaS1FormsError::invalidOutput("Padded options received probability mass");

    const size_t k = static_cast<size_t>(optionCount);
    logits.assign(logitsIn.begin(), logitsIn.begin() + optionCount);
    // The model's own probabilities are kept for the caller; the ones used for the choice are
    // computed from the logits below.
    rawProbabilities.assign(rawIn.begin(), rawIn.begin() + optionCount);
    const float maximum = *std::max_element(logits.begin(), logits.end());
    std::vector<double> exponentials(k);
    double sum = 0;
    for (size_t i = 0; i < k; ++i) {
        // Softmax in double precision over the real options only. The largest logit contributes
        // exp(0) = 1, so the sum is at least 1 and nothing overflows. Logits 1 and 3 become 0.135
        // and 1, giving about 0.12 and 0.88.
        exponentials[i] = std::exp(static_cast<double>(logits[i]) - static_cast<double>(maximum));
        sum += exponentials[i];
    }
    probabilities.resize(k);
    for (size_t i = 0; i < k; ++i) probabilities[i] = static_cast<float>(exponentials[i] / sum);
    for (size_t i = 1; i < k; ++i) {
        // The strict comparison leaves a tie with the earlier option.
        if (probabilities[i] > probabilities[static_cast<size_t>(selectedIndex)]) selectedIndex = static_cast<int>(i);
    }
}

// Validation happens here, so score() can rely on the model's tensor names and shapes whichever
// way the model was obtained.
CuaS1FormsManager::CuaS1FormsManager(std::shared_ptr<coreml::MLModel> model) : model_(std::move(model)) {
    if (!model_) throw CuaS1FormsError::invalidModel("No model");
    validateModel(model_->modelDescription());
}

void CuaS1FormsManager::validateModel(const coreml::MLModelDescription& description) {
    std::set<std::string> names;
    for (const auto& [name, feature] : description.inputDescriptionsByName) names.insert(name);
    // Inputs must match exactly, because score() has no value for an extra one. Outputs are only
    // looked up by name below, so additional ones are accepted.
    if (names != std::set<std::string>{"context_ids", "option_ids", "option_mask"})
        throw CuaS1FormsError::invalidModel("Unexpected input names");
    for (const Tensor& input : kInputs) {
        if (!matches(description.inputDescriptionsByName, input))
            throw CuaS1FormsError::invalidModel(std::string("Unexpected shape or type for ") + input.name);
    }
    for (const Tensor& output : kOutputs) {
        if (!matches(description.outputDescriptionsByName, output))
            throw CuaS1FormsError::invalidModel(std::string("Unexpected shape or type for ") + output.name);
    }
}

// Gets the model through ModelHub, using the application support folder when no cache directory is
// given.
std::unique_ptr<CuaS1FormsManager> CuaS1FormsManager::load(const std::optional<std::filesystem::path>& cacheDirectory,
                                                           coreml::MLComputeUnits computeUnits,
                                                           const DownloadProgressHandler& progressHandler,
                                                           std::stop_token stop) {
    const auto directory =
        cacheDirectory ? *cacheDirectory : platform::applicationSupportDirectory() / "Vocalith" / "Models";
    const std::string fileName(ModelNames::CuaS1Forms::modelFile);
    const auto models = ModelHub::loadModels(
        Repo::cuaS1Forms, {fileName}, directory,
        withWorkCap(MLModelConfigurationUtils::defaultConfiguration(computeUnits), maxElementOperations), std::nullopt,
        DownloadConfig::defaults(), progressHandler, stop);
    auto it = models.find(fileName);
    // A missing entry and a null model are treated alike, before the constructor is reached.
    if (it == models.end() || !it->second)
        throw CuaS1FormsError::invalidModel("Downloaded model is missing " + fileName);
    return std::make_unique<CuaS1FormsManager>(it->second);
}

// Loads from disk: an .mlpackage is prepared and compiled first, an .mlmodelc is loaded as it
// stands, and any other extension is rejected.
std::unique_ptr<CuaS1FormsManager> CuaS1FormsManager::load(const platform::net::URL& from,
                                                           coreml::MLComputeUnits computeUnits) {
    if (from.scheme() != "file") throw CuaS1FormsError::invalidModel("A local file URL is required");
    const std::filesystem::path path = from.path();
    coreml::MLModelConfiguration plain;
    plain.computeUnits = computeUnits;
    const auto configuration = withWorkCap(plain, maxElementOperations);
    // The extension test is case-sensitive, as the platform's is.
    const std::string extension = path.extension().string();
    std::filesystem::path compiled;
    if (extension == ".mlpackage") {
        const auto package = CuaS1FormsPackage::prepare(path);
        try {
            // The prepared package is needed only until compilation ends. Its cleanup runs on both
            // paths, and the rethrow passes the original error on unchanged.
            compiled = coreml::MLModel::compileModel(package.url);
        } catch (...) {
            package.cleanup();
            throw;
        }
        package.cleanup();
    } else if (extension == ".mlmodelc") {
        compiled = path;
    } else {
        throw CuaS1FormsError::invalidModel("Expected a .mlpackage or .mlmodelc URL");
    }
    return std::make_unique<CuaS1FormsManager>(coreml::MLModel::load(compiled, configuration));
}

CuaS1FormsResult CuaS1FormsManager::score(std::string_view context, const std::vector<std::string>& options,
                                          std::stop_token stop) {
    // Held through the prediction as well. Cancellation is checked after the wait, so a call
    // stopped while queueing ends before it encodes anything.
    std::lock_guard lock(mutex_);
    platform::checkCancellation(stop);
    const CuaS1FormsInput input(context, options);
    const coreml::MLDictionaryFeatureProvider features({
        {"context_ids",
         coreml::MLFeatureValue::featureValueWithMultiArray(makeArray(input.contextIds, {1, kContextLimit}))},
        {"option_ids",
         coreml::MLFeatureValue::featureValueWithMultiArray(makeArray(input.optionIds, {1, kSlots, kOptionLimit}))},
        {"option_mask", coreml::MLFeatureValue::featureValueWithMultiArray(makeArray(input.optionMask, {1, kSlots}))},
    });
    const auto prediction = stoppablePrediction(*model_, features, stop);
    const auto logits = readOutput("logits", *prediction);
    const auto probabilities = readOutput("probabilities", *prediction);
    // The input constructor has already limited the option count to 2 to kSlots, so this cast
    // loses nothing.
    CuaS1FormsOutput output(logits, probabilities, static_cast<int>(options.size()));
    // Always below options.size(), since CuaS1FormsOutput chooses among the first optionCount
    // entries only.
    const auto index = static_cast<size_t>(output.selectedIndex);
    return {output.selectedIndex,
            options[index],
            std::move(output.probabilities),
            std::move(output.rawProbabilities),
            std::move(output.logits),
            input.contextWasTruncated,
            input.truncatedOptionIndices};
}

}  // namespace vocalith
