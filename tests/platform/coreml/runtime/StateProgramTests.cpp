// Programs with states behind MLModel: reads and writes within one prediction, the fp16 rounding of every
// write, a key-value cache advanced by a `prefill` and a `decode` function of one bundle through
// slice_update and attended over, predictions that fail after a write (in the interpreter, or in
// MLModel's checks of a flexible output backing) leaving every state as it was, states of another bundle,
// and programs whose state ops do not fit their states.
#include "platform/coreml/Half.hpp"
#include "platform/coreml/MLModel.hpp"
#include "tests/platform/coreml/runtime/ProgramTestSupport.hpp"
#include "tests/support/ChildProcess.hpp"

#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <unistd.h>

namespace coreml::testing {
namespace {

MilType stateTestType(std::vector<int64_t> dims) { return MilType{"fp16", std::move(dims), true}; }

MilStatement stateTestNoResult(std::string op, std::vector<std::pair<std::string, programkit::MilArgument>> arguments,
                               std::string name) {
    return MilStatement{{}, std::move(op), std::move(arguments), std::move(name), std::nullopt};
}

double stateTestHalf(double value) { return platform::halfBitsToFloat(platform::floatToHalfBits(static_cast<float>(value))); }

// The fp16 closest to 1/3: products with it are rarely halves themselves.
const double kStateTestThird = stateTestHalf(1.0 / 3.0);

// s: read (before), written with x/3 computed in fp32, read again (after); t updated with the same
// value, its result kept (updated); `echo` repeats the flexible z (for output backings).
ProgramBundleWriter stateTestReadWriteProgram() {
    ProgramBundleWriter writer;
    auto& f = writer.function("main", "ios18");
    f.parameters = {{"x", tensorType("fp16", {3})}, {"z", tensorType("fp32", {-1})}, {"s", stateTestType({3})}, {"t", stateTestType({3})}};
    const auto fp32 = [](const std::string& result, const std::string& from) {
        return opStatement(result, tensorType("fp32", {3}), "cast", {{"dtype", arg("to32")}, {"x", arg(from)}});
    };
    f.statements = {
        constantStatement("to32", textLiteral("fp32")),
        constantStatement("third", scalarLiteral("fp16", kStateTestThird)),
        opStatement("before", tensorType("fp16", {3}), "read_state", {{"input", arg("s")}}),
        opStatement("y", tensorType("fp16", {3}), "mul", {{"x", arg("x")}, {"y", arg("third")}}),
        stateTestNoResult("write_state", {{"data", arg("y")}, {"input", arg("s")}}, "write"),
        opStatement("after", tensorType("fp16", {3}), "read_state", {{"input", arg("s")}}),
        opStatement("updated", tensorType("fp16", {3}), "coreml_update_state", {{"state", arg("t")}, {"value", arg("y")}}),
        fp32("before32", "before"), fp32("after32", "after"), fp32("y32", "y"), fp32("updated32", "updated"),
        opStatement("echo", tensorType("fp32", {-1}), "identity", {{"x", arg("z")}}),
    };
    f.outputs = {"before32", "after32", "y32", "updated32", "echo"};
    return writer;
}

std::vector<double> stateTestContent(MLState& state, const std::string& name) {
    std::vector<double> values;
    state.withMultiArray(name, [&](MLMultiArray& buffer) {
        EXPECT_EQ(buffer.dataType(), MLMultiArrayDataType::float16);
        values = valuesOf(buffer);
    });
    return values;
}

class StateProgramTest : public CoreMLModelTest {
protected:
    MLDictionaryFeatureProvider readWriteInputs(std::vector<double> x, int64_t echoLength = 2) {
        return inputs({{"x", arrayValue(floats({3}, std::move(x), MLMultiArrayDataType::float16))},
                       {"z", arrayValue(floats({echoLength}, std::vector<double>(static_cast<size_t>(echoLength), 1)))}});
    }
};

TEST_F(StateProgramTest, ReadsSeeWritesOfTheirPredictionRoundedToHalf) {
    const auto model = MLModel::load(stateTestReadWriteProgram().write(root_ / "ReadWrite.mlmodelc", MilSpelling::v1_3));
    const auto state = model->makeState();
    EXPECT_EQ(stateTestContent(*state, "s"), (std::vector<double>{0, 0, 0}));
    std::vector<double> previous = {0, 0, 0};
    for (const std::vector<double>& x : {std::vector<double>{1, 2, 1000}, std::vector<double>{-7, 0.1, 3}}) {
        const auto result = model->prediction(readWriteInputs(x), *state);
        std::vector<double> exact, rounded;
        for (double v : x) {
            const double product = static_cast<float>(stateTestHalf(v) * kStateTestThird);
            exact.push_back(product);
            rounded.push_back(stateTestHalf(product));
        }
        ASSERT_NE(exact, rounded);  // else the rounding would go unseen
        // The earlier read keeps what the state held; the later one sees the write, rounded.
        EXPECT_EQ(valuesOf(*result->featureValue("before32")->multiArrayValue()), previous);
        EXPECT_EQ(valuesOf(*result->featureValue("y32")->multiArrayValue()), exact);
        EXPECT_EQ(valuesOf(*result->featureValue("after32")->multiArrayValue()), rounded);
        EXPECT_EQ(valuesOf(*result->featureValue("updated32")->multiArrayValue()), rounded);
        EXPECT_EQ(stateTestContent(*state, "s"), rounded);
        EXPECT_EQ(stateTestContent(*state, "t"), rounded);
        previous = rounded;
    }
}

// With a flexible output backed, MLModel lets the function write copies of the states and commits them
// only once the backing fits the output.
TEST_F(StateProgramTest, AFlexibleBackingThatDoesNotFitLeavesTheStates) {
    const auto model = MLModel::load(stateTestReadWriteProgram().write(root_ / "Staged.mlmodelc", MilSpelling::v1_3));
    const auto state = model->makeState();
    model->prediction(readWriteInputs({3, 6, 9}), *state);
    const std::vector<double> kept = stateTestContent(*state, "s");
    MLPredictionOptions options;
    options.outputBackings["echo"] = floats({3}, {});
    EXPECT_EQ(errorKind([&] { model->prediction(readWriteInputs({30, 60, 90}, 2), *state, options); }),
              MLModelError::Kind::parameters);
    EXPECT_EQ(stateTestContent(*state, "s"), kept);
    EXPECT_EQ(stateTestContent(*state, "t"), kept);
    const auto result = model->prediction(readWriteInputs({30, 60, 90}, 3), *state, options);
    EXPECT_EQ(result->featureValue("echo")->multiArrayValue(), options.outputBackings["echo"]);
    EXPECT_EQ(stateTestContent(*state, "s"), valuesOf(*result->featureValue("after32")->multiArrayValue()));
    EXPECT_NE(stateTestContent(*state, "s"), kept);
}

TEST_F(StateProgramTest, AStateOfAnotherBundleIsRefused) {
    const auto mine = MLModel::load(stateTestReadWriteProgram().write(root_ / "Mine.mlmodelc", MilSpelling::v1_3));
    const auto other = MLModel::load(stateTestReadWriteProgram().write(root_ / "Other.mlmodelc", MilSpelling::v1_3));
    const auto foreign = other->makeState();
    std::string message;
    EXPECT_EQ(errorKind([&] { mine->prediction(readWriteInputs({1, 1, 1}), *foreign); }, &message),
              MLModelError::Kind::parameters);
    EXPECT_NE(message.find("another model bundle"), std::string::npos) << message;
    EXPECT_EQ(stateTestContent(*foreign, "s"), (std::vector<double>{0, 0, 0}));
}

// makeState makes every state any function of the bundle declares, zero-filled fp16 of its shape, so a
// state made through one function serves another that declares more.
TEST_F(StateProgramTest, AStateMadeThroughOneFunctionServesEvery) {
    ProgramBundleWriter writer;
    auto& one = writer.function("one", "ios18");
    one.parameters = {{"s", stateTestType({3})}};
    one.statements = {opStatement("r", tensorType("fp16", {3}), "read_state", {{"input", arg("s")}})};
    one.outputs = {"r"};
    auto& two = writer.function("two", "ios18");
    two.parameters = {{"x", tensorType("fp16", {3})}, {"s", stateTestType({3})}, {"t", stateTestType({2, 1})}};
    two.statements = {
        stateTestNoResult("write_state", {{"data", arg("x")}, {"input", arg("s")}}, "ws"),
        constantStatement("d", tensorLiteral("fp16", {2, 1}, {-1.5, 2048})),
        stateTestNoResult("write_state", {{"data", arg("d")}, {"input", arg("t")}}, "wt"),
        opStatement("y", tensorType("fp16", {3}), "identity", {{"x", arg("x")}}),
    };
    two.outputs = {"y"};
    writer.defaultFunctionName = "one";
    const auto path = writer.write(root_ / "Two.mlmodelc", MilSpelling::v1_3);
    const auto first = MLModel::load(path);
    MLModelConfiguration configuration;
    configuration.functionName = "two";
    const auto second = MLModel::load(path, configuration);
    const auto state = first->makeState();
    state->withMultiArray("t", [](MLMultiArray& t) {
        EXPECT_EQ(t.shape(), (std::vector<int64_t>{2, 1}));
        EXPECT_EQ(t.dataType(), MLMultiArrayDataType::float16);
        EXPECT_EQ(valuesOf(t), (std::vector<double>{0, 0}));
    });
    second->prediction(inputs({{"x", arrayValue(floats({3}, {1, 2, 3}, MLMultiArrayDataType::float16))}}), *state);
    EXPECT_EQ(stateTestContent(*state, "t"), (std::vector<double>{-1.5, 2048}));
    const auto result = first->prediction(inputs({}), *state);
    EXPECT_EQ(valuesOf(*result->featureValue("r")->multiArrayValue()), (std::vector<double>{1, 2, 3}));
}

// One step of a one-head attention decoder over a key and a value cache of 4 positions of width 2: the
// `tokens` new keys (scaled by 1/3 in fp32, so that the cache rounds them) and values are written at
// position `at` through slice_update, then the queries attend over both caches under the caller's
// additive mask, whose last dimension is left open so that a wrong one fails after the writes.
void stateTestDecoderStep(ProgramBundleWriter& writer, const std::string& name, int64_t tokens) {
    auto& f = writer.function(name, "ios18");
    const auto step = tensorType("fp16", {1, tokens, 2});
    const auto cache = tensorType("fp16", {1, 4, 2});
    f.parameters = {{"q", step},
                    {"k", step},
                    {"v", step},
                    {"mask", tensorType("fp16", {1, tokens, -1})},
                    {"at", tensorType("int32", {1})},
                    {"kc", stateTestType({1, 4, 2})},
                    {"vc", stateTestType({1, 4, 2})}};
    f.statements = {
        constantStatement("zero", tensorLiteral("int32", {1}, {0})),
        constantStatement("axis", scalarLiteral("int32", 0)),
        constantStatement("interleave", scalarLiteral("bool", 0)),
        opStatement("begin", tensorType("int32", {3}), "concat",
                    {{"axis", arg("axis")}, {"interleave", arg("interleave")}, {"values", tupleArg({"zero", "at", "zero"})}}),
        constantStatement("extent", tensorLiteral("int32", {3}, {1, static_cast<double>(tokens), 2})),
        opStatement("end", tensorType("int32", {3}), "add", {{"x", arg("begin")}, {"y", arg("extent")}}),
        constantStatement("third", scalarLiteral("fp16", kStateTestThird)),
        opStatement("ks", step, "mul", {{"x", arg("k")}, {"y", arg("third")}}),
        opStatement("kold", cache, "read_state", {{"input", arg("kc")}}),
        opStatement("knew", cache, "slice_update",
                    {{"begin", arg("begin")}, {"end", arg("end")}, {"update", arg("ks")}, {"x", arg("kold")}}),
        opStatement("kall", cache, "coreml_update_state", {{"state", arg("kc")}, {"value", arg("knew")}}),
        opStatement("vold", cache, "read_state", {{"input", arg("vc")}}),
        opStatement("vnew", cache, "slice_update",
                    {{"begin", arg("begin")}, {"end", arg("end")}, {"update", arg("v")}, {"x", arg("vold")}}),
        stateTestNoResult("write_state", {{"data", arg("vnew")}, {"input", arg("vc")}}, "vwrite"),
        opStatement("vall", cache, "read_state", {{"input", arg("vc")}}),
        opStatement("attended", step, "scaled_dot_product_attention",
                    {{"attn_mask", arg("mask")}, {"key", arg("kall")}, {"query", arg("q")}, {"value", arg("vall")}}),
        constantStatement("to32", textLiteral("fp32")),
        opStatement("att", tensorType("fp32", {1, tokens, 2}), "cast", {{"dtype", arg("to32")}, {"x", arg("attended")}}),
    };
    f.outputs = {"att"};
}

// The caches as the test keeps them, and the attention over them in double precision.
struct StateTestCaches {
    std::vector<double> keys = std::vector<double>(8, 0.0), values = std::vector<double>(8, 0.0);

