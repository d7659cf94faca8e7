#pragma once
// Description of PCM audio: rate, channels, sample type and layout.
#include <cstdint>
#include <optional>
#include <string>

namespace platform {

enum class CommonFormat { otherFormat, pcmFloat32, pcmFloat64, pcmInt16, pcmInt32 };

struct AudioFormat {
    CommonFormat commonFormat = CommonFormat::pcmFloat32;
    double sampleRate = 0;
    uint32_t channelCount = 0;
    bool interleaved = false;

    // None when the rate is not a positive finite number or there is no channel.
    static std::optional<AudioFormat> make(CommonFormat commonFormat, double sampleRate, uint32_t channelCount,
                                           bool interleaved);
    static std::optional<AudioFormat> monoFloat32(double sampleRate) {
        return make(CommonFormat::pcmFloat32, sampleRate, 1, false);
    }

    bool isValid() const;
    // Bytes of one sample of one channel; 0 for otherFormat.
    uint32_t bytesPerSample() const;
    std::string description() const;

    bool operator==(const AudioFormat&) const = default;
};

}  // namespace platform
