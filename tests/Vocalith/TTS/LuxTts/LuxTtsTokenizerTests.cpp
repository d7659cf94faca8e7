/*
 * Checks how LuxTtsTokenizer reads its token file and turns phonemes into ids. The constructor
 * parses the whole file and throws TokenizerFailed with a precise detail, so a tokenizer that
 * exists has a complete vocabulary and a pad token. Lookups on such an object skip unknown
 * phonemes and log them instead of throwing. Files that could block or flood the reader are opened
 * in a child process, under limits on time and memory.
 */
#include "Vocalith/Shared/HubFile.hpp"
#include "Vocalith/TTS/LuxTts/LuxTtsError.hpp"
#include "Vocalith/TTS/LuxTts/LuxTtsTokenizer.hpp"
#include "tests/support/Caught.hpp"
#include "tests/support/ChildProcess.hpp"
#include "tests/support/HostileFiles.hpp"
#include "tests/support/LogCapture.hpp"
#include "tools/harness/TempFolder.hpp"

#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using testsupport::caught;
using vocalith::LuxTtsError;
using vocalith::LuxTtsTokenizer;

// When `failure` is set the constructor must throw that detail, and `size` and `pad` are not
// looked at.
struct LuxTokenFileCase {
    const char* name;
    std::string text;
    std::optional<std::string> failure;  // the tokenizer's detail, or none for success
    // Counts tokens with the pad included, so "_" and "a" make 2.
    std::size_t size = 0;
    std::int64_t pad = 0;
};

TEST(LuxTtsTokenizerTests, TokenFilesParseOrFailWithTheirLine) {
    // A line is a token, one tab and a signed 64-bit id with nothing after it; blank lines are
    // skipped. Ids may repeat but tokens may not, and canonically equal spellings count as the
    // same token: "é" as one scalar clashes with "e" plus a combining acute. A CRLF does not end a
    // line, so such a file is reported whole as one malformed line.
    const std::vector<LuxTokenFileCase> cases{
        {"two lines around a blank one", "_\t0\n\na\t5\n", std::nullopt, 2, 0},
        {"leading and trailing line feeds", "\n\nb\t3\n_\t7\n\n", std::nullopt, 2, 7},
        {"negative id and a long token", "_\t-4\nabc\t9\n", std::nullopt, 2, -4},
        {"signed ids at the 64-bit ends", "_\t+9223372036854775807\nz\t-9223372036854775808", std::nullopt, 2,
         9223372036854775807},
        {"two tokens sharing an id", "_\t1\nq\t1\n", std::nullopt, 2, 1},
        {"a space for the tab", "_\t0\na 5\n", "malformed tokens.txt line: a 5"},
        {"nothing after the tab", "_\t0\na\t\n", "malformed tokens.txt line: a\t"},
        {"an id that is no number", "_\t0\na\tfive\n", "malformed tokens.txt line: a\tfive"},
        {"a second tab after the id", "_\t0\na\t5\t6\n", "malformed tokens.txt line: a\t5\t6"},
        {"a space after the id", "_\t0 \n", "malformed tokens.txt line: _\t0 "},
        {"an id past 64 bits", "_\t9223372036854775808\n", "malformed tokens.txt line: _\t9223372036854775808"},
        {"CRLF lines are one line", "_\t0\r\na\t1\r\n", "malformed tokens.txt line: _\t0\r\na\t1\r\n"},
        {"a repeated token with another id", "_\t0\na\t1\na\t2\n", "duplicate token: a"},
        {"a repeated token with the same id", "_\t0\na\t1\na\t1\n", "duplicate token: a"},
        {"a repeated token in another normal form", "_\t0\n\xC3\xA9\t1\ne\xCC\x81\t2\n", "duplicate token: e\xCC\x81"},
        {"no pad", "a\t1\n", "tokens.txt has no pad token '_'"},
        {"an empty file", "", "tokens.txt has no pad token '_'"},
    };
    const harness::TempFolder folder("lux-tokens");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case writes to a file named after itself, so no case reads the text of another.
        const fs::path file = folder.write(std::string(c.name) + ".txt", c.text);
        if (c.failure) {
            const auto error = caught<LuxTtsError>([&] { LuxTtsTokenizer tokenizer(file); });
            ASSERT_TRUE(error);
            ASSERT_TRUE(error->as<LuxTtsError::TokenizerFailed>());
            EXPECT_EQ(error->as<LuxTtsError::TokenizerFailed>()->detail, *c.failure);
            // A failed construction leaves no tokenizer to query, so the checks below are for the
            // successful rows.
            continue;
        }
        const LuxTtsTokenizer tokenizer(file);
        EXPECT_EQ(tokenizer.vocabSize(), c.size);
        EXPECT_EQ(tokenizer.padId(), c.pad);
    }
}

