#pragma once
// Compares two parsed programs as the runtime keeps them, ignoring where things were written
// (positions, the version's spelling, the opset's spelling): the first difference, or "".
#include "platform/coreml/runtime/Program.hpp"

#include <string>

namespace programkit {

// `protobufForm`: a tuple of one binding equals that binding alone (a protobuf cannot tell them
// apart).
std::string programDifference(const coreml::runtime::Program& expected, const coreml::runtime::Program& actual,
                              bool protobufForm = false);

// Parses `text`; when it is a valid program, prints it with the runtime's printer and parses that
// again, and throws std::runtime_error when the two programs differ or the printed text does not
// parse. A text that does not parse is left alone (hostile tests write such programs).
void checkPrintedProgramReadsBack(const std::string& text);

}  // namespace programkit
