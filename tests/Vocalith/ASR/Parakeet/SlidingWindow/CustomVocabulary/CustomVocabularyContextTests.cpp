#include "Vocalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/CustomVocabularyContext.hpp"
#include "Vocalith/Shared/Download/DownloadError.hpp"
#include "Vocalith/Shared/Download/ModelCache.hpp"
#include "Vocalith/Shared/Download/ModelHub.hpp"
#include "tests/Vocalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/CtcStandIns.hpp"
#include "tests/Vocalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/VocabularyTestSupport.hpp"
#include "tests/support/Caught.hpp"

#include <cmath>
#include <fstream>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace vocalith;
using vocabularytest::VocabularyFixture;
namespace fs = std::filesystem;

// Adds a one-file writer and a log filter to the shared fixture, which supplies the folder, model
// root, hub and log sink used below.
class CustomVocabularyTest : public VocabularyFixture {
protected:
    // Each call uses the same file name, so load a returned path before calling this again.
    fs::path writeFile(const std::string& bytes) { return folder_.write("vocabulary.txt", bytes); }
    // The tests compare this list whole, so an extra, missing or reordered message fails them as
    // well as a wrong text.
    std::vector<std::string> warnings() const { return messages("CustomVocabulary"); }
};

// Absent aliases and an empty alias list are different values here: a term written without aliases
// must come back as nullopt, not as an empty vector.
struct Expected {
    std::string text;
    std::optional<std::vector<std::string>> aliases = std::nullopt;
};

// A failed ASSERT leaves this helper but not the test that called it, so a caller that goes on to
// index the terms needs a size check of its own.
void expectTerms(const CustomVocabularyContext& context, const std::vector<Expected>& expected,
                 const std::string& label) {
    // Guards the indexing in the loop: with fewer terms than expected, terms[i] would run past the
    // end.
    ASSERT_EQ(context.terms.size(), expected.size()) << label;
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(context.terms[i].text, expected[i].text) << label;
        EXPECT_EQ(context.terms[i].aliases, expected[i].aliases) << label;
    }
}

// Compares floats exactly, which works because the defaults are plain constants and no arithmetic
// lies between them and these literals.
void expectDefaults(const CustomVocabularyContext& context) {
    EXPECT_EQ(context.alpha, 0.5f);
    EXPECT_EQ(context.minCtcScore, -12.0f);
    EXPECT_EQ(context.minSimilarity, 0.52f);
    EXPECT_EQ(context.minCombinedConfidence, 0.54f);
    EXPECT_EQ(context.minTermLength, 3);
}

// The first byte that counts decides the format. One byte-order mark and then spaces, tabs, line
// feeds and returns are skipped; if '{' follows, the file is JSON. A second mark or a vertical tab
// is not skipped, so the same JSON text after it is read as plain lines.
TEST_F(CustomVocabularyTest, FormatDetectionSkipsOnlySpaceTabLineFeedAndReturn) {
    const struct {
        std::string bytes;
        bool json;
    } cases[] = {
        {" \t\r\n {\"terms\": [{\"text\": \"Foo\"}]}", true},
        {"{\"terms\": [{\"text\": \"Foo\"}]}", true},
        {"\xEF\xBB\xBF{\"terms\": [{\"text\": \"Foo\"}]}", true},
        {"\xEF\xBB\xBF \r\n{\"terms\": [{\"text\": \"Foo\"}]}", true},
        {"\xEF\xBB\xBF\xEF\xBB\xBF{\"terms\": [{\"text\": \"Foo\"}]}", false},
        {"\v{\"terms\": [{\"text\": \"Foo\"}]}", false},
        {"", false},
        {" \n\t\r", false},
        {"Foo", false},
    };
    // The term weight shows which reader ran: plain text gives each term 10.0, JSON leaves the
    // weight unset unless the document states one.
    for (const auto& c : cases) {
        const auto context = CustomVocabularyContext::loadVocabularyFile(writeFile(c.bytes));
        if (c.json) {
            expectTerms(context, {{"Foo", std::nullopt}}, c.bytes);
            // Needed before terms[0], since a failure inside expectTerms does not stop this test.
            ASSERT_FALSE(context.terms.empty());
            EXPECT_EQ(context.terms[0].weight, std::nullopt) << "a JSON term has no weight of its own";
        } else {
            // Blank input gives this loop nothing to visit; the empty file gets explicit checks at
            // the end of the test.
            for (const auto& term : context.terms) EXPECT_EQ(term.weight, 10.0f) << c.bytes;
        }
    }
    // A Windows editor's byte-order mark before JSON no longer turns '{"terms"' into a term; before
    // plain text it is not part of the first term.
    const auto bom =
        CustomVocabularyContext::loadVocabularyFile(writeFile("\xEF\xBB\xBF"
                                                              "Foo\n"));
    // The literal above is split before "Foo" because a hex escape takes in every hex digit that
    // follows, and F is one.
    expectTerms(bom, {{"Foo", std::nullopt}}, "bom");
    // An empty file is valid input: no terms, no exception, and the default settings.
    const auto empty = CustomVocabularyContext::loadVocabularyFile(writeFile(""));
    EXPECT_TRUE(empty.terms.empty());
    expectDefaults(empty);
}

