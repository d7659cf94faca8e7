// The Supertonic-3 text path and pipeline on the host: chunking, preprocessing and encoding of
// ordinary prose per second; the whole text path (chunks, then pieces that encode whole) on hostile
// runs of 128 KiB to 1 MiB (one word, blank lines, full stops, abbreviations), whose time per byte
// stays flat when growth is linear; and host time per chunk through the kit's programs, which do
// next to nothing (8 steps, C 144, P 512), beside the 44.1 kHz audio the chunk stands for. No peer: the figures stand
// alone.
#include "Vocalith/Shared/Download/ModelHub.hpp"
#include "Vocalith/TTS/Supertonic3/Pipeline/Preprocess/Supertonic3TextChunker.hpp"
#include "Vocalith/TTS/Supertonic3/Pipeline/Preprocess/Supertonic3UnicodeProcessor.hpp"
#include "Vocalith/TTS/Supertonic3/Pipeline/Supertonic3Synthesizer.hpp"
#include "Vocalith/TTS/Supertonic3/Supertonic3VoiceStyle.hpp"
#include "tools/harness/TempFolder.hpp"
#include "tools/programkit/supertonic/SupertonicProgramWriter.hpp"

#include <benchmark/benchmark.h>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace vocalith;

const std::string& superBenchProse() {
    static const std::string text = [] {
        const std::string paragraph =
            "The committee met on Tuesday to review the budget, the schedule and the open risks. Dr. Rivera "
            "presented the figures; nobody objected, although several members asked for more detail on the "
            "contingency reserve. The next meeting, e.g., the one in March, will decide.\n\n";
        std::string all;
        while (all.size() < (64u << 10)) all += paragraph;
        return all;
    }();
    return text;
}

std::vector<std::int64_t> superBenchTable() {
    std::vector<std::int64_t> table(0x3000);
    for (std::size_t p = 0; p < table.size(); ++p) table[p] = static_cast<std::int64_t>(p);
    return table;
}

void BM_Supertonic3Chunking(benchmark::State& state) {
    std::size_t chunks = 0;
    for (auto _ : state) {
        const auto out = Supertonic3TextChunker::chunk(superBenchProse(), 70);
        chunks = out.size();
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * superBenchProse().size()));
    state.counters["chunks"] = static_cast<double>(chunks);
}
BENCHMARK(BM_Supertonic3Chunking)->Unit(benchmark::kMillisecond);

void BM_Supertonic3Preprocess(benchmark::State& state) {
    const auto chunks = Supertonic3TextChunker::chunk(superBenchProse(), 70);
    for (auto _ : state)
        for (const auto& chunk : chunks) benchmark::DoNotOptimize(Supertonic3UnicodeProcessor::preprocess(chunk, "en"));
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * chunks.size()));
}
BENCHMARK(BM_Supertonic3Preprocess)->Unit(benchmark::kMillisecond);

void BM_Supertonic3Encode(benchmark::State& state) {
    const auto chunks = Supertonic3TextChunker::chunk(superBenchProse(), 70);
    const Supertonic3UnicodeProcessor processor(superBenchTable());
    for (auto _ : state)
        for (const auto& chunk : chunks) benchmark::DoNotOptimize(processor.encode({chunk}, {"en"}));
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * chunks.size()));
}
BENCHMARK(BM_Supertonic3Encode)->Unit(benchmark::kMillisecond);

std::string superBenchHostile(int kind, std::size_t bytes) {
    static const char* const units[] = {"a", "a\n\n", "a. ", "Dr. ", "\n"};
    std::string text;
    text.reserve(bytes);
    while (text.size() < bytes) text += units[kind];
    return text;
}

// The text path before any model: chunks, then the pieces that encode whole.
void BM_Supertonic3HostileText(benchmark::State& state) {
    const std::string text =
        superBenchHostile(static_cast<int>(state.range(0)), static_cast<std::size_t>(state.range(1)));
    std::size_t pieces = 0;
    for (auto _ : state) {
        pieces = 0;
        for (const auto& chunk : Supertonic3TextChunker::chunk(text, 70))
            pieces += Supertonic3UnicodeProcessor::piecesThatFit(chunk, "en").size();
        benchmark::DoNotOptimize(pieces);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
    state.counters["pieces"] = static_cast<double>(pieces);
    static const char* const names[] = {"one word", "paragraphs", "full stops", "abbreviations", "blank lines"};
    state.SetLabel(names[state.range(0)]);
}
BENCHMARK(BM_Supertonic3HostileText)
    ->ArgsProduct({{0, 1, 2, 3, 4}, {128 << 10, 256 << 10, 512 << 10, 1 << 20}})
    ->Unit(benchmark::kMillisecond);

// GCC 12 takes the copies inside a string's insert() for ones that may overlap, of sizes no string
// has: a false alarm.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
// One chunk of 34.8 s (a latent of 500 frames, the 512 bucket) through programs that do almost
// nothing: what the pipeline itself costs around the models.
void BM_Supertonic3ChunkHostTime(benchmark::State& state) {
    harness::TempFolder folder;
    const auto repo = folder.path() / "supertonic-3";
    // Each unit of the text mask lasts 2.9 s.
    programkit::writeSupertonicPrograms(repo, {24 * 6, 512 * 6, 1 / 2.9});
    std::ofstream(repo / "tts.json") << R"({"ae": {"sample_rate": 44100, "base_chunk_size": 512},
                                           "ttl": {"chunk_compress_factor": 6, "latent_dim": 24}})";
    std::string indexer = "[0";
    for (int p = 1; p < 0x800; ++p) indexer += "," + std::to_string(p);
    std::ofstream(repo / "unicode_indexer.json") << indexer << "]";
    ModelHub::setOfflineMode(true);
    auto store =
        std::make_shared<Supertonic3ModelStore>(folder.path(), coreml::MLComputeUnits::cpuOnly,
                                                Supertonic3VectorEstimator::aneBucketed(Supertonic3Quantization::int4));
    store->loadIfNeeded();
    const Supertonic3Synthesizer synthesizer(store, Supertonic3UnicodeProcessor(superBenchTable()));
    Supertonic3VoiceStyle voice;
    voice.name = "T1";
    voice.ttlDims = {1, 50, 256};
    voice.dpDims = {1, 8, 16};
    voice.ttlValues.assign(50 * 256, 0.5f);
    voice.dpValues.assign(8 * 16, 0.25f);
    double audio = 0;
    for (auto _ : state) {
        const auto result = synthesizer.synthesize("Hi", "en", voice, 8, 1.0f, 0.0f);
        audio = result.duration;
        benchmark::DoNotOptimize(result.samples.data());
    }
    state.counters["audio_s"] = audio;
    state.counters["x_real_time"] =
        benchmark::Counter(audio * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
#pragma GCC diagnostic pop
BENCHMARK(BM_Supertonic3ChunkHostTime)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
