#pragma once
// Stand-in kinds of the seven models of the legacy Kokoro chain. Token ids travel through every
// stage, so the samples at the end tell which token each stretch of audio came from: audio frame f
// (600 samples) holds the id of the token whose durations cover it, divided by 512 (exact in half
// precision for the ids of a phoneme vocabulary).
//
//   "kokoro-albert"       "input_ids" [1, T], "attention_mask" [1, T] → "bert_dur" [1, T, 2], id t
//                         at [0, t, 0].
//   "kokoro-post-albert"  {"table": {"<id>": frames}, "durations": [..], "nanAt": i}
//                         "bert_dur", "input_ids", "style_s" [1, 128], "speed" [1], "attention_mask"
//                         → "duration" [1, T] = table(id) / speed (table default 1 + (id mod 3)),
//                         or the scripted value at position t, NaN at "nanAt"; "d" [1, T, 8] and
//                         "t_en" [1, 8, T] carrying the id of token t (the ids are read back from
//                         "bert_dur"). Fails unless "attention_mask" is all ones.
//   "kokoro-alignment"    "pred_dur" [1, T], "d", "t_en" → "asr" and "en" [1, 8, F], F the sum of
//                         the durations, the covering id in column f.
//   "kokoro-prosody"      "en", "style_s" → "F0" [1, 2F] = 100.1 + id (inexact in half), "N" [1, 2F]
//                         = id, two columns per frame.
//   "kokoro-noise"        "F0_curve" [1, 2F], "style_timbre" [1, 128] → "x_source_0" = "F0_curve",
//                         "x_source_1" [1, 2F] = timbre[0].
//   "kokoro-vocoder"      "asr", "F0_curve", "N_pred", "x_source_0", "x_source_1", "style_timbre"
//                         → "x_pre" [1, 1, 600F], frame f = its "asr" id / 512.
//   "kokoro-tail"         "x_pre" [1, 1, S] → "audio" [1, S] = "x_pre".
//   "kokoro-v3-albert"    "input_ids" [1, B], "attention_mask" [1, B] → "bert_dur" [1, B, 768], id t
//                         at [0, t, 0], padded rows −1. Fails unless the padding is zero ids under
//                         a zero mask after the real tokens.
//   "kokoro-v3-decoder"   "asr" [1, C, D], "F0_curve", "N_pred", "style_timbre", "mask" [1, 1, D]
//                         → "features" [1, C, 2D], columns 2f and 2f + 1 from "asr" column f. Fails
//                         unless the mask is ones then zeros and "asr" is zero under the zeros.
//   "kokoro-v3-source-generator"  "features" or "x_pre" [1, C, 2F], "har" [1, 22, 120F + 1], the
//                         rest as declared; weights must be 1/1024 → "audio", "waveform" [1, 600F]
//                         or "x_pre" [1, 1, 600F] (as declared): frame f = "features"[0, 0, 2f] /
//                         512, its last sample "har"[0, 0, 120f].
// Every kind makes only the outputs its bundle declares, in their declared types; with
// {"padded": true} they come with gaps between rows (strides beyond the dense ones).
#include "tests/support/standin/Executor.hpp"

namespace coreml::standin {

inline constexpr int64_t kKokoroSamplesPerFrame = 600;

void registerKokoroExecutors(std::map<std::string, ExecutorFactory>& registry);

}  // namespace coreml::standin
