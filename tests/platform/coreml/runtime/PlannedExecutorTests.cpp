// Plans of predictions: values sharing one arena, element-wise results in the places of inputs that
// die, views of inputs, outputs written straight into their backings, the plans kept per shape.
#include "platform/concurrency/WorkerPool.hpp"
#include "platform/coreml/LoadedBundle.hpp"
#include "platform/coreml/MLModel.hpp"
#include "platform/coreml/MLPredictionOptions.hpp"
#include "platform/coreml/runtime/Interpreter.hpp"
#include "platform/coreml/runtime/Plan.hpp"
#include "platform/coreml/runtime/ValuePool.hpp"
#include "platform/coreml/runtime/ops/KernelSupport.hpp"
#include "tests/platform/coreml/runtime/ProgramTestSupport.hpp"
#include "tests/support/ChildProcess.hpp"
#include "tools/harness/AllocationCounter.hpp"
#include "tools/harness/ProcessStatus.hpp"
#include "tools/programkit/ProgramBuilder.hpp"

#include <barrier>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <random>
#include <thread>

namespace coreml::testing {
namespace {

// One function of a bundle, run as MLModel runs it but without MLModel's checks and copies.
struct PlannedFunction {
    std::shared_ptr<const LoadedBundle> bundle;
    MLModelDescription description;
    std::unique_ptr<Executor> executor;

    explicit PlannedFunction(const std::filesystem::path& path)
        : bundle(openBundle(path)),
          description(bundle->describe("main")),
          executor(bundle->makeExecutor("main", description, MLModelConfiguration{})) {}

