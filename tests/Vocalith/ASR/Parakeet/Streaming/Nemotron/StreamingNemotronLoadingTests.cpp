#include "Vocalith/ASR/Parakeet/ASRError.hpp"
#include "Vocalith/ASR/Parakeet/Streaming/Nemotron/StreamingNemotronAsrManager.hpp"
#include "Vocalith/Shared/Download/ModelHub.hpp"
#include "platform/coreml/MLModelError.hpp"
#include "platform/log/MemoryLogSink.hpp"
#include "tests/Vocalith/ASR/Parakeet/Streaming/Nemotron/NemotronEngineFixture.hpp"
#include "tests/support/Caught.hpp"
#include "tests/support/LoopbackHub.hpp"
#include "tests/support/LoopbackHubSession.hpp"
#include "tests/support/standin/WriteBundle.hpp"

#include <fstream>

namespace vocalith::testing {
namespace {

namespace fs = std::filesystem;
using testsupport::caught;
using testsupport::NemotronMetadata;

// Truncation lets a test write the same path again and again with no bytes left over from a longer
// earlier text. The stream is a temporary, so it is flushed and closed at the end of the
// statement, before a following load opens the file.
void writeFile(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Compares the whole message, not a part of it, so a change to the wording or the chunk length in
// the log line makes this return false.
bool logged(const platform::MemoryLogSink& sink, const std::string& text) {
    for (const auto& r : sink.records())
        if (r.message == text) return true;
    return false;
}

// The load throws, yet the engine stays usable: the probe runs after the models are stored, so a
// caller that ignores the error can still feed audio.
TEST_F(NemotronEngineTest, AnEncoderThatComputesNothingFailsTheLoadAfterEveryModelIsStored) {
    StreamingNemotronAsrManager e(std::nullopt, NemotronChunkSize::ms560);
    const auto error =
        caught<ASRError>([&] { e.loadModels(folder(NemotronChunkSize::ms560, {.encoderKind = "zeros"})); });
    // ASSERT rather than EXPECT, because the lines below dereference the result and must not run
    // when nothing was caught.
    ASSERT_TRUE(error);
    EXPECT_EQ(error->errorCase(), ASRError::Case::encoderInstantiationFailed);
    EXPECT_EQ(std::string(error->what()),
              "Encoder ANE program failed to instantiate: Nemotron int8 encoder returned all-zero output on a "
              "load-time probe \u2014 the ANE program did not instantiate (see CoreML ANEProgramProcessRequestDirect "
              "status=0x12). This is the iPadOS cold-start failure in issue #739; re-download or update the encoder "
              "model.");
    // Every model is in place: the engine runs, it just hears nothing.
    EXPECT_NO_THROW(e.process(*pcmBuffer(kit_.samples({{1, 0.16}}, 0.56))));
    // 0.56 s is exactly one 560 ms chunk (8960 samples), so a single run of the all-zero encoder
    // is counted.
    EXPECT_EQ(e.processedChunks(), 1);
}

// Separates two probe results: an encoder that returns zeros is an instantiation failure, while
// one that lacks the output altogether is reported as a processing failure.
TEST_F(NemotronEngineTest, AProbeWithoutEncodedOutputIsAProcessingFailure) {
    const auto path = folder(NemotronChunkSize::ms560);
    const auto g = testsupport::nemotronToneGeometry(NemotronChunkSize::ms560, NemotronMetadata::full);
    // The inputs have the names and shapes of the tier's geometry, so the probe can feed the model
    // as usual. The single output is called "other", which leaves the missing "encoded" as the
    // only thing to fail on.
    nlohmann::json bundle = {{"functions",
                              {{{"name", "main"},
                                {"inputs",
                                 {{{"name", "mel"}, {"shape", {1, 128, g.totalMelFrames}}},
                                  {{"name", "mel_length"}, {"dataType", "int32"}, {"shape", {1}}},
                                  {{"name", "cache_channel"}, {"shape", g.cacheChannelShape}},
                                  {{"name", "cache_time"}, {"shape", g.cacheTimeShape}},
                                  {{"name", "cache_len"}, {"dataType", "int32"}, {"shape", {1}}}}},
                                {"outputs", {{{"name", "other"}, {"shape", {1}}}}},
                                {"executor", {{"kind", "constant"}, {"params", {{"values", {{"other", 1.0}}}}}}}}}}};
    // Replaces the encoder in an otherwise complete folder; this must happen before the load,
    // which reads the bundle from there.
    coreml::testing::writeBundle(path / "encoder" / "encoder_int8.mlmodelc", bundle);
    StreamingNemotronAsrManager e(std::nullopt, NemotronChunkSize::ms560);
    const auto error = caught<ASRError>([&] { e.loadModels(path); });
    ASSERT_TRUE(error);
    EXPECT_STREQ(error->what(), "ASR processing failed: Encoder probe produced no `encoded` output");
}

// Valid metadata sets the chunk geometry, bad values are refused with an error that names the key,
// and text that is not JSON surfaces as the parser's own exception.
TEST_F(NemotronEngineTest, MetadataIsReadAndCheckedAtLoad) {
    struct Case {
        std::string metadata;
        std::string error;  // empty: loads
        int64_t chunkMs;
    };
    // The first two cases show that 560 and 560.0 are both taken as 560. In the fifth, 9 total
    // frames cannot hold a chunk of 56, and the refusal names "pre_encode_cache", a key the text
    // does not contain. 4294967296 is 2^32, one more than 32 bits can hold. The cache shapes
    // multiply to 134217728 floats, 512 MiB for each of the two. With 160 samples per mel frame at
    // 16 kHz, 60000 frames last 600 s.
    const std::vector<Case> cases = {
        {R"({"chunk_mel_frames": 56, "total_mel_frames": 65, "chunk_ms": 560})", "", 560},
        {R"({"chunk_mel_frames": 56, "total_mel_frames": 65, "chunk_ms": 560.0})", "", 560},
        {"[]", "ASR processing failed: Invalid metadata.json format", 0},
        {R"({"chunk_mel_frames": 0, "total_mel_frames": 65})",
         "ASR processing failed: Invalid metadata.json value for \"chunk_mel_frames\"", 0},
        {R"({"chunk_mel_frames": 56, "total_mel_frames": 9})",
         "ASR processing failed: Invalid metadata.json value for \"pre_encode_cache\"", 0},
        {R"({"chunk_mel_frames": 56, "total_mel_frames": 65, "blank_idx": 4294967296})",
         "ASR processing failed: Invalid metadata.json value for \"blank_idx\"", 0},
        {R"({"chunk_mel_frames": 56, "total_mel_frames": 65, "mel_features": -128})",
         "ASR processing failed: Invalid metadata.json value for \"mel_features\"", 0},
        // 135 bytes that would make every stream reset zero-fill 1 GiB of caches.
        {R"({"chunk_mel_frames": 56, "total_mel_frames": 65, "cache_channel_shape": [1, 128, 1024, 1024],)"
         R"( "cache_time_shape": [1, 128, 1024, 1024]})",
         "ASR processing failed: Invalid metadata.json value for \"cache_channel_shape\"", 0},
        // Ten minutes of audio before the first text.
        {R"({"chunk_mel_frames": 60000, "total_mel_frames": 60009})",
         "ASR processing failed: Invalid metadata.json value for \"chunk_mel_frames\"", 0},
    };
    // Built without metadata, so the loop below decides alone what the engine reads; the model
    // files stay the same for each case.
    const auto path = folder(NemotronChunkSize::ms560, {.metadata = NemotronMetadata::none});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.metadata);
        writeFile(path / "metadata.json", c.metadata);
        // A new engine per case, so that a configuration from an earlier successful load cannot
        // hide a failed one.
        StreamingNemotronAsrManager e(std::nullopt, NemotronChunkSize::ms560);
        if (c.error.empty()) {
            ASSERT_NO_THROW(e.loadModels(path));
            EXPECT_EQ(e.config().chunkMs, c.chunkMs);
            // Both loading cases have 56 mel frames per chunk: 56 * 160 = 8960 samples, which is
            // 560 ms at 16 kHz.
            EXPECT_EQ(e.config().chunkSamples(), 8960);
            continue;
        }
        const auto error = caught<ASRError>([&] { e.loadModels(path); });
        ASSERT_TRUE(error);
        EXPECT_EQ(error->what(), c.error);
    }
    // Cut off after the colon, so this fails in parsing. It differs from the "[]" case, which
    // parses but is not an object and therefore gives an ASRError.
    writeFile(path / "metadata.json", R"({"chunk_ms": )");
    StreamingNemotronAsrManager e(std::nullopt, NemotronChunkSize::ms560);
    EXPECT_THROW(e.loadModels(path), nlohmann::json::parse_error);
}

// Loads two folders into one engine, to show that the second load replaces the first one's
// geometry and its fused model instead of adding to them.
TEST_F(NemotronEngineTest, AFolderLoadStartsFromTheTiersGeometryAndDropsAnEarlierFusedModel) {
    auto sink = platform::MemoryLogSink::install();
    StreamingNemotronAsrManager e(std::nullopt, NemotronChunkSize::ms560);
    // The engine was constructed for 560 ms, but an empty metadata object yields 1120 ms: once the
    // file exists, absent keys do not fall back to the constructor's tier.
    e.loadModels(folder(NemotronChunkSize::ms1120, {.metadata = NemotronMetadata::emptyObject, .fused = true}));
    EXPECT_TRUE(e.usesFusedDecoderJoint());
    EXPECT_EQ(e.config().chunkMs, 1120);
    EXPECT_TRUE(logged(*sink, "Loaded fused decoder_joint (B1) \u2014 merged inner-loop path enabled"));
    EXPECT_TRUE(logged(*sink, "Nemotron models loaded successfully (1120ms chunks)."));
    // The next folder has neither a fused model nor "metadata.json": the 560 ms tier's own geometry.
    auto quiet = platform::MemoryLogSink::install();
    e.loadModels(folder(NemotronChunkSize::ms560, {.metadata = NemotronMetadata::none}));
    EXPECT_FALSE(e.usesFusedDecoderJoint());
    // Checked on the second sink, since the first already holds this message from the fused load
    // and would report it whatever the second load did.
    EXPECT_FALSE(logged(*quiet, "Loaded fused decoder_joint (B1) \u2014 merged inner-loop path enabled"));
    EXPECT_EQ(e.config(), NemotronStreamingConfig::forChunkSize(NemotronChunkSize::ms560));
    EXPECT_EQ(e.displayName(), "Nemotron 0.6B (560ms)");
    // 1.12 s is two full chunks of 8960 samples, so both are processed before finish is called.
    // Decoding them also proves that the separate decoder and joint work after the fused model is
    // gone.
    feed(e, kit_.samples({{1, 0.16}, {2, 0.72}}, 1.12));
    EXPECT_EQ(e.processedChunks(), 2);
    EXPECT_EQ(e.finish(), "bravo charlie");
}

// Only the fact of a throw is checked, not its type or text, as the cases break different files
// and may fail in different layers.
TEST_F(NemotronEngineTest, MissingOrBrokenFilesFailTheLoad) {
    struct Case {
        std::string label;
        // Damages a complete folder in place. The last two cases leave valid JSON of the wrong
        // structure, so a tokenizer that merely parses is not enough.
        std::function<void(const fs::path&)> spoil;
    };
    const std::vector<Case> cases = {
        {"no encoder", [](const fs::path& p) { fs::remove_all(p / "encoder"); }},
        {"no joint", [](const fs::path& p) { fs::remove_all(p / "joint.mlmodelc"); }},
        {"no tokenizer", [](const fs::path& p) { fs::remove(p / "tokenizer.json"); }},
        {"tokenizer an array", [](const fs::path& p) { writeFile(p / "tokenizer.json", "[\"a\"]"); }},
        {"tokenizer of numbers", [](const fs::path& p) { writeFile(p / "tokenizer.json", R"({"1": 2})"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Requested inside the loop so that the damage of one case does not carry over into the
        // next.
        const auto path = folder(NemotronChunkSize::ms560);
        c.spoil(path);
        StreamingNemotronAsrManager e(std::nullopt, NemotronChunkSize::ms560);
        EXPECT_ANY_THROW(e.loadModels(path));
    }
}

// Models whose outputs have the wrong shape or element type still load; the refusal comes with the
// first chunk, and the chunk is then kept rather than lost.
TEST_F(NemotronEngineTest, OutputsOfTheWrongKindAreRefusedBeforeTheyAreRead) {
    struct Case {
        std::string label;
        std::string bundle;  // the file to replace
        nlohmann::json description;
        std::string message;
    };
    const auto g = testsupport::nemotronToneGeometry(NemotronChunkSize::ms560, NemotronMetadata::full);
    const nlohmann::json encoderInputs = {{{"name", "mel"}, {"shape", {1, 128, g.totalMelFrames}}},
                                          {{"name", "mel_length"}, {"dataType", "int32"}, {"shape", {1}}},
                                          {{"name", "cache_channel"}, {"shape", g.cacheChannelShape}},
                                          {{"name", "cache_time"}, {"shape", g.cacheTimeShape}},
                                          {{"name", "cache_len"}, {"dataType", "int32"}, {"shape", {1}}}};
    // Wraps the given output list in an encoder that accepts the tier's real inputs. "encoded" is
    // filled with 1.0, not zero, so the load-time probe does not reject it and the fault is met in
    // process.
    const auto encoder = [&](nlohmann::json outputs) {
        return nlohmann::json{{"functions",
                               {{{"name", "main"},
                                 {"inputs", encoderInputs},
                                 {"outputs", std::move(outputs)},
                                 {"executor", {{"kind", "constant"}, {"params", {{"values", {{"encoded", 1.0}}}}}}}}}}};
    };
    // Only the element type varies. With "int32" the logits have the expected count of 1025, so
    // the type check alone can refuse them.
    const auto joint = [](const char* dataType) {
        return nlohmann::json{
            {"functions",
             {{{"name", "main"},
               {"inputs",
                {{{"name", "encoder"}, {"shape", {1, 1025, 1}}}, {{"name", "decoder"}, {"shape", {1, 1025, 1}}}}},
               {"outputs", {{{"name", "logits"}, {"dataType", dataType}, {"shape", {1025}}}}},
               {"executor", {{"kind", "constant"}, {"params", {{"values", {{"logits", 1.0}}}}}}}}}}};
    };
    const std::vector<Case> cases = {
        {"encoded of rank 2", "encoder/encoder_int8.mlmodelc", encoder({{{"name", "encoded"}, {"shape", {1, 1025}}}}),
         "ASR processing failed: Encoder output \"encoded\" has shape [1, 1025], expected [1, D, T]"},
        {"encoded in 16 bits", "encoder/encoder_int8.mlmodelc",
         encoder({{{"name", "encoded"}, {"dataType", "float16"}, {"shape", {1, 1025, 7}}}}),
         "ASR processing failed: Encoder output \"encoded\" is not a float32 array"},
        {"a cache of another shape", "encoder/encoder_int8.mlmodelc",
         encoder({{{"name", "encoded"}, {"shape", {1, 1025, 7}}},
                  {{"name", "cache_len_out"}, {"dataType", "int32"}, {"shape", {2}}}}),
         "ASR processing failed: Encoder output \"cache_len_out\" has shape [2], expected [1]"},
        {"integer logits", "joint.mlmodelc", joint("int32"),
         "ASR processing failed: Output \"logits\" is not a float32 array"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const auto path = folder(NemotronChunkSize::ms560);
        coreml::testing::writeBundle(path / c.bundle, c.description);
        StreamingNemotronAsrManager e(std::nullopt, NemotronChunkSize::ms560);
        // Deliberately outside the caught call: an exception here would fail the test, which pins
        // down that these bundles pass the load.
        e.loadModels(path);
        const auto samples = kit_.samples({{1, 0.16}}, 0.56);
        const auto error = caught<ASRError>([&] { e.process(*pcmBuffer(samples)); });
        ASSERT_TRUE(error);
        EXPECT_EQ(error->what(), c.message);
        EXPECT_EQ(e.processedChunks(), 0);
        // A failed chunk is neither counted nor removed from the buffer: all 8960 samples are
        // still there, even in the joint case, where the encoder's output was acceptable.
        EXPECT_EQ(e.bufferedSampleCount(), samples.size());
    }
}

// The vocabulary's size is limited before it is parsed; the file grown here would otherwise cost
// its full length in memory.
TEST_F(NemotronEngineTest, AHugeVocabularyFileIsNotReadIntoMemory) {
    const auto path = folder(NemotronChunkSize::ms560);
    // 64 * 2^20 + 1 = 67108865 bytes, far above the 16 MiB that the message names.
    fs::resize_file(path / "tokenizer.json", (std::uintmax_t{64} << 20) + 1);  // sparse: nothing is written
    StreamingNemotronAsrManager e(std::nullopt, NemotronChunkSize::ms560);
    const auto error = caught<ASRError>([&] { e.loadModels(path); });
    ASSERT_TRUE(error);
    // Searches for a part of the message, so text around it, such as a prefix, may change freely.
    EXPECT_NE(std::string(error->what()).find("tokenizer.json is larger than the 16 MiB cap"), std::string::npos)
        << error->what();
}

// Adds a loopback hub to the engine fixture: serve publishes a repository, and fetched tells
// afterwards how often its files were asked for.
class NemotronHubTest : public NemotronEngineTest {
protected:
    // Serves a tone folder as the tier's repository, with the catalogue's other files.
    void serve(Repo repository, std::optional<NemotronChunkSize> tier) {
        // The counter gives each call its own folder (staging1, staging2), so serving a second
        // repository does not overwrite the files of the first.
        const auto staging = temp_ / ("staging" + std::to_string(++staged_));
        testsupport::writeNemotronToneFolder(staging, tier, {.fused = true});
        coreml::testing::writeBundle(staging / "preprocessor.mlmodelc",
                                     nlohmann::json::parse(R"({"functions": [{"name": "main",
            "inputs": [{"name": "x", "shape": [1]}], "outputs": [{"name": "y", "shape": [1]}],
            "executor": {"kind": "zeros"}}]})"));
        const std::string remote(remotePath(repository));
        // Dereferenced without a check, so serve and fetched may be used only with repositories
        // that have a sub path.
        const std::string sub(*subPath(repository));
        hub_.addFolder(remote, "main", staging, sub);
    }
    // Counts requests, not distinct files: a file asked for twice counts twice. The "main" in the
    // prefix must match the revision passed to addFolder, and the closing slash keeps out a sub
    // path that merely begins with the same characters.
    int fetched(Repo repository) const {
        int count = 0;
        const std::string prefix =
            "/" + std::string(remotePath(repository)) + "/resolve/main/" + std::string(*subPath(repository)) + "/";
        for (const auto& r : hub_.requests())
            if (r.path.starts_with(prefix)) ++count;
        return count;
    }

    // Must be declared before hub_, which is initialised from it and refers into it.
    testsupport::LoopbackHubSession session_;
    testsupport::LoopbackHub& hub_ = session_.hub();
    int staged_ = 0;
};

TEST_F(NemotronHubTest, WithoutATierThe2240RepositoryIsFetchedIntoTheModelsFolder) {
    serve(Repo::nemotronStreaming2240, std::nullopt);
    // Published although it must not be used: a count of zero then shows that the engine chose the
    // other repository, not that this one was unavailable.
    serve(Repo::nemotronStreaming560, NemotronChunkSize::ms560);
    // Moves the default models folder under the test's temporary directory, so the load writes
    // nothing into the user's data folder. The variable has to be set before loadModels works out
    // its target.
    harness::ScopedEnvironmentVariable dataHome("XDG_DATA_HOME", (temp_ / "data").string());
    StreamingNemotronAsrManager e;
    e.loadModels();
    EXPECT_GT(fetched(Repo::nemotronStreaming2240), 0);
    EXPECT_EQ(fetched(Repo::nemotronStreaming560), 0);
    EXPECT_TRUE(
        fs::exists(temp_ / "data" / "Vocalith" / "Models" / "nemotron-streaming" / "2240ms" / "tokenizer.json"));
    EXPECT_EQ(e.config().chunkMs, 2240);
    const std::vector<testsupport::TonePiece> script{{1, 0.16}, {2, 2.48}};
    // 3.0 s is one chunk of 2.24 s and a remainder of 0.76 s, so finish is called with an
    // incomplete chunk outstanding and must still return both words.
    feed(e, kit_.samples(script, 3.0));
    EXPECT_EQ(e.finish(), "bravo charlie");

    // A tier selects its own repository; the given root replaces the default one.
    std::vector<DownloadProgress> reports;
    StreamingNemotronAsrManager small(std::nullopt, NemotronChunkSize::ms560);
    coreml::MLModelConfiguration cpu;
    cpu.computeUnits = coreml::MLComputeUnits::cpuOnly;
    // The passed configuration replaces the engine's default compute units, as checked below.
    // Reports are collected by reference, so the vector has to outlive the load.
    small.loadModels(temp_ / "root", cpu, [&](const DownloadProgress& p) { reports.push_back(p); });
    EXPECT_GT(fetched(Repo::nemotronStreaming560), 0);
    EXPECT_FALSE(reports.empty());
    EXPECT_EQ(small.mlConfiguration().computeUnits, coreml::MLComputeUnits::cpuOnly);
    EXPECT_TRUE(fs::exists(temp_ / "root" / "nemotron-streaming" / "560ms" / "decoder.mlmodelc"));
    EXPECT_EQ(small.config().chunkMs, 560);
}

// Uses no fixture, since a bare engine needs neither folder nor hub. The decoder count of zero
// shows that construction runs no model.
TEST(NemotronEngineDefaultsTest, ConstructionLoadsNothingAndChoosesTheNeuralEngine) {
    StreamingNemotronAsrManager e;
    EXPECT_EQ(e.mlConfiguration().computeUnits, coreml::MLComputeUnits::cpuAndNeuralEngine);
    EXPECT_TRUE(e.mlConfiguration().allowLowPrecisionAccumulationOnGPU);
    EXPECT_EQ(e.config(), NemotronStreamingConfig::defaults());
    EXPECT_FALSE(e.usesFusedDecoderJoint());
    EXPECT_EQ(e.decoderRuns(), 0);
}

}  // namespace
}  // namespace vocalith::testing
