// cond and while_loop through whole bundles: which branch runs, scopes that end with their block,
// loops that count and loops whose variables grow, and the programs a hostile hub could serve
// (endless loops, blocks nested without end, blocks that do not fit their op).
#include "platform/coreml/MLModel.hpp"
#include "platform/coreml/runtime/Budget.hpp"
#include "platform/coreml/runtime/Description.hpp"
#include "platform/coreml/runtime/Failure.hpp"
#include "platform/coreml/runtime/Interpreter.hpp"
#include "platform/coreml/runtime/MemoryLimit.hpp"
#include "platform/coreml/runtime/Parser.hpp"
#include "tests/platform/coreml/runtime/CgroupRows.hpp"
#include "tests/platform/coreml/runtime/ProgramTestSupport.hpp"
#include "tests/support/Caught.hpp"
#include "tests/support/ChildProcess.hpp"
#include "tests/support/MemoryCgroup.hpp"
#include "tools/harness/AllocationCounter.hpp"
#include "tools/harness/TempFolder.hpp"
#include "tools/programkit/ScalingPrograms.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <map>
#include <optional>
#include <pthread.h>
#include <sched.h>
#include <stop_token>
#include <sys/resource.h>
#include <thread>
#include <time.h>
#include <unistd.h>

namespace coreml::testing {
namespace {

MilType flowScalar(const std::string& dtype) { return tensorType(dtype, {}); }

MilStatement flowWriteState(const std::string& data, const std::string& state) {
    MilStatement s;
    s.op = "write_state";
    s.arguments = {{"data", arg(data)}, {"input", arg(state)}};
    s.name = "write";
    return s;
}

std::shared_ptr<MLMultiArray> flowInt(double value) { return floats({1}, {value}, MLMultiArrayDataType::int32); }

// y, z = cond(n > 0) { 2x, 2x } { x - 1, x }: the true branch returns one value of its own twice
// (its 2 a weight of the weight file), the false one a name from outside it.
ProgramBundleWriter branchingProgram() {
    ProgramBundleWriter writer;
    auto& f = writer.function("main", "ios17");
    f.parameters = {{"n", flowScalar("int32")}, {"x", tensorType("fp32", {2})}};
    f.statements = {
        opStatement("positive", flowScalar("bool"), "greater",
                    {{"x", arg("n")}, {"y", literalArg(scalarLiteral("int32", 0))}}),
        blockStatement(
            {{"y", tensorType("fp32", {2})}, {"z", tensorType("fp32", {2})}}, "cond", {{"pred", arg("positive")}},
            {MilBlock{{},
                      {constantStatement("two", tensorLiteral("fp32", {2}, {2, 2}, true)),
                       opStatement("twice", tensorType("fp32", {2}), "mul", {{"x", arg("x")}, {"y", arg("two")}})},
                      {"twice", "twice"}},
             MilBlock{{},
                      {opStatement("less", tensorType("fp32", {2}), "sub",
                                   {{"x", arg("x")}, {"y", literalArg(scalarLiteral("fp32", 1))}})},
                      {"less", "x"}}}),
    };
    f.outputs = {"y", "z"};
    return writer;
}

// i, acc = 0, [1]; while i < n: i, acc = i + 1, 2·acc.
ProgramBundleWriter countingProgram() {
    ProgramBundleWriter writer;
    auto& f = writer.function("main", "ios17");
    f.parameters = {{"n", flowScalar("int32")}};
    const std::vector<std::pair<std::string, MilType>> variables = {{"i", flowScalar("int32")},
                                                                    {"acc", tensorType("fp32", {1})}};
    f.statements = {
        constantStatement("i0", scalarLiteral("int32", 0)),
        constantStatement("acc0", tensorLiteral("fp32", {1}, {1})),
        blockStatement({{"count", flowScalar("int32")}, {"product", tensorType("fp32", {1})}}, "while_loop",
                       {{"loop_vars", tupleArg({"i0", "acc0"})}},
                       {MilBlock{variables,
                                 {opStatement("more", flowScalar("bool"), "less", {{"x", arg("i")}, {"y", arg("n")}})},
                                 {"more"}},
                        MilBlock{variables,
                                 {opStatement("next", flowScalar("int32"), "add",
                                              {{"x", arg("i")}, {"y", literalArg(scalarLiteral("int32", 1))}}),
                                  opStatement("doubled", tensorType("fp32", {1}), "mul",
                                              {{"x", arg("acc")}, {"y", literalArg(scalarLiteral("fp32", 2))}})},
                                 {"next", "doubled"}}}),
    };
    f.statements.back().name = "loop";
    f.outputs = {"count", "product"};
    return writer;
}

// s = [[0]]; for i in 1 … n: s = concat(s, [[i]]) along its open second dimension. `bodyDims` is
// the type the body declares for s.
ProgramBundleWriter growingProgram(std::vector<int64_t> bodyDims = {1, -1}) {
    ProgramBundleWriter writer;
    auto& f = writer.function("main", "ios17");
    f.parameters = {{"n", flowScalar("int32")}};
    const std::vector<std::pair<std::string, MilType>> variables = {{"i", flowScalar("int32")},
                                                                    {"s", tensorType("fp32", bodyDims)}};
    f.statements = {
        constantStatement("i0", scalarLiteral("int32", 0)),
        constantStatement("s0", tensorLiteral("fp32", {1, 1}, {0})),
        constantStatement("toFloat", textLiteral("fp32")),
        blockStatement(
            {{"count", flowScalar("int32")}, {"grown", tensorType("fp32", {1, -1})}}, "while_loop",
            {{"loop_vars", tupleArg({"i0", "s0"})}},
            {MilBlock{variables,
                      {opStatement("more", flowScalar("bool"), "less", {{"x", arg("i")}, {"y", arg("n")}})},
                      {"more"}},
             MilBlock{variables,
                      {opStatement("next", flowScalar("int32"), "add",
                                   {{"x", arg("i")}, {"y", literalArg(scalarLiteral("int32", 1))}}),
                       opStatement("f", flowScalar("fp32"), "cast", {{"dtype", arg("toFloat")}, {"x", arg("next")}}),
                       opStatement("piece", tensorType("fp32", {1, 1}), "reshape",
                                   {{"shape", literalArg(tensorLiteral("int32", {2}, {1, 1}))}, {"x", arg("f")}}),
                       opStatement("longer", tensorType("fp32", {1, -1}), "concat",
                                   {{"axis", literalArg(scalarLiteral("int32", 1))},
                                    {"interleave", literalArg(scalarLiteral("bool", 0))},
                                    {"values", tupleArg({"s", "piece"})}})},
                      {"next", "longer"}}}),
    };
    f.statements.back().name = "grow";
    f.outputs = {"count", "grown"};
    return writer;
}

// `depth` conds, each block inside the one before; every level defines its own `a` = the outer
// `a` + 1, hiding it, and returns what the next level returns. The innermost returns its `a`.
MilBlock nestedLevel(int level, int depth) {
    MilBlock block;
    block.statements.push_back(opStatement("a", tensorType("fp32", {1}), "add",
                                           {{"x", arg("a")}, {"y", literalArg(scalarLiteral("fp32", 1))}}));
    block.statements.back().name = "add_" + std::to_string(level);
    if (level == depth) {
        block.outputs = {"a"};
        return block;
    }
    block.statements.push_back(blockStatement({{"r", tensorType("fp32", {1})}}, "cond", {{"pred", arg("yes")}},
                                              {nestedLevel(level + 1, depth), MilBlock{{}, {}, {"a"}}}));
    block.statements.back().name = "level_" + std::to_string(level + 1);
    block.outputs = {"r"};
    return block;
}

ProgramBundleWriter nestedProgram(int depth) {
    ProgramBundleWriter writer;
    auto& f = writer.function("main", "ios17");
    f.parameters = {{"x", tensorType("fp32", {1})}};
    f.statements = {
        constantStatement("yes", scalarLiteral("bool", 1)),
        opStatement("a", tensorType("fp32", {1}), "identity", {{"x", arg("x")}}),
        blockStatement({{"r", tensorType("fp32", {1})}}, "cond", {{"pred", arg("yes")}},
                       {nestedLevel(1, depth), MilBlock{{}, {}, {"a"}}}),
        // The outer `a` again, whatever the blocks defined: x + 1000.
        opStatement("outer", tensorType("fp32", {1}), "add",
                    {{"x", arg("a")}, {"y", literalArg(scalarLiteral("fp32", 1000))}}),
    };
    f.statements[2].name = "level_1";
    f.outputs = {"r", "outer"};
    return writer;
}

std::string spellingLabel(MilSpelling spelling) { return spelling == MilSpelling::v1_0 ? "10" : "13"; }

class ControlFlowTest : public CoreMLModelTest {};

TEST_F(ControlFlowTest, CondRunsTheBranchItsPredicateNames) {
    struct Case {
        double n;
        std::vector<double> y, z;
    };
    const std::vector<Case> cases = {
        {3, {3, -5}, {3, -5}},          // true: 2x, 2x
        {0, {0.5, -3.5}, {1.5, -2.5}},  // false: x - 1, x
        {-7, {0.5, -3.5}, {1.5, -2.5}},
    };
    for (MilSpelling spelling : {MilSpelling::v1_0, MilSpelling::v1_3}) {
        const auto model =
            MLModel::load(branchingProgram().write(root_ / ("Cond" + spellingLabel(spelling) + ".mlmodelc"), spelling));
        for (const auto& c : cases) {
            SCOPED_TRACE("n = " + std::to_string(c.n));
            const auto result = model->prediction(
                inputs({{"n", arrayValue(flowInt(c.n))}, {"x", arrayValue(floats({2}, {1.5, -2.5}))}}));
            EXPECT_EQ(valuesOf(*result->featureValue("y")->multiArrayValue()), c.y);
            EXPECT_EQ(valuesOf(*result->featureValue("z")->multiArrayValue()), c.z);
        }
    }
}

TEST_F(ControlFlowTest, WhileLoopCountsAndYieldsItsLastVariables) {
    const auto model = MLModel::load(countingProgram().write(root_ / "Count.mlmodelc", MilSpelling::v1_3));
    // n ≤ 0 never runs the body: the loop yields its initial variables.
    for (int n : {0, -3, 1, 7, 20}) {
        SCOPED_TRACE("n = " + std::to_string(n));
        const auto result = model->prediction(inputs({{"n", arrayValue(flowInt(n))}}));
        const int runs = std::max(n, 0);
        EXPECT_EQ(valuesOf(*result->featureValue("count")->multiArrayValue()),
                  (std::vector<double>{static_cast<double>(runs)}));
        EXPECT_EQ(valuesOf(*result->featureValue("product")->multiArrayValue()),
                  (std::vector<double>{std::ldexp(1.0, runs)}));
    }
}

// A body that writes a state on every iteration and returns a constant of its own besides its
// computed values: the constant is there again for every iteration, the state holds the last write.
TEST_F(ControlFlowTest, ABodyWritesStatesAndReturnsItsOwnConstants) {
    ProgramBundleWriter writer;
    auto& f = writer.function("main", "ios18");
    f.parameters = {{"n", flowScalar("int32")}, {"cache", MilType{"fp16", {1}, true}}};
    const std::vector<std::pair<std::string, MilType>> variables = {
        {"i", flowScalar("int32")}, {"acc", tensorType("fp32", {1})}, {"c", tensorType("fp32", {1})}};
    f.statements = {
        constantStatement("i0", scalarLiteral("int32", 0)),
        constantStatement("acc0", tensorLiteral("fp32", {1}, {1})),
        constantStatement("c0", tensorLiteral("fp32", {1}, {0})),
        blockStatement(
            {{"count", flowScalar("int32")},
             {"product", tensorType("fp32", {1})},
             {"constant", tensorType("fp32", {1})}},
            "while_loop", {{"loop_vars", tupleArg({"i0", "acc0", "c0"})}},
            {MilBlock{variables,
                      {opStatement("more", flowScalar("bool"), "less", {{"x", arg("i")}, {"y", arg("n")}})},
                      {"more"}},
             MilBlock{variables,
                      {opStatement("next", flowScalar("int32"), "add",
                                   {{"x", arg("i")}, {"y", literalArg(scalarLiteral("int32", 1))}}),
                       opStatement("doubled", tensorType("fp32", {1}), "mul",
                                   {{"x", arg("acc")}, {"y", literalArg(scalarLiteral("fp32", 2))}}),
                       opStatement("half", tensorType("fp16", {1}), "cast",
                                   {{"dtype", literalArg(textLiteral("fp16"))}, {"x", arg("doubled")}}),
                       flowWriteState("half", "cache"), constantStatement("own", tensorLiteral("fp32", {1}, {5}))},
                      {"next", "doubled", "own"}}}),
    };
    f.outputs = {"count", "product", "constant"};
    const auto model = MLModel::load(writer.write(root_ / "StatefulLoop.mlmodelc", MilSpelling::v1_3));
    for (int n : {0, 3}) {
        SCOPED_TRACE("n = " + std::to_string(n));
        const auto state = model->makeState();
        const auto result = model->prediction(inputs({{"n", arrayValue(flowInt(n))}}), *state);
        EXPECT_EQ(valuesOf(*result->featureValue("product")->multiArrayValue()),
                  (std::vector<double>{std::ldexp(1.0, n)}));
        EXPECT_EQ(valuesOf(*result->featureValue("constant")->multiArrayValue()),
                  (std::vector<double>{n > 0 ? 5.0 : 0.0}));
        state->withMultiArray("cache", [&](MLMultiArray& cache) {
            EXPECT_EQ(valuesOf(cache), (std::vector<double>{n > 0 ? std::ldexp(1.0, n) : 0.0}));
        });
    }
}

TEST_F(ControlFlowTest, LoopVariablesGrowWhereTheirTypeLeavesADimensionOpen) {
    for (MilSpelling spelling : {MilSpelling::v1_0, MilSpelling::v1_3}) {
        const auto model =
            MLModel::load(growingProgram().write(root_ / ("Grow" + spellingLabel(spelling) + ".mlmodelc"), spelling));
        for (int n : {0, 1, 5}) {
            SCOPED_TRACE("n = " + std::to_string(n));
            const auto result = model->prediction(inputs({{"n", arrayValue(flowInt(n))}}));
            const auto grown = result->featureValue("grown")->multiArrayValue();
            EXPECT_EQ(grown->shape(), (std::vector<int64_t>{1, n + 1}));
            std::vector<double> expected;
            for (int i = 0; i <= n; ++i) expected.push_back(i);
            EXPECT_EQ(valuesOf(*grown), expected);
        }
    }
}

TEST_F(ControlFlowTest, NestedBlocksHideOuterNamesOnlyUntilTheyEnd) {
    // Each level adds one to the `a` it sees; the function's own `a` is untouched after them. The
    // deepest nesting allowed runs as well as a shallow one.
    for (int depth : {1, 6, runtime::kMaxNesting}) {
        SCOPED_TRACE("depth " + std::to_string(depth));
        const auto model = MLModel::load(
            nestedProgram(depth).write(root_ / ("Nested" + std::to_string(depth) + ".mlmodelc"), MilSpelling::v1_3));
        const auto result = model->prediction(inputs({{"x", arrayValue(floats({1}, {0.5}))}}));
        EXPECT_EQ(valuesOf(*result->featureValue("r")->multiArrayValue()), (std::vector<double>{0.5 + depth}));
        EXPECT_EQ(valuesOf(*result->featureValue("outer")->multiArrayValue()), (std::vector<double>{1000.5}));
    }
}

TEST_F(ControlFlowTest, NamesDefinedInABlockAreUnknownAfterIt) {
    struct Case {
        const char* label;
        std::function<void(MilFunction&)> change;
        std::string fragment;
    };
    const std::vector<Case> cases = {
        {"used by a later statement",
         [](MilFunction& f) {
             f.statements.push_back(opStatement("late", tensorType("fp32", {2}), "identity", {{"x", arg("twice")}}));
             f.outputs = {"late"};
         },
         "used before its definition"},
        {"returned by the function",
         [](MilFunction& f) {
             f.outputs = {"y", "less"};
         },
         "not defined"},
        {"returned by the other branch",
         [](MilFunction& f) {
             f.statements[1].blocks[1].outputs = {"twice", "less"};
         },
         "not defined"},
    };
    int k = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        auto writer = branchingProgram();
        c.change(writer.functions[0]);
        const auto bundle = writer.write(root_ / ("Scope" + std::to_string(k++) + ".mlmodelc"), MilSpelling::v1_3);
        std::string message;
        EXPECT_EQ(errorKind([&] { MLModel::load(bundle); }, &message), MLModelError::Kind::generic);
        EXPECT_NE(message.find(bundle.string()), std::string::npos) << message;
        EXPECT_NE(message.find(c.fragment), std::string::npos) << message;
        EXPECT_NE(message.find("line"), std::string::npos) << message;
    }
}

// Each fails at load, naming the model, the op, its name and its line.
TEST_F(ControlFlowTest, BlocksThatDoNotFitTheirOpAreRefusedAtLoad) {
    struct Case {
        const char* label;
        std::function<void(ProgramBundleWriter&)> change;
        MLModelError::Kind kind;
        std::vector<std::string> fragments;
    };
    const auto branching = [](std::function<void(MilStatement&)> change) {
        return [change](ProgramBundleWriter& w) {
            w = branchingProgram();
            change(w.functions[0].statements[1]);
        };
    };
    const auto counting = [](std::function<void(MilStatement&)> change) {
        return [change](ProgramBundleWriter& w) {
            w = countingProgram();
            change(w.functions[0].statements[2]);
        };
    };
    const auto generic = MLModelError::Kind::generic;
    const std::vector<Case> cases = {
        {"a float predicate",
         [](ProgramBundleWriter& w) {
             w = branchingProgram();
             auto& f = w.functions[0];
             f.statements[0] =
                 opStatement("positive", flowScalar("fp32"), "identity", {{"x", literalArg(scalarLiteral("fp32", 1))}});
         },
         generic,
         {"`cond`", "\"y\"", "bool scalar", "fp32"}},
        {"a predicate of two bools",
         [](ProgramBundleWriter& w) {
             w = branchingProgram();
             w.functions[0].statements[0] = opStatement("positive", tensorType("bool", {2}), "greater",
                                                        {{"x", arg("x")}, {"y", literalArg(scalarLiteral("fp32", 0))}});
         },
         generic,
         {"`cond`", "bool scalar", "[2]"}},
        {"a branch returning one value too many",
         branching([](MilStatement& s) { s.blocks[0].outputs.push_back("x"); }),
         generic,
         {"`cond`", "true branch returns 3 values for 2"}},
        {"a branch returning one value too few",
         branching([](MilStatement& s) { s.blocks[1].outputs.pop_back(); }),
         generic,
         {"`cond`", "false branch returns 1 values for 2"}},
        {"a branch returning another element type",
         branching([](MilStatement& s) {
             s.blocks[1].statements.push_back(
                 opStatement("whole", tensorType("int32", {2}), "cast",
                             {{"dtype", literalArg(textLiteral("int32"))}, {"x", arg("x")}}));
             s.blocks[1].outputs[1] = "whole";
         }),
         generic,
         {"`cond`", "tensor<int32, [2]>"}},
        {"a branch returning another shape",
         branching([](MilStatement& s) { s.results[1].second = tensorType("fp32", {3}); }),
         generic,
         {"`cond`", "[3]"}},
        {"one block", branching([](MilStatement& s) { s.blocks.pop_back(); }), generic, {"`cond`", "1 blocks, not 2"}},
        {"a branch with parameters",
         branching([](MilStatement& s) {
             s.blocks[0].parameters = {{"p", tensorType("fp32", {2})}};
         }),
         generic,
         {"`cond`", "takes parameters"}},
        {"a body returning one value too few",
         counting([](MilStatement& s) { s.blocks[1].outputs.pop_back(); }),
         generic,
         {"`while_loop`", "\"loop\"", "returns 1 values for 2"}},
        {"a body returning another element type",
         counting([](MilStatement& s) {
             s.blocks[1].outputs = {"next", "next"};
         }),
         generic,
         {"`while_loop`", "the body's next loop variable 2"}},
        {"a body returning another fixed shape",
         counting([](MilStatement& s) {
             s.blocks[1].statements.push_back(constantStatement("pair", tensorLiteral("fp32", {2}, {1, 2})));
             s.blocks[1].outputs[1] = "pair";
         }),
         generic,
         {"`while_loop`", "tensor<fp32, [2]>"}},
        {"a condition returning an integer",
         counting([](MilStatement& s) { s.blocks[0].outputs = {"i"}; }),
         generic,
         {"`while_loop`", "one bool scalar"}},
        {"a condition returning two values",
         counting([](MilStatement& s) {
             s.blocks[0].outputs = {"more", "more"};
         }),
         generic,
         {"`while_loop`", "one bool scalar"}},
        {"a condition of one parameter for two variables",
         counting([](MilStatement& s) { s.blocks[0].parameters.pop_back(); }),
         generic,
         {"`while_loop`", "takes 1 parameters for 2"}},
        {"a block on an op that takes none",
         [](ProgramBundleWriter& w) {
             w = branchingProgram();
             auto& f = w.functions[0];
             f.statements.push_back(
                 blockStatement({{"r", tensorType("fp32", {2})}}, "relu", {{"x", arg("x")}}, {MilBlock{{}, {}, {}}}));
             f.statements.back().name = "blocked";
         },
         generic,
         {"`relu`", "\"blocked\"", "takes no blocks"}},
        {"a list op",
         [](ProgramBundleWriter& w) {
             w = branchingProgram();
             w.functions[0].statements.push_back(opStatement("l", tensorType("fp32", {2}), "make_list",
                                                             {{"init_length", literalArg(scalarLiteral("int32", 1))}}));
         },
         MLModelError::Kind::backendUnavailable,
         {"`make_list`", "\"l\""}},
        {"blocks nested one level too deep",
         [](ProgramBundleWriter& w) { w = nestedProgram(runtime::kMaxNesting + 1); },
         generic,
         {"`cond`", "\"level_" + std::to_string(runtime::kMaxNesting + 1) + "\"", "nest deeper than 64", "column"}},
    };
    int k = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        ProgramBundleWriter writer;
        c.change(writer);
        const auto bundle = writer.write(root_ / ("Misfit" + std::to_string(k++) + ".mlmodelc"), MilSpelling::v1_3);
        std::string message;
        EXPECT_EQ(errorKind([&] { MLModel::load(bundle); }, &message), c.kind);
        EXPECT_NE(message.find(bundle.string()), std::string::npos) << message;
        EXPECT_NE(message.find("line"), std::string::npos) << message;
        for (const auto& fragment : c.fragments)
            EXPECT_NE(message.find(fragment), std::string::npos) << message << " lacks " << fragment;
    }
}

