/*
 * Writes a folder of small or full-size speech recogniser bundles as ML programs with random
 * weights, along with their metadata, tokenizer and, on request, a manifest of where each weight
 * lies. Each network function adds statements to a MilFunction through a ProgramBuilder, which
 * hands back statement names that later statements take as inputs. The builder draws weights from
 * a seeded generator in call order, so the order of calls is part of the result. A Bundle then
 * gathers the program, the weight records and the count, and writeNemotronProgramFolder writes it
 * out. The parameter count runs the same network functions without making the weights.
 */
#include "tests/support/NemotronProgramWriter.hpp"

#include "Vocalith/Shared/Audio/AudioMelSpectrogram.hpp"
#include "platform/coreml/Half.hpp"
#include "tests/support/ProgramBundleWriter.hpp"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <numbers>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace testsupport {
namespace {

using Dims = std::vector<int64_t>;
using Arguments = std::vector<std::pair<std::string, MilArgument>>;

constexpr int64_t kSubsampling = 8;
constexpr int64_t kFftSize = 512;
constexpr int64_t kWindowLength = 400;
constexpr int64_t kHop = 160;
constexpr double kPreemphasis = 0.97;
// Keeps the logarithm finite on silence: a power of 0 gives ln(2^-24), about -16.64.
constexpr double kLogFloor = 0x1p-24;
constexpr double kNormalisationEpsilon = 1e-5;  // added to each feature's deviation
constexpr double kLayerNormEpsilon = 1e-5;
constexpr double kFeedForwardScale = 0.5;
constexpr double kMaskedScore = -30000.0;  // an attention score that softmax turns into 0, finite in fp16

// Where a weight lives: its role in the network ("encoder.layers.3.ff1.linear1.weight") and the
// statement that holds it (a constant, or a blockwise decompression of int8 data and fp16 scales).
struct WeightRecord {
    std::string role;
    std::string statement;
    bool quantised = false;
};

// Low byte first, as the weight file holds it: 1.0 is 0x3C00 and is appended as 00 3C.
void appendHalf(std::string& bytes, double value) {
    const uint16_t bits = platform::doubleToHalfBits(value);
    bytes += static_cast<char>(bits & 0xFF);
    bytes += static_cast<char>(bits >> 8);
}

// Builds one function's statements under fresh names. Weights come from one seeded generator in
// the order the description asks for them; with `countOnly` they are counted and never made, so
// the full size can be counted without holding it.
class ProgramBuilder {
public:
    // The function and the generator are held by reference and must outlive the builder. Two
    // builders on one function need different prefixes, because each counts its names from 0.
    ProgramBuilder(MilFunction& f, std::mt19937& random, NemotronWeightPrecision precision, int64_t blockSize,
                   bool countOnly, std::string prefix = "")
        : f_(f),
          random_(random),
          precision_(precision),
          blockSize_(blockSize),
          countOnly_(countOnly),
          prefix_(std::move(prefix)) {}

    // Counts the elements made by weight() and vector(). Fixed tables, blockwise scales and small
    // constants such as shapes are left out.
    int64_t parameters() const { return parameters_; }
    std::vector<WeightRecord> takeRecords() { return std::move(records_); }

    std::string op(const std::string& stem, Dims dims, const std::string& op, Arguments arguments,
                   const std::string& dtype = "fp16") {
        return named(fresh(stem), std::move(dims), op, std::move(arguments), dtype);
    }
    // Uses the name exactly as given, which the functions need for results they list as outputs.
    // The caller has to keep it unique.
    std::string named(const std::string& name, Dims dims, const std::string& op, Arguments arguments,
                      const std::string& dtype = "fp16") {
        push(opStatement(name, tensorType(dtype, std::move(dims)), op, std::move(arguments)));
        return name;
    }
    // While counting, statements are dropped here but names are still handed out, so the network
    // functions run the same path in both modes.
    void push(MilStatement s) {
        if (!countOnly_) f_.statements.push_back(std::move(s));
    }
    std::string constant(const std::string& stem, MilLiteral literal) {
        const std::string name = fresh(stem);
        push(constantStatement(name, std::move(literal)));
        return name;
    }
    std::string ints(std::vector<double> values) {
        const auto n = static_cast<int64_t>(values.size());
        return constant("ints", tensorLiteral("int32", {n}, std::move(values)));
    }
    std::string text(const std::string& value) { return constant("text", textLiteral(value)); }
    std::string scalar(double value, const std::string& dtype = "fp16") {
        return constant("scalar", scalarLiteral(dtype, value));
    }

    // A matrix of `dims` whose axis 1 is its input (fan-in: every axis after the first), uniform in
    // ±1/√fan-in; int8 blockwise along axis 1 when the precision asks for it and the axis divides.
    // Made straight into the bytes the weight file holds: the full size never exists as numbers.
    std::string weight(const std::string& stem, const Dims& dims, const std::string& role, bool compressible = true) {
        int64_t count = 1;
        for (int64_t d : dims) count *= d;
        parameters_ += count;
        const std::string name = fresh(stem);
        if (countOnly_) return name;
        // Dividing by the first axis leaves the fan-in. A [256, 64] matrix has 16384 elements, a
        // fan-in of 64 and a bound of 0.125.
        const double bound = 1.0 / std::sqrt(static_cast<double>(count / dims.front()));
        // A matrix whose axis 1 is no multiple of the block size falls through to plain fp16
        // without an error, so one int8 encoder can hold both kinds.
        if (compressible && precision_ == NemotronWeightPrecision::int8 && dims.size() >= 2 &&
            dims[1] % blockSize_ == 0) {
            // One scale serves a block along axis 1 and spans the axes after it. With a block of
            // 32, a [256, 64] matrix gets [256, 2] scales, 512 in all.
            Dims blocks = dims;
            blocks[1] = dims[1] / blockSize_;
            for (size_t a = 2; a < blocks.size(); ++a) blocks[a] = 1;
            int64_t scales = 1;
            for (int64_t b : blocks) scales *= b;
            // The levels are symmetric and leave -128 out. Since a scale is between 0.5 and 1
            // times bound / 127, the largest level of 127 stands for 0.5 to 1 times the bound.
            std::uniform_int_distribution<int> level(-127, 127);
            std::uniform_real_distribution<double> spread(0.5, 1.0);
            auto data = std::make_shared<std::string>(static_cast<size_t>(count), '\0');
            // All levels are drawn before the first scale. Swapping or mixing the two loops would
            // give other weights for the same seed.
            for (char& byte : *data) byte = static_cast<char>(static_cast<int8_t>(level(random_)));
            auto scale = std::make_shared<std::string>();
            scale->reserve(static_cast<size_t>(2 * scales));
            for (int64_t i = 0; i < scales; ++i) appendHalf(*scale, bound * spread(random_) / 127.0);
            push(decompressionStatement("ios18", name, tensorType("fp16", dims), "constexpr_blockwise_shift_scale",
                                        {{"data", encodedLiteral("int8", dims, std::move(data))},
                                         {"scale", encodedLiteral("fp16", std::move(blocks), std::move(scale))}}));
            records_.push_back(WeightRecord{role, name, true});
            return name;
        }
        push(constantStatement(name, encodedLiteral("fp16", dims, uniformHalves(count, -bound, bound))));
        records_.push_back(WeightRecord{role, name, false});
        return name;
    }
    // A vector of n values around `centre` (biases at 0, layer-norm gains at 1).
    std::string vector(const std::string& stem, int64_t n, double centre, const std::string& role,
                       double spread = 0.1) {
        // Vectors stay fp16 at either precision. The values are uniform between centre - spread
        // and centre + spread, by default 0.9 to 1.1 for a gain.
        parameters_ += n;
        const std::string name = fresh(stem);
        if (countOnly_) return name;
        push(constantStatement(name, encodedLiteral("fp16", {n}, uniformHalves(n, centre - spread, centre + spread))));
        records_.push_back(WeightRecord{role, name, false});
        return name;
    }
    // A constant of fixed values held in the weight file.
    std::string blob(const std::string& stem, MilLiteral literal, const std::string& role) {
        // Recorded for the manifest but not counted as a parameter. The literal has to be one that
        // goes to the weight file, since weightsManifest throws for a record without a blob.
        const std::string name = constant(stem, std::move(literal));
        records_.push_back(WeightRecord{role, name, false});
        return name;
    }

