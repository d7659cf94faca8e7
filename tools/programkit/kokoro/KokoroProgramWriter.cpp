/*
 * Builds each Kokoro stage as a small ML program, op by op, so that token ids entering the first
 * stage can be followed into the samples of the last. A KokoroProgram holds the writer, its main
 * function and the op builder; a stage function declares inputs, chains ops through the names they
 * return, then writes the bundle with its output names. Stages meet only through feature names and
 * layouts, so a change to one output has to be matched where the next stage reads it. Input that a
 * stage must refuse becomes a gather index beyond the axis, which moves the failure to prediction
 * time.
 */
#include "tools/programkit/kokoro/KokoroProgramWriter.hpp"

#include "tools/programkit/PackageWriter.hpp"
#include "tools/programkit/ProgramBuilder.hpp"
#include "tools/programkit/ProgramBundleWriter.hpp"

#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace programkit {
namespace {

namespace fs = std::filesystem;
using Dims = programkit::ProgramBuilder::Dims;
using vocalith::KokoroAneStage;

const std::string kKokoroF16 = "fp16";
const std::string kKokoroF32 = "fp32";
const std::string kKokoroI32 = "int32";
const std::string kKokoroBool = "bool";
// Marks a dimension whose length is known only at prediction. The reshapes here leave at most one
// dimension open, so its length follows from the element count.
constexpr int64_t kKokoroOpen = -1;
// The default input shapes further down spell this width as a literal 8, so the two have to change
// together.
constexpr int64_t kKokoroProgramChannels = 8;
// fp16 has steps of 1/16 at this size and would round it to 100.125, which is why writeProsody
// adds it in fp32.
constexpr double kKokoroProgramBaseF0 = 100.1;
// An index no axis of these programs reaches: a gather at it fails the prediction.
constexpr double kKokoroRefused = 1 << 24;

// One stage's program: its inputs declared as the kit declares them and the ops it is made of.
class KokoroProgram {
public:
    // Members are initialised in declaration order: f_ refers to the function held by writer_, and
    // p_ adds its ops to f_, so both need what stands before them.
    KokoroProgram()
        : f_(writer_.function("main", "ios17")), p_(f_, unused_, programkit::ProgramWeightPrecision::fp16, 1, false) {}

    programkit::ProgramBuilder& p() { return p_; }

    // An input whose dimensions after the first take any length from 1 up (`flexible`), or fixed.
    void input(const std::string& name, const std::string& dtype, const Dims& shape, bool flexible = true) {
        // The type gets open dimensions while the metadata keeps the given shape as the default.
        // For {1, 8, 2} the type is [1, open, open] and the ranges are 1 to 1, then 1 to unbounded
        // twice.
        Dims dims = shape;
        if (flexible) {
            programkit::MilInputMetadata metadata;
            metadata.shape = shape;
            for (size_t a = 0; a < shape.size(); ++a) {
                metadata.shapeRange.emplace_back(a == 0 ? shape[0] : 1, a == 0 ? shape[0] : -1);
                if (a > 0) dims[a] = kKokoroOpen;
            }
            writer_.inputMetadata[name] = metadata;
        }
        // Ops refer to the input by this same name, so the string passed to input() is what later
        // appears in arg() or as an operand.
        f_.parameters.emplace_back(name, programkit::tensorType(dtype, dims));
    }
    // A compiled bundle, or a package when `bundle` is named ".mlpackage".
    void write(const fs::path& bundle, std::vector<std::string> outputs) {
        // Comes last in a stage function: the outputs must name results that already exist, and
        // ops added after the write would not be in the bundle.
        f_.outputs = std::move(outputs);
        if (bundle.extension() == ".mlpackage") {
            programkit::writePackage(writer_, bundle);
        } else {
            writer_.write(bundle, programkit::MilSpelling::v1_3);
        }
    }

