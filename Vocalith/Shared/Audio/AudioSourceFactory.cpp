/*
 * Turns an audio file into a disk-backed source of mono float samples at a requested rate. A WAV
 * already holding 16-bit mono PCM at that rate is read in place; other input is decoded block by
 * block, converted and written to a temporary raw float file, so memory use does not grow with the
 * recording's length. Decoding goes through a common reader interface, backed by the audio-file
 * library or, when that refuses the file, by a decoder for integer PCM. The temporary file is
 * written, flushed, closed and reopened before the source takes it over, and until then a guard
 * deletes it on any failure.
 */
#include "Vocalith/Shared/Audio/AudioSourceFactory.hpp"

#include "Vocalith/Shared/Audio/AudioConverter.hpp"
#include "Vocalith/Shared/Audio/AudioSampleSourceFile.hpp"
#include "Vocalith/Shared/DecimalText.hpp"
#include "Vocalith/Shared/Elapsed.hpp"
#include "platform/audio/AudioFile.hpp"
#include "platform/audio/AudioFormatConverter.hpp"
#include "platform/host/FileDescriptor.hpp"
#include "platform/host/Folders.hpp"
#include "platform/host/Random.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <stdexcept>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace vocalith {

using platform::AudioFormat;
using platform::ConverterInputStatus;
using platform::ConverterOutputStatus;
using platform::PcmBuffer;

// Consecutive frames from the start of an audio file into buffers of its processing format.
class FrameReader {
public:
    virtual ~FrameReader() = default;
    virtual const AudioFormat& processingFormat() const = 0;
    // streamConvert takes length minus framePosition as the frames still to read, so an
    // implementation has to count both in the same frames and advance the position with each
    // successful read.
    virtual int64_t length() const = 0;
    virtual int64_t framePosition() const = 0;
    // As platform::AudioFile::read: the buffer's length becomes the count read; throws on failure.
    virtual void read(PcmBuffer& into, uint32_t frames) = 0;
};

namespace {

// Frames asked for per read. streamConvert also derives its output buffer size from this number.
constexpr uint32_t inputBlockFrames = 16'384;

// Takes errno as it stands at the call, so it has to follow the failing system call directly, or
// an explicit assignment to errno.
std::system_error systemError(const std::string& what) { return {errno, std::generic_category(), what}; }

class LibraryFrameReader final : public FrameReader {
public:
    explicit LibraryFrameReader(const std::filesystem::path& path) : file_(path) {}
    const AudioFormat& processingFormat() const override { return file_.processingFormat(); }
    int64_t length() const override { return file_.length(); }
    int64_t framePosition() const override { return file_.framePosition(); }
    void read(PcmBuffer& into, uint32_t frames) override { file_.read(into, frames); }

private:
    platform::AudioFile file_;
};

// Integer PCM from a WAV file the audio-file library refuses (its "data" chunk before its "fmt "
// chunk, for one), decoded here.
class WavFrameReader final : public FrameReader {
public:
    // Reads up to `size` bytes at `offset`; returns the count read.
    using ReadAt = std::function<int64_t(uint8_t* into, int64_t size, int64_t offset)>;

    WavFrameReader(ReadAt readAt, const WavIntegerPcm& pcm, const AudioFormat& format)
        : readAt_(std::move(readAt)), pcm_(pcm), format_(format) {}
    const AudioFormat& processingFormat() const override { return format_; }
    int64_t length() const override { return pcm_.frameCount; }
    int64_t framePosition() const override { return position_; }

