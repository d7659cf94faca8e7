/*
 * Checks a byte-level BPE tokenizer by writing small tokenizer.json files into a temporary folder,
 * loading them and comparing ids or text with values worked out by hand. The encoding and refusal
 * tables start from one shared document and let a case change its JSON before it is written, so a
 * case states just its difference. Encoding often runs twice on one tokenizer, because pieces are
 * cached and the second answer must equal the first. The final test swaps hand-worked values for a
 * slow reference merge loop, run against random merge lists.
 */
#include "Vocalith/ASR/LFM3Audio/LFM3AudioError.hpp"
#include "Vocalith/ASR/LFM3Audio/LFM3AudioTokenizer.hpp"
#include "tests/support/Caught.hpp"
#include "tools/harness/TempFolder.hpp"

#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <random>

using namespace vocalith;
using nlohmann::json;
using Ids = std::vector<std::int32_t>;

namespace {

// Byte-mapped characters: Ġ is the space (byte 32), Ċ the line feed (byte 10), Ń the soft
// hyphen's second byte (173), Â its first (194, a printable byte standing for itself).
json tokenizerDocument() {
    // A merge's position is its rank, lower first: h,e is 0, l,l is 1, l,d is 7. "Ġhello" has id
    // 30 but no merge that forms it, which tells the vocabulary lookup from the merge path. "<|im"
    // is a prefix of two other added tokens, and "<tag>" appears under two ids.
    return json::parse(R"({
      "version": "1.0",
      "model": {
        "type": "BPE",
        "vocab": {"h": 1, "e": 2, "l": 3, "o": 4, "Ġ": 5, "w": 6, "r": 7, "d": 8, "1": 9, "2": 10, "3": 11,
                  "4": 12, "5": 13, "12": 14, "123": 15, "45": 16, "he": 17, "ll": 18, "hell": 19, "hello": 20,
                  "Ġw": 21, "or": 22, "Ġwor": 23, "ld": 24, "Ġworld": 25, "Ċ": 26, "Ġhello": 30,
                  "Â": 31, "Ń": 32, "ÂŃ": 40, "Ã": 41, "h☃": 42},
        "merges": [["h", "e"], ["l", "l"], ["he", "ll"], ["hell", "o"], ["Ġ", "w"], ["o", "r"], ["Ġw", "or"],
                   ["l", "d"], ["Ġwor", "ld"], ["1", "2"], ["12", "3"], ["4", "5"], ["Â", "Ń"]]
      },
      "added_tokens": [
        {"id": 103, "content": "<|im", "special": false},
        {"id": 100, "content": "<|im_start|>", "special": true},
        {"id": 101, "content": "<|im_end|>", "special": true},
        {"id": 102, "content": "<|startoftext|>", "special": true},
        {"id": 105, "content": "<tag>"},
        {"id": 106, "content": "<tag>"},
        {"id": "107", "content": "<skipped>"},
        {"content": "<no id>"}
      ],
      "pre_tokenizer": {"type": "ByteLevel"}
    })");
}

// The JSON is dumped to disk and parsed again by the constructor, whose exceptions pass through to
// the caller; the refusal tests rely on that.
LFM3AudioTokenizer tokenizerFrom(const harness::TempFolder& folder, const json& document) {
    return LFM3AudioTokenizer(folder.write("tokenizer.json", document.dump()));
}

}  // namespace

