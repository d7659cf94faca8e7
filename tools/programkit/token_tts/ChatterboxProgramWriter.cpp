/*
 * Builds four ML programs that act out a token-based speech model with integer arithmetic, slices
 * and padding. The prefill graph turns the text ids in its embeddings into a script of tokens and
 * stores that script, behind a short stamp, in the key and value caches. The decode graph reads
 * those caches as states, checks the stamp and looks up the token for the current position. The
 * flow graph lays tokens out as mel frames, and the vocoder graph holds each frame's value over
 * its samples. Prefill and decode must agree on the stamp's length, its order and the digit base,
 * so a change to one needs the same change in the other.
 */
#include "tools/programkit/token_tts/ChatterboxProgramWriter.hpp"

#include "tools/programkit/ProgramBuilder.hpp"
#include "tools/programkit/ProgramBundleWriter.hpp"

#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace programkit::token_tts {
namespace {

constexpr std::int64_t kChatterboxProgramChannels = 80;
constexpr std::int64_t kChatterboxProgramHop = 480;
constexpr std::int64_t kChatterboxProgramHarmonics = 9;
constexpr std::int64_t kChatterboxProgramSpeaker = 192;
// Script tokens are taken modulo this, so they run from 0 to 6560 and cannot collide with the stop
// token 6562.
constexpr std::int64_t kChatterboxProgramSpeechVocab = 6561;
constexpr std::int64_t kChatterboxProgramStop = 6562;
constexpr std::int64_t kChatterboxProgramWrong = 6560;
constexpr double kChatterboxProgramPeak = 20.0;
// The caches are fp16, which holds every integer exactly only up to 2048. Splitting a token keeps
// both parts below 1024 for the tokens used here: 6562 is stored as 6 and 418, since 6 × 1024 +
// 418 = 6562.
constexpr std::int64_t kChatterboxProgramDigit = 1024;
constexpr std::int64_t kChatterboxProgramAlignHeads = 3;
constexpr std::int64_t kChatterboxProgramAlignWidth = 1024;
constexpr std::int64_t kChatterboxProgramStampValues = 4;  // i + 1, P, C, L

using Dims = ProgramBuilder::Dims;

// A constant of `dims` filled with one value. The element count is taken before `dims` is moved
// into the literal.
std::string chatterboxInts(ProgramBuilder& p, const std::string& stem, Dims dims, double value) {
    int64_t n = 1;
    for (const int64_t d : dims) n *= d;
    return p.constant(stem,
                      tensorLiteral("int32", std::move(dims), std::vector<double>(static_cast<size_t>(n), value)));
}

// Row 0 `peak` at `token` (int32 [1]), every other value 0: [rows, width].
std::string chatterboxLogits(ProgramBuilder& p, const std::string& token, const ChatterboxProgramShape& shape) {
    // The output must be called "logits" whichever operation comes last: with one row that is the
    // one-hot itself, otherwise it stays unnamed and the pad below, which adds rows − 1 zero rows
    // after it, takes the name.
    const int64_t v = shape.logitsWidth;
    const std::string first =
        p.oneHot(token, v, -1, {1, v}, "fp32", kChatterboxProgramPeak, shape.rows == 1 ? "logits" : "");
    if (shape.rows == 1) return first;
    return p.named("logits", {shape.rows, v}, "pad",
                   {{"constant_val", arg(p.scalar(0, "fp32"))},
                    {"mode", arg(p.text("constant"))},
                    {"pad", arg(p.ints({0, static_cast<double>(shape.rows - 1), 0, 0}))},
                    {"x", arg(first)}},
                   "fp32");
}

std::string chatterboxBinary(ProgramBuilder& p, const char* op, const std::string& x, double y, const Dims& dims) {
    return p.binary(op, x, p.scalar(y, "int32"), dims, "int32");
}

}  // namespace