    void write(int64_t at, const std::vector<double>& k, const std::vector<double>& v) {
        for (size_t i = 0; i < k.size(); ++i) {
            keys[static_cast<size_t>(at) * 2 + i] = stateTestHalf(static_cast<float>(k[i] * kStateTestThird));
            values[static_cast<size_t>(at) * 2 + i] = v[i];
        }
    }

    std::vector<double> attend(const std::vector<double>& q, const std::vector<double>& mask) const {
        std::vector<double> out;
        for (size_t l = 0; l < q.size() / 2; ++l) {
            double weights[4], sum = 0, highest = -INFINITY;
            for (size_t s = 0; s < 4; ++s) {
                weights[s] = (q[2 * l] * keys[2 * s] + q[2 * l + 1] * keys[2 * s + 1]) / std::sqrt(2.0) + mask[4 * l + s];
                highest = std::max(highest, weights[s]);
            }
            for (double& w : weights) sum += (w = std::exp(w - highest));
            for (size_t j = 0; j < 2; ++j) {
                double acc = 0;
                for (size_t s = 0; s < 4; ++s) acc += weights[s] / sum * values[2 * s + j];
                out.push_back(acc);
            }
        }
        return out;
    }
};

// The causal mask of `tokens` queries at positions at … at + tokens − 1 over 4 cache positions.
std::vector<double> stateTestCausalMask(int64_t at, int64_t tokens) {
    std::vector<double> mask;
    for (int64_t l = 0; l < tokens; ++l)
        for (int64_t s = 0; s < 4; ++s) mask.push_back(s <= at + l ? 0.0 : -INFINITY);
    return mask;
}

TEST_F(StateProgramTest, PrefillAndDecodeAdvanceOneKeyValueCache) {
    ProgramBundleWriter writer;
    stateTestDecoderStep(writer, "prefill", 2);
    stateTestDecoderStep(writer, "decode", 1);
    writer.defaultFunctionName = "decode";
    const auto path = writer.write(root_ / "Decoder.mlmodelc", MilSpelling::v1_3);
    MLModelConfiguration configuration;
    configuration.functionName = "prefill";
    const auto prefill = MLModel::load(path, configuration);
    const auto decode = MLModel::load(path);
    const auto state = decode->makeState();

    StateTestCaches caches;
    const auto step = [&](const MLModel& model, int64_t at, std::vector<double> q, std::vector<double> k, std::vector<double> v,
                          std::vector<double> mask) {
        const auto tokens = static_cast<int64_t>(q.size() / 2);
        const auto half = [&](std::vector<int64_t> shape, std::vector<double> values) {
            return arrayValue(floats(std::move(shape), std::move(values), MLMultiArrayDataType::float16));
        };
        return model.prediction(inputs({{"q", half({1, tokens, 2}, q)},
                                        {"k", half({1, tokens, 2}, k)},
                                        {"v", half({1, tokens, 2}, v)},
                                        {"mask", half({1, tokens, static_cast<int64_t>(mask.size()) / tokens}, mask)},
                                        {"at", arrayValue(floats({1}, {static_cast<double>(at)}, MLMultiArrayDataType::int32))}}),
                                *state);
    };
    struct DecoderTestStep {
        bool prefill;
        int64_t at;
        std::vector<double> q, k, v;
    };
    const DecoderTestStep steps[] = {
        {true, 0, {0.5, -1, 1, 0.25}, {1, 2, -1, 0.5}, {3, -2, 0.75, 4}},
        {false, 2, {-0.5, 2}, {2.5, -1}, {-3, 1.5}},
        {false, 3, {1.5, 0.5}, {-2, 1}, {0.5, 0.125}},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE("a step at " + std::to_string(s.at));
        const auto tokens = static_cast<int64_t>(s.q.size() / 2);
        const auto result = step(s.prefill ? *prefill : *decode, s.at, s.q, s.k, s.v, stateTestCausalMask(s.at, tokens));
        caches.write(s.at, s.k, s.v);
        const auto got = valuesOf(*result->featureValue("att")->multiArrayValue());
        const auto want = caches.attend(s.q, stateTestCausalMask(s.at, tokens));
        ASSERT_EQ(got.size(), want.size());
        // Inputs and caches in fp16, the attention in fp32.
        for (size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], want[i], 1e-5) << i;
        EXPECT_EQ(stateTestContent(*state, "kc"), caches.keys);
        EXPECT_EQ(stateTestContent(*state, "vc"), caches.values);
    }

