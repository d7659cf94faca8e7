#pragma once
// Aggregates the byte reports of concurrent file transfers into one fraction that never decreases.
#include "Vocalith/Shared/Download/ProgressReporter.hpp"

#include <map>
#include <mutex>

namespace vocalith {

class ConcurrentProgress {
public:
    struct Counters {
        std::map<int, std::int64_t> inFlightBytes;  // file index → bytes so far
        std::int64_t completedBytes = 0;
        int completedFiles = 0;
        double maxFraction = 0.0;
    };

    // totalBytes: the sum of the listed sizes (unknown sizes counted as 0).
    ConcurrentProgress(ProgressReporter reporter, std::int64_t totalBytes, int totalFiles);

    // Byte callback for one file; empty without a handler. The callback refers to this object,
    // which must outlive the transfers that use it.
    ByteProgressCallback liveBytesCallback(int fileIndex);
    // Reports once; bytes is the file's listed size (negative counts as 0). Returns the number of
    // files completed with this one, so concurrent callers each see their own count.
    int markFileCompleted(int fileIndex, std::int64_t bytes);

    Counters counters() const;

private:
    // The handler runs with the lock held, so reports reach it one at a time and in order.
    void emitLocked(Counters& state, int phaseFiles);

    mutable std::mutex lock_;
    Counters state_;
    ProgressReporter reporter_;
    std::int64_t totalBytes_;
    int totalFiles_;
};

}  // namespace vocalith