TEST(LFM3AudioTokenizerEncode, FollowsAddedTokensPiecesAndMerges) {
    harness::TempFolder folder("lfm3-tok");
    // The json& return type matters: without it the lambda would return a copy, and edits to the
    // merges would be lost.
    const auto merges = [](json& d) -> json& { return d["model"]["merges"]; };
    const struct {
        const char* name;
        std::function<void(json&)> change;
        std::string text;
        Ids ids;
    } cases[] = {
        {"words", [](json&) {}, "hello world", {20, 25}},
        {"a space is U+0120", [](json&) {}, " ", {5}},
        {"a line feed is U+010A", [](json&) {}, "hello\n", {20, 26}},
        {"the soft hyphen's byte 173 is U+0143", [](json&) {}, "\u00AD", {40}},
        {"digits in threes", [](json&) {}, "12345", {15, 16}},
        {"empty", [](json&) {}, "", {}},
        {"added token at the start", [](json&) {}, "<|im_start|>hello", {100, 20}},
        {"the longer added token at one place", [](json&) {}, "<|im_end|>", {101}},
        {"the earlier added token anywhere", [](json&) {}, "<|im hello<|im_end|>", {103, 5, 20, 101}},
        {"equal contents: the first in the file", [](json&) {}, "<tag>", {105}},
        {"added tokens without an integer id are skipped", [](json&) {}, "<skipped>", {0, 0, 0, 0, 0, 0, 2, 8, 0}},
        {"added token inside a word",
         [](json& d) {
             // Added tokens are cut out before merging: lo matches at the end of hello, so just
             // hel is left, which merges to he and l, ids 17 and 3.
             d["added_tokens"].push_back({{"id", 104}, {"content", "lo"}});
         },
         "hello",
         {17, 3, 104}},
        {"lengths are counted in characters, not bytes",
         [](json& d) {
             // Both match at the start. The first is 2 characters in 4 bytes, the second 3
             // characters in 5 bytes, and the longer wins although it comes later in the file.
             d["added_tokens"].push_back({{"id", 121}, {"content", "\u00e9\u00e9"}});
             d["added_tokens"].push_back({{"id", 122}, {"content", "\u00e9\u00e9x"}});
         },
         "\u00e9\u00e9x",
         {122}},
        {"a combining mark makes no longer token: file order decides",
         [](json& d) {
             // e with U+0301 counts as one character, as long as e alone, so the two tie and the
             // first in the file, 123, is taken. The mark's bytes CC 81 are then left over.
             d["added_tokens"].push_back({{"id", 123}, {"content", "e"}});
             d["added_tokens"].push_back({{"id", 124}, {"content", "e\u0301"}});
         },
         "e\u0301",
         {123, 0, 0}},  // the mark alone: two byte symbols without ids
        {"an empty added token never matches",
         [](json& d) {
             d["added_tokens"].push_back({{"id", 120}, {"content", ""}});
         },
         "hello",
         {20}},
        {"unknown symbols are 0", [](json&) {}, "hez", {17, 0}},
        {"merges split a piece in the vocabulary", [](json&) {}, " hello", {5, 20}},
        {"ignore_merges keeps a piece in the vocabulary whole",
         [](json& d) { d["model"]["ignore_merges"] = true; },
         " hello",
         {30}},
        {"ignore_merges still merges pieces not in it",
         [](json& d) { d["model"]["ignore_merges"] = true; },
         "hello world",
         {20, 25}},
        {"a later duplicate merge keeps its later rank",
         [&](json& d) {
             // The copy moves l,l from rank 1 to rank 13, behind l,d at 7. So ld is joined first
             // and the other l stays single.
             merges(d).push_back(json::array({"l", "l"}));
         },
         "lld",
         {3, 24}},
        {"without the duplicate", [](json&) {}, "lld", {18, 8}},
        {"a merge of another length is skipped",
         [&](json& d) {
             // Placed at the front so that reading just its first two parts would show: l,d would
             // get rank 0 and give 3, 24.
             merges(d).insert(merges(d).begin(), json::array({"l", "d", "x"}));
         },
         "lld",
         {18, 8}},
        {"merges as strings",
         [&](json& d) {
             // Each string joins the two sides with one space. That stays unambiguous because a
             // space inside a symbol is spelled Ġ, so "Ġ w" has a single place to split.
             json strings = json::array();
             for (const json& pair : merges(d))
                 strings.push_back(pair[0].get<std::string>() + " " + pair[1].get<std::string>());
             merges(d) = strings;
         },
         "hello world 12345",
         {20, 25, 5, 15, 16}},
        {"a Split pattern replaces the default",
         [](json& d) {
             // Of the two Split entries the second decides: \p{N} makes each digit a piece, so 1
             // and 2 cannot merge into 14. The space and hello match nothing in it and yield no
             // ids.
             d["pre_tokenizer"] = {{"type", "Sequence"},
                                   {"pretokenizers",
                                    {{{"type", "Split"}, {"pattern", {{"Regex", "\\p{L}+"}}}},
                                     {{"type", "Split"}, {"pattern", {{"Regex", "\\p{N}"}}}},
                                     {{"type", "ByteLevel"}}}}};
         },
         "12345 hello",
         {9, 10, 11, 12, 13}},
    };
    for (const auto& c : cases) {
        // Each case edits a fresh document, so no change reaches the next case.
        json document = tokenizerDocument();
        c.change(document);
        LFM3AudioTokenizer tokenizer = tokenizerFrom(folder, document);
        EXPECT_EQ(tokenizer.encode(c.text), c.ids) << c.name;
        EXPECT_EQ(tokenizer.encode(c.text), c.ids) << c.name << " (again, from the cache)";
    }
}

