// The offline pipeline's clustering and reconstruction at the sizes of an hour of audio: the
// centroid linkage of 5,400 embeddings of 256 values, one VBx iteration over 5,400 rho rows with 30
// and with 2,700 speakers, k-means with 10 starts of 100 iterations, and the reconstruction of
// 1,800 windows of 589 frames. No peer computes the same thing, so these are plain timings.
#include "Vocalith/Diarizer/Offline/Clustering/AHCClustering.hpp"
#include "Vocalith/Diarizer/Offline/Clustering/KMeansClustering.hpp"
#include "Vocalith/Diarizer/Offline/Clustering/VBxClustering.hpp"
#include "Vocalith/Diarizer/Offline/Reconstruction/OfflineReconstruction.hpp"

#include <benchmark/benchmark.h>
#include <random>

namespace {

using namespace vocalith;
using Rows = std::vector<std::vector<double>>;

// n rows of `dim` values around `speakers` random centres.
Rows clustered(std::size_t n, std::size_t dim, std::size_t speakers, unsigned seed) {
    std::mt19937_64 random(seed);
    std::normal_distribution<double> normal;
    Rows centres(speakers, std::vector<double>(dim));
    for (auto& c : centres)
        for (double& x : c) x = normal(random);
    Rows rows(n, std::vector<double>(dim));
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t d = 0; d < dim; ++d) rows[i][d] = centres[i % speakers][d] + 0.6 * normal(random);
    return rows;
}

void BM_AgglomerativeClustering(benchmark::State& state) {
    const Rows embeddings = clustered(5400, 256, 30, 1);
    const AHCClustering ahc;
    std::size_t clusters = 0;
    for (auto _ : state) {
        const auto labels = ahc.cluster(embeddings, 0.6);
        clusters = static_cast<std::size_t>(*std::max_element(labels.begin(), labels.end()) + 1);
        benchmark::DoNotOptimize(labels.data());
    }
    state.counters["clusters"] = static_cast<double>(clusters);
}
BENCHMARK(BM_AgglomerativeClustering)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_VBxIteration(benchmark::State& state) {
    const auto speakers = static_cast<std::size_t>(state.range(0));
    const Rows rho = clustered(5400, 128, 30, 2);
    std::vector<std::int64_t> labels(rho.size());
    for (std::size_t i = 0; i < labels.size(); ++i) labels[i] = static_cast<std::int64_t>(i % speakers);
    OfflineDiarizerConfig config;
    config.vbx.maxIterations = 1;
    const VBxClustering vbx{config, PLDATransform(nullptr, std::vector<double>(128, 1.5))};
    for (auto _ : state) {
        const auto output = vbx.refine(rho, labels);
        benchmark::DoNotOptimize(output.gamma.data());
    }
}
BENCHMARK(BM_VBxIteration)->Arg(30)->Arg(2700)->Unit(benchmark::kMillisecond);

void BM_KMeansTenStarts(benchmark::State& state) {
    const Rows embeddings = clustered(5400, 128, 30, 3);
    for (auto _ : state) {
        const auto result = KMeansClustering::clusterWithCentroidsNInit(embeddings, 30, 100, 10, 0);
        benchmark::DoNotOptimize(result.clusters.data());
    }
}
BENCHMARK(BM_KMeansTenStarts)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_ReconstructionOfAnHour(benchmark::State& state) {
    constexpr std::size_t windows = 1800, frames = 589, speakers = 3, clusters = 10;
    std::mt19937_64 random(4);
    SegmentationOutput segmentation;
    segmentation.numChunks = windows;
    segmentation.numFrames = frames;
    segmentation.numSpeakers = speakers;
    segmentation.frameDuration = 10.0 / frames;
    std::vector<std::vector<std::int64_t>> hardClusters(windows, std::vector<std::int64_t>(speakers));
    for (std::size_t c = 0; c < windows; ++c) {
        segmentation.chunkOffsets.push_back(2.0 * static_cast<double>(c));
        std::vector<std::vector<float>> weights(frames, std::vector<float>(speakers, 0.0f));
        // Turns of a few seconds, now and then two at once.
        for (std::size_t t = 0; t < frames; ++t) {
            weights[t][(t / 150 + c) % speakers] = 1.0f;
            if (t % 200 < 30) weights[t][(t / 150 + c + 1) % speakers] = 1.0f;
        }
        segmentation.speakerWeights.push_back(std::move(weights));
        for (auto& k : hardClusters[c]) k = static_cast<std::int64_t>(random() % clusters);
    }
    const Rows centroids = clustered(clusters, 128, clusters, 5);
    const OfflineReconstruction reconstruction{OfflineDiarizerConfig{}};
    std::size_t count = 0;
    for (auto _ : state) {
        const auto segments = reconstruction.buildSegments(segmentation, hardClusters, centroids);
        count = segments.size();
        benchmark::DoNotOptimize(segments.data());
    }
    state.counters["segments"] = static_cast<double>(count);
}
BENCHMARK(BM_ReconstructionOfAnHour)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
