/*
 * Exercises the loading of constant tables, tokenizer and voice files against small packs written
 * to temporary folders, and the parsing of safetensors bytes built in memory. Most failure tests
 * go through one path: loaderFailure runs a call and catches its load error, loaderOutcomeOf
 * flattens that into a LoaderOutcome, and expectLoaderOutcome compares case, text and the two
 * numbers. Problems with the file itself, such as a device, a folder or an oversized file, surface
 * as filesystem_error instead and are checked separately. Table-driven tests build a fresh folder
 * for each row, so one row's damage can't reach the next.
 */
#include "Vocalith/TTS/PocketTTS/Assets/PocketTtsConstantsLoader.hpp"
#include "tests/support/Caught.hpp"
#include "tests/support/pocket/PocketPackWriter.hpp"
#include "tools/harness/TempFolder.hpp"

#include <cstdint>
#include <filesystem>
#include <gtest/gtest.h>
#include <limits>
#include <span>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace Loader = vocalith::PocketTtsConstantsLoader;
using programkit::pocket::SafetensorsEntry;
using testsupport::caught;
using harness::TempFolder;
using vocalith::PocketTtsLoadError;
using vocalith::PocketTtsLoadErrorCases;
using Bytes = std::vector<std::uint8_t>;

// Case name, text, expected, actual of a load error; -1 where the case has no numbers.
struct LoaderOutcome {
    // The case is kept beside the text because several cases share one text: "bos_emb" is reported
    // both for a wrong size and for a missing file.
    PocketTtsLoadErrorCases::Case errorCase;
    std::string text;
    std::int64_t expected = -1;
    std::int64_t actual = -1;
};

// Only the InvalidSize payload carries numbers. For other payloads get_if yields null and both
// fields keep their -1, which is what expectLoaderOutcome assumes when a caller leaves the numbers
// out.
LoaderOutcome loaderOutcomeOf(const PocketTtsLoadError& error) {
    LoaderOutcome outcome{error.errorCase(), error.what()};
    if (const auto* size = std::get_if<PocketTtsLoadErrorCases::InvalidSize>(&error.payload())) {
        outcome.expected = size->expected;
        outcome.actual = size->actual;
    }
    return outcome;
}

// Runs the body and turns its load error into a comparable value. The function returns a value, so
// it can't use a fatal ASSERT; a body that throws no load error records a failure and hands back a
// placeholder, and the caller's comparisons still run.
template <class Body>
LoaderOutcome loaderFailure(Body&& body) {
    const auto error = caught<PocketTtsLoadError>(std::forward<Body>(body));
    if (!error) {
        ADD_FAILURE() << "no load error";
        return {PocketTtsLoadErrorCases::Case::malformed, "<none>"};
    }
    return loaderOutcomeOf(*error);
}

void expectLoaderOutcome(const LoaderOutcome& got, PocketTtsLoadErrorCases::Case errorCase, const std::string& text,
                         std::int64_t expected = -1, std::int64_t actual = -1) {
    // The error text is streamed into the other comparisons, since a bare mismatch of enum values
    // or numbers would not show which error arrived.
    EXPECT_EQ(got.errorCase, errorCase) << got.text;
    EXPECT_EQ(got.text, text);
    EXPECT_EQ(got.expected, expected) << got.text;
    EXPECT_EQ(got.actual, actual) << got.text;
}

using C = PocketTtsLoadErrorCases::Case;

