/*
 * Drives AsrModels through loading, downloading, vocabulary parsing and encoder ladders, using
 * small model folders in a temporary directory and a hub on the loopback interface. The fixture
 * points XDG_DATA_HOME at that directory, so default cache folders land inside it, and starts each
 * test offline. A test writes a folder or serves one from the hub, calls an entry point, and
 * judges the outcome by the files left, the log, the hub's request count or the transcribed text.
 * Tests that need the hub must serve their files first and then switch offline mode off.
 */
#include "Vocalith/ASR/Parakeet/SlidingWindow/TDT/AsrManager.hpp"
#include "Vocalith/ASR/Parakeet/SlidingWindow/TDT/AsrModels.hpp"
#include "Vocalith/Shared/Download/DownloadError.hpp"
#include "Vocalith/Shared/Download/ModelHub.hpp"
#include "Vocalith/Shared/MLModelConfigurationUtils.hpp"
#include "platform/coreml/MLModelError.hpp"
#include "tests/support/Caught.hpp"
#include "tests/support/ChildProcess.hpp"
#include "tests/support/LogCapture.hpp"
#include "tests/support/LoopbackHub.hpp"
#include "tests/support/LoopbackHubSession.hpp"
#include "tools/harness/TempFolder.hpp"
#include "tools/programkit/parakeet/FrameCodedAudio.hpp"
#include "tests/support/parakeet/ParakeetModelFolder.hpp"
#include "tests/support/standin/WriteBundle.hpp"

#include <gtest/gtest.h>

namespace {

using namespace vocalith;
using namespace programkit::parakeet;
using namespace testsupport::parakeet;
using testsupport::caught;
using testsupport::LoopbackHub;
using harness::ScopedEnvironmentVariable;
using harness::TempFolder;
namespace fs = std::filesystem;
using V = AsrModelVersion;

// Four spoken codes with silence before, between and after them. The tests expect "the Cat. cat"
// from it whatever the version.
const std::vector<int> kModelsScript = frameCodes(
    {{kSilence, 2}, {0, 3}, {kSilence, 1}, {1, 2}, {kSilence, 1}, {3, 1}, {kSilence, 2}, {2, 4}, {kSilence, 3}});

// A temporary models root as the default one, the hub offline unless a test serves one.
class ModelSetTest : public ::testing::Test {
protected:
    // A fetch that a test did not plan then fails with a DownloadError instead of going through
    // unnoticed.
    void SetUp() override { ModelHub::setOfflineMode(true); }
    // The ladder test lowers the platform version, which would otherwise stay in force for later
    // tests.
    void TearDown() override { coreml::setPlatformVersion(savedPlatform_); }

    fs::path folderOf(V version) const { return AsrModels::defaultCacheDirectory(version); }
    // Writes to the default cache folder of the version in the options, which is where download
    // and load look when no directory is given.
    fs::path write(const ParakeetFolderOptions& options) const {
        const fs::path folder = folderOf(options.version);
        writeParakeetModelFolder(folder, options);
        return folder;
    }
    // Serves every file of `folder` as repository `repo`'s files at "main".
    void serve(Repo repo, const fs::path& folder) { hub_.addFolder(std::string(remotePath(repo)), "main", folder); }

