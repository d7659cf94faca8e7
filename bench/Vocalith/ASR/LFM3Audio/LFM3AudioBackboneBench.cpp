// Per generated token of the staged backbone, over the kit's programs of the stages and head (two
// stages, decode span 4,160, a head of 31 chunks): host time and heap allocations of one
// single-row greedy feed, beside the same three predictions (two stages, the head) made bare, so
// that the difference is the backbone's own work. And the resident memory of a loaded model set
// with its 512 MB embedding table, which is mapped and never read whole.
//
// Release build, a shared 8-core 2.1 GHz machine at load average 19 (one run): a token 8.8 ms of
// wall time (2.2 ms of CPU) with 47.2 allocations, its bare predictions 12.2 ms (2.6 ms of CPU) with
// 47: at that load the backbone's own work is within the noise of the programs' calls, and it makes
// no allocation of its own per token. Resident growth with the set loaded 2.3 MiB, with the manager
// built 10.8 MiB, after a 2 s transcription 19.1 MiB, beside a 488 MiB table.
#include "Vocalith/ASR/LFM3Audio/LFM3AudioBackbone.hpp"
#include "Vocalith/ASR/LFM3Audio/LFM3AudioManager.hpp"
#include "Vocalith/ASR/LFM3Audio/LFM3AudioModels.hpp"
#include "platform/host/HostInfo.hpp"
#include "tools/harness/AllocationCounter.hpp"
#include "tools/harness/TempFolder.hpp"
#include "tools/programkit/lfm3/LFM3AudioProgramWriter.hpp"

#include <benchmark/benchmark.h>
#include <numeric>

