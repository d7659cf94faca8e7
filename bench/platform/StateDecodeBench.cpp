// One decoding step over a large key-value cache: per layer the fp16 state [1, 16, 1024, 64] is read,
// the step's row written at its position through slice_update and the result written back, and the
// step returns four values of the first layer's row. What a step costs is the cost of its states: the
// median milliseconds per step over `--steps` steps (one position further each), at one thread.
//
//   platform_coreml_state_bench [--layers N] [--steps N] [--keep]
#include "bench/platform/BenchRun.hpp"
#include "platform/coreml/MLFeatureProvider.hpp"
#include "platform/coreml/MLFeatureValue.hpp"
#include "platform/coreml/MLModel.hpp"
#include "platform/coreml/MLModelConfiguration.hpp"
#include "platform/coreml/MLMultiArray.hpp"
#include "tools/programkit/ProgramBundleWriter.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using coreml::MLFeatureValue;
using coreml::MLModel;
using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;
using programkit::arg;
using programkit::constantStatement;
using programkit::MilStatement;
using programkit::MilType;
using programkit::opStatement;
using programkit::tensorLiteral;
using programkit::tensorType;
using programkit::textLiteral;
using programkit::tupleArg;
using Clock = std::chrono::steady_clock;

// One layer's cache holds 16 * 1024 * 64 = 1,048,576 fp16 values, 2 MiB, so the default 24 layers
// carry 48 MiB of state. kPositions also caps `--steps` and wraps the written position in main.
constexpr int64_t kHeads = 16, kPositions = 1024, kHeadWidth = 64;

// Builds the program statement by statement: the shared slice bounds first, then a read, update
// and write per layer, then the small output. Statements refer to each other by name only, so a
// renamed result must be renamed in each arg() that uses it. layers must be at least 1, because
// the output reads new0.
std::filesystem::path writeDecodeStep(const std::filesystem::path& folder, int layers) {
    programkit::ProgramBundleWriter writer;
    auto& f = writer.function("main", "ios18");
    const std::vector<int64_t> cache{1, kHeads, kPositions, kHeadWidth};
    f.parameters = {{"row", tensorType("fp16", {1, kHeads, 1, kHeadWidth})}, {"at", tensorType("int32", {1})}};
    // The names made here must match the state names that the per-layer loop below builds for
    // read_state and write_state.
    for (int l = 0; l < layers; ++l)
        f.parameters.push_back({"cache" + std::to_string(l), MilType{"fp16", cache, true}});
    // The bounds are computed inside the program from the input `at`, so one program serves each
    // position. With at = 5, begin is [0, 0, 5, 0], end is [1, 16, 6, 64] and fewEnd is [1, 1, 6,
    // 4].
    f.statements = {
        constantStatement("zeros", tensorLiteral("int32", {2}, {0, 0})),
        constantStatement("origin", tensorLiteral("int32", {1}, {0})),
        constantStatement("axis", programkit::scalarLiteral("int32", 0)),
        constantStatement("interleave", programkit::scalarLiteral("bool", 0)),
        opStatement("begin", tensorType("int32", {4}), "concat",
                    {{"axis", arg("axis")},
                     {"interleave", arg("interleave")},
                     {"values", tupleArg({"zeros", "at", "origin"})}}),
        constantStatement("extent", tensorLiteral("int32", {4}, {1, kHeads, 1, kHeadWidth})),
        opStatement("end", tensorType("int32", {4}), "add", {{"x", arg("begin")}, {"y", arg("extent")}}),
        constantStatement("few", tensorLiteral("int32", {4}, {1, 1, 1, 4})),
        opStatement("fewEnd", tensorType("int32", {4}), "add", {{"x", arg("begin")}, {"y", arg("few")}}),
        constantStatement("to32", textLiteral("fp32")),
    };
    for (int l = 0; l < layers; ++l) {
        const std::string n = std::to_string(l), state = "cache" + n;
        f.statements.push_back(
            opStatement("old" + n, tensorType("fp16", cache), "read_state", {{"input", arg(state)}}));
        // The updated cache gets a name of its own, new0 for layer 0, and reaches the state only
        // through the write_state that follows.
        f.statements.push_back(
            opStatement("new" + n, tensorType("fp16", cache), "slice_update",
                        {{"begin", arg("begin")}, {"end", arg("end")}, {"update", arg("row")}, {"x", arg("old" + n)}}));
        // write_state yields no value, hence the empty output list.
        f.statements.push_back(MilStatement{
            {}, "write_state", {{"data", arg("new" + n)}, {"input", arg(state)}}, "write" + n, std::nullopt});
    }
    // Slices the updated tensor rather than old0, so the four values come from the row written in
    // this very step.
    f.statements.push_back(opStatement("head", tensorType("fp16", {1, 1, 1, 4}), "slice_by_index",
                                       {{"begin", arg("begin")}, {"end", arg("fewEnd")}, {"x", arg("new0")}}));
    f.statements.push_back(
        opStatement("y", tensorType("fp32", {1, 1, 1, 4}), "cast", {{"dtype", arg("to32")}, {"x", arg("head")}}));
    f.outputs = {"y"};
    return writer.write(folder / "DecodeStep.mlmodelc", programkit::MilSpelling::v1_3);
}

}  // namespace

