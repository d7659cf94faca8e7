/*
 * Checks how the offline diarizer's models are found, downloaded, loaded and prepared. The first
 * test hands parameter files on disk straight to loadPLDAPsi(). The others use a fixture whose
 * loopback hub serves a repository from a staging folder, so serve() has to run before the first
 * load. They then judge caching, forced reloads and the fallback by the hub's request counts, the
 * files left on disk and the captured log lines, so the wording of those log lines is part of what
 * is tested.
 */
#include "Vocalith/Diarizer/Offline/Core/OfflineDiarizationError.hpp"
#include "Vocalith/Diarizer/Offline/Core/OfflineDiarizerModels.hpp"
#include "Vocalith/Diarizer/Offline/Manager/OfflineDiarizerManager.hpp"
#include "Vocalith/Repo.hpp"
#include "Vocalith/Shared/Download/ModelHub.hpp"
#include "tests/Vocalith/Diarizer/Offline/OfflineStandIns.hpp"
#include "tests/support/Caught.hpp"
#include "tests/support/LogCapture.hpp"
#include "tests/support/LoopbackHub.hpp"
#include "tests/support/LoopbackHubSession.hpp"
#include "tools/harness/TempFolder.hpp"

#include <cmath>
#include <gtest/gtest.h>
#include <limits>
#include <regex>

