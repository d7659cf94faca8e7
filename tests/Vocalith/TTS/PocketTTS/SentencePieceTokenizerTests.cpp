/*
 * Writes small models in memory, loads them through the real parser and checks the tokenizer's
 * tables and the ids it gives. Encoding puts a U+2581 mark in front of the text, turns spaces into
 * the same mark and picks the best-scoring split into pieces; runs that no piece covers become
 * byte ids or one unknown id. A piece's id is its place in the list passed in, so the expected ids
 * can be counted off there. The path search is also compared with an exhaustive one and timed
 * against a very long piece.
 */
#include "Vocalith/TTS/PocketTTS/Tokenizer/SentencePieceTokenizer.hpp"
#include "platform/unicode/UnicodeText.hpp"
#include "tests/support/ChildProcess.hpp"
#include "tools/programkit/pocket/SentencePieceModelWriter.hpp"

#include <cmath>
#include <functional>
#include <gtest/gtest.h>
#include <random>
#include <set>
#include <string>

namespace {

using programkit::pocket::SpmModelOptions;
using programkit::pocket::SpmPiece;
using vocalith::SentencePieceTokenizer;

const std::string kMark = "\u2581";

SentencePieceTokenizer tokTokenizer(const std::vector<SpmPiece>& pieces, SpmModelOptions options = {}) {
    return SentencePieceTokenizer(programkit::pocket::spmModel(pieces, options));
}

// The byte pieces go at the end in byte order, so byte b gets the id pieces.size() + b. With three
// pieces in front, é (C3 A9) becomes 3 + 0xC3 and 3 + 0xA9.
std::vector<SpmPiece> tokWithBytes(std::vector<SpmPiece> pieces) {
    for (auto& piece : programkit::pocket::bytePieces()) pieces.push_back(piece);
    return pieces;
}

TEST(SentencePieceTokenizerTests, TablesFromTheModel) {
    const auto tokenizer = tokTokenizer({{"<unk>", 9.0f, 2},
                                         {kMark + "h\u00e9", -1.5f, 1},
                                         {"abc", 5.0f, 4},
                                         {"a", -7.0f, 4},
                                         {"\u00e9", 3.0f, 4},
                                         {"x", -2.0f, 0},
                                         {"y", -3.0f, 7},
                                         {"x", -2.5f, 1},
                                         {"<s>", 1.0f, 3},
                                         {"<u>", 2.0f, 5},
                                         {"<unk2>", 4.0f, 2}});
    // User-defined pieces lose their stored score for (bytes − 1) × 0.1: "a" goes from −7 to 0 and
    // the two-byte "é" from 3 to 0.1. The other types keep theirs.
    EXPECT_EQ(tokenizer.scores(),
              (std::vector<float>{9.0f, -1.5f, 0.2f, 0.0f, 0.1f, -2.0f, -3.0f, -2.5f, 1.0f, 2.0f, 4.0f}));
    EXPECT_EQ(tokenizer.scores()[2], 2 * 0.1f);   // (3 bytes − 1) × 0.1 in float, whatever the file says
    EXPECT_EQ(tokenizer.pieceToId().at("x"), 7);  // the later of two equal texts
    EXPECT_EQ(tokenizer.pieceToId().at("y"), 6);  // a type of 7 reads as normal
    EXPECT_FALSE(tokenizer.pieceToId().contains("<s>"));
    EXPECT_FALSE(tokenizer.pieceToId().contains("<unk>"));
    EXPECT_EQ(tokenizer.maxPieceLength(), 3);  // in scalars: "▁hé" and "abc"
    // Two pieces have the unknown type, at 0 and 10; the first one counts.
    EXPECT_EQ(tokenizer.unknownId(), 0);
    // Only normal scores set the minimum: −3 from "y", not −7 from the user-defined "a".
    EXPECT_EQ(tokenizer.unknownScore(), -13.0f);
    EXPECT_TRUE(tokenizer.byteToId().empty());
}

// The unknown score lies 10 below the lowest normal score. NaN is passed over when that minimum is
// sought, and with no usable normal score the result is −10.
TEST(SentencePieceTokenizerTests, UnknownScoreWithoutNormalPiecesOrWithNaN) {
    EXPECT_EQ(tokTokenizer({{"abc", 0.0f, 4}}).unknownScore(), -10.0f);
    EXPECT_EQ(tokTokenizer({{"a", std::nanf(""), 1}, {"b", -2.0f, 1}}).unknownScore(), -12.0f);
    EXPECT_EQ(tokTokenizer({{"a", std::nanf(""), 1}}).unknownScore(), -10.0f);
}

TEST(SentencePieceTokenizerTests, BytePiecesOnlyWithTheFlagAndOnlyAsHexPairs) {
    // Two hex digits of either case are needed between "<0x" and ">", which rules out one or three
    // digits, a sign and a capital X. "<0x44>" is well formed but has the normal type, so it is no
    // byte piece.
    const std::vector<SpmPiece> pieces{{"<0x41>", 0, 6}, {"<0xff>", 0, 6}, {"<0x4>", 0, 6},  {"<0x041>", 0, 6},
                                       {"<0xZZ>", 0, 6}, {"<0x+F>", 0, 6}, {"<0X42>", 0, 6}, {"<0x41>", 0, 6},
                                       {"[0x43>", 0, 6}, {"<0x44>", 0, 1}};
    EXPECT_TRUE(tokTokenizer(pieces, {false}).byteToId().empty());
    EXPECT_TRUE(tokTokenizer(pieces).byteToId().empty());
    const auto tokenizer = tokTokenizer(pieces, {true});
    // "<0x41>" appears at 0 and 7, and the later id stays.
    EXPECT_EQ(tokenizer.byteToId(), (std::unordered_map<std::uint8_t, int>{{0x41, 7}, {0xFF, 1}}));
    // A byte piece can't be matched as literal text, even if the input spells out its name.
    EXPECT_FALSE(tokenizer.pieceToId().contains("<0x41>"));
}

TEST(SentencePieceTokenizerTests, EncodeMarksSpacesOnly) {
    const auto tokenizer = tokTokenizer(
        {{"<unk>", 0, 2}, {kMark, -1, 1}, {"a", -1, 1}, {"\t", -1, 1}, {"\u00a0", -1, 1}, {kMark + "a", -1.5f, 1}});
    struct Row {
        const char* text;
        std::vector<int> ids;
    };
    // Empty text gives no ids, not a lone mark. For "a" the marked text is "▁a", where the single
    // piece at −1.5 beats the two pieces at −2.
    const Row rows[] = {
        {"", {}},
        {" ", {1, 1}},
        {"a", {5}},
        {" a", {1, 5}},  // the leading mark comes on top of the space's own
        {"a a", {5, 5}},
        {"a\ta", {5, 3, 2}},  // a tab is no space
        {"a\u00a0a", {5, 4, 2}},
        {"a\na", {5, 0, 2}},
        {"\xff", {1, 0}},  // an invalid byte reads as U+FFFD, which no piece covers
    };
    for (const Row& row : rows) EXPECT_EQ(tokenizer.encode(row.text), row.ids) << row.text;
}

TEST(SentencePieceTokenizerTests, UncoveredRunsAndByteFallback) {
    const std::vector<SpmPiece> base{{"<unk>", 0, 2}, {kMark, -1, 1}, {"a", -1, 1}};
    struct Row {
        const char* name;
        SentencePieceTokenizer tokenizer;
        const char* text;
        std::vector<int> ids;
    };
    auto missingA9 = tokWithBytes(base);
    // Takes out the piece for byte 0xA9. The ids behind it move down by one, which doesn't matter
    // as the row expects none of them.
    missingA9.erase(missingA9.begin() + 3 + 0xA9);
    // Fallback is decided for a whole run: in "aéé" the C3 bytes have a piece but the A9 bytes
    // don't, so both letters together give one unknown id. Without an unknown piece the run leaves
    // no id. In "no matchable pieces" the mark is itself uncovered and is spelled out as E2 96 81.
    const Row rows[] = {
        {"one unknown id per run", tokTokenizer(base), "axya", {1, 2, 0, 2}},
        {"runs apart", tokTokenizer(base), "xay", {1, 0, 2, 0}},
        {"no unknown piece", tokTokenizer({{kMark, -1, 1}, {"a", -1, 1}}), "axya", {0, 1, 1}},
        {"byte ids in order", tokTokenizer(tokWithBytes(base), {true}), "a\u00e9", {1, 2, 3 + 0xC3, 3 + 0xA9}},
        {"each scalar's bytes",
         tokTokenizer(tokWithBytes(base), {true}),
         "\u00e9\u00e9",
         {1, 3 + 0xC3, 3 + 0xA9, 3 + 0xC3, 3 + 0xA9}},
        {"four bytes",
         tokTokenizer(tokWithBytes(base), {true}),
         "\U0001F642",
         {1, 3 + 0xF0, 3 + 0x9F, 3 + 0x99, 3 + 0x82}},
        {"a byte without a piece", tokTokenizer(missingA9, {true}), "a\u00e9\u00e9", {1, 2, 0}},
        {"bytes without the flag", tokTokenizer(tokWithBytes(base), {false}), "a\u00e9", {1, 2, 0}},
        {"no matchable pieces",
         tokTokenizer(tokWithBytes({{"<unk>", 0, 2}}), {true}),
         "a",
         {1 + 0xE2, 1 + 0x96, 1 + 0x81, 1 + 'a'}},
        {"nothing at all", tokTokenizer({{"<s>", 0, 3}}), "ab c", {}},
    };
    for (const Row& row : rows) EXPECT_EQ(row.tokenizer.encode(row.text), row.ids) << row.name;
}

TEST(SentencePieceTokenizerTests, EqualTotalsKeepTheEarliestStart) {
    // "▁ab" can be read as [▁ab], [▁, ab] or [▁a, b], all scoring −2.
    const auto whole =
        tokTokenizer({{kMark + "ab", -2, 1}, {kMark, -1, 1}, {"ab", -1, 1}, {kMark + "a", -1, 1}, {"b", -1, 1}});
    EXPECT_EQ(whole.encode("ab"), (std::vector<int>{0}));
    // The candidates differ in their last piece: "ab" starts at 1 and "b" at 2, so [▁, ab] is
    // kept.
    const auto split = tokTokenizer({{kMark, -1, 1}, {"ab", -1, 1}, {kMark + "a", -1, 1}, {"b", -1, 1}});
    EXPECT_EQ(split.encode("ab"), (std::vector<int>{0, 1}));
    // A higher total still wins over an earlier start.
    const auto better = tokTokenizer({{kMark, -1, 1}, {"ab", -1, 1}, {kMark + "a", -1, 1}, {"b", -0.5f, 1}});
    EXPECT_EQ(better.encode("ab"), (std::vector<int>{2, 3}));
}

// Every segmentation of the marked text into pieces and uncovered single scalars (a scalar that is
// a piece is never uncovered), scored; the best total wins, ties going to the segmentation whose
// starts, read from the end, are smallest.
std::vector<int> tokBruteForce(const SentencePieceTokenizer& tokenizer, const std::u32string& marked) {
    // One step of a split; id is −1 for a scalar that no piece covers.
    struct Segment {
        std::size_t start;
        int id;
    };
    std::vector<Segment> current, chosen;
    float bestScore = -INFINITY;
    bool found = false;
    // Vectors compare element by element, so with starts read backwards the last piece decides
    // first: [▁, ab] gives {1, 0}, which is less than {2, 0} for [▁a, b].
    const auto startsFromEnd = [](const std::vector<Segment>& s) {
        std::vector<std::size_t> starts;
        for (auto it = s.rbegin(); it != s.rend(); ++it) starts.push_back(it->start);
        return starts;
    };
    // Goes through all splits by recursion, with current as a shared stack: each push is undone
    // after its call returns. The work can double with each scalar, which is fine for the seven or
    // fewer that the test passes.
    std::function<void(std::size_t, float)> walk = [&](std::size_t at, float score) {
        if (at == marked.size()) {
            // The found flag lets the first complete split be taken even if its score is −∞.
            if (!found || score > bestScore || (score == bestScore && startsFromEnd(current) < startsFromEnd(chosen))) {
                bestScore = score;
                chosen = current;
                found = true;
            }
            return;
        }
        for (std::size_t len = 1; at + len <= marked.size(); ++len) {
            const auto piece = tokenizer.pieceToId().find(platform::unicode::utf8(marked.substr(at, len)));
            if (piece != tokenizer.pieceToId().end()) {
                current.push_back({at, piece->second});
                walk(at + len, score + tokenizer.scores()[piece->second]);
                current.pop_back();
            } else if (len == 1) {
                current.push_back({at, -1});
                walk(at + 1, score + tokenizer.unknownScore());
                current.pop_back();
            }
        }
    };
    walk(0, 0.0f);
    std::vector<int> ids;
    // Neighbouring uncovered scalars share one unknown id, and a model without an unknown piece
    // gives none. Byte fallback isn't modelled, so the flag must stay off in the models compared.
    bool inRun = false;
    for (const Segment& s : chosen) {
        if (s.id >= 0) {
            ids.push_back(s.id);
            inRun = false;
        } else {
            if (!inRun && tokenizer.unknownId()) ids.push_back(*tokenizer.unknownId());
            inRun = true;
        }
    }
    return ids;
}

TEST(SentencePieceTokenizerTests, ViterbiEqualsABruteForceSearch) {
    std::mt19937 random(86);
    const std::u32string alphabet = U"ab\u2581c";
    for (int model = 0; model < 40; ++model) {
        std::vector<SpmPiece> pieces;
        if (model % 2 == 0) pieces.push_back({"<unk>", 0, 2});
        std::set<std::u32string> texts;
        const int count = 3 + static_cast<int>(random() % 10);
        // At most 12 distinct texts are wanted out of 84 possible ones (4 + 16 + 64), so the loop
        // ends.
        while (static_cast<int>(texts.size()) < count) {
            std::u32string text;
            for (std::size_t len = 1 + random() % 3; len > 0; --len) text.push_back(alphabet[random() % 4]);
            texts.insert(text);
        }
        for (const auto& text : texts) {
            // Multiples of 1/8: sums are exact, so ties are real ties.
            const float score = -static_cast<float>(random() % 40) / 8.0f;
            // User-defined pieces are limited to single ASCII letters because their score is then
            // 0. A longer one would get a multiple of 0.1, which floats can't hold exactly, and
            // the exact ties would be lost.
            pieces.push_back({platform::unicode::utf8(text), score,
                              text.size() == 1 && text[0] < 0x80 && random() % 3 == 0 ? 4u : 1u});
        }
        const auto tokenizer = tokTokenizer(pieces);
        for (int sample = 0; sample < 15; ++sample) {
            std::u32string marked;
            for (std::size_t len = 1 + random() % 7; len > 0; --len) marked.push_back(alphabet[random() % 4]);
            // viterbiDecode takes text that is already marked, so no leading mark is added on
            // either side.
            ASSERT_EQ(tokenizer.viterbiDecode(marked), tokBruteForce(tokenizer, marked))
                << "model " << model << " text " << platform::unicode::utf8(marked);
        }
    }
}

TEST(SentencePieceTokenizerTests, NaNAndInfiniteScoresStillGiveAResult) {
    const auto tokenizer = tokTokenizer({{"<unk>", 0, 2},
                                         {kMark, std::nanf(""), 1},
                                         {"a", -INFINITY, 1},
                                         {"ab", INFINITY, 1},
                                         {"b", std::nanf(""), 1},
                                         {"c", -1, 1}});
    // No path reaches the end through NaN or −∞ pieces: the unreached scalars come out as unknown.
    for (const char* text : {"a", "ab", "b c", "abcab", "cccc"}) {
        // Just two things are asked for all texts: some id comes out, and no id lies beyond the
        // six pieces.
        const auto ids = tokenizer.encode(text);
        EXPECT_FALSE(ids.empty()) << text;
        for (int id : ids) EXPECT_LT(id, 6);
    }
    // The mark and "b" both score NaN, so neither is taken, and the two scalars form one run with
    // one unknown id.
    EXPECT_EQ(tokenizer.encode("b"), (std::vector<int>{0}));
}

TEST(SentencePieceTokenizerTests, AHugePieceCostsLinearTimePerStart) {
    // One piece of 10^6 scalars: looking up every (start, length) substring would hash some 10^10
    // bytes for this text; walking the trie touches each scalar once per start.
    const auto outcome = testsupport::runInChild(
        [] {
            const std::string huge = kMark + std::string(1'000'000, 'a');
            const auto tokenizer = tokTokenizer({{"<unk>", 0, 2}, {huge, -1, 1}, {"a", -1, 1}, {kMark, -1, 1}});
            if (tokenizer.maxPieceLength() != 1'000'001) return 1;
            const auto ids = tokenizer.encode(std::string(4000, 'a'));
            // The mark and 4000 single letters: the text is too short for the huge piece to match.
            return ids.size() == 4001 ? 0 : 2;
        },
        {.timeout = std::chrono::seconds(60)});
    EXPECT_TRUE(outcome.passed()) << outcome.describe();
}

}  // namespace
