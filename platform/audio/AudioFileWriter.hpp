#pragma once
// Writing audio files through libsndfile; the container follows the file name's extension (WAV,
// AIFF, CAF, FLAC), the sample type and channel count follow the format. A WAV file that grows
// past the 4 GiB a WAV header can describe becomes RF64 instead of carrying a corrupt header.
#include "platform/audio/AudioFile.hpp"
#include "platform/audio/AudioFormat.hpp"
#include "platform/audio/PcmBuffer.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>

namespace platform {

class AudioFileWriter {
public:
    // Creates or replaces the file. Throws AudioFileError when the extension names no known
    // container, the format cannot be stored in it, or the file cannot be opened.
    AudioFileWriter(const std::filesystem::path& path, const AudioFormat& format);
    ~AudioFileWriter();
    AudioFileWriter(const AudioFileWriter&) = delete;
    AudioFileWriter& operator=(const AudioFileWriter&) = delete;

    const AudioFormat& format() const { return format_; }
    int64_t framesWritten() const { return written_; }

    // Appends the buffer's valid frames. Throws AudioFileError for a buffer of another rate,
    // channel count or sample type, or a failed write.
    void write(const PcmBuffer& buffer);
    // Completes the file (its header); later writes throw. Also done by the destructor.
    void close();

private:
    struct Handle;
    std::unique_ptr<Handle> handle_;
    std::filesystem::path path_;
    AudioFormat format_;
    int64_t written_ = 0;
};

}  // namespace platform
