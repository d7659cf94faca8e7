/*
 * Checks how a small pack's folder becomes tables, a tokenizer, voices and embedded rows, and
 * which error a damaged pack gives. The usual path is to write a whole pack into a temporary
 * folder, spoil one file or one description value, and load again, so that the failure can be
 * traced to that one change. smallLoadFailure runs the load and smallFailure flattens the typed
 * error into plain values that tables of rows can compare. Voices are read when they are asked for
 * and not when the pack loads, so a test may keep one loaded pack and replace its voice files
 * between calls.
 */
#include "Vocalith/TTS/PocketTTS/PocketTTSError.hpp"
#include "Vocalith/TTS/PocketTTS/Small/PocketTtsSmallConstants.hpp"
#include "tests/support/Caught.hpp"
#include "tests/support/ChildProcess.hpp"
#include "tests/support/pocket/SmallPackWriter.hpp"
#include "tools/harness/TempFolder.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

namespace vocalith {
namespace {

namespace fs = std::filesystem;
using programkit::pocket::SafetensorsEntry;
using programkit::pocket::SmallPackOptions;
using testsupport::caught;
using harness::TempFolder;
using LoadCase = PocketTtsLoadError::Case;

struct SmallLoadFailure {
    LoadCase errorCase;
    std::string name;  // the file name, or the message of malformed
    // Both sizes are filled for invalidSize and stay 0 for the other cases, so rows can leave them
    // out. For the tables they count floats, for a voice's cache they count bytes.
    std::int64_t expected = 0;
    std::int64_t actual = 0;
};

// as<> gives a pointer to the details if the error is of that kind and null otherwise, so the
// branch that fits fills in the name. A kind not listed here keeps its case with an empty name.
SmallLoadFailure smallFailure(const PocketTtsLoadError& error) {
    SmallLoadFailure failure{error.errorCase(), {}};
    if (const auto* p = error.as<PocketTtsLoadError::FileNotFound>()) failure.name = p->name;
    if (const auto* p = error.as<PocketTtsLoadError::Malformed>()) failure.name = p->reason;
    if (const auto* p = error.as<PocketTtsLoadError::InvalidSize>()) {
        failure.name = p->name;
        failure.expected = p->expected;
        failure.actual = p->actual;
    }
    return failure;
}

// An empty result means that no PocketTtsLoadError was thrown, so the rows that must load and
// those that must fail can share one loop.
template <class Body>
std::optional<SmallLoadFailure> smallLoadFailure(Body&& body) {
    const auto error = caught<PocketTtsLoadError>(std::forward<Body>(body));
    if (!error) return std::nullopt;
    return smallFailure(*error);
}

// The shape and the data of an entry are written as given and need not agree; the failure tests
// rely on this to make tensors that are cut short or have impossible lengths.
void writeSmallSafetensors(const fs::path& path, const std::vector<SafetensorsEntry>& entries) {
    programkit::pocket::writeBytes(path, programkit::pocket::safetensorsFile(entries));
}

class PocketTtsSmallConstantsTest : public ::testing::Test {
protected:
    // Writes over the pack already in the folder, so a test can also call it to restore files that
    // it removed or spoiled. The returned record has its tables in memory and keeps the folder
    // paths for later voice reads.
    PocketTtsSmallConstants write(const SmallPackOptions& options = {}) {
        testsupport::pocket::writeSmallPack(folder_.path(), options);
        return PocketTtsSmallConstants::load(folder_.path());
    }
    fs::path constants() const { return folder_.path() / "constants_bin"; }

