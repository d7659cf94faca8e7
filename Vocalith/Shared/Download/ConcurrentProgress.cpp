/*
 * Folds byte reports from several transfers into one fraction for the reporter's handler. Live
 * callbacks overwrite their file's entry in the in-flight map; completion replaces that entry with
 * the listed size. Both paths change the shared counters and report under the same lock, so the
 * handler must not call back into this object.
 */
#include "Vocalith/Shared/Download/ConcurrentProgress.hpp"

#include <algorithm>
#include <limits>

namespace vocalith {
ConcurrentProgress::ConcurrentProgress(ProgressReporter reporter, std::int64_t totalBytes, int totalFiles)
    : reporter_(std::move(reporter)), totalBytes_(totalBytes), totalFiles_(totalFiles) {}

ByteProgressCallback ConcurrentProgress::liveBytesCallback(int fileIndex) {
    if (!reporter_.handler) return {};
    return [this, fileIndex](std::int64_t bytes, std::int64_t) {
        if (totalBytes_ < 1) return;
        std::lock_guard lock(lock_);
        state_.inFlightBytes[fileIndex] = bytes;
        emitLocked(state_, state_.completedFiles);
    };
}

int ConcurrentProgress::markFileCompleted(int fileIndex, std::int64_t bytes) {
    std::lock_guard lock(lock_);
    // Removed before the listed size is added, or the file would count twice.
    state_.inFlightBytes.erase(fileIndex);
    state_.completedBytes = saturatingAdd(state_.completedBytes, std::max<std::int64_t>(bytes, 0));
    state_.completedFiles += 1;
    emitLocked(state_, state_.completedFiles);
    return state_.completedFiles;
}

ConcurrentProgress::Counters ConcurrentProgress::counters() const {
    std::lock_guard lock(lock_);
    return state_;
}

void ConcurrentProgress::emitLocked(Counters& state, int phaseFiles) {
    std::int64_t done = state.completedBytes;
    for (const auto& [_, bytes] : state.inFlightBytes) done = saturatingAdd(done, bytes);
    const double value = progressFraction(done, totalBytes_, phaseFiles, totalFiles_) * reporter_.downloadPhaseWeight;
    // A file that sent 80 bytes but is listed as 60 lowers the sum on completion; the kept maximum
    // hides that.
    if (state.maxFraction <= value) state.maxFraction = value;
    if (reporter_.handler) reporter_.handler({state.maxFraction, DownloadPhase::downloading(phaseFiles, totalFiles_)});
}

}  // namespace vocalith
