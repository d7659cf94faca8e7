#pragma once
// Makes disk-backed sample sources from audio files: a 16-bit PCM mono WAV file at the target rate
// is read in place; anything else is converted once, streaming, into a temporary ".raw" file of
// 32-bit floats that the caller removes with cleanup().
#include "Vocalith/Shared/AppLogger.hpp"
#include "Vocalith/Shared/Audio/AudioSampleSource.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

namespace platform {
class AudioFormatConverter;
}  // namespace platform

namespace vocalith {

class FrameReader;

class AudioSourceFactory {
public:
    struct Result {
        DiskBackedAudioSampleSource source;
        double loadDuration;  // seconds from the call until the source was ready
    };

    AudioSourceFactory() = default;

    // Throws AudioSourceError (processingFailed) for every failure. A temporary file made on the
    // way is removed when the call fails.
    Result makeDiskBackedSource(const std::filesystem::path& url, int64_t targetSampleRate) const;

private:
    static std::filesystem::path makeTemporaryURL();
    static std::shared_ptr<const DiskBackedAudioSampleSource::File> openForReading(const std::filesystem::path& path,
                                                                                   int64_t& size);
    // The audio-file library's reader; for a WAV file it refuses, the file's own integer PCM when
    // its chunks hold some (the library's error otherwise).
    static std::unique_ptr<FrameReader> openFrames(const std::filesystem::path& path);
    int64_t streamConvert(FrameReader& audioFile, platform::AudioFormatConverter& converter, int handle) const;
    static AudioSourceError failedToAllocateBuffer(const std::string& name, uint64_t requestedFrames);

    AppLogger logger{"AudioSourceFactory"};
};

}  // namespace vocalith
