/*
 * Exercises the reading of safetensors files, and of the Chatterbox tables and voice built on
 * them, with small files written to a temporary folder. Refusals come in stages: opening a file
 * checks its size and header, reading a tensor checks its bytes, type and shape, and validate
 * compares loaded tables and a voice with fixed sizes. A case aimed at a later stage therefore has
 * to pass the earlier ones. Malformed assets are compared by their exact message, so rewording one
 * breaks these tests, while unusable paths and unparsable JSON surface as the exceptions of the
 * standard library and of nlohmann.
 */
#include "Vocalith/TTS/Chatterbox/Assets/ChatterboxTables.hpp"
#include "Vocalith/TTS/Chatterbox/Assets/SafetensorsFile.hpp"
#include "Vocalith/TTS/Chatterbox/ChatterboxError.hpp"
#include "tests/Vocalith/TTS/Chatterbox/ChatterboxTestLog.hpp"
#include "tests/support/Caught.hpp"
#include "tools/harness/TempFolder.hpp"
#include "tools/programkit/token_tts/TokenTtsFiles.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <unistd.h>

using namespace vocalith;

namespace {

// The length prefix is taken from the header itself, so it agrees with the text. Cases that need a
// wrong prefix call safetensorsRaw directly.
std::vector<std::uint8_t> tablesRaw(const std::string& header, const std::vector<std::uint8_t>& data = {}) {
    return programkit::pocket::safetensorsRaw(header.size(), header, data);
}

// Opening the file already checks its header, so a broken one throws from this call, which is what
// the refusal cases catch.
SafetensorsFile tablesFile(const harness::TempFolder& folder, const std::vector<std::uint8_t>& bytes) {
    const auto path = folder / "t.safetensors";
    // A new file under the name, as downloads replace one: a SafetensorsFile still open reads the file it opened.
    std::filesystem::remove(path);
    programkit::pocket::writeBytes(path, bytes);
    return SafetensorsFile(path, ChatterboxTables::maxFileBytes);
}

}  // namespace

