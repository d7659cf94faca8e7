/*
 * Checks how the Chatterbox tokenizers clean up text and how a tokenizer JSON file is loaded,
 * validated and used to encode. puncNorm is a static step, compared for both classes on the same
 * inputs. The other tests write a JSON document to a temporary folder and build a
 * ChatterboxTokenizer from it: the constructor refuses malformed files, validate then checks the
 * ids against a row count, and encode puts a language tag in front of the text and merges
 * characters by rank. The expected ids follow from the small vocabulary and merge list below, so a
 * change to either means working them out again.
 */
#include "Vocalith/TTS/Chatterbox/ChatterboxError.hpp"
#include "Vocalith/TTS/Chatterbox/Tokenizer/ChatterboxNanoTokenizer.hpp"
#include "Vocalith/TTS/Chatterbox/Tokenizer/ChatterboxTokenizer.hpp"
#include "tests/Vocalith/TTS/Chatterbox/ChatterboxTestLog.hpp"
#include "tools/harness/TempFolder.hpp"
#include "tools/programkit/token_tts/TokenTtsFiles.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace vocalith;
using nlohmann::json;
using TokenIds = std::vector<std::int64_t>;

namespace {

// Letters of "hello world", the tag and "[SPACE]", the pieces of "é" and "ﬁ", the brackets.
json chatterboxVocab() {
    // "[UNK]" is absent, so unknown pieces get the fallback id 1. The combining accent U+0301 has
    // an entry of its own because encode decomposes "é" before looking it up.
    return {{"[en]", 3},  {"[SPACE]", 4}, {"h", 10}, {"e", 11}, {"l", 12}, {"o", 13},  {"he", 14}, {"ll", 15},
            {"hell", 16}, {"hello", 17},  {"w", 18}, {"r", 19}, {"d", 20}, {"wo", 21}, {"f", 22},  {"i", 23},
            {"fi", 24},   {"\u0301", 25}, {"[", 27}, {"]", 28}, {"x", 29}, {"y", 30}};
}

// Position 5 holds an unusable entry.
json chatterboxMerges() {
    // A merge may be a pair or a string with a space. Its rank is its position in the file,
    // counting unusable entries: 42 is dropped, yet "x y" after it keeps rank 6 instead of moving
    // up to 5. The lone "x" at the end is dropped too.
    return json::array({json::array({"h", "e"}), "l l", json::array({"he", "ll"}), "hell o", json::array({"w", "o"}),
                        42, json::array({"x", "y"}), json::array({"x"})});
}

ChatterboxTokenizer chatterboxTokenizer(const harness::TempFolder& folder, const json& document) {
    const auto path = folder / "tokenizer" / "grapheme_mtl_merged_expanded_v1.json";
    programkit::token_tts::writeJson(path, document);
    return ChatterboxTokenizer(path);
}

}  // namespace

TEST(ChatterboxPuncNorm, BothClassesOnTheirTables) {
    // The Nano rules leave "...", ":" and " - " alone and add a full stop after "。" and "！", where
    // the others replace the first three and accept the last two as endings. An en dash becomes
    // "-" in both and is not turned into a comma afterwards, unlike a typed " - ". The first
    // character is capitalised before leading spaces go, so " hello" stays lower-case.
    const struct {
        const char* text;
        const char* chatterbox;
        const char* nano;
    } cases[] = {
        {"", "You need to add some text for me to talk.", "You need to add some text for me to talk."},
        {"hello   world", "Hello world.", "Hello world."},
        {" hello", "hello.", "hello."},
        {"wait...", "Wait,", "Wait..."},
        {"yes \u2013 no", "Yes - no.", "Yes - no."},
        {"one ... two", "One,  two.", "One ... two."},
        {"   ", ".", ""},
        {"\u7D42\u308F\u308A\u3002", "\u7D42\u308F\u308A\u3002", "\u7D42\u308F\u308A\u3002."},
        {"a: b; c", "A, b,  c.", "A, b; c."},
        {"a - b", "A, b.", "A - b."},
        {"it\u2026 goes", "It,  goes.", "It,  goes."},
        {"\u201Chi\u201D \u2018x\u2019", "\"hi\" 'x'.", "\"hi\" 'x'."},
        {"\u00DFtra\u00DFe", "SStra\u00DFe.", "SStra\u00DFe."},
        {"hi\n\tthere\u3000now", "Hi there now.", "Hi there now."},
        {"hello \u2014", "Hello -", "Hello -"},
        {"x ,y", "X,y.", "X,y."},
        {"ok\uFF01", "Ok\uFF01", "Ok\uFF01."},
        {"done?", "Done?", "Done?"},
        {"a\xFF", "A\uFFFD.", "A\uFFFD."},
        {"\u00E9t\u00E9", "\u00C9t\u00E9.", "\u00C9t\u00E9."},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ChatterboxTokenizer::puncNorm(c.text), c.chatterbox) << c.text;
        EXPECT_EQ(ChatterboxNanoTokenizer::puncNorm(c.text), c.nano) << c.text;
    }
}

