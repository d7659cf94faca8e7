/*
 * Checks how text is planned for speech synthesis: normalised, cut into sentences, clauses and
 * word runs, then packed into chunks that fit both a token budget and a cache length. A tokenizer
 * that spends one token per character lets the expected cuts be worked out by hand. The single
 * steps are tested first, then chunkTextWithMetadata, where their rules act together. After that
 * come the budget arithmetic, voice cache positions, frame estimates and the embedding lookup. The
 * embedding test swaps the log sink for a while, so it has to put the old one back.
 */
#include "Vocalith/Shared/AppLogger.hpp"
#include "Vocalith/TTS/PocketTTS/Pipeline/PocketTtsTextPlanning.hpp"
#include "Vocalith/TTS/PocketTTS/PocketTTSError.hpp"
#include "platform/log/MemoryLogSink.hpp"
#include "tests/support/Caught.hpp"
#include "tools/programkit/pocket/SentencePieceModelWriter.hpp"

#include <climits>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

namespace P = vocalith::PocketTtsSynthesizer;
using P::ClausePart;
using P::NormalizedText;
using P::TextChunk;
using vocalith::PocketTtsLanguage;
using vocalith::SentencePieceTokenizer;

// Eight spaces, which normalising puts before short sentence starts. They count against the
// budget: a padded piece costs eight tokens more than the same words without the pad.
const std::string kPad = "        ";

// One token per character, plus one for the leading mark.
const SentencePieceTokenizer& planCharacterTokenizer() {
    // Built once on first use and kept until the program ends, so the references that the tests
    // hold stay valid.
    static const SentencePieceTokenizer tokenizer(programkit::pocket::characterModel());
    return tokenizer;
}

TEST(PocketTtsPlanningTests, CharacterModelCountsOneTokenPerCharacter) {
    EXPECT_EQ(planCharacterTokenizer().encode("hello world").size(), 12u);
    // The run of spaces is not collapsed: 8 for the pad, 3 for the text and 1 for the leading mark
    // make 12. The budgets below rely on this.
    EXPECT_EQ(planCharacterTokenizer().encode(kPad + "Hi.").size(), 12u);
}

// With `mid` set, the text continues a sentence: it gets no pad, capital or full stop, and only
// its white space and quotes are tidied. Otherwise trailing marks are dropped, the first character
// is raised and a full stop is added unless the text already ends a sentence.
TEST(PocketTtsPlanningTests, NormalizeText) {
    struct Row {
        const char* text;
        bool mid;
        PocketTtsLanguage language;
        NormalizedText expected;
    };
    const auto en = PocketTtsLanguage::english;
    const auto fr = PocketTtsLanguage::french24L;
    // The number beside the text goes with the pad: 3 where the pad is added, 1 where it is not.
    // The limit is four words: "one two three four" is padded, a fifth word removes the pad. Empty
    // and blank input still yield the pad alone rather than an empty string.
    const Row rows[] = {
        {"hello world", false, en, {kPad + "Hello world.", 3}},
        {"hello world", true, en, {"hello world", 1}},
        {"And then -", false, en, {kPad + "And then.", 3}},
        {"wait, \u2014 ;", false, en, {kPad + "Wait, \u2014.", 3}},  // marks go only while one is last
        {"Is it?", false, en, {kPad + "Is it?", 3}},
        {"one two three four five", false, en, {"One two three four five.", 1}},
        {"one two three four", false, en, {kPad + "One two three four.", 3}},
        {"", false, en, {kPad, 3}},
        {" \t\n ", false, en, {kPad, 3}},
        {"  a \t\n b  ", true, en, {"a b", 1}},
        {"\u201chi\u201d \u2018x\u2019", true, en, {"\"hi\" 'x'", 1}},
        {"\u00aba\u00a0b\u00bb", true, en, {"\u00aba b\u00bb", 1}},  // \s matches U+00A0 in every language
        {"\u00aba\u00a0b\u202fc\u00bb", true, fr, {"\"a b c\"", 1}},
        {"\u00dfa b", false, en, {kPad + "SSa b.", 3}},                    // a full upper-case mapping
        {"e\u0301t\u00e9 x", false, en, {kPad + "E\u0301t\u00e9 x.", 3}},  // the first character is a cluster
        {"3 apples", false, en, {kPad + "3 apples.", 3}},
        {"a-", false, en, {kPad + "A.", 3}},
    };
    for (const Row& row : rows) EXPECT_EQ(P::normalizeText(row.text, row.mid, row.language), row.expected) << row.text;
}

