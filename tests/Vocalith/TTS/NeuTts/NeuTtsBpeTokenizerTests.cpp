/*
 * Checks how a byte-level BPE tokenizer is read from tokenizer.json and how it turns text into
 * ids. The tests build a JSON document, usually around a shared vocabulary in which a byte's id is
 * its own value, and a helper writes it to a temporary folder and constructs the tokenizer from
 * that path. The loading tests cover the order of validation, entries that are skipped, and merge
 * ranks. The encoding tests cover cutting text into pieces, merging within a piece and looking up
 * ids, so an expected id list shows both where the text was cut and which merges ran.
 */
#include "Vocalith/Shared/ByteLevelBpe.hpp"
#include "Vocalith/TTS/Chatterbox/Tokenizer/TokenModelText.hpp"
#include "Vocalith/TTS/NeuTts/Tokenizer/NeuTtsBpeTokenizer.hpp"
#include "Vocalith/TTS/NeuTts/Tokenizer/TokenizerError.hpp"
#include "tests/support/Caught.hpp"
#include "tools/harness/TempFolder.hpp"
#include "tools/programkit/token_tts/TokenTtsFiles.hpp"

#include <gtest/gtest.h>
#include <random>

using namespace vocalith;
using nlohmann::json;
using NeuIds = std::vector<std::int64_t>;

namespace {

// The file name is the same on each call, so a test can build several tokenizers in turn from one
// folder, each from the document written just before it.
NeuTtsBpeTokenizer neuTokenizer(const harness::TempFolder& folder, const json& document) {
    programkit::token_tts::writeJson(folder / "tokenizer.json", document);
    return NeuTtsBpeTokenizer(folder / "tokenizer.json");
}

// Every byte's character as its own id (the byte value), plus "ab" (300) and "Ġb" (301).
json neuVocab() {
    json vocab = json::object();
    // Byte-level BPE spells a byte as a printable character, so the space (32) has the key U+0120
    // but still the id 32. Expected ids can then be written as character literals or raw UTF-8
    // bytes.
    for (int b = 0; b < 256; ++b) vocab[byteLevelCharacters()[static_cast<unsigned char>(b)]] = b;
    // Both extra ids lie above 255, so they cannot be mistaken for the id of a byte.
    vocab["ab"] = 300;
    vocab["\u0120b"] = 301;
    return vocab;
}

// Turns success into the text "no error", so accepted and rejected documents fit in one table of
// expected strings.
std::string neuMalformed(const std::function<void()>& body) {
    const auto error = testsupport::caught<TokenizerError>(body);
    return error ? error->what() : "no error";
}

}  // namespace

// When both keys are unusable the vocabulary is the one reported, which fixes the order of the
// checks. An empty vocabulary with an empty merge list is still a valid document.
TEST(NeuTtsTokenizerLoad, ChecksTheRootTheVocabularyThenTheMerges) {
    harness::TempFolder folder("neutts-tok");
    const struct {
        const char* name;
        json document;
        const char* message;
    } cases[] = {
        {"array root", json::array(), "Malformed tokenizer.json: root is not an object"},
        {"no model", json::object(), "Malformed tokenizer.json: missing model.vocab"},
        {"model not an object", {{"model", 1}}, "Malformed tokenizer.json: missing model.vocab"},
        {"no vocab, no merges", {{"model", {{"merges", 1}}}}, "Malformed tokenizer.json: missing model.vocab"},
        {"no merges", {{"model", {{"vocab", {{"a", 1}}}}}}, "Malformed tokenizer.json: missing model.merges"},
        {"merges object",
         {{"model", {{"vocab", {{"a", 1}}}, {"merges", {{"a", "b"}}}}}},
         "Malformed tokenizer.json: missing model.merges"},
        {"fine", {{"model", {{"vocab", json::object()}, {"merges", json::array()}}}}, "no error"},
    };
    for (const auto& c : cases) EXPECT_EQ(neuMalformed([&] { neuTokenizer(folder, c.document); }), c.message) << c.name;
    // The unclosed group sits in an otherwise well-formed document, so construction ends in the
    // regex engine's own syntax error, not in one of the messages above. The pattern is therefore
    // compiled at load, before any text is encoded.
    json badPattern = programkit::token_tts::tokenizerJson(neuVocab(), json::array());
    badPattern["pre_tokenizer"] = {{"type", "Split"}, {"pattern", {{"Regex", "(\\p{L}"}}}};
    EXPECT_THROW(neuTokenizer(folder, badPattern), platform::unicode::RegexSyntaxError);
}