TEST(ChatterboxTokenizerEncode, PreparesTextAndMergesScalars) {
    harness::TempFolder folder("chatterbox-tok");
    const auto tokenizer = chatterboxTokenizer(
        folder, programkit::token_tts::tokenizerJson(
                    chatterboxVocab(), chatterboxMerges(),
                    {{"[e", 40}, {"[en]", 3}, {"[SPACE]", 4}, {"hello", 99}, {"[x]", 50}, {"[x]", 51}}));
    EXPECT_EQ(tokenizer.unkId(), 1);
    // In the first case the tag gives 3, "hello" is merged in four steps to 17, the space becomes
    // "[SPACE]" with id 4, "w" and "o" merge to 21, and r, l, d stay single. The added token
    // "hello" with id 99 is not used, since it does not start with "[".
    const struct {
        const char* text;
        const char* language;
        TokenIds ids;
    } cases[] = {
        {"Hello World", "EN", {3, 17, 4, 21, 19, 12, 20}},
        {"\u00E9", "en", {3, 11, 25}},                   // e and the combining acute accent
        {"\uFB01", "en", {3, 22, 23}},                   // the ligature decomposes to f, i
        {"z", "en", {3, 1}},                             // unknown: the [UNK] id 1 of a file without "[UNK]"
        {"[SPACE]", "en", {3, 27, 1, 1, 1, 1, 11, 28}},  // typed, it is lower-cased: no longer the added token
        {"hello", "xx", {27, 29, 29, 28, 17}},           // only "[" starts an added token; "[xx]" is not one
        {"[x]", "en", {3, 50}},                          // equal lengths keep file order
        {"xy", "en", {3, 1}},                            // the merge at position 6 applies
        {"", "en", {3}},
        {"h\xFF", "en", {3, 10, 1}},  // ill-formed UTF-8 reads as U+FFFD
    };
    for (const auto& c : cases) EXPECT_EQ(tokenizer.encode(c.text, c.language), c.ids) << c.text;
    EXPECT_EQ(tokenizer.mergeRank().rankOf("x y"), 6);
    EXPECT_EQ(tokenizer.mergeRank().rankOf("hell o"), 3);
    // Eight entries less the number and the lone "x" leave six.
    EXPECT_EQ(tokenizer.mergeRank().size(), 6u);
    // Longest first by characters: "[SPACE]", then "hello", then the 4-character "[en]", then "[x]" twice, "[e".
    std::vector<std::string> order;
    for (const auto& token : tokenizer.addedTokens()) order.push_back(token.content);
    EXPECT_EQ(order, (std::vector<std::string>{"[SPACE]", "hello", "[en]", "[x]", "[x]", "[e"}));
    // Two added tokens share the content "[x]"; the one listed first, with id 50, has to stay
    // ahead because encode takes the first match.
    EXPECT_EQ(tokenizer.addedTokens()[3].id, 50);

    // With "[UNK]" listed, unknown pieces take its id.
    json vocab = chatterboxVocab();
    vocab["[UNK]"] = 7;
    const auto withUnk =
        chatterboxTokenizer(folder, programkit::token_tts::tokenizerJson(vocab, chatterboxMerges(), {{"[en]", 3}}));
    // This file does not list "[SPACE]" as an added token, so the space is spelled out: "[" is 27,
    // the five capitals are unknown and "]" is 28. Its vocabulary entry does not help, because no
    // merges lead to it.
    EXPECT_EQ(withUnk.encode("z q", "en"), (TokenIds{3, 7, 27, 7, 7, 7, 7, 7, 28, 7}));
}

