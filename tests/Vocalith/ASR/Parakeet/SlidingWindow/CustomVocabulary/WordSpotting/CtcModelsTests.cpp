/*
 * Checks how the CTC model set is located, downloaded and loaded, with a fake hub serving a tiny
 * set and captured log lines as evidence. A download ends in a repository folder holding two
 * compiled bundles and two JSON files; load reads such a folder through the hub code, while
 * loadDirect opens it without the hub. Requests and log messages accumulate over a test, so tests
 * that act twice compare against an earlier count or clear the log first.
 */
#include "Vocalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/WordSpotting/CtcModels.hpp"
#include "Vocalith/ASR/Parakeet/SlidingWindow/TDT/AsrModelsError.hpp"
#include "Vocalith/Shared/Download/DownloadError.hpp"
#include "Vocalith/Shared/Download/ModelHub.hpp"
#include "platform/coreml/MLModelError.hpp"
#include "tests/Vocalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/CtcStandIns.hpp"
#include "tests/Vocalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/VocabularyTestSupport.hpp"
#include "tests/support/Caught.hpp"
#include "tests/support/standin/WriteBundle.hpp"

#include <algorithm>
#include <fstream>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

using namespace vocalith;
using testsupport::caught;
using vocabularytest::VocabularyFixture;
namespace fs = std::filesystem;

// Fixture that turns the captured log and the hub's request list into two questions: which bundles
// the hub code loaded, in order, and whether any file under a given path was requested.
class CtcModelsTest : public VocabularyFixture {
protected:
    fs::path defaultFolder() const { return models_ / "parakeet-ctc-110m-coreml"; }
    std::vector<std::string> hubLoads() const {
        std::vector<std::string> out;
        // The prefix "Compiled model " is 15 characters long, so the name runs from index 15 to
        // the next space. The lines keep log order, which the tests rely on.
        for (const auto& m : messages("DownloadUtils"))
            if (m.starts_with("Compiled model ")) out.push_back(m.substr(15, m.find(' ', 15) - 15));
        return out;
    }
    bool fetched(const std::string& prefix) const {
        const auto files = fileRequests(Repo::parakeetCtc110m);
        return std::any_of(files.begin(), files.end(), [&](const std::string& f) { return f.starts_with(prefix); });
    }
};

// Raw values match case-sensitively, so "CTC06B" gives nothing. Asking for a default directory
// only computes a path; the models folder must still not exist afterwards.
TEST_F(CtcModelsTest, VariantsAndDefaultFolders) {
    EXPECT_EQ(allCases<CtcModelVariant>().size(), 2u);
    EXPECT_EQ(fromRawValue<CtcModelVariant>("ctc06b"), CtcModelVariant::ctc06b);
    EXPECT_EQ(fromRawValue<CtcModelVariant>("CTC06B"), std::nullopt);
    EXPECT_EQ(displayName(CtcModelVariant::ctc110m), "Parakeet CTC 110M (hybrid)");
    EXPECT_EQ(CtcModels::defaultCacheDirectory(CtcModelVariant::ctc110m), defaultFolder());
    EXPECT_EQ(CtcModels::defaultCacheDirectory(CtcModelVariant::ctc06b), models_ / "parakeet-ctc-0.6b-coreml");
    EXPECT_FALSE(fs::exists(models_));
    EXPECT_EQ(CtcModels::defaultConfiguration().computeUnits, coreml::MLComputeUnits::cpuAndNeuralEngine);
    EXPECT_TRUE(CtcModels::defaultConfiguration().allowLowPrecisionAccumulationOnGPU);
    EXPECT_EQ(CtcModels::melSpectrogramConfiguration().computeUnits, coreml::MLComputeUnits::cpuOnly);
    EXPECT_TRUE(CtcModels::melSpectrogramConfiguration().allowLowPrecisionAccumulationOnGPU);
}

TEST_F(CtcModelsTest, ModelsExistNeedsBothBundlesAndBothRootFiles) {
    // The empty name is the control case: nothing is removed and the set counts as complete. The
    // other names each take away one of the four required entries, two being folders and two plain
    // files, hence remove_all.
    for (const std::string missing :
         {"", "MelSpectrogram.mlmodelc", "AudioEncoder.mlmodelc", "vocab.json", "tokenizer.json"}) {
        const auto folder = folder_.path() / ("set-" + missing);
        testsupport::ctc::writeTinyFolder(folder);
        if (!missing.empty()) fs::remove_all(folder / missing);
        EXPECT_EQ(CtcModels::modelsExist(folder), missing.empty()) << missing;
    }
}