// A line is cut at its first colon into term and aliases, the aliases are cut at commas, and each
// part is trimmed with empty ones dropped. So "a:b:c, ,d" gives the term "a" with the aliases
// "b:c" and "d".
TEST_F(CustomVocabularyTest, PlainTextLines) {
    // Rules the table pins down: a line without a term is dropped, duplicate terms stay, and '#'
    // starts a comment only as the first visible character, so "C#" survives. Vertical tab, form
    // feed, U+0085, U+2028 and U+2029 end a line just as returns and line feeds do. Trimming
    // covers Unicode spaces such as U+00A0 and U+3000 but leaves the control character U+0001 in
    // place.
    const struct {
        std::string text;
        std::vector<Expected> terms;
    } cases[] = {
        {"  Foo Bar  ", {{"Foo Bar", std::nullopt}}},
        {"Foo:", {{"Foo", std::nullopt}}},
        {": alias", {}},
        {"a:b:c, ,d", {{"a", std::vector<std::string>{"b:c", "d"}}}},
        {"Foo\nFoo", {{"Foo", std::nullopt}, {"Foo", std::nullopt}}},
        {"# comment\n  # indented comment\nC# : see sharp", {{"C#", std::vector<std::string>{"see sharp"}}}},
        {"Kubernetes: kuber netties, cube and eighties",
         {{"Kubernetes", std::vector<std::string>{"kuber netties", "cube and eighties"}}}},
        {"A\rB\r\nC\vD\fE\u0085F\u2028G\u2029H", {{"A"}, {"B"}, {"C"}, {"D"}, {"E"}, {"F"}, {"G"}, {"H"}}},
        {"\n\n\t\nFoo\n\n", {{"Foo", std::nullopt}}},
        {"Foo: \x01\t, bar", {{"Foo", std::vector<std::string>{"\x01", "bar"}}}},
        {"Foo: \x01\u2003", {{"Foo", std::vector<std::string>{"\x01"}}}},
        {"\u00A0Foo\u3000", {{"Foo", std::nullopt}}},
    };
    for (const auto& c : cases) {
        const auto context = CustomVocabularyContext::loadFromSimpleFormat(writeFile(c.text));
        expectTerms(context, c.terms, c.text);
        // The plain-text form has no syntax for these fields, so each term gets the fixed weight
        // and leaves the rest unset.
        for (const auto& term : context.terms) {
            EXPECT_EQ(term.weight, 10.0f);
            EXPECT_EQ(term.minSimilarity, std::nullopt);
            EXPECT_EQ(term.tokenIds, std::nullopt);
            EXPECT_EQ(term.ctcTokenIds, std::nullopt);
        }
        expectDefaults(context);
    }
    // The sink is not cleared inside the loop, so this covers all the cases at once.
    EXPECT_TRUE(warnings().empty()) << "the plain-text form logs nothing";
}

