// Peak heap of loading a JSON hub file through the hub reader, against the old way (the file read
// whole, parsed into a document, then converted), per megabyte of file, in one run. A counting
// allocator measures the live heap, so the figure is what the load itself holds at its worst.
#include "Vocalith/Shared/DecimalText.hpp"
#include "Vocalith/Shared/HubFile.hpp"
#include "platform/host/BoundedFile.hpp"

#include <atomic>
#include <benchmark/benchmark.h>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <malloc.h>
#include <new>
#include <string>
#include <unistd.h>
#include <unordered_map>

namespace {

std::atomic<std::int64_t> liveBytes{0};
std::atomic<std::int64_t> peakBytes{0};

void* counted(std::size_t size) {
    void* pointer = std::malloc(size ? size : 1);
    if (!pointer) throw std::bad_alloc();
    const std::int64_t now = liveBytes += static_cast<std::int64_t>(malloc_usable_size(pointer));
    std::int64_t peak = peakBytes.load();
    while (now > peak && !peakBytes.compare_exchange_weak(peak, now)) {}
    return pointer;
}

void uncounted(void* pointer) {
    if (!pointer) return;
    liveBytes -= static_cast<std::int64_t>(malloc_usable_size(pointer));
    std::free(pointer);
}

}  // namespace

void* operator new(std::size_t size) { return counted(size); }
void* operator new[](std::size_t size) { return counted(size); }
void operator delete(void* pointer) noexcept { uncounted(pointer); }
void operator delete[](void* pointer) noexcept { uncounted(pointer); }
void operator delete(void* pointer, std::size_t) noexcept { uncounted(pointer); }
void operator delete[](void* pointer, std::size_t) noexcept { uncounted(pointer); }

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Vocabulary = std::unordered_map<int, std::string>;

// The file shapes: a real-looking vocabulary (ids to word pieces), a list of pieces, and the
// hostile list of empty strings (three bytes an entry) at the entry cap.
enum Shape { idMap = 0, pieceList = 1, emptyList = 2 };

fs::path writeFile(Shape shape, std::size_t entries) {
    const fs::path path = fs::temp_directory_path() / ("hub-file-bench-" + std::to_string(::getpid()) + "-" +
                                                       std::to_string(shape) + "-" + std::to_string(entries) + ".json");
    std::ofstream out(path, std::ios::binary);
    const char* pieces[] = {"\u2581the", "ing", "\u2581speech", "s", "\u2581recogn", "ition", "\u2581a", "ed"};
    out << (shape == idMap ? '{' : '[');
    for (std::size_t i = 0; i < entries; ++i) {
        if (i) out << ',';
        if (shape == idMap) out << '"' << i << "\":";
        out << '"' << (shape == emptyList ? "" : pieces[i % 8]) << '"';
    }
    out << (shape == idMap ? '}' : ']');
    return path;
}

// The reader's way: entries straight into the vocabulary.
Vocabulary loadStreaming(const fs::path& path) {
    Vocabulary vocabulary;
    int next = 0;
    const vocalith::HubJsonTable tables[] = {
        {{},
         true,
         [&](std::string key, json value) {
             if (const auto id = vocalith::decimalInteger(key); id && value.is_string())
                 vocabulary[int(*id)] = std::move(value.get_ref<std::string&>());
         }},
        {{},
         false,
         [&](std::string, json value) {
             if (value.is_string()) vocabulary[next] = std::move(value.get_ref<std::string&>());
             ++next;
         }},
    };
    vocalith::readHubJson(path, vocalith::HubFileKinds::vocabulary, tables);
    return vocabulary;
}

// The old way: the whole file, a document of it, then the vocabulary.
Vocabulary loadWhole(const fs::path& path) {
    const json document = json::parse(platform::readBoundedFile(path, std::uintmax_t{64} << 20));
    Vocabulary vocabulary;
    if (document.is_object()) {
        for (const auto& [key, value] : document.items())
            if (const auto id = vocalith::decimalInteger(key); id && value.is_string())
                vocabulary[int(*id)] = value.get<std::string>();
    } else {
        for (std::size_t i = 0; i < document.size(); ++i)
            if (document[i].is_string()) vocabulary[int(i)] = document[i].get<std::string>();
    }
    return vocabulary;
}

template <Vocabulary (*Load)(const fs::path&)>
void BM_VocabularyPeakHeap(benchmark::State& state) {
    const auto shape = static_cast<Shape>(state.range(0));
    const auto entries = static_cast<std::size_t>(state.range(1));
    const fs::path path = writeFile(shape, entries);
    const double megabytes = double(fs::file_size(path)) / double(1 << 20);
    std::int64_t peak = 0;
    std::int64_t kept = 0;
    bool refused = false;
    for (auto _ : state) {
        const std::int64_t before = liveBytes.load();
        peakBytes = before;
        try {
            const Vocabulary vocabulary = Load(path);
            kept = liveBytes.load() - before;
            benchmark::DoNotOptimize(vocabulary.size());
        } catch (const vocalith::HubFileError&) {
            refused = true;
        }
        peak = std::max(peak, peakBytes.load() - before);
    }
    fs::remove(path);
    state.counters["file_MB"] = megabytes;
    state.counters["peak_MB_per_file_MB"] = double(peak) / double(1 << 20) / megabytes;
    state.counters["kept_MB_per_file_MB"] = double(kept) / double(1 << 20) / megabytes;
    state.counters["refused"] = refused ? 1 : 0;
}

void shapes(benchmark::internal::Benchmark* b) {
    b->Args({idMap, 8'193})->Args({idMap, 400'000})->Args({pieceList, 400'000})->Args({emptyList, 1 << 20});
    b->Args({emptyList, (1 << 20) + 1})->Unit(benchmark::kMillisecond)->Iterations(1);
}

BENCHMARK_TEMPLATE(BM_VocabularyPeakHeap, loadStreaming)->Apply(shapes);
BENCHMARK_TEMPLATE(BM_VocabularyPeakHeap, loadWhole)->Apply(shapes);

}  // namespace

BENCHMARK_MAIN();