// A loop of three bool variables whose body only rotates them and whose condition returns the
// first: started as (true, true, false) it runs two iterations, and no op.
MilStatement flowRotatingLoop(std::string name) {
    const std::vector<std::pair<std::string, MilType>> variables = {
        {"a", flowScalar("bool")}, {"b", flowScalar("bool")}, {"c", flowScalar("bool")}};
    MilStatement loop =
        blockStatement({{"r_a", flowScalar("bool")}, {"r_b", flowScalar("bool")}, {"r_c", flowScalar("bool")}},
                       "while_loop", {{"loop_vars", tupleArg({"yes", "yes", "no"})}},
                       {MilBlock{variables, {}, {"a"}}, MilBlock{variables, {}, {"b", "c", "a"}}});
    loop.name = std::move(name);
    return loop;
}

// A loop of one variable of type `variable` whose condition stays true and whose body `bodyOps`
// makes its next value `next` out of `x`; `before`, ahead of the loop, defines its first value `x0`.
ProgramBundleWriter flowEndlessLoop(const MilType& variable, std::vector<MilStatement> before,
                                    std::vector<MilStatement> bodyOps) {
    ProgramBundleWriter writer;
    auto& f = writer.function("main", "ios18");
    f.parameters = {{"n", flowScalar("int32")}};
    const std::vector<std::pair<std::string, MilType>> variables = {{"x", variable}};
    f.statements = std::move(before);
    f.statements.push_back(constantStatement("yes", scalarLiteral("bool", 1)));
    f.statements.push_back(
        blockStatement({{"last", variable}}, "while_loop", {{"loop_vars", tupleArg({"x0"})}},
                       {MilBlock{variables, {}, {"yes"}}, MilBlock{variables, std::move(bodyOps), {"next"}}}));
    f.outputs = {"last"};
    return writer;
}

