// The Pocket engine over its kit's program twin (tests/support/pocket/PocketProgramWriter.hpp):
// the pack downloaded from the loopback hub, every placement speaking through the runtime the
// frames it speaks through the stand-ins, and one model call against a float64 reference.
#include "Vocalith/Repo.hpp"
#include "Vocalith/Shared/Download/ModelHub.hpp"
#include "Vocalith/TTS/PocketTTS/Assets/PocketTtsResourceDownloader.hpp"
#include "Vocalith/TTS/PocketTTS/Pipeline/PocketTtsMimiDecoder.hpp"
#include "Vocalith/TTS/PocketTTS/Pipeline/PocketTtsStateEngine.hpp"
#include "Vocalith/TTS/PocketTTS/PocketTtsConstants.hpp"
#include "Vocalith/TTS/PocketTTS/PocketTtsManager.hpp"
#include "platform/coreml/Half.hpp"
#include "platform/coreml/MLModel.hpp"
#include "platform/coreml/MLModelConfiguration.hpp"
#include "tests/Vocalith/TTS/PocketTTS/PocketCountedRuns.hpp"
#include "tests/support/Caught.hpp"
#include "tests/support/ChildProcess.hpp"
#include "tests/support/LoopbackHubSession.hpp"
#include "tests/support/PredictionSeam.hpp"
#include "tests/support/TwinDescriptions.hpp"
#include "tests/support/pocket/PocketProgramWriter.hpp"
#include "tests/support/pocket/XorshiftDraws.hpp"
#include "tools/harness/TempFolder.hpp"
#include "tools/programkit/pocket/PocketStateProgramWriter.hpp"

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

namespace {

namespace fs = std::filesystem;
using vocalith::PocketTtsLanguage;
using vocalith::PocketTtsManager;
using vocalith::PocketTtsModelPlacement;

// Speech ends once the flow LM has taken as many steps as the text has rows.
testsupport::pocket::StandInPackOptions pocketTwinPackOptions() {
    testsupport::pocket::StandInPackOptions options;
    options.constants.tableRows = 100;
    options.kit.eosAfter = 1;
    options.stateModel = true;
    options.sharedEncoder = false;
    options.pinvBytes = std::nullopt;
    options.layers = vocalith::transformerLayers(PocketTtsLanguage::english);
    return options;
}

// The English pack as a repository twice, written once per executable: stand-ins and programs.
struct PocketTwinRepositories {
    harness::TempFolder folder;
    fs::path standIns, programs;

