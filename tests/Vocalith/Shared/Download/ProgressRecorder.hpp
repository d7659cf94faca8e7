#pragma once
// Collects the progress reports a handler receives, from any thread.
#include "Vocalith/Shared/Download/DownloadProgress.hpp"

#include <mutex>
#include <vector>

namespace vocalith::testing {

struct ProgressRecorder {
    std::mutex mutex;
    std::vector<DownloadProgress> reports;
    DownloadProgressHandler handler() {
        return [this](const DownloadProgress& p) {
            std::lock_guard lock(mutex);
            reports.push_back(p);
        };
    }
};

}  // namespace vocalith::testing
