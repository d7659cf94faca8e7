// The offline pipeline's clustering and reconstruction at the sizes of an hour of audio: the
// centroid linkage of 5,400 embeddings of 256 values, one VBx iteration over 5,400 rho rows with 30
// and with 2,700 speakers, k-means with 10 starts of 100 iterations, and the reconstruction of
// 1,800 windows of 589 frames. The linkage routine alone is compared with SciPy's
// linkage(method='centroid') on the same points in the same run (time, peak memory); the rest are
// plain timings.
#include "Vocalith/Diarizer/Offline/Clustering/AHCClustering.hpp"
#include "Vocalith/Diarizer/Offline/Clustering/KMeansClustering.hpp"
#include "Vocalith/Diarizer/Offline/Clustering/VBxClustering.hpp"
#include "Vocalith/Diarizer/Offline/FastClusterWrapper/FastClusterWrapper.h"
#include "Vocalith/Diarizer/Offline/Reconstruction/OfflineReconstruction.hpp"
#include "tools/harness/ProcessStatus.hpp"
#include "bench/Vocalith/Diarizer/PythonPeer.hpp"

#include <benchmark/benchmark.h>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

namespace {

using namespace vocalith;
using Rows = std::vector<std::vector<double>>;

// n rows of `dim` values around `speakers` random centres.
Rows clustered(std::size_t n, std::size_t dim, std::size_t speakers, unsigned seed) {
    // The same arguments draw the same points on each run, as the engine is seeded by the caller
    // and nothing else feeds it.
    std::mt19937_64 random(seed);
    std::normal_distribution<double> normal;
    Rows centres(speakers, std::vector<double>(dim));
    for (auto& c : centres)
        for (double& x : c) x = normal(random);
    Rows rows(n, std::vector<double>(dim));
    // Row i belongs to centre i % speakers, so with 30 speakers rows 0, 30 and 60 share one. The
    // noise of 0.6 stays below the centres' own spread of 1: at 256 values, two rows of one
    // speaker lie about 13.6 apart and rows of two speakers about 26.4.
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
        // The highest label plus one is the number of clusters only while labels count up from 0
        // without gaps.
        clusters = static_cast<std::size_t>(*std::max_element(labels.begin(), labels.end()) + 1);
        benchmark::DoNotOptimize(labels.data());
    }
    state.counters["clusters"] = static_cast<double>(clusters);
}
BENCHMARK(BM_AgglomerativeClustering)->Unit(benchmark::kMillisecond)->Iterations(1);

// The figures mean something only when ran is true; otherwise they keep their zeros.
struct LinkagePeer {
    bool ran = false;
    double seconds = 0;
    double peakMB = 0;  // above the points loaded
    double topHeight = 0;
};

// SciPy's centroid linkage of the same points in its own process, timed there.
LinkagePeer scipyCentroidLinkage(const std::vector<double>& points, std::size_t n, std::size_t dim) {
    const auto path = std::filesystem::temp_directory_path() / ("linkage-" + std::to_string(n) + ".f64");
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the peer opens it. It holds bare doubles without a header, which is why dim goes
    // along as an argument for the reshape.
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(points.data()), static_cast<std::streamsize>(points.size() * 8));
    // The base is read after the points are loaded, and ru_maxrss is a high-water mark, so the
    // difference is what the linkage adds above the loading. The order of the printed values
    // (seconds, peak, last merge height) must match the indexes read from figures below.
    const std::string script =
        "import sys, time, resource, numpy as np\n"
        "from scipy.cluster.hierarchy import linkage\n"
        "x = np.fromfile(sys.argv[1], dtype=np.float64).reshape(-1, int(sys.argv[2]))\n"
        "base = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss\n"
        "t = time.perf_counter()\n"
        "z = linkage(x, method='centroid')\n"
        "s = time.perf_counter() - t\n"
        "print(s, (resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - base) / 1024.0, z[-1, 2])\n";
    const auto figures = benchpeer::runPythonPeer("linkage", script, path.string() + " " + std::to_string(dim), 3);
    std::filesystem::remove(path);
    LinkagePeer peer;
    if (figures.empty()) return peer;
    peer.ran = true;
    peer.seconds = figures[0];
    peer.peakMB = figures[1];
    peer.topHeight = figures[2];
    return peer;
}

