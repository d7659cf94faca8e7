#pragma once
// Writes a Program as `model.mil` text in the 1.3 spelling (scalars as `int32(1)`), which
// parseProgram reads back into the same program: floats in C99 hexadecimal (exact), `inf` and
// `nan`, strings escaped, blocks as the parser reads them, opsets as their `ios` tags. Positions
// are not kept (the printed text has its own lines).
#include "platform/coreml/runtime/Program.hpp"

#include <string>

namespace coreml::runtime {

// Throws RuntimeFailure (generic) for what the text cannot spell: a name that is no identifier, a
// value of a kind that has no literal. Program and function attributes that cannot be spelled are
// left out (nothing depends on them).
std::string printProgram(const Program& program);

// A float as the program text spells it: C99 hexadecimal, exact ("0x1.8p+0", "-0x0p+0"), or "inf",
// "-inf", "nan", "-nan"; the same whatever the C locale.
std::string hexFloatText(double value);

}  // namespace coreml::runtime
