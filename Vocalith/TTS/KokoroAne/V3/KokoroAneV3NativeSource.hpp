#pragma once
// The harmonic excitation the fast back end hands its source generator as "har", computed without a
// model: nine harmonics of the pitch curve at 24 kHz (300 samples per pitch value) with a
// voicing-dependent constant noise term, merged by a linear layer and tanh, then analysed by a
// 20-tap, hop-5, 11-bin short-time transform into 11 magnitude and 11 phase rows. The merge weights
// and the basis rows come from "fast/native-source.json". Deterministic: equal inputs, equal bits.
#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <span>
#include <vector>

namespace vocalith {

class KokoroAneV3NativeSource {
public:
    struct Parameters {
        std::vector<float> linearWeights;  // 9, harmonic h at h − 1
        float linearBias = 0;
        std::vector<float> realBasis;  // 11 rows of 20 taps, row-major
        std::vector<float> imagBasis;  // the same layout
    };

    static constexpr int sampleRate = 24000;
    static constexpr int samplesPerValue = 300;
    static constexpr int harmonics = 9;
    static constexpr int maxPitchValues = 4000;
    static constexpr int taps = 20;
    static constexpr int hop = 5;
    static constexpr int bins = 11;
    static constexpr int edge = 10;

    // Reads the parameter file as a hub file of model metadata, raising the read error, nlohmann's
    // error for text that is no JSON, a missing key or a wrong type, or
    // KokoroAneV3Error::invalidInput: "Invalid native source parameters", and the same followed by
    // the refusal for a file beyond the caps.
    explicit KokoroAneV3NativeSource(const std::filesystem::path& parametersURL);
    explicit KokoroAneV3NativeSource(Parameters parameters);

    static Parameters decodeParameters(const nlohmann::json& document);

    const Parameters& parameters() const { return parameters_; }

    // 300 samples per pitch value; invalidInput("Expected 1...4000 finite F0 frames").
    std::vector<float> waveform(std::span<const float> f0) const;
    // 22 rows of L / 5 + 1 values: magnitudes of bins 0…10, then their phases;
    // invalidInput("Expected finite nonempty waveform").
    std::vector<float> spectrum(std::span<const float> waveform) const;

private:
    Parameters parameters_;
};

}  // namespace vocalith