// The warning does not change how a line is read. The indented third line is still cut at its
// first colon, giving the term '{"terms"' and the alias '1}', and the message quotes the line
// without its indentation.
TEST_F(CustomVocabularyTest, PlainTextLinesThatLookLikeJsonAreKeptWithAWarning) {
    const auto context = CustomVocabularyContext::loadFromSimpleFormat(writeFile("Foo\n[bar]\n  {\"terms\": 1}\n"));
    expectTerms(context, {{"Foo"}, {"[bar]"}, {"{\"terms\"", std::vector<std::string>{"1}"}}}, "json-like");
    EXPECT_EQ(warnings(),
              (std::vector<std::string>{
                  "Line '[bar]' of a plain-text vocabulary looks like JSON; a JSON vocabulary starts with '{'",
                  "Line '{\"terms\": 1}' of a plain-text vocabulary looks like JSON; a JSON vocabulary "
                  "starts with '{'"}));
}

TEST_F(CustomVocabularyTest, TermsAndAliasesBeyondTheLengthCapAreDroppedWithAWarning) {
    // Exactly at the cap, which must still be accepted; the JSON half below adds one more
    // character to cross it.
    const std::string atCap(CustomVocabularyLimits::maxTermScalars, 'a');
    // Two-byte scalars: the cap counts characters, not bytes.
    std::string wideAtCap;
    for (size_t i = 0; i < CustomVocabularyLimits::maxTermScalars; ++i) wideAtCap += "\u00E9";
    const std::string million(1'000'000, 'b');
    // Warnings quote the first 40 characters and an ellipsis, so a huge term does not flood the
    // log. The alias that ends in "x" therefore shows the same text as the term.
    const std::string shown = std::string(40, 'b') + "\u2026";
    const std::string cap = std::to_string(CustomVocabularyLimits::maxTermScalars);
    // An overlong alias costs only itself: "Bar" keeps its other alias. An overlong term takes its
    // whole line with it.
    const auto plain = CustomVocabularyContext::loadFromSimpleFormat(
        writeFile("Foo\n" + million + "\n" + atCap + "\n" + wideAtCap + "\nBar: " + million + "x, bar\n"));
    expectTerms(plain, {{"Foo"}, {atCap}, {wideAtCap}, {"Bar", std::vector<std::string>{"bar"}}}, "plain");
    EXPECT_EQ(warnings(),
              (std::vector<std::string>{"Term '" + shown + "' is longer than " + cap + " characters, skipping",
                                        "Alias '" + shown + "' is longer than " + cap + " characters, skipping"}));
    // Without this the plain-text warnings would still be in the list compared below.
    sink_->clear();
    // Mixes terms and aliases that are too long, so the expected warnings also fix the order:
    // document order, with an alias reported at its term's place.
    nlohmann::json document = {{"terms",
                                {{{"text", "Foo"}},
                                 {{"text", atCap + "a"}},
                                 {{"text", "Bar"}, {"aliases", {million, "bar"}}},
                                 {{"text", million}}}}};
    const auto json = CustomVocabularyContext::load(writeFile(document.dump()));
    expectTerms(json, {{"Foo"}, {"Bar", std::vector<std::string>{"bar"}}}, "json");
    const std::string shownA = std::string(40, 'a') + "\u2026";
    EXPECT_EQ(warnings(),
              (std::vector<std::string>{"Term '" + shownA + "' is longer than " + cap + " characters, skipping",
                                        "Alias '" + shown + "' is longer than " + cap + " characters, skipping",
                                        "Term '" + shown + "' is longer than " + cap + " characters, skipping"}));
}

// 0xC3 opens a two-byte sequence, but 0x28 is no continuation byte, so decoding fails as a whole
// instead of keeping the valid first line. A missing file raises the same exception type.
TEST_F(CustomVocabularyTest, PlainTextThatIsNotUTF8Raises) {
    const auto path = writeFile("Foo\n\xC3\x28\n");
    EXPECT_THROW(CustomVocabularyContext::loadFromSimpleFormat(path), CocoaFileError);
    EXPECT_THROW(CustomVocabularyContext::loadVocabularyFile(folder_.path() / "missing.txt"), CocoaFileError);
}

