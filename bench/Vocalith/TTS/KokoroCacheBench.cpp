// A warm ensureModels of the Kokoro downloader (the migration's seven marker searches plus the
// completeness check, no request) over a pack whose "model.mil" files are 4 MB each with the marker
// at their end, beside `grep -c -F` of the marker over the same seven files.
#include "Vocalith/TTS/KokoroAne/Assets/KokoroAneResourceDownloader.hpp"
#include "tools/harness/TempFolder.hpp"
#include "tests/support/kokoro/KokoroKit.hpp"

#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kCacheBenchProgramBytes = 4u << 20;

struct CacheBenchPack {
    testsupport::TempFolder models{"kokoro-cache-bench"};
    fs::path folder;
    std::string files;

    CacheBenchPack() {
        folder = vocalith::KokoroAneResourceDownloader::repositoryDirectory(vocalith::KokoroAneVariant::english,
                                                                            models.path());
        testsupport::writeKokoroPack(folder, "ANE");
        // Program text in lines of 80 bytes, as a real program is.
        std::string filler;
        while (filler.size() < kCacheBenchProgramBytes) filler += std::string(79, 'x') + "\n";
        for (const auto& entry : fs::directory_iterator(folder)) {
            if (entry.path().extension() != ".mlmodelc") continue;
            std::ofstream(entry.path() / "model.mil", std::ios::binary)
                << filler << " [FlexibleShapeInformation = tuple<>]\n";
            files += " '" + (entry.path() / "model.mil").string() + "'";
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
        benchmark::DoNotOptimize(vocalith::KokoroAneResourceDownloader::ensureModels(vocalith::KokoroAneVariant::english,
                                                                                    pack.models.path()));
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
