/*
 * Decides whether a word in an English text is a noun, a verb or something else by looking only at
 * its neighbours. setString cuts the text into lower-cased words with their byte ranges; tagAt
 * finds the word covering a byte position and checks the words on either side against fixed word
 * lists. The tagged word itself plays no part in the answer. setString replaces the stored words,
 * so positions given to tagAt refer to the latest text.
 */
#include "platform/nl/NLTagger.hpp"

#include <algorithm>
#include <unordered_set>

namespace platform {
namespace {

using WordSet = std::unordered_set<std::string_view>;

// Built on first use and then shared. Entries must be lower case, because they are compared with
// Word::lower. The views point at string literals, so they stay valid for the whole run.
const WordSet& determiners() {
    static const WordSet words = {
        "a",       "an",     "the",     "this",  "that", "these", "those",   "each", "every", "some",  "any",  "no",
        "another", "either", "neither", "which", "what", "whose", "several", "many", "few",   "all",   "both", "much",
        "more",    "most",   "such",    "my",    "your", "his",   "her",     "its",  "our",   "their",
    };
    return words;
}

const WordSet& numbers() {
    static const WordSet words = {
        "one",     "two",    "three",  "four",   "five",   "six",   "seven", "eight",   "nine",
        "ten",     "eleven", "twelve", "twenty", "thirty", "forty", "fifty", "hundred", "thousand",
        "million", "first",  "second", "third",  "fourth", "fifth", "last",  "next",
    };
    return words;
}

const WordSet& adjectives() {
    static const WordSet words = {
        "long",   "short",  "new",   "old",   "good",    "bad",       "great",   "small",  "big",
        "large",  "little", "whole", "same",  "other",   "different", "certain", "brief",  "full",
        "entire", "early",  "late",  "final", "initial", "previous",  "single",  "double", "trial",
        "grace",  "quiet",  "busy",  "em",    "en",      "forward",   "back",    "secret", "main",
    };
    return words;
}

const WordSet& modals() {
    static const WordSet words = {"can", "could", "may", "might", "must", "shall", "should", "will", "would"};
    return words;
}

const WordSet& subjectPronouns() {
    static const WordSet words = {"i", "you", "he", "she", "it", "we", "they"};
    return words;
}

bool isWordByte(unsigned char ch) {
    // Bytes of non-ASCII characters count as letters.
    return ch >= 0x80 || (ch >= '0' && ch <= '9') || (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || ch == '\'';
}

// The empty check matters because all_of is true for an empty range. "42" passes, "3rd" does not.
bool isNumber(std::string_view word) {
    return numbers().contains(word) ||
           (!word.empty() && std::all_of(word.begin(), word.end(), [](char ch) { return ch >= '0' && ch <= '9'; }));
}

// The size test asks for at least one byte before the suffix: "dog's" passes, a bare "'s" does
// not.
bool isPossessive(std::string_view word) { return word.size() > 2 && word.ends_with("'s"); }

}  // namespace

std::unique_ptr<NLTagger> makeNLTagger(const std::vector<std::string>&) { return std::make_unique<RuleTagger>(); }

void RuleTagger::setString(std::string text) {
    text_ = std::move(text);
    words_.clear();
    std::size_t i = 0;
    while (i < text_.size()) {
        if (!isWordByte(static_cast<unsigned char>(text_[i]))) {
            ++i;
            continue;
        }
        const std::size_t begin = i;
        while (i < text_.size() && isWordByte(static_cast<unsigned char>(text_[i]))) ++i;
        std::string lower = text_.substr(begin, i - begin);
        for (char& ch : lower) {
            if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
        }
        words_.push_back({begin, i, std::move(lower)});
    }
}

std::optional<std::string> RuleTagger::tagAt(std::size_t position, NLTokenUnit unit, std::string_view scheme) const {
    if (unit != NLTokenUnit::word || scheme != NLTagSchemeLexicalClass) return std::nullopt;
    // The stored ranges are half-open and do not overlap, so at most one word matches. A position
    // in a gap or past the end finds none.
    const auto it = std::find_if(words_.begin(), words_.end(),
                                 [&](const Word& word) { return position >= word.begin && position < word.end; });
    if (it == words_.end()) return std::nullopt;
    // An empty view stands for a missing neighbour. Punctuation was dropped by setString, so the
    // neighbour may belong to the previous or next sentence.
    const std::string_view before = it == words_.begin() ? std::string_view() : std::string_view(std::prev(it)->lower);
    const std::string_view after =
        std::next(it) == words_.end() ? std::string_view() : std::string_view(std::next(it)->lower);
    if (!before.empty() &&
        (determiners().contains(before) || isPossessive(before) || isNumber(before) || adjectives().contains(before))) {
        return std::string(NLTagNoun);
    }
    // Tested ahead of the verb rule, so it wins when both apply: in "to run of", "run" is a noun,
    // while in "to run fast" it is a verb.
    if (after == "of") return std::string(NLTagNoun);
    if (before == "to" || modals().contains(before) || subjectPronouns().contains(before)) {
        return std::string(NLTagVerb);
    }
    return std::string(NLTagOtherWord);
}

}  // namespace platform
