// Greedy TDT decoding of one 188-frame window over the Parakeet kit's decoder and joint programs
// (tools/programkit/parakeet/ParakeetProgramWriter.hpp, v2's blank and widths): decode steps (joint
// calls) per second, and arrays made per step. The runtime itself makes arrays on every prediction
// (input snapshots, op results); those are measured on the decoder's own model calls and reported
// apart from the arrays the decoding code makes.
#include "Vocalith/ASR/Parakeet/SlidingWindow/TDT/AsrModelVersion.hpp"
#include "Vocalith/ASR/Parakeet/SlidingWindow/TDT/Decoder/TdtDecoderV3.hpp"
#include "Vocalith/Shared/ModelBuffers/ANEMemoryUtils.hpp"
#include "platform/coreml/MLModel.hpp"
#include "tools/harness/TempFolder.hpp"
#include "tools/programkit/parakeet/ParakeetProgramWriter.hpp"

#include <benchmark/benchmark.h>

namespace {

using coreml::MLModel;
using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;

constexpr auto kVersion = vocalith::AsrModelVersion::v2;
const int kBlank = vocalith::blankId(kVersion);
const int kHidden = vocalith::encoderHiddenSize(kVersion);
constexpr int64_t kFrames = 188;

struct Models {
    harness::TempFolder folder{"tdt-bench"};
    std::shared_ptr<MLModel> decoder;
    std::shared_ptr<MLModel> joint;

    Models() {
        programkit::parakeet::ParakeetProgramOptions options;
        options.version = kVersion;
        programkit::parakeet::writeParakeetProgramBundles(folder.path(), options);
        const auto names = vocalith::fileNames(options.version, options.precision);
        decoder = MLModel::load(folder / names.decoder);
        joint = MLModel::load(folder / names.joint);
    }
};

Models& models() {
    static Models instance;
    return instance;
}

// [1, H, T] frames, each its own one-frame run: silence when `tokens` is off, else alternating tokens.
std::shared_ptr<MLMultiArray> window(int64_t frames, bool tokens) {
    auto output = MLMultiArray::make({1, kHidden, frames}, MLMultiArrayDataType::float32);
    float* data = output->dataAs<float>();
    for (int64_t f = 0; f < frames; ++f) {
        data[0 * frames + f] = tokens ? float(1 + f % 2 + 1) : 0.0f;
        data[1 * frames + f] = 1;
        data[2 * frames + f] = 1;
        data[3 * frames + f] = 0.9f;
    }
    return output;
}

vocalith::TdtDecoderV3 decoder() {
    vocalith::ASRConfig config;
    config.tdtConfig.blankId = kBlank;
    config.tdtConfig.maxTokensPerChunk = 1000;
    return vocalith::TdtDecoderV3{vocalith::AppLogger("TDT"), config, {}};
}

// Arrays one call makes over a window of `frames` frames.
uint64_t arraysPerCall(int64_t frames, bool tokens) {
    auto output = window(frames, tokens);
    vocalith::TdtDecoderState state(2);
    auto d = decoder();
    const uint64_t before = MLMultiArray::instancesMade();
    d.decodeWithTimings(output, frames, frames, *models().decoder, *models().joint, state, 0, false, 0, std::nullopt,
                        nullptr, nullptr, std::nullopt, std::nullopt);
    return MLMultiArray::instancesMade() - before;
}

// Arrays the runtime makes for one joint step and one decoder run as the decoder makes them: the
// same model calls with its kind of provider, state and backings, all made before counting, so
// that what the runtime makes per call is measured and what the decoding code adds is not.
std::pair<uint64_t, uint64_t> runtimeArraysPerPrediction(bool tokens) {
    auto array = [](std::vector<int64_t> shape, MLMultiArrayDataType type) {
        return vocalith::ANEMemoryUtils::createAlignedArray(shape, type, true);
    };
    const vocalith::EncoderFrameView view(window(2, tokens), 2, kHidden);
    auto encoderStep = array({1, kHidden, 1}, MLMultiArrayDataType::float32);
    const vocalith::ReusableJointInputProvider provider(encoderStep, array({1, 640, 1}, MLMultiArrayDataType::float32));
    auto tokenId = array({1, 1, 1}, MLMultiArrayDataType::int32);
    auto tokenProb = array({1, 1, 1}, MLMultiArrayDataType::float32);
    auto duration = array({1, 1, 1}, MLMultiArrayDataType::int32);
    auto targets = array({1, 1}, MLMultiArrayDataType::int32);
    auto targetLength = array({1}, MLMultiArrayDataType::int32);
    vocalith::TdtDecoderState state(2);
    vocalith::TdtModelInference inference;
    uint64_t before = MLMultiArray::instancesMade();
    inference.runJointPrepared(view, 0, *models().joint, encoderStep->dataAs<float>(), encoderStep->strides()[1],
                               provider, tokenId, tokenProb, duration, false);
    const uint64_t joint = MLMultiArray::instancesMade() - before;
    before = MLMultiArray::instancesMade();
    inference.runDecoder(2, state, *models().decoder, targets, targetLength);
    return {joint, MLMultiArray::instancesMade() - before};
}

void BM_DecodeWindow(benchmark::State& state) {
    const bool tokens = state.range(0) != 0;
    auto output = window(kFrames, tokens);
    auto d = decoder();
    int64_t emitted = 0;
    for (auto _ : state) {
        vocalith::TdtDecoderState decoderState(2);
        auto hypothesis =
            d.decodeWithTimings(output, kFrames, kFrames, *models().decoder, *models().joint, decoderState, 0, false, 0,
                                std::nullopt, nullptr, nullptr, std::nullopt, std::nullopt);
        emitted = static_cast<int64_t>(hypothesis.tokenIds.size());
        benchmark::DoNotOptimize(hypothesis);
    }
    // Every frame is one joint step: t advances one frame at a time over the window.
    state.counters["steps/s"] =
        benchmark::Counter(double(kFrames) * double(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["tokens"] = double(emitted);

    // Arrays per step, from the difference between a full and a half window (fixed costs cancel out).
    const double half = double(arraysPerCall(kFrames / 2, tokens));
    const double full = double(arraysPerCall(kFrames, tokens));
    const double steps = double(kFrames - kFrames / 2);
    const double perStep = (full - half) / steps;
    const auto [joint, decoderRun] = runtimeArraysPerPrediction(tokens);
    // A step with a token runs the joint and the decoder; a blank step the joint only.
    const double runtimePerStep = double(joint) + (tokens ? double(decoderRun) : 0.0);
    state.counters["arrays/step"] = perStep;
    state.counters["runtime arrays/step"] = runtimePerStep;
    state.counters["decoder arrays/step"] = perStep - runtimePerStep;
    state.counters["fixed arrays/call"] = full - perStep * double(kFrames);
}
BENCHMARK(BM_DecodeWindow)->Arg(0)->Arg(1)->ArgName("tokens")->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
