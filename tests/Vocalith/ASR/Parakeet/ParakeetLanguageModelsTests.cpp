/*
 * Exercises a model pack described by compile-time constants: parsing its vocabulary, checking
 * that its files are present, choosing an encoder, downloading it, and finding the root folder of
 * a repository. The fixture points the data directory at a temporary folder and puts the hub in
 * offline mode, and the tests then write the files they want found. What a load did is read from
 * its return value and from the messages caught in a memory log. One test leaves offline mode and
 * serves the repository from a loopback hub instead. Offline mode and the base URL are shared
 * static state, so they are put back after each test.
 */
#include "Vocalith/ASR/Parakeet/ParakeetLanguageModels.hpp"
#include "Vocalith/ASR/Parakeet/SlidingWindow/TDT/AsrModelsError.hpp"
#include "Vocalith/ModelRegistry.hpp"
#include "Vocalith/Shared/Download/ModelCache.hpp"
#include "Vocalith/Shared/Download/ModelHub.hpp"
#include "platform/log/MemoryLogSink.hpp"
#include "tests/support/Caught.hpp"
#include "tests/support/LoopbackHub.hpp"
#include "tests/support/standin/WriteBundle.hpp"
#include "tools/harness/TempFolder.hpp"

#include <fstream>
#include <gtest/gtest.h>