int main(int argc, char** argv) {
    int layers = 24, steps = 64;
    bool keep = false;
    for (int i = 1; i < argc; ++i) {
        // An option given last without its value fails the i + 1 test and falls through to the
        // usage message. Text that is no number makes atoi return 0, which is raised to 1.
        if (!std::strcmp(argv[i], "--layers") && i + 1 < argc) {
            layers = std::max(1, std::atoi(argv[++i]));
        } else if (!std::strcmp(argv[i], "--steps") && i + 1 < argc) {
            // At least one step is needed, or the median would index an empty vector.
            steps = std::clamp(std::atoi(argv[++i]), 1, static_cast<int>(kPositions));
        } else if (!std::strcmp(argv[i], "--keep")) {
            keep = true;
        } else {
            std::fprintf(stderr, "usage: %s [--layers N] [--steps N] [--keep]\n", argv[0]);
            return 2;
        }
    }
    return benchrun::inTemporaryFolder("state-bench", keep, [&](const std::filesystem::path& folder) {
        coreml::MLModelConfiguration configuration;
        configuration.computeUnits = coreml::MLComputeUnits::cpuOnly;
        const auto model = MLModel::load(writeDecodeStep(folder, layers), configuration);
        const auto state = model->makeState();
        auto row = MLMultiArray::make({1, kHeads, 1, kHeadWidth}, MLMultiArrayDataType::float16);
        // The values cycle through -0.5, -0.25 and so on up to 1.0, all of them exact in fp16.
        for (int64_t i = 0; i < row->count(); ++i) row->setValue(i, 0.25 * static_cast<double>(i % 7) - 0.5);
        auto at = MLMultiArray::make({1}, MLMultiArrayDataType::int32);
        std::vector<double> times;
        // Runs steps + 1 predictions and drops the first, which leaves exactly `steps` times.
        for (int step = 0; step <= steps; ++step) {
            // With 1024 steps the last one has step = 1024, past the final position 1023, and
            // wraps to 0.
            at->setValue(0, step % kPositions);
            const coreml::MLDictionaryFeatureProvider inputs({{"row", MLFeatureValue::featureValueWithMultiArray(row)},
                                                              {"at", MLFeatureValue::featureValueWithMultiArray(at)}});
            // The inputs are built before the clock starts, so only the prediction is timed. The
            // same state object goes into each call, which carries the caches from step to step.
            const auto start = Clock::now();
            const auto result = model->prediction(inputs, *state);
            const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
            if (step > 0) times.push_back(ms);  // the first step makes the plan
        }
        // Sorting makes the middle element the median; for an even count it is the upper of the
        // two middle ones, index 32 of 64.
        std::sort(times.begin(), times.end());
        std::printf(
            "decode step over %d states of [1, %lld, %lld, %lld] fp16, one position written: median %.3f ms "
            "(%d steps; CPUs %d, load %s)\n",
            layers, static_cast<long long>(kHeads), static_cast<long long>(kPositions),
            static_cast<long long>(kHeadWidth), times[times.size() / 2], steps, benchrun::affinityCpus(),
            benchrun::loadAverage().c_str());
    });
}