// A stop followed by white space ends a sentence unless it belongs to an abbreviation or an
// initial. The abbreviations depend on the language: "mme." holds its sentence together in French,
// but ends one in English.
TEST(PocketTtsPlanningTests, SplitSentences) {
    struct Row {
        const char* text;
        PocketTtsLanguage language;
        std::vector<std::string> expected;
    };
    const auto en = PocketTtsLanguage::english;
    // Runs such as "!?" and "..." stay with the sentence they close, and the stop in "3.5" does
    // not cut. "J. Smith" stays whole while "a. b" with its small letter is cut. Text with no end
    // mark comes back as one sentence, and blank text gives an empty list.
    const Row rows[] = {
        {"Dr. Smith arrived. He sat.", en, {"Dr. Smith arrived.", "He sat."}},
        {"J. Smith left.", en, {"J. Smith left."}},
        {"It cost 3.5 euros.", en, {"It cost 3.5 euros."}},
        {"Wait!? Go.", en, {"Wait!?", "Go."}},
        {"Wait... Go", en, {"Wait...", "Go"}},
        {"Voir mme. Dupont. Fin.", en, {"Voir mme.", "Dupont.", "Fin."}},
        {"Voir mme. Dupont. Fin.", PocketTtsLanguage::french24L, {"Voir mme. Dupont.", "Fin."}},
        {"Ask the Prof. about it", en, {"Ask the Prof. about it"}},
        {"no ends here", en, {"no ends here"}},
        {"   ", en, {}},
        {"a. b", en, {"a.", "b"}},
    };
    for (const Row& row : rows) EXPECT_EQ(P::splitSentences(row.text, row.language), row.expected) << row.text;
}

// The flag beside a part tells whether white space stood before it in the source, so that parts
// can be joined again with the original spacing. "a,b" gives two parts with false, and " lead, on"
// marks even its first part true.
TEST(PocketTtsPlanningTests, ClauseParts) {
    struct Row {
        const char* text;
        std::vector<ClausePart> expected;
    };
    const Row rows[] = {
        {"Well, 1,000 people (roughly) came \u2014 all",
         {{"Well,", false}, {"1,000 people", true}, {"(roughly)", true}, {"came \u2014", true}, {"all", true}}},
        {"a well-known fact", {{"a well-known fact", false}}},
        {"this - that", {{"this -", false}, {"that", true}}},
        {"this \u2013that", {{"this \u2013that", false}}},
        {"x(y) z", {{"x(y) z", false}}},
        {"wait\u2026 go", {{"wait\u2026", false}, {"go", true}}},
        {"a,b", {{"a,", false}, {"b", false}}},
        {"1,5", {{"1,5", false}}},
        {" lead, on", {{"lead,", true}, {"on", true}}},
        {"end,", {{"end,", false}}},
        {"[a] b", {{"[a] b", false}}},
    };
    for (const Row& row : rows) EXPECT_EQ(P::clauseParts(row.text), row.expected) << row.text;
}

// A piece must pass two tests: its normalised tokens within the maximum, and tokens plus voice
// position plus estimated frames within the cache length. Each of the two is pushed one past its
// limit here.
TEST(PocketTtsPlanningTests, BudgetCountsThePadTheFullStopAndTheCache) {
    // "        Hello world." is 21 tokens and needs ⌈(1 + 2) × 12.5⌉ = 38 frames: 21 + 453 + 38 = 512.
    const auto& tok = planCharacterTokenizer();
    const auto en = PocketTtsLanguage::english;
    EXPECT_EQ(P::splitAtWordBoundaries("hello world", tok, 21, 453, en, 512),
              (std::vector<std::string>{"hello world"}));
    // One position more makes 21 + 454 + 38 = 513, over 512, so the text is cut. A word alone
    // passes: "        Hello." is 15 tokens and needs 32 frames, and 15 + 454 + 32 = 501.
    EXPECT_EQ(P::splitAtWordBoundaries("hello world", tok, 21, 454, en, 512),
              (std::vector<std::string>{"hello", "world"}));
    // With no voice position given, the token maximum alone forces the cut here: 21 tokens against
    // 20.
    EXPECT_EQ(P::splitAtWordBoundaries("hello world", tok, 20, std::nullopt, en, 512),
              (std::vector<std::string>{"hello", "world"}));
}