    std::string cast(const std::string& x, Dims dims, const std::string& to, const std::string& name = "") {
        // An empty name asks for a fresh one; a given name lets the function list the cast as an
        // output.
        Arguments a = {{"dtype", arg(text(to))}, {"x", arg(x)}};
        return name.empty() ? op("cast", std::move(dims), "cast", std::move(a), to)
                            : named(name, std::move(dims), "cast", std::move(a), to);
    }
    // x·Wᵀ + b; the roles `role`.weight [out, in] and `role`.bias.
    std::string linear(const std::string& x, Dims dims, int64_t in, const std::string& role) {
        // `in` has to match the last axis of x, which is not checked here. The weight is drawn
        // before the bias, and that order is part of what a seed means.
        const int64_t out = dims.back();
        const std::string w = weight("w", {out, in}, role + ".weight");
        const std::string b = vector("b", out, 0.0, role + ".bias");
        return op("linear", std::move(dims), "linear", {{"bias", arg(b)}, {"weight", arg(w)}, {"x", arg(x)}});
    }
    // Over the last axis; the gain is `role`.weight, the shift `role`.bias.
    std::string layerNorm(const std::string& x, const Dims& dims, const std::string& role) {
        const int64_t n = dims.back();
        const std::string gamma = vector("gamma", n, 1.0, role + ".weight");
        const std::string beta = vector("beta", n, 0.0, role + ".bias");
        return op("norm", dims, "layer_norm",
                  {{"axes", arg(ints({-1}))},
                   {"beta", arg(beta)},
                   {"epsilon", literalArg(scalarLiteral("fp16", kLayerNormEpsilon))},
                   {"gamma", arg(gamma)},
                   {"x", arg(x)}});
    }
    // `dims` is the shape after broadcasting, and `dtype` the type of the result rather than of x
    // and y: a comparison of int32 values asks for "bool".
    std::string binary(const std::string& opName, const std::string& x, const std::string& y, Dims dims,
                       const std::string& dtype = "fp16") {
        return op(opName, std::move(dims), opName, {{"x", arg(x)}, {"y", arg(y)}}, dtype);
    }
    std::string unary(const std::string& opName, const std::string& x, Dims dims) {
        return op(opName, std::move(dims), opName, {{"x", arg(x)}});
    }
    std::string reshape(const std::string& x, const Dims& dims, const std::string& dtype = "fp16") {
        std::vector<double> shape(dims.begin(), dims.end());
        return op("reshape", dims, "reshape", {{"shape", arg(ints(shape))}, {"x", arg(x)}}, dtype);
    }
    std::string transpose(const std::string& x, Dims dims, std::vector<double> perm,
                          const std::string& dtype = "fp16") {
        return op("transpose", std::move(dims), "transpose", {{"perm", arg(ints(std::move(perm)))}, {"x", arg(x)}},
                  dtype);
    }
    // `end` is exclusive, so the shape is end - begin on each axis: {0, 7, 0} to {1, 21, 64} gives
    // [1, 14, 64].
    std::string slice(const std::string& x, const Dims& begin, const Dims& end, const std::string& dtype = "fp16") {
        Dims dims;
        for (size_t a = 0; a < begin.size(); ++a) dims.push_back(end[a] - begin[a]);
        return op("slice", dims, "slice_by_index",
                  {{"begin", arg(ints({begin.begin(), begin.end()}))},
                   {"end", arg(ints({end.begin(), end.end()}))},
                   {"x", arg(x)}},
                  dtype);
    }
    std::string concat(const std::vector<std::string>& values, int64_t axis, Dims dims,
                       const std::string& dtype = "fp16") {
        return op("concat", std::move(dims), "concat",
                  {{"axis", literalArg(scalarLiteral("int32", static_cast<double>(axis)))},
                   {"interleave", literalArg(scalarLiteral("bool", 0))},
                   {"values", tupleArg(values)}},
                  dtype);
    }

private:
    // The counter runs over all stems, so "w" and then "b" may give w_4 and b_5, or joint_w_4 and
    // joint_b_5 under the prefix "joint_".
    std::string fresh(const std::string& stem) { return prefix_ + stem + "_" + std::to_string(counter_++); }
    std::shared_ptr<std::string> uniformHalves(int64_t n, double low, double high) {
        std::uniform_real_distribution<double> uniform(low, high);
        auto bytes = std::make_shared<std::string>();
        bytes->reserve(static_cast<size_t>(2 * n));
        for (int64_t i = 0; i < n; ++i) appendHalf(*bytes, uniform(random_));
        return bytes;
    }

