#pragma once
// Stand-in kinds of speech enhancement and option scoring: pure functions of their inputs.
//
//   "localvqe-delay"  Inputs "mic", "ref" (n samples each) and the state "in_tail" [1, 256];
//       outputs "enhanced" (n samples) and "out_tail" [1, 256]. "enhanced" is the incoming tail
//       followed by the first n − 256 values of mic − ref; "out_tail" is the last 256 values of
//       mic − ref. The output thus lags the input by exactly 256 samples, and a clip pushed through
//       with its delay removed comes back as mic − ref, sample for sample.
//   "cua-overlap"     Inputs "context_ids" [1, 224], "option_ids" [1, 32, 96], "option_mask" [1, 32]
//       (byte + 1, 0 for none); outputs "logits" and "probabilities" [1, 32]. A live slot's logit is
//       the number of distinct byte values its option shares with the context, an empty slot's −30;
//       "probabilities" is the softmax of the live logits, exactly 0 elsewhere.
#include "tests/support/standin/Executor.hpp"

namespace coreml::standin {

void registerEnhancementExecutors(std::map<std::string, ExecutorFactory>& registry);

}  // namespace coreml::standin
