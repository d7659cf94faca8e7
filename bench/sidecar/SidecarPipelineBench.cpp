// enqueue: median and 99th percentile of one enqueue while the consumer handles 1 ms items.
// source pass: one feed (process, read the new timings, aggregate, emit) after N tokens of the
// same stream; a pass that copied every timing would grow with N.
#include "sidecar/Sources/AudioTapCLI/NemotronSource.hpp"
#include "sidecar/Sources/AudioTapCore/SerialFeedQueue.hpp"

#include <algorithm>
#include <benchmark/benchmark.h>
#include <chrono>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

void enqueueWhileTheConsumerIsBusy(benchmark::State& state) {
    std::vector<double> nanoseconds;
    for (auto _ : state) {
        state.PauseTiming();
        nanoseconds.clear();
        {
            tandu::SerialFeedQueue<std::vector<float>> queue(
                [](std::vector<float>) { std::this_thread::sleep_for(std::chrono::milliseconds(1)); });
            state.ResumeTiming();
            for (int i = 0; i < 2000; ++i) {
                std::vector<float> item(1600);
                const auto start = Clock::now();
                queue.enqueue(std::move(item), 0.1);
                nanoseconds.push_back(std::chrono::duration<double, std::nano>(Clock::now() - start).count());
            }
            state.PauseTiming();
            queue.stop();
        }
        state.ResumeTiming();
    }
    std::sort(nanoseconds.begin(), nanoseconds.end());
    state.counters["median_ns"] = nanoseconds[nanoseconds.size() / 2];
    state.counters["p99_ns"] = nanoseconds[nanoseconds.size() * 99 / 100];
}
BENCHMARK(enqueueWhileTheConsumerIsBusy)->Iterations(5)->Unit(benchmark::kMillisecond);

// Decodes one word per call, a sentence end every tenth, 0.25 s apart.
class SteadyRecogniser final : public tandu::NemotronStreamingRecogniser {
public:
    void loadModels(const vocalith::DownloadProgressHandler&) override {}
    void process(const platform::PcmBuffer&, std::stop_token) override {
        vocalith::TokenTiming t;
        const double start = 0.25 * static_cast<double>(timings_.size());
        t.token = timings_.size() % 10 == 9 ? "\u2581word." : "\u2581word";
        t.startTime = start;
        t.endTime = start + 0.08;
        timings_.push_back(std::move(t));
    }
    std::vector<vocalith::TokenTiming> tokenTimings(std::size_t from) const override {
        if (from >= timings_.size()) return {};
        return {timings_.begin() + static_cast<std::ptrdiff_t>(from), timings_.end()};
    }
    std::int64_t chunkMs() const override { return 560; }
    std::pair<std::string, std::vector<vocalith::TokenTiming>> finishWithTokenTimings() override { return {}; }
    std::string finish() override { return {}; }
    void reset() override { timings_.clear(); }
    void setPartialCallback(std::function<void(const std::string&)>) override {}

private:
    std::vector<vocalith::TokenTiming> timings_;
};

class NullSink final : public tandu::EventSink {
public:
    void emit(const tandu::Event&) override {}
};

void sourcePassAfterTokens(benchmark::State& state) {
    SteadyRecogniser recogniser;
    NullSink sink;
    tandu::RmsHistory levels(300);
    tandu::VadTracker tracker(1, sink, 3600);
    tandu::NemotronSourceEnvironment environment;
    environment.normalizeSentence = [](std::string_view text) { return std::string(text); };
    tandu::NemotronSource source(recogniser, 1, tandu::RmsHistory::Source::mic, levels, nullptr, tracker, sink, true,
                                 environment);
    auto buffer = platform::PcmBuffer::make(*platform::AudioFormat::monoFloat32(16000), 4000);
    buffer->setFrameLength(4000);  // 0.25 s: the audio time keeps pace with the words
    for (int64_t i = 0; i < state.range(0); ++i) source.feed(*buffer);
    for (auto _ : state) source.feed(*buffer);
}
// 14400 tokens: an hour at four per second.
BENCHMARK(sourcePassAfterTokens)
    ->Arg(0)
    ->Arg(1000)
    ->Arg(3600)
    ->Arg(14400)
    ->Iterations(1000)
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