TEST(ChatterboxSafetensors, RefusesBrokenHeadersNamingOnlyTheFile) {
    harness::TempFolder folder("chatterbox-st");
    using programkit::pocket::safetensorsRaw;
    // With 12 bytes of data, the offsets 10 and 4 both lie inside and only their order is wrong,
    // while 8 to 16 starts inside and ends 4 bytes past the end.
    const std::vector<std::uint8_t> twelveBytes(12, 0);
    // Twenty thousand empty lists would take far more to hold than a few times their 60 KB of text.
    std::string costly = R"({"__metadata__":[)";
    for (int i = 0; i < 20'000; ++i) costly += "[],";
    // The last list has no comma after it, so the text is valid JSON. It sits under
    // "__metadata__", whose content is otherwise not checked, which leaves the cost of holding it
    // as the reason to refuse it.
    costly += "[]]}";
    // As long as the header cannot be used as a whole, the message names just the file; once it is
    // a readable object, the message adds the entry at fault. An offset written 4.0 is refused
    // although its value is whole, because JSON parsing makes it a floating-point number.
    const struct {
        const char* name;
        std::vector<std::uint8_t> bytes;
        const char* message;
    } cases[] = {
        {"seven bytes", std::vector<std::uint8_t>(7, 0), "t.safetensors: truncated header"},
        {"N = 1 in 8 bytes", safetensorsRaw(1, ""), "t.safetensors: bad JSON header"},
        {"negative N", safetensorsRaw(~0ull, "{}"), "t.safetensors: bad JSON header"},
        {"N past the end", safetensorsRaw(3, "{}"), "t.safetensors: bad JSON header"},
        {"array header", safetensorsRaw(2, "[]"), "t.safetensors: bad JSON header"},
        {"nested beyond the limit", safetensorsRaw(40, std::string(20, '[') + std::string(20, ']')),
         "t.safetensors: bad JSON header"},
        {"reversed offsets", tablesRaw(R"({"w":{"dtype":"F32","shape":[1],"data_offsets":[10,4]}})", twelveBytes),
         "t.safetensors: entry w"},
        {"three offsets", tablesRaw(R"({"w":{"dtype":"F32","shape":[1],"data_offsets":[0,4,8]}})", twelveBytes),
         "t.safetensors: entry w"},
        {"past the data", tablesRaw(R"({"w":{"dtype":"F32","shape":[1],"data_offsets":[8,16]}})", twelveBytes),
         "t.safetensors: entry w"},
        {"negative dimension", tablesRaw(R"({"w":{"dtype":"F32","shape":[-1],"data_offsets":[0,4]}})", twelveBytes),
         "t.safetensors: entry w"},
        {"fractional offset", tablesRaw(R"({"w":{"dtype":"F32","shape":[1],"data_offsets":[0,4.0]}})", twelveBytes),
         "t.safetensors: entry w"},
        {"dtype not a string", tablesRaw(R"({"w":{"dtype":32,"shape":[1],"data_offsets":[0,4]}})", twelveBytes),
         "t.safetensors: entry w"},
        {"entry not an object", safetensorsRaw(9, R"({"w":[1]})"), "t.safetensors: entry w"},
        {"costlier than its size", tablesRaw(costly), "t.safetensors: bad JSON header"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(chatterbox_tests::malformedMessage([&] { tablesFile(folder, c.bytes); }), c.message) << c.name;
    // The prefix is right and the text within it is not JSON. The parser's own exception comes
    // through here instead of a malformedAsset error, so callers have two kinds of failure to
    // expect.
    EXPECT_THROW(tablesFile(folder, safetensorsRaw(3, "{x}")), nlohmann::json::parse_error);
}

TEST(ChatterboxSafetensors, ReadsTypesAndSkipsTheMetadata) {
    harness::TempFolder folder("chatterbox-st");
    using programkit::pocket::safetensorsRaw;
    // "h" takes bytes 0 to 6, three halves, and "i" takes bytes 6 to 14, two 32-bit integers. The
    // metadata is a list and "i" has an additional key; neither stops the file from opening.
    const std::string header = R"({"__metadata__":[1,{"x":"y"}],"h":{"dtype":"F16","shape":[3],"data_offsets":[0,6]},)"
                               R"("i":{"dtype":"I32","shape":[2],"data_offsets":[6,14],"extra":true}})";
    // Each half is stored low byte first: 0x00, 0x3C is 0x3C00, which is 1.
    std::vector<std::uint8_t> data{0x00, 0x3C, 0x00, 0xC0, 0x00, 0x7C};  // 1, -2, infinity
    const auto ints = programkit::token_tts::int32Bytes({-7, 1 << 30});
    data.insert(data.end(), ints.begin(), ints.end());
    const SafetensorsFile file = tablesFile(folder, safetensorsRaw(header.size(), header, data));
    // "__metadata__" is not counted as an entry, and asking for it by name below reports a missing
    // tensor.
    EXPECT_EQ(file.entries().size(), 2u);
    EXPECT_EQ(file.floatValues("h"), (std::vector<float>{1, -2, INFINITY}));
    // A half tensor at an odd offset, longer than one staging block.
    std::vector<float> many(5000);
    // A half holds each whole number up to 2048 exactly, so staying below that lets the values be
    // compared for equality after the round trip.
    for (std::size_t i = 0; i < many.size(); ++i) many[i] = static_cast<float>(i % 2048);
    // One byte in front moves the tensor to offset 1; its 5000 halves take 10000 bytes and so end
    // at 10001.
    std::vector<std::uint8_t> oddData{0};
    const auto halves = programkit::token_tts::halfBytes(many);
    oddData.insert(oddData.end(), halves.begin(), halves.end());
    const std::string oddHeader = R"({"odd":{"dtype":"F16","shape":[5000],"data_offsets":[1,10001]}})";
    // Spaces after the JSON bring the 8-byte prefix and the header to a multiple of 8, so that the
    // tensor's odd offset is also odd within the file. Here 63 characters get one space and the
    // data starts at byte 72. A header that already fitted would get 8 more, which does no harm.
    std::string padded = oddHeader + std::string(8 - (8 + oddHeader.size()) % 8, ' ');
    EXPECT_EQ(tablesFile(folder, programkit::pocket::safetensorsRaw(padded.size(), padded, oddData)).floatValues("odd"),
              many);
    // By now the odd tensor's file has taken the name t.safetensors, yet this still reads the
    // first one. It works because tablesFile removes the old file instead of writing over it.
    EXPECT_EQ(file.int32Values("i"), (std::vector<std::int32_t>{-7, 1 << 30}));
    EXPECT_EQ(chatterbox_tests::malformedMessage([&] { file.entry("__metadata__"); }), "missing tensor '__metadata__'");
}

TEST(ChatterboxSafetensors, ChecksAlignmentBeforeTheType) {
    harness::TempFolder folder("chatterbox-st");
    const std::vector<std::uint8_t> eight(8, 0), six(6, 0), five(5, 0);
    // Several entries have fewer bytes than their shape calls for, such as 5 for three halves.
    // Opening accepts that, so the faults come up when a tensor is read.
    const SafetensorsFile file = tablesFile(folder, programkit::pocket::safetensorsFile({
                                                        {"f16odd", "F16", {3}, five},
                                                        {"f32six", "F32", {2}, six},
                                                        {"bf16", "BF16", {4}, eight},
                                                        {"bf16odd", "BF16", {3}, five},
                                                        {"prompt_token", "I64", {1}, eight},
                                                        {"i32six", "I32", {2}, six},
                                                    }));
    // "bf16odd" has two faults, an odd length and an unsupported type, and the length is reported.
    // "bf16" has 8 bytes, passes that check and is refused for its type. floatValues wants
    // multiples of 4 bytes for F32 and of 2 for the other types tried here.
    const struct {
        std::function<void()> read;
        const char* message;
    } cases[] = {
        {[&] { file.floatValues("f16odd"); }, "tensor 'f16odd': 5 bytes not 2-aligned"},
        {[&] { file.floatValues("f32six"); }, "tensor 'f32six': 6 bytes not 4-aligned"},
        {[&] { file.floatValues("bf16"); }, "tensor 'bf16': unsupported dtype BF16"},
        {[&] { file.floatValues("bf16odd"); }, "tensor 'bf16odd': 5 bytes not 2-aligned"},
        {[&] { file.int32Values("prompt_token"); }, "tensor 'prompt_token': expected I32, got I64"},
        {[&] { file.int32Values("i32six"); }, "tensor 'i32six': 6 bytes not 4-aligned"},
        {[&] { file.floatValues("absent"); }, "missing tensor 'absent'"},
    };
    for (const auto& c : cases) EXPECT_EQ(chatterbox_tests::malformedMessage(c.read), c.message);
}

TEST(ChatterboxSafetensors, FoldsShapesIntoRowsAndColumns) {
    harness::TempFolder folder("chatterbox-st");
    // The last dimension gives the columns and the product of those before it the rows, so {1, 2,
    // 3, 4} becomes 6 by 4. A single dimension is one row, an empty shape is one value, and a zero
    // dimension keeps its place: {3, 0} is 3 rows of no columns.
    const struct {
        std::vector<std::int64_t> shape;
        std::int64_t rows;
        std::int64_t cols;
    } cases[] = {
        {{1, 34, 1024}, 34, 1024},
        {{1, 1, 192}, 1, 192},
        {{80}, 1, 80},
        {{2, 1, 5}, 2, 5},
        {{1}, 1, 1},
        {{}, 1, 1},
        {{3, 0}, 3, 0},
        {{1, 2, 3, 4}, 6, 4},
    };
    std::vector<programkit::token_tts::SafetensorsEntry> entries;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        // Starting from 1 gives the empty shape its one value.
        std::int64_t count = 1;
        for (const auto d : cases[i].shape) count *= d;
        // The type alternates, so the shapes are read partly from F32 and partly from F16. The
        // values are written as a single row of `count` columns, which is why the check below
        // looks up the last one in row 0.
        entries.push_back(programkit::token_tts::floatTensor(std::string("t").append(std::to_string(i)), cases[i].shape,
                                                             programkit::token_tts::tableValues(1, count),
                                                             i % 2 ? "F16" : "F32"));
    }
    // The rows alone would be 2^62 * 4 = 2^64, more than 64 bits can hold.
    entries.push_back({"overflow", "F32", {std::int64_t{1} << 62, 4, 1}, {}});
    // Each dimension fits in 64 bits, but 2^40 rows of 2^40 columns would be 2^80 values.
    entries.push_back({"overflowCells", "F32", {std::int64_t{1} << 40, std::int64_t{1} << 40}, {}});
    // The shape asks for 6 values and gets 5. Their 20 bytes are a multiple of 4 and the type is
    // supported, so the count is the one thing wrong.
    entries.push_back(programkit::token_tts::floatTensor("mismatch", {2, 3}, {1, 2, 3, 4, 5}));
    // No values, but rows beyond the limit.
    entries.push_back({"emptyRowsOverflow", "F32", {std::int64_t{1} << 20, std::int64_t{1} << 20, 0}, {}});
    entries.push_back({"unaligned", "F32", {2}, std::vector<std::uint8_t>(6)});
    entries.push_back({"bf16", "BF16", {2}, std::vector<std::uint8_t>(4)});
    entries.push_back({"unknownOdd", "Q4", {2}, std::vector<std::uint8_t>(5)});
    // Both the type and the shape are bad; the shape is reported, which shows that it is checked
    // first.
    entries.push_back({"unknownOverflow", "Q4", {std::int64_t{1} << 40, std::int64_t{1} << 40}, {}});
    const SafetensorsFile file = tablesFile(folder, programkit::pocket::safetensorsFile(entries));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto table = file.table(std::string("t").append(std::to_string(i)));
        EXPECT_EQ(table.rows, cases[i].rows) << i;
        EXPECT_EQ(table.cols, cases[i].cols) << i;
        // This stops the test on a wrong size, so that back() below is not reached with a bad
        // count. The {3, 0} table has no last value and is skipped there.
        ASSERT_EQ(table.values.size(), static_cast<std::size_t>(table.rows * table.cols)) << i;
        if (!table.values.empty()) {
            EXPECT_EQ(table.values.back(), programkit::token_tts::tableValue(0, table.rows * table.cols - 1)) << i;
        }
    }
    EXPECT_EQ(chatterbox_tests::malformedMessage([&] { file.table("overflow"); }), "tensor 'overflow': shape overflow");
    EXPECT_EQ(chatterbox_tests::malformedMessage([&] { file.table("overflowCells"); }),
              "tensor 'overflowCells': shape overflow");
    EXPECT_EQ(chatterbox_tests::malformedMessage([&] { file.table("mismatch"); }),
              "tensor 'mismatch' shape/data mismatch");
    // Refused before anything is allocated, in the order the messages have always come: the shape,
    // then what floatValues says of the span and the type.
    const struct {
        const char* name;
        const char* message;
    } refusals[] = {
        {"emptyRowsOverflow", "tensor 'emptyRowsOverflow': shape overflow"},
        {"unaligned", "tensor 'unaligned': 6 bytes not 4-aligned"},
        {"bf16", "tensor 'bf16': unsupported dtype BF16"},
        {"unknownOdd", "tensor 'unknownOdd': 5 bytes not 2-aligned"},
        {"unknownOverflow", "tensor 'unknownOverflow': shape overflow"},
    };
    for (const auto& refusal : refusals)
        EXPECT_EQ(chatterbox_tests::malformedMessage([&] { file.table(refusal.name); }), refusal.message)
            << refusal.name;
}

TEST(ChatterboxSafetensors, HostileFilesFailBeforeTheyAreRead) {
    harness::TempFolder folder("chatterbox-st");
    // A sparse file one byte over the cap: refused by its size, never allocated.
    const auto huge = folder / "huge.safetensors";
    {
        const int fd = ::open(huge.c_str(), O_CREAT | O_WRONLY, 0600);
        ASSERT_GE(fd, 0);
        // Extending the file sets its length without writing data, so a file of 1 GiB and one byte
        // costs next to nothing on disk.
        ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(ChatterboxTables::maxFileBytes + 1)), 0);
        ::close(fd);
    }
    // Nothing writes to this FIFO, so a plain blocking open for reading would wait forever. A
    // loader that opened it that way before looking at its type would hang the test.
    const auto fifo = folder / "fifo.safetensors";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // /dev/zero never ends, and the symlink means that the type has to be checked on the target,
    // not on the link.
    const auto zero = folder / "zero.safetensors";
    std::filesystem::create_symlink("/dev/zero", zero);
    for (const auto& path : {huge, fifo, zero, folder / "absent.safetensors", folder.path()})
        EXPECT_THROW(ChatterboxTables::load(path), std::filesystem::filesystem_error) << path;
    EXPECT_EQ(ChatterboxTables::maxFileBytes, std::uintmax_t{1} << 30);
    // A header length beyond the header cap, inside a file that holds it: refused unparsed.
    const auto longHeader = folder / "long.safetensors";
    // The header would end at byte 8 + maxHeaderBytes + 1, and the file is extended to
    // maxHeaderBytes + 16, so the length is not refused for running past the end. The text is no
    // JSON either; had it been parsed, a parse_error would have come instead of this message.
    programkit::pocket::writeBytes(longHeader,
                                   programkit::pocket::safetensorsRaw(SafetensorsFile::maxHeaderBytes + 1, "{"));
    ASSERT_EQ(::truncate(longHeader.c_str(), static_cast<off_t>(SafetensorsFile::maxHeaderBytes + 16)), 0);
    EXPECT_EQ(chatterbox_tests::malformedMessage([&] { ChatterboxTables::load(longHeader); }),
              "long.safetensors: bad JSON header");
}

