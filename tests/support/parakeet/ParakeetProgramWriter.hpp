#pragma once
// The Parakeet stand-in kit's bundles written as ML programs that the runtime runs: the same
// bundle names, functions, features, types and shapes, and the same behaviour (see
// tests/support/standin/ParakeetKit.hpp), in ops.
//
//   Preprocessor  "mel"[0, b, j] = RMS of hop j of 160 samples (only samples below the clamped
//                 "audio_length"), the same for every bin; "mel_length" = audio_length / 160 + 1;
//                 with a fused encoder also its outputs, over that row.
//   Encoder       each function reads mel[0, 0, 8f] as the level 0.1 + 0.02k of code k (below 0.05
//                 or outside the codes: silence), finds the runs of one code through a cumulative
//                 sum of their boundaries and writes the joint's fields of each frame: token + 1,
//                 frames left in the run, run-start flag (never at frame 0), confidence (the
//                 code's, or the function's mel frames / 10000 when it stamps them).
//                 "encoder_length" = ⌈mel_length / 8⌉.
//   Decoder       "decoder" element 0 = fed token + 1 (0 for the blank); "h_out" = "h_in" with
//                 element 0 the fed token and element 1 one more; "c_out" = "c_in" with element 0
//                 one more.
//   Joint         the kit's decision by selects: the blank for silence, a token at its run start
//                 or unlike the fed one, a second token after the first, duration min(run left, 4).
//
// What only the stand-in does (padded strides, window-edge effects, delays, top-K lists) is refused.
#include "tests/support/parakeet/ParakeetModelFolder.hpp"

#include <filesystem>

namespace testsupport::parakeet {

// Writes the version's bundles as programs into `folder` (made if absent); the vocabulary file is
// the caller's. Throws std::invalid_argument for options only the stand-in has.
void writeParakeetProgramBundles(const std::filesystem::path& folder, const ParakeetFolderOptions& options);

}  // namespace testsupport::parakeet