TEST(PocketTtsConstantsLoaderTests, LoadsTablesTokenizerAndOptionalPreVoiceEmbedding) {
    TempFolder folder;
    // 129 bytes make 32 whole floats of 4 bytes plus one spare byte. Three table rows of 1024
    // values give the 3072 floats checked below.
    programkit::pocket::writeConstants(folder.path(), {.bosBytes = 129, .tableRows = 3});
    const auto bundle = Loader::load(folder.path());
    ASSERT_EQ(bundle.bosEmbedding.size(), 32u);  // the 129th byte is ignored
    EXPECT_FLOAT_EQ(bundle.bosEmbedding[31], 3.1f);
    ASSERT_EQ(bundle.textEmbedTable.size(), 3u * 1024u);
    // Index 2 * 1024 + 1 is row 2, column 1, so the value proves that rows are laid out one after
    // another. 1/2048 is a power of two and adds to 2.0f without rounding.
    EXPECT_FLOAT_EQ(bundle.textEmbedTable[2 * 1024 + 1], 2.0f + 1.0f / 2048.0f);
    ASSERT_TRUE(bundle.bosBeforeVoice.has_value());
    EXPECT_EQ(bundle.bosBeforeVoice->size(), 1024u);
    EXPECT_FALSE(bundle.tokenizer.encode("ab").empty());

    // The pre-voice vector is the one optional file: without it the same folder still loads and
    // the field is merely empty. The removal has to follow the first load, which needs the file.
    fs::remove(folder.path() / "constants_bin" / "bos_before_voice.bin");
    EXPECT_FALSE(Loader::load(folder.path()).bosBeforeVoice.has_value());
}

TEST(PocketTtsConstantsLoaderTests, TableSizesAndMissingFiles) {
    // One damaged pack and the error it must give. Either the options write a wrong size or a file
    // is deleted afterwards, never both in one row.
    struct Row {
        programkit::pocket::ConstantsOptions options;
        std::string removed;  // file of constants_bin to delete, or empty
        C errorCase;
        std::string text;
        std::int64_t expected;
        std::int64_t actual;
    };
    // Sizes are given in bytes but reported in 4-byte floats: 124 bytes are 31 values and 132 are
    // 33, one to each side of the 32 wanted. The same holds for 4092 and 4100 bytes around 1024
    // values. The embedding table has no fixed count, so an empty one is measured against a single
    // row of 1024.
    const std::vector<Row> rows{
        {{.bosBytes = 124}, "", C::invalidSize, "bos_emb", 32, 31},
        {{.bosBytes = 132}, "", C::invalidSize, "bos_emb", 32, 33},
        {{.tableRows = 0}, "", C::invalidSize, "text_embed_table", 1024, 0},
        {{.bosBeforeVoiceBytes = 4092}, "", C::invalidSize, "bos_before_voice", 1024, 1023},
        {{.bosBeforeVoiceBytes = 4100}, "", C::invalidSize, "bos_before_voice", 1024, 1025},
        {{}, "bos_emb.bin", C::fileNotFound, "bos_emb", -1, -1},
        {{}, "text_embed_table.bin", C::fileNotFound, "text_embed_table", -1, -1},
        {{}, "tokenizer.model", C::fileNotFound, "tokenizer.model", -1, -1},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text + " " + row.removed);
        TempFolder folder;
        programkit::pocket::writeConstants(folder.path(), row.options);
        // The deletion comes after writeConstants, which would otherwise put the file back.
        if (!row.removed.empty()) fs::remove(folder.path() / "constants_bin" / row.removed);
        expectLoaderOutcome(loaderFailure([&] { Loader::load(folder.path()); }), row.errorCase, row.text, row.expected,
                            row.actual);
    }
}

