/*
 * Turns a pack description into ready models and an id-to-text vocabulary. Control normally enters
 * at downloadAndLoad: download settles the folder and fetches through ModelHub unless the files
 * are already there, then load asks the hub for the same files by name, checks that each required
 * model came back, and reads the vocabulary from the folder. The functions are static and share no
 * state, so what they know comes from the description and the arguments. A missing model or an
 * unusable vocabulary ends as an AsrModelsError, and no half-filled set is returned.
 */
#include "Vocalith/ASR/Parakeet/ParakeetLanguageModels.hpp"

#include "Vocalith/ASR/Parakeet/SlidingWindow/TDT/AsrModelsError.hpp"
#include "Vocalith/Shared/AppLogger.hpp"
#include "Vocalith/Shared/Download/DownloadConfig.hpp"
#include "Vocalith/Shared/Download/ModelCache.hpp"
#include "Vocalith/Shared/Download/ModelHub.hpp"
#include "Vocalith/Shared/MLModelConfigurationUtils.hpp"

#include <nlohmann/json.hpp>

namespace vocalith {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

constexpr const char* parseFailure = "Failed to parse vocab.json - expected array or dictionary format";

// An optional sign, then decimal digits only, within 64 bits.
std::optional<int64_t> decimalKey(const std::string& key) {
    std::size_t at = 0;
    bool negative = false;
    if (at < key.size() && (key[at] == '+' || key[at] == '-')) negative = key[at++] == '-';
    // An empty key and a lone sign both end here, as neither has a digit.
    if (at == key.size()) return std::nullopt;
    uint64_t magnitude = 0;
    // The negative range reaches one further than the positive one: 2^63 against 2^63 - 1.
    const uint64_t limit = negative ? (uint64_t{1} << 63) : (uint64_t{1} << 63) - 1;
    for (; at < key.size(); ++at) {
        if (key[at] < '0' || key[at] > '9') return std::nullopt;
        const auto digit = static_cast<uint64_t>(key[at] - '0');
        // Tested before multiplying, so the product cannot wrap. For a positive key at
        // 922337203685477580, a next digit 7 passes and gives the largest int64_t, while 8 makes
        // the right side 922337203685477579 and the key is refused.
        if (magnitude > (limit - digit) / 10) return std::nullopt;
        magnitude = magnitude * 10 + digit;
    }
    if (!negative) return static_cast<int64_t>(magnitude);
    // 2^63 has no positive int64_t, so negating it after the cast would overflow; the lowest value
    // is returned directly.
    return magnitude == (uint64_t{1} << 63) ? INT64_MIN : -static_cast<int64_t>(magnitude);
}

// The fp32 file is picked only when the pack has an 8-bit encoder, the caller declines it and an
// fp32 file is named. Otherwise the answer is encoderFile, even with useInt8Encoder false.
std::string chosenEncoder(const ParakeetLanguageModelDescription& pack, bool useInt8Encoder) {
    if (pack.hasInt8Encoder && !useInt8Encoder && pack.fp32EncoderFile) return *pack.fp32EncoderFile;
    return pack.encoderFile;
}

}  // namespace

coreml::MLModelConfiguration ParakeetLanguageModelSet::defaultConfiguration() {
    return MLModelConfigurationUtils::defaultConfiguration(coreml::MLComputeUnits::cpuAndNeuralEngine);
}

fs::path ParakeetLanguageModelSet::defaultCacheDirectory(const ParakeetLanguageModelDescription& pack) {
    return MLModelConfigurationUtils::defaultModelsDirectory(pack.repo);
}

std::map<int64_t, std::string> ParakeetLanguageModelSet::loadVocabulary(const ParakeetLanguageModelDescription& pack,
                                                                        const fs::path& folder) {
    const AppLogger logger(pack.loggerCategory);
    const fs::path file = folder / pack.vocabularyFile;
    // Checked ahead of the read so that an absent file is reported as modelNotFound and not as a
    // loading failure.
    if (!fs::exists(file)) throw AsrModelsError::modelNotFound("vocab.json", file);
    std::map<int64_t, std::string> vocabulary;
    bool allStrings = true;
    // One table serves a JSON list of pieces, the other an object keyed by id; both fill the same
    // map and flag during the read. Different keys can name one id ("7", "+7" and "007" all parse
    // to 7), which is why the rule for repeats is spelled out.
    const HubJsonTable tables[] = {
        pieceListTable(vocabulary, allStrings),
        idKeyedPieceTable(vocabulary, allStrings, /*laterKeyWins=*/true,
                          [](const std::string& key) { return decimalKey(key); }),
    };
    json rest;
    try {
        rest = readHubJson(file, HubFileKinds::vocabulary, tables);
    } catch (const HubFileError& error) {
        // The reader's own reason is passed on here, whereas a JSON syntax error below gets the
        // fixed message.
        throw AsrModelsError::loadingFailed(error.what());
    } catch (const json::parse_error&) {
        throw AsrModelsError::loadingFailed(parseFailure);
    }
    // Well-formed JSON can still be refused: a bare number or string at the top level, or a read
    // that cleared allStrings.
    if ((!rest.is_array() && !rest.is_object()) || !allStrings) throw AsrModelsError::loadingFailed(parseFailure);
    logger.info("Loaded " + pack.displayName + " vocabulary with " + std::to_string(vocabulary.size()) +
                " tokens from " + file.string());
    return vocabulary;
}

