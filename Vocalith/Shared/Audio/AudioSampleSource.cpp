/*
 * Copies chosen stretches of float samples out of memory, another source or an open file, and
 * finds where PCM samples lie in RIFF/WAVE bytes. The copy methods share one clipping step, which
 * settles which requested places exist before any sample moves. Two header parsers share one chunk
 * walker: PcmWavLayout accepts just the format that can be read in place, while WavIntegerPcm
 * takes more widths and channel counts and either chunk order. Both clamp the declared data size
 * to the bytes in the file, so the counts they return never reach past the size they were given.
 */
#include "Vocalith/Shared/Audio/AudioSampleSource.hpp"

#include "Vocalith/Shared/Audio/AudioConverter.hpp"
#include "Vocalith/Shared/Audio/AudioSampleSourceFile.hpp"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <system_error>
#include <unistd.h>
#include <utility>

namespace vocalith {

// The disk-backed copySamples moves file bytes into int16_t and float values without swapping
// them, so the host order must match the file's. The header fields are assembled byte by byte and
// do not depend on this.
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

// Clips a request to the samples that exist. With offset -3, count 10 and 5 samples, skip is 3,
// first is 0 and n is min(5, 7) = 5, so samples 0 to 4 land in into[3] to into[7]. A request
// wholly before the start gets skip = count and therefore n = 0; testing against -count first also
// avoids negating the smallest int64_t.
Window window(int64_t offset, int64_t count, int64_t sampleCount) {
    if (count <= 0 || sampleCount <= 0 || offset >= sampleCount) return {};
    // A negative offset reaches before the first sample: those places are skipped, not shifted.
    const int64_t skip = offset >= 0 ? 0 : (offset <= -count ? count : -offset);
    const int64_t first = offset >= 0 ? offset : 0;
    return {first, skip, std::min(sampleCount - first, count - skip)};
}

uint16_t readU16(const uint8_t* d) { return uint16_t(d[0] | (d[1] << 8)); }
uint32_t readU32(const uint8_t* d) {
    return uint32_t(d[0]) | uint32_t(d[1]) << 8 | uint32_t(d[2]) << 16 | uint32_t(d[3]) << 24;
}

// The fields of a "fmt " chunk that sample reading needs; the tag of an extensible format is its
// sub-format's.
struct FmtFields {
    uint16_t tag = 0;
    uint16_t channels = 0;
    uint32_t rate = 0;
    uint16_t bits = 0;
};

// Walks the chunks of RIFF/WAVE bytes that `read(offset, size, into)` (true when all bytes were
// there) hands out, calling visit(id, body offset, declared body size) until it returns false or
// the chunk headers end. False when the bytes are no RIFF/WAVE or a header could not be read.
template <class Reader, class Visit>
bool walkChunks(const Reader& read, uint64_t size, const Visit& visit) {
    uint8_t head[12];
    if (size < 20 || !read(0, 12, head) || std::memcmp(head, "RIFF", 4) != 0 || std::memcmp(head + 8, "WAVE", 4) != 0)
        return false;
    uint64_t header = 12;
    while (header + 8 <= size) {
        uint8_t chunk[8];
        if (!read(header, 8, chunk)) return false;
        const uint32_t bodySize = readU32(chunk + 4);
        const uint64_t body = header + 8;
        if (!visit(std::string_view(reinterpret_cast<const char*>(chunk), 4), body, bodySize)) return true;
        // Chunks start on even offsets, so an odd body is followed by one pad byte that its size
        // does not count: a body of 5 bytes at 20 puts the next header at 26. The sum is 64-bit,
        // so a declared size near 4 GiB cannot wrap round and send the walk backwards.
        header = body + bodySize + (bodySize % 2);
    }
    return true;
}

// The "fmt " fields of a chunk at `body`; none when its 16 bytes are not all there.
template <class Reader>
std::optional<FmtFields> readFmt(const Reader& read, uint64_t size, uint64_t body, uint32_t bodySize) {
    if (body + 16 > size) return std::nullopt;
    uint8_t f[26] = {};
    // The extensible format's sub-format tag sits at bytes 24 and 25, so 26 bytes are wanted. A
    // file that ends sooner still gives the 16 basic bytes, and then the tag stays as read.
    const std::size_t n = body + 26 <= size ? 26 : 16;
    if (!read(body, n, f)) return std::nullopt;
    FmtFields fields{readU16(f), readU16(f + 2), readU32(f + 4), readU16(f + 14)};
    if (fields.tag == 0xFFFE && bodySize >= 40 && n == 26) fields.tag = readU16(f + 24);
    return fields;
}

// Gives a layout only when an acceptable "fmt " chunk precedes the first "data" chunk, where the
// walk stops. With a 16-byte "fmt " body directly after the RIFF header, the samples start at 12 +
// 8 + 16 + 8 = 44.
template <class Reader>
std::optional<PcmWavLayout> parseLayout(const Reader& read, uint64_t size, int64_t sampleRate) {
    bool formatAcceptable = false;
    bool broken = false;
    std::optional<PcmWavLayout> layout;
    const bool walked = walkChunks(read, size, [&](std::string_view id, uint64_t body, uint32_t bodySize) {
        if (id == "fmt ") {
            const auto fields = readFmt(read, size, body, bodySize);
            if (!fields) {
                broken = true;
                return false;
            }
            formatAcceptable =
                fields->tag == 1 && fields->channels == 1 && int64_t(fields->rate) == sampleRate && fields->bits == 16;
        } else if (id == "data") {
            // Also when no "fmt " chunk came before it: such files are left to the converter.
            if (formatAcceptable) {
                // The declared size may exceed what the file holds, so the smaller of the two
                // counts. The walker visits a chunk only when its header fits, hence body <= size
                // and the subtraction cannot wrap. Halving drops an odd last byte.
                const uint64_t inFile = std::min<uint64_t>(size - body, bodySize);
                layout = PcmWavLayout{static_cast<int64_t>(body), static_cast<int64_t>(inFile / 2)};
            }
            return false;
        }
        return true;
    });
    if (!walked || broken) return std::nullopt;
    return layout;
}

// pread(2) of exactly `size` bytes.
struct PreadReader {
    int fd;
    bool operator()(uint64_t offset, std::size_t size, uint8_t* into) const {
        if (offset > uint64_t(INT64_MAX)) return false;
        std::size_t done = 0;
        while (done < size) {
            const ssize_t got = ::pread(fd, into + done, size - done, static_cast<off_t>(offset + done));
            if (got < 0 && errno == EINTR) continue;
            // Zero means the end of the file. Here that is a failure, because a header read needs
            // all of its bytes.
            if (got <= 0) return false;
            done += static_cast<std::size_t>(got);
        }
        return true;
    }
};

}  // namespace

