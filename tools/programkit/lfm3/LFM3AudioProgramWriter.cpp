/*
 * Builds the model folder's program bundles out of plain arithmetic instead of learned weights, so
 * that what each one puts out can be predicted from its input. Encoder rows carry a code for the
 * loudest mel band; stage 0 turns runs of equal codes into tokens, keeps its counts in the "count"
 * state and writes the next token into "h", stage 1 passes "h" through, and the head turns it into
 * top-k scores. For speech, depth_in and depth_pass replay a script of codes by the frame count in
 * "h", and the codec maps codebook 0's code to a latent that the codec head sounds as a tone. The
 * programs also check what their caller feeds them, and answer a wrong slot, rotation or depth row
 * with an error token or code. Larger integers cross between programs as two base-1024 digits,
 * because fp16 holds whole numbers exactly only up to 2048.
 */
#include "tools/programkit/lfm3/LFM3AudioProgramWriter.hpp"

#include "tools/programkit/ProgramBuilder.hpp"
#include "tools/programkit/ProgramBundleWriter.hpp"

#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace programkit::lfm3 {
namespace {

using Dims = ProgramBuilder::Dims;

const std::string f32 = "fp32";
const std::string f16 = "fp16";
const std::string i32 = "int32";

// These sizes must agree with the pack document from modelFolderPack: hidden_size 2048, cache_len
// 4160 and head_dim 64, and further down top-k of 31 chunks of 4096 with k 4.
constexpr int64_t kHidden = 2048;
constexpr int64_t kBands = 128;
constexpr int64_t kSpan = 4160;
constexpr int64_t kHeadDim = 64;
// 516 values, of which the first nine are counters, leaving 507 places for heard tokens.
constexpr int64_t kStateValues = 4 + 512;
// g, heard, last code, frames fed back, the slot as two digits, the padding rows, whether audio
// has ended, the text tokens fed back since; then the heard tokens.
constexpr int64_t kStateCodesFrom = 9;
// 31 chunks of 4096 cover ids up to 126,975, enough for folderVocab's 125,040.
constexpr int64_t kChunks = 31;
constexpr int64_t kPerChunk = 4;
constexpr int64_t kChunkSize = 4096;
// A row whose loudest band averages at or below this level counts as silence, code 0.
constexpr double kSilentMean = -1.5;
// Low enough to lose against any other score written here, yet still finite in fp16, whose lowest
// value is -65504.
constexpr double kBlocked = -60000;
// Must equal the column writeSpeechAssets gives codebook 0, 32 + 3 × 0; the code's two digits
// follow at 33 and 34.
constexpr int64_t kFrameMarker = 32;  // codebook 0's mark in a fed-back frame
// Values 13 to 17 of "h" form one block: frames fed back (13, 14), text tokens fed back (15, 16)
// and whether the audio has ended (17). The head and depth_in read it by these offsets.
constexpr int64_t kFramesAt = 13;     // where "h" carries the frames fed back, as two digits
constexpr int64_t kCodebooks = 12;
constexpr int64_t kDepthWidth = 1024;
constexpr int64_t kCodes = 2017;
constexpr int64_t kEndCode = 2016;
constexpr int64_t kLatents = 512;
// Must equal the column writeSpeechAssets passes for the depth tables; values 0 to 2 of the slot
// belong to depth_in's frame digits and codebook.
constexpr int64_t kDepthMarker = 4;  // where a depth-table row's marks begin in a slot
// A code inside the 2017 possible ones, so it comes through the logits like any other and shows up
// in the decoded frame; a script that used 1999 itself could not be told from a failed check.
constexpr int64_t kWrongCode = 1999;
constexpr int64_t kErrorToken = 999;  // "<ERR>"

// One function's statements under fresh names; the programs draw no weights.
struct LfmProgram {
    explicit LfmProgram(MilFunction& f) : p(f, unused, ProgramWeightPrecision::fp16, 1, false) {}
    // Declared before `p`, since members are constructed in the order of their declaration and `p`
    // is handed this generator.
    std::mt19937 unused;
    ProgramBuilder p;

