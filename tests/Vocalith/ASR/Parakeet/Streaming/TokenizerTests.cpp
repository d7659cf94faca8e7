/*
 * Checks how a vocabulary file becomes a tokenizer and how token ids become text. Keys of the JSON
 * object are parsed to ids, pieces are joined and their word markers turned into spaces, and the
 * ends are trimmed. The file tests write a real vocab.json into a temporary folder and load it
 * from there. Bad input is sorted by the exception it raises: the JSON parser's own, the file
 * system's, or an ASRError with a set message.
 */
#include "Vocalith/ASR/Parakeet/ASRError.hpp"
#include "Vocalith/ASR/Parakeet/Streaming/Tokenizer.hpp"
#include "tests/support/Caught.hpp"
#include "tools/harness/TempFolder.hpp"

#include <functional>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace vocalith {
namespace {

using testsupport::caught;
using harness::TempFolder;

// A key counts if the whole of it is one optional sign and ASCII digits, within the range of
// int64. Leading zeros are allowed, so "007" and "7" mean the same id, and both ends of the range
// are accepted.
TEST(TokenizerTest, KeysBecomeIdsOnlyWhenTheyAreDecimalIntegers) {
    struct Case {
        std::string key;
        std::optional<int64_t> id;
    };
    const std::vector<Case> cases = {
        {"0", 0},
        {"17", 17},
        {"+12", 12},
        {"-3", -3},
        {"007", 7},
        {"9223372036854775807", INT64_MAX},
        {"-9223372036854775808", INT64_MIN},
        {"99999999999999999999", std::nullopt},  // twenty nines: beyond int64
        {"12a", std::nullopt},
        {" 12", std::nullopt},
        {"12 ", std::nullopt},
        {"", std::nullopt},
        {"+", std::nullopt},
        {"+-3", std::nullopt},
        {"--3", std::nullopt},
        {"1.0", std::nullopt},
        {"0x1F", std::nullopt},
        {"\u0661", std::nullopt},  // an Arabic-Indic digit is not a decimal digit here
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("key \"" + c.key + "\"");
        EXPECT_EQ(Tokenizer::parseId(c.key), c.id);
    }
}

class TokenizerFileTest : public ::testing::Test {
protected:
    // Goes through a file on purpose, so a test covers reading and parsing as well as decoding.
    Tokenizer load(const nlohmann::json& vocab) { return Tokenizer(folder_.write("vocab.json", vocab.dump())); }
    TempFolder folder_;
};

// Ids 5, 6 and 7 join to a marker, "hello", a marker and "world"; the markers become spaces and
// the leading one is trimmed, which gives "hello world". Ids without a piece, such as 99 and 1026,
// add nothing and raise no error.
TEST_F(TokenizerFileTest, DecodingJoinsPiecesTurnsMarkersIntoSpacesAndTrimsOnlySpaces) {
    const Tokenizer tokenizer = load({{"5", "\u2581hel"},
                                      {"6", "lo"},
                                      {"7", "\u2581world"},
                                      {"8", "\u2581"},
                                      {"9", "line\n"},
                                      {"10", "\t\u00A0tab"},
                                      {"11", "\u2581\u2581two"},
                                      {"12", "\u3000"},
                                      {"+13", "plus"},
                                      {"word", "never"}});
    struct Case {
        std::vector<int64_t> ids;
        std::string text;
    };
    const std::vector<Case> cases = {
        {{5, 6, 7}, "hello world"},
        {{6}, "lo"},
        {{7, 99}, "world"},
        {{}, ""},
        {{1026}, ""},
        {{8}, ""},
        {{8, 6, 8}, "lo"},
        {{5, 9}, "helline\n"},      // a line break is no space: it stays
        {{10, 6}, "tablo"},         // tab and no-break space are trimmed
        {{6, 11, 6}, "lo  twolo"},  // inner runs stay
        {{12, 6, 12}, "lo"},        // the ideographic space is a space separator
        {{13}, "plus"},
        {{6, 7, 6}, "lo worldlo"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.ids));
        EXPECT_EQ(tokenizer.decode(c.ids), c.text);
    }
    EXPECT_EQ(tokenizer.piece(5), "\u2581hel");
    // Lookups of a single token keep the marker; turning it into a space belongs to decoding.
    EXPECT_EQ(tokenizer.rawToken(7), "\u2581world");
    EXPECT_EQ(tokenizer.piece(99), std::nullopt);
    // The id map leaves out "word", which is no integer, while the map by key keeps all ten
    // entries.
    EXPECT_EQ(tokenizer.vocabulary().size(), 9u);
    EXPECT_EQ(tokenizer.vocab().size(), 10u);
    EXPECT_EQ(tokenizer.vocab().at("word"), "never");
}