TEST(LuxTtsTokenizerTests, UnreadableFilesFailAtOnce) {
    const harness::TempFolder folder("lux-tokens-bad");
    // The byte E9 opens a three-byte UTF-8 sequence, and the tab after it cannot continue one, so
    // the file is not valid UTF-8.
    folder.write("latin1/tokens.txt", "_\t0\n\xE9\t1\n");
    // Makes tokens.txt itself a directory: the path exists but cannot be read as a file.
    fs::create_directories(folder / "folder/tokens.txt");
    for (const char* name : {"missing", "latin1", "folder"}) {
        SCOPED_TRACE(name);
        const fs::path file = folder / name / "tokens.txt";
        const auto error = caught<LuxTtsError>([&] { LuxTtsTokenizer tokenizer(file); });
        ASSERT_TRUE(error);
        ASSERT_TRUE(error->as<LuxTtsError::TokenizerFailed>());
        // Only the prefix with the full path is compared, because the reason after it differs
        // between the three causes.
        EXPECT_TRUE(
            error->as<LuxTtsError::TokenizerFailed>()->detail.starts_with("cannot read " + file.string() + ": "))
            << error->what();
    }
    // In a child: a reader that waited on the FIFO or read /dev/zero would hang or exhaust memory.
    for (const auto& file :
         testsupport::hostileFiles(folder / "hostile", "tokens.txt", vocalith::HubFileKinds::vocabulary.maxBytes)) {
        const std::string cannotRead = "cannot read " + file.path.string() + ": ";
        // The child returns 0 for the expected error, 1 for a missing or different one, and 2 when
        // a file above the size cap fails for another reason than its size. It may grow by 64 MiB
        // and run for 60 seconds.
        const auto outcome = testsupport::runInChild(
            [&] {
                const auto error = caught<LuxTtsError>([&] { LuxTtsTokenizer tokenizer(file.path); });
                const auto* failure = error ? error->as<LuxTtsError::TokenizerFailed>() : nullptr;
                if (!failure || !failure->detail.starts_with(cannotRead)) return 1;
                // The conditional applies to the whole `||` expression: files within the cap pass
                // with any reason, larger ones must say "File too large".
                return !file.aboveCap || failure->detail == cannotRead + "File too large" ? 0 : 2;
            },
            {.residentGrowthBytes = std::int64_t{64} << 20, .timeout = std::chrono::seconds(60)});
        EXPECT_TRUE(outcome.passed()) << file.what << ": " << outcome.describe();
    }
}

TEST(LuxTtsTokenizerTests, PhonemesLookUpScalarsAndWarnOnceSorted) {
    const harness::TempFolder folder("lux-tokens-ids");
    // "ˈ" 1, "a" 2, "ɪ" 3, "t" 4, "e" 5, the combining acute 6, "é" 7, "Å" (precomposed) 8.
    const LuxTtsTokenizer tokenizer(folder.write(
        "tokens.txt", "_\t0\n\xCB\x88\t1\na\t2\n\xC9\xAA\t3\nt\t4\ne\t5\n\xCC\x81\t6\n\xC3\xA9\t7\n\xC3\x85\t8\n"));
    testsupport::LogCapture log;
    // The literal is split because "a" is a hex digit and would otherwise be absorbed into the
    // \x88 escape. The pad token "_" is looked up like any other and gives 0.
    EXPECT_EQ(tokenizer.tokenIds("t\xCB\x88"
                                 "a\xC9\xAAt_"),
              (std::vector<std::int64_t>{4, 1, 2, 3, 4, 0}));
    // A base letter and a combining mark are two lookups; the Ångström sign finds the letter's key.
    EXPECT_EQ(tokenizer.tokenIds("e\xCC\x81\xE2\x84\xAB"), (std::vector<std::int64_t>{5, 6, 8}));
    // Everything so far was in the vocabulary, so nothing may have been logged yet.
    EXPECT_TRUE(log.lines("LuxTtsTokenizer", platform::LogType::error).empty());
    // Unknown phonemes are dropped without a placeholder, so the result can be shorter than the
    // input: five characters give one id.
    EXPECT_EQ(tokenizer.tokenIds("zaqzq"), (std::vector<std::int64_t>{2}));
    EXPECT_TRUE(tokenizer.tokenIds("").empty());
    // Both z and q occur twice and z comes first, yet the single line names each once in sorted
    // order. The empty input adds no line.
    EXPECT_EQ(log.lines("LuxTtsTokenizer", platform::LogType::error),
              std::vector<std::string>{"Skipped OOV phoneme tokens: q z"});
    // Here each string is one whole token. "e" plus the acute therefore finds "é", id 7, where the
    // scalar lookup above gave 5 and 6, and "zz" is skipped as unknown.
    EXPECT_EQ(tokenizer.tokenIds(std::vector<std::string>{"a", "zz", "e\xCC\x81"}), (std::vector<std::int64_t>{2, 7}));
    EXPECT_EQ(log.lines("LuxTtsTokenizer", platform::LogType::error).size(), 1u);
}

}  // namespace
