/*
 * Builds the model folders that tests hand to a streaming recogniser: tables that turn tone
 * classes into token ids, the pieces of those ids, the metadata, and one JSON description per
 * model. writeMultilingualToneFolder gathers tables and options into the descriptions, hands each
 * to coreml::testing::writeBundle and ends with writeMultilingualFolderFiles, which adds the
 * tokenizer and metadata files and can be called alone. Tables, vocabulary and tensor shapes rest
 * on the constants of MultilingualToneKit, so a changed id or size has to stay consistent across
 * them.
 */
#include "tests/support/MultilingualToneKit.hpp"

#include "tests/support/NemotronToneKit.hpp"
#include "tests/support/standin/WriteBundle.hpp"

#include <fstream>
#include <stdexcept>

namespace testsupport {
namespace {

using namespace coreml::testing;
using nlohmann::json;

constexpr int64_t kMels = MultilingualToneKit::kMels;
constexpr int64_t kPre = MultilingualToneKit::kPreEncodeCache;
constexpr int64_t kTotal = MultilingualToneKit::kTotalMelFrames;
constexpr int64_t kLayers = MultilingualToneKit::kDecoderLayers;
constexpr int64_t kHidden = MultilingualToneKit::kDecoderHidden;

void writeText(const std::filesystem::path& file, const std::string& text) {
    std::filesystem::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary);
    out << text;
    if (!out) throw std::runtime_error("cannot write " + file.string());
}

// These vectors are filled during static initialisation. Code that runs in another file's static
// initialiser must not call metadata(), which could then see them empty.
const std::vector<int64_t> kCacheChannel = MultilingualToneKit::cacheChannelShape();
const std::vector<int64_t> kCacheTime = MultilingualToneKit::cacheTimeShape();

}  // namespace

// The index into a table is the tone class and the value is the token id: entries 0 to 11 are
// words and entry 12 is a language tag. Class 3 gives 13 under the English prompt and 26 under the
// German one, and class 12 gives 1 and 2.
std::map<int64_t, std::vector<int64_t>> MultilingualToneKit::promptTables() {
    std::vector<int64_t> english, german, portuguese;
    for (int k = 0; k < 12; ++k) {
        english.push_back(englishWord(k));
        german.push_back(germanWord(k));
    }
    // The copy has to come before the tags are appended. Taken later, it would already hold kEn at
    // class 12 and its own tag would land at class 13.
    portuguese = english;
    english.push_back(kEn);
    german.push_back(kDe);
    portuguese.push_back(kFr);
    // This copy comes after the English tag was appended, so back() is class 12. The automatic
    // table then differs from the English one in that entry alone.
    std::vector<int64_t> automatic = english;
    automatic.back() = kDe;
    return {{kAutoPrompt, automatic}, {kEnPrompt, english}, {kDePrompt, german}, {kPtPrompt, portuguese}};
}

// Ids with no text give an empty string: 0, 5 to 9, 22, and 35 to 38, as well as anything outside
// 0 to 40. The word ranges subtract the id of class 0, so 25 gives german[2], "drei", with the
// word marker in front.
std::string MultilingualToneKit::piece(int64_t id) {
    static const char* const english[] = {"alpha", "bravo", "charlie", "delta",  "echo", "foxtrot",
                                          "golf",  "hotel", "india",   "juliet", "kilo", "lima"};
    static const char* const german[] = {"eins",   "zwei", "drei", "vier", "fuenf", "sechs",
                                         "sieben", "acht", "neun", "zehn", "elf",   "zwoelf"};
    if (id == kBlank) return "<blank>";
    if (id == kEn) return "<en>";
    if (id == kDe) return "<de>";
    if (id == kFr) return "<fr>";
    if (id == kMarker) return "\u2581";
    if (id == kError) return "<ERR>";
    if (id >= 10 && id < 22) return "\u2581" + std::string(english[id - 10]);
    if (id >= 23 && id < 35) return "\u2581" + std::string(german[id - 23]);
    return "";
}

json MultilingualToneKit::vocabulary() {
    json vocab = json::object();
    // Ids without text are left out rather than stored as empty strings, so 30 of the 41 ids
    // appear. The keys are the ids in decimal, since JSON object keys are strings.
    for (int64_t id = 0; id < kVocabulary; ++id)
        if (const std::string p = piece(id); !p.empty()) vocab[std::to_string(id)] = p;
    return vocab;
}

