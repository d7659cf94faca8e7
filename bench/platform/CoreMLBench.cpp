// Cost of one prediction of a program whose one op copies its input to its output, beside a plain
// memcpy of the same bytes as the floor: 1 KB, a [1, 128, 3000] mel input (1.5 MB) and 8 MB, into a new
// array or into a dense, padded or float16 output backing.
//
// And a loop's iteration beside one call of its body's op: a `while_loop` whose body is one `mul` over
// 64 KiB, 1 MiB and 8 MiB of floats against a prediction of that `mul` alone along its plan, both in one
// run (iteration_ms, op_call_ms, ratio: at most 1.5); and the first call of a loop of 400 iterations
// (its recording), beside the 0.23 s that 1 MiB took before a loop's values were given back at every
// iteration.
#include "platform/coreml/MLModel.hpp"
#include "tools/programkit/ProgramBundleWriter.hpp"
#include "tools/programkit/ScalingPrograms.hpp"

#include <algorithm>
#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace {

using coreml::MLFeatureValue;
using coreml::MLModel;
using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;

const std::vector<std::vector<int64_t>> kShapes = {{1, 1, 256}, {1, 128, 3000}, {1, 2048, 1024}};

enum Backing { none, dense, padded, float16 };

// One program y = identity(x) over rank-3 float32 arrays of any size up to [1, 4096, 4096].
std::shared_ptr<MLModel> copyModel() {
    static const std::shared_ptr<MLModel> model = [] {
        std::string folder = (std::filesystem::temp_directory_path() / "coreml-bench-XXXXXX").string();
        if (!mkdtemp(folder.data())) std::abort();
        programkit::ProgramBundleWriter writer;
        auto& f = writer.function();
        f.parameters = {{"x", programkit::tensorType("fp32", {1, -1, -1})}};
        f.statements = {programkit::opStatement("y", programkit::tensorType("fp32", {1, -1, -1}), "identity",
                                                {{"x", programkit::arg("x")}})};
        f.outputs = {"y"};
        writer.inputMetadata["x"] = {{1, 1, 256}, {}, {{1, 1}, {1, 4096}, {1, 4096}}};
        auto loaded =
            MLModel::load(writer.write(std::filesystem::path(folder) / "Copy.mlmodelc", programkit::MilSpelling::v1_3));
        std::filesystem::remove_all(folder);
        return loaded;
    }();
    return model;
}

std::shared_ptr<MLMultiArray> backingOf(Backing kind, const std::vector<int64_t>& shape,
                                        std::vector<std::byte>& storage) {
    switch (kind) {
        case none: return nullptr;
        case dense: return MLMultiArray::make(shape, MLMultiArrayDataType::float32);
        case float16: return MLMultiArray::make(shape, MLMultiArrayDataType::float16);
        case padded: {
            // Rows padded to the next multiple of 16 elements plus 16, as the toolkit pads its inputs.
            const int64_t row = (shape[2] + 15) / 16 * 16 + 16;
            storage.assign(static_cast<size_t>(shape[1] * row) * sizeof(float), std::byte{0});
            return MLMultiArray::make(storage.data(), shape, MLMultiArrayDataType::float32, {shape[1] * row, row, 1},
                                      nullptr);
        }
    }
    return nullptr;
}

void BM_Prediction(benchmark::State& state) {
    const auto& shape = kShapes[static_cast<size_t>(state.range(0))];
    const auto kind = static_cast<Backing>(state.range(1));
    const auto model = copyModel();
    auto x = MLMultiArray::make(shape, MLMultiArrayDataType::float32);
    for (int64_t i = 0; i < x->count(); ++i) x->dataAs<float>()[i] = static_cast<float>(i % 1000) * 0.25f;
    const coreml::MLDictionaryFeatureProvider input({{"x", MLFeatureValue::featureValueWithMultiArray(x)}});
    std::vector<std::byte> storage;
    coreml::MLPredictionOptions options;
    if (auto backing = backingOf(kind, shape, storage)) options.outputBackings["y"] = backing;
    for (auto _ : state) {
        auto result = model->prediction(input, options);
        benchmark::DoNotOptimize(result);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(x->storageByteCount()));
    constexpr const char* labels[] = {"new array", "dense backing", "padded backing", "float16 backing"};
    state.SetLabel(labels[kind]);
}
BENCHMARK(BM_Prediction)->ArgsProduct({{0, 1, 2}, {none, dense, padded, float16}});

void BM_Memcpy(benchmark::State& state) {
    const auto& shape = kShapes[static_cast<size_t>(state.range(0))];
    const size_t bytes = static_cast<size_t>(shape[0] * shape[1] * shape[2]) * sizeof(float);
    std::vector<std::byte> from(bytes, std::byte{1});
    std::vector<std::byte> to(bytes);
    for (auto _ : state) {
        std::memcpy(to.data(), from.data(), bytes);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes));
}
BENCHMARK(BM_Memcpy)->DenseRange(0, 2);

