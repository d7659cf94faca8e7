/*
 * Measures how far a recogniser trails live audio by playing a recording to it at the pace of a
 * capture. The run reads the samples, pins the model revision, loads the models once to time that
 * step, then starts one clock shared by one or two feeding loops. Each loop hands over a slice
 * when the clock reaches its end, while a callback notes the delay of each partial; the records of
 * a loop become one summary line. Statistics and transcripts go to the out writer after the loops
 * have ended, progress and errors to the err writer.
 */
#include "sidecar/Sources/AudioTapCLI/NemotronBenchMode.hpp"

#include "Vocalith/Shared/DecimalText.hpp"
#include "Vocalith/Shared/Download/DomainError.hpp"
#include "Vocalith/Shared/Elapsed.hpp"
#include "platform/audio/AudioFile.hpp"
#include "platform/concurrency/Cancellation.hpp"
#include "sidecar/Sources/AudioTapCLI/AudioFileReading.hpp"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <numeric>
#include <thread>

namespace tandu {
namespace {

using Clock = std::chrono::steady_clock;

// Unicode scalars of UTF-8 text: every byte that does not continue a sequence.
std::int64_t characterCount(const std::string& text) {
    // The top two bits 10 mark a continuation byte, so "é" (C3 A9) counts as one: C3 passes the
    // test and A9 does not.
    return std::count_if(text.begin(), text.end(),
                         [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; });
}

// Samples per 100 ms slice, never none at the rates a file may have.
std::size_t sliceSamples(double sampleRate) {
    // A rate of 10 gives 1 sample and 48000 gives 4800. A step of 0 would hold the loop in
    // runInstance on the same slice for ever, which the assertion rules out from the lowest rate
    // up.
    static_assert(kLowestRecordingRate >= 10);
    return static_cast<std::size_t>(sampleRate * 0.1);
}

std::string tierLabel(vocalith::NemotronChunkSize tier) {
    return "tier=" + std::to_string(vocalith::rawValue(tier)) + "ms";
}

}  // namespace

vocalith::NemotronChunkSize benchTier(std::string_view tierArg) {
    if (tierArg == "560") return vocalith::NemotronChunkSize::ms560;
    if (tierArg == "2240") return vocalith::NemotronChunkSize::ms2240;
    return vocalith::NemotronChunkSize::ms1120;
}

std::string summaryLine(const std::string& label, const std::vector<EmitRecord>& records) {
    if (records.empty()) return label + ": no emissions";
    std::vector<double> lags;
    lags.reserve(records.size());
    for (const auto& record : records) lags.push_back(record.lag);
    // Only this copy is sorted; the records stay in arrival order, which the "first" figure relies
    // on.
    std::sort(lags.begin(), lags.end());
    const std::size_t n = lags.size();
    const double mean = std::accumulate(lags.begin(), lags.end(), 0.0) / static_cast<double>(n);
    // Both percentiles are plain indexes into the sorted lags, without interpolation: 20 records
    // give p50 at index 10 and p90 at index 18, while 10 records give p90 at index 9, which is
    // also the maximum.
    const auto p90 = std::min(n - 1, static_cast<std::size_t>(static_cast<double>(n) * 0.9));
    const auto seconds = [](double value) { return vocalith::fixedText(value, 2) + "s"; };
    return label + "  emissions=" + std::to_string(n) + "  mean=" + seconds(mean) + "  p50=" + seconds(lags[n / 2]) +
           "  p90=" + seconds(lags[p90]) + "  max=" + seconds(lags.back()) + "  first=" + seconds(records.front().lag);
}

std::pair<std::vector<float>, double> loadSamples(const std::string& path) {
    auto buffer = readWholeAudioFile(path);
    if (!buffer) throw vocalith::DomainError("bench", 1);
    const float* first = buffer->floatChannelData(0);
    // Code 2 means a buffer without float samples, as against code 1 for no buffer at all.
    if (first == nullptr) throw vocalith::DomainError("bench", 2);
    return {std::vector<float>(first, first + buffer->frameLength()), buffer->format().sampleRate};
}

InstanceResult runInstance(const std::string& label, vocalith::NemotronChunkSize tier,
                           const std::vector<float>& samples, double sampleRate, Clock::time_point start,
                           const BenchDependencies& deps, std::stop_token stop) {
    // The clock behind start is already running while these models load, so slices that fall due
    // meanwhile are fed back to back until the loop has caught up.
    const auto recogniser = deps.makeNemotron(std::nullopt, tier);
    recogniser->loadModels({});

    std::mutex fedLock;
    double fed = 0;
    std::mutex recordsLock;
    std::vector<EmitRecord> records;
    // The audio time is copied out and its lock released before the records lock is taken, so the
    // two are never held together. A partial that arrives 2.35 s after start, with audio handed
    // over up to 2.0 s, is stored with a lag of 0.35 s.
    recogniser->setPartialCallback([&](const std::string& text) {
        double f = 0;
        {
            std::lock_guard guard(fedLock);
            f = fed;
        }
        const double now = vocalith::secondsSince(start);
        std::lock_guard guard(recordsLock);
        records.push_back({f, now - f, characterCount(text)});
    });

    const std::size_t count = samples.size();
    const std::size_t step = sliceSamples(sampleRate);
    for (std::size_t i = 0; i < count; i += step) {
        const std::size_t end = std::min(count, i + step);
        // A slice is due when its last sample would have been captured live: at 16000 Hz the third
        // slice ends at sample 4800 and is due at 0.3 s. Waiting for a time counted from start,
        // not for a fixed 100 ms, keeps late wake-ups from adding up.
        const double due = static_cast<double>(end) / sampleRate;
        if (const double early = due - vocalith::secondsSince(start); early > 0)
            platform::sleepFor(
                std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(early)), stop);
        {
            // Set before process, so that a partial raised inside that call is measured against
            // the slice being processed.
            std::lock_guard guard(fedLock);
            fed = due;
        }
        const auto format = platform::AudioFormat::monoFloat32(sampleRate);
        auto buffer = format ? platform::PcmBuffer::make(*format, static_cast<std::uint32_t>(end - i)) : nullptr;
        if (buffer) {
            std::copy(samples.begin() + static_cast<std::ptrdiff_t>(i),
                      samples.begin() + static_cast<std::ptrdiff_t>(end), buffer->floatChannelData(0));
            // The last slice can be shorter than the step: 4000 samples in steps of 1600 leave
            // 800.
            buffer->setFrameLength(static_cast<std::uint32_t>(end - i));
            recogniser->process(*buffer, stop);
        }
        if (i + step >= count) break;
    }
    InstanceResult result;
    // The callback is still set here, so a partial raised while finishing is recorded too, against
    // the end of the last slice.
    result.transcript = recogniser->finish();
    // The callback refers to locals of this function, so it is taken off before they go out of
    // scope.
    recogniser->setPartialCallback({});
    {
        std::lock_guard guard(recordsLock);
        result.records = std::move(records);
    }
    deps.err("[bench:" + label + "] " + std::to_string(result.records.size()) + " emissions");
    return result;
}