// A first download into an empty cache must load the mel bundle before the encoder and leave a
// folder that modelsExist accepts.
TEST_F(CtcModelsTest, DownloadFetchesThroughTheHubForBothNamesInOrder) {
    serveTinySet(Repo::parakeetCtc110m);
    EXPECT_EQ(CtcModels::download(std::nullopt, CtcModelVariant::ctc110m), defaultFolder());
    EXPECT_TRUE(CtcModels::modelsExist(defaultFolder()));
    EXPECT_EQ(hubLoads(), (std::vector<std::string>{"MelSpectrogram.mlmodelc", "AudioEncoder.mlmodelc"}));
    const auto lines = messages("CtcModels");
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), "Preparing CTC models (Parakeet CTC 110M (hybrid)) at: " + defaultFolder().string());
    EXPECT_EQ(lines.back(), "Successfully downloaded CTC models (Parakeet CTC 110M (hybrid))");

    // Present (even with an incomplete bundle inside): nothing is fetched.
    fs::remove(defaultFolder() / "AudioEncoder.mlmodelc" / "coremldata.bin");
    // Requests are compared by count and the log is cleared, so what follows reflects the second
    // call alone.
    const size_t before = hub_.requests().size();
    sink_->clear();
    EXPECT_EQ(CtcModels::download(std::nullopt, CtcModelVariant::ctc110m), defaultFolder());
    EXPECT_EQ(hub_.requests().size(), before);
    EXPECT_EQ(messages("CtcModels").back(), "CTC models already present at: " + defaultFolder().string());
}

// One missing bundle sends both names through the hub code, but files are requested only for the
// absent one. The bundle still on disk is loaded without being fetched again.
TEST_F(CtcModelsTest, DownloadWithABundleMissingGoesThroughTheHubForBoth) {
    serveTinySet(Repo::parakeetCtc110m);
    testsupport::ctc::writeTinyFolder(defaultFolder());
    fs::remove_all(defaultFolder() / "MelSpectrogram.mlmodelc");
    CtcModels::download(std::nullopt, CtcModelVariant::ctc110m);
    EXPECT_EQ(hubLoads(), (std::vector<std::string>{"MelSpectrogram.mlmodelc", "AudioEncoder.mlmodelc"}));
    EXPECT_TRUE(fetched("MelSpectrogram.mlmodelc/"));
    EXPECT_FALSE(fetched("AudioEncoder.mlmodelc/"));
}

TEST_F(CtcModelsTest, DownloadFetchesARootFileTheCacheLacks) {
    serveTinySet(Repo::parakeetCtc110m);
    for (const std::string missing : {"tokenizer.json", "vocab.json"}) {
        // Each round starts from a whole folder, so exactly one root file is missing at a time.
        testsupport::ctc::writeTinyFolder(defaultFolder());
        fs::remove(defaultFolder() / missing);
        const size_t before = fileRequests(Repo::parakeetCtc110m).size();
        CtcModels::download(std::nullopt, CtcModelVariant::ctc110m);
        EXPECT_TRUE(CtcModels::modelsExist(defaultFolder())) << missing;
        const auto files = fileRequests(Repo::parakeetCtc110m);
        // The slice after the earlier count holds just this call's requests. It must be the
        // missing file alone: no bundle is fetched again for the sake of one JSON file.
        EXPECT_EQ(std::vector<std::string>(files.begin() + static_cast<long>(before), files.end()),
                  std::vector<std::string>{missing});
    }
}

