// The Cohere recogniser's own work: the front end over an hour of audio (with the same 512-point
// real transforms by FFTW beside ours), and the host's share of one decoder step with a decoder
// program that does nothing but hand its 16 float16 caches of [1, 8, 108, 128] back.
#include "Vocalith/ASR/Cohere/CoherePipeline.hpp"
#include "platform/accel/RealDFTSetup.hpp"
#include "tools/harness/Signals.hpp"
#include "tools/harness/TempFolder.hpp"
#include "tools/programkit/TrivialProgram.hpp"

#include <benchmark/benchmark.h>
#ifdef COHERE_BENCH_FFTW
#include <fftw3.h>
#endif

namespace {

using namespace vocalith;

// 57,600,000 samples, which still fits in the int that the product is computed in.
constexpr std::size_t kHour = 3600 * 16000;

// The values are positional, so their order must follow the constructor's parameter type.
CohereMelSpectrogram frontEnd() {
    return CohereMelSpectrogram({16000, 400, 160, 128, 0.0f, 8000.0f, 0.97f, 2.0f, 5.9604645e-8f, 1e-5f});
}

// The noise is made on the first call and then shared by the benchmarks, since an hour of floats
// takes about 230 MB. Callers fetch it before their timed loop, so that making it is not measured.
const std::vector<float>& hour() {
    static const std::vector<float> samples = harness::whiteNoise(kHour, 0.1, 1);
    return samples;
}

void BM_FrontEndOneHour(benchmark::State& state) {
    const CohereMelSpectrogram mel = frontEnd();
    const auto& audio = hour();
    int64_t frames = 0;
    for (auto _ : state) {
        const auto out = mel.compute(audio);
        // The first row's length is the number of frames; the rows are the mel bands.
        frames += static_cast<int64_t>(out.mel[0].size());
        benchmark::DoNotOptimize(out.mel[0].data());
    }
    state.counters["frames/s"] = benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
    // Frames start 160 samples apart, so 16,000 / 160 = 100 of them make a second of audio, and
    // frames / 100 is the audio time processed.
    state.counters["x realtime"] = benchmark::Counter(static_cast<double>(frames) / 100.0, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_FrontEndOneHour)->Unit(benchmark::kMillisecond)->Iterations(1);

// The transforms alone, one per frame of the hour.
void BM_RealTransform512Ours(benchmark::State& state) {
    // The setup is made once outside the loop, so only the transforms are timed.
    auto setup = platform::vdsp::RealDFTSetup::createForward(512);
    const auto& audio = hour();
    // A real transform of 512 points has 512 / 2 + 1 = 257 distinct outputs.
    std::vector<float> re(257), im(257);
    int64_t transforms = 0;
    for (auto _ : state) {
        // The bound keeps the whole 512-sample read inside the audio, so a shorter tail is left
        // out: the hour gives 359,997 transforms. Adding 512 to start, instead of subtracting it
        // from the unsigned size, cannot wrap below zero.
        for (std::size_t start = 0; start + 512 <= audio.size(); start += 160) {
            setup->execute(audio.data() + start, re.data(), im.data());
            benchmark::DoNotOptimize(re.data());
            ++transforms;
        }
    }
    state.counters["transforms/s"] = benchmark::Counter(static_cast<double>(transforms), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RealTransform512Ours)->Unit(benchmark::kMillisecond)->Iterations(1);

#ifdef COHERE_BENCH_FFTW
void BM_RealTransform512Fftw(benchmark::State& state) {
    std::vector<float> in(512);
    fftwf_complex* out = fftwf_alloc_complex(257);
    // FFTW_MEASURE runs trial transforms that overwrite both buffers, so real input may be written
    // only after planning. The plan stays bound to these two buffers, which must not move or be
    // freed while it is in use.
    const fftwf_plan plan = fftwf_plan_dft_r2c_1d(512, in.data(), out, FFTW_MEASURE);
    const auto& audio = hour();
    int64_t transforms = 0;
    for (auto _ : state) {
        for (std::size_t start = 0; start + 512 <= audio.size(); start += 160) {
            // The plan reads only from its own buffer, so each frame is copied there first. That
            // copy is part of the time measured here, while the other transform reads the audio in
            // place.
            std::copy_n(audio.data() + start, 512, in.data());
            fftwf_execute(plan);
            benchmark::DoNotOptimize(out);
            ++transforms;
        }
    }
    state.counters["transforms/s"] = benchmark::Counter(static_cast<double>(transforms), benchmark::Counter::kIsRate);
    fftwf_destroy_plan(plan);
    // Memory from fftwf_alloc_complex has to go back through fftwf_free, not free or delete.
    fftwf_free(out);
}
BENCHMARK(BM_RealTransform512Fftw)->Unit(benchmark::kMillisecond)->Iterations(1);
#endif

// 99 steps of a decoder that copies its caches through and answers zeros (never the end token).
void BM_DecoderStepHostTime(benchmark::State& state) {
    const harness::TempFolder folder;
    std::vector<programkit::TrivialFeature> inputs;
    // The logits are the (zero) encoder states handed back: 16384 scores, as the real vocabulary.
    std::vector<programkit::TrivialOutput> outputs = {
        {{"logits", {1, 16, 1024}, "float16"}, {}, "encoder_hidden_states"}};
    for (const char* name : {"input_id", "position_id"}) inputs.push_back({name, {1, 1}, "int32"});
    inputs.push_back({"encoder_hidden_states", {1, 16, 1024}, "float16"});
    inputs.push_back({"cross_attention_mask", {1, 1, 1, 16}, "float16"});
    inputs.push_back({"attention_mask", {1, 1, 1, 108}, "float16"});
    for (int i = 0; i < 8; ++i)
        for (const char* prefix : {"k_cache_", "v_cache_"}) {
            // The two prefixes and eight numbers give the 16 caches, k_cache_0 to v_cache_7. Each
            // output, such as k_cache_0_out, names the input whose contents it hands back.
            const std::string name = prefix + std::to_string(i);
            // One cache is 8 × 108 × 128 float16 values, 221,184 bytes, so the 16 together carry
            // about 3.5 MB through each step.
            inputs.push_back({name, {1, 8, 108, 128}, "float16"});
            outputs.push_back({{name + "_out", {1, 8, 108, 128}, "float16"}, {}, name});
        }
    const auto bundle = programkit::writeTrivialProgram(folder.path() / "decoder.mlmodelc", inputs, outputs);
    const auto decoder = coreml::MLModel::load(bundle);
    // Must keep the shape and type declared for encoder_hidden_states, because the logits are this
    // array handed back.
    const auto hidden = coreml::MLMultiArray::make({1, 16, 1024}, coreml::MLMultiArrayDataType::float16);
    int64_t steps = 0;
    for (auto _ : state) {
        const auto out =
            CoherePipeline::decodeCacheExternal(hidden, 16, CohereAsrConfig::Language::english, 99, 1.0f, 0, *decoder,
                                                108, coreml::MLMultiArrayDataType::float16, true);
        // The count follows the tokens that came back plus a fixed 9, so 90 tokens count as 99
        // steps.
        steps += static_cast<int64_t>(out.tokens.size()) + 9;
    }
    // Inverting the rate turns steps per second into seconds per step.
    state.counters["s/step"] =
        benchmark::Counter(static_cast<double>(steps), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    // The average per iteration, a plain value that is not divided by time.
    state.counters["steps"] = static_cast<double>(steps) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_DecoderStepHostTime)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
