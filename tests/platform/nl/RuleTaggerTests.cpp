/*
 * Asks a tagger for the lexical class of a word at a byte offset and compares it with the expected
 * tag. The table goes through makeNLTagger and the helper tagOf, while the test of offsets and
 * schemes builds a RuleTagger directly. In both, setString comes before tagAt, since offsets refer
 * to the text last set.
 */
#include "platform/nl/NLTagger.hpp"

#include <gtest/gtest.h>
#include <string>

namespace {

using platform::NLTokenUnit;

// The tag of the first occurrence of `word` in `text`.
std::string tagOf(const std::string& text, const std::string& word) {
    auto tagger = platform::makeNLTagger({std::string(platform::NLTagSchemeLexicalClass)});
    tagger->setString(text);
    // find matches substrings, so the word must not occur earlier inside another word of the text.
    const auto tag = tagger->tagAt(text.find(word), NLTokenUnit::word, platform::NLTagSchemeLexicalClass);
    return tag.value_or("<none>");
}

TEST(PlatformRuleTagger, TagsFromTheNeighbouringWords) {
    // The same word changes class with its neighbours: dash is a Noun after "long" but a Verb
    // after "to", and period is an OtherWord when it stands alone.
    const struct {
        const char* text;
        const char* word;
        const char* tag;
    } cases[] = {
        {"a period of time", "period", "Noun"},    {"the trial period ends", "period", "Noun"},
        {"Sarah's dash was fast", "dash", "Noun"}, {"two dots and a dash", "dots", "Noun"},
        {"a long dash", "dash", "Noun"},           {"dash of salt", "dash", "Noun"},
        {"we need to dash home", "dash", "Verb"},  {"you should slash prices", "slash", "Verb"},
        {"They plus them", "plus", "Verb"},        {"five plus five", "plus", "Noun"},
        {"end period", "period", "OtherWord"},     {"period", "period", "OtherWord"},
        {"THE PERIOD", "PERIOD", "Noun"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(tagOf(c.text, c.word), c.tag) << c.text;
    }
}

TEST(PlatformRuleTagger, PositionsOutsideWordsAndOtherSchemesHaveNoTag) {
    platform::RuleTagger tagger;
    tagger.setString("a dot, then");
    // Offset 1 is the space, 5 the comma and 100 lies past the end.
    EXPECT_EQ(tagger.tagAt(1, NLTokenUnit::word, platform::NLTagSchemeLexicalClass), std::nullopt);
    EXPECT_EQ(tagger.tagAt(5, NLTokenUnit::word, platform::NLTagSchemeLexicalClass), std::nullopt);
    EXPECT_EQ(tagger.tagAt(100, NLTokenUnit::word, platform::NLTagSchemeLexicalClass), std::nullopt);
    // Offset 3 lies in "dot", which does have a tag, so only the scheme here and the unit below
    // can cause the refusal.
    EXPECT_EQ(tagger.tagAt(3, NLTokenUnit::word, "NameType"), std::nullopt);
    EXPECT_EQ(tagger.tagAt(3, NLTokenUnit::sentence, platform::NLTagSchemeLexicalClass), std::nullopt);
    // Inside a word, any byte answers for the whole word.
    EXPECT_EQ(tagger.tagAt(3, NLTokenUnit::word, platform::NLTagSchemeLexicalClass), "Noun");
    EXPECT_EQ(tagger.tagAt(4, NLTokenUnit::word, platform::NLTagSchemeLexicalClass), "Noun");
}

}  // namespace