namespace vocalith {
namespace {

namespace fs = std::filesystem;

// A test-only pack: two-segment repository folder, both encoder precisions, a joint.
struct TestPack {
    static constexpr int64_t blankId = 1024;
    static constexpr Repo repo = Repo::parakeetEou160;
    static inline const std::string displayName = "Test Pack";
    static inline const std::string loggerCategory = "TestPack";
    static inline const std::string preprocessorFile = "pre.mlmodelc";
    // The two encoder names must differ, because tests put one or the other on disk to see which
    // one is picked up.
    static inline const std::string encoderFile = "enc_int8.mlmodelc";
    static inline const std::string decoderFile = "dec.mlmodelc";
    static inline const std::string vocabularyFile = "tokens.json";
    static inline const std::optional<std::string> jointFile = std::string("joint.mlmodelc");
    static constexpr bool hasInt8Encoder = true;
    static inline const std::optional<std::string> fp32EncoderFile = std::string("enc.mlmodelc");
};
using Pack = ParakeetLanguageModels<TestPack>;

// The stream is a temporary that closes at the end of its statement, so the file is complete on
// disk when the function returns.
void writeText(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
}

// Writes a bundle that the loads in these tests accept. Tests that need only a name on disk create
// a bare directory instead.
void writeModel(const fs::path& bundle) {
    coreml::testing::writeBundle(bundle, {{"functions", {{{"name", "main"}, {"executor", {{"kind", "zeros"}}}}}}});
}

class ParakeetPackTest : public ::testing::Test {
protected:
    void SetUp() override {
        sink_ = platform::MemoryLogSink::install();
        ModelHub::setOfflineMode(true);  // nothing is fetched: present files only
    }
    // Runs even when an assertion ends the test early, so neither the loopback address nor offline
    // mode leaks into a later test.
    void TearDown() override {
        ModelHub::setOfflineMode(false);
        ModelRegistry::setBaseURL(ModelRegistry::defaultBaseURL());
    }
    fs::path packFolder() const { return Pack::defaultCacheDirectory(); }
    // The default vocabulary has two entries, which is where the later checks for a size of 2 and
    // for "2 tokens" in the log come from.
    void writePack(const std::vector<std::string>& models, const std::string& vocabulary = R"(["a","b"])") {
        for (const auto& m : models) writeModel(packFolder() / m);
        writeText(packFolder() / "tokens.json", vocabulary);
        // What the catalogue lists for the borrowed repository, so the hub finds it complete.
        for (const auto& m : {"decoder.mlmodelc", "joint_decision.mlmodelc", "streaming_encoder.mlmodelc"})
            writeModel(packFolder() / m);
        writeText(packFolder() / "vocab.json", "{}");
    }
    // Compares the whole message, not a part of it, so expected lines have to match to the last
    // character. Level and category play no part.
    bool logged(const std::string& line) const {
        for (const auto& r : sink_->records())
            if (r.message == line) return true;
        return false;
    }
    // The order of these members matters. The variable below is initialised from this folder's
    // path, so the folder must be declared first; destruction runs in reverse, so the variable's
    // guard goes before the folder it points to.
    harness::TempFolder root_;
    harness::ScopedEnvironmentVariable data_{"XDG_DATA_HOME", root_.path().string()};
    std::shared_ptr<platform::MemoryLogSink> sink_;
};

TEST_F(ParakeetPackTest, VocabularyForms) {
    // In an array the position is the id. In an object the key is read as a signed integer: "+2"
    // gives 2 and "-1" gives -1, while "x", "1.5", " 3" and a number beyond 64 bits drop just that
    // entry. A value that is not a string fails the whole file, as do a bare number, cut-off JSON
    // and an empty file.
    const struct {
        std::string json;
        std::map<int64_t, std::string> expected;
        bool fails;
    } cases[] = {
        {R"(["a","b","c"])", {{0, "a"}, {1, "b"}, {2, "c"}}, false},
        {R"({"0":"a","1":"b","x":"c"})", {{0, "a"}, {1, "b"}}, false},
        {R"({"+2":"p","-1":"m","1.5":"f"," 3":"s"})", {{2, "p"}, {-1, "m"}}, false},
        {R"({"99999999999999999999":"big"})", {}, false},
        {"[]", {}, false},
        {"7", {}, true},
        {R"(["a",1])", {}, true},
        {R"({"0":1})", {}, true},
        {R"({"0":"a")", {}, true},
        {"", {}, true},
    };
    for (const auto& c : cases) {
        // Each round overwrites the same file, so nothing from the previous case is left to be
        // read.
        writeText(packFolder() / "tokens.json", c.json);
        if (c.fails) {
            const auto error =
                testsupport::caught<AsrModelsError>([&] { Pack::loadVocabulary(Pack::pack(), packFolder()); });
            ASSERT_TRUE(error) << c.json;
            EXPECT_EQ(error->errorCase(), AsrModelsError::Case::loadingFailed);
            EXPECT_STREQ(error->what(),
                         "Failed to load ASR models: Failed to parse vocab.json - expected array or dictionary format");
        } else {
            EXPECT_EQ(Pack::loadVocabulary(Pack::pack(), packFolder()), c.expected) << c.json;
        }
    }
    // An absurd size is refused before anything is read (a sparse file).
    fs::resize_file(packFolder() / "tokens.json", ParakeetLanguageModelSet::maxVocabularyBytes + 1);
    // The file is one byte over the limit. The refusal uses the same error case as unparsable
    // content, so a caller cannot tell the two apart by the case alone.
    const auto huge = testsupport::caught<AsrModelsError>([&] { Pack::loadVocabulary(Pack::pack(), packFolder()); });
    ASSERT_TRUE(huge);
    EXPECT_EQ(huge->errorCase(), AsrModelsError::Case::loadingFailed);
    fs::remove(packFolder() / "tokens.json");
    const auto missing = testsupport::caught<AsrModelsError>([&] { Pack::loadVocabulary(Pack::pack(), packFolder()); });
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->errorCase(), AsrModelsError::Case::modelNotFound);
    // Searching backwards from position 0 can match only at the very start, so this checks a
    // prefix. The fixed text says vocab.json, while the path after it carries the pack's own file
    // name, tokens.json, which the next check looks for.
    EXPECT_EQ(std::string(missing->what()).rfind("ASR model 'vocab.json' not found at: ", 0), 0u) << missing->what();
    EXPECT_NE(std::string(missing->what()).find("tokens.json"), std::string::npos);
}

TEST_F(ParakeetPackTest, ModelsExistTakesEitherEncoder) {
    const struct {
        std::vector<std::string> present;
        bool exists;
    } cases[] = {
        {{"pre.mlmodelc", "enc_int8.mlmodelc", "dec.mlmodelc", "joint.mlmodelc", "tokens.json"}, true},
        {{"pre.mlmodelc", "enc.mlmodelc", "dec.mlmodelc", "joint.mlmodelc", "tokens.json"}, true},
        {{"pre.mlmodelc", "dec.mlmodelc", "joint.mlmodelc", "tokens.json"}, false},
        {{"pre.mlmodelc", "enc.mlmodelc", "dec.mlmodelc", "tokens.json"}, false},
        {{"pre.mlmodelc", "enc.mlmodelc", "dec.mlmodelc", "joint.mlmodelc"}, false},
        {{"enc.mlmodelc", "dec.mlmodelc", "joint.mlmodelc", "tokens.json"}, false},
    };
    for (const auto& c : cases) {
        harness::TempFolder folder;
        // Every name, tokens.json included, becomes an empty directory. The check therefore rests
        // on existence and says nothing about whether the pack can be loaded.
        for (const auto& name : c.present) fs::create_directories(folder.path() / name);
        EXPECT_EQ(Pack::modelsExist(folder.path()), c.exists) << c.present.size();
    }
    // Without an fp32 file the integer encoder is required.
    auto plain = Pack::pack();
    // With no fp32 name in the pack, the enc.mlmodelc written below no longer counts as an
    // encoder, and enc_int8.mlmodelc is missing, so the answer is false although the same files
    // pass in the second row above.
    plain.fp32EncoderFile.reset();
    harness::TempFolder folder;
    for (const auto& name : {"pre.mlmodelc", "enc.mlmodelc", "dec.mlmodelc", "joint.mlmodelc", "tokens.json"})
        fs::create_directories(folder.path() / name);
    EXPECT_FALSE(ParakeetLanguageModelSet::modelsExist(plain, folder.path()));
}

TEST_F(ParakeetPackTest, LoadChoosesTheEncoderAndLabelsIt) {
    writePack({"pre.mlmodelc", "enc_int8.mlmodelc", "enc.mlmodelc", "dec.mlmodelc", "joint.mlmodelc"});
    // The label follows two flags. Without an int8 encoder it is "default" whatever was asked for;
    // with one, it is "int8" or "fp32" according to useInt8. The second and third rows differ only
    // in withFp32 and share a label.
    const struct {
        bool hasInt8, withFp32, useInt8;
        const char* label;
    } cases[] = {
        {true, true, true, "int8"},     {true, true, false, "fp32"},     {true, false, false, "fp32"},
        {false, true, true, "default"}, {false, true, false, "default"},
    };
    for (const auto& c : cases) {
        auto pack = Pack::pack();
        pack.hasInt8Encoder = c.hasInt8;
        if (!c.withFp32) pack.fp32EncoderFile.reset();
        // Without this, a line logged in an earlier round could satisfy the checks of this one.
        sink_->clear();
        // The pack is passed as a value here, so its flags can differ from round to round;
        // Pack::load goes by the constants of TestPack.
        const auto set = ParakeetLanguageModelSet::load(pack, packFolder(), c.useInt8, std::nullopt, {});
        EXPECT_TRUE(logged(std::string("Loaded preprocessor, encoder (") + c.label + "), decoder, and joint"))
            << c.label;
        EXPECT_TRUE(set.joint);
        EXPECT_EQ(set.blankId, 1024);
        EXPECT_EQ(set.vocabulary.size(), 2u);
        EXPECT_EQ(set.configuration.computeUnits, coreml::MLComputeUnits::cpuAndNeuralEngine);
        EXPECT_TRUE(logged("Successfully loaded Test Pack models with 2 tokens"));
    }
    // The full-precision encoder is loaded only when asked for and present.
    fs::remove_all(packFolder() / "enc_int8.mlmodelc");
    // With the int8 bundle gone, asking for full precision still succeeds through enc.mlmodelc.
    // Asking for int8 does not fall back to that file, and offline mode rules out a fetch, so the
    // next call throws.
    EXPECT_NO_THROW(Pack::load(packFolder(), false, std::nullopt, {}));
    EXPECT_ANY_THROW(Pack::load(packFolder(), true, std::nullopt, {}));
}

TEST_F(ParakeetPackTest, ACompleteFolderWithoutForceContactsNoHub) {
    // Bundles that cannot load: any hub call would fail.
    for (const auto& name : {"pre.mlmodelc", "enc.mlmodelc", "dec.mlmodelc", "joint.mlmodelc"})
        fs::create_directories(packFolder() / name);
    // An empty vocabulary is enough, since this path looks for the file and does not load it.
    writeText(packFolder() / "tokens.json", "[]");
    // The only encoder on disk is the fp32 one, and the folder still counts as complete. The
    // result is the folder itself.
    EXPECT_EQ(Pack::download(std::nullopt, true, true, false, {}), packFolder());
    EXPECT_TRUE(logged("Test Pack models already present at: " + packFolder().string()));
    // An incomplete folder goes to the hub, which (offline) fails.
    fs::remove(packFolder() / "tokens.json");
    EXPECT_ANY_THROW(Pack::download(std::nullopt, true, false, false, {}));
}

TEST_F(ParakeetPackTest, ForceRemovesTheRepositoryFolderNeverTheArgument) {
    // A target that is not the repository's folder: the root is its parent.
    const fs::path target = root_.path() / "elsewhere" / "mine";
    writeText(target / "keep.txt", "x");
    // The target "mine" does not end in the repository's folder name, so the models root is
    // "elsewhere" and the repository folder lies beside the target, not inside it.
    const fs::path repoFolder = root_.path() / "elsewhere" / std::string(folderName(Repo::parakeetEou160));
    writeText(repoFolder / "old.txt", "x");
    // The old folder is removed before anything is fetched. When the fetch then fails, the call
    // throws and the removed files do not come back, which the checks below confirm.
    EXPECT_ANY_THROW(Pack::download(target, true, false, true, {}));  // offline: nothing to fetch
    EXPECT_TRUE(fs::exists(target / "keep.txt"));
    EXPECT_FALSE(fs::exists(repoFolder));
    // The default target (a two-segment name): the root is two levels up, not the parent.
    writePack({"pre.mlmodelc", "enc_int8.mlmodelc", "dec.mlmodelc", "joint.mlmodelc"});
    // The sibling shares the first segment of the two-segment name. Its survival shows that force
    // removes just the 160ms folder and not the parent that other variants live under.
    writeText(packFolder().parent_path() / "320ms" / "sibling.txt", "x");
    EXPECT_ANY_THROW(Pack::download(std::nullopt, true, false, true, {}));
    EXPECT_FALSE(fs::exists(packFolder() / "pre.mlmodelc"));
    EXPECT_TRUE(fs::exists(packFolder().parent_path() / "320ms" / "sibling.txt"));
}

TEST_F(ParakeetPackTest, TheHubBringsTheVocabularyUnasked) {
    ModelHub::setOfflineMode(false);
    testsupport::LoopbackHub hub;
    // This must come before the download, which would otherwise go to the default address.
    ModelRegistry::setBaseURL(hub.baseURL());
    // The repository as the hub serves it: the pack's files and what the catalogue lists for it.
    harness::TempFolder staging;
    // The pack's files sit in a subfolder of the remote repository, so each bundle is published
    // under the "160ms/" prefix.
    const auto put = [&](const std::string& name, const fs::path& local) {
        hub.addFolder(std::string(remotePath(Repo::parakeetEou160)), "main", local, "160ms/" + name);
    };
    for (const auto& m : {"pre.mlmodelc", "enc_int8.mlmodelc", "dec.mlmodelc", "joint.mlmodelc", "decoder.mlmodelc",
                          "joint_decision.mlmodelc", "streaming_encoder.mlmodelc"}) {
        writeModel(staging.path() / m);
        put(m, staging.path() / m);
    }
    hub.addFile(std::string(remotePath(Repo::parakeetEou160)), "main", "160ms/tokens.json", R"(["a","b","c"])");
    hub.addFile(std::string(remotePath(Repo::parakeetEou160)), "main", "160ms/vocab.json", "{}");
    // The data folder is new and nothing was written to it in this test, so three entries can only
    // have come from the hub's tokens.json.
    const auto set = Pack::downloadAndLoad(std::nullopt, true, std::nullopt, {});
    EXPECT_EQ(set.vocabulary.size(), 3u);
    EXPECT_TRUE(fs::exists(packFolder() / "tokens.json"));
    EXPECT_FALSE(fs::exists(packFolder() / "enc.mlmodelc"));  // one encoder only
}

TEST(ModelsRoot, RootTable) {
    // If the target ends in the complete local name, as many segments are removed as that name
    // has: "/m/parakeet-eou-streaming/160ms" loses two and gives "/m". Otherwise one is removed:
    // "/m/other/160ms" matches in its last segment only, so the root is "/m/other". A trailing
    // slash makes no difference, and stripping can reach "/".
    const struct {
        const char* target;
        const char* local;
        const char* root;
    } cases[] = {
        {"/m/parakeet-eou-streaming/160ms", "parakeet-eou-streaming/160ms", "/m"},
        {"/m/parakeet-eou-streaming/160ms/", "parakeet-eou-streaming/160ms", "/m"},
        {"/m/other/160ms", "parakeet-eou-streaming/160ms", "/m/other"},
        {"/m/pack", "pack", "/m"},
        {"/m/x/y", "pack", "/m/x"},
        {"/parakeet-eou-streaming/160ms", "parakeet-eou-streaming/160ms", "/"},
    };
    for (const auto& c : cases) EXPECT_EQ(ModelCache::modelsRoot(c.target, c.local), fs::path(c.root)) << c.target;
}

}  // namespace
}  // namespace vocalith