TEST(PocketTtsConstantsLoaderTests, ShortTablesCountWholeValuesOnly) {
    // The four lengths hold 0, 0, 1 and 1025 whole floats. The last is more than one row yet no
    // multiple of 1024, so it is refused too, still with 1024 as the expected number.
    for (const std::size_t bytes : {std::size_t{0}, std::size_t{3}, std::size_t{4}, std::size_t{4100}}) {
        SCOPED_TRACE(bytes);
        TempFolder folder;
        programkit::pocket::writeConstants(folder.path());
        programkit::pocket::writeBytes(folder.path() / "constants_bin" / "text_embed_table.bin", Bytes(bytes, 1));
        const auto got = loaderFailure([&] { Loader::load(folder.path()); });
        // Integer division mirrors the loader's count: 3 bytes report 0 values, as the partial
        // float is dropped before the size is judged.
        expectLoaderOutcome(got, C::invalidSize, "text_embed_table", 1024, static_cast<std::int64_t>(bytes / 4));
    }
    TempFolder folder;
    programkit::pocket::writeConstants(folder.path());
    // 8195 bytes are two full rows and 3 stray bytes. The stray bytes don't spoil the row check,
    // because they are cut before the count of 2048 is tested.
    programkit::pocket::writeBytes(folder.path() / "constants_bin" / "text_embed_table.bin", Bytes(2 * 4096 + 3, 0));
    EXPECT_EQ(Loader::load(folder.path()).textEmbedTable.size(), 2048u);
}

TEST(PocketTtsConstantsLoaderTests, BadTokenizerAndHostileFiles) {
    TempFolder folder;
    programkit::pocket::writeConstants(folder.path(), {.tokenizerModel = Bytes{0x0B, 0xFF}});
    // Only the case is compared here; the wording of a tokenizer failure is left open.
    EXPECT_EQ(loaderFailure([&] { Loader::load(folder.path()); }).errorCase, C::tokenizerLoadFailed);

    // A FIFO or a folder under a table's name fails at once as a read error instead of blocking.
    TempFolder fifoFolder;
    programkit::pocket::writeConstants(fifoFolder.path());
    const auto bos = fifoFolder.path() / "constants_bin" / "bos_emb.bin";
    fs::remove(bos);
    // Opening a FIFO for reading normally waits for a writer, and none ever comes here, so a
    // loader using a plain blocking open would hang the test rather than fail it. ASSERT stops the
    // test if the FIFO can't be made, as the next check would then meet a missing file.
    ASSERT_EQ(::mkfifo(bos.c_str(), 0600), 0);
    EXPECT_THROW(Loader::load(fifoFolder.path()), fs::filesystem_error);
    // The FIFO must go first, since a directory can't be created under a name that is already
    // taken by something else.
    fs::remove(bos);
    fs::create_directory(bos);
    EXPECT_THROW(Loader::load(fifoFolder.path()), fs::filesystem_error);
}

// A constant vector's file is opened under its cap: a larger one is refused by its size, unread, where
// one at the cap is read and refused by its count.
TEST(PocketTtsConstantsLoaderTests, ConstantVectorsBeyondTheirCapAreRefusedUnread) {
    // Taken from the loader's own limits, so the test follows the cap when it changes. It must
    // stay above the size of a valid vector, or the second half of the loop would no longer end in
    // a count error.
    const std::uintmax_t cap = vocalith::PocketTtsConstantsLimits::vectorBytes;
    for (const char* file : {"bos_emb.bin", "bos_before_voice.bin"}) {
        SCOPED_TRACE(file);
        TempFolder folder;
        programkit::pocket::writeConstants(folder.path());
        const auto path = folder.path() / "constants_bin" / file;
        // resize_file extends the valid file to one byte past the cap. The error code is checked
        // as well as the type, because a filesystem_error alone could come from a failed open.
        fs::resize_file(path, cap + 1);
        const auto error = caught<fs::filesystem_error>([&] { Loader::load(folder.path()); });
        ASSERT_TRUE(error);
        EXPECT_EQ(error->code(), std::errc::file_too_large);
        // Shrinking by that one byte moves the same file from the size refusal to the count check,
        // which shows that the cap itself is still allowed.
        fs::resize_file(path, cap);
        EXPECT_EQ(loaderFailure([&] { Loader::load(folder.path()); }).errorCase, C::invalidSize);
    }
}

// Wraps a header with a correct length prefix and no data section, so a failure comes from the
// header's content and not from its length.
Bytes headerOnly(const std::string& header) { return programkit::pocket::safetensorsRaw(header.size(), header); }

