#pragma once

#include <array>

namespace tevrin {

// The gain in dB that each analog input volume 0..255 corresponds to.
const std::array<int, 256>& volumeGainMap();

}  // namespace tevrin