void runNemotronBench(const std::string& filePath, const std::string& tierArg, std::int64_t instances,
                      const BenchDependencies& deps) {
    const auto tier = benchTier(tierArg);
    const std::string ms = std::to_string(vocalith::rawValue(tier));
    deps.err("[bench] tier=" + ms + "ms instances=" + std::to_string(instances) + " file=" + filePath);
    deps.err("[bench] first run downloads ~564MB for this tier");
    try {
        const auto [samples, sampleRate] = loadSamples(filePath);
        deps.err("[bench] " + vocalith::fixedText(static_cast<double>(samples.size()) / sampleRate, 1) +
                 "s of audio at " + vocalith::fixedText(sampleRate, 0) + " Hz");

        deps.pinRevision(tier);
        const auto loadStart = Clock::now();
        // This recogniser is dropped at the end of the statement. It serves to time the load, with
        // any download it needs, before the measurement clock starts.
        deps.makeNemotron(std::nullopt, tier)->loadModels({});
        deps.err("[bench] model load: " + vocalith::fixedText(vocalith::secondsSince(loadStart), 1) + "s");

        // Both instances measure from this one instant, so their slices fall due together and
        // their lags can be compared.
        const auto start = Clock::now();
        std::vector<std::pair<std::string, std::vector<EmitRecord>>> results;
        std::string transcript;
        // Any count other than 1 runs two instances, whatever the number.
        if (instances == 1) {
            auto a = runInstance("a", tier, samples, sampleRate, start, deps);
            results.emplace_back(tierLabel(tier) + " single", std::move(a.records));
            transcript = std::move(a.transcript);
        } else {
            std::stop_source stopB;
            InstanceResult b;
            std::exception_ptr failureB;
            // An exception that left the thread's function would end the process, so it is kept
            // and rethrown after the join. The variables the thread writes are declared before it
            // and so outlive it.
            std::jthread second([&] {
                try {
                    b = runInstance("b", tier, samples, sampleRate, start, deps, stopB.get_token());
                } catch (...) {
                    failureB = std::current_exception();
                }
            });
            InstanceResult a;
            try {
                a = runInstance("a", tier, samples, sampleRate, start, deps);
            } catch (...) {
                // Without this request the join would last until the other loop had played the
                // rest of the recording in real time.
                stopB.request_stop();
                second.join();
                throw;
            }
            second.join();
            // Read after the join, when the other thread can no longer write it. A failure there
            // discards the results of this thread's instance as well.
            if (failureB) std::rethrow_exception(failureB);
            results.emplace_back(tierLabel(tier) + " 2-up A", std::move(a.records));
            results.emplace_back(tierLabel(tier) + " 2-up B", std::move(b.records));
            transcript = std::move(a.transcript);
        }

        deps.out("");
        for (const auto& [label, records] : results) deps.out(summaryLine(label, records));
        deps.out("(sliding window baseline: mean first-emit wait ~4.5s)");
        deps.out("");
        deps.out("=== FINAL TRANSCRIPT ===");
        deps.out(transcript);
        deps.out("========================");
        deps.err(std::string("[bench] ITN native available: ") + (deps.isNativeAvailable() ? "true" : "false"));
        deps.out("");
        deps.out("=== ITN TRANSCRIPT ===");
        deps.out(deps.normalizeSentence(transcript));
        deps.out("======================");
    } catch (...) {
        deps.err("[bench] ERROR: " + vocalith::localizedDescription(std::current_exception()));
    }
}

}  // namespace tandu