// The native routine alone on n unit-length embeddings (as the clustering stage gives it) around 30
// speakers, once, beside SciPy on the same points.
void BM_CentroidLinkageBesideSciPy(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    constexpr std::size_t dim = 256;
    std::vector<double> points;
    points.reserve(n * dim);
    for (auto& row : clustered(n, dim, 30, 11)) {
        double norm = 0;
        for (double x : row) norm += x * x;
        for (double x : row) points.push_back(x / std::sqrt(norm));
    }
    // n points take n - 1 merges of four values each, so 1,000 points need 3,996. n must be at
    // least 2.
    std::vector<double> output(4 * (n - 1));
    double seconds = 0;
    double peak = 0;
    for (auto _ : state) {
        // The peak starts again from the present resident size: the run's peak above it is its own.
        benchstatus::resetPeak();
        const double before = benchstatus::statusBytes("VmRSS");
        // The status reads stay outside this clock. The benchmark's own time includes them, so the
        // seconds counter is the figure to set beside SciPy's.
        const auto start = std::chrono::steady_clock::now();
        const auto status = fastcluster_compute_centroid_linkage(points.data(), n, dim, output.data(), output.size());
        seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        peak = benchstatus::statusBytes("VmHWM") - before;
        if (status != FASTCLUSTER_OK) state.SkipWithError("linkage failed");
        benchmark::DoNotOptimize(output.data());
    }
    state.counters["seconds"] = seconds;
    state.counters["peak_MB"] = peak / 1e6;
    const auto peer = scipyCentroidLinkage(points, n, dim);
    state.counters["scipy_ran"] = peer.ran;
    if (peer.ran) {
        state.counters["scipy_seconds"] = peer.seconds;
        // The script reports units of 1,024 * 1,024 bytes while peak_MB counts millions of bytes:
        // 100 from the peer becomes 104.86 here.
        state.counters["scipy_peak_MB"] = peer.peakMB * 1.024 * 1.024;
        // The last merge is row n - 2 and its height is column 2: for 1,000 points, index 3,994 of
        // 3,996. The tolerance allows for rounding that differs between the two routines.
        state.counters["scipy_same_top"] = std::fabs(peer.topHeight - output[4 * (n - 2) + 2]) < 1e-9;
    }
}
BENCHMARK(BM_CentroidLinkageBesideSciPy)->Arg(1000)->Arg(5000)->Arg(20000)->Unit(benchmark::kSecond)->Iterations(1);

void BM_VBxIteration(benchmark::State& state) {
    const auto speakers = static_cast<std::size_t>(state.range(0));
    const Rows rho = clustered(5400, 128, 30, 2);
    std::vector<std::int64_t> labels(rho.size());
    // With 30 speakers the starting labels are the very centres the rows were drawn around. With
    // 2,700, each label holds two rows, i and i + 2,700, still from one centre because 2,700 is a
    // multiple of 30.
    for (std::size_t i = 0; i < labels.size(); ++i) labels[i] = static_cast<std::int64_t>(i % speakers);
    OfflineDiarizerConfig config;
    // One iteration per refine call, so the time reported is that of a single iteration plus its
    // setup.
    config.vbx.maxIterations = 1;
    // The 128 values match the width of the rho rows and must change with it.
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
        // 30 clusters for the 30 centres drawn above, then 100 iterations and 10 starts.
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
        // Windows of 10 s start every 2 s, so neighbours share 8 s and the last one starts at
        // 3,598 s.
        segmentation.chunkOffsets.push_back(2.0 * static_cast<double>(c));
        std::vector<std::vector<float>> weights(frames, std::vector<float>(speakers, 0.0f));
        // Turns of a few seconds, now and then two at once.
        for (std::size_t t = 0; t < frames; ++t) {
            // The speaker changes every 150 frames, about 2.5 s: window 0 runs 0, 1, 2, 0. Adding
            // c makes the next window begin with the next speaker.
            weights[t][(t / 150 + c) % speakers] = 1.0f;
            // Frames 0-29, 200-229 and 400-429 get a second speaker, about half a second each
            // time.
            if (t % 200 < 30) weights[t][(t / 150 + c + 1) % speakers] = 1.0f;
        }
        segmentation.speakerWeights.push_back(FrameTable::fromRows(weights));
        // Clusters are drawn separately for each window, so overlapping windows seldom agree and
        // two speakers of one window may share a cluster.
        for (auto& k : hardClusters[c]) k = static_cast<std::int64_t>(random() % clusters);
    }
    // As many rows as centres gives one centroid for each cluster number drawn above.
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

// This defines main, so the file cannot be linked into one program with DiarizerBench.cpp, which
// defines its own.
BENCHMARK_MAIN();