ParakeetLanguageModelSet ParakeetLanguageModelSet::load(
    const ParakeetLanguageModelDescription& pack, const fs::path& folder, bool useInt8Encoder,
    const std::optional<coreml::MLModelConfiguration>& configuration, const DownloadProgressHandler& progressHandler) {
    const AppLogger logger(pack.loggerCategory);
    logger.info("Loading " + pack.displayName + " models from: " + folder.string());
    const coreml::MLModelConfiguration config = configuration.value_or(defaultConfiguration());
    const std::string encoder = chosenEncoder(pack, useInt8Encoder);
    // The encoder is requested under the chosen name and must be looked up under that same name
    // below.
    std::vector<std::string> names{pack.preprocessorFile, encoder, pack.decoderFile};
    if (pack.jointFile) names.push_back(*pack.jointFile);
    const std::string local(folderName(pack.repo));
    // The hub works from the root that modelsRoot derives from the folder and the repository's
    // folder name; the vocabulary is read from `folder` itself.
    const auto models =
        ModelHub::loadModels(pack.repo, names, ModelCache::modelsRoot(folder, local), config.computeUnits, std::nullopt,
                             DownloadConfig::defaults(), progressHandler);
    // A name the hub did not return becomes null, leaving the checks below to decide which error
    // to throw.
    const auto take = [&](const std::string& name) -> std::shared_ptr<coreml::MLModel> {
        const auto found = models.find(name);
        return found == models.end() ? nullptr : found->second;
    };
    ParakeetLanguageModelSet set;
    set.preprocessor = take(pack.preprocessorFile);
    set.encoder = take(encoder);
    set.decoder = take(pack.decoderFile);
    if (!set.preprocessor || !set.encoder || !set.decoder)
        throw AsrModelsError::loadingFailed("Failed to load " + pack.displayName +
                                            " models (preprocessor, encoder, or decoder missing)");
    // A joint network is demanded only when the pack names one; otherwise the pointer stays null.
    if (pack.jointFile) {
        set.joint = take(*pack.jointFile);
        if (!set.joint) throw AsrModelsError::loadingFailed("Failed to load " + pack.displayName + " joint model");
    }
    const std::string label = !pack.hasInt8Encoder ? "default" : useInt8Encoder ? "int8" : "fp32";
    logger.info("Loaded preprocessor, encoder (" + label + "), decoder" + (set.joint ? ", and joint" : ""));
    set.vocabulary = loadVocabulary(pack, folder);
    logger.info("Successfully loaded " + pack.displayName + " models with " + std::to_string(set.vocabulary.size()) +
                " tokens");
    set.configuration = config;
    set.blankId = pack.blankId;
    return set;
}

fs::path ParakeetLanguageModelSet::download(const ParakeetLanguageModelDescription& pack,
                                            const std::optional<fs::path>& to, bool useInt8Encoder,
                                            bool downloadBothEncoders, bool force,
                                            const DownloadProgressHandler& progressHandler) {
    const AppLogger logger(pack.loggerCategory);
    const fs::path target = to.value_or(defaultCacheDirectory(pack));
    logger.info("Preparing " + pack.displayName + " models at: " + target.string());
    const std::string local(folderName(pack.repo));
    const fs::path root = ModelCache::modelsRoot(target, local);
    // Force skips the presence check, so the fetch below runs even for a complete folder.
    if (force) {
        // The files live in the repository's folder under the root; the argument may name anything.
        ModelCache::removeForForcedDownload(root, local);
    } else if (modelsExist(pack, target)) {
        logger.info(pack.displayName + " models already present at: " + target.string());
        return target;
    }
    std::vector<std::string> names{pack.preprocessorFile, pack.decoderFile};
    if (pack.hasInt8Encoder) {
        const std::string chosen = chosenEncoder(pack, useInt8Encoder);
        names.push_back(chosen);
        // Adds whichever encoder was not chosen: with fp32 chosen the 8-bit file joins the list,
        // and the other way round.
        if (downloadBothEncoders && pack.fp32EncoderFile)
            names.push_back(chosen == pack.encoderFile ? *pack.fp32EncoderFile : pack.encoderFile);
    } else {
        names.push_back(pack.encoderFile);
    }
    if (pack.jointFile) names.push_back(*pack.jointFile);
    // The returned models are dropped; the call is made for the files, and load asks for the
    // models again.
    ModelHub::loadModels(pack.repo, names, root, coreml::MLComputeUnits::cpuAndNeuralEngine, std::nullopt,
                         DownloadConfig::defaults(), progressHandler);
    logger.info("Successfully downloaded " + pack.displayName + " models");
    return target;
}

ParakeetLanguageModelSet ParakeetLanguageModelSet::downloadAndLoad(
    const ParakeetLanguageModelDescription& pack, const std::optional<fs::path>& to, bool useInt8Encoder,
    const std::optional<coreml::MLModelConfiguration>& configuration, const DownloadProgressHandler& progressHandler) {
    // Neither the second encoder nor a forced fetch is requested. The same progress handler goes
    // to both steps.
    const fs::path folder = download(pack, to, useInt8Encoder, false, false, progressHandler);
    return load(pack, folder, useInt8Encoder, configuration, progressHandler);
}

bool ParakeetLanguageModelSet::modelsExist(const ParakeetLanguageModelDescription& pack, const fs::path& folder) {
    const auto has = [&](const std::string& name) {
        // With an error code, a path that cannot be examined counts as absent instead of throwing.
        std::error_code error;
        return fs::exists(folder / name, error);
    };
    // When the pack has both encoders, either one satisfies the check, whichever the caller means
    // to use.
    const bool encoder = pack.hasInt8Encoder && pack.fp32EncoderFile
                             ? has(pack.encoderFile) || has(*pack.fp32EncoderFile)
                             : has(pack.encoderFile);
    return has(pack.preprocessorFile) && has(pack.decoderFile) && encoder &&
           (!pack.jointFile || has(*pack.jointFile)) && has(pack.vocabularyFile);
}

}  // namespace vocalith
