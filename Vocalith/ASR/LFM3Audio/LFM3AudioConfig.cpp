/*
 * Converts backend names to and from text, builds the chat prompts, measures free disk space and
 * cuts long recordings at quiet spots. These parts work independently of one another. The disk
 * query asks the probe set through setFreeDiskProbe and turns to the volume itself while that
 * probe is empty. The probe and its mutex are the only state kept here; the name, prompt and
 * splitting functions depend on their arguments alone.
 */
#include "Vocalith/ASR/LFM3Audio/LFM3AudioConfig.hpp"

#include "platform/host/Folders.hpp"

#include <cmath>
#include <filesystem>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <sys/statvfs.h>
#include <system_error>

namespace vocalith {

std::string_view rawValue(LFM3AudioBackend backend) {
    return backend == LFM3AudioBackend::coreML ? "coreml" : "coreai";
}

// The match is exact and case-sensitive, and it accepts just the two texts that rawValue returns,
// so the two tables must change together.
std::optional<LFM3AudioBackend> lfm3AudioBackend(std::string_view raw) {
    if (raw == "coreml") return LFM3AudioBackend::coreML;
    if (raw == "coreai") return LFM3AudioBackend::coreAI;
    return std::nullopt;
}

namespace LFM3AudioConfig {
namespace {

// A function-local static is built on first use, so the probe can be set even while other globals
// are still being initialised.
std::mutex& lfmProbeMutex() {
    static std::mutex mutex;
    return mutex;
}

std::function<std::optional<std::int64_t>()>& lfmFreeDiskProbe() {
    static std::function<std::optional<std::int64_t>()> probe;
    return probe;
}

std::optional<std::int64_t> volumeFreeBytes() {
    namespace fs = std::filesystem;
    fs::path folder = platform::cachesDirectory();
    std::error_code ec;
    // The caches folder may not exist yet; the volume that will hold it is its nearest existing parent's.
    while (!folder.empty() && !fs::exists(folder, ec)) {
        const fs::path parent = folder.parent_path();
        // The root directory is its own parent, so without this stop the walk would never end. A
        // relative path with no existing part shrinks to an empty one instead and is reported as
        // none.
        if (parent == folder) break;
        folder = parent;
    }
    if (folder.empty()) return std::nullopt;
    struct statvfs info {};
    if (::statvfs(folder.c_str(), &info) != 0) return std::nullopt;
    // f_bavail counts the blocks open to unprivileged processes, in units of f_frsize rather than
    // f_bsize.
    const unsigned long long blocks = info.f_bavail;
    const unsigned long long blockSize = info.f_frsize;
    constexpr auto most = static_cast<unsigned long long>(std::numeric_limits<std::int64_t>::max());
    // Dividing first keeps the check itself from overflowing; a product beyond int64 is reported
    // as its largest value.
    if (blockSize != 0 && blocks > most / blockSize) return std::numeric_limits<std::int64_t>::max();
    return static_cast<std::int64_t>(blocks * blockSize);
}

// Seconds at `rate` as whole samples, truncated toward zero; beyond int64 as its largest value.
std::int64_t lfmSamplesOf(double seconds, int rate) {
    const double samples = seconds * static_cast<double>(rate);
    // Converting a double of 2^63 (about 9.223e18) or more is undefined, so the bound sits just
    // below it. NaN would pass this test, so callers must refuse it first, as splitLongAudio does.
    if (samples >= 9.2e18) return std::numeric_limits<std::int64_t>::max();
    return static_cast<std::int64_t>(samples);
}

}  // namespace

std::optional<std::int64_t> freeDiskBytes() {
    std::function<std::optional<std::int64_t>()> probe;
    {
        std::lock_guard lock(lfmProbeMutex());
        // The probe is copied under the lock and called after its release, so a probe may itself
        // call setFreeDiskProbe without deadlocking on this non-recursive mutex.
        probe = lfmFreeDiskProbe();
    }
    return probe ? probe() : volumeFreeBytes();
}

void setFreeDiskProbe(std::function<std::optional<std::int64_t>()> probe) {
    std::lock_guard lock(lfmProbeMutex());
    lfmFreeDiskProbe() = std::move(probe);
}

// The prefix leaves the user turn open for the audio rows; the suffix closes it and opens the
// assistant turn. For "German" the system line reads "Perform ASR in German."
AsrPrompt asrPrompt(const std::optional<std::string>& language) {
    const std::string system = language ? "Perform ASR in " + *language + "." : std::string("Perform ASR.");
    return {"<|startoftext|><|im_start|>system\n" + system + "<|im_end|>\n<|im_start|>user\n",
            "<|im_end|>\n<|im_start|>assistant\n"};
}

std::string liveAsrPrompt() {
    return "<|startoftext|><|im_start|>system\nPerform live ASR.<|im_end|>\n<|im_start|>assistant\n";
}

// The text ends inside an assistant turn whose audio has already been opened, so generation
// continues from there.
std::string ttsPrompt(const std::string& text, const std::string& language, const std::string& voice) {
    return "<|startoftext|><|im_start|>system\nPerform TTS in " + language + " using a " + voice +
           " voice.<|im_end|>\n<|im_start|>user\n" + text + "<|im_end|>\n<|im_start|>assistant\n<|audio_start|>";
}

// At 16 kHz with a 30 s limit and a 5 s search, limit is 480000 samples, radius 80000 and win 320.
// Window starts 400000 to 479680 are compared, so the first cut falls between samples 400160 and
// 479840. The returned spans point into `samples`, which must outlive them.
std::vector<std::span<const float>> splitLongAudio(std::span<const float> samples, double maxSegment, double singlePass,
                                                   double search, int sampleRate) {
    if (sampleRate < 1) throw std::invalid_argument("splitLongAudio: the sample rate must be positive");
    for (const double seconds : {maxSegment, singlePass, search})
        if (!std::isfinite(seconds) || seconds < 0)
            throw std::invalid_argument("splitLongAudio: durations must be finite and not negative");
    const auto total = static_cast<std::int64_t>(samples.size());
    const std::int64_t single = lfmSamplesOf(singlePass, sampleRate);
    const std::int64_t limit = lfmSamplesOf(maxSegment, sampleRate);
    const std::int64_t win = lfmSamplesOf(0.02, sampleRate);
    const std::int64_t radius = lfmSamplesOf(search, sampleRate);
    // These bounds keep every index below in range: radius <= limit keeps first at or after start,
    // and win <= radius leaves at least one window to examine. Rates under 50 Hz fail because 20
    // ms is then less than one sample.
    if (win < 1 || win > radius || radius > limit)
        throw std::invalid_argument("splitLongAudio: needs 1 <= 20 ms window <= search <= maxSegment in samples");

    if (total <= single || total <= limit) return {samples};

    std::vector<std::span<const float>> segments;
    std::int64_t start = 0;
    std::int64_t cut = 0;
    for (;;) {
        // Every window considered lies inside start ... target, and target < total while more
        // than `limit` samples remain after start.
        const std::int64_t target = start + limit;
        const std::int64_t first = target - radius;
        const std::int64_t last = target - win;
        double energy = 0;
        for (std::int64_t i = first; i < first + win; ++i) {
            const float square = samples[i] * samples[i];
            energy += square;
        }
        double least = energy;
        std::int64_t quietest = first;
        for (std::int64_t s = first + 1; s <= last; ++s) {
            // Sliding by one sample adds one square and drops one, so the search costs the same
            // for any window length. The squares are rounded to float exactly as in the first sum,
            // so what leaves equals what entered.
            const float entering = samples[s + win - 1] * samples[s + win - 1];
            const float leaving = samples[s - 1] * samples[s - 1];
            energy += static_cast<double>(entering) - static_cast<double>(leaving);
            // The strict comparison keeps the earliest of equally quiet windows; in pure silence
            // the cut lands in the first one.
            if (energy < least) {
                least = energy;
                quietest = s;
            }
        }
        // Below 100 Hz half a window is no sample, and with search = maxSegment the quietest window
        // may start at `start`: the cut still moves on by one sample so that splitting ends.
        cut = std::max(quietest + win / 2, start + 1);
        segments.push_back(samples.subspan(start, cut - start));
        // The rest now fits in one segment. It is never empty, because cut is at most target,
        // which is below total.
        if (total - cut <= limit) break;
        start = cut;
    }
    segments.push_back(samples.subspan(cut));
    return segments;
}

}  // namespace LFM3AudioConfig

}  // namespace vocalith