    PocketTwinRepositories() {
        standIns = vocalith::PocketTtsResourceDownloader::languageRoot(folder / "standins", PocketTtsLanguage::english);
        programs = vocalith::PocketTtsResourceDownloader::languageRoot(folder / "programs", PocketTtsLanguage::english);
        testsupport::pocket::writeStandInPack(standIns, pocketTwinPackOptions());
        testsupport::pocket::writeProgramPack(programs, pocketTwinPackOptions());
    }
    static const PocketTwinRepositories& get() {
        static const PocketTwinRepositories repositories;
        return repositories;
    }
};

// A program bundle holding this marker runs with its runs counted.
constexpr const char* kCountedMarker = "counted-runs";

const bool countedBackendInstalled = [] {
    testsupport::installWrappedProgramBackend(kCountedMarker, [](std::unique_ptr<coreml::Executor> inner) {
        return std::make_unique<pockettest::CountedExecutor>(std::move(inner));
    });
    return true;
}();

TEST(PocketProgramTwin, DeclaresWhatTheKitDeclares) {
    const auto& twin = PocketTwinRepositories::get();
    EXPECT_EQ(testsupport::folderDescriptionDifference(twin.standIns, twin.programs), "");
}

TEST(PocketProgramTwin, StepCallAgreesWithTheFloat64Reference) {
    harness::TempFolder folder;
    programkit::pocket::writeKitProgram(folder / "step.mlmodelc", programkit::pocket::KitModel::flowLMStep,
                                        {.layers = 2, .eosAfter = 1});
    const auto model = coreml::MLModel::load(folder / "step.mlmodelc");
    testsupport::pocket::XorshiftDraws draws;
    std::map<std::string, coreml::MLFeatureValue> inputs;
    constexpr std::int64_t kPosition = 100;
    for (int i = 0; i < 2; ++i) {
        auto cache = draws.array({2, 1, 512, 16, 64});
        for (int slab = 0; slab < 2; ++slab)
            for (std::int64_t r = 0; r < kPosition; ++r)
                if (r % 3 != 2) cache->dataAs<float>()[(slab * 512 + r) * 1024] = r % 3 == 0 ? 1.0f : 3.0f;
        inputs["cache" + std::to_string(i)] = coreml::MLFeatureValue::featureValueWithMultiArray(cache);
        auto position = coreml::MLMultiArray::make({1}, coreml::MLMultiArrayDataType::float32);
        position->setValue(0, static_cast<double>(kPosition));
        inputs["position" + std::to_string(i)] = coreml::MLFeatureValue::featureValueWithMultiArray(position);
    }
    auto sequence = draws.array({1, 1, 32});
    sequence->dataAs<float>()[5] = std::nanf("");
    sequence->dataAs<float>()[17] = std::nanf("");
    inputs["sequence"] = coreml::MLFeatureValue::featureValueWithMultiArray(sequence);
    inputs["bos_emb"] = coreml::MLFeatureValue::featureValueWithMultiArray(draws.array({32}));
    const auto out = model->prediction(coreml::MLDictionaryFeatureProvider(std::move(inputs)));

    std::ifstream file(std::string(POCKET_FIXTURES) + "/pocket_step_reference.json");
    const auto reference = nlohmann::json::parse(file);
    const auto array = [&](const std::string& name) { return out->featureValue(name)->multiArrayValue(); };
    const auto transformer = array("transformer_out");
    ASSERT_EQ(transformer->shape(), (std::vector<std::int64_t>{1, 1, 1024}));
    const auto& head = reference.at("transformer_out");
    for (std::int64_t j = 0; j < 1024; ++j) {
        const double want =
            j < static_cast<std::int64_t>(head.size()) ? head[static_cast<std::size_t>(j)].get<double>() : 0.0;
        EXPECT_EQ(transformer->valueAt(j), want) << j;
    }
    EXPECT_EQ(array("eos_logit")->valueAt(0), reference.at("eos_logit").get<double>());
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(array("pos_" + std::to_string(i))->valueAt(0), reference.at("positions")[i].get<double>());
        const auto cache = array("new_cache_" + std::to_string(2 * i + 1) + "_kv");
        double sum = 0;
        for (std::int64_t e = 0; e < cache->count(); ++e) sum += cache->valueAt(e);
        EXPECT_NEAR(sum, reference.at("cache_sums")[i].get<double>(), 1e-6);
        const auto& heads = reference.at("row_heads")[i];
        for (std::int64_t slab = 0; slab < 2; ++slab)
            for (std::int64_t j = 0; j < 8; ++j)
                EXPECT_EQ(cache->valueAt((slab * 512 + kPosition) * 1024 + j),
                          heads[static_cast<std::size_t>(slab * 8 + j)].get<double>());
    }
}

// A decoder whose audio is fp16 hands the engine the floats it holds, frame after frame.
TEST(PocketProgramTwin, HalfAudioReachesTheEngineAsTheValuesItHolds) {
    harness::TempFolder folder;
    for (const bool half : {false, true}) {
        SCOPED_TRACE(half);
        const auto bundle = folder / (half ? "half.mlmodelc" : "full.mlmodelc");
        programkit::pocket::writeKitProgram(bundle, programkit::pocket::KitModel::mimiDecoder, {.halfAudio = half});
        const auto model = coreml::MLModel::load(bundle);
        const auto keys = vocalith::PocketTtsMimiKeys::discover(model->modelDescription());
        auto state = vocalith::PocketTtsSynthesizer::loadMimiInitialState(folder.path(), keys);
        for (int step = 0; step < 2; ++step) {
            std::vector<float> latent(32);
            for (int i = 0; i < 32; ++i) latent[static_cast<std::size_t>(i)] = 0.1f * static_cast<float>(i + step);
            const auto samples = vocalith::PocketTtsSynthesizer::runMimiDecoder(latent, state, *model, keys);
            ASSERT_EQ(samples.size(), 1920u);
            for (std::size_t j = 0; j + 1 < samples.size(); ++j) {
                const float value = latent[j % 32];
                EXPECT_EQ(samples[j], half ? platform::halfBitsToFloat(platform::floatToHalfBits(value)) : value) << j;
            }
            EXPECT_EQ(samples.back(), static_cast<float>(step));
        }
    }
}