// Forcing deletes the repository folder before fetching, so leftovers such as stale.bin vanish and
// both bundles are requested again. That folder is found from the target's parent plus the
// repository's folder name. For the default target the two coincide; for "elsewhere/mine" the
// folder is its sibling, and the target itself is not touched.
TEST_F(CtcModelsTest, ForcedDownloadRemovesTheRepositoryFolderNeverTheTarget) {
    serveTinySet(Repo::parakeetCtc110m);
    testsupport::ctc::writeTinyFolder(defaultFolder());
    folder_.write("data/Vocalith/Models/parakeet-ctc-110m-coreml/stale.bin", "old");
    CtcModels::download(std::nullopt, CtcModelVariant::ctc110m, true);
    EXPECT_FALSE(fs::exists(defaultFolder() / "stale.bin"));
    EXPECT_TRUE(CtcModels::modelsExist(defaultFolder()));
    EXPECT_TRUE(fetched("MelSpectrogram.mlmodelc/"));
    EXPECT_TRUE(fetched("AudioEncoder.mlmodelc/"));

    // Another target: its own files stay; the set lands in the repository folder beside it.
    const auto root = folder_.path() / "elsewhere";
    const auto keep = folder_.write("elsewhere/mine/keep.txt", "mine");
    folder_.write("elsewhere/parakeet-ctc-110m-coreml/stale.bin", "old");
    EXPECT_EQ(CtcModels::download(root / "mine", CtcModelVariant::ctc110m, true), root / "mine");
    EXPECT_TRUE(fs::exists(keep));
    EXPECT_FALSE(fs::exists(root / "parakeet-ctc-110m-coreml" / "stale.bin"));
    EXPECT_TRUE(CtcModels::modelsExist(root / "parakeet-ctc-110m-coreml"));
}

// With nothing cached the hub is needed, and offline mode must raise before any request leaves.
TEST_F(CtcModelsTest, DownloadOfflineRaisesTheHubsError) {
    ModelHub::setOfflineMode(true);
    EXPECT_TRUE(caught<DownloadError>([] { CtcModels::download(std::nullopt, CtcModelVariant::ctc06b); }));
    EXPECT_TRUE(hub_.requests().empty());
}

TEST_F(CtcModelsTest, LoadThroughTheHubLogsAndSetsComputeUnits) {
    const auto folder = models_ / "parakeet-ctc-0.6b-coreml";
    testsupport::ctc::writeTinyFolder(folder);
    // Offline mode shows that a complete folder loads without the network.
    ModelHub::setOfflineMode(true);
    const CtcModels models = CtcModels::load(folder, CtcModelVariant::ctc06b);
    EXPECT_EQ(models.variant, CtcModelVariant::ctc06b);
    // The mel model stays on the CPU whatever the encoder uses; the configuration kept in the set
    // is the encoder's.
    EXPECT_EQ(models.melSpectrogram->configuration().computeUnits, coreml::MLComputeUnits::cpuOnly);
    EXPECT_EQ(models.encoder->configuration().computeUnits, coreml::MLComputeUnits::cpuAndNeuralEngine);
    EXPECT_EQ(models.configuration.computeUnits, coreml::MLComputeUnits::cpuAndNeuralEngine);
    EXPECT_EQ(models.vocabulary.size(), testsupport::ctc::tinySet().pieces.size());
    // The whole log is compared, so an added, dropped or reordered message fails here.
    const std::vector<std::string> expected = {
        "Loading CTC models (Parakeet CTC 0.6B (pure)) from: " + folder.string(),
        "Loaded CTC vocabulary with 20 tokens from " + (folder / "vocab.json").string(),
        "Successfully loaded CTC models (Parakeet CTC 0.6B (pure)) and vocabulary",
    };
    EXPECT_EQ(messages("CtcModels"), expected);

    // The bundles are still in place, so loading gets as far as the vocabulary, and the error
    // names that file with its full path.
    fs::remove(folder / "vocab.json");
    const auto error = caught<AsrModelsError>([&] { CtcModels::load(folder, CtcModelVariant::ctc06b); });
    ASSERT_TRUE(error);
    EXPECT_EQ(std::string(error->what()), "ASR model 'vocab.json' not found at: " + (folder / "vocab.json").string());
}

