/*
 * Turns one SmallPackOptions into a pack's file list and, on request, into a folder on disk. Two
 * JSON builders describe the state model and the Mimi decoder, using shared helpers that add the
 * declared inputs and outputs and apply the option overrides. smallPackFiles dumps that JSON
 * beside placeholder program files; writeSmallPack writes the list first and then hands the same
 * JSON to writeBundle. The result depends on the options alone, with no state kept between calls.
 */
#include "tests/support/pocket/SmallPackWriter.hpp"

#include "tests/support/standin/PocketSmallKit.hpp"
#include "tests/support/standin/WriteBundle.hpp"

#include <algorithm>

namespace testsupport::pocket {
namespace {

using namespace coreml::testing;

// A declared float32 array unless the options leave it out or reshape it; appended to `list`.
void smallKitFeature(nlohmann::json& list, const programkit::pocket::SmallPackOptions& o, const std::string& name,
                     std::vector<std::int64_t> shape, bool output) {
    // Only outputs are matched, so an input of the same name stays declared. One entry drops the
    // output from each function that has it: latent_final goes from generate and generate_decode
    // alike.
    if (output && std::find(o.missingOutputs.begin(), o.missingOutputs.end(), name) != o.missingOutputs.end()) return;
    // The descriptions may be hostile; the bundles stay loadable.
    for (auto& d : shape) d = std::max<std::int64_t>(d, 1);
    // The override comes after the clamp and is taken as it stands, so a test can declare a zero
    // dimension that the loop above would have raised to 1.
    if (const auto it = o.outputShapes.find(name); output && it != o.outputShapes.end()) shape = it->second;
    list.push_back(arrayDeclaration(name, std::move(shape)));
}

// The per-frame Mimi inputs and outputs: "phase" and the convolution tensors (inputs), "audio" and
// each tensor's "_out" twin (outputs).
void smallMimiFeatures(const programkit::pocket::SmallPackOptions& o, nlohmann::json& inputs, nlohmann::json& outputs) {
    smallKitFeature(inputs, o, "phase", {1, o.mimiPhases}, false);
    for (const auto& [name, shape] : o.mimiConvIO) smallKitFeature(inputs, o, name, shape, false);
    smallKitFeature(outputs, o, "audio", {1, 1, o.frameSize}, true);
    // Overrides are looked up under the suffixed name, so leaving out the twin of a tensor x takes
    // the entry x_out in missingOutputs.
    for (const auto& [name, shape] : o.mimiConvIO) smallKitFeature(outputs, o, name + "_out", shape, true);
}

nlohmann::json smallKitDocument(nlohmann::json document, const programkit::pocket::SmallPackOptions& o) {
    if (o.failingPrediction) document["failures"] = {{"prediction", *o.failingPrediction}};
    return document;
}

}  // namespace

// Declares a key and a value cache per layer, then the Mimi states, then the three functions. Two
// layers give k_cache0, v_cache0, k_cache1, v_cache1 in that order; a kvCacheLen of 0 is declared
// as 1.
nlohmann::json smallStateBundleJson(const programkit::pocket::SmallPackOptions& o) {
    nlohmann::json states = nlohmann::json::array();
    for (std::int64_t i = 0; i < o.numLayers; ++i)
        for (const std::string prefix : {"k_cache", "v_cache"}) {
            nlohmann::json state =
                arrayDeclaration(prefix + std::to_string(i),
                                 {1, std::max<std::int64_t>(o.kvCacheLen, 1), o.numKvHeads, o.headDim}, "float16");
            if (o.cacheStrides) state["strides"] = *o.cacheStrides;
            states.push_back(state);
        }
    for (const auto& [name, shape] : o.mimiState) {
        // bundleMimiState can change a state's shape but not add a state, since the loop runs over
        // the names in mimiState.
        const auto own = o.bundleMimiState.find(name);
        states.push_back(arrayDeclaration(name, own == o.bundleMimiState.end() ? shape : own->second, "float16"));
    }
    nlohmann::json prefillIn = nlohmann::json::array(), prefillOut = nlohmann::json::array();
    smallKitFeature(prefillIn, o, "conditioning", {1, o.condPrefillTMax, o.dModel}, false);
    smallKitFeature(prefillIn, o, "valid_len", {1}, false);
    smallKitFeature(prefillIn, o, "position", {1}, false);
    if (o.newPositionOutput) smallKitFeature(prefillOut, o, "new_position", {1}, true);
    nlohmann::json stepIn = nlohmann::json::array(), stepOut = nlohmann::json::array();
    smallKitFeature(stepIn, o, "sequence", {1, 1, o.ldim}, false);
    smallKitFeature(stepIn, o, "latent_init", {1, o.ldim}, false);
    smallKitFeature(stepIn, o, "position", {1}, false);
    smallKitFeature(stepOut, o, "latent_final", {1, o.ldim}, true);
    smallKitFeature(stepOut, o, "is_eos", {1}, true);
    // Copied once the step lists are complete, so the fused function keeps the step's features,
    // omissions included, while the Mimi features are appended to the copies alone.
    nlohmann::json fusedIn = stepIn, fusedOut = stepOut;
    smallMimiFeatures(o, fusedIn, fusedOut);
    return smallKitDocument(
        {{"states", states},
         {"functions",
          {functionDescription("prefill", prefillIn, prefillOut, "pocket-small-prefill", o.prefillParams),
           functionDescription("generate", stepIn, stepOut, "pocket-small-generate", o.generateParams),
           functionDescription("generate_decode", fusedIn, fusedOut, "pocket-small-generate-decode",
                               o.generateParams)}}},
        o);
}

nlohmann::json smallMimiBundleJson(const programkit::pocket::SmallPackOptions& o) {
    nlohmann::json inputs = nlohmann::json::array(), outputs = nlohmann::json::array();
    smallKitFeature(inputs, o, "latent", {1, o.ldim}, false);
    smallMimiFeatures(o, inputs, outputs);
    return smallKitDocument(mainFunctionDescription(inputs, outputs, "pocket-small-mimi-decoder", o.mimiParams), o);
}

// With bundles off, the list holds the data files alone; mimiDecoderBundle matters only when
// bundles is on.
std::vector<std::pair<std::string, std::string>> smallPackFiles(const programkit::pocket::SmallPackOptions& o) {
    std::vector<std::pair<std::string, std::string>> files;
    if (o.bundles) {
        for (const std::string bundle : {"pocket_state.mlmodelc", "mimi_decoder.mlmodelc"}) {
            if (bundle == "mimi_decoder.mlmodelc" && !o.mimiDecoderBundle) continue;
            files.emplace_back(bundle + "/coremldata.bin", bundle);
            files.emplace_back(bundle + "/model.mil", "program(1.0)\n");
            files.emplace_back(bundle + "/weights/weight.bin", std::string(32, 'w'));
            const auto description =
                bundle == "pocket_state.mlmodelc" ? smallStateBundleJson(o) : smallMimiBundleJson(o);
            files.emplace_back(bundle + "/standin.json", description.dump());
        }
    }
    for (auto& file : programkit::pocket::smallPackDataFiles(o)) files.push_back(std::move(file));
    return files;
}

void writeSmallPack(const std::filesystem::path& packFolder, const programkit::pocket::SmallPackOptions& options) {
    for (const auto& [path, content] : smallPackFiles(options))
        programkit::pocket::writeText(packFolder / path, content);
    if (!options.bundles) return;
    // Checked as the runtime reads them; the placeholder program files stay beside them.
    coreml::testing::writeBundle(packFolder / "pocket_state.mlmodelc", smallStateBundleJson(options),
                                 "pocket_state.mlmodelc");
    if (options.mimiDecoderBundle)
        coreml::testing::writeBundle(packFolder / "mimi_decoder.mlmodelc", smallMimiBundleJson(options),
                                     "mimi_decoder.mlmodelc");
}

// Several decoys resemble wanted paths: pocket_state.mlpackage shares its stem with a real bundle,
// and flowlm_step.mlmodelc and mimi_encoder.mlmodelc share the extension. A download filter that
// tests only the stem or only the extension would let some of them through.
std::vector<std::string> smallPackDecoys() {
    return {".DS_Store",
            "samples/alba.wav",
            "manifest.json",
            "constants/bos_emb.npy",
            "flowlm_step.mlmodelc/coremldata.bin",
            "pocket_state.mlpackage/Data/weight.bin",
            "mimi_encoder.mlmodelc/model.mil"};
}

}  // namespace testsupport::pocket
