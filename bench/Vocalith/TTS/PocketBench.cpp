// The Pocket SentencePiece tokenizer over 1 MB of running text (ids per second), beside the reference
// encoder spm_encode (Debian's sentencepiece) on the same model and text, timed as a whole process;
// and planning a 2,000-word unpunctuated text into chunks, which has to stay far under one 80 ms frame;
// and loading a 24-layer voice file of 126 cached positions (time, and peak resident growth beside the
// file's size: the file is read whole, then each layer copied out once).
#include "Vocalith/TTS/PocketTTS/Assets/PocketTtsConstantsLoader.hpp"
#include "Vocalith/TTS/PocketTTS/Pipeline/PocketTtsTextPlanning.hpp"
#include "Vocalith/TTS/PocketTTS/Tokenizer/SentencePieceTokenizer.hpp"
#include "tools/harness/ProcessStatus.hpp"
#include "bench/Vocalith/Shared/PeerProcess.hpp"
#include "tools/harness/TempFolder.hpp"

#include <algorithm>
#include <array>
#include <benchmark/benchmark.h>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <malloc.h>
#include <string>
#include <vector>

namespace {

const std::string kPocketBenchModel = std::string(POCKET_FIXTURES) + "/pocket_en.model";

constexpr std::array<const char*, 24> kPocketBenchWords{
    "the",  "meeting", "started", "at",    "nine",  "and", "notes", "were", "shared", "with",  "everyone", "on",
    "team", "release", "plan",    "quick", "brown", "fox", "zebra", "2026", "Café",   "world", "budget",   "voice"};

// Lines of about 80 bytes, in all `bytes` long.
std::vector<std::string> pocketBenchLines(std::size_t bytes) {
    std::vector<std::string> lines;
    std::size_t total = 0, n = 0;
    while (total < bytes) {
        std::string line;
        while (line.size() < 80) {
            if (!line.empty()) line += ' ';
            line += kPocketBenchWords[(n * 7 + n / 24) % kPocketBenchWords.size()];
            ++n;
        }
        line += '.';
        total += line.size() + 1;
        lines.push_back(std::move(line));
    }
    return lines;
}

vocalith::SentencePieceTokenizer pocketBenchTokenizer() {
    std::ifstream file(kPocketBenchModel, std::ios::binary);
    const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    return vocalith::SentencePieceTokenizer(bytes);
}

void BM_PocketEncodeOneMegabyte(benchmark::State& state) {
    const auto tokenizer = pocketBenchTokenizer();
    const auto lines = pocketBenchLines(1 << 20);
    std::size_t ids = 0;
    for (auto _ : state) {
        ids = 0;
        for (const auto& line : lines) ids += tokenizer.encode(line).size();
        benchmark::DoNotOptimize(ids);
    }
    state.counters["ids_per_second"] =
        benchmark::Counter(static_cast<double>(ids), benchmark::Counter::kIsIterationInvariantRate);
    state.SetBytesProcessed(state.iterations() * (1 << 20));
}
BENCHMARK(BM_PocketEncodeOneMegabyte)->Unit(benchmark::kMillisecond);

void BM_SpmEncodeOneMegabyte(benchmark::State& state) {
    harness::TempFolder folder;
    const auto input = folder.path() / "text.txt";
    std::size_t lineCount = 0;
    {
        std::ofstream out(input);
        for (const auto& line : pocketBenchLines(1 << 20)) {
            out << line << '\n';
            ++lineCount;
        }
    }
    // The same ids, counted once, so that both rates are in ids per second.
    const auto tokenizer = pocketBenchTokenizer();
    std::size_t ids = 0;
    for (const auto& line : pocketBenchLines(1 << 20)) ids += tokenizer.encode(line).size();
    benchpeer::timePeerProcess(
        state,
        {"spm_encode", "--model=" + kPocketBenchModel, "--output_format=id", "--output=/dev/null", input.string()},
        "spm_encode is not installed (Debian package sentencepiece)");
    state.counters["ids_per_second"] =
        benchmark::Counter(static_cast<double>(ids), benchmark::Counter::kIsIterationInvariantRate);
    state.SetBytesProcessed(state.iterations() * (1 << 20));
}
BENCHMARK(BM_SpmEncodeOneMegabyte)->UseManualTime()->Unit(benchmark::kMillisecond);

// The reference encoder's start-up and model load alone, to take from the figure above.
void BM_SpmEncodeStartup(benchmark::State& state) {
    harness::TempFolder folder;
    const auto input = folder.path() / "empty.txt";
    std::ofstream(input).flush();
    benchpeer::timePeerProcess(
        state,
        {"spm_encode", "--model=" + kPocketBenchModel, "--output_format=id", "--output=/dev/null", input.string()},
        "spm_encode is not installed (Debian package sentencepiece)");
}
BENCHMARK(BM_SpmEncodeStartup)->UseManualTime()->Unit(benchmark::kMillisecond);

// As a session plans a text for a stored voice: 385 tokens at most, 50 preferred, position 126.
void BM_PocketPlanTwoThousandWords(benchmark::State& state) {
    const auto tokenizer = pocketBenchTokenizer();
    std::string text;
    for (std::size_t n = 0; n < 2000; ++n) {
        if (n > 0) text += ' ';
        text += kPocketBenchWords[(n * 7 + n / 24) % kPocketBenchWords.size()];
    }
    std::size_t chunks = 0;
    for (auto _ : state) {
        chunks = vocalith::PocketTtsSynthesizer::chunkTextWithMetadata(text, tokenizer, 385, 50, 126,
                                                                       vocalith::PocketTtsLanguage::english, 512)
                     .size();
        benchmark::DoNotOptimize(chunks);
    }
    state.counters["chunks"] = static_cast<double>(chunks);
}
BENCHMARK(BM_PocketPlanTwoThousandWords)->Unit(benchmark::kMillisecond);

}  // namespace