namespace vocalith {
namespace {

namespace fs = std::filesystem;
using testsupport::caught;

// The psi values are little-endian floats, stored as Base64 at tensors.psi.data_base64 in a JSON
// file and widened to double. The file may lie in several folders, and the first one found
// decides: a malformed file in the root gives an error although a good one lies in the repository
// folder.
TEST(OfflinePLDAPsiTest, CandidatesAndDecoding) {
    const std::string good = offlinetest::pldaParameters(std::vector<float>{1.5f, -2.0f});
    std::string broken = offlinetest::base64(offlinetest::littleEndianFloats({1.5f, -2.0f}));
    // The later position is inserted first, so both offsets count in the unbroken text. One break
    // falls between two groups of four characters and the other inside a group; the decoder has to
    // skip both.
    broken.insert(4, "\r\n");
    broken.insert(2, "\n");
    // The bytes 0, 0, 128, 63 are the float 1.0. Seven bytes hold one whole float and the three
    // left over are dropped; three bytes hold none, which is reported as an empty tensor and not
    // as a decoding failure. A NaN or infinity at any tested position rejects the whole file.
    const struct {
        const char* name;
        std::vector<std::pair<std::string, std::string>> files;
        // Compared with ==, under which -0.0 equals 0.0, so the sign of the zero in the last row
        // is not tested.
        std::vector<double> psi;
        // Null means that loading succeeds and psi is compared; otherwise this is the exact text
        // of the expected error.
        const char* error;
    } cases[] = {
        {"root", {{"plda-parameters.json", good}}, {1.5, -2.0}, nullptr},
        {"malformed root wins",
         {{"plda-parameters.json", "{\"tensors\": {}}"}, {"speaker-diarization/plda-parameters.json", good}},
         {},
         "Processing failed: Failed to decode PLDA psi parameters"},
        {"repository folder", {{"speaker-diarization/plda-parameters.json", good}}, {1.5, -2.0}, nullptr},
        {"coreml folder before offline",
         {{"speaker-diarization-offline/plda-parameters.json", "[]"},
          {"speaker-diarization-coreml/plda-parameters.json", good}},
         {1.5, -2.0},
         nullptr},
        {"offline folder", {{"speaker-diarization-offline/plda-parameters.json", good}}, {1.5, -2.0}, nullptr},
        {"line breaks", {{"plda-parameters.json", offlinetest::pldaParameters(broken)}}, {1.5, -2.0}, nullptr},
        {"4 bytes",
         {{"plda-parameters.json", offlinetest::pldaParameters(offlinetest::base64({0, 0, 128, 63}))}},
         {1.0},
         nullptr},
        {"7 bytes",
         {{"plda-parameters.json", offlinetest::pldaParameters(offlinetest::base64({0, 0, 128, 63, 9, 9, 9}))}},
         {1.0},
         nullptr},
        {"3 bytes",
         {{"plda-parameters.json", offlinetest::pldaParameters(offlinetest::base64({0, 0, 128}))}},
         {},
         "Processing failed: PLDA psi tensor is empty"},
        {"empty",
         {{"plda-parameters.json", offlinetest::pldaParameters(std::string())}},
         {},
         "Processing failed: PLDA psi tensor is empty"},
        {"number",
         {{"plda-parameters.json", "{\"tensors\": {\"psi\": {\"data_base64\": 5}}}"}},
         {},
         "Processing failed: Failed to decode PLDA psi parameters"},
        {"not Base64",
         {{"plda-parameters.json", offlinetest::pldaParameters(std::string("AAA"))}},
         {},
         "Processing failed: Failed to decode PLDA psi parameters"},
        {"root not an object",
         {{"plda-parameters.json", "[1]"}},
         {},
         "Processing failed: Failed to decode PLDA psi parameters"},
        {"NaN",
         {{"plda-parameters.json", offlinetest::pldaParameters(std::vector<float>{1.0f, std::nanf(""), 1.0f})}},
         {},
         "Processing failed: Failed to decode PLDA psi parameters"},
        {"+inf",
         {{"plda-parameters.json",
           offlinetest::pldaParameters(std::vector<float>{1.0f, std::numeric_limits<float>::infinity()})}},
         {},
         "Processing failed: Failed to decode PLDA psi parameters"},
        {"-inf first",
         {{"plda-parameters.json",
           offlinetest::pldaParameters(std::vector<float>{-std::numeric_limits<float>::infinity(), 1.0f})}},
         {},
         "Processing failed: Failed to decode PLDA psi parameters"},
        {"largest finite",
         {{"plda-parameters.json",
           offlinetest::pldaParameters(std::vector<float>{std::numeric_limits<float>::max(), -0.0f})}},
         {double(std::numeric_limits<float>::max()), -0.0},
         nullptr},
    };
    for (const auto& c : cases) {
        // A new folder per case, so a file written for one case cannot be found as a candidate in
        // another.
        const harness::TempFolder root("offline-psi");
        for (const auto& [path, content] : c.files) root.write(path, content);
        if (c.error) {
            const auto error =
                caught<OfflineDiarizationError>([&] { OfflineDiarizerModels::loadPLDAPsi(root.path()); });
            ASSERT_TRUE(error) << c.name;
            EXPECT_STREQ(error->what(), c.error) << c.name;
        } else {
            EXPECT_EQ(OfflineDiarizerModels::loadPLDAPsi(root.path()), c.psi) << c.name;
        }
    }
    const harness::TempFolder root("offline-psi");
    // The lambda writes the file before it returns the path, so the file exists by the time
    // loadPLDAPsi() runs. 0.5 is exact in float, so widening it to double gives exactly 0.5.
    EXPECT_EQ(OfflineDiarizerModels::loadPLDAPsi([&] {
                  root.write("plda-parameters.json", offlinetest::pldaParameters(std::vector<float>(128, 0.5f)));
                  return root.path();
              }()),
              std::vector<double>(128, 0.5));
    // With its one file gone the folder has no candidate left, and the message must name the
    // folder that was searched.
    fs::remove(root / "plda-parameters.json");
    const auto missing = caught<OfflineDiarizationError>([&] { OfflineDiarizerModels::loadPLDAPsi(root.path()); });
    ASSERT_TRUE(missing);
    EXPECT_EQ(std::string(missing->what()),
              "Processing failed: PLDA parameters file not found in " + root.path().string());
    root.write("plda-parameters.json", "{not json");
    // Text that is not JSON at all leaves as the JSON library's own parse_error. Valid JSON of the
    // wrong shape, such as "[1]" above, becomes an OfflineDiarizationError instead, so a caller
    // has to expect both types.
    EXPECT_THROW(OfflineDiarizerModels::loadPLDAPsi(root.path()), nlohmann::json::parse_error);
    // Beyond the cap of model metadata: the engine's error, naming the file and the cap.
    fs::resize_file(root / "plda-parameters.json", (std::uintmax_t{1} << 20) + 1);
    // The file is one byte over the cap, 1048577 bytes, and still starts with the broken JSON from
    // before. Getting the cap's message and not a parse_error shows that the size is checked
    // before the text is parsed.
    const auto huge = caught<OfflineDiarizationError>([&] { OfflineDiarizerModels::loadPLDAPsi(root.path()); });
    ASSERT_TRUE(huge);
    EXPECT_EQ(std::string(huge->what()),
              "Processing failed: Failed to decode PLDA psi parameters: " + (root / "plda-parameters.json").string() +
                  " is larger than the 1 MiB cap of a model metadata file");
}

// The offline file set served by a loopback hub.
class OfflineHubTest : public ::testing::Test {
protected:
    // The platform version is set through a free function and outlives the fixture, so it is put
    // back to 15.0.0 after each test.
    void TearDown() override { coreml::setPlatformVersion({15, 0, 0}); }
    // Rebuilds the staging folder from nothing and registers it with the hub. The segmentation
    // bundle is written after the repository, so that the one passed in is what gets served.
    void serve(const nlohmann::json& segmentation = offlinetest::segmentationBundle()) {
        const auto staging = folder_ / "staging";
        fs::remove_all(staging);
        offlinetest::writeOfflineRepository(staging);
        coreml::testing::writeBundle(staging / "Segmentation.mlmodelc", segmentation);
        hub_.addFolder(std::string(remotePath(Repo::diarizer)), std::string(revision(Repo::diarizer)), staging);
    }
    // Uses the same repository and revision as serve(), so the result matches the paths under
    // which the hub counts requests.
    std::string path(const std::string& file) const {
        return testsupport::LoopbackHub::resolvePath(std::string(remotePath(Repo::diarizer)),
                                                     std::string(revision(Repo::diarizer)), file);
    }
    // Compares beginnings only, because many of the log lines end in a duration or an error text
    // that varies.
    static bool contains(const std::vector<std::string>& lines, const std::string& prefix) {
        return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(prefix); });
    }