    // Reads whole interleaved frames and spreads them into one plane per channel. The position
    // moves only after a complete read; a short one leaves it where it was, sets the buffer's
    // length to 0 and throws.
    void read(PcmBuffer& into, uint32_t frames) override {
        const int64_t bytesPerSample = pcm_.bitsPerSample / 8;
        const int64_t frameBytes = bytesPerSample * pcm_.channels;
        const auto wanted =
            static_cast<uint32_t>(std::min<int64_t>({frames, into.frameCapacity(), pcm_.frameCount - position_}));
        bytes_.resize(static_cast<std::size_t>(int64_t(wanted) * frameBytes));
        // For 24-bit stereo a frame is 6 bytes, so position 100 is read from dataOffset + 600.
        const int64_t got =
            readAt_(bytes_.data(), static_cast<int64_t>(bytes_.size()), pcm_.dataOffset + position_ * frameBytes);
        const auto n = static_cast<uint32_t>(got / frameBytes);
        if (n < wanted) {
            into.setFrameLength(0);
            throw std::runtime_error("The WAV file ended before its data chunk did");
        }
        for (uint32_t c = 0; c < pcm_.channels; ++c) {
            float* plane = into.floatChannelData(c);
            // Channel c begins c samples into the frame, and the loop then steps a whole frame at
            // a time: in 16-bit stereo the right channel is at bytes 2, 6, 10 and so on.
            const uint8_t* sample = bytes_.data() + c * bytesPerSample;
            for (uint32_t i = 0; i < n; ++i, sample += frameBytes) plane[i] = decode(sample);
        }
        into.setFrameLength(n);
        position_ += n;
    }

private:
    float decode(const uint8_t* b) const {
        switch (pcm_.bitsPerSample) {
            // 8-bit WAV samples are unsigned with silence at 128, so 0 becomes -1.0 and 255
            // becomes 127/128.
            case 8: return float(int(b[0]) - 128) / 128.0f;
            case 16: return float(int16_t(uint16_t(b[0] | b[1] << 8))) / 32768.0f;
            case 24: {
                // The three bytes go into the top of the word so that the sign bit lands in bit
                // 31; shifting right by 8 as a signed value then extends it. Bytes 00 00 80 become
                // 0x80000000, then -8388608, then -1.0.
                const auto u = uint32_t(b[0]) << 8 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 24;
                return float(double(int32_t(u) >> 8) / 8388608.0);
            }
            // Only 32-bit samples get here, because WavIntegerPcm::read accepts no widths other
            // than 8, 16, 24 and 32.
            default: {
                const auto u = uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
                return float(double(int32_t(u)) / 2147483648.0);
            }
        }
    }

    ReadAt readAt_;
    WavIntegerPcm pcm_;
    AudioFormat format_;
    int64_t position_ = 0;
    std::vector<uint8_t> bytes_;
};

// The platform call returns an error number, zero for success, which is used for the exception
// instead of errno.
void writeAll(int fd, const void* data, std::size_t size) {
    if (const int error = platform::writeAll(fd, data, size))
        throw std::system_error(error, std::generic_category(), "Writing the temporary audio buffer failed");
}

// Closes a descriptor at the end of a scope unless it was closed (and checked) before.
struct FdCloser {
    int fd;
    ~FdCloser() {
        if (fd >= 0) ::close(fd);
    }
};

// Removes the temporary file unless the source that owns it was handed out.
struct TemporaryFileGuard {
    // Empty until a temporary name has been chosen, and emptied again when the file could not be
    // created; in both cases nothing is removed.
    std::filesystem::path path;
    bool keep = false;
    ~TemporaryFileGuard() {
        if (keep || path.empty()) return;
        std::error_code ignored;
        std::filesystem::remove(path, ignored);
    }
};

}  // namespace

std::shared_ptr<const DiskBackedAudioSampleSource::File> AudioSourceFactory::openForReading(
    const std::filesystem::path& path, int64_t& size) {
    int fd;
    // Opened without waiting and checked as it is open: a FIFO or device under the name, even one
    // swapped in after a look at it, fails here instead of blocking or reading without end.
    do fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) throw systemError("The file \"" + path.string() + "\" couldn't be opened");
    // The File owns the descriptor from here on, so each throw below closes it.
    auto file = std::make_shared<const DiskBackedAudioSampleSource::File>(fd);
    struct stat info {};
    if (::fstat(fd, &info) != 0) throw systemError("The file \"" + path.string() + "\" couldn't be read");
    if (!S_ISREG(info.st_mode)) {
        // No system call failed on this path, so errno is set by hand for systemError to pick up.
        errno = S_ISDIR(info.st_mode) ? EISDIR : ENODEV;
        throw systemError("The file \"" + path.string() + "\" couldn't be read");
    }
    size = info.st_size;
    return file;
}

// Only makes up a name. The file is created by the caller's open with O_EXCL, which fails if
// something already has that name.
std::filesystem::path AudioSourceFactory::makeTemporaryURL() {
    return platform::temporaryDirectory() / ("vocalith-streaming-" + platform::uuidString() + ".raw");
}

AudioSourceError AudioSourceFactory::failedToAllocateBuffer(const std::string& name, uint64_t requestedFrames) {
    std::string lower = name;
    // tolower is defined only for unsigned char values and EOF, hence the parameter type. "Input"
    // with 16384 frames reads "Failed to allocate input buffer (16384 frames)".
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return AudioSourceError::processingFailed("Failed to allocate " + lower + " buffer (" +
                                              std::to_string(requestedFrames) + " frames)");
}

