#include "Vocalith/ASR/Parakeet/SlidingWindow/TDT/AsrModelVersion.hpp"
#include "Vocalith/ASR/Parakeet/Streaming/Nemotron/NemotronChunkSize.hpp"
#include "Vocalith/Repo.hpp"
#include "Vocalith/Shared/Download/ModelCache.hpp"
#include "sidecar/Sources/AudioTapCLI/ModelProvisioning.hpp"
#include "tests/sidecar/e2e/SidecarProcess.hpp"
#include "tests/support/LoopbackHub.hpp"
#include "tests/support/NemotronStandInRepository.hpp"
#include "tests/support/TempFolder.hpp"
#include "tests/support/parakeet/ParakeetStandInRepository.hpp"

#include <cstdlib>
#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;
using sidecartest::SidecarProcess;
using testsupport::LoopbackHub;
using testsupport::TempFolder;
using Strings = std::vector<std::string>;

const fs::path kModels = "Vocalith/Models";

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// A user of the sidecar with its own home and a hub on loopback.
class SlidingWindowSidecar : public ::testing::Test {
protected:
    TempFolder home_{"sidecar-sliding"};
    LoopbackHub hub_;

    std::map<std::string, std::string> environment(std::map<std::string, std::string> extra = {}) const {
        std::map<std::string, std::string> env = {
            {"HOME", home_.path().string()},
            {"XDG_DATA_HOME", (home_ / "data").string()},
            {"XDG_CACHE_HOME", (home_ / "cache").string()},
            {"TMPDIR", home_.path().string()},
            {"TANDU_MODEL_MIRROR", hub_.baseURL()},
            {"TANDU_ITN", "0"},
        };
        for (const char* name : {"PATH", "ASAN_OPTIONS", "UBSAN_OPTIONS"})
            if (const char* value = std::getenv(name)) env[name] = value;
        for (auto& [k, v] : extra) env[k] = v;
        return env;
    }
    // The mirror serves only the default recogniser: the sliding-window models come through the
    // registry.
    std::map<std::string, std::string> slidingWindow(std::map<std::string, std::string> extra = {}) const {
        extra["TANDU_ASR_ENGINE"] = "sliding-window";
        extra["TANDU_MODEL_MIRROR"] = "http://127.0.0.1:9";
        extra["REGISTRY_URL"] = hub_.baseURL();
        return environment(std::move(extra));
    }
    fs::path data(const fs::path& relative) const { return home_ / "data" / relative; }
    static Strings withoutProgress(Strings names) {
        std::erase(names, "model_progress");
        return names;
    }
};

TEST_F(SlidingWindowSidecar, ColdStartDownloadsTheV3ModelsAndAWarmStartFetchesNothing) {
    const auto version = vocalith::AsrModelVersion::v3;
    testsupport::parakeet::publishParakeetStandInRepository(hub_);
    const fs::path folder = data(kModels / std::string(vocalith::folderName(vocalith::repo(version))));
    {
        SidecarProcess sidecar({{}, slidingWindow()});
        ASSERT_TRUE(sidecar.waitForEvent("ready")) << sidecar.stderrText();
        sidecar.closeInput();
        EXPECT_EQ(sidecar.wait(), 0) << sidecar.stderrText();
        EXPECT_EQ(withoutProgress(sidecar.eventNames()),
                  (Strings{"starting", "status:downloading_model", "status:loading_model", "status:compiling_model",
                           "ready"}));
        int progress = 0;
        for (const auto& e : sidecar.events())
            if (e["event"] == "model_progress") {
                ++progress;
                EXPECT_EQ(e["bytes_total"], 500000000);
                EXPECT_GE(e["percent"], 0);
                EXPECT_LE(e["percent"], 100);
                const int64_t percent = e["percent"], bytes = e["bytes_downloaded"];
                EXPECT_GE(bytes, percent * 5000000) << e.dump();
                EXPECT_LT(bytes, (percent + 1) * 5000000) << e.dump();
            }
        EXPECT_GT(progress, 0);
        const std::string err = sidecar.stderrText();
        for (const char* line : {"[sidecar] ASR engine: sliding-window\n",
                                 "[sidecar] Checking Vocalith v3 model (downloads ~500MB on first run)...\n",
                                 "[sidecar] Loading model weights...\n", "[sidecar] Models loaded, sidecar ready\n"})
            EXPECT_TRUE(contains(err, line)) << line << err;
        EXPECT_FALSE(contains(err, "nemotron")) << err;
        const auto names = vocalith::fileNames(version, vocalith::ParakeetEncoderPrecision::int8);
        for (const std::string& file : {names.encoder, names.decoder, names.joint, names.vocabulary})
            EXPECT_TRUE(fs::exists(folder / file)) << file;
        EXPECT_TRUE(vocalith::ModelCache::isRevisionCurrent(
            folder, testsupport::parakeet::parakeetRepositoryRevision(version)));
    }
    const size_t coldRequests = hub_.requests().size();
    EXPECT_GT(coldRequests, 0u);
    {
        SidecarProcess sidecar({{}, slidingWindow()});
        ASSERT_TRUE(sidecar.waitForEvent("ready")) << sidecar.stderrText();
        sidecar.closeInput();
        EXPECT_EQ(sidecar.wait(), 0) << sidecar.stderrText();
        EXPECT_EQ(sidecar.eventNames(),
                  (Strings{"starting", "status:loading_model", "status:compiling_model", "ready"}));
    }
    EXPECT_EQ(hub_.requests().size(), coldRequests);
}

