/*
 * Answers yes-or-no questions about a word near a span, by looking it up in short fixed lists.
 * Most questions are a single list lookup; the idiom test compares a run of words, and the
 * count-word test combines lists, a spelling rule for plurals and the unit table of the measure
 * class. The functions keep no state and can be called in any order. They compare exactly, so the
 * caller must lower-case the words first.
 */
#include "sidecar/native/text_processing/src/itn/en/sentence_context.hpp"

#include "sidecar/native/text_processing/src/itn/en/measure.hpp"

#include <algorithm>
#include <array>

namespace textnorm::itn::en::sentence_context {
namespace {

// A linear scan with exact comparison, which needs no set-up for lists this short. Taking N from
// the array lets one function serve lists of different lengths.
template <std::size_t N>
bool inList(const std::array<std::string_view, N>& list, std::string_view word) {
    for (const auto entry : list)
        if (entry == word) return true;
    return false;
}

constexpr std::array<std::string_view, 9> kBeforePronounOne{"no",  "any",  "every", "some", "each",
                                                            "the", "this", "that",  "which"};
constexpr std::array<std::string_view, 2> kAfterPronounOne{"of", "another"};
// Words after which a lone "one" that ends its noun phrase stands for a noun said before.
constexpr std::array<std::string_view, 40> kModifiersBeforeOne{
    "second", "third", "fourth", "fifth",   "last",  "next",   "other", "same", "only",  "right",
    "wrong",  "new",   "old",    "big",     "small", "little", "large", "good", "bad",   "better",
    "best",   "worse", "worst",  "latest",  "final", "main",   "first", "red",  "blue",  "green",
    "black",  "white", "yellow", "current", "whole", "real",   "easy",  "hard", "older", "newer"};
// Words that follow a noun phrase but never are the noun a count goes with.
constexpr std::array<std::string_view, 46> kFunctionWords{
    "is",   "was",   "are",  "were",   "will", "would", "can",  "could", "should", "might", "must",
    "has",  "had",   "have", "does",   "did",  "do",    "that", "which", "who",    "and",   "or",
    "but",  "in",    "on",   "at",     "for",  "with",  "from", "to",    "by",     "then",  "too",
    "here", "there", "now",  "please", "i",    "you",   "he",   "she",   "it",     "we",    "they"};
// What follows "one" in sayings that count nothing: "a one time cost", "one step at a time".
const std::array<std::vector<std::string_view>, 6> kIdiomsWithOne{{
    {"time"},
    {"more"},
    {"step", "at", "a", "time"},
    {"by", "one"},
    {"on", "one"},
    {"way", "or", "another"},
}};
// Words before a price.
constexpr std::array<std::string_view, 8> kPriceWords{"costs", "cost",   "paid",   "pay",
                                                      "pays",  "priced", "charge", "charged"};
// Words before a clock time said with "oh".
constexpr std::array<std::string_view, 12> kTimeCues{"at",     "by",   "until", "till",  "before", "after",
                                                     "around", "from", "since", "about", "past",   "to"};
constexpr std::array<std::string_view, 10> kSymbolWords{"plus", "minus",   "hash", "dash",   "slash",
                                                        "star", "percent", "pipe", "equals", "dot"};
constexpr std::array<std::string_view, 9> kCurrencies{"dollar", "dollars", "cent",   "cents", "euro",
                                                      "euros",  "pound",   "pounds", "bucks"};
constexpr std::array<std::string_view, 4> kIrregularPlurals{"people", "men", "women", "children"};
// Each of these would pass the length and ending tests of looksPlural, so a new exception to that
// rule belongs here.
constexpr std::array<std::string_view, 22> kNotPlural{
    "always", "sometimes", "perhaps", "afterwards", "towards", "besides", "whereas", "thanks",
    "yours",  "ours",      "theirs",  "hers",       "this",    "does",    "goes",    "works",
    "sounds", "suits",     "seems",   "looks",      "fits",    "means"};

// A digit, capital, hyphen, apostrophe or non-ASCII byte makes the word fail, and so does an empty
// word.
bool isAsciiWord(std::string_view word) {
    for (const char c : word)
        if (c < 'a' || c > 'z') return false;
    return !word.empty();
}

// Judges by spelling alone: "cars" passes, "gas" is too short, and "glass" and "status" fail on
// their endings. A singular such as "lens" passes too.
bool looksPlural(std::string_view word) {
    if (word.size() < 4 || !isAsciiWord(word) || !word.ends_with('s')) return false;
    if (word.ends_with("ss") || word.ends_with("us")) return false;
    return !inList(kNotPlural, word);
}

}  // namespace

bool isPronounOneBefore(std::string_view lowerWord) { return inList(kBeforePronounOne, lowerWord); }

bool isPronounOneAfter(std::string_view lowerWord) { return inList(kAfterPronounOne, lowerWord); }

bool isModifierBeforeOne(std::string_view lowerWord) { return inList(kModifiersBeforeOne, lowerWord); }

bool isFunctionWord(std::string_view lowerWord) { return inList(kFunctionWords, lowerWord); }

// The idiom has to match from the first word after "one", but more words may follow it: "step at a
// time please" matches, "step at" does not.
bool isIdiomWithOne(const std::vector<std::string_view>& lowerWordsAfter) {
    for (const auto& idiom : kIdiomsWithOne) {
        // std::equal below reads as many words as the idiom has, so a shorter list of following
        // words must be skipped first.
        if (idiom.size() > lowerWordsAfter.size()) continue;
        if (std::equal(idiom.begin(), idiom.end(), lowerWordsAfter.begin())) return true;
    }
    return false;
}

bool isPriceWord(std::string_view lowerWord) { return inList(kPriceWords, lowerWord); }

bool isCurrencyWord(std::string_view lowerWord) { return inList(kCurrencies, lowerWord); }

bool asksForTime(std::string_view lowerWord) { return inList(kTimeCues, lowerWord); }

bool isSymbolWord(std::string_view lowerWord) { return inList(kSymbolWords, lowerWord); }

// "from" is also a time cue, so asksForTime and this function both accept it; "between" opens a
// range without being a time cue.
bool opensRange(std::string_view lowerWord) { return lowerWord == "from" || lowerWord == "between"; }

bool isCountWord(std::string_view lowerWord) {
    // The lists come first because the plural rule misses some of their words: "cent" has no final
    // "s", and "men" is too short as well.
    if (inList(kCurrencies, lowerWord) || inList(kIrregularPlurals, lowerWord)) return true;
    if (looksPlural(lowerWord)) return true;
    // Catches units that do not look plural. Only whether a symbol exists matters here; the symbol
    // itself is dropped.
    return isAsciiWord(lowerWord) && measure::get_unit_symbol(lowerWord).has_value();
}

}  // namespace textnorm::itn::en::sentence_context