    MilFunction& f_;
    std::mt19937& random_;
    NemotronWeightPrecision precision_;
    int64_t blockSize_;
    bool countOnly_;
    std::string prefix_;
    int64_t parameters_ = 0;
    int counter_ = 0;
    std::vector<WeightRecord> records_;
};

// y = x + scale·FF(x): layer norm, expansion, SiLU, projection.
std::string feedForward(ProgramBuilder& p, const std::string& x, const Dims& dims, int64_t inner,
                        const std::string& role) {
    // The branch starts and ends at [1, T, D] so that the scaled result can be added to x; only
    // the middle is `inner` wide. The layer norm sits on the branch, and x itself passes through
    // unchanged.
    const int64_t d = dims.back();
    const std::string n = p.layerNorm(x, dims, role + ".norm");
    const std::string up = p.linear(n, {dims[0], dims[1], inner}, d, role + ".linear1");
    const std::string act = p.unary("silu", up, {dims[0], dims[1], inner});
    const std::string down = p.linear(act, dims, inner, role + ".linear2");
    const std::string half = p.binary("mul", down, p.scalar(kFeedForwardScale), dims);
    return p.binary("add", x, half, dims);
}

// [1, n, D] → [1, H, n, D/H].
std::string heads(ProgramBuilder& p, const std::string& x, int64_t n, int64_t h, int64_t dh) {
    // Splitting D in place keeps each head's values together, and the swap then puts the head axis
    // before the frames, so that matmul treats it as a batch axis. With 4 heads, [1, 7, 64]
    // becomes [1, 7, 4, 16] and then [1, 4, 7, 16].
    const std::string split = p.reshape(x, {1, n, h, dh});
    return p.transpose(split, {1, h, n, dh}, {0, 2, 1, 3});
}

struct EncoderResult {
    std::string channelCache, timeCache;
};

// One conformer layer over h [1, T, D] with its slices of the caches; returns the new h and the
// layer's updated caches ([1, 1, C, D] and [1, 1, D, K−1]).
std::string conformerLayer(ProgramBuilder& p, const NemotronProgramFigures& g, std::string h,
                           const std::string& channel, const std::string& time, const std::string& mask,
                           const std::string& role, EncoderResult& updated) {
    // The weights of the layer are drawn in the order of the statements below. Moving one of the
    // modules or projections changes the values drawn for those that follow.
    const int64_t t = g.encoderFrames(), d = g.width(), c = g.attentionCache(), k = g.convolutionKernel();
    const int64_t heads_ = g.heads, dh = d / g.heads;
    const Dims dims{1, t, d};
    h = feedForward(p, h, dims, g.feedForward, role + ".ff1");

    // Attention over the carried frames (layer-normed inputs of earlier chunks) and this chunk's.
    const std::string n = p.layerNorm(h, dims, role + ".attention.norm");
    const std::string context = p.concat({channel, n}, 1, {1, c + t, d});
    // The newest C of the C + T frames become the next cache, which needs the carried frames to
    // come first in the concat. With C = 14 and T = 7, frames 7 to 20 are kept, so the 7 oldest
    // fall off the front.
    const std::string kept = p.slice(context, {0, t, 0}, {1, c + t, d});
    updated.channelCache = p.reshape(kept, {1, 1, c, d});
    // Queries come from this chunk alone, while keys and values also cover the carried frames. The
    // scores are therefore T rows by C + T columns.
    const std::string q = heads(p, p.linear(n, dims, d, role + ".attention.query"), t, heads_, dh);
    const std::string key = heads(p, p.linear(context, {1, c + t, d}, d, role + ".attention.key"), c + t, heads_, dh);
    const std::string value =
        heads(p, p.linear(context, {1, c + t, d}, d, role + ".attention.value"), c + t, heads_, dh);
    const std::string raw = p.op("scores", {1, heads_, t, c + t}, "matmul",
                                 {{"transpose_x", literalArg(scalarLiteral("bool", 0))},
                                  {"transpose_y", literalArg(scalarLiteral("bool", 1))},
                                  {"x", arg(q)},
                                  {"y", arg(key)}});
    // Scaling by 1/√(D/H) keeps the scores from growing with the head width: 16 values per head
    // give a factor of 0.25.
    const std::string scaled =
        p.binary("mul", raw, p.scalar(1.0 / std::sqrt(static_cast<double>(dh))), {1, heads_, t, c + t});
    // The mask has one value per column and broadcasts over heads and rows. It hides unfilled
    // carried frames only, so a frame attends to the whole chunk, later frames included.
    const std::string masked = p.binary("add", scaled, mask, {1, heads_, t, c + t});
    const std::string weights = p.op("softmax", {1, heads_, t, c + t}, "softmax",
                                     {{"axis", literalArg(scalarLiteral("int32", -1))}, {"x", arg(masked)}});
    const std::string mixed = p.op("mixed", {1, heads_, t, dh}, "matmul",
                                   {{"transpose_x", literalArg(scalarLiteral("bool", 0))},
                                    {"transpose_y", literalArg(scalarLiteral("bool", 0))},
                                    {"x", arg(weights)},
                                    {"y", arg(value)}});
    // The heads have to go back behind the frame axis before the reshape. Without the transpose
    // the reshape would mix values of different frames.
    const std::string merged = p.reshape(p.transpose(mixed, {1, t, heads_, dh}, {0, 2, 1, 3}), dims);
    h = p.binary("add", h, p.linear(merged, dims, d, role + ".attention.output"), dims);

    // Convolution module: gated pointwise, depthwise over the carried frames and this chunk's.
    const std::string cn = p.layerNorm(h, dims, role + ".conv.norm");
    const std::string wide = p.linear(cn, {1, t, 2 * d}, d, role + ".conv.pointwise1");
    // A split has two results and so cannot go through op(). Their names are built on `wide`,
    // which is already unique, and that keeps them apart from layer to layer.
    MilStatement glu = multiStatement(
        {{"glu_a_" + wide, tensorType("fp16", dims)}, {"glu_gate_" + wide, tensorType("fp16", dims)}}, "split",
        {{"axis", literalArg(scalarLiteral("int32", -1))},
         {"num_splits", literalArg(scalarLiteral("int32", 2))},
         {"x", arg(wide)}});
    p.push(glu);
    const std::string gated = p.binary("mul", "glu_a_" + wide, p.unary("sigmoid", "glu_gate_" + wide, dims), dims);
    const std::string channels = p.transpose(gated, {1, d, t}, {0, 2, 1});
    // The K - 1 carried columns take the place of padding on the left. A valid convolution over K
    // - 1 + T columns with a kernel of K gives exactly T, and no output depends on a later frame.
    const std::string span = p.concat({time, channels}, 2, {1, d, k - 1 + t});
    // Starting at T leaves the last K - 1 columns. With K = 5 and T = 7 the span has 11 columns,
    // and columns 7 to 10 are carried on.
    updated.timeCache = p.reshape(p.slice(span, {0, 0, t}, {1, d, k - 1 + t}), {1, 1, d, k - 1});
    // One filter per channel gives axis 1 a length of 1, which leaves nothing to cut into blocks,
    // so the weight is kept in fp16.
    const std::string depthwise = p.weight("dw", {d, 1, k}, role + ".conv.depthwise.weight", false);
    const std::string dwBias = p.vector("dwb", d, 0.0, role + ".conv.depthwise.bias");
    const std::string convolved = p.op("depthwise", {1, d, t}, "conv",
                                       {{"bias", arg(dwBias)},
                                        {"dilations", arg(p.ints({1}))},
                                        {"groups", literalArg(scalarLiteral("int32", static_cast<double>(d)))},
                                        {"pad_type", arg(p.text("valid"))},
                                        {"strides", arg(p.ints({1}))},
                                        {"weight", arg(depthwise)},
                                        {"x", arg(span)}});
    const std::string act = p.transpose(p.unary("silu", convolved, {1, d, t}), dims, {0, 2, 1});
    h = p.binary("add", h, p.linear(act, dims, d, role + ".conv.pointwise2"), dims);

    h = feedForward(p, h, dims, g.feedForward, role + ".ff2");
    return p.layerNorm(h, dims, role + ".norm");
}

void encoderProgram(ProgramBuilder& p, MilFunction& f, const NemotronProgramFigures& g) {
    const auto& cfg = g.config;
    const int64_t m = cfg.melFeatures, total = cfg.totalMelFrames, t = g.encoderFrames(), d = g.width();
    const int64_t layers = g.layers(), c = g.attentionCache(), k = g.convolutionKernel();
    f.parameters = {{"mel", tensorType("fp32", {1, m, total})},
                    {"mel_length", tensorType("int32", {1})},
                    {"cache_channel", tensorType("fp32", cfg.cacheChannelShape)},
                    {"cache_time", tensorType("fp32", cfg.cacheTimeShape)},
                    {"cache_len", tensorType("int32", {1})}};
    const std::string mel = p.cast("mel", {1, m, total}, "fp16");
    const std::string channelCaches = p.cast("cache_channel", cfg.cacheChannelShape, "fp16");
    const std::string timeCaches = p.cast("cache_time", cfg.cacheTimeShape, "fp16");

    // 8× subsampling: each encoder frame sees its own 8 mel frames and the 8 before (the first
    // frames of the pre-encode cache reach back into the previous chunk).
    const int64_t start = cfg.preEncodeCache - (g.subsamplingKernel - kSubsampling);
    // With a pre-encode cache of 9 and a kernel of 16, start is 1. That leaves 64 of 65 mel
    // frames, and the valid convolution gives (64 - 16) / 8 + 1 = 7 encoder frames.
    const std::string window = p.slice(mel, {0, 0, start}, {1, m, total});
    const std::string subW = p.weight("sub_w", {d, m, g.subsamplingKernel}, "encoder.subsampling.weight");
    const std::string subB = p.vector("sub_b", d, 0.0, "encoder.subsampling.bias");
    const std::string sub = p.op("subsampled", {1, d, t}, "conv",
                                 {{"bias", arg(subB)},
                                  {"dilations", arg(p.ints({1}))},
                                  {"groups", literalArg(scalarLiteral("int32", 1))},
                                  {"pad_type", arg(p.text("valid"))},
                                  {"strides", arg(p.ints({static_cast<double>(kSubsampling)}))},
                                  {"weight", arg(subW)},
                                  {"x", arg(window)}});
    std::string h = p.transpose(sub, {1, t, d}, {0, 2, 1});

    // Of the C carried frames the last cache_len (clamped to 0 … C) are real; the rest are masked.
    const std::string length = p.binary("minimum", p.binary("maximum", "cache_len", p.scalar(0, "int32"), {1}, "int32"),
                                        p.scalar(static_cast<double>(c), "int32"), {1}, "int32");
    // First position that counts. With C = 14 and cache_len = 5 it is 9, so positions 0 to 8 are
    // masked. With cache_len = 0 it is 14, and the softmax attends to the chunk's own frames
    // alone.
    const std::string firstValid = p.binary("sub", p.scalar(static_cast<double>(c), "int32"), length, {1}, "int32");
    std::vector<double> positions(static_cast<size_t>(c + t));
    for (size_t i = 0; i < positions.size(); ++i) positions[i] = static_cast<double>(i);
    const std::string place = p.constant("positions", tensorLiteral("int32", {c + t}, positions));
    // Positions of the chunk itself start at C, and firstValid is at most C, so no frame of the
    // chunk is masked and each softmax row has something to attend to.
    const std::string valid = p.binary("greater_equal", place, firstValid, {c + t}, "bool");
    const std::string mask =
        p.op("mask", {c + t}, "select",
             {{"a", arg(p.scalar(0.0))}, {"b", arg(p.scalar(kMaskedScore))}, {"cond", arg(valid)}});
    // The carried length grows by T a call until the cache is full: with C = 14 and T = 7 it goes
    // 0, 7, 14 and stays there.
    const std::string grown = p.binary("add", length, p.scalar(static_cast<double>(t), "int32"), {1}, "int32");
    p.named("cache_len_out", {1}, "minimum", {{"x", arg(grown)}, {"y", arg(p.scalar(static_cast<double>(c), "int32"))}},
            "int32");

    std::vector<std::string> channels, times;
    for (int64_t l = 0; l < layers; ++l) {
        const std::string channel = p.reshape(p.slice(channelCaches, {0, l, 0, 0}, {1, l + 1, c, d}), {1, c, d});
        const std::string time = p.reshape(p.slice(timeCaches, {0, l, 0, 0}, {1, l + 1, d, k - 1}), {1, d, k - 1});
        EncoderResult updated;
        h = conformerLayer(p, g, h, channel, time, mask, "encoder.layers." + std::to_string(l), updated);
        // Pushed in layer order, so that the concat below puts each cache back at the index it was
        // cut from.
        channels.push_back(updated.channelCache);
        times.push_back(updated.timeCache);
    }
    p.cast(p.transpose(h, {1, d, t}, {0, 2, 1}), {1, d, t}, "fp32", "encoded");
    p.cast(p.concat(channels, 1, cfg.cacheChannelShape), cfg.cacheChannelShape, "fp32", "cache_channel_out");
    p.cast(p.concat(times, 1, cfg.cacheTimeShape), cfg.cacheTimeShape, "fp32", "cache_time_out");
    f.outputs = {"encoded", "cache_channel_out", "cache_time_out", "cache_len_out"};
}

// The prediction network: an embedding of the last token (the blank included) through
// `decoderLayers` LSTM layers; returns its output [1, H, 1] in fp16 and names h_out and c_out.
std::string predictionNetwork(ProgramBuilder& p, MilFunction& f, const NemotronProgramFigures& g) {
    const auto& cfg = g.config;
    const int64_t hidden = cfg.decoderHidden, layers = cfg.decoderLayers;
    const Dims state{layers, 1, hidden};
    // Assigns the list rather than adding to it, so further inputs such as the fused bundle's
    // encoder frame have to be appended after this call.
    f.parameters = {{"token", tensorType("int32", {1, 1})},
                    {"token_length", tensorType("int32", {1})},
                    {"h_in", tensorType("fp32", state)},
                    {"c_in", tensorType("fp32", state)}};
    const std::string table = p.weight("embedding", {cfg.blankIdx + 1, hidden}, "decoder.embedding.weight", false);
    // Indices of shape [1, 1] taken on axis 0 give [1, 1, H], which the LSTM reads as one step,
    // one batch entry and H features.
    std::string x =
        p.op("embedded", {1, 1, hidden}, "gather",
             {{"axis", literalArg(scalarLiteral("int32", 0))}, {"indices", arg("token")}, {"x", arg(table)}});
    const std::string h16 = p.cast("h_in", state, "fp16");
    const std::string c16 = p.cast("c_in", state, "fp16");
    std::vector<std::string> hs, cs;
    for (int64_t l = 0; l < layers; ++l) {
        const std::string h0 = p.reshape(p.slice(h16, {l, 0, 0}, {l + 1, 1, hidden}), {1, hidden});
        const std::string c0 = p.reshape(p.slice(c16, {l, 0, 0}, {l + 1, 1, hidden}), {1, hidden});
        const std::string role = "decoder.lstm." + std::to_string(l);
        // The gates' weights are stacked on axis 0, which is why there are 4 * hidden rows. The
        // input width is also `hidden`, since the embedding and each layer's output have that
        // width.
        const std::string wi = p.weight("lstm_ih", {4 * hidden, hidden}, role + ".weight_ih");
        const std::string wh = p.weight("lstm_hh", {4 * hidden, hidden}, role + ".weight_hh");
        const std::string b = p.vector("lstm_b", 4 * hidden, 0.0, role + ".bias");
        // x names the previous layer's output, or the embedding for the first, so the prefix is
        // unique without taking a number from the counter.
        const std::string prefix = "lstm" + std::to_string(l) + "_" + x;
        MilStatement s = multiStatement({{prefix + "_y", tensorType("fp16", {1, 1, hidden})},
                                         {prefix + "_h", tensorType("fp16", {1, hidden})},
                                         {prefix + "_c", tensorType("fp16", {1, hidden})}},
                                        "lstm",
                                        {{"bias", arg(b)},
                                         {"initial_c", arg(c0)},
                                         {"initial_h", arg(h0)},
                                         {"output_sequence", literalArg(scalarLiteral("bool", 1))},
                                         {"weight_hh", arg(wh)},
                                         {"weight_ih", arg(wi)},
                                         {"x", arg(x)}});
        s.name = prefix;
        p.push(std::move(s));
        x = prefix + "_y";
        hs.push_back(p.reshape(prefix + "_h", {1, 1, hidden}));
        cs.push_back(p.reshape(prefix + "_c", {1, 1, hidden}));
    }
    p.cast(p.concat(hs, 0, state), state, "fp32", "h_out");
    p.cast(p.concat(cs, 0, state), state, "fp32", "c_out");
    // Axis 0 is the single step here and moves to the end: [1, 1, H] becomes [1, H, 1], the shape
    // the joint takes.
    return p.transpose(x, {1, hidden, 1}, {1, 2, 0});
}

// The joint network on one encoder frame [1, D, 1] and a prediction-network output [1, H, 1]
// (both fp16): logits [1, 1, 1, V + 1] in fp32.
void jointNetwork(ProgramBuilder& p, const NemotronProgramFigures& g, const std::string& encoder,
                  const std::string& decoder) {
    const auto& cfg = g.config;
    const int64_t j = g.jointWidth, classes = cfg.blankIdx + 1;
    // Both sides are projected to the joint width before they are added. The encoder side is drawn
    // first, then the decoder, then the output layer; a change of order changes the weights that a
    // seed gives.
    const std::string e = p.linear(p.reshape(encoder, {1, g.width()}), {1, j}, g.width(), "joint.encoder");
    const std::string dp =
        p.linear(p.reshape(decoder, {1, cfg.decoderHidden}), {1, j}, cfg.decoderHidden, "joint.decoder");
    const std::string act = p.unary("relu", p.binary("add", e, dp, {1, j}), {1, j});
    const std::string out = p.linear(act, {1, classes}, j, "joint.output");
    p.cast(p.reshape(out, {1, 1, 1, classes}), {1, 1, 1, classes}, "fp32", "logits");
}

// The log-mel front end over [1, N] samples and their count: centred 512-sample frames every 160
// samples, pre-emphasis, a symmetric 400-sample Hann window, the power spectrum as two matmuls with
// cosine and sine bases, the mel bank, log(power + 2^-24), then every feature normalised to zero
// mean and unit deviation over the valid frames (floor(length / 160) + 1; the others set to 0).
void preprocessorProgram(ProgramBuilder& p, MilFunction& f, const NemotronProgramFigures& g) {
    // A chunk of 56 mel frames is 8960 samples and gives 57 frames, because centred framing also
    // places one at the very end. The spectrum has 257 bins.
    const int64_t n = g.config.chunkMelFrames * kHop, m = g.config.melFeatures;
    const int64_t frames = n / kHop + 1, bins = kFftSize / 2 + 1;
    f.parameters = {{"audio_signal", tensorType("fp32", {1, n})}, {"audio_length", tensorType("int32", {1})}};
    const std::string x = p.reshape("audio_signal", {1, 1, n}, "fp32");
    // Output i is x[i] - 0.97 * x[i - 1]. The one zero padded on the left in the next statement
    // keeps the length at N and leaves the first sample as it is.
    const std::string emphasis = p.constant("preemphasis", tensorLiteral("fp32", {1, 1, 2}, {-kPreemphasis, 1.0}));
    const std::string emphasised = p.op(
        "emphasised", {1, 1, n}, "conv",
        {{"pad", arg(p.ints({1, 0}))}, {"pad_type", arg(p.text("custom"))}, {"weight", arg(emphasis)}, {"x", arg(x)}},
        "fp32");
    // Half a frame of zeros on each side centres frame i on sample 160 * i. The padded length of N
    // + 512 gives N / 160 + 1 windows, the same as `frames`.
    const std::string padded = p.op("padded", {1, 1, n + kFftSize}, "pad",
                                    {{"constant_val", literalArg(scalarLiteral("fp32", 0))},
                                     {"mode", arg(p.text("constant"))},
                                     {"pad", arg(p.ints({0, 0, 0, 0, kFftSize / 2, kFftSize / 2}))},
                                     {"x", arg(emphasised)}},
                                    "fp32");
    const std::string windows = p.op("windows", {1, 1, frames, kFftSize}, "sliding_windows",
                                     {{"axis", literalArg(scalarLiteral("int32", 2))},
                                      {"size", literalArg(scalarLiteral("int32", kFftSize))},
                                      {"stride", literalArg(scalarLiteral("int32", kHop))},
                                      {"x", arg(padded)}},
                                     "fp32");
    const std::string framed = p.reshape(windows, {1, frames, kFftSize}, "fp32");
    // One row per sample of a frame and one column per bin, stored by rows. The window is
    // multiplied into the bases, so the program needs no separate step for it.
    std::vector<double> cosines(static_cast<size_t>(kFftSize * bins)), sines(cosines.size());
    // Centres the 400-sample window in the 512-sample frame: it covers samples 56 to 455, and the
    // rest have weight 0.
    const int64_t offset = (kFftSize - kWindowLength) / 2;
    for (int64_t s = 0; s < kFftSize; ++s) {
        const int64_t w = s - offset;
        const double hann = w >= 0 && w < kWindowLength
                                ? 0.5 - 0.5 * std::cos(2 * std::numbers::pi * static_cast<double>(w) /
                                                       static_cast<double>(kWindowLength - 1))
                                : 0.0;
        for (int64_t k = 0; k < bins; ++k) {
            const double angle = 2 * std::numbers::pi * static_cast<double>(k * s) / static_cast<double>(kFftSize);
            cosines[static_cast<size_t>(s * bins + k)] = hann * std::cos(angle);
            sines[static_cast<size_t>(s * bins + k)] = -hann * std::sin(angle);
        }
    }
    // Gives one squared part of the spectrum. The stem also names the weight's role, so the two
    // calls have to pass different stems or weightsManifest would throw.
    const auto spectrum = [&](const std::vector<double>& basis, const char* stem) {
        const std::string b =
            p.blob(stem, tensorLiteral("fp32", {kFftSize, bins}, basis, true), std::string("preprocessor.dft.") + stem);
        const std::string part = p.op(stem, {1, frames, bins}, "matmul",
                                      {{"transpose_x", literalArg(scalarLiteral("bool", 0))},
                                       {"transpose_y", literalArg(scalarLiteral("bool", 0))},
                                       {"x", arg(framed)},
                                       {"y", arg(b)}},
                                      "fp32");
        return p.binary("mul", part, part, {1, frames, bins}, "fp32");
    };
    const std::string power =
        p.binary("add", spectrum(cosines, "real"), spectrum(sines, "imaginary"), {1, frames, bins}, "fp32");
    // The bank is indexed by mel band and then bin. It is turned over into bins by bands, so that
    // multiplying [1, frames, bins] by it gives [1, frames, bands].
    const auto bank = vocalith::AudioMelSpectrogram::createMelFilterbank(kFftSize, m, 16000, 0, 8000);
    std::vector<double> melBasis(static_cast<size_t>(bins * m));
    for (int64_t b = 0; b < m; ++b)
        for (int64_t k = 0; k < bins; ++k)
            melBasis[static_cast<size_t>(k * m + b)] = bank.at(static_cast<size_t>(b)).at(static_cast<size_t>(k));
    const std::string melBank =
        p.blob("mel_bank", tensorLiteral("fp32", {bins, m}, melBasis, true), "preprocessor.mel_bank");
    const Dims dims{1, frames, m};
    const std::string mel = p.op("mel_power", dims, "matmul",
                                 {{"transpose_x", literalArg(scalarLiteral("bool", 0))},
                                  {"transpose_y", literalArg(scalarLiteral("bool", 0))},
                                  {"x", arg(power)},
                                  {"y", arg(melBank)}},
                                 "fp32");
    // The floor is added to the power explicitly and the op's own epsilon is set to 0, so that
    // nothing more is added.
    const std::string logMel = p.op("log_mel", dims, "log",
                                    {{"epsilon", literalArg(scalarLiteral("fp32", 0))},
                                     {"x", arg(p.binary("add", mel, p.scalar(kLogFloor, "fp32"), dims, "fp32"))}},
                                    "fp32");

    // Valid frames: the count of the centred framing for audio_length samples, clamped to the input.
    const std::string count =
        p.binary("minimum",
                 p.binary("maximum",
                          p.binary("add", p.binary("floor_div", "audio_length", p.scalar(kHop, "int32"), {1}, "int32"),
                                   p.scalar(1, "int32"), {1}, "int32"),
                          p.scalar(1, "int32"), {1}, "int32"),
                 p.scalar(static_cast<double>(frames), "int32"), {1}, "int32");
    p.named("mel_length", {1}, "identity", {{"x", arg(count)}}, "int32");
    std::vector<double> positions(static_cast<size_t>(frames));
    for (size_t i = 0; i < positions.size(); ++i) positions[i] = static_cast<double>(i);
    const std::string place = p.constant("frame_positions", tensorLiteral("int32", {frames}, positions));
    const std::string validBool = p.binary("less", place, count, {frames}, "bool");
    const std::string valid = p.reshape(p.cast(validBool, {frames}, "fp32"), {1, frames, 1}, "fp32");
    const std::string validCount = p.op(
        "valid_count", {1, 1, 1}, "reduce_sum",
        {{"axes", arg(p.ints({1}))}, {"keep_dims", literalArg(scalarLiteral("bool", 1))}, {"x", arg(valid)}}, "fp32");
    // Multiplying by `valid` first keeps the frames past the end out of the sum, and dividing by
    // the valid count, not by `frames`, keeps them out of the mean.
    const auto meanOver = [&](const std::string& v) {
        const std::string sum = p.op("sum", {1, 1, m}, "reduce_sum",
                                     {{"axes", arg(p.ints({1}))},
                                      {"keep_dims", literalArg(scalarLiteral("bool", 1))},
                                      {"x", arg(p.binary("mul", v, valid, dims, "fp32"))}},
                                     "fp32");
        return p.binary("real_div", sum, validCount, {1, 1, m}, "fp32");
    };
    const std::string mean = meanOver(logMel);
    const std::string centred = p.binary("sub", logMel, mean, dims, "fp32");
    // This divides by the valid count and not by one less, so a single valid frame gives a
    // variance of 0 and no division by 0.
    const std::string variance = meanOver(p.binary("mul", centred, centred, dims, "fp32"));
    // The epsilon keeps the next division finite for a band that does not change, whose centred
    // values of 0 then stay 0.
    const std::string deviation = p.binary("add", p.op("deviation", {1, 1, m}, "sqrt", {{"x", arg(variance)}}, "fp32"),
                                           p.scalar(kNormalisationEpsilon, "fp32"), {1, 1, m}, "fp32");
    // Frames past the end still hold centred values at this point; the last multiplication sets
    // them to 0.
    const std::string normalised =
        p.binary("mul", p.binary("real_div", centred, deviation, dims, "fp32"), valid, dims, "fp32");
    p.named("mel", {1, m, frames}, "transpose", {{"perm", arg(p.ints({0, 2, 1}))}, {"x", arg(normalised)}}, "fp32");
    f.outputs = {"mel", "mel_length"};
}

void writeText(const std::filesystem::path& file, const std::string& text) {
    std::filesystem::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary);
    out << text;
    if (!out) throw std::runtime_error("cannot write " + file.string());
}

