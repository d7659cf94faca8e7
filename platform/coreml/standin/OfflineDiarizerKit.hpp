#pragma once
// The offline diarizer's stand-in models.
//   "plda-rho"  no parameters. Input "embeddings" [n, 2·D], output "rho" [n, D]:
//               rho[i][j] = embeddings[i][2j] + embeddings[i][2j + 1].
#include "platform/coreml/standin/Executor.hpp"

namespace coreml::standin {

void registerOfflineDiarizerExecutors(std::map<std::string, ExecutorFactory>& registry);

}  // namespace coreml::standin