TEST(PocketTtsConstantsLoaderTests, SafetensorsHeaderChecks) {
    // The data section is 32 bytes for every row made by entry, which is why startOf can subtract
    // a fixed 32.
    const Bytes data(32, 0);
    // One broken file and its error. For the overflow rows, expected holds the file's size and
    // actual the position that falls outside it.
    struct Row {
        std::string label;
        Bytes file;
        C errorCase;
        std::string text;
        std::int64_t expected;
        std::int64_t actual;
    };
    // Splices the offsets in as raw text, so a row can hold values that a typed writer could not
    // produce, such as a string, a fraction or a number beyond 64 bits.
    const auto entry = [&](const std::string& offsets) {
        const std::string header = R"({"x":{"dtype":"F32","shape":[2],"data_offsets":)" + offsets + "}}";
        return programkit::pocket::safetensorsRaw(header.size(), header, data);
    };
    const auto sizeOf = [&](const std::string& offsets) { return static_cast<std::int64_t>(entry(offsets).size()); };
    // The start of the data within the file: the 8-byte length prefix plus the header. It shifts
    // with the length of the offsets text, so it is computed for each row rather than written as a
    // constant.
    const auto startOf = [&](const std::string& offsets) { return sizeOf(offsets) - 32; };
    const std::int64_t int64Max = std::numeric_limits<std::int64_t>::max();
    // Offsets are checked as positions in the whole file. For "[0,33]" the header is 55 bytes, so
    // the file has 8 + 55 + 32 = 95 bytes, data starts at 63 and the end lands on 96, one too far.
    // For "[-4,8]" the begin lands on 59, inside the header, and is refused as well. Ends that
    // would overflow when added to the start, or that don't fit 64 bits at all, are reported as
    // the largest int64 instead of wrapping.
    const std::vector<Row> rows{
        {"7 bytes", Bytes(7, 0), C::invalidSize, "t.safetensors: too small", 8, 7},
        {"N = 2^63", programkit::pocket::safetensorsRaw(std::uint64_t{1} << 63, "{}"), C::invalidSize,
         "t.safetensors: header length 9223372036854775808 exceeds Int.max", std::numeric_limits<std::int64_t>::max(),
         10},
        {"N past the end", programkit::pocket::safetensorsRaw(3, "{}"), C::invalidSize,
         "t.safetensors: header overflow", 10, 3},
        {"array", headerOnly("[1,2]"), C::malformed, "t.safetensors: header is not a JSON object", -1, -1},
        {"nested beyond the cap", headerOnly(std::string(20, '[') + std::string(20, ']')), C::malformed,
         "t.safetensors: header JSON parse failed: nested deeper than 16 levels", -1, -1},
        {"empty entry", headerOnly(R"({"x":{}})"), C::malformed, "t.safetensors: malformed entry 'x'", -1, -1},
        {"three offsets", entry("[0,4,8]"), C::malformed, "t.safetensors: malformed entry 'x'", -1, -1},
        {"text shape", headerOnly(R"({"x":{"dtype":"F32","shape":["2"],"data_offsets":[0,0]}})"), C::malformed,
         "t.safetensors: bad shape for 'x'", -1, -1},
        {"text offset", entry(R"([0,"8"])"), C::malformed, "t.safetensors: bad offsets for 'x'", -1, -1},
        {"negative span", entry("[16,8]"), C::invalidSize, "t.safetensors: negative span for 'x'", 16, 8},
        {"past the end", entry("[0,33]"), C::invalidSize, "t.safetensors: tensor 'x' overflows file", sizeOf("[0,33]"),
         startOf("[0,33]") + 33},
        {"negative begin", entry("[-4,8]"), C::invalidSize, "t.safetensors: tensor 'x' overflows file",
         sizeOf("[-4,8]"), startOf("[-4,8]") - 4},
        {"end overflows with D", entry("[0,9223372036854775807]"), C::invalidSize,
         "t.safetensors: tensor 'x' overflows file", sizeOf("[0,9223372036854775807]"), int64Max},
        {"end beyond 64 bits", entry("[0,18446744073709551615]"), C::invalidSize,
         "t.safetensors: tensor 'x' overflows file", sizeOf("[0,18446744073709551615]"), int64Max},
        {"huge fraction", entry("[0,1e300]"), C::invalidSize, "t.safetensors: tensor 'x' overflows file",
         sizeOf("[0,1e300]"), int64Max},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        expectLoaderOutcome(loaderFailure([&] { Loader::parseVoiceSnapshot(row.file, "t"); }), row.errorCase, row.text,
                            row.expected, row.actual);
    }
    // A bare number counts as a parse failure, unlike the array above, which parses and is then
    // refused as no object. Only the prefix of the text is compared, since the rest is the
    // parser's own detail.
    for (const std::string header : {"", "5", "{\"x\":"}) {
        SCOPED_TRACE(header);
        const auto got = loaderFailure([&] { Loader::parseVoiceSnapshot(headerOnly(header), "t"); });
        EXPECT_EQ(got.errorCase, C::malformed);
        EXPECT_TRUE(got.text.starts_with("t.safetensors: header JSON parse failed: ")) << got.text;
    }
}

