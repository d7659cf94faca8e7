#pragma once
// What the Chatterbox engines share around the model runtime: loading the small auxiliary files of
// a model folder with one repair attempt, reading any 16- or 32-bit float model output into a dense
// float array whatever its strides, and seeding a stateful decode model's caches from a prefill.
#include "Vocalith/Shared/AppLogger.hpp"
#include "platform/coreml/MLMultiArray.hpp"
#include "platform/coreml/MLState.hpp"

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace vocalith::ChatterboxMLSupport {

// The values of a float16 or float32 array in row-major order of its shape; its innermost stride
// must be 1. Throws ChatterboxError processingFailed "innermost stride [s, …] unsupported" (checked
// first), "unexpected MLMultiArray dataType <code>" for another element type.
std::vector<float> floatBuffer(const coreml::MLMultiArray& array);

// Opens a named state buffer for `body`, as coreml::MLState::withMultiArray does.
using StateBufferAccess =
    std::function<void(const std::string& name, const std::function<void(coreml::MLMultiArray&)>& body)>;

// Writes layer i's slice of the prefill caches (layerElements values from i × layerElements) into
// the state buffers "kv_k_<i>" and "kv_v_<i>" as halves, from their first element. Throws what
// floatBuffer and the state access throw, and ChatterboxError processingFailed when a cache holds
// fewer than layerCount × layerElements values, or a state buffer is not a dense row-major float16
// array of at least layerElements elements (a contiguous write would scramble or overrun it).
// Layers written before a failure stay written.
void seedState(const StateBufferAccess& state, const coreml::MLMultiArray& kvK, const coreml::MLMultiArray& kvV,
               std::int64_t layerCount, std::int64_t layerElements);
void seedState(coreml::MLState& state, const coreml::MLMultiArray& kvK, const coreml::MLMultiArray& kvV,
               std::int64_t layerCount, std::int64_t layerElements);

// After `load` failed with `error`: rethrows it when the hub is offline (after one warning) or when
// it is a cancellation (silently); otherwise logs the failure, deletes repoDir/path for each of
// `auxFiles` (failures ignored; a path that leaves repoDir is not touched) and runs `refetch`, whose
// error is raised. The caller then loads once more.
void prepareAuxRetry(const std::exception_ptr& error, const std::filesystem::path& repoDir,
                     const std::vector<std::string>& auxFiles, const AppLogger& logger,
                     const std::function<void()>& refetch);

// Fetches each of `auxFiles` missing under repoDir from `remoteRepo`'s main revision (logged as
// "<description> <file>"), capped at the tables file's size, and writes it atomically. Throws
// DownloadError networkDisabled while the hub is offline, and a filesystem error before anything is
// written when a file would land outside `base` (a linked "tables" or "tokenizer" folder).
void fetchMissingAuxFiles(const std::filesystem::path& base, const std::filesystem::path& repoDir,
                          const std::vector<std::string>& auxFiles, const std::string& remoteRepo,
                          const std::string& description, const AppLogger& logger);

// The figures of one finished request and the line the managers log for it: "Synthesized
// <s.ss>s (<tokens> tokens): prefill <ms>ms, decode <ms.m>ms/token, flow <ms>ms, vocoder <ms>ms",
// whole milliseconds toward zero, the decode time spread over its steps (at least one).
struct SynthesisTimings {
    std::size_t samples = 0;
    int sampleRate = 24000;
    std::int64_t speechTokens = 0;
    double prefillSeconds = 0;
    double decodeSeconds = 0;
    std::int64_t decodeSteps = 0;
    double flowSeconds = 0;
    double vocoderSeconds = 0;
};
std::string timingLine(const SynthesisTimings& timings);

// `load`'s value; when it throws, one repair as prepareAuxRetry describes and one more `load`,
// whose value or error is the result. There is no third attempt.
template <class Load>
auto loadAuxWithRecovery(const std::filesystem::path& repoDir, const std::vector<std::string>& auxFiles,
                         const AppLogger& logger, const std::function<void()>& refetch, Load&& load)
    -> decltype(load()) {
    try {
        return load();
    } catch (...) {
        prepareAuxRetry(std::current_exception(), repoDir, auxFiles, logger, refetch);
    }
    return load();
}

}  // namespace vocalith::ChatterboxMLSupport
