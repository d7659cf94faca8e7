/*
 * Fixes the shared block sizes: two blocks fill one transform, and four 80-sample sub-frames hold
 * as many samples as five blocks.
 */
#pragma once

#include "tevrin/base/Check.hpp"

#include <cstddef>

namespace tevrin {

inline constexpr std::size_t kBlockSize = 64;
inline constexpr std::size_t kFftLength = 128;
inline constexpr std::size_t kFftLengthBy2 = 64;
inline constexpr std::size_t kFftLengthBy2Plus1 = 65;
inline constexpr std::size_t kSubFrameLength = 80;
inline constexpr std::size_t kBandRateHz = 16000;
// 16000 samples per second divided by 64 per block.
inline constexpr int kBlocksPerSecond = 250;

}  // namespace tevrin