    // Order matters: data_ takes its value from root_, and hub_ refers into session_, so each must
    // follow the member it uses. Destruction runs in reverse, so the environment variable is put
    // back before the folder it names goes away.
    harness::TempFolder root_;
    harness::ScopedEnvironmentVariable data_{"XDG_DATA_HOME", root_.path().string()};
    testsupport::LoopbackHubSession session_;
    LoopbackHub& hub_ = session_.hub();
    testsupport::LogCapture log_;
    coreml::OperatingSystemVersion savedPlatform_ = coreml::platformVersion();
};

// Runs the loaded set end to end, from rendered audio to text. The decoder state must have as many
// layers as the version's decoder, one for tdtCtc110m and two for the others used here.
std::string transcript(const AsrModels& models) {
    auto engine = AsrManager::make({}, models);
    TdtDecoderState state(decoderLayers(models.version));
    return engine->transcribe(renderFrames(kModelsScript), state).text;
}

TEST_F(ModelSetTest, EveryVersionLoadsEveryWay) {
    // These four cover each distinct pairing of blank ID and layer count: 8192 with 2, 1024 with
    // 2, 1024 with 1, and 3072 with 2.
    for (V version : {V::v3, V::v2, V::tdtCtc110m, V::tdtJa}) {
        SCOPED_TRACE(caseName(version));
        ParakeetFolderOptions options;
        options.version = version;
        const fs::path folder = write(options);
        std::vector<std::pair<std::string, AsrModels>> sets;
        sets.emplace_back("load", AsrModels::load(folder, std::nullopt, version));
        sets.emplace_back("loadLocal", AsrModels::loadLocal(folder, version));
        // The hub is offline, so this succeeds only because the folder written above is found
        // complete.
        sets.emplace_back("downloadAndLoad", AsrModels::downloadAndLoad(std::nullopt, std::nullopt, version));
        for (const auto& [way, models] : sets) {
            SCOPED_TRACE(way);
            EXPECT_EQ(models.version, version);
            // Only the fused version comes without an encoder. Callers must check for null or ask
            // usesSplitFrontend before touching it.
            EXPECT_EQ(models.encoder == nullptr, version == V::tdtCtc110m);
            EXPECT_EQ(models.usesSplitFrontend(), version != V::tdtCtc110m);
            // The options ask for no ladder and the folder has no CTC head; both are optional, and
            // their absence must not fail the load.
            EXPECT_FALSE(models.ctcHead);
            EXPECT_TRUE(models.encoderLadder.empty());
            // One entry for each ID below the blank, so 8192 entries for v3 and 3072 for tdtJa.
            EXPECT_EQ(models.vocabulary.size(), size_t(blankId(version)));
            // The first dimension has to match the layers of TdtDecoderState: {1, 1, 640} for
            // tdtCtc110m, {2, 1, 640} for the others.
            EXPECT_EQ(models.decoder->modelDescription().inputDescriptionsByName.at("h_in").multiArrayConstraint->shape,
                      (std::vector<int64_t>{decoderLayers(version), 1, 640}));
            EXPECT_EQ(models.configuration.computeUnits, coreml::MLComputeUnits::cpuAndNeuralEngine);
            // A split preprocessor is held to the CPU whatever the configuration says. The fused
            // one also does the encoder's work, so it gets the configured units.
            EXPECT_EQ(models.preprocessor->configuration().computeUnits,
                      version == V::tdtCtc110m ? coreml::MLComputeUnits::cpuAndNeuralEngine
                                               : coreml::MLComputeUnits::cpuOnly);
            EXPECT_EQ(transcript(models), "the Cat. cat");
        }
        EXPECT_TRUE(log_.contains("ASR models already present at: " + folder.string()));
    }
}

TEST_F(ModelSetTest, DownloadFetchesFromTheHub) {
    // A separate folder for what the hub serves, so the cache folder starts out empty and the
    // files can only come from the download.
    harness::TempFolder staging;
    ParakeetFolderOptions options;
    options.version = V::v2;
    writeParakeetModelFolder(staging.path(), options);
    serve(Repo::parakeetV2, staging.path());
    ModelHub::setOfflineMode(false);
    std::vector<double> fractions;
    const fs::path folder =
        AsrModels::download(std::nullopt, false, V::v2, ParakeetEncoderPrecision::int8, std::nullopt,
                            [&](const DownloadProgress& p) { fractions.push_back(p.fractionCompleted); });
    EXPECT_EQ(folder, folderOf(V::v2));
    EXPECT_TRUE(AsrModels::modelsExist(folder, V::v2));
    // Asks only that progress is reported at least once, not how many steps there are or what the
    // last value is.
    EXPECT_FALSE(fractions.empty());
    // Present now: nothing more is fetched.
    const size_t requests = hub_.requests().size();
    // The request count must not move at all, so a complete folder is recognised from the disk
    // without asking the hub for so much as a listing.
    AsrModels::download(std::nullopt, false, V::v2);
    EXPECT_EQ(hub_.requests().size(), requests);
    EXPECT_EQ(transcript(AsrModels::load(folder, std::nullopt, V::v2)), "the Cat. cat");
}

// The directory argument only locates the models root: files live in the repository's own folder
// beside it. Here the argument is Documents, so force deletes and refills the parakeet-tdt-0.6b-v2
// folder next to it.
TEST_F(ModelSetTest, ForcedDownloadRemovesTheLocalFolderNeverTheArgument) {
    harness::TempFolder staging;
    ParakeetFolderOptions options;
    options.version = V::v2;
    writeParakeetModelFolder(staging.path(), options);
    serve(Repo::parakeetV2, staging.path());
    const fs::path modelsRoot = folderOf(V::v2).parent_path();
    write(options);
    // The temporary folder's write takes a path relative to its root, hence fs::relative. This
    // file is in no served set, so it survives unless the whole folder is removed.
    const fs::path stale = root_.write(fs::relative(folderOf(V::v2) / "stale.bin", root_.path()), "old");
    // The argument names another folder of the root, holding the user's own file.
    const fs::path argument = modelsRoot / "Documents";
    const fs::path own = root_.write(fs::relative(argument / "notes.txt", root_.path()), "mine");
    ModelHub::setOfflineMode(false);
    // Returns the argument as given, not the folder that was filled.
    EXPECT_EQ(AsrModels::download(argument, true, V::v2), argument);
    EXPECT_TRUE(fs::exists(own));
    EXPECT_FALSE(fs::exists(stale));
    EXPECT_TRUE(AsrModels::modelsExist(argument, V::v2));
    // A full set was already on disk, so a request for a decoder file proves that force fetched
    // again instead of reusing it.
    EXPECT_GE(hub_.requestCount(LoopbackHub::resolvePath(std::string(remotePath(Repo::parakeetV2)), "main",
                                                         "Decoder.mlmodelc/standin.json")),
              1);
    // With force and nothing there, it simply fetches.
    fs::remove_all(folderOf(V::v2));
    EXPECT_NO_THROW(AsrModels::download(std::nullopt, true, V::v2));
    EXPECT_TRUE(AsrModels::modelsExist(folderOf(V::v2), V::v2));
}

// A folder with a revision marker counts as present only if the marker names the revision pinned
// for its repository. Complete files alone are not enough when the marker says something else.
TEST_F(ModelSetTest, RevisionMarkers) {
    ParakeetFolderOptions options;
    options.version = V::plimet25;
    const fs::path folder = write(options);
    const std::string pinned(revision(Repo::plimet25));
    // The trailing newline is deliberate: the comparison has to ignore it.
    root_.write(fs::relative(folder / ".vocalith-revision", root_.path()), pinned + "\n");
    // Passes CPU and GPU explicitly because this version refuses an explicit request that includes
    // the Neural Engine.
    EXPECT_EQ(AsrModels::download(std::nullopt, false, V::plimet25, ParakeetEncoderPrecision::int8,
                                  coreml::MLComputeUnits::cpuAndGPU),
              folder);
    EXPECT_TRUE(log_.contains("ASR models already present at: " + folder.string()));
    // Without this the line logged by the first call would still be there and the last check would
    // fail.
    log_.clear();
    root_.write(fs::relative(folder / ".vocalith-revision", root_.path()), "main\n");
    // Not current: the hub layer is asked, and offline it refuses.
    EXPECT_TRUE(caught<DownloadError>([&] {
        AsrModels::download(std::nullopt, false, V::plimet25, ParakeetEncoderPrecision::int8,
                            coreml::MLComputeUnits::cpuAndGPU);
    }));
    EXPECT_FALSE(log_.contains("ASR models already present at: " + folder.string()));
}

TEST_F(ModelSetTest, VocabularyFetchedWhenMissing) {
    ParakeetFolderOptions options;
    options.version = V::v3;
    const fs::path folder = write(options);
    // Removes the vocabulary alone. The bundles stay, so the repair should be one file and not a
    // whole repository.
    fs::remove(folder / "parakeet_vocab.json");
    const auto error = caught<DownloadError>(
        [&] { AsrModels::ensureVocabularyDownloaded(V::v3, ParakeetEncoderPrecision::int8, folder); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->errorCase(), DownloadError::Case::networkDisabled);
    // The message names the single-file operation and the file, which shows that no full download
    // was tried.
    EXPECT_NE(std::string(error->what()).find("fetchFile(parakeet_vocab.json)"), std::string::npos);

    const std::string remote(remotePath(Repo::parakeetV3));
    // Two entries are enough although v3 has 8192 tokens: this step fetches the file and does not
    // compare its size with the blank ID.
    hub_.addFile(remote, "main", "parakeet_vocab.json", R"(["\u2581a", "b"])");
    ModelHub::setOfflineMode(false);
    AsrModels::ensureVocabularyDownloaded(V::v3, ParakeetEncoderPrecision::int8, folder);
    EXPECT_EQ(hub_.requestCount(LoopbackHub::resolvePath(remote, "main", "parakeet_vocab.json")), 1);
    EXPECT_EQ(AsrModels::parseVocabulary(folder / "parakeet_vocab.json").size(), 2u);
    // The served text is 16 bytes, which rounds down to 0 KB.
    EXPECT_TRUE(log_.contains("Downloaded vocabulary parakeet_vocab.json (0 KB)"));
    // Present: not fetched again.
    AsrModels::ensureVocabularyDownloaded(V::v3, ParakeetEncoderPrecision::int8, folder);
    EXPECT_EQ(hub_.requestCount(LoopbackHub::resolvePath(remote, "main", "parakeet_vocab.json")), 1);
}

// A vocabulary is either an array, where the position is the ID, or an object from ID to piece.
// Both end up as the same map.
TEST_F(ModelSetTest, VocabularyFormats) {
    struct Case {
        std::string content;
        std::optional<std::unordered_map<int, std::string>> expected;
        std::string error;
    };
    // In an object, a key that is not a whole int is dropped and the rest kept: "x", "-", "7 "
    // with its space, and 99999999999, which does not fit; "+5" is read as 5. A value that is not
    // a string rejects the whole file as an unexpected format. Broken JSON or a bare number is a
    // parsing failure, and an empty array is a valid empty vocabulary.
    const std::vector<Case> cases = {
        {R"({"0": "a", "1": "b", "x": "c"})", std::unordered_map<int, std::string>{{0, "a"}, {1, "b"}}, ""},
        {R"({"+5": "a", "-": "b", "99999999999": "c", "7 ": "d"})", std::unordered_map<int, std::string>{{5, "a"}}, ""},
        {R"(["a", 1])", std::nullopt, "Failed to load ASR models: Vocabulary file has unexpected format"},
        {R"({"0": 1})", std::nullopt, "Failed to load ASR models: Vocabulary file has unexpected format"},
        {"42", std::nullopt, "Failed to load ASR models: Vocabulary parsing failed"},
        {"[\"a\"", std::nullopt, "Failed to load ASR models: Vocabulary parsing failed"},
        {"[]", std::unordered_map<int, std::string>{}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content);
        const fs::path file = root_.write("vocab.json", c.content);
        if (c.expected) {
            EXPECT_EQ(AsrModels::parseVocabulary(file), *c.expected);
        } else {
            const auto error = caught<AsrModelsError>([&] { AsrModels::parseVocabulary(file); });
            ASSERT_TRUE(error);
            EXPECT_EQ(std::string(error->what()), c.error);
        }
    }
    // Beyond the hub reader's caps: the engine's own case, naming the file and the cap.
    const fs::path huge = root_.write("huge.json", "[]");
    // Grows the file to 16,777,217 bytes, one past the cap, filling with zeros. The error must
    // speak of size and not of bad JSON, so size is checked before the content is parsed.
    fs::resize_file(huge, (std::uintmax_t{16} << 20) + 1);
    // One piece here plus 1,048,576 in the loop makes one entry too many. At three bytes each the
    // file is only about 3 MB, well under the byte cap, so the entry cap is what refuses it.
    std::string entries = "[\"\"";
    for (int i = 0; i < (1 << 20); ++i) entries += ",\"\"";
    const fs::path many = root_.write("many.json", entries + "]");
    for (const auto& [file, cap] : {std::pair{huge, std::string(" is larger than the 16 MiB cap")},
                                    std::pair{many, std::string(" has more than the 1048576 entries allowed")}}) {
        const auto refused = caught<AsrModelsError>([&] { AsrModels::parseVocabulary(file); });
        ASSERT_TRUE(refused);
        EXPECT_EQ(refused->errorCase(), AsrModelsError::Case::loadingFailed);
        EXPECT_NE(std::string(refused->what()).find(file.string() + cap), std::string::npos) << refused->what();
    }
    // A missing file is reported as modelNotFound with its path, not as a parsing failure.
    const fs::path missing = root_ / "none.json";
    const auto error = caught<AsrModelsError>([&] { AsrModels::parseVocabulary(missing); });
    ASSERT_TRUE(error);
    EXPECT_EQ(std::string(error->what()), "ASR model 'none.json' not found at: " + missing.string());
}

// What a hostile hub's "vocab.json" costs before it is refused, in a child held to a memory limit:
// never a tree of the whole document, at most a few times the file for what is kept.
TEST_F(ModelSetTest, OversizedVocabulariesFailFastWithinTheirSize) {
    // Joins open, count copies of item, and close. Reserving the full length first avoids repeated
    // reallocation while tens of megabytes are appended.
    const auto repeated = [](std::string_view open, std::string_view item, std::string_view close, size_t count) {
        std::string text(open);
        text.reserve(open.size() + item.size() * count + close.size());
        for (size_t i = 0; i < count; ++i) text += item;
        return text + std::string(close);
    };
    // Builds 8193 distinct pieces, from w0 to w8192, each with a word marker in front; the comma
    // goes before every piece but the first.
    std::string realSized = "[";
    for (int id = 0; id < 8193; ++id) realSized += (id ? ",\"\u2581w" : "\"\u2581w") + std::to_string(id) + "\"";
    realSized += "]";
    constexpr std::int64_t MiB = std::int64_t{1} << 20;
    struct Case {
        const char* name;
        std::string content;
        bool loads;
        // Growth allowed: the process's own buffers (and the sanitizers' shadow of what it
        // touches), plus what is kept: a few times a file that is read, and for a file of tiny
        // pieces the entry cap's map (2^20 nodes of about 64 bytes, twice that under the sanitizers).
        std::int64_t limit;
    };
    // Each refused row strains a different guard. The first three exceed the 16 MiB byte cap. The
    // fourth is a million open brackets within it, so depth itself must not exhaust the stack. The
    // fifth has 1,048,577 entries in about 3 MB. The limit of 24 MiB is 25,165,824 bytes, so
    // merely reading the 36 MB file whole would already break it.
    const std::vector<Case> cases = {
        {"36 MB of 12 M empty pieces", repeated("[\"\"", ",\"\"", "]", 12'000'000), false, 24 * MiB},
        {"35 MB of 3 M ids", repeated("{", "\"1000000\":\"\u2581word\",", "\"0\":\"a\"}", 1'700'000), false, 24 * MiB},
        {"24 MB of nesting", repeated("", "[", "", 24'000'000), false, 24 * MiB},
        {"nesting within the byte cap", repeated("", "[", "", 1'000'000), false, 24 * MiB},
        {"one entry beyond the entry cap", repeated("[\"\"", ",\"\"", "]", std::size_t{1} << 20), false, 192 * MiB},
        {"a real-sized vocabulary", realSized, true, 24 * MiB},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path file = root_.write("hostile.json", c.content);
        const auto size = std::int64_t(c.content.size());
        const std::int64_t limit = c.limit;
        // Parsing runs in a child so that a crash or a breached limit ends that process and not
        // the test run, and so that each row's peak is measured on its own.
        const auto outcome = testsupport::runInChild(
            [&] {
                // The exit status carries the result: 0 for all 8193 entries loaded, 1 for a
                // refusal as loadingFailed, 2 for a load with another count, 3 for a refusal under
                // another case.
                try {
                    return AsrModels::parseVocabulary(file).size() == 8193 ? 0 : 2;
                } catch (const AsrModelsError& error) {
                    return error.errorCase() == AsrModelsError::Case::loadingFailed ? 1 : 3;
                }
            },
            {.residentGrowthBytes = limit});
        // Being stopped by a signal or by the limit is a failure even for files that should be
        // refused; the parser has to return its error in order.
        ASSERT_EQ(outcome.end, testsupport::ChildOutcome::End::exited);
        EXPECT_EQ(outcome.status, c.loads ? 0 : 1);
        EXPECT_LE(outcome.peakGrowth, limit) << size << " bytes";
    }
}

// load accepts an empty vocabulary as it stands, while loadLocal insists on a piece for every ID
// below the blank, 0 to 1023 for v2.
TEST_F(ModelSetTest, EmptyVocabularyLoadsThroughTheHubButNotLocally) {
    ParakeetFolderOptions options;
    options.version = V::v2;
    const fs::path folder = write(options);
    root_.write(fs::relative(folder / "parakeet_vocab.json", root_.path()), "[]");
    EXPECT_TRUE(AsrModels::load(folder, std::nullopt, V::v2).vocabulary.empty());
    const auto error = caught<AsrModelsError>([&] { AsrModels::loadLocal(folder, V::v2); });
    ASSERT_TRUE(error);
    EXPECT_EQ(std::string(error->what()),
              "Failed to load ASR models: Local vocabulary must contain every token before the blank ID");
}

TEST_F(ModelSetTest, LocalLoadOfMissingBundlesAndCtcHead) {
    ParakeetFolderOptions options;
    options.version = V::v2;
    // The name matches no repository. loadLocal reads exactly the folder it is given, unlike load,
    // which goes to the repository's folder beside its argument.
    const fs::path folder = root_ / "local";
    writeParakeetModelFolder(folder, options);
    // A bundle that is well formed but set up to fail when loaded. A CTC head may be absent, but
    // one that is present and damaged must raise its error and not be skipped.
    auto broken = nlohmann::json::parse(R"({"functions": [{"name": "main", "inputs": [{"name": "x", "shape": [1]}],
        "outputs": [{"name": "y", "shape": [1]}], "executor": {"kind": "zeros"}}], "failures": {"load": "damaged"}})");
    coreml::testing::writeBundle(folder / "CtcHead.mlmodelc", broken);
    EXPECT_THROW(AsrModels::loadLocal(folder, V::v2), coreml::MLModelError);
    // Cleared first so that the next failure can come only from the missing joint bundle.
    fs::remove_all(folder / "CtcHead.mlmodelc");
    fs::remove_all(folder / "JointDecision.mlmodelc");
    const auto error = caught<AsrModelsError>([&] { AsrModels::loadLocal(folder, V::v2); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->errorCase(), AsrModelsError::Case::modelNotFound);
    EXPECT_EQ(std::string(error->what()),
              "ASR model 'JointDecision.mlmodelc' not found at: " + (folder / "JointDecision.mlmodelc").string());
}

