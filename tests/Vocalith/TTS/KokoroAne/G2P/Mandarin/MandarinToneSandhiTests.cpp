/*
 * Runs the tone rules and the erhua folding on short hand-built syllable lists. The flat pass sees
 * syllables alone, while the word-aware pass also takes word ranges with a tag for each. Both
 * rewrite the list they are given, and the tests compare the tones that remain. For erhua,
 * isSuffix decides from characters and merge acts on a flag that the tests set by hand, so the two
 * steps are checked apart.
 */
#include "Vocalith/TTS/KokoroAne/G2P/Mandarin/MandarinToneSandhi.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace vocalith {
namespace {

using Syllable = MandarinPinyinNormalizer::Syllable;

MandarinSyllables sandhiSyllables(std::initializer_list<std::pair<const char*, int>> items) {
    MandarinSyllables out;
    for (const auto& [base, tone] : items) {
        Syllable s;
        s.base = base;
        s.tone = tone;
        out.push_back(s);
    }
    return out;
}

// Drops the bases, so the sandhi tables would not notice a changed base.
std::vector<int> tonesOf(const MandarinSyllables& syllables) {
    std::vector<int> tones;
    for (const auto& s : syllables) tones.push_back(s.tone);
    return tones;
}

// Neighbours count with the tones they had on entry. In yi1 yi1 ge4 the first yi meets a 1 and
// becomes 4, the second meets a 4 and becomes 2. In 3 3 3 the middle syllable turns to 2 but still
// counts as a third for the one before it, which gives 2 2 3.
TEST(MandarinToneSandhiTests, FlatRulesForBuYiAndThirdTones) {
    const struct {
        const char* name;
        MandarinSyllables input;
        std::vector<int> expected;
    } cases[] = {
        {"bu before 4", sandhiSyllables({{"bu", 4}, {"shi", 4}}), {2, 4}},
        {"bu before 2", sandhiSyllables({{"bu", 4}, {"lai", 2}}), {4, 2}},
        {"yi before 1", sandhiSyllables({{"yi", 1}, {"tian", 1}}), {4, 1}},
        {"yi before 2", sandhiSyllables({{"yi", 1}, {"nian", 2}}), {4, 2}},
        {"yi before 3", sandhiSyllables({{"yi", 1}, {"qi", 3}}), {4, 3}},
        {"yi before 4", sandhiSyllables({{"yi", 1}, {"ge", 4}}), {2, 4}},
        {"yi before 5", sandhiSyllables({{"yi", 1}, {"ge", 5}}), {1, 5}},
        {"yi4 untouched", sandhiSyllables({{"yi", 4}, {"ge", 4}}), {4, 4}},
        {"reads tones before the pass", sandhiSyllables({{"yi", 1}, {"yi", 1}, {"ge", 4}}), {4, 2, 4}},
        {"three thirds", sandhiSyllables({{"ni", 3}, {"hao", 3}, {"ma", 3}}), {2, 2, 3}},
        {"two thirds", sandhiSyllables({{"ni", 3}, {"hao", 3}}), {2, 3}},
        {"lone third", sandhiSyllables({{"ni", 3}, {"men", 5}}), {3, 5}},
        {"single", sandhiSyllables({{"bu", 4}}), {4}},
    };
    // Taken by copy because apply rewrites its argument and the table is const.
    for (auto c : cases) {
        MandarinToneSandhi::apply(c.input);
        EXPECT_EQ(tonesOf(c.input), c.expected) << c.name;
    }
}

using Range = MandarinToneSandhiPOS::WordRange;

// Thirds change inside words first, then across word borders. With words {0, 1} and {1, 3}, 3 3 3
// becomes 3 2 3; the border pair is then 3 2, so the first stays. With {0, 2} and {2, 3} it
// becomes 2 3 3, and the border pair 3 3 gives 2 2 3. Without ranges bu still changes, while
// thirds keep their tone.
TEST(MandarinToneSandhiTests, WordAwareRulesKeepQuestionFormsNumeralsAndWordEnds) {
    const struct {
        const char* name;
        MandarinSyllables input;
        // Half-open ranges of syllable indices: {0, 2} covers syllables 0 and 1.
        std::vector<Range> words;
        std::vector<std::string> tags;
        std::vector<int> expected;
    } cases[] = {
        {"是不是", sandhiSyllables({{"shi", 4}, {"bu", 4}, {"shi", 4}}), {{0, 1}, {1, 2}, {2, 3}}, {"v", "d", "v"}, {4, 4, 4}},
        {"不是", sandhiSyllables({{"bu", 4}, {"shi", 4}}), {{0, 1}, {1, 2}}, {"d", "v"}, {2, 4}},
        {"lone numeral 一", sandhiSyllables({{"yi", 1}, {"ge", 4}}), {{0, 1}, {1, 2}}, {"m", "q"}, {1, 4}},
        {"一 in a word", sandhiSyllables({{"yi", 1}, {"ge", 4}}), {{0, 2}}, {"m"}, {2, 4}},
        {"thirds within a word", sandhiSyllables({{"ni", 3}, {"hao", 3}}), {{0, 2}}, {"l"}, {2, 3}},
        {"thirds after the word pass", sandhiSyllables({{"ni", 3}, {"hao", 3}, {"ma", 3}}), {{0, 1}, {1, 3}}, {"r", "l"}, {3, 2, 3}},
        {"thirds across words", sandhiSyllables({{"ni", 3}, {"hao", 3}, {"ma", 3}}), {{0, 2}, {2, 3}}, {"r", "l"}, {2, 2, 3}},
        {"empty word skipped", sandhiSyllables({{"ni", 3}, {"hao", 3}}), {{0, 1}, {1, 1}, {1, 2}}, {"r", "x", "a"}, {3, 3}},
        {"no words", sandhiSyllables({{"bu", 4}, {"shi", 4}, {"ni", 3}, {"hao", 3}}), {}, {}, {2, 4, 3, 3}},
    };
    for (auto c : cases) {
        MandarinToneSandhiPOS::apply(c.input, c.words, c.tags);
        EXPECT_EQ(tonesOf(c.input), c.expected) << c.name;
    }
}

TEST(MandarinToneSandhiTests, WordAwareRefusesMismatchedTagsAndRanges) {
    auto syllables = sandhiSyllables({{"ni", 3}, {"hao", 3}});
    EXPECT_THROW(MandarinToneSandhiPOS::apply(syllables, {{0, 2}}, {}), std::invalid_argument);
    // One tag for one range here and in the next call, so the range alone causes the throw: first
    // an end of 3 past two syllables, then a begin after its end.
    EXPECT_THROW(MandarinToneSandhiPOS::apply(syllables, {{0, 3}}, {"l"}), std::invalid_argument);
    EXPECT_THROW(MandarinToneSandhiPOS::apply(syllables, {{2, 1}}, {"l"}), std::invalid_argument);
}

std::vector<std::string> hanzi(std::initializer_list<const char*> chars) { return {chars.begin(), chars.end()}; }

// A 儿 that is a word of its own is judged together with the characters before it: after 小, 院 it
// gets the same answer as 小院儿 written as one word. Exceptions such as 女儿 also hold at the end of a
// longer word, as in 小女儿.
TEST(MandarinToneSandhiTests, IsSuffixFollowsTheWordLists) {
    const struct {
        std::vector<std::string> word;
        std::vector<std::string> preceding;
        bool expected;
    } cases[] = {
        {hanzi({"小", "院", "儿"}), {}, true},
        {hanzi({"玩", "儿"}), {}, true},
        {hanzi({"女", "儿"}), {}, false},
        {hanzi({"小", "女", "儿"}), {}, false},
        {hanzi({"小", "红", "孩", "儿"}), {}, false},
        {hanzi({"儿"}), {}, false},
        {hanzi({"儿"}), hanzi({"小", "院"}), true},
        {hanzi({"儿"}), hanzi({"我", "小", "院"}), true},
        {hanzi({"儿"}), hanzi({"花"}), false},
        {hanzi({"女", "兒"}), {}, false},
        {hanzi({"玩", "兒"}), {}, true},
        {hanzi({"儿", "子"}), {}, false},
        {{}, {}, false},
    };
    for (const auto& c : cases) EXPECT_EQ(MandarinErhua::isSuffix(c.word, c.preceding), c.expected) << c.word.size();
}

TEST(MandarinToneSandhiTests, MergeFoldsMarkedSuffixesOnly) {
    // Takes the list by value and returns the changed copy, so calls can be nested to mark several
    // syllables.
    auto marked = [](MandarinSyllables list, std::size_t index) {
        list[index].isErhuaSuffix = true;
        return list;
    };
    auto merged = marked(sandhiSyllables({{"hua", 1}, {"er", 2}}), 1);
    MandarinErhua::merge(merged);
    ASSERT_EQ(merged.size(), 1u);
    EXPECT_EQ(merged[0].base, "hua");
    EXPECT_EQ(merged[0].tone, 1);
    EXPECT_TRUE(merged[0].erhua);

    // Both indices refer to the unmerged list. Folding turns four syllables into two, wan and
    // dian.
    auto twice = marked(marked(sandhiSyllables({{"wan", 2}, {"er", 2}, {"dian", 3}, {"er", 5}}), 1), 3);
    MandarinErhua::merge(twice);
    ASSERT_EQ(twice.size(), 2u);
    EXPECT_TRUE(twice[0].erhua && twice[1].erhua);

    // Nothing folds when the er is unmarked, when the syllable before it is itself an er, or when
    // that syllable has an empty base.
    for (auto list : {sandhiSyllables({{"hua", 1}, {"er", 2}}), marked(sandhiSyllables({{"er", 2}, {"er", 2}}), 1),
                      marked(sandhiSyllables({{"", 2}, {"er", 2}}), 1)}) {
        const auto before = list;
        MandarinErhua::merge(list);
        EXPECT_EQ(list, before);
    }
}

}  // namespace
}  // namespace vocalith