TEST(PocketTtsPlanningTests, SplitAtWordBoundaries) {
    const auto& tok = planCharacterTokenizer();
    const auto en = PocketTtsLanguage::english;
    // Cuts fall between words only. A single word over the budget is returned whole, so callers
    // must expect pieces that exceed the maximum.
    EXPECT_EQ(P::splitAtWordBoundaries("supercalifragilistic", tok, 5, std::nullopt, en, 512),
              (std::vector<std::string>{"supercalifragilistic"}));
    // Text that fits is returned as it came, double space included, not rebuilt from its words.
    EXPECT_EQ(P::splitAtWordBoundaries("fits  fine", tok, 100, std::nullopt, en, 512),
              (std::vector<std::string>{"fits  fine"}));
    // Twelve words of five letters; each piece as normalised (pad, capital, full stop) must stay
    // within 30 tokens: ⌈12 / 4⌉ pieces, as even as the budget lets them be.
    const std::string text = "aaaaa bbbbb ccccc ddddd eeeee fffff ggggg hhhhh iiiii jjjjj kkkkk lllll";
    // Three words cost 17 + 8 + 1 + 1 = 27 tokens. Four cost 33 with the pad, and five cost 31
    // even without it, so three is the most a piece can hold under 30.
    const auto pieces = P::splitAtWordBoundaries(text, tok, 30, std::nullopt, en, 512);
    EXPECT_EQ(pieces, (std::vector<std::string>{"aaaaa bbbbb ccccc", "ddddd eeeee fffff", "ggggg hhhhh iiiii",
                                                "jjjjj kkkkk lllll"}));
    // With at most 19 tokens, 3 or 5 to 6 words pass (4 words carry the pad). Backward greedy cuts
    // "aa | bb cc dd | ee ff gg"; the first cut moves right while strictly closer to 7 tokens, the
    // second stays, as moving it would come no closer to 7.5.
    EXPECT_EQ(P::splitAtWordBoundaries("aa bb cc dd ee ff gg", tok, 19, std::nullopt, en, 512),
              (std::vector<std::string>{"aa bb", "cc dd", "ee ff gg"}));
    // A lone last word takes the word before it when both pieces still pass: at most 26 tokens,
    // "cc dddddddddddd" (25) passes; at most 24 it does not, and the pieces stay.
    struct Row {
        std::int64_t maxTokens;
        std::vector<std::string> expected;
    };
    // At 24, "cc dddddddddddd" with its 25 tokens is refused, while the long word alone costs 12 +
    // 8 + 1 + 1 = 22 and passes.
    const Row lone[] = {{26, {"aa bb", "cc dddddddddddd"}}, {24, {"aa bb cc", "dddddddddddd"}}};
    for (const Row& row : lone)
        EXPECT_EQ(P::splitAtWordBoundaries("aa bb cc dddddddddddd", tok, row.maxTokens, std::nullopt, en, 512),
                  row.expected)
            << row.maxTokens;
}

