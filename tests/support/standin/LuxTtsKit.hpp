#pragma once
// Stand-in kinds of the LuxTTS models: pure functions that carry each token's code from the encoder
// through the flow-matching decoder into the vocoder's samples, so that under the uniform duration
// the generated audio is the codes of the tokens (a code-0 token is silence).
//
//   "luxtts-text-encoder"  {"codes": {"<id>": code}} "tokens" [1, 256] int32, "padding_mask" [1, 256]
//                          → "token_embeds" [1, 256, 100] float32 whose rows are 128 values apart
//                          (strides [32768, 128, 1]): row j is code(tokens[j]) in every band, the code
//                          from the table or id / 1000, and 0 where "padding_mask" is 1.
//   "luxtts-decoder"       {"k": number (default 0), "transposed": false} "t" [1], "x", "text_condition",
//                          "speech_condition" [1, 1024, 100], "guidance_scale" [1], "padding_mask"
//                          [1, 1024] → "v" [1, 1024, 100] = T + (k − 1)(x − t·T) / (1 − t + t·k) with
//                          T = "text_condition": four solver steps from noise end at T + k·noise.
//                          "transposed" hands "v" back column-major (strides [102400, 1, 1024]).
//   "luxtts-vocoder"       "mel" [1, 100, K] → "audio" [1, 1, 512 K]: sample s = mel[0, 0, ⌊s / 512⌋] / 10.
#include "tests/support/standin/Executor.hpp"

namespace coreml::standin {

void registerLuxTtsExecutors(std::map<std::string, ExecutorFactory>& registry);

}  // namespace coreml::standin