ChatterboxProgramShape nanoProgramShape() {
    return {.rows = 1,
            .window = 512,
            .hidden = 768,
            .condRows = 34,
            .speechRows = 1,
            .layers = 12,
            .layerElements = 1'179'648,
            .logitsWidth = 6563,
            .align = false};
}

void writeChatterboxPrefillProgram(const std::filesystem::path& bundle, const ChatterboxProgramShape& shape) {
    // n is the number of ids the window can hold after the conditioning, and slots leaves one more
    // place for the stop token. With window 256 and condRows 34, n is 222, slots 223 and width 4 +
    // 2 × 223 = 450.
    const int64_t w = shape.window, c = shape.condRows, n = w - c, slots = n + 1;
    const int64_t width = kChatterboxProgramStampValues + 2 * slots;
    // The pad that fills each cache adds layerElements − width zeros, which must not be negative,
    // and at least one id position is needed for the slices below.
    if (c < 0 || n < 1 || shape.layerElements < width) throw std::invalid_argument("the caches cannot hold a script");
    ProgramBundleWriter writer;
    MilFunction& f = writer.function("main", "ios17");
    f.parameters = {{"inputs_embeds", tensorType("fp32", {shape.rows, w, shape.hidden})},
                    {"input_len", tensorType("int32", {1})}};
    std::mt19937 unused;
    ProgramBuilder p(f, unused, ProgramWeightPrecision::fp16, 1, false);

    // P, and L, the text ids between the conditioning and the start-of-speech rows.
    const std::string length = p.clamped("input_len", w);
    // P counts conditioning, text and start-of-speech rows, so L is what remains, held to at least
    // 0. With 34 conditioning and 2 speech rows, P 46 gives L 10, while P 20 gives −16 and so 0.
    const std::string textEnd = chatterboxBinary(p, "sub", length, static_cast<double>(shape.speechRows + c), {1});
    const std::string textLength = chatterboxBinary(p, "maximum", textEnd, 0, {1});
    // Reads all n positions after the conditioning, since the graph's shapes are fixed; whatever
    // lies past L is dropped when the script is selected.
    const std::string ids =
        p.cast(p.reshape(p.slice("inputs_embeds", {0, c, 0}, {1, w, 1}, "fp32"), {n}, "fp32"), {n}, "int32");
    const std::string tokens = chatterboxBinary(p, "mod", ids, kChatterboxProgramSpeechVocab, {n});

    // A token one above its id where the id equals the token before: with d the step from the id
    // before, a step of 0 flips that, a step of 1 keeps it and any other step clears it (as does
    // the first id), so it is the parity of the zero steps since the last clearing.
    const std::string before =
        p.concat({p.slice(tokens, {0}, {1}, "int32"), p.slice(tokens, {0}, {n - 1}, "int32")}, 0, {n}, "int32");
    // Adding 6561 before the modulo keeps the dividend positive. It also lets 0 after 6560 count
    // as a step of 1, matching the wrap of a raised token.
    const std::string step = chatterboxBinary(
        p, "mod",
        chatterboxBinary(p, "add", p.binary("sub", tokens, before, {n}, "int32"), kChatterboxProgramSpeechVocab, {n}),
        kChatterboxProgramSpeechVocab, {n});
    const std::string index = p.counting({n});
    const std::string first = p.binary("equal", index, p.scalar(0, "int32"), {n}, "bool");
    // The first id is compared with itself and so shows a step of 0, which must not count as a
    // repeat.
    const std::string zeroStep = p.binary("logical_and", p.binary("equal", step, p.scalar(0, "int32"), {n}, "bool"),
                                          p.unary("logical_not", first, {n}, "bool"), {n}, "bool");
    const std::string oneStep = p.binary("equal", step, p.scalar(1, "int32"), {n}, "bool");
    const std::string kept = p.binary("logical_or", zeroStep, oneStep, {n}, "bool");
    const std::string cleared = p.binary("logical_or", first, p.unary("logical_not", kept, {n}, "bool"), {n}, "bool");
    // The running count has to include the position itself, or a repeat would be raised one place
    // late. For ids 5 5 6 9 the steps after the first are 0, 1 and 3, and the counts are 0 1 1 1.
    const std::string zeros = p.cumsum("zero_steps", p.cast(zeroStep, {n}, "int32"), 0, {n}, "int32");
    // Keeps the count at clearing positions only, 0 elsewhere. In the example the first id and the
    // 9 clear, giving 0 0 0 1.
    const std::string atClearing = p.select(cleared, zeros, p.scalar(0, "int32"), {n}, "int32");
    // Row i marks the columns j ≤ i, so reducing over a row sees just the positions up to i. This
    // n × n table replaces a loop: 222 ids make 49,284 entries.
    const std::string upTo =
        p.binary("less_equal", p.reshape(index, {1, n}, "int32"), p.reshape(index, {n, 1}, "int32"), {n, n}, "bool");
    const std::string seen =
        p.select(upTo, p.reshape(atClearing, {1, n}, "int32"), p.scalar(0, "int32"), {n, n}, "int32");
    // The counts never fall, so the largest one seen at a clearing is that of the latest clearing.
    // For the example this gives 0 0 0 1.
    const std::string base = p.reduce("reduce_max", seen, {1}, {n}, "int32");
    // An odd number of repeats since the clearing raises the token. The example gives 0 1 1 0, so
    // 5 5 6 9 is spoken as 5 6 7 9: the 6 is raised too, as the 5 before it already became 6.
    const std::string bumped = chatterboxBinary(p, "mod", p.binary("sub", zeros, base, {n}, "int32"), 2, {n});
    const std::string said =
        chatterboxBinary(p, "mod", p.binary("add", tokens, bumped, {n}, "int32"), kChatterboxProgramSpeechVocab, {n});

    // The script: the tokens of the L ids, the stop token, zeros.
    const std::string slotIndex = p.counting({slots});
    // The added 0 only brings the length to `slots`; L is at most n, so the selection below does
    // not reach it.
    const std::string extended = p.concat({said, p.ints({0})}, 0, {slots}, "int32");
    // With no text, L is 0 and the stop token lands in slot 0, which makes it the peak of the
    // prefill's logits.
    const std::string ending =
        p.select(p.binary("equal", slotIndex, textLength, {slots}, "bool"), p.scalar(kChatterboxProgramStop, "int32"),
                 p.scalar(0, "int32"), {slots}, "int32");
    const std::string script =
        p.select(p.binary("less", slotIndex, textLength, {slots}, "bool"), extended, ending, {slots}, "int32");
    chatterboxLogits(p, p.slice(script, {0}, {1}, "int32"), shape);
    // Every head and row points at column C, the first text position, whatever the input is. The
    // decode moves on from there.
    if (shape.align)
        p.oneHot(chatterboxInts(p, "align_columns", {kChatterboxProgramAlignHeads, shape.rows}, static_cast<double>(c)),
                 kChatterboxProgramAlignWidth, -1,
                 {kChatterboxProgramAlignHeads, shape.rows, kChatterboxProgramAlignWidth}, "fp32", 1.0, "align_attn");

    // Each block: i + 1, P, C, L, the script in base-1024 digits, zeros.
    const std::string high = chatterboxBinary(p, "floor_div", script, kChatterboxProgramDigit, {slots});
    const std::string low = chatterboxBinary(p, "mod", script, kChatterboxProgramDigit, {slots});
    // Flattening the two columns row by row interleaves them as high, low, high, low. Script slot
    // k then sits at 4 + 2k and 5 + 2k of a block, which is where the decode looks.
    const std::string digits = p.reshape(
        p.concat({p.reshape(high, {slots, 1}, "int32"), p.reshape(low, {slots, 1}, "int32")}, 1, {slots, 2}, "int32"),
        {2 * slots}, "int32");
    // One value short of `width`, because the leading i + 1 differs for each block and is joined
    // on after the tile.
    const std::string row =
        p.cast(p.concat({length, p.ints({static_cast<double>(c)}), textLength, digits}, 0, {width - 1}, "int32"),
               {width - 1}, "fp32");
    const std::string rows = p.op("stamp_rows", {shape.layers, width - 1}, "tile",
                                  {{"reps", arg(p.ints({static_cast<double>(shape.layers), 1}))},
                                   {"x", arg(p.reshape(row, {1, width - 1}, "fp32"))}},
                                  "fp32");
    std::vector<double> layerValues;
    for (int64_t i = 0; i < shape.layers; ++i) layerValues.push_back(static_cast<double>(i + 1));
    const std::string layerColumn =
        p.constant("layer_stamps", tensorLiteral("fp32", {shape.layers, 1}, std::move(layerValues)));
    const std::string blocks = p.concat({layerColumn, rows}, 1, {shape.layers, width}, "fp32");
    // Rounded while they are small and padded once: at the shipped sizes each cache is 63 M values.
    p.named("kv_k", {shape.layers, shape.layerElements}, "pad",
            {{"constant_val", arg(p.scalar(0, "fp16"))},
             {"mode", arg(p.text("constant"))},
             {"pad", arg(p.ints({0, 0, 0, static_cast<double>(shape.layerElements - width)}))},
             {"x", arg(p.cast(blocks, {shape.layers, width}, "fp16"))}},
            "fp16");
    // The value cache is a second output with the same content, so the decode can test both kinds
    // of block with one rule.
    p.named("kv_v", {shape.layers, shape.layerElements}, "identity", {{"x", arg("kv_k")}}, "fp16");
    // The names must match the operations above, and "align_attn" is listed only where it was
    // built.
    f.outputs = {"logits"};
    if (shape.align) f.outputs.push_back("align_attn");
    f.outputs.push_back("kv_k");
    f.outputs.push_back("kv_v");
    writer.write(bundle, MilSpelling::v1_3);
}

