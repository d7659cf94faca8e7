/*
 * Builds three small ML programs op by op that imitate a speech model with arithmetic instead of
 * trained weights. The prefill program hashes the prompt, peaks at the first code and stamps the
 * prompt length and hash into its key and value caches. The decode program expects those caches in
 * its states: it checks the stamps, recovers length and hash from them, works out which code is
 * due and marks the position it was called for. Both take their peak from the same helper, so the
 * code sequence continues across the two. The codec program turns codes into constant runs of
 * samples.
 */
#include "tools/programkit/token_tts/NeuTtsProgramWriter.hpp"

#include "tools/programkit/ProgramBuilder.hpp"
#include "tools/programkit/ProgramBundleWriter.hpp"

#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace programkit::token_tts {
namespace {

using Dims = ProgramBuilder::Dims;

constexpr int64_t kNeuProgramLayers = 28;
constexpr int64_t kNeuProgramWindow = 768;
constexpr int64_t kNeuProgramContext = 2048;
constexpr int64_t kNeuProgramHop = 480;
constexpr int64_t kNeuProgramMaxCodes = 2000;
constexpr int64_t kNeuProgramCodebook = 65536;
// The step is odd and so shares no factor with 65536: the codes of one prompt do not repeat within
// 65536 indexes. An index below 2048 times the step stays near 16 million, well inside int32.
constexpr int64_t kNeuProgramCodeStep = 7919;
constexpr double kNeuProgramPeak = 10.0;
// The first key stamp of layer i is i + 1, the first value stamp 100 + i.
constexpr int64_t kNeuProgramValueStamp = 100;
// The prefill's caches stack all layers along axis 0, while a decode state holds one layer; the
// other three extents must agree for a cache slice to fit its state.
const Dims kNeuProgramCacheDims{kNeuProgramLayers, 4, kNeuProgramContext, 128};
const Dims kNeuProgramStateDims{1, 4, kNeuProgramContext, 128};

// Every code 0 to 65535 must land on a valid logit, so speech0 = 1 needs a vocabWidth of at least
// 65537. A codeCount of 0 passes and makes the end token peak from the first step on.
void checkScript(const NeuTtsProgramScript& script) {
    if (script.speech0 < 1 || script.endToken < 0 || script.endToken >= script.vocabWidth ||
        script.speech0 + kNeuProgramCodebook > script.vocabWidth || script.codeCount < 0)
        throw std::invalid_argument("the script needs speech0 + 65536 and the end token within the logits");
}

// 10 at `peak` (int32 [1]) of V, 0 elsewhere: [1, V] fp32.
std::string peakLogits(ProgramBuilder& p, const std::string& peak, const NeuTtsProgramScript& script,
                       const std::string& name) {
    return p.oneHot(peak, script.vocabWidth, -1, {1, script.vocabWidth}, "fp32", kNeuProgramPeak, name);
}

// s + code `index` of the script, or the end token from index `codeCount` on (all int32 [1]).
std::string scriptPeak(ProgramBuilder& p, const std::string& hash, const std::string& index,
                       const NeuTtsProgramScript& script) {
    // With hash 60000 and index 1 the sum is 67919, which mod 65536 gives code 2383, so the peak
    // is at speech0 + 2383.
    const std::string step = p.binary("mul", index, p.scalar(kNeuProgramCodeStep, "int32"), {1}, "int32");
    const std::string sum = p.binary("add", hash, step, {1}, "int32");
    const std::string code = p.binary("mod", sum, p.scalar(kNeuProgramCodebook, "int32"), {1}, "int32");
    const std::string speech =
        p.binary("add", code, p.scalar(static_cast<double>(script.speech0), "int32"), {1}, "int32");
    // A negative index also counts as scripted here, so a caller that can produce one has to mask
    // the result, as the decode program does with its own select.
    const std::string scripted =
        p.binary("less", index, p.scalar(static_cast<double>(script.codeCount), "int32"), {1}, "bool");
    return p.select(scripted, speech, p.scalar(static_cast<double>(script.endToken), "int32"), {1}, "int32");
}

// A [layers, 1, 1, k] fp32 stamp padded with zeros to the caches' [28, 4, 2048, 128].
std::string paddedCache(ProgramBuilder& p, const std::string& stamp, int64_t width, const std::string& name) {
    // The pad list holds a before and an after amount for each axis. All the before amounts are 0,
    // so the stamp stays at row 0, column 0 of its layer; a stamp of width 4 gets 124 zeros after
    // it on the last axis.
    const Dims& d = kNeuProgramCacheDims;
    return p.named(name, d, "pad",
                   {{"constant_val", arg(p.scalar(0, "fp32"))},
                    {"mode", arg(p.text("constant"))},
                    {"pad", arg(p.ints({0, 0, 0, static_cast<double>(d[1] - 1), 0, static_cast<double>(d[2] - 1), 0,
                                        static_cast<double>(d[3] - width)}))},
                    {"x", arg(stamp)}},
                   "fp32");
}

// A start of 1 gives 1 to 28 and a start of 100 gives 100 to 127, all exact in fp16, which the
// decode program's equality test relies on.
std::string layerColumn(ProgramBuilder& p, double first) {
    std::vector<double> values;
    for (int64_t i = 0; i < kNeuProgramLayers; ++i) values.push_back(first + static_cast<double>(i));
    return p.constant("layer_stamps", tensorLiteral("fp32", {kNeuProgramLayers, 1, 1, 1}, std::move(values)));
}

// Writing a state yields no value, so the result list is emptied and the statement is named after
// the state instead. Statements keep the order in which they are pushed, so reads that must see
// the old content have to be pushed earlier.
void writeStatement(ProgramBuilder& p, const std::string& state, const std::string& data) {
    MilStatement write = opStatement("", {}, "write_state", {{"data", arg(data)}, {"input", arg(state)}});
    write.results.clear();
    write.name = "write_" + state;
    p.push(std::move(write));
}

std::string stateName(const char* prefix, int64_t layer) { return prefix + std::to_string(layer); }

}  // namespace

