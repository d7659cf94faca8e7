#include "sidecar/native/text_processing/src/itn/en/sentence_context.hpp"

#include "sidecar/native/text_processing/src/itn/en/measure.hpp"

#include <array>

namespace textnorm::itn::en::sentence_context {
namespace {

template <std::size_t N>
bool inList(const std::array<std::string_view, N>& list, std::string_view word) {
    for (const auto entry : list)
        if (entry == word) return true;
    return false;
}

constexpr std::array<std::string_view, 9> kBeforePronounOne{"no",  "any",  "every", "some", "each",
                                                            "the", "this", "that",  "which"};
constexpr std::array<std::string_view, 2> kAfterPronounOne{"of", "another"};
constexpr std::array<std::string_view, 10> kSymbolWords{"plus", "minus",   "hash", "dash",   "slash",
                                                        "star", "percent", "pipe", "equals", "dot"};
constexpr std::array<std::string_view, 9> kCurrencies{"dollar", "dollars", "cent",   "cents", "euro",
                                                      "euros",  "pound",   "pounds", "bucks"};
constexpr std::array<std::string_view, 4> kIrregularPlurals{"people", "men", "women", "children"};
constexpr std::array<std::string_view, 22> kNotPlural{
    "always", "sometimes", "perhaps", "afterwards", "towards", "besides", "whereas", "thanks",
    "yours",  "ours",      "theirs",  "hers",       "this",    "does",    "goes",    "works",
    "sounds", "suits",     "seems",   "looks",      "fits",    "means"};

bool isAsciiWord(std::string_view word) {
    for (const char c : word)
        if (c < 'a' || c > 'z') return false;
    return !word.empty();
}

bool looksPlural(std::string_view word) {
    if (word.size() < 4 || !isAsciiWord(word) || !word.ends_with('s')) return false;
    if (word.ends_with("ss") || word.ends_with("us")) return false;
    return !inList(kNotPlural, word);
}

}  // namespace

bool isPronounOneBefore(std::string_view lowerWord) { return inList(kBeforePronounOne, lowerWord); }

bool isPronounOneAfter(std::string_view lowerWord) { return inList(kAfterPronounOne, lowerWord); }

bool isSymbolWord(std::string_view lowerWord) { return inList(kSymbolWords, lowerWord); }

bool opensRange(std::string_view lowerWord) { return lowerWord == "from" || lowerWord == "between"; }

bool isCountWord(std::string_view lowerWord) {
    if (inList(kCurrencies, lowerWord) || inList(kIrregularPlurals, lowerWord)) return true;
    if (looksPlural(lowerWord)) return true;
    return isAsciiWord(lowerWord) && measure::get_unit_symbol(lowerWord).has_value();
}

}  // namespace textnorm::itn::en::sentence_context
