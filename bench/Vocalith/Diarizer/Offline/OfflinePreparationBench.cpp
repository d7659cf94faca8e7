// The offline pipeline's preparation with the kit's three-voice programs (small programs, so that
// the figures measure the pipeline more than the models): ten minutes of two voices taking turns
// through the two concurrent workers, the resident memory that an hour's segmentation output holds,
// and the clustering stage over an hour's embeddings. No peer computes the same thing, so these are
// plain figures.
#include "Vocalith/Diarizer/Offline/Manager/OfflineDiarizerManager.hpp"
#include "Vocalith/Diarizer/Offline/Segmentation/OfflineSegmentationProcessor.hpp"
#include "tools/programkit/ThreeVoiceProgramWriter.hpp"

#include <benchmark/benchmark.h>
#include <fstream>
#include <random>
#include <unistd.h>

namespace {

using namespace vocalith;
namespace fs = std::filesystem;

const OfflineDiarizerModels& models() {
    static const OfflineDiarizerModels loaded = [] {
        const fs::path folder = fs::temp_directory_path() / ("offline-bench-" + std::to_string(::getpid()));
        programkit::writeOfflineDiarizerPrograms(folder);
        OfflineDiarizerModels m;
        m.segmentationModel = coreml::MLModel::load(folder / "Segmentation.mlmodelc");
        m.fbankModel = coreml::MLModel::load(folder / "FBank.mlmodelc");
        m.embeddingModel = coreml::MLModel::load(folder / "Embedding.mlmodelc");
        m.pldaRhoModel = coreml::MLModel::load(folder / "PldaRho.mlmodelc");
        m.pldaPsi.assign(128, 1.0);
        fs::remove_all(folder);
        return m;
    }();
    return loaded;
}

// Voices 0 and 1 taking turns of 5 s: two local speakers in every window.
std::vector<float> turns(int seconds) {
    std::vector<programkit::VoiceTurn> script;
    for (int t = 0; t < seconds; t += 5) script.push_back({t / 5 % 2, double(t), double(t + 5)});
    return programkit::renderVoices(script, seconds);
}

void BM_PreparationTenMinutes(benchmark::State& state) {
    OfflineDiarizerManager manager;
    manager.initialize(models());
    const auto source = std::make_shared<ArrayAudioSampleSource>(turns(600));
    double workers = 0;
    double wall = 0;
    int64_t windows = 0;
    for (auto _ : state) {
        const auto prepared = manager.prepare(source, 0);
        workers += prepared.segmentationSeconds + prepared.embeddingExtractionSeconds;
        wall += prepared.prepareWallSeconds;
        windows += prepared.segmentation.numChunks;
    }
    state.counters["windows_per_s"] = static_cast<double>(windows) / wall;
    state.counters["wall_over_worker_sum"] = wall / workers;
}
BENCHMARK(BM_PreparationTenMinutes)->Unit(benchmark::kMillisecond)->Iterations(3);

int64_t residentBytes() {
    std::ifstream statm("/proc/self/statm");
    int64_t size = 0;
    int64_t resident = 0;
    statm >> size >> resident;
    return resident * ::sysconf(_SC_PAGESIZE);
}

void BM_SegmentationOfAnHourResidentMemory(benchmark::State& state) {
    const ArrayAudioSampleSource source(turns(3600));
    const OfflineDiarizerConfig config;
    double megabytes = 0;
    double floats = 0;
    for (auto _ : state) {
        const int64_t before = residentBytes();
        const auto output = OfflineSegmentationProcessor().process(source, *models().segmentationModel, config);
        megabytes = static_cast<double>(residentBytes() - before) / 1e6;
        const auto classes = output.logProbs.empty() ? 0 : output.logProbs[0][0].size();
        floats = static_cast<double>(output.numChunks * output.numFrames) *
                 static_cast<double>(classes + static_cast<std::size_t>(output.numSpeakers)) * sizeof(float) / 1e6;
        benchmark::DoNotOptimize(output.logProbs.data());
    }
    state.counters["resident_MB"] = megabytes;
    // The log-probabilities and weights themselves: the goal is a resident size within 1.2 times this.
    state.counters["floats_MB"] = floats;
    state.counters["resident_over_floats"] = megabytes / floats;
}
BENCHMARK(BM_SegmentationOfAnHourResidentMemory)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_ClusteringStageOfAnHour(benchmark::State& state) {
    OfflineDiarizerManager manager;
    manager.initialize(models());
    // 1,800 windows with two local speakers each, embedded as two clearly apart voices are.
    const auto source = std::make_shared<ArrayAudioSampleSource>(turns(3600));
    PreparedDiarization prepared = [&] {
        OfflineDiarizerConfig config;
        PreparedDiarization p;
        p.audioSource = source;
        p.segmentation = OfflineSegmentationProcessor().process(*source, *models().segmentationModel, config);
        std::mt19937 random(3);
        std::normal_distribution<float> normal(0.0f, 0.01f);
        for (int64_t c = 0; c < p.segmentation.numChunks; ++c)
            for (int64_t s = 0; s < 2; ++s) {
                TimedEmbedding e;
                e.chunkIndex = c;
                e.speakerIndex = s;
                e.startTime = 2.0 * static_cast<double>(c);
                e.endTime = e.startTime + 10.0;
                e.embedding256.resize(256);
                for (std::size_t j = 0; j < 256; ++j)
                    e.embedding256[j] = ((j % 2 == 0) == (s == 0) ? 0.2f : 0.0f) + normal(random);
                e.rho128.resize(128);
                for (std::size_t j = 0; j < 128; ++j)
                    e.rho128[j] = 50.0 * (e.embedding256[2 * j] + e.embedding256[2 * j + 1]);
                p.timedEmbeddings.push_back(std::move(e));
            }
        return p;
    }();
    for (auto _ : state) {
        const auto result = manager.cluster(prepared);
        benchmark::DoNotOptimize(result.segments.data());
    }
    state.counters["embeddings"] = static_cast<double>(prepared.timedEmbeddings.size());
}
BENCHMARK(BM_ClusteringStageOfAnHour)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
