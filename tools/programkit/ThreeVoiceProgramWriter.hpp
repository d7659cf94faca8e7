#pragma once
// The three-voice kit's models (ThreeVoices.hpp) written as ML programs that the runtime runs, with
// the names, features, shapes and types of the stand-in bundles and their behaviour: the voices'
// energies are the squared magnitudes of one DFT bin per voice over each frame (a matrix product
// with a constant cosine and sine basis), so each program computes what its stand-in kind computes,
// within fp32 rounding. The chunked diarizer's pair, over frames of 270 samples:
//
//   "pyannote_segmentation.mlmodelc"  "audio" [1, 1, 160000] → "segments" [1, 589, 7]: the class of
//       the voices above the floor (the two strongest at most, the higher voice dropped on a tie)
//       through a one-hot of a lookup, 1.0 for the class and 0 for the others.
//   "wespeaker_v2.mlmodelc"  "waveform" [3, 160000], "mask" [3, 589] → "embedding" [3, 256]: row 0
//       value j = voice (j mod 3)'s share of the energy of row 0's frames where mask row 0 is
//       positive (0 without energy); rows 1 and 2 zero.
//
// The offline diarizer's repository set, as tests/support/standin/OfflineDiarizerKit.hpp describes
// its kinds:
//   "Segmentation.mlmodelc"  "audio" [n, 1, 160000] (n from 1 to 32) → "segments" [n, 589, 7]: frame
//       f reads samples ⌊f·160000 / 589⌋ up to the next frame's first; its class scores 4.0.
//   "FBank.mlmodelc"  "audio" [1, 1, 160000] → "fbank_features" [1, 1, 3, 998]: voice k's energy in
//       samples 160t … 160t + 399 (sliding windows).
//   "Embedding.mlmodelc"  "fbank_features", "weights" [1, 589] → "embedding" [1, 256]: value j the
//       weighted mean of |band j mod 3|, frame t weighted by weights[⌊t·589 / 998⌋].
//   "PldaRho.mlmodelc"  "embeddings" [n, 256] → "rho" [n, 128]: 50 × the sum of each pair.
//
// The CAM++ embedder's pair, as tests/support/standin/ThreeVoiceKit.hpp describes its kinds:
//   "CamPlusPreprocessor_v2.mlmodelc"  "waveform" [1, S] → "features" [1, ⌊S / 160⌋, 80]: value
//       [t, f] = (f + 1) × the mean magnitude of samples 160t … 160t + 159 / 32,768.
//   "CamPlusPlus_v2.mlmodelc"  "feats" [1, T, 80] → "embedding" [1, 192]: value j the last frame's
//       value j mod 80.
// Both inputs range from one sample and one frame, as a model's flexible inputs do.
#include "tools/programkit/ThreeVoices.hpp"

#include <filesystem>

namespace programkit {

// Writes both bundles into `folder` (made if absent).
void writeDiarizerPrograms(const std::filesystem::path& folder, double floor = kVoiceFloor);
// Writes the four offline bundles into `folder` (made if absent); the PLDA parameter file is not a
// program and is left to the caller.
void writeOfflineDiarizerPrograms(const std::filesystem::path& folder, double floor = kVoiceFloor);
// Writes both CAM++ bundles into `folder` (made if absent).
void writeCampPlusPrograms(const std::filesystem::path& folder);

}  // namespace programkit
