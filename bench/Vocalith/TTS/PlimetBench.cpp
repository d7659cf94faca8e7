// The Plimet text front end: normalisation of ordinary sentences, then hostile user text up to
// 1 MB (a list of years, one endless word, a run of stars), each family sized in bytes, whose cost
// must grow linearly with its size (see the big-O line of each family).
#include "Vocalith/TTS/PocketTTS/Plimet/PlimetTextNormalizer.hpp"

#include <benchmark/benchmark.h>
#include <string>
#include <vector>

namespace {

using vocalith::PlimetTextNormalizer::normalize;

// A few hundred sentences of the kinds people type: money, dates, phone numbers, addresses,
// abbreviations, ratings, temperatures, emoji and plain prose.
const std::vector<std::string>& plimetSentences() {
  static const std::vector<std::string> list = [] {
    const std::vector<std::string> templates{
        "The budget rose to $2.5bn in {Y}, up from \u00A3{N}m the year before.",
        "Call 555 {N} 4567 or write to sales.team+{N}@example.co.uk before Jan. {D}.",
        "Lt. Col. Smith said \u201CWe\u2019ll be there at 10:30\u201D \u2014 and he was.",
        "Rated \u2605\u2605\u2605\u2606\u2606 by {N} readers; see https://www.example.com/reviews for more.",
        "It was 25\u00B0C on {Y}-05-{D}, so we walked {N} km (about {N} mi) to the lake.",
        "Sooooo good \U0001F600\U0001F600 \u2014 yes/no? Card ending in -4242 was charged \u20AC{N}.99.",
        "Between {Y}-{Z} the population grew from {N},000 to {N},345,678 people.",
        "Meet me at the caf\u00E9 on Mt. Pleasant Ave. at {D}:15; bring x\u00B2 notes.",
        "Nothing special here, just an ordinary sentence with a few plain words in it.",
        "The ratio was {N}:{D}, with \u03B1 = 0.{N} and \u00B1{D} percent error.",
    };
    std::vector<std::string> built;
    for (int k = 0; k < 300; ++k) {
      std::string s = templates[static_cast<size_t>(k) % templates.size()];
      auto put = [&](std::string_view key, const std::string& value) {
        for (size_t at = s.find(key); at != std::string::npos; at = s.find(key, at + value.size()))
          s.replace(at, key.size(), value);
      };
      put("{Y}", std::to_string(1950 + k % 70));
      put("{Z}", std::to_string(1950 + k % 70 + 5));
      put("{N}", std::to_string(100 + (k * 37) % 900));
      put("{D}", std::to_string(1 + k % 28));
      built.push_back(s);
    }
    return built;
  }();
  return list;
}

void BM_PlimetNormalizeSentence(benchmark::State& state) {
  size_t k = 0;
  int64_t bytes = 0;
  for (auto _ : state) {
    const std::string& sentence = plimetSentences()[k++ % plimetSentences().size()];
    benchmark::DoNotOptimize(normalize(sentence));
    bytes += static_cast<int64_t>(sentence.size());
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(bytes);
}
BENCHMARK(BM_PlimetNormalizeSentence)->Unit(benchmark::kMicrosecond);

std::string plimetRepeated(std::string_view piece, size_t count, std::string_view separator) {
  std::string text;
  text.reserve(count * (piece.size() + separator.size()));
  for (size_t k = 0; k < count; ++k) {
    if (k > 0) text += separator;
    text += piece;
  }
  return text;
}

void plimetRunHostile(benchmark::State& state, const std::string& text) {
  for (auto _ : state) benchmark::DoNotOptimize(normalize(text));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
  state.SetComplexityN(state.range(0));
}

// Years in a row, five bytes each: a rejected run of digit groups at every start.
void BM_PlimetHostileYears(benchmark::State& state) {
  plimetRunHostile(state, plimetRepeated("1999 2001", static_cast<size_t>(state.range(0)) / 10, " "));
}
BENCHMARK(BM_PlimetHostileYears)
    ->RangeMultiplier(2)
    ->Range(128 << 10, 1 << 20)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);

// GCC 12 takes the copies inside a string's insert() for ones that may overlap, of sizes no string
// has: a false alarm.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
// One word of the given bytes: a drawn-out vowel, then a word of dots, pluses and at signs.
void BM_PlimetHostileDrawnOutWord(benchmark::State& state) {
  plimetRunHostile(state, "s" + std::string(static_cast<size_t>(state.range(0)), 'o'));
}
#pragma GCC diagnostic pop
BENCHMARK(BM_PlimetHostileDrawnOutWord)
    ->RangeMultiplier(2)
    ->Range(128 << 10, 1 << 20)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);

void BM_PlimetHostileSymbolWord(benchmark::State& state) {
  plimetRunHostile(state, plimetRepeated("a.b+c@d", static_cast<size_t>(state.range(0)) / 8, "/"));
}
BENCHMARK(BM_PlimetHostileSymbolWord)
    ->RangeMultiplier(2)
    ->Range(128 << 10, 1 << 20)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);

// Stars of three bytes each.
void BM_PlimetHostileStars(benchmark::State& state) {
  plimetRunHostile(state, plimetRepeated("\u2605", static_cast<size_t>(state.range(0)) / 3, ""));
}
BENCHMARK(BM_PlimetHostileStars)
    ->RangeMultiplier(2)
    ->Range(128 << 10, 1 << 20)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);

}  // namespace

BENCHMARK_MAIN();
