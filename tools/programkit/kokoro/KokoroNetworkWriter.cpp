/*
 * Writes a speech network of seven stages as ML programs with generated weights, in a size set by
 * the figures. For each stage a Stage object holds the bundle writer, the generator and the op
 * builder; describe() picks the function that declares the stage's inputs, appends its ops and
 * names its outputs. The stages meet only through the shapes of their inputs and outputs, so a
 * change of length or width in one must be followed in the next. After a bundle is written, its
 * weights can be listed by role in a manifest. The parameter count runs the same stage functions
 * with a builder that only counts.
 */
#include "tools/programkit/kokoro/KokoroNetworkWriter.hpp"

#include "Vocalith/TTS/KokoroAne/Pipeline/KokoroAneStage.hpp"
#include "tools/programkit/ProgramBuilder.hpp"
#include "tools/programkit/ProgramBundleWriter.hpp"

#include <cmath>
#include <map>
#include <nlohmann/json.hpp>
#include <numbers>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace programkit {
// Its own namespace: the tests compile the twins' writers together in unity batches.
namespace kokoro_network {
namespace {

using Dims = ProgramBuilder::Dims;
using vocalith::KokoroAneStage;

// Stands for a length unknown until run time in the types of values. Two open axes are not known
// to be equal, so the declared shapes do not catch a mismatch of lengths between branches.
constexpr int64_t kOpen = -1;
constexpr double kEpsilon = 1e-5;
// Far below ordinary attention scores yet within the range of fp16, which ends at -65504, so
// adding a score to it does not overflow.
constexpr double kMaskedScore = -30000.0;
// A real signal of 20 samples has 20 / 2 + 1 = 11 distinct frequency bins. The hop is a quarter of
// the window, which the overlap sum below relies on.
constexpr int64_t kFft = 20, kHop = 5, kBins = kFft / 2 + 1;
// The 300 samples per pitch value equal the generator's upsampling times the hop: 10 · 6 · 5. If
// one of these changes, the others must follow, or the noise branches no longer have the
// generator's lengths.
constexpr int64_t kHarmonics = 9, kSamplesPerPitch = 300, kSampleRate = 24000;
constexpr double kSineAmplitude = 0.1, kVoicedThreshold = 10.0, kVoicedNoise = 0.003;
// The window's overlap sum at a hop of a quarter window, by which the inverse transform divides.
constexpr double kOverlapSum = 1.5;
// Centre and spread handed to the bias of the pitch projection. The centre lies well above the
// threshold of 10 over which the noise stage treats a value as voiced.
constexpr double kPitchCentre = 150.0, kPitchSpread = 20.0;
// Each kernel is twice its rate, so cropping half the rate at both ends makes a transposed
// convolution multiply the length exactly: (L - 1) · 10 + 20 - 2 · 5 = 10 L.
const std::vector<int64_t> kUpsampleRates{10, 6}, kUpsampleKernels{20, 12};
const std::vector<int64_t> kResidualKernels{3, 7, 11}, kDilations{1, 3, 5};

// One stage's program: its writer, function and builder over its own generator.
struct Stage {
    // Adding the stage's number to the seed gives each stage its own generator, so what one stage
    // draws does not shift the weights of another.
    Stage(const KokoroNetworkFigures& figures, KokoroAneStage stage, bool countOnly)
        : random(figures.seed + static_cast<uint32_t>(stage)),
          f(writer.function("main", "ios17")),
          p(f, random, ProgramWeightPrecision::fp16, 1, countOnly, "", kEpsilon) {}

    // An input whose axes in `open` take any length from 1 up.
    void input(const std::string& name, const std::string& dtype, const Dims& example, std::vector<size_t> open = {}) {
        // With no open axes the type alone describes the input and no metadata is recorded. For
        // the example [1, 16, 40] with axis 2 open, the type is [1, 16, -1], the default shape
        // stays [1, 16, 40] and the ranges are 1 to 1, 16 to 16, and 1 and up.
        Dims dims = example;
        if (!open.empty()) {
            MilInputMetadata metadata;
            metadata.shape = example;
            for (size_t a = 0; a < example.size(); ++a) metadata.shapeRange.emplace_back(example[a], example[a]);
            for (size_t a : open) {
                metadata.shapeRange[a] = {1, -1};
                dims[a] = kOpen;
            }
            writer.inputMetadata[name] = metadata;
        }
        f.parameters.emplace_back(name, tensorType(dtype, dims));
    }

