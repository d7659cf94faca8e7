/*
 * Writes a one-function program in which each output is a copied input, a constant or a fill of
 * zeros. Inputs are declared first, since a copy refers to its input by name. Each output then
 * gets a value by the first rule that fits (copy, zeros, fixed values) and a closing identity that
 * gives that value the output's name. Invalid outputs throw before the bundle is written.
 */
#include "tools/programkit/TrivialProgram.hpp"

#include "tools/programkit/ProgramBuilder.hpp"

#include <algorithm>
#include <functional>
#include <numeric>
#include <stdexcept>

namespace programkit {

namespace {

std::string trivialType(const std::string& dataType) { return dataType == "int32" ? "int32" : programType(dataType); }

}  // namespace

std::filesystem::path writeTrivialProgram(const std::filesystem::path& bundle,
                                          const std::vector<TrivialFeature>& inputs,
                                          const std::vector<TrivialOutput>& outputs) {
    ProgramBundleWriter writer;
    MilFunction& f = writer.function();
    std::mt19937 random(0);
    ProgramBuilder p(f, random, ProgramWeightPrecision::fp16, 32, false, "t_");
    for (const auto& input : inputs)
        f.parameters.push_back({input.name, tensorType(trivialType(input.dataType), input.shape)});
    for (const auto& output : outputs) {
        const auto& [name, shape, dataType] = output.feature;
        const std::string type = trivialType(dataType);
        std::string value;
        if (!output.copyOf.empty()) {
            // The identity below converts nothing, so the shape and the type name must match
            // exactly. A copy also takes precedence over any values given.
            const auto input = std::find_if(inputs.begin(), inputs.end(),
                                            [&](const TrivialFeature& in) { return in.name == output.copyOf; });
            if (input == inputs.end() || input->shape != shape || input->dataType != dataType)
                throw std::invalid_argument(name + " copies no input of its shape and type");
            value = output.copyOf;
        } else if (output.values.empty()) {
            std::vector<double> dims(shape.begin(), shape.end());
            value =
                p.op("zeros", shape, "fill", {{"shape", arg(p.ints(dims))}, {"value", arg(p.scalar(0, type))}}, type);
        } else {
            const auto count = std::accumulate(shape.begin(), shape.end(), int64_t{1}, std::multiplies<>());
            std::vector<double> values = output.values;
            if (static_cast<int64_t>(values.size()) > count)
                throw std::invalid_argument(name + " holds too many values");
            // Missing values become trailing zeros: shape [2, 3] with 4 values ends in two zeros.
            // Too many values have already been refused.
            values.resize(static_cast<size_t>(count), 0.0);
            value = p.constant("values", tensorLiteral(type, shape, std::move(values), count > 64));
        }
        // Inputs and constants have names of their own, so this statement is what defines the
        // output's name.
        f.statements.push_back(opStatement(name, tensorType(type, shape), "identity", {{"x", arg(value)}}));
        f.outputs.push_back(name);
    }
    return writer.write(bundle, MilSpelling::v1_3);
}

}  // namespace programkit
