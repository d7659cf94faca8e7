/*
 * Builds four small op graphs that answer from a fixed script instead of trained weights, and
 * writes each as a compiled bundle. An encoder passes the source ids on as fp32 hidden states; its
 * decoder casts them back to int32, looks up the scripted answers and also works out which decoder
 * inputs it should have been given. Any mismatch is reduced to a scalar of 0 or 1, and emitLogits
 * turns a 0 into the script's error id in the last row. G2PProgram wraps one function of a bundle,
 * so inputs are declared first, ops follow, and the outputs are named just before the write.
 */
#include "tools/programkit/g2p/G2PProgramWriter.hpp"

#include "tools/programkit/ProgramBuilder.hpp"
#include "tools/programkit/ProgramBundleWriter.hpp"

#include <algorithm>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace programkit {
namespace {

namespace fs = std::filesystem;
using Dims = programkit::ProgramBuilder::Dims;

const std::string kG2PF32 = "fp32";
const std::string kG2PI32 = "int32";
const std::string kG2PBool = "bool";
// Source ids here are character codes plus 3: the colon is 58 + 3 = 61 and the blank 32 + 3 = 35.
// The multilingual decoder searches for this pair.
constexpr double kG2PProgramColon = ':' + 3;
constexpr double kG2PProgramBlank = ' ' + 3;
// The value the English decoder expects above the diagonal of "causal_mask". It is compared for
// exact equality, so another large negative number or minus infinity counts as a wrong mask.
constexpr double kG2PProgramBlocked = -10000.0;
// Marks an axis of unknown length in the types of values. The -1 that input() puts in a shape
// range is something else: an upper bound left open.
constexpr int64_t kG2POpen = -1;

// One function of a G2P program: its flexible inputs declared as the kit declares them, and the ops
// the answers are made of.
class G2PProgram {
public:
    // The builder wants a random generator, but the programs here ask it for no random weights, so
    // a default-seeded one does.
    G2PProgram(programkit::ProgramBundleWriter& writer, programkit::MilFunction& f)
        : writer_(writer), f_(f), p_(f, unused_, programkit::ProgramWeightPrecision::fp16, 1, false) {}

    programkit::ProgramBuilder& p() { return p_; }

    // A [1, n] input (n from 1 up), or [1, n, n] for rank 3.
    void input(const std::string& name, const std::string& dtype, size_t rank = 2) {
        // Builds the declared type and the metadata together, which must agree on the open axes.
        // For rank 3 the type is [1, -1, -1], the default shape [1, 1, 1] and the ranges 1 to 1,
        // then 1 and up twice.
        Dims dims{1};
        programkit::MilInputMetadata metadata;
        metadata.shape = {1};
        metadata.shapeRange = {{1, 1}};
        for (size_t a = 1; a < rank; ++a) {
            dims.push_back(kG2POpen);
            metadata.shape.push_back(1);
            metadata.shapeRange.emplace_back(1, -1);
        }
        f_.parameters.emplace_back(name, programkit::tensorType(dtype, dims));
        writer_.inputMetadata[name] = metadata;
    }