    // The order of these members matters. hub_ refers into session_, which must be constructed
    // before it, and folder_ comes first so that the served files are removed only after the
    // session has ended.
    harness::TempFolder folder_{"offline-hub"};
    testsupport::LoopbackHubSession session_;
    testsupport::LoopbackHub& hub_ = session_.hub();
};

TEST_F(OfflineHubTest, LoadNamesTheComputeUnitsAndKeepsTheFilterBankOnTheCPU) {
    serve();
    // load() without arguments uses the default models directory, which follows XDG_DATA_HOME. The
    // variable must be set before that call, or the models would land in the user's real data
    // folder.
    const harness::ScopedEnvironmentVariable dataHome("XDG_DATA_HOME", (folder_ / "data").string());
    const testsupport::LogCapture logs;
    const auto models = OfflineDiarizerModels::load();
    EXPECT_EQ(OfflineDiarizerModels::defaultModelsDirectory(), folder_ / "data" / "Vocalith" / "Models");
    EXPECT_TRUE(fs::exists(folder_ / "data" / "Vocalith" / "Models" / "speaker-diarization" / "plda-parameters.json"));
    EXPECT_EQ(models.segmentationModel->configuration().computeUnits, coreml::MLComputeUnits::all);
    // The requested compute units apply to the other models; the filter bank stays on the CPU,
    // both here with the default request and below with an explicit one.
    EXPECT_EQ(models.fbankModel->configuration().computeUnits, coreml::MLComputeUnits::cpuOnly);
    EXPECT_EQ(models.pldaPsi, std::vector<double>(128, 1.0));
    EXPECT_GT(models.compilationDuration, 0.0);

    coreml::MLModelConfiguration ane;
    ane.computeUnits = coreml::MLComputeUnits::cpuAndNeuralEngine;
    // Another root, so this load does not find the files of the first one.
    const auto again = OfflineDiarizerModels::load(folder_ / "root", ane);
    EXPECT_EQ(again.embeddingModel->configuration().computeUnits, coreml::MLComputeUnits::cpuAndNeuralEngine);
    EXPECT_EQ(again.pldaRhoModel->configuration().computeUnits, coreml::MLComputeUnits::cpuAndNeuralEngine);
    EXPECT_EQ(again.fbankModel->configuration().computeUnits, coreml::MLComputeUnits::cpuOnly);
    // The compile time varies, so only its format is matched. The group captures the units used
    // for segmentation, embedding and PLDA, while those of the filter bank are fixed in the
    // pattern.
    const std::regex ready(
        R"(Offline diarization models ready \(compile: \d+\.\d\ds, computeUnits: segmentation/embedding/plda=(\S+), fbank=\.cpuOnly\))");
    std::vector<std::string> names;
    for (const auto& line : logs.all("OfflineDiarizerModels")) {
        std::smatch match;
        if (std::regex_match(line, match, ready)) names.push_back(match[1]);
    }
    // Exactly two entries in load order: each load writes one such line, naming the units it was
    // asked for.
    EXPECT_EQ(names, (std::vector<std::string>{".all", ".cpuAndNeuralEngine"}));
}

