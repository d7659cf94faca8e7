// Speech side over the stand-in kit: frames per second of the codec worker (the decoder a stand-in
// of zeros, so the figure is the host's head, inverse transform and overlap-add) in calls of 1 and
// 25 frames, against the real-time 12.5 frames per second; and one depth frame's host cost (the
// draws, slot building and sampling of three passes over stand-in functions) against its 80 ms.
//
// Release build, one core of a shared 8-core 2.1 GHz machine (medians of 3): calls of 1 frame
// 1.19 ms, 847 frames/s (68 × real time); calls of 25 frames 10.2 ms, 2,451 frames/s (196 × real
// time). A depth frame 0.84 ms of host work, about 1 % of its 80 ms. (No NumPy peer was at hand.)
#include "Vocalith/ASR/LFM3Audio/LFM3AudioModels.hpp"
#include "Vocalith/TTS/LFM3Audio/LFM3AudioCodecWorker.hpp"
#include "Vocalith/TTS/LFM3Audio/LFM3AudioDepthDecoder.hpp"
#include "tests/support/TempFolder.hpp"
#include "tests/support/lfm3/LFM3AudioStandIns.hpp"

#include <benchmark/benchmark.h>

namespace {

using namespace vocalith;

struct SpeechBenchSet {
    testsupport::TempFolder folder{"lfm3-speech-bench"};
    LFM3AudioSpeechModels speech;
    SpeechBenchSet() {
        testsupport::lfm3::writeSpeechFiles(folder.path());
        speech = LFM3AudioSpeechModels::load(folder.path(), std::nullopt, {});
    }
};

SpeechBenchSet& speechBenchSet() {
    static SpeechBenchSet set;
    return set;
}

void BM_LFM3AudioCodecFrames(benchmark::State& state) {
    auto& set = speechBenchSet();
    LFM3AudioCodecWorker worker(set.speech.codec, set.speech.codecHead);
    const std::vector<std::vector<std::int32_t>> frames(std::size_t(state.range(0)), std::vector<std::int32_t>(12, 7));
    worker.reset();
    for (auto _ : state) benchmark::DoNotOptimize(worker.push(frames, false));
    state.SetItemsProcessed(state.iterations() * state.range(0));
    state.counters["realtime_x"] = benchmark::Counter(double(state.range(0)) / 12.5, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_LFM3AudioCodecFrames)->Arg(1)->Arg(25)->Unit(benchmark::kMillisecond);

void BM_LFM3AudioDepthFrame(benchmark::State& state) {
    auto& set = speechBenchSet();
    const auto& depth = std::get<LFM3AudioSpeechModels::CoreMLDepth>(set.speech.depth);
    LFM3AudioDepthDecoder decoder(depth.depthIn, depth.depthPass, depth.tables, {});
    LFM3AudioRandom random(1);
    std::vector<float> scratch;
    LFM3AudioPresenceHistory history;
    const std::vector<platform::Half> hidden(2048, platform::Half(0.0f));
    for (auto _ : state) {
        const LFM3AudioDepthFrame frame = LFM3AudioDepthFrame::draw(random, scratch);
        benchmark::DoNotOptimize(decoder.frame(hidden, frame, history));
    }
}
BENCHMARK(BM_LFM3AudioDepthFrame)->Unit(benchmark::kMillisecond);

}  // namespace
