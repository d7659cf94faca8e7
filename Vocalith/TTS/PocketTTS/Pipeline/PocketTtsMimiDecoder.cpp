#include "Vocalith/TTS/PocketTTS/Pipeline/PocketTtsMimiDecoder.hpp"

#include "Vocalith/Shared/CheckedSize.hpp"
#include "Vocalith/Shared/ModelBuffers/MLModelOperations.hpp"
#include "Vocalith/Shared/TensorFile.hpp"
#include "Vocalith/TTS/PocketTTS/Pipeline/PocketTtsRecords.hpp"
#include "Vocalith/TTS/PocketTTS/PocketTTSError.hpp"

#include <algorithm>
#include <limits>
#include <optional>
#include <span>
#include <system_error>

namespace vocalith::PocketTtsSynthesizer {
namespace {

using coreml::MLFeatureValue;
using coreml::MLMultiArray;

constexpr std::int64_t kMimiLatent = 32;
constexpr std::int64_t kMimiFrameSamples = 1920;

PocketTTSError mimiFailure(std::string message) { return PocketTTSError::processingFailed(std::move(message)); }

// A state file holds one tensor of at most mimiStateElementLimit floats (the real states are some
// kilobytes to a few megabytes).
constexpr std::uintmax_t mimiStateFileBytes = std::uintmax_t{mimiStateElementLimit} * sizeof(float);

// The file's floats, read straight into the tensor, when its size is exactly the tensor's; a file of
// another size (beyond the cap too, judged by its status) leaves the zeros. A file that shrinks while
// it is read throws filesystem_error (io_error) out of loadMimiInitialState, and the half-filled
// tensor goes with the state.
void readInitialTensor(const std::filesystem::path& file, MLMultiArray& tensor) {
    std::optional<FloatTableFile> opened;
    try {
        opened.emplace(file, mimiStateFileBytes);
    } catch (const std::filesystem::filesystem_error& error) {
        if (error.code() == std::errc::file_too_large) return;
        throw;
    }
    const FloatTableFile& values = *opened;
    if (values.size() != static_cast<std::uintmax_t>(tensor.count()) * sizeof(float)) return;
    values.read(std::span(tensor.dataAs<float>(), static_cast<std::size_t>(tensor.count())));
}

}  // namespace

MimiState loadMimiInitialState(const std::filesystem::path& languageRoot, const PocketTtsMimiKeys& mimiKeys) {
    const auto folder = languageRoot / "constants_bin" / "mimi_init_state";
    MimiState state;
    for (const auto& [name, shape] : mimiKeys.stateShapes) {
        const std::int64_t elements = checkedSize(std::span<const std::int64_t>(shape), mimiStateElementLimit, [&] {
            return mimiFailure("PocketTTS Mimi state '" + name + "' has an unusable shape");
        });
        auto tensor = MLMultiArray::make(shape, coreml::MLMultiArrayDataType::float32);
        if (elements > 0) {
            std::error_code error;
            const auto file = folder / (name + ".bin");
            // A name from the model description must not reach outside the folder.
            const bool plainName = name.find('/') == std::string::npos && name != "." && name != "..";
            if (plainName && std::filesystem::exists(file, error)) readInitialTensor(file, *tensor);
        }
        state.tensors.emplace(name, std::move(tensor));
    }
    return state;
}

std::vector<float> runMimiDecoder(std::span<const float> latent, MimiState& state, const coreml::MLModel& model,
                                  const PocketTtsMimiKeys& mimiKeys, const std::stop_token& stop) {
    if (static_cast<std::int64_t>(latent.size()) < kMimiLatent)
        throw mimiFailure("PocketTTS Mimi latent holds " + std::to_string(latent.size()) + " values, fewer than 32");
    auto latentArray = MLMultiArray::make({1, kMimiLatent}, coreml::MLMultiArrayDataType::float32);
    std::copy_n(latent.data(), kMimiLatent, latentArray->dataAs<float>());
    std::map<std::string, MLFeatureValue> inputs;
    inputs["latent"] = MLFeatureValue::featureValueWithMultiArray(std::move(latentArray));
    for (const auto& [input, output] : mimiKeys.stateMapping) {
        const auto tensor = state.tensors.find(input);
        if (tensor == state.tensors.end() || !tensor->second)
            throw mimiFailure("Mimi state missing tensor '" + input + "'");
        inputs[input] = MLFeatureValue::featureValueWithMultiArray(tensor->second);
    }
    const auto outputs = stoppablePrediction(model, coreml::MLDictionaryFeatureProvider(std::move(inputs)), stop);
    const auto audio = outputs->featureValue(mimiKeys.audioOutput);
    if (!audio || !audio->multiArrayValue()) throw mimiFailure("Missing Mimi audio output");
    auto samples = leadingFloats(*audio->multiArrayValue(), kMimiFrameSamples, "PocketTTS Mimi audio output");
    for (const auto& [input, output] : mimiKeys.stateMapping) {
        const auto next = outputs->featureValue(output);
        if (!next || !next->multiArrayValue())
            throw mimiFailure("Missing Mimi state output: " + output + " (for " + input + ")");
        state.tensors[input] = next->multiArrayValue();
    }
    return samples;
}

}  // namespace vocalith::PocketTtsSynthesizer
