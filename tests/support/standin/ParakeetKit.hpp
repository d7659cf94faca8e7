#pragma once
// Stand-in kinds of the Parakeet TDT family: a decoder and a joint whose outputs follow from their
// inputs, so that hand-built encoder frames decode to a known transcript.
//
//   "parakeetDecoder"  {"blankId": 8192}. Inputs "targets" (the fed token), "h_in", "c_in"; outputs
//       "decoder" (element 0 = fed token + 1, 0 for the blank; the rest 0), "h_out" = "h_in" with
//       element 0 the fed token and element 1 one more than before, "c_out" = "c_in" with element 0
//       one more than before: elements 1 of h and 0 of c count the runs on a state.
//   "parakeetJoint"    {"blankId": 8192, "topK": {"<token>": {"ids": [..], "logits": [..]}}}.
//       Inputs "encoder_step" (a frame: token + 1 or 0 for silence, run length r left, run-start
//       flag, confidence, optional second token + 1) and "decoder_step" (element 0 as the decoder
//       writes it). Silence gives the blank; a token at its run start or unlike the fed token gives
//       that token; else the blank; the duration class is min(r, 4). A frame with a second token
//       gives the first with class 0, then (once the first is fed) the second, then the blank.
//       "token_prob" is the frame's confidence. The top-K outputs, when declared, come from the
//       entry of the answered token (either list may be left out); none without an entry.
//   "parakeetPreprocessor" {"encoder": {encoder params}}. Inputs "audio_signal" [1, n] and
//       "audio_length"; "mel"[0, b, j] = RMS of the 160-sample hop j (only samples below
//       "audio_length"), 0 past it, for every bin b; "mel_length" = audio_length / 160 + 1. With
//       "encoder" params it also gives the encoder's outputs (a fused front end).
//   "parakeetEncoder" {"codes": [{"token": t, "confidence": c}, ...], "timeMajor": false,
//       "padding": 0, "requireFullMelLength": false, "stampFrames": false}. Input "mel" [1, C, F]
//       (and "mel_length"); "encoder" holds ⌈F/8⌉ frames of the joint's fields: frame f reads
//       mel[0, 0, 8f] as the level 0.1 + 0.02k of code k (below 0.05: silence), a run of one code
//       is one token whose run starts at its first frame (never at frame 0), the confidence is the
//       code's, or F / 10000 with "stampFrames". Layout [1, H, T] or, with "timeMajor", [1, T, H];
//       "padding" pads the strides. "encoder_length" = ⌈mel_length / 8⌉. With
//       "requireFullMelLength" every frame is silence unless mel_length is F. Window edges (the
//       frames holding audio, ⌈(mel_length − 1) / 8⌉): with "edgeFrames" N a run that reaches
//       the end of the audio and starts in its last N frames is not heard; a run starting in the
//       first N frames is heard as "headTokens"[token] when listed; runs starting there or in the last 2N frames get
//       "edgeConfidence" when set. "delayMilliseconds" sleeps once per call (outputs unchanged).
#include "tests/support/standin/Executor.hpp"

namespace coreml::standin {

void registerParakeetExecutors(std::map<std::string, ExecutorFactory>& registry);

}  // namespace coreml::standin