TEST(PocketTtsConstantsLoaderTests, SafetensorsEntries) {
    // Voice files are read leniently: members that are not objects are passed over, fractions cut.
    const auto voiceFile = [](const Bytes& bytes) {
        // Builds the TensorFile directly instead of calling parseVoiceSnapshot, so entries can be
        // inspected without the layer rules that a voice must also meet.
        return vocalith::TensorFile(std::as_bytes(std::span(bytes)), "t.safetensors",
                                    vocalith::PocketTtsConstantsLimits::voiceFile);
    };
    const Bytes metadataOnly = headerOnly(R"({"__metadata__":{"format":"pt"}})");
    EXPECT_TRUE(voiceFile(metadataOnly).tensors().empty());
    // Three members are not objects and must vanish, leaving "a" and "b". In "a" the 1.9 is cut to
    // 1, the unknown member is ignored and an empty span is accepted although the shape is not
    // empty, so spans are not matched against shapes at this level.
    const std::string header =
        R"({"__metadata__":7,"n":3,"s":"x","a":{"dtype":"BF16","shape":[2,1.9],"data_offsets":[0,0],"extra":1},)"
        R"("b":{"dtype":"I64","shape":[],"data_offsets":[4,12]}})";
    // Twelve data bytes end exactly where "b" ends, so its span touches the end of the file
    // without passing it.
    const Bytes bytes = programkit::pocket::safetensorsRaw(header.size(), header, Bytes(12));
    const auto file = voiceFile(bytes);
    const auto& tensors = file.tensors();
    ASSERT_EQ(tensors.size(), 2u);
    const auto dataStart = 8 + header.size();
    EXPECT_EQ(tensors.at("a").dtype, "BF16");
    EXPECT_EQ(tensors.at("a").shape, (std::vector<std::int64_t>{2, 1}));
    // A tensor's begin is relative to the data section, so dataStart has to be added to get a
    // position in the file.
    EXPECT_EQ(file.dataStart() + tensors.at("a").begin, dataStart);
    EXPECT_EQ(tensors.at("a").bytes(), 0u);
    EXPECT_EQ(file.dataStart() + tensors.at("b").begin, dataStart + 4);
    EXPECT_EQ(tensors.at("b").bytes(), 8u);
}

// Writes one voice file under the name that loadVoice looks up. Tests use it on a folder without
// tables or tokenizer, as a voice loads without them.
void writeVoice(const fs::path& root, const std::string& name, const std::vector<SafetensorsEntry>& entries) {
    programkit::pocket::writeBytes(root / "constants_bin" / (name + ".safetensors"),
                                   programkit::pocket::safetensorsFile(entries));
}