// Direct loading takes the mel bundle, then the encoder, then the vocabulary, and logs each step.
// The request list must stay empty throughout.
TEST_F(CtcModelsTest, LoadDirectNeverDownloads) {
    const auto folder = folder_.path() / "direct";
    testsupport::ctc::writeTinyFolder(folder);
    const CtcModels models = CtcModels::loadDirect(folder, CtcModelVariant::ctc110m);
    EXPECT_EQ(models.melSpectrogram->configuration().computeUnits, coreml::MLComputeUnits::cpuOnly);
    EXPECT_EQ(models.encoder->configuration().computeUnits, coreml::MLComputeUnits::cpuAndNeuralEngine);
    const std::vector<std::string> expected = {
        "Loading CTC models directly from: " + folder.string(),
        "Loaded MelSpectrogram directly from: " + (folder / "MelSpectrogram.mlmodelc").string(),
        "Loaded AudioEncoder directly from: " + (folder / "AudioEncoder.mlmodelc").string(),
        "CTC encoder loaded with computeUnits: cpuAndNeuralEngine (MelSpectrogram: cpuOnly)",
        "Loaded CTC vocabulary with 20 tokens from " + (folder / "vocab.json").string(),
        "Successfully loaded CTC models directly (20 vocab tokens)",
    };
    EXPECT_EQ(messages("CtcModels"), expected);
    EXPECT_TRUE(hub_.requests().empty());

    fs::remove_all(folder / "AudioEncoder.mlmodelc");
    sink_->clear();
    const auto error = caught<AsrModelsError>([&] { CtcModels::loadDirect(folder, CtcModelVariant::ctc110m); });
    ASSERT_TRUE(error);
    EXPECT_EQ(std::string(error->what()),
              "ASR model 'AudioEncoder' not found at: " + (folder / "AudioEncoder.mlmodelc").string());
    // The mel model's line is present even though the call failed, which shows that the encoder is
    // looked for only after the mel model has loaded.
    const auto lines = messages("CtcModels");
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "Loaded MelSpectrogram directly from: " + (folder / "MelSpectrogram.mlmodelc").string()),
              lines.end());
}

TEST_F(CtcModelsTest, LoadDirectCompilesAfterAFailedLoad) {
    const auto folder = folder_.path() / "broken";
    testsupport::ctc::writeTinyFolder(folder);
    auto description = testsupport::ctc::melBundle();
    // The bundle is written to fail on load with a given reason. The loader reacts by trying to
    // compile the folder; that fails too, so the caller sees MLModelError, and the log line proves
    // the second attempt was made.
    description["failures"] = {{"load", "damaged"}};
    coreml::testing::writeBundle(folder / "MelSpectrogram.mlmodelc", description);
    EXPECT_THROW(CtcModels::loadDirect(folder, CtcModelVariant::ctc110m), coreml::MLModelError);
    const auto lines = messages("CtcModels");
    EXPECT_NE(std::find(lines.begin(), lines.end(), "Direct load failed, attempting compilation..."), lines.end());
}

TEST_F(CtcModelsTest, VocabularyFileTable) {
    const auto folder = folder_.path() / "vocab";
    testsupport::ctc::writeTinyFolder(folder);
    // Keys must parse as whole 64-bit integers. A sign is accepted ("+7" is 7), while "x", "1.0",
    // a leading space and a number too large are skipped one by one. A value that is not a string
    // is stricter: it empties the entire vocabulary, even beside valid entries. When "7" and "+7"
    // collide, "seven" is kept. Documents that are not objects give an empty vocabulary, and
    // loading still succeeds.
    const struct {
        std::string document;
        std::map<int64_t, std::string> vocabulary;
    } cases[] = {
        {R"({"0": "a", "x": "b", "2": 3})", {}},
        {R"({"0": "a", "x": "b"})", {{0, "a"}}},
        {R"({"+7": "p", "-1": "n", "1.0": "f", " 3": "s", "99999999999999999999": "big"})", {{7, "p"}, {-1, "n"}}},
        {R"({"7": "seven", "+7": "plus"})", {{7, "seven"}}},
        {R"(["a"])", {}},
        {R"("a")", {}},
        {R"({})", {}},
    };
    for (const auto& c : cases) {
        // The temporary stream closes at the end of the statement, so the text is on disk before
        // loadDirect reads it.
        std::ofstream(folder / "vocab.json", std::ios::trunc) << c.document;
        EXPECT_EQ(CtcModels::loadDirect(folder, CtcModelVariant::ctc110m).vocabulary, c.vocabulary) << c.document;
    }
    // Text that is not JSON at all differs from JSON of the wrong shape: the parser's exception
    // reaches the caller.
    std::ofstream(folder / "vocab.json", std::ios::trunc) << "{";
    EXPECT_THROW(CtcModels::loadDirect(folder, CtcModelVariant::ctc110m), nlohmann::json::parse_error);
}

}  // namespace
