/*
 * Checks how a BPE tokenizer loads, merges and maps text to ids, and how the CTC tokenizer on top
 * of it reports failures and builds its encoding variants. Most tests write a small tokenizer.json
 * into a temporary folder, load that folder and compare ids, messages or error cases. Writing
 * again replaces the file, so within one test each load sees the document written last. The final
 * test loads large documents in a child process, where memory growth can be measured and limited.
 */
#include "Vocalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/WordSpotting/BpeTokenizer.hpp"
#include "Vocalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/WordSpotting/CtcTokenizer.hpp"
#include "Vocalith/Shared/Download/ModelCache.hpp"
#include "tests/Vocalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/CtcStandIns.hpp"
#include "tests/support/Caught.hpp"
#include "tests/support/ChildProcess.hpp"
#include "tools/harness/TempFolder.hpp"

#include <cstdint>
#include <filesystem>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace vocalith;
using nlohmann::json;
using testsupport::caught;

// Owns the folder that tokenizer.json is written to. GoogleTest builds a new fixture object for
// each test, so no document carries over from one test to the next.
class BpeTokenizerTest : public ::testing::Test {
protected:
    // Goes through the file on disk rather than an in-memory shortcut, so parsing and field checks
    // run as they do for a real folder. A second call overwrites the document of the first.
    std::shared_ptr<const BpeTokenizer> tokenizer(const json& document) {
        folder_.write("tokenizer.json", document.dump());
        return BpeTokenizer::load(folder_.path());
    }
    // Builds only the "model" part. Tests that need "added_tokens" set it on the returned document
    // at the root, beside "model", not inside it.
    static json bpe(const json& vocab, const json& merges) {
        return {{"model", {{"type", "BPE"}, {"vocab", vocab}, {"merges", merges}}}};
    }
    harness::TempFolder folder_{"vocalith-bpe"};
};

// A field of the wrong type is reported like an absent one: a list as "model", a number as "type",
// or one vocabulary id that is a string or a fraction, which rejects the whole vocabulary. Merges
// must be strings such as "a b"; the pair form ["a", "b"] is refused. The type check is
// case-sensitive, so "bpe" fails.
TEST_F(BpeTokenizerTest, LoadErrorsNameTheirField) {
    const struct {
        std::string document;
        std::string description;
    } cases[] = {
        {R"([1, 2])", "Invalid JSON: Root is not a dictionary"},
        {R"({})", "Missing required field: model"},
        {R"({"model": []})", "Missing required field: model"},
        {R"({"model": {}})", "Missing required field: model.type"},
        {R"({"model": {"type": 1}})", "Missing required field: model.type"},
        {R"({"model": {"type": "bpe", "vocab": {}, "merges": []}})",
         "Unsupported tokenizer type: bpe. Only 'BPE' is supported."},
        {R"({"model": {"type": "BPE", "merges": []}})", "Missing required field: model.vocab"},
        {R"({"model": {"type": "BPE", "vocab": {"a": "1"}, "merges": []}})", "Missing required field: model.vocab"},
        {R"({"model": {"type": "BPE", "vocab": {"a": 1.5}, "merges": []}})", "Missing required field: model.vocab"},
        {R"({"model": {"type": "BPE", "vocab": {}}})", "Missing required field: model.merges"},
        {R"({"model": {"type": "BPE", "vocab": {}, "merges": [["a", "b"]]}})", "Missing required field: model.merges"},
    };
    for (const auto& c : cases) {
        folder_.write("tokenizer.json", c.document);
        const auto error = caught<BpeTokenizerError>([&] { BpeTokenizer::load(folder_.path()); });
        // Must stop the test here when nothing was thrown, because the next line dereferences the
        // caught error.
        ASSERT_TRUE(error) << c.document;
        EXPECT_EQ(std::string(error->what()), c.description);
    }
    // Text that is not JSON at all surfaces as the parser's own exception, not as a
    // BpeTokenizerError. Callers of this loader have to expect both; the CTC tokenizer folds them
    // into one error type.
    folder_.write("tokenizer.json", "{not json");
    EXPECT_THROW(BpeTokenizer::load(folder_.path()), json::parse_error);
    // The message carries the full path of the file looked for, even though only the folder was
    // passed in.
    const auto missing = caught<BpeTokenizerError>([&] { BpeTokenizer::load(folder_.path() / "nowhere"); });
    ASSERT_TRUE(missing);
    EXPECT_EQ(std::string(missing->what()),
              "tokenizer.json not found at " + (folder_.path() / "nowhere" / "tokenizer.json").string());
}

