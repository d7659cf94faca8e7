/*
 * Checks the byte-to-character table of byte-level BPE and the merging done by mergeBytePairs.
 * Merging is tested on small hand-traced words, then against bpePlainLoop, a slow loop simple
 * enough to serve as the reference, and last on a word too long for that loop. Both
 * implementations get the same ranks, where a lower number merges first, and the same BpePass.
 */
#include "Vocalith/Shared/ByteLevelBpe.hpp"

#include <climits>
#include <gtest/gtest.h>
#include <map>
#include <random>
#include <string>
#include <vector>

using namespace vocalith;

namespace {

using BpeSymbols = std::vector<std::string>;

// Copies each emitted view into a string, so the result doesn't depend on how long the views stay
// valid.
BpeSymbols bpeMerged(const std::string& word, const BpeMergeRanks& ranks, BpePass pass) {
    BpeSymbols symbols;
    mergeBytePairs(word, ranks, pass, [&](std::string_view symbol) { symbols.emplace_back(symbol); });
    return symbols;
}

// The plain loop over one-byte symbols: the lowest-ranked pair, leftmost among equals; merged at
// that occurrence only, or at every non-overlapping occurrence left to right.
BpeSymbols bpePlainLoop(const std::string& word, const std::map<std::string, int>& ranks, BpePass pass) {
    BpeSymbols symbols;
    for (char c : word) symbols.emplace_back(1, c);
    while (symbols.size() >= 2) {
        int best = INT_MAX;
        std::size_t at = 0;
        // The strict < keeps the first pair found at a given rank, which is what makes the
        // leftmost win.
        for (std::size_t i = 0; i + 1 < symbols.size(); ++i)
            if (const auto it = ranks.find(symbols[i] + " " + symbols[i + 1]); it != ranks.end() && it->second < best)
                best = it->second, at = i;
        // INT_MAX stands for no ranked pair, so a pair with that rank would never merge here.
        if (best == INT_MAX) break;
        const std::string left = symbols[at], right = symbols[at + 1];
        BpeSymbols next(symbols.begin(), symbols.begin() + static_cast<std::ptrdiff_t>(at));
        // The best pair's leftmost occurrence is at `at`, so nothing before it can match. Stepping
        // over both parts keeps matches from overlapping: merging "a a" in a a a gives aa a.
        for (std::size_t i = at; i < symbols.size();) {
            const bool here = i + 1 < symbols.size() && symbols[i] == left && symbols[i + 1] == right;
            if (here && (i == at || pass == BpePass::everyOccurrence)) {
                next.push_back(left + right);
                i += 2;
            } else {
                next.push_back(symbols[i++]);
            }
        }
        symbols = std::move(next);
    }
    return symbols;
}

}  // namespace