TEST_F(OfflineHubTest, PrepareModelsLoadsOnceAndForcedReloadsPurgeFirst) {
    serve();
    const testsupport::LogCapture logs;
    const auto root = folder_ / "root";
    OfflineDiarizerManager manager;
    manager.prepareModels(root);
    // The number of downloads of one file serves as the measure: it stays the same for a repeated
    // call on a prepared manager and rises by one for a forced reload.
    const int fetched = hub_.requestCount(path("plda-parameters.json"));
    EXPECT_EQ(fetched, 1);
    manager.prepareModels(root);
    EXPECT_EQ(hub_.requestCount(path("plda-parameters.json")), fetched);
    const auto lines = logs.all("OfflineDiarizer");
    EXPECT_TRUE(contains(lines, "Offline diarizer models already prepared; skipping load"));
    EXPECT_TRUE(contains(lines, "Segmentation model prewarmed in "));
    EXPECT_TRUE(contains(lines, "Embedding stack prewarmed in "));
    EXPECT_TRUE(
        contains(lines, "Offline diarizer models loaded from " + fs::absolute(root).lexically_normal().string()));

    // The marker is not among the served files, so a new download would not bring it back. If it
    // is gone, the repository folder was deleted before the reload and not merely overwritten.
    folder_.write("root/speaker-diarization/marker", "x");
    manager.prepareModels(root, std::nullopt, true);
    EXPECT_FALSE(fs::exists(root / "speaker-diarization" / "marker"));
    EXPECT_EQ(hub_.requestCount(path("plda-parameters.json")), fetched + 1);
}

