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
#include "platform/coreml/standin/Executor.hpp"

namespace coreml::standin {

void registerParakeetExecutors(std::map<std::string, ExecutorFactory>& registry);

}  // namespace coreml::standin
