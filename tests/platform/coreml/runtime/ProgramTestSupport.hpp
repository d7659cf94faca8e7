#pragma once
// What every program test of the runtime opens with: the model fixtures and the names a test writes its
// programs with.
#include "tests/platform/coreml/ModelTestSupport.hpp"
#include "tools/programkit/ProgramBundleWriter.hpp"

namespace coreml::testing {

using testsupport::arg;
using testsupport::blockStatement;
using testsupport::BundleDamage;
using testsupport::constantStatement;
using testsupport::literalArg;
using testsupport::MilArgument;
using testsupport::MilBlock;
using testsupport::MilFunction;
using testsupport::MilSpelling;
using testsupport::MilStatement;
using testsupport::MilType;
using testsupport::multiStatement;
using testsupport::opStatement;
using testsupport::ProgramBundleWriter;
using testsupport::scalarLiteral;
using testsupport::tensorLiteral;
using testsupport::tensorType;
using testsupport::textLiteral;
using testsupport::tupleArg;

}  // namespace coreml::testing
