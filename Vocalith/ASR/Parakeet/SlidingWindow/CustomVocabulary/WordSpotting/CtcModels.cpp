/*
 * Locates, fetches and loads what CTC keyword spotting needs: a mel-spectrogram model, an encoder
 * model and the id-to-piece vocabulary. One route goes through the model hub, where a download
 * step makes sure the files exist and a load step turns them into a model set. The other reads a
 * folder directly and compiles a bundle that does not load as it stands. The hub works from the
 * parent of the model folder plus a repository, so the paths here are split into those two parts.
 * Both routes run the mel model on the CPU and allow the encoder the Neural Engine.
 */
#include "Vocalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/WordSpotting/CtcModels.hpp"

#include "Vocalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/FileBytes.hpp"
#include "Vocalith/ASR/Parakeet/SlidingWindow/TDT/AsrModelsError.hpp"
#include "Vocalith/ModelNames.hpp"
#include "Vocalith/Shared/AppLogger.hpp"
#include "Vocalith/Shared/Download/DownloadConfig.hpp"
#include "Vocalith/Shared/Download/ModelCache.hpp"
#include "Vocalith/Shared/Download/ModelHub.hpp"
#include "Vocalith/Shared/MLModelConfigurationUtils.hpp"
#include "platform/host/Folders.hpp"

#include <array>
#include <charconv>
#include <nlohmann/json.hpp>
#include <utility>