    std::map<std::string, MLFeatureValue> run(
        const std::map<std::string, MLFeatureValue>& inputs,
        const std::map<std::string, std::shared_ptr<MLMultiArray>>* backings = nullptr,
        MLComputeUnits units = MLComputeUnits::all) {
        const std::string name = "main";
        const Invocation invocation{name, description, inputs, nullptr, backings, units};
        return executor->run(invocation);
    }
    void runInto(const std::map<std::string, MLFeatureValue>& inputs,
                 const std::map<std::string, std::shared_ptr<MLMultiArray>>& backings,
                 std::map<std::string, MLFeatureValue>& outputs) {
        const std::string name = "main";
        const Invocation invocation{name, description, inputs, nullptr, &backings, MLComputeUnits::cpuOnly};
        executor->runInto(invocation, outputs);
    }
    runtime::PlanStatistics plans() const { return runtime::planStatistics(*executor); }
};

std::vector<double> plannedValues(const std::map<std::string, MLFeatureValue>& outputs, const std::string& name) {
    return valuesOf(*outputs.at(name).multiArrayValue());
}

std::vector<double> plannedRamp(size_t n, double scale) {
    std::vector<double> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = std::sin(static_cast<double>(i) * 0.61 + 0.3) * scale;
    return v;
}

double plannedSigmoid(double v) { return 1 / (1 + std::exp(-v)); }

class PlannedExecutorTest : public CoreMLModelTest {};

// Every program any test of this binary runs is run along its plan too, from its first prediction on.
class PlannedReplayEnvironment : public ::testing::Environment {
public:
    void SetUp() override { runtime::replayEveryRecordedPlan(true); }
    void TearDown() override { runtime::replayEveryRecordedPlan(false); }
};
[[maybe_unused]] ::testing::Environment* const plannedReplayEnvironment =
    ::testing::AddGlobalTestEnvironment(new PlannedReplayEnvironment);

// While it lives, a model's first prediction only records its plan, as outside this binary.
struct RecordingsNotReplayed {
    RecordingsNotReplayed() { runtime::replayEveryRecordedPlan(false); }
    ~RecordingsNotReplayed() { runtime::replayEveryRecordedPlan(true); }
    RecordingsNotReplayed(const RecordingsNotReplayed&) = delete;
    RecordingsNotReplayed& operator=(const RecordingsNotReplayed&) = delete;
};

// Blocks as (bytes, the op making it, its last reader, lenders): the arena's size and each offset. The
// places are laid in the order of the ops, each in the first free one that holds it, or the largest
// first, each at the lowest offset free while it lives, whichever arena is smaller.
TEST(PlanLayout, PlacesAreTakenAgainOnlyOnceFree) {
    struct Case {
        const char* what;
        std::vector<runtime::PlanBlock> blocks;
        int64_t arena;
        std::vector<int64_t> offsets;
        std::vector<bool> inPlace;
    };
    const auto block = [](int64_t bytes, int32_t start, int32_t end, std::vector<int32_t> lenders = {}) {
        runtime::PlanBlock b;
        b.bytes = bytes;
        b.start = start;
        b.end = end;
        b.lenders = std::move(lenders);
        return b;
    };
    const std::vector<Case> cases = {
        {"a place is free after its last reader",
         {block(256, 0, 1), block(256, 1, 2), block(256, 2, 3)},
         512,
         {0, 256, 0},
         {false, false, false}},
        {"a dying lender gives its place",
         {block(256, 0, 1), block(256, 1, runtime::kLivesToEnd, {0})},
         256,
         {0, 0},
         {false, true}},
        {"a lender read later keeps it", {block(256, 0, 2), block(256, 1, 2, {0})}, 512, {0, 256}, {false, false}},
        {"a lender of another size keeps it", {block(512, 0, 1), block(256, 1, 2, {0})}, 768, {0, 512}, {false, false}},
        {"sizes round up to 64 bytes",
         {block(1, 0, 5), block(65, 1, 5), block(0, 2, 5)},
         192,
         {0, 64, 0},
         {false, false, false}},
        {"neighbouring free places merge",
         {block(128, 0, 2), block(128, 1, 2), block(256, 3, 4)},
         256,
         {0, 128, 0},
         {false, false, false}},
        {"a free place at the top grows",
         {block(64, 0, 9), block(128, 0, 1), block(256, 2, 3)},
         320,
         {0, 64, 64},
         {false, false, false}},
        {"the largest are laid first, a long-lived small one above them",
         {block(128, 0, 1), block(64, 0, 9), block(256, 2, 3)},
         320,
         {0, 256, 0},
         {false, false, false}},
        // In order: 896 bytes, the 512 above the 128 that dies just after it is made.
        {"a chain of lent places lives as one block, the largest first reach the most held at once",
         {block(256, 0, 1), block(256, 1, 2, {0}), block(128, 1, 3), block(512, 3, 4), block(256, 4, 5)},
         768,
         {0, 0, 512, 0, 512},
         {false, true, false, false, false}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<runtime::PlanBlock> blocks = c.blocks;
        EXPECT_EQ(runtime::layOutBlocks(blocks), c.arena);
        for (size_t b = 0; b < blocks.size(); ++b) {
            EXPECT_EQ(blocks[b].offset, c.offsets[b]) << "block " << b;
            EXPECT_EQ(blocks[b].inPlace, c.inPlace[b]) << "block " << b;
        }
    }
}

// Arenas borrowed from a cache of two waiting at most, sizes rounded up to 64 bytes: one after another
// they share the largest; held at once, each its own; a fitting one is lent again without touching
// the heap; one a value still holds when given back is never lent again; a reserved one waits.
TEST(ArenaCache, LendsTheSmallestFittingArenaAndKeepsAFew) {
    using Cache = runtime::ArenaCache;
    const auto apart = [](const Cache::Lease& a, const Cache::Lease& b) {
        return a.data() + a.bytes() <= b.data() || b.data() + b.bytes() <= a.data();
    };
    {
        SCOPED_TRACE("one after another");
        Cache cache(2);
        for (int64_t bytes : {1000, 3000, 2000, 500, 3008}) {
            const Cache::Lease lease = cache.borrow(bytes);
            EXPECT_GE(lease.bytes(), bytes);
            EXPECT_EQ(reinterpret_cast<uintptr_t>(lease.data()) % runtime::kArenaAlignment, 0u);
        }
        EXPECT_EQ(cache.figures().heldBytes, 3008);
        EXPECT_EQ(cache.figures().idle, 1u);
        // Replaced by a larger one only when none fits.
        { const Cache::Lease lease = cache.borrow(3009); }
        EXPECT_EQ(cache.figures().heldBytes, 3072);
        cache.releaseIdle();
        EXPECT_EQ(cache.figures().heldBytes, 0);
    }
    {
        SCOPED_TRACE("at once");
        Cache cache(2);
        std::vector<Cache::Lease> leases;
        for (int64_t bytes : {4096, 1024, 2048}) leases.push_back(cache.borrow(bytes));
        EXPECT_TRUE(apart(leases[0], leases[1]) && apart(leases[0], leases[2]) && apart(leases[1], leases[2]));
        leases.clear();
        // Two wait: the largest.
        EXPECT_EQ(cache.figures().idle, 2u);
        EXPECT_EQ(cache.figures().idleBytes, 4096 + 2048);
        EXPECT_EQ(cache.figures().heldBytes, 4096 + 2048);
        const uint64_t allocations = harness::heapAllocationsOnThisThread();
        for (int round = 0; round < 3; ++round) {
            const Cache::Lease small = cache.borrow(1000);
            const Cache::Lease large = cache.borrow(2100);
            EXPECT_EQ(small.bytes(), 2048);
            EXPECT_EQ(large.bytes(), 4096);
        }
        EXPECT_EQ(harness::heapAllocationsOnThisThread() - allocations, 0u);
    }
    {
        SCOPED_TRACE("reserved");
        Cache cache(2);
        cache.reserve(1000);
        EXPECT_EQ(cache.figures().idle, 1u);
        EXPECT_EQ(cache.figures().heldBytes, 1024);
        // One that fits waits already; a larger one takes the place of the one too small.
        cache.reserve(900);
        EXPECT_EQ(cache.figures().heldBytes, 1024);
        cache.reserve(5000);
        EXPECT_EQ(cache.figures().idle, 1u);
        EXPECT_EQ(cache.figures().heldBytes, 5056);
        const uint64_t allocations = harness::heapAllocationsOnThisThread();
        for (int64_t bytes : {5000, 1000}) {
            const Cache::Lease lease = cache.borrow(bytes);
            EXPECT_EQ(lease.bytes(), 5056);
        }
        EXPECT_EQ(harness::heapAllocationsOnThisThread() - allocations, 0u);
    }
    {
        SCOPED_TRACE("still held by a value");
        Cache cache(2);
        std::shared_ptr<void> value;
        char* first = nullptr;
        {
            const Cache::Lease lease = cache.borrow(256);
            first = lease.data();
            value = lease.owner();
        }
        EXPECT_EQ(cache.figures().idle, 0u);
        {
            const Cache::Lease lease = cache.borrow(256);
            EXPECT_NE(lease.data(), first);
            EXPECT_EQ(cache.figures().heldBytes, 512);
        }
        value.reset();
        EXPECT_EQ(cache.figures().heldBytes, 256);
    }
}

// Small programs over x [1, 4, 16], each holding one of the situations a plan must get right,
// against references in double. Each runs three times: the first records the plan, the others run
// along it and must agree bit for bit.
struct PlanCase {
    const char* what;
    std::vector<MilStatement> statements;
    std::vector<std::string> outputs;
    // Per output: its value from x's.
    std::function<std::vector<std::vector<double>>(const std::vector<double>&)> reference;
    // The arena of the plan: values of [1, 4, 16] fp32 (256 bytes each) live at once at most.
    int64_t liveValues;
};

std::vector<PlanCase> planCases() {
    const auto t = tensorType("fp32", {1, 4, 16});
    const auto map = [](const std::vector<double>& x, double (*f)(double)) {
        std::vector<double> y(x.size());
        for (size_t i = 0; i < x.size(); ++i) y[i] = f(x[i]);
        return y;
    };
    return {
        {"a value two later ops read",
         {opStatement("a", t, "exp", {{"x", arg("x")}}), opStatement("b", t, "tanh", {{"x", arg("a")}}),
          opStatement("y", t, "add", {{"x", arg("a")}, {"y", arg("b")}})},
         {"y"},
         [=](const std::vector<double>& x) {
             std::vector<double> y = map(x, [](double v) { return std::exp(v) + std::tanh(std::exp(v)); });
             return std::vector<std::vector<double>>{y};
         },
         // a and b live together; y takes a's place (a dies at the add).
         2},
        {"an output also read later",
         {opStatement("s", t, "sigmoid", {{"x", arg("x")}}),
          opStatement("q", t, "mul", {{"x", arg("s")}, {"y", arg("s")}})},
         {"s", "q"},
         [=](const std::vector<double>& x) {
             return std::vector<std::vector<double>>{
                 map(x, plannedSigmoid), map(x, [](double v) { return plannedSigmoid(v) * plannedSigmoid(v); })};
         },
         2},
        {"a chain where each input dies",
         {opStatement("a", t, "exp", {{"x", arg("x")}}), opStatement("b", t, "sigmoid", {{"x", arg("a")}}),
          opStatement("c", t, "tanh", {{"x", arg("b")}}), opStatement("y", t, "sqrt", {{"x", arg("c")}})},
         {"y"},
         [=](const std::vector<double>& x) {
             return std::vector<std::vector<double>>{
                 map(x, [](double v) { return std::sqrt(std::tanh(plannedSigmoid(std::exp(v)))); })};
         },
         1},
        {"a view of the caller's input before an element-wise op",
         {opStatement("r", tensorType("fp32", {4, 16}), "reshape",
                      {{"shape", literalArg(tensorLiteral("int32", {2}, {4, 16}))}, {"x", arg("x")}}),
          opStatement("e", tensorType("fp32", {4, 16}), "exp", {{"x", arg("r")}}),
          opStatement("y", t, "expand_dims",
                      {{"axes", literalArg(tensorLiteral("int32", {1}, {0}))}, {"x", arg("e")}})},
         {"y"},
         [=](const std::vector<double>& x) {
             return std::vector<std::vector<double>>{map(x, [](double v) { return std::exp(v); })};
         },
         1},
        {"a view of a value read after the value's last reader",
         {opStatement("a", t, "exp", {{"x", arg("x")}}),
          opStatement("v", tensorType("fp32", {64}), "reshape",
                      {{"shape", literalArg(tensorLiteral("int32", {1}, {64}))}, {"x", arg("a")}}),
          opStatement("b", t, "tanh", {{"x", arg("a")}}),
          opStatement("w", t, "reshape",
                      {{"shape", literalArg(tensorLiteral("int32", {3}, {1, 4, 16}))}, {"x", arg("v")}}),
          opStatement("y", t, "add", {{"x", arg("w")}, {"y", arg("b")}})},
         {"y"},
         [=](const std::vector<double>& x) {
             return std::vector<std::vector<double>>{
                 map(x, [](double v) { return std::exp(v) + std::tanh(std::exp(v)); })};
         },
         2},
        {"a broadcast operand never lends its place",
         {opStatement("m", tensorType("fp32", {1, 4, 1}), "reduce_max",
                      {{"axes", literalArg(tensorLiteral("int32", {1}, {-1}))},
                       {"keep_dims", literalArg(scalarLiteral("bool", 1))},
                       {"x", arg("x")}}),
          opStatement("e", tensorType("fp32", {1, 4, 1}), "exp", {{"x", arg("m")}}),
          opStatement("y", t, "sub", {{"x", arg("x")}, {"y", arg("e")}})},
         {"y"},
         [=](const std::vector<double>& x) {
             std::vector<double> y(x.size());
             for (size_t r = 0; r < 4; ++r) {
                 double top = -INFINITY;
                 for (size_t i = 0; i < 16; ++i) top = std::max(top, x[r * 16 + i]);
                 for (size_t i = 0; i < 16; ++i) y[r * 16 + i] = x[r * 16 + i] - std::exp(top);
             }
             return std::vector<std::vector<double>>{y};
         },
         // m and e are 16 bytes each, both below one 64-byte step of the arena; y 256.
         -1},
    };
}

// The case as the one function of a bundle written at `bundle`, over x [1, 4, 16].
std::filesystem::path writeCase(const PlanCase& c, const std::filesystem::path& bundle) {
    ProgramBundleWriter writer;
    auto& f = writer.function("main", "ios17");
    f.parameters = {{"x", tensorType("fp32", {1, 4, 16})}};
    f.statements = c.statements;
    f.outputs = c.outputs;
    return writer.write(bundle, MilSpelling::v1_3);
}

// Tolerance: 1e-6 relative (one or two fp32 functions of each element).
TEST_F(PlannedExecutorTest, ValuesAreWhereThePlanPutsThem) {
    int n = 0;
    for (const PlanCase& c : planCases()) {
        SCOPED_TRACE(c.what);
        PlannedFunction function(writeCase(c, root_ / ("Case" + std::to_string(n++) + ".mlmodelc")));
        const std::vector<double> x = plannedRamp(64, 2);
        const auto input = floats({1, 4, 16}, x);
        const std::vector<double> stored = valuesOf(*input);
        const std::map<std::string, MLFeatureValue> given = {{"x", arrayValue(input)}};
        const auto expected = c.reference(x);
        std::vector<std::vector<double>> first;
        for (int run = 0; run < 3; ++run) {
            const auto outputs = function.run(given);
            for (size_t k = 0; k < c.outputs.size(); ++k) {
                const std::vector<double> got = plannedValues(outputs, c.outputs[k]);
                ASSERT_EQ(got.size(), expected[k].size());
                for (size_t i = 0; i < got.size(); ++i)
                    ASSERT_NEAR(got[i], expected[k][i], 1e-6 * std::max(1.0, std::fabs(expected[k][i])))
                        << c.outputs[k] << " element " << i << ", run " << run;
                if (run == 0) first.push_back(got);
                EXPECT_EQ(got, first[k]) << c.outputs[k] << ", run " << run;
            }
            EXPECT_EQ(valuesOf(*input), stored) << "the caller's input was written";
        }
        EXPECT_EQ(function.plans().made, 1u);
        if (c.liveValues > 0) {
            EXPECT_EQ(function.plans().arenaBytes, c.liveValues * 256);
        }
    }
}

// Recording holds no more values at once than the plan it records lays out: an element-wise op's
// result takes the place of an input that dies there, as it will along the plan.
TEST_F(PlannedExecutorTest, RecordingHoldsNoMoreAtOnceThanItsPlanLaysOut) {
    int n = 0;
    for (const PlanCase& c : planCases()) {
        if (c.liveValues <= 0) continue;
        SCOPED_TRACE(c.what);
        PlannedFunction function(writeCase(c, root_ / ("Held" + std::to_string(n++) + ".mlmodelc")));
        function.run({{"x", arrayValue(floats({1, 4, 16}, plannedRamp(64, 2)))}});
        EXPECT_EQ(function.plans().recordedBytes, c.liveValues * 256);
        EXPECT_EQ(function.plans().arenaBytes, c.liveValues * 256);
    }
}

// A prediction along a plan counts the element operations of the one that recorded it: the places
// of the arena count as the values made on their own did. For the first case they are the
// elements its ops read and make: exp and tanh read 64 and make 64, add reads 128 and makes 64.
TEST_F(PlannedExecutorTest, APlanCountsTheWorkOfTheRunThatRecordedIt) {
    const RecordingsNotReplayed plain;
    int n = 0;
    for (const PlanCase& c : planCases()) {
        SCOPED_TRACE(c.what);
        PlannedFunction function(writeCase(c, root_ / ("Work" + std::to_string(n) + ".mlmodelc")));
        const std::map<std::string, MLFeatureValue> given = {{"x", arrayValue(floats({1, 4, 16}, plannedRamp(64, 2)))}};
        function.run(given);
        const int64_t recorded = function.plans().elementOperations;
        function.run(given);
        EXPECT_EQ(function.plans().made, 1u);
        EXPECT_EQ(function.plans().elementOperations, recorded);
        if (n++ == 0) {
            EXPECT_EQ(recorded, 448);
        }
    }
}

// x [1, T, 8] with T from 1 to 64: a residual block with a layer norm, a linear layer, silu, softmax.
ProgramBundleWriter plannedFlexibleProgram() {
    const auto w = plannedRamp(64, 0.5), b = plannedRamp(8, 0.25), g = plannedRamp(8, 1);
    ProgramBundleWriter writer;
    auto& f = writer.function("main", "ios17");
    const auto t = tensorType("fp32", {1, -1, 8});
    f.parameters = {{"x", t}};
    f.statements = {
        constantStatement("w", tensorLiteral("fp32", {8, 8}, w, true)),
        constantStatement("b", tensorLiteral("fp32", {8}, b)),
        constantStatement("g", tensorLiteral("fp32", {8}, g)),
        opStatement("n", t, "layer_norm",
                    {{"axes", literalArg(tensorLiteral("int32", {1}, {-1}))}, {"gamma", arg("g")}, {"x", arg("x")}}),
        opStatement("h", t, "linear", {{"bias", arg("b")}, {"weight", arg("w")}, {"x", arg("n")}}),
        opStatement("a", t, "silu", {{"x", arg("h")}}),
        opStatement("r", t, "add", {{"x", arg("a")}, {"y", arg("x")}}),
        opStatement("flat", tensorType("fp32", {-1, 8}), "reshape",
                    {{"shape", literalArg(tensorLiteral("int32", {2}, {-1, 8}))}, {"x", arg("r")}}),
        opStatement("p", tensorType("fp32", {-1, 8}), "softmax",
                    {{"axis", literalArg(scalarLiteral("int32", -1))}, {"x", arg("flat")}}),
        opStatement("y", t, "expand_dims", {{"axes", literalArg(tensorLiteral("int32", {1}, {0}))}, {"x", arg("p")}}),
    };
    f.outputs = {"y", "r"};
    writer.inputMetadata["x"] = {{1, 1, 8}, {}, {{1, 1}, {1, 64}, {8, 8}}};
    return writer;
}

TEST_F(PlannedExecutorTest, RepeatedAndAlternatingShapesGiveIdenticalOutputs) {
    PlannedFunction function(plannedFlexibleProgram().write(root_ / "Flexible.mlmodelc", MilSpelling::v1_3));
    std::map<int64_t, std::map<std::string, std::vector<double>>> first;
    for (int64_t frames : {5, 9, 5, 9, 3, 5, 3}) {
        SCOPED_TRACE(frames);
        const std::map<std::string, MLFeatureValue> given = {
            {"x", arrayValue(floats({1, frames, 8}, plannedRamp(static_cast<size_t>(frames) * 8, 3)))}};
        const auto outputs = function.run(given);
        for (const char* name : {"y", "r"}) {
            const auto got = plannedValues(outputs, name);
            ASSERT_EQ(got.size(), static_cast<size_t>(frames) * 8);
            auto [at, fresh] = first[frames].emplace(name, got);
            if (!fresh) {
                EXPECT_EQ(got, at->second) << name;
            }
        }
        // Each row of the softmax sums to one.
        const auto y = plannedValues(outputs, "y");
        for (int64_t row = 0; row < frames; ++row) {
            double sum = 0;
            for (int64_t i = 0; i < 8; ++i) sum += y[static_cast<size_t>(row * 8 + i)];
            EXPECT_NEAR(sum, 1, 1e-6);
        }
    }
    EXPECT_EQ(function.plans().made, 3u);
    EXPECT_EQ(function.plans().kept, 3u);
}

TEST_F(PlannedExecutorTest, ANewShapeOnEveryPredictionKeepsAFewPlans) {
    PlannedFunction function(plannedFlexibleProgram().write(root_ / "Flexible.mlmodelc", MilSpelling::v1_3));
    const auto predict = [&](int64_t frames) {
        return function.run(
            {{"x", arrayValue(floats({1, frames, 8}, plannedRamp(static_cast<size_t>(frames) * 8, 1)))}});
    };
    for (int64_t frames = 1; frames <= 40; ++frames) predict(frames);
    EXPECT_EQ(function.plans().made, 40u);
    EXPECT_EQ(function.plans().kept, 4u);
    // The least recently used goes: 37 was used before 38, 39 and 40; 38 returns after 41 came.
    predict(37);
    predict(41);
    EXPECT_EQ(function.plans().made, 41u);
    predict(37);
    EXPECT_EQ(function.plans().made, 41u);
    predict(38);
    EXPECT_EQ(function.plans().made, 42u);
}

// Outputs with backings come back as the backings themselves, written once; a backing the model
// cannot write straight (another data type, strided, sharing the input's storage) is still filled.
TEST_F(PlannedExecutorTest, OutputsGoStraightIntoTheirBackings) {
    const auto path = plannedFlexibleProgram().write(root_ / "Flexible.mlmodelc", MilSpelling::v1_3);
    const auto model = MLModel::load(path);
    const std::vector<double> x = plannedRamp(6 * 8, 3);
    const auto reference = model->prediction(inputs({{"x", arrayValue(floats({1, 6, 8}, x))}}));
    const auto expectedY = valuesOf(*reference->featureValue("y")->multiArrayValue());
    const auto expectedR = valuesOf(*reference->featureValue("r")->multiArrayValue());

    struct BackingCase {
        const char* what;
        MLMultiArrayDataType type;
        bool strided;
        bool same;  // written straight: the model makes no array
    };
    const BackingCase cases[] = {
        {"dense float32", MLMultiArrayDataType::float32, false, true},
        {"float16", MLMultiArrayDataType::float16, false, false},
        {"strided", MLMultiArrayDataType::float32, true, false},
    };
    for (const BackingCase& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<float> storage(static_cast<size_t>(2 * 6 * 8), -7);
        const auto backing = [&](std::vector<float>* strided) {
            if (c.strided)
                return MLMultiArray::make(strided->data(), {1, 6, 8}, MLMultiArrayDataType::float32, {96, 16, 2}, {});
            return MLMultiArray::make({1, 6, 8}, c.type);
        };
        const auto y = backing(&storage);
        const auto r = MLMultiArray::make({1, 6, 8}, MLMultiArrayDataType::float32);
        MLPredictionOptions options;
        options.outputBackings = {{"y", y}, {"r", r}};
        for (int run = 0; run < 3; ++run) {
            const uint64_t before = MLMultiArray::instancesMade();
            const auto result = model->prediction(inputs({{"x", arrayValue(floats({1, 6, 8}, x))}}), options);
            const uint64_t made = MLMultiArray::instancesMade() - before - 1;  // less the input
            EXPECT_EQ(result->featureValue("y")->multiArrayValue().get(), y.get());
            EXPECT_EQ(result->featureValue("r")->multiArrayValue().get(), r.get());
            EXPECT_EQ(valuesOf(*r), expectedR);
            const auto got = valuesOf(*y);
            if (c.type == MLMultiArrayDataType::float16) {
                for (size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], expectedY[i], 1e-3) << i;
            } else {
                EXPECT_EQ(got, expectedY);
            }
            if (c.same) {
                EXPECT_EQ(made, 0u) << "run " << run;
            }
        }
        if (c.strided) {
            for (size_t i = 1; i < storage.size(); i += 2) EXPECT_EQ(storage[i], -7) << "between the strides, at " << i;
        }
    }

    // The input's own array as the backing of r: the function reads a snapshot, r gets the result.
    const auto shared = floats({1, 6, 8}, x);
    MLPredictionOptions options;
    options.outputBackings = {{"r", shared}};
    const auto result = model->prediction(inputs({{"x", arrayValue(shared)}}), options);
    EXPECT_EQ(result->featureValue("r")->multiArrayValue().get(), shared.get());
    EXPECT_EQ(valuesOf(*shared), expectedR);
}

// Where values come from can depend on the inputs' values, not only on their shapes: a branch hands
// on a view of a value of the body or a value of its own, a range has the length an input names.
// A prediction finding its values elsewhere than its plan recorded runs again and records anew.
TEST_F(PlannedExecutorTest, PlacesThatDependOnValuesAreRecordedAgain) {
    const auto t = tensorType("fp32", {1, 4, 16});
    ProgramBundleWriter writer;
    auto& f = writer.function("main", "ios17");
    f.parameters = {{"n", tensorType("int32", {})}, {"m", tensorType("int32", {})}, {"x", t}};
    f.statements = {
        opStatement("a", t, "exp", {{"x", arg("x")}}),
        opStatement("positive", tensorType("bool", {}), "greater",
                    {{"x", arg("n")}, {"y", literalArg(scalarLiteral("int32", 0))}}),
        blockStatement(
            {{"r", t}}, "cond", {{"pred", arg("positive")}},
            {MilBlock{{},
                      {opStatement("seen", t, "reshape",
                                   {{"shape", literalArg(tensorLiteral("int32", {3}, {1, 4, 16}))}, {"x", arg("a")}})},
                      {"seen"}},
             MilBlock{{}, {opStatement("own", t, "tanh", {{"x", arg("a")}})}, {"own"}}}),
        opStatement("y", t, "add", {{"x", arg("r")}, {"y", arg("a")}}),
        // A branch handing on one of two values of the body: the other is dead after it.
        opStatement("s", t, "sigmoid", {{"x", arg("x")}}),
        opStatement("h", t, "tanh", {{"x", arg("x")}}),
        opStatement("second", tensorType("bool", {}), "greater",
                    {{"x", arg("m")}, {"y", literalArg(scalarLiteral("int32", 0))}}),
        blockStatement({{"pick", t}}, "cond", {{"pred", arg("second")}},
                       {MilBlock{{}, {}, {"s"}}, MilBlock{{}, {}, {"h"}}}),
        opStatement("later", t, "exp", {{"x", arg("x")}}),
        opStatement("z", t, "add", {{"x", arg("pick")}, {"y", arg("later")}}),
        opStatement("k", tensorType("int32", {-1}), "range_1d",
                    {{"end", arg("n")},
                     {"start", literalArg(scalarLiteral("int32", 0))},
                     {"step", literalArg(scalarLiteral("int32", 1))}}),
        opStatement("total", tensorType("int32", {1}), "reduce_sum",
                    {{"axes", literalArg(tensorLiteral("int32", {1}, {0}))},
                     {"keep_dims", literalArg(scalarLiteral("bool", 1))},
                     {"x", arg("k")}}),
    };
    f.outputs = {"y", "z", "total"};
    PlannedFunction function(writer.write(root_ / "Branches.mlmodelc", MilSpelling::v1_3));
    const std::vector<double> x = plannedRamp(64, 1);
    const auto stored = valuesOf(*floats({1, 4, 16}, x));
    const std::pair<int, int> cases[] = {{3, 1}, {3, -1}, {3, -1}, {-2, -1}, {3, 1}, {7, 1}, {0, -1}, {0, -1}};
    for (const auto& [n, m] : cases) {
        SCOPED_TRACE(::testing::Message() << "n = " << n << ", m = " << m);
        const auto scalar = [](int v) {
            return arrayValue(floats({1}, {static_cast<double>(v)}, MLMultiArrayDataType::int32));
        };
        const auto outputs =
            function.run({{"n", scalar(n)}, {"m", scalar(m)}, {"x", arrayValue(floats({1, 4, 16}, x))}});
        const auto y = plannedValues(outputs, "y");
        for (size_t i = 0; i < y.size(); ++i) {
            const double a = std::exp(stored[i]);
            const double expected = (n > 0 ? a : std::tanh(a)) + a;
            ASSERT_NEAR(y[i], expected, 1e-6 * std::max(1.0, std::fabs(expected))) << i;
        }
        const auto z = plannedValues(outputs, "z");
        for (size_t i = 0; i < z.size(); ++i) {
            const double expected = (m > 0 ? plannedSigmoid(stored[i]) : std::tanh(stored[i])) + std::exp(stored[i]);
            ASSERT_NEAR(z[i], expected, 1e-6 * std::max(1.0, std::fabs(expected))) << i;
        }
        EXPECT_EQ(plannedValues(outputs, "total"), std::vector<double>{n > 0 ? n * (n - 1) / 2.0 : 0.0});
    }
    // One signature, one plan kept; the changes of branch and of range length each recorded anew.
    EXPECT_EQ(function.plans().kept, 1u);
    EXPECT_EQ(function.plans().made, 6u);
}

// Programs whose values, declared with fixed shapes, need more than a prediction may hold at once
// are refused at load, before anything the size of a value is allocated, naming the op whose value
// reaches highest in the plan's arena.
TEST_F(PlannedExecutorTest, AProgramWhoseValuesBreakTheCapsIsRefusedBeforeAllocating) {
    const auto big = tensorType("fp32", {1 << 30});  // 4 GiB, the most one tensor may hold
    const auto fill = [](const std::string& name, const programkit::MilType& type, int64_t count, double value) {
        auto s = opStatement(name, type, "fill",
                             {{"shape", literalArg(tensorLiteral("int32", {1}, {static_cast<double>(count)}))},
                              {"value", literalArg(scalarLiteral("fp32", value))}});
        s.name = name;
        return s;
    };
    struct Case {
        const char* label;
        ProgramBundleWriter writer;
        std::string top;  // the op named
    };
    // Five alive at once, summed.
    ProgramBundleWriter five;
    {
        auto& f = five.function("main", "ios17");
        f.parameters = {{"x", tensorType("fp32", {1})}};
        std::vector<std::string> names;
        for (int i = 0; i < 5; ++i) {
            names.push_back("v" + std::to_string(i));
            f.statements.push_back(fill(names.back(), big, 1 << 30, i));
        }
        std::string last = "v0";
        for (int i = 1; i < 5; ++i) {
            const std::string sum = "s" + std::to_string(i);
            f.statements.push_back(
                opStatement(sum, big, "add", {{"x", arg(last)}, {"y", arg(names[static_cast<size_t>(i)])}}));
            last = sum;
        }
        f.statements.push_back(opStatement("y", tensorType("fp32", {1}), "reduce_max",
                                           {{"axes", literalArg(tensorLiteral("int32", {1}, {0}))},
                                            {"keep_dims", literalArg(scalarLiteral("bool", 1))},
                                            {"x", arg(last)}}));
        f.outputs = {"y"};
    }
    // Two returned together, the 8 GiB a prediction may hold at once, and one value of 64 bytes more.
    ProgramBundleWriter justOver;
    {
        auto& f = justOver.function("main", "ios17");
        f.parameters = {{"x", tensorType("fp32", {1})}};
        for (int i = 0; i < 2; ++i) {
            f.statements.push_back(fill("v" + std::to_string(i), big, 1 << 30, i));
            f.outputs.push_back("v" + std::to_string(i));
        }
        f.statements.push_back(fill("over", tensorType("fp32", {16}), 16, 1));
        f.outputs.push_back("over");
    }
    const std::vector<Case> cases = {
        {"five values of 4 GiB", five, "`fill` \"v4\""},
        {"the cap and 64 bytes", justOver, "`fill` \"over\""},
    };
    int k = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const auto path = c.writer.write(root_ / ("Huge" + std::to_string(k++) + ".mlmodelc"), MilSpelling::v1_3);
        const auto outcome = testsupport::runInChild(
            [&] {
                std::string message;
                if (errorKind([&] { MLModel::load(path); }, &message) != MLModelError::Kind::resourceLimit) return 1;
                if (message.find("beyond the limit of") == std::string::npos) return 2;
                return message.find(c.top) == std::string::npos ? 3 : 0;
            },
            testsupport::ChildLimits{std::size_t{8} << 20, int64_t{512} << 20, std::chrono::seconds(60)});
        EXPECT_TRUE(outcome.passed()) << outcome.describe();
    }
}

// x [1, 64, T] (T up to 4096) through a vocoder's generator in small: residual blocks of dilated
// convolutions at three widths, the last two after a transposed convolution doubling the length. A
// prediction makes some sixty values of 256·T bytes and drops each soon after; at most a few of them
// live at once.
ProgramBundleWriter plannedConvStackProgram() {
    using Dims = programkit::ProgramBuilder::Dims;
    ProgramBundleWriter writer;
    auto& f = writer.function("main", "ios17");
    f.parameters = {{"x", tensorType("fp32", {1, 64, -1})}};
    std::mt19937 random(7);
    programkit::ProgramBuilder p(f, random, programkit::ProgramWeightPrecision::fp16, 32, false);
    const auto conv = [&](const std::string& x, int64_t in, int64_t out, int64_t dilation) {
        const std::string w = p.weight("w", {out, in, 3}, "conv.weight");
        return p.op("conv", Dims{1, out, -1}, "conv",
                    {{"bias", arg(p.vector("b", out, 0.0, "conv.bias"))},
                     {"dilations", arg(p.ints({static_cast<double>(dilation)}))},
                     {"pad", arg(p.ints({static_cast<double>(dilation), static_cast<double>(dilation)}))},
                     {"pad_type", arg(p.text("custom"))},
                     {"weight", arg(w)},
                     {"x", arg(x)}});
    };
    std::string h = p.cast("x", {1, 64, -1}, "fp16");
    int64_t channels = 64;
    for (int stage = 0; stage < 3; ++stage) {
        if (stage > 0) {
            const int64_t in = channels;
            channels /= 2;
            h = p.op("up", Dims{1, channels, -1}, "conv_transpose",
                     {{"bias", arg(p.vector("ub", channels, 0.0, "up.bias"))},
                      {"pad", arg(p.ints({1, 1}))},
                      {"pad_type", arg(p.text("custom"))},
                      {"strides", arg(p.ints({2}))},
                      {"weight", arg(p.weight("uw", {in, channels, 4}, "up.weight"))},
                      {"x", arg(h)}});
        }
        for (int block = 0; block < 6; ++block) {
            const std::string a = p.op("a", Dims{1, channels, -1}, "leaky_relu",
                                       {{"alpha", literalArg(scalarLiteral("fp16", 0.1))}, {"x", arg(h)}});
            h = p.binary("add", h, conv(a, channels, channels, 1 + 2 * (block % 3)), {1, channels, -1});
        }
    }
    p.cast(p.unary("tanh", conv(h, channels, 1, 1), {1, 1, -1}), {1, 1, -1}, "fp32", "y");
    f.outputs = {"y"};
    writer.inputMetadata["x"] = {{1, 64, 1}, {}, {{1, 1}, {64, 64}, {1, 4096}}};
    return writer;
}

// Models predicting one after another, each along its own plan, hold about the largest arena between
// them, not one per plan; an output handed out earlier keeps its values when the arena it was made in
// serves another model. Once the models are gone their arenas are too.
TEST_F(PlannedExecutorTest, ModelsPredictingOneAfterAnotherShareTheLargestArena) {
    const auto path = plannedFlexibleProgram().write(root_ / "Flexible.mlmodelc", MilSpelling::v1_3);
    const int64_t before = runtime::heldFigures().arenaBytes;
    {
        const std::vector<int64_t> frames = {16, 64, 4, 32};
        std::vector<std::unique_ptr<PlannedFunction>> functions;
        std::vector<std::map<std::string, MLFeatureValue>> first;
        std::vector<std::vector<double>> expected;
        int64_t largest = 0, sum = 0;
        for (int round = 0; round < 2; ++round) {
            for (size_t m = 0; m < frames.size(); ++m) {
                SCOPED_TRACE(::testing::Message() << "round " << round << ", model " << m);
                if (round == 0) functions.push_back(std::make_unique<PlannedFunction>(path));
                const std::map<std::string, MLFeatureValue> given = {
                    {"x", arrayValue(floats({1, frames[m], 8}, plannedRamp(static_cast<size_t>(frames[m]) * 8,
                                                                           1 + static_cast<double>(m))))}};
                auto outputs = functions[m]->run(given);
                if (round == 0) {
                    expected.push_back(plannedValues(outputs, "y"));
                    first.push_back(std::move(outputs));
                    const int64_t arena = functions[m]->plans().arenaBytes;
                    largest = std::max(largest, arena);
                    sum += arena;
                } else {
                    EXPECT_EQ(plannedValues(outputs, "y"), expected[m]);
                }
            }
        }
        for (size_t m = 0; m < frames.size(); ++m) EXPECT_EQ(plannedValues(first[m], "y"), expected[m]) << m;
        ASSERT_GT(sum, largest + 64 * 8 * 4);
        EXPECT_LE(runtime::heldFigures().arenaBytes - before, largest);
    }
    EXPECT_LE(runtime::heldFigures().arenaBytes, before);
}

// A model's first prediction records its plan; every one after it runs along the plan without touching
// the heap, the first of them included, whatever other models of the process predicted before it or
// between its predictions: the plan's arena waits for it from the end of the recording on. Other models
// leave smaller arenas, larger ones, or more than the cache keeps waiting.
TEST_F(PlannedExecutorTest, PredictionsAfterTheFirstAllocateNothingWhateverOtherModelsRan) {
    const RecordingsNotReplayed plain;
    const auto path = plannedFlexibleProgram().write(root_ / "Flexible.mlmodelc", MilSpelling::v1_3);
    constexpr int64_t kFrames = 16;
    const auto framesInput = [](int64_t frames, double scale) {
        return std::map<std::string, MLFeatureValue>{
            {"x", arrayValue(floats({1, frames, 8}, plannedRamp(static_cast<size_t>(frames) * 8, scale)))}};
    };
    struct Case {
        const char* what;
        std::vector<int64_t> before;   // frames of other models, each predicting twice before the model's first
        std::vector<int64_t> between;  // frames of other models, each predicting once before each of the model's
    };
    const Case cases[] = {
        {"alone in the process", {}, {}},
        {"after smaller models", {2, 8, 4, 12, 6, 10}, {}},
        {"after larger models", {64, 24, 48, 32, 40, 56}, {}},
        {"larger and smaller models between", {}, {64, 2, 48, 8, 32, 12}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        runtime::ArenaCache::shared().releaseIdle();
        struct Other {
            PlannedFunction function;
            std::map<std::string, MLFeatureValue> given;
        };
        std::vector<std::unique_ptr<Other>> before, between;
        for (int64_t frames : c.before)
            before.push_back(std::make_unique<Other>(PlannedFunction(path), framesInput(frames, 2)));
        for (int64_t frames : c.between)
            between.push_back(std::make_unique<Other>(PlannedFunction(path), framesInput(frames, 3)));
        for (int run = 0; run < 2; ++run)
            for (auto& other : before) other->function.run(other->given);

        PlannedFunction model(path);
        const auto given = framesInput(kFrames, 1);
        const std::map<std::string, std::shared_ptr<MLMultiArray>> backings = {
            {"y", MLMultiArray::make({1, kFrames, 8}, MLMultiArrayDataType::float32)},
            {"r", MLMultiArray::make({1, kFrames, 8}, MLMultiArrayDataType::float32)}};
        std::map<std::string, MLFeatureValue> outputs;
        model.runInto(given, backings, outputs);
        const auto first = valuesOf(*backings.at("y"));
        for (int run = 0; run < 3; ++run) {
            for (auto& other : between) other->function.run(other->given);
            const uint64_t arrays = MLMultiArray::instancesMade();
            const uint64_t allocations = harness::heapAllocationsOnThisThread();
            const uint64_t bytes = harness::heapBytesOnThisThread();
            model.runInto(given, backings, outputs);
            EXPECT_EQ(harness::heapAllocationsOnThisThread() - allocations, 0u) << "run " << run;
            EXPECT_EQ(harness::heapBytesOnThisThread() - bytes, 0u) << "run " << run;
            EXPECT_EQ(MLMultiArray::instancesMade() - arrays, 0u) << "run " << run;
            EXPECT_EQ(valuesOf(*backings.at("y")), first) << "run " << run;
        }
        EXPECT_EQ(model.plans().made, 1u);
    }
}

// Two models of one program predicting at the same time, again and again, each on inputs of its own:
// their arenas are apart, so each gives the outputs it gives alone.
TEST_F(PlannedExecutorTest, ModelsPredictingAtOnceEachHaveTheirOwnArena) {
    constexpr int64_t kFrames = 256;
    constexpr int kRounds = 24;
    const auto path = plannedConvStackProgram().write(root_ / "ConvStack.mlmodelc", MilSpelling::v1_3);
    PlannedFunction functions[2] = {PlannedFunction(path), PlannedFunction(path)};
    std::map<std::string, MLFeatureValue> given[2];
    std::vector<double> alone[2];
    for (int t = 0; t < 2; ++t) {
        given[t] = {{"x", arrayValue(floats({1, 64, kFrames}, plannedRamp(64 * kFrames, 1 + t)))}};
        alone[t] = plannedValues(functions[t].run(given[t]), "y");
    }
    ASSERT_NE(alone[0], alone[1]);
    std::barrier start(2);
    int wrong[2] = {0, 0};
    const auto predict = [&](int t) {
        for (int round = 0; round < kRounds; ++round) {
            start.arrive_and_wait();
            if (plannedValues(functions[t].run(given[t]), "y") != alone[t]) ++wrong[t];
        }
    };
    std::thread other(predict, 1);
    predict(0);
    other.join();
    EXPECT_EQ(wrong[0], 0);
    EXPECT_EQ(wrong[1], 0);
}

// A kernel's ranges make their values in the recording's pool whichever thread runs them, several at
// once; a worker that runs a range of a call made without a pool has none open. The calling thread's
// first range waits for a range on a worker, so that the pool's threads take part.
TEST(RecordingPool, RangesOnTheWorkerPoolMakeTheirValuesInTheCallersPool) {
    using runtime::ValuePool;
    constexpr int64_t kRanges = 8;
    constexpr int64_t kBytes = int64_t{1} << 20;
    std::shared_ptr<ValuePool> pool = ValuePool::reserve(4 * kRanges * kBytes);
    ASSERT_TRUE(pool);
    const bool workers = platform::WorkerPool::shared().threadCount() > 1;
    const std::thread::id caller = std::this_thread::get_id();
    struct Seen {
        std::mutex mutex;
        std::condition_variable changed;
        std::vector<runtime::Tensor> made;
        int64_t offCaller = 0, withPool = 0, withNone = 0;
    };
    const auto run = [&](Seen& seen, bool make) {
        auto range = [&](int64_t begin, int64_t end) {
            for (int64_t r = begin; r < end; ++r) {
                const std::shared_ptr<ValuePool>* open = ValuePool::current();
                std::optional<runtime::Tensor> value;
                if (make)
                    value = runtime::Tensor::make(runtime::ElementType::fp32, {kBytes / 4},
                                                  runtime::Tensor::Contents::unset);
                std::unique_lock lock(seen.mutex);
                if (value) seen.made.push_back(std::move(*value));
                if (open == &pool) ++seen.withPool;
                if (open == nullptr) ++seen.withNone;
                const bool onCaller = std::this_thread::get_id() == caller;
                if (!onCaller) ++seen.offCaller;
                seen.changed.notify_all();
                if (onCaller && workers)
                    seen.changed.wait_for(lock, std::chrono::seconds(60), [&] { return seen.offCaller > 0; });
            }
        };
        const runtime::kernels::KernelThreads threads(true);
        runtime::kernels::runParts(kRanges, kRanges, range);
    };
    Seen pooled;
    {
        const ValuePool::Open values(&pool);
        run(pooled, true);
        EXPECT_EQ(ValuePool::current(), &pool);
    }
    EXPECT_EQ(pooled.made.size(), static_cast<size_t>(kRanges));
    EXPECT_EQ(pooled.withPool, kRanges);
    if (workers) {
        EXPECT_GT(pooled.offCaller, 0);
    }
    // Every value held at once, each from the pool: it touched all of them.
    EXPECT_GE(pool->highWater(), kRanges * kBytes);
    Seen plain;
    run(plain, false);
    EXPECT_EQ(plain.withNone, kRanges);
}

// Recording a plan makes every value on its own: the process must not keep more than it held at once.
// Live need: the plan's arena, touched by the run along it, and the values held at once while recording,
// which the arena lays out (at least their peak). Every thread of the worker pool may take part: runs
// along a first shape's plan first grow each thread's kernel scratch and matrix-library buffers, until
// they stop growing, so that only the recording's own memory shows.
TEST_F(PlannedExecutorTest, RecordingAPlanHoldsNearWhatItsValuesNeedAndGivesItBack) {
    const auto path = plannedConvStackProgram().write(root_ / "ConvStack.mlmodelc", MilSpelling::v1_3);
    constexpr int64_t kFrames = 4096;
    constexpr double kSlack = 4 << 20;  // the arrays in and out, the sanitizer's shadow of what is touched
    constexpr double kSettled = 1 << 20;
    const auto outcome = testsupport::runInChild(
        [&] {
            PlannedFunction function(path);
            // Made before anything is measured.
            std::map<int64_t, std::map<std::string, MLFeatureValue>> given;
            for (int64_t frames : {kFrames - 1, kFrames})
                given[frames] = {
                    {"x", arrayValue(floats({1, 64, frames}, plannedRamp(static_cast<size_t>(64 * frames), 1)))}};
            const auto predict = [&](int64_t frames) {
                const auto y = function.run(given.at(frames), nullptr, MLComputeUnits::cpuOnly);
                return y.at("y").multiArrayValue()->count() == 4 * frames;
            };
            // Which thread runs which range varies: runs go on until three in a row grow by less than
            // a thread's buffers (the sanitizer keeps each run's freed arrays for a while).
            for (int run = 0, still = 0; still < 3; ++run) {
                if (run == 40) return 5;
                const double held = benchstatus::statusBytes("VmRSS");
                if (!predict(kFrames - 1)) return 1;
                still = benchstatus::statusBytes("VmRSS") - held > kSettled ? 0 : still + 1;
            }
            const double before = benchstatus::statusBytes("VmRSS");
            benchstatus::resetPeak();
            if (!predict(kFrames)) return 1;
            const double peak = benchstatus::statusBytes("VmHWM") - before;
            const double after = benchstatus::statusBytes("VmRSS") - before;
            const auto arena = static_cast<double>(function.plans().arenaBytes);
            std::fprintf(stderr, "arena %.0f, grown at the peak %.0f, kept %.0f\n", arena, peak, after);
            if (arena < 256.0 * kFrames) return 2;
            if (peak > 1.5 * 2 * arena + kSlack) return 3;
            return after > arena + kSlack ? 4 : 0;
        },
        testsupport::ChildLimits{std::size_t{8} << 20, int64_t{2} << 30, std::chrono::seconds(300)});
    EXPECT_TRUE(outcome.passed()) << outcome.describe();
}

}  // namespace
}  // namespace coreml::testing
