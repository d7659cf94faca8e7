/*
 * Assembles the model set in a fixed order: platform check, encoder, CTC head, vocabulary, float
 * tables, then the size checks. The download path hands the same loading step to the hub as a
 * callback, so a fresh download and an existing folder are judged alike. A failure is thrown
 * before the set is returned, so a caller gets a full set or none. Refusals by the hub reader
 * become ASRError, while parse and model errors keep their own types.
 */
#include "Vocalith/ASR/NemotronTranscribeLite/NemotronTranscribeLiteModels.hpp"

#include "Vocalith/ASR/Parakeet/ASRError.hpp"
#include "Vocalith/ModelNames.hpp"
#include "Vocalith/Repo.hpp"
#include "Vocalith/Shared/AppLogger.hpp"
#include "Vocalith/Shared/Download/ModelHub.hpp"
#include "Vocalith/Shared/HubFile.hpp"
#include "platform/host/Folders.hpp"

#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <system_error>

namespace vocalith {
namespace {

namespace fs = std::filesystem;

const AppLogger& nemotronTranscribeLiteModelsLogger() {
    static const AppLogger instance("NemotronTranscribeLiteModels");
    return instance;
}

void requirePlatform() {
    if (!coreml::isPlatformVersionAtLeast({15, 0, 0}))
        throw ASRError::unsupportedPlatform("Nemotron 3.5 Transcribe Lite needs macOS 15 / iOS 18 or newer");
}

std::shared_ptr<coreml::MLModel> loadModel(const std::string& name, const fs::path& folder,
                                           const coreml::MLModelConfiguration& configuration) {
    const fs::path bundle = folder / name;
    // With an error code, a path that cannot be examined counts as absent instead of throwing, so
    // the search goes on to the package and then to the "not found" error.
    std::error_code error;
    if (fs::exists(bundle, error)) return coreml::MLModel::load(bundle, configuration);
    // Only the last extension is swapped, so "coreml/lite_encoder_w48.mlmodelc" becomes
    // "coreml/lite_encoder_w48.mlpackage" in the same subfolder.
    fs::path package = bundle;
    package.replace_extension(".mlpackage");
    if (fs::exists(package, error)) return coreml::MLModel::load(coreml::MLModel::compileModel(package), configuration);
    throw ASRError::processingFailed("Nemotron 3.5 Transcribe Lite model not found: " + name);
}

// The hub reader's refusal as this engine's error.
template <class Read>
auto withinCaps(Read read) {
    try {
        return read();
    } catch (const HubFileError& error) {
        throw ASRError::processingFailed(error.what());
    }
}

std::vector<std::string> loadVocabulary(const fs::path& path) {
    const auto refuse = [&] {
        return ASRError::processingFailed("Failed to parse " + path.filename().string() + " (expected a JSON array)");
    };
    std::vector<std::string> pieces;
    // The first piece that is not a string ends the reading.
    const HubJsonTable list{{}, false, [&](std::string, nlohmann::json piece) {
                                if (!piece.is_string()) throw refuse();
                                // The position in this vector is the token id, so pieces must be
                                // appended in file order without skipping one; a gap would shift
                                // every later id.
                                pieces.push_back(std::move(piece.get_ref<std::string&>()));
                            }};
    // A parse error passes through.
    const nlohmann::json rest = withinCaps([&] {
        return readHubJson(path, HubFileKinds::batchVocabulary, {&list, 1});
    });
    // A top-level object or scalar leaves the list empty and is told apart here. An empty array
    // passes, and the size check in load then stops it.
    if (!rest.is_array()) throw refuse();
    return pieces;
}

std::vector<float> loadFloats(const fs::path& path) {
    const std::string bytes = withinCaps([&] { return readHubFile(path, HubFileKinds::frontEndTable); });
    // Each value takes four bytes: 1600 bytes give 400 values, while 1602 bytes are refused. An
    // empty file passes as an empty table and fails the size check in load.
    if (bytes.size() % 4 != 0) throw ASRError::processingFailed(path.filename().string() + " is not a float32 table");
    std::vector<float> values(bytes.size() / 4);
    // Copying the bytes avoids reading floats through a char pointer. No byte swapping is done, so
    // the file must be in the host's byte order.
    std::memcpy(values.data(), bytes.data(), bytes.size());
    return values;
}

}  // namespace

fs::path NemotronTranscribeLiteModels::modelFolder() {
    return platform::applicationSupportDirectory() / "Vocalith" / "Models" /
           std::string(folderName(Repo::nemotron35TranscribeLite));
}

NemotronTranscribeLiteModels NemotronTranscribeLiteModels::downloadAndLoad(
    coreml::MLComputeUnits computeUnits, const DownloadProgressHandler& progressHandler, std::stop_token stop) {
    // Checked before the hub is asked, although load checks again, so that an unsupported platform
    // costs no download.
    requirePlatform();
    const fs::path folder = modelFolder();
    const auto& required = ModelNames::NemotronTranscribeLite::requiredModels();
    // Loading runs inside the hub call, so a wrong table or vocabulary size counts as a load
    // failure there too, just like a model that does not open.
    return ModelHub::loadWithRecovery(
        Repo::nemotron35TranscribeLite, folder.parent_path(), required, std::nullopt, DownloadConfig::defaults(),
        progressHandler, [&] { return load(folder, computeUnits); }, stop);
}

NemotronTranscribeLiteModels NemotronTranscribeLiteModels::load(const fs::path& folder,
                                                                coreml::MLComputeUnits computeUnits) {
    requirePlatform();
    coreml::MLModelConfiguration configuration;
    configuration.computeUnits = computeUnits;
    // Encoder and CTC head share this configuration, so the limit applies to one prediction of
    // either.
    configuration.maximumElementOperations = NemotronTranscribeLiteConfig::maxElementOperations;
    NemotronTranscribeLiteModels models;
    models.encoder = loadModel(std::string(ModelNames::NemotronTranscribeLite::encoderFile), folder, configuration);
    models.ctcHead = loadModel(std::string(ModelNames::NemotronTranscribeLite::ctcHeadFile), folder, configuration);
    models.vocabulary = loadVocabulary(folder / std::string(ModelNames::NemotronTranscribeLite::vocabularyFile));
    models.melWindow = loadFloats(folder / std::string(ModelNames::NemotronTranscribeLite::melWindowFile));
    models.melFilterbank = loadFloats(folder / std::string(ModelNames::NemotronTranscribeLite::melFilterbankFile));
    // The window must match winLength, and the filterbank is nMels rows of nFFT / 2 + 1 bins: 128
    // × 257 = 32896. A file of the wrong length that still divides by four is caught only here.
    if (models.melWindow.size() != 400 || models.melFilterbank.size() != 32896)
        throw ASRError::processingFailed("Unexpected mel table sizes: window " +
                                         std::to_string(models.melWindow.size()) + ", filterbank " +
                                         std::to_string(models.melFilterbank.size()));
    // The blank comes directly after the last piece: pieces hold ids 0 to 23861 and the blank is
    // 23862, so the piece count must equal the blank id.
    if (models.vocabulary.size() != static_cast<size_t>(NemotronTranscribeLiteConfig::blankId))
        throw ASRError::processingFailed("Unexpected vocabulary size " + std::to_string(models.vocabulary.size()) +
                                         ", expected " + std::to_string(NemotronTranscribeLiteConfig::blankId));
    nemotronTranscribeLiteModelsLogger().info("Loaded Nemotron 3.5 Transcribe Lite (vocab " +
                                              std::to_string(models.vocabulary.size()) + ")");
    return models;
}

}  // namespace vocalith