namespace {

using namespace vocalith;

struct BackboneBenchSet {
    harness::TempFolder folder{"lfm3-backbone-bench"};
    LFM3AudioModels models;
    BackboneBenchSet() {
        // Once the heard tokens are spent the stages name the end id, which the loop feeds back as
        // any other token: decoding never ends on its own.
        programkit::lfm3::writeProgramModelFolder(folder.path());
        models = LFM3AudioModels::load(folder.path());
    }
};

BackboneBenchSet& backboneBenchSet() {
    static BackboneBenchSet set;
    return set;
}

LFM3AudioRows backboneBenchPrompt() {
    std::vector<std::int32_t> ids(64);
    std::iota(ids.begin(), ids.end(), 1);
    return {LFM3AudioRows::Ids{ids}};
}

void BM_LFM3AudioBackboneToken(benchmark::State& state) {
    auto& set = backboneBenchSet();
    LFM3AudioCoreMLBackbone backbone(set.models.config, set.models.embedding, set.models.languageModel.stages,
                                     set.models.languageModel.head);
    const LFM3AudioWant want{LFM3AudioWant::Greedy{{125031, 125032, 125012, 125015}}};
    const LFM3AudioRows prompt = backboneBenchPrompt();
    LFM3AudioRows next{LFM3AudioRows::Ids{{1}}};
    backbone.feed(prompt, want);
    std::uint64_t allocations = 0, tokens = 0;
    for (auto _ : state) {
        if (backbone.slot() >= 4100) {
            state.PauseTiming();
            backbone.reset();
            backbone.feed(prompt, want);
            state.ResumeTiming();
        }
        const std::uint64_t before = harness::heapAllocationsOnThisThread();
        const std::int32_t token = backbone.feed(next, want).token;
        allocations += harness::heapAllocationsOnThisThread() - before;
        std::get<LFM3AudioRows::Ids>(next.value).ids[0] = token;
        ++tokens;
    }
    state.counters["allocations/token"] = double(allocations) / double(tokens);
}
BENCHMARK(BM_LFM3AudioBackboneToken)->Unit(benchmark::kMicrosecond);

// The predictions of one token alone: both stages' decode functions and the head, on arrays made
// once, the stages' cache position kept in step with their state.
void BM_LFM3AudioBackboneTokenPredictionsOnly(benchmark::State& state) {
    auto& set = backboneBenchSet();
    struct Bare {
        std::shared_ptr<coreml::MLModel> model;
        LFM3AudioArrayMap inputs, outputs;
        std::unique_ptr<LFM3AudioInputs> provider;
        coreml::MLPredictionOptions options;
        std::shared_ptr<coreml::MLState> memory;
    };
    const auto bare = [](std::shared_ptr<coreml::MLModel> model) {
        Bare b;
        b.model = std::move(model);
        b.inputs = LFM3AudioArrays::zeroInputs(b.model->modelDescription());
        b.outputs = LFM3AudioArrays::outputBackings(b.model->modelDescription());
        b.provider = std::make_unique<LFM3AudioInputs>(b.inputs);
        b.options.outputBackings = b.outputs;
        return b;
    };
    std::vector<Bare> stages;
    for (const char* key : {"0:decode", "1:decode"}) {
        stages.push_back(bare(std::get<0>(set.models.languageModel.stages.at(key).value)));
        stages.back().memory = stages.back().model->makeState();
    }
    Bare head = bare(set.models.languageModel.head);
    head.inputs.at("h")->dataAs<platform::Half>()[0] = platform::Half(3.0f);
    std::int64_t slot = 0;
    std::uint64_t allocations = 0, tokens = 0;
    const auto place = [&] {
        for (Bare& stage : stages) {
            stage.inputs.at("write_pos")->dataAs<std::int32_t>()[0] = std::int32_t(slot);
            auto* onehot = stage.inputs.at("onehot")->dataAs<platform::Half>();
            if (slot > 0) onehot[slot - 1] = platform::Half{};
            onehot[slot] = platform::Half(1.0f);
        }
    };
    for (auto _ : state) {
        if (slot >= 4100) {
            state.PauseTiming();
            for (Bare& stage : stages) {
                stage.memory = stage.model->makeState();
                stage.inputs.at("onehot")->dataAs<platform::Half>()[slot - 1] = platform::Half{};
            }
            slot = 0;
            state.ResumeTiming();
        }
        place();
        const std::uint64_t before = harness::heapAllocationsOnThisThread();
        for (Bare& stage : stages) stage.model->prediction(*stage.provider, *stage.memory, stage.options);
        head.model->prediction(*head.provider, head.options);
        allocations += harness::heapAllocationsOnThisThread() - before;
        ++slot;
        ++tokens;
    }
    state.counters["allocations/token"] = double(allocations) / double(tokens);
}
BENCHMARK(BM_LFM3AudioBackboneTokenPredictionsOnly)->Unit(benchmark::kMicrosecond);

// Resident memory in MiB: before loading, with the model set loaded, with a manager built over it
// and after a 2 s transcription; the table's 512 MB stay on disk but for the rows that were read.
void BM_LFM3AudioResidentMemory(benchmark::State& state) {
    const auto mib = [] { return double(platform::residentMemoryBytes().value_or(0)) / double(1 << 20); };
    for (auto _ : state) {
        harness::TempFolder folder{"lfm3-resident-bench"};
        programkit::lfm3::writeProgramModelFolder(folder.path());
        const double base = mib();
        std::optional<LFM3AudioManager> manager;
        {
            const LFM3AudioModels models = LFM3AudioModels::load(folder.path());
            state.counters["loaded MiB"] = mib() - base;
            manager.emplace(models);
        }
        state.counters["manager MiB"] = mib() - base;
        const std::vector<float> tones = programkit::lfm3::toneScript(std::vector<int>(25, 90));
        benchmark::DoNotOptimize(manager->transcribe(std::span<const float>(tones)));
        state.counters["transcribed MiB"] = mib() - base;
        state.counters["table MiB"] = double(programkit::lfm3::folderVocab * 4096) / double(1 << 20);
    }
}
BENCHMARK(BM_LFM3AudioResidentMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
