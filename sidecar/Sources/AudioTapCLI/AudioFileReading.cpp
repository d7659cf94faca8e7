#include "sidecar/Sources/AudioTapCLI/AudioFileReading.hpp"

#include "platform/audio/AudioFile.hpp"
#include "platform/host/HostInfo.hpp"

#include <limits>

namespace tandu {

bool fitsInMemory(std::int64_t frames, std::uint32_t channels) {
    if (frames < 0 || frames > std::numeric_limits<std::uint32_t>::max() || channels == 0) return false;
    const auto bytes = static_cast<unsigned __int128>(frames) * channels * sizeof(float);
    return bytes <= platform::physicalMemoryBytes() / 4;
}

std::unique_ptr<platform::PcmBuffer> readWholeAudioFile(const std::filesystem::path& path) {
    platform::AudioFile file(path);
    const auto& format = file.processingFormat();
    if (!fitsInMemory(file.length(), format.channelCount)) return nullptr;
    auto buffer = platform::PcmBuffer::make(format, static_cast<std::uint32_t>(file.length()));
    if (!buffer) return nullptr;
    file.read(*buffer, static_cast<std::uint32_t>(file.length()));
    return buffer;
}

}  // namespace tandu
