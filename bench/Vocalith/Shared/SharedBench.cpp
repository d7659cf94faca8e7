// Costs of the model-array fills and copies (block paths vs element paths), float16
// conversion, the grapheme edit distance and a filtered-out log record.
#include "Vocalith/Shared/AppLogger.hpp"
#include "Vocalith/Shared/ModelBuffers/ANEMemoryUtils.hpp"
#include "Vocalith/Shared/ModelBuffers/MLMultiArrayOperations.hpp"
#include "Vocalith/Shared/StringUtils.hpp"

#include <benchmark/benchmark.h>

namespace {

using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;
using vocalith::ANEMemoryUtils;

// A decoder state shaped [2, 1, 640]: dense, and a padded [1, 80, 1501] mel input.
void BM_ResetDense(benchmark::State& state) {
    const auto array = MLMultiArray::make({2, 1, 640}, MLMultiArrayDataType::float32);
    for (auto _ : state) {
        // The argument is the fill value, so each registered Arg times one fill: one with 0 and
        // one with 1.
        vocalith::resetData(*array, state.range(0));
        // Makes the compiler treat the array's memory as observed, so repeated identical fills
        // can't be dropped as dead stores.
        benchmark::ClobberMemory();
    }
    // Counting elements (2 × 1 × 640 = 1,280 a pass) rather than passes lets rates be compared
    // across array sizes.
    state.SetItemsProcessed(state.iterations() * array->count());
}
BENCHMARK(BM_ResetDense)->Arg(0)->Arg(1);

void BM_ResetPadded(benchmark::State& state) {
    const auto array = ANEMemoryUtils::createAlignedArray({1, 80, 1501}, MLMultiArrayDataType::float32, true);
    for (auto _ : state) {
        vocalith::resetData(*array, state.range(0));
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * array->count());
}
BENCHMARK(BM_ResetPadded)->Arg(0)->Arg(1);

void BM_CopyDataSameLayout(benchmark::State& state) {
    const auto from = MLMultiArray::make({2, 1, 640}, MLMultiArrayDataType::float32);
    const auto to = MLMultiArray::make({2, 1, 640}, MLMultiArrayDataType::float32);
    for (auto _ : state) {
        // The destination comes first here, the reverse of strideAwareCopy below.
        vocalith::copyData(*to, *from);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * to->count());
}
BENCHMARK(BM_CopyDataSameLayout);

void BM_CopyDataAcrossLayouts(benchmark::State& state) {
    const auto from = MLMultiArray::make({1, 80, 1501}, MLMultiArrayDataType::float32);
    // Shape and element type match the source, so only the memory layout differs between the two
    // arrays.
    const auto to = ANEMemoryUtils::createAlignedArray({1, 80, 1501}, MLMultiArrayDataType::float32, true);
    for (auto _ : state) {
        vocalith::copyData(*to, *from);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * to->count());
}
BENCHMARK(BM_CopyDataAcrossLayouts);

void BM_StrideAwareCopyRows(benchmark::State& state) {
    const auto from = MLMultiArray::make({1, 80, 1501}, MLMultiArrayDataType::float32);
    const auto to = ANEMemoryUtils::createAlignedArray({1, 80, 1501}, MLMultiArrayDataType::float32, true);
    for (auto _ : state) {
        // Uses the same pair of arrays as BM_CopyDataAcrossLayouts, so the two rates compare
        // directly.
        ANEMemoryUtils::strideAwareCopy(*from, *to);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * to->count());
}
BENCHMARK(BM_StrideAwareCopyRows);

void BM_ConvertToFloat16(benchmark::State& state) {
    const auto from = ANEMemoryUtils::createAlignedArray({1, 80, 1501}, MLMultiArrayDataType::float32, true);
    // Filled before timing starts. The values repeat every 977 elements and run from 0 to 976 ×
    // 0.37 = 361.12, well inside float16's range, so none overflows to infinity.
    for (int64_t i = 0; i < from->count(); ++i) from->setValue(i, static_cast<double>(i % 977) * 0.37);
    for (auto _ : state) benchmark::DoNotOptimize(ANEMemoryUtils::convertToFloat16(*from));
    state.SetItemsProcessed(state.iterations() * from->count());
}
BENCHMARK(BM_ConvertToFloat16);

void BM_GraphemeEditDistance(benchmark::State& state) {
    const std::string a = "Qu\u00E9bec caf\u00E9 meeting notes for tomorrow";
    // Here the accented letter is a plain e followed by a combining acute, two code points but one
    // grapheme, while the first string uses the single code point U+00E9.
    const std::string b = "Quebe\u0301c cafe meeting note for tomorow";
    for (auto _ : state) benchmark::DoNotOptimize(vocalith::StringUtils::levenshteinDistance(a, b));
}
BENCHMARK(BM_GraphemeEditDistance);

void BM_FilteredLogRecord(benchmark::State& state) {
    // Set through the class, not on this logger, and not put back afterwards. It must precede the
    // loop, or the debug record might not be filtered.
    vocalith::AppLogger::setMinimumLevel(vocalith::AppLogger::Level::error);
    const vocalith::AppLogger logger("Bench");
    for (auto _ : state) logger.debug("filtered");
}
BENCHMARK(BM_FilteredLogRecord);

}  // namespace

// Defines main, so it must stand outside the unnamed namespace and appear once per executable.
BENCHMARK_MAIN();
