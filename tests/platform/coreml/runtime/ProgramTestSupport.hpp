#pragma once
// What every program test of the runtime opens with: the model fixtures and the names a test writes its
// programs with.
#include "tests/platform/coreml/ModelTestSupport.hpp"
#include "tools/programkit/ProgramBundleWriter.hpp"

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

}  // namespace coreml::testing
