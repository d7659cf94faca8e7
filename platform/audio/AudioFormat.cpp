/*
 * Checks PCM format descriptions, sizes their samples and puts them into words for messages.
 */
#include "platform/audio/AudioFormat.hpp"

#include <charconv>
#include <cmath>

namespace platform {

std::optional<AudioFormat> AudioFormat::make(CommonFormat commonFormat, double sampleRate, uint32_t channelCount,
                                             bool interleaved) {
    AudioFormat format{commonFormat, sampleRate, channelCount, interleaved};
    if (!format.isValid()) return std::nullopt;
    return format;
}

// The finite test rules out infinity, which would pass the comparison with 0. The sample type is
// not looked at: otherFormat is valid here, so code that needs a sample size must also check
// bytesPerSample for 0.
bool AudioFormat::isValid() const { return std::isfinite(sampleRate) && sampleRate > 0 && channelCount > 0; }

uint32_t AudioFormat::bytesPerSample() const {
    switch (commonFormat) {
        case CommonFormat::pcmFloat32: return 4;
        case CommonFormat::pcmFloat64: return 8;
        case CommonFormat::pcmInt16: return 2;
        case CommonFormat::pcmInt32: return 4;
        case CommonFormat::otherFormat: return 0;
    }
    return 0;
}

namespace {

// The rate as the toolkit writes numbers: the shortest text that reads back exactly, always with a
// fraction or an exponent ("48000.0", "44100.5").
std::string rateText(double rate) {
    char buffer[64];
    // 64 characters are ample for the shortest form of a double, so the error code of to_chars is
    // not examined.
    const auto end = std::to_chars(buffer, buffer + sizeof buffer, rate).ptr;
    std::string text(buffer, end);
    // "48000" becomes "48000.0", while 100000 comes out as "1e+05" and stays so. The "n" leaves
    // "inf" and "nan" alone.
    if (text.find_first_of(".en") == std::string::npos) text += ".0";
    return text;
}

}  // namespace

// Works for invalid formats too; AudioFileWriter's constructor relies on that when it names a
// format it refuses.
std::string AudioFormat::description() const {
    const char* type = "other";
    switch (commonFormat) {
        case CommonFormat::pcmFloat32: type = "Float32"; break;
        case CommonFormat::pcmFloat64: type = "Float64"; break;
        case CommonFormat::pcmInt16: type = "Int16"; break;
        case CommonFormat::pcmInt32: type = "Int32"; break;
        case CommonFormat::otherFormat: break;
    }
    return std::to_string(channelCount) + " ch, " + rateText(sampleRate) + " Hz, " + type + ", " +
           (interleaved ? "interleaved" : "deinterleaved");
}

}  // namespace platform
