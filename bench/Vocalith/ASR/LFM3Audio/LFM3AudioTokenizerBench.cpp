// The audio language model's tokenizer encoding prose (with its piece cache warm, and fresh) and
// one long piece of letters, whose merging should grow near-linearly with its length. The
// tokenizer file is made here: the byte alphabet and 1,000 merges learned from the prose. No peer
// tokenizes the same way, so these are plain figures. Release build, one core of a shared 8-core
// 2.1 GHz machine (medians of 3): prose 20-21 MB/s with the piece cache warm, 15-21 MB/s fresh; one
// piece of 10,000 / 30,000 / 60,000 / 100,000 / 200,000 letters in 0.73 / 2.4 / 5.1 / 9.0 / 20 ms.
#include "Vocalith/ASR/LFM3Audio/LFM3AudioTokenizer.hpp"
#include "tools/harness/TempFolder.hpp"

#include <benchmark/benchmark.h>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <random>

namespace {

using namespace vocalith;
using nlohmann::json;

// Both the merges and the prose to encode come from this text, so the encoder meets words whose
// merges the tokenizer file holds.
constexpr const char* benchParagraph =
    "The meeting opened with a short review of last quarter's numbers, which came in slightly above "
    "the forecast. Marketing asked whether the new onboarding flow could ship before the conference in "
    "October; engineering said the release candidate would be ready by the twelfth, pending two fixes. "
    "Someone raised the question of pricing for the education tier, and the group agreed to revisit it "
    "next week with data from the pilot schools. Action items: Dana drafts the launch note, Lee checks "
    "the translation strings, and everyone reviews the roadmap document before Thursday.\n";

// Appends whole paragraphs, so the result reaches at least the bytes asked for and usually passes
// them; throughput is therefore counted from the text's own size. Zero gives an empty string.
std::string benchProse(std::size_t bytes) {
    std::string text;
    while (text.size() < bytes) text += benchParagraph;
    return text;
}

// The byte-level character of each byte, as the tokenizer maps it.
std::string benchByteChar(int b) {
    // Bytes in these ranges stand for the code point of the same value; the others take code
    // points from 256 up, in byte order.
    const bool printable = (b >= 33 && b <= 126) || (b >= 161 && b <= 172) || (b >= 174 && b <= 255);
    // Counts the unprintable bytes below b. For the space, byte 32, all 32 bytes before it are
    // unprintable, so it becomes 256 + 32 = 288, written as the UTF-8 bytes C4 A0.
    int extra = 256;
    for (int k = 0; k < b; ++k)
        if (!((k >= 33 && k <= 126) || (k >= 161 && k <= 172) || (k >= 174 && k <= 255))) ++extra;
    const char32_t c = printable ? static_cast<char32_t>(b) : static_cast<char32_t>(extra);
    std::string out;
    // Two UTF-8 bytes are enough for the rest: 68 bytes are remapped, so the highest code point is
    // 323, far below the two-byte limit of 2,047.
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
    return out;
}

// A tokenizer file: every byte character, and `merges` merges learned greedily from the prose's
// words (the most frequent adjacent pair each time).
std::filesystem::path benchTokenizer(const harness::TempFolder& folder, int merges) {
    json vocab = json::object();
    int id = 0;
    std::vector<std::string> byteChars;
    // Ids 0 to 255 equal the byte values, and byteChars can be indexed by byte.
    for (int b = 0; b < 256; ++b) {
        byteChars.push_back(benchByteChar(b));
        vocab[byteChars.back()] = id++;
    }
    std::map<std::vector<std::string>, int> words;
    std::string word;
    for (const char c : std::string(benchParagraph) + " ") {
        // A word is counted only on reaching a separator; the appended space ensures that the last
        // one is.
        if (c == ' ' || c == '\n') {
            if (!word.empty()) {
                // Every word gets a leading space symbol, even the paragraph's first, so merges
                // are learned for words as they stand after a space.
                std::vector<std::string> symbols{byteChars[' ']};
                for (const char w : word) symbols.push_back(byteChars[static_cast<unsigned char>(w)]);
                ++words[symbols];
            }
            word.clear();
        } else {
            word += c;
        }
    }
    json mergeList = json::array();
    for (int m = 0; m < merges; ++m) {
        // Pairs are recounted from scratch each round, each weighted by how often its word occurs.
        std::map<std::pair<std::string, std::string>, int> counts;
        for (const auto& [symbols, count] : words)
            for (std::size_t i = 0; i + 1 < symbols.size(); ++i) counts[{symbols[i], symbols[i + 1]}] += count;
        // No pairs remain once every word is a single symbol, so the merges asked for are an upper
        // limit. Each round shortens at least one distinct word, so a short text runs out early.
        if (counts.empty()) break;
        // Ties go to the first pair in the map's order, which makes the file the same on every
        // run.
        const auto best = std::max_element(counts.begin(), counts.end(),
                                           [](const auto& a, const auto& b) { return a.second < b.second; });
        const auto [left, right] = best->first;
        mergeList.push_back(json::array({left, right}));
        // A string reached through two different pairs keeps the later id, so ids stay unique but
        // can have gaps.
        vocab[left + right] = id++;
        std::map<std::vector<std::string>, int> next;
        for (const auto& [symbols, count] : words) {
            std::vector<std::string> merged;
            for (std::size_t i = 0; i < symbols.size();) {
                // Replaces pairs from left to right without overlap: a, a, a with the pair (a, a)
                // becomes aa, a.
                if (i + 1 < symbols.size() && symbols[i] == left && symbols[i + 1] == right) {
                    merged.push_back(left + right);
                    i += 2;
                } else {
                    merged.push_back(symbols[i++]);
                }
            }
            next[merged] += count;
        }
        // Map keys cannot be edited in place, so each round builds a new map.
        words = std::move(next);
    }
    // The special tokens take the two ids after the last one given to a merge.
    json added = json::array({{{"id", id}, {"content", "<|im_start|>"}, {"special", true}},
                              {{"id", id + 1}, {"content", "<|im_end|>"}, {"special", true}}});
    const json document = {{"model", {{"vocab", vocab}, {"merges", mergeList}}}, {"added_tokens", added}};
    return folder.write("tokenizer.json", document.dump());
}

// The folder must be declared before the file, whose initialiser writes into it.
struct BenchFixture {
    harness::TempFolder folder{"lfm3-bench"};
    std::filesystem::path file = benchTokenizer(folder, 1000);
};

// Built on first use and then shared, so the merges are learned once per process.
BenchFixture& benchFixture() {
    static BenchFixture fixture;
    return fixture;
}

void BM_EncodeProseWarm(benchmark::State& state) {
    LFM3AudioTokenizer tokenizer(benchFixture().file);
    const std::string text = benchProse(static_cast<std::size_t>(state.range(0)));
    // This untimed pass fills the piece cache, and the same tokenizer serves every timed
    // iteration.
    tokenizer.encode(text);
    std::size_t ids = 0;
    for (auto _ : state) ids = tokenizer.encode(text).size();
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
    state.counters["ids"] = static_cast<double>(ids);
}
BENCHMARK(BM_EncodeProseWarm)->Arg(4'000)->Arg(64'000)->Unit(benchmark::kMicrosecond);

void BM_EncodeProseCold(benchmark::State& state) {
    const std::string text = benchProse(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        state.PauseTiming();
        // A new tokenizer each iteration starts with no pieces cached from the last; loading its
        // file is left out of the time.
        auto tokenizer = std::make_unique<LFM3AudioTokenizer>(benchFixture().file);
        state.ResumeTiming();
        benchmark::DoNotOptimize(tokenizer->encode(text));
        // Destroying the tokenizer here, with the clock stopped, keeps its teardown out of the
        // figure; left to the end of the scope it would be timed.
        state.PauseTiming();
        tokenizer.reset();
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_EncodeProseCold)->Arg(4'000)->Arg(64'000)->Unit(benchmark::kMicrosecond);

// One piece of letters (random, drawn by the prose's letter frequencies), never cached.
void BM_EncodeOneLongPiece(benchmark::State& state) {
    const auto length = static_cast<std::size_t>(state.range(0));
    // Repeated letters are kept, so a uniform draw from this string follows the prose's
    // frequencies.
    std::string letters;
    for (const char c : std::string(benchParagraph))
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) letters += c;
    // The fixed seed repeats the same sequence for every length, so a shorter piece is a prefix of
    // a longer one.
    std::mt19937 random(93);
    std::string piece;
    for (std::size_t i = 0; i < length; ++i) piece += letters[random() % letters.size()];
    for (auto _ : state) {
        state.PauseTiming();
        auto tokenizer = std::make_unique<LFM3AudioTokenizer>(benchFixture().file);
        state.ResumeTiming();
        benchmark::DoNotOptimize(tokenizer->encode(piece));
        state.PauseTiming();
        tokenizer.reset();
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * piece.size()));
    // Gives the letter count as N, against which Complexity() fits the growth of the times.
    state.SetComplexityN(static_cast<std::int64_t>(length));
}
BENCHMARK(BM_EncodeOneLongPiece)
    ->Arg(10'000)
    ->Arg(30'000)
    ->Arg(60'000)
    ->Arg(100'000)
    ->Arg(200'000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity();

}  // namespace

BENCHMARK_MAIN();