// One bundle's program, the roles of its weights and their count. Each bundle is built, written
// and let go before the next, so that writing holds one bundle's weights at a time.
struct Bundle {
    ProgramBundleWriter writer;
    std::vector<WeightRecord> weights;
    int64_t parameters = 0;
};

// To be called once for each builder, after its network is complete: a second call would add no
// records but count the parameters again.
void takeFrom(Bundle& bundle, ProgramBuilder& p) {
    for (auto& record : p.takeRecords()) bundle.weights.push_back(std::move(record));
    bundle.parameters += p.parameters();
}

// The prediction and joint networks are fp16 (as published); the fused bundle holds the same
// weights as the separate ones, drawn again from the same seeds.
uint32_t decoderSeed(const NemotronProgramFigures& g) { return g.seed + 1; }
// Each network has a seed of its own, so that it can be built alone or inside the fused bundle
// with the same draws. The encoder uses g.seed itself.
uint32_t jointSeed(const NemotronProgramFigures& g) { return g.seed + 2; }

// The precision option reaches the encoder alone. With countOnly the function gets its inputs and
// outputs but no statements, so such a bundle serves for its count and not for writing.
Bundle encoderBundle(const NemotronProgramFigures& g, NemotronWeightPrecision precision, bool countOnly) {
    Bundle out;
    MilFunction& f = out.writer.function("main", "ios18");
    std::mt19937 random(g.seed);
    ProgramBuilder p(f, random, precision, g.blockSize, countOnly);
    encoderProgram(p, f, g);
    takeFrom(out, p);
    return out;
}

