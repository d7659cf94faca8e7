/*
 * Builds the files that the tests load: a tokenizer document, speaker references, and prefill,
 * decode and codec bundles whose behaviour is scripted through executor parameters.
 * writeRepository puts them together into a full repository, or writes real programs in place of
 * the scripted bundles when asked. KitOptions carries what a test wants to vary, such as data
 * types, the number of codes, or a failing prefill. Ids, shapes and reference contents are shared
 * with the expectations in the tests, so a change here usually needs one there.
 */
#include "tests/Vocalith/TTS/NeuTts/NeuTtsTestSupport.hpp"

#include "Vocalith/Shared/ByteLevelBpe.hpp"
#include "Vocalith/TTS/NeuTts/NeuTtsConstants.hpp"
#include "Vocalith/TTS/NeuTts/NeuTtsPrompt.hpp"
#include "tests/support/standin/WriteBundle.hpp"
#include "tools/programkit/token_tts/NeuTtsProgramWriter.hpp"
#include "tools/programkit/token_tts/TokenTtsFiles.hpp"

#include <fstream>

namespace neutts_tests {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

json neuFeature(const std::string& name, const std::string& type, json shape) {
    return {{"name", name}, {"dataType", type}, {"shape", std::move(shape)}};
}

// Prefill and decode get the same script, because the prefill yields the logits for the first
// token and decode those for the later ones. Differing settings would break the sequence after one
// token.
json neuScript(const KitOptions& options) {
    return {{"speech0", kSpeech0},
            {"end", kEndToken},
            {"codeCount", options.codeCount},
            {"endFirst", options.endFirst},
            {"textOnly", options.textOnly}};
}

// A prefill cache covers all 28 layers in one array, while a decode state holds one layer of 4 *
// 2048 * 128 = 1048576 values. The last three sizes must agree for the caches to be copied layer
// by layer.
const json kNeuCacheShape = {28, 4, 2048, 128};
const json kNeuStateShape = {1, 4, 2048, 128};

// The tokenizer and the four speaker references.
void neuWriteTextFiles(const fs::path& repoDir, const KitOptions& options) {
    programkit::token_tts::writeJson(repoDir / "tokenizer.json", options.tokenizer);
    fs::create_directories(repoDir / "samples");
    for (int i = 0; i < 4; ++i) {
        // The last code is the speaker index, so the four references differ in codes as well as in
        // text. SynthRepo::prompt rebuilds the same values and must change along with them.
        const vocalith::SpeakerReference reference{{1, 2, 3, i}, referenceText(i)};
        programkit::token_tts::writeText(
            repoDir / "samples" /
                (std::string(vocalith::NeuTtsConstants::speakers[static_cast<std::size_t>(i)]) + ".json"),
            vocalith::NeuTtsPrompt::referenceJson(reference));
    }
}

}  // namespace

json tokenizerDocument() {
    json vocab = json::object();
    // Covers all 256 byte values, so any text can be encoded, and an id equals its byte unless a
    // merge applies.
    for (int b = 0; b < 256; ++b) vocab[vocalith::byteLevelCharacters()[static_cast<unsigned char>(b)]] = b;
    vocab["\u0120w"] = 280;
    // The literal ids here lie above the 256 byte ids and apart from 280, so an id in a prompt
    // points to one token. The end token has to stay last, since a synthesis test removes it by
    // position.
    std::vector<std::pair<std::string, std::int64_t>> added{{"<|TEXT_PROMPT_START|>", kTextStart},
                                                            {"<|TEXT_PROMPT_END|>", kTextEnd},
                                                            {"<|SPEECH_GENERATION_START|>", kSpeechStart},
                                                            {"<|ANGRY|>", 260},
                                                            {"<|DISGUSTED|>", 261},
                                                            {"<|FEARFUL|>", 262},
                                                            {"<|HAPPY|>", 263},
                                                            {"<|SAD|>", kSadTag},
                                                            {"<|SURPRISED|>", 265},
                                                            {"<|speech_0|>", kSpeech0},
                                                            {"<|SPEECH_GENERATION_END|>", kEndToken}};
    return programkit::token_tts::tokenizerJson(vocab, json::array({json::array({"\u0120", "w"})}), added);
}