TEST(ChatterboxTables, LoadsTablesAndVoiceAndChecksTheirSizes) {
    harness::TempFolder folder("chatterbox-tables");
    const auto tablesPath = folder / "tables" / "chatterbox.safetensors";
    // Small tables: the sizes are checked below on tables of the real sizes without values.
    programkit::token_tts::writeSafetensors(
        tablesPath, programkit::token_tts::tablesEntries(
                        {.textRows = 3, .speechRows = 4, .textPosRows = 2, .speechPosRows = 5, .columns = 8}));
    const auto voicePath = folder / "tables" / "voice-default.safetensors";
    programkit::token_tts::writeSafetensors(voicePath, programkit::token_tts::voiceEntries());
    const ChatterboxTables tables = ChatterboxTables::load(tablesPath);
    const ChatterboxTables::Voice voice = ChatterboxTables::loadVoice(voicePath);
    EXPECT_EQ(tables.textEmb.rows, 3);
    EXPECT_EQ(tables.speechEmb.rows, 4);
    EXPECT_EQ(tables.textPos.rows, 2);
    EXPECT_EQ(tables.speechPos.cols, 8);
    // Rows are stored one after another, so row 4, column 5 of a table 8 columns wide is at 4 * 8
    // + 5 = 37.
    EXPECT_EQ(tables.speechPos.values[4 * 8 + 5], programkit::token_tts::tableValue(4, 5));
    EXPECT_EQ(tables.textPos.values[7], programkit::token_tts::tableValue(0, 7));
    EXPECT_EQ(voice.condEmb.rows, 34);
    EXPECT_EQ(voice.promptTokens[29], 87);
    EXPECT_EQ(voice.promptFeat.rows, 60);
    EXPECT_EQ(voice.embedding[191], 191.0f / 8.0f);
    // The tiny tables loaded without complaint: load does not compare them with the real sizes, so
    // a caller has to run validate as well.
    EXPECT_EQ(chatterbox_tests::malformedMessage([&] { ChatterboxTables::validate(tables, voice); }),
              "tables dimensions mismatch");
    // validate accepts these tables without values, so it looks at rows and columns and does not
    // notice an empty table.
    const ChatterboxTables fitting{{2454, 1024, {}}, {8194, 1024, {}}, {256, 1024, {}}, {1024, 1024, {}}};
    EXPECT_EQ(chatterbox_tests::malformedMessage([&] { ChatterboxTables::validate(fitting, voice); }), "no error");

    // Each case departs from the fitting sizes. A voice has two feature rows to a token, so 61 do
    // not go with 30 tokens; 1002 rows with 501 tokens keep that ratio and are refused for their
    // number. The case that breaks both sides gets the tables message, because the tables are
    // checked first.
    const struct {
        const char* name;
        std::function<void(ChatterboxTables&, ChatterboxTables::Voice&)> change;
        const char* message;
    } cases[] = {
        {"61 feature rows for 30 tokens", [](auto&, auto& v) { v.promptFeat.rows = 61; }, "voice dimensions mismatch"},
        {"1002 feature rows", [](auto&, auto& v) { v.promptFeat.rows = 1002, v.promptTokens.resize(501); },
         "voice dimensions mismatch"},
        {"79 mel columns", [](auto&, auto& v) { v.promptFeat.cols = 79; }, "voice dimensions mismatch"},
        {"193 embedding values", [](auto&, auto& v) { v.embedding.push_back(0); }, "voice dimensions mismatch"},
        {"768-wide conditioning", [](auto&, auto& v) { v.condEmb.cols = 768; }, "voice dimensions mismatch"},
        {"8193 speech rows, before the voice",
         [](auto& t, auto& v) { t.speechEmb.rows = 8193, v.promptFeat.rows = 61; }, "tables dimensions mismatch"},
        {"2453 text rows", [](auto& t, auto&) { t.textEmb.rows = 2453; }, "tables dimensions mismatch"},
        {"255 text positions", [](auto& t, auto&) { t.textPos.rows = 255; }, "tables dimensions mismatch"},
        {"1023 speech positions", [](auto& t, auto&) { t.speechPos.rows = 1023; }, "tables dimensions mismatch"},
        {"1023-wide speech table", [](auto& t, auto&) { t.speechEmb.cols = 1023; }, "tables dimensions mismatch"},
    };
    for (const auto& c : cases) {
        // Fresh copies keep one case's change from reaching the next.
        ChatterboxTables t = fitting;
        ChatterboxTables::Voice v = voice;
        c.change(t, v);
        EXPECT_EQ(chatterbox_tests::malformedMessage([&] { ChatterboxTables::validate(t, v); }), c.message) << c.name;
    }
    // The same 61 rows, this time from a file: loadVoice takes them and validate refuses them.
    programkit::token_tts::writeSafetensors(voicePath, programkit::token_tts::voiceEntries({.featRows = 61}));
    EXPECT_EQ(chatterbox_tests::malformedMessage(
                  [&] { ChatterboxTables::validate(fitting, ChatterboxTables::loadVoice(voicePath)); }),
              "voice dimensions mismatch");
}