// skipSpecial drops 100 to 102, while 103 is marked special false and stays. Ids without an entry,
// 9999 and -5, add nothing. Byte 195 (Ã) opens a two-byte character and byte 173 (Ń) can only
// continue one, so either alone becomes U+FFFD instead of invalid UTF-8.
TEST(LFM3AudioTokenizerDecode, SkipsSpecialIdsKeepsAddedTextAndRepairsCutCharacters) {
    harness::TempFolder folder("lfm3-tok");
    const LFM3AudioTokenizer tokenizer = tokenizerFrom(folder, tokenizerDocument());
    const struct {
        Ids ids;
        bool skipSpecial;
        std::string text;
    } cases[] = {
        {{102, 100, 20, 25, 101}, true, "hello world"},
        {{102, 100, 20, 25, 101}, false, "<|startoftext|><|im_start|>hello world<|im_end|>"},
        {{103, 20}, true, "<|imhello"},
        {{5, 20, 26}, true, " hello\n"},
        {{40}, true, "\u00AD"},
        {{20, 9999, -5, 25}, true, "hello world"},
        {{20, 41}, true, "hello\uFFFD"},  // the first byte of é alone
        {{20, 32}, true, "hello\uFFFD"},  // a lone continuation byte
        {{42}, true, "h"},                // a character without a byte is dropped
        {{}, true, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(tokenizer.decode(c.ids, c.skipSpecial), c.text);
}

TEST(LFM3AudioTokenizerLoad, RefusesFilesThatAreNotBPETokenizers) {
    harness::TempFolder folder("lfm3-tok");
    const struct {
        const char* name;
        std::function<void(json&)> change;
    } refused[] = {
        {"not an object", [](json& d) { d = json::array(); }},
        {"no model", [](json& d) { d.erase("model"); }},
        {"model not an object", [](json& d) { d["model"] = "BPE"; }},
        {"no vocabulary", [](json& d) { d["model"].erase("vocab"); }},
        {"vocabulary as a list",
         [](json& d) {
             d["model"]["vocab"] = json::array({"a", "b"});
         }},
        {"an id as text", [](json& d) { d["model"]["vocab"]["x"] = "7"; }},
        {"a fractional id", [](json& d) { d["model"]["vocab"]["x"] = 7.5; }},
        {"an id beyond 32 bits", [](json& d) { d["model"]["vocab"]["x"] = 4294967296; }},
        {"an id below 32 bits", [](json& d) { d["model"]["vocab"]["x"] = -2147483649; }},
        {"an added id beyond 32 bits",
         [](json& d) {
             // One above the largest signed 32-bit value. A text id merely skips its added token,
             // but an integer out of range refuses the whole file.
             d["added_tokens"].push_back({{"id", 2147483648}, {"content", "<big>"}});
         }},
    };
    for (const auto& c : refused) {
        json document = tokenizerDocument();
        c.change(document);
        const auto error = testsupport::caught<LFM3AudioError>([&] { tokenizerFrom(folder, document); });
        ASSERT_TRUE(error) << c.name;
        EXPECT_STREQ(error->what(), "Invalid LFM3-Audio model: tokenizer.json is not a BPE tokenizer.json") << c.name;
    }
    // The two ends of the int32_t range still load; -2147483649, one below the lower end, is
    // refused above.
    json widest = tokenizerDocument();
    widest["model"]["vocab"]["x"] = 2147483647;
    widest["model"]["vocab"]["y"] = -2147483648;
    EXPECT_NO_THROW(tokenizerFrom(folder, widest));

    // Failures outside the tokenizer's own checks keep their types: broken JSON surfaces as the
    // parser's exception, a missing path or a folder as a filesystem error.
    EXPECT_THROW(LFM3AudioTokenizer(folder.write("broken.json", "{\"model\": {\"vocab\": {")), json::parse_error);
    EXPECT_THROW(LFM3AudioTokenizer(folder / "absent.json"), std::filesystem::filesystem_error);
    std::filesystem::create_directories(folder / "folder.json");
    EXPECT_THROW(LFM3AudioTokenizer(folder / "folder.json"), std::filesystem::filesystem_error);
    json badPattern = tokenizerDocument();
    // The group is not closed. Patterns are compiled while loading, so the error comes from the
    // constructor and not from the first encode.
    badPattern["pre_tokenizer"] = {{"pretokenizers", {{{"type", "Split"}, {"pattern", {{"Regex", "(\\p{L}"}}}}}}};
    EXPECT_THROW(tokenizerFrom(folder, badPattern), platform::unicode::RegexSyntaxError);
}

TEST(LFM3AudioTokenizerEncode, AnExpressionThatRunsAwayFailsInsteadOfHanging) {
    harness::TempFolder folder("lfm3-tok");
    json document = tokenizerDocument();
    // Without a ! in the text the match fails for every way of dividing the letters between the
    // inner and the outer plus. For 40 letters that is 2^39 ways from the first letter alone, so a
    // backtracking matcher has to give up at some limit, reported as processingFailed.
    document["pre_tokenizer"] = {{"pretokenizers", {{{"type", "Split"}, {"pattern", {{"Regex", "(\\p{L}+)+!"}}}}}}};
    LFM3AudioTokenizer tokenizer = tokenizerFrom(folder, document);
    const auto error = testsupport::caught<LFM3AudioError>([&] { tokenizer.encode(std::string(40, 'h') + "?"); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->errorCase(), LFM3AudioError::Case::processingFailed);
}

TEST(LFM3AudioTokenizerEncode, RemembersAtMostFiftyThousandPieces) {
    harness::TempFolder folder("lfm3-tok");
    LFM3AudioTokenizer tokenizer = tokenizerFrom(folder, tokenizerDocument());
    // 50,001 distinct words of four letters, each a piece of its own.
    std::string text;
    for (int i = 0; i <= 50'000; ++i) {
        text += ' ';
        // Writes i in base 26, lowest digit first, so numbers below 26^4 = 456,976 give different
        // words: 0 is aaaa, 27 is bbaa.
        for (int k = 0, v = i; k < 4; ++k, v /= 26) text += static_cast<char>('a' + v % 26);
    }
    const Ids first = tokenizer.encode(text);
    EXPECT_EQ(tokenizer.cachedPieces(), LFM3AudioTokenizer::cacheLimit);
    EXPECT_EQ(LFM3AudioTokenizer::cacheLimit, 50'000u);
    // One piece more than the limit was seen, so this run cannot find them all in the cache; the
    // ids must not depend on which are missing.
    EXPECT_EQ(tokenizer.encode(text), first);
    EXPECT_EQ(tokenizer.cachedPieces(), 50'000u);
}

namespace {

// The plain merge loop: the lowest-ranked adjacent pair, every non-overlapping occurrence of it
// replaced left to right, until no pair is ranked.
std::vector<std::string> tokenizerDirectMerges(const std::string& word,
                                               const std::map<std::pair<std::string, std::string>, int>& ranks) {
    std::vector<std::string> symbols;
    for (char c : word) symbols.emplace_back(1, c);
    while (symbols.size() >= 2) {
        int best = INT_MAX;
        std::pair<std::string, std::string> pair;
        // The search starts afresh each round because a merge can create a pair that ranks lower
        // than the one just applied. Both sides are compared: a + bb and ab + b spell the same
        // text but are different merges.
        for (std::size_t i = 0; i + 1 < symbols.size(); ++i)
            if (const auto it = ranks.find({symbols[i], symbols[i + 1]}); it != ranks.end() && it->second < best)
                best = it->second, pair = it->first;
        if (best == INT_MAX) break;
        std::vector<std::string> next;
        for (std::size_t i = 0; i < symbols.size();) {
            // Skipping both parts keeps occurrences from overlapping: a a a under the merge a,a
            // becomes aa, a.
            if (i + 1 < symbols.size() && symbols[i] == pair.first && symbols[i + 1] == pair.second) {
                next.push_back(pair.first + pair.second);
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

TEST(LFM3AudioTokenizerEncode, MergesAsThePlainLoopDoesEvenForInconsistentMergeLists) {
    harness::TempFolder folder("lfm3-tok");
    // A fixed seed, with remainders instead of a library distribution, gives the same words on
    // each run.
    std::mt19937 random(93);
    const auto randomWord = [&](std::size_t length) {
        std::string word;
        for (std::size_t i = 0; i < length; ++i) word += static_cast<char>('a' + random() % 3);
        return word;
    };
    // Every word of up to 7 letters has an id, so that merged symbols are told apart.
    json vocab = json::object();
    // Each round appends a, b and c to the words of the round before: 3, 9, 27 and so on up to
    // 2187, together 3279 ids. They start at 1 because 0 stands for an unknown symbol.
    std::vector<std::string> layer{""};
    for (int length = 1, id = 1; length <= 7; ++length) {
        std::vector<std::string> longer;
        for (const std::string& w : layer)
            for (char c : std::string("abc")) {
                longer.push_back(w + c);
                vocab[w + c] = id++;
            }
        layer = std::move(longer);
    }
    for (int trial = 0; trial < 20; ++trial) {
        // Random pairs of short symbols in random order: products rank below their parts, pairs
        // that no merge can form, repeats.
        std::map<std::pair<std::string, std::string>, int> ranks;
        json merges = json::array();
        for (int m = 0; m < 30; ++m) {
            // Sides of 1 to 3 letters give products of at most 6, within the 7 letters the
            // vocabulary covers, so a wrong merge shows in the ids.
            const std::string left = randomWord(1 + random() % 3);
            const std::string right = randomWord(1 + random() % 3);
            // Assignment, not insertion: a repeated pair takes its later rank, as the duplicate
            // merge case above expects of the tokenizer.
            ranks[{left, right}] = m;
            merges.push_back(json::array({left, right}));
        }
        // Neither added_tokens nor pre_tokenizer is given, so the default splitting applies. It
        // must leave a word of letters in one piece, since the reference loop merges across the
        // whole word.
        json document = {{"model", {{"vocab", vocab}, {"merges", merges}}}};
        LFM3AudioTokenizer tokenizer = tokenizerFrom(folder, document);
        for (int w = 0; w < 40; ++w) {
            const std::string word = randomWord(1 + random() % 40);
            Ids expected;
            for (const std::string& symbol : tokenizerDirectMerges(word, ranks))
                expected.push_back(vocab.contains(symbol) ? vocab[symbol].get<std::int32_t>() : 0);
            EXPECT_EQ(tokenizer.encode(word), expected) << "trial " << trial << " word " << word;
        }
    }
}
