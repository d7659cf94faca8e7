/*
 * Turns byte and file counts into one overall progress fraction and passes it to the handler. Both
 * report and the callback from liveBytesCallback scale that fraction by downloadPhaseWeight, so a
 * half-finished download with a weight of 0.5 is reported as 0.25.
 */
#include "Vocalith/Shared/Download/ProgressReporter.hpp"

#include <algorithm>
#include <limits>

namespace vocalith {

double progressFraction(std::int64_t completedBytes, std::int64_t totalBytes, std::int64_t completedFiles,
                        std::int64_t totalFiles) {
    // With no files to fetch the download counts as complete, which also keeps the file division
    // below away from zero.
    if (totalFiles < 1) return 1.0;
    if (totalBytes >= 1) return std::min(static_cast<double>(completedBytes) / static_cast<double>(totalBytes), 1.0);
    return std::min(static_cast<double>(completedFiles) / static_cast<double>(totalFiles), 1.0);
}

void ProgressReporter::report(std::int64_t completedBytes, std::int64_t totalBytes, int completedFiles,
                              int totalFiles) const {
    if (!handler) return;
    handler({progressFraction(completedBytes, totalBytes, completedFiles, totalFiles) * downloadPhaseWeight,
             DownloadPhase::downloading(completedFiles, totalFiles)});
}

ByteProgressCallback ProgressReporter::liveBytesCallback(std::int64_t baseBytes, std::int64_t totalBytes, int fileIndex,
                                                         int totalFiles) const {
    if (!handler) return {};
    // The reporter is captured by value, so the callback may outlive the object that made it.
    return [reporter = *this, baseBytes, totalBytes, fileIndex, totalFiles](std::int64_t bytes, std::int64_t) {
        // Without a byte total the fraction would rest on fileIndex, which stays the same
        // throughout one file.
        if (totalBytes < 1) return;
        const std::int64_t done = saturatingAdd(baseBytes, bytes);
        reporter.handler({progressFraction(done, totalBytes, fileIndex, totalFiles) * reporter.downloadPhaseWeight,
                          DownloadPhase::downloading(fileIndex, totalFiles)});
    };
}

}  // namespace vocalith
