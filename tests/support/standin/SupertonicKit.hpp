#pragma once
// Stand-in kinds of the four Supertonic-3 models, simple enough that a test can tell what every
// sample of the output came from: with an injected noise source, a chunk's audio is its noise
// plus the number of denoising steps inside the latent mask.
//
//   "supertonic-duration"          {"perUnit": 0.01, "nan": false} "text_ids" [1, T], "text_mask"
//       [1, 1, T], "style_dp" → "duration" [1]: perUnit seconds for every 1 in the mask (NaN with
//       "nan").
//   "supertonic-text-encoder"      "text_ids" [1, T], "text_mask", "style_ttl" → "text_emb"
//       [1, 256, 128]: [0, 0, j] is id j, the rest 0.
//   "supertonic-vector-estimator"  {"flat": false} "noisy_latent" [B, C, P], "text_emb",
//       "style_ttl", "latent_mask" [B, 1, P], "text_mask", "current_step" [1], "total_step" [1] →
//       "denoised_latent" = "noisy_latent" + "latent_mask" (the mask added in every channel), shaped
//       [B, C·P] with "flat" (so the caller has to reshape it).
//   "supertonic-vocoder"           {"samplesPerFrame": K} "latent" [B, C, L] → "wav" [1, K·L]: sample
//       i is latent [0, 0, ⌊i / K⌋].
// Outputs are float32 whatever the declared type.
#include "tests/support/standin/Executor.hpp"

namespace coreml::standin {

void registerSupertonicExecutors(std::map<std::string, ExecutorFactory>& registry);

}  // namespace coreml::standin