    // The order of these members matters: f is obtained from the writer, and p is built on f and
    // the generator, so both must exist before it. A copy of a Stage would still refer to the
    // first one's function, hence stages are passed by reference.
    ProgramBundleWriter writer;
    std::mt19937 random;
    MilFunction& f;
    ProgramBuilder p;
};

// ---- Building blocks --------------------------------------------------------------------------

// A 1-D convolution of x [1, in, L] into `out` [1, C, L'], its weight `role`.weight [C, in / groups, k].
std::string conv1d(ProgramBuilder& p, const std::string& x, Dims out, int64_t in, int64_t k, const std::string& role,
                   int64_t stride = 1, int64_t dilation = 1, int64_t padLeft = -1, int64_t padRight = -1,
                   int64_t groups = 1, bool bias = true, const std::string& dtype = "fp16") {
    const int64_t channels = out[1];
    // A negative padLeft asks for equal padding that keeps the length, which works for odd kernels
    // at stride 1: kernel 7 with dilation 3 pads 9 on each side. It overwrites padRight too, so
    // callers that need their own padding must give both.
    if (padLeft < 0) padLeft = padRight = dilation * (k - 1) / 2;
    const std::string w = p.weight("cw", {channels, in / groups, k}, role + ".weight");
    ProgramBuilder::Arguments a = {{"dilations", arg(p.ints({static_cast<double>(dilation)}))},
                                   {"groups", intArgument(groups)},
                                   {"pad", arg(p.ints({static_cast<double>(padLeft), static_cast<double>(padRight)}))},
                                   {"pad_type", arg(p.text("custom"))},
                                   {"strides", arg(p.ints({static_cast<double>(stride)}))},
                                   {"weight", arg(w)},
                                   {"x", arg(x)}};
    if (bias) a.emplace_back("bias", arg(p.vector("cb", channels, 0.0, role + ".bias")));
    return p.op("conv", std::move(out), "conv", std::move(a), dtype);
}

// A transposed 1-D convolution, its weight `role`.weight [in, C / groups, k], cropped by `crop`
// at the start and `cropEnd` at the end.
std::string convTranspose1d(ProgramBuilder& p, const std::string& x, Dims out, int64_t in, int64_t k, int64_t stride,
                            int64_t crop, int64_t cropEnd, int64_t groups, const std::string& role) {
    // The output length is (L - 1) · stride + k - crop - cropEnd, which the caller has to get
    // right, as `out` usually leaves that axis open. Kernel 3, stride 2 and crops 1 and 0 give
    // exactly 2 L.
    const int64_t channels = out[1];
    const std::string w = p.weight("tw", {in, channels / groups, k}, role + ".weight");
    const std::string b = p.vector("tb", channels, 0.0, role + ".bias");
    return p.op("conv_transpose", std::move(out), "conv_transpose",
                {{"bias", arg(b)},
                 {"dilations", arg(p.ints({1}))},
                 {"groups", intArgument(groups)},
                 {"pad", arg(p.ints({static_cast<double>(crop), static_cast<double>(cropEnd)}))},
                 {"pad_type", arg(p.text("custom"))},
                 {"strides", arg(p.ints({static_cast<double>(stride)}))},
                 {"weight", arg(w)},
                 {"x", arg(x)}});
}

std::string leaky(ProgramBuilder& p, const std::string& x, const Dims& dims, double alpha) {
    return p.op("leaky", dims, "leaky_relu", {{"alpha", literalArg(scalarLiteral("fp16", alpha))}, {"x", arg(x)}});
}

// Axis 1 of x [1, C, L] (or axis 2 of [1, L, C] with `last`) from `begin` for `count`, the other
// axes whole.
std::string channels(ProgramBuilder& p, const std::string& x, int64_t begin, int64_t count, bool last,
                     const std::string& dtype = "fp16") {
    // The end mask tells the slice to run to the end of the open axis, so the 0 given as that
    // axis's end is not used. Channels 11 to 21 of [1, 22, L] are begin [0, 11, 0], end [1, 22, 0]
    // with the mask set on the last axis.
    const Dims dims = last ? Dims{1, kOpen, count} : Dims{1, count, kOpen};
    const double b = static_cast<double>(begin), e = static_cast<double>(begin + count);
    return p.op(
        "channels", dims, "slice_by_index",
        {{"begin", arg(p.ints(last ? std::vector<double>{0, 0, b} : std::vector<double>{0, b, 0}))},
         {"end", arg(p.ints(last ? std::vector<double>{1, 0, e} : std::vector<double>{1, e, 0}))},
         {"end_mask",
          arg(p.constant(
              "mask", tensorLiteral("bool", {3}, last ? std::vector<double>{0, 1, 0} : std::vector<double>{0, 0, 1})))},
         {"x", arg(x)}},
        dtype);
}

// The style's gain and shift for C channels: `role`.fc [2C, style] of s [1, style], as [1, C, 1]
// (or [1, 1, C] with `last`).
std::pair<std::string, std::string> styleAffine(ProgramBuilder& p, const std::string& s, int64_t style, int64_t c,
                                                bool last, const std::string& role) {
    // One linear layer yields both halves: for 32 channels its 64 outputs are 32 gains followed by
    // 32 shifts. The 1 added to the gain makes a layer output of zero leave the normalised input
    // unchanged.
    const std::string h = p.linear(s, {1, 2 * c}, style, role + ".fc");
    const Dims shape = last ? Dims{1, 1, c} : Dims{1, c, 1};
    const std::string gain = p.binary("add", p.reshape(p.slice(h, {0, 0}, {1, c}), shape), p.scalar(1.0), shape);
    const std::string shift = p.reshape(p.slice(h, {0, c}, {1, 2 * c}), shape);
    return {gain, shift};
}

// Instance norm of x [1, C, L] over L, then the style's gain and shift.
std::string adaIn(ProgramBuilder& p, const std::string& x, int64_t c, const std::string& s, int64_t style,
                  const std::string& role) {
    const Dims dims{1, c, kOpen};
    const auto [gain, shift] = styleAffine(p, s, style, c, false, role);
    // The norm is given no gain or offset of its own; the style supplies both in the next step.
    // The statistics run over the whole length, so each output value depends on the full sequence.
    const std::string n =
        p.op("inorm", dims, "instance_norm", {{"epsilon", literalArg(scalarLiteral("fp16", kEpsilon))}, {"x", arg(x)}});
    return p.binary("add", p.binary("mul", n, gain, dims), shift, dims);
}

// Layer norm of x [1, L, C] over C, then the style's gain and shift.
std::string adaLayerNorm(ProgramBuilder& p, const std::string& x, int64_t c, const std::string& s, int64_t style,
                         const std::string& role) {
    const Dims dims{1, kOpen, c};
    const auto [gain, shift] = styleAffine(p, s, style, c, true, role);
    // Normalises each position by itself over its channels, so unlike adaIn the result at one
    // position does not depend on the sequence length. The gain and shift are shaped [1, 1, C] to
    // broadcast over L.
    const std::string n =
        p.op("lnorm", dims, "layer_norm",
             {{"axes", arg(p.ints({-1}))}, {"epsilon", literalArg(scalarLiteral("fp16", kEpsilon))}, {"x", arg(x)}});
    return p.binary("add", p.binary("mul", n, gain, dims), shift, dims);
}

// x + sin²(αx)/α per channel of x [1, C, L], α `role` around 1.
std::string snake(ProgramBuilder& p, const std::string& x, int64_t c, const std::string& role) {
    const Dims dims{1, c, kOpen};
    // One value per channel, centred on 1 because it divides the squared sine below and must stay
    // away from 0. With alpha 1 and x = π/2 the result is π/2 + 1.
    const std::string alpha = p.reshape(p.vector("alpha", c, 1.0, role, 0.2), {1, c, 1});
    const std::string sine = p.unary("sin", p.binary("mul", x, alpha, dims), dims);
    return p.binary("add", x, p.binary("real_div", p.binary("mul", sine, sine, dims), alpha, dims), dims);
}

// A bidirectional LSTM over x [1, L, in], hidden h each way: [1, L, 2h]. Gate rows in the order
// input, forget, output, cell; one bias per direction.
std::string biLstm(ProgramBuilder& p, const std::string& x, int64_t in, int64_t h, const std::string& role) {
    // The LSTM op takes the sequence axis first and the batch second, so the input is turned here
    // and the result turned back at the end.
    const std::string steps = p.transpose(x, {kOpen, 1, in}, {1, 0, 2});
    // Both directions share one state vector, hence 2h values. The same zeros serve as the hidden
    // and the cell state.
    const std::string zeros = p.constant("zeros", tensorLiteral("fp16", {1, 2 * h}, std::vector<double>(2 * h, 0.0)));
    const std::string wi = p.weight("wi", {4 * h, in}, role + ".weight_ih");
    const std::string wh = p.weight("wh", {4 * h, h}, role + ".weight_hh");
    const std::string b = p.vector("b", 4 * h, 0.0, role + ".bias");
    const std::string wib = p.weight("wib", {4 * h, in}, role + ".weight_ih_back");
    const std::string whb = p.weight("whb", {4 * h, h}, role + ".weight_hh_back");
    const std::string bb = p.vector("bb", 4 * h, 0.0, role + ".bias_back");
    // Built from the name of the transposed input, so the statement and its three results get
    // names of their own for each LSTM.
    const std::string name = steps + "_lstm";
    // The op has three results, the sequence and the final hidden and cell states, so the
    // statement is assembled by hand and pushed. Only the sequence is used, but all three must be
    // declared.
    MilStatement s = multiStatement({{name + "_y", tensorType("fp16", {kOpen, 1, 2 * h})},
                                     {name + "_h", tensorType("fp16", {1, 2 * h})},
                                     {name + "_c", tensorType("fp16", {1, 2 * h})}},
                                    "lstm",
                                    {{"bias", arg(b)},
                                     {"bias_back", arg(bb)},
                                     {"direction", arg(p.text("bidirectional"))},
                                     {"initial_c", arg(zeros)},
                                     {"initial_h", arg(zeros)},
                                     {"output_sequence", boolArgument(true)},
                                     {"weight_hh", arg(wh)},
                                     {"weight_hh_back", arg(whb)},
                                     {"weight_ih", arg(wi)},
                                     {"weight_ih_back", arg(wib)},
                                     {"x", arg(steps)}});
    s.name = name;
    p.push(std::move(s));
    return p.transpose(name + "_y", {1, kOpen, 2 * h}, {1, 0, 2});
}

// x [1, L, c] beside the style s [1, style] repeated over L: [1, L, c + style].
std::string withStyle(ProgramBuilder& p, const std::string& x, int64_t c, const std::string& s, int64_t style) {
    // Repeats the style without knowing L: one channel times 0 gives zeros of [1, L, 1], and
    // adding the style as [1, 1, style] broadcasts it over the L positions.
    const std::string none = p.binary("mul", channels(p, x, 0, 1, true), p.scalar(0.0), {1, kOpen, 1});
    const std::string spread = p.binary("add", none, p.reshape(s, {1, 1, style}), {1, kOpen, style});
    return p.concat({x, spread}, 2, {1, kOpen, c + style});
}

// The style-adaptive residual block of x [1, in, L] into [1, out, L] (2L with `upsample`): norm,
// leaky ReLU, a depthwise transposed convolution doubling L, convolution, norm, leaky ReLU,
// convolution; beside the shortcut (nearest doubling, a 1×1 convolution when the widths differ),
// the sum over √2.
std::string adaResBlock(ProgramBuilder& p, const std::string& x, int64_t in, int64_t out, bool upsample,
                        const std::string& s, int64_t style, const std::string& role) {
    // Both shapes leave the length open, so they describe the values before and after the doubling
    // alike.
    const Dims inDims{1, in, kOpen}, outDims{1, out, kOpen};
    std::string r = leaky(p, adaIn(p, x, in, s, style, role + ".norm1"), inDims, 0.2);
    // With as many groups as channels, each channel is doubled by its own 3-tap filter. The crop
    // of 1 at the start alone gives exactly 2 L, the length of the shortcut.
    if (upsample) r = convTranspose1d(p, r, inDims, in, 3, 2, 1, 0, in, role + ".pool");
    r = conv1d(p, r, outDims, in, 3, role + ".conv1");
    r = leaky(p, adaIn(p, r, out, s, style, role + ".norm2"), outDims, 0.2);
    r = conv1d(p, r, outDims, out, 3, role + ".conv2");
    std::string shortcut = x;
    if (upsample) {
        // Doubles by placing two copies side by side on a new last axis and flattening it into the
        // length, so a, b becomes a, a, b, b. Joining along the length itself would give a, b, a,
        // b.
        const std::string column = p.reshape(x, {1, in, kOpen, 1});
        shortcut = p.reshape(p.concat({column, column}, 3, {1, in, kOpen, 2}), inDims);
    }
    // Runs after the doubling, so it changes the width only. It has no bias, and its zero padding
    // is given outright.
    if (in != out) shortcut = conv1d(p, shortcut, outDims, in, 1, role + ".conv1x1", 1, 1, 0, 0, 1, false);
    // Two independent terms of like variance add up to twice that variance; dividing by √2 brings
    // it back.
    return p.binary("mul", p.binary("add", r, shortcut, outDims), p.scalar(1.0 / std::numbers::sqrt2), outDims);
}

// GCC 12 takes the copies inside a string's insert() for ones that may overlap, of sizes no string
// has: a false alarm.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
// The generator's snake residual stack over x [1, C, L]: per dilation, norm, snake, dilated
// convolution, norm, snake, convolution, added to x.
std::string snakeStack(ProgramBuilder& p, std::string x, int64_t c, int64_t k, const std::string& s, int64_t style,
                       const std::string& role) {
    const Dims dims{1, c, kOpen};
    for (size_t j = 0; j < kDilations.size(); ++j) {
        const std::string at = "." + std::to_string(j);
        // The first convolution of a pair carries the dilation, the second always has dilation 1.
        // Both keep the length, for example padding 25 on each side for kernel 11 and dilation 5,
        // which the addition to x at the end of the pass needs.
        std::string t = snake(p, adaIn(p, x, c, s, style, role + ".adain1" + at), c, role + ".alpha1" + at);
        t = conv1d(p, t, dims, c, k, role + ".convs1" + at, 1, kDilations[j]);
        t = snake(p, adaIn(p, t, c, s, style, role + ".adain2" + at), c, role + ".alpha2" + at);
        t = conv1d(p, t, dims, c, k, role + ".convs2" + at);
        x = p.binary("add", t, x, dims);
    }
    return x;
}
#pragma GCC diagnostic pop

// ALBERT's shared layer, applied `layers` times to h [1, N, D].
std::string albertEncoder(ProgramBuilder& p, const KokoroNetworkFigures& g, std::string h, const std::string& mask) {
    // The width must be a multiple of the number of heads, or the reshape into heads does not fit:
    // 32 with 2 heads gives 16 per head.
    const int64_t d = g.albertWidth, heads = g.albertHeads, dh = d / heads;
    const Dims dims{1, kOpen, d}, inner{1, kOpen, g.albertInner};
    const std::string role = "albert.layer";
    const auto matrix = [&](const std::string& name, int64_t out, int64_t in) {
        return std::pair{p.weight("w", {out, in}, role + "." + name + ".weight"),
                         p.vector("b", out, 0.0, role + "." + name + ".bias")};
    };
    const auto norm = [&](const std::string& name, int64_t n) {
        return std::pair{p.vector("g", n, 1.0, role + "." + name + ".weight"),
                         p.vector("n", n, 0.0, role + "." + name + ".bias")};
    };
    // The weights are made once, before the loop, and each pass refers to the same names. The
    // number of layers therefore changes the ops but not the parameter count.
    const auto q = matrix("query", d, d), k = matrix("key", d, d), v = matrix("value", d, d);
    const auto o = matrix("dense", d, d);
    const auto attentionNorm = norm("attention_norm", d);
    const auto up = matrix("ffn", g.albertInner, d), down = matrix("ffn_output", d, g.albertInner);
    const auto outputNorm = norm("output_norm", d);
    const auto apply = [&](const std::string& x, const std::pair<std::string, std::string>& w, Dims out) {
        return p.op("linear", std::move(out), "linear",
                    {{"bias", arg(w.second)}, {"weight", arg(w.first)}, {"x", arg(x)}});
    };
    const auto layerNorm = [&](const std::string& x, const std::pair<std::string, std::string>& w) {
        return p.op("norm", dims, "layer_norm",
                    {{"axes", arg(p.ints({-1}))},
                     {"beta", arg(w.second)},
                     {"epsilon", literalArg(scalarLiteral("fp16", kEpsilon))},
                     {"gamma", arg(w.first)},
                     {"x", arg(x)}});
    };
    // Turns [1, N, d] into [1, heads, N, d / heads], so that the matrix products treat the heads
    // as a batch.
    const auto split = [&](const std::string& x) {
        return p.transpose(p.reshape(x, {1, kOpen, heads, dh}), {1, heads, kOpen, dh}, {0, 2, 1, 3});
    };
    const Dims scoreDims{1, heads, kOpen, kOpen};
    for (int64_t layer = 0; layer < g.albertLayers; ++layer) {
        const std::string raw = p.op("scores", scoreDims, "matmul",
                                     {{"transpose_x", boolArgument(false)},
                                      {"transpose_y", boolArgument(true)},
                                      {"x", arg(split(apply(h, q, dims)))},
                                      {"y", arg(split(apply(h, k, dims)))}});
        // The scale is 1 over the square root of the width of one head, 0.25 for 16. It keeps the
        // spread of the scores from growing with that width.
        const std::string scaled = p.binary("mul", raw, p.scalar(1.0 / std::sqrt(static_cast<double>(dh))), scoreDims);
        // The mask has the shape [1, 1, 1, N], so it broadcasts over heads and queries and blocks
        // keys, which lie on the last axis. It must be added before the softmax for the remaining
        // weights to sum to 1.
        const std::string weights =
            p.op("softmax", scoreDims, "softmax",
                 {{"axis", intArgument(-1)}, {"x", arg(p.binary("add", scaled, mask, scoreDims))}});
        const std::string mixed = p.op("mixed", {1, heads, kOpen, dh}, "matmul",
                                       {{"transpose_x", boolArgument(false)},
                                        {"transpose_y", boolArgument(false)},
                                        {"x", arg(weights)},
                                        {"y", arg(split(apply(h, v, dims)))}});
        // Puts the heads back beside the width before flattening. Reshaping directly would mix
        // values of different positions.
        const std::string merged = p.reshape(p.transpose(mixed, {1, kOpen, heads, dh}, {0, 2, 1, 3}), {1, kOpen, d});
        // The norm comes after the residual sum, for attention here and for the feed-forward part
        // below.
        h = layerNorm(p.binary("add", h, apply(merged, o, dims), dims), attentionNorm);
        const std::string expanded =
            p.op("gelu", inner, "gelu", {{"mode", arg(p.text("TANH_APPROXIMATION"))}, {"x", arg(apply(h, up, inner))}});
        h = layerNorm(p.binary("add", h, apply(expanded, down, dims), dims), outputNorm);
    }
    return h;
}

// ---- The stages -------------------------------------------------------------------------------

void albert(Stage& st, const KokoroNetworkFigures& g) {
    ProgramBuilder& p = st.p;
    st.input("input_ids", "int32", {1, 2}, {1});
    st.input("attention_mask", "int32", {1, 2}, {1});
    const int64_t e = g.albertEmbedding;
    const std::string words = p.weight("words", {g.vocabulary, e}, "albert.embeddings.word.weight", false);
    const std::string positions =
        p.weight("positions", {g.albertPositions, e}, "albert.embeddings.position.weight", false);
    const std::string kind = p.vector("kind", e, 0.0, "albert.embeddings.token_type", 0.02);
    const std::string count =
        p.slice(p.op("shape", {2}, "shape", {{"x", arg("input_ids")}}, "int32"), {1}, {2}, "int32");
    // Positions 0 … N - 1 for the run-time length N, which index the position table. N must
    // therefore not exceed `albertPositions`.
    const std::string at =
        p.op("range", {kOpen}, "range_1d",
             {{"end", arg(count)}, {"start", arg(p.scalar(0, "int32"))}, {"step", arg(p.scalar(1, "int32"))}}, "int32");
    const Dims row{1, kOpen, e};
    std::string x = p.gather(words, "input_ids", 0, row, "fp16");
    x = p.binary("add", x, p.reshape(p.gather(positions, at, 0, {kOpen, e}, "fp16"), row), row);
    // There is a single token-type vector of width e, and it broadcasts over the tokens, as no
    // token-type input exists.
    x = p.binary("add", x, kind, row);
    x = p.layerNorm(x, row, "albert.embeddings.norm");
    x = p.linear(x, {1, kOpen, g.albertWidth}, e, "albert.mapping");
    // Keys outside the mask take a score softmax turns into 0.
    const std::string kept = p.cast("attention_mask", {1, kOpen}, "fp16");
    // Maps the mask by (m - 1) · 30000: a 1 gives 0 and leaves the score as it is, a 0 gives
    // -30000. The reshape leaves the open axis last, where albertEncoder has the keys.
    const std::string mask = p.reshape(
        p.binary("mul", p.binary("sub", kept, p.scalar(1.0), {1, kOpen}), p.scalar(-kMaskedScore), {1, kOpen}),
        {1, 1, 1, kOpen});
    const std::string h = albertEncoder(p, g, x, mask);
    // An identity op gives the result the name that the stage's output needs.
    p.named("bert_dur", {1, kOpen, g.albertWidth}, "identity", {{"x", arg(h)}});
    st.f.outputs = {"bert_dur"};
}

void postAlbert(Stage& st, const KokoroNetworkFigures& g) {
    ProgramBuilder& p = st.p;
    // `half` is the hidden size of one LSTM direction. The two directions together must give h
    // again, so h has to be even.
    const int64_t h = g.hidden, s = g.style, half = g.hidden / 2;
    st.input("bert_dur", "fp16", {1, 2, g.albertWidth}, {1});
    st.input("input_ids", "int32", {1, 2}, {1});
    st.input("style_s", "fp16", {1, s});
    st.input("speed", "fp16", {1});
    st.input("attention_mask", "int32", {1, 2}, {1});
    // The duration encoder: the projected ALBERT states beside the style, through LSTMs each
    // followed by a style-adaptive layer norm.
    std::string x = p.linear("bert_dur", {1, kOpen, h}, g.albertWidth, "post.bert_encoder");
    // The style is joined on anew in each pass, because the LSTM takes h + s channels and returns
    // only h.
    for (int64_t l = 0; l < g.durationLayers; ++l) {
        const std::string role = "post.duration_encoder." + std::to_string(l);
        x = biLstm(p, withStyle(p, x, h, "style_s", s), h + s, half, role + ".lstm");
        x = adaLayerNorm(p, x, h, "style_s", s, role + ".norm");
    }
    const std::string d = withStyle(p, x, h, "style_s", s);
    p.named("d", {1, kOpen, h + s}, "identity", {{"x", arg(d)}});
    const std::string lstm = biLstm(p, d, h + s, half, "post.duration_lstm");
    const std::string bins = p.linear(lstm, {1, kOpen, g.durationBins}, h, "post.duration_proj");
    // The head's bias puts each token near `framesPerToken` frames before the weights move it.
    const double bias = std::log(g.framesPerToken / (static_cast<double>(g.durationBins) - g.framesPerToken));
    const std::string shifted = p.binary("add", bins, p.scalar(bias), {1, kOpen, g.durationBins});
    const std::string frames = p.reduce(
        "reduce_sum",
        p.unary("sigmoid", p.cast(shifted, {1, kOpen, g.durationBins}, "fp32"), {1, kOpen, g.durationBins}, "fp32"),
        {2}, {1, kOpen}, "fp32");
    // The sum and the division stay in fp32, and the result is fractional frames per token. A
    // speed of 2 halves the durations; a speed of 0 would divide by zero.
    p.named("duration", {1, kOpen}, "real_div", {{"x", arg(frames)}, {"y", arg(p.cast("speed", {1}, "fp32"))}}, "fp32");

    // The text encoder: embedding, convolutions each with a channel layer norm and leaky ReLU, an LSTM.
    const std::string table = p.weight("embedding", {g.vocabulary, h}, "post.text_encoder.embedding.weight", false);
    std::string t = p.transpose(p.gather(table, "input_ids", 0, {1, kOpen, h}, "fp16"), {1, h, kOpen}, {0, 2, 1});
    for (int64_t l = 0; l < g.textLayers; ++l) {
        const std::string role = "post.text_encoder.cnn." + std::to_string(l);
        t = conv1d(p, t, {1, h, kOpen}, h, g.textKernel, role + ".conv");
        // The convolutions want channels on axis 1 and the layer norm takes the last axis, so the
        // values are turned before the norm and back after it. `textKernel` has to be odd for the
        // length to stay that of the tokens.
        const std::string rows = p.layerNorm(p.transpose(t, {1, kOpen, h}, {0, 2, 1}), {1, kOpen, h}, role + ".norm");
        t = leaky(p, p.transpose(rows, {1, h, kOpen}, {0, 2, 1}), {1, h, kOpen}, 0.2);
    }
    const std::string encoded = biLstm(p, p.transpose(t, {1, kOpen, h}, {0, 2, 1}), h, half, "post.text_encoder.lstm");
    p.named("t_en", {1, h, kOpen}, "transpose", {{"perm", arg(p.ints({0, 2, 1}))}, {"x", arg(encoded)}});
    st.f.outputs = {"duration", "d", "t_en"};
}

void alignment(Stage& st, const KokoroNetworkFigures& g) {
    ProgramBuilder& p = st.p;
    const int64_t h = g.hidden, ds = g.hidden + g.style;
    st.input("pred_dur", "int32", {1, 2}, {1});
    st.input("d", "fp16", {1, 2, ds}, {1});
    st.input("t_en", "fp16", {1, h, 2}, {2});
    const Dims row{1, kOpen};
    // Tokens take up frames one after another: durations [2, 1] have the ends [2, 3], the starts
    // [0, 2] and a total of 3 frames.
    const std::string ends = p.cumsum("ends", "pred_dur", 1, row, "int32");
    const std::string starts = p.binary("sub", ends, "pred_dur", row, "int32");
    const std::string total = p.reduce("reduce_sum", "pred_dur", {1}, {1}, "int32");
    const std::string f = p.reshape(
        p.op("range", {kOpen}, "range_1d",
             {{"end", arg(total)}, {"start", arg(p.scalar(0, "int32"))}, {"step", arg(p.scalar(1, "int32"))}}, "int32"),
        {1, kOpen}, "int32");
    const Dims grid{kOpen, kOpen};
    // Comparing frames [1, T] with token bounds [N, 1] gives an N × T grid that is 1 where a token
    // covers a frame. Durations [2, 1] give the rows 1, 1, 0 and 0, 0, 1; a token of duration 0
    // has equal bounds and gets a row of zeros.
    const std::string begun = p.binary("greater_equal", f, p.reshape(starts, {kOpen, 1}, "int32"), grid, "bool");
    const std::string before = p.binary("less", f, p.reshape(ends, {kOpen, 1}, "int32"), grid, "bool");
    const std::string aligned = p.cast(p.binary("logical_and", begun, before, grid, "bool"), grid, "fp16");
    // Multiplying [1, c, N] by the grid copies to each frame the column of its token. With
    // non-negative durations each frame belongs to exactly one token, so no values are summed.
    const auto spread = [&](const std::string& x, int64_t c, const std::string& name) {
        p.named(name, {1, c, kOpen}, "matmul",
                {{"transpose_x", boolArgument(false)},
                 {"transpose_y", boolArgument(false)},
                 {"x", arg(x)},
                 {"y", arg(aligned)}});
    };
    // "d" comes with its channels last and is turned first; "t_en" already has them on axis 1.
    spread(p.transpose("d", {1, ds, kOpen}, {0, 2, 1}), ds, "en");
    spread("t_en", h, "asr");
    st.f.outputs = {"asr", "en"};
}

void prosody(Stage& st, const KokoroNetworkFigures& g) {
    ProgramBuilder& p = st.p;
    const int64_t h = g.hidden, s = g.style, ds = g.hidden + g.style;
    st.input("en", "fp16", {1, ds, 2}, {2});
    st.input("style_s", "fp16", {1, s});
    const std::string shared = p.transpose(
        biLstm(p, p.transpose("en", {1, kOpen, ds}, {0, 2, 1}), ds, h / 2, "prosody.shared"), {1, h, kOpen}, {0, 2, 1});
    // Pitch and energy share the LSTM above but have blocks and weights of their own, kept apart
    // by the role.
    for (const char* curve : {"F0", "N"}) {
        const std::string role = std::string("prosody.") + curve;
        std::string x = adaResBlock(p, shared, h, h, false, "style_s", s, role + ".0");
        // The middle block halves the width and doubles the length, so T frames yield 2 T values
        // in each curve. The 300 samples per pitch value count on this.
        x = adaResBlock(p, x, h, h / 2, true, "style_s", s, role + ".1");
        x = adaResBlock(p, x, h / 2, h / 2, false, "style_s", s, role + ".2");
        const std::string w = p.weight("pw", {1, h / 2, 1}, role + ".proj.weight");
        const bool pitch = std::string(curve) == "F0";
        const std::string b =
            p.vector("pb", 1, pitch ? kPitchCentre : 0.0, role + ".proj.bias", pitch ? kPitchSpread : 0.1);
        const std::string projected =
            p.op("proj", {1, 1, kOpen}, "conv",
                 {{"bias", arg(b)}, {"pad_type", arg(p.text("valid"))}, {"weight", arg(w)}, {"x", arg(x)}});
        // The pitch curve leaves in fp32, the type the noise stage declares for its input and in
        // which it sums up phases; the energy curve stays in fp16.
        if (pitch)
            p.named("F0", {1, kOpen}, "reshape",
                    {{"shape", arg(p.ints({1, -1}))}, {"x", arg(p.cast(projected, {1, 1, kOpen}, "fp32"))}}, "fp32");
        else
            p.named("N", {1, kOpen}, "reshape", {{"shape", arg(p.ints({1, -1}))}, {"x", arg(projected)}});
    }
    st.f.outputs = {"F0", "N"};
}

// The short-time transform's rows: periodic Hann times cos (real) and −sin (imaginary) of bin b
// over tap j, for analysis; for synthesis scaled as the inverse real transform weighs each bin.
std::vector<double> transformBasis(bool inverse) {
    // Filled row by row for a weight of [22, 1, 20]: first the 11 real rows, then the 11 imaginary
    // ones. The callers split and join the spectrum in that same order.
    std::vector<double> rows;
    for (int part = 0; part < 2; ++part)
        for (int64_t b = 0; b < kBins; ++b)
            for (int64_t j = 0; j < kFft; ++j) {
                // Dividing by 20 and not by 19 makes the window periodic: it is 0 at tap 0, 1 at
                // tap 10, and its shifted copies sum to a constant.
                const double window = 0.5 - 0.5 * std::cos(2 * std::numbers::pi * static_cast<double>(j) / kFft);
                const double angle = 2 * std::numbers::pi * static_cast<double>(b * j) / kFft;
                // Bins 0 and 10 occur once in the full spectrum, the others also as their mirror
                // image, so the inverse weighs them 1/20 and 2/20. The division belongs to the
                // inverse case alone.
                const double weight = !inverse ? 1.0 : (b == 0 || b == kBins - 1 ? 1.0 : 2.0) / kFft;
                // The minus sign suits both directions: the analysis has the imaginary part -Σ
                // x·sin, and the synthesis adds re·cos - im·sin.
                rows.push_back(window * weight * (part == 0 ? std::cos(angle) : -std::sin(angle)));
            }
    return rows;
}

void noise(Stage& st, const KokoroNetworkFigures& g) {
    ProgramBuilder& p = st.p;
    const int64_t s = g.style, c0 = g.upsampleInitial / 2, c1 = g.upsampleInitial / 4;
    st.input("F0_curve", "fp32", {1, 4}, {1});
    st.input("style_timbre", "fp32", {1, s});
    // Harmonic h at pitch value v: its phase at the start of v's 300 samples is the cycles of the
    // values before it (modulo 1), then it advances by h·F0/24000 cycles a sample.
    const std::string f0 = p.reshape("F0_curve", {1, kOpen, 1}, "fp32");
    std::vector<double> harmonics;
    // Dividing by the sample rate gives cycles a sample once multiplied by the pitch: 240 Hz in
    // harmonic 1 is 0.01 cycles a sample, so 3 cycles over the 300 samples of a value.
    for (int64_t k = 1; k <= kHarmonics; ++k) harmonics.push_back(static_cast<double>(k) / kSampleRate);
    const Dims perValue{kHarmonics, kOpen, 1};
    const std::string step = p.binary(
        "mul", f0, p.constant("harmonics", tensorLiteral("fp32", {kHarmonics, 1, 1}, harmonics)), perValue, "fp32");
    const std::string cycles = p.binary("mul", step, p.scalar(kSamplesPerPitch, "fp32"), perValue, "fp32");
    const std::string before = p.cumsum("before", cycles, 1, perValue, "fp32", true);
    // Dropping the whole cycles leaves the sine unchanged and keeps the phase small, so fp32 does
    // not lose precision in long inputs. Pitch values 100 and 200 take 1.25 and 2.5 cycles in
    // harmonic 1, so the second starts at phase 0.25.
    const std::string start = p.binary("sub", before, p.unary("floor", before, perValue, "fp32"), perValue, "fp32");
    const Dims samples{kHarmonics, kOpen, kSamplesPerPitch};
    const std::string ramp =
        p.constant("ramp", tensorLiteral("fp32", {1, 1, kSamplesPerPitch}, countingValues(0, kSamplesPerPitch)));
    // The ramp 0 … 299 broadcasts over harmonics and pitch values, giving [9, V, 300]. The phase
    // is still in cycles and becomes radians in the next step.
    const std::string phase = p.binary("add", start, p.binary("mul", step, ramp, samples, "fp32"), samples, "fp32");
    const std::string sine = p.unary(
        "sin", p.binary("mul", phase, p.scalar(2 * std::numbers::pi, "fp32"), samples, "fp32"), samples, "fp32");
    // A value of exactly 10 counts as unvoiced, since the comparison is strict.
    const std::string voiced = p.cast(
        p.binary("greater", f0, p.scalar(kVoicedThreshold, "fp32"), {1, kOpen, 1}, "bool"), {1, kOpen, 1}, "fp32");
    // Picks one of two constant levels without a select: voiced gives 0.003, unvoiced 0.1 / 3 ≈
    // 0.0333. The level is added to the samples as it is, with no random draw, so the stage gives
    // the same output for the same input.
    const std::string floorNoise = p.binary(
        "add", p.binary("mul", voiced, p.scalar(kVoicedNoise - kSineAmplitude / 3, "fp32"), {1, kOpen, 1}, "fp32"),
        p.scalar(kSineAmplitude / 3, "fp32"), {1, kOpen, 1}, "fp32");
    const std::string voicedSine =
        p.binary("add",
                 p.binary("mul", p.binary("mul", sine, p.scalar(kSineAmplitude, "fp32"), samples, "fp32"), voiced,
                          samples, "fp32"),
                 floorNoise, samples, "fp32");
    // The 300 samples of one value are neighbours in memory, so the reshape strings the V values
    // together into one lane of 300 V samples per harmonic.
    const std::string lanes = p.reshape(voicedSine, {1, kHarmonics, kOpen}, "fp32");
    // The weight is cast up because the signal runs in fp32 here, and the convolution needs both
    // in one type. Its width of 1 mixes the nine harmonics sample by sample.
    const std::string merge =
        p.cast(p.weight("merge", {1, kHarmonics, 1}, "noise.source.merge.weight"), {1, kHarmonics, 1}, "fp32");
    const std::string mergeBias = p.cast(p.vector("mergeb", 1, 0.0, "noise.source.merge.bias"), {1}, "fp32");
    const std::string merged =
        p.op("merge", {1, 1, kOpen}, "conv",
             {{"bias", arg(mergeBias)}, {"pad_type", arg(p.text("valid"))}, {"weight", arg(merge)}, {"x", arg(lanes)}},
             "fp32");
    // Bounds the mixed source to between -1 and 1, whatever the merge weights are.
    const std::string source = p.unary("tanh", merged, {1, 1, kOpen}, "fp32");
    // Its spectrum: 20 taps every 5 samples over the reflected ends, magnitude and phase of 11 bins.
    const std::string padded = p.op(
        "reflected", {1, 1, kOpen}, "pad",
        {{"mode", arg(p.text("reflect"))}, {"pad", arg(p.ints({kFft / 2, kFft / 2}))}, {"x", arg(source)}}, "fp32");
    // Used as the weight of a convolution with stride 5, each row of the basis yields one part of
    // one bin for all frames. With 10 reflected samples at each end, 300 V samples give 60 V + 1
    // frames, so 4 pitch values give 241.
    const std::string basis = p.constant("basis", tensorLiteral("fp32", {2 * kBins, 1, kFft}, transformBasis(false)));
    const Dims spectrum{1, 2 * kBins, kOpen}, bins{1, kBins, kOpen};
    const std::string parts = p.op("stft", spectrum, "conv",
                                   {{"pad_type", arg(p.text("valid"))},
                                    {"strides", arg(p.ints({kHop}))},
                                    {"weight", arg(basis)},
                                    {"x", arg(padded)}},
                                   "fp32");
    // The first 11 channels are the real parts and the next 11 the imaginary ones, as
    // transformBasis lays them out.
    const std::string re = channels(p, parts, 0, kBins, false, "fp32"),
                      im = channels(p, parts, kBins, kBins, false, "fp32");
    const std::string magnitude = p.unary(
        "sqrt",
        p.binary("add", p.binary("mul", re, re, bins, "fp32"), p.binary("mul", im, im, bins, "fp32"), bins, "fp32"),
        bins, "fp32");
    // atan2 by the half-angle identity, finite where both parts vanish.
    const std::string denominator =
        p.binary("add", p.binary("add", magnitude, re, bins, "fp32"), p.scalar(1e-6, "fp32"), bins, "fp32");
    // Twice the arctangent of im / (magnitude + re): for re 0 and im 1 that is 2 · atan(1) = π/2.
    // The 1e-6 in the denominator prevents 0 / 0 in silent bins.
    const std::string angle =
        p.binary("mul", p.unary("atan", p.binary("real_div", im, denominator, bins, "fp32"), bins, "fp32"),
                 p.scalar(2.0, "fp32"), bins, "fp32");
    // The work up to here needs fp32; the convolutions that follow run in fp16.
    const std::string har = p.cast(p.concat({magnitude, angle}, 1, spectrum, "fp32"), spectrum, "fp16");
    // The two branches the generator adds after each upsampling.
    const std::string style = p.cast("style_timbre", {1, s}, "fp16");
    const int64_t r1 = kUpsampleRates[1];
    // Kernel 12, stride 6 and padding 3 bring 60 V + 1 frames to 10 V, the generator's length
    // after its first upsampling: 241 becomes 40.
    std::string x0 = conv1d(p, har, {1, c0, kOpen}, 2 * kBins, 2 * r1, "noise.noise_convs.0", r1, 1, r1 / 2, r1 / 2);
    x0 = snakeStack(p, x0, c0, 7, style, s, "noise.noise_res.0");
    // Keeps all 60 V + 1 frames. The generator gets the same count by adding one reflected sample
    // after its second upsampling.
    std::string x1 = conv1d(p, har, {1, c1, kOpen}, 2 * kBins, 1, "noise.noise_convs.1", 1, 1, 0, 0);
    x1 = snakeStack(p, x1, c1, 11, style, s, "noise.noise_res.1");
    p.named("x_source_0", {1, c0, kOpen}, "identity", {{"x", arg(x0)}});
    p.named("x_source_1", {1, c1, kOpen}, "identity", {{"x", arg(x1)}});
    st.f.outputs = {"x_source_0", "x_source_1"};
}

void vocoder(Stage& st, const KokoroNetworkFigures& g) {
    ProgramBuilder& p = st.p;
    const int64_t h = g.hidden, s = g.style, w = g.decoderWidth, res = g.asrResidual;
    const int64_t c0 = g.upsampleInitial / 2, c1 = g.upsampleInitial / 4;
    st.input("asr", "fp16", {1, h, 2}, {2});
    st.input("F0_curve", "fp16", {1, 4}, {1});
    st.input("N_pred", "fp16", {1, 4}, {1});
    // The example lengths fit together: 2 frames have 4 pitch values, and from these the noise
    // stage makes 40 and 241 steps.
    st.input("x_source_0", "fp16", {1, c0, 40}, {2});
    st.input("x_source_1", "fp16", {1, c1, 241}, {2});
    st.input("style_timbre", "fp16", {1, s});
    // Kernel 3 with stride 2 and padding 1 halves the curve, so its 2 T values line up with the T
    // frames of "asr" for the concatenations below: 4 values give 2.
    const auto curve = [&](const std::string& name, const std::string& role) {
        return conv1d(p, p.reshape(name, {1, 1, kOpen}), {1, 1, kOpen}, 1, 3, role, 2, 1, 1, 1);
    };
    const std::string f0 = curve("F0_curve", "vocoder.decoder.F0_conv"), n = curve("N_pred", "vocoder.decoder.N_conv");
    std::string x = p.concat({"asr", f0, n}, 1, {1, h + 2, kOpen});
    x = adaResBlock(p, x, h + 2, w, false, "style_timbre", s, "vocoder.decoder.encode");
    const std::string asrRes = conv1d(p, "asr", {1, res, kOpen}, h, 1, "vocoder.decoder.asr_res", 1, 1, 0, 0);
    // Each pass joins the residual and the curves on again, which is why the doubling may only
    // happen in the last one: until then x has their T frames. The last pass also sets the width
    // the generator expects, so there must be at least one block.
    for (int64_t b = 0; b < g.decodeBlocks; ++b) {
        const bool last = b + 1 == g.decodeBlocks;
        x = p.concat({x, asrRes, f0, n}, 1, {1, w + 2 + res, kOpen});
        x = adaResBlock(p, x, w + 2 + res, last ? g.upsampleInitial : w, last, "style_timbre", s,
                        "vocoder.decoder.decode." + std::to_string(b));
    }
    // The generator: per upsampling, leaky ReLU, the transposed convolution, the noise branch added,
    // the mean of three snake residual stacks.
    int64_t c = g.upsampleInitial;
    for (size_t i = 0; i < kUpsampleRates.size(); ++i) {
        // Each upsampling halves the width: 32 becomes 16 and then 8, the widths c0 and c1 of the
        // two noise inputs.
        const int64_t rate = kUpsampleRates[i], k = kUpsampleKernels[i], out = c / 2;
        const std::string role = "vocoder.generator.";
        x = leaky(p, x, {1, c, kOpen}, 0.1);
        x = convTranspose1d(p, x, {1, out, kOpen}, c, k, rate, (k - rate) / 2, (k - rate) / 2, 1,
                            role + "ups." + std::to_string(i));
        // One reflected sample at the start turns 60 V into 60 V + 1, the length of "x_source_1".
        // It is also the frame count from which the tail stage makes exactly 300 V samples.
        if (i + 1 == kUpsampleRates.size())
            x = p.op("reflected", {1, out, kOpen}, "pad",
                     {{"mode", arg(p.text("reflect"))}, {"pad", arg(p.ints({1, 0}))}, {"x", arg(x)}});
        x = p.binary("add", x, i == 0 ? "x_source_0" : "x_source_1", {1, out, kOpen});
        std::string sum;
        for (size_t j = 0; j < kResidualKernels.size(); ++j) {
            // The stacks are numbered on across the upsamplings, three for each: the stack with
            // kernel 7 of the second one is number 1 · 3 + 1 = 4. All three read the same x, and
            // only their results are added.
            const std::string stack = snakeStack(p, x, out, kResidualKernels[j], "style_timbre", s,
                                                 role + "resblocks." + std::to_string(i * kResidualKernels.size() + j));
            sum = sum.empty() ? stack : p.binary("add", sum, stack, {1, out, kOpen});
        }
        // Taking the mean keeps the level independent of the number of kernels.
        x = p.binary("mul", sum, p.scalar(1.0 / static_cast<double>(kResidualKernels.size())), {1, out, kOpen});
        c = out;
    }
    x = leaky(p, x, {1, c, kOpen}, 0.01);
    // The 22 channels are what the tail stage reads: 11 log magnitudes, then 11 values for the
    // angles.
    x = conv1d(p, x, {1, 2 * kBins, kOpen}, c, 7, "vocoder.generator.conv_post");
    p.named("x_pre", {1, 2 * kBins, kOpen}, "identity", {{"x", arg(x)}});
    st.f.outputs = {"x_pre"};
}

void tail(Stage& st, const KokoroNetworkFigures&) {
    ProgramBuilder& p = st.p;
    st.input("x_pre", "fp32", {1, 2 * kBins, 3}, {2});
    const Dims bins{1, kBins, kOpen}, spectrum{1, 2 * kBins, kOpen};
    // The first 11 channels are logarithms, so the exponential makes the magnitudes positive
    // whatever the network gives.
    const std::string magnitude = p.unary("exp", channels(p, "x_pre", 0, kBins, false, "fp32"), bins, "fp32");
    // The sine limits the angle to between -1 and 1 radian before its own cosine and sine are
    // taken.
    const std::string angle = p.unary("sin", channels(p, "x_pre", kBins, kBins, false, "fp32"), bins, "fp32");
    const std::string re = p.binary("mul", magnitude, p.unary("cos", angle, bins, "fp32"), bins, "fp32");
    const std::string im = p.binary("mul", magnitude, p.unary("sin", angle, bins, "fp32"), bins, "fp32");
    // The inverse basis already holds the window, the bin weights and the division by 20, so the
    // transposed convolution does the transform and the overlap-add in one op. F frames give 5 (F
    // - 1) samples once 10 are cropped at each end: 241 give 1200, which is 300 for each of 4
    // pitch values.
    const std::string basis = p.constant("basis", tensorLiteral("fp32", {2 * kBins, 1, kFft}, transformBasis(true)));
    // Overlap-add of each frame's 20 samples, the ends of the reflected padding cropped.
    const std::string added = p.op("istft", {1, 1, kOpen}, "conv_transpose",
                                   {{"pad", arg(p.ints({kFft / 2, kFft / 2}))},
                                    {"pad_type", arg(p.text("custom"))},
                                    {"strides", arg(p.ints({kHop}))},
                                    {"weight", arg(basis)},
                                    {"x", arg(p.concat({re, im}, 1, spectrum, "fp32"))}},
                                   "fp32");
    // Away from the ends a sample lies under four frames, and the squares of their window values
    // sum to 4 · 3/8 = 1.5 at any offset. One scalar can therefore undo the overlap.
    const std::string scaled = p.binary("mul", added, p.scalar(1.0 / kOverlapSum, "fp32"), {1, 1, kOpen}, "fp32");
    p.named("audio", {1, kOpen}, "reshape", {{"shape", arg(p.ints({1, -1}))}, {"x", arg(scaled)}}, "fp32");
    st.f.outputs = {"audio"};
}

// Writing and counting both go through here, so the parameter count follows from the same ops as
// the bundles. A new stage needs a case of its own; a value outside the cases ends in the
// exception.
void describe(Stage& st, KokoroAneStage stage, const KokoroNetworkFigures& g) {
    switch (stage) {
        case KokoroAneStage::albert: return albert(st, g);
        case KokoroAneStage::postAlbert: return postAlbert(st, g);
        case KokoroAneStage::alignment: return alignment(st, g);
        case KokoroAneStage::prosody: return prosody(st, g);
        case KokoroAneStage::noise: return noise(st, g);
        case KokoroAneStage::vocoder: return vocoder(st, g);
        case KokoroAneStage::tail: return tail(st, g);
    }
    throw std::invalid_argument("unknown Kokoro stage");
}

// Where each weight lies in the stage's weight file.
nlohmann::json weightsManifest(Stage& st) {
    // The writer knows where a blob lies by its statement, the builder knows which role a
    // statement has; the map joins the two. Only blobs that are the "val" of a statement are kept.
    std::map<std::string, BlobPlacement> at;
    for (const auto& placement : st.writer.blobPlacements())
        if (placement.parameter == "val") at[placement.statement] = placement;
    nlohmann::json weights = nlohmann::json::object();
    std::string file;
    for (const auto& record : st.p.takeRecords()) {
        const auto found = at.find(record.statement);
        // Roles are the keys of the manifest, so they must be unique within a stage. A role used
        // twice, or one whose statement has no blob, stops the writing.
        if (found == at.end() || weights.contains(record.role))
            throw std::logic_error("no single blob holds " + record.role);
        const BlobPlacement& placed = found->second;
        weights[record.role] = {
            {"dtype", placed.type.dtype}, {"shape", placed.type.dims}, {"offset", placed.dataOffset}};
        // The manifest names one weight file per stage, so the offsets only make sense if all
        // weights lie in it. For a stage without records the loop does not run, and the name is
        // just "weights/" beside an empty object.
        if (!file.empty() && placed.file != file) throw std::logic_error("the weights in two files");
        file = placed.file;
    }
    return {{"weight_file", "weights/" + file}, {"weights", std::move(weights)}};
}

nlohmann::json figuresManifest(const KokoroNetworkFigures& g) {
    // Holds the caller's figures together with the constants fixed at the top, so the two kinds
    // cannot be told apart in the output. A new figure or constant does not appear by itself and
    // has to be added here.
    return {{"vocabulary", g.vocabulary},
            {"albert_embedding", g.albertEmbedding},
            {"albert_width", g.albertWidth},
            {"albert_heads", g.albertHeads},
            {"albert_inner", g.albertInner},
            {"albert_layers", g.albertLayers},
            {"albert_positions", g.albertPositions},
            {"hidden", g.hidden},
            {"style", g.style},
            {"text_kernel", g.textKernel},
            {"text_layers", g.textLayers},
            {"duration_layers", g.durationLayers},
            {"duration_bins", g.durationBins},
            {"frames_per_token", g.framesPerToken},
            {"decoder_width", g.decoderWidth},
            {"asr_residual", g.asrResidual},
            {"decode_blocks", g.decodeBlocks},
            {"upsample_initial", g.upsampleInitial},
            {"upsample_rates", kUpsampleRates},
            {"upsample_kernels", kUpsampleKernels},
            {"residual_kernels", kResidualKernels},
            {"dilations", kDilations},
            {"fft", kFft},
            {"hop", kHop},
            {"harmonics", kHarmonics},
            {"samples_per_pitch", kSamplesPerPitch},
            {"sample_rate", kSampleRate},
            {"sine_amplitude", kSineAmplitude},
            {"voiced_threshold", kVoicedThreshold},
            {"voiced_noise", kVoicedNoise},
            {"overlap_sum", kOverlapSum},
            {"epsilon", kEpsilon},
            {"masked_score", kMaskedScore},
            {"seed", g.seed}};
}

}  // namespace
}  // namespace kokoro_network