// The two numbers after the tokenizer are the hard maximum and an optional smaller target for
// merging. The flag in a chunk is true when it continues a sentence begun in an earlier chunk,
// which decides whether it is later normalised as mid-sentence.
TEST(PocketTtsPlanningTests, ChunkTextWithMetadata) {
    const auto& tok = planCharacterTokenizer();
    const auto en = PocketTtsLanguage::english;
    // Empty and blank text give one empty chunk, not an empty list, even with a budget of 1.
    EXPECT_EQ(P::chunkTextWithMetadata("", tok, 200, 50, std::nullopt, en, 512), (std::vector<TextChunk>{{"", false}}));
    EXPECT_EQ(P::chunkTextWithMetadata("  \t\n ", tok, 1, 1, std::nullopt, en, 512),
              (std::vector<TextChunk>{{"", false}}));
    // Two sentences of 28 characters: the whole text is 58 tokens.
    const std::string two = "The cat sat on the warm mat. The dog lay on the cold rug.";
    // Joined, the sentences need 58 tokens. The maximum of 200 would allow that, but the target of
    // 50 does not, so they stay apart.
    EXPECT_EQ(
        P::chunkTextWithMetadata(two, tok, 200, 50, std::nullopt, en, 512),
        (std::vector<TextChunk>{{"The cat sat on the warm mat.", false}, {"The dog lay on the cold rug.", false}}));
    // Without a target, merging goes up to the maximum, and 58 is well within 200.
    EXPECT_EQ(P::chunkTextWithMetadata(two, tok, 200, std::nullopt, std::nullopt, en, 512),
              (std::vector<TextChunk>{{two, false}}));
    // A target above the maximum does not lift it. The text still merges because it has exactly 58
    // tokens: reaching the limit is allowed, passing it is not.
    EXPECT_EQ(P::chunkTextWithMetadata(two, tok, 58, 200, std::nullopt, en, 512),
              (std::vector<TextChunk>{{two, false}}));
    // An oversized sentence: its first piece starts a sentence, the rest continue it; continuation
    // pieces merge only with each other.
    const std::string longSentence = "first part here, second part here, third part here. Short one.";
    // The second and third parts would need 35 tokens together, over 30, so they do not merge.
    // "third part here. Short one." would need only 28, yet stays apart because a continuation
    // never merges with a new sentence.
    const auto chunks = P::chunkTextWithMetadata(longSentence, tok, 30, std::nullopt, std::nullopt, en, 512);
    EXPECT_EQ(chunks, (std::vector<TextChunk>{{"first part here,", false},
                                              {"second part here,", true},
                                              {"third part here.", true},
                                              {"Short one.", false}}));
    // Continuation pieces merge when the candidate fits as it stands (mid-sentence: no pad, no full
    // stop): "ff gg, hh, ii." is 15 tokens, 23 if normalised as a sentence start. A sentence cut in two
    // starts with a piece that is not mid-sentence.
    const std::string three = "aa bb cc dd ee ff gg, hh, ii. Jj kk. Ll mm.";
    EXPECT_EQ(
        P::chunkTextWithMetadata(three, tok, 15, std::nullopt, std::nullopt, en, 512),
        (std::vector<TextChunk>{
            {"aa bb", false}, {"cc dd ee", true}, {"ff gg, hh, ii.", true}, {"Jj kk.", false}, {"Ll mm.", false}}));
    // At 13 even "Jj kk." is too long, as the pad brings it to 15 tokens, so it is cut into "Jj"
    // and a continuation. "bb cc dd ee" needs only 12 because a continuation carries no pad.
    // Adding "ii." to "ff gg, hh," would make 15.
    EXPECT_EQ(P::chunkTextWithMetadata(three, tok, 13, std::nullopt, std::nullopt, en, 512),
              (std::vector<TextChunk>{{"aa", false},
                                      {"bb cc dd ee", true},
                                      {"ff gg, hh,", true},
                                      {"ii.", true},
                                      {"Jj", false},
                                      {"kk.", true},
                                      {"Ll", false},
                                      {"mm.", true}}));
}

