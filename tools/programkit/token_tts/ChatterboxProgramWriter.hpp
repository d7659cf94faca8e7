#pragma once
// The Chatterbox kit's four models (tests/support/standin/ChatterboxKit.hpp) written as ML programs
// that the runtime runs, with the features, shapes, types and states of the stand-in bundles of both
// engines (the multilingual flow of 500 token slots and 1000 frames, Nano's of N slots and 2N frames)
// and the behaviour of their kinds' default scripts:
//
//   flow  "tokens" int32 [1, N], "token_len" int32 [1] T, "prompt_len" int32 [1], "prompt_feat"
//       fp32 [1, M, 80], "embedding" fp32 [1, 192], "z" fp32 [1, 80, M] → "mel" fp32 [1, 80, M]:
//       token k < T (T held to 0 … N) in frames 2k and 2k + 1 of channel 0, channel 0 of "z" in
//       channel 1, zeros elsewhere.
//   vocoder  "mel" fp32 [1, 80, M], "phase_vec" fp32 [1, 9, 1], "noise" fp32 [1, 9, 480 M] →
//       "audio" fp32 [1, 480 M]: sample s is frame s ÷ 480 of mel channel 0.
//   prefill  "inputs_embeds" fp32 [B, W, H] (the text ids in column 0 of row 0 at positions
//       C ..< P − speechRows), "input_len" int32 [1] P → "logits" fp32 [B, V] (row 0 20 at the
//       script's first token, the other rows 0), "align_attn" fp32 [3, B, 1024] (1 at column C;
//       when declared), "kv_k", "kv_v" fp16 [layers, E]: each block opens with i + 1, P, C, L,
//       then each script token t as t ÷ 1024, t mod 1024. The script is one token per id (id mod
//       6561, one more when that equals the token before), then the stop token 6562.
//   decode  "inputs_embeds" fp32 [B, 1, H], "cur_len" int32 [1] c and the states "kv_k_<i>",
//       "kv_v_<i>" fp16 [E] → "logits" fp32 [B, V], "align_attn" fp32 [3, 1024] (when declared):
//       while every block carries its stamp (i + 1, P), row 0 peaks at script[c − P + 1] (the stop
//       token past the script) and "align_attn" at that token's text position (the last one past
//       the text); otherwise at 6560 and position 0. The states are not changed.
#include <cstdint>
#include <filesystem>

namespace programkit::token_tts {

// The shapes of one engine's prefill and decode (the multilingual ones by default).
struct ChatterboxProgramShape {
    std::int64_t rows = 2;        // B: the conditional row and the unconditional one
    std::int64_t window = 256;    // W
    std::int64_t hidden = 1024;   // H
    std::int64_t condRows = 34;   // C
    std::int64_t speechRows = 2;  // start-of-speech rows after the text
    std::int64_t layers = 30;
    std::int64_t layerElements = 2'097'152;  // E
    std::int64_t logitsWidth = 8194;         // V
    bool align = true;
};
// Nano: one row of 512 × 768, one start-of-speech row, 12 layers of 1,179,648 values, 6563 logits,
// no alignment output.
ChatterboxProgramShape nanoProgramShape();

void writeChatterboxPrefillProgram(const std::filesystem::path& bundle, const ChatterboxProgramShape& shape);
void writeChatterboxDecodeProgram(const std::filesystem::path& bundle, const ChatterboxProgramShape& shape);

// M = `frames` (at least 2 · `tokenSlots`).
void writeChatterboxFlowProgram(const std::filesystem::path& bundle, std::int64_t tokenSlots, std::int64_t frames);
void writeChatterboxVocoderProgram(const std::filesystem::path& bundle, std::int64_t frames);

}  // namespace programkit::token_tts
