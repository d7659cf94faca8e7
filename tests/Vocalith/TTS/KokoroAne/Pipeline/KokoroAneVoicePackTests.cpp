/*
 * Holds Kokoro voice packs to one fixed shape, 510 rows of 256 floats, whether they come from a
 * binary file, from JSON text or from a vector in memory. Good packs are built from the kit's
 * values and compared with what the loader stores, and refusals that raise KokoroAneError are
 * compared by their full text. kokoroPackFailure turns such a refusal into that text, and
 * kokoroJsonPack supplies the good JSON that the JSON tests then alter. The last test checks how a
 * phoneme count picks a row and how the row splits into two halves.
 */
#include "Vocalith/TTS/KokoroAne/KokoroAneError.hpp"
#include "Vocalith/TTS/KokoroAne/Pipeline/KokoroAneVoicePack.hpp"
#include "Vocalith/TTS/KokoroAne/V3/KokoroAneV3Formats.hpp"
#include "tests/support/Caught.hpp"
#include "tests/support/ChildProcess.hpp"
#include "tests/support/kokoro/KokoroKit.hpp"
#include "tools/harness/TempFolder.hpp"

#include <filesystem>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

namespace vocalith {
namespace {

using testsupport::caught;
using harness::TempFolder;

// Gives a text even when nothing was thrown, so a caller's EXPECT_EQ on the message fails legibly.
// The case is checked with EXPECT because gtest's ASSERT macros return void and cannot stand in a
// function that returns a string.
std::string kokoroPackFailure(const std::function<void()>& body) {
    const auto error = caught<KokoroAneError>(body);
    if (!error) return "no KokoroAneError";
    EXPECT_EQ(error->errorCase(), KokoroAneError::Case::invalidVoicePack);
    return error->what();
}

TEST(KokoroAneVoicePackTests, BinaryPackLoadsAndWritesBackByteForByte) {
    const TempFolder folder;
    testsupport::writeKokoroVoicePack(folder / "af_heart.bin", testsupport::kokoroVoiceValues(3));
    const auto pack = KokoroAneVoicePack::load(folder / "af_heart.bin");
    EXPECT_EQ(pack.storage(), testsupport::kokoroVoiceValues(3));
    const std::string bytes = TempFolder::read(folder / "af_heart.bin");
    // 510 rows * 256 floats * 4 bytes = 522240. ASSERT stops here on a wrong size, before the next
    // line would print two half-megabyte strings.
    ASSERT_EQ(bytes.size(), 522240u);
    EXPECT_EQ(pack.binaryData(), bytes);
}

// The size alone decides the text: 522236 / 4 = 130559 is one float short, while 522241 leaves a
// remainder of 1 and is reported as a broken multiple. An empty file divides evenly, so it counts
// as 0 elements.
TEST(KokoroAneVoicePackTests, OtherSizesFailWithTextsFromTheirSize) {
    const struct {
        std::uintmax_t size;
        std::string text;
    } cases[] = {
        {522236, "KokoroAne voice pack is invalid: expected 130560 fp32 elements, got 130559"},
        {522241, "KokoroAne voice pack is invalid: file size 522241 is not a multiple of sizeof(Float)=4"},
        {0, "KokoroAne voice pack is invalid: expected 130560 fp32 elements, got 0"},
        // Sparse: ten gigabytes that are never read.
        {std::uintmax_t{10} << 30, "KokoroAne voice pack is invalid: expected 130560 fp32 elements, got 2684354560"},
    };
    for (const auto& c : cases) {
        const TempFolder folder;
        const auto file = folder.write("voice.bin", "");
        std::filesystem::resize_file(file, c.size);
        EXPECT_EQ(kokoroPackFailure([&] { KokoroAneVoicePack::load(file); }), c.text);
    }
}

TEST(KokoroAneVoicePackTests, MissingFoldersAndPipesFailAtOnce) {
    const TempFolder folder;
    const auto missing = caught<KokoroAneError>([&] { KokoroAneVoicePack::load(folder / "none.bin"); });
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->errorCase(), KokoroAneError::Case::voicePackMissing);
    EXPECT_EQ(std::string(missing->what()),
              "KokoroAne voice pack not found at " + (folder / "none.bin").string() + ".");
    std::filesystem::create_directories(folder / "folder.bin");
    EXPECT_THROW(KokoroAneVoicePack::load(folder / "folder.bin"), std::filesystem::filesystem_error);
    // Opening a pipe for reading blocks until a writer comes, and none ever does here, so a loader
    // that opened the path before looking at its type would hang the test.
    ASSERT_EQ(mkfifo((folder / "fifo.bin").c_str(), 0600), 0);
    EXPECT_THROW(KokoroAneVoicePack::load(folder / "fifo.bin"), std::filesystem::filesystem_error);
}

// The constructor keeps the same rule as the file loader, so a pack built in memory cannot have a
// size that slice would read past.
TEST(KokoroAneVoicePackTests, StorageMustHoldExactlyTheRows) {
    EXPECT_EQ(kokoroPackFailure([] { KokoroAneVoicePack(std::vector<float>(130561)); }),
              "KokoroAne voice pack is invalid: expected 130560 fp32 elements, got 130561");
    EXPECT_NO_THROW(KokoroAneVoicePack(std::vector<float>(130560)));
}

nlohmann::json kokoroJsonPack() {
    nlohmann::json pack = nlohmann::json::object();
    const auto values = testsupport::kokoroVoiceValues(2);
    // Members are named from 1 while the values are counted from 0: member "37" takes the values
    // from 9216 up to, not including, 9472.
    for (int k = 1; k <= 510; ++k)
        pack[std::to_string(k)] = std::vector<float>(values.begin() + (k - 1) * 256, values.begin() + k * 256);
    return pack;
}

TEST(KokoroAneVoicePackTests, JsonPackReadsRowsByPhonemeCount) {
    auto pack = kokoroJsonPack();
    // Names outside 1 to 510 are passed over whatever they hold: a row that is too short and a
    // plain string both leave the stored values unchanged.
    pack["0"] = {1, 2};
    pack["511"] = "ignored";
    EXPECT_EQ(KokoroAneVoicePack::loadJSON(pack.dump()).storage(), testsupport::kokoroVoiceValues(2));

    const struct {
        const char* name;
        std::function<void(nlohmann::json&)> change;
        std::string text;
    } cases[] = {
        {"row 37 short", [](nlohmann::json& p) { p["37"].erase(p["37"].size() - 1); },
         "JSON voice pack row 37 missing or not 256 numbers"},
        {"row 510 missing", [](nlohmann::json& p) { p.erase("510"); },
         "JSON voice pack row 510 missing or not 256 numbers"},
        {"a string in row 1", [](nlohmann::json& p) { p["1"][5] = "0.5"; },
         "JSON voice pack row 1 missing or not 256 numbers"},
        {"row 2 an object", [](nlohmann::json& p) { p["2"] = nlohmann::json::object(); },
         "JSON voice pack row 2 missing or not 256 numbers"},
        {"not an object", [](nlohmann::json& p) { p = nlohmann::json::array(); }, "JSON voice pack is not an object"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case spoils a fresh pack, so one change cannot hide behind the change of an earlier
        // case.
        auto broken = kokoroJsonPack();
        c.change(broken);
        EXPECT_EQ(kokoroPackFailure([&] { KokoroAneVoicePack::loadJSON(broken.dump()); }),
                  "KokoroAne voice pack is invalid: " + c.text);
    }
    // Text that is not JSON at all keeps the parser's own error and is not turned into
    // invalidVoicePack.
    EXPECT_THROW(KokoroAneVoicePack::loadJSON("{\"1\": ["), nlohmann::json::parse_error);
}

TEST(KokoroAneVoicePackTests, JsonRowsAreNamedByTheirPlainNumberAndARepeatedMemberKeepsItsLast) {
    auto pack = kokoroJsonPack();
    // These all read as the number 1 to a lenient parser, yet hold a string. If one were taken for
    // row 1, the load would fail, so passing shows that the name is matched as text.
    for (const char* other : {"01", "+1", " 1", "1.0", "1e0"}) pack[other] = "ignored";
    EXPECT_EQ(KokoroAneVoicePack::loadJSON(pack.dump()).storage(), testsupport::kokoroVoiceValues(2));
    const std::string text = kokoroJsonPack().dump();
    // A json object cannot hold the same member twice, so the repeat is spliced into the dumped
    // text: substr(1) drops the opening brace and the spoilt "1" comes before the good one.
    const std::string spoiltFirst = "{\"1\":\"spoilt\"," + text.substr(1);
    EXPECT_EQ(KokoroAneVoicePack::loadJSON(spoiltFirst).storage(), testsupport::kokoroVoiceValues(2));
    // Here the closing brace is cut off and the spoilt "1" added after the good one, so the bad
    // value is the last and row 1 is refused.
    const std::string spoiltLast = text.substr(0, text.size() - 1) + ",\"1\":\"spoilt\"}";
    EXPECT_EQ(kokoroPackFailure([&] { KokoroAneVoicePack::loadJSON(spoiltLast); }),
              "KokoroAne voice pack is invalid: JSON voice pack row 1 missing or not 256 numbers");
}

TEST(KokoroAneVoicePackTests, HostileJsonPacksAreRefusedByBothReadersInBoundedMemory) {
    // A good pack padded past the cap; more members than a pack has; a million open arrays, which a
    // whole document would hold at some tens of bytes each.
    std::string padded = kokoroJsonPack().dump();
    // One byte more than 8 MiB. Spaces after the closing brace are valid JSON, so only the size
    // can be the reason for refusing this text.
    padded.resize((std::size_t{8} << 20) + 1, ' ');
    std::string members = "{";
    // Runs from 0 to 4096 inclusive, which makes 4097 members, one more than allowed. Their values
    // are empty arrays, so nesting stays far from its own limit.
    for (int i = 0; i <= 4096; ++i) members += (i == 0 ? "\"x" : ",\"x") + std::to_string(i) + "\":[]";
    members += "}";
    const struct {
        const char* name;
        std::string text;
        std::string message;
    } cases[] = {
        {"over the cap", padded, "voice.json is larger than the 8 MiB cap of a JSON voice pack"},
        {"too many members", members, "voice.json has more than the 4096 entries allowed in a JSON voice pack"},
        {"nested", "{\"1\":" + std::string(1'000'000, '['),
         "voice.json nests deeper than the 4 levels allowed in a JSON voice pack"},
    };
    // Both readers must give the same message, so they share one signature and run over the same
    // cases.
    const std::function<void(std::string_view)> readers[] = {
        [](std::string_view text) { KokoroAneVoicePack::loadJSON(text); },
        [](std::string_view text) { KokoroAneV3Assets::decodeEnglishVoice(text); },
    };
    for (const auto& c : cases) {
        for (std::size_t reader = 0; reader < std::size(readers); ++reader) {
            // The answer comes back as a number: 0 for the expected refusal, 1 when no
            // KokoroAneError was thrown, 2 for a wrong case or text. The limits are 64 MiB of
            // resident growth and 60 seconds, so a reader that refuses only after building the
            // whole document fails as well.
            const auto outcome = testsupport::runInChild(
                [&] {
                    const auto error = caught<KokoroAneError>([&] { readers[reader](c.text); });
                    if (!error) return 1;
                    const bool named = error->errorCase() == KokoroAneError::Case::invalidVoicePack &&
                                       error->what() == "KokoroAne voice pack is invalid: " + c.message;
                    return named ? 0 : 2;
                },
                {.residentGrowthBytes = std::int64_t{64} << 20, .timeout = std::chrono::seconds(60)});
            EXPECT_TRUE(outcome.passed()) << c.name << ", reader " << reader << ": " << outcome.describe();
        }
    }
}

// The row is the count less one, held between 0 and 509: 2 gives row 1, 600 gives 599 and is held
// to 509, and -5 is held to 0. Counts 0 and 1 share row 0.
TEST(KokoroAneVoicePackTests, SliceTakesTheRowOfTheCountHeldToThePack) {
    const KokoroAneVoicePack pack(testsupport::kokoroVoiceValues(0));
    const struct {
        std::int64_t count;
        int row;
    } cases[] = {{0, 0}, {1, 0}, {2, 1}, {510, 509}, {600, 509}, {-5, 0}};
    for (const auto& c : cases) {
        const KokoroAneStyle style = pack.slice(c.count);
        ASSERT_EQ(style.styleS.size(), 128u);
        ASSERT_EQ(style.styleTimbre.size(), 128u);
        // Row r, column col holds r + col / 1024: timbre first, then styleS.
        EXPECT_EQ(style.styleTimbre.front(), static_cast<float>(c.row)) << c.count;
        // Exact comparison is sound: every value is a whole number of 1024ths, at most 509 * 1024
        // + 255 = 521471 of them, which a float holds without rounding.
        EXPECT_EQ(style.styleTimbre.back(), static_cast<float>(c.row) + 127.0f / 1024.0f) << c.count;
        EXPECT_EQ(style.styleS.front(), static_cast<float>(c.row) + 128.0f / 1024.0f) << c.count;
        EXPECT_EQ(style.styleS.back(), static_cast<float>(c.row) + 255.0f / 1024.0f) << c.count;
    }
}

}  // namespace
}  // namespace vocalith
