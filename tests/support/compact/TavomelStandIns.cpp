#include "tests/support/compact/TavomelStandIns.hpp"

#include "Vocalith/ModelNames.hpp"
#include "Vocalith/Repo.hpp"
#include "tests/support/LoopbackHub.hpp"
#include "tests/support/standin/WriteBundle.hpp"

#include <stdexcept>

namespace testsupport {
namespace {

using namespace coreml::testing;
using nlohmann::json;
using vocalith::TavomelVersion;

// Declares one tensor; when flexible, only its last axis may vary. A shape of {1, 224, 3} gets the
// ranges [1, 1], [224, 224] and [1, -1], where -1 leaves the upper end open, so the 3 is just a
// default length.
json tavomelFeature(const std::string& name, const std::string& dataType, const std::vector<std::int64_t>& shape,
                    bool flexible) {
    json feature = arrayDeclaration(name, shape, dataType);
    if (flexible) {
        json ranges = json::array();
        for (std::size_t i = 0; i < shape.size(); ++i)
            ranges.push_back(i + 1 == shape.size() ? json{1, -1} : json{shape[i], shape[i]});
        feature["shapeRange"] = ranges;
    }
    return feature;
}

}  // namespace

json tavomelBundle(const std::string& fileName, TavomelVersion version, const TavomelKitScript& script) {
    // This flag sets both the refusesVoice parameter and whether the voice input is optional; the
    // two must stay opposite for a version.
    const bool takesVoice = version == TavomelVersion::v12;
    json inputs = json::array();
    json outputs = json::array();
    json params{{"refusesVoice", !takesVoice}};
    std::string kind;
    if (fileName == vocalith::ModelNames::Tavomel::textFile) {
        kind = "tavomel-text";
        inputs.push_back(tavomelFeature("input_ids", "int32", {1, 3}, true));
        // An output without an entry in the script stays float32. Only the text model's outputs
        // look here; the acoustic model's types are fixed.
        const auto type = [&](const std::string& name) {
            const auto found = script.outputTypes.find(name);
            return found == script.outputTypes.end() ? std::string("float32") : found->second;
        };
        // The layout's "n" is the flexible token axis, every "1" a fixed axis of 1.
        json shape = json::array();
        json ranges = json::array();
        // The layout "1n1" gives the shape [1, 3, 1] with the ranges [1, 1], [1, -1] and [1, 1];
        // "n" alone gives [3].
        for (const char axis : script.durationShape) {
            shape.push_back(axis == 'n' ? 3 : 1);
            ranges.push_back(axis == 'n' ? json{1, -1} : json{1, 1});
        }
        outputs.push_back(
            {{"name", "duration"}, {"dataType", type("duration")}, {"shape", shape}, {"shapeRange", ranges}});
        outputs.push_back(tavomelFeature("d", type("d"), {1, 224, 3}, true));
        outputs.push_back(tavomelFeature("asr_tok", type("asr_tok"), {1, 512, 3}, true));
        json durations = json::object();
        // Ids become strings because they are keys of a JSON object.
        for (const auto& [id, frames] : script.durations) durations[std::to_string(id)] = frames;
        params["durations"] = durations;
        params["durationShape"] = script.durationShape;
        params["padded"] = script.padded;
    } else if (fileName == vocalith::ModelNames::Tavomel::acousticFile) {
        kind = "tavomel-acoustic";
        inputs.push_back(tavomelFeature("en", "float32", {1, 224, 1}, true));
        inputs.push_back(tavomelFeature("asr", "float32", {1, 512, 1}, true));
        inputs.push_back(tavomelFeature("noise", "float32", {1, 1, 600}, true));
        outputs.push_back(tavomelFeature("audio", "float32", {1, 1, 600}, true));
        params["noiseGain"] = script.noiseGain;
    } else {
        // A name that is neither model file throws, so a misspelt one cannot yield an empty
        // bundle.
        throw std::invalid_argument("no Tavomel stand-in for " + fileName);
    }
    // Version 1.0 declares the voice as optional only so that its executor can refuse a stray one
    // (the runtime passes undeclared inputs to no one).
    inputs.push_back({{"name", "voice"}, {"dataType", "int32"}, {"shape", {1}}, {"optional", !takesVoice}});
    json bundle = mainFunctionDescription(inputs, outputs, kind, params);
    // Both models receive the same script, so each failure is tied to the kind it belongs to;
    // without that test a scripted text failure would also reach the acoustic bundle.
    if (kind == "tavomel-text" && script.failingTextPrediction)
        bundle["failures"] = {{"prediction", *script.failingTextPrediction}};
    if (kind == "tavomel-acoustic" && script.acousticLoadFailure)
        bundle["failures"] = {{"load", *script.acousticLoadFailure}};
    return bundle;
}

void writeTavomelModels(const std::filesystem::path& folder, TavomelVersion version, const TavomelKitScript& script) {
    for (const std::string_view name :
         {vocalith::ModelNames::Tavomel::textFile, vocalith::ModelNames::Tavomel::acousticFile})
        coreml::testing::writeBundle(folder / name, tavomelBundle(std::string(name), version, script));
}

void serveTavomelModels(LoopbackHub& hub, TavomelVersion version, vocalith::TavomelVariant variant,
                        const std::string& vocabJson, const TavomelKitScript& script) {
    const vocalith::Repo repo = vocalith::TavomelVariants::repo(variant, version);
    const std::string remote(vocalith::remotePath(repo));
    // Version 1.2 lives one level deeper: its variant folder sits under "v1.2/", while the other
    // version's is at the root of the repository.
    const std::string sub = version == TavomelVersion::v12
                                ? "v1.2/" + std::string(vocalith::TavomelVariants::rawValue(variant))
                                : std::string(vocalith::TavomelVariants::rawValue(variant));
    for (const std::string_view name :
         {vocalith::ModelNames::Tavomel::textFile, vocalith::ModelNames::Tavomel::acousticFile}) {
        hub.addFile(remote, "main", sub + "/" + std::string(name) + "/coremldata.bin", "stand-in");
        hub.addFile(remote, "main", sub + "/" + std::string(name) + "/standin.json",
                    tavomelBundle(std::string(name), version, script).dump(2));
    }
    hub.addFile(remote, "main", sub + "/vocab.json", vocabJson);
}

// Ids {50, 120} with frames {2, 1} give 1200 samples of 0.05 and then 600 of 0.12. There must be a
// frame count for each id, and none may be negative, since it is cast to an unsigned size.
std::vector<float> tavomelKitStaircase(const std::vector<std::int32_t>& ids, const std::vector<std::int64_t>& frames) {
    std::vector<float> samples;
    for (std::size_t k = 0; k < ids.size(); ++k)
        samples.insert(samples.end(), static_cast<std::size_t>(frames[k] * 600), static_cast<float>(ids[k] / 1000.0));
    return samples;
}

}  // namespace testsupport
