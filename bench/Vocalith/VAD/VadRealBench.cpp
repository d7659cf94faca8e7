// The Silero detector with its real weights (the committed bundle, written by
// scripts/models/silero-vad-bundle): chunks per second of processChunk on one thread beside
// PyTorch running the same network from the same constants, the model's resident cost, the
// accuracy of each way of aggregating the eight window probabilities on the real-speech timelines,
// and what streaming in pieces shorter than a chunk finds.
#include "Vocalith/VAD/VadManager.hpp"
#include "tools/harness/ProcessStatus.hpp"
#include "bench/Vocalith/Diarizer/PythonPeer.hpp"
#include "platform/coreml/MLFeatureProvider.hpp"
#include "platform/coreml/MLMultiArray.hpp"
#include "tools/harness/RealVoiceTimelines.hpp"

#include <algorithm>
#include <benchmark/benchmark.h>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <numeric>

namespace {

using namespace vocalith;
using harness::SpeechInterval;
using harness::VoiceTimeline;

// The bundle is used in three ways: loaded as a model, parsed by the PyTorch peer for its
// constants, and measured for the size of its weight file.
const std::filesystem::path kBundle =
    std::filesystem::path(VOCALITH_SILERO_FIXTURES) / "silero-vad-unified-256ms-v6.2.1.mlmodelc";
// Handed to the peer as well, so both sides time the same number of walks over the audio.
constexpr int kPasses = 4;

std::shared_ptr<coreml::MLModel> loadSilero() {
    coreml::MLModelConfiguration configuration;
    configuration.computeUnits = coreml::MLComputeUnits::cpuOnly;
    return coreml::MLModel::load(kBundle, configuration);
}

// The compute units are the only setting that differs from the defaults, and they match those
// loadSilero asks for.
VadConfig oneThread() {
    VadConfig config;
    config.computeUnits = coreml::MLComputeUnits::cpuOnly;
    return config;
}

// Loaded on the first call and shared by the benchmarks after that. Those that use a single
// timeline take the first one, so its place in the list matters.
const std::vector<VoiceTimeline>& realTimelines() {
    static const std::vector<VoiceTimeline> timelines = harness::alsaTimelines();
    return timelines;
}

// processAudioSamples' walk, one processChunk at a time.
std::vector<float> walkChunks(VadManager& manager, const std::vector<float>& audio) {
    // The state is empty for the first chunk, then each chunk receives the state the one before
    // returned. The last span may be shorter than a chunk and still yields a probability, so the
    // result holds the audio's length over the chunk size, rounded up.
    std::vector<float> probabilities;
    std::optional<VadState> state;
    const std::span<const float> all(audio);
    for (size_t at = 0; at < all.size(); at += VadManager::chunkSize) {
        const auto result =
            manager.processChunk(all.subspan(at, std::min<size_t>(VadManager::chunkSize, all.size() - at)), state);
        probabilities.push_back(result.probability);
        state = result.outputState;
    }
    return probabilities;
}

// The same network in PyTorch, its constants read from the bundle's weight file, walked over the same
// audio as VadManager walks it: seconds for the passes, then the first pass's probabilities.
const char* kTorchPeer = R"PY(
import re, struct, sys, time
import numpy as np
import torch
import torch.nn.functional as F

torch.set_num_threads(1)
bundle, audio_path, passes = sys.argv[1], sys.argv[2], int(sys.argv[3])
program = open(bundle + "/model.mil").read()
blob = open(bundle + "/weights/weight.bin", "rb").read()
W = {}
for dims, name, offset in re.findall(r"tensor<fp32, \[([0-9, ]+)\]> (\w+) = const\(\).*BLOBFILE.*offset = tensor<uint64, \[\]>\((\d+)\)", program):
    sentinel, code, size, data = struct.unpack_from("<IIQQ", blob, int(offset))
    assert sentinel == 0xDEADBEEF and code == 2
    shape = [int(d) for d in dims.split(",")]
    W[name] = torch.from_numpy(np.frombuffer(blob, "<f4", size // 4, data).reshape(shape).copy())

class Silero(torch.nn.Module):
    def __init__(self):
        super().__init__()
        self.cell = torch.nn.LSTMCell(128, 128)
        def torch_order(a):  # the bundle's gates are input, forget, output, cell
            i, f, o, g = a.split(128)
            return torch.cat([i, f, g, o])
        self.cell.weight_ih.data = torch_order(W["lstm_weight_ih"])
        self.cell.weight_hh.data = torch_order(W["lstm_weight_hh"])
        self.cell.bias_ih.data = torch_order(W["lstm_bias"])
        self.cell.bias_hh.data.zero_()
        # The bundle keeps the transform's basis as [256, 258] and each convolution's weight as
        # [tap * in + in-channel, out]: back to PyTorch's [out, in, tap].
        self.basis = W["basis"].t().reshape(258, 1, 256).contiguous()
        self.encoder = []
        for k in range(4):
            weight = W["encoder%d_weight" % k].t()
            self.encoder.append(weight.reshape(weight.shape[0], 3, -1).permute(0, 2, 1).contiguous())

    def forward(self, x, h, c):
        windows = x.unfold(0, 576, 512).unsqueeze(1)
        padded = F.pad(windows, (0, 64), mode="reflect")
        spectrum = F.conv1d(padded, self.basis, stride=128)
        y = torch.sqrt(spectrum[:, :129] ** 2 + spectrum[:, 129:] ** 2)
        for k, stride in enumerate([1, 2, 2, 1]):
            y = F.relu(F.conv1d(y, self.encoder[k], W["encoder%d_bias" % k], stride=stride, padding=1))
        features = y[:, :, 0]
        best = None
        for t in range(8):
            h, c = self.cell(features[t:t + 1], (h, c))
            p = torch.sigmoid(F.linear(F.relu(h), W["decoder_weight"], W["decoder_bias"]))
            best = p if best is None else torch.maximum(best, p)
        return best, h, c

model = Silero().eval()
audio = torch.from_numpy(np.fromfile(audio_path, dtype="<f4"))
def walk():
    h = torch.zeros(1, 128); c = torch.zeros(1, 128); context = torch.zeros(64); out = []
    for start in range(0, len(audio), 4096):
        chunk = audio[start:start + 4096]
        if len(chunk) < 4096:
            chunk = torch.cat([chunk, chunk[-1:].repeat(4096 - len(chunk))])
        p, h, c = model(torch.cat([context, chunk]), h, c)
        context = chunk[-64:]
        out.append(float(p))
    return out
with torch.inference_mode():
    first = walk()
    start = time.perf_counter()
    for _ in range(passes):
        walk()
    seconds = time.perf_counter() - start
print(seconds)
for p in first:
    print(p)
)PY";

void BM_SileroChunksBesideTorch(benchmark::State& state) {
    const auto& audio = realTimelines().front().samples;  // "clean": eight recordings between silences
    VadManager manager(oneThread(), loadSilero());
    // Rounded up to match walkChunks: 10,000 samples make 14,095 / 4096 = 3 chunks. The peer's
    // line count and the comparison loop at the end both rest on this number.
    const size_t chunks = (audio.size() + VadManager::chunkSize - 1) / VadManager::chunkSize;
    std::vector<float> ours;
    double seconds = 0;
    for (auto _ : state) {
        // This untimed walk warms the model and supplies the probabilities compared below. The
        // peer does the same with its first walk.
        ours = walkChunks(manager, audio);  // warm
        // The passes have their own clock, because the benchmark's time also includes the warm-up
        // walk.
        const auto start = std::chrono::steady_clock::now();
        for (int pass = 0; pass < kPasses; ++pass) benchmark::DoNotOptimize(walkChunks(manager, audio).data());
        seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    // Audio of all the passes together, so that the factor is seconds of audio per second of work:
    // above 1 is faster than real time.
    const double audioSeconds = static_cast<double>(audio.size()) / VadManager::sampleRate * kPasses;
    state.counters["chunks_per_s"] = static_cast<double>(chunks * kPasses) / seconds;
    state.counters["real_time_factor"] = audioSeconds / seconds;

    // Raw 32-bit floats, four bytes a sample, which the peer reads back as little-endian. The
    // temporary stream closes at the end of the statement, before the peer starts.
    const auto path = std::filesystem::temp_directory_path() / "silero-bench-audio.f32";
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(audio.data()), static_cast<std::streamsize>(audio.size() * 4));
    // The peer prints one line with its seconds and then one per chunk, hence 1 + chunks values:
    // peer[0] is the time and peer[1 + k] the probability of chunk k.
    const auto peer = benchpeer::runPythonPeer(
        "silero-torch", kTorchPeer, kBundle.string() + " " + path.string() + " " + std::to_string(kPasses), 1 + chunks);
    std::filesystem::remove(path);
    state.counters["torch_ran"] = !peer.empty();
    // Without PyTorch the counters set so far still stand; the ones below would index an empty
    // result.
    if (peer.empty()) return;
    state.counters["torch_chunks_per_s"] = static_cast<double>(chunks * kPasses) / peer[0];
    state.counters["torch_real_time_factor"] = audioSeconds / peer[0];
    // A ratio of times, so below 1 means that VadManager was the faster.
    state.counters["ours_over_torch_time"] = seconds / peer[0];
    double worst = 0;
    // Both walks start from a zero state and carry it along, so a difference in an early chunk can
    // reach later ones. The worst chunk is reported, not the average.
    for (size_t k = 0; k < chunks; ++k) worst = std::max(worst, std::fabs(ours[k] - peer[1 + k]));
    state.counters["max_probability_difference"] = worst;
}
BENCHMARK(BM_SileroChunksBesideTorch)->Unit(benchmark::kSecond)->Iterations(1);

// The resident growth of loading the bundle and running one chunk, beside the weight file's size.
void BM_SileroModelMemory(benchmark::State& state) {
    // The yardstick for peak_over_weights: a ratio near 1 means loading and one chunk cost about
    // as much memory as the weights take on disk.
    const double weights = static_cast<double>(std::filesystem::file_size(kBundle / "weights" / "weight.bin"));
    double peak = 0;
    for (auto _ : state) {
        // The order counts: the peak is reset and the resident size read before the model exists,
        // so both loading and prediction fall into the growth.
        benchstatus::resetPeak();
        const double before = benchstatus::statusBytes("VmRSS");
        {
            // The manager is gone by the time the peak is read, which does no harm, since VmHWM is
            // a high-water mark and does not fall when memory is released.
            VadManager manager(oneThread(), loadSilero());
            benchmark::DoNotOptimize(
                manager.processChunk(std::vector<float>(VadManager::chunkSize, 0.01f)).probability);
        }
        peak = benchstatus::statusBytes("VmHWM") - before;
    }
    state.counters["weights_MB"] = weights / 1e6;
    state.counters["peak_MB"] = peak / 1e6;
    state.counters["peak_over_weights"] = peak / weights;
}
BENCHMARK(BM_SileroModelMemory)->Unit(benchmark::kMillisecond)->Iterations(1);

// Each chunk's eight window probabilities (the bundle's "window_probabilities"), state carried.
std::vector<std::vector<float>> windowProbabilities(coreml::MLModel& model, const std::vector<float>& audio) {
    using coreml::MLFeatureValue;
    using coreml::MLMultiArray;
    std::vector<std::vector<float>> out;
    // The state before the first chunk: zeros for the two LSTM vectors and for the 64 samples that
    // precede the audio. The PyTorch peer starts the same way.
    std::vector<float> hidden(128, 0.0f), cell(128, 0.0f), context(64, 0.0f);
    for (size_t at = 0; at < audio.size(); at += VadManager::chunkSize) {
        std::vector<float> chunk(
            audio.begin() + static_cast<std::ptrdiff_t>(at),
            audio.begin() + static_cast<std::ptrdiff_t>(std::min(audio.size(), at + VadManager::chunkSize)));
        // A short last chunk is filled by repeating its final sample, as in the peer. The chunk
        // can't be empty here, because the loop runs only while at is below the size.
        chunk.resize(VadManager::chunkSize, chunk.back());
        // The input is 64 samples of context followed by the 4096 of the chunk, 4160 in all.
        // Windows of 576 samples taken every 512 fit into that exactly eight times, which is where
        // the eight probabilities come from.
        auto input = MLMultiArray::make({1, VadManager::modelInputLength}, coreml::MLMultiArrayDataType::float32);
        auto h = MLMultiArray::make({1, 128}, coreml::MLMultiArrayDataType::float32);
        auto c = MLMultiArray::make({1, 128}, coreml::MLMultiArrayDataType::float32);
        auto* x = static_cast<float*>(input->dataPointer());
        std::copy(context.begin(), context.end(), x);
        std::copy(chunk.begin(), chunk.end(), x + 64);
        std::copy(hidden.begin(), hidden.end(), static_cast<float*>(h->dataPointer()));
        std::copy(cell.begin(), cell.end(), static_cast<float*>(c->dataPointer()));
        const coreml::MLDictionaryFeatureProvider inputs(
            {{"audio_input", MLFeatureValue::featureValueWithMultiArray(input)},
             {"hidden_state", MLFeatureValue::featureValueWithMultiArray(h)},
             {"cell_state", MLFeatureValue::featureValueWithMultiArray(c)}});
        const auto result = model.prediction(inputs);
        // Copies the first count values of an output into floats one at a time through valueAt, so
        // it needs no assumption about how the array is stored.
        const auto read = [&](const std::string& name, size_t count) {
            const auto array = result->featureValue(name)->multiArrayValue();
            std::vector<float> values(count);
            for (size_t i = 0; i < count; ++i) values[i] = static_cast<float>(array->valueAt(static_cast<int64_t>(i)));
            return values;
        };
        out.push_back(read("window_probabilities", 8));
        // The new state replaces the old one after each prediction. If it didn't, each chunk would
        // be judged as though it opened the recording.
        hidden = read("new_hidden_state", 128);
        cell = read("new_cell_state", 128);
        // Taken from the padded chunk, so there are 64 samples to copy even when the audio left
        // fewer.
        context.assign(chunk.end() - 64, chunk.end());
    }
    return out;
}

// The three times are added up in samples, despite their names, and become milliseconds only in
// the last lines of scoreSegments.
struct SegmentScore {
    // Labelled intervals that a single segment spans, give or take the tolerance; to be read
    // against the number of labels.
    int found = 0;
    int segments = 0;
    int misplaced = 0;   // segments starting or ending more than a chunk plus the padding from speech
    double cutMs = 0;    // labelled speech outside every segment
    double extraMs = 0;  // segment time beyond the labelled speech with its padding
    double worstMs = 0;  // the largest boundary distance to the nearest labelled boundary
};

SegmentScore scoreSegments(const VoiceTimeline& timeline, const std::vector<VadSegment>& found) {
    // At 16 kHz the padding of 1600 samples is 100 ms. The tolerance adds a chunk, since the
    // detector gives one probability per chunk: 5696 samples, or 356 ms.
    constexpr int64_t pad = 1600, tolerance = VadManager::chunkSize + pad;
    SegmentScore score;
    std::vector<SpeechInterval> segments;
    for (const auto& s : found)
        segments.push_back({std::llround(s.startTime * 16000), std::llround(s.endTime * 16000)});
    score.segments = static_cast<int>(segments.size());
    // True when the sample lies in a range widened by grow at both ends, the end itself excluded:
    // 1000 to 2000 with grow 100 accepts 900 to 2099. It scans the ranges for each sample, so the
    // cost is samples times ranges.
    const auto inside = [](int64_t at, const std::vector<SpeechInterval>& ranges, int64_t grow) {
        for (const auto& r : ranges)
            if (at >= r.start - grow && at < r.end + grow) return true;
        return false;
    };
    for (const auto& label : timeline.speech) {
        bool covered = false;
        // One segment has to cover the label alone. For speech from 16,000 to 48,000 it must start
        // by 21,696 and end no earlier than 42,304; two halves that meet in the middle don't count
        // as found.
        for (const auto& s : segments) covered |= s.start <= label.start + tolerance && s.end >= label.end - tolerance;
        score.found += covered;
        // No tolerance here: a label that counts as found can still add to the cut when its first
        // or last samples are outside the segments.
        for (int64_t at = label.start; at < label.end; ++at) score.cutMs += !inside(at, segments, 0);
    }
    for (const auto& s : segments) {
        // The nearest start and the nearest end are sought separately and may belong to different
        // labels. A segment that joins two neighbouring labels is therefore not misplaced if its
        // outer edges fit.
        int64_t toStart = INT64_MAX, toEnd = INT64_MAX;
        for (const auto& label : timeline.speech) {
            toStart = std::min<int64_t>(toStart, std::llabs(s.start - label.start));
            toEnd = std::min<int64_t>(toEnd, std::llabs(s.end - label.end));
        }
        score.misplaced += toStart > tolerance || toEnd > tolerance;
        // Without labels the distances stay at INT64_MAX: the segment counts as misplaced, but the
        // guard keeps that value out of the worst distance.
        if (!timeline.speech.empty()) score.worstMs = std::max<double>(score.worstMs, std::max(toStart, toEnd));
        for (int64_t at = s.start; at < s.end; ++at) score.extraMs += !inside(at, timeline.speech, pad);
    }
    // 16 samples make a millisecond at 16 kHz.
    score.cutMs /= 16.0;
    score.extraMs /= 16.0;
    score.worstMs /= 16.0;
    return score;
}

// Accuracy of the aggregations (mean, maximum, last window) over every timeline, with the defaults.
void BM_SileroAggregationAccuracy(benchmark::State& state) {
    const auto model = loadSilero();
    // Indexed by timeline, then chunk, then window. The network runs once per timeline, and the
    // three aggregations reuse its output, so they differ in nothing but the arithmetic. The loop
    // appends, and with the single iteration registered below the index matches realTimelines().
    std::vector<std::vector<std::vector<float>>> windows;
    for (auto _ : state)
        for (const auto& timeline : realTimelines()) windows.push_back(windowProbabilities(*model, timeline.samples));
    const VadManager segmenter(true, VadConfig{});
    std::printf(
        "\naggregation | timeline | found | segments | misplaced | speech cut ms | extra ms | worst boundary ms\n");
    for (const std::string aggregation : {"mean", "max", "last"}) {
        for (size_t t = 0; t < realTimelines().size(); ++t) {
            const auto& timeline = realTimelines()[t];
            std::vector<VadResult> results;
            for (const auto& w : windows[t]) {
                // The last window is the default, replaced for the other two. Seven windows at 0.1
                // and a last one at 0.9 give 0.9 for last and for max, but 0.2 for mean.
                float p = w.back();
                if (aggregation == "max") p = *std::max_element(w.begin(), w.end());
                if (aggregation == "mean") p = std::accumulate(w.begin(), w.end(), 0.0f) / static_cast<float>(w.size());
                results.push_back({p, p >= 0.85f, 0, VadState::initial()});
            }
            // The length passed is that of the audio itself, without the padding of its last
            // chunk.
            const auto segments = segmenter.segmentSpeech(results, static_cast<int64_t>(timeline.samples.size()),
                                                          VadSegmentationConfig{});
            const auto s = scoreSegments(timeline, segments);
            std::printf("%s | %s | %d/%zu | %d | %d | %.0f | %.0f | %.0f\n", aggregation.c_str(), timeline.name.c_str(),
                        s.found, timeline.speech.size(), s.segments, s.misplaced, s.cutMs, s.extraMs, s.worstMs);
        }
    }
    // Pushes the table out at once, even when stdout is a file or pipe and buffers whole blocks.
    std::fflush(stdout);
}
BENCHMARK(BM_SileroAggregationAccuracy)->Unit(benchmark::kSecond)->Iterations(1);

// The streaming detector over the clean timeline in pieces of the given length: each piece is padded to
// a chunk by the model step, so short pieces show the network mostly padding.
void BM_SileroStreamingPieces(benchmark::State& state) {
    const auto piece = static_cast<size_t>(state.range(0));
    const auto& audio = realTimelines().front().samples;
    VadManager manager(oneThread(), loadSilero());
    int starts = 0;
    size_t voiced = 0, pieces = 0;
    for (auto _ : state) {
        // Each iteration starts from a fresh stream, so speech left open at the end of one walk
        // can't carry into the next.
        VadStreamState stream = VadManager::makeStreamState();
        const std::span<const float> all(audio);
        for (size_t at = 0; at < all.size(); at += piece) {
            const auto result = manager.processStreamingChunk(all.subspan(at, std::min(piece, all.size() - at)), stream,
                                                              VadSegmentationConfig{}, false, 0);
            // The event is optional, and most of the safety is in the order: isStart() is asked
            // only when there is one.
            starts += result.event && result.event->isStart();
            voiced += result.probability >= 0.85f;
            ++pieces;
            // The returned state has to go into the next call, or each piece would be treated as
            // the start of a stream.
            stream = result.state;
        }
    }
    state.counters["speech_starts"] = starts;
    // A share, because the number of calls grows as the pieces shrink: 512-sample pieces need
    // about eight times as many as whole chunks.
    state.counters["voiced_share"] = static_cast<double>(voiced) / static_cast<double>(pieces);
}
// From a full chunk down to an eighth of one, where 3584 of the 4096 samples are padding. The
// single iteration also keeps speech_starts the count of one walk.
BENCHMARK(BM_SileroStreamingPieces)->Arg(4096)->Arg(2048)->Arg(1024)->Arg(512)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