void ArrayAudioSampleSource::copySamples(float* into, int64_t offset, int64_t count) const {
    const Window w = window(offset, count, sampleCount());
    if (w.n > 0) std::copy_n(samples.data() + w.first, w.n, into + w.skip);
}

void SpanAudioSampleSource::copySamples(float* into, int64_t offset, int64_t count) const {
    const Window w = window(offset, count, sampleCount());
    if (w.n > 0) std::copy_n(samples_.data() + w.first, w.n, into + w.skip);
}

void RecordableAudioSampleSource::copySamples(float* into, int64_t offset, int64_t count) const {
    source_->copySamples(into, offset, count);
    // The same clipping is worked out again so that conversion touches just the places inside the
    // window; the caller's values around them stay as they were.
    const Window w = window(offset, count, sampleCount());
    if (w.n > 0) AudioConverter::makeRecordable(std::span(into + w.skip, static_cast<std::size_t>(w.n)));
}

std::optional<PcmWavLayout> PcmWavLayout::parse(std::span<const uint8_t> data, int64_t sampleRate) {
    const auto read = [&](uint64_t offset, std::size_t size, uint8_t* into) {
        // Comparing size with the bytes left, rather than adding offset and size, keeps a huge
        // offset from overflowing past the check.
        if (offset > data.size() || size > data.size() - offset) return false;
        std::memcpy(into, data.data() + offset, size);
        return true;
    };
    return parseLayout(read, data.size(), sampleRate);
}

