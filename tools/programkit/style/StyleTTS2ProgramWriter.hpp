#pragma once
// The StyleTTS2 kit's fourteen bundles (tests/support/standin/StyleTTS2Kit.hpp, declared as
// StyleTTS2StandIns.hpp declares them) written as ML programs that the runtime runs, with the kit's
// behaviour, so that the chain speaks the same staircase of ids (styleStaircase):
//
//   "text_encoder_fp16"  "tokens" int32 [1, N], "input_lengths" int32 [1], "text_mask" [1, N] →
//       "t_en" fp16 [1, 2, N]: row 0 the ids plus the mask, row 1 the positions (an exclusive cumsum).
//   "bert_fp16[_tT]"  "tokens", "attention_mask" int32 [1, T] → "bert_dur" [1, T, 2] = (id, mask),
//       "d_en" fp16 [1, 2, T]: the ids in both rows.
//   "ref_encoder_fp16"  "mel" [1, 1, 80, frames] → "ref_s" [1, 256]: the mel's mean, tiled.
//   "fused_diffusion_sampler_fp16[_tT]"  "noise_init" [1, 1, 256], "noises_aux", "embedding"
//       [1, T, 2], "features" → "s_pred" [1, 256] = "noise_init".
//   "duration_predictor_fp16"  "d_en" [1, 2, N], "s", "text_mask" → "d" [1, N, 2] = row 0 of
//       "d_en" twice, "logits" [1, N, 8]: 30 in the first 1 + id mod 4 columns, −30 after.
//   "fused_f0n_har_source"  "en" [1, 2, F], "s" [1, 128] → "F0" [1, F] = row 0 of "en", "N" [1, F] =
//       s[0], "har_source" [1, 1, 300F] zeros.
//   "decoder_pre_fp16"  "asr" [1, 2, F], "f0_pred", "n_pred" [1, F], "ref" [1, 128] → "x_pre"
//       [1, 512, 2F]: channel 0 "asr" row 0 with each frame twice, channel 1 ref[0] + n_pred[0].
//   "decoder_upsample_fp16"  "x_pre" [1, 512, 2F], "ref", "har_source" → "wav" [1, 300F]: sample i
//       = x_pre[0, 0, 2⌊i / 300⌋] / 1000 + x_pre[0, 1, 0].
// The token and frame axes are flexible (from 1 up) where the stand-ins' are; BERT and the sampler
// take their bucket's length only. Everything is computed in fp32 (the kit in float64), so samples
// agree with the kit's within fp32 rounding.
#include <filesystem>

namespace programkit {

// All fourteen bundles in `folder` (made if absent).
void writeStyleTTS2Programs(const std::filesystem::path& folder);

}  // namespace programkit
