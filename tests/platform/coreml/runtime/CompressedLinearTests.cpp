// Blockwise-scaled weights inside whole programs: where only linear reads a weight, the model keeps it
// compressed and gives the same program's outputs with every weight folded (foldEveryCompressedWeight),
// hostile scales included: the same bits where the products go through the matrix library, within
// 2·k·ε·Σ|x·w| per product where the matrix multiplies the few rows itself (8-bit codes, 7 rows here); loading it holds
// neither an fp32 nor an int32 copy of the weight (the heap the load asks for stays below a byte per weight, where the
// fold asks for eight); a weight another op reads too is folded as before, and so is one whose offsets float cannot
// hold.
#include "platform/coreml/Half.hpp"
#include "platform/coreml/MLModel.hpp"
#include "platform/coreml/runtime/CompressedMatrix.hpp"
#include "platform/coreml/runtime/Interpreter.hpp"
#include "tests/platform/coreml/runtime/ProgramTestSupport.hpp"
#include "tools/harness/AllocationCounter.hpp"
#include "tools/programkit/ProgramBuilder.hpp"

#include <bit>
#include <cmath>
#include <limits>

namespace coreml::testing {
namespace compressedlineartest {
namespace {

using Numbers = std::vector<double>;

// While one lives (made on), every compressed weight expands one element at a time.
class ScalarExpansion {
public:
    explicit ScalarExpansion(bool on) : on_(on) { runtime::expandCompressedWeightsOneByOne(on); }
    ~ScalarExpansion() {
        if (on_) runtime::expandCompressedWeightsOneByOne(false);
    }
    ScalarExpansion(const ScalarExpansion&) = delete;
    ScalarExpansion& operator=(const ScalarExpansion&) = delete;

private:
    bool on_;
};

// While one lives, models load with every compressed weight folded into a constant.
class FoldedWeights {
public:
    FoldedWeights() { runtime::foldEveryCompressedWeight(true); }
    ~FoldedWeights() { runtime::foldEveryCompressedWeight(false); }
    FoldedWeights(const FoldedWeights&) = delete;
    FoldedWeights& operator=(const FoldedWeights&) = delete;
};

struct ProgramCase {
    std::string label;
    std::string type;  // of the weight and the computation: fp16 or fp32
    std::string code;  // int8, uint8, int4, uint4
    std::vector<int64_t> blocks;
    bool offsets = false;
    bool namedData = false;      // the codes come from a const op rather than a literal
    bool hostileScales = false;  // NaN and infinities among them
    bool alsoReturned = false;   // the weight is an output too: another op reads it
    bool wideOffsets = false;    // int32 offsets beyond 2^24, which float cannot hold: folded after all
    bool direct = false;         // kept, and the matrix multiplies the rows itself
};

constexpr int64_t kRows = 7, kOuter = 256, kInner = 1024;

// Deterministic values in [lo, hi]: whole numbers when `whole`.
Numbers ramp(int64_t count, double lo, double hi, double phase, bool whole = false) {
    Numbers v(static_cast<size_t>(count));
    for (size_t i = 0; i < v.size(); ++i) {
        const double unit = 0.5 + 0.5 * std::sin(static_cast<double>(i) * 0.7071 + phase + static_cast<double>(i % 13));
        v[i] = lo + (hi - lo) * unit;
        if (whole) v[i] = std::round(v[i]);
    }
    return v;
}

struct Fixture {
    ProgramBundleWriter writer;
    Numbers weight;  // w as the fold makes it, row-major
};

double roundedTo(const std::string& type, double value) {
    return type == "fp16" ? platform::halfBitsToFloat(platform::doubleToHalfBits(value)) : static_cast<float>(value);
}

// The input x, and as a weight of `type` computes with it.
Numbers inputValues(const std::string& type) {
    Numbers x = ramp(kRows * kInner, -1, 1, 0.1);
    for (double& v : x) v = roundedTo(type, static_cast<float>(v));
    return x;
}

// x [1, 7, 1024] through two linears sharing the weight w [256, 1024] (one with a bias), their sum out.
Fixture linearProgram(const ProgramCase& c) {
    const bool half = c.type == "fp16";
    const std::vector<int64_t> dims{kOuter, kInner};
    int64_t blocks = 1;
    for (int64_t b : c.blocks) blocks *= b;
    const int64_t lowest = c.code == "int8" ? -128 : c.code == "int4" ? -8 : 0;
    const int64_t highest = c.code == "int8" ? 127 : c.code == "int4" ? 7 : c.code == "uint8" ? 255 : 15;
    const Numbers codes = ramp(kOuter * kInner, static_cast<double>(lowest), static_cast<double>(highest), 0.3, true);
    Numbers scales = ramp(blocks, -0.02, 0.02, 1.1);
    if (c.hostileScales) {
        scales[1] = std::numeric_limits<double>::quiet_NaN();
        scales[5] = std::numeric_limits<double>::infinity();
        scales[8] = -std::numeric_limits<double>::infinity();
        scales[12] = 65504;
        scales[13] = 0x1p-24;
    }
    Numbers offsets =
        c.offsets ? ramp(blocks, static_cast<double>(lowest), static_cast<double>(highest), 2.3, true) : Numbers{};
    if (c.wideOffsets)
        for (double& o : offsets) o += 0x1p24 + 1;
    const std::string offsetType = c.wideOffsets ? "int32" : c.code;

    Fixture fixture;
    const int64_t blockRows = kOuter / c.blocks[0], blockColumns = kInner / c.blocks[1];
    for (int64_t i = 0; i < kOuter * kInner; ++i) {
        const auto b = static_cast<size_t>(i / kInner / blockRows * c.blocks[1] + i % kInner / blockColumns);
        const double offset = offsets.empty() ? 0.0 : offsets[b];
        fixture.weight.push_back(roundedTo(c.type, scales[b] * (codes[static_cast<size_t>(i)] - offset)));
    }
    ProgramBundleWriter& writer = fixture.writer;
    auto& f = writer.function("main", "ios18");
    f.parameters = {{"x", tensorType("fp32", {1, kRows, kInner})}};
    std::string x = "x";
    if (half) {
        f.statements.push_back(constantStatement("to16", textLiteral("fp16")));
        f.statements.push_back(opStatement("x16", tensorType("fp16", {1, kRows, kInner}), "cast",
                                           {{"dtype", arg("to16")}, {"x", arg("x")}}));
        x = "x16";
    }
    if (c.namedData) {
        f.statements.push_back(constantStatement("codes", tensorLiteral(c.code, dims, codes, true)));
        std::vector<std::pair<std::string, programkit::MilArgument>> inputs = {
            {"data", arg("codes")}, {"scale", literalArg(tensorLiteral(c.type, c.blocks, scales, true))}};
        if (c.offsets) inputs.emplace_back("offset", literalArg(tensorLiteral(offsetType, c.blocks, offsets, true)));
        f.statements.push_back(
            multiStatement({{"w", tensorType(c.type, dims)}}, "constexpr_blockwise_shift_scale", inputs));
    } else {
        f.statements.push_back(
            programkit::blockwiseStatement("w", c.type, dims, c.code, codes, c.blocks, scales, offsets));
    }
    f.statements.push_back(constantStatement("bias", tensorLiteral(c.type, {kOuter}, ramp(kOuter, -1, 1, 0.9))));
    const auto product = tensorType(c.type, {1, kRows, kOuter});
    f.statements.push_back(
        opStatement("biased", product, "linear", {{"bias", arg("bias")}, {"weight", arg("w")}, {"x", arg(x)}}));
    f.statements.push_back(opStatement("plain", product, "linear", {{"weight", arg("w")}, {"x", arg(x)}}));
    f.statements.push_back(opStatement("sum", product, "add", {{"x", arg("biased")}, {"y", arg("plain")}}));
    if (half) {
        f.statements.push_back(constantStatement("to32", textLiteral("fp32")));
        f.statements.push_back(opStatement("out", tensorType("fp32", {1, kRows, kOuter}), "cast",
                                           {{"dtype", arg("to32")}, {"x", arg("sum")}}));
    } else {
        f.statements.push_back(opStatement("out", product, "identity", {{"x", arg("sum")}}));
    }
    f.outputs = {"out"};
    if (c.alsoReturned) {
        f.statements.push_back(opStatement("weight", tensorType(c.type, dims), "identity", {{"x", arg("w")}}));
        f.outputs.push_back("weight");
    }
    return fixture;
}

bool sameBits(double a, double b) {
    if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
    return std::bit_cast<uint64_t>(a) == std::bit_cast<uint64_t>(b);
}

class CompressedLinearTest : public CoreMLModelTest {
protected:
    struct Loaded {
        std::shared_ptr<MLModel> model;
        uint64_t heapBytes = 0;     // asked for while it loaded
        int64_t constantBytes = 0;  // what the runtime counts its constants holding beside the weight files
    };