TEST(PocketTtsConstantsLoaderTests, VoiceSnapshotLayers) {
    TempFolder folder;
    // The layers are written as 2, 0, 1 with three cache positions each, so the result has to be
    // sorted by index and not left in file order.
    auto entries = programkit::pocket::voiceEntries({2, 0, 1}, 3);
    // Neither extra entry may count as a layer: the first has no number where the index belongs,
    // the second has an unknown last part.
    entries.push_back({"transformer.layers.x.self_attn/cache", "F32", {1}, Bytes(4)});
    entries.push_back({"transformer.layers.0.self_attn/other", "F32", {1}, Bytes(4)});
    writeVoice(folder.path(), "alba", entries);
    // The path characters are stripped from the name, so "../alba" finds alba.safetensors inside
    // constants_bin.
    const auto voice = Loader::loadVoice("../alba", folder.path());
    EXPECT_TRUE(voice.audioPrompt.empty());
    EXPECT_EQ(voice.promptLength, 0);
    ASSERT_TRUE(voice.cacheSnapshot.has_value());
    EXPECT_EQ(voice.cacheSnapshot->cacheSeqLen, 3);
    ASSERT_EQ(voice.cacheSnapshot->layers.size(), 3u);
    for (std::int64_t layer = 0; layer < 3; ++layer) {
        const auto& cache = voice.cacheSnapshot->layers[static_cast<std::size_t>(layer)];
        // The cache shape is [2, 1, 3, 16, 64]. Since 16 * 64 is 1024, that is 2 * 3 * 1024 = 6144
        // floats.
        ASSERT_EQ(cache.cache.size(), 2u * 3u * 1024u);
        EXPECT_EQ(cache.cache[0], programkit::pocket::voiceValue(layer, 0));
        EXPECT_EQ(cache.cache.back(), programkit::pocket::voiceValue(layer, 2 * 3 * 1024 - 1));
        // The offset differs for each layer, so a cache paired with another layer's offset would
        // show up here.
        EXPECT_EQ(cache.offset, 100 + layer);
    }
}

TEST(PocketTtsConstantsLoaderTests, TwoSpellingsOfOneLayerTakeTheLaterInKeyOrder) {
    // "01" sorts before "1", and "0." before "00.": the later spelling's tensors are used.
    struct Row {
        std::vector<std::int64_t> layers;
        std::string spelling;  // for the extra layer 5, whose offset is 105
        std::size_t layer;
        std::int64_t offset;
    };
    // In the first row the extra tensors are named "01" and lose to the plain "1", so the offset
    // stays 101. In the second "00." follows "0.", because a dot sorts before a zero, and the
    // extra offset 105 wins.
    for (const auto& row : std::vector<Row>{{{0, 1}, "01", 1, 101}, {{0}, "00", 0, 105}}) {
        SCOPED_TRACE(row.spelling);
        TempFolder folder;
        auto entries = programkit::pocket::voiceEntries(row.layers, 1);
        for (auto entry : programkit::pocket::voiceEntries({5}, 1)) {
            // Layer 5 exists only to bring its own offset. Renaming both its entries gives a
            // second spelling of a layer already present.
            entry.name.replace(entry.name.find(".5."), 3, "." + row.spelling + ".");
            entries.push_back(entry);
        }
        writeVoice(folder.path(), "v", entries);
        const auto voice = Loader::loadVoice("v", folder.path());
        // Both spellings fold into one layer, so the count stays that of the distinct indices.
        ASSERT_EQ(voice.cacheSnapshot->layers.size(), row.layers.size());
        EXPECT_EQ(voice.cacheSnapshot->layers[row.layer].offset, row.offset);
    }
}

