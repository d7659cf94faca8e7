#pragma once
// Reads the text of `model.mil` into a Program: both scalar spellings (`tensor<int32, []>(1)` and
// `int32(1)`), C99 hexadecimal floats, `inf` and `nan`, typed and `BLOBFILE` literals,
// dictionaries, tuple and literal arguments, several or no results, program and function
// attributes (their tensors may leave dimensions open, taken from the brackets; a value that
// cannot be read is kept aside with why), `//` comments, both opset spellings and the blocks of
// control-flow ops. Names are resolved as it reads: a name used before its definition, defined
// twice in one scope or returned without existing is an error, so that no cycle can exist.
#include "platform/coreml/runtime/Program.hpp"

#include <cstddef>
#include <string>
#include <string_view>

namespace coreml::runtime {

// Caps on what a program may hold (beyond them parsing fails, generic).
constexpr size_t kMaxProgramBytes = size_t{64} << 20;
constexpr int kMaxNesting = 64;               // of types, literals and tuples; of blocks, counted apart
constexpr size_t kMaxOperations = 1'000'000;  // statements of a program, blocks included
// Elements of one tensor of open dimensions in a program or function attribute (lists of shapes).
constexpr size_t kMaxOpenLiteralElements = 65536;

// Throws RuntimeFailure: generic for a malformed text, backendUnavailable for a valid construct
// this runtime does not implement (an element type, a program version, an opset, a variadic
// rank). Messages name the line and column and, within a statement, the op's type and `name`.
Program parseProgram(std::string_view text);

// The opset number of an opset tag (`ios17`, `CoreML7`), or 0 for an unknown tag.
int opsetNamed(std::string_view tag);

}  // namespace coreml::runtime
