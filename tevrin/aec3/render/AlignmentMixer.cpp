/*
 * Turns band 0 of a block into a single channel by averaging the channels, copying channel 0, or
 * copying a channel chosen by energy. The mode is fixed at construction. Only the energy-based
 * mode carries state between blocks: selectChannel updates running energies and strong-block
 * counters on each call, so it must see every block once, in order.
 */
#include "tevrin/aec3/render/AlignmentMixer.hpp"

#include <algorithm>

namespace tevrin {
namespace {

constexpr std::size_t kNumBlocksBeforeEnergySmoothing = 60 * kBlocksPerSecond;
constexpr std::size_t kStrongBlocksToPreferFirstTwo = 125;
constexpr float kSmoothing = 0.0004f;

}  // namespace

AlignmentMixer::AlignmentMixer(std::size_t numChannels, const EchoCanceller3Config::Delay::AlignmentMixing& config)
    : numChannels_(numChannels),
      oneByNumChannels_(1.f / static_cast<float>(numChannels)),
      excitationEnergyThreshold_(config.activity_power_threshold * static_cast<float>(kBlockSize)),
      preferFirstTwoChannels_(config.prefer_first_two_channels),
      mode_(numChannels > 1 && config.downmix              ? Mode::Downmix
            : numChannels > 1 && config.adaptive_selection ? Mode::Adaptive
                                                           : Mode::Fixed) {
    if (mode_ == Mode::Adaptive) cumulativeEnergies_.assign(numChannels, 0.f);
}

void AlignmentMixer::produceOutput(const Block& block, std::span<float, kBlockSize> output) {
    if (mode_ == Mode::Downmix) {
        std::fill(output.begin(), output.end(), 0.f);
        for (std::size_t c = 0; c < numChannels_; ++c) {
            const auto x = block.view(0, c);
            for (std::size_t i = 0; i < kBlockSize; ++i) output[i] += x[i];
        }
        for (float& v : output) v *= oneByNumChannels_;
        return;
    }
    const std::size_t channel = mode_ == Mode::Adaptive ? selectChannel(block) : 0;
    const auto x = block.view(0, channel);
    std::copy(x.begin(), x.end(), output.begin());
}

std::size_t AlignmentMixer::selectChannel(const Block& block) {
    ++blockCounter_;
    const bool onlyFirstTwo = preferFirstTwoChannels_ && (strongBlockCounters_[0] > kStrongBlocksToPreferFirstTwo ||
                                                          strongBlockCounters_[1] > kStrongBlocksToPreferFirstTwo);
    // Two channels surely exist here, since the adaptive mode requires more than one. The counters
    // never fall, so once this restriction starts it stays, and the energies of later channels are
    // no longer updated or compared.
    const std::size_t numAnalyzed = onlyFirstTwo ? 2 : numChannels_;

    for (std::size_t c = 0; c < numAnalyzed; ++c) {
        const auto x = block.view(0, c);
        float energy = 0.f;
        for (float v : x) energy += v * v;
        if (c < 2 && energy > excitationEnergyThreshold_) ++strongBlockCounters_[c];
        // The warm-up keeps a plain sum, which the step below turns into a mean at its last block;
        // smoothing then continues from that mean on the same per-block scale.
        if (blockCounter_ <= kNumBlocksBeforeEnergySmoothing) {
            cumulativeEnergies_[c] += energy;
        } else {
            cumulativeEnergies_[c] += kSmoothing * (energy - cumulativeEnergies_[c]);
        }
    }
    if (blockCounter_ == kNumBlocksBeforeEnergySmoothing) {
        const float scale = 1.f / static_cast<float>(kNumBlocksBeforeEnergySmoothing);
        for (std::size_t c = 0; c < numAnalyzed; ++c) cumulativeEnergies_[c] *= scale;
    }

    std::size_t strongest = 0;
    for (std::size_t c = 1; c < numAnalyzed; ++c) {
        if (cumulativeEnergies_[c] > cumulativeEnergies_[strongest]) strongest = c;
    }
    // A new channel needs more than twice the energy of the current one, which prevents flipping
    // between similar channels: against 100, 180 changes nothing and 201 switches. The first test
    // forces a move off a channel that is no longer analyzed.
    if ((onlyFirstTwo && selectedChannel_ > 1) ||
        cumulativeEnergies_[strongest] > 2.f * cumulativeEnergies_[selectedChannel_]) {
        selectedChannel_ = strongest;
    }
    return selectedChannel_;
}

}  // namespace tevrin
