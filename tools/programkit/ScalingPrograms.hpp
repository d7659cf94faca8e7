#pragma once
// A loop whose body is one op, and that op alone: what a loop iteration costs beside one call of its
// body's op, and what its values do to memory, over `count` floats.
#include "tools/programkit/ProgramBundleWriter.hpp"

#include <cstdint>

namespace programkit {

// main(x: fp32 [count]) -> (count: int32, scaled: fp32 [count]):
// i, v = 0, x; while i < iterations: i, v = i + 1, v·factor. The loop op is named "loop".
ProgramBundleWriter scalingLoopProgram(int64_t count, int iterations, double factor);

// main(x: fp32 [count]) -> (scaled: fp32 [count]): scaled = x·factor, the loop's body op alone.
ProgramBundleWriter scalingProgram(int64_t count, double factor);

}  // namespace programkit
