#include "Vocalith/Shared/Audio/AudioSampleSource.hpp"

#include "Vocalith/Shared/Audio/AudioSampleSourceFile.hpp"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <unistd.h>

namespace vocalith {

static_assert(std::endian::native == std::endian::little, "sample files hold little-endian values");

std::string AudioSourceErrorCases::describe(const Payload& payload) {
    return "Processing failed: " + std::get<ProcessingFailed>(payload).reason;
}

namespace {

// Which samples of a copy exist: source positions [first, first + n) go to into[skip …].
struct Window {
    int64_t first = 0;
    int64_t skip = 0;
    int64_t n = 0;
};

Window window(int64_t offset, int64_t count, int64_t sampleCount) {
    if (count <= 0 || sampleCount <= 0 || offset >= sampleCount) return {};
    // A negative offset reaches before the first sample: those places are skipped, not shifted.
    const int64_t skip = offset >= 0 ? 0 : (offset <= -count ? count : -offset);
    const int64_t first = offset >= 0 ? offset : 0;
    return {first, skip, std::min(sampleCount - first, count - skip)};
}

uint16_t readU16(std::span<const uint8_t> d, std::size_t at) { return uint16_t(d[at] | (d[at + 1] << 8)); }
uint32_t readU32(std::span<const uint8_t> d, std::size_t at) {
    return uint32_t(d[at]) | uint32_t(d[at + 1]) << 8 | uint32_t(d[at + 2]) << 16 | uint32_t(d[at + 3]) << 24;
}
bool hasTag(std::span<const uint8_t> d, std::size_t at, const char* tag) { return std::memcmp(&d[at], tag, 4) == 0; }

}  // namespace

void ArrayAudioSampleSource::copySamples(float* into, int64_t offset, int64_t count) const {
    const Window w = window(offset, count, sampleCount());
    if (w.n > 0) std::copy_n(samples.data() + w.first, w.n, into + w.skip);
}

std::optional<PcmWavLayout> PcmWavLayout::parse(std::span<const uint8_t> data, int64_t sampleRate) {
    const std::size_t size = data.size();
    if (size < 12 || !hasTag(data, 0, "RIFF") || !hasTag(data, 8, "WAVE")) return std::nullopt;
    if (size < 20) return std::nullopt;
    bool formatAcceptable = false;
    std::size_t header = 12;
    while (header + 8 <= size) {
        const uint32_t bodySize = readU32(data, header + 4);
        const std::size_t body = header + 8;
        if (hasTag(data, header, "fmt ")) {
            if (body + 16 > size) return std::nullopt;
            uint16_t tag = readU16(data, body);
            const uint16_t channels = readU16(data, body + 2);
            const uint32_t rate = readU32(data, body + 4);
            const uint16_t bits = readU16(data, body + 14);
            if (tag == 0xFFFE && bodySize >= 40 && body + 26 <= size) tag = readU16(data, body + 24);
            formatAcceptable = tag == 1 && channels == 1 && int64_t(rate) == sampleRate && bits == 16;
        } else if (hasTag(data, header, "data")) {
            if (!formatAcceptable) return std::nullopt;
            const std::size_t inFile = std::min<std::size_t>(size - body, bodySize);
            return PcmWavLayout{static_cast<int64_t>(body), static_cast<int64_t>(inFile / 2)};
        }
        header = body + bodySize + (bodySize % 2);
    }
    return std::nullopt;
}

DiskBackedAudioSampleSource::File::~File() {
    if (fd >= 0) ::close(fd);
}

int64_t DiskBackedAudioSampleSource::File::readFully(uint8_t* into, int64_t size, int64_t offset) const {
    int64_t done = 0;
    while (done < size) {
        const ssize_t got = ::pread(fd, into + done, static_cast<std::size_t>(size - done), offset + done);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        done += got;
    }
    return done;
}

DiskBackedAudioSampleSource::DiskBackedAudioSampleSource(std::shared_ptr<const File> file, Encoding encoding,
                                                         std::optional<std::filesystem::path> temporaryFileURL,
                                                         int64_t sampleCount)
    : file_(std::move(file)),
      encoding_(encoding),
      temporaryFileURL_(std::move(temporaryFileURL)),
      sampleCount_(sampleCount) {}

void DiskBackedAudioSampleSource::copySamples(float* into, int64_t offset, int64_t count) const {
    const Window w = window(offset, count, sampleCount_);
    if (w.n <= 0) return;
    const bool pcm16 = encoding_.kind == Encoding::Kind::pcm16;
    const int64_t bytesPerSample = pcm16 ? 2 : 4;
    const int64_t base = pcm16 ? encoding_.dataOffset : 0;
    constexpr int64_t blockSamples = 4096;
    alignas(4) uint8_t block[blockSamples * 4];
    float* out = into + w.skip;
    for (int64_t done = 0; done < w.n;) {
        const int64_t wanted = std::min(blockSamples, w.n - done) * bytesPerSample;
        const int64_t got = file_->readFully(block, wanted, base + (w.first + done) * bytesPerSample);
        const int64_t samples = got / bytesPerSample;
        for (int64_t i = 0; i < samples; ++i) {
            if (pcm16) {
                int16_t value;
                std::memcpy(&value, block + 2 * i, 2);
                out[done + i] = float(value) / 32768.0f;
            } else {
                std::memcpy(&out[done + i], block + 4 * i, 4);
            }
        }
        done += samples;
        if (got < wanted) break;  // the file ended early (it shrank) or could not be read
    }
}

void DiskBackedAudioSampleSource::cleanup() const {
    if (!temporaryFileURL_) return;
    std::error_code ignored;
    std::filesystem::remove(*temporaryFileURL_, ignored);
}

}  // namespace vocalith