TEST_F(OfflineHubTest, AFailedFirstLoadFallsBackOnceAndTheSecondErrorIsThrown) {
    serve();
    const auto root = folder_ / "root";
    const auto psiFile = root / "speaker-diarization" / "plda-parameters.json";
    // A temporary manager fills the folder on disk. The manager tested below has nothing in memory
    // and must read those files.
    OfflineDiarizerManager().prepareModels(root);
    // A cached parameter file of the right size that does not decode: only a fresh download helps.
    const auto corrupt = [&] {
        // The size is read before the stream truncates the file, else it would be 0. For 100 bytes
        // this writes "[", 98 spaces and "]": valid JSON of the old length, so a size comparison
        // sees no change, but an array where an object is needed. The temporary stream closes at
        // the end of the statement, so the bytes are on disk before the next load.
        const auto size = fs::file_size(psiFile);
        std::ofstream(psiFile, std::ios::trunc) << "[" << std::string(static_cast<std::size_t>(size) - 2, ' ') << "]";
    };
    corrupt();
    const testsupport::LogCapture logs;
    OfflineDiarizerManager manager;
    manager.prepareModels(root);
    EXPECT_TRUE(manager.models());
    EXPECT_EQ(manager.models()->pldaPsi, std::vector<double>(128, 1.0));
    const auto lines = logs.all("OfflineDiarizer");
    EXPECT_TRUE(contains(
        lines, "Initial offline diarizer model load failed: Processing failed: Failed to decode PLDA psi parameters"));
    EXPECT_TRUE(contains(lines, "Attempting fallback download and compilation"));
    const std::regex fallback(R"(Fallback download \+ compile completed in \d+\.\ds at .*/root)");
    EXPECT_TRUE(
        std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return std::regex_match(l, fallback); }));

    // The fallback's own failure is what the caller gets; the installed models stay.
    corrupt();
    // The parameter file gets a 404, and returning nullopt leaves any other request to the hub's
    // normal answer.
    hub_.intercept([&](const testsupport::RecordedRequest& request) -> std::optional<testsupport::CannedResponse> {
        if (request.path == path("plda-parameters.json")) return testsupport::CannedResponse::json(404, "{}");
        return std::nullopt;
    });
    bool hubError = false;
    try {
        // An OfflineDiarizationError leaves hubError false and fails the check below, so the
        // download's error has to arrive as its own type. That handler must stay first, since the
        // one for std::exception is the more general.
        manager.prepareModels(root, std::nullopt, true);
    } catch (const OfflineDiarizationError&) {
    } catch (const std::exception&) {
        hubError = true;
    }
    EXPECT_TRUE(hubError);
    EXPECT_EQ(manager.models()->pldaPsi, std::vector<double>(128, 1.0));
    EXPECT_TRUE(contains(logs.all("OfflineDiarizer"), "Fallback offline diarizer model load failed: "));
}

TEST_F(OfflineHubTest, AFailingWarmUpIsOnlyLogged) {
    auto failing = offlinetest::segmentationBundle();
    // The bundle loads normally but is set to fail in prediction, so preparation gets as far as
    // the warm-up before anything goes wrong.
    failing["failures"] = {{"prediction", 1}};
    serve(failing);
    const testsupport::LogCapture logs;
    OfflineDiarizerManager manager;
    manager.prepareModels(folder_ / "root");
    EXPECT_TRUE(manager.models());
    EXPECT_TRUE(contains(logs.all("OfflineDiarizer"), "Segmentation prewarm skipped: "));
    // The embedding warm-up still runs after the one for segmentation has failed.
    EXPECT_TRUE(contains(logs.all("OfflineDiarizer"), "Embedding stack prewarmed in "));
    // Span embedding on a manager without models loads them first.
    const harness::ScopedEnvironmentVariable dataHome("XDG_DATA_HOME", (folder_ / "data").string());
    // embedSpans() takes no folder, so its implicit load goes to the default directory, which the
    // variable above points into the temporary folder. The 32000 samples are 2 s at the default
    // rate, so the span from 0 to 1 s lies inside the audio.
    OfflineDiarizerManager lazy;
    const ArrayAudioSampleSource source(std::vector<float>(32000, 0.25f));
    EXPECT_EQ(lazy.embedSpans(source, {{0.0, 1.0}}).size(), 1u);
    EXPECT_TRUE(lazy.models());
}

}  // namespace
}  // namespace vocalith
