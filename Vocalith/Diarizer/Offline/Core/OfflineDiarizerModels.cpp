/*
 * Assembles the offline pipeline's model set from a models root. load makes two hub calls, one for
 * the three models that run on the caller's compute units and one for the CPU-bound filter bank,
 * then reads the PLDA psi vector from a JSON file under the same root. Any failure leaves by
 * exception, so a caller gets a complete set or none. loadPLDAPsi finds the file, walks down to
 * its base64 field and decodes that into finite doubles.
 */
#include "Vocalith/Diarizer/Offline/Core/OfflineDiarizerModels.hpp"

#include "Vocalith/Diarizer/Offline/Core/OfflineDiarizationError.hpp"
#include "Vocalith/ModelNames.hpp"
#include "Vocalith/Repo.hpp"
#include "Vocalith/Shared/AppLogger.hpp"
#include "Vocalith/Shared/Base64.hpp"
#include "Vocalith/Shared/DecimalText.hpp"
#include "Vocalith/Shared/Download/ModelHub.hpp"
#include "Vocalith/Shared/Elapsed.hpp"
#include "Vocalith/Shared/HubFile.hpp"
#include "Vocalith/Shared/MLModelConfigurationUtils.hpp"
#include "Vocalith/Shared/ModelBuffers/MLModelOperations.hpp"

#include <bit>
#include <chrono>
#include <cmath>
#include <cstring>
#include <nlohmann/json.hpp>
#include <system_error>