// Added tokens are optional and read leniently, unlike the vocabulary and merges, where one bad
// entry fails the load. Entries without an id, with content that is not a string, or that are not
// objects are skipped. For repeated content the last entry wins: "x" is given 7, then 9, and ends
// as 9.
TEST_F(BpeTokenizerTest, LoadsWithoutAddedTokensAndSkipsBadEntries) {
    auto document = bpe({{"a", 1}, {"b", 2}}, json::array());
    EXPECT_TRUE(tokenizer(document)->addedTokens().empty());
    document["added_tokens"] = json::array({{{"content", "x"}, {"id", 7}},
                                            {{"content", "y"}},
                                            {{"content", 5}, {"id", 8}},
                                            {{"content", "x"}, {"id", 9}},
                                            "junk"});
    const auto loaded = tokenizer(document);
    EXPECT_EQ(loaded->addedTokens(), (std::unordered_map<std::string, int>{{"x", 9}}));
    // Even a value of the wrong type in place of the list means no added tokens rather than an
    // error.
    document["added_tokens"] = "not a list";
    EXPECT_TRUE(tokenizer(document)->addedTokens().empty());
}

// Leading spaces are dropped, the left part runs to the next space, and everything after that one
// space is the right part, unchanged. So "a b c" gives "a" and "b c", and "a  b" gives "a" and "
// b" with its second space kept. An entry with either part empty gives no rule.
TEST(BpeMergeRuleTest, ParsesAtTheFirstSpaceAfterTheLeftPart) {
    using Rule = std::optional<std::pair<std::string, std::string>>;
    const struct {
        std::string entry;
        Rule rule;
    } cases[] = {
        {"a b", Rule{{"a", "b"}}},  {"a b c", Rule{{"a", "b c"}}},
        {" a b", Rule{{"a", "b"}}}, {"a  b", Rule{{"a", " b"}}},
        {"ab", std::nullopt},       {"a ", std::nullopt},
        {" ", std::nullopt},        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(BpeTokenizer::parseMergeRule(c.entry), c.rule) << "'" << c.entry << "'";
}

// A merge's rank is its position in the list, and the lowest rank is applied first: on "abc", "a
// b" before "b c" gives ab, c, while the reverse order gives a, bc. A repeated rule keeps its
// first position, which is why the list ab, bc, bc, ab still merges "a b" first.
TEST_F(BpeTokenizerTest, EncodingFollowsRankOrderAndMergesEveryOccurrence) {
    const json vocab = {{"a", 0},  {"b", 1},     {"c", 2}, {"ab", 3}, {"bc", 4},
                        {"aa", 5}, {"<unk>", 6}, {"▁", 7}, {"▁a", 8}, {"\t", 9}};
    // With the boundary flag a "▁" is put in front of the text, so empty text becomes "▁" and " a"
    // becomes "▁▁a", encoded as 7, 8. Spaces inside the text also turn into "▁", and so does a
    // no-break space, but a tab stays a character of its own. Capitals and full-width letters are
    // folded before merging. Occurrences merge from the left without overlapping: "aaa" is aa, a.
    const struct {
        json merges;
        std::string text;
        bool boundary;
        std::vector<int> ids;
    } cases[] = {
        {{"a b", "b c"}, "abc", false, {3, 2}},
        {{"b c", "a b"}, "abc", false, {0, 4}},
        {{"b c", "a b", "a b"}, "abc", false, {0, 4}},
        {{"a b", "b c", "b c", "a b"}, "abc", false, {3, 2}},
        {{"a a"}, "aaa", false, {5, 0}},
        {{"a a"}, "aaaa", false, {5, 5}},
        {json::array(), "", false, {}},
        {json::array(), "", true, {7}},
        {{"▁ a"}, "a", true, {8}},
        {{"▁ a"}, "a", false, {0}},
        {{"▁ a"}, "a a", false, {0, 8}},
        {{"▁ a"}, "a\ta", false, {0, 9, 0}},
        {{"▁ a"}, "a\u00A0a", false, {0, 8}},
        {{"▁ a"}, " a", true, {7, 8}},
        {{"a b"}, "AB", false, {3}},
        {{"a b"}, "xab", false, {6, 3}},
        {{"a b"}, "\uFF41b", false, {3}},
    };
    for (const auto& c : cases) {
        const auto loaded = tokenizer(bpe(vocab, c.merges));
        EXPECT_EQ(loaded->encode(c.text, true, c.boundary), c.ids) << c.merges.dump() << " '" << c.text << "'";
    }
}

// The text "abq" becomes the pieces "ab" and "q", and each piece is looked up in the added tokens,
// then the vocabulary, then as "<unk>". The id of "<unk>" is found in the same order, so an added
// 41 beats the vocabulary's 3. With no "<unk>" anywhere, an unmapped piece is dropped, so the
// result can be shorter than the piece list or empty.
TEST_F(BpeTokenizerTest, MappingPrefersAddedTokensThenVocabThenUnknown) {
    const struct {
        json vocab;
        json added;
        std::vector<int> ids;  // of "ab" + "q"
    } cases[] = {
        {{{"ab", 1}, {"q", 2}}, json::array(), {1, 2}},
        {{{"ab", 1}, {"q", 2}}, {{{"content", "ab"}, {"id", 40}}}, {40, 2}},
        {{{"ab", 1}, {"<unk>", 3}}, json::array(), {1, 3}},
        {{{"ab", 1}, {"<unk>", 3}}, {{{"content", "<unk>"}, {"id", 41}}}, {1, 41}},
        {{{"ab", 1}}, json::array(), {1}},
        {json::object(), json::array(), {}},
    };
    for (const auto& c : cases) {
        auto document = bpe(c.vocab, {"a b"});
        document["added_tokens"] = c.added;
        EXPECT_EQ(tokenizer(document)->encode("abq"), c.ids) << c.vocab.dump() << c.added.dump();
    }
}

TEST_F(BpeTokenizerTest, LookupsAreByCanonicalEquivalence) {
    // The vocabulary spells é decomposed, the merge rule precomposed; the text arrives decomposed.
    const auto loaded = tokenizer(bpe({{"cafe\u0301", 1}, {"caf", 2}, {"\u00E9", 3}, {"c", 4}, {"a", 5}, {"f", 6}},
                                      {"c a", "ca f", "caf \u00E9"}));
    // Both spellings merge c a, ca f, caf é into one piece. Since the rule and the vocabulary
    // spell é differently, a byte-wise comparison would miss in one of the two lookups. The step
    // "ca" has no vocabulary entry, which shows that only final pieces need an id.
    EXPECT_EQ(loaded->encode("CAFE\u0301"), (std::vector<int>{1}));
    EXPECT_EQ(loaded->encode("caf\u00E9"), (std::vector<int>{1}));
}

// Added tokens are consulted only for pieces that merging has produced. No merge builds "<s>"
// here, so the text stays three characters with ids 1, 2, 3 and the added id 0 is not used.
TEST_F(BpeTokenizerTest, AddedTokensAreNotSplitOutOfText) {
    auto document = bpe({{"<", 1}, {"s", 2}, {">", 3}}, json::array());
    document["added_tokens"] = {{{"content", "<s>"}, {"id", 0}}};
    EXPECT_EQ(tokenizer(document)->encode("<s>"), (std::vector<int>{1, 2, 3}));
}

// A missing file keeps its own case and its plain message. Failures after the file is found,
// whether from the JSON parser or the field checks, share one case and a common message prefix, so
// callers handle a single exception type.
TEST_F(BpeTokenizerTest, CtcTokenizerWrapsEveryInnerFailure) {
    const auto missing = caught<CtcTokenizerError>([&] { CtcTokenizer::load(folder_.path()); });
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->errorCase(), CtcTokenizerError::Case::tokenizerNotFound);
    EXPECT_EQ(std::string(missing->what()),
              "tokenizer.json not found at " + (folder_.path() / "tokenizer.json").string());
    const struct {
        std::string document;
        std::string description;
    } cases[] = {
        {"{not json", "Failed to initialize HuggingFace tokenizer: "},
        {R"({"model": {"type": "bpe"}})",
         "Failed to initialize HuggingFace tokenizer: Unsupported tokenizer type: bpe. Only 'BPE' is supported."},
        {"[]", "Failed to initialize HuggingFace tokenizer: Invalid JSON: Root is not a dictionary"},
    };
    for (const auto& c : cases) {
        folder_.write("tokenizer.json", c.document);
        const auto error = caught<CtcTokenizerError>([&] { CtcTokenizer::load(folder_.path()); });
        ASSERT_TRUE(error) << c.document;
        EXPECT_EQ(error->errorCase(), CtcTokenizerError::Case::initializationFailed);
        // Only the start is compared because the first case goes on with the JSON parser's own
        // text, which these tests do not fix.
        EXPECT_TRUE(std::string(error->what()).starts_with(c.description)) << error->what();
    }
    // A folder where the file should be is found, then fails to read.
    std::filesystem::remove(folder_.path() / "tokenizer.json");
    std::filesystem::create_directory(folder_.path() / "tokenizer.json");
    const auto unreadable = caught<CtcTokenizerError>([&] { CtcTokenizer::load(folder_.path()); });
    ASSERT_TRUE(unreadable);
    EXPECT_EQ(unreadable->errorCase(), CtcTokenizerError::Case::initializationFailed);
}

