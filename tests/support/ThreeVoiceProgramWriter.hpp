#pragma once
// The three-voice kit's models (ThreeVoiceKit.hpp) written as ML programs that the runtime runs, with
// the names, features, shapes and types of the stand-in bundles and their behaviour: the voices'
// energies are the squared magnitudes of one DFT bin per voice over each 270-sample frame (a matrix
// product with a constant cosine and sine basis), so each program computes what its stand-in kind
// computes, within fp32 rounding.
//
//   "pyannote_segmentation.mlmodelc"  "audio" [1, 1, 160000] → "segments" [1, 589, 7]: the class of
//       the voices above the floor (the two strongest at most, the higher voice dropped on a tie)
//       through a one-hot of a lookup, 1.0 for the class and 0 for the others.
//   "wespeaker_v2.mlmodelc"  "waveform" [3, 160000], "mask" [3, 589] → "embedding" [3, 256]: row 0
//       value j = voice (j mod 3)'s share of the energy of row 0's frames where mask row 0 is
//       positive (0 without energy); rows 1 and 2 zero.
#include "tests/support/ThreeVoiceKit.hpp"

#include <filesystem>

namespace testsupport {

// Writes both bundles into `folder` (made if absent).
void writeDiarizerPrograms(const std::filesystem::path& folder, double floor = kVoiceFloor);

}  // namespace testsupport