TEST(NeuTtsTokenizerLoad, SkipsUnusableEntriesKeepingPositions) {
    harness::TempFolder folder("neutts-tok");
    json document =
        programkit::token_tts::tokenizerJson({{"a", 1}, {"b", 2.0}, {"c", "3"}, {"d", 9223372036854775807ll}},
                                             json::array({json::array({"a", "b"}), "c d", "e f", json::array({"g"}), 7,
                                                          json::object(), "h i", json::array({"c", "d"})}),
                                             {{"<|speech_0|>", 500}, {"<|x|>", 7}});
    document["added_tokens"].push_back({{"content", "<|x|>"}, {"id", 8}});
    document["added_tokens"].push_back({{"content", "<|no id|>"}});
    const auto tokenizer = neuTokenizer(folder, document);
    // Only "a" and "d" are kept: 2.0 is a floating-point number and "3" a string, and neither is
    // converted to an integer id.
    EXPECT_EQ(tokenizer.vocab().size(), 2u);
    EXPECT_FALSE(tokenizer.vocab().contains("b"));
    // The largest signed 64-bit value must survive, so ids may not pass through a double or a
    // 32-bit integer.
    EXPECT_EQ(tokenizer.vocab().at("d"), 9223372036854775807ll);
    // A pair given as an array is looked up under its two parts joined by one space, the same key
    // as the string form.
    EXPECT_EQ(tokenizer.mergeRank().rankOf("a b"), 0);
    EXPECT_EQ(tokenizer.mergeRank().rankOf("h i"), 6);  // after unusable entries at 3, 4 and 5
    EXPECT_EQ(tokenizer.mergeRank().rankOf("c d"), 7);  // the pair form of an earlier string: the later rank
    // "<|x|>" was listed with id 7 and then with 8, so the later entry wins, and the entry without
    // an id is dropped without spoiling the rest.
    EXPECT_EQ(tokenizer.addedTokens().size(), 2u);
    EXPECT_EQ(tokenizer.addedTokens().at("<|x|>"), 8);
    // An added-token list holding a non-object is not read.
    document["added_tokens"].push_back(1);
    EXPECT_TRUE(neuTokenizer(folder, document).addedTokens().empty());
}

TEST(NeuTtsTokenizerLoad, PairAndStringMergesRankAlike) {
    harness::TempFolder folder("neutts-tok");
    const json pairs = json::array({json::array({"a", "b"}), json::array({"\u0120", "b"})});
    const json strings = json::array({"a b", "\u0120 b"});
    const auto byPairs = neuTokenizer(folder, programkit::token_tts::tokenizerJson(neuVocab(), pairs));
    const auto byStrings = neuTokenizer(folder, programkit::token_tts::tokenizerJson(neuVocab(), strings));
    for (const char* key : {"a b", "\u0120 b"})
        EXPECT_EQ(byPairs.mergeRank().rankOf(key), byStrings.mergeRank().rankOf(key));
    EXPECT_EQ(byPairs.encode("ab b"), byStrings.encode("ab b"));
    // The text is cut into "ab" and " b", the space staying with the word after it. The first
    // merge then gives 300 and the second, on U+0120 and "b", gives 301.
    EXPECT_EQ(byPairs.encode("ab b"), (NeuIds{300, 301}));
}

TEST(NeuTtsTokenizerEncode, FindsTheSplitPattern) {
    harness::TempFolder folder("neutts-tok");
    const json merges = json::array({"a b"});
    // With this pattern every character is a piece of its own. Merges do not cross pieces, so "ab"
    // stays 97, 98 when the pattern is picked up and becomes 300 when it is ignored and the
    // default is used.
    const json eachCharacter = {{"Regex", "."}};
    const struct {
        const char* name;
        json preTokenizer;
        NeuIds ids;
    } cases[] = {
        {"none", nullptr, {300}},
        {"Split at the top", {{"type", "Split"}, {"pattern", eachCharacter}}, {97, 98}},
        {"byte-level, then Split",
         {{"type", "Sequence"},
          {"pretokenizers", {{{"type", "ByteLevel"}}, {{"type", "Split"}, {"pattern", eachCharacter}}}}},
         {97, 98}},
        {"Split of a String, then one of a Regex",
         {{"type", "Sequence"},
          {"pretokenizers",
           {{{"type", "Split"}, {"pattern", {{"String", "x"}}}}, {{"type", "Split"}, {"pattern", eachCharacter}}}}},
         {97, 98}},
        {"plain-string pattern", {{"type", "Split"}, {"pattern", "."}}, {300}},
        {"plain-string pattern in a sequence",
         {{"type", "Sequence"}, {"pretokenizers", {{{"type", "Split"}, {"pattern", "."}}}}},
         {300}},
        {"not an object", json::array({{{"type", "Split"}, {"pattern", eachCharacter}}}), {300}},
    };
    for (const auto& c : cases) {
        json document = programkit::token_tts::tokenizerJson(neuVocab(), merges);
        // A null entry leaves the key as the document helper made it, which is different from
        // writing an explicit null.
        if (!c.preTokenizer.is_null()) document["pre_tokenizer"] = c.preTokenizer;
        EXPECT_EQ(neuTokenizer(folder, document).encode("ab"), c.ids) << c.name;
    }
}