TEST_F(CustomVocabularyTest, FilesBeyondTheCapsAreFileErrorsNamingFileAndCap) {
    struct Case {
        std::string name;
        std::string bytes;
        std::uintmax_t size;  // sparse growth; 0: as written
        long code;
        std::string cap;
    };
    // The size cases are one byte over the cap: 16 << 20 is 16,777,216 and 1 is added. They cover
    // both formats, since the first bytes still decide which one the file claims to be. The nested
    // case is small in bytes and must fail on depth with an ordinary file error, not by exhausting
    // the stack.
    const std::vector<Case> cases = {
        {"JSON over 16 MiB", "{\"terms\": []}", (std::uintmax_t{16} << 20) + 1, 263,
         "is larger than the 16 MiB cap of a custom vocabulary"},
        {"plain text over 16 MiB", "Foo\n", (std::uintmax_t{16} << 20) + 1, 263,
         "is larger than the 16 MiB cap of a custom vocabulary"},
        {"a term nested 100,000 deep", "{\"terms\": [" + std::string(100'000, '[') + std::string(100'000, ']') + "]}",
         0, CocoaFileError::fileReadCorruptFile, "nests deeper than the 32 levels allowed in a custom vocabulary"},
    };
    for (const auto& c : cases) {
        const auto path = writeFile(c.bytes);
        // Growing the file after the write pads it with zero bytes, so the test need not build 16
        // MiB in memory.
        if (c.size) fs::resize_file(path, c.size);
        const auto error =
            testsupport::caught<CocoaFileError>([&] { CustomVocabularyContext::loadVocabularyFile(path); });
        // The error is dereferenced below, so a load that did not throw has to stop the test here.
        ASSERT_TRUE(error) << c.name;
        EXPECT_EQ(error->code(), c.code) << c.name;
        // Looks for the path directly followed by the limit, wherever that stands in the message.
        EXPECT_NE(std::string(error->what()).find(path.string() + " " + c.cap), std::string::npos) << error->what();
    }
}

// Covers cleaning, clamping and logging in one document. Unknown keys such as "unknown" are
// ignored, and settings the document omits keep their defaults.
TEST_F(CustomVocabularyTest, JsonTermsAreSanitisedAndLogged) {
    const nlohmann::json document = {
        {"terms",
         {
             {{"text", " Foo "}},
             {{"text", "Foo\tBar"}},
             {{"text", "\n"}},
             {{"text", "Caf\u00E9"}},
             {{"text", "R2D2"}},
             {{"text", "rock'n'roll"}},
             {{"text", "e-mail"}},
             {{"text", "Alpha"}, {"minSimilarity", 1.7}, {"aliases", {"\n", "\u200B"}}},
             {{"text", "Beta"}, {"minSimilarity", -0.2}, {"aliases", {"b\teta", "beta"}}, {"weight", 2.5}},
             {{"text", "Gamma"}, {"tokenIds", {1, 2}}, {"ctcTokenIds", {3}}, {"unknown", true}},
         }},
        {"alpha", 0.7},
        {"minTermLength", 5},
    };
    const auto context = CustomVocabularyContext::load(writeFile(document.dump()));
    // The "\n" term is empty once cleaned and is dropped, so later terms move up by one: "Alpha"
    // is at index 6 and "Beta" at 7. Aliases are cleaned the same way, which turns "b\teta" into a
    // second "beta"; duplicates are kept.
    expectTerms(context,
                {{" Foo "},
                 {"FooBar"},
                 {"Caf\u00E9"},
                 {"R2D2"},
                 {"rock'n'roll"},
                 {"e-mail"},
                 {"Alpha", std::vector<std::string>{"\u200B"}},
                 {"Beta", std::vector<std::string>{"beta", "beta"}},
                 {"Gamma"}},
                "json");
    // The lowercase form is taken from the cleaned text, so the tab is gone here too.
    EXPECT_EQ(context.terms[1].textLowercased, "foobar");
    // Out-of-range thresholds are pulled to the nearest bound, 1.7 to 1 and -0.2 to 0, without a
    // message in the list below.
    EXPECT_EQ(context.terms[6].minSimilarity, 1.0f);
    EXPECT_EQ(context.terms[7].minSimilarity, 0.0f);
    EXPECT_EQ(context.terms[7].weight, 2.5f);
    EXPECT_EQ(context.terms[8].tokenIds, (std::vector<int>{1, 2}));
    EXPECT_EQ(context.terms[8].ctcTokenIds, (std::vector<int>{3}));
    EXPECT_EQ(context.alpha, 0.7f);
    EXPECT_EQ(context.minTermLength, 5);
    EXPECT_EQ(context.minCtcScore, -12.0f);

    // Findings for one term share one message, as for "R2D2". Outer spaces, apostrophes and
    // hyphens raise none, and neither do control characters in aliases.
    const std::vector<std::string> expected = {
        "Term 'Foo\tBar': contains control characters",
        "Term '\n': contains control characters",
        "Term '\n' is empty after sanitization, skipping",
        "Term 'Caf\u00E9': contains diacritics - consider adding ASCII alias",
        "Term 'R2D2': contains numbers, contains unusual characters",
    };
    EXPECT_EQ(warnings(), expected);
}

// U+2028 and U+00A0 are removed from inside the text, while ordinary spaces, the zero-width space
// U+200B and the bell character stay, including the spaces at both ends.
TEST_F(CustomVocabularyTest, SanitiserKeepsNonWhitespaceControlsAndNeverTrims) {
    const nlohmann::json document = {{"terms", {{{"text", " A\u200Bb\u2028c\u00A0d "}}, {{"text", "x\u0007y"}}}}};
    const auto context = CustomVocabularyContext::load(writeFile(document.dump()));
    expectTerms(context, {{" A\u200Bbcd "}, {"x\u0007y"}}, "controls");
}

// The kept threshold lies between 0 and 1 however a term is built, and NaN becomes 0, so later
// comparisons against it are well defined.
TEST_F(CustomVocabularyTest, PerTermSimilarityIsClampedByEveryConstructor) {
    const struct {
        float given;
        float kept;
    } cases[] = {{1.7f, 1.0f}, {-0.2f, 0.0f}, {NAN, 0.0f}, {0.3f, 0.3f}};
    for (const auto& c : cases) {
        const CustomVocabularyTerm term("Foo", std::nullopt, std::nullopt, std::nullopt, std::nullopt, c.given);
        EXPECT_EQ(term.minSimilarity, c.kept) << c.given;
        // A round trip through JSON text must give an equal term. An unclamped NaN would break
        // this twice over: it is dumped as null, and it is not equal to itself.
        const auto decoded = nlohmann::json::parse(nlohmann::json(term).dump()).get<CustomVocabularyTerm>();
        EXPECT_EQ(decoded, term);
    }
    // Lowercasing has to reach beyond ASCII. The result is derived from the text, so it is left
    // out of the JSON and rebuilt on reading.
    EXPECT_EQ(CustomVocabularyTerm("\u00C9COLE").textLowercased, "\u00E9cole");
    EXPECT_FALSE(nlohmann::json(CustomVocabularyTerm("Foo")).contains("textLowercased"));
}

// Syntax errors and wrong types or missing keys share one base exception, which callers can catch.
// 1e300 is valid JSON but too large for a float, and it must raise instead of being clamped to 1;
// 1.5 and 3.5 must not be cut to integers.
TEST_F(CustomVocabularyTest, MalformedDocumentsRaise) {
    const std::string cases[] = {
        R"({"alpha": 0.5})",
        R"({"terms": [{"weight": 1}]})",
        R"({"terms": [{"text": 5}]})",
        R"({"terms": "Foo"})",
        R"({"terms": [{"text": "Foo", "weight": "heavy"}]})",
        R"({"terms": [{"text": "Foo", "tokenIds": [1.5]}]})",
        R"({"terms": [{"text": "Foo", "minSimilarity": 1e300}]})",
        R"({"terms": [], "minTermLength": 3.5})",
        R"({"terms": [{"text": "Foo"})",
        R"([{"text": "Foo"}])",
    };
    // Calls the JSON reader directly, so the last case reaches it although it starts with '['.
    for (const auto& c : cases)
        EXPECT_THROW(CustomVocabularyContext::load(writeFile(c)), nlohmann::json::exception) << c;
}

TEST_F(CustomVocabularyTest, LoadWithCtcTokensOverACachedSetOffline) {
    const fs::path folder = models_ / "parakeet-ctc-110m-coreml";
    testsupport::ctc::writeTinyFolder(folder);
    // Set before loading, so a file absent from the cached set would raise an error instead of
    // starting a download.
    ModelHub::setOfflineMode(true);
    // The first term carries token ids that do not match the tiny set, to show that loading
    // replaces the CTC ids and clears the others while weight and threshold survive.
    const nlohmann::json document = {
        {"terms",
         {{{"text", "Cat"}, {"tokenIds", {9, 9}}, {"ctcTokenIds", {1}}, {"weight", 3.0}, {"minSimilarity", 0.7}},
          {{"text", "\u2603"}, {"aliases", {"snowman"}}},
          {{"text", "Kubernetes"}, {"aliases", {"cube"}}}}},
        {"minCtcScore", -9.0},
    };
    const auto path = writeFile(document.dump());
    auto [vocabulary, models] = CustomVocabularyContext::loadWithCtcTokens(path.string(), CtcModelVariant::ctc110m);
    const auto& set = testsupport::ctc::tinySet();
    ASSERT_EQ(vocabulary.terms.size(), 3u) << "\u2603 maps to <unk>, which the tiny set has";
    // "Cat" finds the lowercase piece "▁cat", so case does not matter to the lookup.
    EXPECT_EQ(vocabulary.terms[0].ctcTokenIds, (std::vector<int>{set.idOf("\u2581cat")}));
    EXPECT_EQ(vocabulary.terms[0].tokenIds, std::nullopt);
    EXPECT_EQ(vocabulary.terms[0].weight, 3.0f);
    EXPECT_EQ(vocabulary.terms[0].minSimilarity, 0.7f);
    // The merges stop at four pieces, ▁kube + r + net + es, and the ids must keep that order.
    EXPECT_EQ(vocabulary.terms[2].ctcTokenIds,
              (std::vector<int>{set.idOf("\u2581kube"), set.idOf("r"), set.idOf("net"), set.idOf("es")}));
    EXPECT_EQ(vocabulary.terms[2].aliases, std::vector<std::string>{"cube"});
    EXPECT_EQ(vocabulary.minCtcScore, -9.0f);
    EXPECT_EQ(models.variant, CtcModelVariant::ctc110m);
    EXPECT_EQ(models.vocabulary.size(), set.pieces.size());
    // Proves that the whole set came from disk.
    EXPECT_TRUE(hub_.requests().empty());
}

TEST_F(CustomVocabularyTest, LoadWithCtcTokensDropsTermsWithoutTokens) {
    const fs::path folder = models_ / "parakeet-ctc-110m-coreml";
    testsupport::ctc::writeTinyFolder(folder);
    // Without "<unk>" and "▁" a text of pieces the set lacks maps to nothing.
    const auto& set = testsupport::ctc::tinySet();
    // A copy, because tinySet hands out a const reference shared by the tests.
    std::vector<std::string> pieces = set.pieces;
    // Renaming in place keeps each other piece at its index, so set.idOf still gives the right id
    // for "▁dog" below.
    pieces[static_cast<size_t>(set.idOf("<unk>"))] = "<none>";
    pieces[static_cast<size_t>(set.idOf("\u2581"))] = "<gone>";
    // Has to come after writeTinyFolder, whose tokenizer.json it replaces. The temporary stream
    // closes at the end of the statement, so the file is complete before the load.
    std::ofstream(folder / "tokenizer.json") << testsupport::ctc::tokenizerJson(pieces, set.merges);
    ModelHub::setOfflineMode(true);
    auto [vocabulary, models] = CustomVocabularyContext::loadWithCtcTokens(
        writeFile("\u2603\u2603\u2603\ndog\n").string(), CtcModelVariant::ctc110m);
    // The snowman line yields no token ids and is dropped without an exception, while "dog" is
    // kept.
    ASSERT_EQ(vocabulary.terms.size(), 1u);
    EXPECT_EQ(vocabulary.terms[0].text, "dog");
    EXPECT_EQ(vocabulary.terms[0].ctcTokenIds, (std::vector<int>{set.idOf("\u2581dog")}));
}

// This test writes no model folder and offline mode rules out fetching one, so the hub's error
// must reach the caller unchanged.
TEST_F(CustomVocabularyTest, LoadWithCtcTokensRaisesWhatTheModelsRaise) {
    ModelHub::setOfflineMode(true);
    EXPECT_THROW(CustomVocabularyContext::loadWithCtcTokens(writeFile("Foo").string(), CtcModelVariant::ctc06b),
                 DownloadError);
}

}  // namespace