    // The framework makes a new fixture object for each test, so every test starts with an empty
    // folder of its own.
    TempFolder folder_;
};

TEST_F(PocketTtsSmallConstantsTest, LoadsTablesTokenizerAndFolders) {
    const auto pack = write({.speakerProjRows = 3});
    EXPECT_EQ(pack.bosEmbedding, (std::vector<float>{0.0f, 0.1f, 0.2f, 0.3f}));
    ASSERT_EQ(pack.textEmbedTable.size(), 5u * 8u);
    // Tables are stored row after row with d_model values in each: with 8 columns, row 3 and
    // column 7 is element 31.
    EXPECT_EQ(pack.textEmbedTable[3 * 8 + 7], programkit::pocket::smallTableValue(3, 7));
    ASSERT_EQ(pack.bosBeforeVoice.size(), 8u);
    EXPECT_EQ(pack.bosBeforeVoice[5], -5.0f);
    ASSERT_EQ(pack.speakerProjWeight.size(), 24u);
    // Three rows of 8 make the 24 weights above, and element 17 is row 2, column 1. Swapping rows
    // and columns would read another value.
    EXPECT_EQ(pack.speakerProjWeight[2 * 8 + 1], 2.0f - 0.001f);
    EXPECT_EQ(pack.tokenizer.encode("ab").size(), 3u);
    EXPECT_EQ(pack.constantsBinDirectory, folder_.path() / "constants_bin");
    EXPECT_EQ(pack.voicesDirectory, folder_.path() / "voices");
    EXPECT_EQ(pack.arch.dModel, 8);
    EXPECT_EQ(pack.state.kvCacheLen, 64);
}

TEST_F(PocketTtsSmallConstantsTest, OptionalTablesMayBeAbsent) {
    // A missing optional table is reported as an empty vector and not as an error, so code using
    // the pack has to test for empty before it reads a row.
    const auto pack = write({.bosBeforeVoice = false});
    EXPECT_TRUE(pack.bosBeforeVoice.empty());
    EXPECT_TRUE(pack.speakerProjWeight.empty());
}

TEST_F(PocketTtsSmallConstantsTest, TableSizes) {
    // Sizes are judged in whole floats, and up to three spare bytes at the end are ignored: 18
    // bytes are 4 floats and load, while 20 bytes are 5 and fail. text_embed_table needs 5 × 8 =
    // 40. speaker_proj_weight may have any number of full rows above zero: 16 floats pass, 9 fail,
    // and 3 bytes count as 0 floats. Its error gives one row, 8, as the expected size.
    struct Row {
        const char* file;
        std::size_t bytes;
        std::optional<SmallLoadFailure> failure;
    };
    // dModel 8, ldim 4, textVocab 5.
    const std::vector<Row> rows{
        {"bos_emb.bin", 4 * 4 + 2, std::nullopt},
        {"bos_emb.bin", 4 * 3, SmallLoadFailure{LoadCase::invalidSize, "bos_emb.bin", 4, 3}},
        {"bos_emb.bin", 4 * 5, SmallLoadFailure{LoadCase::invalidSize, "bos_emb.bin", 4, 5}},
        {"text_embed_table.bin", 4 * 40 + 3, std::nullopt},
        {"text_embed_table.bin", 4 * 48, SmallLoadFailure{LoadCase::invalidSize, "text_embed_table.bin", 40, 48}},
        {"bos_before_voice.bin", 0, SmallLoadFailure{LoadCase::invalidSize, "bos_before_voice.bin", 8, 0}},
        {"speaker_proj_weight.bin", 3, SmallLoadFailure{LoadCase::invalidSize, "speaker_proj_weight.bin", 8, 0}},
        {"speaker_proj_weight.bin", 0, SmallLoadFailure{LoadCase::invalidSize, "speaker_proj_weight.bin", 8, 0}},
        {"speaker_proj_weight.bin", 4 * 9, SmallLoadFailure{LoadCase::invalidSize, "speaker_proj_weight.bin", 8, 9}},
        {"speaker_proj_weight.bin", 4 * 16 + 1, std::nullopt},
    };
    for (const auto& row : rows) {
        // The pack is written anew for each row; otherwise the file spoiled by the row before
        // would still be there and fail first.
        testsupport::pocket::writeSmallPack(folder_.path());
        programkit::pocket::writeBytes(constants() / row.file, std::vector<std::uint8_t>(row.bytes, 0x3F));
        const auto failure = smallLoadFailure([&] { PocketTtsSmallConstants::load(folder_.path()); });
        ASSERT_EQ(failure.has_value(), row.failure.has_value()) << row.file << " " << row.bytes;
        // The line above has already checked that a row without an expected failure loaded, so
        // nothing is left to compare.
        if (!failure) continue;
        EXPECT_EQ(failure->errorCase, row.failure->errorCase) << row.file;
        EXPECT_EQ(failure->name, row.failure->name);
        EXPECT_EQ(failure->expected, row.failure->expected) << row.file << " " << row.bytes;
        EXPECT_EQ(failure->actual, row.failure->actual) << row.file << " " << row.bytes;
    }
    // Little-endian whatever the host: 0x3F3F3F3F.
    testsupport::pocket::writeSmallPack(folder_.path());
    // Read from the lowest byte up, the first float is 0x3F800000, which is 1.0, and the second is
    // 0xC0000000, which is -2.0. The third has just its lowest bit set, the smallest subnormal,
    // and would be lost if the bits were not copied exactly.
    programkit::pocket::writeBytes(constants() / "bos_emb.bin",
                                   {0, 0, 0x80, 0x3F, 0, 0, 0, 0xC0, 1, 0, 0, 0, 0, 0, 0, 0});
    const auto pack = PocketTtsSmallConstants::load(folder_.path());
    EXPECT_EQ(pack.bosEmbedding[0], 1.0f);
    EXPECT_EQ(pack.bosEmbedding[1], -2.0f);
    EXPECT_EQ(pack.bosEmbedding[2], std::bit_cast<float>(1u));
}

TEST_F(PocketTtsSmallConstantsTest, MissingFilesAreNamed) {
    for (const char* file : {"bos_emb.bin", "text_embed_table.bin", "tokenizer.model"}) {
        testsupport::pocket::writeSmallPack(folder_.path());
        fs::remove(constants() / file);
        const auto failure = smallLoadFailure([&] { PocketTtsSmallConstants::load(folder_.path()); });
        ASSERT_TRUE(failure) << file;
        EXPECT_EQ(failure->errorCase, LoadCase::fileNotFound);
        // The error gives the bare file name, without the constants_bin folder in front of it.
        EXPECT_EQ(failure->name, file);
    }
    // A tokenizer that does not parse fails with the reader's own error.
    write();
    programkit::pocket::writeBytes(constants() / "tokenizer.model", {0x0B, 0xFF});
    EXPECT_TRUE(caught<SentencePieceProto::ParseError>([&] { PocketTtsSmallConstants::load(folder_.path()); }));
}

TEST_F(PocketTtsSmallConstantsTest, DimensionsAreCheckedBeforeAnyTableIsRead) {
    // An empty arch or state stays a null JSON value and means that this description is left
    // unchanged.
    struct Row {
        nlohmann::json arch;
        nlohmann::json state;
        const char* field;
    };
    // The rows cover zero, negative and too large dimensions. 65537 is one above the largest
    // length allowed. Two rows expect a product in the message: text_vocab and d_model of 65536
    // are accepted one by one, but together they ask for 2^32 values. The rows near the 64-bit
    // limit must give an error as well and not a wrapped product that looks small.
    const std::vector<Row> rows{
        {{{"d_model", 0}}, {}, "d_model"},
        {{{"d_model", -8}}, {}, "d_model"},
        {{{"ldim", 0}}, {}, "ldim"},
        {{{"text_vocab", 0}}, {}, "text_vocab"},
        {{{"text_vocab", 4611686018427387904}}, {}, "text_vocab"},
        {{{"frame_size", 0}}, {}, "frame_size"},
        {{{"frame_size", 1099511627776}}, {}, "frame_size"},
        {{{"num_kv_heads", 0}}, {}, "num_kv_heads"},
        {{{"head_dim", -1}}, {}, "head_dim"},
        {{{"num_layers", -1}}, {}, "num_layers"},
        {{}, {{"kv_cache_len", 65537}}, "kv_cache_len"},
        {{}, {{"cond_prefill_t_max", 65537}}, "cond_prefill_t_max"},
        {{{"text_vocab", 65536}, {"d_model", 65536}}, {}, "text_vocab × d_model"},
        {{{"num_layers", 1024}, {"num_kv_heads", 4096}, {"head_dim", 4096}}, {}, "num_layers × kv_cache_len"},
        {{{"num_kv_heads", 9223372036854775807}, {"head_dim", 9223372036854775807}}, {}, "num_kv_heads"},
    };
    for (const auto& row : rows) {
        TempFolder folder;
        testsupport::pocket::writeSmallPack(folder.path());
        auto arch = programkit::pocket::smallArchJson();
        // The row's keys replace those of a valid description and the others stay. The null check
        // is needed because update throws when it is given a null value.
        if (!row.arch.is_null()) arch.update(row.arch);
        auto state = programkit::pocket::smallStateJson();
        if (!row.state.is_null()) state.update(row.state);
        programkit::pocket::writeText(folder / "arch.json", arch.dump());
        programkit::pocket::writeText(folder / "pocket_state.json", state.dump());
        // Were a table read first, its wrong size or absence would be reported instead.
        fs::remove(folder / "constants_bin" / "bos_emb.bin");
        // Dimension errors are PocketTTSError and not PocketTtsLoadError, so smallLoadFailure does
        // not fit here.
        const auto error = caught<PocketTTSError>([&] { PocketTtsSmallConstants::load(folder.path()); });
        ASSERT_TRUE(error) << row.field;
        ASSERT_EQ(error->errorCase(), PocketTTSError::Case::processingFailed);
        EXPECT_NE(error->as<PocketTTSError::ProcessingFailed>()->message.find(row.field), std::string::npos)
            << error->what();
    }
    // At the limits a pack still loads.
    TempFolder folder;
    const auto pack = [&] {
        // Both lengths are exactly 65536, so the limit is inclusive. With no layers, the long
        // cache does not make the pack itself large.
        testsupport::pocket::writeSmallPack(folder.path(),
                                            {.numLayers = 0, .kvCacheLen = 65536, .condPrefillTMax = 65536});
        return PocketTtsSmallConstants::load(folder.path());
    }();
    EXPECT_EQ(pack.state.kvCacheLen, 65536);
}

TEST_F(PocketTtsSmallConstantsTest, PipesFoldersAndDevicesFailAtOnce) {
    // Opening a pipe that nobody writes to can block for good. The load therefore runs in a child
    // process with a time limit, and a hang fails this test instead of stopping the whole run.
    const auto outcome = testsupport::runInChild(
        [] {
            TempFolder folder;
            testsupport::pocket::writeSmallPack(folder.path());
            const auto table = folder / "constants_bin" / "text_embed_table.bin";
            fs::remove(table);
            // The return values keep the outcomes apart: 2 means the pipe could not be made, 1
            // that the load accepted it, and 0 that it was refused with the expected error.
            if (::mkfifo(table.c_str(), 0600) != 0) return 2;
            try {
                PocketTtsSmallConstants::load(folder.path());
            } catch (const fs::filesystem_error&) {
                return 0;
            }
            return 1;
        },
        {.timeout = std::chrono::seconds(20)});
    EXPECT_TRUE(outcome.passed()) << outcome.describe();

    testsupport::pocket::writeSmallPack(folder_.path());
    fs::remove(constants() / "bos_emb.bin");
    // /dev/zero never ends, so a reader that went on to the end of the file would fill the memory.
    // The link also shows that the check looks at the target and not at the link itself.
    fs::create_symlink("/dev/zero", constants() / "bos_emb.bin");
    EXPECT_TRUE(caught<fs::filesystem_error>([&] { PocketTtsSmallConstants::load(folder_.path()); }));
    fs::remove(constants() / "bos_emb.bin");
    fs::create_directory(constants() / "bos_emb.bin");
    EXPECT_TRUE(caught<fs::filesystem_error>([&] { PocketTtsSmallConstants::load(folder_.path()); }));

    // Files beyond their caps (sparse: nothing is on disk) are refused by their size, never read.
    fs::remove(constants() / "bos_emb.bin");
    // The folder standing in place of bos_emb.bin had to go first, as a file cannot be written
    // over it. The pack is loaded while its files are still small, because the next check concerns
    // loadVoice alone.
    const auto pack = write();
    fs::resize_file(constants() / "alba.safetensors", std::uintmax_t{3} << 30);
    auto error = caught<fs::filesystem_error>([&] { pack.loadVoice("alba"); });
    ASSERT_TRUE(error);
    // The code is checked too, since a missing or unreadable file would raise the same exception
    // type.
    EXPECT_EQ(error->code(), std::errc::file_too_large);
    fs::resize_file(constants() / "text_embed_table.bin", std::uintmax_t{3} << 30);
    error = caught<fs::filesystem_error>([&] { PocketTtsSmallConstants::load(folder_.path()); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), std::errc::file_too_large);
}

TEST_F(PocketTtsSmallConstantsTest, VoiceNamesListBothFoldersOnceSorted) {
    const auto pack = write({.kvVoices = {"alba"}});
    EXPECT_EQ(pack.voiceNames(), (std::vector<std::string>{"alba"}));
    // The folder is rewritten after the pack was loaded, and the same record then lists the new
    // voice: names come from the disk at each call. "alba" is in both folders but is listed once.
    testsupport::pocket::writeSmallPack(folder_.path(), {.kvVoices = {"alba"}, .conditioningVoices = {"zed", "alba"}});
    // Neither of these two files ends in .safetensors, so they must not show up as voices.
    folder_.write("voices/notes.txt", "x");
    folder_.write("voices/bare.safetensors.bak", "x");
    EXPECT_EQ(pack.voiceNames(), (std::vector<std::string>{"alba", "zed"}));
    EXPECT_TRUE(pack.hasKVSnapshot("alba"));
    // "zed" exists only as a conditioning voice, which the combined list includes but the snapshot
    // check does not.
    EXPECT_FALSE(pack.hasKVSnapshot("zed"));
}

TEST_F(PocketTtsSmallConstantsTest, KvVoiceLoads) {
    const auto pack = write({.kvVoiceLength = 3});
    const auto voice = pack.loadVoice("alba");
    EXPECT_EQ(voice.name, "alba");
    EXPECT_EQ(voice.promptLength, 3);
    ASSERT_EQ(voice.kLayers.size(), 2u);
    ASSERT_EQ(voice.vLayers.size(), 2u);
    // 3 positions × 2 heads × 4 values give 24 floats for keys, and as many for values.
    ASSERT_EQ(voice.kLayers[1].size(), 3u * 2u * 4u);
    // The file keeps keys and values in one tensor whose first dimension is 2. The last key and
    // the first value of a layer lie next to each other there, so these two checks catch a split
    // that is off by even one element.
    EXPECT_EQ(voice.kLayers[1][23], programkit::pocket::smallKvValue(1, 23, false));
    EXPECT_EQ(voice.vLayers[1][0], programkit::pocket::smallKvValue(1, 0, true));
    EXPECT_EQ(voice.vLayers[0][5], programkit::pocket::smallKvValue(0, 5, true));

    // Without layers only the file has to be there and parse.
    const auto empty = write({.numLayers = 0}).loadVoice("alba");
    EXPECT_TRUE(empty.kLayers.empty());
    // The prompt length is taken from the layers, so without layers it is 0.
    EXPECT_EQ(empty.promptLength, 0);
}

TEST_F(PocketTtsSmallConstantsTest, NamesNeverLeaveTheVoiceFolders) {
    auto pack = write({.kvVoices = {}});
    // A voice one folder up, where "../alba" would lead.
    writeSmallSafetensors(folder_ / "alba.safetensors", programkit::pocket::smallKvVoiceEntries(2, 3, 2, 4));
    // Separators are dropped from the name, so "../alba" becomes "..alba" and is looked up inside
    // the voice folder. The valid file one level up makes the test strict: a name that got out
    // would load without an error.
    EXPECT_FALSE(pack.hasKVSnapshot("../alba"));
    auto failure = smallLoadFailure([&] { pack.loadVoice("../alba"); });
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->name, "..alba.safetensors");
    // The voices folder is also one level below the pack's root, so the same path now gets a valid
    // conditioning voice for the second loader.
    writeSmallSafetensors(folder_ / "alba.safetensors", programkit::pocket::smallConditioningEntries(2, 8));
    failure = smallLoadFailure([&] { pack.loadVoiceConditioning("../alba"); });
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->name, "voices/..alba.safetensors");

