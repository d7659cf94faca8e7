/*
 * Builds two programs around the same op, an fp32 row multiplied by a constant: once as the body
 * of a while_loop, once alone. Row type, factor and op match in both, so what sets them apart is
 * the loop and its counter.
 */
#include "tools/programkit/ScalingPrograms.hpp"

#include <string>
#include <utility>
#include <vector>

namespace programkit {

ProgramBundleWriter scalingLoopProgram(int64_t count, int iterations, double factor) {
    ProgramBundleWriter writer;
    auto& f = writer.function("main", "ios17");
    const MilType row = tensorType("fp32", {count});
    const MilType counter = tensorType("int32", {});
    f.parameters = {{"x", row}};
    // Both blocks take these inputs in the order of loop_vars, and the body returns its results in
    // that order too. Three iterations with factor 0.5 give count 3 and 0.125·x; zero iterations
    // give x unchanged.
    const std::vector<std::pair<std::string, MilType>> variables = {{"i", counter}, {"v", row}};
    f.statements = {
        constantStatement("i0", scalarLiteral("int32", 0)),
        blockStatement(
            {{"count", counter}, {"scaled", row}}, "while_loop", {{"loop_vars", tupleArg({"i0", "x"})}},
            {MilBlock{variables,
                      {opStatement("more", tensorType("bool", {}), "less",
                                   {{"x", arg("i")}, {"y", literalArg(scalarLiteral("int32", iterations))}})},
                      {"more"}},
             MilBlock{
                 variables,
                 {opStatement("next", counter, "add", {{"x", arg("i")}, {"y", literalArg(scalarLiteral("int32", 1))}}),
                  opStatement("product", row, "mul",
                              {{"x", arg("v")}, {"y", literalArg(scalarLiteral("fp32", factor))}})},
                 {"next", "product"}}}),
    };
    // The name is set by position, so the loop has to stay the last statement.
    f.statements.back().name = "loop";
    f.outputs = {"count", "scaled"};
    return writer;
}

ProgramBundleWriter scalingProgram(int64_t count, double factor) {
    ProgramBundleWriter writer;
    auto& f = writer.function("main", "ios17");
    const MilType row = tensorType("fp32", {count});
    f.parameters = {{"x", row}};
    f.statements = {
        opStatement("scaled", row, "mul", {{"x", arg("x")}, {"y", literalArg(scalarLiteral("fp32", factor))}})};
    f.outputs = {"scaled"};
    return writer;
}

}  // namespace programkit
