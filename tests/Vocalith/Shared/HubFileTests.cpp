/*
 * Covers reading JSON under caps on size, depth, entries and memory, plus the rule for choosing
 * between keys of one id. A read names a kind, which carries the caps, and may name tables; a
 * table's entries go one by one to its handler, and the document keeps an empty container in their
 * place. Files come in through readHubJson or readHubFile, text already in memory through
 * parseHubJson. Broken caps arrive as HubFileError, file system trouble as filesystem_error, and
 * malformed text as the JSON library's parse_error.
 */
#include "Vocalith/Shared/HubFile.hpp"
#include "tests/support/Caught.hpp"
#include "tools/harness/TempFolder.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <variant>
#include <vector>

namespace vocalith {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testsupport::caught;
using Case = HubFileError::Case;

// A kind small enough that its caps are met by a few bytes.
constexpr HubFileKind tiny{"test file", 64, 3, 4};

std::string repeated(std::string_view piece, std::size_t times) {
    std::string text;
    for (std::size_t i = 0; i < times; ++i) text += piece;
    return text;
}

// Each row pairs a file with the refusal it must meet. A refusal by a cap has to name the path and
// the cap, so the message alone tells which limit was hit.
TEST(HubFile, RefusesHostileFilesWithTheCaseNamingFileAndCap) {
    const harness::TempFolder folder("hub-file");
    // With the brackets these are exactly 64 and 65 bytes, one on each side of the size cap of
    // tiny. The cap is inclusive, so the first one is accepted below.
    folder.write("at-cap.json", "[" + std::string(62, ' ') + "]");
    folder.write("over-cap.json", "[" + std::string(63, ' ') + "]");
    // Opening a pipe for reading normally blocks until a writer comes, so a reader that opened
    // before checking the file type would hang the test.
    ASSERT_EQ(mkfifo((folder / "pipe.json").c_str(), 0600), 0);
    fs::create_directory(folder / "folder.json");
    // A terabyte that takes no room on disk, reached through a link.
    {
        const int handle = ::open((folder / "huge.bin").c_str(), O_WRONLY | O_CREAT, 0600);
        ASSERT_GE(handle, 0);
        ASSERT_EQ(::ftruncate(handle, off_t{1} << 40), 0);
        ::close(handle);
    }
    // The size has to come from the link's target, since a link's own size is only the length of a
    // short path.
    fs::create_symlink(folder / "huge.bin", folder / "link.json");
    // An endless source that reports size 0, so a size check alone would let it through.
    fs::create_symlink("/dev/zero", folder / "zero.json");
    // This many levels could exhaust the stack of a recursive parser, so the refusal has to come
    // while parsing.
    folder.write("deep.json", repeated("[", 100'000) + repeated("]", 100'000));
    folder.write("deep-objects.json", repeated("{\"a\":", 100'000) + "1" + repeated("}", 100'000));
    folder.write("entries.json", R"({"vocab": {"a": 1, "b": 2, "c": 3, "d": 4}})");
    // Twenty thousand empty arrays kept whole: 56 bytes each in the document against 3 in the file.
    folder.write("costly.json", "[" + repeated("[],", 20'000) + "[]]");

    struct Row {
        const char* name;
        const HubFileKind* kind;
        std::variant<Case, std::errc> expected;  // the cap's refusal, or what the file system says
        std::string_view cap;                    // in the message
    };
    const Row rows[] = {
        {"over-cap.json", &tiny, Case::tooLarge, "64 bytes cap of a test file"},
        {"link.json", &HubFileKinds::vocabulary, Case::tooLarge, "16 MiB cap of a vocabulary or tokenizer"},
        {"deep.json", &HubFileKinds::vocabulary, Case::tooDeep, "32 levels allowed in a vocabulary or tokenizer"},
        {"deep-objects.json", &HubFileKinds::metadata, Case::tooDeep, "32 levels allowed in a model metadata file"},
        {"costly.json", &HubFileKinds::vocabulary, Case::tooCostly, "to hold"},
        // Never opened, so never waited on.
        {"pipe.json", &tiny, std::errc::not_supported, ""},
        {"zero.json", &HubFileKinds::languageModel, std::errc::not_supported, ""},
        {"folder.json", &tiny, std::errc::is_a_directory, ""},
        {"missing.json", &tiny, std::errc::no_such_file_or_directory, ""},
    };
    for (const Row& row : rows) {
        const fs::path path = folder / row.name;
        for (const bool whole : {false, true}) {
            // The whole-file read refuses the same files, but for what only the parse finds.
            const auto read = [&] { whole ? (void)readHubFile(path, *row.kind) : (void)readHubJson(path, *row.kind); };
            if (const Case* expected = std::get_if<Case>(&row.expected)) {
                if (whole && *expected != Case::tooLarge) continue;
                const auto error = caught<HubFileError>(read);
                ASSERT_TRUE(error.has_value()) << row.name;
                EXPECT_EQ(error->errorCase(), *expected) << row.name << ": " << error->what();
                EXPECT_NE(std::string(error->what()).find(path.string()), std::string::npos) << error->what();
                EXPECT_NE(std::string(error->what()).find(row.cap), std::string::npos) << error->what();
            } else {
                const auto error = caught<fs::filesystem_error>(read);
                ASSERT_TRUE(error.has_value()) << row.name;
                // Error codes are equal only if their categories match too, so the exception must
                // carry the generic category and not just the right number.
                EXPECT_EQ(error->code(), std::make_error_code(std::get<std::errc>(row.expected))) << row.name;
            }
        }
    }
    EXPECT_EQ(readHubJson(folder / "at-cap.json", tiny), json::array());

    // The handler drops what it gets, yet the entries still count, and the fourth one breaks the
    // cap of 3.
    const HubJsonTable vocab{{"vocab"}, true, [](std::string, json) {}};
    const auto entries = caught<HubFileError>([&] { readHubJson(folder / "entries.json", tiny, {&vocab, 1}); });
    ASSERT_TRUE(entries.has_value());
    EXPECT_EQ(entries->errorCase(), Case::tooManyEntries);
    EXPECT_NE(std::string(entries->what()).find("the 3 entries allowed in a test file"), std::string::npos);
}

// Tries each kind at its cap and one level above, with arrays and objects, from a file and from
// text. At five levels the object text for tiny is 5 × 5 + 1 + 5 = 31 bytes, under its size cap of
// 64, so depth is what refuses it.
TEST(HubFile, NestingIsAcceptedToTheDepthCapAndRefusedOneLevelBeyond) {
    const harness::TempFolder folder("hub-file");
    for (const HubFileKind* kind : {&tiny, &HubFileKinds::characterIndex, &HubFileKinds::metadata}) {
        for (const std::size_t depth : {kind->maxDepth, kind->maxDepth + 1}) {
            const std::string arrays = repeated("[", depth) + repeated("]", depth);
            const std::string objects = repeated("{\"a\":", depth) + "1" + repeated("}", depth);
            for (const std::string& text : {arrays, objects}) {
                SCOPED_TRACE(text);
                const fs::path path = folder.write("nested.json", text);
                const auto fromFile = caught<HubFileError>([&] { readHubJson(path, *kind); });
                const auto fromText = caught<HubFileError>([&] { parseHubJson(text, "nested.json", *kind); });
                if (depth <= kind->maxDepth) {
                    // The streamed message is evaluated only on failure, so what() is not reached
                    // through an empty optional.
                    EXPECT_FALSE(fromFile.has_value()) << fromFile->what();
                    EXPECT_FALSE(fromText.has_value()) << fromText->what();
                    continue;
                }
                ASSERT_TRUE(fromFile.has_value() && fromText.has_value());
                EXPECT_EQ(fromFile->errorCase(), Case::tooDeep);
                EXPECT_EQ(fromText->errorCase(), Case::tooDeep);
            }
        }
    }
}

// Text within the caps that is not one complete JSON value fails with the parser's own exception,
// not with HubFileError. The bytes ed a0 80 would encode a surrogate, which UTF-8 forbids.
TEST(HubFile, TextThatIsNotJsonIsAParseError) {
    const harness::TempFolder folder("hub-file");
    const std::pair<const char*, std::string> rows[] = {
        {"truncated", R"({"a": [1, 2)"},
        {"invalid UTF-8", "[\"\xff\xfe\"]"},
        {"a lone surrogate's bytes", "[\"\xed\xa0\x80\"]"},
        {"trailing text", "[] []"},
        {"empty", ""},
    };
    for (const auto& [name, text] : rows) {
        const fs::path path = folder.write("file.json", text);
        EXPECT_THROW(readHubJson(path, HubFileKinds::vocabulary), json::parse_error) << name;
    }
}

// Tables are matched by their full path, so the vocab under other stays in the document. Repeated
// keys are not merged: b arrives with 1 and again with 2, and the receiver must decide which
// counts.
TEST(HubFile, TablesAreHandedOverInFileOrderAndLeftEmptyInTheDocument) {
    const harness::TempFolder folder("hub-file");
    const fs::path path = folder.write("tokenizer.json", R"({
        "version": "1.0",
        "model": {"type": "BPE", "vocab": {"b": 1, "a": 0, "b": 2, "n": {"x": [1]}}, "merges": ["a b", ["c", "d"]]},
        "added_tokens": [{"id": 5, "content": "<unk>"}],
        "other": {"vocab": {"kept": true}}
    })");
    std::vector<std::pair<std::string, json>> vocab;
    std::vector<json> merges;
    std::vector<json> added;
    const HubJsonTable tables[] = {
        {{"model", "vocab"}, true, [&](std::string key, json value) { vocab.emplace_back(key, std::move(value)); }},
        {{"model", "merges"},
         false,
         [&](std::string key, json value) {
             EXPECT_EQ(key, "");
             merges.push_back(std::move(value));
         }},
        {{"added_tokens"}, false, [&](std::string, json value) { added.push_back(std::move(value)); }},
        // The wrong container type at a path is kept as any other value.
        {{"version"}, true, [&](std::string, json) { ADD_FAILURE() << "a string is no table"; }},
    };
    const json document = readHubJson(path, HubFileKinds::vocabulary, tables);
    const std::vector<std::pair<std::string, json>> expectedVocab = {
        {"b", 1}, {"a", 0}, {"b", 2}, {"n", json{{"x", {1}}}}};
    EXPECT_EQ(vocab, expectedVocab);
    EXPECT_EQ(merges, (std::vector<json>{"a b", json{"c", "d"}}));
    EXPECT_EQ(added, (std::vector<json>{json{{"id", 5}, {"content", "<unk>"}}}));
    // Emptied tables keep their container type: an object for vocab, arrays for merges and
    // added_tokens.
    EXPECT_EQ(document, json::parse(R"({"version": "1.0", "model": {"type": "BPE", "vocab": {}, "merges": []},
                                        "added_tokens": [], "other": {"vocab": {"kept": true}}})"));

    // The top level as a table; an array there is kept when an object is asked for.
    const fs::path flat = folder.write("vocab.json", R"({"0": "a", "1": "b"})");
    std::vector<std::string> keys;
    const HubJsonTable top{{}, true, [&](std::string key, json) { keys.push_back(std::move(key)); }};
    EXPECT_EQ(readHubJson(flat, HubFileKinds::vocabulary, {&top, 1}), json::object());
    EXPECT_EQ(keys, (std::vector<std::string>{"0", "1"}));
    const fs::path list = folder.write("list.json", R"(["a", "b"])");
    // Cleared so that the last check sees only calls made for the list, of which there must be
    // none.
    keys.clear();
    EXPECT_EQ(readHubJson(list, HubFileKinds::vocabulary, {&top, 1}), json({"a", "b"}));
    EXPECT_TRUE(keys.empty());
}

// The same file passes as a table and fails as a document: entries handed over stop counting
// towards the cost, while entries kept add up until the cap is broken.
TEST(HubFile, EntriesCostOnlyWhileHandedOver) {
    // Thirty thousand entries of 20 bytes would cost far beyond 4 times the file if kept whole.
    const harness::TempFolder folder("hub-file");
    std::string text = "[";
    for (int i = 0; i < 30'000; ++i) text += (i ? ",[\"" : "[\"") + std::to_string(i) + "\"]";
    const fs::path path = folder.write("list.json", text + "]");
    std::size_t count = 0;
    // Each entry is an array holding one string, so size() adds 1 and the total equals the number
    // of entries.
    const HubJsonTable table{{}, false, [&](std::string, json value) { count += value.size(); }};
    EXPECT_EQ(readHubJson(path, HubFileKinds::vocabulary, {&table, 1}), json::array());
    EXPECT_EQ(count, 30'000u);
    EXPECT_EQ(caught<HubFileError>([&] { readHubJson(path, HubFileKinds::vocabulary); })->errorCase(), Case::tooCostly);
}

TEST(HubFile, TextAlreadyReadIsHeldToTheCapsOfItsKind) {
    // As read from a file: the same document, tables and refusals, the text named as the file.
    const std::string list = R"({"vocab": {"a": 1, "b": 2}, "rest": [true]})";
    std::vector<std::string> keys;
    const HubJsonTable vocab{{"vocab"}, true, [&](std::string key, json) { keys.push_back(std::move(key)); }};
    EXPECT_EQ(parseHubJson(list, "memory.json", tiny, {&vocab, 1}), json::parse(R"({"vocab": {}, "rest": [true]})"));
    EXPECT_EQ(keys, (std::vector<std::string>{"a", "b"}));

    // Three of the refusals met by files: 65 bytes against a cap of 64, 100,000 levels against 32,
    // and 20,001 small arrays whose document costs more than the text allows.
    const struct {
        std::string text;
        const HubFileKind* kind;
        Case expected;
        std::string_view cap;
    } rows[] = {
        {"[" + std::string(63, ' ') + "]", &tiny, Case::tooLarge, "64 bytes cap of a test file"},
        {repeated("[", 100'000) + repeated("]", 100'000), &HubFileKinds::metadata, Case::tooDeep,
         "32 levels allowed in a model metadata file"},
        {"[" + repeated("[],", 20'000) + "[]]", &HubFileKinds::vocabulary, Case::tooCostly, "to hold"},
    };
    for (const auto& row : rows) {
        const auto error = caught<HubFileError>([&] { parseHubJson(row.text, "memory.json", *row.kind); });
        ASSERT_TRUE(error.has_value()) << row.cap;
        EXPECT_EQ(error->errorCase(), row.expected) << error->what();
        EXPECT_TRUE(std::string(error->what()).starts_with("memory.json ")) << error->what();
        EXPECT_NE(std::string(error->what()).find(row.cap), std::string::npos) << error->what();
    }
    // At 43 bytes and two levels this fits the size and depth caps of tiny, so the fourth entry is
    // what gets refused.
    const std::string many = R"({"vocab": {"a": 1, "b": 2, "c": 3, "d": 4}})";
    EXPECT_EQ(caught<HubFileError>([&] {
                  parseHubJson(many, "memory.json", tiny, {&vocab, 1});
              })->errorCase(),
              Case::tooManyEntries);
    EXPECT_THROW(parseHubJson(R"({"a": [1, 2)", "memory.json", HubFileKinds::metadata), json::parse_error);
}

// Byte order puts +7 before 07 before 7. With laterKeyWins the key that sorts last stays,
// otherwise the one that sorts first, wherever it stands in the file. For 07, 7, 07 with
// laterKeyWins the first is taken, 7 replaces it and the second 07 is turned away. Between equal
// keys the later entry wins in both modes.
TEST(HubFile, OfTwoKeysOfOneIdTheWholeDocumentsKeyOrderDecides) {
    struct Row {
        bool laterKeyWins;
        std::vector<const char*> keys;  // in file order, all of id 7
        std::size_t kept;               // index of the key that stays
    };
    const Row rows[] = {
        {true, {"7", "07", "+7"}, 0},  {true, {"+7", "07", "7"}, 2},  {true, {"07", "7", "07"}, 1},
        {false, {"7", "07", "+7"}, 2}, {false, {"07", "7", "+7"}, 2}, {true, {"7", "7"}, 1},
        {false, {"07", "07"}, 1},
    };
    for (const Row& row : rows) {
        // One order per row, since it has to remember the key kept for an id from one call to the
        // next.
        IdKeyOrder order(row.laterKeyWins);
        std::optional<std::size_t> kept;
        // The third argument tells whether an entry for the id is already held, so the first key
        // of a row has nothing to beat.
        for (std::size_t i = 0; i < row.keys.size(); ++i)
            if (order.replaces(7, row.keys[i], kept.has_value())) kept = i;
        EXPECT_EQ(kept, row.kept) << row.keys.front() << " " << row.laterKeyWins;
    }
}

}  // namespace
}  // namespace vocalith
