#include "tests/support/VoiceActivityStandIns.hpp"

#include "tests/support/standin/WriteBundle.hpp"

namespace testsupport {

using namespace coreml::testing;
using nlohmann::json;

// An empty output name is left out twice, from the declared arrays and from the names handed to
// the kind, so the two agree. The state width applies to the outputs only; the state inputs stay
// at 128, so another width makes outputs that no longer fit them.
json sileroEnergyBundle(double scale, const SileroOutputs& outputs) {
    json declared = json::array();
    if (!outputs.probability.empty()) declared.push_back(arrayDeclaration(outputs.probability, {1, 1}));
    if (!outputs.hiddenState.empty())
        declared.push_back(arrayDeclaration(outputs.hiddenState, {1, outputs.stateWidth}));
    if (!outputs.cellState.empty()) declared.push_back(arrayDeclaration(outputs.cellState, {1, outputs.stateWidth}));
    json names = json::object();
    if (!outputs.probability.empty()) names["probability"] = outputs.probability;
    if (!outputs.hiddenState.empty()) names["hiddenState"] = outputs.hiddenState;
    if (!outputs.cellState.empty()) names["cellState"] = outputs.cellState;
    return mainFunctionDescription(
        {arrayDeclaration("audio_input", {1, 4160}), arrayDeclaration("hidden_state", {1, 128}),
         arrayDeclaration("cell_state", {1, 128})},
        declared, "silero-energy", {{"scale", scale}, {"outputs", names}});
}

json fsmnFeaturesBundle(int64_t hop) {
    json waveform = arrayDeclaration("waveform", {1, 160});
    waveform["shapeRange"] = {{1, 1}, {1, -1}};
    json features = arrayDeclaration("features", {1, 1, 400});
    // The frame count starts at zero although the waveform needs at least one sample.
    features["shapeRange"] = {{1, 1}, {0, -1}, {400, 400}};
    return mainFunctionDescription({waveform}, {features}, "fsmn-features", {{"hop", hop}});
}

// The list must not be empty, since its first entry becomes the default shape. With 512 and 1024
// the default is [1, 512, 400] and the accepted shapes are that one and [1, 1024, 400].
json fsmnScoresBundle(double level, const std::vector<int64_t>& buckets) {
    json feats = arrayDeclaration("feats", {1, buckets.front(), 400});
    feats["enumeratedShapes"] = json::array();
    for (int64_t b : buckets) feats["enumeratedShapes"].push_back({1, b, 400});
    json scores = arrayDeclaration("scores", {1, buckets.front(), 2});
    scores["shapeRange"] = {{1, 1}, {1, -1}, {2, 2}};
    return mainFunctionDescription({feats}, {scores}, "fsmn-scores", {{"level", level}});
}

json localVqeDelayBundle(int64_t samplesPerCall, const std::string& kind) {
    return mainFunctionDescription(
        {arrayDeclaration("mic", {1, samplesPerCall}), arrayDeclaration("ref", {1, samplesPerCall}),
         arrayDeclaration("in_tail", {1, 256})},
        {arrayDeclaration("enhanced", {1, samplesPerCall}), arrayDeclaration("out_tail", {1, 256})}, kind,
        json::object());
}

json cuaOverlapBundle(const std::string& kind) {
    auto ids = [](const std::string& name, std::vector<int64_t> shape) {
        json f = arrayDeclaration(name, std::move(shape));
        f["dataType"] = "int32";
        return f;
    };
    return mainFunctionDescription(
        {ids("context_ids", {1, 224}), ids("option_ids", {1, 32, 96}), ids("option_mask", {1, 32})},
        {arrayDeclaration("logits", {1, 32}), arrayDeclaration("probabilities", {1, 32})}, kind, json::object());
}

std::vector<float> stretches(const std::vector<Stretch>& script) {
    std::vector<float> samples;
    for (const Stretch& stretch : script)
        for (int64_t i = 0; i < stretch.samples; ++i)
            samples.push_back((samples.size() % 2 == 0) ? stretch.amplitude : -stretch.amplitude);
    return samples;
}

}  // namespace testsupport