TEST_F(ModelSetTest, EncoderLadderFromTheLoadedBundle) {
    ParakeetFolderOptions options;
    options.version = V::v3;
    // Given longest first on purpose: the ladder must come back sorted from short to long.
    options.ladderMilliseconds = {15000, 5000};
    const fs::path folder = write(options);
    // A folder argument of another name holds an encoder with other functions: it is not the one loaded.
    ParakeetFolderOptions other = options;
    other.ladderMilliseconds = {3000};
    const fs::path argument = folder.parent_path() / "elsewhere";
    writeParakeetModelFolder(argument, other);

    // Names the other folder, whose encoder would give a single rung of 3 seconds. Getting two
    // rungs proves that the repository's folder was used.
    const AsrModels models = AsrModels::load(argument, std::nullopt, V::v3);
    ASSERT_EQ(models.encoderLadder.size(), 2u);
    EXPECT_EQ(models.encoderLadder[0].seconds, 5.0);
    // One frame per 10 ms plus one: 5000 ms gives 501 and 15000 ms gives 1501.
    EXPECT_EQ(models.encoderLadder[0].melFrames, 501);
    // The short rung has a model of its own, while the 15 second rung shares the main encoder, so
    // that one is not loaded twice.
    EXPECT_NE(models.encoderLadder[0].model, models.encoder);
    EXPECT_EQ(models.encoderLadder[1].seconds, 15.0);
    EXPECT_EQ(models.encoderLadder[1].melFrames, 1501);
    EXPECT_EQ(models.encoderLadder[1].model, models.encoder);
    EXPECT_TRUE(log_.contains("Encoder ladder: 5.0 s, 15.0 s"));
    // The log shows the argument as passed, even though the bundle came from the folder beside it.
    EXPECT_TRUE(log_.contains("Loading ASR models from: " + argument.string()));

    // Core ML functions within one model need macOS 15. On 14 the same folder still loads, only
    // without a ladder.
    coreml::setPlatformVersion({14, 0, 0});
    EXPECT_TRUE(AsrModels::load(folder, std::nullopt, V::v3).encoderLadder.empty());
}

