// The token-model engines' hot spots: 4.32 M Gaussian draws (a full flow-noise budget); converting
// 126 M floats to halves as seedState does (30 layers × keys and values × 2,097,152), beside NumPy's
// astype(float16) on the same layer, timed inside the peer; loading a 154 MB tables file (time, and
// peak resident growth beside the file's size); and BPE tokens per second of the NeuTTS and
// Chatterbox tokenizers over 1 MB of running text.
#include "Vocalith/Shared/ByteLevelBpe.hpp"
#include "Vocalith/TTS/Chatterbox/Assets/ChatterboxTables.hpp"
#include "Vocalith/TTS/Chatterbox/Pipeline/SplitMix64Draws.hpp"
#include "Vocalith/TTS/Chatterbox/Tokenizer/ChatterboxTokenizer.hpp"
#include "Vocalith/TTS/NeuTts/Tokenizer/NeuTtsBpeTokenizer.hpp"
#include "tools/harness/ProcessStatus.hpp"
#include "platform/accel/VImage.hpp"
#include "tools/harness/TempFolder.hpp"

#include <array>
#include <benchmark/benchmark.h>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <malloc.h>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace {

// Each iteration seeds the generator with 42 again, so all iterations time the same sequence of
// draws. The draws are added into a sum that is handed to DoNotOptimize; without that use the
// compiler could drop the loop.
void BM_TokenTtsGaussianDraws(benchmark::State& state) {
    constexpr int draws = 4'320'000;
    for (auto _ : state) {
        vocalith::SplitMix64 generator{42};
        float sum = 0;
        for (int i = 0; i < draws; ++i) sum += static_cast<float>(vocalith::nextGaussian(generator));
        benchmark::DoNotOptimize(sum);
    }
    // The flag multiplies the value by the iteration count before dividing by time, so the counter
    // takes the draws of one iteration, not a running total.
    state.counters["draws_per_second"] =
        benchmark::Counter(static_cast<double>(draws), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_TokenTtsGaussianDraws)->Unit(benchmark::kMillisecond);

// 2,097,152 is 2^21; times the 60 blocks below it makes 125,829,120 conversions per iteration. The
// NumPy command spells out 2097152 and 60 as literals, so a change here has to be made there too.
constexpr std::size_t kTokenTtsLayerElements = 2'097'152;
constexpr int kTokenTtsLayerBlocks = 60;  // 30 layers, keys and values

// One layer is converted 60 times instead of 60 layers once, so the buffers stay at 8 MiB of
// floats and 4 MiB of halves. Both are allocated and filled before the timed loop.
void BM_TokenTtsFloatToHalf126M(benchmark::State& state) {
    std::vector<float> layer(kTokenTtsLayerElements);
    // A repeating ramp from -20 up to 4098 / 97 - 20, about 22.2, which is well inside the range
    // of a half. The peer builds its layer from the same formula.
    for (std::size_t i = 0; i < layer.size(); ++i) layer[i] = static_cast<float>(i % 4099) / 97.0f - 20.0f;
    std::vector<std::uint16_t> halves(kTokenTtsLayerElements);
    for (auto _ : state) {
        for (int block = 0; block < kTokenTtsLayerBlocks; ++block) {
            platform::vimage::convertPlanarFtoPlanar16F(layer.data(), halves.data(), layer.size());
            benchmark::DoNotOptimize(halves.data());
        }
    }
    // A plain count per iteration, not a rate: divide it by the reported time to get conversions
    // per second.
    state.counters["conversions"] = static_cast<double>(kTokenTtsLayerElements) * kTokenTtsLayerBlocks;
}
BENCHMARK(BM_TokenTtsFloatToHalf126M)->Unit(benchmark::kMillisecond);

// NumPy's astype(float16) on the same layer, 60 times, timed inside the peer (import excluded).
void BM_NumpyFloatToHalf126M(benchmark::State& state) {
    // The script sits inside double quotes for the shell, so it must hold no double quote, dollar
    // sign or backtick of its own. It prints only the elapsed seconds, and stderr is discarded, so
    // a failed import leaves nothing on stdout to parse.
    const std::string command =
        "/usr/bin/python3 -c \"import numpy as np, time\n"
        "a = ((np.arange(2097152) % 4099) / 97.0 - 20.0).astype(np.float32)\n"
        "t = time.perf_counter()\n"
        "for _ in range(60): b = a.astype(np.float16)\n"
        "print(time.perf_counter() - t)\" 2>/dev/null";
    for (auto _ : state) {
        // popen gives a null pipe only when the shell can't be started. A missing interpreter or
        // module still gives a pipe, but an empty one, and then fscanf does not return 1. Both
        // cases end with seconds at -1, and an opened pipe is closed either way.
        FILE* pipe = ::popen(command.c_str(), "r");
        double seconds = -1;
        if (pipe == nullptr || std::fscanf(pipe, "%lf", &seconds) != 1) seconds = -1;
        if (pipe != nullptr) ::pclose(pipe);
        if (seconds < 0) {
            // SkipWithError marks the run as failed but does not leave the loop, hence the break.
            state.SkipWithError("python3 with NumPy is not installed (scripts/bench installs SciPy)");
            break;
        }
        // The peer's own figure becomes the iteration's time, which takes effect because the
        // benchmark is registered with UseManualTime. Process start and array set-up stay out of
        // it.
        state.SetIterationTime(seconds);
    }
    state.counters["conversions"] = static_cast<double>(kTokenTtsLayerElements) * kTokenTtsLayerBlocks;
}
BENCHMARK(BM_NumpyFloatToHalf126M)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

// A tables file of 154 MB: the four F32 tables, the text table widened to make up the size.
std::filesystem::path tokenTtsTablesFile(const std::filesystem::path& folder) {
    // The rows add up to 37,597; at 1024 floats of 4 bytes each that is 153,997,312 bytes.
    const std::array<std::pair<const char*, std::int64_t>, 4> tables{
        {{"text_emb", 28123}, {"speech_emb", 8194}, {"text_pos_emb", 256}, {"speech_pos_emb", 1024}}};
    // The safetensors layout: eight bytes of header length, the JSON header, then the raw tensors.
    // The offsets count from the end of the header, and each table starts where the last one
    // ended: text_emb takes 0 to 115,191,808 and speech_emb begins at 115,191,808.
    std::string header = "{\"__metadata__\":{\"format\":\"pt\"}";
    std::int64_t offset = 0;
    for (const auto& [name, rows] : tables) {
        const std::int64_t bytes = rows * 1024 * 4;
        header += ",\"" + std::string(name) + "\":{\"dtype\":\"F32\",\"shape\":[" + std::to_string(rows) +
                  ",1024],\"data_offsets\":[" + std::to_string(offset) + "," + std::to_string(offset + bytes) + "]}";
        offset += bytes;
    }
    header += "}";
    const auto file = folder / "t3_mtl23ls_v2.safetensors";
    std::ofstream out(file, std::ios::binary);
    const std::uint64_t length = header.size();
    // The length goes out lowest byte first, as the format demands, whatever the byte order of the
    // host.
    for (int i = 0; i < 8; ++i) out.put(static_cast<char>(length >> (8 * i)));
    out << header;
    const std::vector<char> data(static_cast<std::size_t>(offset), 0);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
    return file;
}

void BM_TokenTtsLoadTables154MB(benchmark::State& state) {
    harness::TempFolder folder;
    const auto file = tokenTtsTablesFile(folder.path());
    long peakGrowthKb = 0;
    for (auto _ : state) {
        // The clock stops while memory is measured. Trimming returns freed heap pages to the
        // system first; otherwise a later load could reuse pages already resident and its growth
        // would look too small.
        state.PauseTiming();
        ::malloc_trim(0);
        // The peak is reset and the resident size read just before the load, so the difference
        // taken afterwards belongs to the load and not to the building of the file.
        benchstatus::resetPeak();
        const long before = long(benchstatus::statusKilobytes("VmRSS"));
        state.ResumeTiming();
        auto tables = vocalith::ChatterboxTables::load(file);
        benchmark::DoNotOptimize(tables);
        state.PauseTiming();
        // The largest growth of the iterations is kept. Status figures are in units of 1024 bytes,
        // so 150,390 becomes 154.0 MB below, in the same decimal megabytes as file_MB.
        peakGrowthKb = std::max(peakGrowthKb, long(benchstatus::statusKilobytes("VmHWM")) - before);
        state.ResumeTiming();
    }
    state.counters["file_MB"] = static_cast<double>(std::filesystem::file_size(file)) / 1e6;
    state.counters["peak_growth_MB"] = static_cast<double>(peakGrowthKb) * 1024 / 1e6;
}
BENCHMARK(BM_TokenTtsLoadTables154MB)->Unit(benchmark::kMillisecond);

// "Café" is the one word with a character outside ASCII, which makes the tokenizers handle a
// two-byte character.
constexpr std::array<const char*, 24> kTokenTtsWords{
    "the",  "meeting", "started", "at",    "nine",  "and", "notes", "were", "shared", "with",  "everyone", "on",
    "team", "release", "plan",    "quick", "brown", "fox", "zebra", "2026", "Café",   "world", "budget",   "voice"};

std::string tokenTtsText(std::size_t bytes) {
    std::string text;
    for (std::size_t n = 0; text.size() < bytes; ++n) {
        // 7 and 24 share no factor, so each run of 24 steps visits all the words once, and n / 24
        // shifts the next run by one. The text opens "the were plan world nine", and word 24 is
        // "meeting".
        text += kTokenTtsWords[(n * 7 + n / 24) % kTokenTtsWords.size()];
        text += n % 13 == 12 ? ". " : " ";
    }
    return text;
}

// GCC 12 takes the copies inside a string's insert() for ones that may overlap, of sizes no string
// has: a false alarm.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
// Every byte's character, and each word (with and without its leading space) merged from the left,
// so that whole words become single tokens as in real vocabularies.
nlohmann::json tokenTtsTokenizer(bool byteLevel) {
    nlohmann::json vocab = nlohmann::json::object();
    nlohmann::json merges = nlohmann::json::array();
    int id = 0;
    // In the plain form the upper half folds onto the lower, because a lone byte above 0x7F is not
    // valid UTF-8 and dump() would throw on it. The later id wins: "a" is written at 97 and again
    // at 225, and keeps 225.
    for (int b = 0; b < 256; ++b)
        vocab[byteLevel ? vocalith::byteLevelCharacters()[static_cast<unsigned char>(b)]
                        : std::string(1, char(b & 0x7F))] = id++;
    for (const char* word : kTokenTtsWords) {
        for (const std::string& form : {std::string(word), " " + std::string(word)}) {
            std::string mapped;
            for (const char c : form)
                mapped +=
                    byteLevel ? vocalith::byteLevelCharacters()[static_cast<unsigned char>(c)] : std::string(1, c);
            std::vector<std::string> symbols;
            for (std::size_t at = 0; at < mapped.size();) {
                // Splits between characters, not bytes. Two bytes are enough for the byte-level
                // alphabet and for "é"; a word with a three-byte character would be cut in the
                // middle.
                const std::size_t length = (static_cast<unsigned char>(mapped[at]) >= 0xC0) ? 2 : 1;
                symbols.push_back(mapped.substr(at, length));
                at += length;
            }
            // For "the" this lists the merges "t h" and "th e" and adds "th" and "the" to the
            // vocabulary. The order of the list matters, since BPE ranks merges by position.
            std::string left = symbols[0];
            for (std::size_t i = 1; i < symbols.size(); ++i) {
                merges.push_back(left + " " + symbols[i]);
                left += symbols[i];
                // Forms can share a beginning: " t" opens both " the" and " team". The check keeps
                // the id given first.
                if (!vocab.contains(left)) vocab[left] = id++;
            }
        }
    }
    return {{"model", {{"vocab", vocab}, {"merges", merges}}}};
}
#pragma GCC diagnostic pop

void BM_NeuTtsEncodeOneMegabyte(benchmark::State& state) {
    harness::TempFolder folder;
    // The stream is a temporary, closed at the end of this statement, so the file is complete
    // before the tokenizer opens it.
    std::ofstream(folder.path() / "tokenizer.json") << tokenTtsTokenizer(true).dump();
    const vocalith::NeuTtsBpeTokenizer tokenizer(folder.path() / "tokenizer.json");
    const std::string text = tokenTtsText(1 << 20);
    std::size_t ids = 0;
    for (auto _ : state) {
        ids = tokenizer.encode(text).size();
        benchmark::DoNotOptimize(ids);
    }
    state.counters["tokens_per_second"] =
        benchmark::Counter(static_cast<double>(ids), benchmark::Counter::kIsIterationInvariantRate);
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_NeuTtsEncodeOneMegabyte)->Unit(benchmark::kMillisecond);

void BM_ChatterboxEncodeOneMegabyte(benchmark::State& state) {
    harness::TempFolder folder;
    // The plain form, with characters as they stand instead of the byte-level alphabet.
    std::ofstream(folder.path() / "tokenizer.json") << tokenTtsTokenizer(false).dump();
    const vocalith::ChatterboxTokenizer tokenizer(folder.path() / "tokenizer.json");
    const std::string text = tokenTtsText(1 << 20);
    std::size_t ids = 0;
    for (auto _ : state) {
        ids = tokenizer.encode(text, "en").size();
        benchmark::DoNotOptimize(ids);
    }
    state.counters["tokens_per_second"] =
        benchmark::Counter(static_cast<double>(ids), benchmark::Counter::kIsIterationInvariantRate);
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_ChatterboxEncodeOneMegabyte)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
