#pragma once
// Stand-in models of the Paraformer and SenseVoice recognisers, hearing the Parakeet kit's
// frame-coded audio in blocks of `blockSamples` samples (default 960): a block whose RMS, after
// dividing the waveform by 32768, is 0.1 + 0.02k (within 0.01) is code k; below 0.05 silence.
//   "paraformer-preprocessor", "sensevoice-preprocessor"  {"blockSamples": 960}
//       input "waveform" [1, N]; output "features" [1, ⌊N / block⌋, W] (W the declared width, of
//       the declared type): element 0 of frame t is code + 1, 0 when silent; the rest 0.
//   "paraformer-encoder"  {"padding": 0}
//       inputs "speech" [1, B, W] and "speech_lengths"; output "enc_out" [1, B, D] of the declared
//       type, rows `padding` elements apart beyond D: row t < speech_lengths copies element 0 of
//       frame t, later rows are 0.
//   "paraformer-cif-alphas"  input "enc_out" [1, B, D]; output "alphas" [1, B]: 1.0 at the first
//       row of each run of one non-zero element 0, else 0, so that one token fires per run.
//   "paraformer-decoder"  {"tokens": [token of code 0, …]}
//       inputs "enc", "elen", "ac" [1, K, D], "tn"; output "logits" [1, K, V] of the declared type:
//       row j < tn is one-hot at the token of code round(ac[j][0]) − 1 (the blank 0 for a code
//       without one), later rows at the blank.
//   "sensevoice-encoder"  {"tokens": [token of code 0, …], "tags": {"<language>": [4 tokens]},
//                          "textnorm": n (optional)}
//       inputs "speech" [1, B, W], "speech_lengths" (T), "language", "textnorm"; output
//       "ctc_logits" [1, T + 4, V] of the declared type: rows 0–3 one-hot at the four tag tokens
//       of the "language" input's value (the blank when it has none, or when "textnorm" is given
//       and the input differs), row 4 + t at the token of frame t's code, the blank when silent.
#include "tests/support/standin/Executor.hpp"

namespace coreml::standin {

void registerBatchRecogniserExecutors(std::map<std::string, ExecutorFactory>& registry);

}  // namespace coreml::standin