TEST(PocketTtsConstantsLoaderTests, VoiceFailures) {
    using programkit::pocket::voiceEntries;
    // voiceEntries lists a cache and then an offset for each layer, so index 1 is the offset of
    // the first layer and index 2 the cache of the second. The entry's name is kept; only its
    // type, shape and data change.
    const auto withOffset = [](std::vector<SafetensorsEntry> entries, std::string dtype,
                               std::vector<std::int64_t> shape, Bytes data) {
        entries[1] = {entries[1].name, std::move(dtype), std::move(shape), std::move(data)};
        return entries;
    };
    // Dropping the last entry removes the offset of layer 3 while its cache stays. The caches also
    // have a gap at 2, so this row shows that the two index sets are compared before gaps are
    // looked for.
    auto offsetsShort = voiceEntries({0, 1, 3}, 1);
    offsetsShort.pop_back();
    auto badShape = voiceEntries({0}, 1);
    badShape[0].shape = {2, 1, 1, 16, 32};
    auto negativeLength = voiceEntries({0}, 0);
    negativeLength[0].shape = {2, 1, -1, 16, 64};
    auto mismatch = voiceEntries({0, 1}, 1);
    mismatch[2].shape = {2, 1, 2, 16, 64};
    // Two positions need 2 * 2 * 1024 floats, or 16384 bytes; cutting one float leaves 16380.
    auto shortCache = voiceEntries({0, 1}, 2);
    shortCache[2].data.resize(shortCache[2].data.size() - 4);
    // The element count for a length of 2^62 doesn't fit an int64. The expected size is then
    // reported as the largest int64, while the data stay at the real 8192 bytes, so the shape
    // can't trigger a huge allocation.
    auto hugeLength = voiceEntries({0}, 1);
    hugeLength[0].shape = {2, 1, std::int64_t{1} << 62, 16, 64};
    auto halfCache = voiceEntries({0}, 1);
    halfCache[0].dtype = "F16";
    struct Row {
        std::string label;
        std::vector<SafetensorsEntry> entries;
        C errorCase;
        std::string text;
        std::int64_t expected = -1;
        std::int64_t actual = -1;
    };
    // The numbers carry what the case needs: the first missing index and the one found instead for
    // a gap, at least 1 cache against 0, or wanted and actual bytes. An offset must be exactly one
    // I64 of shape [1] in 8 bytes; [1, 1] is refused although it holds the same single value.
    const std::vector<Row> rows{
        {"gap", voiceEntries({0, 1, 3}, 1), C::invalidSize, "v.safetensors: layer indices not contiguous (gap at 2)", 2,
         3},
        {"offsets differ", offsetsShort, C::malformed,
         "v.safetensors: cache/offset layer indices differ (caches: [0, 1, 3], offsets: [0, 1])"},
        {"no caches",
         {{"transformer.layers.a.self_attn/cache", "F32", {2, 1, 1, 16, 64}, Bytes(8192)}},
         C::invalidSize,
         "v.safetensors: no transformer.layers.*.self_attn/cache entries",
         1,
         0},
        {"shape", badShape, C::malformed, "v.safetensors: unexpected cache shape [2, 1, 1, 16, 32]"},
        {"negative length", negativeLength, C::malformed, "v.safetensors: unexpected cache shape [2, 1, -1, 16, 64]"},
        {"mismatch", mismatch, C::malformed,
         "v.safetensors: cache shape mismatch at layer 1 ([2, 1, 2, 16, 64] vs [2, 1, 1, 16, 64])"},
        {"short cache", shortCache, C::invalidSize, "v.safetensors: layer 1 cache spans 16380 bytes", 16384, 16380},
        {"absurd length", hugeLength, C::invalidSize, "v.safetensors: layer 0 cache spans 8192 bytes",
         std::numeric_limits<std::int64_t>::max(), 8192},
        {"cache dtype", halfCache, C::malformed, "v.safetensors: layer 0 cache dtype F16 (want F32)"},
        {"offset dtype", withOffset(voiceEntries({0}, 1), "I32", {1}, Bytes(8)), C::malformed,
         "v.safetensors: layer 0 offset shape/dtype unexpected ([1], I32)"},
        {"offset shape", withOffset(voiceEntries({0}, 1), "I64", {1, 1}, Bytes(8)), C::malformed,
         "v.safetensors: layer 0 offset shape/dtype unexpected ([1, 1], I64)"},
        {"offset 4 bytes", withOffset(voiceEntries({0}, 1), "I64", {1}, Bytes(4)), C::invalidSize,
         "v.safetensors: layer 0 offset spans 4 bytes", 8, 4},
        {"offset 16 bytes", withOffset(voiceEntries({0}, 1), "I64", {1}, Bytes(16)), C::invalidSize,
         "v.safetensors: layer 0 offset spans 16 bytes", 8, 16},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        TempFolder folder;
        writeVoice(folder.path(), "v", row.entries);
        expectLoaderOutcome(loaderFailure([&] { Loader::loadVoice("v", folder.path()); }), row.errorCase, row.text,
                            row.expected, row.actual);
    }
}

