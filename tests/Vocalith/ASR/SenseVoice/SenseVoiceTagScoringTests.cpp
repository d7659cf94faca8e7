/*
 * Checks the decoding of SenseVoice output and the scoring of its tags on small hand-written
 * vocabularies and score rows, without loading a model. Decoding has two stages: ids collapse to
 * raw text, and raw text is split into tags, plain text and a language. Scoring gathers candidates
 * from a vocabulary, then turns a row of scores into probabilities over them. The tests share no
 * state.
 */
#include "Vocalith/ASR/SenseVoice/SenseVoiceManager.hpp"
#include "Vocalith/ASR/SenseVoice/SenseVoiceTagScoring.hpp"

#include <cmath>
#include <gtest/gtest.h>
#include <limits>

namespace {

using namespace vocalith;
using namespace vocalith::SenseVoiceTagScoring;

// Id 0 is the blank. In the first case 7, 7 gives one a, the blank ends that run, the next 7 gives
// a second a and 9, 9 gives b.
TEST(SenseVoiceDecoding, GreedyCollapseRemembersBlanks) {
    // The word mark has a literal of its own because a hex escape swallows every hex digit after
    // it, and c is one.
    const BatchModelFolder::Vocabulary vocabulary{{7, "a"},
                                                  {9, "b"},
                                                  {4,
                                                   "\xE2\x96\x81"
                                                   "c"},
                                                  {5, "\t"}};
    const struct {
        std::vector<int> ids;
        std::string text;
    } cases[] = {
        {{0, 7, 7, 0, 7, 9, 9}, "aab"},  // a repeat after a blank is emitted again
        {{7, 7, 7}, "a"},
        {{4, 4, 0, 4}, "c c"},  // word marks become spaces, the ends are trimmed
        {{5, 7, 3, 5}, "a"},    // an unknown id is skipped; tabs are trimmed
        {{}, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(SenseVoiceManager::collapse(c.ids, vocabulary), c.text);
}

// A tag body may be empty but may not hold a bar. The language is the first tag naming a known
// language, else the first tag of whatever kind, and nothing without tags.
TEST(SenseVoiceDecoding, TagsTextAndLanguage) {
    const struct {
        std::string raw;
        std::vector<std::string> tags;
        std::string text;
        std::optional<std::string> language;
    } cases[] = {
        {"<|en|><|NEUTRAL|><|Speech|><|withitn|> hello world",
         {"en", "NEUTRAL", "Speech", "withitn"},
         "hello world",
         "en"},
        {"<|EMO_UNKNOWN|><|Speech|>text", {"EMO_UNKNOWN", "Speech"}, "text", "EMO_UNKNOWN"},
        {"<|HAPPY|><|ja|><|zh|>x", {"HAPPY", "ja", "zh"}, "x", "ja"},  // a known language before the first tag
        {"plain words", {}, "plain words", std::nullopt},
        {"a<||>b <|x|y|> c", {""}, "ab <|x|y|> c", ""},
        {"<|<|ko|>\t", {"ko"}, "<|", "ko"},
        {"line\n<|en|>", {"en"}, "line\n", "en"},  // line breaks are not trimmed
    };
    for (const auto& c : cases) {
        const auto parsed = SenseVoiceManager::parse(c.raw);
        EXPECT_EQ(parsed.tags, c.tags) << c.raw;
        EXPECT_EQ(parsed.text, c.text) << c.raw;
        EXPECT_EQ(parsed.language, c.language) << c.raw;
    }
}

TEST(SenseVoiceTagScoring, CandidatesFromTheVocabulary) {
    const BatchModelFolder::Vocabulary vocabulary{
        {0, "<unk>"},     {1, "<||>"},       {2, "<|x|>"},   {3, "<|en|>"},    {4, "<|withitn|>"},
        {5, "<|woitn|>"}, {6, "<|Speech|>"}, {7, "<|SAD|>"}, {8, "<|HAPPY|>"}, {9, "<|BGM|>"},
        {10, "<|en|>"},   {11, "hello"},     {12, "<|zh"},   {13, "<|>"},      {14, "<|EMO_UNKNOWN|>"}};
    // Id 12 lacks its closing mark and id 13 is too short to hold both marks, so neither becomes a
    // candidate.
    const Candidates candidates(vocabulary);
    // By id; a name held twice keeps its first id; "itn" names, mixed case and "<||>" are left out.
    EXPECT_EQ(candidates.language, (std::vector<Candidate>{{2, "x"}, {3, "en"}}));
    // In the fixed orders, whatever the ids.
    EXPECT_EQ(candidates.emotion, (std::vector<Candidate>{{8, "HAPPY"}, {7, "SAD"}, {14, "EMO_UNKNOWN"}}));
    EXPECT_EQ(candidates.event, (std::vector<Candidate>{{6, "Speech"}, {9, "BGM"}}));
}

TEST(SenseVoiceTagScoring, SoftmaxOverTheCandidatesInAStableOrder) {
    // No candidate has column 0, and id 9 lies past the end of every row, so "far" appears in no
    // result.
    const std::vector<Candidate> candidates{{1, "a"}, {2, "b"}, {3, "c"}, {9, "far"}};
    const float inf = std::numeric_limits<float>::infinity();
    // The expected values are taken relative to the largest score: 1000 and 999 count as 0 and −1,
    // about 0.73 and 0.27, where exp(1000) itself would be infinite.
    const struct {
        std::string name;
        std::vector<float> row;
        std::vector<SenseVoiceTagScore> scores;
    } cases[] = {
        {"a tie keeps the candidate order", {0, 2, 2, -inf}, {{"a", 0.5f}, {"b", 0.5f}}},
        {"highest first",
         {0, 0, 1, 3},
         {{"c", 1.0f / (1 + std::exp(-2.0f) + std::exp(-3.0f))},
          {"b", std::exp(-2.0f) / (1 + std::exp(-2.0f) + std::exp(-3.0f))},
          {"a", std::exp(-3.0f) / (1 + std::exp(-2.0f) + std::exp(-3.0f))}}},
        {"large scores do not overflow",
         {0, 1000, 999, NAN},
         {{"a", 1 / (1 + std::exp(-1.0f))}, {"b", std::exp(-1.0f) / (1 + std::exp(-1.0f))}}},
        {"nothing finite", {0, NAN, inf, -inf}, {}},
        {"a short row", {1}, {}},
    };
    for (const auto& c : cases) {
        const auto scores = score(c.row, candidates);
        ASSERT_EQ(scores.size(), c.scores.size()) << c.name;
        for (size_t i = 0; i < scores.size(); ++i) {
            EXPECT_EQ(scores[i].tag, c.scores[i].tag) << c.name;
            EXPECT_NEAR(scores[i].probability, c.scores[i].probability, 1e-6) << c.name;
        }
    }
}

TEST(SenseVoiceTagScoring, ThreeRowsRankLanguageEmotionAndEvent) {
    Candidates candidates;
    candidates.language = {{0, "en"}, {1, "zh"}};
    candidates.emotion = {{0, "HAPPY"}, {1, "SAD"}};
    candidates.event = {{1, "BGM"}};
    // Row 0 ranks languages, row 1 emotions and row 2 events; a lone candidate gets probability 1
    // whatever its score.
    const std::vector<std::vector<float>> rows{{0, 5}, {5, 0}, {0, 0}, {9, 9}};
    const auto ranked = scores(rows, candidates);
    EXPECT_EQ(ranked.language.front().tag, "zh");
    EXPECT_EQ(ranked.emotion.front().tag, "HAPPY");
    EXPECT_EQ(ranked.event, (std::vector<SenseVoiceTagScore>{{"BGM", 1.0f}}));
    // Without an event row the whole result is empty, language and emotion included.
    EXPECT_EQ(scores({rows[0], rows[1]}, candidates), SenseVoiceTagScores::empty());
}

}  // namespace
