#pragma once
// Stand-in kinds of the audio language model, whose outputs can be told in advance.
//
//   "lfm3-encoder"  Inputs "mel" (128 bands of 8 + 8n columns), "m1", "m2", "mask" and the caches
//       "conv", "k", "v"; outputs "conv_out", "k_out", "v_out" (each its input + 1) and "emb"
//       [1, n, 2048] float16, n the function's rows per call. Row r holds 1.0 (its marker), then the
//       audio row index c·n + r (c = calls since reset, read from "conv"), the row's code and c, each
//       as two digits (÷ 1024, mod 1024). The code is the band with the largest mean over the row's
//       8 new frames (columns 8 + 8r …), plus 1; 0 when that mean is ≤ −1.5 (silence is −2).
#include "platform/coreml/standin/Executor.hpp"

namespace coreml::standin {

void registerLFM3AudioExecutors(std::map<std::string, ExecutorFactory>& registry);

}  // namespace coreml::standin