    // A NUL would end the path the file system sees after "alba.safetensors".
    testsupport::pocket::writeSmallPack(folder_.path());
    // The length is given because a plain literal would end at the NUL: 16 characters and the NUL
    // make 17. With the NUL dropped, the extension is added once more and the name matches no
    // file; with the NUL kept, the path would end early and open the real alba.safetensors.
    const std::string cut("alba.safetensors\0", 17);
    EXPECT_FALSE(pack.hasKVSnapshot(cut));
    failure = smallLoadFailure([&] { pack.loadVoice(cut); });
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->name, "alba.safetensors.safetensors");
    // Of the six characters, the NUL and the slash are dropped, which leaves "alba". The voice
    // carries the cleaned name, not the one that was asked for.
    EXPECT_EQ(pack.loadVoice(std::string("al\0/ba", 6)).name, "alba");
}

// Builds the two tensors of one layer: a cache filled with 0.5 to match its shape, and an offset
// of 8 bytes whatever type name it is given. A row can therefore change the declared type alone.
std::vector<SafetensorsEntry> smallLayerEntries(std::int64_t layer, std::vector<std::int64_t> shape,
                                                std::int64_t offset, std::string offsetType = "I64") {
    std::int64_t count = 1;
    for (const auto d : shape) count *= d;
    // A negative dimension makes the product negative, and as a vector size that would be
    // enormous. {2, 1, -1, 8, 64} gives -1024, which becomes no data while the shape keeps its -1.
    count = std::max<std::int64_t>(count, 0);
    const std::string prefix = std::string("transformer.layers.").append(std::to_string(layer)).append(".self_attn/");
    return {{prefix + "cache", "F32", shape,
             programkit::pocket::floatBytes(std::vector<float>(static_cast<std::size_t>(count), 0.5f))},
            {prefix + "offset", offsetType, {1}, programkit::pocket::int64Bytes(offset)}};
}