// Freed heap goes back to the system first, so each load's growth is seen afresh.
void pocketBenchResetPeak() {
    ::malloc_trim(0);
    benchstatus::resetPeak();
}

// A voice file as the packs ship them: 24 layers of [2, 1, 126, 16, 64] floats and an 8-byte offset each.
std::filesystem::path pocketBenchVoice(const std::filesystem::path& root) {
    constexpr std::int64_t layers = 24, positions = 126;
    const std::int64_t cacheBytes = 2 * positions * 1024 * 4;
    std::string header = "{\"__metadata__\":{\"format\":\"pt\"}";
    std::int64_t offset = 0;
    for (std::int64_t i = 0; i < layers; ++i) {
        const std::string prefix = "\"transformer.layers." + std::to_string(i) + ".self_attn/";
        header += "," + prefix + "cache\":{\"dtype\":\"F32\",\"shape\":[2,1,126,16,64],\"data_offsets\":[" +
                  std::to_string(offset) + "," + std::to_string(offset + cacheBytes) + "]}";
        offset += cacheBytes;
        header += "," + prefix + "offset\":{\"dtype\":\"I64\",\"shape\":[1],\"data_offsets\":[" +
                  std::to_string(offset) + "," + std::to_string(offset + 8) + "]}";
        offset += 8;
    }
    header += "}";
    const auto file = root / "constants_bin" / "bench.safetensors";
    std::filesystem::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary);
    const std::uint64_t length = header.size();
    for (int i = 0; i < 8; ++i) out.put(static_cast<char>(length >> (8 * i)));
    out << header;
    const std::vector<char> data(static_cast<std::size_t>(offset), 0);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
    return file;
}

void BM_PocketLoadVoice24Layers(benchmark::State& state) {
    harness::TempFolder folder;
    const auto file = pocketBenchVoice(folder.path());
    long peakGrowthKb = 0;
    for (auto _ : state) {
        state.PauseTiming();
        pocketBenchResetPeak();
        const long before = long(benchstatus::statusKilobytes("VmRSS"));
        state.ResumeTiming();
        auto voice = vocalith::PocketTtsConstantsLoader::loadVoice("bench", folder.path());
        benchmark::DoNotOptimize(voice);
        state.PauseTiming();
        peakGrowthKb = std::max(peakGrowthKb, long(benchstatus::statusKilobytes("VmHWM")) - before);
        state.ResumeTiming();
    }
    state.counters["file_MB"] = static_cast<double>(std::filesystem::file_size(file)) / 1e6;
    state.counters["peak_growth_MB"] = static_cast<double>(peakGrowthKb) * 1024 / 1e6;
}
BENCHMARK(BM_PocketLoadVoice24Layers)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
