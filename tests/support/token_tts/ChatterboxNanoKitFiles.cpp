/*
 * Writes, and for one route loads, Nano model folders for tests. Four functions describe one
 * bundle each as JSON from a shared size record, so the shapes passed from one stage to the next
 * agree as long as callers hand the same sizes and token slots to each. From there two routes lead
 * on: one writes a complete folder with half-precision tables, the other writes the bundles of one
 * capacity, loads them and returns a filled models object whose tables exist only in memory. In
 * both, row r of the text table carries r in its first column, which lets a test see which text
 * rows reached the prefill.
 */
#include "tests/support/token_tts/ChatterboxNanoKitFiles.hpp"

#include "Vocalith/ModelNames.hpp"
#include "tests/support/standin/WriteBundle.hpp"

#include <cstring>

namespace testsupport::token_tts {
namespace {

using namespace coreml::testing;
using nlohmann::json;

}  // namespace

ChatterboxKitSizes nanoKitSizes() { return {.hidden = 768, .layers = 12, .layerElements = 1'179'648, .condRows = 34}; }

// The caches leave the prefill as plain outputs, while the decode declares them through
// chatterboxKitStates. At nanoKitSizes each of the two takes 12 × 1,179,648 halves, or 28,311,552
// bytes; at smallNanoKit it is 2 × 2048 halves, or 8192 bytes.
json nanoKitPrefill(const ChatterboxKitSizes& sizes) {
    return chatterboxKitBundle(
        sizes, "prefill",
        {arrayDeclaration("inputs_embeds", {1, 512, sizes.hidden}), arrayDeclaration("input_len", {1}, "int32")},
        chatterboxKitOutputs(sizes, "prefill",
                             {{"logits", "float32", {1, 6563}},
                              {"kv_k", "float16", {sizes.layers, sizes.layerElements}},
                              {"kv_v", "float16", {sizes.layers, sizes.layerElements}}}),
        "chatterbox-prefill", {{"condRows", sizes.condRows}, {"speechRows", 1}});
}

// Takes one embedding row a call, against the prefill's 512. The empty object only fills the place
// before the states argument. Pass the same `sizes` as to nanoKitPrefill, since logits and caches
// have to carry over from one to the other.
json nanoKitDecode(const ChatterboxKitSizes& sizes) {
    return chatterboxKitBundle(
        sizes, "decode",
        {arrayDeclaration("inputs_embeds", {1, 1, sizes.hidden}), arrayDeclaration("cur_len", {1}, "int32")},
        chatterboxKitOutputs(sizes, "decode", {{"logits", "float32", {1, 6563}}}), "chatterbox-decode", json::object(),
        chatterboxKitStates(sizes));
}

// The frame count follows from the slots, two frames a token: 500 slots give 1000 frames. Mind the
// axis order: "prompt_feat" is frames by 80, while "z" and "mel" are 80 by frames.
json nanoKitFlow(const ChatterboxKitSizes& sizes, std::int64_t tokenSlots) {
    const std::int64_t frames = 2 * tokenSlots;
    return chatterboxKitBundle(
        sizes, "flow",
        {arrayDeclaration("tokens", {1, tokenSlots}, "int32"), arrayDeclaration("token_len", {1}, "int32"),
         arrayDeclaration("prompt_len", {1}, "int32"), arrayDeclaration("prompt_feat", {1, frames, 80}),
         arrayDeclaration("embedding", {1, 192}), arrayDeclaration("z", {1, 80, frames})},
        chatterboxKitOutputs(sizes, "flow", {{"mel", "float32", {1, 80, frames}}}), "chatterbox-flow", json::object());
}

// Needs the same `tokenSlots` as the flow it follows, or the "mel" shapes differ. Each frame
// becomes 480 samples, so 500 slots give 1000 frames and 480,000 samples.
json nanoKitVocoder(const ChatterboxKitSizes& sizes, std::int64_t tokenSlots) {
    const std::int64_t frames = 2 * tokenSlots;
    return chatterboxKitBundle(sizes, "vocoder",
                               {arrayDeclaration("mel", {1, 80, frames}), arrayDeclaration("phase_vec", {1, 9, 1}),
                                arrayDeclaration("noise", {1, 9, 480 * frames})},
                               chatterboxKitOutputs(sizes, "vocoder", {{"audio", "float32", {1, 480 * frames}}}),
                               "chatterbox-vocoder", json::object());
}

void writeNanoKitBundles(const std::filesystem::path& repoDir, const ChatterboxKitSizes& sizes) {
    namespace names = vocalith::ModelNames::ChatterboxNano;
    const auto at = [&](std::string_view name) { return repoDir / std::string(name); };
    coreml::testing::writeBundle(at(names::prefillFile), nanoKitPrefill(sizes));
    coreml::testing::writeBundle(at(names::decodeFile), nanoKitDecode(sizes));
    coreml::testing::writeBundle(at(names::flowFile), nanoKitFlow(sizes, 500));
    coreml::testing::writeBundle(at(names::vocoderFile), nanoKitVocoder(sizes, 500));
    // The extended pair differs from the pair above in slot count and file name only; prefill and
    // decode serve both capacities.
    coreml::testing::writeBundle(at(names::flowFileExtended), nanoKitFlow(sizes, 1000));
    coreml::testing::writeBundle(at(names::vocoderFileExtended), nanoKitVocoder(sizes, 1000));
}

// Starts from the full sizes so that condRows stays at 34 and only the three figures that set the
// data volume shrink.
ChatterboxKitSizes smallNanoKit() {
    ChatterboxKitSizes sizes = nanoKitSizes();
    sizes.hidden = 8;
    sizes.layers = 2;
    sizes.layerElements = 2048;
    return sizes;
}

vocalith::ChatterboxTables::Nano nanoKitTables(std::int64_t columns, std::int64_t speechRows) {
    vocalith::ChatterboxTables::Nano tables;
    tables.textEmb = {programkit::token_tts::nanoKitTextRows, columns,
                      programkit::token_tts::tableValues(programkit::token_tts::nanoKitTextRows, columns)};
    // Runs after the fill, because it overwrites the first value of each row: with 8 columns, row
    // 3 gets 3.0 at index 24. Floats hold each of these ids exactly, unlike the halves written by
    // writeNanoKitFolder.
    for (std::int64_t r = 0; r < tables.textEmb.rows; ++r)
        tables.textEmb.values[static_cast<std::size_t>(r * columns)] = static_cast<float>(r);
    tables.speechEmb = {speechRows, columns, programkit::token_tts::tableValues(speechRows, columns)};
    return tables;
}

// `voice` comes by value because its columns and condRows are replaced below by those of `sizes`;
// the caller's other voice options stay.
vocalith::ChatterboxNanoModels nanoKitModels(const std::filesystem::path& folder, const ChatterboxKitSizes& sizes,
                                             vocalith::ChatterboxNanoOutputCapacity capacity,
                                             programkit::token_tts::VoiceOptions voice, std::int64_t speechRows) {
    namespace names = vocalith::ModelNames::ChatterboxNano;
    // Slot count and file names both hang on this flag and must change together, or a bundle of
    // one capacity would lie under the name of the other.
    const bool extended = capacity == vocalith::ChatterboxNanoOutputCapacity::extended;
    const std::int64_t slots = extended ? 1000 : 500;
    // Writes the bundle and loads it back from the same path, so the description passes through
    // the model loader.
    const auto load = [&](std::string_view name, const nlohmann::json& description) {
        const auto path = folder / std::string(name);
        coreml::testing::writeBundle(path, description);
        coreml::MLModelConfiguration configuration;
        configuration.computeUnits = coreml::MLComputeUnits::cpuAndGPU;
        return coreml::MLModel::load(path, configuration);
    };
    vocalith::ChatterboxNanoModels models;
    models.prefill = load(names::prefillFile, nanoKitPrefill(sizes));
    models.decode = load(names::decodeFile, nanoKitDecode(sizes));
    models.flow = load(extended ? names::flowFileExtended : names::flowFile, nanoKitFlow(sizes, slots));
    models.vocoder = load(extended ? names::vocoderFileExtended : names::vocoderFile, nanoKitVocoder(sizes, slots));
    models.capacity = capacity;
    // The three vocabulary files have to be on disk before the tokenizer below is constructed from
    // them.
    programkit::token_tts::writeNanoKitTokenizer(folder);
    models.tokenizer = std::make_shared<const vocalith::ChatterboxNanoTokenizer>(
        folder / std::string(names::vocabFile), folder / std::string(names::mergesFile),
        folder / std::string(names::addedTokensFile));
    models.tables = nanoKitTables(sizes.hidden, speechRows);
    // Gives the voice the width of the tables and the row count that the prefill description
    // states.
    voice.columns = sizes.hidden;
    voice.condRows = sizes.condRows;
    const auto voicePath = folder / std::string(names::defaultVoiceFile);
    // The voice takes the way through a file, unlike the tables, so loadVoice reads it as it would
    // read one in a model folder.
    programkit::token_tts::writeSafetensors(voicePath, programkit::token_tts::voiceEntries(voice));
    models.voice = vocalith::ChatterboxTables::loadVoice(voicePath);
    models.repoDir = folder;
    models.layout = {sizes.hidden, sizes.layers, sizes.layerElements};
    return models;
}

// Only the bundles follow `sizes`: tables and voice are 768 columns wide here whatever
// `sizes.hidden` says, and the voice keeps the condRows of the caller. Folders whose parts must
// fit together therefore need sizes with hidden 768 and a matching voice.
void writeNanoKitFolder(const std::filesystem::path& repoDir, const ChatterboxKitSizes& sizes,
                        programkit::token_tts::VoiceOptions voice) {
    writeNanoKitBundles(repoDir, sizes);
    // Text rows carry their id in column 0 (exact in halves up to 2048), so the kit's prefill reads
    // the text back. The values of nanoKitTables(768), made as halves straight away: the text table
    // is 77 MB, and its rows repeat but for column 0.
    constexpr std::int64_t columns = 768, textRows = programkit::token_tts::nanoKitTextRows,
                           speechRows = programkit::token_tts::nanoKitSpeechRows;
    // One period of the pattern, 61 rows, converted to halves once and then copied row by row.
    const auto pattern = programkit::token_tts::halfBytes(programkit::token_tts::tableValues(61, columns));
    std::vector<float> ids(textRows);
    // Ids above 2048 may round to a neighbour as halves, but the largest, 50275, is still within
    // the finite range.
    for (std::int64_t r = 0; r < textRows; ++r) ids[static_cast<std::size_t>(r)] = static_cast<float>(r);
    const auto idHalves = programkit::token_tts::halfBytes(ids);
    // Two bytes a half: 1536 bytes a row.
    const std::size_t rowBytes = 2 * columns;
    std::vector<programkit::token_tts::SafetensorsEntry> entries;
    // The table gets its full size at once and is filled in place. The loop takes its pointer from
    // entries.back(), so nothing may be pushed until it has ended.
    entries.push_back({"text_emb", "F16", {textRows, columns}, std::vector<std::uint8_t>(textRows * rowBytes)});
    for (std::int64_t r = 0; r < textRows; ++r) {
        std::uint8_t* row = entries.back().data.data() + r * rowBytes;
        // The pattern goes first and the id over its first two bytes; the other way round the
        // pattern would wipe out the id. Row 100 takes pattern row 39 and the id half at byte 200.
        std::memcpy(row, pattern.data() + (r % 61) * rowBytes, rowBytes);
        std::memcpy(row, idHalves.data() + 2 * r, 2);
    }
    entries.push_back(programkit::token_tts::floatTensor(
        "speech_emb", {speechRows, columns}, programkit::token_tts::tableValues(speechRows, columns), "F16"));
    programkit::token_tts::writeSafetensors(repoDir / "tables" / "tables.safetensors", entries);
    voice.columns = 768;
    programkit::token_tts::writeSafetensors(repoDir / "tables" / "voice-default.safetensors",
                                            programkit::token_tts::voiceEntries(voice));
    programkit::token_tts::writeNanoKitTokenizer(repoDir);
}

}  // namespace testsupport::token_tts