TEST_F(ModelSetTest, LadderSkipsMalformedFunctionNames) {
    ParakeetFolderOptions options;
    options.version = V::v3;
    // Starts from a normal v3 encoder and adds copies of its first function under four names. The
    // first two have no number before "ms" and the third lacks the suffix.
    nlohmann::json bundle = encoderBundle(options);
    for (const char* name : {"enc_ms", "enc_abcms", "enc_2000", "enc_2000ms"}) {
        nlohmann::json function = bundle["functions"][0];
        function["name"] = name;
        bundle["functions"].push_back(function);
    }
    const fs::path encoder = root_ / "Encoder.mlmodelc";
    coreml::testing::writeBundle(encoder, bundle);
    auto model = coreml::MLModel::load(encoder);
    const auto ladder = AsrModels::loadEncoderLadder(encoder, coreml::MLComputeUnits::cpuOnly, model);
    // Only "enc_2000ms" counts; its function takes 1501 frames, not the guessed 201.
    ASSERT_EQ(ladder.size(), 1u);
    // The seconds come from the function's name and the frames from its input shape, so the two
    // need not agree.
    EXPECT_EQ(ladder[0].seconds, 2.0);
    EXPECT_EQ(ladder[0].melFrames, 1501);
    // A missing bundle gives an empty ladder and no exception, because the ladder is an extra on
    // top of the main encoder.
    EXPECT_TRUE(
        AsrModels::loadEncoderLadder(root_ / "missing.mlmodelc", coreml::MLComputeUnits::cpuOnly, model).empty());
}

