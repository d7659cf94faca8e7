#pragma once
// Stand-in models of the Cohere recogniser, reading the tone "speakers" of the diarizer tone kit
// as codes: code k is a sine at the centre of mel band bands[k].
//   "cohere-encoder"  {"bands": [b0, …], "threshold": x}
//       inputs "input_features" [1, mels, frames] (bin-major) and "feature_length"; output
//       "hidden_states" [1, S, codes]. Frame e reads feature frames 8e … 8e + 7: code k is 1 when
//       the mean of band b_k there exceeds x, else 0. Frames past ⌈length × S / frames⌉ mark every
//       code, so that a decoder which attends past the valid frames hears noise.
//   "cohere-decoder"  {"tokens": [id of code 0, …], "error": id, "prompt": [ids] (optional)}
//       inputs "input_id", "position_id", "encoder_hidden_states" [1, S, codes],
//       "cross_attention_mask" [1, 1, 1, S], "attention_mask", "k_cache_i"/"v_cache_i" (i < 8,
//       [1, heads, C, dim]); outputs "logits" [1, 1, V] and "k_cache_i_out"/"v_cache_i_out". The
//       code runs are the maximal stretches of unmasked frames in which a code is active, by start
//       frame (then code). At position s ≥ 9 the logits are one-hot at the token of run s − 9, or
//       the end token 3 when none remains; below 9 at 0. Each cache output is its input with slot s
//       set to s + 1. The logits name the error token instead when the caches' slots 0 … s − 1 do
//       not hold 1 … s, the self mask does not show exactly positions 0 … s (static: [1, 1, 1, C],
//       −10000 past s; otherwise [1, 1, 1, s + 1] of zeros), the fed id is not the prompt's at
//       positions it covers, or from position 10 not the token of run s − 10; such a step leaves
//       its slot at 0, so the error holds for the rest of the window.
#include "tests/support/standin/Executor.hpp"

namespace coreml::standin {

void registerCohereExecutors(std::map<std::string, ExecutorFactory>& registry);

}  // namespace coreml::standin
