#include "tests/support/kokoro/KokoroKit.hpp"

#include "Vocalith/TTS/KokoroAne/KokoroAneError.hpp"
#include "tests/support/kokoro/KokoroV3Hub.hpp"
#include "tests/support/standin/WriteBundle.hpp"
#include "tools/programkit/kokoro/KokoroProgramWriter.hpp"

#include <cstring>
#include <fstream>
#include <stdexcept>

namespace testsupport {
namespace {

using namespace coreml::testing;
using nlohmann::json;
using vocalith::KokoroAneStage;

// A feature whose dimensions after the first may take any length from `least` up: an input from 1,
// as a platform model declares its flexible extents; an output may come empty.
json kokoroFeature(const std::string& name, const std::string& dataType, std::vector<std::int64_t> shape,
                   std::int64_t least = 1) {
    // The first axis is pinned to its given size, while -1 leaves the others without an upper end.
    // The shape itself is only the default.
    json ranges = json::array();
    for (std::size_t i = 0; i < shape.size(); ++i)
        ranges.push_back(i == 0 ? json{shape[i], shape[i]} : json{least, -1});
    return {{"name", name}, {"dataType", dataType}, {"shape", shape}, {"shapeRange", ranges}};
}

// The two declaration lists of one stage, kept apart so that outputs can be filtered before the
// bundle is made.
struct KokoroStageFeatures {
    json inputs;
    json outputs;
};

// Gives each stage its tensors. Names and element types are part of the contract between stages:
// x_pre, for example, leaves the vocoder as float16 but enters the tail as float32. The small
// extents are defaults, and a least length of 0 marks the outputs that may come back empty.
KokoroStageFeatures kokoroFeaturesOf(KokoroAneStage stage) {
    const json styleS = arrayDeclaration("style_s", {1, 128}, "float16");
    switch (stage) {
        case KokoroAneStage::albert:
            return {{kokoroFeature("input_ids", "int32", {1, 2}), kokoroFeature("attention_mask", "int32", {1, 2})},
                    {kokoroFeature("bert_dur", "float16", {1, 2, 2})}};
        case KokoroAneStage::postAlbert:
            return {
                {kokoroFeature("bert_dur", "float16", {1, 2, 2}), kokoroFeature("input_ids", "int32", {1, 2}), styleS,
                 arrayDeclaration("speed", {1}, "float16"), kokoroFeature("attention_mask", "int32", {1, 2})},
                {kokoroFeature("duration", "float32", {1, 2}, 0), kokoroFeature("d", "float16", {1, 2, 8}),
                 kokoroFeature("t_en", "float16", {1, 8, 2})}};
        case KokoroAneStage::alignment:
            return {{kokoroFeature("pred_dur", "int32", {1, 2}), kokoroFeature("d", "float16", {1, 2, 8}),
                     kokoroFeature("t_en", "float16", {1, 8, 2})},
                    {kokoroFeature("asr", "float16", {1, 8, 2}, 0), kokoroFeature("en", "float16", {1, 8, 2}, 0)}};
        case KokoroAneStage::prosody:
            return {{kokoroFeature("en", "float16", {1, 8, 2}), styleS},
                    {kokoroFeature("F0", "float32", {1, 4}, 0), kokoroFeature("N", "float16", {1, 4}, 0)}};
        case KokoroAneStage::noise:
            return {
                {kokoroFeature("F0_curve", "float32", {1, 4}), arrayDeclaration("style_timbre", {1, 128})},
                {kokoroFeature("x_source_0", "float32", {1, 4}, 0), kokoroFeature("x_source_1", "float32", {1, 4}, 0)}};
        case KokoroAneStage::vocoder:
            return {
                {kokoroFeature("asr", "float16", {1, 8, 2}), kokoroFeature("F0_curve", "float16", {1, 4}),
                 kokoroFeature("N_pred", "float16", {1, 4}), kokoroFeature("x_source_0", "float16", {1, 4}),
                 kokoroFeature("x_source_1", "float16", {1, 4}), arrayDeclaration("style_timbre", {1, 128}, "float16")},
                {kokoroFeature("x_pre", "float16", {1, 1, 1200}, 0)}};
        case KokoroAneStage::tail:
            return {{kokoroFeature("x_pre", "float32", {1, 1, 1200})},
                    {kokoroFeature("audio", "float32", {1, 1200}, 0)}};
    }
    // Reached only by a value without a case above; running off the end of the function would be
    // undefined.
    throw std::logic_error("unknown Kokoro stage");
}

}  // namespace

// The default executor kind of each stage, used unless the script names another for it.
std::string kokoroKind(KokoroAneStage stage) {
    switch (stage) {
        case KokoroAneStage::albert: return "kokoro-albert";
        case KokoroAneStage::postAlbert: return "kokoro-post-albert";
        case KokoroAneStage::alignment: return "kokoro-alignment";
        case KokoroAneStage::prosody: return "kokoro-prosody";
        case KokoroAneStage::noise: return "kokoro-noise";
        case KokoroAneStage::vocoder: return "kokoro-vocoder";
        case KokoroAneStage::tail: return "kokoro-tail";
    }
    throw std::logic_error("unknown Kokoro stage");
}

// Starts from the stage's standard features and applies the script to them: dropped outputs,
// parameters, another kind, a failure. Each of these maps is keyed by stage, so a setting for one
// stage leaves the others as they are.
json kokoroStageBundle(KokoroAneStage stage, const KokoroKitScript& script) {
    KokoroStageFeatures features = kokoroFeaturesOf(stage);
    // A stage without an entry keeps its full list of outputs.
    if (const auto omitted = script.omittedOutputs.find(stage); omitted != script.omittedOutputs.end()) {
        json kept = json::array();
        for (const json& output : features.outputs)
            if (!omitted->second.contains(output.at("name").get<std::string>())) kept.push_back(output);
        features.outputs = kept;
    }
    json params{{"padded", script.paddedStrides}};
    // Only this stage produces durations, so only its bundle carries the table, the fixed list and
    // the NaN position.
    if (stage == KokoroAneStage::postAlbert) {
        // Starting from an object makes an empty table read as {} and not as null.
        json table = json::object();
        for (const auto& [id, frames] : script.durationTable) table[std::to_string(id)] = frames;
        params["table"] = table;
        params["durations"] = script.durations;
        if (script.nanDurationAt) params["nanAt"] = *script.nanDurationAt;
    }
    // Another kind replaces the executor alone; the declared features and the parameters remain
    // those of the stage.
    const auto kind = script.kinds.find(stage);
    json bundle = mainFunctionDescription(features.inputs, features.outputs,
                                          kind != script.kinds.end() ? kind->second : kokoroKind(stage), params);
    if (const auto failing = script.failingPrediction.find(stage); failing != script.failingPrediction.end())
        bundle["failures"] = {{"prediction", failing->second}};
    return bundle;
}

// Writes each stage's bundle and adds a short model.mil text to it, whose one variable part is the
// shape attribute.
void writeKokoroStageBundles(const std::filesystem::path& folder, const KokoroKitScript& script) {
    for (const KokoroAneStage stage : vocalith::allCases<KokoroAneStage>()) {
        const std::filesystem::path bundle = folder / std::string(vocalith::bundleName(stage));
        coreml::testing::writeBundle(bundle, kokoroStageBundle(stage, script));
        // The bundle has to be written first, because an output stream creates a file but not the
        // folder it lies in.
        std::ofstream program(bundle / "model.mil", std::ios::binary);
        program << "program(1.0)\n[buildInfo = dict<tensor<string, []>, tensor<string, []>>({{\"coremltools-version\", "
                   "\"8.0\"}})]\n{\n    func main<ios17>(tensor<fp16, [1, ?]> x)";
        // The attribute stands between the argument list and the opening brace, so the text is
        // written in three pieces and the middle one may be left out.
        if (script.flexibleShapeInformation)
            program << " [FlexibleShapeInformation = tuple<tuple<tensor<string, []>, dict<tensor<string, []>, "
                       "tensor<int32, [?]>>>>((\"DefaultShapes\", {{\"x\", [1, 1]}}))]";
        program << " {\n    } -> (x);\n}\n";
    }
}

std::map<std::string, std::int32_t> kokoroLetterVocab() {
    std::map<std::string, std::int32_t> vocab;
    // The letters a to z get 1 to 26, so 0 belongs to no letter.
    for (char letter = 'a'; letter <= 'z'; ++letter) vocab[std::string(1, letter)] = letter - 'a' + 1;
    return vocab;
}

void writeKokoroVocab(const std::filesystem::path& file, const std::map<std::string, std::int32_t>& vocab) {
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << json(vocab).dump();
}

// Makes a voice of 510 rows of 256 values in which each value tells its place: seed + row + column
// / 1024. With seed 1, index 515 is row 2, column 3, hence 3.0029296875. The column part stays
// below 0.25, so rows never run into each other, and float holds each value exactly.
std::vector<float> kokoroVoiceValues(int seed) {
    std::vector<float> values(510 * 256);
    for (std::size_t i = 0; i < values.size(); ++i)
        values[i] = static_cast<float>(seed) + static_cast<float>(i / 256) + static_cast<float>(i % 256) / 1024.0f;
    return values;
}

void writeKokoroVoicePack(const std::filesystem::path& file, const std::vector<float>& values) {
    std::filesystem::create_directories(file.parent_path());
    // The pack is the bare floats in the machine's byte order, with no header; 130560 values make
    // 522240 bytes.
    std::string bytes(values.size() * sizeof(float), '\0');
    std::memcpy(bytes.data(), values.data(), bytes.size());
    std::ofstream(file, std::ios::binary) << bytes;
}

namespace {

// The part of a script the programs play; what only the stand-ins play is refused.
const programkit::KokoroProgramScript& kokoroProgramScript(const KokoroKitScript& script) {
    if (script.paddedStrides || !script.omittedOutputs.empty() || !script.kinds.empty() ||
        !script.failingPrediction.empty())
        throw std::invalid_argument("the programs play the kit's own stages only");
    // This is a view of the caller's script and not a copy, so it must not outlive it.
    return script;
}

}  // namespace

void writeKokoroModelFolder(const std::filesystem::path& folder, const KokoroKitScript& script) {
    if (script.programs) {
        programkit::writeKokoroStagePrograms(folder, kokoroProgramScript(script));
    } else {
        writeKokoroStageBundles(folder, script);
    }
    writeKokoroVocab(folder / "vocab.json", kokoroLetterVocab());
    writeKokoroVoicePack(folder / "af_heart.bin", kokoroVoiceValues(1));
}

namespace {

// One feature written in braces arrives as the object itself.
json kokoroV3Bundle(const json& inputs, const json& outputs, const std::string& kind, json params = json::object()) {
    // A lone object is wrapped into a list of one, and a real list passes through; otherwise the
    // object's own fields would be taken for the features.
    const auto list = [](const json& features) { return features.is_array() ? features : json::array({features}); };
    return mainFunctionDescription(list(inputs), list(outputs), kind, std::move(params));
}

void kokoroV3Write(const std::filesystem::path& folder, const std::string& baseName, const json& bundle,
                   const KokoroV3KitScript& script) {
    // The script lists packages by base name, without an extension. Only the folder's extension
    // changes; the description inside is the same.
    const bool package = script.packages.contains(baseName);
    coreml::testing::writeBundle(folder / (baseName + (package ? ".mlpackage" : ".mlmodelc")), bundle);
}

}  // namespace

void writeKokoroV3Root(const std::filesystem::path& root, const KokoroV3KitScript& script) {
    const std::filesystem::path base = root / "base", fast = root / "fast", decoder = root / "decoder";
    // All three folders are made at once, so they exist even when a bucket list is empty and the
    // JSON file can be opened in fast.
    for (const auto& folder : {base, fast, decoder}) std::filesystem::create_directories(folder);
    // The v3 base folder has its own file names, three of them ending in "_v2", so they are
    // spelled out here. The script's package list must use these names too.
    const std::map<KokoroAneStage, std::string> baseNames{
        {KokoroAneStage::albert, "KokoroAlbert"},       {KokoroAneStage::postAlbert, "KokoroPostAlbert"},
        {KokoroAneStage::alignment, "KokoroAlignment"}, {KokoroAneStage::prosody, "KokoroProsody_v2"},
        {KokoroAneStage::noise, "KokoroNoise_v2"},      {KokoroAneStage::vocoder, "KokoroVocoder"},
        {KokoroAneStage::tail, "KokoroTail_v2"}};
    if (script.base.programs) {
        // The generator program has a single form, so a script asking for reference inputs,
        // weights or another answer name is turned down before any model is written.
        if (script.referenceInputs || !script.weights.empty() || script.answer != "audio")
            throw std::invalid_argument("the v3 programs answer \"audio\" from the features");
        const auto named = [&](const std::string& name) {
            return name + (script.packages.contains(name) ? ".mlpackage" : ".mlmodelc");
        };
        for (const auto& [stage, name] : baseNames)
            programkit::writeKokoroStageProgram(base / named(name), stage, kokoroProgramScript(script.base));
        for (const std::int64_t b : script.albertBuckets)
            programkit::writeKokoroV3AlbertProgram(fast / named("KokoroAlbert_" + std::to_string(b)), b);
        for (const std::int64_t d : script.decoderBuckets)
            programkit::writeKokoroV3DecoderProgram(decoder / named("KokoroDecoderPre_" + std::to_string(d)), d);
        programkit::writeKokoroV3SourceGeneratorProgram(fast / named("KokoroSourceGenerator"));
        std::ofstream(fast / "native-source.json", std::ios::binary) << kokoroNativeSourceJson();
        return;
    }
    for (const auto& [stage, name] : baseNames)
        kokoroV3Write(base, name, kokoroStageBundle(stage, script.base), script);

    // Here the token axis is fixed to the bucket, unlike the base stage, whose length is flexible.
    for (const std::int64_t b : script.albertBuckets)
        kokoroV3Write(fast, "KokoroAlbert_" + std::to_string(b),
                      kokoroV3Bundle({arrayDeclaration("input_ids", {1, b}, "int32"),
                                      arrayDeclaration("attention_mask", {1, b}, "int32")},
                                     {arrayDeclaration("bert_dur", {1, b, 768}, "float16")}, "kokoro-v3-albert"),
                      script);
    // The pitch and noise curves run at twice the frame rate of asr, and so does the output: a
    // bucket of 100 takes 200 values of F0_curve and returns features of {1, 8, 200}.
    for (const std::int64_t d : script.decoderBuckets)
        kokoroV3Write(
            decoder, "KokoroDecoderPre_" + std::to_string(d),
            kokoroV3Bundle(
                {arrayDeclaration("asr", {1, 8, d}, "float16"), arrayDeclaration("F0_curve", {1, 2 * d}, "float16"),
                 arrayDeclaration("N_pred", {1, 2 * d}, "float16"),
                 arrayDeclaration("style_timbre", {1, 128}, "float16"), arrayDeclaration("mask", {1, 1, d}, "float16")},
                {arrayDeclaration("features", {1, 8, 2 * d}, "float16")}, "kokoro-v3-decoder"),
            script);

    json inputs = json::array({kokoroFeature("har", "float32", {1, 22, 1})});
    // The generator takes one of two input sets. The reference set has x_pre, the whole 256-value
    // ref_s and three masks; the other takes the decoder's features, with the same 8 channels and
    // float16 type, and a 128-value style.
    if (script.referenceInputs) {
        inputs.push_back(kokoroFeature("x_pre", "float16", {1, 8, 2}));
        inputs.push_back(arrayDeclaration("ref_s", {1, 256}));
        for (const char* mask : {"mask", "mask_x10", "mask_x60"})
            inputs.push_back(kokoroFeature(mask, "float32", {1, 1, 1}));
    } else {
        inputs.push_back(kokoroFeature("features", "float16", {1, 8, 2}));
        inputs.push_back(arrayDeclaration("style_timbre", {1, 128}, "float16"));
    }
    if (!script.weights.empty()) {
        // "row" puts the 20 weights on the last axis and "column" on the middle one; any other
        // non-empty word gives a flat list.
        const std::vector<std::int64_t> shape = script.weights == "row"      ? std::vector<std::int64_t>{1, 1, 20}
                                                : script.weights == "column" ? std::vector<std::int64_t>{1, 20, 1}
                                                                             : std::vector<std::int64_t>{20};
        std::vector<std::int64_t> x60 = shape;
        // Replaces the one axis that holds the 20: index 2 for a row, whose middle axis is 1,
        // index 1 for a column and 0 for a flat list. A row thus becomes {1, 1, 121}. In the flat
        // form that axis is also the first, which kokoroFeature pins to its exact size.
        x60[shape.size() == 3 && shape[1] == 1 ? 2 : (shape.size() == 3 ? 1 : 0)] = 121;
        inputs.push_back(kokoroFeature("weights_x10", "float16", shape));
        inputs.push_back(kokoroFeature("weights_x60", "float16", x60));
    }
    // An answer called "x_pre" has a channel axis, {1, 1, 600}; under any other name it has two
    // axes.
    const std::vector<std::int64_t> answerShape =
        script.answer == "x_pre" ? std::vector<std::int64_t>{1, 1, 600} : std::vector<std::int64_t>{1, 600};
    kokoroV3Write(
        fast, "KokoroSourceGenerator",
        kokoroV3Bundle(inputs, {kokoroFeature(script.answer, "float32", answerShape)}, "kokoro-v3-source-generator"),
        script);
    std::ofstream(fast / "native-source.json", std::ios::binary) << kokoroNativeSourceJson();
}

// Parameters of a small native harmonic source; the bench writes v3 roots too, without the hub.
std::string kokoroNativeSourceJson() {
    nlohmann::json j;
    // Nine weights rise from 0.1 to 0.9, and each basis has 220 values. All are computed from the
    // index, so every run yields the same parameters.
    std::vector<float> weights, real(220), imag(220);
    for (int h = 0; h < 9; ++h) weights.push_back(0.1f * float(h + 1));
    for (int i = 0; i < 220; ++i) {
        // The remainder keeps the values from -0.5 to just under 0.5 and repeats every 13 entries,
        // against 11 for the imaginary part, so the two bases differ. Index 1 gives 7 / 13 - 0.5,
        // about 0.038.
        real[std::size_t(i)] = float((i * 7) % 13) / 13.0f - 0.5f;
        imag[std::size_t(i)] = float((i * 5) % 11) / 11.0f - 0.5f;
    }
    j["linear_weights"] = weights;
    j["linear_bias"] = 0.01f;
    j["real_basis"] = real;
    j["imag_basis"] = imag;
    return j.dump();
}

// Turns the plain model folder into the pack of a sub-folder. "ANE" is that folder unchanged;
// "ANE-zh" gets its own voice and a g2pw folder, and any other name gets the jf_alpha voice.
void writeKokoroPack(const std::filesystem::path& folder, const std::string& subFolder, const KokoroKitScript& script) {
    writeKokoroModelFolder(folder, script);
    if (subFolder == "ANE") return;
    // The default voice came with the model folder and has to go, so that the pack holds only the
    // voice under voices/.
    std::filesystem::remove(folder / "af_heart.bin");
    // Seed 2 makes this voice differ in each value from the default one, made with seed 1, so a
    // mix-up shows in the numbers.
    writeKokoroVoicePack(folder / "voices" / (subFolder == "ANE-zh" ? "zf_001.bin" : "jf_alpha.bin"),
                         kokoroVoiceValues(2));
    if (subFolder == "ANE-zh") {
        // Only a marker file is written here, with no model description beside it; the folder must
        // exist before the stream can open the file.
        std::filesystem::create_directories(folder / "g2pw/g2pw.mlmodelc");
        std::ofstream(folder / "g2pw/g2pw.mlmodelc/coremldata.bin", std::ios::binary) << "g2pw";
    }
}

}  // namespace testsupport