// The first variant is encoded with the leading boundary, the second without it, and encode()
// returns the first. "Cat" is therefore either the single piece "▁cat" or c, a, t, because the
// joined piece exists only with the boundary. In "cat dog" the second word keeps its "▁" in both
// variants, as that comes from the space. For empty text the variants are "▁" alone and no ids at
// all.
TEST_F(BpeTokenizerTest, CtcTokenizerEncodings) {
    const auto& set = testsupport::ctc::tinySet();
    folder_.write("tokenizer.json", testsupport::ctc::tokenizerJson(set.pieces, set.merges));
    const auto tokenizer = CtcTokenizer::load(folder_.path());
    const struct {
        std::string text;
        std::vector<std::vector<int>> variants;
    } cases[] = {
        {"Cat", {{set.idOf("\u2581cat")}, {set.idOf("c"), set.idOf("a"), set.idOf("t")}}},
        {"cat dog",
         {{set.idOf("\u2581cat"), set.idOf("\u2581dog")},
          {set.idOf("c"), set.idOf("a"), set.idOf("t"), set.idOf("\u2581dog")}}},
        {" dog", {{set.idOf("\u2581"), set.idOf("\u2581dog")}, {set.idOf("\u2581dog")}}},
        {"net", {{set.idOf("\u2581"), set.idOf("net")}, {set.idOf("net")}}},
        {"\u2603", {{set.idOf("\u2581"), set.idOf("<unk>")}, {set.idOf("<unk>")}}},
        {"", {{set.idOf("\u2581")}, {}}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(tokenizer->encodeVariants(c.text), c.variants) << c.text;
        EXPECT_EQ(tokenizer->encode(c.text), c.variants[0]) << c.text;
    }
    // Equal encodings give one variant.
    folder_.write("tokenizer.json", testsupport::ctc::tokenizerJson({"x"}, {}));
    // The vocabulary holds neither "▁", "q" nor "<unk>", so both encodings lose all their pieces
    // and collapse into one empty variant. The list of variants itself is not empty.
    EXPECT_EQ(CtcTokenizer::load(folder_.path())->encodeVariants("q"), (std::vector<std::vector<int>>{{}}));
}

// With no argument the folder is derived from XDG_DATA_HOME, so the variable has to be set before
// the first load. The first call fails and the second succeeds once the file exists, which also
// shows that a failed load is not remembered.
TEST_F(BpeTokenizerTest, DefaultCtcTokenizerReadsThe110MFolder) {
    harness::ScopedEnvironmentVariable home("XDG_DATA_HOME", folder_.path().string());
    const auto folder = folder_.path() / "Vocalith" / "Models" / "parakeet-ctc-110m-coreml";
    const auto error = caught<CtcTokenizerError>([] { CtcTokenizer::load(); });
    ASSERT_TRUE(error);
    EXPECT_EQ(std::string(error->what()), "tokenizer.json not found at " + (folder / "tokenizer.json").string());
    const auto& set = testsupport::ctc::tinySet();
    folder_.write("Vocalith/Models/parakeet-ctc-110m-coreml/tokenizer.json",
                  testsupport::ctc::tokenizerJson(set.pieces, set.merges));
    EXPECT_EQ(CtcTokenizer::load()->encode("dog"), (std::vector<int>{set.idOf("\u2581dog")}));
}

TEST_F(BpeTokenizerTest, ATokenizerOverTheCapIsAFileErrorNamingFileAndCap) {
    const auto path = folder_.write("tokenizer.json", "{}");
    // One byte past 16 MiB, or 16,777,217 bytes. The added bytes read as zeros, so the file would
    // not parse either; the error must be about size, which shows that the size check comes first.
    std::filesystem::resize_file(path, (std::uintmax_t{16} << 20) + 1);
    const auto error = caught<CocoaFileError>([&] { BpeTokenizer::load(folder_.path()); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), 263);
    EXPECT_NE(
        std::string(error->what()).find(path.string() + " is larger than the 16 MiB cap of a vocabulary or tokenizer"),
        std::string::npos)
        << error->what();
}

// What a careless or hostile hub's "tokenizer.json" costs, in a child held to a memory limit: one
// beyond the cap is refused before it is read, and one just below it is parsed into the
// tokenizer's tables, never into a tree of the whole document.
TEST_F(BpeTokenizerTest, HubTokenizersCostAtMostASmallMultipleOfTheirSize) {
    // Builds the text by hand, with no JSON tree in the parent process. A late piece such as
    // ,"p123456":123456 takes 17 bytes, so 900,000 pieces come to about 15 MB; a repeated merge
    // takes 6 bytes, so 2.5 million do as well. Both stay just under the 16 MiB cap, so they get
    // past the size check and exercise the parser.
    const auto document = [](size_t pieces, size_t merges) {
        std::string text = R"({"added_tokens":[],"model":{"type":"BPE","vocab":{"a":0,"b":1)";
        for (size_t i = 2; i < pieces; ++i) text += ",\"p" + std::to_string(i) + "\":" + std::to_string(i);
        text += R"(},"merges":[)";
        for (size_t i = 0; i < merges; ++i) text += i ? ",\"a b\"" : "\"a b\"";
        return text + "]}}";
    };
    constexpr std::int64_t MiB = std::int64_t{1} << 20;
    struct Case {
        const char* name;
        std::string content;
        std::uintmax_t sparseSize;  // the file grown to this size with zeros, when not 0
        bool loads;
        // Resident growth allowed: the process's buffers and the sanitizers' shadow, plus what is
        // kept. 900,000 pieces in the tokenizer's two tables come to about 17 times their 15 MB
        // under the sanitizers (a document tree besides them would double that); merges are kept
        // up to the entry cap, 2^20 pairs of about 170 bytes there, before the file is refused.
        std::int64_t limit;
    };
    // Only the first case is over the size cap. The merges case is refused for its entry count,
    // 2,500,000 against 2^20 = 1,048,576, and the nesting case must end in one of the two caught
    // error types without memory growing with its depth.
    const std::vector<Case> cases = {
        {"188 MB", "{}", 188'000'000, false, 24 * MiB},
        {"15 MB of 900,000 pieces", document(900'000, 0), 0, true, 300 * MiB},
        {"15 MB of 2.5 M merges", document(2, 2'500'000), 0, false, 192 * MiB},
        {"15 MB of nesting", std::string(15'000'000, '['), 0, false, 24 * MiB},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = folder_.write("tokenizer.json", c.content);
        if (c.sparseSize) std::filesystem::resize_file(path, c.sparseSize);
        const auto outcome = testsupport::runInChild(
            [&] {
                try {
                    // Exit status 0 is a load with the full vocabulary, 1 a refusal by either
                    // expected error, and 2 a load of any other size. The merges document has just
                    // two pieces, so loading it by mistake would give 2, not 0.
                    return BpeTokenizer::load(folder_.path())->vocab().size() == 900'000 ? 0 : 2;
                } catch (const CocoaFileError&) {
                    return 1;
                } catch (const BpeTokenizerError&) {
                    return 1;
                }
            },
            {.residentGrowthBytes = c.limit});
        // Checked before the status, because an exit status means something only when the child
        // ended by itself.
        ASSERT_EQ(outcome.end, testsupport::ChildOutcome::End::exited) << outcome.describe();
        EXPECT_EQ(outcome.status, c.loads ? 0 : 1);
        EXPECT_LE(outcome.peakGrowth, c.limit);
    }
}

}  // namespace