TEST(PocketTtsPlanningTests, HostileBudgetsAndTextsStillEndWithChunks) {
    const auto& tok = planCharacterTokenizer();
    const auto en = PocketTtsLanguage::english;
    const std::string text = "One two three. Four five six seven eight nine.";
    // No piece passes: every word ends up alone, and planning still ends.
    for (std::int64_t maxTokens : {std::int64_t{0}, std::int64_t{-5}, INT64_MIN}) {
        // The text has nine words, so nine chunks mean that each word stands alone. A loop that
        // waited for a passing piece would never finish here.
        const auto chunks = P::chunkTextWithMetadata(text, tok, maxTokens, std::nullopt, std::nullopt, en, 512);
        EXPECT_EQ(chunks.size(), 9u) << maxTokens;
    }
    // Positions and cache lengths at the ends of the integer range neither overflow nor pass.
    EXPECT_EQ(P::chunkTextWithMetadata(text, tok, 512, std::nullopt, INT64_MAX, en, 512).size(), 9u);
    EXPECT_EQ(P::chunkTextWithMetadata(text, tok, 512, std::nullopt, 0, en, INT64_MIN).size(), 9u);
    // A position at the lowest value leaves the whole cache free, so only the token maximum counts
    // and the text stays in one chunk. Subtracting such a position from the cache length directly
    // would overflow.
    EXPECT_EQ(P::chunkTextWithMetadata(text, tok, 512, std::nullopt, INT64_MIN, en, INT64_MAX).size(), 1u);
    // Deep brackets, a 200,000-letter word, NUL bytes and invalid UTF-8.
    const std::string deep = std::string(10000, '(') + " x " + std::string(10000, ')');
    EXPECT_FALSE(P::clauseParts(deep).empty());
    // With no word boundary to cut at, the word comes back as one chunk although it is far over
    // 385 tokens.
    EXPECT_EQ(P::chunkTextWithMetadata(std::string(200000, 'a'), tok, 385, 50, 126, en, 512).size(), 1u);
    const auto odd = P::chunkTextWithMetadata(std::string("a\0b \xff\xfe c."), tok, 385, 50, 126, en, 512);
    ASSERT_EQ(odd.size(), 1u);
    EXPECT_EQ(odd[0].text, "a\0b \ufffd\ufffd c.");
}

TEST(PocketTtsPlanningTests, EffectiveMaxTokensPerChunk) {
    // The voice position and one more slot come off the cache length: 512 - 126 - 1 = 385. The
    // result is the smaller of that and the requested number, so 100 stays 100 when the cache is
    // free. At position 510 one token is left, the least that is accepted.
    EXPECT_EQ(P::effectiveMaxTokensPerChunk(512, 126, 512), 385);
    EXPECT_EQ(P::effectiveMaxTokensPerChunk(512, 510, 512), 1);
    EXPECT_EQ(P::effectiveMaxTokensPerChunk(100, 0, 512), 100);
    struct Row {
        std::int64_t requested, position, cacheLen;
        const char* message;
    };
    // At position 511 the room is 512 - 511 - 1 = 0, which is an error rather than a budget of
    // zero. The row with both numbers bad shows the order of checks: the requested maximum is
    // judged before the position.
    const Row rows[] = {
        {512, 511, 512,
         "Processing failed: PocketTTS voice conditioning uses 511 of 512 cache positions, leaving too little room for "
         "generation"},
        {0, 0, 512, "Processing failed: PocketTTS maxTokensPerChunk must be greater than zero"},
        {0, -1, 512, "Processing failed: PocketTTS maxTokensPerChunk must be greater than zero"},
        {5, -1, 512, "Processing failed: PocketTTS voice cache position cannot be negative"},
        {5, INT64_MAX, INT64_MIN,
         "Processing failed: PocketTTS voice conditioning uses 9223372036854775807 of -9223372036854775808 cache "
         "positions, leaving too little room for generation"},
    };
    for (const Row& row : rows) {
        auto error = testsupport::caught<vocalith::PocketTTSError>(
            [&] { P::effectiveMaxTokensPerChunk(row.requested, row.position, row.cacheLen); });
        ASSERT_TRUE(error) << row.message;
        EXPECT_STREQ(error->what(), row.message);
    }
}