    // The default type is int32. Callers pass fp32 where the other operand is fp32, so that both
    // sides of an op have the same type.
    std::string number(double v, const std::string& dtype = kG2PI32) { return p_.scalar(v, dtype); }
    // Axis 1 of `x` as an int32 [1].
    std::string length(const std::string& x, int64_t rank) {
        // Reads the length at run time, as the declared type does not hold it: an input of [1, 7]
        // has the shape vector [1, 7], whose slice from 1 to 2 is [7]. The result keeps its one
        // axis, so it broadcasts against vectors of length L.
        return p_.slice(p_.op("shape", {rank}, "shape", {{"x", programkit::arg(x)}}, kG2PI32), {1}, {2}, kG2PI32);
    }
    std::string range(const std::string& end) {
        return p_.op("range", {kG2POpen}, "range_1d",
                     {{"end", programkit::arg(end)},
                      {"start", programkit::arg(number(0))},
                      {"step", programkit::arg(number(1))}},
                     kG2PI32);
    }
    std::string binary(const std::string& op, const std::string& x, const std::string& y, Dims dims,
                       const std::string& dtype = kG2PI32) {
        return p_.binary(op, x, y, std::move(dims), dtype);
    }
    std::string select(const std::string& cond, const std::string& a, const std::string& b, Dims dims,
                       const std::string& dtype = kG2PI32) {
        return p_.select(cond, a, b, std::move(dims), dtype);
    }
    // 1 when `cond` holds at every element, else 0: an fp32 scalar.
    std::string all(const std::string& cond, Dims dims) {
        // Casts the booleans to 1 and 0 and takes the minimum over all axes, so a single 0
        // decides: [1, 1, 0] gives 0. The fp32 result lets several checks be joined by another
        // minimum in lowest.
        std::vector<double> axes;
        for (size_t a = 0; a < dims.size(); ++a) axes.push_back(static_cast<double>(a));
        return p_.reduce("reduce_min", p_.cast(cond, dims, kG2PF32), std::move(axes), {}, kG2PF32);
    }
    // 1 when `x` equals `y` (same shape, no broadcast) at every element.
    std::string same(const std::string& x, const std::string& y, Dims dims) {
        return all(binary("equal", x, y, dims, kG2PBool), dims);
    }

private:
    programkit::ProgramBundleWriter& writer_;
    programkit::MilFunction& f_;
    // Must stay above p_: members are constructed in order of declaration, and p_ receives this
    // generator in its constructor.
    std::mt19937 unused_;
    programkit::ProgramBuilder p_;
};

// Runs before the first bundle is written, so a script refused here leaves no files. The span
// check in mapped comes later, while the decoder is being built and the encoder is already
// written.
void checkScript(const G2PDecoderScript& script) {
    if (script.fixedLogits) throw std::invalid_argument("the programs declare logits of any length");
    if (script.vocabulary < 1) throw std::invalid_argument("the programs need phoneme ids");
}

// The script's table as a lookup of `ids` (any shape): the mapped id inside the table, the id
// itself outside it.
std::string mapped(G2PProgram& g, const std::string& ids, const Dims& dims, const G2PDecoderScript& script) {
    // The lookup covers ids 0 up to the largest non-negative key and starts as the identity. With
    // the table 5 → 9 the size is 6 and the entries are 0, 1, 2, 3, 4, 9, so id 3 stays 3, 5
    // becomes 9, and 8 lies outside and stays 8. Negative keys are left out, and an empty table
    // gives the one entry 0.
    int64_t size = 1;
    for (const auto& [from, to] : script.table)
        if (from >= 0) size = std::max(size, from + 1);
    // The table is written out densely, so its size follows the largest key and not the number of
    // entries. The largest key accepted is 1048575.
    if (size > 1 << 20) throw std::invalid_argument("the table's ids are too far apart for a lookup");
    std::vector<double> table(static_cast<size_t>(size));
    for (int64_t i = 0; i < size; ++i) table[static_cast<size_t>(i)] = static_cast<double>(i);
    for (const auto& [from, to] : script.table)
        if (from >= 0) table[static_cast<size_t>(from)] = static_cast<double>(to);
    programkit::ProgramBuilder& p = g.p();
    const std::string lookup = p.constant("table", programkit::tensorLiteral(kG2PI32, {size}, table));
    const std::string inside =
        p.binary("logical_and", g.binary("greater_equal", ids, g.number(0), dims, kG2PBool),
                 g.binary("less", ids, g.number(static_cast<double>(size)), dims, kG2PBool), dims, kG2PBool);
    // The gather is evaluated for all ids, also those the select below discards, so the index is
    // clamped into the table first. The clamped result is used only where `inside` holds.
    const std::string safe =
        g.binary("minimum", g.binary("maximum", ids, g.number(0), dims), g.number(static_cast<double>(size - 1)), dims);
    return g.select(inside, p.gather(lookup, safe, 0, dims, kG2PI32), ids, dims);
}

// The answer at each source index of `index` [L]: the mapped source id there, eos at or past `count`
// [1], `stuck` everywhere when set. [1, L] int32.
std::string answers(G2PProgram& g, const std::string& source, const std::string& count, const std::string& index,
                    const G2PDecoderScript& script, double eos) {
    const Dims row{1, kG2POpen};
    // Multiplying the index by 0 yields zeros of the right run-time length, to which the stuck id
    // is added. The source, the table and eos play no part in this case.
    if (script.stuck)
        return g.binary("add", g.binary("mul", g.p().reshape(index, row, kG2PI32), g.number(0), row),
                        g.number(static_cast<double>(*script.stuck)), row);
    const std::string inside = g.binary("less", index, count, {kG2POpen}, kG2PBool);
    const std::string last = g.binary("sub", count, g.number(1), {1});
    // Clamped at both ends, as the gather also runs where its result is dropped: a source of 3 ids
    // and the index [0, 1, 2, 3] read positions [0, 1, 2, 2], and the last is then replaced by
    // eos. The lower bound matters for the multilingual decoder, whose index can begin at -1.
    const std::string safe = g.binary("minimum", g.binary("maximum", index, g.number(0), {kG2POpen}), last, {kG2POpen});
    const std::string id = g.p().gather(source, safe, 1, row, kG2PI32);
    return g.select(inside, mapped(g, id, row, script), g.number(eos), row);
}

// "logits" [1, L, V]: one_hot of the answers, the last row of `error` unless `fits` (fp32 scalar) is 1.
void emitLogits(G2PProgram& g, const std::string& answer, const std::string& k, const std::string& length,
                const std::string& fits, const G2PDecoderScript& script) {
    const Dims row{1, kG2POpen};
    // Only the last row can carry the error; the rows before it keep their answers. With L = 3,
    // answers [5, 6, 7], error 99 and `fits` 0 the ids become [5, 6, 99].
    const std::string lastRow = g.binary("equal", k, g.binary("sub", length, g.number(1), {1}), {kG2POpen}, kG2PBool);
    const std::string wrong = g.binary("less", fits, g.number(0.5, kG2PF32), {}, kG2PBool);
    const std::string replaced = g.binary("logical_and", lastRow, wrong, {kG2POpen}, kG2PBool);
    const std::string ids = g.select(replaced, g.number(static_cast<double>(script.error)), answer, row);
    g.p().oneHot(ids, script.vocabulary, -1, {1, kG2POpen, script.vocabulary}, kG2PF32, 1.0, "logits");
}

// Joins checks that are each 0 or 1, so the minimum acts as a logical and. `values` must hold at
// least one name, since front() of an empty vector is undefined.
std::string lowest(G2PProgram& g, const std::vector<std::string>& values) {
    std::string result = values.front();
    for (size_t i = 1; i < values.size(); ++i) result = g.binary("minimum", result, values[i], {}, kG2PF32);
    return result;
}

void writeEncoder(const fs::path& bundle, bool multilingual) {
    programkit::ProgramBundleWriter writer;
    programkit::MilFunction& f = writer.function("main", "ios17");
    G2PProgram g(writer, f);
    const Dims row{1, kG2POpen};
    g.input("input_ids", kG2PI32);
    const std::string output = multilingual ? "last_hidden_state" : "encoder_hidden_states";
    if (!multilingual) {
        g.p().cast("input_ids", row, kG2PF32, output);
    } else {
        g.input("attention_mask", kG2PI32);
        const std::string shapes = g.p().op("ids_shape", {2}, "shape", {{"x", programkit::arg("input_ids")}}, kG2PI32);
        const std::string maskShape =
            g.p().op("mask_shape", {2}, "shape", {{"x", programkit::arg("attention_mask")}}, kG2PI32);
        // Two conditions must hold: the shape vectors of ids and mask are equal, and the mask is 1
        // throughout.
        const std::string fits =
            g.binary("minimum", g.same(shapes, maskShape, {2}),
                     g.all(g.binary("equal", "attention_mask", g.number(1), row, kG2PBool), row), {}, kG2PF32);
        const std::string ok = g.binary("greater", fits, g.number(0.5, kG2PF32), {}, kG2PBool);
        // The -1 is a signal to the multilingual decoder, which demands non-negative hidden states
        // and answers its error id otherwise. Ids pass through fp32 unchanged up to 16777216,
        // beyond which not all integers can be represented.
        g.p().named(output, row, "select",
                    {{"a", programkit::arg(g.p().cast("input_ids", row, kG2PF32))},
                     {"b", programkit::arg(g.number(-1, kG2PF32))},
                     {"cond", programkit::arg(ok)}},
                    kG2PF32);
    }
    f.outputs = {output};
    writer.write(bundle, programkit::MilSpelling::v1_3);
}

void writeEnglishDecoder(const fs::path& bundle, const G2PDecoderScript& script) {
    programkit::ProgramBundleWriter writer;
    programkit::MilFunction& f = writer.function("main", "ios17");
    G2PProgram g(writer, f);
    programkit::ProgramBuilder& p = g.p();
    const Dims row{1, kG2POpen}, open{kG2POpen};
    g.input("decoder_input_ids", kG2PI32);
    g.input("encoder_hidden_states", kG2PF32);
    g.input("position_ids", kG2PI32);
    g.input("causal_mask", kG2PF32, 3);
    const std::string length = g.length("decoder_input_ids", 2);
    const std::string count = g.length("encoder_hidden_states", 2);
    // Undoes the encoder's cast, so the hidden states serve as the source ids again.
    const std::string source = p.cast("encoder_hidden_states", row, kG2PI32);
    const std::string k = g.range(length);
    const auto eos = static_cast<double>(script.eos);
    // Bos, then the answers at lengths 1 … L − 1 (source index l for length l).
    const std::string given =
        g.select(g.binary("equal", k, g.number(0), open, kG2PBool), g.number(static_cast<double>(script.bos)),
                 answers(g, source, count, k, script, eos), row);
    // The positions expected of the caller start at 2: a decoder input of 4 ids needs [2, 3, 4,
    // 5].
    const std::string positions = g.binary("add", k, g.number(2), open);
    const std::string rows = p.op("rows", {kG2POpen, 1}, "expand_dims",
                                  {{"axes", programkit::arg(p.ints({1}))}, {"x", programkit::arg(k)}}, kG2PI32);
    // Broadcasting the columns k [L] against the rows [L, 1] gives the L × L grid, 0 where the
    // column is at or before the row. Row 0 of 3 is thus 0, blocked, blocked, and row 2 is all 0.
    const std::string mask =
        g.select(g.binary("less_equal", k, rows, {kG2POpen, kG2POpen}, kG2PBool), g.number(0, kG2PF32),
                 g.number(kG2PProgramBlocked, kG2PF32), {kG2POpen, kG2POpen}, kG2PF32);
    const std::string fits = lowest(
        g, {g.same("decoder_input_ids", given, row), g.same("position_ids", p.reshape(positions, row, kG2PI32), row),
            g.all(g.binary("equal", "causal_mask", mask, {1, kG2POpen, kG2POpen}, kG2PBool), {1, kG2POpen, kG2POpen})});
    // One index ahead of `given`, so feeding an answer back as the next decoder id matches what
    // the next step expects. With the source [10, 20, 30], an empty table, bos 1, eos 2 and L = 4,
    // `given` is [1, 20, 30, 2] and the answers are [20, 30, 2, 2]; the source's first id is never
    // answered.
    const std::string answer = answers(g, source, count, g.binary("add", k, g.number(1), open), script, eos);
    emitLogits(g, answer, k, length, fits, script);
    f.outputs = {"logits"};
    writer.write(bundle, programkit::MilSpelling::v1_3);
}

void writeMultilingualDecoder(const fs::path& bundle, const G2PDecoderScript& script) {
    programkit::ProgramBundleWriter writer;
    programkit::MilFunction& f = writer.function("main", "ios17");
    G2PProgram g(writer, f);
    programkit::ProgramBuilder& p = g.p();
    const Dims row{1, kG2POpen}, open{kG2POpen};
    g.input("decoder_input_ids", kG2PI32);
    g.input("encoder_hidden_states", kG2PF32);
    g.input("encoder_attention_mask", kG2PI32);
    const std::string length = g.length("decoder_input_ids", 2);
    const std::string count = g.length("encoder_hidden_states", 2);
    const std::string source = p.cast("encoder_hidden_states", row, kG2PI32);
    const std::string k = g.range(length);

    // Where the answers start: after the first ": " of the source, else (or whole) at its first id.
    std::string start = g.number(0);
    if (!script.whole) {
        const std::string n = g.range(count);
        // The neighbour after each id, clamped to the last index so that the gather stays in
        // range. The `less` test below keeps the last id, whose clamped neighbour is itself, from
        // counting as followed by a blank.
        const std::string next =
            g.binary("minimum", g.binary("add", n, g.number(1), open), g.binary("sub", count, g.number(1), {1}), open);
        const std::string colon = g.binary("equal", source, g.number(kG2PProgramColon), row, kG2PBool);
        const std::string blank = g.binary(
            "logical_and", g.binary("less", g.binary("add", n, g.number(1), open), count, open, kG2PBool),
            g.binary("equal", p.gather(source, next, 1, row, kG2PI32), g.number(kG2PProgramBlank), row, kG2PBool), row,
            kG2PBool);
        const std::string pair = p.cast(g.binary("logical_and", colon, blank, row, kG2PBool), row, kG2PF32);
        // Without a pair the argmax runs over zeros only and says nothing, so the maximum decides
        // whether its result may be used.
        const std::string found = g.binary("greater", p.reduce("reduce_max", pair, {0, 1}, {}, kG2PF32),
                                           g.number(0.5, kG2PF32), {}, kG2PBool);
        const std::string first = p.argMax(pair, 1, {1});
        // Skips both ids of the pair: in the source [104, 61, 35, 75] the pair sits at 1, so the
        // answers start at 3, with id 75. If nothing follows the pair, the start equals the source
        // length and the answers are eos from the first step.
        start = g.select(found, g.binary("add", first, g.number(2), {1}), g.number(0), {1});
    }
    // The answer at length l is at source index start + l − 1: lengths 1 … L are k + start, the
    // expected decoder ids 0 then the answers at lengths 1 … L − 1.
    const std::string index = g.binary("add", k, start, open);
    // With start 0 the index at k = 0 is -1; answers() clamps it, and the select puts the
    // decoder's start id 0 there. The eos of this decoder is fixed at 1, whatever the script's
    // `eos` says.
    const std::string given =
        g.select(g.binary("equal", k, g.number(0), open, kG2PBool), g.number(0),
                 answers(g, source, count, g.binary("sub", index, g.number(1), open), script, 1), row);
    const std::string maskShape =
        p.op("mask_shape", {2}, "shape", {{"x", programkit::arg("encoder_attention_mask")}}, kG2PI32);
    const std::string statesShape =
        p.op("states_shape", {2}, "shape", {{"x", programkit::arg("encoder_hidden_states")}}, kG2PI32);
    // The non-negative test is what catches the encoder's -1 output, so a wrong mask given to the
    // encoder shows up here as the error id.
    const std::string fits = lowest(
        g, {g.same("decoder_input_ids", given, row), g.same(maskShape, statesShape, {2}),
            g.all(g.binary("equal", "encoder_attention_mask", g.number(1), row, kG2PBool), row),
            g.all(g.binary("greater_equal", "encoder_hidden_states", g.number(0, kG2PF32), row, kG2PBool), row)});
    emitLogits(g, answers(g, source, count, index, script, 1), k, length, fits, script);
    f.outputs = {"logits"};
    writer.write(bundle, programkit::MilSpelling::v1_3);
}

}  // namespace

void writeG2PPrograms(const fs::path& models, const G2PDecoderScript& script) {
    checkScript(script);
    writeEncoder(models / "kokoro" / "G2PEncoder.mlmodelc", false);
    writeEnglishDecoder(models / "kokoro" / "G2PDecoder.mlmodelc", script);
}

void writeMultilingualG2PPrograms(const fs::path& models, const G2PDecoderScript& script) {
    checkScript(script);
    writeEncoder(models / "kokoro" / "MultilingualG2PEncoder.mlmodelc", true);
    writeMultilingualDecoder(models / "kokoro" / "MultilingualG2PDecoder.mlmodelc", script);
}

}  // namespace programkit
