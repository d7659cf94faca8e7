#pragma once
// The Nemotron tone kit's stand-in models: test audio in which piece k is a sine at the centre of
// mel band bands[k] decodes, through the streaming Nemotron engine, to token tokens[k] at the
// encoder frame where the tone starts.
//
//   "tone-encoder"  {"bands": [..], "tokens": [..], "blank": 1024, "preEncodeCache": 9,
//                    "melPerFrame": 8, "threshold": x, "checker": false, "errorToken": id}
//       inputs "mel" [1, mels, frames], "mel_length", "cache_channel", "cache_time", "cache_len";
//       outputs "encoded" [1, D, T], "cache_channel_out" (= "cache_channel"), "cache_time_out",
//       "cache_len_out" (= "cache_len" + 1). Output frame f reads the mel frames preEncodeCache +
//       melPerFrame·f onward (the cached prefix is skipped): a mel frame votes for the piece whose
//       band is loudest there when that band exceeds x, and the piece with at least half the votes
//       is the frame's class. "encoded" holds a one-hot of the token of a class that differs from
//       the previous frame's (an onset), of the blank elsewhere; the previous frame's class rides
//       in element 0 of the time cache, so onsets carry across chunks.
//       Checker mode also keeps the last preEncodeCache − 1 input frames in the time cache and
//       answers frame 0 with "errorToken" when the next call's prefix does not start with them,
//       when its "cache_len" is not the previous one plus 1 (1, with a zero prefix, after fresh
//       caches), or when "mel_length" is not the input's frame count.
//   "echo-decoder"  inputs "token" [1, 1], "token_length", "h_in", "c_in"; outputs "decoder_out"
//       [1, H, U] (a one-hot of the token at position 0 of the last axis, of token + 1 at the
//       others), "h_out" (= "h_in" with element 0 the token), "c_out" (= "c_in" with element 0
//       counting calls).
//   "onset-joint"   {"blank": 1024} inputs "encoder" [1, D, 1], "decoder" [1, H, 1]; output
//       "logits": a one-hot of the encoder frame's token unless it equals the decoder's (the fed
//       token), of the blank then. Scripts never repeat a piece twice running.
//   "burst"         as "onset-joint", but answers the frame's token whatever was fed: an onset frame
//       would yield tokens for ever, so the engine's per-frame cap is all that stops it.
//   "onset-decoder-joint", "burst-decoder-joint"  the decoder and the joint in one model: inputs
//       "token", "token_length", "h_in", "c_in", "encoder"; outputs "logits", "h_out", "c_out".
#include "platform/coreml/standin/Executor.hpp"

namespace coreml::standin {

void registerNemotronToneExecutors(std::map<std::string, ExecutorFactory>& registry);

}  // namespace coreml::standin
