#pragma once
// Stand-in kinds of the eight StyleTTS2 stage models. Symbol ids travel through every stage, so the
// samples at the end tell which id each stretch of audio came from and with which style:
//
//   "styletts2-text-encoder"  "tokens" [1, N], "input_lengths" [1] = N, "text_mask" [1, N] all 0
//                             → "t_en" [1, 2, N]: row 0 the ids, row 1 the positions.
//   "styletts2-bert"          {"tokens": T, "dEnLength": L, "dEnBatch": B} "tokens", "attention_mask"
//                             [1, T]: ones then zeros, ids 0 under the zeros → "bert_dur" [1, T, 2] =
//                             (id, mask), "d_en" [B, 2, L] = the ids in each batch (L = T and B = 1
//                             unless given; 0 beyond T).
//   "styletts2-ref-encoder"   "mel" [1, 1, 80, frames] → "ref_s" [1, 256], each the mel's mean.
//   "styletts2-sampler"       {"tokens": T, "aux": false} "noise_init" [1, 1, 256], "noises_aux"
//                             [4, 1, 1, 256], "embedding" [1, T, C], "features" [1, 256] →
//                             "s_pred" [1, 256] = "noise_init" (with "aux" the last 256 of
//                             "noises_aux").
//   "styletts2-duration"      {"frames": k} "d_en" [1, C, N], "s" [1, 128], "text_mask" [1, N] all 0 → "d" [1, N, 2]
//                             = the ids of "d_en" row 0, "logits" [1, N, 8]: +30 in the first
//                             1 + id mod 4 columns (k of max(8, k) with "frames"), −30 after.
//   "styletts2-f0n"           "en" [1, C, F], "s" [1, 128] → "F0" [1, F] = "en" row 0, "N" [1, F] =
//                             s[0], "har_source" [1, 1, 300F] zeros.
//   "styletts2-decoder-pre"   {"extra": 0} "asr" [1, C, F], "f0_pred", "n_pred", "ref" [1, 128] →
//                             "x_pre" [1, 512, 2F + extra]: channel 0 at 2f and 2f + 1 holds "asr"
//                             row 0 at f, channel 1 holds ref[0] + n_pred[0], the rest 0.
//   "styletts2-decoder-upsample"  {"samples": S} "x_pre" [1, 512, 2F], "ref", "har_source" → "wav"
//                             [1, 300F] (or [1, S]): sample i = x_pre[0, 0, 2f] / 1000 + x_pre[0, 1, 0]
//                             with f = min(i / 300, F − 1).
// A kind fails its prediction when an input is not as described. Outputs the bundle declares beyond
// these come as zeros in their declared shapes.
#include "tests/support/standin/Executor.hpp"

namespace coreml::standin {

inline constexpr int64_t kStyleTTS2SamplesPerFrame = 300;

void registerStyleTTS2Executors(std::map<std::string, ExecutorFactory>& registry);

}  // namespace coreml::standin
