#include "Vocalith/Shared/Audio/AudioSourceFactory.hpp"

#include "Vocalith/Shared/Audio/AudioSampleSourceFile.hpp"
#include "Vocalith/Shared/DecimalText.hpp"
#include "platform/audio/AudioFile.hpp"
#include "platform/audio/AudioFormatConverter.hpp"
#include "platform/host/Folders.hpp"
#include "platform/host/Random.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace vocalith {

using platform::AudioFormat;
using platform::ConverterInputStatus;
using platform::ConverterOutputStatus;
using platform::PcmBuffer;

namespace {

constexpr uint32_t inputBlockFrames = 16'384;

std::system_error systemError(const std::string& what) { return {errno, std::generic_category(), what}; }

// A read-only view of a whole file, mapped for the time of one look at its header.
class MappedView {
public:
    MappedView(int fd, std::size_t size) : size_(size) {
        if (size == 0) return;
        data_ = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
        if (data_ == MAP_FAILED) throw systemError("Could not map the file");
    }
    ~MappedView() {
        if (data_ && data_ != MAP_FAILED) ::munmap(data_, size_);
    }
    MappedView(const MappedView&) = delete;
    MappedView& operator=(const MappedView&) = delete;
    std::span<const uint8_t> bytes() const { return {static_cast<const uint8_t*>(data_), data_ ? size_ : 0}; }

private:
    void* data_ = nullptr;
    std::size_t size_;
};

// Appends all bytes, retrying short writes.
void writeAll(int fd, const void* data, std::size_t size) {
    const auto* bytes = static_cast<const uint8_t*>(data);
    while (size > 0) {
        const ssize_t n = ::write(fd, bytes, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw systemError("Writing the temporary audio buffer failed");
        bytes += n;
        size -= static_cast<std::size_t>(n);
    }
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
    do fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) throw systemError("The file \"" + path.string() + "\" couldn't be opened");
    auto file = std::make_shared<const DiskBackedAudioSampleSource::File>(fd);
    struct stat info {};
    if (::fstat(fd, &info) != 0) throw systemError("The file \"" + path.string() + "\" couldn't be read");
    size = info.st_size;
    return file;
}

std::filesystem::path AudioSourceFactory::makeTemporaryURL() {
    return platform::temporaryDirectory() / ("vocalith-streaming-" + platform::uuidString() + ".raw");
}

AudioSourceError AudioSourceFactory::failedToAllocateBuffer(const std::string& name, uint64_t requestedFrames) {
    std::string lower = name;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return AudioSourceError::processingFailed("Failed to allocate " + lower + " buffer (" +
                                              std::to_string(requestedFrames) + " frames)");
}

AudioSourceFactory::Result AudioSourceFactory::makeDiskBackedSource(const std::filesystem::path& url,
                                                                    int64_t targetSampleRate) const {
    const auto start = std::chrono::steady_clock::now();
    auto elapsed = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(); };
    TemporaryFileGuard temporary;
    try {
        std::string extension = url.extension().string();
        std::transform(extension.begin(), extension.end(), extension.begin(),
                       [](unsigned char c) { return char(std::tolower(c)); });
        if (extension == ".wav") {
            int64_t size = 0;
            auto file = openForReading(url, size);
            std::optional<PcmWavLayout> layout;
            {
                const MappedView view(file->fd, static_cast<std::size_t>(size));
                layout = PcmWavLayout::parse(view.bytes(), targetSampleRate);
            }
            if (layout) {
                logger.debug("Mapped PCM wav in place: " + std::to_string(layout->sampleCount) + " samples");
                DiskBackedAudioSampleSource source(std::move(file),
                                                   DiskBackedAudioSampleSource::Encoding::pcm16(layout->dataOffset),
                                                   std::nullopt, layout->sampleCount);
                return {std::move(source), elapsed()};
            }
        }

        platform::AudioFile audioFile(url);
        const AudioFormat& processing = audioFile.processingFormat();
        const auto output = AudioFormat::monoFloat32(static_cast<double>(targetSampleRate));

        temporary.path = makeTemporaryURL();
        const int handle = ::open(temporary.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (handle < 0) {
            const std::string path = temporary.path.string();
            temporary.path.clear();  // not ours: it could not be created
            throw AudioSourceError::processingFailed("Failed to create temporary audio buffer at " + path);
        }
        FdCloser closer{handle};

        auto converter = output ? platform::AudioFormatConverter::make(processing, *output) : nullptr;
        if (!converter) {
            throw AudioSourceError::processingFailed("Unsupported audio format " + processing.description() +
                                                     "; failed to create converter");
        }
        logger.debug("Streaming conversion " + decimalText(processing.sampleRate) + "Hz×" +
                     std::to_string(processing.channelCount) + "ch → " + decimalText(output->sampleRate) + "Hz×" +
                     std::to_string(output->channelCount) + "ch");

        int64_t written = 0;
        try {
            written = streamConvert(audioFile, *converter, handle);
        } catch (const std::exception& error) {
            logger.error(std::string("Streaming conversion failed before file mapping: ") + error.what());
            throw;
        }
        if (::fsync(handle) != 0) throw systemError("Flushing the temporary audio buffer failed");
        closer.fd = -1;
        if (::close(handle) != 0) throw systemError("Closing the temporary audio buffer failed");

        int64_t size = 0;
        auto file = openForReading(temporary.path, size);
        logger.debug("Streaming audio temp file size=" + std::to_string(size) + " bytes");
        logger.debug("Streaming audio total samples=" + std::to_string(written));
        const int64_t mapped = size / 4;
        if (mapped != written) {
            logger.warning("Mapped sample count mismatch (reported=" + std::to_string(mapped) +
                           ", tracked=" + std::to_string(written) + "); continuing");
        }
        DiskBackedAudioSampleSource source(std::move(file), DiskBackedAudioSampleSource::Encoding::float32(),
                                           temporary.path, mapped);
        temporary.keep = true;
        return {std::move(source), elapsed()};
    } catch (const AudioSourceError&) {
        throw;
    } catch (const std::exception& error) {
        logger.error(std::string("Streaming audio source creation failed: ") + error.what());
        throw AudioSourceError::processingFailed(error.what());
    }
}

int64_t AudioSourceFactory::streamConvert(platform::AudioFile& audioFile, platform::AudioFormatConverter& converter,
                                          int handle) const {
    auto input = PcmBuffer::make(audioFile.processingFormat(), inputBlockFrames);
    if (!input) throw failedToAllocateBuffer("Input", inputBlockFrames);
    const double ratio = converter.outputFormat().sampleRate / audioFile.processingFormat().sampleRate;
    const double wanted = std::ceil(ratio * inputBlockFrames);
    const uint64_t capacity = wanted >= 4294967295.0 ? 4294967295u : static_cast<uint64_t>(std::max(wanted, 0.0));
    auto output = PcmBuffer::make(converter.outputFormat(), static_cast<uint32_t>(std::max<uint64_t>(1024, capacity)));
    if (!output) throw failedToAllocateBuffer("Output", capacity);

    bool finished = false;
    std::optional<std::string> readError;
    const platform::AudioFormatConverter::InputBlock block = [&](uint32_t,
                                                                 ConverterInputStatus& status) -> const PcmBuffer* {
        status = ConverterInputStatus::endOfStream;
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
        if (readError) throw AudioSourceError::processingFailed("Failed while reading audio: " + *readError);
        if (output->frameLength() > 0) {
            const float* channel = output->floatChannelData(0);
            if (!channel) throw AudioSourceError::processingFailed("Missing channel data during conversion");
            writeAll(handle, channel, std::size_t(output->frameLength()) * sizeof(float));
            total += output->frameLength();
        }
        if (status == ConverterOutputStatus::endOfStream) return total;
    }
}

}  // namespace vocalith