    // The int32 default suits index and id arithmetic. Callers working on fp16 or fp32 values pass
    // that type, so that both operands of an op agree.
    std::string number(double v, const std::string& dtype = kKokoroI32) { return p_.scalar(v, dtype); }
    // `dims` and `dtype` describe the result, not the operands: a comparison of int32 values is
    // declared bool, and a broadcast states the widened shape. Empty dims mean a scalar.
    std::string binary(const std::string& op, const std::string& x, const std::string& y, Dims dims,
                       const std::string& dtype) {
        return p_.binary(op, x, y, std::move(dims), dtype);
    }
    // Axis `axis` of `x` (of rank `rank`) as an int32 [1].
    std::string extent(const std::string& x, int64_t rank, int64_t axis) {
        // The shape op yields all `rank` lengths and the slice keeps one. For a [1, 8, 5] tensor,
        // axis 2 gives [5].
        return p_.slice(p_.op("shape", {rank}, "shape", {{"x", programkit::arg(x)}}, kKokoroI32), {axis}, {axis + 1},
                        kKokoroI32);
    }
    // Counts from 0 up to but not including `end`: 3 gives 0, 1, 2. A graph op is needed because
    // the length depends on the input.
    std::string range(const std::string& end) {
        return p_.op("range", {kKokoroOpen}, "range_1d",
                     {{"end", programkit::arg(end)},
                      {"start", programkit::arg(number(0))},
                      {"step", programkit::arg(number(1))}},
                     kKokoroI32);
    }
    // `index` [n] int32, or an index past every axis where `fits` (bool, broadcast) does not hold.
    std::string refusedUnless(const std::string& fits, const std::string& index) {
        // A scalar `fits` switches the whole index at once: 0, 1, 2 stays as it is or becomes
        // 16777216 three times. Nothing fails here, so the caller must gather with this index data
        // that its outputs depend on.
        return p_.select(fits, index, number(kKokoroRefused), {kKokoroOpen}, kKokoroI32);
    }
    // 1 when `cond` holds everywhere in `dims`: a bool scalar.
    std::string everywhere(const std::string& cond, const Dims& dims) {
        // The bools become 1 and 0 so that a minimum over all axes can stand for "all": 1, 1, 0
        // gives 0, which is not above 0.5, hence false. The 0.5 lies midway, so no exact float
        // comparison is needed.
        std::vector<double> axes;
        for (size_t a = 0; a < dims.size(); ++a) axes.push_back(static_cast<double>(a));
        const std::string lowest = p_.reduce("reduce_min", p_.cast(cond, dims, kKokoroF32), axes, {}, kKokoroF32);
        return binary("greater", lowest, number(0.5, kKokoroF32), {}, kKokoroBool);
    }
    // Zeros of `dims` (fixed), to broadcast a value over.
    std::string zeros(const Dims& dims, const std::string& dtype) {
        // The literal is stored in full, so its size must be known now. A single open dimension
        // would make n negative, and the size_t conversion would turn that into an enormous
        // length.
        int64_t n = 1;
        for (int64_t d : dims) n *= d;
        return p_.constant("zeros",
                           programkit::tensorLiteral(dtype, dims, std::vector<double>(static_cast<size_t>(n), 0.0)));
    }

private:
    programkit::ProgramBundleWriter writer_;
    programkit::MilFunction& f_;
    std::mt19937 unused_;
    programkit::ProgramBuilder p_;
};

// Ids 5 and 9 leave as the rows (5, 0) and (9, 0). writePostAlbert takes column 0 back out, so the
// id has to stay first in the concat.
void writeAlbert(const fs::path& bundle) {
    KokoroProgram g;
    programkit::ProgramBuilder& p = g.p();
    g.input("input_ids", kKokoroI32, {1, 2});
    g.input("attention_mask", kKokoroI32, {1, 2});
    // fp16 holds whole numbers exactly up to 2048, so ids in that range survive the cast and can
    // be cast back to int32 later.
    const std::string ids =
        p.cast(p.reshape("input_ids", {1, kKokoroOpen, 1}, kKokoroI32), {1, kKokoroOpen, 1}, kKokoroF16);
    // The zero column is made from the ids because its length is open, and zeros() can only build
    // fixed shapes.
    const std::string zero = g.binary("mul", ids, g.number(0, kKokoroF16), {1, kKokoroOpen, 1}, kKokoroF16);
    p.named("bert_dur", {1, kKokoroOpen, 2}, "concat",
            {{"axis", programkit::literalArg(programkit::scalarLiteral(kKokoroI32, 2))},
             {"interleave", programkit::literalArg(programkit::scalarLiteral(kKokoroBool, 0))},
             {"values", programkit::tupleArg({ids, zero})}},
            kKokoroF16);
    g.write(bundle, {"bert_dur"});
}

// Reads the ids out of "bert_dur", then layers the duration rules so that a later one overrides an
// earlier one: 1 + id mod 3, the table, the speed division, the scripted positions, the NaN
// position.
void writePostAlbert(const fs::path& bundle, const KokoroProgramScript& script) {
    KokoroProgram g;
    programkit::ProgramBuilder& p = g.p();
    const Dims row{1, kKokoroOpen}, open{kKokoroOpen};
    g.input("bert_dur", kKokoroF16, {1, 2, 2});
    g.input("input_ids", kKokoroI32, {1, 2});
    g.input("style_s", kKokoroF16, {1, 128}, false);
    g.input("speed", kKokoroF16, {1}, false);
    g.input("attention_mask", kKokoroI32, {1, 2});
    // The token count comes from "bert_dur" rather than from the mask, so k covers each row that
    // is read back.
    const std::string tokens = g.extent("bert_dur", 3, 1);
    const std::string k = g.range(tokens);
    const std::string ones = g.everywhere(g.binary("equal", "attention_mask", g.number(1), row, kKokoroBool), row);
    // Column 0 of each token's row: its id.
    const std::string column =
        p.op("id_column", {1, kKokoroOpen, 1}, "slice_by_index",
             {{"begin", programkit::arg(p.ints({0, 0, 0}))},
              {"end", programkit::arg(p.ints({1, 0, 1}))},
              {"end_mask", programkit::arg(p.constant("mask", programkit::tensorLiteral(kKokoroBool, {3}, {0, 1, 0})))},
              {"x", programkit::arg("bert_dur")}},
             kKokoroF16);
    // With a mask of ones this gather copies the row unchanged, the index being 0, 1, 2 and so on.
    // All three outputs are computed from its result, so a refused mask fails the prediction
    // whichever output is wanted.
    const std::string idsF16 =
        p.gather(p.reshape(column, row, kKokoroF16), g.refusedUnless(ones, k), 1, row, kKokoroF16);
    const std::string ids = p.cast(idsF16, row, kKokoroF32);

    // The modulo and the table lookup compare whole ids, hence the int32 copy. Id 7 gives 7 mod 3
    // = 1, plus 1, so 2 frames.
    const std::string id = p.cast(ids, row, kKokoroI32);
    std::string frames = g.binary("add", p.cast(g.binary("mod", id, g.number(3), row, kKokoroI32), row, kKokoroF32),
                                  g.number(1, kKokoroF32), row, kKokoroF32);
    // One select per table entry. Map keys are unique, so at most one entry matches a token and
    // the order of the chain does not matter; ids outside the table keep the value from before.
    for (const auto& [key, value] : script.durationTable)
        frames = p.select(g.binary("equal", id, g.number(static_cast<double>(key)), row, kKokoroBool),
                          g.number(value, kKokoroF32), frames, row, kKokoroF32);
    // Divides table and default durations alike, 3 frames at speed 1.5 becoming 2. Scripted
    // durations are put in after this step and are therefore answered as given, whatever the
    // speed.
    frames = g.binary("real_div", frames, p.cast("speed", {1}, kKokoroF32), row, kKokoroF32);
    if (!script.durations.empty()) {
        const auto n = static_cast<int64_t>(script.durations.size());
        const std::string scripted =
            p.constant("scripted", programkit::tensorLiteral(kKokoroF32, {n}, script.durations));
        // A select computes both branches, so the gather must stay in range even at positions it
        // does not supply. With 2 scripted values and 4 tokens the index is 0, 1, 1, 1.
        const std::string at = g.binary("minimum", k, g.number(static_cast<double>(n - 1)), open, kKokoroI32);
        // Only positions below n take the scripted value; in the same example tokens 2 and 3 keep
        // the duration computed from their id.
        frames = p.select(g.binary("less", k, g.number(static_cast<double>(n)), open, kKokoroBool),
                          p.gather(scripted, at, 0, open, kKokoroF32), frames, row, kKokoroF32);
    }
    // Applied last, so the position answers NaN even where a scripted duration covers it. A
    // position past the last token equals no k and changes nothing.
    if (script.nanDurationAt) {
        const std::string nan = g.binary("real_div", g.number(0, kKokoroF32), g.number(0, kKokoroF32), {}, kKokoroF32);
        frames = p.select(g.binary("equal", k, g.number(static_cast<double>(*script.nanDurationAt)), open, kKokoroBool),
                          nan, frames, row, kKokoroF32);
    }
    // An identity op gives the result its output name, since the last select differs with the
    // script.
    p.named("duration", row, "identity", {{"x", programkit::arg(frames)}}, kKokoroF32);
    // The shape [1, T, 1] plus [1, 1, 8] zeros repeats each id over the channels, giving one row
    // per token.
    p.named("d", {1, kKokoroOpen, kKokoroProgramChannels}, "add",
            {{"x", programkit::arg(p.reshape(idsF16, {1, kKokoroOpen, 1}, kKokoroF16))},
             {"y", programkit::arg(g.zeros({1, 1, kKokoroProgramChannels}, kKokoroF16))}},
            kKokoroF16);
    // Same values as "d" with the last two axes swapped: channels come before tokens, as
    // writeAlignment expects of "t_en".
    p.named("t_en", {1, kKokoroProgramChannels, kKokoroOpen}, "add",
            {{"x", programkit::arg(p.reshape(idsF16, {1, 1, kKokoroOpen}, kKokoroF16))},
             {"y", programkit::arg(g.zeros({1, kKokoroProgramChannels, 1}, kKokoroF16))}},
            kKokoroF16);
    g.write(bundle, {"duration", "d", "t_en"});
}

// Expands tokens into frames. Durations 2, 0, 3 have the ends 2, 2, 5 and a total of 5; frames 0
// and 1 have no end at or before them and take token 0, while frames 2 to 4 have two and take
// token 2. The token of duration 0 gets no frame.
void writeAlignment(const fs::path& bundle) {
    KokoroProgram g;
    programkit::ProgramBuilder& p = g.p();
    const Dims row{1, kKokoroOpen}, open{kKokoroOpen};
    g.input("pred_dur", kKokoroI32, {1, 2});
    g.input("d", kKokoroF16, {1, 2, 8});
    g.input("t_en", kKokoroF16, {1, 8, 2});
    // Each extent is a [1] tensor, and everywhere() reduces both tests to scalars so that the
    // result can broadcast over a frame index of any length.
    const std::string fits = p.binary(
        "logical_and",
        g.everywhere(g.binary("equal", g.extent("pred_dur", 2, 1), g.extent("t_en", 3, 2), {1}, kKokoroBool), {1}),
        g.everywhere(g.binary("greater_equal", "pred_dur", g.number(0), row, kKokoroBool), row), {}, kKokoroBool);
    const std::string ends = p.cumsum("ends", "pred_dur", 1, row, kKokoroI32);
    // Sets the number of frames. It equals the last entry of `ends`, so with durations of 0 or
    // more a frame index stays below that entry and the token count found for it stays below the
    // number of tokens.
    const std::string total = p.reduce("reduce_sum", "pred_dur", {1}, {1}, kKokoroI32);
    const std::string f = g.range(total);
    // The token of frame f: how many tokens end at or before it.
    const std::string ended =
        g.binary("less_equal", p.reshape(ends, {kKokoroOpen, 1}, kKokoroI32),
                 p.reshape(f, {1, kKokoroOpen}, kKokoroI32), {kKokoroOpen, kKokoroOpen}, kKokoroBool);
    // Summing the bool table over its token axis leaves one count per frame, and that count is the
    // token index.
    const std::string token =
        p.reduce("reduce_sum", p.cast(ended, {kKokoroOpen, kKokoroOpen}, kKokoroI32), {0}, open, kKokoroI32);
    // The set end_mask entry makes the slice run to the end of the last axis, so the 0 given as
    // its end is ignored. The result is channel 0 at full length, [1, 1, T].
    const std::string channel =
        p.op("channel_0", {1, 1, kKokoroOpen}, "slice_by_index",
             {{"begin", programkit::arg(p.ints({0, 0, 0}))},
              {"end", programkit::arg(p.ints({1, 1, 0}))},
              {"end_mask", programkit::arg(p.constant("mask", programkit::tensorLiteral(kKokoroBool, {3}, {0, 0, 1})))},
              {"x", programkit::arg("t_en")}},
             kKokoroF16);
    // The refusal is applied to the index that "asr" and "en" both depend on, so either output
    // fails with it.
    const std::string covering = p.gather(channel, g.refusedUnless(fits, token), 2, {1, 1, kKokoroOpen}, kKokoroF16);
    const std::string spread = g.zeros({1, kKokoroProgramChannels, 1}, kKokoroF16);
    // Both outputs hold the same frames, repeated over the channels by the broadcast with
    // `spread`.
    for (const char* name : {"asr", "en"})
        p.named(name, {1, kKokoroProgramChannels, kKokoroOpen}, "add",
                {{"x", programkit::arg(covering)}, {"y", programkit::arg(spread)}}, kKokoroF16);
    g.write(bundle, {"asr", "en"});
}

// Answers two values per frame, so F frames of "en" give rows of 2F. The style input has a fixed
// shape and does not enter the arithmetic.
void writeProsody(const fs::path& bundle) {
    KokoroProgram g;
    programkit::ProgramBuilder& p = g.p();
    const Dims row{1, kKokoroOpen};
    g.input("en", kKokoroF16, {1, 8, 2});
    g.input("style_s", kKokoroF16, {1, 128}, false);
    const std::string channel =
        p.op("channel_0", {1, 1, kKokoroOpen}, "slice_by_index",
             {{"begin", programkit::arg(p.ints({0, 0, 0}))},
              {"end", programkit::arg(p.ints({1, 1, 0}))},
              {"end_mask", programkit::arg(p.constant("mask", programkit::tensorLiteral(kKokoroBool, {3}, {0, 0, 1})))},
              {"x", programkit::arg("en")}},
             kKokoroF16);
    const std::string column = p.reshape(channel, {kKokoroOpen, 1}, kKokoroF16);
    // Pairing the column with itself and then flattening repeats each value in place: 5, 9 becomes
    // 5, 5, 9, 9. Joining two rows end to end would give 5, 9, 5, 9 and mix up the frames.
    const std::string twice = p.concat({column, column}, 1, {kKokoroOpen, 2}, kKokoroF16);
    const std::string n = p.reshape(twice, {1, kKokoroOpen}, kKokoroF16);
    p.named("N", row, "identity", {{"x", programkit::arg(n)}}, kKokoroF16);
    // The cast comes before the add, so the fraction of the base value is not rounded to fp16.
    p.named("F0", row, "add",
            {{"x", programkit::arg(p.cast(n, row, kKokoroF32))},
             {"y", programkit::arg(g.number(kKokoroProgramBaseF0, kKokoroF32))}},
            kKokoroF32);
    g.write(bundle, {"F0", "N"});
}

// Makes one output that follows the curve and one that follows the style, so a change to either
// input shows in its own output.
void writeNoise(const fs::path& bundle) {
    KokoroProgram g;
    programkit::ProgramBuilder& p = g.p();
    const Dims row{1, kKokoroOpen};
    g.input("F0_curve", kKokoroF32, {1, 4});
    g.input("style_timbre", kKokoroF32, {1, 128}, false);
    p.named("x_source_0", row, "identity", {{"x", programkit::arg("F0_curve")}}, kKokoroF32);
    // Keeps the [1, 1] shape, which broadcasts over the whole row in the add below.
    const std::string timbre = p.slice("style_timbre", {0, 0}, {1, 1}, kKokoroF32);
    // A row of zeros as long as the curve, made by multiplying because that length is open. It
    // lends its shape to the single timbre value.
    const std::string zero = g.binary("mul", "F0_curve", g.number(0, kKokoroF32), row, kKokoroF32);
    p.named("x_source_1", row, "add", {{"x", programkit::arg(zero)}, {"y", programkit::arg(timbre)}}, kKokoroF32);
    g.write(bundle, {"x_source_0", "x_source_1"});
}

// Turns each frame value into a block of equal samples. The curve inputs are declared fp16
// although writeProsody and writeNoise answer "F0" and the sources in fp32, so a conversion lies
// between the stages.
void writeVocoder(const fs::path& bundle) {
    KokoroProgram g;
    programkit::ProgramBuilder& p = g.p();
    g.input("asr", kKokoroF16, {1, 8, 2});
    for (const char* name : {"F0_curve", "N_pred", "x_source_0", "x_source_1"}) g.input(name, kKokoroF16, {1, 4});
    g.input("style_timbre", kKokoroF16, {1, 128}, false);
    const std::string channel =
        p.op("channel_0", {1, 1, kKokoroOpen}, "slice_by_index",
             {{"begin", programkit::arg(p.ints({0, 0, 0}))},
              {"end", programkit::arg(p.ints({1, 1, 0}))},
              {"end_mask", programkit::arg(p.constant("mask", programkit::tensorLiteral(kKokoroBool, {3}, {0, 0, 1})))},
              {"x", programkit::arg("asr")}},
             kKokoroF16);
    const std::string frames = p.reshape(channel, {kKokoroOpen, 1}, kKokoroF16);
    // The scale is a power of two, so 1/512 is exact in fp16: id 5 becomes 0.009765625.
    const std::string scaled =
        g.binary("mul", frames, g.number(1.0 / kokoroIdScale, kKokoroF16), {kKokoroOpen, 1}, kKokoroF16);
    // Adding [F, 1] to [1, 600] zeros gives each frame its own row of 600 equal samples.
    const std::string samples = g.binary("add", scaled, g.zeros({1, kokoroSamplesPerFrame}, kKokoroF16),
                                         {kKokoroOpen, kokoroSamplesPerFrame}, kKokoroF16);
    // Flattening goes row by row, so frame f fills samples 600f to 600f + 599.
    p.named("x_pre", {1, 1, kKokoroOpen}, "reshape",
            {{"shape", programkit::arg(p.ints({1, 1, -1}))}, {"x", programkit::arg(samples)}}, kKokoroF16);
    g.write(bundle, {"x_pre"});
}

// Only drops an axis; the values pass unchanged. The default length of 1200 equals two frames of
// 600 samples.
void writeTail(const fs::path& bundle) {
    KokoroProgram g;
    programkit::ProgramBuilder& p = g.p();
    g.input("x_pre", kKokoroF32, {1, 1, 1200});
    p.named("audio", {1, kKokoroOpen}, "reshape",
            {{"shape", programkit::arg(p.ints({1, -1}))}, {"x", programkit::arg("x_pre")}}, kKokoroF32);
    g.write(bundle, {"audio"});
}

// All shapes are fixed to the bucket size b, so the checks and constants can use plain dimensions
// instead of open ones.
void writeV3Albert(const fs::path& bundle, int64_t b) {
    KokoroProgram g;
    programkit::ProgramBuilder& p = g.p();
    const Dims row{1, b}, column{1, b, 1};
    g.input("input_ids", kKokoroI32, row, false);
    g.input("attention_mask", kKokoroI32, row, false);
    const std::string real = g.binary("equal", "attention_mask", g.number(1), row, kKokoroBool);
    const std::string padded = g.binary("equal", "attention_mask", g.number(0), row, kKokoroBool);
    // Ones, then zeros under zero ids: no mask value rises from one position to the next.
    std::string fits = g.everywhere(p.binary("logical_or", real, padded, row, kKokoroBool), row);
    // Adds the second rule: where the mask is not 1, the id must be 0. Ids 5, 9, 0 under the mask
    // 1, 1, 0 pass; ids 5, 9, 4 do not.
    fits =
        p.binary("logical_and", fits,
                 g.everywhere(p.binary("logical_or", real,
                                       g.binary("equal", "input_ids", g.number(0), row, kKokoroBool), row, kKokoroBool),
                              row),
                 {}, kKokoroBool);
    // With one token there is no neighbour to compare, and the two slices would be empty.
    if (b > 1) {
        // Compares each mask value with the one before it. 1, 1, 0 passes; 1, 0, 1 fails because
        // the last 1 is not at most 0. As the values are already limited to 0 and 1, what passes
        // is a run of ones followed by zeros.
        const std::string rise =
            g.binary("less_equal", p.slice("attention_mask", {0, 1}, {1, b}, kKokoroI32),
                     p.slice("attention_mask", {0, 0}, {1, b - 1}, kKokoroI32), {1, b - 1}, kKokoroBool);
        fits = p.binary("logical_and", fits, g.everywhere(rise, {1, b - 1}), {}, kKokoroBool);
    }
    const std::string ids = p.cast(p.reshape("input_ids", {b}, kKokoroI32), {b}, kKokoroF16);
    // The ids are sent through the checked index before anything is built from them, so the output
    // cannot be computed when a rule is broken.
    const std::string checked = p.gather(ids, g.refusedUnless(fits, p.counting({b})), 0, {b}, kKokoroF16);
    const std::string first = p.reshape(checked, column, kKokoroF16);
    // The id column and 767 zero columns make up the width of 768.
    const std::string rows = p.concat({first, g.zeros({1, b, 767}, kKokoroF16)}, 2, {1, b, 768}, kKokoroF16);
    // The [b] mask is reshaped to one column so that it picks whole rows: a real token keeps its
    // id and zeros, a padded one gets −1 in all 768 columns.
    p.named("bert_dur", {1, b, 768}, "select",
            {{"a", programkit::arg(rows)},
             {"b", programkit::arg(g.number(-1, kKokoroF16))},
             {"cond", programkit::arg(p.reshape(real, column, kKokoroBool))}},
            kKokoroF16);
    g.write(bundle, {"bert_dur"});
}

// Checks the padding and then doubles each "asr" column. The curves are 2d wide because there are
// two values per frame, as in writeProsody.
void writeV3Decoder(const fs::path& bundle, int64_t d) {
    KokoroProgram g;
    programkit::ProgramBuilder& p = g.p();
    const int64_t c = kKokoroProgramChannels;
    g.input("asr", kKokoroF16, {1, c, d}, false);
    g.input("F0_curve", kKokoroF16, {1, 2 * d}, false);
    g.input("N_pred", kKokoroF16, {1, 2 * d}, false);
    g.input("style_timbre", kKokoroF16, {1, 128}, false);
    g.input("mask", kKokoroF16, {1, 1, d}, false);
    // A frame is padding from the first zero of the mask on; the mask stays 0 and "asr" 0 there.
    const std::string zero =
        p.cast(g.binary("equal", "mask", g.number(0, kKokoroF16), {1, 1, d}, kKokoroBool), {1, 1, d}, kKokoroI32);
    // Counts the zeros met so far, so a count of 0 means no padding yet. The mask 1, 1, 0, 1 gives
    // 0, 0, 1, 1: the last frame counts as padding despite its 1, and the first check below
    // refuses it.
    const std::string seen = p.cumsum("seen", zero, 2, {1, 1, d}, kKokoroI32);
    const std::string real = g.binary("equal", seen, g.number(0), {1, 1, d}, kKokoroBool);
    // The second check compares all c channels, with the [1, 1, d] mask broadcast over them, so
    // one nonzero value in a padded column is enough to refuse.
    const std::string fits =
        p.binary("logical_and",
                 g.everywhere(p.binary("logical_or", real,
                                       g.binary("equal", "mask", g.number(0, kKokoroF16), {1, 1, d}, kKokoroBool),
                                       {1, 1, d}, kKokoroBool),
                              {1, 1, d}),
                 g.everywhere(p.binary("logical_or", real,
                                       g.binary("equal", "asr", g.number(0, kKokoroF16), {1, c, d}, kKokoroBool),
                                       {1, c, d}, kKokoroBool),
                              {1, c, d}),
                 {}, kKokoroBool);
    const std::string checked = p.gather("asr", g.refusedUnless(fits, p.counting({d})), 2, {1, c, d}, kKokoroF16);
    // A trailing axis of 1 lets the concat put the two copies of a column side by side. Flattening
    // the last two axes then sends column f to 2f and 2f + 1; joining along the frame axis would
    // place the copies d columns apart.
    const std::string column = p.reshape(checked, {1, c, d, 1}, kKokoroF16);
    const std::string twice = p.concat({column, column}, 3, {1, c, d, 2}, kKokoroF16);
    p.named("features", {1, c, 2 * d}, "reshape",
            {{"shape", programkit::arg(p.ints({1, static_cast<double>(c), static_cast<double>(2 * d)}))},
             {"x", programkit::arg(twice)}},
            kKokoroF16);
    g.write(bundle, {"features"});
}

// Works for any number of frames F, taken from the "features" width, and checks that "har" has the
// length belonging to that F.
void writeV3SourceGenerator(const fs::path& bundle) {
    KokoroProgram g;
    programkit::ProgramBuilder& p = g.p();
    const Dims open{kKokoroOpen};
    g.input("har", kKokoroF32, {1, 22, 1});
    g.input("features", kKokoroF16, {1, 8, 2});
    g.input("style_timbre", kKokoroF16, {1, 128}, false);
    const std::string columns = g.extent("features", 3, 2);
    const std::string frames = g.binary("floor_div", columns, g.number(2), {1}, kKokoroI32);
    // One "har" column per 120-step hop plus a closing one: 6 feature columns make 3 frames, which
    // ask for 361.
    const std::string wanted =
        g.binary("add", g.binary("mul", frames, g.number(120), {1}, kKokoroI32), g.number(1), {1}, kKokoroI32);
    // The parity test is needed because the floor division hides an odd column: 7 columns would
    // also count as 3 frames.
    const std::string fits = p.binary(
        "logical_and",
        g.everywhere(
            g.binary("equal", g.binary("mod", columns, g.number(2), {1}, kKokoroI32), g.number(0), {1}, kKokoroBool),
            {1}),
        g.everywhere(g.binary("equal", g.extent("har", 3, 2), wanted, {1}, kKokoroBool), {1}), {}, kKokoroBool);
    const std::string f = g.range(frames);
    const std::string channel =
        p.op("channel_0", {1, 1, kKokoroOpen}, "slice_by_index",
             {{"begin", programkit::arg(p.ints({0, 0, 0}))},
              {"end", programkit::arg(p.ints({1, 1, 0}))},
              {"end_mask", programkit::arg(p.constant("mask", programkit::tensorLiteral(kKokoroBool, {3}, {0, 0, 1})))},
              {"x", programkit::arg("features")}},
             kKokoroF16);
    // Reads columns 0, 2, 4 and so on, the first of each pair that writeV3Decoder makes. The
    // refusal enters the samples through this gather.
    const std::string even =
        p.gather(p.reshape(channel, open, kKokoroF16),
                 g.refusedUnless(fits, g.binary("mul", f, g.number(2), open, kKokoroI32)), 0, open, kKokoroF16);
    // Cast to fp32 before scaling, so that it has the type of the "har" values it is merged with.
    // The [F, 1] shape broadcasts along a frame's samples.
    const std::string value =
        g.binary("mul", p.cast(p.reshape(even, {kKokoroOpen, 1}, kKokoroF16), {kKokoroOpen, 1}, kKokoroF32),
                 g.number(1.0 / kokoroIdScale, kKokoroF32), {kKokoroOpen, 1}, kKokoroF32);
    const std::string harRow =
        p.op("har_row", {1, 1, kKokoroOpen}, "slice_by_index",
             {{"begin", programkit::arg(p.ints({0, 0, 0}))},
              {"end", programkit::arg(p.ints({1, 1, 0}))},
              {"end_mask", programkit::arg(p.constant("mask", programkit::tensorLiteral(kKokoroBool, {3}, {0, 0, 1})))},
              {"x", programkit::arg("har")}},
             kKokoroF32);
    // For 3 frames the index is 0, 120, 240, inside the 361 columns required. It carries no
    // refusal of its own, because the select below also reads `even`.
    const std::string last = p.gather(p.reshape(harRow, open, kKokoroF32),
                                      g.binary("mul", f, g.number(120), open, kKokoroI32), 0, open, kKokoroF32);
    // A row of 600 flags with only the last one set. Broadcast against the [F, 1] values, it
    // replaces the final sample of each frame and leaves the other 599.
    std::vector<double> lastColumn(static_cast<size_t>(kokoroSamplesPerFrame), 0.0);
    lastColumn.back() = 1;
    const std::string isLast =
        p.constant("last_column", programkit::tensorLiteral(kKokoroBool, {1, kokoroSamplesPerFrame}, lastColumn));
    const std::string samples = p.select(isLast, p.reshape(last, {kKokoroOpen, 1}, kKokoroF32), value,
                                         {kKokoroOpen, kokoroSamplesPerFrame}, kKokoroF32);
    // Row-by-row flattening puts the "har" value of frame f at sample 600f + 599.
    p.named("audio", {1, kKokoroOpen}, "reshape",
            {{"shape", programkit::arg(p.ints({1, -1}))}, {"x", programkit::arg(samples)}}, kKokoroF32);
    g.write(bundle, {"audio"});
}

}  // namespace

