#pragma once

#include <cstddef>
#include <cstdint>

namespace tevrin {

// The format of one stream; a 10 ms frame holds sampleRateHz / 100 samples per channel.
struct StreamConfig {
    std::int32_t sampleRateHz = 0;
    std::uint16_t numChannels = 0;

    std::size_t numFrames() const { return sampleRateHz > 0 ? static_cast<std::size_t>(sampleRateHz / 100) : 0; }

    friend bool operator==(const StreamConfig&, const StreamConfig&) = default;
};

// The four formats of one pipeline.
struct ProcessingConfig {
    StreamConfig captureInput{16000, 1};
    StreamConfig captureOutput{16000, 1};
    StreamConfig renderInput{16000, 1};
    StreamConfig renderOutput{16000, 1};

    friend bool operator==(const ProcessingConfig&, const ProcessingConfig&) = default;
};

}  // namespace tevrin