MilStatement flowNamed(MilStatement statement, std::string name) {
    statement.name = std::move(name);
    return statement;
}

// Faults at a prediction fail it naming the op at fault, and leave the state as it was. Each runs
// in a child under limits: a budget that failed to hold would fill the machine or run for hours.
TEST_F(ControlFlowTest, FaultsWithinBlocksFailThePredictionAndLeaveTheState) {
    using namespace std::chrono_literals;
    struct Case {
        const char* label;
        ProgramBundleWriter writer;
        double n;
        std::vector<std::string> fragments;
        // Lowered so that the child reaches them in seconds; the runtime's own otherwise.
        MLModelConfiguration limits = {};
    };
    // Budgets low enough for the loops below to reach them within a second: 128 MiB of values at
    // once, 10^8 element operations.
    MLModelConfiguration lowLive;
    lowLive.maximumPredictionBytes = int64_t{128} << 20;
    MLModelConfiguration lowWork;
    lowWork.maximumElementOperations = 100'000'000;
    // A variable doubling in length on every iteration, 4 elements, 8, … until the budget refuses
    // the concat that would hold its old and new values beyond it (32 and 64 MiB at once pass).
    const ProgramBundleWriter doubling =
        flowEndlessLoop(tensorType("fp32", {-1}), {constantStatement("x0", tensorLiteral("fp32", {4}, {1, 2, 3, 4}))},
                        {flowNamed(opStatement("next", tensorType("fp32", {-1}), "concat",
                                               {{"axis", literalArg(scalarLiteral("int32", 0))},
                                                {"interleave", literalArg(scalarLiteral("bool", 0))},
                                                {"values", tupleArg({"x", "x"})}}),
                                   "double")});
    // A body of one product of [256, 256] matrices, 17 M element operations: a million iterations
    // (the loops' cap) would be hours of work.
    const auto fill = fillStatement;
    const auto square = tensorType("fp32", {256, 256});
    const ProgramBundleWriter working =
        flowEndlessLoop(square, {fill("w", {256, 256}, 1.0 / 256), fill("x0", {256, 256}, 1)},
                        {flowNamed(opStatement("next", square, "matmul", {{"x", arg("x")}, {"y", arg("w")}}), "work")});
    // A body reading 4 M elements an iteration to make one: its reads alone reach the budget.
    const auto single = tensorType("fp32", {1});
    const ProgramBundleWriter reading =
        flowEndlessLoop(single, {fill("big", {1 << 22}, 1), fill("x0", {1}, 0)},
                        {flowNamed(opStatement("next", single, "reduce_sum",
                                               {{"axes", literalArg(tensorLiteral("int32", {1}, {0}))},
                                                {"keep_dims", literalArg(scalarLiteral("bool", 1))},
                                                {"x", arg("big")}}),
                                   "read")});
    // A body of one convolution of a padded [1, 1, 1, 1] by a [1024, 1024] kernel: 2^30 outputs
    // (4 GiB, within the tensor caps) of 2^20 multiply-adds each, past the budget of the
    // constants before it runs or allocates its result.
    const auto plane = tensorType("fp32", {1, 1, -1, -1});
    const ProgramBundleWriter convolving = flowEndlessLoop(
        plane, {fill("w", {1, 1, 1024, 1024}, 1), fill("x0", {1, 1, 1, 1}, 1)},
        {flowNamed(opStatement("next", plane, "conv",
                               {{"pad", literalArg(tensorLiteral("int32", {4}, {16895, 16895, 16895, 16895}))},
                                {"pad_type", literalArg(textLiteral("custom"))},
                                {"weight", arg("w")},
                                {"x", arg("x")}}),
                   "huge")});
    // A condition that stays true: it returns a constant from outside, and the body its variables.
    ProgramBundleWriter endless;
    {
        auto& f = endless.function("main", "ios18");
        f.parameters = {{"n", flowScalar("int32")}};
        const std::vector<std::pair<std::string, MilType>> variables = {{"i", flowScalar("int32")}};
        f.statements = {constantStatement("yes", scalarLiteral("bool", 1)),
                        blockStatement({{"count", flowScalar("int32")}}, "while_loop", {{"loop_vars", tupleArg({"n"})}},
                                       {MilBlock{variables, {}, {"yes"}}, MilBlock{variables, {}, {"i"}}})};
        f.statements.back().name = "forever";
        f.outputs = {"count"};
    }
    // The same around a loop of two iterations: the loops count together, so the inner one is
    // the first past the cap (333,333 times 1 + 2 iterations, the outer's next, the inner's next).
    ProgramBundleWriter nestedEndless = endless;
    nestedEndless.functions[0].statements.insert(nestedEndless.functions[0].statements.begin(),
                                                 constantStatement("no", scalarLiteral("bool", 0)));
    nestedEndless.functions[0].statements.back().blocks[1].statements.push_back(flowRotatingLoop("inner"));
    // A branch whose open shape contradicts the op's fixed result.
    ProgramBundleWriter contradicting;
    {
        auto& f = contradicting.function("main", "ios18");
        f.parameters = {{"n", flowScalar("int32")}};
        f.statements = {
            constantStatement("pair", tensorLiteral("fp32", {2}, {1, 2})),
            opStatement("positive", flowScalar("bool"), "greater",
                        {{"x", arg("n")}, {"y", literalArg(scalarLiteral("int32", 0))}}),
            blockStatement({{"y", tensorType("fp32", {2})}}, "cond", {{"pred", arg("positive")}},
                           {MilBlock{{},
                                     {opStatement("four", tensorType("fp32", {-1}), "concat",
                                                  {{"axis", literalArg(scalarLiteral("int32", 0))},
                                                   {"interleave", literalArg(scalarLiteral("bool", 0))},
                                                   {"values", tupleArg({"pair", "pair"})}})},
                                     {"four"}},
                            MilBlock{{}, {}, {"pair"}}}),
        };
        f.statements.back().name = "choose";
        f.outputs = {"y"};
    }
    // Integer division by zero in the body of a loop.
    ProgramBundleWriter dividing = countingProgram();
    dividing.functions[0].statements[2].blocks[1].statements.push_back(opStatement(
        "quotient", flowScalar("int32"), "floor_div", {{"x", arg("i")}, {"y", literalArg(scalarLiteral("int32", 0))}}));
    dividing.functions[0].statements[2].blocks[1].outputs[0] = "quotient";
    const std::vector<Case> cases = {
        {"a condition that never turns false", endless, 3, {"`while_loop`", "\"forever\"", "1000000 iterations"}},
        {"a condition that never turns false around a loop",
         nestedEndless,
         3,
         {"`while_loop` \"inner\"", "1000000 iterations"}},
        {"a fixed dimension that would grow",
         growingProgram({1, 1}),
         2,
         {"`while_loop`", "\"grow\"", "\"s\"", "tensor<fp32, [1, 1]>", "[1, 2]"}},
        {"a branch contradicting the op's result", contradicting, 1, {"`cond`", "\"choose\"", "[4]"}},
        {"a failure inside the body", dividing, 2, {"`floor_div`", "\"quotient\""}},
        {"values that double until the budget", doubling, 0, {"`concat`", "\"double\"", "bytes at once"}, lowLive},
        {"a body of much work run until the budget",
         working,
         0,
         {"`matmul`", "\"work\"", "element operations"},
         lowWork},
        {"a body of many reads run until the budget",
         reading,
         0,
         {"`reduce_sum`", "\"read\"", "element operations"},
         lowWork},
        {"one op of more work than the budget", convolving, 0, {"`conv`", "\"huge\"", "element operations"}},
    };
    int k = 0;
    for (auto c : cases) {
        SCOPED_TRACE(c.label);
        auto& f = c.writer.functions[0];
        f.opset = "ios18";
        f.parameters.emplace_back("cache", MilType{"fp16", {2}, true});
        f.statements.insert(f.statements.begin(), {constantStatement("fresh", tensorLiteral("fp16", {2}, {7, 8})),
                                                   flowWriteState("fresh", "cache")});
        const auto bundle = c.writer.write(root_ / ("Fault" + std::to_string(k++) + ".mlmodelc"), MilSpelling::v1_3);
        std::vector<std::string> fragments = c.fragments;
        // The budget's refusals and the runtime's caps tell a limit of the process apart from a broken
        // program.
        const bool overBudget = std::any_of(fragments.begin(), fragments.end(), [](const std::string& fragment) {
            return fragment == "bytes at once" || fragment == "element operations" || fragment == "1000000 iterations";
        });
        const auto kind = overBudget ? MLModelError::Kind::resourceLimit : MLModelError::Kind::generic;
        fragments.insert(fragments.end(), {bundle.string(), "line"});
        const auto outcome = testsupport::runInChild(
            [&] {
                const auto model = MLModel::load(bundle, c.limits);
                const auto state = model->makeState();
                const auto error = testsupport::caught<MLModelError>([&] {
                    model->prediction(inputs({{"n", arrayValue(flowInt(c.n))}}), *state);
                });
                if (!error || error->kind() != kind) return 1;
                const std::string message = error->what();
                for (const auto& fragment : fragments) {
                    if (message.find(fragment) == std::string::npos) {
                        std::fprintf(stderr, "%s\nlacks %s\n", message.c_str(), fragment.c_str());
                        return 2;
                    }
                }
                std::vector<double> held;
                state->withMultiArray("cache", [&](MLMultiArray& cache) { held = valuesOf(cache); });
                return held == std::vector<double>{0, 0} ? 0 : 3;
            },
            // A lowered budget of values is held to twice itself. The other rows allocate little but
            // often, which the address sanitizer's quarantine of freed memory can make 400 MB.
            {.residentGrowthBytes =
                 c.limits.maximumPredictionBytes ? 2 * *c.limits.maximumPredictionBytes : int64_t{1} << 30,
             .timeout = 120s});
        EXPECT_TRUE(outcome.passed()) << outcome.describe();
    }
}