    static Loaded load(const std::filesystem::path& bundle) {
        MLModelConfiguration configuration;
        configuration.computeUnits = MLComputeUnits::cpuOnly;
        const uint64_t before = harness::heapBytesOnThisThread();
        const int64_t held = runtime::heldFigures().constantBytes;
        Loaded loaded;
        loaded.model = MLModel::load(bundle, configuration);
        loaded.heapBytes = harness::heapBytesOnThisThread() - before;
        loaded.constantBytes = runtime::heldFigures().constantBytes - held;
        return loaded;
    }

    static std::map<std::string, std::vector<double>> predict(const MLModel& model,
                                                              const std::vector<std::string>& outputs) {
        const auto x = floats({1, kRows, kInner}, inputValues("fp32"));
        const auto result = model.prediction(inputs({{"x", arrayValue(x)}}));
        std::map<std::string, std::vector<double>> values;
        for (const auto& name : outputs) values[name] = valuesOf(*result->featureValue(name)->multiArrayValue());
        return values;
    }
};

TEST_F(CompressedLinearTest, KeptWeightsGiveTheFoldedProgramsOutputsAndHoldNoFloatCopy) {
    const ProgramCase cases[] = {
        {"int8, fp16, blocks of 32", "fp16", "int8", {kOuter, kInner / 32}, false, false, false, false, false, true},
        {"uint8 with offsets, fp32, codes from a const op",
         "fp32",
         "uint8",
         {kOuter, kInner / 32},
         true,
         true,
         false,
         false,
         false,
         true},
        {"int4 scaled per row, fp16", "fp16", "int4", {kOuter, 1}},
        {"uint4 with offsets, two rows a block, fp32", "fp32", "uint4", {kOuter / 2, kInner / 16}, true},
        {"int8 in blocks of 4 columns", "fp16", "int8", {kOuter, kInner / 4}},
        {"hostile scales, fp16", "fp16", "int8", {kOuter, kInner / 32}, false, false, true, false, false, true},
        {"hostile scales with offsets, fp32",
         "fp32",
         "int8",
         {kOuter, kInner / 32},
         true,
         true,
         true,
         false,
         false,
         true},
        {"the weight returned too", "fp16", "int8", {kOuter, kInner / 32}, false, false, false, true},
        {"offsets beyond float", "fp32", "int8", {kOuter, kInner / 32}, true, true, false, false, true},
    };
    const bool vectors =
        __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") && __builtin_cpu_supports("f16c");
    const uint64_t weights = kOuter * kInner;
    // Each case again with every expansion one element at a time, the path of processors without AVX2.
    for (const bool oneByOne : {false, true}) {
        const ScalarExpansion scalar(oneByOne);
        for (const ProgramCase& c : cases) {
            SCOPED_TRACE(c.label + std::string(oneByOne ? ", expanded one by one" : ""));
            const Fixture fixture = linearProgram(c);
            const auto bundle =
                fixture.writer.write(root_ / (c.code + std::to_string(&c - cases) + ".mlmodelc"), MilSpelling::v1_3);
            const bool direct = c.direct && vectors && !oneByOne;
            const uint64_t scales = static_cast<uint64_t>(c.blocks[0] * c.blocks[1]);
            const Numbers x = inputValues(c.type);
            std::vector<std::string> outputs = {"out"};
            if (c.alsoReturned) outputs.push_back("weight");
            const Loaded kept = load(bundle);
            Loaded folded;
            {
                const FoldedWeights fold;
                folded = load(bundle);
            }
            // The fold holds the fp32 weight and, while it decodes, the codes as int32.
            EXPECT_GE(folded.heapBytes, 8 * weights);
            if (c.alsoReturned || c.wideOffsets)
                EXPECT_GE(kept.heapBytes, 8 * weights);
            else
                EXPECT_LT(kept.heapBytes, weights + 4 * scales) << "the load holds a copy of the weight";
            for (int prediction = 0; prediction < 2; ++prediction) {
                const auto got = predict(*kept.model, outputs);
                const auto want = predict(*folded.model, outputs);
                for (const auto& name : outputs) {
                    ASSERT_EQ(got.at(name).size(), want.at(name).size());
                    size_t nan = 0;
                    for (size_t i = 0; i < want.at(name).size(); ++i) {
                        const double g = got.at(name)[i], w = want.at(name)[i];
                        nan += std::isnan(w);
                        if (!direct || !std::isfinite(w)) {
                            ASSERT_TRUE(sameBits(g, w)) << name << " " << i << ": " << g << " against " << w;
                            continue;
                        }
                        // out = (x·W + b) + x·W: two products, each within 2·k·ε·Σ|x·w|, and one more rounding.
                        const size_t row = i / kOuter, column = i % kOuter;
                        double magnitude = 0;
                        for (size_t k = 0; k < kInner; ++k)
                            magnitude += std::fabs(x[row * kInner + k] * fixture.weight[column * kInner + k]);
                        const double k = static_cast<double>(kInner), epsilon = 0x1p-24;
                        ASSERT_LE(std::fabs(g - w),
                                  4 * k * epsilon / (1 - k * epsilon) * magnitude + 2 * epsilon * std::fabs(w))
                            << name << " " << i << ": " << g << " against " << w;
                    }
                    if (c.hostileScales && name == "out") {
                        EXPECT_GT(nan, 0u) << "no NaN reached the output";
                    }
                }
            }
        }
    }
}

// fp16 weights that only products, recurrent layers and gathers read (linear, conv, conv_transpose,
// lstm, gru, a matmul's constant operand, a gather's table) stay as their weight file stores them: the load
// asks the heap for no copy of them and counts none beside the file (the fold four bytes a weight), and
// the outputs are the folded program's: the same bits where the kernels get the weight expanded whole
// or rows of it picked, within 2·k·ε·Σ|x·w| where a linear's product is cut otherwise or the matrix
// multiplies a few rows itself.
TEST_F(CompressedLinearTest, HalfWeightsStayAsStoredAndGiveTheFoldedProgramsOutputs) {
    using Dims = programkit::ProgramBuilder::Dims;
    struct HalfCase {
        const char* label;
        Dims x;
        Dims out;
        bool sameBits;
        // The products of the case over x16, its result of `out`'s shape.
        std::function<std::string(programkit::ProgramBuilder&, const std::string&)> body;
        bool folded = false;  // another op reads the weight too
    };
    const auto linear = [](int64_t rows) {
        return [rows](programkit::ProgramBuilder& p, const std::string& x) {
            return p.linear(x, {1, rows, 256}, 1024, "linear");
        };
    };
    const auto conv = [](programkit::ProgramBuilder& p, const std::string& x) {
        return p.op("conv", Dims{1, 256, 50}, "conv",
                    {{"pad", arg(p.ints({2, 2}))},
                     {"pad_type", arg(p.text("custom"))},
                     {"weight", arg(p.weight("w", {256, 128, 5}, "conv.weight"))},
                     {"x", arg(x)}});
    };
    // A recurrent layer over x [20, 1, 256] (time first), hidden 128 each way, its sequence out.
    const auto recurrent = [](const std::string& op, bool bidirectional) {
        return [op, bidirectional](programkit::ProgramBuilder& p, const std::string& x) {
            const int64_t gates = op == "lstm" ? 4 : 3;
            const int64_t width = bidirectional ? 256 : 128;
            const std::string zeros =
                p.constant("zeros", tensorLiteral("fp16", {1, width}, std::vector<double>(width, 0.0)));
            programkit::ProgramBuilder::Arguments a = {
                {"initial_h", arg(zeros)},
                {"output_sequence", literalArg(scalarLiteral("bool", 1))},
                {"weight_hh", arg(p.weight("wh", {gates * 128, 128}, op + ".weight_hh"))},
                {"weight_ih", arg(p.weight("wi", {gates * 128, 256}, op + ".weight_ih"))},
                {"x", arg(x)}};
            std::vector<std::pair<std::string, MilType>> results = {{op + "_y", tensorType("fp16", {20, 1, width})},
                                                                    {op + "_h", tensorType("fp16", {1, width})}};
            if (op == "lstm") {
                a.emplace_back("initial_c", arg(zeros));
                results.push_back({op + "_c", tensorType("fp16", {1, width})});
            }
            if (bidirectional) {
                a.emplace_back("direction", arg(p.text("bidirectional")));
                a.emplace_back("weight_hh_back", arg(p.weight("whb", {gates * 128, 128}, op + ".weight_hh_back")));
                a.emplace_back("weight_ih_back", arg(p.weight("wib", {gates * 128, 256}, op + ".weight_ih_back")));
            }
            MilStatement statement = multiStatement(std::move(results), op, std::move(a));
            statement.name = op;
            p.push(std::move(statement));
            return op + "_y";
        };
    };
    const std::vector<HalfCase> cases = {
        {"lstm, bidirectional", {20, 1, 256}, {20, 1, 256}, true, recurrent("lstm", true)},
        {"gru", {20, 1, 256}, {20, 1, 128}, true, recurrent("gru", false)},
        {"matmul, a constant y transposed",
         {1, 8, 512},
         {1, 8, 384},
         true,
         [](programkit::ProgramBuilder& p, const std::string& x) {
             return p.op("mm", Dims{1, 8, 384}, "matmul",
                         {{"transpose_x", literalArg(scalarLiteral("bool", 0))},
                          {"transpose_y", literalArg(scalarLiteral("bool", 1))},
                          {"x", arg(x)},
                          {"y", arg(p.weight("w", {384, 512}, "mm.weight"))}});
         }},
        {"matmul, a constant x",
         {1, 512, 8},
         {1, 384, 8},
         true,
         [](programkit::ProgramBuilder& p, const std::string& x) {
             return p.op("mm", Dims{1, 384, 8}, "matmul",
                         {{"transpose_x", literalArg(scalarLiteral("bool", 0))},
                          {"transpose_y", literalArg(scalarLiteral("bool", 0))},
                          {"x", arg(p.weight("w", {384, 512}, "mm.weight"))},
                          {"y", arg(x)}});
         }},
        {"gather, an embedding's rows",
         {1, 12, 128},
         {1, 12, 128},
         true,
         [](programkit::ProgramBuilder& p, const std::string& x) {
             const std::string picks = p.constant(
                 "picks", tensorLiteral("int32", {1, 12}, {0, 1999, 5, 5, 17, 1000, 3, 1998, 64, 1, 2, 1500}));
             const std::string rows =
                 p.gather(p.weight("table", {2000, 128}, "embedding"), picks, 0, {1, 12, 128}, "fp16");
             return p.binary("add", rows, x, {1, 12, 128});
         }},
        {"gather along another axis",
         {128, 5},
         {128, 5},
         true,
         [](programkit::ProgramBuilder& p, const std::string& x) {
             const std::string picks = p.constant("picks", tensorLiteral("int32", {5}, {0, 1999, 7, 7, 1200}));
             const std::string columns = p.gather(p.weight("table", {128, 2000}, "table"), picks, 1, {128, 5}, "fp16");
             return p.binary("add", columns, x, {128, 5});
         }},
        {"linear, 3 rows", {1, 3, 1024}, {1, 3, 256}, false, linear(3)},
        {"linear, 64 rows", {1, 64, 1024}, {1, 64, 256}, false, linear(64)},
        {"conv", {1, 128, 50}, {1, 256, 50}, true, conv},
        {"conv_transpose",
         {1, 128, 25},
         {1, 128, 50},
         true,
         [](programkit::ProgramBuilder& p, const std::string& x) {
             return p.op("up", Dims{1, 128, 50}, "conv_transpose",
                         {{"pad", arg(p.ints({3, 3}))},
                          {"pad_type", arg(p.text("custom"))},
                          {"strides", arg(p.ints({2}))},
                          {"weight", arg(p.weight("w", {128, 128, 8}, "up.weight"))},
                          {"x", arg(x)}});
         }},
        {"a weight another op reads as well",
         {1, 128, 50},
         {1, 256, 50},
         true,
         [](programkit::ProgramBuilder& p, const std::string& x) {
             const std::string w = p.weight("w", {256, 128, 5}, "conv.weight");
             const std::string y = p.op("conv", Dims{1, 256, 50}, "conv",
                                        {{"pad", arg(p.ints({2, 2}))},
                                         {"pad_type", arg(p.text("custom"))},
                                         {"weight", arg(w)},
                                         {"x", arg(x)}});
             const std::string total = p.reduce("reduce_sum", w, {0, 1, 2}, {}, "fp16");
             return p.binary("add", y, total, {1, 256, 50});
         },
         true},
    };
    for (const HalfCase& c : cases) {
        SCOPED_TRACE(c.label);
        ProgramBundleWriter writer;
        auto& f = writer.function("main", "ios17");
        f.parameters = {{"x", tensorType("fp32", c.x)}};
        std::mt19937 random(11);
        programkit::ProgramBuilder p(f, random, programkit::ProgramWeightPrecision::fp16, 32, false);
        p.cast(c.body(p, p.cast("x", c.x, "fp16")), c.out, "fp32", "out");
        f.outputs = {"out"};
        const auto bundle =
            writer.write(root_ / ("Half" + std::to_string(&c - cases.data()) + ".mlmodelc"), MilSpelling::v1_3);
        uint64_t weightBytes = 0;
        for (const auto& file : std::filesystem::directory_iterator(bundle / "weights"))
            weightBytes += file.file_size();
        const Loaded kept = load(bundle);
        Loaded folded;
        {
            const FoldedWeights fold;
            folded = load(bundle);
        }
        EXPECT_GE(folded.heapBytes, 2 * weightBytes - 4096);
        EXPECT_GE(folded.constantBytes, static_cast<int64_t>(2 * weightBytes) - 4096);
        if (c.folded) {
            EXPECT_GE(kept.heapBytes, 2 * weightBytes - 4096);
        } else {
            EXPECT_LT(kept.heapBytes, weightBytes / 4) << "the load holds a copy of the weight";
            EXPECT_LT(kept.constantBytes, static_cast<int64_t>(weightBytes / 4)) << "the load counts a copy";
        }
        int64_t count = 1;
        for (int64_t d : c.x) count *= d;
        const auto x = floats(std::vector<int64_t>(c.x.begin(), c.x.end()), ramp(count, -1, 1, 0.3));
        for (int prediction = 0; prediction < 2; ++prediction) {
            const auto got = valuesOf(
                *kept.model->prediction(inputs({{"x", arrayValue(x)}}))->featureValue("out")->multiArrayValue());
            const auto want = valuesOf(
                *folded.model->prediction(inputs({{"x", arrayValue(x)}}))->featureValue("out")->multiArrayValue());
            ASSERT_EQ(got.size(), want.size());
            double largest = 0;
            for (double w : want) largest = std::max(largest, std::fabs(w));
            ASSERT_GT(largest, 0);
            for (size_t i = 0; i < want.size(); ++i) {
                if (c.sameBits)
                    ASSERT_TRUE(sameBits(got[i], want[i])) << i << ": " << got[i] << " against " << want[i];
                else
                    ASSERT_NEAR(got[i], want[i], 1024 * 0x1p-22 * largest) << i;
            }
        }
    }
}

}  // namespace
}  // namespace compressedlineartest
}  // namespace coreml::testing
