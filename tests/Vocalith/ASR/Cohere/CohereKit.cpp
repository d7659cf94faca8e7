/*
 * Builds the models and recordings that the Cohere tests run on. A script of coded words is
 * rendered as tones, and the encoder and decoder descriptions written into a model folder share
 * the same tones, codes and token numbers, so textOf gives the transcript to expect. The front
 * end, the encoder's input shape and the decoder's caches have to agree with each other: changing
 * one of them alone makes loading or transcribing fail.
 */
#include "tests/Vocalith/ASR/Cohere/CohereKit.hpp"

#include "tests/support/standin/WriteBundle.hpp"

#include <cmath>
#include <fstream>
#include <numbers>

namespace cohere_kit {

using nlohmann::json;
using vocalith::CoherePipeline;

vocalith::CohereMelSpectrogram frontEnd() {
    // The last value, 1, is added to each band's standard deviation before dividing. A band that
    // hardly changes thus stays near 0 instead of being blown up to full scale.
    return vocalith::CohereMelSpectrogram({16000, 400, 160, 128, 0.0f, 8000.0f, 0.97f, 2.0f, 1e-3f, 1.0f});
}

std::vector<float> render(const std::vector<Word>& script, double seconds) {
    // Raised-cosine edges: an abrupt onset would splash energy into every band.
    constexpr double kRamp = 0.02;
    const double rate = testsupport::DiarizerToneKit::kSampleRate;
    std::vector<float> out(static_cast<std::size_t>(std::llround(seconds * rate)), 0.0f);
    for (const Word& word : script) {
        const double step = 2 * std::numbers::pi * tones().frequency(word.code) / rate;
        const auto first = static_cast<std::size_t>(std::llround(word.start * rate));
        // A word that runs past the end is cut to the buffer, and one that starts after it adds
        // nothing.
        const auto last = std::min(out.size(), static_cast<std::size_t>(std::llround(word.end * rate)));
        for (std::size_t i = first; i < last; ++i) {
            // Seconds to the nearer edge of the word. The gain is 0 at the edge, 0.5 after 0.01 s
            // and 1 from 0.02 s on.
            const double t = std::min(double(i - first), double(last - i)) / rate;
            const double gain = t >= kRamp ? 1.0 : 0.5 - 0.5 * std::cos(std::numbers::pi * t / kRamp);
            out[i] += static_cast<float>(0.5 * gain * std::sin(step * static_cast<double>(i)));
        }
    }
    return out;
}

std::string textOf(const std::vector<Word>& script) {
    std::string text;
    for (const Word& word : script) text += (text.empty() ? "w" : " w") + std::to_string(word.code);
    return text;
}

std::vector<Word> wordScript(int count, double start, double seconds, double gap) {
    // Codes from a fixed pseudo-random walk that never repeats a code: any four words running
    // hardly ever recur, so that windows join where they truly overlap.
    std::vector<Word> script;
    uint32_t state = 12345;
    int code = 0;
    double at = start;
    for (int i = 0; i < count; ++i) {
        // Unsigned overflow wraps, which is what this generator relies on. The upper bits are used
        // because the low bits of such a sequence repeat after few steps.
        state = state * 1664525u + 1013904223u;
        // The step lies between 1 and kCodes − 1, so modulo kCodes it cannot lead back to the same
        // code.
        code = (code + 1 + static_cast<int>((state >> 16) % (kCodes - 1))) % kCodes;
        script.push_back({code, at, at + seconds});
        at += seconds + gap;
    }
    return script;
}

// The hidden states are kCodes wide, and the decoder declares its input with the same width; the
// two must change together.
json encoderDescription() {
    return {
        {"functions",
         {{{"name", "main"},
           {"inputs",
            {{{"name", "input_features"}, {"shape", {1, 128, 3500}}},
             {{"name", "feature_length"}, {"dataType", "int32"}, {"shape", {1}}}}},
           {"outputs", {{{"name", "hidden_states"}, {"shape", {1, 438, kCodes}}}}},
           {"executor", {{"kind", "cohere-encoder"}, {"params", {{"bands", tones().bands()}, {"threshold", 1.0}}}}}}}}};
}

json decoderDescription(const DecoderOptions& options) {
    const int c = options.slots;
    json inputs = {
        {{"name", "input_id"}, {"dataType", "int32"}, {"shape", {1, 1}}},
        {{"name", "position_id"}, {"dataType", "int32"}, {"shape", {1, 1}}},
        {{"name", "encoder_hidden_states"}, {"shape", {1, 438, kCodes}}},
        {{"name", "cross_attention_mask"}, {"dataType", options.cacheType}, {"shape", {1, 1, 1, 438}}},
    };
    // v1 takes a mask that grows with each step, from 1 to c entries; the other variants take one
    // fixed at c.
    if (options.variant == CoherePipeline::DecoderVariant::v1)
        inputs.push_back({{"name", "attention_mask"},
                          {"dataType", options.cacheType},
                          {"shape", {1, 1, 1, 1}},
                          {"shapeRange", {{1, 1}, {1, 1}, {1, 1}, {1, c}}}});
    else
        inputs.push_back({{"name", "attention_mask"}, {"dataType", options.cacheType}, {"shape", {1, 1, 1, c}}});
    json outputs = {{{"name", "logits"}, {"dataType", options.logitsType}, {"shape", {1, 1, kVocabularySize}}}};
    // Eight layers with a key and a value cache each. An updated cache is named after its input
    // plus "_out", and both have the same shape so that one step's output can feed the next.
    for (int i = 0; i < 8; ++i)
        for (const char* prefix : {"k_cache_", "v_cache_"}) {
            const std::string name = prefix + std::to_string(i);
            inputs.push_back({{"name", name}, {"dataType", options.cacheType}, {"shape", {1, 8, c, 128}}});
            outputs.push_back({{"name", name + "_out"}, {"dataType", options.cacheType}, {"shape", {1, 8, c, 128}}});
        }
    json tokens = json::array();
    for (int k = 0; k < kCodes; ++k) tokens.push_back(kFirstWordToken + k);
    json executor = {{"kind", options.kind}};
    // The parameters go with the scripted decoder alone; another kind, such as "zeros", gets none.
    if (options.kind == "cohere-decoder")
        executor["params"] = {{"tokens", tokens},
                              {"error", kErrorToken},
                              {"prompt", vocalith::CohereAsrConfig::Language(options.language).promptSequence()}};
    return {{"functions", {{{"name", "main"}, {"inputs", inputs}, {"outputs", outputs}, {"executor", executor}}}}};
}

void writeModelFolder(const std::filesystem::path& folder, const DecoderOptions& options) {
    coreml::testing::writeBundle(folder / "cohere_encoder.mlmodelc", encoderDescription());
    coreml::testing::writeBundle(folder / CoherePipeline::compiledFileName(options.variant),
                                 decoderDescription(options));
    // Comes after the bundles, since a file stream does not create missing folders. The temporary
    // stream is closed at the end of the statement, so the file is complete for a load that
    // follows.
    std::ofstream(folder / "vocab.json") << vocabulary().dump();
}

}  // namespace cohere_kit