json MultilingualToneKit::metadata() {
    // vocab_size is 40 and leaves the blank out, while encoder_dim is 41 and counts it. The mel
    // figures have to agree: 9 cached frames and 56 of the chunk make 65, and 56 frames at 8 per
    // encoder frame make 7.
    return {{"sample_rate", 16000},
            {"mel_features", kMels},
            {"chunk_mel_frames", 56},
            {"chunk_ms", 560},
            {"pre_encode_cache", kPre},
            {"total_mel_frames", kTotal},
            {"vocab_size", kBlank},
            {"blank_idx", kBlank},
            {"encoder_dim", kVocabulary},
            {"decoder_hidden", kHidden},
            {"decoder_layers", kLayers},
            {"cache_channel_shape", kCacheChannel},
            {"cache_time_shape", kCacheTime},
            {"num_prompts", 128},
            {"default_prompt_id", kAutoPrompt},
            {"prompt_dictionary", {{"auto", kAutoPrompt}, {"en", kEnPrompt}, {"de", kDePrompt}, {"pt-BR", kPtPrompt}}},
            {"lang_tag_token_ids", {kEn, kDe, kFr}}};
}

void writeMultilingualToneFolder(const std::filesystem::path& folder, const MultilingualFolderOptions& options) {
    const NemotronToneKit tones;
    using K = MultilingualToneKit;
    const std::vector<int64_t> lstm{kLayers, 1, kHidden};
    const std::string extension = options.packages ? ".mlpackage" : ".mlmodelc";
    // The description is taken by value so that a failure entry can be added to it.
    // failingPrediction is keyed by the bare model name, before the extension is joined on.
    const auto write = [&](const std::string& name, json description) {
        if (const auto it = options.failingPrediction.find(name); it != options.failingPrediction.end())
            description["failures"] = {{"prediction", it->second}};
        coreml::testing::writeBundle(folder / (name + extension), description);
    };
    const auto function = [](json inputs, json outputs, json executor) {
        return json{{"functions",
                     {{{"name", "main"},
                       {"inputs", std::move(inputs)},
                       {"outputs", std::move(outputs)},
                       {"executor", std::move(executor)}}}}};
    };

    json prompts = json::object();
    for (const auto& [prompt, table] : K::promptTables()) prompts[std::to_string(prompt)] = table;
    json encoderParams = {{"bands", tones.bands()},
                          {"prompts", prompts},
                          {"blank", K::kBlank},
                          {"preEncodeCache", kPre},
                          {"melPerFrame", MultilingualToneKit::kMelPerFrame},
                          {"threshold", NemotronToneKit::kThreshold},
                          {"checker", options.checker},
                          {"errorToken", K::kError},
                          {"stateful", options.stateful}};
    if (options.deafChunks) encoderParams["deafChunks"] = {options.deafChunks->first, options.deafChunks->second};
    json encoderInputs = {arrayDeclaration("mel", {1, kMels, kTotal}), arrayDeclaration("mel_length", {1}, "int32"),
                          arrayDeclaration("cache_len", {1}, "int32"), arrayDeclaration("prompt_id", {1}, "int32")};
    json encoderOutputs = {arrayDeclaration("encoded", {1, K::kVocabulary, K::kFramesPerChunk}),
                           arrayDeclaration("cache_len_out", {1}, "int32")};
    const char* projectionType = options.halfPrecision ? "float16" : "float32";
    if (options.projection)
        encoderOutputs.push_back(
            arrayDeclaration("encoder_proj", {1, K::kFramesPerChunk, K::kProjection}, projectionType));
    // The caches travel one way or the other: as inputs and outputs here, or as float16 states
    // below. cache_len stays an ordinary input and output in both cases.
    if (!options.stateful) {
        encoderInputs.push_back(arrayDeclaration("cache_channel", kCacheChannel));
        encoderInputs.push_back(arrayDeclaration("cache_time", kCacheTime));
        encoderOutputs.push_back(arrayDeclaration("cache_channel_out", kCacheChannel));
        encoderOutputs.push_back(arrayDeclaration("cache_time_out", kCacheTime));
    }
    json encoder = function(encoderInputs, encoderOutputs, {{"kind", "mlm-encoder"}, {"params", encoderParams}});
    if (options.stateful)
        encoder["states"] = {arrayDeclaration("cache_channel", kCacheChannel, "float16"),
                             arrayDeclaration("cache_time", kCacheTime, "float16")};
    write("encoder", encoder);

    const json jointParams = {{"blank", K::kBlank}, {"burst", options.burst}};
    const json stateInputs = {arrayDeclaration("token", {1, 1}, "int32"),
                              arrayDeclaration("token_length", {1}, "int32"), arrayDeclaration("h_in", lstm),
                              arrayDeclaration("c_in", lstm)};
    const json stateOutputs = {arrayDeclaration("h_out", lstm), arrayDeclaration("c_out", lstm)};
    const json logits = arrayDeclaration("logits", {1, 1, 1, K::kVocabulary});
    // Works on its own copy of the list, so stateInputs and stateOutputs stay as they are for the
    // next model that extends them.
    const auto plus = [](json list, const json& more) {
        list.push_back(more);
        return list;
    };
    if (options.decoder)
        write("decoder",
              function(stateInputs, plus(stateOutputs, arrayDeclaration("decoder_out", {1, K::kProjection, 2})),
                       {{"kind", "mlm-decoder"}}));
    if (options.joint)
        write("joint", function({arrayDeclaration("encoder", {1, K::kVocabulary, 1}),
                                 arrayDeclaration("decoder", {1, K::kProjection, 1})},
                                {logits}, {{"kind", "mlm-joint"}, {"params", jointParams}}));
    const json encoderStep = arrayDeclaration("encoder", {1, K::kVocabulary, 1});
    if (options.b1)
        write("decoder_joint", function(plus(stateInputs, encoderStep), plus(stateOutputs, logits),
                                        {{"kind", "mlm-b1"}, {"params", jointParams}}));
    if (options.b2)
        write("decoder_joint_argmax",
              function(plus(stateInputs, encoderStep), plus(stateOutputs, arrayDeclaration("token_id", {1}, "int32")),
                       {{"kind", "mlm-b2"}, {"params", jointParams}}));
    if (options.b3)
        write("decoder_joint_noencproj",
              function(plus(stateInputs, arrayDeclaration("encoder_proj", {1, 1, K::kProjection})),
                       plus(stateOutputs, logits), {{"kind", "mlm-b3"}, {"params", jointParams}}));
    if (options.batched) {
        const auto& shape = options.batchedEncoderProjShape;
        // The logits need one row per frame of the projection. The default shape {1, 4, 640} gives
        // k = 4; a shape with fewer than two axes, or with 0 in the second, gives k = 1.
        const int64_t k = shape.size() > 1 ? std::max<int64_t>(shape[1], 1) : 1;
        json batched =
            function({arrayDeclaration("encoder_proj", shape), arrayDeclaration("decoder", {1, K::kProjection, 1})},
                     {arrayDeclaration("logits", {1, k, 1, K::kVocabulary}, projectionType)},
                     {{"kind", "mlm-batched"}, {"params", jointParams}});
        write("joint_noencproj_batched", batched);
    }

    writeMultilingualFolderFiles(folder, options);
}

void writeMultilingualFolderFiles(const std::filesystem::path& folder, const MultilingualFolderOptions& options) {
    using K = MultilingualToneKit;
    writeText(folder / "tokenizer.json", K::vocabulary().dump());
    if (options.metadata) {
        json metadata = K::metadata();
        if (options.metadata->is_object()) {
            // Merges at the top level only: {"chunk_ms": null} removes that key, and a new
            // "prompt_dictionary" replaces the whole table instead of adding to it.
            for (const auto& [key, value] : options.metadata->items()) {
                if (value.is_null())
                    metadata.erase(key);
                else
                    metadata[key] = value;
            }
        } else {
            // A value that is not an object, such as a list or a string, becomes the whole file.
            metadata = *options.metadata;
        }
        writeText(folder / "metadata.json", metadata.dump(2));
    }
}

}  // namespace testsupport