KokoroNetworkFigures kokoroNetworkFigures(KokoroNetworkSize size) {
    KokoroNetworkFigures g;
    // The full size is the struct's defaults as they stand. Any other size overrides the widths
    // and layers below and keeps the defaults for the rest, so a changed default affects both
    // sizes unless it is set here.
    if (size == KokoroNetworkSize::full) return g;
    g.albertEmbedding = 16;
    g.albertWidth = 32;
    // Has to divide the width above: 32 / 2 = 16 per head.
    g.albertHeads = 2;
    g.albertInner = 64;
    g.albertLayers = 2;
    g.hidden = 32;
    g.decoderWidth = 48;
    g.asrResidual = 8;
    // Is halved twice, to 16 and 8, so it must be a multiple of 4.
    g.upsampleInitial = 32;
    return g;
}

void writeKokoroNetwork(const std::filesystem::path& folder, const KokoroNetworkFigures& figures,
                        const KokoroNetworkOptions& options) {
    using namespace kokoro_network;
    std::filesystem::create_directories(folder);
    nlohmann::json stages = nlohmann::json::object();
    for (const KokoroAneStage stage : vocalith::allCases<KokoroAneStage>()) {
        // A fresh object per stage, since the writer gathers a single bundle and the generator
        // starts from the stage's own seed.
        Stage st(figures, stage, false);
        describe(st, stage, figures);
        const std::string bundle(vocalith::bundleName(stage));
        st.writer.write(folder / bundle, MilSpelling::v1_3);
        // Comes after the write, as it reads the places of the blobs from the writer. It also
        // takes the records out of the builder, so it is called once per stage.
        nlohmann::json entry = weightsManifest(st);
        entry["bundle"] = bundle;
        stages[std::string(vocalith::rawValue(stage))] = std::move(entry);
    }
    // The bundles are on disk by now, so leaving the manifest out skips only its own file.
    if (!options.manifest) return;
    const nlohmann::json manifest = {{"figures", figuresManifest(figures)}, {"stages", std::move(stages)}};
    writeWholeFile(*options.manifest, manifest.dump(1));
}

int64_t kokoroNetworkParameterCount(const KokoroNetworkFigures& figures) {
    int64_t count = 0;
    using vocalith::KokoroAneStage;
    for (const KokoroAneStage stage : vocalith::allCases<KokoroAneStage>()) {
        // The `true` puts the builder into counting mode. The ops are still described in full, but
        // no bundle is written and no folder is needed.
        kokoro_network::Stage st(figures, stage, true);
        kokoro_network::describe(st, stage, figures);
        count += st.p.parameters();
    }
    return count;
}

}  // namespace programkit
