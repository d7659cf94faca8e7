#pragma once
// The offline stages' timing lines on standard error.
#include "Vocalith/Shared/AppLogger.hpp"

#include <string>

namespace vocalith {

// Writes "[Profiling] " + line + "\n" to standard error in one write; a failed write is logged at
// warning through `failureLogger` as "Failed to write profiling log: " + the error's description.
void writeProfilingLine(const std::string& line, const AppLogger& failureLogger);

}  // namespace vocalith