// What a prediction holds is given back as its values go, whether it succeeds or fails. Under a
// budget of 1.5 MiB a loop doubling [4] fifteen times (its last two values, 256 and 512 KiB, alive
// together, then its result and the result's copy for the caller) runs again and again; a sixteenth
// doubling (512 KiB and 1 MiB at once) is refused, and the next prediction runs as the first did.
TEST_F(ControlFlowTest, PredictionsGiveBackTheBytesTheyHeld) {
    MLModelConfiguration limited;
    limited.maximumPredictionBytes = int64_t{3} << 19;
    ProgramBundleWriter writer;
    auto& f = writer.function("main", "ios17");
    f.parameters = {{"n", flowScalar("int32")}};
    const auto open = tensorType("fp32", {-1});
    const std::vector<std::pair<std::string, MilType>> variables = {{"i", flowScalar("int32")}, {"x", open}};
    f.statements = {
        constantStatement("i0", scalarLiteral("int32", 0)),
        constantStatement("x0", tensorLiteral("fp32", {4}, {1, 2, 3, 4})),
        blockStatement({{"count", flowScalar("int32")}, {"grown", open}}, "while_loop",
                       {{"loop_vars", tupleArg({"i0", "x0"})}},
                       {MilBlock{variables,
                                 {opStatement("more", flowScalar("bool"), "less", {{"x", arg("i")}, {"y", arg("n")}})},
                                 {"more"}},
                        MilBlock{variables,
                                 {opStatement("next", flowScalar("int32"), "add",
                                              {{"x", arg("i")}, {"y", literalArg(scalarLiteral("int32", 1))}}),
                                  opStatement("doubled", open, "concat",
                                              {{"axis", literalArg(scalarLiteral("int32", 0))},
                                               {"interleave", literalArg(scalarLiteral("bool", 0))},
                                               {"values", tupleArg({"x", "x"})}})},
                                 {"next", "doubled"}}}),
    };
    f.outputs = {"count", "grown"};
    const auto model = MLModel::load(writer.write(root_ / "Doubling.mlmodelc", MilSpelling::v1_3), limited);
    for (int n : {15, 15, 15, 16, 15}) {
        SCOPED_TRACE("n = " + std::to_string(n));
        std::shared_ptr<MLFeatureProvider> result;
        const auto error = testsupport::caught<MLModelError>([&] {
            result = model->prediction(inputs({{"n", arrayValue(flowInt(n))}}));
        });
        if (n == 16) {
            ASSERT_TRUE(error);
            EXPECT_NE(std::string(error->what()).find("bytes at once"), std::string::npos) << error->what();
        } else {
            ASSERT_FALSE(error) << error->what();
            EXPECT_EQ(result->featureValue("grown")->multiArrayValue()->shape(), (std::vector<int64_t>{4 << 15}));
        }
    }
}

