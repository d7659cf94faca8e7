#pragma once
// The offline diarizer's stand-in models.
//   "plda-rho"  {"scale": s} (1 when absent). Input "embeddings" [n, 2·D], output "rho" [n, D]:
//               rho[i][j] = s × (embeddings[i][2j] + embeddings[i][2j + 1]).
// The three kinds below hear the voices of ThreeVoiceKit.hpp (250, 600 and 1,400 Hz sines).
//   "offline-segmentation"  {"floor": x} (0.01 when absent). Input "audio" [n, 1, 160000], output
//               "segments" [n, 589, 7]: frame f reads samples ⌊f × 160000 / 589⌋ up to the next
//               frame's first; the class of the voices above the floor (two strongest at most)
//               scores 4.0, every other class 0.
//   "offline-fbank"  Input "audio" of 160000 samples, output "fbank_features" [1, 1, 3, 998]: band
//               k at frame t is voice k's energy in samples 160t … 160t + 399 (zeros past the end).
//   "offline-embedding"  Inputs "fbank_features" (3 × 998) and "weights" (589), output "embedding"
//               [1, 256]: value j is the mean of |band (j mod 3)| over the frames, frame t weighted
//               by weights[⌊t × 589 / 998⌋] (0 when the weights sum to 0).
#include "tests/support/standin/Executor.hpp"

namespace coreml::standin {

void registerOfflineDiarizerExecutors(std::map<std::string, ExecutorFactory>& registry);

}  // namespace coreml::standin
