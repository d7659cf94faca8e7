#include "tests/support/compact/LuxTtsStandIns.hpp"

#include "tests/support/standin/WriteBundle.hpp"

#include <fstream>
#include <stdexcept>

namespace testsupport {

using namespace coreml::testing;
using nlohmann::json;

std::vector<std::string> luxTtsBundleFiles(const std::string& variant) {
    return {variant + "/TextEncoder.mlmodelc", variant + "/FmDecoder.mlmodelc", "vocoder/Vocoder282.mlmodelc",
            "vocoder/Vocoder555.mlmodelc"};
}

json luxTtsBundle(const std::string& file, const LuxTtsKitScript& script) {
    // The size test comes first because the subtraction is unsigned: a shorter name would wrap
    // round and make compare throw. Matching the tail alone lets one branch serve a model under
    // any variant folder.
    const auto ends = [&](const std::string& tail) {
        return file.size() >= tail.size() && file.compare(file.size() - tail.size(), tail.size(), tail) == 0;
    };
    if (ends("/TextEncoder.mlmodelc")) {
        json codes = json::object();
        // JSON object keys are strings, so the token id is stored as decimal text.
        for (const auto& [id, code] : script.codes) codes[std::to_string(id)] = code;
        return mainFunctionDescription(
            {arrayDeclaration("tokens", {1, 256}, "int32"), arrayDeclaration("padding_mask", {1, 256})},
            {arrayDeclaration("token_embeds", {1, 256, 100})}, "luxtts-text-encoder", {{"codes", codes}});
    }
    if (ends("/FmDecoder.mlmodelc")) {
        json inputs = json::array();
        inputs.push_back(arrayDeclaration("t", {1}));
        for (const char* name : {"x", "text_condition", "speech_condition"})
            inputs.push_back(arrayDeclaration(name, {1, 1024, 100}));
        inputs.push_back(arrayDeclaration("guidance_scale", {1}));
        inputs.push_back(arrayDeclaration("padding_mask", {1, 1024}));
        return mainFunctionDescription(inputs, {arrayDeclaration("v", {1, 1024, 100})}, script.decoderKind,
                                       {{"k", script.k}, {"transposed", script.transposedVelocity}});
    }
    // The bucket sets both extents: 282 mel frames declare 512 · 282 = 144384 samples, 555 frames
    // declare 284160.
    for (const std::int64_t bucket : {282, 555})
        if (ends("/Vocoder" + std::to_string(bucket) + ".mlmodelc"))
            return mainFunctionDescription({arrayDeclaration("mel", {1, 100, bucket})},
                                           {arrayDeclaration("audio", {1, 1, 512 * bucket})}, script.vocoderKind,
                                           json::object());
    throw std::invalid_argument("no LuxTTS stand-in for " + file);
}

void writeLuxTtsRepository(const std::filesystem::path& repo, const std::string& variant,
                           const LuxTtsKitScript& script) {
    for (const auto& file : luxTtsBundleFiles(variant))
        coreml::testing::writeBundle(repo / file, luxTtsBundle(file, script));
    std::ofstream(repo / "tokens.txt", std::ios::binary) << script.tokens;
    std::ofstream(repo / "config.json", std::ios::binary) << "{}";
}

std::vector<float> luxTtsKitSpeech(const std::vector<std::int64_t>& promptIds, const std::vector<std::int64_t>& textIds,
                                   std::int64_t promptFrames, std::int64_t featuresLength,
                                   const std::map<std::int64_t, double>& codes) {
    // Prompt ids come before text ids, and the frame index below counts from the start of the
    // prompt. At least one id is needed, as their count is a divisor.
    std::vector<std::int64_t> ids(promptIds);
    ids.insert(ids.end(), textIds.begin(), textIds.end());
    const auto count = static_cast<std::int64_t>(ids.size());
    const std::int64_t duration = featuresLength / count;
    std::vector<float> samples;
    // Starts after the prompt and stops one frame early. With one prompt id, two text ids, 2
    // prompt frames and a length of 11, the duration is 11 / 3 = 3: frame 2 still speaks the
    // prompt id, 3 to 5 and 6 to 8 the text ids, and frame 9 is the zero pad, 8 · 512 samples in
    // all.
    for (std::int64_t frame = promptFrames; frame < featuresLength - 1; ++frame) {
        const std::int64_t token = frame < count * duration ? frame / duration : count;
        double code = 0.0;
        if (token < count) {
            const auto found = codes.find(ids[static_cast<std::size_t>(token)]);
            code = found != codes.end() ? found->second
                                        : static_cast<double>(ids[static_cast<std::size_t>(token)]) / 1000.0;
        }
        samples.insert(samples.end(), 512, static_cast<float>(code));
    }
    return samples;
}

}  // namespace testsupport