namespace vocalith {
namespace {

// Built on first use, which avoids depending on the initialisation order of other static objects.
const AppLogger& ctcModelsLogger() {
    static const AppLogger instance("CtcModels");
    return instance;
}

// The list behind both allCases and fromRawValue. A new variant has to be added here and also in
// rawValue, displayName and repo, whose two-way choices treat everything but ctc110m as ctc06b.
constexpr std::array<CtcModelVariant, 2> variants = {CtcModelVariant::ctc110m, CtcModelVariant::ctc06b};
constexpr std::string_view tokenizerFile = "tokenizer.json";

// The folder without a trailing separator, so that its parent is the models root.
std::filesystem::path withoutTrailingSeparator(const std::filesystem::path& folder) {
    // "Models/x/" has no filename, so its parent "Models/x" is returned; "Models/x" comes back as
    // it is. An empty path has neither part and is also returned unchanged.
    return folder.has_filename() || !folder.has_parent_path() ? folder : folder.parent_path();
}

// Both "Models/x" and "Models/x/" give "Models"; without the stripping, the second would give
// "Models/x".
std::filesystem::path modelsRoot(const std::filesystem::path& folder) {
    return withoutTrailingSeparator(folder).parent_path();
}

// A key of "vocab.json": a whole base-10 integer with an optional sign.
std::optional<int64_t> tokenId(std::string_view key) {
    std::string_view digits = key;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
    // Demanding a digit right after the sign rejects "+-5", which would otherwise parse as -5 once
    // the plus is gone. It also rejects an empty key, so key.front() below is valid.
    if (digits.empty() || digits.front() < '0' || digits.front() > '9') return std::nullopt;
    // from_chars accepts a leading minus but no plus, so only the plus is cut off: "+12" gives 12
    // and "-3" gives -3.
    const std::string_view parsed = key.front() == '+' ? digits : key;
    int64_t value = 0;
    const auto [end, error] = std::from_chars(parsed.data(), parsed.data() + parsed.size(), value);
    // Trailing characters, as in "12a", leave the end pointer short, and a value beyond 64 bits
    // sets the error; both make the key invalid.
    if (error != std::errc() || end != parsed.data() + parsed.size()) return std::nullopt;
    return value;
}

std::string computeUnitsText(coreml::MLComputeUnits units) {
    switch (units) {
        case coreml::MLComputeUnits::cpuOnly: return "cpuOnly";
        case coreml::MLComputeUnits::cpuAndGPU: return "cpuAndGPU";
        case coreml::MLComputeUnits::all: return "all";
        case coreml::MLComputeUnits::cpuAndNeuralEngine: return "cpuAndNeuralEngine";
    }
    // Reached only by a value outside the listed enumerators.
    return "unknown";
}

// Loads a bundle as it is, or else compiles it and loads the compiled copy.
std::shared_ptr<coreml::MLModel> loadOrCompile(const std::filesystem::path& bundle, const std::string& name,
                                               const coreml::MLModelConfiguration& configuration) {
    // Any exception from the first load leads to compilation. A failure to compile, or to load the
    // compiled copy, is not caught and reaches the caller.
    std::shared_ptr<coreml::MLModel> model;
    try {
        model = coreml::MLModel::load(bundle, configuration);
    } catch (...) {
        ctcModelsLogger().info("Direct load failed, attempting compilation...");
        const auto compiled = coreml::MLModel::compileModel(bundle);
        return coreml::MLModel::load(compiled, configuration);
    }
    ctcModelsLogger().info("Loaded " + name + " directly from: " + bundle.string());
    return model;
}

}  // namespace

// These texts are also what fromRawValue compares against, so changing one changes which input is
// accepted.
std::string_view rawValue(CtcModelVariant variant) {
    return variant == CtcModelVariant::ctc110m ? "ctc110m" : "ctc06b";
}

std::string_view displayName(CtcModelVariant variant) {
    return variant == CtcModelVariant::ctc110m ? "Parakeet CTC 110M (hybrid)" : "Parakeet CTC 0.6B (pure)";
}

Repo repo(CtcModelVariant variant) {
    return variant == CtcModelVariant::ctc110m ? Repo::parakeetCtc110m : Repo::parakeetCtc06b;
}

// The match is exact, including case: "ctc06b" is found, "CTC06B" gives nullopt.
template <>
std::optional<CtcModelVariant> fromRawValue<CtcModelVariant>(std::string_view text) {
    for (const auto variant : variants)
        if (rawValue(variant) == text) return variant;
    return std::nullopt;
}

// The span points at a constant with static storage, so it stays valid for the whole run.
template <>
std::span<const CtcModelVariant> allCases<CtcModelVariant>() {
    return variants;
}

// The last component is the repository's folder name, so modelsRoot of this path gives the
// "Models" folder and the hub's root plus repository leads back here.
std::filesystem::path CtcModels::defaultCacheDirectory(CtcModelVariant variant) {
    return platform::applicationSupportDirectory() / "Vocalith" / "Models" / std::string(folderName(repo(variant)));
}

// Checks presence only, not content. The error-code overloads make a file-system error count as a
// missing file instead of throwing. The tokenizer is required too, although the loaders here do
// not read it.
bool CtcModels::modelsExist(const std::filesystem::path& folder) {
    std::error_code ec;
    for (const auto& name : ModelNames::CTC::requiredModels())
        if (!std::filesystem::exists(folder / name, ec)) return false;
    return std::filesystem::exists(folder / ModelNames::CTC::vocabularyPath, ec) &&
           std::filesystem::exists(folder / tokenizerFile, ec);
}

// Makes sure the files are there and returns the chosen folder without keeping any model. Unless
// forced, a complete folder ends the call before the hub is involved; forcing skips that check and
// removes the cached copy first.
std::filesystem::path CtcModels::download(const std::optional<std::filesystem::path>& target, CtcModelVariant variant,
                                          bool force) {
    const std::filesystem::path folder = target ? *target : defaultCacheDirectory(variant);
    const std::string name(displayName(variant));
    ctcModelsLogger().info("Preparing CTC models (" + name + ") at: " + folder.string());
    const auto root = modelsRoot(folder);
    const std::string repositoryFolder(folderName(repo(variant)));

    if (force) {
        // The files live in the repository's folder under the root, whatever the target names.
        ModelCache::removeForForcedDownload(root, repositoryFolder);
    } else if (modelsExist(folder)) {
        ctcModelsLogger().info("CTC models already present at: " + folder.string());
        return folder;
    }

    // The compute units match those that load passes for the same bundles.
    const std::array<std::pair<std::string_view, coreml::MLComputeUnits>, 2> bundles = {{
        {ModelNames::CTC::melSpectrogramPath, coreml::MLComputeUnits::cpuOnly},
        {ModelNames::CTC::audioEncoderPath, coreml::MLComputeUnits::cpuAndNeuralEngine},
    }};
    // The returned models are discarded: the calls are made for the files they bring in, and load
    // requests the models again.
    for (const auto& [bundle, units] : bundles)
        ModelHub::loadModels(repo(variant), {std::string(bundle)}, root, units, std::nullopt,
                             DownloadConfig::defaults());

    // Bundles that were already cached bring no root files: fetch what the set still lacks.
    const auto cached = root / repositoryFolder;
    // With the error-code overloads, a path that cannot be examined counts as missing and triggers
    // the download.
    std::error_code ec;
    if (!std::filesystem::exists(cached / ModelNames::CTC::vocabularyPath, ec) ||
        !std::filesystem::exists(cached / tokenizerFile, ec))
        ModelHub::download(repo(variant), root);

    ctcModelsLogger().info("Successfully downloaded CTC models (" + name + ")");
    return folder;
}

// Models come through the hub, using the folder's parent and the variant's repository, while the
// vocabulary is read from the folder itself.
CtcModels CtcModels::load(const std::filesystem::path& folder, CtcModelVariant variant) {
    const std::string name(displayName(variant));
    ctcModelsLogger().info("Loading CTC models (" + name + ") from: " + folder.string());
    const auto root = modelsRoot(folder);
    const std::string mel(ModelNames::CTC::melSpectrogramPath);
    const std::string encoder(ModelNames::CTC::audioEncoderPath);
    auto melModels = ModelHub::loadModels(repo(variant), {mel}, root, coreml::MLComputeUnits::cpuOnly, std::nullopt,
                                          DownloadConfig::defaults());
    auto encoderModels =
        ModelHub::loadModels(repo(variant), {encoder}, root, coreml::MLComputeUnits::cpuAndNeuralEngine, std::nullopt,
                             DownloadConfig::defaults());
    // An absent entry and a null model are treated alike, and both fail before the vocabulary is
    // read.
    const auto melIt = melModels.find(mel);
    const auto encoderIt = encoderModels.find(encoder);
    if (melIt == melModels.end() || !melIt->second || encoderIt == encoderModels.end() || !encoderIt->second)
        throw AsrModelsError::loadingFailed("Failed to load CTC MelSpectrogram or AudioEncoder models");
    auto vocabulary = loadVocabulary(folder);
    ctcModelsLogger().info("Successfully loaded CTC models (" + name + ") and vocabulary");
    // The stored configuration is the encoder's; the mel model's CPU-only setting is not kept in
    // the set.
    return CtcModels{melIt->second, encoderIt->second, defaultConfiguration(), std::move(vocabulary), variant};
}

// Never forces, so a complete folder is loaded without a new download.
CtcModels CtcModels::downloadAndLoad(const std::optional<std::filesystem::path>& target, CtcModelVariant variant) {
    return load(download(target, variant, false), variant);
}

// Bypasses the hub and uses only what lies in the folder. Bundles are handled one after the other,
// so a missing encoder is reported only once the mel model has loaded.
CtcModels CtcModels::loadDirect(const std::filesystem::path& folder, CtcModelVariant variant) {
    ctcModelsLogger().info("Loading CTC models directly from: " + folder.string());
    const auto encoderConfiguration = defaultConfiguration();
    const auto melConfiguration = melSpectrogramConfiguration();
    std::error_code ec;

    const auto melBundle = folder / ModelNames::CTC::melSpectrogramPath;
    // Checked up front so that a missing bundle gives a modelNotFound with its path and not a
    // failed compilation.
    if (!std::filesystem::exists(melBundle, ec))
        throw AsrModelsError::modelNotFound(std::string(ModelNames::CTC::melSpectrogram), melBundle);
    auto mel = loadOrCompile(melBundle, std::string(ModelNames::CTC::melSpectrogram), melConfiguration);

    const auto encoderBundle = folder / ModelNames::CTC::audioEncoderPath;
    if (!std::filesystem::exists(encoderBundle, ec))
        throw AsrModelsError::modelNotFound(std::string(ModelNames::CTC::audioEncoder), encoderBundle);
    auto encoder = loadOrCompile(encoderBundle, std::string(ModelNames::CTC::audioEncoder), encoderConfiguration);

    ctcModelsLogger().info("CTC encoder loaded with computeUnits: " +
                           computeUnitsText(encoderConfiguration.computeUnits) + " (MelSpectrogram: cpuOnly)");
    auto vocabulary = loadVocabulary(folder);
    ctcModelsLogger().info("Successfully loaded CTC models directly (" + std::to_string(vocabulary.size()) +
                           " vocab tokens)");
    return CtcModels{std::move(mel), std::move(encoder), encoderConfiguration, std::move(vocabulary), variant};
}

coreml::MLModelConfiguration CtcModels::defaultConfiguration() {
    return MLModelConfigurationUtils::defaultConfiguration(coreml::MLComputeUnits::cpuAndNeuralEngine);
}

// Must stay in step with the CPU-only units that load and download pass for the mel bundle.
coreml::MLModelConfiguration CtcModels::melSpectrogramConfiguration() {
    return MLModelConfigurationUtils::defaultConfiguration(coreml::MLComputeUnits::cpuOnly);
}

// A missing file throws, whereas a file whose root is no object, or which holds values other than
// strings, yields an empty map. Callers therefore cannot take a returned vocabulary to have
// entries.
std::map<int64_t, std::string> CtcModels::loadVocabulary(const std::filesystem::path& folder) {
    const auto file = folder / ModelNames::CTC::vocabularyPath;
    std::error_code ec;
    if (!std::filesystem::exists(file, ec)) throw AsrModelsError::modelNotFound("vocab.json", file);
    std::map<int64_t, std::string> vocabulary;
    bool allStrings = true;
    // Different keys can name the same id, since "5" and "+5" both parse to 5; the flag settles
    // such a clash in favour of the later key.
    const HubJsonTable pieces = idKeyedPieceTable(vocabulary, allStrings, /*laterKeyWins=*/true,
                                                  [](const std::string& key) { return tokenId(key); });
    // Reading fills the map and the flag through the table, so both must outlive this call and can
    // be judged only after it.
    const auto root = readVocabularyJson(file, HubFileKinds::vocabulary, {&pieces, 1});
    // Anything but an object of strings gives an empty vocabulary.
    if (!root.is_object() || !allStrings) vocabulary.clear();
    ctcModelsLogger().info("Loaded CTC vocabulary with " + std::to_string(vocabulary.size()) + " tokens from " +
                           file.string());
    return vocabulary;
}

}  // namespace vocalith