// A folder of the temporary directory for the loop rows' bundles, removed as the process ends.
const std::filesystem::path& loopFolder() {
    static const struct Folder {
        std::filesystem::path path;
        Folder() {
            std::string folder = (std::filesystem::temp_directory_path() / "coreml-loop-bench-XXXXXX").string();
            if (!mkdtemp(folder.data())) std::abort();
            path = folder;
        }
        ~Folder() {
            std::error_code ignored;
            std::filesystem::remove_all(path, ignored);
        }
    } folder;
    return folder.path;
}

std::shared_ptr<MLModel> loadWritten(const programkit::ProgramBundleWriter& writer, const std::string& name) {
    return MLModel::load(writer.write(loopFolder() / (name + ".mlmodelc"), programkit::MilSpelling::v1_3));
}

double secondsOf(const std::function<void()>& body) {
    const auto start = std::chrono::steady_clock::now();
    body();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

constexpr int kLoopIterations = 100;

// A loop's iteration against one call of its body's op along a plan, both timed in one run: per benchmark
// iteration, a call of the loop running one iteration, a call running 1 + 100, and a call of the op
// alone, each along its plan, the fastest of each kept. What one iteration costs is what the 100 more
// add (iteration_ms); what a call of the loop costs beyond its iterations (its pool's pages faulted in
// once, its output copied) is call_setup_ms, and a call of 100 iterations per iteration is
// per_call_iteration_ms.
void BM_LoopIterationAgainstOpCall(benchmark::State& state) {
    const int64_t count = state.range(0) / static_cast<int64_t>(sizeof(float));
    const std::string size = std::to_string(state.range(0) >> 10) + "KiB";
    const auto once = loadWritten(programkit::scalingLoopProgram(count, 1, 1.0), "Once" + size);
    const auto loop = loadWritten(programkit::scalingLoopProgram(count, 1 + kLoopIterations, 1.0), "Loop" + size);
    const auto op = loadWritten(programkit::scalingProgram(count, 1.0), "Op" + size);
    auto x = MLMultiArray::make({count}, MLMultiArrayDataType::float32);
    std::fill_n(x->dataAs<float>(), count, 0.5f);
    const coreml::MLDictionaryFeatureProvider input({{"x", MLFeatureValue::featureValueWithMultiArray(x)}});
    // Each records its plan first.
    for (const auto& model : {once, loop, op}) model->prediction(input);
    double shortest = 1e9, longest = 1e9, call = 1e9;
    for (auto _ : state) {
        shortest = std::min(shortest, secondsOf([&] { benchmark::DoNotOptimize(once->prediction(input)); }));
        longest = std::min(longest, secondsOf([&] { benchmark::DoNotOptimize(loop->prediction(input)); }));
        call = std::min(call, secondsOf([&] { benchmark::DoNotOptimize(op->prediction(input)); }));
    }
    const double iteration = (longest - shortest) / kLoopIterations;
    state.counters["iteration_ms"] = iteration * 1e3;
    state.counters["op_call_ms"] = call * 1e3;
    state.counters["ratio"] = iteration / call;
    state.counters["call_setup_ms"] = (shortest - iteration) * 1e3;
    state.counters["per_call_iteration_ms"] = longest / (1 + kLoopIterations) * 1e3;
    state.SetLabel(iteration <= 1.5 * call ? "iteration within 1.5x of a call" : "ITERATION BEYOND 1.5x OF A CALL");
}
BENCHMARK(BM_LoopIterationAgainstOpCall)
    ->Arg(int64_t{64} << 10)
    ->Arg(int64_t{1} << 20)
    ->Arg(int64_t{8} << 20)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(20);

// The first call of a freshly loaded loop of 400 iterations, which records its plan: the time of the
// call alone.
void BM_LoopFirstCall(benchmark::State& state) {
    const int64_t count = state.range(0) / static_cast<int64_t>(sizeof(float));
    const std::string size = std::to_string(state.range(0) >> 10) + "KiB";
    const auto bundle = programkit::scalingLoopProgram(count, 400, 1.0)
                            .write(loopFolder() / ("First" + size + ".mlmodelc"), programkit::MilSpelling::v1_3);
    auto x = MLMultiArray::make({count}, MLMultiArrayDataType::float32);
    std::fill_n(x->dataAs<float>(), count, 0.5f);
    const coreml::MLDictionaryFeatureProvider input({{"x", MLFeatureValue::featureValueWithMultiArray(x)}});
    for (auto _ : state) {
        const auto model = MLModel::load(bundle);
        state.SetIterationTime(secondsOf([&] { benchmark::DoNotOptimize(model->prediction(input)); }));
    }
    if (state.range(0) == int64_t{1} << 20) state.SetLabel("0.23 s before each iteration gave its pages back");
}
BENCHMARK(BM_LoopFirstCall)
    ->Arg(int64_t{64} << 10)
    ->Arg(int64_t{1} << 20)
    ->Arg(int64_t{8} << 20)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
