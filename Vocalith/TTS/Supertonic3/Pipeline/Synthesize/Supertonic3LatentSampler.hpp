#pragma once
// The Gaussian noise a Supertonic-3 latent starts from, with its latent mask.
#include <cstdint>
#include <functional>
#include <vector>

namespace vocalith::Supertonic3LatentSampler {

// A uniform value in [0, 1).
using UniformSource = std::function<float()>;

struct Dims {
    std::int64_t bsz = 0;
    std::int64_t channels = 0;
    std::int64_t length = 0;
    bool operator==(const Dims&) const = default;
};

struct NoisyLatent {
    std::vector<float> noisyLatent;  // B × C × L, time fastest
    std::vector<float> latentMask;   // B × L
    Dims dims;
};

// The most latent elements (B × C × L) a synthesis draws: a minute of audio at the defaults is
// 144 × 862 ≈ 124,000; this is about a hundred times an hour's worth.
inline constexpr std::int64_t maxLatentElements = std::int64_t{1} << 30;

// K = baseChunkSize × chunkCompress samples and C = latentDim × chunkCompress channels per latent
// frame; L = ceil(trunc(max duration × sampleRate) / K). Each element is Box–Muller noise in 32-bit
// floats from two draws (u1 then u2), zero from each text's own length Lb on, in every channel.
// The arguments must be positive, and each duration × sampleRate finite and below 2^31; beyond
// maxLatentElements throws Supertonic3Error::inferenceFailed ("duration_predictor").
NoisyLatent sampleNoisyLatent(const std::vector<float>& durations, int sampleRate, int baseChunkSize, int chunkCompress,
                              int latentDim, const UniformSource& rng);

// B × maxLen: for text b, min(lengths[b], maxLen) ones, then zeros.
std::vector<float> mask(const std::vector<std::int64_t>& lengths, std::int64_t maxLen);

// A fresh source of 24 random bits of the system's random source × 2^-24 per draw.
UniformSource systemUniformSource();

}  // namespace vocalith::Supertonic3LatentSampler