    std::string number(double v) { return p.scalar(v, f32); }
    std::string binary(const std::string& op, const std::string& x, const std::string& y, Dims dims,
                       const std::string& dtype = f32) {
        return p.binary(op, x, y, std::move(dims), dtype);
    }
    std::string compare(const std::string& op, const std::string& x, const std::string& y, Dims dims) {
        // "bool" is the type of the result; the operands stay fp32 or whatever they were.
        return p.binary(op, x, y, std::move(dims), "bool");
    }
    std::string both(const std::string& x, const std::string& y, Dims dims) {
        return p.binary("logical_and", x, y, std::move(dims), "bool");
    }
    // A column [n, 1] of `x` [n, width].
    std::string column(const std::string& x, int64_t n, int64_t at) { return p.slice(x, {0, at}, {n, at + 1}, f32); }
    // (value ÷ 1024, value mod 1024) of an integral fp32 value, as the kit writes two digits.
    std::pair<std::string, std::string> digits(const std::string& value, Dims dims) {
        // Example: 125031 gives 122 and 103, as 122 × 1024 = 124928. Both digits are exact in
        // fp16, while 125031 itself is beyond its range.
        const std::string high = p.unary("floor", binary("real_div", value, number(1024), dims), dims, f32);
        return {high, binary("sub", value, binary("mul", high, number(1024), dims), dims)};
    }
    std::string fromDigits(const std::string& high, const std::string& low, Dims dims) {
        // Run this on values already cast to fp32; in fp16 the product would lose the exactness
        // the two digits preserve.
        return binary("add", binary("mul", high, number(1024), dims), low, dims);
    }
    // `x` + 1 in fp16, named.
    void plusOne(const std::string& name, const std::string& x, Dims dims) {
        // Used on caches, this makes the cache itself a counter of calls: zeros after a reset,
        // then 1, 2 and so on, provided the caller feeds each output back as the next input. In
        // fp16 the count is exact up to 2048.
        p.named(name, std::move(dims), "add", {{"x", arg(x)}, {"y", arg(p.scalar(1, f16))}}, f16);
    }
    // `x` of `dims` with its last axis padded by zeros to `width`.
    std::string widened(const std::string& x, int64_t rows, int64_t from, int64_t width) {
        // The pad amounts are (before, after) pairs for each axis, so only the end of the last
        // axis grows. `from` must be the current width of `x`, or the declared result shape will
        // not match.
        return p.op("pad", {rows, width}, "pad",
                    {{"constant_val", literalArg(scalarLiteral(f32, 0))},
                     {"mode", arg(p.text("constant"))},
                     {"pad", arg(p.ints({0, 0, 0, static_cast<double>(width - from)}))},
                     {"x", arg(x)}},
                    f32);
    }
    // A [rows, 1] column of the [1] value `x`.
    std::string repeated(const std::string& x, int64_t rows, const std::string& dtype = f32) {
        return p.op("tile", {rows, 1}, "tile",
                    {{"reps", arg(p.ints({static_cast<double>(rows), 1}))}, {"x", arg(p.reshape(x, {1, 1}, dtype))}},
                    dtype);
    }
};

// Writes the encoder function for calls of `n` rows. Each output row is 1, the row's index, its
// code, the calls since reset (these three as two digits each), then 1 again and zeros up to 2048.
// The 1 at value 7 is what separates an audio row from a text row of the embedding table, which
// has its 1 at value 0 alone.
void encoderFunction(ProgramBundleWriter& writer, int64_t n) {
    MilFunction& f = writer.function("n" + std::to_string(n), "ios18");
    // Eight mel frames per row, after eight frames of left context; 12 rows take 104 columns.
    const int64_t columns = 8 + 8 * n;
    f.parameters = {{"mel", tensorType(f16, {1, kBands, columns})}, {"m1", tensorType(f16, {1, 4 * n + 4})},
                    {"m2", tensorType(f16, {1, 2 * n + 2})},        {"mask", tensorType(f16, {1, 1, n, n + 31})},
                    {"conv", tensorType(f16, encoderConvShape)},    {"k", tensorType(f16, encoderCacheShape)},
                    {"v", tensorType(f16, encoderCacheShape)}};
    LfmProgram g(f);
    ProgramBuilder& p = g.p;
    const Dims rows{n};

    // Each row's mean per band over its 8 new frames, the loudest band and its level.
    const std::string mel = p.cast("mel", {1, kBands, columns}, f32);
    // Skips the eight context columns, so a row's mean covers just its own frames. The reshape
    // splits the remaining 8n columns into n groups of 8 without moving data, as time is the last
    // axis.
    const std::string fresh = p.reshape(p.slice(mel, {0, 0, 8}, {1, kBands, columns}, f32), {kBands, n, 8}, f32);
    const std::string means = p.reduce("reduce_mean", fresh, {2}, {kBands, n}, f32);
    const std::string level = p.reduce("reduce_max", means, {0}, rows, f32);
    const std::string band = p.cast(p.argMax(means, 0, rows), rows, f32);
    // Band b becomes code b + 1, which keeps 0 free for silence: a tone in band 80 gives 81. This
    // is the code toneScript's callers expect.
    const std::string code = p.select(g.compare("greater", level, g.number(kSilentMean), rows),
                                      g.binary("add", band, g.number(1), rows), g.number(0), rows, f32);

    // Calls since reset, as the caches count them.
    const std::string calls =
        p.reshape(p.slice(p.cast("conv", encoderConvShape, f32), {0, 0, 0}, {1, 1, 1}, f32), {1}, f32);
    // Rows since reset: calls × n + i. The second call of 12 rows numbers them 12 to 23. The count
    // assumes that all calls since the reset used this same n, since the cache counts calls and
    // not rows.
    const std::string index = g.binary(
        "add", g.binary("mul", calls, g.number(static_cast<double>(n)), {1}),
        p.op("rows", rows, "range_1d",
             {{"end", arg(g.number(static_cast<double>(n)))}, {"start", arg(g.number(0))}, {"step", arg(g.number(1))}},
             f32),
        rows);
    const auto [indexHigh, indexLow] = g.digits(index, rows);
    const auto [codeHigh, codeLow] = g.digits(code, rows);
    const auto [callsHigh, callsLow] = g.digits(calls, {1});
    const std::string one = p.constant("ones", tensorLiteral(f32, {n, 1}, std::vector<double>(size_t(n), 1.0)));
    // The order fixes the columns listeningStage reads: the code at 3 and 4, the two ones at 0 and
    // 7.
    std::vector<std::string> values{one,
                                    p.reshape(indexHigh, {n, 1}, f32),
                                    p.reshape(indexLow, {n, 1}, f32),
                                    p.reshape(codeHigh, {n, 1}, f32),
                                    p.reshape(codeLow, {n, 1}, f32),
                                    g.repeated(callsHigh, n),
                                    g.repeated(callsLow, n),
                                    one};
    const std::string row = g.widened(p.concat(values, 1, {n, 8}, f32), n, 8, kHidden);
    p.cast(p.reshape(row, {1, n, kHidden}, f32), {1, n, kHidden}, f16, "emb");
    g.plusOne("conv_out", "conv", encoderConvShape);
    g.plusOne("k_out", "k", encoderCacheShape);
    g.plusOne("v_out", "v", encoderCacheShape);
    f.outputs = {"conv_out", "k_out", "v_out", "emb"};
}

// Stage 0's bookkeeping of the heard tokens, and "h" naming the next.
void listeningStage(LfmProgram& g, int64_t q) {
    // Works in four steps: read the counters, fold this call's rows into them, check where and
    // with what rotation the caller placed the rows, then write the state back and put the answer
    // into "h". Calls depend on one another through the state, so they must arrive in sequence
    // order on one state.
    ProgramBuilder& p = g.p;
    const Dims rows{q};
    // Read once, before the write further down; all the "Before" values come from this snapshot. A
    // zeroed state is a valid start: nothing heard, slot 0, no padding.
    const std::string state =
        p.reshape(p.cast(p.op("count_now", {1, kStateValues}, "read_state", {{"input", arg("count")}}, f16),
                         {1, kStateValues}, f32),
                  {kStateValues}, f32);
    const std::string fed = p.slice(state, {0}, {1}, f32);
    const std::string heard = p.slice(state, {1}, {2}, f32);
    const std::string last = p.slice(state, {2}, {3}, f32);
    const std::string framesBefore = p.slice(state, {3}, {4}, f32);
    const std::string slotBefore = g.fromDigits(p.slice(state, {4}, {5}, f32), p.slice(state, {5}, {6}, f32), {1});
    const std::string paddingBefore = p.slice(state, {6}, {7}, f32);
    const std::string endedBefore = p.slice(state, {7}, {8}, f32);
    const std::string textsBefore = p.slice(state, {8}, {9}, f32);
    const std::string tokens = p.slice(state, {kStateCodesFrom}, {kStateValues}, f32);
    constexpr int64_t slots = kStateValues - kStateCodesFrom;

    // Audio rows carry 1.0 at values 0 and 7 and their code at 3 and 4; others code 0.
    const std::string x = p.reshape(p.cast("x", {1, q, kHidden}, f32), {q, kHidden}, f32);
    // Text and audio rows are marked. Padding rows are zero here, and so are fed-back speech
    // frames, whose marks begin at value 32.
    const std::string marked = g.compare("equal", p.reshape(g.column(x, q, 0), rows, f32), g.number(1), rows);
    const std::string audio =
        g.both(marked, g.compare("equal", p.reshape(g.column(x, q, 7), rows, f32), g.number(1), rows), rows);
    const std::string rowCode =
        g.fromDigits(p.reshape(g.column(x, q, 3), rows, f32), p.reshape(g.column(x, q, 4), rows, f32), rows);
    const std::string code = p.select(audio, rowCode, g.number(0), rows, f32);
    // The code of the latest audio row at or before each row (the last one heard before the call
    // when none): text rows between two chunks of audio do not end a run.
    const std::string counting = p.op(
        "positions", rows, "range_1d",
        {{"end", arg(g.number(static_cast<double>(q + 1)))}, {"start", arg(g.number(1))}, {"step", arg(g.number(1))}},
        f32);
    // Positions count from 1 so that 0 can mean "no audio row". Audio at rows 0 and 2 of four
    // gives 1, 0, 3, 0.
    const std::string audioAt = g.binary("mul", p.cast(audio, rows, f32), counting, rows);
    // Copies the positions into q rows and keeps the lower triangle, so that row i sees rows 0 to
    // i alone. The maximum along each row is then a running maximum: 1, 0, 3, 0 becomes 1, 1, 3,
    // 3.
    const std::string seen = p.op(
        "seen", {q, q}, "band_part",
        {{"lower", literalArg(scalarLiteral(i32, -1))},
         {"upper", literalArg(scalarLiteral(i32, 0))},
         {"x",
          arg(p.op("tiled", {q, q}, "tile",
                   {{"reps", arg(p.ints({static_cast<double>(q), 1}))}, {"x", arg(p.reshape(audioAt, {1, q}, f32))}},
                   f32))}},
        f32);
    const std::string latest = p.cast(p.reduce("reduce_max", seen, {1}, rows, f32), rows, i32);
    // Putting `last` in front makes index 0 the code carried over from the previous call, and the
    // 1-based positions index this call's codes directly.
    const std::string carried = p.gather(p.concat({last, code}, 0, {q + 1}, f32), latest, 0, rows, f32);
    // The carried codes moved one row down, so each row is compared with what was heard before it.
    // With one row the slice would be empty, hence the separate case.
    const std::string before = q > 1 ? p.concat({last, p.slice(carried, {0}, {q - 1}, f32)}, 0, rows, f32) : last;
    // Code 0 starts nothing, but a silent audio row is still carried, so it ends a run: codes 5,
    // 5, 0, 5 after silence start runs at the first and last row. A run that continues across two
    // calls is counted once, thanks to `last`.
    const std::string starts = p.cast(
        g.both(g.compare("not_equal", code, g.number(0), rows), g.compare("not_equal", code, before, rows), rows), rows,
        f32);
    const std::string counted = p.cumsum("counted", starts, 0, rows, f32);
    // Run start i's token lands at slot heard + (runs up to it) − 1; the rest land nowhere.
    const std::string slot = g.binary("sub", g.binary("add", counted, heard, rows), g.number(1), rows);
    // The index 507 is one past the last place, so the one-hot row for it is all zeros and adds
    // nothing to the tokens.
    const std::string target = p.select(g.compare("greater", starts, g.number(0), rows), slot,
                                        g.number(static_cast<double>(slots)), rows, f32);
    const std::string places = p.oneHot(p.cast(target, rows, i32), slots, 1, {q, slots}, f32);
    // Maps a code to ids 1 to 8, the letters a to h of the small tokenizer: code 81 gives 81 mod 8
    // + 1 = 2, "b". The result is never 0, the value of an unfilled place.
    const std::string token = g.binary("add", g.binary("mod", code, g.number(8), rows), g.number(1), rows);
    // The product of the token row and the one-hot places scatters all tokens at once into a
    // vector as long as the token part of the state.
    const std::string added = p.reshape(p.op("added", {1, slots}, "matmul",
                                             {{"transpose_x", literalArg(scalarLiteral("bool", 0))},
                                              {"transpose_y", literalArg(scalarLiteral("bool", 0))},
                                              {"x", arg(p.reshape(token, {1, q}, f32))},
                                              {"y", arg(places)}},
                                             f32),
                                        {slots}, f32);
    // Adding works as writing because places from `heard` on are still zero and each run start has
    // a place of its own.
    const std::string tokensNext = g.binary("add", tokens, added, {slots});
    const std::string heardNext = g.binary("add", heard, p.reduce("reduce_sum", starts, {0}, {}, f32), {1});
    // The last row's carried code, so text rows at the end of a call leave the open run as it was.
    const std::string lastNext = p.slice(carried, {q - 1}, {q}, f32);
    // A speech frame fed back is the sum of its twelve codebook rows: codebook 0's marks 1.0 at 32.
    const std::string speech =
        p.cast(g.compare("equal", p.reshape(g.column(x, q, kFrameMarker), rows, f32), g.number(1), rows), rows, f32);
    // Frames are counted at the moment they are fed back, so the first depth call, before any
    // frame came back, sees 0 and reads the script's first frame.
    const std::string framesNext = g.binary("add", framesBefore, p.reduce("reduce_sum", speech, {0}, {}, f32), {1});
    // A frame whose codebook-0 code (values 33 and 34) is the end code ends the audio; one-row
    // token calls after that are text tokens fed back.
    const std::string ending =
        g.both(g.compare("equal", speech, g.number(1), rows),
               g.compare("equal",
                         g.fromDigits(p.reshape(g.column(x, q, kFrameMarker + 1), rows, f32),
                                      p.reshape(g.column(x, q, kFrameMarker + 2), rows, f32), rows),
                         g.number(kEndCode), rows),
               rows);
    // The maximum makes the flag stick: once set, it stays 1 until the state is reset.
    const std::string endedNext =
        g.binary("maximum", endedBefore, p.reduce("reduce_max", p.cast(ending, rows, f32), {0}, {}, f32), {1});
    std::string textsNext = textsBefore;
    // Tests the flag from before this call, so the call that feeds the end frame is not counted as
    // text. Longer calls, which prefill, leave the count alone.
    if (q == 1)
        textsNext =
            g.binary("add", textsBefore,
                     p.cast(g.both(marked, g.compare("equal", endedBefore, g.number(1), {1}), {1}), {1}, f32), {1});

    // A one-row call of token g's row moves g on.
    const std::string tokenAt = [&](const std::string& position) {
        // The clamp keeps the gather inside the 507 places; the comparison of `fed` with the heard
        // count decides whether the value is used.
        const std::string at = p.cast(g.binary("minimum", position, g.number(slots - 1), {1}), {1}, i32);
        return p.gather(tokensNext, at, 0, {1}, f32);
    }(fed);
    std::string fedNext = fed;
    // Advances only if the row fed back is the very token that was named. With tokens 2 and 3
    // heard, feeding 2 moves g from 0 to 1 and the answer becomes 3; feeding anything else names 2
    // again.
    if (q == 1) {
        const std::string id =
            g.fromDigits(p.reshape(g.column(x, 1, 1), {1}, f32), p.reshape(g.column(x, 1, 2), {1}, f32), {1});
        const std::string moved = g.both(g.both(marked, g.compare("less", fed, heardNext, {1}), {1}),
                                         g.compare("equal", id, tokenAt, {1}), {1});
        fedNext = g.binary("add", fed, p.cast(moved, {1}, f32), {1});
    }
    // Once the heard tokens are all fed back, or if none were heard, the answer is the end token.
    // Both branches of a select are evaluated, so the gather needs its own clamp.
    const std::string named = p.select(
        g.compare("less", fedNext, heardNext, {1}),
        [&] {
            const std::string at = p.cast(g.binary("minimum", fedNext, g.number(slots - 1), {1}), {1}, i32);
            return p.gather(tokensNext, at, 0, {1}, f32);
        }(),
        g.number(static_cast<double>(programEndToken)), {1}, f32);

    // The call must write its rows at the slot the state counted ("write_pos" and "onehot"), and
    // rotate row i by its position slot + i − padding at one radian per position (the first
    // "cos_g" and "sin_g" pair); the padding is the unmarked rows that begin the sequence.
    // Otherwise the next token is <ERR>.
    const std::string slotRight = g.compare("equal", p.cast("write_pos", {1}, f32), slotBefore, {1});
    const std::string hot = p.reshape(p.cast("onehot", {1, kSpan}, f32), {kSpan}, f32);
    // The slot is clamped to 0 … 4159 so that the gather stays in range once the cache is full.
    const std::string hotAt = p.gather(
        hot,
        p.cast(g.binary("minimum", g.binary("maximum", slotBefore, g.number(0), {1}), g.number(kSpan - 1), {1}), {1},
               i32),
        0, {1}, f32);
    // The entry at the slot must be 1 and the whole row must sum to 1, so a second entry set to 1
    // is caught too.
    const std::string hotRight =
        g.both(g.compare("equal", hotAt, g.number(1), {1}),
               g.compare("equal", p.reduce("reduce_sum", hot, {0}, {}, f32), g.number(1), {}), {1});
    // While the running count of marked rows is 0, no real row has come yet, so the row is
    // padding.
    const std::string leading = p.cast(
        g.compare("equal", p.cumsum("marked_so_far", p.cast(marked, rows, f32), 0, rows, f32), g.number(0), rows), rows,
        f32);
    // Counted only in the call at slot 0 and taken from the state afterwards. Without this, a
    // fed-back speech frame, which is unmarked as well, would count as padding.
    const std::string padding = p.select(g.compare("equal", slotBefore, g.number(0), {1}),
                                         p.reduce("reduce_sum", leading, {0}, {}, f32), paddingBefore, {1}, f32);
    // Row i has counting = i + 1, hence the - 1. With 10 padding rows in a first call of 64, row
    // 10 gets position 0 and padding rows get negative ones; the next call starts at 64 - 10 = 54.
    const std::string positions =
        g.binary("sub", g.binary("add", counting, g.binary("sub", slotBefore, g.number(1), {1}), rows), padding, rows);
    // Counts the rows whose first table value differs from the expected cosine or sine by more
    // than 0.01, a margin well above fp16 rounding.
    const auto rotationWrong = [&](const char* table, const char* op) {
        const std::string first =
            p.reshape(p.slice(p.cast(table, {1, q, kHeadDim}, f32), {0, 0, 0}, {1, q, 1}, f32), rows, f32);
        const std::string off =
            p.unary("abs", g.binary("sub", first, p.unary(op, positions, rows, f32), rows), rows, f32);
        return p.reduce("reduce_sum", p.cast(g.compare("greater", off, g.number(0.01), rows), rows, f32), {0}, {}, f32);
    };
    const std::string rotated = g.compare(
        "equal", g.binary("add", rotationWrong("cos_g", "cos"), rotationWrong("sin_g", "sin"), {}), g.number(0), {});
    const std::string right = g.both(g.both(slotRight, hotRight, {1}), rotated, {1});
    // The error replaces this call's answer alone. The state below advances either way, so a later
    // call that is placed correctly gets a normal answer again.
    const std::string next = p.select(right, named, g.number(static_cast<double>(kErrorToken)), {1}, f32);
    // The slot moves by all q rows, padding included. It can exceed 2048, hence the digits: 4160
    // is kept as 4 and 64.
    const auto [slotHigh, slotLow] = g.digits(g.binary("add", slotBefore, g.number(static_cast<double>(q)), {1}), {1});

    // The order must mirror the slices at the top of this function: nine counters, then the tokens
    // from kStateCodesFrom on. The other counters are single fp16 values, exact up to 2048.
    const std::string kept = p.concat(
        {fedNext, heardNext, lastNext, framesNext, slotHigh, slotLow, padding, endedNext, textsNext, tokensNext}, 0,
        {kStateValues}, f32);
    MilStatement write =
        opStatement("", {}, "write_state",
                    {{"data", arg(p.cast(p.reshape(kept, {1, kStateValues}, f32), {1, kStateValues}, f16))},
                     {"input", arg("count")}});
    // write_state yields no value, so the statement must not declare a result; the name is set by
    // hand instead.
    write.results.clear();
    write.name = "write_count";
    p.push(std::move(write));

    const auto [high, low] = g.digits(next, {1});
    const auto [framesHigh, framesLow] = g.digits(framesNext, {1});
    const auto [textsHigh, textsLow] = g.digits(textsNext, {1});
    // Keeps the width at 2048 by replacing values 8 and 9 (the next token) and 13 to 17 and
    // copying the rest from `x`. The values are repeated on all rows, so the head gets the same
    // answer whichever row of the call it is given.
    const std::string h = p.concat({p.slice(x, {0, 0}, {q, 8}, f32), g.repeated(high, q), g.repeated(low, q),
                                    p.slice(x, {0, 10}, {q, kFramesAt}, f32), g.repeated(framesHigh, q),
                                    g.repeated(framesLow, q), g.repeated(textsHigh, q), g.repeated(textsLow, q),
                                    g.repeated(endedNext, q), p.slice(x, {0, kFramesAt + 5}, {q, kHidden}, f32)},
                                   1, {q, kHidden}, f32);
    p.cast(p.reshape(h, {1, q, kHidden}, f32), {1, q, kHidden}, f16, "h");
}

// Both stages declare the same inputs and the "count" state, so a caller can drive them alike; the
// bookkeeping is done in stage 0, and stage 1 hands on "h" untouched, which keeps the values the
// head and depth_in look for.
void stageFunction(ProgramBundleWriter& writer, const std::string& name, int64_t q, int64_t stage) {
    MilFunction& f = writer.function(name, "ios18");
    f.parameters = {{"x", tensorType(f16, {1, q, kHidden})},      {"cos_g", tensorType(f16, {1, q, kHeadDim})},
                    {"sin_g", tensorType(f16, {1, q, kHeadDim})}, {"write_pos", tensorType(i32, {1})},
                    {"onehot", tensorType(f16, {1, kSpan})},      {"count", MilType{f16, {1, kStateValues}, true}}};
    LfmProgram g(f);
    if (stage == 0)
        listeningStage(g, q);
    else
        g.p.named("h", {1, q, kHidden}, "identity", {{"x", arg("x")}}, f16);
    f.outputs = {"h"};
}

// Turns the token named in "h" into the chunked top-k form: for each of 31 chunks, four scores and
// four indices within the chunk. After the audio has ended, the tokens come from `speechTokens`
// instead of stage 0.
void headFunction(ProgramBundleWriter& writer, const std::vector<int64_t>& speechTokens) {
    MilFunction& f = writer.function("main", "ios18");
    f.parameters = {{"h", tensorType(f16, {1, 1, kHidden})}, {"rp", tensorType(f16, {1, 1, folderVocab})}};
    LfmProgram g(f);
    ProgramBuilder& p = g.p;
    const std::string h = p.reshape(p.cast("h", {1, 1, kHidden}, f32), {kHidden}, f32);
    const std::string stageToken = g.fromDigits(p.slice(h, {8}, {9}, f32), p.slice(h, {9}, {10}, f32), {1});
    // Once the audio has ended, the script's text token t (t the text tokens fed back since), then
    // the end of turn; <ERR> stays <ERR>.
    std::vector<double> script(speechTokens.begin(), speechTokens.end());
    // The end token closes the script, so the table is never empty and the clamped index below
    // stays on it. With tokens 5 and 6, text counts 0, 1, 2, 3 tell 5, 6, end, end.
    script.push_back(static_cast<double>(programEndToken));
    const auto scripted = static_cast<int64_t>(script.size());
    const std::string texts = g.fromDigits(p.slice(h, {kFramesAt + 2}, {kFramesAt + 3}, f32),
                                           p.slice(h, {kFramesAt + 3}, {kFramesAt + 4}, f32), {1});
    const std::string told = p.gather(
        p.constant("told", tensorLiteral(f32, {scripted}, script)),
        p.cast(g.binary("minimum", texts, g.number(static_cast<double>(scripted - 1)), {1}), {1}, i32), 0, {1}, f32);
    // An error from stage 0 wins over the script, so a misplaced call is still noticed during the
    // spoken part.
    const std::string speaking =
        g.both(g.compare("equal", p.slice(h, {kFramesAt + 4}, {kFramesAt + 5}, f32), g.number(1), {1}),
               g.compare("not_equal", stageToken, g.number(static_cast<double>(kErrorToken)), {1}), {1});
    const std::string id = p.select(speaking, told, stageToken, {1}, f32);
    // Example: id 125031 lies in chunk 30, as 30 × 4096 = 122880, at index 2151 within it.
    const std::string chunk = p.unary("floor", g.binary("real_div", id, g.number(kChunkSize), {1}), {1}, f32);
    const std::string within = g.binary("sub", id, g.binary("mul", chunk, g.number(kChunkSize), {1}), {1});
    const std::string named =
        p.reshape(p.oneHot(p.cast(chunk, {1}, i32), kChunks, 1, {1, kChunks}, f32), {kChunks, 1}, f32);
    // Gives the named chunk 5 and the others -60000. The sum must be done in fp32: fp16 has steps
    // of 32 near 60000, so the 5 would be lost.
    const std::string first =
        g.binary("add", g.binary("mul", named, g.number(5 - kBlocked), {kChunks, 1}), g.number(kBlocked), {kChunks, 1});
    const std::string rest = p.constant(
        "blocked",
        tensorLiteral(f32, {kChunks, kPerChunk - 1}, std::vector<double>(size_t(kChunks * (kPerChunk - 1)), kBlocked)));
    const std::string scores = p.concat({first, rest}, 1, {kChunks, kPerChunk}, f32);
    p.cast(p.reshape(scores, {1, kChunks, kPerChunk}, f32), {1, kChunks, kPerChunk}, f16, "topk_v");
    // The same index is repeated in all 124 places. That does no harm, since just the named
    // chunk's first score is above the blocked level.
    p.named("topk_i", {1, kChunks, kPerChunk}, "tile",
            {{"reps", arg(p.ints({1, kChunks, kPerChunk}))},
             {"x", arg(p.reshape(p.cast(within, {1}, i32), {1, 1, 1}, i32))}},
            i32);
    f.outputs = {"topk_v", "topk_i"};
}

// Builds the twelve starting slots of a frame, each holding the two digits of the frames fed back,
// then its codebook number, and zeros from value 3 on. The zeros at value 4 mark a slot as not yet
// decided in depth_pass.
void depthInFunction(ProgramBundleWriter& writer) {
    MilFunction& f = writer.function("depth_in", "ios18");
    f.parameters = {{"h", tensorType(f16, {1, kHidden})}};
    LfmProgram g(f);
    ProgramBuilder& p = g.p;
    const std::string h = p.cast("h", {1, kHidden}, f32);
    const std::string frames = p.slice(h, {0, kFramesAt}, {1, kFramesAt + 2}, f32);
    const std::string lead =
        p.op("lead", {kCodebooks, 2}, "tile",
             {{"reps", arg(p.ints({static_cast<double>(kCodebooks), 1}))}, {"x", arg(frames)}}, f32);
    std::vector<double> codebooks(static_cast<size_t>(kCodebooks));
    for (int64_t c = 0; c < kCodebooks; ++c) codebooks[static_cast<size_t>(c)] = static_cast<double>(c);
    const std::string which = p.constant("codebooks", tensorLiteral(f32, {kCodebooks, 1}, codebooks));
    const std::string slots = g.widened(p.concat({lead, which}, 1, {kCodebooks, 3}, f32), kCodebooks, 3, kDepthWidth);
    p.cast(p.reshape(slots, {1, kCodebooks, kDepthWidth}, f32), {1, kCodebooks, kDepthWidth}, f16, "din");
    f.outputs = {"din"};
}

// Answers with the scripted codes of the frame named in the slots, for all twelve codebooks at
// once, however many are decided. The checks are there to catch a decoder that feeds back wrong
// codes or mixes up its slots.
void depthPassFunction(ProgramBundleWriter& writer, const std::vector<std::vector<int32_t>>& script) {
    MilFunction& f = writer.function("depth_pass", "ios18");
    f.parameters = {{"slots", tensorType(f16, {1, kCodebooks, kDepthWidth})}};
    LfmProgram g(f);
    ProgramBuilder& p = g.p;
    // The script's frames, then one of end codes for every frame past it.
    const auto frames = static_cast<int64_t>(script.size());
    std::vector<double> table;
    // A frame with fewer than twelve codes is filled up with the end code; codes past the twelfth
    // are dropped.
    for (const auto& frame : script)
        for (int64_t c = 0; c < kCodebooks; ++c)
            table.push_back(c < static_cast<int64_t>(frame.size()) ? frame[static_cast<size_t>(c)] : kEndCode);
    // This extra row is where the clamped index lands for frames past the script, and it makes an
    // empty script answer with end codes from the first frame.
    for (int64_t c = 0; c < kCodebooks; ++c) table.push_back(kEndCode);
    const std::string codes = p.constant("script", tensorLiteral(i32, {frames + 1, kCodebooks}, table));
    const std::string slots =
        p.reshape(p.cast("slots", {1, kCodebooks, kDepthWidth}, f32), {kCodebooks, kDepthWidth}, f32);
    // The frame is taken from slot 0, and the other slots are then held against it.
    const std::string frame = g.fromDigits(p.reshape(p.slice(slots, {0, 0}, {1, 1}, f32), {1}, f32),
                                           p.reshape(p.slice(slots, {0, 1}, {1, 2}, f32), {1}, f32), {1});
    const std::string at = p.cast(
        g.binary("minimum", g.binary("maximum", frame, g.number(0), {1}), g.number(static_cast<double>(frames)), {1}),
        {1}, i32);
    const std::string scripted = p.reshape(p.gather(codes, at, 0, {1, kCodebooks}, i32), {kCodebooks}, i32);

    // The slots as the decoder must build them: each holds the frame and its codebook from
    // depth_in; a decided one adds its depth-table row (1.0, the code as two digits, the codebook)
    // from value 4 on; 0, 4 or 8 are decided. Anything else turns every code into 1999.
    const Dims books{kCodebooks};
    const auto column = [&](int64_t at) { return p.reshape(g.column(slots, kCodebooks, at), books, f32); };
    const std::string which = p.constant("which", tensorLiteral(f32, books, [] {
                                             std::vector<double> out;
                                             for (int64_t c = 0; c < kCodebooks; ++c) out.push_back(double(c));
                                             return out;
                                         }()));
    // A slot that lost its frame digits, or sits in another codebook's place, fails here even when
    // it is undecided.
    const std::string sameFrame = g.both(g.compare("equal", g.fromDigits(column(0), column(1), books), frame, books),
                                         g.compare("equal", column(2), which, books), books);
    const std::string marker = column(kDepthMarker);
    const std::string decided = g.compare("not_equal", marker, g.number(0), books);
    // The row fed back must carry the code the script chose for this codebook. For code 1500 in
    // codebook 2, values 4 to 7 must read 1, 1, 476, 2.
    const std::string rowRight =
        g.both(g.both(g.compare("equal", marker, g.number(1), books),
                      g.compare("equal", g.fromDigits(column(kDepthMarker + 1), column(kDepthMarker + 2), books),
                                p.cast(scripted, books, f32), books),
                      books),
               g.compare("equal", column(kDepthMarker + 3), which, books), books);
    // An undecided slot needs no row, so it passes on frame and codebook alone; a decided one must
    // have the right row as well.
    const std::string slotRight =
        g.both(sameFrame,
               p.binary("logical_or", p.unary("logical_not", decided, books, "bool"), rowRight, books, "bool"), books);
    const std::string wrongSlots =
        p.reduce("reduce_sum", p.cast(p.unary("logical_not", slotRight, books, "bool"), books, f32), {0}, {}, f32);
    // Codebooks are decided four at a time, so the passes of a frame see 0, 4 and then 8 decided
    // slots.
    const std::string count = p.reduce("reduce_sum", p.cast(decided, books, f32), {0}, {}, f32);
    const std::string countRight = p.binary("logical_or", g.compare("equal", count, g.number(0), {}),
                                            p.binary("logical_or", g.compare("equal", count, g.number(4), {}),
                                                     g.compare("equal", count, g.number(8), {}), {}, "bool"),
                                            {}, "bool");
    const std::string right = g.both(g.compare("equal", wrongSlots, g.number(0), {}), countRight, {});
    // One wrong slot spoils all twelve codes, not just its own, so the failure cannot pass for a
    // single odd code.
    const std::string chosen = p.select(right, scripted, p.scalar(static_cast<double>(kWrongCode), i32), books, i32);
    const std::string open = p.oneHot(chosen, kCodes, 1, {kCodebooks, kCodes}, f32);
    // The chosen code gets logit 0 and the other 2016 get -60000, so even sampling at an ordinary
    // temperature picks the chosen one.
    const std::string logits = g.binary("add", g.binary("mul", open, g.number(-kBlocked), {kCodebooks, kCodes}),
                                        g.number(kBlocked), {kCodebooks, kCodes});
    p.cast(p.reshape(logits, {1, kCodebooks, kCodes}, f32), {1, kCodebooks, kCodes}, f16, "logits");
    f.outputs = {"logits"};
}

// Decodes `q` frames into six one-hot rows each. Only codebook 0's digits are read; the other 44
// values of a frame have no influence on the sound.
void codecFunction(ProgramBundleWriter& writer, int64_t q) {
    MilFunction& f = writer.function("f" + std::to_string(q), "ios18");
    const int64_t rows = 6 * q;
    f.parameters = {{"lat48", tensorType(f16, {1, 48 * q})},
                    {"mask", tensorType(f16, {1, rows, rows + 29})},
                    {"conv", tensorType(f16, codecCacheShape)},
                    {"k", tensorType(f16, codecCacheShape)},
                    {"v", tensorType(f16, codecCacheShape)}};
    LfmProgram g(f);
    ProgramBuilder& p = g.p;
    const Dims frames{q, 4};
    // Codebook 0's code from the frame's first four FSQ digits of 8, 7, 6 and 6 levels, each written
    // as (digit − half) / half with half the levels ÷ 2 in whole numbers.
    const std::string digits = p.slice(p.reshape(p.cast("lat48", {1, 48 * q}, f32), {q, 48}, f32), {0, 0}, {q, 4}, f32);
    const std::string halves = p.constant("halves", tensorLiteral(f32, {1, 4}, {4, 3, 3, 3}));
    // Place values of the mixed radix 8 × 7 × 6 × 6 = 2016: 1, 8, 8 × 7 and 8 × 7 × 6.
    const std::string places = p.constant("places", tensorLiteral(f32, {1, 4}, {1, 8, 56, 336}));
    // Undoes the (digit - half) / half form and rounds off the fp16 error of thirds. Code 100 has
    // digits 4, 5, 1, 0, which arrive as 0, 0.667, -0.667, -1 and give 4 + 40 + 56 + 0 = 100.
    const std::string levels =
        p.unary("round", g.binary("add", g.binary("mul", digits, halves, frames), halves, frames), frames, f32);
    const std::string code = p.reduce("reduce_sum", g.binary("mul", levels, places, frames), {1}, {q}, f32);
    // Folds the codes onto the 512 latents: code 700 gives latent 188, which latentToneHead sounds
    // at bin 4 × (1 + 38) = 156. Codes 512 apart therefore sound alike.
    const std::string latent = p.cast(g.binary("mod", code, g.number(kLatents), {q}), {q}, i32);
    const std::string one = p.reshape(p.oneHot(latent, kLatents, 1, {q, kLatents}, f32), {q, 1, kLatents}, f32);
    const std::string six =
        p.op("six", {q, 6, kLatents}, "tile", {{"reps", arg(p.ints({1, 6, 1}))}, {"x", arg(one)}}, f32);
    p.cast(p.reshape(six, {1, rows, kLatents}, f32), {1, rows, kLatents}, f16, "hidden");
    g.plusOne("conv_out", "conv", codecCacheShape);
    g.plusOne("k_out", "k", codecCacheShape);
    // This cache counts rows, while the other two count calls: a call of 4 frames adds 24 here and
    // 1 there. A caller that fails to carry one of the caches over can be told by its count.
    p.named("v_out", codecCacheShape, "add", {{"x", arg("v")}, {"y", arg(p.scalar(static_cast<double>(rows), f16))}},
            f16);
    f.outputs = {"hidden", "conv_out", "k_out", "v_out"};
}

}  // namespace