// For ids 5 and 7 with a length of 2 the hash is 1·5 + 2·7 = 19, so the logits peak at speech0 +
// 19.
void writeNeuTtsPrefillProgram(const std::filesystem::path& bundle, const NeuTtsProgramScript& script) {
    checkScript(script);
    ProgramBundleWriter writer;
    MilFunction& f = writer.function("main", "ios17");
    f.parameters = {{"input_ids", tensorType("int32", {1, kNeuProgramWindow})},
                    {"input_len", tensorType("int32", {1})}};
    std::mt19937 unused;
    ProgramBuilder p(f, unused, ProgramWeightPrecision::fp16, 1, false);

    // h = Σ (i + 1) · id_i mod 65536 over the first P ids; each term is reduced before the sum, so
    // that 768 of them stay within 32 bits.
    const std::string length = p.clamped("input_len", kNeuProgramWindow);
    const Dims row{1, kNeuProgramWindow};
    const std::string inside = p.binary("less", p.counting(row), length, row, "bool");
    const std::string modulus = p.scalar(kNeuProgramCodebook, "int32");
    // Reducing the ids first bounds each product by 65535 · 768 = 50330880, which int32 holds.
    const std::string ids = p.binary("mod", "input_ids", modulus, row, "int32");
    const std::string weighted = p.binary("mul", ids, p.counting(row, 1, 1), row, "int32");
    const std::string terms = p.binary("mod", weighted, modulus, row, "int32");
    const std::string counted = p.select(inside, terms, p.scalar(0, "int32"), row, "int32");
    // Dropping the summed axis leaves shape [1], the shape scriptPeak expects of its hash.
    const std::string sum =
        p.op("sum", {1}, "reduce_sum",
             {{"axes", arg(p.ints({1}))}, {"keep_dims", literalArg(scalarLiteral("bool", 0))}, {"x", arg(counted)}},
             "int32");
    const std::string hash = p.binary("mod", sum, modulus, {1}, "int32");
    // The prefill answers with index 0; the decode program therefore starts at index 1.
    peakLogits(p, scriptPeak(p, hash, p.ints({0}), script), script, "logits_last");

    // Block i opens with i + 1, P, h div 256 and h mod 256.
    const std::string high = p.binary("floor_div", hash, p.scalar(256, "int32"), {1}, "int32");
    // The hash is split because the decode states are fp16, where whole numbers are exact only up
    // to 2048. Both digits stay below 256 and the length is at most 768, so all three survive;
    // 60000 becomes 234 and 96.
    const std::string low = p.binary("mod", hash, p.scalar(256, "int32"), {1}, "int32");
    const std::string digits = p.cast(p.concat({length, high, low}, 0, {3}, "int32"), {3}, "fp32");
    const std::string zeros =
        p.constant("zeros", tensorLiteral("fp32", {kNeuProgramLayers, 1, 1, 3},
                                          std::vector<double>(static_cast<size_t>(kNeuProgramLayers * 3), 0.0)));
    // Adding to a zero tensor broadcasts the three numbers to all 28 layers.
    const std::string spread =
        p.binary("add", zeros, p.reshape(digits, {1, 1, 1, 3}, "fp32"), {kNeuProgramLayers, 1, 1, 3}, "fp32");
    // The layer stamp takes column 0 and length, high and low digit take columns 1 to 3; the
    // decode program slices by these positions.
    const std::string keyStamp = p.concat({layerColumn(p, 1), spread}, 3, {kNeuProgramLayers, 1, 1, 4}, "fp32");
    paddedCache(p, keyStamp, 4, "kv_k");
    // A stamp of width 1 leaves column 1 at zero, so the decode program's count of marked
    // positions starts from 0.
    paddedCache(p, layerColumn(p, kNeuProgramValueStamp), 1, "kv_v");
    f.outputs = {"logits_last", "kv_k", "kv_v"};
    writer.write(bundle, MilSpelling::v1_3);
}

