// Speech side over the kit's programs: frames per second of the codec worker (the decoder's program
// only makes one-hot rows, so the figure is mostly the host's head, exponent and sine-cosine, inverse
// transform and overlap-add) in calls of 1 and 25 frames, against the real-time 12.5 frames per second
// and beside NumPy turning the same spectra (641 bins a row, six rows a frame) into samples with
// irfft(1280), the window and the normalised overlap-add at hop 320 (its best of 20); and one depth
// frame (the draws, slot building and sampling of three passes, and the program's functions) against
// its 80 ms.
//
// Release build, a shared 8-core machine at load average 19 (one run): calls of 1 frame 4.6 ms of
// wall time, 554 frames/s (44 × real time; NumPy 19,700 frames/s); calls of 25 frames 168 ms, 770
// frames/s (62 × real time; NumPy 25,700 frames/s). NumPy's FFT starts from the spectra, while the
// worker also runs the 512 × 1,282 head, and its inverse transform is the product with the
// 1,282 × 1,280 basis (about 250 MFLOP a 25-frame call) rather than an FFT. A depth frame 230 ms of
// wall time (37 ms of CPU), nearly all of it the depth program's own work.
#include "Vocalith/ASR/LFM3Audio/LFM3AudioModels.hpp"
#include "Vocalith/TTS/LFM3Audio/LFM3AudioCodecWorker.hpp"
#include "Vocalith/TTS/LFM3Audio/LFM3AudioDepthDecoder.hpp"
#include "bench/Vocalith/Diarizer/PythonPeer.hpp"
#include "tools/harness/TempFolder.hpp"
#include "tools/programkit/lfm3/LFM3AudioProgramWriter.hpp"

#include <benchmark/benchmark.h>

namespace {

using namespace vocalith;

struct SpeechBenchSet {
    harness::TempFolder folder{"lfm3-speech-bench"};
    LFM3AudioSpeechModels speech;
    SpeechBenchSet() {
        programkit::lfm3::writeProgramSpeechFiles(folder.path(), {});
        speech = LFM3AudioSpeechModels::load(folder.path(), std::nullopt, {});
    }
};

SpeechBenchSet& speechBenchSet() {
    static SpeechBenchSet set;
    return set;
}

// NumPy's best seconds for one call of `frames` frames from the spectra the worker makes of the
// codec program's rows for code 7 with latentToneHead: bin 32 at magnitude 1, every other bin at
// e^-30, phase 0. In
// complex128, NumPy's own precision: complex64 spectra are converted on every call, and cost more.
double speechNumpySeconds(int frames) {
    const std::vector<double> figures = benchpeer::runPythonPeer(
        "lfm3-codec-" + std::to_string(frames),
        "import sys, time\n"
        "import numpy as np\n"
        "rows = 6 * int(sys.argv[1]); n, hop = 1280, 320\n"
        "w = (0.5 - 0.5 * np.cos(2 * np.pi * np.arange(n) / n)).astype(np.float32)\n"
        "mag = np.full(641, np.exp(-30.0)); mag[32] = 1\n"
        "spectra = np.tile(mag.astype(np.complex128), (rows, 1))\n"
        "w2 = np.tile((w * w).reshape(4, hop), (rows, 1, 1))\n"
        "def run():\n"
        "    frames = (np.fft.irfft(spectra, n, axis=1).astype(np.float32) * w).reshape(rows, 4, hop)\n"
        "    audio = np.zeros((rows + 3, hop), np.float32); envelope = np.zeros((rows + 3, hop), np.float32)\n"
        "    for k in range(4):\n"
        "        audio[k:k + rows] += frames[:, k]; envelope[k:k + rows] += w2[:, k]\n"
        "    return np.where(envelope > 1e-11, audio / np.maximum(envelope, 1e-11), 0)\n"
        "best = []\n"
        "for _ in range(20):\n"
        "    s = time.perf_counter(); run(); best.append(time.perf_counter() - s)\n"
        "print(min(best))\n",
        std::to_string(frames), 1);
    return figures.empty() ? 0.0 : figures[0];
}

void BM_LFM3AudioCodecFrames(benchmark::State& state) {
    auto& set = speechBenchSet();
    LFM3AudioCodecWorker worker(set.speech.codec, set.speech.codecHead);
    const std::vector<std::vector<std::int32_t>> frames(std::size_t(state.range(0)), std::vector<std::int32_t>(12, 7));
    worker.reset();
    for (auto _ : state) benchmark::DoNotOptimize(worker.push(frames, false));
    state.SetItemsProcessed(state.iterations() * state.range(0));
    state.counters["realtime_x"] =
        benchmark::Counter(double(state.range(0)) / 12.5, benchmark::Counter::kIsIterationInvariantRate);
    const double numpy = speechNumpySeconds(int(state.range(0)));
    state.counters["numpy_ran"] = numpy > 0;
    if (numpy > 0) state.counters["numpy_frames_per_s"] = double(state.range(0)) / numpy;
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
    // Seconds per frame over 0.8 ms: the percentage of a frame's 80 ms.
    state.counters["percent_of_80ms"] =
        benchmark::Counter(0.0008, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_LFM3AudioDepthFrame)->Unit(benchmark::kMillisecond);

}  // namespace