// Bytes with a visible character keep their own code point; the other 68 are numbered from 0x100
// in byte order. So 0 gives 0x100, 32 gives 0x120, 127 follows with 0x121, and 173 is the last
// with 0x143.
TEST(ByteLevelBpeTable, IsThePublishedGpt2Table) {
    const struct {
        unsigned char byte;
        char32_t codePoint;
        const char* utf8;
    } cases[] = {
        {32, 0x120, "\xC4\xA0"}, {10, 0x10A, "\xC4\x8A"}, {173, 0x143, "\xC5\x83"}, {33, U'!', "!"},
        {0, 0x100, "\xC4\x80"},  {126, U'~', "~"},        {127, 0x121, "\xC4\xA1"}, {160, 0x142, "\xC5\x82"},
        {161, 0xA1, "\xC2\xA1"}, {172, 0xAC, "\xC2\xAC"}, {174, 0xAE, "\xC2\xAE"},  {255, 0xFF, "\xC3\xBF"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(byteLevelCodePoint(c.byte), c.codePoint) << int(c.byte);
        EXPECT_EQ(byteLevelCharacters()[c.byte], c.utf8) << int(c.byte);
    }
    // A bijection onto 256 code points below U+0144.
    for (unsigned b = 0; b < 256; ++b) {
        const auto back = byteOfByteLevelCodePoint(byteLevelCodePoint(static_cast<unsigned char>(b)));
        ASSERT_TRUE(back);
        EXPECT_EQ(*back, b);
    }
    // The space byte is written as 0x120, so 0x20 itself stands for no byte; 0x144 is the first
    // code point past the table.
    EXPECT_FALSE(byteOfByteLevelCodePoint(0x20));
    EXPECT_FALSE(byteOfByteLevelCodePoint(0x144));
    EXPECT_FALSE(byteOfByteLevelCodePoint(0x10FFFF));
}

TEST(ByteLevelBpeMerge, PassesDifferWhereAProductRanksBelowItsParts) {
    BpeMergeRanks ranks;
    ranks.assign("a b", 1);
    ranks.assign("ab a", 0);
    // Merging just the first "a b" gives ab a b, where "ab a" now has the lower rank and yields
    // aba b. Merging both occurrences at once gives ab ab, and no ranked pair remains.
    EXPECT_EQ(bpeMerged("abab", ranks, BpePass::leftmostOnly), (BpeSymbols{"aba", "b"}));
    EXPECT_EQ(bpeMerged("abab", ranks, BpePass::everyOccurrence), (BpeSymbols{"ab", "ab"}));
    // Multi-byte symbols stay whole; an empty word emits nothing; a later rank replaces an earlier one.
    ranks.assign("é ü", 5);
    ranks.assign("é ü", -1);
    // Had the word been split into single bytes, no neighbours would match "é ü", as each of these
    // letters takes two bytes in UTF-8.
    EXPECT_EQ(bpeMerged("xéüy", ranks, BpePass::leftmostOnly), (BpeSymbols{"x", "éü", "y"}));
    EXPECT_TRUE(bpeMerged("", ranks, BpePass::leftmostOnly).empty());
    EXPECT_EQ(ranks.rankOf("é ü"), -1);
}

TEST(ByteLevelBpeMerge, EqualsThePlainLoopOnRandomWordsForBothPasses) {
    // The fixed seed repeats the same words on every run.
    std::mt19937 random(41);
    const auto randomWord = [&](std::size_t length) {
        std::string word;
        // Three letters are few enough that ranked pairs and repeats turn up often.
        for (std::size_t i = 0; i < length; ++i) word += static_cast<char>('a' + random() % 3);
        return word;
    };
    for (int trial = 0; trial < 30; ++trial) {
        // Pairs of short symbols in random order: products ranked below their parts, pairs no merge
        // can form, repeats.
        std::map<std::string, int> plain;
        BpeMergeRanks ranks;
        for (int m = 0; m < 30; ++m) {
            const std::string key = randomWord(1 + random() % 3) + " " + randomWord(1 + random() % 3);
            // A key drawn twice keeps its later rank in both tables, so they stay equal.
            plain[key] = m;
            ranks.assign(key, m);
        }
        for (int w = 0; w < 40; ++w) {
            const std::string word = randomWord(1 + random() % 40);
            for (const BpePass pass : {BpePass::leftmostOnly, BpePass::everyOccurrence})
                EXPECT_EQ(bpeMerged(word, ranks, pass), bpePlainLoop(word, plain, pass))
                    << "trial " << trial << " word " << word << " pass " << int(pass);
        }
    }
}

TEST(ByteLevelBpeMerge, AMegabyteWordMergesThroughTheQueue) {
    // One word of a million letters: the plain loop would rescan it once per merge.
    BpeMergeRanks ranks;
    // Each rank doubles the symbol length, from a to aa, aaaa and finally aaaaaaaa.
    ranks.assign("a a", 0);
    ranks.assign("aa aa", 1);
    ranks.assign("aaaa aaaa", 2);
    const BpeSymbols symbols = bpeMerged(std::string(1'000'001, 'a'), ranks, BpePass::leftmostOnly);
    // 1,000,001 = 8 × 125,000 + 1: merging from the left leaves the odd letter alone at the end.
    ASSERT_EQ(symbols.size(), 125'001u);
    EXPECT_EQ(symbols.front(), "aaaaaaaa");
    EXPECT_EQ(symbols.back(), "a");
}
