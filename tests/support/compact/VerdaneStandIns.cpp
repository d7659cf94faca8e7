/*
 * Describes the Verdane encoder and its synthesizers, one per frame bucket, writes them to a
 * folder and predicts the audio of a chunk. The variant decides the channel count shared by the
 * encoder's outputs and the synthesizers' input. The frame function gives the length of each
 * token, and the staircase builds on it.
 */
#include "tests/support/compact/VerdaneStandIns.hpp"

#include "tests/support/standin/WriteBundle.hpp"

#include <algorithm>
#include <cmath>

namespace testsupport {
namespace {

using namespace coreml::testing;
using nlohmann::json;
using vocalith::VerdaneVariant;

// Keeps the first axis fixed and lets each later axis take any length from 1 up, so an output may
// come shorter than its declared shape.
json verdaneFlexible(const std::string& name, const std::string& dataType, std::vector<std::int64_t> shape) {
    json ranges = json::array();
    for (std::size_t i = 0; i < shape.size(); ++i) ranges.push_back(i == 0 ? json{shape[i], shape[i]} : json{1, -1});
    return {{"name", name}, {"dataType", dataType}, {"shape", shape}, {"shapeRange", ranges}};
}

}  // namespace

json verdaneBundle(const std::string& fileName, VerdaneVariant variant, const VerdaneKitScript& script) {
    const std::int64_t channels = vocalith::VerdaneConstants::interChannels(variant);
    if (fileName == "encoder.mlmodelc") {
        json params = json::object();
        // Optional settings are added only when scripted, so an ordinary bundle has no such key.
        if (script.shortOutput) params["short"] = *script.shortOutput;
        const auto& type = script.encoderOutputType;
        // The model's outputs are of fixed shapes; one scripted short must be free to be shorter.
        const auto output = [&](const std::string& name, std::vector<std::int64_t> shape) {
            // An empty optional equals no string, so without a scripted short output all three
            // keep their fixed shapes.
            return script.shortOutput == name ? verdaneFlexible(name, type, std::move(shape))
                                              : arrayDeclaration(name, std::move(shape), type);
        };
        json bundle = mainFunctionDescription(
            {arrayDeclaration("tokens", {1, 512}, "int32"), arrayDeclaration("x_mask", {1, 1, 512})},
            {output("m_p", {1, channels, 512}), output("logs_p", {1, channels, 512}), output("logw", {1, 512})},
            "verdane-encoder", params);
        if (script.encoderLoadFailure) bundle["failures"] = {{"load", *script.encoderLoadFailure}};
        return bundle;
    }
    for (const int bucket : vocalith::VerdaneConstants::frameBuckets) {
        // The bucket is found by rebuilding each file name. A name that matches none leaves the
        // loop and reaches the throw below.
        if (fileName != "synthesizer_f" + std::to_string(bucket) + ".mlmodelc") continue;
        json params{{"prefix", script.audioPrefix}};
        if (script.nanAt) params["nanAt"] = *script.nanAt;
        return mainFunctionDescription(
            {arrayDeclaration("z_p", {1, channels, bucket}), arrayDeclaration("y_mask", {1, 1, bucket})},
            {arrayDeclaration("audio", {1, 256 * bucket})}, "verdane-synthesizer", params);
    }
    throw std::invalid_argument("no Verdane stand-in for " + fileName);
}

void writeVerdaneModels(const std::filesystem::path& folder, VerdaneVariant variant, const VerdaneKitScript& script) {
    coreml::testing::writeBundle(folder / "encoder.mlmodelc", verdaneBundle("encoder.mlmodelc", variant, script));
    for (const int bucket : vocalith::VerdaneConstants::frameBuckets) {
        // One name serves as folder name and as lookup key, so the bundle written always fits the
        // place it is written to.
        const std::string name = "synthesizer_f" + std::to_string(bucket) + ".mlmodelc";
        coreml::testing::writeBundle(folder / name, verdaneBundle(name, variant, script));
    }
}

std::int64_t verdaneKitFrames(std::int32_t id, float speed) {
    // The half taken off keeps exp(log(x)) away from a whole number, where a rounding error could
    // push ceil one frame up. Id 5 has 1 + 5 mod 3 = 3, so 2.5 rounds up to 3 frames at speed 1,
    // and 1.25 to 2 frames at speed 2.
    const float logw = std::log(static_cast<float>(1 + id % 3) - 0.5f);
    return static_cast<std::int64_t>(std::max(0.0f, std::ceil(std::exp(logw) * (1.0f / speed))));
}

std::vector<float> verdaneKitStaircase(const std::vector<std::int32_t>& tokens, float speed) {
    std::vector<float> samples;
    for (const auto id : tokens)
        samples.insert(samples.end(), static_cast<std::size_t>(verdaneKitFrames(id, speed) * 256),
                       static_cast<float>(id / 1000.0));
    const std::size_t n = samples.size();
    // Half the samples at most, so the two ramps cannot overlap and scale a sample twice. One
    // frame of 256 samples already gives the full 120; an empty chunk gives 0 and skips the loop.
    const std::size_t length = std::min<std::size_t>(120, n / 2);
    for (std::size_t i = 0; i < length && n >= 2; ++i) {
        // The weight runs from 0 to 119 / 120 over a full ramp, so the first and last samples
        // become exactly 0 and sample 60 is halved.
        const float weight = static_cast<float>(i) / static_cast<float>(length);
        samples[i] *= weight;
        samples[n - 1 - i] *= weight;
    }
    return samples;
}

}  // namespace testsupport