Bundle decoderBundle(const NemotronProgramFigures& g, bool countOnly) {
    Bundle out;
    MilFunction& f = out.writer.function("main", "ios18");
    std::mt19937 random(decoderSeed(g));
    ProgramBuilder p(f, random, NemotronWeightPrecision::fp16, g.blockSize, countOnly);
    const std::string decoded = predictionNetwork(p, f, g);
    p.cast(decoded, {1, g.config.decoderHidden, 1}, "fp32", "decoder_out");
    f.outputs = {"decoder_out", "h_out", "c_out"};
    takeFrom(out, p);
    return out;
}

Bundle jointBundle(const NemotronProgramFigures& g, bool countOnly) {
    Bundle out;
    MilFunction& f = out.writer.function("main", "ios18");
    std::mt19937 random(jointSeed(g));
    ProgramBuilder p(f, random, NemotronWeightPrecision::fp16, g.blockSize, countOnly);
    f.parameters = {{"encoder", tensorType("fp32", {1, g.width(), 1})},
                    {"decoder", tensorType("fp32", {1, g.config.decoderHidden, 1})}};
    jointNetwork(p, g, p.cast("encoder", {1, g.width(), 1}, "fp16"),
                 p.cast("decoder", {1, g.config.decoderHidden, 1}, "fp16"));
    f.outputs = {"logits"};
    takeFrom(out, p);
    return out;
}

