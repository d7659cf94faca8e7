#include "sidecar/Sources/AudioTapCLI/AudioFileReading.hpp"

#include "Vocalith/Shared/DecimalText.hpp"
#include "platform/audio/AudioFile.hpp"
#include "platform/host/HostInfo.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace tandu {

namespace {

// The most a reading piece holds, whatever the rate and channel count.
constexpr std::size_t kMaxPieceBytes = std::size_t{4} << 20;

// A larger buffer holding the frames of `from`; none when it cannot be had.
std::unique_ptr<platform::PcmBuffer> grown(const platform::PcmBuffer& from, std::uint32_t capacity) {
    auto to = platform::PcmBuffer::make(from.format(), capacity);
    if (!to) return nullptr;
    for (std::uint32_t channel = 0; channel < from.format().channelCount; ++channel)
        std::memcpy(to->floatChannelData(channel), from.floatChannelData(channel),
                    static_cast<std::size_t>(from.frameLength()) * sizeof(float));
    to->setFrameLength(from.frameLength());
    return to;
}

}  // namespace

bool fitsInMemory(std::int64_t frames, std::uint32_t channels) {
    if (frames < 0 || frames > std::numeric_limits<std::uint32_t>::max() || channels == 0) return false;
    const auto bytes = static_cast<unsigned __int128>(frames) * channels * sizeof(float);
    return bytes <= platform::physicalMemoryBytes() / 4;
}

std::uint32_t readingPieceFrames(double sampleRate, std::uint32_t channels) {
    const std::size_t byBytes = kMaxPieceBytes / (sizeof(float) * std::max<std::uint32_t>(channels, 1));
    const double second = std::isfinite(sampleRate) && sampleRate >= 1 ? std::trunc(sampleRate) : 1;
    return static_cast<std::uint32_t>(
        std::clamp<double>(second, 1, static_cast<double>(std::max<std::size_t>(byBytes, 1))));
}

void requireRegularFileOrNothing(const std::filesystem::path& path) {
    // Only a file (or a link to one) is read.
    std::error_code error;
    if (const auto status = std::filesystem::status(path, error);
        !error && std::filesystem::exists(status) && !std::filesystem::is_regular_file(status))
        throw platform::AudioFileError("The audio file \"" + path.string() + "\" is not a regular file");
}

void requireRecordingRate(const std::filesystem::path& path, double sampleRate, std::optional<int> highest) {
    const auto refused = [&](const std::string& bound) {
        return platform::AudioFileError("The audio file \"" + path.string() + "\" has a sample rate of " +
                                        vocalith::decimalText(sampleRate) + " Hz, " + bound + " Hz");
    };
    if (!(sampleRate >= kLowestRecordingRate)) throw refused("below " + std::to_string(kLowestRecordingRate));
    if (highest && !(sampleRate <= *highest)) throw refused("above " + std::to_string(*highest));
}

std::unique_ptr<platform::PcmBuffer> readWholeAudioFile(const std::filesystem::path& path) {
    requireRegularFileOrNothing(path);
    platform::AudioFile file(path);
    const auto& format = file.processingFormat();
    requireRecordingRate(path, format.sampleRate);
    const std::uint32_t channels = format.channelCount;
    // The header's length is a claim: the buffer grows with the frames really read, never
    // beyond that length while they stay within it (so an honest file ends in a buffer of its
    // exact size), and a file that holds less costs no more than what it holds.
    const std::int64_t declared = file.length();
    const std::uint32_t piece = readingPieceFrames(format.sampleRate, channels);
    if (!fitsInMemory(piece, channels)) return nullptr;
    auto reading = platform::PcmBuffer::make(format, piece);
    if (!reading) return nullptr;
    std::unique_ptr<platform::PcmBuffer> whole;
    for (;;) {
        file.read(*reading, piece);
        const std::uint32_t got = reading->frameLength();
        if (got == 0) break;
        const std::int64_t held = whole ? whole->frameLength() : 0;
        const std::int64_t needed = held + got;
        if (!whole || needed > whole->frameCapacity()) {
            const std::int64_t doubled = std::max<std::int64_t>(needed, 2 * (whole ? whole->frameCapacity() : 0));
            const std::int64_t capacity = declared >= needed ? std::min(doubled, declared) : doubled;
            if (!fitsInMemory(capacity, channels)) return nullptr;
            whole = whole ? grown(*whole, static_cast<std::uint32_t>(capacity))
                          : platform::PcmBuffer::make(format, static_cast<std::uint32_t>(capacity));
            if (!whole) return nullptr;
        }
        for (std::uint32_t channel = 0; channel < channels; ++channel)
            std::memcpy(whole->floatChannelData(channel) + held, reading->floatChannelData(channel),
                        static_cast<std::size_t>(got) * sizeof(float));
        whole->setFrameLength(static_cast<std::uint32_t>(needed));
    }
    // A buffer holds at least one frame; an empty file reads as a buffer of length 0.
    if (!whole) {
        whole = platform::PcmBuffer::make(format, 1);
        if (whole) whole->setFrameLength(0);
    }
    return whole;
}

}  // namespace tandu
