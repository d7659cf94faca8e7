// A warm ensureModels of the Kokoro downloader (the migration's seven marker searches plus the
// completeness check, no request) over a pack whose "model.mil" files are 4 MB each with the marker
// at their end, beside `grep -c -F` of the marker over the same seven files.
#include "Vocalith/ModelNames.hpp"
#include "Vocalith/TTS/KokoroAne/Assets/KokoroAneResourceDownloader.hpp"
#include "tools/harness/TempFolder.hpp"

#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kCacheBenchProgramBytes = 4u << 20;

struct CacheBenchPack {
    harness::TempFolder models{"kokoro-cache-bench"};
    fs::path folder;
    std::string files;

    CacheBenchPack() {
        folder = vocalith::KokoroAneResourceDownloader::repositoryDirectory(vocalith::KokoroAneVariant::english,
                                                                            models.path());
        // Program text in lines of 80 bytes, as a real program is.
        std::string filler;
        while (filler.size() < kCacheBenchProgramBytes) filler += std::string(79, 'x') + "\n";
        // Every file the pack needs; only the bundles' programs are read.
        for (const auto& name : vocalith::ModelNames::KokoroAne::requiredModels()) {
            const fs::path path = folder / name;
            fs::create_directories(path.extension() == ".mlmodelc" ? path : path.parent_path());
            if (path.extension() != ".mlmodelc") {
                std::ofstream(path, std::ios::binary) << "{}";
                continue;
            }
            std::ofstream(path / "coremldata.bin", std::ios::binary) << "pack";
            std::ofstream(path / "model.mil", std::ios::binary) << filler << " [FlexibleShapeInformation = tuple<>]\n";
            files += " '" + (path / "model.mil").string() + "'";
        }
    }
};

CacheBenchPack& cacheBenchPack() {
    static CacheBenchPack pack;
    return pack;
}

void BM_KokoroWarmEnsureModels(benchmark::State& state) {
    CacheBenchPack& pack = cacheBenchPack();
    for (auto _ : state) {
        benchmark::DoNotOptimize(vocalith::KokoroAneResourceDownloader::ensureModels(
            vocalith::KokoroAneVariant::english, pack.models.path()));
    }
}
BENCHMARK(BM_KokoroWarmEnsureModels)->Unit(benchmark::kMillisecond);

// The peer, one process per run: its start-up is part of its figure.
void BM_GrepMarkerSevenFiles(benchmark::State& state) {
    CacheBenchPack& pack = cacheBenchPack();
    const std::string command = "grep -c -F '[FlexibleShapeInformation ='" + pack.files + " > /dev/null";
    for (auto _ : state) {
        const int status = std::system(command.c_str());
        if (status != 0) state.SkipWithError("grep failed");
    }
}
BENCHMARK(BM_GrepMarkerSevenFiles)->Unit(benchmark::kMillisecond);

}  // namespace
BENCHMARK_MAIN();