// The doubling loop of the budget's rows: a variable of [4], [8], … until the live bytes refuse it.
ProgramBundleWriter flowDoublingForever() {
    return flowEndlessLoop(tensorType("fp32", {-1}),
                           {constantStatement("x0", tensorLiteral("fp32", {4}, {1, 2, 3, 4}))},
                           {flowNamed(opStatement("next", tensorType("fp32", {-1}), "concat",
                                                  {{"axis", literalArg(scalarLiteral("int32", 0))},
                                                   {"interleave", literalArg(scalarLiteral("bool", 0))},
                                                   {"values", tupleArg({"x", "x"})}}),
                                      "double")});
}

// A loop whose body multiplies [256, 256] matrices for ever (17 M element operations an iteration,
// hours until the iteration cap), writing a state first.
ProgramBundleWriter flowWorkingForever() {
    const auto fill = [](const std::string& name, double value) {
        return opStatement(name, tensorType("fp32", {256, 256}), "fill",
                           {{"shape", literalArg(tensorLiteral("int32", {2}, {256, 256}))},
                            {"value", literalArg(scalarLiteral("fp32", value))}});
    };
    const auto square = tensorType("fp32", {256, 256});
    ProgramBundleWriter writer =
        flowEndlessLoop(square, {fill("w", 1.0 / 256), fill("x0", 1)},
                        {flowNamed(opStatement("next", square, "matmul", {{"x", arg("x")}, {"y", arg("w")}}), "work")});
    auto& f = writer.functions[0];
    f.parameters.emplace_back("cache", MilType{"fp16", {2}, true});
    f.statements.insert(f.statements.begin(), {constantStatement("fresh", tensorLiteral("fp16", {2}, {7, 8})),
                                               flowWriteState("fresh", "cache")});
    return writer;
}

