#pragma once
// What every program test of the runtime opens with: the model fixtures and the names a test writes its
// programs with.
#include "tests/platform/coreml/ModelTestSupport.hpp"
#include "tools/programkit/ProgramBundleWriter.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace coreml::testing {

using programkit::arg;
using programkit::blockStatement;
using programkit::BundleDamage;
using programkit::constantStatement;
using programkit::literalArg;
using programkit::MilArgument;
using programkit::MilBlock;
using programkit::MilFunction;
using programkit::MilSpelling;
using programkit::MilStatement;
using programkit::MilType;
using programkit::multiStatement;
using programkit::opStatement;
using programkit::ProgramBundleWriter;
using programkit::scalarLiteral;
using programkit::tensorLiteral;
using programkit::tensorType;
using programkit::textLiteral;
using programkit::tupleArg;

// name = fill(shape = dims, value) of fp32: a value of the program's own of any size, made as it runs.
inline MilStatement fillStatement(const std::string& name, const std::vector<int64_t>& dims, double value) {
    const auto rank = static_cast<int64_t>(dims.size());
    return opStatement(
        name, tensorType("fp32", dims), "fill",
        {{"shape", literalArg(tensorLiteral("int32", {rank}, std::vector<double>(dims.begin(), dims.end())))},
         {"value", literalArg(scalarLiteral("fp32", value))}});
}

}  // namespace coreml::testing