TEST(ChatterboxTables, NanoSizes) {
    // Only the sizes are checked: tables of the real sizes need no values here.
    const ChatterboxTables::Voice voice{
        {34, 768, {}}, std::vector<std::int32_t>(30), {60, 80, {}}, std::vector<float>(192)};
    // The first row fits, and each of the others changes one number of it: one text row fewer, one
    // speech row fewer, or a different width.
    const struct {
        std::int64_t textRows, speechRows, cols;
        bool fits;
    } cases[] = {
        {50276, 6563, 768, true},
        {50275, 6563, 768, false},
        {50276, 6562, 768, false},
        {50276, 6563, 1024, false},
    };
    for (const auto& c : cases) {
        const ChatterboxTables::Nano nano{{c.textRows, c.cols, {}}, {c.speechRows, c.cols, {}}};
        EXPECT_EQ(chatterbox_tests::malformedMessage([&] { ChatterboxTables::validate(nano, voice); }),
                  c.fits ? "no error" : "tables dimensions mismatch")
            << c.textRows << " " << c.speechRows << " " << c.cols;
    }
    // The conditioning has to be 768 wide here, like the Nano tables. Those tables fit, so the
    // message blames the voice.
    ChatterboxTables::Voice wide = voice;
    wide.condEmb.cols = 1024;
    EXPECT_EQ(chatterbox_tests::malformedMessage([&] {
                  ChatterboxTables::validate(ChatterboxTables::Nano{{50276, 768, {}}, {6563, 768, {}}}, wide);
              }),
              "voice dimensions mismatch");
    // The Nano tables file holds "text_emb" and "speech_emb" only.
    harness::TempFolder folder("chatterbox-nano");
    programkit::token_tts::writeSafetensors(
        folder / "nano.safetensors", programkit::token_tts::tablesEntries(
                                         {.textRows = 3, .speechRows = 2, .columns = 768, .positionTables = false}));
    // Three text rows and two speech rows are far from the Nano sizes, but loadNano accepts them
    // and leaves the sizes to validate.
    const auto nano = ChatterboxTables::loadNano(folder / "nano.safetensors");
    EXPECT_EQ(nano.speechEmb.values.size(), 2u * 768u);
    // The full load also needs the position tables, so a Nano file is refused at the first one it
    // lacks.
    EXPECT_EQ(chatterbox_tests::malformedMessage([&] { ChatterboxTables::load(folder / "nano.safetensors"); }),
              "missing tensor 'text_pos_emb'");
}
