#pragma once

#include <cstddef>

namespace tevrin::rnn_vad {

constexpr int kSampleRate24kHz = 24000;
constexpr std::size_t kFrameSize10ms24kHz = 240;
constexpr std::size_t kFrameSize20ms24kHz = 480;
// 36 ms of history: the longest pitch period plus one analysis frame.
constexpr std::size_t kBufSize24kHz = 864;
constexpr std::size_t kMaxPitch24kHz = 384;
constexpr std::size_t kBufSize12kHz = kBufSize24kHz / 2;
constexpr std::size_t kMaxPitch12kHz = kMaxPitch24kHz / 2;
constexpr std::size_t kFrameSize20ms12kHz = kFrameSize20ms24kHz / 2;
constexpr std::size_t kNumLags12kHz = 147;
// Pitch refinement at 24 kHz looks at inverted lags below this.
constexpr std::size_t kRefineNumLags24kHz = 294;
constexpr std::size_t kAutoCorrelationFftOrder = 9;
constexpr int kMinPitch48kHz = 60;
constexpr int kInitialMinPitch48kHz = 118;

constexpr std::size_t kNumBands = 22;
constexpr std::size_t kNumLowerBands = 6;
constexpr std::size_t kOpsBands = 20;
constexpr std::size_t kCepstralCoeffsHistorySize = 8;
constexpr std::size_t kFeatureVectorSize = 42;

}  // namespace tevrin::rnn_vad
