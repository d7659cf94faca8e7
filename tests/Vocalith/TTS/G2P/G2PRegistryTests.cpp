/*
 * Checks which calls of shared() return the same model instance and how long that instance lives.
 * HOME is pointed at a temporary folder where the default models folder matters, so the tests
 * never touch the user's own cache. Different spellings of one folder must lead to one instance,
 * which the callers own: once the last of them lets go, the next call builds a new, unloaded one.
 * Deleting the files after a load tells the two apart, since a loaded model still answers and a
 * new one fails.
 */
#include "Vocalith/TTS/G2P/G2PModel.hpp"
#include "Vocalith/TTS/G2P/MultilingualG2PModel.hpp"
#include "tests/Vocalith/TTS/G2P/G2PTestSupport.hpp"
#include "tests/support/Caught.hpp"

#include <functional>
#include <gtest/gtest.h>

namespace vocalith {
namespace {

namespace fs = std::filesystem;
using harness::ScopedEnvironmentVariable;
using harness::TempFolder;

struct SpellingCase {
    const char* name;
    // Another spelling of `models` under `root` (made there when it needs a link).
    std::function<std::optional<fs::path>(const fs::path& root, const fs::path& models)> spelling;
    // Whether the spelling must lead to the instance that the plain path gives.
    bool same;
};

const std::vector<SpellingCase>& spellingCases() {
    static const std::vector<SpellingCase> cases{
        {"the same path", [](const fs::path&, const fs::path& m) { return m; }, true},
        {"a symbolic link",
         [](const fs::path& root, const fs::path& m) {
             // Every case gets its own root, so the link can be made without meeting one from an
             // earlier run.
             fs::create_directory_symlink(m, root / "link");
             return root / "link";
         },
         true},
        {"dot and dot-dot parts", [](const fs::path&, const fs::path& m) { return m / "." / ".." / m.filename(); },
         true},
        {"a trailing separator", [](const fs::path&, const fs::path& m) { return fs::path(m.string() + "/"); }, true},
        {"a relative path", [](const fs::path&, const fs::path& m) { return fs::relative(m, fs::current_path()); },
         true},
        {"the default folder",
         [](const fs::path& root, const fs::path&) -> std::optional<fs::path> {
             (void)root;
             // No path at all stands for the default folder. It matches because checkSharing makes
             // models the default folder under its temporary HOME.
             return std::nullopt;
         },
         true},
        {"another folder", [](const fs::path& root, const fs::path&) { return root / "Other"; }, false},
    };
    return cases;
}

// The explicit default folder and its spellings give one instance; another folder another one.
template <class Model>
void checkSharing() {
    for (const auto& c : spellingCases()) {
        SCOPED_TRACE(c.name);
        const TempFolder home("g2p-home");
        // Has to be set before shared() is called, as the default folder is found through HOME.
        const ScopedEnvironmentVariable homeVariable("HOME", home.path().string());
        const fs::path models = home / ".cache" / "vocalith" / "Models";
        // The folder must exist before the spellings are made, so that the link and the dotted
        // path lead to something real.
        fs::create_directories(models);
        // Kept in a variable on purpose: if it were released before the second call, there would
        // be nothing left to share.
        const auto first = Model::shared(models);
        const auto second = Model::shared(c.spelling(home.path(), models));
        EXPECT_EQ(first == second, c.same);
        // The instance keeps the path as the first caller gave it, whatever spelling the second
        // one used.
        EXPECT_EQ(first->modelsDirectory(), models);
    }
}

TEST(G2PRegistryTests, SpellingsOfOneFolderShareTheEnglishModel) { checkSharing<G2PModel>(); }
TEST(G2PRegistryTests, SpellingsOfOneFolderShareTheMultilingualModel) { checkSharing<MultilingualG2PModel>(); }

TEST(G2PRegistryTests, TheDefaultInstanceKeepsNoDirectoryAndFindsItsFilesUnderTheCacheFolder) {
    const TempFolder home("g2p-home");
    const ScopedEnvironmentVariable homeVariable("HOME", home.path().string());
    const ScopedEnvironmentVariable ci("CI", nullptr);
    const auto model = G2PModel::shared();
    // The default instance stores no path, unlike one made with the explicit default folder, and
    // works out its kokoro folder from HOME.
    EXPECT_EQ(model->modelsDirectory(), std::nullopt);
    EXPECT_EQ(model->kokoroDirectory(), home / ".cache" / "vocalith" / "Models" / "kokoro");
    // The files are written only after the instance exists, which works because nothing is read
    // until the first word.
    home.write(".cache/vocalith/Models/kokoro/g2p_vocab.json", g2p_tests::englishVocabulary().dump());
    testsupport::writeG2PBundles(home / ".cache" / "vocalith" / "Models", testsupport::g2pEncoderBundle(),
                                 testsupport::g2pDecoderBundle(g2p_tests::catScript()));
    EXPECT_EQ(model->phonemize("at"), (std::vector<std::string>{"\u00e6", "t"}));
}

TEST(G2PRegistryTests, AnUnmakeableCacheFolderGivesTheEmptyKeyAndFailsTheLoad) {
    const TempFolder home("g2p-home");
    const ScopedEnvironmentVariable homeVariable("HOME", home.path().string());
    const ScopedEnvironmentVariable ci("CI", nullptr);
    // A plain file takes the name of a parent folder, so the cache folder below it cannot be
    // created.
    home.write(".cache", "a file where the cache folder's parent belongs");
    const auto english = G2PModel::shared();
    // Asking for the instance must not throw, and repeated calls still share one. The file system
    // error appears only when a word makes the model load.
    EXPECT_EQ(G2PModel::shared(), english);
    EXPECT_THROW(english->phonemize("cat"), fs::filesystem_error);
    const auto multilingual = MultilingualG2PModel::shared();
    EXPECT_EQ(MultilingualG2PModel::shared(), multilingual);
    EXPECT_THROW(multilingual->phonemize("chat", MultilingualG2PLanguage::french), fs::filesystem_error);
    // Under CI the same failure answers nothing.
    const ScopedEnvironmentVariable ciSet("CI", "");
    // The same instance threw a moment ago, so CI is looked up when the load fails and not when
    // the instance is built.
    EXPECT_EQ(english->phonemize("cat"), std::nullopt);
}

TEST(G2PRegistryTests, AReleasedInstanceIsReplacedByAnUnloadedOne) {
    const ScopedEnvironmentVariable ci("CI", nullptr);
    const TempFolder folder("g2p-registry");
    const fs::path models = folder / "Models";
    folder.write("Models/kokoro/g2p_vocab.json", g2p_tests::englishVocabulary().dump());
    testsupport::writeG2PBundles(models, testsupport::g2pEncoderBundle(),
                                 testsupport::g2pDecoderBundle(g2p_tests::catScript()));
    auto held = G2PModel::shared(models);
    held->loadIfNeeded();
    fs::remove_all(models / "kokoro");
    // While held, every caller gets the loaded instance, which no longer needs its files.
    EXPECT_EQ(G2PModel::shared(models), held);
    EXPECT_EQ(G2PModel::shared(models)->phonemize("cat"), (std::vector<std::string>{"k", "\u00e6", "t"}));
    // Watches the instance without owning it. If it has expired after the reset, the registry
    // holds no owning reference either.
    const std::weak_ptr<G2PModel> released = held;
    held.reset();
    EXPECT_TRUE(released.expired());
    // The files are gone, so an instance that still carried the loaded state would answer here.
    // The vocabulary error proves that this one starts from nothing.
    const auto fresh = G2PModel::shared(models);
    const auto error = testsupport::caught<G2PModelError>([&] { fresh->phonemize("cat"); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->errorCase(), G2PModelError::Case::vocabLoadFailed);
}

TEST(G2PRegistryTests, AReleasedMultilingualInstanceIsReplacedByAnUnloadedOne) {
    const ScopedEnvironmentVariable ci("CI", nullptr);
    const TempFolder folder("mg2p-registry");
    const fs::path models = folder / "Models";
    testsupport::G2PDecoderScript script;
    script.vocabulary = 320;
    testsupport::writeMultilingualG2PBundles(models, testsupport::multilingualG2PEncoderBundle(),
                                             testsupport::multilingualG2PDecoderBundle(script));
    auto held = MultilingualG2PModel::shared(models);
    // Loads the models before their files are deleted; the check below then depends on sharing the
    // loaded instance.
    held->ensureModelsAvailable();
    fs::remove_all(models / "kokoro");
    EXPECT_EQ(MultilingualG2PModel::shared(models)->phonemize("ab", MultilingualG2PLanguage::italian),
              (std::vector<std::string>{"a", "b"}));
    // held was the only lasting owner, as the pointer used in the check above ended with its
    // statement. The next call therefore gets a new instance, which finds no files.
    held.reset();
    const auto error = testsupport::caught<MultilingualG2PError>(
        [&] { MultilingualG2PModel::shared(models)->phonemize("ab", MultilingualG2PLanguage::italian); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->errorCase(), MultilingualG2PError::Case::modelLoadFailed);
}

}  // namespace
}  // namespace vocalith