// The answer depends on cur_len and the states alone. A wrong stamp or a position out of turn is
// not an error in the program but shows up as an early end token.
void writeNeuTtsDecodeProgram(const std::filesystem::path& bundle, const NeuTtsProgramScript& script) {
    checkScript(script);
    ProgramBundleWriter writer;
    // Model states exist from the iOS 18 opset on, hence the newer target than in the other two
    // programs.
    MilFunction& f = writer.function("main", "ios18");
    f.parameters = {{"input_ids", tensorType("int32", {1, 1})}, {"cur_len", tensorType("int32", {1})}};
    for (int64_t layer = 0; layer < kNeuProgramLayers; ++layer)
        for (const char* prefix : {"kv_k_", "kv_v_"})
            f.parameters.push_back({stateName(prefix, layer), MilType{"fp16", kNeuProgramStateDims, true}});
    std::mt19937 unused;
    ProgramBuilder p(f, unused, ProgramWeightPrecision::fp16, 1, false);
    const Dims& s = kNeuProgramStateDims;

    // Every layer's first key and value, beside the stamps the prefill wrote there.
    std::vector<std::string> firsts;
    std::vector<double> stamps;
    std::string firstKeys, firstValues;
    // firsts and stamps grow together, key before value in each layer, so entry n of one is
    // compared with entry n of the other. Layer 2, for instance, must open with 3 and 102.
    for (int64_t layer = 0; layer < kNeuProgramLayers; ++layer)
        for (const char* prefix : {"kv_k_", "kv_v_"}) {
            const bool keys = std::string(prefix) == "kv_k_";
            const std::string state = stateName(prefix, layer);
            const std::string content = p.op("read_" + state, s, "read_state", {{"input", arg(state)}}, "fp16");
            if (layer == 0) (keys ? firstKeys : firstValues) = content;
            firsts.push_back(p.reshape(p.slice(content, {0, 0, 0, 0}, {1, 1, 1, 1}), {1}));
            stamps.push_back(static_cast<double>(keys ? layer + 1 : kNeuProgramValueStamp + layer));
        }
    const auto count = static_cast<int64_t>(firsts.size());
    const std::string expected = p.constant("stamps", tensorLiteral("fp16", {count}, stamps));
    const std::string matches =
        p.cast(p.binary("equal", p.concat(firsts, 0, {count}), expected, {count}, "bool"), {count}, "int32");
    // The minimum of the 0 or 1 matches acts as a logical and: one wrong stamp among the 56 makes
    // it 0. As no stamp is 0, states holding just zeros fail.
    const std::string fewest =
        p.op("fewest", {1}, "reduce_min",
             {{"axes", arg(p.ints({0}))}, {"keep_dims", literalArg(scalarLiteral("bool", 1))}, {"x", arg(matches)}},
             "int32");
    const std::string seeded = p.binary("equal", fewest, p.scalar(1, "int32"), {1}, "bool");

    // P and the hash from layer 0's key stamp; the positions marked so far from column 1 of its values.
    const std::string header = p.cast(p.reshape(p.slice(firstKeys, {0, 0, 0, 1}, {1, 1, 1, 4}), {3}), {3}, "fp32");
    const std::string promptLength = p.cast(p.slice(header, {0}, {1}, "fp32"), {1}, "int32");
    const std::string high = p.cast(p.slice(header, {1}, {2}, "fp32"), {1}, "int32");
    const std::string low = p.cast(p.slice(header, {2}, {3}, "fp32"), {1}, "int32");
    // The digits are joined after the cast to int32, since fp16 could not hold a hash such as
    // 60000 exactly.
    const std::string hash =
        p.binary("add", p.binary("mul", high, p.scalar(256, "int32"), {1}, "int32"), low, {1}, "int32");
    // Marks sit in column 1 because column 0 of row 0 holds the layer's stamp.
    const std::string markColumn =
        p.cast(p.reshape(p.slice(firstValues, {0, 0, 0, 1}, {1, 1, s[2], 2}), {s[2]}), {s[2]}, "fp32");
    // Each mark is 1, so the sum counts distinct positions; marking the same one twice does not
    // raise it.
    const std::string marked = p.cast(
        p.op("marked", {1}, "reduce_sum",
             {{"axes", arg(p.ints({0}))}, {"keep_dims", literalArg(scalarLiteral("bool", 1))}, {"x", arg(markColumn)}},
             "fp32"),
        {1}, "int32");

    // The clamp keeps the write below within the 2048 rows, while the turn check uses cur_len as
    // given.
    const std::string position = p.clamped("cur_len", s[2] - 1);
    const std::string awaited = p.binary("add", promptLength, marked, {1}, "int32");
    // With P = 10 and no marks, cur_len 10 is awaited and gives index 1. Repeating 10 then fails,
    // because 11 is awaited by now.
    const std::string inStep = p.binary("equal", "cur_len", awaited, {1}, "bool");
    const std::string valid = p.binary("logical_and", inStep, seeded, {1}, "bool");
    const std::string index =
        p.binary("add", p.binary("sub", position, promptLength, {1}, "int32"), p.scalar(1, "int32"), {1}, "int32");
    const std::string peak = p.select(valid, scriptPeak(p, hash, index, script),
                                      p.scalar(static_cast<double>(script.endToken), "int32"), {1}, "int32");
    peakLogits(p, peak, script, "logits");

    // The position is written into the value cache as a real decoder writes its key and value there.
    const std::string begin = p.concat({p.ints({0, 0}), position, p.ints({1})}, 0, {4}, "int32");
    // For position 12 the slice runs from [0, 0, 12, 1] to [1, 1, 13, 2], a single element.
    const std::string end = p.binary("add", begin, p.ints({1, 1, 1, 1}), {4}, "int32");
    const std::string mark = p.constant("mark", tensorLiteral("fp16", {1, 1, 1, 1}, {1.0}));
    const std::string updated =
        p.op("marked_values", s, "slice_update",
             {{"begin", arg(begin)}, {"end", arg(end)}, {"update", arg(mark)}, {"x", arg(firstValues)}});
    // The sum above reads the state before this write, so a call does not count its own mark. The
    // mark is written even when the answer was the end token.
    writeStatement(p, "kv_v_0", updated);
    f.outputs = {"logits"};
    writer.write(bundle, MilSpelling::v1_3);
}

