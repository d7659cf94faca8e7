/*
 * Checks the hidden Markov model that cuts Chinese text into words, and the three tables behind
 * it. A table set holds start, transition and emission scores for four states; the tests build it
 * in code, from raw bytes or from a folder, and check that wrong sizes, bad code points and
 * oversized files are refused. MandarinJiebaHmm then takes the tables, tags each character with a
 * state by a Viterbi search, and segment cuts the text along those tags. The search is compared
 * with a brute-force reference on random tables, and separate tests fix what happens on ties,
 * since those decide the result for unknown characters.
 */
#include "Vocalith/Shared/HubFile.hpp"
#include "Vocalith/TTS/KokoroAne/G2P/Mandarin/MandarinJiebaHmm.hpp"
#include "tests/support/Caught.hpp"
#include "tests/support/kokoro/mandarin/MandarinAssets.hpp"
#include "tools/harness/TempFolder.hpp"

#include <gtest/gtest.h>
#include <limits>
#include <random>

namespace vocalith {
namespace {

using Scores = MandarinJiebaHmmTables::Scores;

// With the same score everywhere, the emissions passed in are all that can favour one path; with
// none passed, paths of equal length tie.
MandarinJiebaHmmTables flatHmmTables(std::unordered_map<std::string, Scores> emit = {}) {
    return MandarinJiebaHmmTables({-1, -1, -1, -1}, std::vector<std::vector<double>>(4, {-1, -1, -1, -1}),
                                  std::move(emit));
}

// Little-endian, lowest byte first: 0x20000 becomes 00 00 02 00. The shift binds tighter than the
// mask, so each round keeps one byte.
std::string hmmU32Bytes(std::uint32_t v) {
    std::string out;
    for (int i = 0; i < 4; ++i) out += static_cast<char>(v >> (8 * i) & 0xFF);
    return out;
}

TEST(MandarinJiebaHmmTests, RefusesFilesOfTheWrongSizeAndCodePointsThatAreNoScalars) {
    // The sizes follow from 4-byte values: four start scores are 16 bytes, the 4 by 4 transitions
    // 64, and an emission record is a code point plus four scores, 20 bytes. record holds just the
    // score part, so hmmU32Bytes can be put in front of it.
    const std::string start(16, '\0'), trans(64, '\0');
    const std::string record = std::string(16, '\0');
    const struct {
        std::string start, trans, emit;
        const char* message;
    } cases[] = {
        {std::string(15, '\0'), trans, "", "Jieba HMM table start has size 15 bytes, expected 16"},
        {std::string(17, '\0'), trans, "", "Jieba HMM table start has size 17 bytes, expected 16"},
        {start, std::string(63, '\0'), "", "Jieba HMM table trans has size 63 bytes, expected 64"},
        {start, "", "", "Jieba HMM table trans has size 0 bytes, expected 64"},
        {start, trans, std::string(41, '\0'), "Jieba HMM table emit (size not a multiple of 20) is truncated"},
        {start, trans, hmmU32Bytes(0x110000) + record, "Jieba HMM table emit codepoint U+110000 is truncated"},
        {start, trans, hmmU32Bytes(0xD800) + record, "Jieba HMM table emit codepoint U+D800 is truncated"},
        {start, trans, hmmU32Bytes(0xFFFFFFFF) + record, "Jieba HMM table emit codepoint U+FFFFFFFF is truncated"},
    };
    for (const auto& c : cases) {
        const auto error = testsupport::caught<MandarinJiebaHmmError>([&] {
            MandarinJiebaHmmTables(std::string_view(c.start), std::string_view(c.trans), std::string_view(c.emit));
        });
        ASSERT_TRUE(error) << c.message;
        EXPECT_STREQ(error->what(), c.message);
    }
    // An emission table without records is valid; every character is then unknown to it.
    EXPECT_TRUE(
        MandarinJiebaHmmTables(std::string_view(start), std::string_view(trans), std::string_view()).emit.empty());
}

TEST(MandarinJiebaHmmTests, CodeBuiltTablesOfWrongSizesAreRefused) {
    const std::vector<std::vector<double>> square(4, std::vector<double>(4, 0.0));
    EXPECT_THROW(MandarinJiebaHmmTables({0, 0, 0}, square, {}), std::invalid_argument);
    EXPECT_THROW(MandarinJiebaHmmTables({0, 0, 0, 0}, {{0, 0, 0, 0}}, {}), std::invalid_argument);
    // The number of rows is still right here; only the third row has five entries, so the check
    // has to look at each row's length too.
    auto ragged = square;
    ragged[2].push_back(0);
    EXPECT_THROW(MandarinJiebaHmmTables({0, 0, 0, 0}, ragged, {}), std::invalid_argument);
}

TEST(MandarinJiebaHmmTests, EncodedFilesReadBackEqual) {
    // The values are exact in 32-bit floats, so they survive the 4-byte file format and can be
    // compared for equality. A value like 0.1 would come back slightly changed.
    const auto tables = MandarinJiebaHmmTables(
        {-0.5, -1.25, -2, -3}, {{-1, -2, -3, -4}, {-5, -6, -7, -8}, {-0.25, -0.5, -0.75, -1}, {1, 2, 3, 4}},
        {{"中", {-1, -2, -3, -4}}, {"a", {0.5, 0.25, 0, -1}}, {"𠀀", {-9, -8, -7, -6}}});
    const auto files = tables.encoded();
    // Records are written in code point order, whatever order the hash map has: a at byte 0, 中 at
    // 20 and 𠀀 at 40.
    EXPECT_EQ(files.emit.substr(0, 4), hmmU32Bytes('a'));
    EXPECT_EQ(files.emit.substr(40, 4), hmmU32Bytes(0x20000));
    const harness::TempFolder folder;
    testsupport::mandarin::writeHmmFiles(folder.path(), tables);
    const auto back = MandarinJiebaHmmTables::load(folder.path());
    EXPECT_EQ(back.start, tables.start);
    EXPECT_EQ(back.trans, tables.trans);
    EXPECT_EQ(back.emit, tables.emit);
    EXPECT_THROW(MandarinJiebaHmmTables::load(folder / "absent"), std::filesystem::filesystem_error);
}

TEST(MandarinJiebaHmmTests, HostileFilesAreRefusedAtOnce) {
    const harness::TempFolder folder;
    testsupport::mandarin::writeHmmFiles(folder / "sound", flatHmmTables({{"中", {-1, -2, -3, -4}}}));
    const char* const names[] = {"jieba_hmm_start.bin", "jieba_hmm_trans.bin", "jieba_hmm_emit.bin"};
    for (const char* name : names) {
        for (const auto& file :
             testsupport::hostileFiles(folder / name, name, HubFileKinds::mandarinSegmenter.maxBytes)) {
            const auto tables = file.path.parent_path();
            // load needs all three tables, so the other two are copied from the good set and only
            // the hostile one can cause the refusal. copy_file throws when the target exists, so
            // each hostile file must lie in a folder of its own.
            for (const char* other : names)
                if (other != std::string_view(name))
                    std::filesystem::copy_file(folder / "sound" / other, tables / other);
            const auto outcome =
                testsupport::mandarin::refusalOf([&] { MandarinJiebaHmmTables::load(tables); }, file,
                                                 "KokoroAne input processing failed: " + file.path.string() +
                                                     " is larger than the 8 MiB cap of a Mandarin segmenter table");
            EXPECT_TRUE(outcome.passed()) << name << ", " << file.what << ": " << outcome.describe();
        }
    }
}

using testsupport::mandarin::twoCharacterWordTables;

TEST(MandarinJiebaHmmTests, SegmentsIntoWordsCoveringTheText) {
    // The first list holds characters that open a two-character word and the second those that
    // close one. In 好人好 all are closers, and with no opener before them they stay single.
    const MandarinJiebaHmm hmm(twoCharacterWordTables({"银", "中"}, {"行", "国", "好", "人"}));
    const struct {
        const char* text;
        std::vector<std::string> words;
    } cases[] = {
        {"", {}},
        {"好", {"好"}},
        {"x", {"x"}},
        {"银行好", {"银行", "好"}},
        {"好中国人", {"好", "中国", "人"}},
        {"好人好", {"好", "人", "好"}},
    };
    for (const auto& c : cases) EXPECT_EQ(hmm.segment(c.text), c.words) << c.text;
    // None of these characters is in the tables, so where the cuts fall is left open; what must
    // hold is that no character is lost, repeated or moved.
    const auto unknown = hmm.segment("火山口");
    std::string joined;
    for (const auto& w : unknown) joined += w;
    EXPECT_EQ(joined, "火山口");
}

// The best valid tag string by trying all of them; scores summed in the segmenter's order.
std::pair<double, std::vector<int>> bruteForceTags(const MandarinJiebaHmmTables& tables,
                                                   const std::vector<std::string>& chars) {
    // Needs at least one character, since the first and last tags are read without a check.
    const std::size_t n = chars.size();
    const auto emission = [&](std::size_t t, int s) {
        const auto found = tables.emit.find(chars[t]);
        return found == tables.emit.end() ? MandarinJiebaHmmTables::unknownCharLogProb : found->second[s];
    };
    const auto allowed = [](int from, int to) {
        // States are numbered begin 0, middle 1, end 2, single 3. An open word must go on or end,
        // so begin and middle lead to middle or end; after end or single a new word starts, so
        // only begin or single may follow.
        static const bool table[4][4] = {{false, true, true, false},
                                         {false, true, true, false},
                                         {true, false, false, true},
                                         {true, false, false, true}};
        return table[from][to];
    };
    double best = -std::numeric_limits<double>::infinity();
    std::vector<int> bestTags;
    // There are 4^n tag strings, at most 16384 for the seven characters used below.
    std::size_t total = 1;
    for (std::size_t i = 0; i < n; ++i) total *= 4;
    for (std::size_t code = 0; code < total; ++code) {
        std::vector<int> tags(n);
        std::size_t rest = code;
        // Reads code as base-4 digits, lowest first. With two characters, code 8 gives digits 0
        // and 2, which is begin, end.
        for (std::size_t i = 0; i < n; ++i, rest /= 4) tags[i] = static_cast<int>(rest % 4);
        // Text cannot start inside a word or stop in the middle of one, so the first tag is begin
        // or single and the last is end or single.
        if (tags[0] != 0 && tags[0] != 3) continue;
        if (tags[n - 1] != 2 && tags[n - 1] != 3) continue;
        bool valid = true;
        double score = tables.start[tags[0]] + emission(0, tags[0]);
        for (std::size_t t = 1; t < n && valid; ++t) {
            valid = allowed(tags[t - 1], tags[t]);
            // Floating-point sums depend on their order, so adding in another order could round
            // differently and pick another winner when two paths are nearly equal.
            score = emission(t, tags[t]) + (score + tables.trans[tags[t - 1]][tags[t]]);
        }
        if (valid && score > best) {
            best = score;
            bestTags = tags;
        }
    }
    return {best, bestTags};
}

TEST(MandarinJiebaHmmTests, ViterbiMatchesABruteForceOverValidTagStrings) {
    // The fixed seed makes the generator's sequence the same on each run, so a failing round can
    // be repeated.
    std::mt19937 random(82);
    std::uniform_real_distribution<double> logProb(-12.0, -0.01);
    // Only known characters: the floor of unknown ones absorbs every smaller score, making ties.
    const std::vector<std::string> alphabet{"甲", "乙", "丙"};
    for (int round = 0; round < 60; ++round) {
        std::vector<double> start(4);
        std::vector<std::vector<double>> trans(4, std::vector<double>(4));
        // Rounded to float because that is the precision the table files can hold.
        for (auto& v : start) v = static_cast<float>(logProb(random));
        for (auto& row : trans)
            for (auto& v : row) v = static_cast<float>(logProb(random));
        std::unordered_map<std::string, Scores> emit;
        for (const auto& c : alphabet)
            for (auto& v : emit[c]) v = static_cast<float>(logProb(random));
        const MandarinJiebaHmm hmm(MandarinJiebaHmmTables(start, trans, emit));
        // Lengths run from 2 to 7, ten rounds each.
        const std::size_t n = 2 + static_cast<std::size_t>(round % 6);
        std::vector<std::string> chars(n);
        for (auto& c : chars) c = alphabet[random() % alphabet.size()];
        // Both sides score with the same tables, so a difference can only come from the search
        // itself.
        const auto [bestScore, bestTags] = bruteForceTags(hmm.tables, chars);
        std::vector<int> got;
        for (auto s : hmm.tags(chars)) got.push_back(static_cast<int>(s));
        EXPECT_EQ(got, bestTags) << "round " << round;
    }
}

TEST(MandarinJiebaHmmTests, TiesKeepTheEarlierPredecessorAndEndOnTheFinalTie) {
    const MandarinJiebaHmm flat(flatHmmTables());
    // All paths equal: the final state is end, its first predecessor begin.
    std::vector<JiebaHmmState> expected{JiebaHmmState::begin, JiebaHmmState::end};
    EXPECT_EQ(flat.tags({"甲", "乙"}), expected);
    EXPECT_EQ(flat.segment("甲乙"), (std::vector<std::string>{"甲乙"}));
    // Three characters: end at 2 comes from begin (first listed), begin at 1 from end (first listed)
    // which is unreachable at 0, so the tie between begin's predecessors goes to single.
    EXPECT_EQ(flat.tags({"甲", "乙", "丙"}),
              (std::vector<JiebaHmmState>{JiebaHmmState::single, JiebaHmmState::begin, JiebaHmmState::end}));
    // A strictly better single wins the final choice.
    const MandarinJiebaHmm singles(flatHmmTables({{"甲", {-1, -1, -1, -1}}, {"乙", {-1, -1, -1, -0.5}}}));
    // Two singles cost -1 start, -1 emission, -1 transition and -0.5 emission, -3.5 in all,
    // against -4 for begin and end. With equal scores the word would stay whole, as in the flat
    // case above.
    EXPECT_EQ(singles.segment("甲乙"), (std::vector<std::string>{"甲", "乙"}));
}

TEST(MandarinJiebaHmmTests, UnknownCharactersScoreTheFloorNotMinusInfinity) {
    // Tables that favour single-character words. The floor is finite, so the first column starts
    // from begin and single (minus infinity would leave every path tied at the first-listed
    // predecessors), and so large that it absorbs every other score: the later columns tie and
    // their first-listed predecessors decide.
    const MandarinJiebaHmm hmm(MandarinJiebaHmmTables(
        {-5, -5, -5, -0.1}, {{-5, -5, -5, -5}, {-5, -5, -5, -5}, {-5, -5, -5, -5}, {-5, -5, -5, -0.1}}, {}));
    // Without the floor's rounding, three singles would win: -0.1 for the start and -0.1 for each
    // of two transitions is -0.3, while single, begin, end costs -0.1 - 5 - 5 = -10.1.
    EXPECT_EQ(hmm.tags({"甲", "乙", "丙"}),
              (std::vector<JiebaHmmState>{JiebaHmmState::single, JiebaHmmState::begin, JiebaHmmState::end}));
    EXPECT_EQ(hmm.segment("甲乙丙"), (std::vector<std::string>{"甲", "乙丙"}));
}

}  // namespace
}  // namespace vocalith