// Two builders write into one function, each with its own generator. Since the networks ask for
// their weights in the same order as in the separate bundles, and in fp16 as well, each role gets
// the same bytes there and here.
Bundle fusedBundle(const NemotronProgramFigures& g) {
    Bundle out;
    MilFunction& f = out.writer.function("main", "ios18");
    std::mt19937 rd(decoderSeed(g)), rj(jointSeed(g));
    ProgramBuilder pd(f, rd, NemotronWeightPrecision::fp16, g.blockSize, false);
    const std::string decoded = predictionNetwork(pd, f, g);
    // Has to follow predictionNetwork, which sets the whole parameter list.
    f.parameters.emplace_back("encoder", tensorType("fp32", {1, g.width(), 1}));
    // Without the prefix both builders would name statements from 0 and could clash within the
    // function.
    ProgramBuilder pj(f, rj, NemotronWeightPrecision::fp16, g.blockSize, false, "joint_");
    const std::string encoder = pj.cast("encoder", {1, g.width(), 1}, "fp16");
    jointNetwork(pj, g, encoder, decoded);
    f.outputs = {"logits", "h_out", "c_out"};
    takeFrom(out, pd);
    takeFrom(out, pj);
    return out;
}

Bundle preprocessorBundle(const NemotronProgramFigures& g) {
    Bundle out;
    MilFunction& f = out.writer.function("main", "ios18");
    // The front end has fixed tables and draws nothing, so the generator, precision and block size
    // have no effect. Its parameter count is 0.
    std::mt19937 unused;
    ProgramBuilder p(f, unused, NemotronWeightPrecision::fp16, 1, false);
    preprocessorProgram(p, f, g);
    takeFrom(out, p);
    return out;
}