TEST(PocketTtsConstantsLoaderTests, DevicesAndHugeFilesUnderVoiceNames) {
    TempFolder folder;
    fs::create_directories(folder.path() / "constants_bin");
    // The device never reports an end of file, so a loader that read until the end would not
    // return.
    fs::create_symlink("/dev/zero", folder.path() / "constants_bin" / "zero.safetensors");
    EXPECT_THROW(Loader::loadVoice("zero", folder.path()), fs::filesystem_error);
    fs::create_symlink("/dev/zero", folder.path() / "constants_bin" / "tokenizer.model");
    // A complete pack is made elsewhere and only the two required tables are copied over. They are
    // valid, which leaves the linked tokenizer as the cause of the failure.
    programkit::pocket::writeConstants(folder.path() / "other");
    fs::copy(folder.path() / "other" / "constants_bin" / "bos_emb.bin", folder.path() / "constants_bin");
    fs::copy(folder.path() / "other" / "constants_bin" / "text_embed_table.bin", folder.path() / "constants_bin");
    EXPECT_THROW(Loader::load(folder.path()), fs::filesystem_error);
    // A sparse file beyond the cap is refused from its size, without being read.
    const auto huge = folder.path() / "constants_bin" / "huge.safetensors";
    // The content is a valid voice before it is stretched, so size alone can be the reason for the
    // refusal.
    programkit::pocket::writeBytes(huge, programkit::pocket::safetensorsFile(programkit::pocket::voiceEntries({0}, 1)));
    fs::resize_file(huge, vocalith::PocketTtsConstantsLimits::safetensorsBytes + 1);
    const auto error = caught<fs::filesystem_error>([&] { Loader::loadVoice("huge", folder.path()); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), std::errc::file_too_large);
}

TEST(PocketTtsConstantsLoaderTests, VoiceNames) {
    TempFolder folder;
    // Letters, digits and underscores stay, while dots, slashes and the hyphen are dropped rather
    // than replaced.
    EXPECT_EQ(Loader::sanitizedVoiceName("../al_ba-2"), "al_ba2");
    // Letters and digits outside ASCII are kept whole, so the filter works on characters and not
    // on single bytes.
    EXPECT_EQ(Loader::sanitizedVoiceName("Zoë٣"), "Zoë٣");
    EXPECT_EQ(Loader::sanitizedVoiceName("a/b\\c d.e"), "abcde");
    // Nothing is left of these names after filtering. The error quotes the name as given, not the
    // filtered one.
    for (const std::string name : {"", "../", "/"}) {
        expectLoaderOutcome(loaderFailure([&] { Loader::loadVoice(name, folder.path()); }), C::fileNotFound,
                            "invalid voice name: " + name);
    }
    // A usable name without a file gives the same case but names the bare file, without its
    // folder.
    expectLoaderOutcome(loaderFailure([&] { Loader::loadVoice("nobody", folder.path()); }), C::fileNotFound,
                        "nobody.safetensors");
}

}  // namespace
