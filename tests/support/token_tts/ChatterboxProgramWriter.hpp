#pragma once
// The Chatterbox kit's flow and vocoder (platform/coreml/standin/ChatterboxKit.hpp) written as ML
// programs that the runtime runs, with the features, shapes and types of the stand-in bundles of
// both engines (the multilingual flow of 500 token slots and 1000 frames, Nano's of N slots and 2N
// frames) and the behaviour of their kinds:
//
//   flow  "tokens" int32 [1, N], "token_len" int32 [1] T, "prompt_len" int32 [1], "prompt_feat"
//       fp32 [1, M, 80], "embedding" fp32 [1, 192], "z" fp32 [1, 80, M] → "mel" fp32 [1, 80, M]:
//       token k < T (T held to 0 … N) in frames 2k and 2k + 1 of channel 0, channel 0 of "z" in
//       channel 1, zeros elsewhere.
//   vocoder  "mel" fp32 [1, 80, M], "phase_vec" fp32 [1, 9, 1], "noise" fp32 [1, 9, 480 M] →
//       "audio" fp32 [1, 480 M]: sample s is frame s ÷ 480 of mel channel 0.
#include <cstdint>
#include <filesystem>

namespace testsupport::token_tts {

// M = `frames` (at least 2 · `tokenSlots`).
void writeChatterboxFlowProgram(const std::filesystem::path& bundle, std::int64_t tokenSlots, std::int64_t frames);
void writeChatterboxVocoderProgram(const std::filesystem::path& bundle, std::int64_t frames);

}  // namespace testsupport::token_tts