// Where each of a bundle's weights lies in its weight file (relative to the model folder).
nlohmann::json weightsManifest(const Bundle& bundle, const std::filesystem::path& relative) {
    const std::vector<BlobPlacement> placements = bundle.writer.blobPlacements();
    // Keyed by statement and parameter, since a quantised statement owns two blobs. The pointers
    // lead into `placements`, which has to stay unchanged while the map is used.
    std::map<std::pair<std::string, std::string>, const BlobPlacement*> at;
    for (const auto& placement : placements) at[{placement.statement, placement.parameter}] = &placement;
    const auto placed = [&](const WeightRecord& record, const char* parameter) -> const BlobPlacement& {
        const auto found = at.find({record.statement, parameter});
        if (found == at.end()) throw std::logic_error("no blob holds " + record.role);
        return *found->second;
    };
    const auto describe = [](const BlobPlacement& placement) {
        return nlohmann::json{
            {"dtype", placement.type.dtype}, {"shape", placement.type.dims}, {"offset", placement.dataOffset}};
    };
    nlohmann::json weights = nlohmann::json::object();
    std::string file;
    for (const auto& record : bundle.weights) {
        const BlobPlacement& value = placed(record, record.quantised ? "data" : "val");
        nlohmann::json entry = describe(value);
        if (record.quantised) entry["scale"] = describe(placed(record, "scale"));
        // Roles are the manifest's keys, so a repeated one would otherwise replace an earlier
        // weight without a sign.
        if (weights.contains(record.role)) throw std::logic_error("two weights named " + record.role);
        weights[record.role] = std::move(entry);
        // The manifest names one weight file per bundle, so the offsets only make sense if the
        // blobs all lie in it.
        if (!file.empty() && value.file != file) throw std::logic_error("a bundle's weights in two files");
        file = value.file;
    }
    nlohmann::json out = {{"bundle", relative.generic_string()}, {"weights", std::move(weights)}};
    if (!file.empty()) out["weight_file"] = (relative / "weights" / file).generic_string();
    return out;
}

// Every figure a peer needs to compute what the programs compute.
nlohmann::json figuresManifest(const NemotronProgramFigures& g, const NemotronProgramOptions& options) {
    // The constants are taken from the same names the programs are built with, so the two agree. A
    // new constant that changes a result has to be added here by hand.
    const auto& c = g.config;
    return {{"sample_rate", c.sampleRate},
            {"mel_bins", c.melFeatures},
            {"chunk_mel_frames", c.chunkMelFrames},
            {"pre_encode_cache", c.preEncodeCache},
            {"total_mel_frames", c.totalMelFrames},
            {"subsampling", kSubsampling},
            {"subsampling_kernel", g.subsamplingKernel},
            {"encoder_frames", g.encoderFrames()},
            {"width", g.width()},
            {"layers", g.layers()},
            {"heads", g.heads},
            {"feed_forward", g.feedForward},
            {"feed_forward_scale", kFeedForwardScale},
            {"attention_cache", g.attentionCache()},
            {"convolution_kernel", g.convolutionKernel()},
            {"cache_channel_shape", c.cacheChannelShape},
            {"cache_time_shape", c.cacheTimeShape},
            {"layer_norm_epsilon", kLayerNormEpsilon},
            {"masked_score", kMaskedScore},
            {"encoder_precision", options.encoderPrecision == NemotronWeightPrecision::int8 ? "int8" : "fp16"},
            {"block", g.blockSize},
            {"vocab_size", c.vocabSize},
            {"blank_idx", c.blankIdx},
            {"decoder_hidden", c.decoderHidden},
            {"decoder_layers", c.decoderLayers},
            {"joint_width", g.jointWidth},
            {"fft_size", kFftSize},
            {"window_length", kWindowLength},
            {"hop", kHop},
            {"preemphasis", kPreemphasis},
            {"log_floor", kLogFloor},
            {"normalisation_epsilon", kNormalisationEpsilon},
            {"seed", g.seed},
            {"decoder_seed", decoderSeed(g)},
            {"joint_seed", jointSeed(g)}};
}