TEST(NeuTtsTokenizerEncode, EncodesBytesAndNeverAddedTokens) {
    harness::TempFolder folder("neutts-tok");
    const auto tokenizer = neuTokenizer(
        folder, programkit::token_tts::tokenizerJson(neuVocab(), json::array({"a b"}), {{"<|speech_0|>", 500}}));
    EXPECT_EQ(tokenizer.encode(""), NeuIds{});
    // The token has id 500 in the added-token list, yet its text is encoded like any other, one id
    // for each of its 12 characters.
    EXPECT_EQ(tokenizer.encode("<|speech_0|>"), (NeuIds{'<', '|', 's', 'p', 'e', 'e', 'c', 'h', '_', '0', '|', '>'}));
    EXPECT_EQ(tokenizer.encode("\u00E9"), (NeuIds{0xC3, 0xA9}));
    // The stray byte is not valid UTF-8 and is replaced before encoding, so one input byte becomes
    // three ids.
    EXPECT_EQ(tokenizer.encode("a\xFF"), (NeuIds{'a', 0xEF, 0xBF, 0xBD}));  // U+FFFD
    // A single byte absent from the vocabulary gives nothing.
    json vocab = neuVocab();
    vocab.erase("z");
    EXPECT_EQ(neuTokenizer(folder, programkit::token_tts::tokenizerJson(vocab, json::array())).encode("z"), NeuIds{});
}

TEST(NeuTtsTokenizerEncode, TheDefaultPatternDropsNoCharacter) {
    const platform::unicode::Regex pattern(NeuTtsBpeTokenizer::defaultPattern);
    // The fixed seed makes the 200 texts the same on every run, so a failure can be repeated.
    std::mt19937 random(11);
    const std::vector<std::string> parts{"a",      "Z",          "7",      "42",     " ",  "  ",     "\r\n",
                                         "\n",     "\t",         "'s",     "'LL",    "!?", "\u00E9", "e\u0301",
                                         "\u4E2D", "\U0001F600", "\u00A0", "\u2028", "-",  "_"};
    for (int trial = 0; trial < 200; ++trial) {
        std::string text;
        for (int i = 0; i < 12; ++i) text += parts[random() % parts.size()];
        std::string joined;
        // A character that the pattern fails to cover would lie between two pieces and be missing
        // from the joined text.
        forEachPiece(pattern, text, [&](std::string_view piece) { joined += piece; });
        EXPECT_EQ(joined, text);
    }
    harness::TempFolder folder("neutts-tok");
    const auto tokenizer = neuTokenizer(folder, programkit::token_tts::tokenizerJson(neuVocab(), json::array()));
    const std::string text = "It's 12:30\r\n  \u4E2D\u6587 caf\u00E9!\t\U0001F600 ";
    EXPECT_EQ(tokenizer.encode(text).size(), text.size());  // one id per byte: nothing dropped
}

TEST(NeuTtsTokenizerEncode, ARunawayPatternFailsInsteadOfHanging) {
    harness::TempFolder folder("neutts-tok");
    json document = programkit::token_tts::tokenizerJson(neuVocab(), json::array());
    document["pre_tokenizer"] = {{"type", "Split"}, {"pattern", {{"Regex", "(\\p{L}+)+!"}}}};
    const auto tokenizer = neuTokenizer(folder, document);
    // Forty letters can be divided into runs in 2^39 ways, and the missing "!" makes each of them
    // fail, so plain backtracking would practically never end. The pattern compiles, so loading
    // succeeds and the error comes from encode.
    const auto error = testsupport::caught<TokenizerError>([&] { tokenizer.encode(std::string(40, 'h') + "?"); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->errorCase(), TokenizerError::Case::malformedTokenizerJson);
}

TEST(NeuTtsTokenizerEncode, MergesOnlyTheLeftmostOccurrenceInAPass) {
    harness::TempFolder folder("neutts-tok");
    json vocab = neuVocab();
    vocab["aba"] = 302;
    const auto tokenizer =
        neuTokenizer(folder, programkit::token_tts::tokenizerJson(vocab, json::array({"ab a", "a b"})));
    // At first only "a b" applies, and merging just its first occurrence leaves ab, a, b. Now "ab
    // a", which has the better rank 0, applies and gives aba, b. Merging both occurrences at once
    // would give ab, ab and the ids 300, 300.
    EXPECT_EQ(tokenizer.encode("abab"), (NeuIds{302, 'b'}));
}
