// An hour of tone speakers through both streaming diarizers in one call and in 0.5 s pieces, and a
// 20 minute Sortformer enrolment: one call should cost about what the pieces cost.
#include "Vocalith/Diarizer/Nemotron3/Nemotron3Diarizer.hpp"
#include "Vocalith/Diarizer/Sortformer/SortformerDiarizer.hpp"
#include "tools/harness/TempFolder.hpp"
#include "tools/programkit/diarizer/DiarizerToneProgramWriter.hpp"
#include "tools/programkit/diarizer/Nemotron3ProgramWriter.hpp"

#include <benchmark/benchmark.h>

namespace {

using namespace vocalith;

// Three speakers rotate through 4 s slots, each sounding for 2.4 s. The number of slots is rounded
// down, so a remainder stays without a turn: 10 s gives two turns and leaves the last 2 s silent.
std::vector<float> wholeRecordingTones(const programkit::DiarizerTones& kit, double seconds) {
    std::vector<programkit::ToneTurn> script;
    for (int i = 0; i < static_cast<int>(seconds / 4); ++i) script.push_back({i % 3, i * 4.0 + 0.8, i * 4.0 + 3.2});
    return kit.samples(script, seconds);
}

// Half a second at 16 kHz, shared by both diarizers' piecewise runs so that they are fed alike.
constexpr std::size_t kHalfSecondPiece = 8000;

// Argument: minutes; second argument 0 feeds one call, 1 pieces of 0.5 s.
void BM_SortformerWholeRecording(benchmark::State& state) {
    harness::TempFolder folder("sortformer-whole-bench");
    const programkit::DiarizerTones kit;
    programkit::writeStreamingSortformerProgram(kit, folder / "Tones.mlmodelc");
    const auto samples = wholeRecordingTones(kit, 60.0 * static_cast<double>(state.range(0)));
    const bool pieces = state.range(1) != 0;
    for (auto _ : state) {
        state.PauseTiming();
        // A new diarizer for each pass keeps cache and timeline from carrying over. Loading
        // happens with the clock stopped, but the object is destroyed at the end of the loop body,
        // after timing has resumed.
        SortformerDiarizer diarizer;
        diarizer.initialize(folder / "Tones.mlmodelc", coreml::MLComputeUnits::cpuOnly);
        state.ResumeTiming();
        if (pieces) {
            // The last piece is clamped because `subspan` must not reach past the end. An hour is
            // 57,600,000 samples, or 7200 pieces.
            for (std::size_t at = 0; at < samples.size(); at += kHalfSecondPiece)
                diarizer.process(
                    std::span<const float>(samples).subspan(at, std::min(kHalfSecondPiece, samples.size() - at)));
        } else {
            diarizer.process(samples);
        }
        benchmark::DoNotOptimize(diarizer.numFramesProcessed());
    }
}
BENCHMARK(BM_SortformerWholeRecording)->Args({60, 0})->Args({60, 1})->Unit(benchmark::kSecond)->Iterations(1);

// Enrols one voice from a single unbroken turn; the argument is the length in minutes. With 20 the
// tone runs from 0.5 s to 1199 s of a 1200 s signal, and the subtraction needs at least one minute
// to leave a valid turn.
void BM_SortformerEnrolment(benchmark::State& state) {
    harness::TempFolder folder("sortformer-enrol-bench");
    const programkit::DiarizerTones kit;
    programkit::writeStreamingSortformerProgram(kit, folder / "Tones.mlmodelc");
    const auto samples = kit.samples({{1, 0.5, 60.0 * static_cast<double>(state.range(0)) - 1.0}},
                                     60.0 * static_cast<double>(state.range(0)));
    for (auto _ : state) {
        state.PauseTiming();
        // Recreated with the clock stopped, so each pass enrols into an empty diarizer and model
        // loading stays out of the figure.
        SortformerDiarizer diarizer;
        diarizer.initialize(folder / "Tones.mlmodelc", coreml::MLComputeUnits::cpuOnly);
        state.ResumeTiming();
        benchmark::DoNotOptimize(diarizer.enrollSpeaker(samples, std::nullopt, "Ann", false));
    }
}
BENCHMARK(BM_SortformerEnrolment)->Arg(20)->Unit(benchmark::kSecond)->Iterations(1);

void BM_Nemotron3WholeRecording(benchmark::State& state) {
    harness::TempFolder folder("nemotron3-whole-bench");
    const programkit::DiarizerTones kit;
    const auto& config = Nemotron3Config::ultraLow;
    programkit::writeNemotron3ProgramFolder(folder.path(), config.modelFileName, kit,
                                            {config.chunkLen, config.chunkLeftContext, config.chunkRightContext,
                                             config.fifoLen, config.spkcacheLen, false, true});
    const auto samples = wholeRecordingTones(kit, 60.0 * static_cast<double>(state.range(0)));
    const bool pieces = state.range(1) != 0;
    for (auto _ : state) {
        state.PauseTiming();
        // The models are loaded again for each pass while the clock is stopped, from the folder
        // written once above.
        Nemotron3Diarizer diarizer(config,
                                   Nemotron3Models::load(config, folder.path(), coreml::MLComputeUnits::cpuOnly));
        state.ResumeTiming();
        int64_t chunks = 0;
        if (pieces) {
            // Draining after each append keeps the backlog short. A piece of 8000 samples is not a
            // multiple of the 3840-sample chunk core, so the number of chunks per piece varies and
            // has to be summed.
            for (std::size_t at = 0; at < samples.size(); at += kHalfSecondPiece) {
                diarizer.appendAudio(
                    std::span<const float>(samples).subspan(at, std::min(kHalfSecondPiece, samples.size() - at)));
                chunks += static_cast<int64_t>(diarizer.processBufferedAudio().size());
            }
        } else {
            // Here the whole hour is buffered before the first chunk is processed, so any cost
            // that grows with the backlog shows up against the piecewise run.
            diarizer.appendAudio(samples);
            chunks += static_cast<int64_t>(diarizer.processBufferedAudio().size());
        }
        // Using the count keeps the compiler from dropping it as an unused result.
        benchmark::DoNotOptimize(chunks);
    }
}
BENCHMARK(BM_Nemotron3WholeRecording)->Args({60, 0})->Args({60, 1})->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace
