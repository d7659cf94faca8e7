#pragma once

#include "tevrin/aec3/blocks/Aec3Common.hpp"
#include "tevrin/aec3/render/RenderBuffer.hpp"

#include <array>
#include <cstdint>
#include <span>
#include <vector>

namespace tevrin {

// The render signal's long-term noise spectrum and, per band, whether the render is no louder than it.
class StationarityEstimator {
public:
    void reset();

    // One spectrum per render channel.
    void updateNoiseEstimator(std::span<const RenderSpectrum> spectra);
    // Flags every band whose render power over 13 spectra around currentIndex, plus reverb, stays within
    // ten times the noise; lookAhead is the number of newer spectra available.
    void updateStationarityFlags(const SpectrumBuffer& spectra, std::span<const float, kFftLengthBy2Plus1> reverb,
                                 std::size_t currentIndex, int lookAhead);

    bool isBandStationary(std::size_t band) const { return stationarityFlags_[band] && hangovers_[band] == 0; }
    const std::array<float, kFftLengthBy2Plus1>& noiseSpectrum() const { return noiseSpectrum_; }
    const std::array<int, kFftLengthBy2Plus1>& hangovers() const { return hangovers_; }

private:
    std::uint64_t noiseBlockCounter_ = 0;
    std::array<float, kFftLengthBy2Plus1> noiseSpectrum_ = initialNoise();
    std::array<int, kFftLengthBy2Plus1> hangovers_{};
    std::array<bool, kFftLengthBy2Plus1> stationarityFlags_{};

    static std::array<float, kFftLengthBy2Plus1> initialNoise() {
        std::array<float, kFftLengthBy2Plus1> n;
        n.fill(10.f);
        return n;
    }
};

}  // namespace tevrin