TEST_F(PocketTtsSmallConstantsTest, KvVoiceFailures) {
    auto options = SmallPackOptions{.numLayers = 2, .numKvHeads = 8, .headDim = 64, .kvVoices = {}};
    const auto pack = write(options);
    // The first list is taken by value, so it can be extended and returned without changing the
    // caller's entries.
    const auto joined = [](std::vector<SafetensorsEntry> a, const std::vector<SafetensorsEntry>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    struct Row {
        std::vector<SafetensorsEntry> entries;
        SmallLoadFailure failure;
    };
    auto cacheShort = smallLayerEntries(0, {2, 1, 125, 8, 64}, 125);
    // One float is cut off while the shape stays the same: 8 × 125 × 8 × 64 = 512000 bytes are
    // expected and 511996 are there.
    cacheShort[0].data.resize(cacheShort[0].data.size() - 4);
    auto offsetShort = smallLayerEntries(0, {2, 1, 125, 8, 64}, 125);
    offsetShort[1].data.resize(4);
    // The accepted shape is [2,1,n,8,64] with n free, and a layer's offset must equal its n. In
    // the first row each layer is right by itself, and only 125 against 100 between the layers is
    // wrong. The last row expects -4096 bytes, from 2 × -1 × 8 × 64 floats of 4 bytes, and finds
    // 0.
    const std::vector<Row> rows{
        {joined(smallLayerEntries(0, {2, 1, 125, 8, 64}, 125), smallLayerEntries(1, {2, 1, 100, 8, 64}, 100)),
         {LoadCase::malformed, "alba.safetensors: layers differ in length"}},
        {joined(smallLayerEntries(0, {2, 1, 125, 8, 64}, 124), smallLayerEntries(1, {2, 1, 125, 8, 64}, 125)),
         {LoadCase::malformed, "alba.safetensors: layer 0 offset 124 != cache length 125"}},
        {joined(smallLayerEntries(0, {2, 1, 125, 4, 64}, 125), smallLayerEntries(1, {2, 1, 125, 8, 64}, 125)),
         {LoadCase::malformed,
          "alba.safetensors: layer 0 cache shape [2, 1, 125, 4, 64] does not match [2,1,n,8,64] F32"}},
        {joined(smallLayerEntries(0, {2, 1, 125, 8, 64}, 125), smallLayerEntries(1, {1, 2, 125, 8, 64}, 125)),
         {LoadCase::malformed,
          "alba.safetensors: layer 1 cache shape [1, 2, 125, 8, 64] does not match [2,1,n,8,64] F32"}},
        {smallLayerEntries(0, {2, 1, 125, 8, 64}, 125), {LoadCase::malformed, "alba.safetensors: missing layer 1"}},
        {joined(smallLayerEntries(0, {2, 1, 125, 8, 64}, 125), smallLayerEntries(1, {2, 1, 125, 8, 64}, 125, "I32")),
         {LoadCase::malformed, "alba.safetensors: layer 1 offset is not an I64 scalar"}},
        {joined(offsetShort, smallLayerEntries(1, {2, 1, 125, 8, 64}, 125)),
         {LoadCase::malformed, "alba.safetensors: layer 0 offset is not an I64 scalar"}},
        {joined(cacheShort, smallLayerEntries(1, {2, 1, 125, 8, 64}, 125)),
         {LoadCase::invalidSize, "alba.safetensors layer 0 cache", 8 * 125 * 8 * 64, 8 * 125 * 8 * 64 - 4}},
        {joined(smallLayerEntries(0, {2, 1, -1, 8, 64}, -1), smallLayerEntries(1, {2, 1, 125, 8, 64}, 125)),
         {LoadCase::invalidSize, "alba.safetensors layer 0 cache", -8 * 8 * 64, 0}},
    };
    for (std::size_t i = 0; i < rows.size(); ++i) {
        // The pack is loaded once, before the loop; loadVoice opens the file again for each row,
        // so replacing the file is enough.
        writeSmallSafetensors(constants() / "alba.safetensors", rows[i].entries);
        const auto failure = smallLoadFailure([&] { pack.loadVoice("alba"); });
        ASSERT_TRUE(failure) << i;
        EXPECT_EQ(failure->errorCase, rows[i].failure.errorCase) << i;
        EXPECT_EQ(failure->name, rows[i].failure.name) << i;
        EXPECT_EQ(failure->expected, rows[i].failure.expected) << i;
        EXPECT_EQ(failure->actual, rows[i].failure.actual) << i;
    }
    // A length whose byte count overflows 64 bits is reported as the largest integer.
    auto huge = smallLayerEntries(0, {2, 1, 1, 8, 64}, 1);
    // 2 × 2^60 × 8 × 64 floats of 4 bytes come to 2^72 bytes. Wrapped to 64 bits this would be 0,
    // so the product has to stop at the largest value. Layer 1 is missing here as well, but the
    // size of layer 0 is checked first.
    huge[0].shape[2] = std::int64_t{1} << 60;
    writeSmallSafetensors(constants() / "alba.safetensors", huge);
    const auto failure = smallLoadFailure([&] { pack.loadVoice("alba"); });
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->expected, std::numeric_limits<std::int64_t>::max());
    // A file that is no safetensors file fails with the parser's error under the voice's label.
    programkit::pocket::writeBytes(constants() / "alba.safetensors", {1, 2, 3});
    EXPECT_EQ(smallLoadFailure([&] { pack.loadVoice("alba"); })->name, "alba.safetensors: too small");
    // 20 opening brackets pass the limit of 16 levels, and the 40 given as the header length is
    // the number of characters in this text.
    const std::string deep = std::string(20, '[') + std::string(20, ']');
    programkit::pocket::writeBytes(constants() / "alba.safetensors", programkit::pocket::safetensorsRaw(40, deep));
    EXPECT_EQ(smallLoadFailure([&] { pack.loadVoice("alba"); })->name,
              "alba.safetensors: header JSON parse failed: nested deeper than 16 levels");
    EXPECT_EQ(smallLoadFailure([&] { pack.loadVoice("bob"); })->name, "bob.safetensors");
}

