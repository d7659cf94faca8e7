#pragma once

#include <cmath>

namespace tevrin {

// Recursive filters fed exact zeros after loud input decay into the subnormal range and, rounding
// there, settle into a limit cycle that never reaches zero; every operation on such values is
// many times slower. A filter's state is zeroed only once all of it lies below 2^-136: deep
// enough that its free response (a gain of a few tens at most for the engine's filters) stays
// subnormal, so no output above that range changes, and still well above the cycles rounding
// sustains (a few hundred times 2^-149).
inline bool belowFlushLevel(float v) { return std::fabs(v) < 0x1p-136f; }

}  // namespace tevrin
