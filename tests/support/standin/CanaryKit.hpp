#pragma once
// Stand-in models of the Canary recogniser over frame-coded audio: every 1280-sample block is
// silence or code k, rendered as samples alternating ±(0.1 + 0.02k), so that a block's peak gives
// back its code (also in a window that does not start on a block: words kept a block apart read
// as themselves).
//   "canary-preprocessor" {}: inputs "audio_signal" [1, S] and "audio_length"; "processed"
//       [1, 1, F] holds code + 1 of block f (the peak of its samples below "audio_length"; below
//       0.05 is silence, 0), 0 for silence and past the length; "processed_length" = the blocks that
//       hold a sample below the length, at most F.
//   "canary-encoder" {"padding": 0}: inputs "features" [1, 1, F] and "features_length"; "encoder"
//       [1, H, F] holds feature f in hidden element 0 of frame f, the rest 0; "encoder_length"
//       (when declared) = "features_length" within 0…F. "padding" pads every stride.
//   "canary-decoder" {"tokens": [id of code 0, …], "error": id, "promptLength": 10, "padding": 0}:
//       inputs "input_ids" [1, L], "decoder_mask" [1, L], "encoder_embeddings" [1, F, H],
//       "encoder_mask" [1, F]; "decoder" [1, L, H]. The code runs are the maximal stretches of one
//       code among the frames the encoder mask marks (element 0 of each frame, code + 1). Element 0
//       at position p is the token of run p + 1 − promptLength, the end token 3 when none remains,
//       0 below the prompt; every position holds the error token instead when the decoder mask is
//       not 1 on a prefix of n ≥ promptLength positions and 0 after, an id past n is not 0, or the
//       ids after the prompt are not the runs' tokens.
//   "canary-projection" {}: input "hidden" [1, H]; "logits" (any shape of V values) one-hot at
//       the rounded hidden element 0, all zeros when that is no id.
// Outputs are made in their declared data types.
#include "tests/support/standin/Executor.hpp"

namespace coreml::standin {

void registerCanaryExecutors(std::map<std::string, ExecutorFactory>& registry);

}  // namespace coreml::standin