TEST_F(PocketTtsSmallConstantsTest, ConditioningVoices) {
    const auto pack = write({.conditioningVoices = {"x"}, .conditioningRows = 5});
    auto voice = pack.loadVoiceConditioning("x");
    EXPECT_EQ(voice.count, 5);
    ASSERT_EQ(voice.rows.size(), 40u);
    // The rows lie one after another with 8 values each, so row 4, column 6 is element 38 of 40.
    EXPECT_EQ(voice.rows[4 * 8 + 6], programkit::pocket::smallConditioningValue(4, 6));

    const auto rows = [](std::int64_t count, std::int64_t width) {
        return programkit::pocket::floatBytes(std::vector<float>(static_cast<std::size_t>(count * width), 1.5f));
    };
    // The single tensor is not named "emb" and is still accepted. The first failing row below has
    // two tensors, neither of them "emb", and is refused because the choice is no longer clear.
    writeSmallSafetensors(pack.voicesDirectory / "x.safetensors", {{"speaker", "F32", {1, 40, 8}, rows(40, 8)}});
    voice = pack.loadVoiceConditioning("x");
    EXPECT_EQ(voice.count, 40);
    EXPECT_EQ(voice.rows.size(), 320u);

    struct Row {
        std::vector<SafetensorsEntry> entries;
        std::string message;
    };
    // The last dimension must be 8 and the type F32. The F16 row holds 32 bytes, which is right
    // for 2 × 8 half floats, so its type is the only thing wrong. A tensor without dimensions has
    // no last one to match and fails too.
    const std::vector<Row> failures{
        {{{"a", "F32", {1, 2, 8}, rows(2, 8)}, {"b", "F32", {1, 2, 8}, rows(2, 8)}},
         "voices/x.safetensors: no emb tensor"},
        {{{"emb", "F32", {1, 2, 7}, rows(2, 7)}}, "voices/x.safetensors: emb [1, 2, 7] F32, expected [..., 8] F32"},
        {{{"emb", "F16", {1, 2, 8}, rows(1, 8)}}, "voices/x.safetensors: emb [1, 2, 8] F16, expected [..., 8] F32"},
        {{{"emb", "F32", {}, rows(1, 8)}}, "voices/x.safetensors: emb [] F32, expected [..., 8] F32"},
        {{}, "voices/x.safetensors: no emb tensor"},
    };
    for (const auto& row : failures) {
        writeSmallSafetensors(pack.voicesDirectory / "x.safetensors", row.entries);
        const auto failure = smallLoadFailure([&] { pack.loadVoiceConditioning("x"); });
        ASSERT_TRUE(failure) << row.message;
        EXPECT_EQ(failure->errorCase, LoadCase::malformed);
        EXPECT_EQ(failure->name, row.message);
    }
    // Labels of conditioning voices begin with "voices/", which tells them apart from those of the
    // KV snapshots.
    EXPECT_EQ(smallLoadFailure([&] { pack.loadVoiceConditioning("y"); })->name, "voices/y.safetensors");
}

