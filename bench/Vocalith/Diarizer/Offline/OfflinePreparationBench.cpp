// The offline pipeline's preparation with trivial stand-in models (so that the figures measure the
// pipeline, not the models): ten minutes of audio through the two concurrent workers, the resident
// memory that an hour's segmentation output holds, and the clustering stage over an hour's
// embeddings. No peer computes the same thing, so these are plain figures.
#include "Vocalith/Diarizer/Offline/Manager/OfflineDiarizerManager.hpp"
#include "Vocalith/Diarizer/Offline/Segmentation/OfflineSegmentationProcessor.hpp"
#include "tests/support/standin/Executor.hpp"
#include "tests/support/standin/WriteBundle.hpp"

#include <benchmark/benchmark.h>
#include <fstream>
#include <random>
#include <unistd.h>

namespace {

using namespace vocalith;
namespace fs = std::filesystem;
using nlohmann::json;

// Class 1 (local speaker 0) in the first half of every window, class 2 in the second.
class TrivialSegmentation : public coreml::standin::Executor {
public:
    std::map<std::string, coreml::MLFeatureValue> run(const coreml::standin::Invocation& invocation) override {
        const int64_t n = invocation.inputs.at("audio").multiArrayValue()->shape()[0];
        auto out = coreml::MLMultiArray::make({n, 589, 7}, coreml::MLMultiArrayDataType::float32);
        float* data = out->dataAs<float>();
        for (int64_t i = 0; i < n; ++i)
            for (int64_t f = 0; f < 589; ++f) data[(i * 589 + f) * 7 + (f < 295 ? 1 : 2)] = 4.0f;
        return {{"segments", coreml::MLFeatureValue::featureValueWithMultiArray(std::move(out))}};
    }
};

class TrivialFbank : public coreml::standin::Executor {
public:
    std::map<std::string, coreml::MLFeatureValue> run(const coreml::standin::Invocation&) override {
        return {{"fbank_features", coreml::MLFeatureValue::featureValueWithMultiArray(coreml::MLMultiArray::make(
                                       {1, 1, 3, 998}, coreml::MLMultiArrayDataType::float32))}};
    }
};

// The first weight decides the direction, so that the two local speakers differ.
class TrivialEmbedding : public coreml::standin::Executor {
public:
    std::map<std::string, coreml::MLFeatureValue> run(const coreml::standin::Invocation& invocation) override {
        const bool first = invocation.inputs.at("weights").multiArrayValue()->valueAt(0) > 0;
        auto out = coreml::MLMultiArray::make({1, 256}, coreml::MLMultiArrayDataType::float32);
        for (int64_t j = 0; j < 256; ++j) out->setValue(j, (j % 2 == 0) == first ? 0.2 : 0.0);
        return {{"embedding", coreml::MLFeatureValue::featureValueWithMultiArray(std::move(out))}};
    }
};

json feature(const std::string& name, std::vector<int64_t> shape, json ranges = nullptr) {
    json f = {{"name", name}, {"dataType", "float32"}, {"shape", shape}};
    if (!ranges.is_null()) f["shapeRange"] = std::move(ranges);
    return f;
}
json bundle(json inputs, json outputs, const std::string& kind, json params = json::object()) {
    return {{"functions",
             {{{"name", "main"},
               {"inputs", std::move(inputs)},
               {"outputs", std::move(outputs)},
               {"executor", {{"kind", kind}, {"params", std::move(params)}}}}}}};
}

const OfflineDiarizerModels& models() {
    static const OfflineDiarizerModels loaded = [] {
        coreml::standin::registerExecutor("bench-offline-segmentation", [](const json&, const auto&) {
            return std::make_unique<TrivialSegmentation>();
        });
        coreml::standin::registerExecutor("bench-offline-fbank",
                                          [](const json&, const auto&) { return std::make_unique<TrivialFbank>(); });
        coreml::standin::registerExecutor(
            "bench-offline-embedding", [](const json&, const auto&) { return std::make_unique<TrivialEmbedding>(); });
        const fs::path folder = fs::temp_directory_path() / ("offline-bench-" + std::to_string(::getpid()));
        coreml::testing::writeBundle(
            folder / "S.mlmodelc",
            bundle({feature("audio", {1, 1, 160000}, {{1, 32}, {1, 1}, {160000, 160000}})},
                   {feature("segments", {1, 589, 7}, {{1, 32}, {589, 589}, {7, 7}})}, "bench-offline-segmentation"));
        coreml::testing::writeBundle(folder / "F.mlmodelc",
                                     bundle({feature("audio", {1, 1, 160000})},
                                            {feature("fbank_features", {1, 1, 3, 998})}, "bench-offline-fbank"));
        coreml::testing::writeBundle(folder / "E.mlmodelc",
                                     bundle({feature("fbank_features", {1, 1, 3, 998}), feature("weights", {1, 589})},
                                            {feature("embedding", {1, 256})}, "bench-offline-embedding"));
        coreml::testing::writeBundle(
            folder / "P.mlmodelc",
            bundle({feature("embeddings", {1, 256}, {{1, 32}, {256, 256}})},
                   {feature("rho", {1, 128}, {{1, 32}, {128, 128}})}, "plda-rho", {{"scale", 50}}));
        OfflineDiarizerModels m;
        m.segmentationModel = coreml::MLModel::load(folder / "S.mlmodelc");
        m.fbankModel = coreml::MLModel::load(folder / "F.mlmodelc");
        m.embeddingModel = coreml::MLModel::load(folder / "E.mlmodelc");
        m.pldaRhoModel = coreml::MLModel::load(folder / "P.mlmodelc");
        m.pldaPsi.assign(128, 1.0);
        fs::remove_all(folder);
        return m;
    }();
    return loaded;
}

std::vector<float> noise(std::size_t samples) {
    std::mt19937 random(7);
    std::uniform_real_distribution<float> uniform(-0.1f, 0.1f);
    std::vector<float> out(samples);
    for (float& x : out) x = uniform(random);
    return out;
}

void BM_PreparationTenMinutes(benchmark::State& state) {
    OfflineDiarizerManager manager;
    manager.initialize(models());
    const auto source = std::make_shared<ArrayAudioSampleSource>(noise(600 * 16000));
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
    const ArrayAudioSampleSource source(noise(3600 * 16000));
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
    // 1,800 windows with two local speakers each, embedded as the trivial models would.
    const auto source = std::make_shared<ArrayAudioSampleSource>(noise(3600 * 16000));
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