// Only postAlbert looks at the script; the other stages ignore it.
void writeKokoroStageProgram(const fs::path& bundle, KokoroAneStage stage, const KokoroProgramScript& script) {
    switch (stage) {
        case KokoroAneStage::albert: return writeAlbert(bundle);
        case KokoroAneStage::postAlbert: return writePostAlbert(bundle, script);
        case KokoroAneStage::alignment: return writeAlignment(bundle);
        case KokoroAneStage::prosody: return writeProsody(bundle);
        case KokoroAneStage::noise: return writeNoise(bundle);
        case KokoroAneStage::vocoder: return writeVocoder(bundle);
        case KokoroAneStage::tail: return writeTail(bundle);
    }
    // Reached only by a value that matches none of the cases, such as an integer cast to the enum.
    throw std::invalid_argument("unknown Kokoro stage");
}

void writeKokoroStagePrograms(const fs::path& folder, const KokoroProgramScript& script) {
    // The bundle name supplies the extension as well, and with it the choice between package and
    // compiled bundle made in KokoroProgram::write.
    for (const KokoroAneStage stage : vocalith::allCases<KokoroAneStage>())
        writeKokoroStageProgram(folder / std::string(vocalith::bundleName(stage)), stage, script);
}

void writeKokoroV3AlbertProgram(const fs::path& bundle, int64_t tokens) {
    // A size below 1 leaves no position to index and would reach the tensor literals as an empty
    // or negative dimension.
    if (tokens < 1) throw std::invalid_argument("a bucket holds at least one token");
    writeV3Albert(bundle, tokens);
}

void writeKokoroV3DecoderProgram(const fs::path& bundle, int64_t frames) {
    // Same limit as for tokens: the size goes straight into the fixed input shapes, doubled for
    // the curves.
    if (frames < 1) throw std::invalid_argument("a bucket holds at least one frame");
    writeV3Decoder(bundle, frames);
}

// Takes no size, since its "har" and "features" inputs have open lengths.
void writeKokoroV3SourceGeneratorProgram(const fs::path& bundle) { writeV3SourceGenerator(bundle); }

}  // namespace programkit
