/*
 * Writes a streaming network that gives, for each frame, an independent probability per speaker,
 * from a chunk of mel frames and two stores of earlier embeddings with their lengths. The build
 * step checks the figures, then has a ProgramBuilder add the ops to "main" in data order:
 * pre-encoder, packing of the valid rows, conformer layers, transformer layers, speaker head. The
 * weight records gathered on the way tie each role to the statement holding it, which the manifest
 * later turns into file offsets. Writing a bundle and counting parameters share this one build.
 */
#include "tools/programkit/SortformerProgramWriter.hpp"

#include "tools/programkit/ProgramBuilder.hpp"
#include "tools/programkit/ProgramBundleWriter.hpp"

#include <cmath>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace programkit {
// Its own namespace: the tests compile the twins' writers together in unity batches.
namespace sortformer_writer {
namespace {

using Dims = ProgramBuilder::Dims;

// The stages themselves are written out in sortformerProgram, one before its loop and two in it,
// so this number and those stages have to change together.
constexpr int64_t kSubsampling = 8;  // three stride-2 stages
constexpr double kLayerNormEpsilon = 1e-5;
constexpr double kFeedForwardScale = 0.5;
// It is added to the scaled scores in fp16, whose lowest finite value is -65504, so a negative
// score still has room below it.
constexpr double kMaskedScore = -30000.0;  // an attention score that softmax turns into 0, finite in fp16

// A 2-D convolution of 3×3 (or 1×1) kernels over x [1, in, H, W], padded by 1 for 3×3.
std::string conv2d(ProgramBuilder& p, const std::string& x, Dims out, int64_t inPerGroup, int64_t kernel,
                   int64_t stride, int64_t groups, const std::string& role) {
    const int64_t channels = out[1];
    const std::string w = p.weight("cw", {channels, inPerGroup, kernel, kernel}, role + ".weight");
    const std::string b = p.vector("cb", channels, 0.0, role + ".bias");
    // Half the kernel, rounded down: 1 for a kernel of 3 and 0 for a kernel of 1. At stride 1 this
    // keeps the size; at stride 2 with a kernel of 3 it gives ⌈n / 2⌉.
    const double pad = static_cast<double>(kernel / 2);
    return p.op("conv2d", std::move(out), "conv",
                {{"bias", arg(b)},
                 {"dilations", arg(p.ints({1, 1}))},
                 {"groups", intArgument(groups)},
                 {"pad", arg(p.ints({pad, pad, pad, pad}))},
                 {"pad_type", arg(p.text("custom"))},
                 {"strides", arg(p.ints({static_cast<double>(stride), static_cast<double>(stride)}))},
                 {"weight", arg(w)},
                 {"x", arg(x)}});
}

// y = x + scale·FF(x): layer norm, expansion, SiLU, projection.
std::string feedForward(ProgramBuilder& p, const std::string& x, const Dims& dims, int64_t inner,
                        const std::string& role) {
    const std::string n = p.layerNorm(x, dims, role + ".norm");
    const std::string up = p.linear(n, {dims[0], dims[1], inner}, dims.back(), role + ".linear1");
    const std::string down = p.linear(p.unary("silu", up, {dims[0], dims[1], inner}), dims, inner, role + ".linear2");
    // The residual adds the unnormalised x. A conformer layer calls this twice, before and after
    // its attention and convolution, each time at half weight.
    return p.binary("add", x, p.binary("mul", down, p.scalar(kFeedForwardScale), dims), dims);
}

// Multi-head attention of x [1, R, D] over itself, the masked keys left out; through the output
// projection.
std::string attention(ProgramBuilder& p, const std::string& x, int64_t rows, int64_t d, int64_t heads,
                      const std::string& mask, const std::string& role) {
    // The heads have to divide d exactly, or the reshape below would not hold the same number of
    // values; requireConsistent checks this for both kinds of layer.
    const int64_t dh = d / heads;
    const Dims dims{1, rows, d};
    // Moves the heads in front of the rows, so that matmul treats each head as a separate matrix
    // of rows by dh.
    const auto split = [&](const std::string& v) {
        return p.transpose(p.reshape(v, {1, rows, heads, dh}), {1, heads, rows, dh}, {0, 2, 1, 3});
    };
    const std::string q = split(p.linear(x, dims, d, role + ".query"));
    const std::string k = split(p.linear(x, dims, d, role + ".key"));
    const std::string v = split(p.linear(x, dims, d, role + ".value"));
    const Dims scoreDims{1, heads, rows, rows};
    // Query times transposed key: entry [i, j] of a head is the score of query row i against key
    // row j.
    const std::string raw = p.op("scores", scoreDims, "matmul",
                                 {{"transpose_x", literalArg(scalarLiteral("bool", 0))},
                                  {"transpose_y", literalArg(scalarLiteral("bool", 1))},
                                  {"x", arg(q)},
                                  {"y", arg(k)}});
    // Dividing by √dh keeps the scores from growing with the head size: width 32 with 4 heads
    // gives dh = 8 and a factor of about 0.354.
    const std::string scaled = p.binary("mul", raw, p.scalar(1.0 / std::sqrt(static_cast<double>(dh))), scoreDims);
    // The mask has shape [R] and broadcasts along the last axis, the keys. A masked row therefore
    // gets no weight from any query, though it still computes an output of its own.
    const std::string weights = p.op("softmax", scoreDims, "softmax",
                                     {{"axis", intArgument(-1)}, {"x", arg(p.binary("add", scaled, mask, scoreDims))}});
    const std::string mixed = p.op("mixed", {1, heads, rows, dh}, "matmul",
                                   {{"transpose_x", literalArg(scalarLiteral("bool", 0))},
                                    {"transpose_y", literalArg(scalarLiteral("bool", 0))},
                                    {"x", arg(weights)},
                                    {"y", arg(v)}});
    // Undoes the split: rows go back in front of the heads before the heads are joined, otherwise
    // the reshape would mix values of different rows.
    const std::string merged = p.reshape(p.transpose(mixed, {1, rows, heads, dh}, {0, 2, 1, 3}), dims);
    return p.linear(merged, dims, d, role + ".output");
}

// One conformer layer over h [1, R, D]; `valid` [1, R, 1] is 1 on the valid frames, which alone
// the depthwise convolution sees.
std::string conformerLayer(ProgramBuilder& p, const SortformerProgramFigures& g, std::string h, const std::string& mask,
                           const std::string& valid, const std::string& role) {
    const int64_t r = g.rows(), d = g.width, k = g.convolutionKernel;
    const Dims dims{1, r, d};
    h = feedForward(p, h, dims, g.feedForward, role + ".ff1");
    // Attention reads the normalised copy while the residual adds to the plain h, unlike
    // transformerLayer, which normalises after the sum.
    const std::string n = p.layerNorm(h, dims, role + ".attention.norm");
    h = p.binary("add", h, attention(p, n, r, d, g.heads, mask, role + ".attention"), dims);

    // Convolution module: gated pointwise, depthwise over the valid frames (its batch norm folded
    // into the depthwise weights), SiLU, pointwise.
    const std::string cn = p.layerNorm(h, dims, role + ".conv.norm");
    const std::string wide = p.linear(cn, {1, r, 2 * d}, d, role + ".conv.pointwise1");
    // Pushed as a statement of its own because split has two results. Their names are derived from
    // the input's name, which keeps them distinct between layers as long as that name is. The 2·d
    // channels become a value half and a gate half of d each.
    p.push(multiStatement({{"glu_a_" + wide, tensorType("fp16", dims)}, {"glu_gate_" + wide, tensorType("fp16", dims)}},
                          "split", {{"axis", intArgument(-1)}, {"num_splits", intArgument(2)}, {"x", arg(wide)}}));
    const std::string gated = p.binary("mul", "glu_a_" + wide, p.unary("sigmoid", "glu_gate_" + wide, dims), dims);
    // Zeroes the frames past the valid ones before the convolution, whose kernel would otherwise
    // carry their content into valid neighbours.
    const std::string kept = p.binary("mul", gated, valid, dims);
    const std::string channels = p.transpose(kept, {1, d, r}, {0, 2, 1});
    const std::string depthwise = p.weight("dw", {d, 1, k}, role + ".conv.depthwise.weight");
    const std::string dwBias = p.vector("dwb", d, 0.0, role + ".conv.depthwise.bias");
    // Padding by k / 2 on both sides keeps r frames only for an odd kernel: with k = 5, r + 2 + 2
    // - 5 + 1 = r. This is why requireConsistent refuses even kernels.
    const double half = static_cast<double>(k / 2);
    const std::string convolved = p.op("depthwise", {1, d, r}, "conv",
                                       {{"bias", arg(dwBias)},
                                        {"dilations", arg(p.ints({1}))},
                                        {"groups", intArgument(d)},
                                        {"pad", arg(p.ints({half, half}))},
                                        {"pad_type", arg(p.text("custom"))},
                                        {"strides", arg(p.ints({1}))},
                                        {"weight", arg(depthwise)},
                                        {"x", arg(channels)}});
    const std::string act = p.transpose(p.unary("silu", convolved, {1, d, r}), dims, {0, 2, 1});
    h = p.binary("add", h, p.linear(act, dims, d, role + ".conv.pointwise2"), dims);

    h = feedForward(p, h, dims, g.feedForward, role + ".ff2");
    return p.layerNorm(h, dims, role + ".norm");
}

// One post-norm transformer layer over h [1, R, W].
std::string transformerLayer(ProgramBuilder& p, const SortformerProgramFigures& g, std::string h,
                             const std::string& mask, const std::string& role) {
    const int64_t r = g.rows(), w = g.transformerWidth;
    const Dims dims{1, r, w};
    // Attention takes h as it is, and the norm is applied to the sum, so the next step starts from
    // normalised values.
    h = p.layerNorm(p.binary("add", h, attention(p, h, r, w, g.transformerHeads, mask, role + ".attention"), dims),
                    dims, role + ".attention_norm");
    const std::string up = p.linear(h, {1, r, g.transformerInner}, w, role + ".linear1");
    const std::string down =
        p.linear(p.unary("relu", up, {1, r, g.transformerInner}), dims, g.transformerInner, role + ".linear2");
    return p.layerNorm(p.binary("add", h, down, dims), dims, role + ".feed_forward_norm");
}

void sortformerProgram(ProgramBuilder& p, MilFunction& f, const SortformerProgramFigures& g) {
    const int64_t tm = g.chunkMelFrames(), m = g.mels, c = g.subsamplingChannels, d = g.width;
    const int64_t e = g.chunkFrames(), cache = g.spkcacheLen, fifo = g.fifoLen, r = g.rows();
    // The inputs and the two floating-point outputs are fp32, while the network between them
    // computes in fp16; hence the casts at both ends.
    f.parameters = {{"chunk", tensorType("fp32", {1, tm, m})},       {"chunk_lengths", tensorType("int32", {1})},
                    {"spkcache", tensorType("fp32", {1, cache, d})}, {"spkcache_lengths", tensorType("int32", {1})},
                    {"fifo", tensorType("fp32", {1, fifo, d})},      {"fifo_lengths", tensorType("int32", {1})}};

    // The pre-encoder: time and frequency halved three times, the channels of each frame flattened
    // and projected to the width.
    const std::string mel = p.reshape(p.cast("chunk", {1, tm, m}, "fp16"), {1, 1, tm, m});
    // The only full convolution: it spreads the single input channel over c channels. The later
    // stages filter each channel alone and then mix the channels with a 1×1 kernel.
    std::string x =
        p.unary("relu", conv2d(p, mel, {1, c, tm / 2, m / 2}, 1, 3, 2, 1, "pre_encoder.conv.0"), {1, c, tm / 2, m / 2});
    int64_t t = tm / 2, fr = m / 2;
    for (int stage = 1; stage <= 2; ++stage) {
        // The declared sizes round down while the padded convolution rounds up, so they agree only
        // when each halved size is even. For the frequency axis the check that mels is a multiple
        // of 8 ensures it: 128 bins go 64, 32, 16.
        t /= 2;
        fr /= 2;
        const std::string role = "pre_encoder.conv." + std::to_string(stage);
        const std::string dw = conv2d(p, x, {1, c, t, fr}, 1, 3, 2, c, role + ".depthwise");
        x = p.unary("relu", conv2d(p, dw, {1, c, t, fr}, c, 1, 1, 1, role + ".pointwise"), {1, c, t, fr});
    }
    // Frames move ahead of channels first, so that the flattening joins the c·fr values of one
    // frame. The frame count t has to equal e here, since the projection declares e frames.
    const std::string flat = p.reshape(p.transpose(x, {1, t, c, fr}, {0, 2, 1, 3}), {1, t, c * fr});
    const std::string embeddings = p.linear(flat, {1, e, d}, c * fr, "pre_encoder.out");
    // The result is used only through its name, which f.outputs lists. These embeddings are taken
    // before the √d factor, in the same scale as the cache and FIFO rows they are joined with
    // below.
    p.cast(embeddings, {1, e, d}, "fp32", "chunk_pre_encoder_embs_out");
    // Each stage keeps ⌈n / 2⌉ frames of n: ⌈n / 8⌉ in all.
    const std::string chunkLength = p.clamped("chunk_lengths", tm);
    // Adding 7 before the floor division rounds up: 17 mel frames give 24 / 8 = 3, the same as
    // halving 17 to 9, 5 and 3.
    const std::string valid =
        p.binary("floor_div", p.binary("add", chunkLength, p.scalar(kSubsampling - 1, "int32"), {1}, "int32"),
                 p.scalar(kSubsampling, "int32"), {1}, "int32");
    p.named("chunk_pre_encoder_lengths_out", {1}, "identity", {{"x", arg(valid)}}, "int32");

    // The valid cache rows, then the valid FIFO rows, then the chunk's valid frames, packed to the front.
    const std::string joined = p.concat(
        {p.cast("spkcache", {1, cache, d}, "fp16"), p.cast("fifo", {1, fifo, d}, "fp16"), embeddings}, 1, {1, r, d});
    // The lengths are limited to the sizes of their stores, because the source indices below rely
    // on cached ≤ cache and queued ≤ fifo.
    const std::string cached = p.clamped("spkcache_lengths", cache);
    const std::string queued = p.clamped("fifo_lengths", fifo);
    // For each output row, the steps below work out which row of the joined tensor to fetch. With
    // cache 4, fifo 3, a chunk of 2 and valid lengths 2, 1 and 2, rows 0 to 4 fetch 0, 1, 4, 7 and
    // 8.
    const std::string row = p.counting({r});
    const std::string fifoEnd = p.binary("add", cached, queued, {1}, "int32");
    const std::string total = p.binary("add", fifoEnd, valid, {1}, "int32");
    // The FIFO starts at joined row `cache` but at packed row `cached`; in the example row 2 gives
    // 2 - 2 + 4 = 4.
    const std::string fifoSource = p.binary("add", p.binary("sub", row, cached, {r}, "int32"),
                                            p.scalar(static_cast<double>(cache), "int32"), {r}, "int32");
    // The chunk starts at joined row cache + fifo; in the example row 3 gives 3 - 3 + 7 = 7.
    const std::string chunkSource = p.binary("add", p.binary("sub", row, fifoEnd, {r}, "int32"),
                                             p.scalar(static_cast<double>(cache + fifo), "int32"), {r}, "int32");
    const std::string inCache = p.binary("less", row, cached, {r}, "bool");
    const std::string inFifo = p.binary("less", row, fifoEnd, {r}, "bool");
    // Rows below `cached` also pass the inFifo test, so the cache choice has to be applied last,
    // on top of this one.
    const std::string later = p.select(inFifo, fifoSource, chunkSource, {r}, "int32");
    // Rows past the valid total would point beyond the joined tensor (row 5 in the example gives 9
    // of 9 rows), so they are capped to the last row. What they fetch does not matter, as the mask
    // and validRows exclude them.
    const std::string source = p.binary("minimum", p.select(inCache, row, later, {r}, "int32"),
                                        p.scalar(static_cast<double>(r - 1), "int32"), {r}, "int32");
    const std::string packed = p.reshape(p.gather(p.reshape(joined, {r, d}), source, 0, {r, d}, "fp16"), {1, r, d});

    const std::string inRows = p.binary("less", row, total, {r}, "bool");
    // One condition in two forms: added to attention scores it is 0 or the masked score, and as a
    // factor on the convolution input it is 1 or 0.
    const std::string mask = p.select(inRows, p.scalar(0.0), p.scalar(kMaskedScore), {r}, "fp16");
    const std::string validRows = p.reshape(p.cast(inRows, {r}, "fp16"), {1, r, 1});

    // Scales cache, FIFO and chunk rows alike, after packing, so callers hand stored embeddings
    // back unscaled.
    std::string h = p.binary("mul", packed, p.scalar(std::sqrt(static_cast<double>(d))), {1, r, d});
    for (int64_t l = 0; l < g.layers; ++l)
        h = conformerLayer(p, g, h, mask, validRows, "encoder.layers." + std::to_string(l));
    const int64_t w = g.transformerWidth;
    h = p.linear(h, {1, r, w}, d, "projection");
    for (int64_t l = 0; l < g.transformerLayers; ++l)
        h = transformerLayer(p, g, h, mask, "transformer.layers." + std::to_string(l));
    const std::string hidden = p.linear(p.unary("relu", h, {1, r, w}), {1, r, w}, w, "head.hidden");
    const std::string logits = p.linear(p.unary("relu", hidden, {1, r, w}), {1, r, g.speakers}, w, "head.speakers");
    // A sigmoid per speaker, not a softmax, so several speakers can be active in one frame. All r
    // rows are returned: the chunk's frames start at row cached + queued, and rows past the valid
    // total carry no meaning.
    p.cast(p.unary("sigmoid", logits, {1, r, g.speakers}), {1, r, g.speakers}, "fp32", "speaker_preds_out");
    f.outputs = {"speaker_preds_out", "chunk_pre_encoder_lengths_out", "chunk_pre_encoder_embs_out"};
}

// Run before anything is built, since the shapes rest on these figures. An empty FIFO is allowed,
// an empty speaker cache is not.
void requireConsistent(const SortformerProgramFigures& g) {
    if (g.chunkLen < 1 || g.chunkLeftContext < 0 || g.chunkRightContext < 0 || g.fifoLen < 0 || g.spkcacheLen < 1 ||
        g.mels % kSubsampling != 0 || g.width % g.heads != 0 || g.transformerWidth % g.transformerHeads != 0 ||
        g.convolutionKernel % 2 != 1 || g.layers < 1 || g.transformerLayers < 1)
        throw std::invalid_argument("inconsistent Sortformer program figures");
}

// The program together with the records that link each weight's role to its statement, which
// weightsManifest needs after the writer has laid out the blobs.
struct Built {
    ProgramBundleWriter writer;
    std::vector<WeightRecord> weights;
    int64_t parameters = 0;
};

// `f` and the builder refer into out.writer, so the program grows in place and `out` is returned
// only when it is complete.
Built build(const SortformerProgramFigures& g, bool countOnly) {
    requireConsistent(g);
    Built out;
    MilFunction& f = out.writer.function("main", "ios18");
    // A fixed seed gives the same sequence of random numbers on every run, so changing the order
    // of the draws changes the weights.
    std::mt19937 random(g.seed);
    ProgramBuilder p(f, random, ProgramWeightPrecision::fp16, 32, countOnly, "", kLayerNormEpsilon);
    sortformerProgram(p, f, g);
    out.weights = p.takeRecords();
    out.parameters = p.parameters();
    // Only the streaming lengths go into the bundle's metadata, as strings; the remaining figures
    // appear in the manifest.
    out.writer.userDefinedMetadata = {{"chunk_len", std::to_string(g.chunkLen)},
                                      {"chunk_left_context", std::to_string(g.chunkLeftContext)},
                                      {"chunk_right_context", std::to_string(g.chunkRightContext)},
                                      {"fifo_len", std::to_string(g.fifoLen)},
                                      {"spkcache_len", std::to_string(g.spkcacheLen)}};
    return out;
}

// Where each weight lies in the bundle's weight file.
nlohmann::json weightsManifest(const Built& built) {
    // Holds pointers into `placements`, which therefore has to stay alive and unchanged until the
    // loop over the records ends.
    std::map<std::string, const BlobPlacement*> at;
    const std::vector<BlobPlacement> placements = built.writer.blobPlacements();
    for (const auto& placement : placements)
        if (placement.parameter == "val") at[placement.statement] = &placement;
    nlohmann::json weights = nlohmann::json::object();
    std::string file;
    for (const auto& record : built.weights) {
        const auto found = at.find(record.statement);
        // Fails both when a recorded weight has no blob and when two records claim the same role,
        // where the second would overwrite the first.
        if (found == at.end() || weights.contains(record.role))
            throw std::logic_error("no single blob holds " + record.role);
        const BlobPlacement& placed = *found->second;
        weights[record.role] = {
            {"dtype", placed.type.dtype}, {"shape", placed.type.dims}, {"offset", placed.dataOffset}};
        // The manifest names a single weight file, so offsets into a second one could not be told
        // apart.
        if (!file.empty() && placed.file != file) throw std::logic_error("the weights in two files");
        file = placed.file;
    }
    return {{"weight_file", "weights/" + file}, {"weights", std::move(weights)}};
}

// Besides the chosen figures this lists derived sizes and the fixed constants, so that a reader
// can repeat the computation without deriving them again.
nlohmann::json figuresManifest(const SortformerProgramFigures& g) {
    return {{"chunk_len", g.chunkLen},
            {"chunk_left_context", g.chunkLeftContext},
            {"chunk_right_context", g.chunkRightContext},
            {"chunk_mel_frames", g.chunkMelFrames()},
            {"chunk_frames", g.chunkFrames()},
            {"fifo_len", g.fifoLen},
            {"spkcache_len", g.spkcacheLen},
            {"rows", g.rows()},
            {"mel_bins", g.mels},
            {"speakers", g.speakers},
            {"subsampling", kSubsampling},
            {"subsampling_channels", g.subsamplingChannels},
            {"width", g.width},
            {"layers", g.layers},
            {"heads", g.heads},
            {"feed_forward", g.feedForward},
            {"feed_forward_scale", kFeedForwardScale},
            {"convolution_kernel", g.convolutionKernel},
            {"transformer_width", g.transformerWidth},
            {"transformer_layers", g.transformerLayers},
            {"transformer_heads", g.transformerHeads},
            {"transformer_inner", g.transformerInner},
            {"layer_norm_epsilon", kLayerNormEpsilon},
            {"masked_score", kMaskedScore},
            {"seed", g.seed}};
}

}  // namespace
}  // namespace sortformer_writer