// What the process may use, read as a prediction starts, bounds its values: in a cgroup of 1.5 GiB
// already holding all but 200 MiB beside its reserve, the doubling loop is refused at 200 MiB instead
// of growing until the kernel ends the process. (It reads stand-in copies of the cgroup's files, so
// that it runs where no memory cgroup can be made; the real ones are MemoryCgroupSweepTests'.)
TEST_F(ControlFlowTest, PredictionsHoldNoMoreThanTheProcessMayUse) {
    using namespace std::chrono_literals;
    const harness::TempFolder files("cgroup");
    files.write("proc/self/cgroup", "0::/session\n");
    files.write("sys/fs/cgroup/session/memory.max", "1610612736\n");
    // All but 200 MiB beside the cgroup's reserve.
    files.write("sys/fs/cgroup/session/memory.current",
                std::to_string(1610612736 - (int64_t{200} << 20) - runtime::cgroupReserveBytes(1610612736)) + "\n");
    files.write("proc/meminfo", "MemAvailable:   16777216 kB\n");
    const auto bundle = flowDoublingForever().write(root_ / "Doubling.mlmodelc", MilSpelling::v1_3);
    const auto outcome = testsupport::runInChild(
        [&] {
            runtime::installMemoryReading([&] { return runtime::readUsableMemoryBytes(files.path()); });
            const auto model = MLModel::load(bundle);
            const auto error = testsupport::caught<MLModelError>([&] {
                model->prediction(inputs({{"n", arrayValue(flowInt(0))}}));
            });
            if (!error) return 1;
            const std::string message = error->what();
            const bool named = message.find("`concat` \"double\"") != std::string::npos &&
                               message.find("beyond the limit of " + std::to_string(int64_t{200} << 20) + " bytes") !=
                                   std::string::npos;
            if (!named) std::fprintf(stderr, "%s\n", message.c_str());
            return named ? 0 : 2;
        },
        {.residentGrowthBytes = int64_t{400} << 20, .timeout = 120s});
    EXPECT_TRUE(outcome.passed()) << outcome.describe();
}

// Inside a real memory cgroup of 420 MiB, as a container user runs it, the doubling loop ends in a
// model error telling a limit of this process, not in the kernel's kill: the recording's pool gives
// the pages of each smaller form back as the loop lets it go, so resident memory follows the values
// the budget charges (384 MiB at most here) instead of twice them. A sanitized build also holds the
// sanitizer's shadow, an eighth of every page the pool made usable, which no account sees: there the
// cgroup is 512 MiB, still below the 600 MiB the pool's kept pages and their shadow would take.
#if defined(__SANITIZE_ADDRESS__)
constexpr int64_t kDoublingCgroupBytes = int64_t{512} << 20;
#else
constexpr int64_t kDoublingCgroupBytes = int64_t{420} << 20;
#endif
TEST_F(ControlFlowTest, TheDoublingLoopEndsInAModelErrorInsideAMemoryCgroup) {
    using namespace std::chrono_literals;
    std::string why;
    const auto cgroup = testsupport::MemoryCgroup::make(kDoublingCgroupBytes, why);
    if (!cgroup) GTEST_SKIP() << "no memory cgroup can be made here: " << why;
    const auto bundle = flowDoublingForever().write(root_ / "Doubling.mlmodelc", MilSpelling::v1_3);
    const auto outcome = testsupport::runInChild(
        [&] {
            if (!enterCgroupAndSeeIt(*cgroup)) return 3;
            const auto model = MLModel::load(bundle);
            const auto error = testsupport::caught<MLModelError>([&] {
                model->prediction(inputs({{"n", arrayValue(flowInt(0))}}));
            });
            if (!error) return 1;
            if (error->kind() != MLModelError::Kind::resourceLimit ||
                std::string(error->what()).find("`concat` \"double\"") == std::string::npos) {
                std::fprintf(stderr, "%s\n", error->what());
                return 2;
            }
            return 0;
        },
        {.timeout = 120s});
    EXPECT_TRUE(outcome.passed()) << outcome.describe() << "\n" << cgroup->describe();
}