// The state bundle's fp16 caches as the engine reads and writes them, and its latent in either type.
TEST(PocketProgramTwin, StateEngineSharesTheHalfPrecisionCaches) {
    harness::TempFolder folder;
    for (const bool half : {false, true}) {
        SCOPED_TRACE(half);
        const auto bundle = folder / (half ? "half.mlmodelc" : "full.mlmodelc");
        programkit::pocket::writeKitProgram(bundle, programkit::pocket::KitModel::state,
                                            {.layers = 2, .eosAfter = 1, .halfLatent = half});
        vocalith::PocketTtsStateModels models;
        for (const auto* function : {"prefill", "generate"}) {
            coreml::MLModelConfiguration configuration;
            configuration.functionName = function;
            (std::string(function) == "prefill" ? models.prefill : models.generate) =
                coreml::MLModel::load(bundle, configuration);
        }
        vocalith::PocketTtsStateEngine engine(models, 2);
        std::vector<float> text(3 * 1024, 0.25f);
        for (int r = 0; r < 3; ++r) text[static_cast<std::size_t>(r) * 1024] = 1.0f;
        engine.prefill(text, 3);
        EXPECT_EQ(engine.position(), 3.0f);
        std::vector<float> sequence(32), noise(32);
        for (int i = 0; i < 32; ++i) {
            sequence[static_cast<std::size_t>(i)] = 0.1f * static_cast<float>(i);
            noise[static_cast<std::size_t>(i)] = 0.01f;
        }
        std::vector<float> logits;
        for (int step = 0; step < 3; ++step) {
            const auto frame = engine.generateFrame(sequence, noise);
            logits.push_back(frame.eosLogit);
            ASSERT_EQ(frame.latent.size(), 32u);
            const float sum = sequence[5] + noise[5];
            EXPECT_EQ(frame.latent[5], half ? platform::halfBitsToFloat(platform::floatToHalfBits(sum)) : sum);
        }
        // Speech ends once the steps' rows reach the text's.
        EXPECT_EQ(logits, (std::vector<float>{-10.0f, -10.0f, 10.0f}));
        const auto snapshot = engine.captureSnapshot();
        EXPECT_EQ(snapshot.position, 6.0f);
        for (const auto* buffers : {&snapshot.kBuffers, &snapshot.vBuffers})
            for (const auto& buffer : *buffers) {
                EXPECT_EQ(buffer[0], platform::floatToHalfBits(1.0f));
                EXPECT_EQ(buffer[1], platform::floatToHalfBits(0.25f));
                EXPECT_EQ(buffer[3 * 1024], platform::floatToHalfBits(3.0f));
                EXPECT_EQ(buffer[6 * 1024], 0u);
            }
        // Restored into a fresh state, the caches speak as they did.
        engine.resetToZero();
        engine.reset(snapshot);
        EXPECT_EQ(engine.captureSnapshot(), snapshot);
        EXPECT_EQ(engine.generateFrame(sequence, noise).eosLogit, 10.0f);
    }
}

std::vector<std::vector<float>> pocketTwinFrames(const std::shared_ptr<vocalith::PocketTtsSession>& session) {
    std::vector<std::vector<float>> frames;
    while (auto frame = session->frames()->next()) frames.push_back(frame->samples);
    return frames;
}

std::vector<std::vector<float>> pocketTwinSpoken(PocketTtsManager& manager, const std::string& text,
                                                 std::uint64_t seed) {
    auto session = manager.makeSession(std::nullopt, std::nullopt, seed);
    session->enqueue(text);
    session->finish();
    return pocketTwinFrames(session);
}

std::uint32_t pocketTwinWord(const std::vector<std::uint8_t>& bytes, std::size_t at, int size) {
    std::uint32_t value = 0;
    for (int i = size - 1; i >= 0; --i) value = (value << 8) | bytes.at(at + static_cast<std::size_t>(i));
    return value;
}

class PocketProgramPlacement : public ::testing::TestWithParam<PocketTtsModelPlacement> {
protected:
    void SetUp() override { coreml::setPlatformVersion({15, 0, 0}); }

    // A manager over the models folder `models`: programs through the hub, or stand-ins on disk.
    std::unique_ptr<PocketTtsManager> manager(const fs::path& models) {
        return std::make_unique<PocketTtsManager>("alba", PocketTtsLanguage::english, models,
                                                  vocalith::PocketTtsPrecision::fp16, GetParam(),
                                                  vocalith::PocketTtsComputeUnits{});
    }
    // An initialised manager over a copy of the program pack in `models`, loaded offline, the Mimi
    // decoder's bundle holding `marker` (a seam's marker file).
    std::unique_ptr<PocketTtsManager> markedManager(const fs::path& models, const std::string& marker) {
        const auto root = vocalith::PocketTtsResourceDownloader::languageRoot(models, PocketTtsLanguage::english);
        fs::create_directories(root.parent_path());
        fs::copy(PocketTwinRepositories::get().programs, root, fs::copy_options::recursive);
        std::ofstream(root / "mimi_decoder.mlmodelc" / marker).put('\n');
        const bool wasOffline = vocalith::ModelHub::offlineMode();
        vocalith::ModelHub::setOfflineMode(true);
        auto made = manager(models);
        made->initialize();
        vocalith::ModelHub::setOfflineMode(wasOffline);
        return made;
    }
};

