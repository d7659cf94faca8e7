/*
 * Builds a diarization graph whose answers follow from its input by fixed arithmetic, and writes
 * it as a bundle or package, alone or with its two side files. The entry point checks the kit and
 * geometry first, because the graph builders index their tables by band and speaker without checks
 * of their own. The monolithic graph scores the mel chunk, packs it behind the cache and FIFO rows
 * and thresholds the result; the split graph starts from rows that are already packed. Both share
 * the thresholding and the 10 ms expansion, and both read speaker k's score from dimension k of a
 * row.
 */
#include "tools/programkit/diarizer/Nemotron3ProgramWriter.hpp"

#include "tools/programkit/PackageWriter.hpp"
#include "tools/programkit/ProgramBuilder.hpp"
#include "tools/programkit/ProgramBundleWriter.hpp"

#include <random>
#include <stdexcept>
#include <vector>

namespace programkit {
namespace {

using Dims = ProgramBuilder::Dims;

constexpr int64_t kNemotron3Slots = 8;
constexpr int64_t kDimensions = 512;
constexpr int64_t kMels = 128;
constexpr int64_t kSubsampling = 8;
constexpr int64_t kUpsampling = 8;
// What the stand-in answers for a speaking and a quiet slot.
constexpr double kSpeaking = 0.95;
// Kept above 0 so that a quiet slot of a filled row differs from a row that holds nothing, which
// the graphs set to exactly 0.
constexpr double kQuiet = 0.02;

struct Geometry {
    int64_t encoderFrames, melFrames, cache, fifo, packed;
};

Geometry geometryOf(const DiarizerTones::Nemotron3Model& model) {
    // With the default model this is 340 + 0 + 40 = 380 encoder frames, hence 3040 mel frames and
    // 264 + 40 + 380 = 684 packed rows. These are capacities; the length inputs say how much of
    // them is filled.
    const int64_t e = model.chunkLen + model.chunkLeftContext + model.chunkRightContext;
    return {e, e * kSubsampling, model.spkcacheLen, model.fifoLen, model.spkcacheLen + model.fifoLen + e};
}

// min(max(x, 0), limit) of an int32 [1] input.
// Slot k of a row [1, P, slots]: speaking when dimension k passes the threshold and k is a speaker's.
std::string slotValues(ProgramBuilder& p, const DiarizerTones& kit, const std::string& rows, int64_t packed) {
    const Dims dims{1, packed, kNemotron3Slots};
    // Cache, FIFO and packed rows come from the caller, so a dimension beyond the kit's speakers
    // could hold a large value; this mask keeps such slots quiet. Indexing by k relies on the
    // check for at most 8 bands made before the graph is built.
    std::vector<double> used(kNemotron3Slots, 0.0);
    for (size_t k = 0; k < kit.bands().size(); ++k) used[k] = 1;
    const std::string speakers = p.constant("speakers", tensorLiteral("bool", {kNemotron3Slots}, used));
    // The comparison is strict: a score of exactly 8.0 counts as quiet.
    const std::string loud = p.binary("greater", rows, p.scalar(DiarizerTones::kThreshold, "fp32"), dims, "bool");
    const std::string active = p.binary("logical_and", loud, speakers, dims, "bool");
    return p.op("slot_values", dims, "select",
                {{"a", arg(p.scalar(kSpeaking, "fp32"))}, {"b", arg(p.scalar(kQuiet, "fp32"))}, {"cond", arg(active)}},
                "fp32");
}

// The two prediction outputs from the 80 ms rows, in the declared type.
void predictionOutputs(ProgramBuilder& p, MilFunction& f, const std::string& preds, int64_t packed,
                       const std::string& dtype) {
    const Dims dims{1, packed, kNemotron3Slots}, hiresDims{1, packed * kUpsampling, kNemotron3Slots};
    // The extra axis makes the copies of a row neighbours: [1, P, 1, 8] is tiled to [1, P, 8, 8]
    // and flattened, so row r fills fine rows 8r to 8r + 7. Tiling the row axis itself would
    // repeat the whole sequence instead.
    const std::string column = p.reshape(preds, {1, packed, 1, kNemotron3Slots}, "fp32");
    const std::string repeated = p.op("repeated", {1, packed, kUpsampling, kNemotron3Slots}, "tile",
                                      {{"reps", arg(p.ints({1, 1, kUpsampling, 1}))}, {"x", arg(column)}}, "fp32");
    const std::string hires = p.reshape(repeated, hiresDims, "fp32");
    p.cast(preds, dims, dtype, "speaker_preds");
    p.cast(hires, hiresDims, dtype, "speaker_preds_10ms");
    // This assignment replaces the output list, so a graph with further outputs must append them
    // after this call.
    f.outputs = {"speaker_preds", "speaker_preds_10ms"};
}

// The mean over each encoder frame's valid mel frames of (band b_k − reference) in column k:
// [1, E, slots]. Frames of no valid mel frame are 0.
std::string chunkScores(ProgramBuilder& p, const DiarizerTones& kit, const Geometry& g) {
    const int64_t m = g.melFrames, e = g.encoderFrames;
    // Row-major [mel, slot]: band b of speaker k lies at b · 8 + k, so band 20 of speaker 0 is
    // entry 160 and reference band 70 is entry 560. The product with a mel frame is then band
    // minus reference, for example 12 − (−4) = 16.
    std::vector<double> weights(kMels * kNemotron3Slots, 0.0);
    for (size_t k = 0; k < kit.bands().size(); ++k) {
        weights[static_cast<size_t>(kit.bands()[k] * kNemotron3Slots) + k] += 1;
        weights[static_cast<size_t>(kit.reference() * kNemotron3Slots) + k] -= 1;
    }
    const std::string bandWeights =
        p.constant("band_weights", tensorLiteral("fp32", {kMels, kNemotron3Slots}, weights, true));
    const std::string differences = p.op("differences", {1, m, kNemotron3Slots}, "matmul",
                                         {{"transpose_x", boolArgument(false)},
                                          {"transpose_y", boolArgument(false)},
                                          {"x", arg("chunk")},
                                          {"y", arg(bandWeights)}},
                                         "fp32");
    const std::string length = p.clamped("chunk_lengths", m);
    const std::string melPositions = p.counting({1, m, 1});
    const std::string validMel = p.binary("less", melPositions, length, {1, m, 1}, "bool");
    // Frames at or past the chunk length are zeroed before the sum, so whatever the caller left in
    // the padding cannot reach a score.
    const std::string kept =
        p.op("kept", {1, m, kNemotron3Slots}, "select",
             {{"a", arg(differences)}, {"b", arg(p.scalar(0, "fp32"))}, {"cond", arg(validMel)}}, "fp32");
    const std::string stacked = p.reshape(kept, {1, e, kSubsampling, kNemotron3Slots}, "fp32");
    const std::string sums =
        p.op("sums", {1, e, kNemotron3Slots}, "reduce_sum",
             {{"axes", arg(p.ints({2}))}, {"keep_dims", boolArgument(false)}, {"x", arg(stacked)}}, "fp32");
    // Counts the valid mel frames of each encoder frame. For a length of 20 the starts 0, 8, 16,
    // 24 leave 20, 12, 4, −4 frames, which are limited to 8, 8, 4, 0.
    const std::string starts = p.counting({1, e, 1}, kSubsampling);
    const std::string left = p.binary("sub", length, starts, {1, e, 1}, "int32");
    const std::string counted = p.binary("minimum", p.binary("maximum", left, p.scalar(0, "int32"), {1, e, 1}, "int32"),
                                         p.scalar(static_cast<double>(kSubsampling), "int32"), {1, e, 1}, "int32");
    // A partly filled frame is divided by its own count, not by 8. The floor of 1 turns the 0 / 0
    // of an empty frame into 0 / 1 = 0.
    const std::string divisor =
        p.binary("maximum", p.cast(counted, {1, e, 1}, "fp32"), p.scalar(1, "fp32"), {1, e, 1}, "fp32");
    return p.binary("real_div", sums, divisor, {1, e, kNemotron3Slots}, "fp32");
}

void monolithicProgram(ProgramBuilder& p, MilFunction& f, const DiarizerTones& kit, const Geometry& g,
                       const std::string& dtype) {
    const int64_t e = g.encoderFrames, c = g.cache, fi = g.fifo, packed = g.packed;
    f.parameters = {
        {"chunk", tensorType("fp32", {1, g.melFrames, kMels})}, {"chunk_lengths", tensorType("int32", {1})},
        {"spkcache", tensorType("fp32", {1, c, kDimensions})},  {"spkcache_lengths", tensorType("int32", {1})},
        {"fifo", tensorType("fp32", {1, fi, kDimensions})},     {"fifo_lengths", tensorType("int32", {1})}};
    const std::string scores = chunkScores(p, kit, g);
    // Pads the last axis with 504 zeros, so the scores sit in dimensions 0 to 7 of a 512-wide
    // embedding. Rows fed back later as cache or FIFO therefore yield the same scores through the
    // slices below.
    const std::string embeddings = p.op("embeddings", {1, e, kDimensions}, "pad",
                                        {{"constant_val", arg(p.scalar(0, "fp32"))},
                                         {"mode", arg(p.text("constant"))},
                                         {"pad", arg(p.ints({0, 0, 0, 0, 0, kDimensions - kNemotron3Slots}))},
                                         {"x", arg(scores)}},
                                        "fp32");

    // Packed row r: cache row r (r < a), FIFO row r − a (r < a + f), chunk frame r − a − f
    // (r < a + f + E), else the zero row after them.
    const std::string cacheRows = p.slice("spkcache", {0, 0, 0}, {1, c, kNemotron3Slots}, "fp32");
    const std::string fifoRows = p.slice("fifo", {0, 0, 0}, {1, fi, kNemotron3Slots}, "fp32");
    // Gives unfilled packed rows a valid index to gather from, so that no index runs past the
    // source.
    const std::string zero =
        p.constant("zero_row", tensorLiteral("fp32", {1, 1, kNemotron3Slots}, std::vector<double>(kNemotron3Slots)));
    // The source holds each part at full capacity, so the offsets are fixed: cache from 0, FIFO
    // from c, chunk from c + fi and the zero row at c + fi + e.
    const std::string source =
        p.concat({cacheRows, fifoRows, scores, zero}, 1, {1, c + fi + e + 1, kNemotron3Slots}, "fp32");
    const std::string a = p.clamped("spkcache_lengths", c);
    const std::string cachedAndQueued = p.binary("add", a, p.clamped("fifo_lengths", fi), {1}, "int32");
    // Adds all e chunk frames whatever the chunk length says. Frames past that length score 0 and
    // so come out as quiet rows, not as zero rows.
    const std::string filled =
        p.binary("add", cachedAndQueued, p.scalar(static_cast<double>(e), "int32"), {1}, "int32");
    const std::string rows = p.counting({packed});
    const std::string inCache = p.binary("less", rows, a, {packed}, "bool");
    const std::string inFifo = p.binary("less", rows, cachedAndQueued, {packed}, "bool");
    const std::string inChunk = p.binary("less", rows, filled, {packed}, "bool");
    const std::string fifoIndex = p.binary("add", p.binary("sub", rows, a, {packed}, "int32"),
                                           p.scalar(static_cast<double>(c), "int32"), {packed}, "int32");
    const std::string chunkIndex = p.binary("add", p.binary("sub", rows, cachedAndQueued, {packed}, "int32"),
                                            p.scalar(static_cast<double>(c + fi), "int32"), {packed}, "int32");
    const auto choose = [&](const std::string& cond, const std::string& x, const std::string& y) {
        return p.op("index", {packed}, "select", {{"a", arg(x)}, {"b", arg(y)}, {"cond", arg(cond)}}, "int32");
    };
    // The bounds grow and the first match wins, so the cache test has to be outermost: a cache row
    // also passes the other two. With the default capacities, 100 cache rows and 10 FIFO rows, row
    // 99 reads source 99, row 105 reads 105 − 100 + 264 = 269, row 110 reads 304 (the first chunk
    // frame), and rows from 490 on read the zero row, 684.
    const std::string index = choose(
        inCache, rows,
        choose(inFifo, fifoIndex, choose(inChunk, chunkIndex, p.scalar(static_cast<double>(c + fi + e), "int32"))));
    const std::string packedRows =
        p.op("packed_rows", {1, packed, kNemotron3Slots}, "gather",
             {{"axis", literalArg(scalarLiteral("int32", 1))}, {"indices", arg(index)}, {"x", arg(source)}}, "fp32");
    const std::string columnRows = p.counting({1, packed, 1});
    const std::string validRow = p.binary("less", columnRows, filled, {1, packed, 1}, "bool");
    // Thresholding alone would turn the gathered zero row into 0.02 in each slot, so the rows past
    // the filled ones are set to 0 here.
    const std::string preds = p.op(
        "preds", {1, packed, kNemotron3Slots}, "select",
        {{"a", arg(slotValues(p, kit, packedRows, packed))}, {"b", arg(p.scalar(0, "fp32"))}, {"cond", arg(validRow)}},
        "fp32");
    predictionOutputs(p, f, preds, packed, dtype);
    p.cast(embeddings, {1, e, kDimensions}, dtype, "chunk_pre_encode_embs");
    f.outputs.push_back("chunk_pre_encode_embs");
}

void splitProgram(ProgramBuilder& p, MilFunction& f, const DiarizerTones& kit, const Geometry& g,
                  const std::string& dtype) {
    const int64_t packed = g.packed;
    f.parameters = {{"packed", tensorType("fp32", {1, packed, kDimensions})},
                    {"attn_bias", tensorType("fp32", {1, 1, 1, packed})},
                    {"output_mask", tensorType("fp32", {1, packed, 1})}};
    const std::string rows = p.slice("packed", {0, 0, 0}, {1, packed, kNemotron3Slots}, "fp32");
    // The mask arrives as floats; the cut at 0.5 reads 1 as a filled row and 0 as an empty one.
    const std::string valid = p.binary("greater", "output_mask", p.scalar(0.5, "fp32"), {1, packed, 1}, "bool");
    const std::string preds = p.op(
        "preds", {1, packed, kNemotron3Slots}, "select",
        {{"a", arg(slotValues(p, kit, rows, packed))}, {"b", arg(p.scalar(0, "fp32"))}, {"cond", arg(valid)}}, "fp32");
    predictionOutputs(p, f, preds, packed, dtype);
}

}  // namespace

void writeNemotron3ProgramBundle(const std::filesystem::path& bundle, const DiarizerTones& kit,
                                 const DiarizerTones::Nemotron3Model& model) {
    const Geometry g = geometryOf(model);
    // These checks come before anything is written. They also bound the weight table's indices,
    // whose largest is 127 · 8 + 7 = 1023.
    if (static_cast<int64_t>(kit.bands().size()) > kNemotron3Slots || kit.reference() < 0 || kit.reference() >= kMels)
        throw std::invalid_argument("the tone kit does not fit the Nemotron-3 program");
    for (int band : kit.bands())
        if (band < 0 || band >= kMels) throw std::invalid_argument("a tone band lies outside the mel input");
    if (g.encoderFrames < 1 || model.fifoLen < 1 || model.spkcacheLen < 1)
        throw std::invalid_argument("a Nemotron-3 program needs a chunk, a FIFO and a speaker cache");
    ProgramBundleWriter writer;
    MilFunction& f = writer.function("main", "ios17");
    std::mt19937 unused;
    ProgramBuilder p(f, unused, ProgramWeightPrecision::fp16, 1, false);
    // Affects the declared outputs alone; the inputs and the arithmetic stay fp32 in both graphs.
    const std::string dtype = model.float16Outputs ? "fp16" : "fp32";
    if (model.split)
        splitProgram(p, f, kit, g, dtype);
    else
        monolithicProgram(p, f, kit, g, dtype);
    if (bundle.extension() == ".mlpackage")
        writePackage(writer, bundle);
    else
        writer.write(bundle, MilSpelling::v1_0);
}

void writeNemotron3ProgramFolder(const std::filesystem::path& folder, const std::string& bundlePath,
                                 const DiarizerTones& kit, const DiarizerTones::Nemotron3Model& model, float silence) {
    // The bundle goes first because it validates the kit and geometry: an invalid model throws
    // before either side file is written. Both side files are written whether or not the model is
    // split.
    writeNemotron3ProgramBundle(folder / bundlePath, kit, model);
    writeWholeFile(folder / "learnable_sil_emb.bin", DiarizerTones::nemotron3SilenceBytes(silence));
    writeWholeFile(folder / "pre_encode_proj_t.bin", kit.nemotron3ProjectionBytes());
}

}  // namespace programkit