// A model's own cap on element operations ends a loop of much work in a fraction of a second,
// where the runtime's cap would let it run for hours; a cap of nothing is no configuration.
TEST_F(ControlFlowTest, AModelsConfigurationCapsTheWorkOfAPrediction) {
    using namespace std::chrono_literals;
    const auto bundle = flowWorkingForever().write(root_ / "Working.mlmodelc", MilSpelling::v1_3);
    const auto outcome = testsupport::runInChild(
        [&] {
            MLModelConfiguration configuration;
            configuration.maximumElementOperations = 100'000'000;
            const auto model = MLModel::load(bundle, configuration);
            const auto state = model->makeState();
            const auto error = testsupport::caught<MLModelError>([&] {
                model->prediction(inputs({{"n", arrayValue(flowInt(0))}}), *state);
            });
            if (!error || error->kind() != MLModelError::Kind::resourceLimit) return 1;
            if (std::string(error->what()).find("100000000 element operations") == std::string::npos) {
                std::fprintf(stderr, "%s\n", error->what());
                return 2;
            }
            std::vector<double> held;
            state->withMultiArray("cache", [&](MLMultiArray& cache) { held = valuesOf(cache); });
            return held == std::vector<double>{0, 0} ? 0 : 3;
        },
        {.timeout = 120s});
    EXPECT_TRUE(outcome.passed()) << outcome.describe();
    for (int64_t none : {0, -5}) {
        MLModelConfiguration configuration;
        configuration.maximumElementOperations = none;
        EXPECT_EQ(testsupport::caught<MLModelError>([&] { MLModel::load(bundle, configuration); })->kind(),
                  MLModelError::Kind::parameters);
    }
}

// The CPU time the thread has used.
std::chrono::nanoseconds flowThreadTime(std::thread& thread) {
    clockid_t clock;
    timespec now{};
    if (::pthread_getcpuclockid(thread.native_handle(), &clock) != 0 || ::clock_gettime(clock, &now) != 0) return {};
    return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

// A stop asked while a prediction runs ends it at its next op: the loop that would run for hours
// returns (the child's deadline would end it otherwise), as a cancellation, its state untouched.
// A stop asked before a prediction ends it before anything runs, and the model serves the next.
TEST_F(ControlFlowTest, AStopEndsARunningPredictionAtItsNextOp) {
    using namespace std::chrono_literals;
    const auto bundle = flowWorkingForever().write(root_ / "Stopped.mlmodelc", MilSpelling::v1_3);
    const auto outcome = testsupport::runInChild(
        [&] {
            const auto model = MLModel::load(bundle);
            const auto state = model->makeState();
            std::stop_source stop;
            MLPredictionOptions options;
            options.stop = stop.get_token();
            std::atomic<bool> calling{false};
            std::optional<MLModelError> error;
            std::thread predicting([&] {
                calling = true;
                error = testsupport::caught<MLModelError>([&] {
                    model->prediction(inputs({{"n", arrayValue(flowInt(0))}}), *state, options);
                });
            });
            // Under way: the thread has called and spent a quarter of a second of its own time in
            // the loop (the load came before; it would spend hours there).
            const auto deadline = std::chrono::steady_clock::now() + 60s;
            while ((!calling || flowThreadTime(predicting) < 250ms) && std::chrono::steady_clock::now() < deadline)
                std::this_thread::yield();
            stop.request_stop();
            predicting.join();
            if (!error || error->kind() != MLModelError::Kind::predictionCancelled) return 1;
            if (std::string(error->what()).find("`") == std::string::npos) return 2;  // it names the op it ended at
            std::vector<double> held;
            state->withMultiArray("cache", [&](MLMultiArray& cache) { held = valuesOf(cache); });
            return held == std::vector<double>{0, 0} ? 0 : 3;
        },
        {.timeout = 120s});
    EXPECT_TRUE(outcome.passed()) << outcome.describe();

    const auto model = MLModel::load(countingProgram().write(root_ / "Counting.mlmodelc", MilSpelling::v1_3));
    std::stop_source stop;
    stop.request_stop();
    MLPredictionOptions options;
    options.stop = stop.get_token();
    const auto refused = testsupport::caught<MLModelError>([&] {
        model->prediction(inputs({{"n", arrayValue(flowInt(3))}}), options);
    });
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->kind(), MLModelError::Kind::predictionCancelled);
    const auto result = model->prediction(inputs({{"n", arrayValue(flowInt(3))}}));
    EXPECT_EQ(valuesOf(*result->featureValue("product")->multiArrayValue()), (std::vector<double>{8}));
}

// y = ((x·x)²)² as three products of [n, n] floats, named first, second and third: a straight chain
// of large ops, as a vocoder's is, with no loop whose iterations look at a stop.
ProgramBundleWriter flowProductChain(int64_t n) {
    ProgramBundleWriter writer;
    auto& f = writer.function("main", "ios17");
    const MilType square = tensorType("fp32", {n, n});
    f.parameters = {{"x", square}};
    const auto product = [&](const std::string& name, const std::string& of) {
        return opStatement(name, square, "matmul",
                           {{"transpose_x", literalArg(scalarLiteral("bool", 0))},
                            {"transpose_y", literalArg(scalarLiteral("bool", 0))},
                            {"x", arg(of)},
                            {"y", arg(of)}});
    };
    f.statements = {product("first", "x"), product("second", "first"), product("third", "second")};
    f.outputs = {"third"};
    return writer;
}

// Held to one CPU, predicts along the chain at `bundle` on a thread of its own and asks its stop once
// that thread has spent 50 ms of its own time: 0 when the prediction ends cancelled naming the second
// product; else 1 (it ran to its end), 2 (another failure) or 3 (it names another op).
int stopDuringTheFirstProduct(const std::filesystem::path& bundle, int64_t n) {
    using namespace std::chrono_literals;
    cpu_set_t all;
    CPU_ZERO(&all);
    if (sched_getaffinity(0, sizeof all, &all) != 0) return 10;
    int first = 0;
    while (!CPU_ISSET(first, &all)) ++first;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    // The predicting thread and the pool inherit the one CPU; this thread then watches from all of them.
    if (sched_setaffinity(0, sizeof one, &one) != 0) return 11;
    const auto model = MLModel::load(bundle);
    const auto x = MLMultiArray::make({n, n}, MLMultiArrayDataType::float32);
    std::fill_n(x->dataAs<float>(), x->count(), 1.0f);
    std::stop_source stop;
    MLPredictionOptions options;
    options.stop = stop.get_token();
    std::atomic<bool> calling{false};
    std::optional<MLModelError> error;
    std::thread predicting([&] {
        // At the lowest priority: on a busy machine the watching thread then runs before this one gets
        // far, and the stop comes early in the first product.
        ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 19);
        calling = true;
        error = testsupport::caught<MLModelError>([&] { model->prediction(inputs({{"x", arrayValue(x)}}), options); });
    });
    sched_setaffinity(0, sizeof all, &all);
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while ((!calling || flowThreadTime(predicting) < 50ms) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    stop.request_stop();
    predicting.join();
    if (!error) return 1;
    std::fprintf(stderr, "%s\n", error->what());
    if (error->kind() != MLModelError::Kind::predictionCancelled) return 2;
    return std::string(error->what()).find("\"second\"") != std::string::npos ? 0 : 3;
}

