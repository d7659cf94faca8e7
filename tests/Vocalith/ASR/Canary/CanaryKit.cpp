#include "tests/Vocalith/ASR/Canary/CanaryKit.hpp"

#include "tests/support/standin/WriteBundle.hpp"

#include <fstream>

namespace canary_kit {

using nlohmann::json;

std::vector<float> render(const std::vector<Word>& script, int64_t totalBlocks) {
    std::vector<float> samples(static_cast<std::size_t>(totalBlocks * kBlock), 0.0f);
    for (const Word& word : script) {
        // Code 0 still gets 0.1, so it differs from silence, and each further code adds 0.02: code
        // 5 plays at 0.2.
        const float level = 0.1f + 0.02f * static_cast<float>(word.code);
        const int64_t first = word.firstBlock * kBlock;
        // A word running past the end is cut off there, while a negative first block is not caught
        // and must not be passed.
        const int64_t last = std::min<int64_t>((word.firstBlock + word.blocks) * kBlock, totalBlocks * kBlock);
        for (int64_t i = first; i < last; ++i) samples[std::size_t(i)] = i % 2 == 0 ? level : -level;
    }
    return samples;
}

std::string textOf(const std::vector<Word>& script) {
    std::string text;
    for (const Word& word : script) {
        // A special word is audible but has no text, so it is skipped before a separating space is
        // added.
        if (word.code == kSpecialCode) continue;
        text += (text.empty() ? "w" : " w") + std::to_string(word.code);
    }
    return text;
}

std::vector<Word> wordScript(int count, int64_t firstBlock) {
    std::vector<Word> script;
    // The start value is fixed, so equal arguments give equal scripts, and a shorter script is the
    // beginning of a longer one.
    uint32_t state = 2024;
    int code = 0;
    int64_t at = firstBlock;
    for (int i = 0; i < count; ++i) {
        // Unsigned overflow wraps by definition, so the sequence is the same everywhere. The step
        // taken from it lies between 1 and kSpecialCode - 1, which can never lead back to the same
        // code modulo kSpecialCode.
        state = state * 1664525u + 1013904223u;
        // Codes 0…14: the special code stays out of ordinary speech.
        code = (code + 1 + static_cast<int>((state >> 16) % (kSpecialCode - 1))) % kSpecialCode;
        script.push_back({code, at, 3});
        // Three blocks of sound and two of silence: with the default start, 99 words end at block
        // 1 + 98 * 5 + 3 = 494.
        at += 5;
    }
    return script;
}

namespace {

// The function sits in an array of one, which is why tests that alter a description go through
// ["functions"][0].
json function(json inputs, json outputs, json executor) {
    return {{"functions",
             {{{"name", "main"},
               {"inputs", std::move(inputs)},
               {"outputs", std::move(outputs)},
               {"executor", std::move(executor)}}}}};
}

}  // namespace

json preprocessorDescription() {
    return function({{{"name", "audio_signal"}, {"shape", {1, 240000}}},
                     {{"name", "audio_length"}, {"dataType", "int32"}, {"shape", {1}}}},
                    {{{"name", "processed"}, {"shape", {1, 1, 188}}},
                     {{"name", "processed_length"}, {"dataType", "int32"}, {"shape", {1}}}},
                    {{"kind", "canary-preprocessor"}});
}

json encoderDescription(const Options& options) {
    json outputs = {{{"name", "encoder"}, {"dataType", options.encoderType}, {"shape", {1, 1024, 188}}}};
    if (options.encoderLength) outputs.push_back({{"name", "encoder_length"}, {"dataType", "int32"}, {"shape", {1}}});
    return function({{{"name", "features"}, {"shape", {1, 1, 188}}},
                     {{"name", "features_length"}, {"dataType", "int32"}, {"shape", {1}}}},
                    outputs, {{"kind", "canary-encoder"}, {"params", {{"padding", options.padding}}}});
}

json decoderDescription(const Options& options) {
    const int64_t l = options.sequenceLength;
    json tokens = json::array();
    // Code k becomes token kFirstWordToken + k, and the vocabulary has to name the tokens in the
    // same order.
    for (int k = 0; k < kCodes; ++k) tokens.push_back(kFirstWordToken + k);
    return function({{{"name", "input_ids"}, {"dataType", "int32"}, {"shape", {1, l}}},
                     {{"name", "decoder_mask"}, {"shape", {1, l}}},
                     {{"name", "encoder_embeddings"}, {"shape", {1, 188, 1024}}},
                     {{"name", "encoder_mask"}, {"shape", {1, 188}}}},
                    {{{"name", "decoder"}, {"dataType", options.decoderType}, {"shape", {1, l, 1024}}}},
                    {{"kind", "canary-decoder"},
                     {"params", {{"tokens", tokens}, {"error", kErrorToken}, {"padding", options.padding}}}});
}

json projectionDescription(const Options& options) {
    return function({{{"name", "hidden"}, {"shape", {1, 1024}}}},
                    {{{"name", "logits"}, {"dataType", options.logitsType}, {"shape", {1, 1, kVocabularySize}}}},
                    {{"kind", "canary-projection"}});
}

void writeModelFolder(const std::filesystem::path& folder, vocalith::CanaryPrecision precision,
                      const Options& options) {
    using vocalith::CanaryModels;
    coreml::testing::writeBundle(folder / "Preprocessor.mlmodelc", preprocessorDescription());
    coreml::testing::writeBundle(folder / (CanaryModels::encoderName(precision) + ".mlmodelc"),
                                 encoderDescription(options));
    coreml::testing::writeBundle(folder / (CanaryModels::decoderName(precision) + ".mlmodelc"),
                                 decoderDescription(options));
    coreml::testing::writeBundle(folder / "Projection.mlmodelc", projectionDescription(options));
    // The temporary stream closes at the end of the statement, so the file is complete before a
    // caller loads the folder.
    std::ofstream(folder / "vocab.json") << vocabularyJson();
}

}  // namespace canary_kit
