#pragma once
// The multilingual tone kit's stand-in models: test audio in which piece k is a sine at the centre
// of mel band bands[k] (the Nemotron tone kit's recordings) decodes, through the multilingual
// streaming recogniser, to the token that the current prompt's table gives class k, at the encoder
// frame where the tone starts. Every decode road (bare, B1, B2, B3, batched) yields the same tokens.
//
//   "mlm-encoder"  {"bands": [..], "prompts": {"101": [token per class], ..}, "blank": b,
//                   "preEncodeCache": 9, "melPerFrame": 8, "threshold": x, "checker": false,
//                   "errorToken": id, "stateful": false, "deafChunks": [a, b]}
//       inputs "mel" [1, mels, frames], "mel_length", "cache_len", "prompt_id" and, unless
//       stateful, "cache_channel" and "cache_time"; outputs "encoded" [1, D, T], optionally
//       "encoder_proj" [1, T, 640] (when declared), "cache_len_out" (= "cache_len" + 1) and,
//       unless stateful, "cache_channel_out" (= "cache_channel") and "cache_time_out". Output
//       frame f reads mel frames preEncodeCache + melPerFrame·f onward (the cached prefix is
//       skipped): a mel frame votes for the loudest piece band above x, and a piece with at least
//       half the votes is the frame's class. An onset (a class other than the previous frame's)
//       gives the prompt's token for the class, everything else the blank (so does a prompt
//       without a table); "encoded" and "encoder_proj" hold a one-hot of it. The previous class
//       rides in element 0 of the time cache (the state "cache_time" when stateful), so onsets
//       carry across chunks. While "cache_len" lies in [a, b) every frame is blank.
//       Checker: answers frame 0 with "errorToken" when the prefix does not start with the last
//       preEncodeCache − 1 frames of the previous call, when "cache_len" is not the previous one
//       plus 1 (1, with a zero prefix, after fresh caches) or when "mel_length" is not the input's
//       frame count. Without a state (a stateful encoder run stateless) caches count as fresh.
//   "mlm-decoder"  inputs "token" [1, 1], "token_length", "h_in", "c_in"; outputs "decoder_out"
//       [1, 640, U] (a one-hot of the fed token at position 0, of token + 1 at the others),
//       "h_out" (= "h_in" with element 0 the token) and "c_out" (= "c_in" with element 0 one
//       more: the step).
//   "mlm-joint"    {"blank": b, "burst": false} inputs "encoder" [1, D, 1], "decoder" [1, 640, 1]
//   "mlm-b1"       the same parameters; inputs "token", "token_length", "h_in", "c_in", "encoder"
//   "mlm-b3"       as "mlm-b1" with "encoder_proj" [1, 1, 640] in place of "encoder"
//       outputs "logits" [.., V] (and "h_out", "c_out" as the decoder's for the fused kinds).
//   "mlm-b2"       as "mlm-b1", output "token_id" [1] int32 in place of "logits".
//   "mlm-batched"  inputs "encoder_proj" [1, K, 640], "decoder" [1, 640, 1]; output "logits"
//       [1, K, 1, V], row i scoring projection row i.
//   The answer of a joint: the frame's id (the arg-max of its encoder or projection frame) unless
//   it is the fed token (the arg-max of "decoder", or "token"), then the blank; with "burst" the
//   frame's id whatever was fed. Logits hold 5.0 at the answer, 1.0 at (answer + 1) mod V, else 0.
#include "tests/support/standin/Executor.hpp"

namespace coreml::standin {

void registerMultilingualExecutors(std::map<std::string, ExecutorFactory>& registry);

}  // namespace coreml::standin
