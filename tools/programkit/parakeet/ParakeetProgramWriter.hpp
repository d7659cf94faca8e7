#pragma once
// The Parakeet stand-in kit's bundles written as ML programs that the runtime runs: the same
// bundle names, functions, features, types and shapes, and the same behaviour (see
// tests/support/standin/ParakeetKit.hpp), in ops. Audio of parakeet/FrameCodedAudio.hpp is heard as
// its script.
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
#include "Vocalith/ASR/Parakeet/SlidingWindow/TDT/AsrModelVersion.hpp"

#include <filesystem>
#include <utility>
#include <vector>

namespace programkit::parakeet {

// What the programs are written for; the stand-in kit's folder options add what only it does
// (padded strides, window-edge effects, delays).
struct ParakeetProgramOptions {
    vocalith::AsrModelVersion version = vocalith::AsrModelVersion::v3;
    vocalith::ParakeetEncoderPrecision precision = vocalith::ParakeetEncoderPrecision::int8;
    // Code k of the audio is token codes[k].first with confidence codes[k].second; by default
    // code k is token k with confidence 0.9.
    std::vector<std::pair<int, double>> codes;
    int melBins = 2;
    bool float16Mel = false;
    bool timeMajor = false;  // encoder output [1, T, H]
    bool requireFullMelLength = false;
    bool stampFrames = false;  // the default encoder's confidences are its mel frames / 10000
    // Length functions "enc_<ms>ms" of the encoder bundle (they always stamp their frames).
    std::vector<int> ladderMilliseconds;
};

// Writes the version's bundles as programs into `folder` (made if absent); the vocabulary file
// (ParakeetVocabulary.hpp) is the caller's. Throws std::invalid_argument for a mel without bins.
void writeParakeetProgramBundles(const std::filesystem::path& folder, const ParakeetProgramOptions& options);

// The prediction network and the joint alone, as bundles at `bundle`, for hand-built encoder
// frames: `layers` recurrent layers, frames `hiddenSize` wide (at least the joint's five fields),
// the blank `blankId`. Throw std::invalid_argument for no layer or a narrower frame.
void writeParakeetDecoderProgram(const std::filesystem::path& bundle, int layers, int blankId);
void writeParakeetJointProgram(const std::filesystem::path& bundle, int hiddenSize, int blankId);

}  // namespace programkit::parakeet