// Tries the library first and decodes here only when it throws AudioFileError; other exceptions
// pass straight through.
std::unique_ptr<FrameReader> AudioSourceFactory::openFrames(const std::filesystem::path& path) {
    try {
        return std::make_unique<LibraryFrameReader>(path);
    } catch (const platform::AudioFileError&) {
        std::unique_ptr<FrameReader> own;
        try {
            int64_t size = 0;
            auto file = openForReading(path, size);
            const auto pcm = WavIntegerPcm::read(file->fd, size);
            const auto format =
                pcm ? AudioFormat::make(platform::CommonFormat::pcmFloat32, pcm->sampleRate, pcm->channels, false)
                    : std::nullopt;
            if (format) {
                // Capturing the shared file keeps its descriptor open for as long as the reader
                // exists.
                auto readAt = [file](uint8_t* into, int64_t size, int64_t offset) {
                    return file->readFully(into, size, offset);
                };
                own = std::make_unique<WavFrameReader>(std::move(readAt), *pcm, *format);
            }
        } catch (const std::exception&) {
            // The library's error says more than this one.
        }
        // The inner handler has ended by now, so this rethrows the library's exception and not the
        // one from the attempt above.
        if (!own) throw;
        return own;
    }
}

// Failures from the body leave as AudioSourceError: one that already has that type passes
// unchanged, and other standard exceptions are logged and wrapped with their text.
AudioSourceFactory::Result AudioSourceFactory::makeDiskBackedSource(const std::filesystem::path& url,
                                                                    int64_t targetSampleRate) const {
    const auto start = std::chrono::steady_clock::now();
    auto elapsed = [&] { return secondsSince(start); };
    // Declared outside the try block, so it outlives the descriptor's closer inside: on failure
    // the file is closed first and then removed.
    TemporaryFileGuard temporary;
    try {
        std::string extension = url.extension().string();
        std::transform(extension.begin(), extension.end(), extension.begin(),
                       [](unsigned char c) { return char(std::tolower(c)); });
        // The extension was lowercased, so ".WAV" counts too. A WAV with another rate, width or
        // channel count gives no layout and goes on to conversion.
        if (extension == ".wav") {
            int64_t size = 0;
            auto file = openForReading(url, size);
            // Chunk headers only, read with pread: a file cut short while it is read ends the walk,
            // where a mapping would fault.
            const auto layout = PcmWavLayout::read(file->fd, size, targetSampleRate);
            if (layout) {
                logger.debug("Mapped PCM wav in place: " + std::to_string(layout->sampleCount) + " samples");
                // With no temporary path, cleanup() on this source leaves the user's file alone.
                DiskBackedAudioSampleSource source(std::move(file),
                                                   DiskBackedAudioSampleSource::Encoding::pcm16(layout->dataOffset),
                                                   std::nullopt, layout->sampleCount);
                return {std::move(source), elapsed()};
            }
        }

        const std::unique_ptr<FrameReader> audioFile = openFrames(url);
        const AudioFormat& processing = audioFile->processingFormat();
        const auto output = AudioFormat::monoFloat32(static_cast<double>(targetSampleRate));
        const auto unsupported = [&] {
            return AudioSourceError::processingFailed("Unsupported audio format " + processing.description() +
                                                      "; failed to create converter");
        };
        // Buffers follow the header's rate and channel count: refuse absurd ones before any is made.
        if (!AudioConverter::isSupportedFileFormat(processing) || !output) throw unsupported();

        temporary.path = makeTemporaryURL();
        // O_EXCL refuses an existing file or symbolic link instead of writing through it, and mode
        // 0600 keeps the audio from other users.
        const int handle = ::open(temporary.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (handle < 0) {
            const std::string path = temporary.path.string();
            temporary.path.clear();  // not ours: it could not be created
            throw AudioSourceError::processingFailed("Failed to create temporary audio buffer at " + path);
        }
        FdCloser closer{handle};

        auto converter = platform::AudioFormatConverter::make(processing, *output);
        if (!converter) throw unsupported();
        logger.debug("Streaming conversion " + decimalText(processing.sampleRate) + "Hz×" +
                     std::to_string(processing.channelCount) + "ch → " + decimalText(output->sampleRate) + "Hz×" +
                     std::to_string(output->channelCount) + "ch");

        int64_t written = 0;
        // Caught here just to log which stage failed; the outer handlers decide what the caller
        // sees.
        try {
            written = streamConvert(*audioFile, *converter, handle);
        } catch (const std::exception& error) {
            logger.error(std::string("Streaming conversion failed before file mapping: ") + error.what());
            throw;
        }
        // Errors that the system held back from earlier writes can surface in fsync or close, so
        // both are checked before the file is used as a source.
        if (::fsync(handle) != 0) throw systemError("Flushing the temporary audio buffer failed");
        // Cleared before closing, so that the guard does not close the same number again, even
        // when this close reports an error.
        closer.fd = -1;
        if (::close(handle) != 0) throw systemError("Closing the temporary audio buffer failed");

        int64_t size = 0;
        auto file = openForReading(temporary.path, size);
        logger.debug("Streaming audio temp file size=" + std::to_string(size) + " bytes");
        logger.debug("Streaming audio total samples=" + std::to_string(written));
        // Four bytes per float: 64000 bytes are 16000 samples, one second at 16 kHz. When the
        // counts differ, the file's own size wins, so the source does not claim samples that are
        // not there.
        const int64_t mapped = size / 4;
        if (mapped != written) {
            logger.warning("Mapped sample count mismatch (reported=" + std::to_string(mapped) +
                           ", tracked=" + std::to_string(written) + "); continuing");
        }
        DiskBackedAudioSampleSource source(std::move(file), DiskBackedAudioSampleSource::Encoding::float32(),
                                           temporary.path, mapped);
        // Set only once the source holds the path. From here its owner has to call cleanup() to
        // delete the file.
        temporary.keep = true;
        return {std::move(source), elapsed()};
    } catch (const AudioSourceError&) {
        throw;
    } catch (const std::exception& error) {
        logger.error(std::string("Streaming audio source creation failed: ") + error.what());
        throw AudioSourceError::processingFailed(error.what());
    }
}

// Pulls input through the converter until it reports the end, appends each output slice to the
// file and returns the number of samples written.
int64_t AudioSourceFactory::streamConvert(FrameReader& audioFile, platform::AudioFormatConverter& converter,
                                          int handle) const {
    auto input = PcmBuffer::make(audioFile.processingFormat(), inputBlockFrames);
    if (!input) throw failedToAllocateBuffer("Input", inputBlockFrames);
    const double ratio = converter.outputFormat().sampleRate / audioFile.processingFormat().sampleRate;
    // The output that one input block yields, rounded up: from 48 kHz to 16 kHz, 16384 / 3 gives
    // 5462 frames. The buffer is sized from this, with the slice limit above and 1024 frames
    // below.
    const double wanted = std::ceil(ratio * inputBlockFrames);
    // The converter is drained in slices: a bounded output serves any ratio.
    const uint64_t capacity = wanted >= double(AudioConverter::maximumOutputSliceFrames)
                                  ? AudioConverter::maximumOutputSliceFrames
                                  : static_cast<uint64_t>(std::max(wanted, 0.0));
    auto output = PcmBuffer::make(converter.outputFormat(), static_cast<uint32_t>(std::max<uint64_t>(1024, capacity)));
    if (!output) throw failedToAllocateBuffer("Output", capacity);

    bool finished = false;
    // The input callback stores a read failure here instead of throwing through the converter; the
    // loop raises it once convert returns.
    std::optional<std::string> readError;
    const platform::AudioFormatConverter::InputBlock block = [&](uint32_t,
                                                                 ConverterInputStatus& status) -> const PcmBuffer* {
        // End of stream is the default answer, changed only when a block with frames is ready, so
        // the early returns need not set it.
        status = ConverterInputStatus::endOfStream;
        // Once the input has ended, or a read has failed, further requests get the same answer
        // without touching the reader again.
        if (finished) return nullptr;
        const int64_t remaining = std::max<int64_t>(0, audioFile.length() - audioFile.framePosition());
        const auto frames = static_cast<uint32_t>(std::min<int64_t>(remaining, inputBlockFrames));
        if (frames == 0) {
            input->setFrameLength(0);
        } else {
            try {
                audioFile.read(*input, frames);
            } catch (const std::exception& error) {
                readError = error.what();
                input->setFrameLength(0);
            }
        }
        if (input->frameLength() == 0) {
            finished = true;
            return nullptr;
        }
        status = ConverterInputStatus::haveData;
        return input.get();
    };

    int64_t total = 0;
    for (;;) {
        std::string error;
        const ConverterOutputStatus status = converter.convert(*output, error, block);
        if (status == ConverterOutputStatus::error)
            throw AudioSourceError::processingFailed("Audio conversion failed: " + error);
        // A failed read looks like a normal end of input to the converter. Without this test, a
        // recording cut off halfway would count as fully converted.
        if (readError) throw AudioSourceError::processingFailed("Failed while reading audio: " + *readError);
        if (output->frameLength() > 0) {
            // The output format is mono, so channel 0 holds all of its samples.
            const float* channel = output->floatChannelData(0);
            if (!channel) throw AudioSourceError::processingFailed("Missing channel data during conversion");
            writeAll(handle, channel, std::size_t(output->frameLength()) * sizeof(float));
            total += output->frameLength();
        }
        // Tested after the write because the last slice can arrive together with the end status. A
        // slice with no frames and another status simply leads to the next call.
        if (status == ConverterOutputStatus::endOfStream) return total;
    }
}

}  // namespace vocalith