TEST(ChatterboxTokenizerLoad, RefusesMalformedFilesInOrder) {
    harness::TempFolder folder("chatterbox-tok");
    // This document would load by itself; wrapped in an array it is refused for its root.
    const json good = programkit::token_tts::tokenizerJson({{"a", 1}}, json::array());
    // The fraction case has two bad ids, and "b" is named because it comes before "c".
    // 9223372036854775808 is 2^63, one more than a signed 64-bit id can hold. An added token with
    // text content must have an integer id, while entries that are no object or whose content is
    // not text are skipped, as is a merge list of the wrong type.
    const struct {
        const char* name;
        json document;
        const char* message;
    } cases[] = {
        {"array root", json::array({good}), "tokenizer json missing model.vocab"},
        {"no model", {{"vocab", {{"a", 1}}}}, "tokenizer json missing model.vocab"},
        {"vocab array", {{"model", {{"vocab", json::array({"a"})}}}}, "tokenizer json missing model.vocab"},
        {"fraction",
         {{"model", {{"vocab", {{"a", 1}, {"b", 2.0}, {"c", "x"}}}}}},
         "tokenizer json: non-integer id for vocab entry 'b'"},
        {"beyond 64 bits",
         {{"model", {{"vocab", {{"big", 9223372036854775808ull}}}}}},
         "tokenizer json: non-integer id for vocab entry 'big'"},
        {"text id", {{"model", {{"vocab", {{"a", "1"}}}}}}, "tokenizer json: non-integer id for vocab entry 'a'"},
        {"added without id",
         {{"model", {{"vocab", {{"a", 1}}}}}, {"added_tokens", {{{"content", "[x]"}}}}},
         "tokenizer json: malformed added_tokens entry"},
        {"added fractional id",
         {{"model", {{"vocab", {{"a", 1}}}}}, {"added_tokens", {{{"content", "[x]"}, {"id", 1.5}}}}},
         "tokenizer json: malformed added_tokens entry"},
        {"added non-object: ignored",
         {{"model", {{"vocab", {{"a", 1}}}}}, {"added_tokens", {1, {{"content", 2}}}}},
         "no error"},
        {"merges object: ignored", {{"model", {{"vocab", {{"a", 1}}}, {"merges", {{"a", "b"}}}}}}, "no error"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(chatterbox_tests::malformedMessage([&] { chatterboxTokenizer(folder, c.document); }), c.message)
            << c.name;
    const auto path = folder / "bad.json";
    programkit::token_tts::writeText(path, "{\"model\": ");
    // Text that is not JSON leaves the constructor as the parser's own exception, not as a
    // malformedAsset error.
    EXPECT_THROW(ChatterboxTokenizer{path}, json::parse_error);
    // A blocking open for reading would wait forever on a FIFO without a writer, so this also
    // shows that the file type is checked in time.
    const auto fifo = folder / "fifo.json";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_THROW(ChatterboxTokenizer{fifo}, std::filesystem::filesystem_error);
    // A sparse file beyond the 64 MiB cap is refused by its size.
    const auto huge = folder / "huge.json";
    const int fd = ::open(huge.c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, (off_t{64} << 20) + 1), 0);
    ::close(fd);
    EXPECT_NE(chatterbox_tests::malformedMessage([&] { ChatterboxTokenizer{huge}; }).find("64 MiB"), std::string::npos);
}

TEST(ChatterboxTokenizerValidate, EveryEmittableIdIsARow) {
    harness::TempFolder folder("chatterbox-tok");
    // Ids must lie from 0 up to, but not including, the row count. The [UNK] id counts even when
    // the file does not list it: the fallback 1 needs at least 2 rows, while a listed "[UNK]" with
    // id 0 fits in one.
    const struct {
        const char* name;
        json document;
        std::int64_t rows;
        const char* message;
    } cases[] = {
        {"zero rows", programkit::token_tts::tokenizerJson({{"a", 0}}, json::array()), 0,
         "tokenizer vocab id 0 for 'a' outside 0..<0"},
        {"negative id", programkit::token_tts::tokenizerJson({{"a", -1}}, json::array()), 5,
         "tokenizer vocab id -1 for 'a' outside 0..<5"},
        {"added token", programkit::token_tts::tokenizerJson({{"a", 0}}, json::array(), {{"[x]", 5}}), 5,
         "tokenizer added-token id 5 for '[x]' outside 0..<5"},
        {"empty, unk 1 of 1 row", programkit::token_tts::tokenizerJson(json::object(), json::array()), 1,
         "tokenizer [UNK] id 1 out of range"},
        {"empty, 2 rows", programkit::token_tts::tokenizerJson(json::object(), json::array()), 2, "no error"},
        {"listed unk", programkit::token_tts::tokenizerJson({{"[UNK]", 0}}, json::array()), 1, "no error"},
        {"all inside", programkit::token_tts::tokenizerJson({{"a", 0}, {"b", 4}}, json::array(), {{"[x]", 3}}), 5,
         "no error"},
    };
    for (const auto& c : cases) {
        // Loading accepts ids such as -1; the range is checked by validate, which is given the row
        // count.
        const auto tokenizer = chatterboxTokenizer(folder, c.document);
        EXPECT_EQ(chatterbox_tests::malformedMessage([&] { tokenizer.validate(c.rows); }), c.message) << c.name;
    }
}

TEST(ChatterboxTokenizerEncode, MergesOnlyTheLeftmostOccurrenceInAPass) {
    // "he h" ranks below "h e": after the first "h e" merges, "he h" goes before the second "h e".
    harness::TempFolder folder("chatterbox-tok");
    // "hehe" starts as h, e, h, e. The first "h e" merges to "he", then "he h" with rank 0 wins
    // and gives "heh", leaving "e": 31, 11. Merging both "h e" pairs in one pass would give 14, 14
    // instead.
    const auto tokenizer =
        chatterboxTokenizer(folder, programkit::token_tts::tokenizerJson(
                                        {{"h", 10}, {"e", 11}, {"he", 14}, {"heh", 31}}, json::array({"he h", "h e"})));
    // The tag is ordinary text here: "[" and "]" and "n" are unknown.
    EXPECT_EQ(tokenizer.encode("hehe", "en"), (TokenIds{1, 11, 1, 1, 31, 11}));
}