std::string referenceText(int speakerIndex) {
    // Gives "ref emily" for index 0. The index is not checked, so it must be a valid position in
    // the speakers table.
    return "ref " + std::string(vocalith::NeuTtsConstants::speakers[static_cast<std::size_t>(speakerIndex)]);
}

void writeCodec(const fs::path& bundle, const std::string& audioType) {
    json codes = neuFeature("codes", "int32", {1, 1});
    // Accepts 1 to 2000 codes, the same limit that decodeCodes applies before it calls the codec.
    // The audio length varies with the number of codes.
    codes["shapeRange"] = {{1, 1}, {1, 2000}};
    json audio = neuFeature("audio", audioType, {1, 480});
    audio["shapeRange"] = {{1, 1}, {1, -1}};
    coreml::testing::writeBundle(
        bundle,
        {{"functions",
          {{{"name", "main"}, {"inputs", {codes}}, {"outputs", {audio}}, {"executor", {{"kind", "neutts-codec"}}}}}}});
}

void writeDecode(const fs::path& bundle, const KitOptions& options) {
    json states = json::array();
    // Makes two states for each of the 28 layers, 56 in all, named as seedState looks them up. A
    // test can replace kv_k_0 through firstState to get a single state of the wrong type or size.
    for (int layer = 0; layer < 28; ++layer)
        for (const char* prefix : {"kv_k_", "kv_v_"}) {
            const std::string name = prefix + std::to_string(layer);
            states.push_back(name == "kv_k_0" && options.firstState ? *options.firstState
                                                                    : neuFeature(name, "float16", kNeuStateShape));
        }
    coreml::testing::writeBundle(
        bundle, {{"states", states},
                 {"functions",
                  {{{"name", "main"},
                    {"inputs", {neuFeature("input_ids", "int32", {1, 1}), neuFeature("cur_len", "int32", {1})}},
                    {"outputs", {neuFeature("logits", options.logitsType, {1, kVocabWidth})}},
                    {"executor", {{"kind", "neutts-decode"}, {"params", neuScript(options)}}}}}}});
}

void writeRepository(const fs::path& repoDir, const KitOptions& options) {
    // The early return means that the scripting and data type options have no effect here; just
    // the tokenizer is still taken from the options.
    if (options.programs) {
        programkit::token_tts::writeNeuTtsPrograms(repoDir, {kSpeech0, kEndToken, kVocabWidth});
        neuWriteTextFiles(repoDir, options);
        return;
    }
    // The input is 768 ids wide whatever the prompt length, and input_len tells how many of them
    // count. This is the window that longer prompts are refused for.
    json prefill = {{"functions",
                     {{{"name", "main"},
                       {"inputs", {neuFeature("input_ids", "int32", {1, 768}), neuFeature("input_len", "int32", {1})}},
                       {"outputs",
                        {neuFeature("logits_last", options.logitsType, {1, kVocabWidth}),
                         neuFeature("kv_k", options.cacheType, kNeuCacheShape),
                         neuFeature("kv_v", options.cacheType, kNeuCacheShape)}},
                       {"executor", {{"kind", "neutts-prefill"}, {"params", neuScript(options)}}}}}}};
    // The entry is added only for a positive number, so by default the prefill does not fail. A
    // test sets 1 to prove that its checks run before the model does.
    if (options.failingPrefill > 0) prefill["failures"] = {{"prediction", options.failingPrefill}};
    coreml::testing::writeBundle(repoDir / "LM-Prefill-T768-M2048-fp16.mlmodelc", prefill);
    writeDecode(repoDir / "LM-Decode-M2048-fp16-stateful.mlmodelc", options);
    writeCodec(repoDir / "NeuCodec-Decoder-fp16.mlmodelc", options.audioType);
    neuWriteTextFiles(repoDir, options);
}

std::vector<std::string> filesBelow(const fs::path& folder) {
    std::vector<std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        if (entry.is_regular_file()) files.push_back(fs::relative(entry.path(), folder).generic_string());
    // Directory iteration has no defined order, so sorting is what makes the list comparable.
    // Paths are relative to the folder and use forward slashes, and directories themselves are
    // left out.
    std::sort(files.begin(), files.end());
    return files;
}

}  // namespace neutts_tests
