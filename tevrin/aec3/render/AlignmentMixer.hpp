#pragma once

#include "tevrin/aec3/blocks/Aec3Common.hpp"
#include "tevrin/aec3/blocks/Block.hpp"
#include "tevrin/aec3/config/EchoCanceller3Config.hpp"

#include <array>
#include <cstddef>
#include <span>
#include <vector>

namespace tevrin {

// Reduces band 0 of a multichannel block to the one channel used for delay estimation.
class AlignmentMixer {
public:
    AlignmentMixer(std::size_t numChannels, const EchoCanceller3Config::Delay::AlignmentMixing& config);

    void produceOutput(const Block& block, std::span<float, kBlockSize> output);

    // The per-channel energies the adaptive selection compares (empty in the other modes).
    std::span<const float> cumulativeEnergies() const { return cumulativeEnergies_; }

private:
    enum class Mode { Fixed, Downmix, Adaptive };

    std::size_t selectChannel(const Block& block);

    std::size_t numChannels_;
    float oneByNumChannels_;
    float excitationEnergyThreshold_;
    bool preferFirstTwoChannels_;
    Mode mode_;
    std::vector<float> cumulativeEnergies_;
    std::array<std::size_t, 2> strongBlockCounters_{};
    std::size_t selectedChannel_ = 0;
    std::size_t blockCounter_ = 0;
};

}  // namespace tevrin