void writeChatterboxDecodeProgram(const std::filesystem::path& bundle, const ChatterboxProgramShape& shape) {
    const int64_t e = shape.layerElements;
    // Room for the four stamp values and one digit pair, which also keeps the e − 2 bound used
    // below past the stamp.
    if (e < kChatterboxProgramStampValues + 2) throw std::invalid_argument("the caches cannot hold a stamp");
    ProgramBundleWriter writer;
    // States and read_state come with the iOS 18 operation set, so this function cannot use the
    // "ios17" of the others.
    MilFunction& f = writer.function("main", "ios18");
    f.parameters = {{"inputs_embeds", tensorType("fp32", {shape.rows, 1, shape.hidden})},
                    {"cur_len", tensorType("int32", {1})}};
    for (int64_t i = 0; i < shape.layers; ++i)
        for (const char* prefix : {"kv_k_", "kv_v_"})
            f.parameters.push_back({prefix + std::to_string(i), MilType{"fp16", {e}, true}});
    std::mt19937 unused;
    ProgramBuilder p(f, unused, ProgramWeightPrecision::fp16, 1, false);

    // Every block's first two values: i + 1 and P.
    std::vector<std::string> firsts, seconds;
    std::vector<double> layerValues;
    std::string keys;
    for (int64_t i = 0; i < shape.layers; ++i)
        for (const char* prefix : {"kv_k_", "kv_v_"}) {
            const std::string state = prefix + std::to_string(i);
            // The states are only read and nothing is written back, so the script stays in place
            // and a position can be asked for again.
            const std::string content = p.op("read_" + state, {e}, "read_state", {{"input", arg(state)}}, "fp16");
            // The first state read is "kv_k_0", and the header and script are taken from it alone.
            // At least one layer is needed for `keys` to name anything.
            if (keys.empty()) keys = content;
            firsts.push_back(p.slice(content, {0}, {1}));
            seconds.push_back(p.slice(content, {1}, {2}));
            // Added once for each state, so the expected stamps run 1, 1, 2, 2 and so on, in the
            // same order as `firsts`.
            layerValues.push_back(static_cast<double>(i + 1));
        }
    const auto blocks = static_cast<int64_t>(firsts.size());
    // P, C and L come back exactly as long as they are at most 2048, the range in which fp16 keeps
    // every integer.
    const std::string header =
        p.cast(p.cast(p.slice(keys, {0}, {kChatterboxProgramStampValues}), {kChatterboxProgramStampValues}, "fp32"),
               {kChatterboxProgramStampValues}, "int32");
    const std::string length = p.slice(header, {1}, {2}, "int32");
    const std::string condRows = p.slice(header, {2}, {3}, "int32");
    const std::string textLength = p.slice(header, {3}, {4}, "int32");
    // The least of the flags is 1 only when every one is set. Keeping the reduced axis leaves
    // shape [1], which the later logical operations work on.
    const auto all = [&](const std::string& flags, int64_t count) {
        const std::string least = p.op("least", {1}, "reduce_min",
                                       {{"axes", arg(p.ints({0}))},
                                        {"keep_dims", literalArg(scalarLiteral("bool", 1))},
                                        {"x", arg(p.cast(flags, {count}, "int32"))}},
                                       "int32");
        return p.binary("equal", least, p.scalar(1, "int32"), {1}, "bool");
    };
    const std::string layersStamped =
        all(p.binary("equal", p.concat(firsts, 0, {blocks}),
                     p.constant("layer_stamps", tensorLiteral("fp16", {blocks}, layerValues)), {blocks}, "bool"),
            blocks);
    // Every block must carry the same P as the first key block, so caches mixed from prefills of
    // different lengths are told apart.
    const std::string lengthsStamped =
        all(p.binary("equal", p.cast(p.cast(p.concat(seconds, 0, {blocks}), {blocks}, "fp32"), {blocks}, "int32"),
                     length, {blocks}, "bool"),
            blocks);
    // The stamp, L digit pairs and the stop token's pair must fit into the block: 4 + 2L + 2 ≤ e,
    // written as 2L ≤ e − 6.
    const std::string fits =
        p.binary("less_equal", chatterboxBinary(p, "mul", textLength, 2, {1}),
                 p.scalar(static_cast<double>(e - kChatterboxProgramStampValues - 2), "int32"), {1}, "bool");
    std::string stamped = p.binary("logical_and", layersStamped, lengthsStamped, {1}, "bool");
    stamped = p.binary("logical_and", stamped, fits, {1}, "bool");
    // A cache whose P is 0 does not count as stamped.
    stamped =
        p.binary("logical_and", stamped, p.binary("greater", length, p.scalar(0, "int32"), {1}, "bool"), {1}, "bool");
    // L must be above 0 as well, which keeps L − 1 a valid text offset for the alignment. After a
    // prefill without text, every decode therefore gives the unstamped answer.
    stamped = p.binary("logical_and", stamped, p.binary("greater", textLength, p.scalar(0, "int32"), {1}, "bool"), {1},
                       "bool");

    // The script's token for this position, read back from the first key block.
    const std::string position = p.clamped("cur_len", e);
    // The prefill has already given script[0], so the first decode, at cur_len = P, asks for
    // script[1].
    const std::string index = chatterboxBinary(p, "add", p.binary("sub", position, length, {1}, "int32"), 1, {1});
    // A negative index means a position before the script and is answered like a missing stamp.
    const std::string valid = p.binary(
        "logical_and", stamped, p.binary("greater_equal", index, p.scalar(0, "int32"), {1}, "bool"), {1}, "bool");
    // Index L is still read from the cache, where the stop token stands; beyond it the constant
    // below takes over.
    const std::string within = p.binary("less_equal", index, textLength, {1}, "bool");
    // The gather runs even when its result is thrown away, so its index is held to the script
    // instead of relying on the later selections.
    const std::string held =
        p.binary("minimum", p.binary("maximum", index, p.scalar(0, "int32"), {1}, "int32"), textLength, {1}, "int32");
    // Index 3 gives 4 + 2 × 3 = 10, and the pair 10, 11. The cap at e − 2 keeps the second digit
    // inside the block when an unstamped cache yields a large L.
    const std::string at = p.binary(
        "minimum",
        chatterboxBinary(p, "add", chatterboxBinary(p, "mul", held, 2, {1}), kChatterboxProgramStampValues, {1}),
        p.scalar(static_cast<double>(e - 2), "int32"), {1}, "int32");
    const std::string pair = p.concat({at, chatterboxBinary(p, "add", at, 1, {1})}, 0, {2}, "int32");
    const std::string digits = p.cast(p.cast(p.gather(keys, pair, 0, {2}, "fp16"), {2}, "fp32"), {2}, "int32");
    // Undoes the prefill's split: digits 6 and 418 give 6562.
    const std::string scripted =
        p.binary("add", chatterboxBinary(p, "mul", p.slice(digits, {0}, {1}, "int32"), kChatterboxProgramDigit, {1}),
                 p.slice(digits, {1}, {2}, "int32"), {1}, "int32");
    const std::string spoken = p.select(within, scripted, p.scalar(kChatterboxProgramStop, "int32"), {1}, "int32");
    // Applied after the end-of-script selection, so a failed check wins even where the index lies
    // past the script.
    const std::string token = p.select(valid, spoken, p.scalar(kChatterboxProgramWrong, "int32"), {1}, "int32");
    chatterboxLogits(p, token, shape);
    if (shape.align) {
        // The stop token has no text position of its own, so it and everything after it stay on
        // the last one. With C 34 and L 10, index 3 points at column 37 and index 12 at 43.
        const std::string last = chatterboxBinary(p, "sub", textLength, 1, {1});
        const std::string column =
            p.select(valid, p.binary("add", condRows, p.binary("minimum", index, last, {1}, "int32"), {1}, "int32"),
                     p.scalar(0, "int32"), {1}, "int32");
        // Adding the single column to three zeros broadcasts it, so all heads point at the same
        // position.
        const std::string columns = p.binary("add", chatterboxInts(p, "align_heads", {kChatterboxProgramAlignHeads}, 0),
                                             column, {kChatterboxProgramAlignHeads}, "int32");
        p.oneHot(columns, kChatterboxProgramAlignWidth, -1,
                 {kChatterboxProgramAlignHeads, kChatterboxProgramAlignWidth}, "fp32", 1.0, "align_attn");
    }
    f.outputs = {"logits"};
    if (shape.align) f.outputs.push_back("align_attn");
    writer.write(bundle, MilSpelling::v1_3);
}