// On one CPU a product runs as one piece on the predicting thread, where nothing looks at the stop
// inside it: a stop asked during the first product ends the prediction before the second. 50 ms of
// the predicting thread's own time are inside the first product (8.6e9 multiply-adds at n = 2048: a
// tenth of a second on a fast CPU, seconds in a sanitized build) whatever else the machine runs. The
// CPU count is read once per process: the row runs in a process of its own, started afresh.
TEST_F(ControlFlowTest, AStopDuringAProductOnOneCpuEndsTheChainBeforeTheNextProduct) {
    constexpr int64_t kChainSize = 2048;
    const auto bundle = flowProductChain(kChainSize).write(root_ / "Chain.mlmodelc", MilSpelling::v1_3);
    const auto style = GTEST_FLAG_GET(death_test_style);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::_Exit(stopDuringTheFirstProduct(bundle, kChainSize)), ::testing::ExitedWithCode(0), "");
    GTEST_FLAG_SET(death_test_style, style);
}

// Minor page faults of the whole process so far (its idle threads fault nothing).
int64_t processPageFaults() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_minflt;
}

// A loop body's values are no plan's places, yet an iteration must not pay for them anew (pages given
// back, faulted in and cleared at every iteration): the pages a call faults in do not grow with the
// iterations, on the recording call as along the plan. Per body of 64 KiB, 1 MiB and 8 MiB, calls of 16
// and of 128 iterations: the longer call's faults are within four bodies' pages of the shorter's,
// where pages given back at each iteration would add 112 bodies' worth. A later call also asks the heap
// (on this thread, its output among it) for fewer bytes than four of the loop's values.
TEST_F(ControlFlowTest, ALoopsIterationsFaultInNoPagesOfTheirOwn) {
    constexpr int64_t kPage = 4096;
    for (const int64_t count : {int64_t{16} << 10, int64_t{256} << 10, int64_t{2} << 20}) {
        const int64_t bodyPages = count * 4 / kPage;
        const auto x = MLMultiArray::make({count}, MLMultiArrayDataType::float32);
        std::fill_n(x->dataAs<float>(), count, 0.75f);
        // Per number of iterations: the faults of the first call (recording) and of a later one.
        std::map<int, std::pair<int64_t, int64_t>> faults;
        for (const int iterations : {16, 128}) {
            SCOPED_TRACE(std::string("[")
                             .append(std::to_string(count))
                             .append("] floats, ")
                             .append(std::to_string(iterations))
                             .append(" iterations"));
            const auto model = MLModel::load(
                programkit::scalingLoopProgram(count, iterations, 1.0)
                    .write(root_ / ("Scaling" + std::to_string(count) + "x" + std::to_string(iterations) + ".mlmodelc"),
                           MilSpelling::v1_3));
            const auto call = [&] {
                const int64_t before = processPageFaults();
                const auto result = model->prediction(inputs({{"x", arrayValue(x)}}));
                const int64_t faulted = processPageFaults() - before;
                const auto scaled = result->featureValue("scaled")->multiArrayValue();
                EXPECT_EQ(result->featureValue("count")->multiArrayValue()->valueAt(0), iterations);
                EXPECT_TRUE(scaled->valueAt(0) == 0.75 && scaled->valueAt(count - 1) == 0.75);
                return faulted;
            };
            const int64_t first = call();
            const uint64_t heapBefore = harness::heapBytesOnThisThread();
            const int64_t later = call();
            EXPECT_LT(harness::heapBytesOnThisThread() - heapBefore, uint64_t{4} * count * sizeof(float));
            faults[iterations] = {first, later};
        }
        const auto [shortFirst, shortLater] = faults[16];
        const auto [longFirst, longLater] = faults[128];
        EXPECT_LE(longFirst - shortFirst, 4 * bodyPages) << "recording, [" << count << "] floats: " << shortFirst
                                                         << " faults in 16 iterations, " << longFirst << " in 128";
        EXPECT_LE(longLater - shortLater, 4 * bodyPages) << "along the plan, [" << count << "] floats: " << shortLater
                                                         << " faults in 16 iterations, " << longLater << " in 128";
    }
}

// A program that does not come from text (nothing but the interpreter bounds its blocks then) is
// refused at the same depth.
runtime::Operation flowNestedCond(int level, int depth) {
    using namespace runtime;
    Operation op;
    op.type = "cond";
    op.name = "level_" + std::to_string(level);
    op.at.line = level + 1;
    Binding predicate;
    predicate.name = "yes";
    op.arguments = {Argument{"pred", {predicate}, false}};
    op.results = {NamedType{"r", ValueType::tensor(ElementType::fp32, {1}), {}}};
    Block taken;
    if (level < depth) {
        taken.operations.push_back(flowNestedCond(level + 1, depth));
        taken.outputs = {"r"};
    } else {
        taken.outputs = {"x"};
    }
    Block other;
    other.outputs = {"x"};
    op.blocks = {std::move(taken), std::move(other)};
    return op;
}

TEST_F(ControlFlowTest, TheInterpreterBoundsTheNestingOfProgramsItIsGiven) {
    using namespace runtime;
    for (int depth : {kMaxNesting, kMaxNesting + 1}) {
        SCOPED_TRACE("depth " + std::to_string(depth));
        auto program = std::make_shared<Program>();
        Function f;
        f.name = "main";
        f.opset = 17;
        f.parameters = {NamedType{"x", ValueType::tensor(ElementType::fp32, {1}), {}}};
        Operation yes;
        yes.type = "const";
        yes.results = {NamedType{"yes", ValueType::scalar(ElementType::boolean), {}}};
        Tensor truth = Tensor::make(ElementType::boolean, {});
        truth.b8()[0] = 1;
        yes.attributes["val"] = Value(std::move(truth));
        f.body.operations = {std::move(yes), flowNestedCond(1, depth)};
        f.body.outputs = {"r"};
        program->functions.push_back(std::move(f));
        const Function& function = program->functions[0];
        const auto make = [&] {
            makeInterpreter(program, function, describeFunction(function, nullptr),
                            std::make_shared<WeightFiles>(root_), "model");
        };
        if (depth <= kMaxNesting) {
            EXPECT_NO_THROW(make());
            continue;
        }
        try {
            make();
            ADD_FAILURE() << "made";
        } catch (const RuntimeFailure& e) {
            const std::string message = e.what();
            EXPECT_NE(message.find("`cond` \"level_" + std::to_string(depth) + "\" at line"), std::string::npos)
                << message;
            EXPECT_NE(message.find("nest deeper than 64"), std::string::npos) << message;
        }
    }
}

}  // namespace
}  // namespace coreml::testing