TEST_F(ModelSetTest, PresenceAndValidity) {
    ParakeetFolderOptions options;
    options.version = V::v3;
    const fs::path folder = write(options);
    // With no version or precision given the check means v3 at int8, the set written here.
    EXPECT_TRUE(AsrModels::modelsExist(folder));
    EXPECT_TRUE(AsrModels::isModelValid(V::v3));
    // int4 needs EncoderInt4.mlmodelc, which this folder does not have; another precision's
    // encoder is no substitute.
    EXPECT_FALSE(AsrModels::modelsExist(folder, V::v3, ParakeetEncoderPrecision::int4));
    // All bundles are still there, yet the set no longer counts as present, since the vocabulary
    // is checked along with them.
    fs::remove(folder / "parakeet_vocab.json");
    EXPECT_FALSE(AsrModels::modelsExist(folder));
    EXPECT_FALSE(AsrModels::isModelValid(V::v3));
    // Validation reports the gap in the log and returns false; it does not throw.
    EXPECT_TRUE(log_.contains("Model validation failed: model files not found"));
}

TEST(AsrModelsConfiguration, CiEnvironment) {
    {
        // An empty value still counts as CI: what matters is that the variable is set. It forces
        // CPU only, and the argument is passed through as the low precision flag.
        harness::ScopedEnvironmentVariable ci("CI", "");
        const auto config = AsrModels::optimizedConfiguration(false);
        EXPECT_EQ(config.computeUnits, coreml::MLComputeUnits::cpuOnly);
        EXPECT_FALSE(config.allowLowPrecisionAccumulationOnGPU);
    }
    {
        // A null value unsets the variable, so this block gives the same result when the tests
        // themselves run under CI.
        harness::ScopedEnvironmentVariable ci("CI", nullptr);
        const auto config = AsrModels::optimizedConfiguration(true);
        EXPECT_EQ(config.computeUnits, coreml::MLComputeUnits::cpuAndNeuralEngine);
        EXPECT_TRUE(config.allowLowPrecisionAccumulationOnGPU);
    }
    // The variable has its inherited value again here, so the default configuration must be the
    // same with or without CI.
    const auto config = AsrModels::defaultConfiguration();
    EXPECT_EQ(config.computeUnits, coreml::MLComputeUnits::cpuAndNeuralEngine);
    EXPECT_TRUE(config.allowLowPrecisionAccumulationOnGPU);
    EXPECT_TRUE(AsrModels::optimizedPredictionOptions().outputBackings.empty());
}

}  // namespace
