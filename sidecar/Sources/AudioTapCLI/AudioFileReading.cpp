#include "sidecar/Sources/AudioTapCLI/AudioFileReading.hpp"

#include "platform/audio/AudioFile.hpp"
#include "platform/host/HostInfo.hpp"

#include <algorithm>
#include <limits>

namespace tandu {

bool fitsInMemory(std::int64_t frames, std::uint32_t channels) {
    if (frames < 0 || frames > std::numeric_limits<std::uint32_t>::max() || channels == 0) return false;
    const auto bytes = static_cast<unsigned __int128>(frames) * channels * sizeof(float);
    return bytes <= platform::physicalMemoryBytes() / 4;
}

void requireRegularFileOrNothing(const std::filesystem::path& path) {
    // Only a file (or a link to one) is read.
    std::error_code error;
    if (const auto status = std::filesystem::status(path, error);
        !error && std::filesystem::exists(status) && !std::filesystem::is_regular_file(status))
        throw platform::AudioFileError("The audio file \"" + path.string() + "\" is not a regular file");
}

std::unique_ptr<platform::PcmBuffer> readWholeAudioFile(const std::filesystem::path& path) {
    requireRegularFileOrNothing(path);
    platform::AudioFile file(path);
    const auto& format = file.processingFormat();
    if (!fitsInMemory(file.length(), format.channelCount)) return nullptr;
    // A buffer holds at least one frame; an empty file reads as a buffer of length 0.
    auto buffer =
        platform::PcmBuffer::make(format, std::max<std::uint32_t>(1, static_cast<std::uint32_t>(file.length())));
    if (!buffer) return nullptr;
    file.read(*buffer, static_cast<std::uint32_t>(file.length()));
    return buffer;
}

}  // namespace tandu