void writeNeuTtsCodecProgram(const std::filesystem::path& bundle) {
    ProgramBundleWriter writer;
    MilFunction& f = writer.function("main", "ios17");
    f.parameters = {{"codes", tensorType("int32", {1, -1})}};
    // The type leaves the code count open as -1; this metadata supplies its bounds and the default
    // of one code.
    writer.inputMetadata["codes"] = {
        .shape = {1, 1}, .enumeratedShapes = {}, .shapeRange = {{1, 1}, {1, kNeuProgramMaxCodes}}};
    std::mt19937 unused;
    ProgramBuilder p(f, unused, ProgramWeightPrecision::fp16, 1, false);
    const std::string values = p.cast("codes", {1, -1}, "fp32");
    // Codes 0 to 65535 map to values from 0 to just below 1; 32768 gives 0.5.
    const std::string scaled =
        p.binary("mul", values, p.scalar(1.0 / static_cast<double>(kNeuProgramCodebook), "fp32"), {1, -1}, "fp32");
    // The extra last axis makes the tiling repeat each code in place. Tiling [1, n] directly would
    // repeat the whole sequence, giving a b a b instead of a a b b.
    const std::string column =
        p.op("column", {1, -1, 1}, "reshape", {{"shape", arg(p.ints({1, -1, 1}))}, {"x", arg(scaled)}}, "fp32");
    const std::string hops = p.op("hops", {1, -1, kNeuProgramHop}, "tile",
                                  {{"reps", arg(p.ints({1, 1, kNeuProgramHop}))}, {"x", arg(column)}}, "fp32");
    // Flattening keeps the 480 samples of a code adjacent, so two codes give 960 samples.
    p.named("audio", {1, -1}, "reshape", {{"shape", arg(p.ints({1, -1}))}, {"x", arg(hops)}}, "fp32");
    f.outputs = {"audio"};
    writer.write(bundle, MilSpelling::v1_3);
}

// Prefill and decode must share one script, or their codes and end would not line up. An invalid
// script throws before the first bundle is written. The 768 and 2048 in the folder names repeat
// the window and context constants, so they change together.
void writeNeuTtsPrograms(const std::filesystem::path& repoDir, const NeuTtsProgramScript& script) {
    writeNeuTtsPrefillProgram(repoDir / "LM-Prefill-T768-M2048-fp16.mlmodelc", script);
    writeNeuTtsDecodeProgram(repoDir / "LM-Decode-M2048-fp16-stateful.mlmodelc", script);
    writeNeuTtsCodecProgram(repoDir / "NeuCodec-Decoder-fp16.mlmodelc");
}

}  // namespace programkit::token_tts