// Compiled bundles as the hub holds them for Apple devices: no stand-in description.
int publishRealNemotronBundles(LoopbackHub& hub, const std::string& remote, const std::string& revision) {
    TempFolder staging("nemotron-real");
    for (const auto& bundle : testsupport::nemotronStandInBundles()) {
        staging.write(fs::path(bundle) / "coremldata.bin", std::string(64, '\x01'));
        staging.write(fs::path(bundle) / "model.mil", "program(1.0)\n");
        staging.write(fs::path(bundle) / "metadata.json", "[]");
        staging.write(fs::path(bundle) / "weights/weight.bin", std::string(4096, '\x5a'));
    }
    staging.write("tokenizer.json", R"({"model":{"vocab":{"<unk>":0,"\u2581a":1}}})");
    staging.write("metadata.json", R"({"chunk_ms":560,"sample_rate":16000})");
    int files = 0;
    for (const auto& entry : fs::recursive_directory_iterator(staging.path())) {
        if (!entry.is_regular_file()) continue;
        const std::string relative = fs::relative(entry.path(), staging.path()).generic_string();
        hub.addFile(remote, revision, "nemotron_coreml_560ms/" + relative, TempFolder::read(entry.path()),
                    relative.ends_with(".bin"));
        ++files;
    }
    return files;
}

TEST_F(SlidingWindowSidecar, RealBundlesAreDownloadedAndCachedThenTheirLoadFailureEndsTheSidecar) {
    const auto tier = vocalith::NemotronChunkSize::ms560;
    const std::string revision(tandu::ModelSources::nemotronRevision);
    const int files =
        publishRealNemotronBundles(hub_, std::string(vocalith::remotePath(vocalith::repo(tier))), revision);
    SidecarProcess sidecar({{}, environment()});
    EXPECT_EQ(sidecar.wait(), 3) << sidecar.stderrText();
    EXPECT_EQ(withoutProgress(sidecar.eventNames()),
              (Strings{"starting", "status:downloading_model", "status:loading_model", "error"}));
    const auto error = sidecar.events().back();
    EXPECT_EQ(error["code"], "model_load_failed");
    EXPECT_TRUE(contains(error.value("message", ""), "no Core ML runtime exists on this platform")) << error.dump();
    const std::string err = sidecar.stderrText();
    EXPECT_TRUE(contains(err, "[sidecar] FATAL: ")) << err;
    EXPECT_FALSE(contains(err, "[sidecar] Exiting")) << err;
    // Every file reached the cache, and the download counts as complete.
    const fs::path cached = data(kModels / "nemotron-streaming/560ms");
    int cachedFiles = 0;
    for (const auto& entry : fs::recursive_directory_iterator(cached))
        if (entry.is_regular_file() && !entry.path().filename().string().starts_with(".")) ++cachedFiles;
    EXPECT_EQ(cachedFiles, files);
    EXPECT_EQ(TempFolder::read(cached / std::string(tandu::kCompletionMarkerName)), revision);
    EXPECT_TRUE(fs::exists(data(kModels / ".tandu-model-load-failed")));
}

}  // namespace
