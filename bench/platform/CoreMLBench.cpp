// Cost of one prediction of a program whose one op copies its input to its output, beside a plain
// memcpy of the same bytes as the floor: 1 KB, a [1, 128, 3000] mel input (1.5 MB) and 8 MB, into a new
// array or into a dense, padded or float16 output backing.
#include "platform/coreml/MLModel.hpp"
#include "tools/programkit/ProgramBundleWriter.hpp"

#include <benchmark/benchmark.h>
#include <cstdlib>
#include <cstring>
#include <filesystem>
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

}  // namespace

BENCHMARK_MAIN();
