#pragma once
// Stand-in kinds of the Verdane models. A token's id travels from the encoder's prior into the
// latent, so with noise scale 0 each chunk speaks the staircase of its ids:
//
//   "verdane-encoder"      {"short": "m_p" | "logs_p" | "logw"} "tokens" [1, 512], "x_mask"
//                          [1, 1, 512] → "m_p" [1, C, 512] = id / 1000 in every channel, "logs_p"
//                          [1, C, 512] = 0, "logw" [1, 512] = ln(d − 0.5) with d = 1 + id mod 3 (so
//                          ceil(exp) gives d frames); C from the declared shape, element types as
//                          declared. The "short" output comes with one value fewer.
//   "verdane-synthesizer"  {"prefix": [..], "nanAt": i} "z_p" [1, C, B], "y_mask" [1, 1, B] →
//                          "audio" [1, 256 B]: frame t's samples = z_p[0, 0, t] where "y_mask" is
//                          1, else 2.0; then the "prefix" values over the first samples and a NaN
//                          at "nanAt".
#include "tests/support/standin/Executor.hpp"

namespace coreml::standin {

void registerVerdaneExecutors(std::map<std::string, ExecutorFactory>& registry);

}  // namespace coreml::standin
