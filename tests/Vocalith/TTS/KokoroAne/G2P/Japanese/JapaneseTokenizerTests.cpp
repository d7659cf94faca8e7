#include "Vocalith/TTS/KokoroAne/G2P/Japanese/JapaneseTokenizer.hpp"
#include "platform/unicode/UnicodeText.hpp"
#include "tests/support/SweepSeeds.hpp"
#include "tools/harness/TempFolder.hpp"
#include "tools/programkit/kokoro/japanese/JapaneseDictionaryWriter.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdlib>
#include <gtest/gtest.h>
#include <limits>
#include <map>
#include <numeric>
#include <random>

namespace vocalith {
namespace {

using programkit::MecabDictionaryLayout;
using programkit::MecabWord;
using harness::TempFolder;

JapaneseTokenizer tokenizerOver(const TempFolder& folder, const MecabDictionaryLayout& layout) {
    programkit::writeMecabDictionary(folder.path(), layout);
    return JapaneseTokenizer{std::make_shared<const JapaneseMecabDictionary>(folder.path())};
}

std::vector<std::string> tokenizerSurfaces(const std::vector<JapaneseTokenizer::Word>& words) {
    std::vector<std::string> out;
    for (const auto& w : words) out.push_back(w.surface + (w.isUnknown ? "?" : ""));
    return out;
}

TEST(JapaneseTokenizerTests, BlanksBelongToNoWordAndDictionaryFieldsComeThrough) {
    const TempFolder folder;
    const auto tokenizer = tokenizerOver(folder, programkit::standardJapaneseDictionary());
    using S = std::vector<std::string>;
    const std::vector<std::pair<std::string, S>> cases{
        {"", {}},
        {" \t\n\u3000", {}},
        {" 日本 語 ", {"日本", "語"}},
        {"日本語", {"日本", "語"}},
        {"日本\nかな カナ", {"日本", "かな?", "カナ?"}},
        {"abc。", {"abc?", "。?"}},
        {"😀", {"😀?"}},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(tokenizerSurfaces(tokenizer.tokenize(text)), expected) << text;
    const auto words = tokenizer.tokenize("東京 今日😀");
    ASSERT_EQ(words.size(), 3u);
    EXPECT_EQ(words[0], (JapaneseTokenizer::Word{"東京", "", "トーキョー", 2, false}));
    EXPECT_EQ(words[1], (JapaneseTokenizer::Word{"今日", "キョウ", "", 2, false}));
    EXPECT_EQ(words[2], (JapaneseTokenizer::Word{"😀", "", "", 0, true}));
}

TEST(JapaneseTokenizerTests, UnknownTemplatesFallBackToDefaultAndNeedTheirOwnCategoryBit) {
    auto layout = programkit::standardJapaneseDictionary();
    // Q names category 9, past the eight names; x lacks its own bit 5 in its mask.
    layout.charInfo[U'Q'] = programkit::mecabCharInfo(1u << 9, 9, 3, true, true);
    layout.charInfo[U'x'] = programkit::mecabCharInfo(1u << 6, 5, 3, true, true);
    // A category above 17 has no bit at all.
    layout.charInfo[U'R'] = programkit::mecabCharInfo(0x3FFFF, 20, 3, true, true);
    {
        const TempFolder folder;
        const auto tokenizer = tokenizerOver(folder, layout);
        EXPECT_EQ(tokenizerSurfaces(tokenizer.tokenize("QQ")), (std::vector<std::string>{"QQ?"}));
        EXPECT_EQ(tokenizerSurfaces(tokenizer.tokenize("xxx")), (std::vector<std::string>{"x?", "x?", "x?"}));
        EXPECT_EQ(tokenizerSurfaces(tokenizer.tokenize("RR")), (std::vector<std::string>{"R?", "R?"}));
        EXPECT_EQ(tokenizer.tokenize("Q")[0].charType, 9);
    }
    std::erase_if(layout.unknown, [](const MecabWord& w) { return w.surface == "DEFAULT"; });
    const TempFolder folder;
    const auto tokenizer = tokenizerOver(folder, layout);
    EXPECT_TRUE(tokenizer.tokenize("Q").empty());
    EXPECT_EQ(tokenizerSurfaces(tokenizer.tokenize("かQ")), (std::vector<std::string>{}));
}

// Every segmentation of the text, with the lattice's own candidate rules, and its total cost.
struct TokenizerPath {
    std::int64_t cost;
    std::vector<std::string> surfaces;
};

void tokenizerEnumerate(const MecabDictionaryLayout& layout, const std::u32string& text, std::size_t at,
                        std::int64_t rightID, std::int64_t cost, std::vector<std::string>& taken,
                        std::vector<TokenizerPath>& out) {
    const auto matrix = [&](std::int64_t r, std::int64_t l) {
        return std::int64_t(layout.matrix[std::size_t(r + layout.contexts * l)]);
    };
    if (at == text.size()) {
        out.push_back({cost + matrix(rightID, 0), taken});
        return;
    }
    const auto info = [&](char32_t c) {
        const auto found = layout.charInfo.find(c);
        return found == layout.charInfo.end() ? layout.defaultCharInfo : found->second;
    };
    struct Candidate {
        std::size_t length;
        MecabWord word;
        bool unknown;
    };
    std::vector<Candidate> candidates;
    for (std::size_t length = 1; at + length <= text.size(); ++length)
        for (const auto& w : layout.system)
            if (w.surface == platform::unicode::utf8(text.substr(at, length))) candidates.push_back({length, w, false});
    const std::uint32_t word = info(text[at]);
    const std::uint32_t d = (word >> 18) & 0xFF;
    if (candidates.empty() || (word >> 31) != 0) {
        const std::uint32_t bit = d <= 31 ? (1u << d) & 0x3FFFF : 0;
        const auto fits = [&](std::size_t k) { return k < text.size() && (info(text[k]) & bit) != 0; };
        std::vector<std::size_t> lengths;
        if ((word >> 30) & 1) {
            std::size_t k = at;
            while (fits(k)) ++k;
            if (k > at) lengths.push_back(k - at);
        }
        for (std::size_t m = 1; m <= ((word >> 26) & 0xF); ++m) {
            if (!fits(at + m - 1)) break;
            lengths.push_back(m);
        }
        if (lengths.empty()) lengths.push_back(1);
        const std::string name = d < layout.categoryNames.size() ? layout.categoryNames[d] : "DEFAULT";
        for (const auto length : lengths)
            for (const auto& t : layout.unknown)
                if (t.surface == name) candidates.push_back({length, t, true});
    }
    for (const auto& c : candidates) {
        taken.push_back(platform::unicode::utf8(text.substr(at, c.length)) + (c.unknown ? "?" : ""));
        tokenizerEnumerate(layout, text, at + c.length, c.word.rightID,
                           cost + c.word.cost + matrix(rightID, c.word.leftID), taken, out);
        taken.pop_back();
    }
}

TEST(JapaneseTokenizerTests, LatticeFindsAMinimumCostSegmentationOfShortTexts) {
    std::mt19937 random(8113);
    const std::u32string alphabet = U"abあア";
    int uniqueMinima = 0;
    for (int round = 0; round < 150; ++round) {
        MecabDictionaryLayout layout;
        layout.categoryNames = {"DEFAULT", "A", "B"};
        layout.contexts = 3;
        for (int k = 0; k < 9; ++k) layout.matrix.push_back(std::int16_t(int(random() % 101) - 50));
        layout.defaultCharInfo = programkit::mecabCharInfo(1, 0, 1, false, false);
        for (const char32_t c : alphabet)
            layout.charInfo[c] = programkit::mecabCharInfo(std::uint32_t(random() % 16), std::uint32_t(random() % 4),
                                                           std::uint32_t(random() % 4), random() % 2, random() % 2);
        for (const char* name : {"DEFAULT", "A", "B"})
            for (int t = 0; t < 1 + int(random() % 2); ++t)
                layout.unknown.push_back({name, int(random() % 3), int(random() % 3), int(random() % 400) - 100, "u"});
        for (int k = 0; k < 6; ++k) {
            std::u32string key;
            for (int j = 0; j < 1 + int(random() % 3); ++j) key += alphabet[random() % alphabet.size()];
            layout.system.push_back({platform::unicode::utf8(key), int(random() % 3), int(random() % 3),
                                     int(random() % 400) - 100, "w,p" + std::to_string(k) + ",k"});
        }
        std::u32string text;
        for (int j = 0; j < 1 + int(random() % 8); ++j) text += alphabet[random() % alphabet.size()];
        const TempFolder folder;
        const auto tokenizer = tokenizerOver(folder, layout);
        const auto words = tokenizer.tokenize(platform::unicode::utf8(text));
        EXPECT_EQ(words, tokenizer.tokenizeScanningRuns(platform::unicode::utf8(text)));
        std::vector<TokenizerPath> paths;
        std::vector<std::string> taken;
        tokenizerEnumerate(layout, text, 0, 0, 0, taken, paths);
        ASSERT_FALSE(paths.empty());
        std::int64_t best = std::numeric_limits<std::int64_t>::max();
        for (const auto& p : paths) best = std::min(best, p.cost);
        std::vector<std::vector<std::string>> minima;
        for (const auto& p : paths)
            if (p.cost == best) minima.push_back(p.surfaces);
        const auto got = tokenizerSurfaces(words);
        EXPECT_NE(std::find(minima.begin(), minima.end(), got), minima.end()) << "round " << round;
        if (std::count(minima.begin(), minima.end(), minima.front()) == std::ptrdiff_t(minima.size())) ++uniqueMinima;
    }
    // Most rounds have a single best segmentation, so the comparison above is mostly exact.
    EXPECT_GT(uniqueMinima, 100);
}

TEST(JapaneseTokenizerTests, TiesKeepTheFirstAddedPredecessorAndFinalNode) {
    MecabDictionaryLayout layout = programkit::standardJapaneseDictionary();
    // "ab" as one word or as "a" + "b" costs the same; the two-word path's last node comes later.
    layout.system = {{"ab", 0, 0, 10, "w,AB,"}, {"a", 0, 0, 5, "w,A,"}, {"b", 0, 0, 5, "w,B,"}};
    layout.charInfo[U'a'] = layout.charInfo[U'b'] = programkit::mecabCharInfo(1u << 5, 5, 0, false, false);
    const TempFolder folder;
    const auto tokenizer = tokenizerOver(folder, layout);
    EXPECT_EQ(tokenizerSurfaces(tokenizer.tokenize("ab")), (std::vector<std::string>{"ab"}));
    // Two predecessors of "c" tie through a blank: the one added first ("ab") is kept.
    layout.system.push_back({"c", 0, 0, 1, "w,C,"});
    const TempFolder second;
    const auto withC = tokenizerOver(second, layout);
    EXPECT_EQ(tokenizerSurfaces(withC.tokenize("ab c")), (std::vector<std::string>{"ab", "c"}));
}

TEST(JapaneseTokenizerTests, TheBeamReadsAsTheWholeLatticeWhileNoPlaceEndsMoreContextsThanItHolds) {
    // Keys of many entries and texts of many blanks, over at most as many right contexts as the beam
    // holds: the beam drops only nodes another node of their right context ending at their place
    // undercuts (or ties, having come first), which no path through them could make up for. Every
    // round must read as the whole lattice does, ties included.
    const std::u32string alphabet = U"abあいア漢 ";
    std::uint64_t candidates = 0, admitted = 0;
    for (int round = 0; round < 160; ++round) {
        std::mt19937 random(4409 + std::uint32_t(round));
        const int contexts = std::array{1, 2, 5, 16, 32}[std::size_t(round) % 5];
        MecabDictionaryLayout layout = programkit::standardJapaneseDictionary();
        layout.contexts = contexts;
        layout.matrix.clear();
        for (int k = 0; k < contexts * contexts; ++k) layout.matrix.push_back(std::int16_t(int(random() % 601) - 300));
        for (auto& t : layout.unknown) t.leftID = t.rightID = int(random() % std::uint32_t(contexts));
        layout.system.clear();
        for (int word = 0; word < 30; ++word) {
            std::u32string key;
            for (int j = 0; j < 1 + int(random() % 4); ++j) key += alphabet[random() % (alphabet.size() - 1)];
            for (int entry = 0; entry < 1 + int(random() % 12); ++entry)
                layout.system.push_back({platform::unicode::utf8(key), int(random() % std::uint32_t(contexts)),
                                         int(random() % std::uint32_t(contexts)), int(random() % 9) * 50 - 200,
                                         "w,p" + std::to_string(word) + "." + std::to_string(entry) + ",k"});
        }
        std::u32string text;
        for (int j = 0; j < 1 + int(random() % 60); ++j) text += alphabet[random() % alphabet.size()];
        const TempFolder folder;
        const auto tokenizer = tokenizerOver(folder, layout);
        JapaneseTokenizer::Work work;
        const auto beamed = tokenizer.tokenize(platform::unicode::utf8(text), {}, &work);
        EXPECT_EQ(beamed, tokenizer.tokenizeWholeLattice(platform::unicode::utf8(text))) << "seed " << 4409 + round;
        candidates += work.candidates;
        admitted += work.nodes;
    }
    // The rounds do make the beam drop nodes: a quarter of the candidates at least.
    EXPECT_LT(admitted * 4, candidates * 3);
}

TEST(JapaneseTokenizerTests, TheBeamKeepsThe32CheapestContextsOfAPlace) {
    // "a" in 40 right contexts, entry k costing 10k; "b" after context 32 gains 500 and after
    // context 33 gains 1,000. The whole lattice goes through entry 33; the beam has kept entries
    // 1 … 32 only, and the best of them is 32.
    MecabDictionaryLayout layout = programkit::standardJapaneseDictionary();
    layout.contexts = 41;
    layout.matrix.assign(41 * 41, 0);
    layout.matrix[32] = -500;
    layout.matrix[33] = -1000;
    layout.system = {{"b", 0, 0, 0, "w,B,"}};
    for (int k = 1; k <= 40; ++k) layout.system.push_back({"a", 0, k, 10 * k, "w,p" + std::to_string(k) + ","});
    layout.charInfo[U'a'] = layout.charInfo[U'b'] = programkit::mecabCharInfo(1u << 5, 5, 0, false, false);
    const TempFolder folder;
    const auto tokenizer = tokenizerOver(folder, layout);
    static_assert(JapaneseTokenizer::beamWidth == 32);
    EXPECT_EQ(tokenizer.tokenize("ab").front().pron, "p32");
    EXPECT_EQ(tokenizer.tokenizeWholeLattice("ab").front().pron, "p33");
}

TEST(JapaneseTokenizerTests, AFullPlaceEvictsItsDearestNodeAndKeepsTheFirstOfEqualOnes) {
    // Eight one-letter keys whose entries end at a place in 33 to 72 right contexts (some in a context
    // twice or more) and arrive there in random order, the one the best path takes first: it alone
    // joins "b" at a bonus no other entry's cost can make up for, and fewer than 32 of the other
    // contexts' cheapest entries cost less than it does. Its cost is drawn among theirs, often tied
    // with others and at the dearest end of the 32 kept, where a full place must push out the dearest
    // node (of equal ones the latest, never the first that came) for it to stay. The beam keeps of a
    // place the cheapest node of each context and of those the 32 cheapest, the first of equal ones,
    // so every word of "b" and the keys reads as the best entry and as the whole lattice reads;
    // pushing out the first node, or the first of the dearest, drops the best one.
    const auto [first, last] = testsupport::sweepSeeds("VOCALITH_JAPANESE_SWEEP_SEEDS", 1, 24);
    const std::string keys = "acdefghi";
    constexpr int contexts = 96, bLeft = 95, bonus = 2000;
    int failures = 0;
    std::uint64_t candidates = 0, admitted = 0;
    for (std::uint32_t seed = first; seed <= last && failures < 5; ++seed) {
        std::mt19937 random(seed);
        const auto draw = [&random](int low, int high) {
            return std::uniform_int_distribution<int>(low, high)(random);
        };
        MecabDictionaryLayout layout = programkit::standardJapaneseDictionary();
        layout.contexts = contexts;
        layout.matrix.clear();
        for (int k = 0; k < contexts * contexts; ++k) layout.matrix.push_back(std::int16_t(draw(0, 99)));
        layout.charInfo[U'b'] = programkit::mecabCharInfo(1u << 5, 5, 0, false, false);
        layout.system = {{"b", bLeft, 0, draw(0, 50), "w,B,"}};
        // Each key's best entry has a right context of its own; the others share the rest.
        std::vector<int> contextsLeft(contexts - 2);
        std::iota(contextsLeft.begin(), contextsLeft.end(), 1);
        std::shuffle(contextsLeft.begin(), contextsLeft.end(), random);
        const std::vector<int> bestRights(contextsLeft.begin(), contextsLeft.begin() + std::ptrdiff_t(keys.size()));
        contextsLeft.erase(contextsLeft.begin(), contextsLeft.begin() + std::ptrdiff_t(keys.size()));
        for (std::size_t key = 0; key < keys.size(); ++key) {
            const std::string surface(1, keys[key]);
            layout.charInfo[char32_t(keys[key])] = programkit::mecabCharInfo(1u << 5, 5, 0, false, false);
            // The other entries: one in each of 32 to 71 contexts, and up to 40 more in contexts
            // among those, in random order.
            const int distinct = draw(32, 71);
            std::shuffle(contextsLeft.begin(), contextsLeft.end(), random);
            std::vector<int> rights(contextsLeft.begin(), contextsLeft.begin() + distinct);
            for (int extra = draw(0, 40); extra > 0; --extra)
                rights.push_back(rights[std::size_t(draw(0, distinct - 1))]);
            std::shuffle(rights.begin(), rights.end(), random);
            // Few cost levels make ties common, many make them rare.
            const int levels = draw(2, 40);
            std::vector<int> costs;
            for (std::size_t k = 0; k < rights.size(); ++k) costs.push_back(10 * draw(0, levels - 1));
            // The best entry's cost is drawn among the cheapest costs of the others' contexts, fewer
            // than 32 of which cost less.
            std::map<int, int> cheapestOf;
            for (std::size_t k = 0; k < rights.size(); ++k)
                cheapestOf[rights[k]] =
                    cheapestOf.contains(rights[k]) ? std::min(cheapestOf[rights[k]], costs[k]) : costs[k];
            std::vector<int> sorted;
            for (const auto& [right, cost] : cheapestOf) sorted.push_back(cost);
            std::sort(sorted.begin(), sorted.end());
            const int bestCost = sorted[std::size_t(draw(16, 31))];
            layout.matrix[std::size_t(bestRights[key] + contexts * bLeft)] = std::int16_t(-bonus);
            layout.system.push_back({surface, 0, bestRights[key], bestCost, "w," + surface + "best,"});
            for (std::size_t k = 0; k < rights.size(); ++k)
                layout.system.push_back({surface, 0, rights[k], costs[k], "w," + surface + std::to_string(k) + ","});
        }
        const TempFolder folder;
        const auto tokenizer = tokenizerOver(folder, layout);
        for (int round = 0; round < 8; ++round) {
            std::string text;
            for (int unit = draw(1, 8); unit > 0; --unit) {
                text += keys[std::size_t(draw(0, int(keys.size()) - 1))];
                text += draw(0, 2) == 0 ? " b" : "b";
                if (draw(0, 3) == 0) text += ' ';
            }
            JapaneseTokenizer::Work work;
            const auto beamed = tokenizer.tokenize(text, {}, &work);
            candidates += work.candidates;
            admitted += work.nodes;
            bool best = !beamed.empty();
            for (const auto& word : beamed) best = best && (word.pron.ends_with("best") || word.pron == "B");
            const bool whole = beamed == tokenizer.tokenizeWholeLattice(text);
            if (!best || !whole) {
                ++failures;
                ADD_FAILURE() << "seed " << seed << ", \"" << text
                              << "\": " << (best ? "" : "a word is not its key's best entry; ")
                              << (whole ? "" : "the whole lattice reads otherwise");
            }
        }
    }
    // Every place was full and pushed nodes out.
    EXPECT_LT(admitted, candidates);
}

TEST(JapaneseTokenizerTests, AFullPlaceTakingNodesOneStartAtATimeEvictsItsDearest) {
    // Each start sends one node to the place before "b": a text of 34 to 73 distinct letters, every
    // one a word of its own at no cost, and every suffix of two or more of them a word in a right
    // context, so the place is filled one start at a time, the longest suffix first. That one is the
    // best: it alone joins "b" at a bonus, its cost is drawn among the cheapest of the other
    // contexts, fewer than 32 of which cost less, and later suffixes in its own context cost as much
    // or more. The others' costs come in random order over few or many levels, so ties at the
    // beam's edge are common. The beam keeps the best only if a full place pushes out its dearest
    // node, the latest of equal ones, and a node of the same context only when undercut; the reading
    // is then the best suffix and "b", as the whole lattice reads.
    const auto [first, last] = testsupport::sweepSeeds("VOCALITH_JAPANESE_SWEEP_SEEDS", 1, 40);
    constexpr int contexts = 96, bLeft = 95, bonus = 2000;
    int failures = 0;
    for (std::uint32_t seed = first; seed <= last && failures < 5; ++seed) {
        std::mt19937 random(seed);
        const auto draw = [&random](int low, int high) {
            return std::uniform_int_distribution<int>(low, high)(random);
        };
        // Suffixes start at 0 … suffixes - 1; the last letter is a word only.
        const int suffixes = draw(33, 72), length = suffixes + 1;
        // Distinct printable ASCII letters and marks, b aside: one byte each keeps the dictionary small.
        std::string letters;
        for (char c = '!'; c <= '~'; ++c)
            if (c != 'b') letters += c;
        std::shuffle(letters.begin(), letters.end(), random);
        letters.resize(std::size_t(length));
        MecabDictionaryLayout layout = programkit::standardJapaneseDictionary();
        layout.contexts = contexts;
        layout.matrix.assign(std::size_t(contexts * contexts), 0);
        for (int right = 0; right < contexts; ++right)
            layout.matrix[std::size_t(right + contexts * bLeft)] = std::int16_t(draw(0, 99));
        layout.charInfo[U'b'] = programkit::mecabCharInfo(1u << 5, 5, 0, false, false);
        layout.system = {{"b", bLeft, 0, draw(0, 50), "w,B,"}};
        for (int k = 0; k < length; ++k) {
            layout.charInfo[char32_t(letters[std::size_t(k)])] = programkit::mecabCharInfo(1u << 5, 5, 0, false, false);
            // The last letter's own word reaches the place last and dearest of all.
            layout.system.push_back({letters.substr(std::size_t(k), 1), 0, 0, k == length - 1 ? 5000 : 0, "w,u,"});
        }
        std::vector<int> pool(contexts - 2);
        std::iota(pool.begin(), pool.end(), 1);
        std::shuffle(pool.begin(), pool.end(), random);
        const int bestRight = pool.back();
        pool.pop_back();
        // The other suffixes: 32 or more contexts, some of them twice or more, in random order.
        const int distinct = draw(32, suffixes - 1);
        std::vector<int> rights(pool.begin(), pool.begin() + distinct);
        while (int(rights.size()) < suffixes - 1) rights.push_back(rights[std::size_t(draw(0, distinct - 1))]);
        std::shuffle(rights.begin(), rights.end(), random);
        const int levels = draw(2, 24);
        std::vector<int> costs;
        std::map<int, int> cheapestOf;
        for (const int right : rights) {
            costs.push_back(10 * draw(0, levels - 1));
            const auto [at, added] = cheapestOf.emplace(right, costs.back());
            if (!added) at->second = std::min(at->second, costs.back());
        }
        std::vector<int> sorted;
        for (const auto& [right, cost] : cheapestOf) sorted.push_back(cost);
        std::sort(sorted.begin(), sorted.end());
        const int bestCost = sorted[std::size_t(draw(24, 31))];
        layout.matrix[std::size_t(bestRight + contexts * bLeft)] = std::int16_t(-bonus);
        const auto suffix = [&letters](int from) { return letters.substr(std::size_t(from)); };
        layout.system.push_back({suffix(0), 0, bestRight, bestCost, "w,best,"});
        // Now and then a later suffix in the best's context, at its cost or dearer.
        for (std::size_t k = 0; k < rights.size(); ++k) {
            const bool rival = draw(0, 9) == 0;
            const int cost = rival ? bestCost + 10 * draw(0, 2) : costs[k];
            layout.system.push_back({suffix(int(k) + 1), 0, rival ? bestRight : rights[k], cost,
                                     std::string("w,s").append(std::to_string(k)).append(",")});
        }
        const TempFolder folder;
        const auto tokenizer = tokenizerOver(folder, layout);
        const std::string text = suffix(0) + "b";
        const auto beamed = tokenizer.tokenize(text);
        const bool best = beamed.size() == 2 && beamed[0].pron == "best" && beamed[1].pron == "B";
        const bool whole = beamed == tokenizer.tokenizeWholeLattice(text);
        if (!best || !whole) {
            ++failures;
            ADD_FAILURE() << "seed " << seed << ", " << suffixes << " suffixes over " << levels
                          << " cost levels, the best at " << bestCost << ": "
                          << (best ? "" : "the reading is not the best suffix and b; ")
                          << (whole ? "" : "the whole lattice reads otherwise");
        }
    }
}

TEST(JapaneseTokenizerTests, LongCategoryRunsMatchThePlainScan) {
    const TempFolder folder;
    const auto tokenizer = tokenizerOver(folder, programkit::standardJapaneseDictionary());
    std::string text;
    for (int k = 0; k < 300; ++k) text += k % 37 == 0 ? "。日本" : k % 11 == 0 ? "カ" : "か";
    text += "ab cd 😀";
    EXPECT_EQ(tokenizer.tokenize(text), tokenizer.tokenizeScanningRuns(text));
    EXPECT_FALSE(tokenizer.tokenize(text).empty());
}

}  // namespace
}  // namespace vocalith