namespace vocalith {
namespace {

namespace fs = std::filesystem;

const AppLogger& offlineDiarizerModelsLogger() {
    // A function-local static is built on first use and its initialisation is thread-safe, so it
    // does not depend on the order in which other files' globals are set up.
    static const AppLogger instance("OfflineDiarizerModels");
    return instance;
}

std::shared_ptr<coreml::MLModel> take(const ModelHub::Models& models, std::string_view file, const char* name) {
    const auto it = models.find(std::string(file));
    // An absent key and a null pointer are treated alike, so the returned model is never null. The
    // name passed in becomes the whole error message.
    if (it == models.end() || !it->second) throw OfflineDiarizationError::modelNotLoaded(name);
    return it->second;
}

}  // namespace

fs::path OfflineDiarizerModels::defaultModelsDirectory() { return MLModelConfigurationUtils::defaultModelsDirectory(); }

std::string OfflineDiarizerModels::computeUnitsName(coreml::MLComputeUnits units) {
    // There is no default label; a value outside the four enumerators drops out of the switch to
    // the last return.
    switch (units) {
        case coreml::MLComputeUnits::cpuOnly: return ".cpuOnly";
        case coreml::MLComputeUnits::cpuAndGPU: return ".cpuAndGPU";
        case coreml::MLComputeUnits::all: return ".all";
        case coreml::MLComputeUnits::cpuAndNeuralEngine: return ".cpuAndNeuralEngine";
    }
    return ".unknown";
}

OfflineDiarizerModels OfflineDiarizerModels::load(const std::optional<fs::path>& from,
                                                  const std::optional<coreml::MLModelConfiguration>& configuration,
                                                  const DownloadProgressHandler& progressHandler) {
    const fs::path root = from ? *from : defaultModelsDirectory();
    offlineDiarizerModelsLogger().info("Loading offline diarization models from " + root.string());
    // A steady clock keeps the measured duration right even if the system time is changed during a
    // long download.
    const auto start = std::chrono::steady_clock::now();
    const coreml::MLComputeUnits units = configuration ? configuration->computeUnits : coreml::MLComputeUnits::all;
    // Every model with the pipeline's cap on a prediction's work, or the caller's lower one.
    const auto capped = [&](coreml::MLComputeUnits computeUnits) {
        // Starts from the default configuration for the given units, so other settings of the
        // caller's configuration are not carried over. The units are a parameter because the
        // filter bank asks for cpuOnly whatever the caller chose. The caller's cap has to be
        // copied before withWorkCap, which is handed the result together with the pipeline's own
        // cap.
        auto loaded = MLModelConfigurationUtils::defaultConfiguration(computeUnits);
        if (configuration) loaded.maximumElementOperations = configuration->maximumElementOperations;
        return withWorkCap(loaded, maxElementOperations);
    };
    namespace names = ModelNames::OfflineDiarizer;
    const std::string variant = "offline";
    // These three share one call because they share one configuration. The same root and variant
    // go to the second call, and so does the progress handler, which therefore serves two loads in
    // turn.
    const auto main = ModelHub::loadModels(
        Repo::diarizer,
        {std::string(names::segmentationFile), std::string(names::embeddingFile), std::string(names::pldaRhoFile)},
        root, capped(units), variant, DownloadConfig::defaults(), progressHandler);
    // Taken before the second call, so a missing model here ends the load before the filter bank
    // is requested.
    auto segmentation = take(main, names::segmentationFile, "Segmentation");
    auto embedding = take(main, names::embeddingFile, "Embedding");
    auto pldaRho = take(main, names::pldaRhoFile, "PldaRho");
    const auto fbankModels = ModelHub::loadModels(Repo::diarizer, {std::string(names::fbankFile)}, root,
                                                  capped(coreml::MLComputeUnits::cpuOnly), variant,
                                                  DownloadConfig::defaults(), progressHandler);
    auto fbank = take(fbankModels, names::fbankFile, "FBank");
    // Read before the clock is stopped, so its time counts in the duration; a bad psi file fails
    // the load even when all four models are ready.
    auto psi = loadPLDAPsi(root);
    const double duration = secondsSince(start);
    offlineDiarizerModelsLogger().info("Offline diarization models ready (compile: " + fixedText(duration, 2) +
                                       "s, computeUnits: segmentation/embedding/plda=" + computeUnitsName(units) +
                                       ", fbank=" + computeUnitsName(coreml::MLComputeUnits::cpuOnly) + ")");
    // Positional initialisation follows the member order of the struct (segmentation, filter bank,
    // embedding, PLDA rho), not the order of loading. The four pointers have the same type, so a
    // swapped pair would compile and run the wrong model.
    return OfflineDiarizerModels{std::move(segmentation), std::move(fbank), std::move(embedding),
                                 std::move(pldaRho),      std::move(psi),   duration};
}

std::vector<double> OfflineDiarizerModels::loadPLDAPsi(const fs::path& directory) {
    // Listed by priority: a file directly under the root wins over one in a subfolder. The choice
    // rests on existence alone, so a malformed first match raises an error and the later
    // candidates are not tried.
    static const char* const candidates[] = {"plda-parameters.json", "speaker-diarization/plda-parameters.json",
                                             "speaker-diarization-coreml/plda-parameters.json",
                                             "speaker-diarization-offline/plda-parameters.json"};
    std::optional<fs::path> chosen;
    for (const char* candidate : candidates) {
        std::error_code error;
        // The error_code overload returns false instead of throwing, so a path that cannot be
        // examined counts as absent and the search goes on.
        if (fs::exists(directory / candidate, error)) {
            chosen = directory / candidate;
            break;
        }
    }
    if (!chosen)
        throw OfflineDiarizationError::processingFailed("PLDA parameters file not found in " + directory.string());
    const auto undecodable = [] {
        return OfflineDiarizationError::processingFailed("Failed to decode PLDA psi parameters");
    };
    // A psi file is a few kilobytes, model metadata to the hub reader.
    nlohmann::json document;
    try {
        document = readHubJson(*chosen, HubFileKinds::metadata);
    } catch (const HubFileError& error) {
        throw OfflineDiarizationError::processingFailed(std::string("Failed to decode PLDA psi parameters: ") +
                                                        error.what());
    }
    if (!document.is_object()) throw undecodable();
    const auto tensors = document.find("tensors");
    if (tensors == document.end() || !tensors->is_object()) throw undecodable();
    const auto psi = tensors->find("psi");
    if (psi == tensors->end() || !psi->is_object()) throw undecodable();
    const auto data = psi->find("data_base64");
    // The type is checked first because get_ref on a value that is not a string throws the JSON
    // library's own exception instead of processingFailed.
    if (data == psi->end() || !data->is_string()) throw undecodable();
    const auto bytes = decodeBase64IgnoringUnknownCharacters(data->get_ref<const std::string&>());
    if (!bytes) throw undecodable();
    // A 32-bit float takes four bytes, so fewer cannot hold even one value.
    if (bytes->size() < 4) throw OfflineDiarizationError::processingFailed("PLDA psi tensor is empty");
    std::vector<double> values(bytes->size() / 4);
    for (std::size_t i = 0; i < values.size(); ++i) {
        const std::uint8_t* p = bytes->data() + 4 * i;
        // Assembles the float's bits from little-endian bytes by shifting, which gives the same
        // result on any host and needs no alignment. The bytes 00 00 80 3F become 0x3F800000,
        // which is 1.0.
        const std::uint32_t bits = static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
                                   static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
        const float value = std::bit_cast<float>(bits);
        // VBx floors only tiny values: one NaN or infinity would turn every likelihood into NaN and fold all
        // speakers into one cluster without a word.
        if (!std::isfinite(value)) throw undecodable();
        // Widening is exact, since every float has an equal double.
        values[i] = static_cast<double>(value);
    }
    return values;
}

}  // namespace vocalith