std::optional<PcmWavLayout> PcmWavLayout::read(int fd, int64_t fileSize, int64_t sampleRate) {
    if (fileSize < 0) return std::nullopt;
    return parseLayout(PreadReader{fd}, static_cast<uint64_t>(fileSize), sampleRate);
}

std::optional<WavIntegerPcm> WavIntegerPcm::read(int fd, int64_t fileSize) {
    if (fileSize < 0) return std::nullopt;
    const auto size = static_cast<uint64_t>(fileSize);
    const PreadReader reader{fd};
    std::optional<FmtFields> format;
    std::optional<std::pair<uint64_t, uint32_t>> data;
    const bool walked = walkChunks(reader, size, [&](std::string_view id, uint64_t body, uint32_t bodySize) {
        // The first chunk of each kind counts and later ones are passed over. The walk ends once
        // both are found, in whichever order they come, or at once when the "fmt " fields cannot
        // be read.
        if (id == "fmt " && !format) {
            format = readFmt(reader, size, body, bodySize);
            if (!format) return false;
        } else if (id == "data" && !data) {
            data = {body, bodySize};
        }
        return !(format && data);
    });
    if (!walked || !format || !data || format->tag != 1 || format->channels == 0) return std::nullopt;
    const uint16_t bits = format->bits;
    if (bits != 8 && bits != 16 && bits != 24 && bits != 32) return std::nullopt;
    // At least 1, since zero channels and other widths were refused above, so the division below
    // is defined. Dividing by it counts whole frames: 1000 bytes of 24-bit stereo give 1000 / 6 =
    // 166.
    const int64_t frameBytes = int64_t(format->channels) * (bits / 8);
    const uint64_t inFile = std::min<uint64_t>(size - std::min(size, data->first), data->second);
    return WavIntegerPcm{format->channels, format->rate, bits, static_cast<int64_t>(data->first),
                         static_cast<int64_t>(inFile) / frameBytes};
}

// Sources share this object through shared_ptr, so the descriptor closes when the last copy goes.
DiskBackedAudioSampleSource::File::~File() {
    if (fd >= 0) ::close(fd);
}

// Retries interrupted and partial reads, so a short count means the end of the file or an error.
// pread leaves the descriptor's position alone, so copies sharing the file do not disturb each
// other.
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
        // Positions are in samples until here: sample 10000 of a pcm16 file whose data starts at
        // 44 is read from byte 44 + 20000 = 20044.
        const int64_t got = file_->readFully(block, wanted, base + (w.first + done) * bytesPerSample);
        // Rounds down, so a sample cut off by the end of the file is dropped.
        const int64_t samples = got / bytesPerSample;
        for (int64_t i = 0; i < samples; ++i) {
            if (pcm16) {
                int16_t value;
                std::memcpy(&value, block + 2 * i, 2);
                // Maps -32768 to -1.0 and 32767 to just under 1.0.
                out[done + i] = float(value) / 32768.0f;
            } else {
                std::memcpy(&out[done + i], block + 4 * i, 4);
            }
        }
        done += samples;
        if (got < wanted) break;  // the file ended early (it shrank) or could not be read
    }
}

// Must be called explicitly, as destroying a source does not delete its file. Copies hold the same
// path; a removal that fails, or finds the file already gone, is ignored.
void DiskBackedAudioSampleSource::cleanup() const {
    if (!temporaryFileURL_) return;
    std::error_code ignored;
    std::filesystem::remove(*temporaryFileURL_, ignored);
}

}  // namespace vocalith
