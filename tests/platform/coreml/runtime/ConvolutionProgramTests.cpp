// Convolutional programs through MLModel against references computed here in double precision: a
// conformer convolution module over a time axis fixed only at prediction, and a convolutional subsampling
// front, each with float, palettised and blockwise-quantised weights; and hostile convolutions, refused
// naming the model, the op and its line.
#include "platform/concurrency/WorkerPool.hpp"
#include "platform/coreml/Half.hpp"
#include "platform/coreml/MLModel.hpp"
#include "platform/coreml/runtime/ops/KernelSupport.hpp"
#include "tests/platform/coreml/runtime/ProgramTestSupport.hpp"
#include "tests/platform/coreml/runtime/ops/KernelTestSupport.hpp"
#include "tests/support/ChildProcess.hpp"
#include "tools/programkit/ProgramBuilder.hpp"

#include <cmath>
#include <filesystem>
#include <random>
#include <thread>

namespace coreml::testing {
namespace {

using ProgramDims = std::vector<int64_t>;

// Deterministic values k/64 in [lo, lo + span), exact in fp16.
std::vector<double> programWeights(size_t n, int seed, double lo = -1, double span = 2) {
    std::vector<double> w(n);
    for (size_t i = 0; i < n; ++i)
        w[i] = lo + span * static_cast<double>((i * 41 + static_cast<size_t>(seed) * 13) % 64) / 64.0;
    return w;
}

int64_t programCount(const ProgramDims& d) {
    int64_t n = 1;
    for (int64_t v : d) n *= v;
    return n;
}

// y[n, co, o] = b[co] + Σ_{ci in the group, k} x[n, ci, o·s + k − before]·w[co, ci − group start, k], for
// one or two spatial dimensions (dilation 1), positions outside x reading 0.
std::vector<double> programConv(const std::vector<double>& x, const ProgramDims& xs, const std::vector<double>& w,
                                const ProgramDims& ws, const std::vector<double>& b, int64_t groups,
                                const ProgramDims& stride, const ProgramDims& before, const ProgramDims& after,
                                ProgramDims& outShape) {
    const size_t spatial = xs.size() - 2;
    outShape = {xs[0], ws[0]};
    for (size_t d = 0; d < spatial; ++d)
        outShape.push_back((xs[d + 2] + before[d] + after[d] - ws[d + 2]) / stride[d] + 1);
    const ProgramDims kernel(ws.begin() + 2, ws.end());
    const int64_t cinGroup = ws[1], coutGroup = ws[0] / groups;
    std::vector<double> y(static_cast<size_t>(programCount(outShape)));
    for (size_t i = 0; i < y.size(); ++i) {
        const auto o = kerneltest::coordinates(static_cast<int64_t>(i), outShape);
        const int64_t co = o[1], group = co / coutGroup;
        double sum = b[static_cast<size_t>(co)];
        for (int64_t ci = 0; ci < cinGroup; ++ci)
            for (int64_t k = 0; k < programCount(kernel); ++k) {
                const auto kk = kerneltest::coordinates(k, kernel);
                int64_t at = o[0] * xs[1] + group * cinGroup + ci;
                bool inside = true;
                for (size_t d = 0; d < spatial; ++d) {
                    const int64_t p = o[d + 2] * stride[d] + kk[d] - before[d];
                    inside = inside && p >= 0 && p < xs[d + 2];
                    at = at * xs[d + 2] + p;
                }
                if (inside)
                    sum += x[static_cast<size_t>(at)] *
                           w[static_cast<size_t>((co * cinGroup + ci) * programCount(kernel) + k)];
            }
        y[i] = sum;
    }
    return y;
}

void programExpectClose(const std::vector<double>& got, const std::vector<double>& want, double tolerance) {
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i)
        ASSERT_NEAR(got[i], want[i], tolerance * std::max(1.0, std::fabs(want[i]))) << "element " << i;
}

// How a program's weights are stored: float constants, an 8-bit palette (packed bytes before iOS 18,
// uint8 indices from it, as the function's opset decides), or int8 or int4 blocks with a scale and an
// offset per block (iOS 18).
enum class WeightForm { plain, palette, blockwiseInt8, blockwiseInt4 };

struct ProgramVariant {
    const char* label;
    WeightForm form;
    std::string opset;
    std::vector<MilSpelling> spellings;
};

// A weight of a program: the statement that makes it and its values as the form's definition decodes
// them, rounded to the weight's type, for the reference.
struct ProgramWeight {
    MilStatement statement;
    std::vector<double> values;
};

double programRounded(const std::string& dtype, double v) {
    return dtype == "fp16" ? static_cast<double>(platform::halfBitsToFloat(platform::doubleToHalfBits(v)))
                           : static_cast<double>(static_cast<float>(v));
}

// Float weights are programWeights(seed, lo, span). A palette's table holds 256 distinct values in
// [lo, lo + span), out of order, and the indices take the whole byte range; blocks are one output
// channel by two input channels by the whole kernel, the data spanning the type's range, offsets and
// scales varying by block, so every decoded value depends on its own block.
ProgramWeight programWeight(const ProgramVariant& variant, const std::string& name, const std::string& dtype,
                            const ProgramDims& dims, int seed, double lo = -1, double span = 2) {
    const auto n = static_cast<size_t>(programCount(dims));
    const auto s = static_cast<size_t>(seed);
    ProgramWeight w;
    if (variant.form == WeightForm::plain) {
        w.values = programWeights(n, seed, lo, span);
        w.statement = constantStatement(name, tensorLiteral(dtype, dims, w.values, true));
        return w;
    }
    if (variant.form == WeightForm::palette) {
        std::vector<double> table(256), indices(n);
        for (size_t e = 0; e < table.size(); ++e)
            table[e] = lo + span * static_cast<double>((e * 97 + s * 31) % 256) / 256.0;
        for (size_t i = 0; i < n; ++i) indices[i] = static_cast<double>((i * 41 + s * 13 + i * i) % 256);
        for (double index : indices) w.values.push_back(programRounded(dtype, table[static_cast<size_t>(index)]));
        w.statement = programkit::paletteStatement(variant.opset, name, dtype, dims, 8, indices, table);
        return w;
    }
    const bool int4 = variant.form == WeightForm::blockwiseInt4;
    const int64_t levels = int4 ? 16 : 256, lowest = -levels / 2;
    ProgramDims blocks(dims.size(), 1);
    blocks[0] = dims[0];
    if (dims[1] % 2 == 0) blocks[1] = dims[1] / 2;
    const auto blockCount = static_cast<size_t>(programCount(blocks));
    std::vector<double> data(n), scale(blockCount), offset(blockCount);
    for (size_t i = 0; i < n; ++i)
        data[i] =
            static_cast<double>(lowest + static_cast<int64_t>((i * 73 + s * 29 + i * i) % static_cast<size_t>(levels)));
    for (size_t b = 0; b < blockCount; ++b) {
        offset[b] =
            static_cast<double>(lowest / 4 + static_cast<int64_t>((b * 5 + s) % static_cast<size_t>(levels / 4)));
        // Stored in the weight's type; not a power of two, so an fp16 weight's products must be rounded.
        scale[b] =
            programRounded(dtype, span * static_cast<double>(7 + (b + s) % 5) / static_cast<double>(10 * levels));
    }
    for (size_t i = 0; i < n; ++i) {
        const auto at = kerneltest::coordinates(static_cast<int64_t>(i), dims);
        int64_t b = 0;
        for (size_t d = 0; d < dims.size(); ++d) b = b * blocks[d] + at[d] / (dims[d] / blocks[d]);
        const auto block = static_cast<size_t>(b);
        w.values.push_back(programRounded(dtype, scale[block] * (data[i] - offset[block])));
    }
    w.statement =
        programkit::blockwiseStatement(name, dtype, dims, int4 ? "int4" : "int8", data, blocks, scale, offset);
    return w;
}

// One input of a program and the output its reference computes.
struct ProgramCase {
    ProgramDims shape;
    std::vector<double> x, want;
};

// In each spelling the bundle is written once and loaded twice. Every case is within `tolerance`
// (relative, at least absolute) of its reference; then the first case again on the first load, after
// the others have run, and on the second load gives the same bits as its first prediction, in every
// spelling: weights, decompressed or not, are made once at load and only read by the predictions.
void expectProgram(const ProgramBundleWriter& writer, const std::filesystem::path& stem,
                   const std::vector<MilSpelling>& spellings, const std::vector<ProgramCase>& cases, double tolerance) {
    std::vector<double> first;
    for (MilSpelling spelling : spellings) {
        const auto bundle =
            writer.write(stem.string() + (spelling == MilSpelling::v1_0 ? "-10" : "-13") + ".mlmodelc", spelling);
        const auto model = MLModel::load(bundle), reloaded = MLModel::load(bundle);
        const auto predict = [&](const MLModel& m, const ProgramCase& c) {
            const auto result = m.prediction(inputs({{"x", arrayValue(floats(c.shape, c.x))}}));
            return valuesOf(*result->featureValue("y")->multiArrayValue());
        };
        std::vector<double> firstHere;
        for (const ProgramCase& c : cases) {
            SCOPED_TRACE("input " + kerneltest::shapeName(c.shape));
            const std::vector<double> got = predict(*model, c);
            programExpectClose(got, c.want, tolerance);
            if (firstHere.empty()) firstHere = got;
        }
        EXPECT_EQ(predict(*model, cases.front()), firstHere);
        EXPECT_EQ(predict(*reloaded, cases.front()), firstHere);
        if (first.empty()) first = firstHere;
        EXPECT_EQ(firstHere, first);
    }
}

class ConvolutionProgramTest : public CoreMLModelTest {};

// Pointwise conv to twice the width, GLU (split, sigmoid, mul), depthwise conv of kernel 31 with `same`
// padding, batch_norm, silu, pointwise conv; x [1, D, T] with T known only at prediction, shorter and
// longer than the kernel. The last weight is fp16 beside fp32 data (iOS 17). The three weights are
// float, palettised or blockwise-quantised; biases and the normalisation stay float.
// Tolerance: 1e-5 relative (fp32 sums of at most 31 terms of values below 4 in magnitude).
TEST_F(ConvolutionProgramTest, AConformerConvolutionModule) {
    const ProgramVariant variants[] = {
        {"float weights", WeightForm::plain, "ios17", {MilSpelling::v1_3}},
        {"an 8-bit palette of packed bytes", WeightForm::palette, "ios17", {MilSpelling::v1_3}},
        {"an 8-bit palette of uint8 indices", WeightForm::palette, "ios18", {MilSpelling::v1_3}},
        {"int8 blocks with scales and offsets", WeightForm::blockwiseInt8, "ios18", {MilSpelling::v1_3}},
        {"int4 blocks with scales and offsets", WeightForm::blockwiseInt4, "ios18", {MilSpelling::v1_3}},
    };
    const int64_t d = 4, kernel = 31;
    const auto b1 = programWeights(static_cast<size_t>(2 * d), 2);
    const auto bd = programWeights(static_cast<size_t>(d), 4);
    const auto mean = programWeights(static_cast<size_t>(d), 5),
               variance = programWeights(static_cast<size_t>(d), 6, 0.5, 1);
    const auto gamma = programWeights(static_cast<size_t>(d), 7), beta = programWeights(static_cast<size_t>(d), 8);
    const auto b2 = programWeights(static_cast<size_t>(d), 10);
    const double epsilon = 1e-5;
    int n = 0;
    for (const ProgramVariant& variant : variants) {
        SCOPED_TRACE(variant.label);
        const ProgramWeight w1 = programWeight(variant, "w1", "fp32", {2 * d, d, 1}, 1),
                            wd = programWeight(variant, "wd", "fp32", {d, 1, kernel}, 3, -0.25, 0.5),
                            w2 = programWeight(variant, "w2", "fp16", {d, d, 1}, 9);
        ProgramBundleWriter writer;
        auto& f = writer.function("main", variant.opset);
        f.parameters = {{"x", tensorType("fp32", {1, d, -1})}};
        MilStatement glu;
        glu.results = {{"a", tensorType("fp32", {1, d, -1})}, {"gate", tensorType("fp32", {1, d, -1})}};
        glu.op = "split";
        glu.arguments = {{"axis", literalArg(scalarLiteral("int32", 1))},
                         {"num_splits", literalArg(scalarLiteral("int32", 2))},
                         {"x", arg("wide")}};
        f.statements = {
            w1.statement,
            constantStatement("b1", tensorLiteral("fp32", {2 * d}, b1, true)),
            wd.statement,
            constantStatement("bd", tensorLiteral("fp32", {d}, bd, true)),
            w2.statement,
            constantStatement("b2", tensorLiteral("fp16", {d}, b2)),
            constantStatement("mean", tensorLiteral("fp32", {d}, mean)),
            constantStatement("variance", tensorLiteral("fp32", {d}, variance)),
            constantStatement("gamma", tensorLiteral("fp32", {d}, gamma)),
            constantStatement("beta", tensorLiteral("fp32", {d}, beta)),
            constantStatement("one", tensorLiteral("int32", {1}, {1})),
            constantStatement("valid", textLiteral("valid")),
            constantStatement("same", textLiteral("same")),
            opStatement("wide", tensorType("fp32", {1, 2 * d, -1}), "conv",
                        {{"bias", arg("b1")},
                         {"dilations", arg("one")},
                         {"groups", literalArg(scalarLiteral("int32", 1))},
                         {"pad_type", arg("valid")},
                         {"strides", arg("one")},
                         {"weight", arg("w1")},
                         {"x", arg("x")}}),
            glu,
            opStatement("sig", tensorType("fp32", {1, d, -1}), "sigmoid", {{"x", arg("gate")}}),
            opStatement("gated", tensorType("fp32", {1, d, -1}), "mul", {{"x", arg("a")}, {"y", arg("sig")}}),
            opStatement("depthwise", tensorType("fp32", {1, d, -1}), "conv",
                        {{"bias", arg("bd")},
                         {"dilations", arg("one")},
                         {"groups", literalArg(scalarLiteral("int32", static_cast<double>(d)))},
                         {"pad_type", arg("same")},
                         {"strides", arg("one")},
                         {"weight", arg("wd")},
                         {"x", arg("gated")}}),
            opStatement("normed", tensorType("fp32", {1, d, -1}), "batch_norm",
                        {{"beta", arg("beta")},
                         {"epsilon", literalArg(scalarLiteral("fp32", epsilon))},
                         {"gamma", arg("gamma")},
                         {"mean", arg("mean")},
                         {"variance", arg("variance")},
                         {"x", arg("depthwise")}}),
            opStatement("act", tensorType("fp32", {1, d, -1}), "silu", {{"x", arg("normed")}}),
            opStatement("y", tensorType("fp32", {1, d, -1}), "conv",
                        {{"bias", arg("b2")}, {"pad_type", arg("valid")}, {"weight", arg("w2")}, {"x", arg("act")}}),
        };
        f.outputs = {"y"};
        std::vector<ProgramCase> cases;
        for (int64_t t : {int64_t{12}, int64_t{37}}) {
            const ProgramDims xs{1, d, t};
            std::vector<double> x(static_cast<size_t>(d * t));
            for (size_t i = 0; i < x.size(); ++i) x[i] = std::sin(static_cast<double>(i) * 0.37) * 2;
            ProgramDims shape;
            std::vector<double> wide = programConv(x, xs, w1.values, {2 * d, d, 1}, b1, 1, {1}, {0}, {0}, shape);
            std::vector<double> gated(static_cast<size_t>(d * t));
            for (int64_t i = 0; i < d * t; ++i) {
                const double a = wide[static_cast<size_t>(i)], gate = wide[static_cast<size_t>(d * t + i)];
                gated[static_cast<size_t>(i)] = a / (1 + std::exp(-gate));
            }
            // same with stride 1: 30 pads, 15 before and 15 after.
            std::vector<double> h = programConv(gated, xs, wd.values, {d, 1, kernel}, bd, d, {1}, {15}, {15}, shape);
            ASSERT_EQ(shape, xs);
            for (int64_t i = 0; i < d * t; ++i) {
                const size_t c = static_cast<size_t>(i / t);
                double v =
                    (h[static_cast<size_t>(i)] - mean[c]) / std::sqrt(variance[c] + epsilon) * gamma[c] + beta[c];
                h[static_cast<size_t>(i)] = v / (1 + std::exp(-v));
            }
            cases.push_back({xs, x, programConv(h, xs, w2.values, {d, d, 1}, b2, 1, {1}, {0}, {0}, shape)});
        }
        expectProgram(writer, root_ / ("Conformer" + std::to_string(n++)), variant.spellings, cases, 1e-5);
    }
}

// Two 3×3 stride-2 convolutions with padding 1 and relu, then [N, C, T', F'] → [N, T', C·F'] and a linear
// layer: the subsampling front of a speech encoder, its three weights float, palettised or
// blockwise-quantised. Tolerance: 1e-5 relative (sums of at most 36 terms).
TEST_F(ConvolutionProgramTest, AConvolutionalSubsamplingFront) {
    const std::vector<MilSpelling> bothSpellings = {MilSpelling::v1_0, MilSpelling::v1_3};
    const ProgramVariant variants[] = {
        {"float weights", WeightForm::plain, "ios16", bothSpellings},
        {"an 8-bit palette of packed bytes", WeightForm::palette, "ios16", bothSpellings},
        {"an 8-bit palette of uint8 indices", WeightForm::palette, "ios18", {MilSpelling::v1_3}},
        {"int8 blocks with scales and offsets", WeightForm::blockwiseInt8, "ios18", {MilSpelling::v1_3}},
        {"int4 blocks with scales and offsets", WeightForm::blockwiseInt4, "ios18", {MilSpelling::v1_3}},
    };
    const int64_t c = 4, frames = 17, features = 16, width = 8;
    const int64_t t2 = 5, f2 = 4;  // 17 → 9 → 5, 16 → 8 → 4
    const auto b1 = programWeights(static_cast<size_t>(c), 12), b2 = programWeights(static_cast<size_t>(c), 14);
    const auto bl = programWeights(static_cast<size_t>(width), 16);
    const ProgramDims xs{1, 1, frames, features};
    std::vector<double> x(static_cast<size_t>(frames * features));
    for (size_t i = 0; i < x.size(); ++i) x[i] = std::cos(static_cast<double>(i) * 0.23) * 1.5;
    int n = 0;
    for (const ProgramVariant& variant : variants) {
        SCOPED_TRACE(variant.label);
        const ProgramWeight w1 = programWeight(variant, "w1", "fp32", {c, 1, 3, 3}, 11),
                            w2 = programWeight(variant, "w2", "fp32", {c, c, 3, 3}, 13, -0.5, 1),
                            wl = programWeight(variant, "wl", "fp32", {width, c * f2}, 15);
        ProgramBundleWriter writer;
        auto& f = writer.function("main", variant.opset);
        f.parameters = {{"x", tensorType("fp32", {1, 1, frames, features})}};
        f.statements = {
            w1.statement,
            constantStatement("b1", tensorLiteral("fp32", {c}, b1, true)),
            w2.statement,
            constantStatement("b2", tensorLiteral("fp32", {c}, b2, true)),
            wl.statement,
            constantStatement("bl", tensorLiteral("fp32", {width}, bl, true)),
            constantStatement("two", tensorLiteral("int32", {2}, {2, 2})),
            constantStatement("pads", tensorLiteral("int32", {4}, {1, 1, 1, 1})),
            constantStatement("custom", textLiteral("custom")),
            opStatement("c1", tensorType("fp32", {1, c, 9, 8}), "conv",
                        {{"bias", arg("b1")},
                         {"pad", arg("pads")},
                         {"pad_type", arg("custom")},
                         {"strides", arg("two")},
                         {"weight", arg("w1")},
                         {"x", arg("x")}}),
            opStatement("r1", tensorType("fp32", {1, c, 9, 8}), "relu", {{"x", arg("c1")}}),
            opStatement("c2", tensorType("fp32", {1, c, t2, f2}), "conv",
                        {{"bias", arg("b2")},
                         {"pad", arg("pads")},
                         {"pad_type", arg("custom")},
                         {"strides", arg("two")},
                         {"weight", arg("w2")},
                         {"x", arg("r1")}}),
            opStatement("r2", tensorType("fp32", {1, c, t2, f2}), "relu", {{"x", arg("c2")}}),
            opStatement("tr", tensorType("fp32", {1, t2, c, f2}), "transpose",
                        {{"perm", literalArg(tensorLiteral("int32", {4}, {0, 2, 1, 3}))}, {"x", arg("r2")}}),
            opStatement("flat", tensorType("fp32", {1, t2, c * f2}), "reshape",
                        {{"shape", literalArg(tensorLiteral("int32", {3}, {1, t2, c * f2}))}, {"x", arg("tr")}}),
            opStatement("y", tensorType("fp32", {1, t2, width}), "linear",
                        {{"bias", arg("bl")}, {"weight", arg("wl")}, {"x", arg("flat")}}),
        };
        f.outputs = {"y"};
        // Relu drops a different set of values for an input and its negation.
        std::vector<ProgramCase> cases;
        for (double sign : {1.0, -1.0}) {
            std::vector<double> xi = x;
            for (double& v : xi) v *= sign;
            ProgramDims s1, s2;
            std::vector<double> h1 = programConv(xi, xs, w1.values, {c, 1, 3, 3}, b1, 1, {2, 2}, {1, 1}, {1, 1}, s1);
            for (double& v : h1) v = std::max(v, 0.0);
            std::vector<double> h2 = programConv(h1, s1, w2.values, {c, c, 3, 3}, b2, 1, {2, 2}, {1, 1}, {1, 1}, s2);
            ASSERT_EQ(s2, (ProgramDims{1, c, t2, f2}));
            for (double& v : h2) v = std::max(v, 0.0);
            std::vector<double> y(static_cast<size_t>(t2 * width));
            for (int64_t t = 0; t < t2; ++t)
                for (int64_t o = 0; o < width; ++o) {
                    double sum = bl[static_cast<size_t>(o)];
                    for (int64_t ch = 0; ch < c; ++ch)
                        for (int64_t q = 0; q < f2; ++q)
                            sum += h2[static_cast<size_t>((ch * t2 + t) * f2 + q)] *
                                   wl.values[static_cast<size_t>(o * c * f2 + ch * f2 + q)];
                    y[static_cast<size_t>(t * width + o)] = sum;
                }
            cases.push_back({xs, xi, y});
        }
        expectProgram(writer, root_ / ("Subsampling" + std::to_string(n++)), variant.spellings, cases, 1e-5);
    }
}

// x [1, 64, T] through a convolution of kernel 7 to 256 channels, a linear layer over its T frames
// back to 64, and a transposed convolution doubling T to 32 channels, every weight fp16.
ProgramBundleWriter longConvolutionStack(int64_t longest) {
    using Dims = programkit::ProgramBuilder::Dims;
    ProgramBundleWriter writer;
    auto& f = writer.function("main", "ios17");
    f.parameters = {{"x", tensorType("fp32", {1, 64, -1})}};
    std::mt19937 random(11);
    programkit::ProgramBuilder p(f, random, programkit::ProgramWeightPrecision::fp16, 32, false);
    const std::string x = p.cast("x", {1, 64, -1}, "fp16");
    const std::string wide = p.op("wide", Dims{1, 256, -1}, "conv",
                                  {{"bias", arg(p.vector("b", 256, 0.0, "conv.bias"))},
                                   {"pad", arg(p.ints({3, 3}))},
                                   {"pad_type", arg(p.text("custom"))},
                                   {"weight", arg(p.weight("w", {256, 64, 7}, "conv.weight"))},
                                   {"x", arg(x)}});
    const std::string frames = p.transpose(wide, {1, -1, 256}, {0, 2, 1});
    const std::string narrow = p.transpose(p.linear(frames, {1, -1, 64}, 256, "linear"), {1, 64, -1}, {0, 2, 1});
    const std::string up = p.op("up", Dims{1, 32, -1}, "conv_transpose",
                                {{"pad", arg(p.ints({1, 1}))},
                                 {"pad_type", arg(p.text("custom"))},
                                 {"strides", arg(p.ints({2}))},
                                 {"weight", arg(p.weight("uw", {64, 32, 4}, "up.weight"))},
                                 {"x", arg(narrow)}});
    p.cast(up, {1, 32, -1}, "fp32", "y");
    f.outputs = {"y"};
    writer.inputMetadata["x"] = {{1, 64, 1}, {}, {{1, 1}, {64, 64}, {1, longest}}};
    return writer;
}

// The kernels' scratch does not grow with the length of the input: im2col tiles and the rows of a
// product's left operand packed at once (here the frames of the linear layer) are taken a bounded
// piece at a time, not as many as a long input has. In a child, which has none of the threads of the
// worker pool made before the fork, every range runs on the thread that predicts: one made for it,
// whose scratch starts empty and goes when it ends.
TEST_F(ConvolutionProgramTest, KernelScratchDoesNotGrowWithTheInput) {
    constexpr int64_t kFrames = 16384;
    constexpr int64_t kBound = int64_t{40} << 20;
    const auto bundle = longConvolutionStack(2 * kFrames).write(root_ / "LongStack.mlmodelc", MilSpelling::v1_3);
    platform::WorkerPool::shared();
    const auto outcome = testsupport::runInChild(
        [&] {
            const int64_t before = runtime::kernels::allThreadsScratchBytes();
            int status = 0;
            std::thread predicting([&] {
                const auto model = MLModel::load(bundle);
                int64_t held = 0;
                for (const int64_t frames : {kFrames, 2 * kFrames}) {
                    std::vector<double> x(static_cast<size_t>(64 * frames));
                    for (size_t i = 0; i < x.size(); ++i) x[i] = std::sin(static_cast<double>(i) * 0.013);
                    const auto given = inputs({{"x", arrayValue(floats({1, 64, frames}, x))}});
                    const auto first = valuesOf(*model->prediction(given)->featureValue("y")->multiArrayValue());
                    const auto again = valuesOf(*model->prediction(given)->featureValue("y")->multiArrayValue());
                    if (first.size() != static_cast<size_t>(64 * frames) || first != again) {
                        status = 1;
                        return;
                    }
                    // Twice the frames may not take 1 MiB more: 10 and the MiB it took more.
                    const int64_t now = runtime::kernels::threadScratchBytes();
                    if (held > 0 && now > held + (int64_t{1} << 20))
                        status = static_cast<int>(10 + std::min<int64_t>((now - held) >> 20, 40));
                    held = now;
                }
                if (status == 0 && held > kBound) status = static_cast<int>(60 + std::min<int64_t>(held >> 20, 39));
                if (runtime::kernels::allThreadsScratchBytes() - before != held) status = 2;
            });
            predicting.join();
            if (status == 0 && runtime::kernels::allThreadsScratchBytes() != before) status = 3;
            return status;
        },
        {.residentGrowthBytes = int64_t{2} << 30, .timeout = std::chrono::seconds(300)});
    EXPECT_TRUE(outcome.passed()) << outcome.describe();
}

// A hostile convolution fails with MLModelError naming the op, its name and line, and the bundle when it
// fails at load: at load when the shapes are fixed, at the prediction when they arrive only then.
TEST_F(ConvolutionProgramTest, HostileConvolutionsNameTheModelOpAndLine) {
    struct Case {
        const char* label;
        ProgramDims x;  // -1: known at prediction
        ProgramDims weight;
        int groups;
        ProgramDims strides;
        bool atLoad;
    };
    const Case cases[] = {
        {"groups that do not divide the channels", {1, 4, 8}, {3, 1, 3}, 3, {1}, true},
        {"groups that do not divide channels given at prediction", {1, -1, 8}, {3, 1, 3}, 3, {1}, false},
        {"a weight of the wrong rank", {1, 4, 8}, {2, 4, 3, 3}, 1, {1}, true},
        {"a kernel longer than the input", {1, 4, 8}, {2, 4, 9}, 1, {1}, true},
        {"a kernel longer than an input given at prediction", {1, 4, -1}, {2, 4, 9}, 1, {1}, false},
        {"stride 0", {1, 4, 8}, {2, 4, 3}, 1, {0}, true},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        ProgramBundleWriter writer;
        auto& f = writer.function("main", "ios17");
        f.parameters = {{"x", tensorType("fp32", c.x)}};
        MilStatement conv =
            opStatement("y", tensorType("fp32", {-1, -1, -1}), "conv",
                        {{"groups", literalArg(scalarLiteral("int32", c.groups))},
                         {"strides", literalArg(tensorLiteral("int32", {1}, {static_cast<double>(c.strides[0])}))},
                         {"weight", arg("w")},
                         {"x", arg("x")}});
        conv.name = "hostile_conv";
        f.statements = {
            constantStatement(
                "w", tensorLiteral("fp32", c.weight,
                                   std::vector<double>(static_cast<size_t>(programCount(c.weight)), 0.5), true)),
            conv};
        f.outputs = {"y"};
        const auto bundle = writer.write(root_ / ("Hostile" + std::to_string(n++) + ".mlmodelc"), MilSpelling::v1_3);
        bool loaded = false;
        std::string message;
        EXPECT_EQ(
            errorKind(
                [&] {
                    const auto model = MLModel::load(bundle);
                    loaded = true;
                    model->prediction(inputs({{"x", arrayValue(floats({1, 4, 8}, std::vector<double>(32, 1.0)))}}));
                },
                &message),
            MLModelError::Kind::generic);
        EXPECT_EQ(loaded, !c.atLoad);
        // The failure names the model, its function, the op and its line, at load or at a prediction.
        for (const std::string& fragment : {bundle.filename().string(), std::string("\"main\""), std::string("`conv`"),
                                            std::string("\"hostile_conv\""), std::string("line")})
            EXPECT_NE(message.find(fragment), std::string::npos) << message;
    }
}

}  // namespace
}  // namespace coreml::testing