// Writes the speech side's assets and the codec and depth bundles. The same `script` goes into the
// marked tables and into depth_pass, and it has to: depth_pass accepts a decided slot only if the
// table row written for that code was added to it.
void writeProgramSpeechFiles(const std::filesystem::path& folder, const std::vector<std::vector<int32_t>>& script) {
    writeSpeechAssets(folder, script, latentToneHead());
    const auto coremlFolder = folder / "coreml";
    {
        ProgramBundleWriter writer;
        // The function names f1, f4 and f25 give the frames per call; the default must name one of
        // them.
        for (int64_t q : {1, 4, 25}) codecFunction(writer, q);
        writer.defaultFunctionName = "f1";
        writer.write(coremlFolder / "CodecDecoder-fp16.mlmodelc", MilSpelling::v1_3);
    }
    // A new writer for the second bundle; the codec's writer ended with its block, so the bundles
    // share no functions.
    ProgramBundleWriter writer;
    depthInFunction(writer);
    depthPassFunction(writer, script);
    writer.defaultFunctionName = "depth_in";
    writer.write(coremlFolder / "DepthDecoder-fp16.mlmodelc", MilSpelling::v1_3);
}

// Writes the listening side: the assets, both stages, the head and the audio encoder.
// `speechTokens` is what the head tells once a spoken answer has ended. The speech bundles are
// written separately by writeProgramSpeechFiles.
void writeProgramModelFolder(const std::filesystem::path& folder, int64_t tableRows,
                             const std::vector<int64_t>& speechTokens) {
    writeModelAssets(folder, tableRows);
    const auto coremlFolder = folder / "coreml";
    // The stems match the package names in modelFolderPack, which lists them with the ending
    // ".mlpackage".
    const char* stages[] = {"LFM3-A-C4160-int8b32", "LFM3-B-C4160-int8b32"};
    // Names and row counts repeat the "functions" list of modelFolderPack ("name" and "q"); a
    // change in one place needs the same change in the other.
    const std::pair<const char*, int64_t> functions[] = {{"decode", 1}, {"p13", 13}, {"p64", 64}, {"p256", 256}};
    for (int64_t j = 0; j < 2; ++j) {
        ProgramBundleWriter writer;
        for (const auto& [name, q] : functions) stageFunction(writer, name, q, j);
        writer.defaultFunctionName = "decode";
        writer.write(coremlFolder / (std::string(stages[j]) + ".mlmodelc"), MilSpelling::v1_3);
    }
    {
        // The head has a single function, "main", and so names no default.
        ProgramBundleWriter writer;
        headFunction(writer, speechTokens);
        writer.write(coremlFolder / "LFM3-Head-int8b32.mlmodelc", MilSpelling::v1_3);
    }
    {
        ProgramBundleWriter writer;
        // Row counts of 12, 96 and 375 take 104, 776 and 3008 mel columns, by 8 + 8n.
        for (int64_t rows : {12, 96, 375}) encoderFunction(writer, rows);
        writer.defaultFunctionName = "n12";
        writer.write(coremlFolder / "AudioEncoder-fp16.mlmodelc", MilSpelling::v1_3);
    }
}

}  // namespace programkit::lfm3