    // A position past the cache's end fails that prediction alone, naming the op; a mask of the wrong
    // width fails in the attention, after both caches were written. Neither changes a cache, and the
    // model goes on serving.
    struct DecoderTestFault {
        int64_t at;
        std::vector<double> mask;
        std::string op;
    };
    const DecoderTestFault faults[] = {
        {4, stateTestCausalMask(3, 1), "`slice_update` \"knew\""},
        {1, {0, 0, 0}, "`scaled_dot_product_attention` \"attended\""},
    };
    for (const auto& fault : faults) {
        SCOPED_TRACE(fault.op);
        std::string message;
        EXPECT_EQ(errorKind([&] { step(*decode, fault.at, {1, 1}, {9, 9}, {9, 9}, fault.mask); }, &message),
                  MLModelError::Kind::generic);
        EXPECT_NE(message.find("Decoder.mlmodelc, function \"decode\""), std::string::npos) << message;
        EXPECT_NE(message.find(fault.op), std::string::npos) << message;
        EXPECT_NE(message.find("at line"), std::string::npos) << message;
        EXPECT_EQ(stateTestContent(*state, "kc"), caches.keys);
        EXPECT_EQ(stateTestContent(*state, "vc"), caches.values);
    }
    const auto result = step(*prefill, 1, {1, 0, 0, 1}, {-1, -1, 2, 2}, {5, 6, 7, 8}, stateTestCausalMask(1, 2));
    caches.write(1, {-1, -1, 2, 2}, {5, 6, 7, 8});
    const auto got = valuesOf(*result->featureValue("att")->multiArrayValue());
    const auto want = caches.attend({1, 0, 0, 1}, stateTestCausalMask(1, 2));
    for (size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(got.at(i), want[i], 1e-5) << i;
    EXPECT_EQ(stateTestContent(*state, "kc"), caches.keys);
    EXPECT_EQ(stateTestContent(*state, "vc"), caches.values);
}

// Two functions over one large fp16 cache [1, 1, rows, width]: `step` writes a row of ones at `at`
// through slice_update, writes the result back and sums it whole (as a decoder attends over the cache
// it just wrote); `peek` reads the cache and sums it whole. Each sum is an fp32 output `total`.
ProgramBundleWriter stateTestLargeCacheProgram(int64_t rows, int64_t width) {
    ProgramBundleWriter writer;
    const auto cache = tensorType("fp16", {1, 1, rows, width});
    const auto summed = [&](const std::string& x) {
        return std::vector<MilStatement>{
            opStatement("sum", tensorType("fp16", {1, 1, 1, 1}), "reduce_sum",
                        {{"axes", arg("all")}, {"keep_dims", arg("keep")}, {"x", arg(x)}}),
            opStatement("total", tensorType("fp32", {1, 1, 1, 1}), "cast", {{"dtype", arg("to32")}, {"x", arg("sum")}}),
        };
    };
    const std::vector<MilStatement> constants{
        constantStatement("all", tensorLiteral("int32", {4}, {0, 1, 2, 3})),
        constantStatement("keep", scalarLiteral("bool", 1)),
        constantStatement("to32", textLiteral("fp32")),
    };
    auto& step = writer.function("step", "ios18");
    step.parameters = {{"row", tensorType("fp16", {1, 1, 1, width})},
                       {"at", tensorType("int32", {1})},
                       {"c", stateTestType({1, 1, rows, width})}};
    step.statements = constants;
    for (MilStatement statement : std::vector<MilStatement>{
             constantStatement("zeros", tensorLiteral("int32", {2}, {0, 0})),
             constantStatement("zero", tensorLiteral("int32", {1}, {0})),
             constantStatement("axis", scalarLiteral("int32", 0)),
             constantStatement("interleave", scalarLiteral("bool", 0)),
             constantStatement("extent", tensorLiteral("int32", {4}, {1, 1, 1, static_cast<double>(width)})),
             opStatement("begin", tensorType("int32", {4}), "concat",
                         {{"axis", arg("axis")},
                          {"interleave", arg("interleave")},
                          {"values", tupleArg({"zeros", "at", "zero"})}}),
             opStatement("end", tensorType("int32", {4}), "add", {{"x", arg("begin")}, {"y", arg("extent")}}),
             opStatement("old", cache, "read_state", {{"input", arg("c")}}),
             opStatement("new", cache, "slice_update",
                         {{"begin", arg("begin")}, {"end", arg("end")}, {"update", arg("row")}, {"x", arg("old")}}),
             stateTestNoResult("write_state", {{"data", arg("new")}, {"input", arg("c")}}, "write"),
         })
        step.statements.push_back(std::move(statement));
    for (MilStatement statement : summed("new")) step.statements.push_back(std::move(statement));
    step.outputs = {"total"};
    auto& peek = writer.function("peek", "ios18");
    peek.parameters = {{"c", stateTestType({1, 1, rows, width})}};
    peek.statements = constants;
    peek.statements.push_back(opStatement("old", cache, "read_state", {{"input", arg("c")}}));
    for (MilStatement statement : summed("old")) peek.statements.push_back(std::move(statement));
    peek.outputs = {"total"};
    writer.defaultFunctionName = "step";
    return writer;
}

int64_t stateTestResidentBytes() {
    std::ifstream statm("/proc/self/statm");
    int64_t size = 0, resident = 0;
    statm >> size >> resident;
    return resident * static_cast<int64_t>(::sysconf(_SC_PAGESIZE));
}

// A state's contents are computed in one float working copy, shared by the functions of its bundle and
// kept from one prediction to the next: alternating a decoding step and a read of the whole cache, the
// process holds the state's buffer and that one copy, not a copy per function, nor one per value a
// step makes (as read, as updated, as stored).
TEST_F(StateProgramTest, FunctionsOfABundleComputeALargeStateInOneWorkingCopy) {
    constexpr int64_t kRows = 2048, kWidth = 2048;
    constexpr int64_t kWorkingBytes = kRows * kWidth * 4;
    const auto path = stateTestLargeCacheProgram(kRows, kWidth).write(root_ / "LargeCache.mlmodelc", MilSpelling::v1_3);
    const auto outcome = testsupport::runInChild(
        [&] {
            const auto step = MLModel::load(path);
            MLModelConfiguration configuration;
            configuration.functionName = "peek";
            const auto peek = MLModel::load(path, configuration);
            const auto state = step->makeState();
            state->withMultiArray(
                "c", [](MLMultiArray& c) { std::memset(c.dataPointer(), 0, static_cast<size_t>(kRows * kWidth * 2)); });
            const auto row =
                arrayValue(floats({1, 1, 1, kWidth}, std::vector<double>(kWidth, 1.0), MLMultiArrayDataType::float16));
            const auto total = [](const std::shared_ptr<MLFeatureProvider>& result) {
                return valuesOf(*result->featureValue("total")->multiArrayValue()).at(0);
            };
            const int64_t before = stateTestResidentBytes();
            for (int n = 0; n < 4; ++n) {
                // Rows of ones at 0 … n: each sum counts them, made again from the buffer every time.
                const auto stepped = step->prediction(
                    inputs({{"row", row},
                            {"at", arrayValue(floats({1}, {static_cast<double>(n)}, MLMultiArrayDataType::int32))}}),
                    *state);
                if (total(stepped) != static_cast<double>((n + 1) * kWidth)) return 1;
                if (total(peek->prediction(inputs({}), *state)) != static_cast<double>((n + 1) * kWidth)) return 2;
            }
            // One working copy and little beside; two are twice its size. Else the status tells how many
            // MiB more than at the start were held (past 10).
            const int64_t held = stateTestResidentBytes() - before;
            return held <= kWorkingBytes + kWorkingBytes / 2 ? 0
                                                             : static_cast<int>(10 + std::min<int64_t>(held >> 20, 89));
        },
        {.residentGrowthBytes = int64_t{512} << 20, .timeout = std::chrono::seconds(120)});
    EXPECT_TRUE(outcome.passed()) << outcome.describe();
}

// Programs whose state ops do not fit their states fail at load, naming the bundle and the op or the state.
TEST_F(StateProgramTest, StateOpsThatDoNotFitTheirStatesAreRefusedAtLoad) {
    struct StateFaultCase {
        std::string label;
        MilType state;
        std::vector<MilStatement> statements;
        MLModelError::Kind kind;
        std::string fragment;
    };
    const auto cache = tensorType("fp16", {1, 4, 2});
    const auto read = opStatement("old", cache, "read_state", {{"input", arg("s")}});
    const auto bounds = [](std::vector<double> begin, std::vector<double> end) {
        return std::vector<MilStatement>{constantStatement("b", tensorLiteral("int32", {3}, std::move(begin))),
                                         constantStatement("e", tensorLiteral("int32", {3}, std::move(end)))};
    };
    const auto update = [&](std::vector<int64_t> dims) {
        const auto count = static_cast<size_t>(dims[0] * dims[1] * dims[2]);
        return std::vector<MilStatement>{
            constantStatement("u", tensorLiteral("fp16", std::move(dims), std::vector<double>(count, 1.0))), read,
            opStatement("new", cache, "slice_update", {{"begin", arg("b")}, {"end", arg("e")}, {"update", arg("u")}, {"x", arg("old")}}),
            stateTestNoResult("write_state", {{"data", arg("new")}, {"input", arg("s")}}, "w")};
    };
    const auto join = [](std::vector<MilStatement> a, const std::vector<MilStatement>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    const StateFaultCase cases[] = {
        {"data of another shape", stateTestType({1, 4, 2}),
         {constantStatement("d", tensorLiteral("fp16", {1, 3, 2}, std::vector<double>(6, 1.0))),
          stateTestNoResult("write_state", {{"data", arg("d")}, {"input", arg("s")}}, "w")},
         MLModelError::Kind::generic, "`write_state` \"w\" at line"},
        {"data of another type", stateTestType({1, 4, 2}),
         {constantStatement("d", tensorLiteral("fp32", {1, 4, 2}, std::vector<double>(8, 1.0))),
          stateTestNoResult("write_state", {{"data", arg("d")}, {"input", arg("s")}}, "w")},
         MLModelError::Kind::generic, "`write_state` \"w\" at line"},
        {"an update of another type", stateTestType({1, 4, 2}),
         {constantStatement("d", tensorLiteral("fp32", {1, 4, 2}, std::vector<double>(8, 1.0))),
          opStatement("r", cache, "coreml_update_state", {{"state", arg("s")}, {"value", arg("d")}})},
         MLModelError::Kind::generic, "`coreml_update_state` \"r\" at line"},
        {"a read declared of another shape", stateTestType({1, 4, 2}),
         {opStatement("r", tensorType("fp16", {1, 2, 4}), "read_state", {{"input", arg("s")}})},
         MLModelError::Kind::generic, "`read_state` \"r\" at line"},
        {"a read of a tensor", stateTestType({1, 4, 2}),
         {constantStatement("d", tensorLiteral("fp16", {1, 4, 2}, std::vector<double>(8, 1.0))),
          opStatement("r", cache, "read_state", {{"input", arg("d")}})},
         MLModelError::Kind::generic, "`read_state` \"r\" at line"},
        {"a slice past the cache's end", stateTestType({1, 4, 2}), join(bounds({0, 4, 0}, {1, 5, 2}), update({1, 1, 2})),
         MLModelError::Kind::generic, "`slice_update` \"new\" at line"},
        {"an update of another shape", stateTestType({1, 4, 2}), join(bounds({0, 0, 0}, {1, 2, 2}), update({1, 1, 2})),
         MLModelError::Kind::generic, "`slice_update` \"new\" at line"},
        {"a state of fp32", MilType{"fp32", {1, 4, 2}, true}, {}, MLModelError::Kind::backendUnavailable, "\"s\""},
        {"a state of int32", MilType{"int32", {1, 4, 2}, true}, {}, MLModelError::Kind::backendUnavailable, "\"s\""},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        ProgramBundleWriter writer;
        auto& f = writer.function("main", "ios18");
        f.parameters = {{"x", tensorType("fp32", {2})}, {"s", c.state}};
        f.statements = c.statements;
        f.statements.push_back(opStatement("y", tensorType("fp32", {2}), "identity", {{"x", arg("x")}}));
        f.outputs = {"y"};
        const std::string bundle = "Unfit" + std::to_string(n++) + ".mlmodelc";
        std::string message;
        EXPECT_EQ(errorKind([&] { MLModel::load(writer.write(root_ / bundle, MilSpelling::v1_3)); }, &message), c.kind);
        EXPECT_NE(message.find(bundle), std::string::npos) << message;
        EXPECT_NE(message.find(c.fragment), std::string::npos) << message;
    }
}

}  // namespace
}  // namespace coreml::testing
