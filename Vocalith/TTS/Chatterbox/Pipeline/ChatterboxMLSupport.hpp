#pragma once
// What the Chatterbox engines share around the model runtime: making a model set's folder complete
// and loading its bundles, loading the small auxiliary files of a model folder with one repair
// attempt, reading any 16- or 32-bit float model output into a dense
// float array whatever its strides, and seeding a stateful decode model's caches from a prefill.
#include "Vocalith/Repo.hpp"
#include "Vocalith/Shared/AppLogger.hpp"
#include "Vocalith/Shared/Download/DownloadProgress.hpp"
#include "Vocalith/TTS/Chatterbox/Assets/ChatterboxTables.hpp"
#include "platform/coreml/MLModel.hpp"
#include "platform/coreml/MLMultiArray.hpp"
#include "platform/coreml/MLState.hpp"

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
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
// it is a cancellation (silently); otherwise logs the failure, sets repoDir/path aside for each of
// `auxFiles` (a path that leaves repoDir is not touched), runs `refetch` and lets the set-aside
// files go. When `refetch` (or the setting aside) fails, the files go back and `error` is raised
// after a warning, or the cancellation that stopped it. The caller then loads once more.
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

// Where a model set comes from and what its folder must hold: the hub repository and the variant
// it is downloaded as, the model bundles, the auxiliary files (fetched one by one after a download
// and named "<fetchDescription> <file>" in the log), and its two log lines: `cachedPrefix` followed
// by the folder when the cache is complete, `downloading` before a download. The four bundles a
// set loads and its voice file are among those.
struct ModelSetBundles {
    std::string_view prefill, decode, flow, vocoder;
};
struct ModelSetSource {
    Repo repo;
    std::optional<std::string> variant;
    std::set<std::string> requiredModels;
    std::vector<std::string> auxFiles;
    std::string fetchDescription;
    std::string cachedPrefix;
    std::string downloading;
    ModelSetBundles bundles;
    std::string_view voiceFile;
};

// The folder holding the repository's folder (`base`) and the repository's folder itself.
struct ModelSetFolder {
    std::filesystem::path base;
    std::filesystem::path repoDir;
};

// The model set's folder under `directory` (none: "Models" in the synthesis cache folder, made when
// missing), with auxiliary files that a stopped re-fetch left set aside settled first, trusted as it is only when every
// model and auxiliary file is complete there (a bundle an interrupted download left without its last files, or with a
// ".partial" inside, is not); otherwise the hub downloads the set (`progressHandler` called meanwhile) and the
// auxiliary files still missing are fetched. Throws the hub's errors (DownloadError; offline with files missing:
// networkDisabled), the registry's invalid-URL error, AssetDownloader's errors and file errors.
ModelSetFolder ensureModelSet(const std::optional<std::filesystem::path>& directory, const ModelSetSource& source,
                              const AppLogger& logger, const DownloadProgressHandler& progressHandler);
// fetchMissingAuxFiles below for the set's auxiliary files from its repository.
void fetchMissingAuxFiles(const ModelSetFolder& folder, const ModelSetSource& source, const AppLogger& logger);
// The bundle `name` of a model folder, loaded on the CPU and GPU.
std::shared_ptr<coreml::MLModel> loadModelBundle(const std::filesystem::path& repoDir, std::string_view name);

// A model set (Models: prefill, decode, flow, vocoder, tokenizer, tables, voice, repoDir) from the
// folder ensureModelSet makes complete: its four bundles, then its tokenizer and tables
// (`loadTokenizerAndTables(repoDir)`, a pair) and its voice, checked against each other, with one
// repair of the auxiliary files as loadAuxWithRecovery describes. Throws what ensureModelSet and
// the bundles throw, and after the repair the errors of the tables, voice and tokenizer.
template <class Models, class LoadTokenizerAndTables>
Models loadModelSet(const std::optional<std::filesystem::path>& directory, const ModelSetSource& source,
                    const AppLogger& logger, const DownloadProgressHandler& progressHandler,
                    LoadTokenizerAndTables&& loadTokenizerAndTables);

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

template <class Models, class LoadTokenizerAndTables>
Models loadModelSet(const std::optional<std::filesystem::path>& directory, const ModelSetSource& source,
                    const AppLogger& logger, const DownloadProgressHandler& progressHandler,
                    LoadTokenizerAndTables&& loadTokenizerAndTables) {
    const ModelSetFolder folder = ensureModelSet(directory, source, logger, progressHandler);
    Models models;
    models.prefill = loadModelBundle(folder.repoDir, source.bundles.prefill);
    models.decode = loadModelBundle(folder.repoDir, source.bundles.decode);
    models.flow = loadModelBundle(folder.repoDir, source.bundles.flow);
    models.vocoder = loadModelBundle(folder.repoDir, source.bundles.vocoder);
    auto aux = loadAuxWithRecovery(
        folder.repoDir, source.auxFiles, logger, [&] { fetchMissingAuxFiles(folder, source, logger); },
        [&] {
            auto [tokenizer, tables] = loadTokenizerAndTables(folder.repoDir);
            auto voice = ChatterboxTables::loadVoice(folder.repoDir / std::string(source.voiceFile));
            ChatterboxTables::validate(tables, voice);
            tokenizer->validate(tables.textEmb.rows);
            return std::make_tuple(std::move(tokenizer), std::move(tables), std::move(voice));
        });
    models.tokenizer = std::move(std::get<0>(aux));
    models.tables = std::move(std::get<1>(aux));
    models.voice = std::move(std::get<2>(aux));
    models.repoDir = folder.repoDir;
    return models;
}

}  // namespace vocalith::ChatterboxMLSupport
