#pragma once
// The Supertonic-3 kit's models (tests/support/standin/SupertonicKit.hpp, declared as the
// Supertonic-3 tests' repository declares them) written as ML programs that the runtime runs, with the
// kit's behaviour, so that a chunk's audio is its noise plus the number of denoising steps:
//
//   "DurationPredictor_v2"  "text_ids" int32 [1, 128], "text_mask" [1, 1, 128], "style_dp"
//       [1, 8, 16] → "duration" [1]: the ones of the mask divided by 1 / perUnit (seconds).
//   "TextEncoder_v2"  "text_ids", "text_mask", "style_ttl" [1, 50, 256] → "text_emb" [1, 256, 128]:
//       [0, 0, j] id j, the rest 0.
//   "VectorEstimator_v2", "VectorEstimatorVariants/VectorEstimator_v2_<q>" (q int8, int6, int4) and
//       "…_L<b>_<q>" (b 128, 256, 512)  "noisy_latent" [1, C, P], "text_emb", "style_ttl",
//       "latent_mask" [1, 1, P], "text_mask", "current_step", "total_step" [1] → "denoised_latent"
//       [1, C, P] = "noisy_latent" + "latent_mask"; P from 1 up for the dynamic ones, b for a bucket's.
//   "Vocoder"  "latent" [1, C, L] (L from 1 up) → "wav" [1, K·L]: sample i = latent[0, 0, ⌊i / K⌋].
#include <cstdint>
#include <filesystem>

namespace programkit {

struct SupertonicProgramShape {
    std::int64_t channels = 4;         // C: latent_dim × chunk_compress_factor of the configuration
    std::int64_t samplesPerFrame = 8;  // K: base_chunk_size × chunk_compress_factor
    double unitsPerSecond = 100;       // mask ones per second of speech
};

// Every model bundle of the repository in `repo` (made if absent); the configuration, the character
// table and the voices are left to the caller.
void writeSupertonicPrograms(const std::filesystem::path& repo, const SupertonicProgramShape& shape = {});

}  // namespace programkit
