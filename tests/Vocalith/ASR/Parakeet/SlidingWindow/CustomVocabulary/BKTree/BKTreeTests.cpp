/*
 * Checks a vocabulary search by edit distance, first on hand-written cases and then against brute
 * force. `terms` turns plain strings into the tree's input, and `found` flattens results into a
 * multiset, so those comparisons ignore order but still count repeats. The two generated tests
 * measure the query against every term with `levenshteinDistance`, keep what lies within the
 * tolerance and require the tree to give the same. Their generators have fixed seeds, so a failure
 * comes back on the next run.
 */
#include "Vocalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/BKTree/BKTree.hpp"
#include "platform/unicode/UnicodeText.hpp"
#include "Vocalith/Shared/StringUtils.hpp"

#include <algorithm>
#include <gtest/gtest.h>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

namespace {

using namespace vocalith;

using Found = std::multiset<std::tuple<std::string, std::string, int>>;  // term text, stored text, distance

std::vector<CustomVocabularyTerm> terms(const std::vector<std::string>& texts) {
    std::vector<CustomVocabularyTerm> out;
    for (const auto& text : texts) out.emplace_back(text);
    return out;
}

// A multiset rather than a set: a term listed twice must be found twice, and a set would hide the
// loss of one.
Found found(const std::vector<BKTree::SearchResult>& results) {
    Found out;
    for (const auto& r : results) out.insert({r.term.text, r.normalizedText, r.distance});
    return out;
}

TEST(BKTreeTest, SearchFindsTheTermsWithinTheTolerance) {
    const std::vector<std::string> vocabulary{"Marseille", "Kubernetes", "Nairobi",  "Zurich", "Zürich",
                                              "MARSEILLE", "Marsala",    "New York", "café"};
    struct Case {
        const char* name;
        std::vector<std::string> terms;
        std::string query;
        int maxDistance;
        Found expected;
    };
    // The distance 3 for "marsala" comes from "marsaille": drop the i, keep one l, turn the second
    // l into a, drop the e. In UTF-8 the ü takes two bytes, so a distance counted in bytes would
    // put "zürich" at 2 from "zurich" and the tolerance of 1 would miss it.
    const Case cases[] = {
        {"no terms", {}, "marseille", 3, {}},
        {"exact, tolerance 0", vocabulary, "nairobi", 0, {{"Nairobi", "nairobi", 0}}},
        {"case differs only", vocabulary, "NAIROBI", 0, {{"Nairobi", "nairobi", 0}}},
        {"equal lower-cased texts both found",
         vocabulary,
         "Marseille",
         0,
         {{"Marseille", "marseille", 0}, {"MARSEILLE", "marseille", 0}}},
        {"one edit", vocabulary, "marsaille", 1, {{"Marseille", "marseille", 1}, {"MARSEILLE", "marseille", 1}}},
        {"wider",
         vocabulary,
         "marsaille",
         3,
         {{"Marseille", "marseille", 1}, {"MARSEILLE", "marseille", 1}, {"Marsala", "marsala", 3}}},
        {"characters, not bytes", vocabulary, "zurich", 1, {{"Zurich", "zurich", 0}, {"Zürich", "zürich", 1}}},
        {"a decomposed accent is one character", vocabulary, "cafe\u0301", 0, {{"café", "café", 0}}},
        {"phrases", vocabulary, "new yolk", 1, {{"New York", "new york", 1}}},
        {"negative tolerance", vocabulary, "marseille", -1, {}},
        {"nothing near", vocabulary, "xylophone", 2, {}},
    };
    for (const auto& c : cases) {
        const BKTree tree(terms(c.terms));
        EXPECT_EQ(found(tree.search(c.query, c.maxDistance)), c.expected) << c.name;
        EXPECT_EQ(tree.isEmpty(), c.terms.empty()) << c.name;
        // Terms whose lower-cased texts are equal still count one by one, so "Marseille" and
        // "MARSEILLE" add two.
        EXPECT_EQ(tree.count(), c.terms.size()) << c.name;
    }
}

// The tree must find exactly what comparing the query with every term finds, whatever the order
// the terms came in and however many repeat.
TEST(BKTreeTest, SearchEqualsComparingWithEveryTerm) {
    std::vector<std::string> words;
    const std::string letters = "abcde";
    // A linear congruential generator on unsigned arithmetic, where overflow wraps by definition.
    // The draws use the bits from 16 up, because the low bits of such a generator repeat after
    // short periods.
    unsigned state = 7;
    for (int i = 0; i < 300; ++i) {
        std::string word;
        state = state * 1103515245u + 12345u;
        // Lengths run from 1 to 7 over five letters, so short words are likely to repeat and the
        // tree gets equal terms as well as near ones.
        const int length = 1 + static_cast<int>((state >> 16) % 7);
        for (int k = 0; k < length; ++k) {
            state = state * 1103515245u + 12345u;
            word += letters[(state >> 16) % letters.size()];
        }
        words.push_back(word);
    }
    const BKTree tree(terms(words));
    EXPECT_EQ(tree.count(), words.size());
    for (const std::string query : {"abc", "", "eeeeeee", "abcdeab", "d"}) {
        for (int tolerance = -1; tolerance <= 4; ++tolerance) {
            Found expected;
            for (const auto& w : words) {
                // The words are lower case already, so the raw word serves as both the term text
                // and the stored text in the expected tuple. At tolerance -1 nothing is expected,
                // since no distance is below 0.
                const int d = StringUtils::levenshteinDistance(query, w);
                if (d <= tolerance) expected.insert({w, w, d});
            }
            EXPECT_EQ(found(tree.search(query, tolerance)), expected) << query << " within " << tolerance;
        }
    }
}

// The search filters by length and by the characters the texts hold before it measures: on random
// vocabularies of letters, capitals, accented letters (composed and decomposed), CR LF and spaces,
// it must give, term for term and in the terms' order, what measuring every term gives, and the
// same terms as the tree's walk.
TEST(BKTreeTest, FilteredSearchEqualsAPlainScanOnRandomVocabularies) {
    const std::vector<std::string> pieces{"a",      "b",       "c",    "e",  "n",      "A",      "E",         " ",
                                          "\u00e9", "e\u0301", "\r\n", "\r", "\u00df", "\u4e2d", "\U0001F600"};
    std::mt19937 random(5);
    // Captures the generator by reference, so each call moves the one sequence on. Reordering the
    // calls changes every later text. The length counts pieces and may be 0, so empty terms occur
    // too.
    const auto text = [&](int longest) {
        std::string out;
        const int length = std::uniform_int_distribution<int>(0, longest)(random);
        for (int k = 0; k < length; ++k) out += pieces[random() % pieces.size()];
        return out;
    };
    for (int round = 0; round < 12; ++round) {
        std::vector<std::string> words;
        // Odd rounds take at most 4 pieces and even rounds at most 9, which gives crowded
        // vocabularies of short texts as well as spread-out ones.
        for (int i = 0; i < 150; ++i) words.push_back(text(round % 2 ? 4 : 9));
        const std::vector<CustomVocabularyTerm> vocabulary = terms(words);
        const BKTree tree(vocabulary);
        for (int q = 0; q < 12; ++q) {
            // Query 0 is empty, queries 3, 6 and 9 repeat a term of the vocabulary so that a
            // distance of 0 is sure to occur, and the others are fresh random texts.
            const std::string query = q == 0 ? std::string() : q % 3 ? text(9) : words[random() % words.size()];
            // `levenshteinDistance` is handed lower-cased text on both sides here, because the
            // search is expected to ignore case.
            const std::string lowered = platform::unicode::lowercased(query);
            for (int tolerance = -1; tolerance <= 4; ++tolerance) {
                std::vector<std::tuple<std::string, std::string, int>> expected;
                for (const auto& term : vocabulary) {
                    const int d = StringUtils::levenshteinDistance(lowered, term.textLowercased);
                    if (d <= tolerance) expected.emplace_back(term.text, term.textLowercased, d);
                }
                // A vector this time, so that the order of the results is compared as well. The
                // walk by `searchTree` below is compared as a multiset, which leaves its order
                // open.
                std::vector<std::tuple<std::string, std::string, int>> got;
                for (const auto& r : tree.search(query, tolerance))
                    got.emplace_back(r.term.text, r.normalizedText, r.distance);
                ASSERT_EQ(got, expected) << round << " " << query << " within " << tolerance;
                EXPECT_EQ(found(tree.searchTree(query, tolerance)), Found(expected.begin(), expected.end()));
            }
        }
    }
}

// Equal terms are at distance 0 from each other, the case in which a tree could grow one level per
// term. The copy is asked for "acne", one substitution from "acme", so it must hold all 1000 terms
// and still measure them.
TEST(BKTreeTest, ManyEqualTermsNeitherRecurseNorLoseAny) {
    const BKTree tree(terms(std::vector<std::string>(1000, "Acme")));
    EXPECT_EQ(tree.search("acme", 0).size(), 1000u);
    EXPECT_EQ(tree.count(), 1000u);
    const BKTree copy = tree;
    EXPECT_EQ(copy.search("acne", 1).size(), 1000u);
}

}  // namespace