SortformerProgramFigures sortformerProgramFigures(SortformerProgramSize size) {
    SortformerProgramFigures g;
    // The full size is the struct's defaults. The small one shrinks only the network; streaming
    // lengths, mel bins, speakers and seed stay the same, so inputs and outputs differ only in the
    // embedding width.
    if (size == SortformerProgramSize::full) return g;
    g.subsamplingChannels = 8;
    g.width = 32;
    g.layers = 2;
    g.heads = 4;
    g.feedForward = 64;
    g.convolutionKernel = 5;
    g.transformerWidth = 16;
    g.transformerLayers = 2;
    g.transformerHeads = 2;
    g.transformerInner = 32;
    return g;
}

// The bundle is written first, so an error while making the manifest leaves the bundle on disk.
// Without a manifest path only the bundle is produced.
void writeSortformerProgram(const std::filesystem::path& bundle, const SortformerProgramFigures& figures,
                            const SortformerProgramOptions& options) {
    const sortformer_writer::Built built = sortformer_writer::build(figures, false);
    built.writer.write(bundle, MilSpelling::v1_3);
    if (!options.manifest) return;
    const nlohmann::json manifest = {{"figures", sortformer_writer::figuresManifest(figures)},
                                     {"bundle", sortformer_writer::weightsManifest(built)}};
    writeWholeFile(*options.manifest, manifest.dump(1));
}

// Runs the same build in the builder's counting mode and writes nothing; inconsistent figures
// throw here as well.
int64_t sortformerParameterCount(const SortformerProgramFigures& figures) {
    return sortformer_writer::build(figures, true).parameters;
}

}  // namespace programkit