// What the stand-in pack speaks for `text` and `seed` (every placement speaks the same frames).
std::vector<std::vector<float>> pocketTwinKitFrames(const std::string& text, std::uint64_t seed) {
    harness::TempFolder models;
    const auto root = vocalith::PocketTtsResourceDownloader::languageRoot(models.path(), PocketTtsLanguage::english);
    fs::create_directories(root.parent_path());
    fs::copy(PocketTwinRepositories::get().standIns, root, fs::copy_options::recursive);
    const bool wasOffline = vocalith::ModelHub::offlineMode();
    vocalith::ModelHub::setOfflineMode(true);
    PocketTtsManager kit("alba", PocketTtsLanguage::english, models.path(), vocalith::PocketTtsPrecision::fp16,
                         PocketTtsModelPlacement::gpu, vocalith::PocketTtsComputeUnits{});
    kit.initialize();
    auto frames = pocketTwinSpoken(kit, text, seed);
    vocalith::ModelHub::setOfflineMode(wasOffline);
    return frames;
}

const std::string kPocketTwinText = "Hi. Yo.";

TEST_P(PocketProgramPlacement, SpeaksTheKitsFramesThroughTheRuntime) {
    static const auto expected = pocketTwinKitFrames(kPocketTwinText, 4);
    ASSERT_GT(expected.size(), 4u);

    testsupport::LoopbackHubSession hub;
    hub.publish(vocalith::Repo::pocketTts, PocketTwinRepositories::get().programs.parent_path().parent_path());
    harness::TempFolder models;
    auto m = manager(models.path());
    m->initialize();
    const auto requests = hub.hub().requests().size();

    const auto spoken = pocketTwinSpoken(*m, kPocketTwinText, 4);
    ASSERT_EQ(spoken.size(), expected.size());
    for (std::size_t f = 0; f < spoken.size(); ++f) {
        ASSERT_EQ(spoken[f].size(), 1920u);
        for (std::size_t s = 0; s < spoken[f].size(); ++s)
            ASSERT_NEAR(spoken[f][s], expected[f][s], 1e-5) << "frame " << f << " sample " << s;
        // The decoder's state went round once per frame, across both chunks.
        EXPECT_EQ(spoken[f].back(), static_cast<float>(f)) << f;
    }

    // A stop in the middle of the second frame's step, on the session's thread: that frame is the
    // last, without an error, however far generation ran ahead of the reader.
    {
        harness::TempFolder countedModels;
        auto counted = markedManager(countedModels.path(), kCountedMarker);
        auto stopped = counted->makeSession(std::nullopt, std::nullopt, 4);
        pockettest::onCountedRun(2, [&stopped] { stopped->cancel(); });
        stopped->enqueue("One. Two. Three. Four. Five. Six.");
        stopped->finish();
        std::size_t read = 0;
        EXPECT_NO_THROW(while (stopped->frames()->next())++ read);
        EXPECT_EQ(read, 2u);
        EXPECT_EQ(pockettest::countedRunCount(), 2);
    }

    // The models were loaded once: synthesis goes on with the pack gone from disk, and nothing more
    // was fetched. A new synthesis starts the decoder's state afresh.
    fs::remove_all(models / "Models");
    const auto detailed = m->synthesizeDetailed(kPocketTwinText);
    EXPECT_EQ(hub.hub().requests().size(), requests);
    ASSERT_EQ(detailed.frameCount, static_cast<std::int64_t>(expected.size()));
    EXPECT_EQ(detailed.samples[1919], 0.0f);
    EXPECT_NE(detailed.samples[0], spoken[0][0]) << "an unseeded synthesis draws other noise";

    // The WAV holds what the engine reports: 16-bit mono at 24 kHz, 1,920 samples per frame.
    const auto frames = static_cast<std::uint32_t>(detailed.frameCount);
    EXPECT_EQ(detailed.samples.size(), frames * 1920u);
    const auto& wav = detailed.audio;
    ASSERT_GE(wav.size(), 44u);
    EXPECT_EQ(std::string(wav.begin(), wav.begin() + 4), "RIFF");
    EXPECT_EQ(std::string(wav.begin() + 8, wav.begin() + 12), "WAVE");
    EXPECT_EQ(pocketTwinWord(wav, 22, 2), 1u);
    EXPECT_EQ(pocketTwinWord(wav, 24, 4), 24000u);
    EXPECT_EQ(pocketTwinWord(wav, 34, 2), 16u);
    EXPECT_EQ(pocketTwinWord(wav, 40, 4), frames * 1920u * 2u);
    EXPECT_EQ(wav.size(), 44u + frames * 1920u * 2u);
}

