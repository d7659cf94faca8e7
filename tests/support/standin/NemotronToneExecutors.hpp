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
//       With {"stateErrorToken": id} element 2 of "h_out" is the token answered, and it answers that
//       id when "h_in" is not the state it handed out with the fed token (element 2 that token; 0
//       with the blank in a fresh state).
//
// The end-of-utterance and unified kits (the same pieces; the prediction network fed through
// "targets", joints that answer the chosen token):
//   "eou-tone-encoder"  {"bands", "tokens", "threshold", "blank": 1026, "eou": 1024, "group": g,
//       "validFrames": v, "eouAfter": n} inputs "audio_signal" [1, mels, frames] (bin-major),
//       "audio_length", "pre_cache", "cache_last_channel", "cache_last_time",
//       "cache_last_channel_len"; outputs "encoded_output" [1, D, T], "new_pre_cache" (= "pre_cache"),
//       "new_cache_last_channel" (= its input), "new_cache_last_time", "new_cache_last_channel_len"
//       (= its input + 1). Output frame f is the class of mel frames g·f onward; an onset gives the
//       piece's token, the n-th silent frame after speech "eou", anything else the blank. The
//       class, the silent run and whether anything was said, as of frame v − 1 (the last one the
//       engine decodes), ride in elements 0 to 2 of the time cache.
//   "unified-tone-encoder"  {"bands", "tokens", "threshold", "blank": 1024, "group": 8} inputs
//       "mel" [1, mels, frames], "mel_length"; outputs "encoder" [1, D, T] (frame f: the class of
//       mel frames 8f onward below "mel_length", a token at an onset against frame f − 1 of the
//       same window, else the blank) and "encoder_length" = "mel_length" ÷ group.
//   "target-echo-decoder"  inputs "targets" [1, 1], "target_length", "h_in", "c_in"; outputs
//       "decoder" [1, H, U] (a one-hot of the fed token at the LAST position, of token + 1 at the
//       others), "h_out", "c_out" as "echo-decoder".
//   "tone-decision"  {"blank", "burst": false, "prob": p} inputs "encoder_step" [1, D, 1],
//       "decoder_step" [1, H, 1]; outputs "token_id" [1] (the step's token, the blank when it is
//       the fed one unless bursting) and, when declared, "token_prob" [1] = p.
//   "tone-fused-decision"  the same with the prediction network inside: inputs "targets", "h_in",
//       "c_in", "encoder_step"; outputs "token_id", "h_out", "c_out".
#include "tests/support/standin/Executor.hpp"

namespace coreml::standin {

void registerNemotronToneExecutors(std::map<std::string, ExecutorFactory>& registry);

}  // namespace coreml::standin