// All three keys parse to 7, so the entry visited last must replace the others.
TEST_F(TokenizerFileTest, TwoSpellingsOfOneIdLeaveOnePiece) {
    const Tokenizer tokenizer = load({{"7", "seven"}, {"07", "oh-seven"}, {"+7", "plus-seven"}});
    EXPECT_EQ(tokenizer.vocabulary().size(), 1u);
    // Key order decides: "7" sorts after "+7" and "07".
    EXPECT_EQ(tokenizer.piece(7), "seven");
}

// Text that is not JSON, the empty file included, lets the parser's exception through, while valid
// JSON of the wrong shape becomes an ASRError. One value that is not a string is enough to refuse
// the whole file, even after a good entry.
TEST_F(TokenizerFileTest, FilesOutsideTheFormatAreRefused) {
    struct Case {
        std::string bytes;
        std::string error;  // "parse", "file" or the ASRError message
    };
    const std::vector<Case> cases = {
        {"[\"a\", \"b\"]", "ASR processing failed: Invalid vocabulary format: vocab.json is not an object"},
        {"\"text\"", "ASR processing failed: Invalid vocabulary format: vocab.json is not an object"},
        {"{\"1\": 2}",
         "ASR processing failed: Invalid vocabulary format: vocab.json maps a key to a value that is not a string"},
        {"{\"1\": \"a\", \"2\": null}",
         "ASR processing failed: Invalid vocabulary format: vocab.json maps a key to a value that is not a string"},
        {"{\"1\": \"a\"", "parse"},
        {"", "parse"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        const auto path = folder_.write("vocab.json", c.bytes);
        if (c.error == "parse") {
            EXPECT_THROW(Tokenizer{path}, nlohmann::json::parse_error);
        } else {
            // The braces matter: with round brackets this statement would declare a variable named
            // path instead of building a tokenizer from it.
            const auto error = caught<ASRError>([&] { Tokenizer{path}; });
            ASSERT_TRUE(error);
            EXPECT_EQ(error->what(), c.error);
        }
    }
    EXPECT_THROW(Tokenizer{folder_ / "absent.json"}, std::filesystem::filesystem_error);
    // A folder in the place of the file must fail like a missing file, not like an empty one.
    std::filesystem::create_directories(folder_ / "folder.json");
    EXPECT_THROW(Tokenizer{folder_ / "folder.json"}, std::filesystem::filesystem_error);
}

TEST_F(TokenizerFileTest, FilesBeyondTheHubReadersCapsNameFileAndCap) {
    struct Case {
        std::string name;
        std::function<void(const std::filesystem::path&)> make;
        std::string cap;
    };
    const std::vector<Case> cases = {
        {"a byte over 16 MiB",
         [](const std::filesystem::path& path) { std::filesystem::resize_file(path, (std::uintmax_t{16} << 20) + 1); },
         "is larger than the 16 MiB cap of a vocabulary or tokenizer"},
        {"nested 100,000 deep",
         [&](const std::filesystem::path& path) {
             // The brackets are balanced, so this is valid JSON and its depth is the reason for
             // the refusal.
             folder_.write(path.filename(), "{\"1\": " + std::string(100'000, '[') + std::string(100'000, ']') + "}");
         },
         "nests deeper than the 32 levels allowed in a vocabulary or tokenizer"},
    };
    for (const auto& c : cases) {
        // Each row starts from a small valid file, because resize_file needs one that exists.
        // Growing it to 16,777,217 bytes fills it with zeros, which are not JSON, so the expected
        // message also shows that the size is checked before the parse.
        const auto path = folder_.write("vocab.json", "{}");
        c.make(path);
        const auto error = caught<ASRError>([&] { Tokenizer{path}; });
        ASSERT_TRUE(error) << c.name;
        EXPECT_EQ(error->errorCase(), ASRError::Case::processingFailed) << c.name;
        EXPECT_NE(std::string(error->what()).find(path.string() + " " + c.cap), std::string::npos) << error->what();
    }
}

}  // namespace
}  // namespace vocalith