// A stop asked from inside the second frame's decoder prediction (the session cancelled on its own
// thread) ends that prediction, which would run for hours, and the frames end without an error
// after the first. Its models run under the engine's work cap: a prediction declaring one
// operation more is refused with the model's error; the engine then speaks on at the cap itself,
// the stop and the refusal behind it.
TEST_P(PocketProgramPlacement, AStopInsideAPredictionEndsTheSessionAndTheModelsRunUnderTheWorkCap) {
    harness::TempFolder models;
    auto m = markedManager(models.path(), testsupport::kPredictionSeamMarker);

    auto stopped = m->makeSession(std::nullopt, std::nullopt, 4);
    {
        const testsupport::ArmedPredictionSeam seam(2, [&stopped] { stopped->cancel(); });
        stopped->enqueue(kPocketTwinText);
        stopped->finish();
        std::size_t read = 0;
        EXPECT_NO_THROW(while (stopped->frames()->next())++ read);
        EXPECT_EQ(read, 1u);
        EXPECT_TRUE(seam.record().stoppedInside);
        EXPECT_FALSE(seam.record().ranUnstopped);
        EXPECT_EQ(seam.record().runs, 2);
    }

    const std::int64_t cap = vocalith::PocketTtsConstants::maxElementOperations;
    {
        const testsupport::ArmedPredictionSeam seam(0, nullptr, cap + 1);
        const auto error = testsupport::caught<coreml::MLModelError>([&] { pocketTwinSpoken(*m, kPocketTwinText, 4); });
        ASSERT_TRUE(error);
        EXPECT_NE(std::string(error->what()).find(std::to_string(cap) + " element operations"), std::string::npos)
            << error->what();
    }
    const testsupport::ArmedPredictionSeam seam(0, nullptr, cap);
    EXPECT_GT(pocketTwinSpoken(*m, kPocketTwinText, 4).size(), 4u);
    EXPECT_EQ(seam.record().cap, cap);
}

INSTANTIATE_TEST_SUITE_P(Placements, PocketProgramPlacement,
                         ::testing::Values(PocketTtsModelPlacement::gpu, PocketTtsModelPlacement::ane,
                                           PocketTtsModelPlacement::aneState));

// The state bundle's two functions load over one copy of its weights: each loaded on its own would
// read (or map) the weight file again, and the resident set would hold the weights twice. The store's
// load is set against one function's load alone, each in a child of its own.
TEST(PocketProgramStatePack, TheStoreLoadsBothFunctionsOverOneCopyOfTheWeights) {
    harness::TempFolder folder;
    const fs::path models = folder / "models";
    const fs::path root = vocalith::PocketTtsResourceDownloader::languageRoot(models, PocketTtsLanguage::english);
    programkit::pocket::writePocketStatePack(
        root, programkit::pocket::pocketStateProgramFigures(programkit::pocket::PocketStateProgramSize::small));
    const auto weightBytes =
        static_cast<std::int64_t>(fs::file_size(root / "pocket_state.mlmodelc/weights/weight.bin"));
    ASSERT_GT(weightBytes, std::int64_t{16} << 20);
    const auto grownBy = [](const std::function<void()>& load) {
        const auto outcome = testsupport::runInChild([&] {
            load();
            return 0;
        });
        EXPECT_TRUE(outcome.passed()) << outcome.describe();
        return outcome.peakGrowth;
    };
    const std::int64_t oneFunction = grownBy([&] {
        coreml::MLModelConfiguration configuration;
        configuration.functionName = "generate";
        coreml::MLModel::load(root / "pocket_state.mlmodelc", configuration);
    });
    const std::int64_t store = grownBy([&] {
        vocalith::ModelHub::setOfflineMode(true);
        PocketTtsManager manager("alba", PocketTtsLanguage::english, models, vocalith::PocketTtsPrecision::int8,
                                 PocketTtsModelPlacement::aneState, vocalith::PocketTtsComputeUnits{});
        manager.initialize();
    });
    // Beside the one function the store holds the other's own constants, the Mimi decoder and the
    // pack's constants (about half the weights' size here), not the weights again.
    EXPECT_LT(store, oneFunction + weightBytes)
        << "the store " << store << ", one function " << oneFunction << ", weights " << weightBytes;
}

}  // namespace
