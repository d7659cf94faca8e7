#pragma once
// The word-level stage of the Plimet normaliser: numbers and money, digit groups, addresses,
// abbreviations, drawn-out words, slashes, "+" and "@". Every rule gives spoken text or nothing,
// and the first rule in a fixed order that gives text wins.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vocalith {

namespace PlimetTextRewriter {

// Views into the text being rewritten, which outlives them.
using Words = std::vector<std::u32string_view>;

// Text spoken for a run of words and how many words it took.
struct Consumed {
  std::u32string text;
  size_t words = 0;
};

// The body is a view into the word it was split from.
struct SuffixSplit {
  std::u32string_view body;
  std::u32string suffix;
};

// "!", "?", ".", ":", ",", ";" and U+2026.
bool isPunctuation(char32_t scalar);
extern const std::string_view digitNames[10];
SuffixSplit splitSuffix(std::u32string_view word);
std::optional<std::u32string> suffix(std::u32string_view slice);
std::u32string spell(std::u32string_view scalars);

// The driver: splits on U+0020 and rewrites word by word.
std::string rewriteText(std::u32string_view scalars);

// Number rules.
struct NumberText {
  std::u32string text;
  std::u32string punctuation;
};
std::optional<NumberText> numberWords(std::u32string_view word);
std::optional<std::u32string> range(std::u32string_view body);
std::optional<std::u32string> numbers(std::u32string_view word);
std::optional<std::u32string> currency(std::u32string_view word);
std::optional<Consumed> scaled(const Words& words, size_t i);
std::optional<Consumed> endingIn(const std::optional<std::u32string>& previous, const Words& words, size_t i);
bool lexicographicallyLess(std::u32string_view a, std::u32string_view b);

// A run of digit groups starting at a position. A rejected run is remembered, so a walk over every
// start of one long run (a list of years) reads each word once.
class DigitRunScanner {
 public:
  std::optional<Consumed> digitRun(const Words& words, size_t i);
  // Words examined so far over all calls: the work a walk over a text costs.
  size_t wordsRead() const { return wordsRead_; }

 private:
  size_t rejectedFrom_ = 0;
  size_t rejectedEnd_ = 0;
  size_t wordsRead_ = 0;
};
// The plain scan without memory: the reference the scanner must agree with.
std::optional<Consumed> digitRun(const Words& words, size_t i);

// Address, date and symbol rules.
std::optional<std::u32string> dashedDigits(std::u32string_view word);
std::optional<std::u32string> emails(std::u32string_view word);
std::optional<std::u32string> urls(std::u32string_view word);
std::optional<std::u32string> abbreviations(std::u32string_view word);
std::optional<std::u32string> elongations(std::u32string_view word);
std::u32string spellSymbols(std::u32string_view word);

}  // namespace PlimetTextRewriter

}  // namespace vocalith