void writeChatterboxFlowProgram(const std::filesystem::path& bundle, std::int64_t tokenSlots, std::int64_t frames) {
    // With fewer frames the pad of frames − 2 · tokenSlots below would be negative.
    if (tokenSlots < 1 || frames < 2 * tokenSlots) throw std::invalid_argument("the flow needs two frames a token");
    const std::int64_t m = frames, c = kChatterboxProgramChannels;
    ProgramBundleWriter writer;
    MilFunction& f = writer.function("main", "ios17");
    f.parameters = {{"tokens", tensorType("int32", {1, tokenSlots})},
                    {"token_len", tensorType("int32", {1})},
                    {"prompt_len", tensorType("int32", {1})},
                    {"prompt_feat", tensorType("fp32", {1, m, c})},
                    {"embedding", tensorType("fp32", {1, kChatterboxProgramSpeaker})},
                    {"z", tensorType("fp32", {1, c, m})}};
    std::mt19937 unused;
    ProgramBuilder p(f, unused, ProgramWeightPrecision::fp16, 1, false);
    // Each token held for two frames, the frames of tokens past T silent, the frames past 2N too.
    const std::string column = p.reshape(p.cast("tokens", {1, tokenSlots}, "fp32"), {tokenSlots, 1}, "fp32");
    // Each row holds one token twice, so flattening gives t0 t0 t1 t1, the frame order wanted.
    const std::string doubled =
        p.op("doubled", {tokenSlots, 2}, "tile", {{"reps", arg(p.ints({1, 2}))}, {"x", arg(column)}}, "fp32");
    const std::string spoken = p.op("spoken", {1, m}, "pad",
                                    {{"constant_val", arg(p.scalar(0, "fp32"))},
                                     {"mode", arg(p.text("constant"))},
                                     {"pad", arg(p.ints({0, 0, 0, static_cast<double>(m - 2 * tokenSlots)}))},
                                     {"x", arg(p.reshape(doubled, {1, 2 * tokenSlots}, "fp32"))}},
                                    "fp32");
    const std::string count = p.clamped("token_len", tokenSlots);
    // Frames 0 and 1 belong to token 0, frames 2 and 3 to token 1. With a token_len of 3, frames 0
    // to 5 keep their value and the rest become 0, whatever the token slots past the length
    // contain.
    const std::string tokenOfFrame = p.binary("floor_div", p.counting({1, m}), p.scalar(2, "int32"), {1, m}, "int32");
    const std::string sounding = p.binary("less", tokenOfFrame, count, {1, m}, "bool");
    const std::string first = p.select(sounding, spoken, p.scalar(0, "fp32"), {1, m}, "fp32");
    const std::string second = p.reshape(p.slice("z", {0, 0, 0}, {1, 1, m}, "fp32"), {1, m}, "fp32");
    const std::string two = p.reshape(p.concat({first, second}, 0, {2, m}, "fp32"), {1, 2, m}, "fp32");
    // Appends the other 78 channels as zeros after the two built above; the frame axis is left as
    // it is.
    p.named("mel", {1, c, m}, "pad",
            {{"constant_val", arg(p.scalar(0, "fp32"))},
             {"mode", arg(p.text("constant"))},
             {"pad", arg(p.ints({0, 0, 0, static_cast<double>(c - 2), 0, 0}))},
             {"x", arg(two)}},
            "fp32");
    f.outputs = {"mel"};
    writer.write(bundle, MilSpelling::v1_3);
}