// Whether `file` would lie inside `folder`, once both are resolved.
bool liesWithin(const std::filesystem::path& folder, const std::filesystem::path& file) {
    const auto base = std::filesystem::weakly_canonical(std::filesystem::absolute(folder));
    const auto path = std::filesystem::weakly_canonical(std::filesystem::absolute(file));
    // Compares whole path components, not characters, so /a/model does not count as holding
    // /a/model2/x.
    const auto [inBase, inPath] = std::mismatch(base.begin(), base.end(), path.begin(), path.end());
    // Inside means that all of the folder's components were matched, so the folder itself counts
    // too. The second case is a folder written with a trailing slash, whose last component is
    // empty.
    return inBase == base.end() || (std::next(inBase) == base.end() && inBase->empty());
}

nlohmann::json vocabulary(const NemotronProgramFigures& g) {
    nlohmann::json vocab = nlohmann::json::object();
    for (int64_t id = 0; id < g.config.vocabSize; ++id) vocab[std::to_string(id)] = "\u2581w" + std::to_string(id);
    return vocab;
}

}  // namespace

NemotronProgramFigures nemotronProgramFigures(NemotronProgramSize size, vocalith::NemotronChunkSize tier) {
    NemotronProgramFigures g;
    g.config = vocalith::NemotronStreamingConfig::forChunkSize(tier);
    if (size == NemotronProgramSize::full) {
        // 24 layers of width 1024, 70 carried attention frames and a kernel of 9: the default cache
        // shapes; an LSTM of 2 × 640 and a joint of 640.
        g.config.encoderDim = 1024;
        g.config.cacheChannelShape = {1, 24, 70, 1024};
        g.config.cacheTimeShape = {1, 24, 1024, 8};
        g.heads = 8;
        g.feedForward = 4 * 1024;
        g.jointWidth = 640;
        return g;
    }
    // The small network has 2 layers of width 64, 14 carried frames, a kernel of 5 and 16 values
    // per head. Width and cache shapes have to change together, and the heads must divide the
    // width, or writeNemotronProgramFolder throws.
    g.config.encoderDim = 64;
    g.config.decoderHidden = 64;
    g.config.cacheChannelShape = {1, 2, 14, 64};
    g.config.cacheTimeShape = {1, 2, 64, 4};
    g.heads = 4;
    g.feedForward = 4 * 64;
    g.jointWidth = 64;
    return g;
}

// Checks the figures and the manifest's place before anything is written, then writes the bundles
// one after another, the two JSON files and last the manifest. A failure on the way leaves the
// files written so far.
void writeNemotronProgramFolder(const std::filesystem::path& folder, const NemotronProgramFigures& g,
                                const NemotronProgramOptions& options) {
    // The first three conditions keep the arithmetic whole: T is a whole number of frames, D
    // splits evenly into heads, and the subsampling window does not start before frame 0. The
    // others hold the total and the cache shapes to the same figures, as in 56 + 9 = 65.
    if (g.config.chunkMelFrames % kSubsampling != 0 || g.width() % g.heads != 0 ||
        g.config.preEncodeCache < g.subsamplingKernel - kSubsampling ||
        g.config.totalMelFrames != g.config.chunkMelFrames + g.config.preEncodeCache ||
        g.config.cacheChannelShape.size() != 4 || g.config.cacheTimeShape.size() != 4 ||
        g.config.cacheChannelShape[3] != g.width() || g.config.cacheTimeShape[2] != g.width() ||
        g.config.cacheTimeShape[1] != g.layers())
        throw std::invalid_argument("inconsistent Nemotron program figures");
    // The engine reads the folder; a description of its weights is no file of a model folder.
    if (options.manifest && liesWithin(folder, *options.manifest))
        throw std::invalid_argument("the weights manifest belongs outside the model folder");
    nlohmann::json bundles = nlohmann::json::object();
    const auto emit = [&](const char* key, const std::filesystem::path& relative, Bundle bundle) {
        bundle.writer.write(folder / relative, MilSpelling::v1_3);
        if (options.manifest) bundles[key] = weightsManifest(bundle, relative);
    };
    // The path is fixed, "int8" included, whichever precision is chosen.
    emit("encoder", std::filesystem::path("encoder") / "encoder_int8.mlmodelc",
         encoderBundle(g, options.encoderPrecision, false));
    emit("decoder", "decoder.mlmodelc", decoderBundle(g, false));
    emit("joint", "joint.mlmodelc", jointBundle(g, false));
    if (options.fused) emit("decoder_joint", "decoder_joint.mlmodelc", fusedBundle(g));
    emit("preprocessor", "preprocessor.mlmodelc", preprocessorBundle(g));

    const auto& c = g.config;
    const nlohmann::json metadata = {{"sample_rate", c.sampleRate},
                                     {"mel_features", c.melFeatures},
                                     {"chunk_mel_frames", c.chunkMelFrames},
                                     {"chunk_ms", c.chunkMs},
                                     {"pre_encode_cache", c.preEncodeCache},
                                     {"total_mel_frames", c.totalMelFrames},
                                     {"vocab_size", c.vocabSize},
                                     {"blank_idx", c.blankIdx},
                                     {"encoder_dim", c.encoderDim},
                                     {"decoder_hidden", c.decoderHidden},
                                     {"decoder_layers", c.decoderLayers},
                                     {"cache_channel_shape", c.cacheChannelShape},
                                     {"cache_time_shape", c.cacheTimeShape}};
    writeText(folder / "metadata.json", metadata.dump(2));
    writeText(folder / "tokenizer.json", vocabulary(g).dump());
    if (options.manifest)
        writeText(*options.manifest,
                  nlohmann::json{{"figures", figuresManifest(g, options)}, {"bundles", std::move(bundles)}}.dump(1));
}

// Only element counts matter, so the precision passed here has no effect. The fused bundle repeats
// the decoder's and joint's weights and the preprocessor has none, so neither is added. A linear
// layer of 64 by 64 counts 4096 weights and 64 biases, 4160 in all.
int64_t nemotronParameterCount(const NemotronProgramFigures& g) {
    return encoderBundle(g, NemotronWeightPrecision::int8, true).parameters + decoderBundle(g, true).parameters +
           jointBundle(g, true).parameters;
}

}  // namespace testsupport
