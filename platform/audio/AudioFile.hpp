#pragma once
// Reading audio files of any container libsndfile knows (WAV, AIFF, CAF, FLAC, Ogg, MP3):
// rate, channel count, length, and consecutive frames as non-interleaved 32-bit float.
#include "platform/audio/AudioFormat.hpp"
#include "platform/audio/PcmBuffer.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <vector>

namespace platform {

class AudioFileError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class AudioFile {
public:
    // Throws AudioFileError when the file cannot be opened or is not audio.
    explicit AudioFile(const std::filesystem::path& path);
    ~AudioFile();
    AudioFile(const AudioFile&) = delete;
    AudioFile& operator=(const AudioFile&) = delete;

    // 32-bit float, non-interleaved, at the file's rate and channel count.
    const AudioFormat& processingFormat() const { return processingFormat_; }
    double sampleRate() const { return processingFormat_.sampleRate; }
    uint32_t channelCount() const { return processingFormat_.channelCount; }
    int64_t length() const { return length_; }
    int64_t framePosition() const { return position_; }

    // Reads up to `frames` (at most the buffer's capacity) frames from the current position into a
    // buffer of the processing format; its length becomes the count read, 0 at the end of the file.
    // Throws AudioFileError on a failed read or a buffer of another format.
    void read(PcmBuffer& into, uint32_t frames);

private:
    struct Handle;
    std::unique_ptr<Handle> handle_;
    std::filesystem::path path_;
    AudioFormat processingFormat_;
    int64_t length_ = 0;
    int64_t position_ = 0;
    std::vector<float> interleaved_;
};

}  // namespace platform