// A voice without a snapshot takes its prompt length plus one for the separator, so 125 gives 126,
// but a length of zero gives 0 and not 1. Once a snapshot is set, it replaces the prompt length
// altogether.
TEST(PocketTtsPlanningTests, VoiceCachePosition) {
    vocalith::PocketTtsVoiceData voice;
    EXPECT_EQ(P::voiceCachePosition(voice), 0);
    voice.promptLength = 125;
    EXPECT_EQ(P::voiceCachePosition(voice), 126);
    voice.cacheSnapshot = vocalith::PocketTtsVoiceCacheSnapshot{{}, 17};
    EXPECT_EQ(P::voiceCachePosition(voice), 17);
    // With layers present, the furthest layer counts: 9 out of 3, 9 and 4. The snapshot's own 17
    // is used only while it has no layers.
    voice.cacheSnapshot->layers = {{{}, 3}, {{}, 9}, {{}, 4}};
    EXPECT_EQ(P::voiceCachePosition(voice), 9);
    // Negative positions pass through unchanged instead of being raised to zero. Refusing them is
    // left to effectiveMaxTokensPerChunk, which reports a negative position as an error.
    voice.cacheSnapshot->layers = {{{}, -8}, {{}, -2}};
    EXPECT_EQ(P::voiceCachePosition(voice), -2);
    // The prompt's separator token cannot push a hostile length past the integer range.
    voice.cacheSnapshot.reset();
    voice.promptLength = INT64_MAX;
    EXPECT_EQ(P::voiceCachePosition(voice), INT64_MAX);
}

// Both estimates use 12.5 frames a second but round differently. The required count is (words / 2
// + 2) × 12.5 rounded up: one word gives 31.25, so 32. The maximum is (words + 2) × 12.5 rounded
// down: one word gives 37.5, so 37.
TEST(PocketTtsPlanningTests, FrameEstimates) {
    struct Row {
        const char* text;
        std::int64_t required, max;
    };
    const Row rows[] = {
        {"", 25, 25},
        {"word", 32, 37},
        {"        Hello world.", 38, 50},
        {"a\tb\u00a0c", 44, 37},  // White_Space splits the first count; only spaces the second
        {"a b c", 44, 62},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(P::estimateRequiredCacheFrames(row.text), row.required) << row.text;
        EXPECT_EQ(P::estimateMaxFrames(row.text), row.max) << row.text;
    }
}

TEST(PocketTtsPlanningTests, EmbedTokensClampsAfterOneWarningPerId) {
    // Level and sink are read before the memory sink goes in, as they could not be recovered
    // afterwards.
    auto previousLevel = vocalith::AppLogger::minimumLevel();
    auto previousSink = platform::currentLogSink();
    auto sink = platform::MemoryLogSink::install();
    vocalith::PocketTtsConstantsBundle constants{{}, {}, SentencePieceTokenizer(programkit::pocket::Bytes{}), {}};
    // Eight rows of 1024 values, where row × 10000 + column makes a value name its own place:
    // 70000 can only be the start of row 7. These numbers are small enough for a float to hold
    // exactly.
    for (int row = 0; row < 8; ++row)
        for (int i = 0; i < 1024; ++i) constants.textEmbedTable.push_back(static_cast<float>(row * 10000 + i));
    const std::vector<int> ids{-3, 7};
    const auto rows = P::embedTokens(ids, constants);
    const auto records = sink->records();
    // Logging is restored before the first assertion, because a failing ASSERT leaves the test at
    // once and later tests would then write into this sink.
    platform::installLogSink(previousSink);
    vocalith::AppLogger::setMinimumLevel(previousLevel);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].front(), 0.0f);
    EXPECT_EQ(rows[0].back(), 1023.0f);
    EXPECT_EQ(rows[1].front(), 70000.0f);
    // Id 7 is the last valid row and must not warn, so the single record belongs to -3, which was
    // clamped to row 0.
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].category, "PocketTtsSynthesizer");
    EXPECT_EQ(records[0].message, "Token ID -3 out of range [0, 8), clamping");

    // The ends of the int range clamp to the first and last row, so the range check must not do
    // arithmetic that could overflow.
    const std::vector<int> extremes{INT_MIN, INT_MAX, 0};
    const auto clamped = P::embedTokens(extremes, constants);
    EXPECT_EQ(clamped[0].front(), 0.0f);
    EXPECT_EQ(clamped[1].front(), 70000.0f);
    EXPECT_EQ(clamped[2].front(), 0.0f);

    // 1023 values are one short of a single row. With no row to clamp to, the lookup has to throw
    // instead of reading past the table.
    constants.textEmbedTable.resize(1023);
    auto error = testsupport::caught<vocalith::PocketTTSError>([&] { P::embedTokens(ids, constants); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->errorCase(), vocalith::PocketTTSError::Case::processingFailed);
}

}  // namespace
