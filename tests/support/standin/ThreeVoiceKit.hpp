#pragma once
// Stand-in kinds of the chunked diarizer and the CAM++ embedder, pure functions of their inputs.
// Voice v of a 16 kHz recording is a sine at 250, 600 or 1,400 Hz; a 270-sample frame f covers
// samples 270f … 270f + 269, and a voice's energy in a frame is its Goertzel power scaled so that
// a full-frame sine of amplitude a gives about a².
//
//   "diar-segmentation"  {"floor": x}. Input "audio" [1, 1, S]; output "segments" [1, F, 7] (F as
//       declared): in frame f the voices whose energy exceeds x are active, the two strongest at
//       most (the lower voice on a tie); the frame's class (0 for none, 1 + v for voice v, 4, 5, 6
//       for the pairs {0, 1}, {0, 2}, {1, 2}) gets 1.0, the others 0.
//   "diar-embedding"  Inputs "waveform" [3, W], "mask" [3, F]; output "embedding" [R, C] as
//       declared: row 0 value j = voice (j mod 3)'s share of the summed energy of the frames where
//       mask row 0 is positive (reading row 0 of the waveform); everything else 0.
//   "campp-features"  Input "waveform" [1, S]; output "features" [1, ⌊S / 160⌋, 80] of the declared
//       type: value [t, f] = (f + 1) × mean |waveform| / 32,768 over samples 160t … 160t + 159.
//   "campp-embedding"  Input "feats" [1, T, 80]; output "embedding" [1, 192] of the declared type:
//       value j = feats [0, T − 1, j mod 80] (0 when T is 0).
#include "tests/support/standin/Executor.hpp"

#include <array>

namespace coreml::standin {

void registerThreeVoiceExecutors(std::map<std::string, ExecutorFactory>& registry);

// The three voices' energies over `count` values of `array` from linear index `first` on, as the
// kinds above measure them (samples at or past `end` count as silence).
std::array<double, 3> threeVoiceEnergies(const MLMultiArray& array, int64_t first, int64_t count, int64_t end);

// The class of three-voice `energies` as "diar-segmentation" scores it, voices above `floor` only.
int threeVoicePowersetClass(const std::array<double, 3>& energies, double floor);

}  // namespace coreml::standin
