// The timeline's segment building, one speaker-cache compression against the 0.48 s of audio a
// default chunk covers, and an hour of tone speakers through the offline diarizer.
#include "Vocalith/Diarizer/Sortformer/OfflineSortformerDiarizer.hpp"
#include "Vocalith/Diarizer/Sortformer/SortformerStateUpdater.hpp"
#include "Vocalith/Diarizer/Timeline/DiarizerTimeline.hpp"
#include "tools/harness/TempFolder.hpp"
#include "tools/programkit/diarizer/DiarizerToneProgramWriter.hpp"

#include <benchmark/benchmark.h>
#include <random>
#include <sys/resource.h>

namespace {

using namespace vocalith;

// Fills a frame-major table, one row of `slots` values per frame, by walking one slot at a time
// through alternating runs of 3 to 40 frames. A slot starts off. One generator serves the slots in
// turn, so changing `slots` or `frames` also shifts what later slots draw, while a fixed seed
// keeps the input equal between passes.
std::vector<float> randomRuns(std::size_t frames, int slots, unsigned seed) {
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> length(3, 40);
    std::vector<float> out(frames * static_cast<std::size_t>(slots));
    for (int s = 0; s < slots; ++s) {
        bool on = false;
        // The inner loop advances `f`, so this loop has no step of its own; a run of at least 3
        // frames guarantees progress, and the check against `frames` cuts the last run short.
        for (std::size_t f = 0; f < frames;) {
            const auto run = static_cast<std::size_t>(length(random));
            for (std::size_t i = 0; i < run && f < frames; ++i, ++f)
                out[f * static_cast<std::size_t>(slots) + static_cast<std::size_t>(s)] = on ? 0.8f : 0.1f;
            on = !on;
        }
    }
    return out;
}

// Streaming chunks of 6 finalized and 7 tentative frames, 4 slots, as the default preset makes.
void BM_TimelineChunks(benchmark::State& state) {
    const auto probabilities = randomRuns(100000, 4, 7);
    DiarizerTimelineConfig config = DiarizerTimelineConfig::sortformerDefault();
    config.minFramesOn = 2;
    config.minFramesOff = 3;
    config.maxStoredFrames = 10000;
    int64_t slotFrames = 0;
    for (auto _ : state) {
        // Built inside the timed loop so that each pass starts from an empty timeline.
        DiarizerTimeline timeline(config);
        // Steps by the 6 finalized frames but reads 13, so the 7 tentative frames come round again
        // in later chunks. The last start is 99984, which makes 16665 chunks a pass.
        for (std::size_t f = 0; f + 13 <= 100000; f += 6) {
            // Offsets count floats: 6 frames × 4 slots = 24 finalized values, then 7 × 4 = 28
            // tentative ones, ending at 52.
            const auto* p = probabilities.data() + f * 4;
            timeline.addPredictions(std::vector<float>(p, p + 24), std::vector<float>(p + 24, p + 52));
            // Tentative frames count each time they are sent, so the rate measures submitted work,
            // about 13/6 of the distinct frames.
            slotFrames += 13 * 4;
        }
        benchmark::DoNotOptimize(timeline.numFrames());
    }
    state.counters["slot_frames_per_s"] =
        benchmark::Counter(static_cast<double>(slotFrames), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_TimelineChunks)->Unit(benchmark::kMillisecond);

void BM_Rebuild(benchmark::State& state) {
    const auto probabilities = randomRuns(100000, 4, 9);
    for (auto _ : state) {
        // The explicit copy of 400,000 floats keeps the source intact for the next pass, and its
        // cost is part of the measured time.
        DiarizerTimeline timeline(std::vector<float>(probabilities), DiarizerTimelineConfig::sortformerDefault(), true);
        benchmark::DoNotOptimize(timeline.numFrames());
    }
    state.counters["slot_frames_per_s"] =
        benchmark::Counter(static_cast<double>(probabilities.size()) * static_cast<double>(state.iterations()),
                           benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Rebuild)->Unit(benchmark::kMillisecond);

// A default-preset cache of 219 frames (188 plus one update period) compressed back to 188.
void BM_Compression(benchmark::State& state) {
    const SortformerConfig config;
    const SortformerStateUpdater updater(config);
    SortformerStreamingState full(config);
    const int64_t frames = 219;
    full.spkcache.resize(static_cast<std::size_t>(frames * 512));
    // The pattern repeats every 97 values, which does not divide 512, so each row starts 27
    // further along than the one before and neighbouring rows differ.
    for (std::size_t i = 0; i < full.spkcache.size(); ++i) full.spkcache[i] = static_cast<float>(i % 97) * 0.01f;
    // The length is stored apart from the buffer and has to agree with its 219 rows.
    full.spkcacheLength = frames;
    full.spkcachePreds = randomRuns(static_cast<std::size_t>(frames), 4, 3);
    for (auto _ : state) {
        // Compression changes the state in place, so each pass needs a full copy; without it the
        // second pass would get an already shortened cache. The copy is timed too.
        SortformerStreamingState cache = full;
        updater.compressSpkcache(cache);
        benchmark::DoNotOptimize(cache.spkcache.data());
    }
    // The inverted rate is time / (iterations × 0.48): a compression of 4.8 ms would show as 0.01.
    state.counters["share_of_0.48s_chunk"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * 0.48, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_Compression)->Unit(benchmark::kMicrosecond);

// One hour of four tone speakers taking turns, through the offline diarizer and the tone kit's program.
void BM_OfflineHour(benchmark::State& state) {
    const programkit::DiarizerTones kit;
    const harness::TempFolder folder("e2e-bench");
    programkit::writeOfflineSortformerProgram(kit, folder / "Tones.mlmodelc");
    std::vector<programkit::ToneTurn> script;
    // 900 turns, each 2.4 s of tone in a 4 s slot, leaving 1.6 s of silence between speakers; the
    // last ends at 3599.2 s, inside the hour.
    for (int i = 0; i < 3600 / 4; ++i) script.push_back({i % 4, i * 4.0 + 0.8, i * 4.0 + 3.2});
    const auto samples = kit.samples(script, 3600.0);
    OfflineSortformerDiarizer diarizer;
    diarizer.initialize(folder / "Tones.mlmodelc", coreml::MLComputeUnits::cpuOnly);
    for (auto _ : state) {
        const auto timeline = diarizer.processComplete(samples);
        benchmark::DoNotOptimize(timeline->numFrames());
    }
    // The peak belongs to the whole process and never falls, so benchmarks run earlier in the same
    // process and the hour of samples count towards it. Linux reports it in KiB.
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    state.counters["peak_rss_MB"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
    state.counters["audio_seconds_per_s"] =
        benchmark::Counter(3600.0 * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_OfflineHour)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace

// Defines `main`, so no other source that defines one can be linked into the same program.
BENCHMARK_MAIN();
