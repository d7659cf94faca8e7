#pragma once
// Progress of a model load as reported to its caller, and the callbacks that carry it.
#include <cstdint>
#include <functional>
#include <string>

namespace vocalith {

struct DownloadPhase {
    enum class Kind { listing, downloading, compiling };

    Kind kind = Kind::listing;
    // downloading: files finished (or the index of the file in transit) and files to fetch.
    int completedFiles = 0;
    int totalFiles = 0;
    // compiling: the model bundle compiled or loaded next.
    std::string modelName;

    static DownloadPhase listing() { return {}; }
    static DownloadPhase downloading(int completedFiles, int totalFiles) {
        return {Kind::downloading, completedFiles, totalFiles, {}};
    }
    static DownloadPhase compiling(std::string modelName) { return {Kind::compiling, 0, 0, std::move(modelName)}; }

    friend bool operator==(const DownloadPhase&, const DownloadPhase&) = default;
};

struct DownloadProgress {
    // Share of the whole load that is done, 0 to 1.
    double fractionCompleted = 0.0;
    DownloadPhase phase;

    friend bool operator==(const DownloadProgress&, const DownloadProgress&) = default;
};

// Called from any thread; must be cheap and thread-safe.
using DownloadProgressHandler = std::function<void(const DownloadProgress&)>;

// Byte callback of one transfer: (bytes now in the file, expected total size or -1).
using ByteProgressCallback = std::function<void(std::int64_t bytes, std::int64_t expectedTotal)>;

// a + b for byte counts that come from the network: never wraps, stops at the 64-bit limits.
inline std::int64_t saturatingAdd(std::int64_t a, std::int64_t b) {
    std::int64_t sum = 0;
    if (!__builtin_add_overflow(a, b, &sum)) return sum;
    return b > 0 ? INT64_MAX : INT64_MIN;
}

// The fraction done: 1 without files, bytes over total bytes when a total is known, otherwise
// files over total files; never above 1.
double progressFraction(std::int64_t completedBytes, std::int64_t totalBytes, std::int64_t completedFiles,
                        std::int64_t totalFiles);

}  // namespace vocalith
