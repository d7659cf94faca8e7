#pragma once
// Debug recordings of the two raw capture streams, "system.wav" and "mic.wav", in the folder
// named by "TANDU_AEC_CAPTURE_DIR". Without the variable nothing is recorded.
#include "platform/audio/AudioFileWriter.hpp"
#include "platform/audio/PcmBuffer.hpp"
#include "sidecar/Sources/AudioTapCLI/Settings.hpp"

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace tandu {

class WavRecorder {
public:
    // None after a "failed to open" line.
    static std::unique_ptr<WavRecorder> make(const std::filesystem::path& url, const platform::AudioFormat& format,
                                             const DiagnosticWriter& log);
    // Drops a buffer of another rate or channel count with a line.
    void write(const platform::PcmBuffer& buffer);
    // Completes the file; later writes do nothing.
    void close();
    const std::filesystem::path& url() const { return url_; }

private:
    WavRecorder(std::unique_ptr<platform::AudioFileWriter> file, std::filesystem::path url,
                platform::AudioFormat format, DiagnosticWriter log);

    std::mutex lock_;
    std::unique_ptr<platform::AudioFileWriter> file_;
    std::filesystem::path url_;
    platform::AudioFormat format_;
    DiagnosticWriter log_;
};

class WavCaptureRegistry {
public:
    // Reads "TANDU_AEC_CAPTURE_DIR" once.
    WavCaptureRegistry(const EnvironmentLookup& environment, DiagnosticWriter log);

    // From any thread. "system" goes to "system.wav", any other source to "mic.wav". A source
    // whose file failed to open is not retried until finalizeAll.
    void record(const platform::PcmBuffer& buffer, const std::string& source);
    // Closes every file; the next buffers start new recordings.
    void finalizeAll();
    bool enabled() const { return dir_.has_value(); }

private:
    std::mutex lock_;
    std::map<std::string, std::shared_ptr<WavRecorder>> recorders_;
    std::optional<std::filesystem::path> dir_;
    DiagnosticWriter log_;
};

}  // namespace tandu
