/*
 * Writes raw capture buffers to WAV files, one recorder for each source name, opened when its
 * first buffer arrives. The registry looks the recorder up under its own lock and then writes
 * under the recorder's lock, so sources do not wait for each other's writes. File errors on
 * opening and writing become log lines, so a failed recording does not disturb the capture.
 */
#include "sidecar/Sources/AudioTapCLI/WavCapture.hpp"

#include "Vocalith/Shared/DecimalText.hpp"
#include "Vocalith/Shared/TextUtils.hpp"

namespace tandu {

std::unique_ptr<WavRecorder> WavRecorder::make(const std::filesystem::path& url, const platform::AudioFormat& format,
                                               const DiagnosticWriter& log) {
    try {
        auto file = std::make_unique<platform::AudioFileWriter>(url, format);
        log("[aec-capture] recording \u2192 " + vocalith::escapedForLog(url.string()) + " (" +
            vocalith::decimalText(format.sampleRate) + " Hz, " + std::to_string(format.channelCount) + " ch)");
        // The constructor is private, so `std::make_unique` cannot call it.
        return std::unique_ptr<WavRecorder>(new WavRecorder(std::move(file), url, format, log));
    } catch (const platform::AudioFileError& error) {
        log("[aec-capture] failed to open " + vocalith::escapedForLog(url.string()) + ": " +
            vocalith::escapedForLog(error.what()));
        return nullptr;
    }
}

WavRecorder::WavRecorder(std::unique_ptr<platform::AudioFileWriter> file, std::filesystem::path url,
                         platform::AudioFormat format, DiagnosticWriter log)
    : file_(std::move(file)), url_(std::move(url)), format_(format), log_(std::move(log)) {}

void WavRecorder::write(const platform::PcmBuffer& buffer) {
    std::lock_guard guard(lock_);
    // The file is gone after `close`, which takes the same lock and so waits for a write under
    // way.
    if (!file_) return;
    const std::string name = url_.filename().string();
    // The first buffer fixed the file's format. A recording begun with 2 channels drops a mono
    // buffer but stays open for later ones that match.
    if (buffer.format().sampleRate != format_.sampleRate || buffer.format().channelCount != format_.channelCount) {
        log_("[aec-capture] format changed mid-capture (" + name + ") \u2014 dropping buffer");
        return;
    }
    try {
        file_->write(buffer);
    } catch (const platform::AudioFileError& error) {
        // The file is kept, so the next buffer is tried again.
        log_("[aec-capture] write failed (" + name + "): " + error.what());
    }
}

void WavRecorder::close() {
    std::lock_guard guard(lock_);
    if (file_) file_->close();
    file_.reset();
}

WavCaptureRegistry::WavCaptureRegistry(const EnvironmentLookup& environment, DiagnosticWriter log)
    : log_(std::move(log)) {
    // An empty lookup function counts as an unset variable.
    if (const auto value = environment ? environment("TANDU_AEC_CAPTURE_DIR") : std::nullopt) {
        dir_ = std::filesystem::path(*value);
        log_("[aec-capture] TANDU_AEC_CAPTURE_DIR=" + vocalith::escapedForLog(*value) +
             " \u2014 raw mic/system capture enabled");
    }
}

void WavCaptureRegistry::record(const platform::PcmBuffer& buffer, const std::string& source) {
    // The folder is set only in the constructor, so it can be read without the lock.
    if (!dir_) return;
    std::shared_ptr<WavRecorder> recorder;
    {
        std::lock_guard guard(lock_);
        if (const auto entry = recorders_.find(source); entry != recorders_.end()) {
            recorder = entry->second;
        } else {
            // A folder that cannot be made shows as a file that cannot be opened.
            std::error_code ignored;
            std::filesystem::create_directories(*dir_, ignored);
            const auto url = *dir_ / (source == "system" ? "system.wav" : "mic.wav");
            recorder = WavRecorder::make(url, buffer.format(), log_);
            // A null recorder is stored too; later buffers find the entry and are skipped below.
            recorders_[source] = recorder;
        }
    }
    // Written outside the registry's lock. The shared pointer keeps the recorder alive if
    // `finalizeAll` clears the map meanwhile, and the late write then finds the file closed.
    if (recorder) recorder->write(buffer);
}

void WavCaptureRegistry::finalizeAll() {
    // Held until every file is closed, so that no new recording can open the same path before the
    // old one is complete.
    std::lock_guard guard(lock_);
    for (auto& [source, recorder] : recorders_)
        if (recorder) recorder->close();
    recorders_.clear();
}

}  // namespace tandu