void writeChatterboxVocoderProgram(const std::filesystem::path& bundle, std::int64_t frames) {
    if (frames < 1) throw std::invalid_argument("the vocoder needs a frame");
    // The sample count is fixed when the program is written, so a bundle serves one frame count
    // only.
    const std::int64_t m = frames, samples = kChatterboxProgramHop * frames;
    ProgramBundleWriter writer;
    MilFunction& f = writer.function("main", "ios17");
    f.parameters = {{"mel", tensorType("fp32", {1, kChatterboxProgramChannels, m})},
                    {"phase_vec", tensorType("fp32", {1, kChatterboxProgramHarmonics, 1})},
                    {"noise", tensorType("fp32", {1, kChatterboxProgramHarmonics, samples})}};
    std::mt19937 unused;
    ProgramBuilder p(f, unused, ProgramWeightPrecision::fp16, 1, false);
    const std::string first = p.reshape(p.slice("mel", {0, 0, 0}, {1, 1, m}, "fp32"), {m, 1}, "fp32");
    // Each frame becomes a row of 480 equal values, and flattening the rows keeps them in time
    // order: sample 1000 comes from frame 2, as 1000 ÷ 480 rounds down to 2.
    const std::string held =
        p.op("held", {m, kChatterboxProgramHop}, "tile",
             {{"reps", arg(p.ints({1, static_cast<double>(kChatterboxProgramHop)}))}, {"x", arg(first)}}, "fp32");
    p.named("audio", {1, samples}, "reshape",
            {{"shape", arg(p.ints({1, static_cast<double>(samples)}))}, {"x", arg(held)}}, "fp32");
    f.outputs = {"audio"};
    writer.write(bundle, MilSpelling::v1_3);
}

}  // namespace programkit::token_tts
