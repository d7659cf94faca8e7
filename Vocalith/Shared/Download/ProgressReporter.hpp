#pragma once
// Carries a progress handler into a sequential download loop and scales every download fraction
// by the share of the overall load that the download phase fills.
#include "Vocalith/Shared/Download/DownloadProgress.hpp"

namespace vocalith {

struct ProgressReporter {
    DownloadProgressHandler handler;  // empty: every report is a no-op
    double downloadPhaseWeight = 1.0;

    void report(std::int64_t completedBytes, std::int64_t totalBytes, int completedFiles, int totalFiles) const;

    // Byte callback for the file at fileIndex, after baseBytes of earlier files; empty without a
    // handler. Its reports are not smoothed: a transfer restarting at byte 0 reports less.
    ByteProgressCallback liveBytesCallback(std::int64_t baseBytes, std::int64_t totalBytes, int fileIndex,
                                           int totalFiles) const;
};

}  // namespace vocalith
