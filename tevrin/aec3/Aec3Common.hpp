#pragma once

#include <cstddef>

namespace tevrin {

inline constexpr std::size_t kBlockSize = 64;
inline constexpr std::size_t kFftLength = 128;
inline constexpr std::size_t kFftLengthBy2 = 64;
inline constexpr std::size_t kFftLengthBy2Plus1 = 65;
inline constexpr std::size_t kSubFrameLength = 80;
inline constexpr std::size_t kBandRateHz = 16000;
inline constexpr int kBlocksPerSecond = 250;

// Internal preconditions of the canceller are the callers' to keep; breaking one is a
// programming error that stops the process with the given message.
[[noreturn]] void contractViolation(const char* message);

inline void checkContract(bool condition, const char* message) {
  if (!condition) contractViolation(message);
}

}  // namespace tevrin