TEST_F(PocketTtsSmallConstantsTest, EmbedClampsIdsIntoTheTable) {
    auto pack = write();
    // With 5 rows in the table, -5 is raised to row 0, 8 is lowered to row 4 and 2 stays as it is.
    // An id out of range gives a row at the edge and not an error.
    const std::vector<int> ids{-5, 5 + 3, 2};
    const auto rows = pack.embed(ids);
    ASSERT_EQ(rows.size(), 3u * 8u);
    EXPECT_EQ(rows[0], programkit::pocket::smallTableValue(0, 0));
    EXPECT_EQ(rows[8 + 7], programkit::pocket::smallTableValue(4, 7));
    EXPECT_EQ(rows[16 + 1], programkit::pocket::smallTableValue(2, 1));
    EXPECT_TRUE(pack.embed({}).empty());
    // A record whose description has no rows never reads row −1.
    pack.arch.textVocab = 0;
    EXPECT_TRUE(pack.embed(ids).empty());
    pack.arch.textVocab = 9;
    // The description now claims 9 rows but the table holds 16 floats, which are 2 rows. Id 8
    // would fit the description, so the limit must also come from the table itself: it ends at row
    // 1, and element 8 of the result is that row's first value.
    pack.textEmbedTable.resize(16);
    EXPECT_EQ(pack.embed(ids)[8], programkit::pocket::smallTableValue(1, 0));
}

}  // namespace
}  // namespace vocalith
