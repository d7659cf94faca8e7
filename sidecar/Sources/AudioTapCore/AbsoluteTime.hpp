#pragma once
// The sidecar keeps its times as seconds since 1 January 2001 (UTC), the reference date of the
// platform it was designed for; events report wall-clock instants as milliseconds since 1970.
// One constant, so that every conversion between the two agrees.

namespace tandu {

// Seconds from 1970 to 2001, the two clocks' epochs.
inline constexpr double kSecondsFrom1970To2001 = 978307200;

}  // namespace tandu
