/*
 * Turns predicted durations into a block of Gaussian noise and its mask. Sample counts are rounded
 * up to whole latent frames; the longest text sets the shared length, and shorter texts are zeroed
 * past their own end. The noise comes from the uniform source the caller passes. The system source
 * keeps its byte buffer in unlocked state, so two threads must not draw from one source at once.
 */
#include "Vocalith/TTS/Supertonic3/Pipeline/Synthesize/Supertonic3LatentSampler.hpp"

#include "Vocalith/Shared/CheckedSize.hpp"
#include "Vocalith/TTS/Supertonic3/Supertonic3Error.hpp"
#include "platform/host/Random.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <memory>

namespace vocalith::Supertonic3LatentSampler {
namespace {

// Multiplied as 32-bit floats and truncated toward zero. The shared length and each text's own
// length both come through here, so they round alike.
std::int64_t latentSamples(float duration, int sampleRate) {
    return static_cast<std::int64_t>(duration * static_cast<float>(sampleRate));
}

}  // namespace

NoisyLatent sampleNoisyLatent(const std::vector<float>& durations, int sampleRate, int baseChunkSize, int chunkCompress,
                              int latentDim, const UniformSource& rng) {
    const std::int64_t k = static_cast<std::int64_t>(baseChunkSize) * chunkCompress;
    const std::int64_t c = static_cast<std::int64_t>(latentDim) * chunkCompress;
    const auto b = static_cast<std::int64_t>(durations.size());
    std::int64_t wmax = 0;
    if (!durations.empty()) wmax = latentSamples(*std::max_element(durations.begin(), durations.end()), sampleRate);
    // Ceiling division: with k = 512 × 6 = 3072, one second at 44100 gives (44100 + 3071) / 3072 =
    // 15 frames.
    const std::int64_t l = wmax <= 0 ? 0 : (wmax + k - 1) / k;
    const std::int64_t total = checkedSize({b, c, l}, maxLatentElements, [&] {
        return Supertonic3Error::inferenceFailed("duration_predictor",
                                                 "a latent of " + std::to_string(l) + " frames exceeds the limit");
    });

    NoisyLatent result;
    result.dims = {b, c, l};
    result.noisyLatent.resize(static_cast<std::size_t>(total));
    // Elements that are zeroed below still take their two draws, so the number of draws depends
    // only on the shape.
    for (float& value : result.noisyLatent) {
        const float u1 = rng();
        const float u2 = rng();
        // The floor on u1 keeps the logarithm finite when a draw is 0, and limits the magnitude to
        // about 4.29.
        value = std::sqrt(-2.0f * std::log(std::max(u1, 0.0001f))) * std::cos(6.283185f * u2);
    }
    std::vector<std::int64_t> lengths;
    lengths.reserve(durations.size());
    for (std::int64_t text = 0; text < b; ++text) {
        const std::int64_t samples = latentSamples(durations[static_cast<std::size_t>(text)], sampleRate);
        const std::int64_t own = samples <= 0 ? 0 : (samples + k - 1) / k;
        lengths.push_back(own);
        for (std::int64_t channel = 0; channel < c; ++channel) {
            float* row = result.noisyLatent.data() + (text * c + channel) * l;
            for (std::int64_t t = std::max<std::int64_t>(own, 0); t < l; ++t) row[t] = 0.0f;
        }
    }
    result.latentMask = mask(lengths, l);
    return result;
}

std::vector<float> mask(const std::vector<std::int64_t>& lengths, std::int64_t maxLen) {
    std::vector<float> flat(lengths.size() * static_cast<std::size_t>(std::max<std::int64_t>(maxLen, 0)), 0.0f);
    for (std::size_t b = 0; b < lengths.size(); ++b) {
        // With maxLen 4, lengths 2 and 6 give 1 1 0 0 and 1 1 1 1.
        const std::int64_t ones = std::clamp<std::int64_t>(lengths[b], 0, std::max<std::int64_t>(maxLen, 0));
        std::fill_n(flat.begin() + static_cast<std::ptrdiff_t>(b * static_cast<std::size_t>(maxLen)), ones, 1.0f);
    }
    return flat;
}

UniformSource systemUniformSource() {
    // Bytes fetched a few thousand at a time: one system call per draw would dominate a synthesis.
    struct Buffered {
        std::array<std::byte, 3 * 1024> bytes{};
        // Starts at the end, so the first draw fills the buffer.
        std::size_t next = 3 * 1024;
    };
    // Copies of the returned function share this one buffer, so they continue the sequence instead
    // of replaying the same bytes.
    return [state = std::make_shared<Buffered>()]() {
        if (state->next + 3 > state->bytes.size()) {
            platform::randomBytes(state->bytes);
            state->next = 0;
        }
        const std::byte* b = state->bytes.data() + state->next;
        state->next += 3;
        const auto bits = (static_cast<std::uint32_t>(b[0]) << 16) | (static_cast<std::uint32_t>(b[1]) << 8) |
                          static_cast<std::uint32_t>(b[2]);
        // A float holds 24 bits exactly, so the largest result is 1 − 2^-24 and never rounds up to
        // 1.
        return static_cast<float>(bits) * 0x1p-24f;
    };
}

}  // namespace vocalith::Supertonic3LatentSampler
