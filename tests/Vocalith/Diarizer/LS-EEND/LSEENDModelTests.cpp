/*
 * Exercises the metadata parsing, model loading, chunk prediction and hub download of an LS-EEND
 * speaker diarizer. Tiny model bundles written to a temporary folder map a tone in a known mel
 * band to a known speaker, so probabilities can be compared exactly. Configurations go in as JSON,
 * either straight to the metadata decoder or inside a bundle, and refusals are matched on their
 * full message or its prefix. Prediction tests load mel frames and a speaker mask into a reusable
 * input, run the model, then read both the returned rows and the recurrent state that carries over
 * between chunks. Download tests replace the public hub with a loopback one whose request log
 * shows whether the network was used.
 */
#include "Vocalith/Diarizer/LS-EEND/LSEENDError.hpp"
#include "Vocalith/Diarizer/LS-EEND/LSEENDFeatureProvider.hpp"
#include "Vocalith/Diarizer/LS-EEND/LSEENDModel.hpp"
#include "Vocalith/Repo.hpp"
#include "Vocalith/Shared/Download/ModelHub.hpp"
#include "tests/support/Caught.hpp"
#include "tests/support/DiarizerToneKit.hpp"
#include "tests/support/LoopbackHub.hpp"
#include "tests/support/LoopbackHubSession.hpp"
#include "tests/support/standin/WriteBundle.hpp"
#include "tools/harness/TempFolder.hpp"
#include "tools/programkit/diarizer/DiarizerToneProgramWriter.hpp"

#include <gtest/gtest.h>

namespace vocalith {
namespace {

namespace fs = std::filesystem;
using testsupport::caught;
using testsupport::DiarizerToneKit;

// Returns the message so callers can compare it as text. When the body throws no LSEENDError, the
// placeholder makes that comparison fail readably instead of dereferencing an empty result. A
// wrong error case is a non-fatal failure, so the message is still returned and checked.
std::string initializationMessage(const std::function<void()>& body) {
    const auto error = caught<LSEENDError>(body);
    if (!error) return "(no LSEENDError)";
    EXPECT_EQ(error->errorCase(), LSEENDError::Case::initializationFailed);
    return error->message();
}

class LSEENDModelTest : public ::testing::Test {
protected:
    fs::path bundle(const nlohmann::json& description, const std::string& name = "Model.mlmodelc") {
        const fs::path path = folder_ / name;
        // Some tests write several bundles under the same default name. Clearing the path first
        // keeps files of an earlier bundle from mixing with the new one.
        fs::remove_all(path);
        coreml::testing::writeBundle(path, description);
        return path;
    }

    harness::TempFolder folder_{"lseend-model"};
    DiarizerToneKit kit_ = DiarizerToneKit::lseend();
};

// The rows below run on the stand-in and on its program twin (DiarizerToneProgramWriter.hpp), which
// the runtime runs, through the input's aligned, padded output backings.
class LSEENDModelBackendTest : public LSEENDModelTest, public ::testing::WithParamInterface<const char*> {
protected:
    fs::path toneModel() {
        // GetParam() is a const char*, so it is wrapped in a std::string to compare the text and
        // not the pointer.
        if (std::string(GetParam()) == "standins")
            return bundle(kit_.lseendDescription(DiarizerToneKit::lseendConfig()));
        const fs::path path = folder_ / "Program.mlmodelc";
        // Both backends get the same kit and configuration, so one set of expected values serves
        // both.
        programkit::writeLseendProgram(kit_, path, DiarizerToneKit::lseendConfig());
        return path;
    }
};

// The parameter doubles as the test name suffix. GoogleTest accepts only letters, digits and
// underscores there, which limits what a new backend may be called.
INSTANTIATE_TEST_SUITE_P(Backends, LSEENDModelBackendTest, ::testing::Values("standins", "programs"),
                         [](const auto& info) { return std::string(info.param); });

TEST_F(LSEENDModelTest, MetadataKeysInEitherStyle) {
    const auto snake = LSEENDMetadata::decode(DiarizerToneKit::lseendConfig().dump());
    // Decoding what encode() wrote must give back an equal object, so a field that encode()
    // dropped or renamed to something decode() does not know would show up here.
    const auto camel = LSEENDMetadata::decode(snake.encode());
    EXPECT_EQ(snake, camel);
    EXPECT_EQ(snake.chunkSize, 4);
    EXPECT_EQ(snake.encNLayers, 1);
    EXPECT_EQ(snake.frameDurationSeconds, 0.02f);
    EXPECT_EQ(snake.melFrames(), 13);
    EXPECT_EQ(snake.nFFT(), 512);
    EXPECT_EQ(snake.headDim(), 2);

    // The chunk needs (chunkSize - 1) × subsampling + 2 × contextSize + 1 mel frames: here 9 × 10
    // + 14 + 1 = 105, and 3 × 2 + 6 + 1 = 13 for the kit's configuration.
    LSEENDMetadata m = snake;
    m.chunkSize = 10;
    m.subsampling = 10;
    m.contextSize = 7;
    EXPECT_EQ(m.melFrames(), 105);
    // The FFT length is the smallest power of two that holds the window: 512 stays 512, while 513
    // moves up to 1024.
    for (const auto& [win, fft] :
         std::vector<std::pair<int64_t, int64_t>>{{400, 512}, {512, 512}, {1, 1}, {513, 1024}}) {
        m.winLength = win;
        EXPECT_EQ(m.nFFT(), fft) << win;
    }
}

TEST_F(LSEENDModelTest, UnusableMetadataIsRefusedNamingTheKey) {
    struct Case {
        const char* key;
        nlohmann::json value;  // null: the key is removed
        std::string message;
    };
    // The first rows break one key on its own: missing, out of range, or of the wrong type. The
    // later ones use values that are acceptable alone but clash with another key. A hop of 300,
    // for example, exceeds 512 / 2 = 256, and 1 << 20 units pass the range check but make the
    // per-head state matrices too large.
    const Case cases[] = {
        {"conv_kernel_size", nullptr, "Invalid model config: \"conv_kernel_size\" is missing"},
        {"n_heads", 0, "Invalid model config: \"n_heads\" must lie between 1 and 1048576"},
        {"chunk_size", -4, "Invalid model config: \"chunk_size\" must lie between 1 and 1048576"},
        {"n_mels", 1 << 21, "Invalid model config: \"n_mels\" must lie between 1 and 1048576"},
        {"hop_length", "160", "Invalid model config: \"hop_length\" is not an integer"},
        {"sample_rate", 16000.5, "Invalid model config: \"sample_rate\" is not an integer"},
        {"frame_duration_seconds", 0, "Invalid model config: \"frame_duration_seconds\" must be finite and positive"},
        {"hop_length", 300, "Invalid model config: \"hop_length\" exceeds half the FFT length"},
        {"subsampling", 5, "Invalid model config: \"subsampling\" exceeds \"context_size\" + 1"},
        {"n_units", 1, "Invalid model config: \"n_units\" is smaller than \"n_heads\""},
        {"n_units", 1 << 20,
         "Invalid model config: \"enc_n_layers\", \"n_units\", \"n_heads\" ask for more than 16777216 values"},
    };
    for (const Case& c : cases) {
        // Each case starts from a fresh valid configuration, so the message can only come from the
        // one key that was changed.
        nlohmann::json config = DiarizerToneKit::lseendConfig();
        if (c.value.is_null())
            config.erase(c.key);
        else
            config[c.key] = c.value;
        EXPECT_EQ(initializationMessage([&] { LSEENDMetadata::decode(config.dump()); }), c.message) << c.key;
    }
    // Valid JSON is not enough; the top level has to be an object.
    EXPECT_EQ(initializationMessage([&] { LSEENDMetadata::decode("[1]"); }), "Invalid model config: not a JSON object");
    // A 16 kHz model may say 6.0 for 6.
    nlohmann::json config = DiarizerToneKit::lseendConfig();
    // A floating-point number with no fractional part counts as an integer, unlike the 16000.5
    // refused above.
    config["chunk_size"] = 6.0;
    EXPECT_EQ(LSEENDMetadata::decode(config.dump()).chunkSize, 6);
}

TEST_F(LSEENDModelTest, WhatAStreamWouldAllocateIsBoundedBeforeAnything) {
    struct Case {
        nlohmann::json changes;
        std::string message;  // empty: decodes
    };
    // The mel bank holds n_mels × (FFT length / 2 + 1) values. With a 16,384-sample window that is
    // 8,193 bins, so 2,047 bands give 16,771,071 values and fit, while 2,048 give 16,779,264 and
    // do not.
    const std::string bank = "\"n_mels\", \"win_length\" ask for more than 16777216 values";
    // The drain length is (conv_delay × subsampling + context_size) × hop_length samples. For the
    // row at the limit that is (131,071 × 2 + 2) × 4 = 1,048,576; raising context_size to 3 adds 4
    // samples and is refused.
    const std::string flush =
        "\"hop_length\", \"conv_delay\", \"subsampling\", \"context_size\" ask for more than 1048576 values";
    // Most rows come in pairs around a limit, so a change from "at most" to "less than" fails a
    // test. The attention state is layers × heads × head size squared, with max_nspks as a further
    // factor for the decoder: 5 × 4 × 1,024 × 1,024 = 20,971,520 is over 16,777,216. A chunk_size
    // of 1 << 20 fails on the mel input, (1,048,575 × 2 + 7) × 16 = 33,554,512 values.
    const Case cases[] = {
        // A 4,096 × 524,289 mel bank (17 GB) and a drain of 2.7 × 10^11 samples.
        {{{"n_mels", 4096}, {"win_length", 1 << 20}, {"hop_length", 256}},
         "Invalid model config: \"win_length\" must be at most 16384"},
        {{{"conv_delay", 1 << 20}, {"hop_length", 256}, {"subsampling", 1}}, "Invalid model config: " + flush},
        {{{"win_length", 16384}, {"n_mels", 2047}}, ""},  // 2,047 × 8,193 values
        {{{"win_length", 16384}, {"n_mels", 2048}}, "Invalid model config: " + bank},
        {{{"win_length", 16385}}, "Invalid model config: \"win_length\" must be at most 16384"},
        // The drain at its limit (4 × 262,144 samples) and one hop past it.
        {{{"hop_length", 4}, {"conv_delay", 131'071}, {"subsampling", 2}, {"context_size", 2}}, ""},
        {{{"hop_length", 4}, {"conv_delay", 131'071}, {"subsampling", 2}, {"context_size", 3}},
         "Invalid model config: " + flush},
        {{{"n_units", 4096}, {"n_heads", 1}, {"max_nspks", 1}}, ""},  // 4,096 × 4,096 values
        {{{"n_units", 4097}, {"n_heads", 1}},
         "Invalid model config: \"enc_n_layers\", \"n_units\", \"n_heads\" ask for more than 16777216 values"},
        {{{"n_units", 4096}, {"n_heads", 4}, {"max_nspks", 4}}, ""},  // 4 × 4 × 1,024 × 1,024 values
        {{{"n_units", 4096}, {"n_heads", 4}, {"max_nspks", 5}},
         "Invalid model config: \"dec_n_layers\", \"max_nspks\", \"n_units\", \"n_heads\" ask for more than "
         "16777216 values"},
        {{{"chunk_size", 1 << 20}, {"max_speakers", 1 << 10}},
         "Invalid model config: \"chunk_size\", \"subsampling\", \"context_size\", \"n_mels\" ask for more "
         "than 16777216 values"},
        {{{"sample_rate", 999}}, "Invalid model config: \"sample_rate\" must lie between 1000 and 768000"},
        {{{"sample_rate", 768'001}}, "Invalid model config: \"sample_rate\" must lie between 1000 and 768000"},
        {{{"sample_rate", 768'000}}, ""},
    };
    for (const Case& c : cases) {
        nlohmann::json config = DiarizerToneKit::lseendConfig();
        // update() overwrites the listed keys and leaves the rest of the valid configuration
        // alone.
        config.update(c.changes);
        SCOPED_TRACE(c.changes.dump());
        if (c.message.empty()) {
            EXPECT_NO_THROW(LSEENDMetadata::decode(config.dump()));
            continue;
        }
        EXPECT_EQ(initializationMessage([&] { LSEENDMetadata::decode(config.dump()); }), c.message);
    }
}

TEST_F(LSEENDModelTest, AHostileConfigurationFailsTheLoadWithoutAllocating) {
    // A few hundred bytes asking for a 17 GB mel filter bank, or for a terabyte of silence at each drain.
    const std::string hostile[] = {
        R"({"chunk_size":4,"frame_duration_seconds":0.1,"max_speakers":4,"sample_rate":16000,"max_nspks":4,)"
        R"("hop_length":256,"win_length":1048576,"n_mels":4096,"context_size":3,"subsampling":2,"conv_delay":1,)"
        R"("n_units":4,"n_heads":2,"enc_n_layers":1,"dec_n_layers":1,"conv_kernel_size":3})",
        R"({"chunk_size":4,"frame_duration_seconds":0.1,"max_speakers":4,"sample_rate":16000,"max_nspks":4,)"
        R"("hop_length":256,"win_length":512,"n_mels":16,"context_size":3,"subsampling":2,"conv_delay":1048576,)"
        R"("n_units":4,"n_heads":2,"enc_n_layers":1,"dec_n_layers":1,"conv_kernel_size":3})",
    };
    for (const std::string& config : hostile) {
        auto description = kit_.lseendDescription(DiarizerToneKit::lseendConfig());
        // The loader reads its configuration as a JSON string from this metadata entry, so the
        // limits have to hold on the loading path as well as in a direct decode.
        description["metadata"]["creatorDefined"]["config"] = config;
        const auto path = bundle(description);
        const std::string message = initializationMessage([&] { LSEENDModel(path, coreml::MLComputeUnits::cpuOnly); });
        // The prefix ends in an opening quote, so only an error that names a configuration key
        // passes; a failure to parse the string would not.
        EXPECT_TRUE(message.starts_with("Invalid model config: \"")) << message;
    }
}

TEST_F(LSEENDModelTest, NoConfigInTheMetadata) {
    auto description = kit_.lseendDescription(DiarizerToneKit::lseendConfig());
    // Replaces the whole map, so the key is absent rather than empty while the bundle still has
    // creator metadata.
    description["metadata"]["creatorDefined"] = {{"other", "x"}};
    const auto path = bundle(description);
    EXPECT_EQ(initializationMessage([&] { LSEENDModel(path, coreml::MLComputeUnits::cpuOnly); }),
              "No `config` found in model metadata");
    const auto error = caught<LSEENDError>([&] { LSEENDModel(path, coreml::MLComputeUnits::cpuOnly); });
    ASSERT_TRUE(error);
    // what() gives the generic description with the error's domain and number; the specific text
    // is available only through message().
    EXPECT_STREQ(error->what(), "The operation couldn’t be completed. (Vocalith.LSEENDError error 0.)");
}

// Mel frames in which output frame r of the chunk hears speaker `speakerOf(r)` (or nobody for -1).
std::vector<float> chunkFeatures(const DiarizerToneKit& kit, const std::vector<int>& speakerOfFrame) {
    // One chunk is 13 mel frames of 16 bands, stored frame by frame.
    std::vector<float> mel(13 * 16, 0.0f);
    for (std::size_t r = 0; r < speakerOfFrame.size(); ++r) {
        if (speakerOfFrame[r] < 0) continue;
        // Output frame r is centred on two mel frames after the three leading context frames: r =
        // 0 lights frames 3 and 4, r = 3 lights 9 and 10. At most five entries fit, since r = 5
        // would write to frame 13, past the end.
        for (int64_t t = 3 + static_cast<int64_t>(r) * 2; t < 5 + static_cast<int64_t>(r) * 2; ++t)
            mel[static_cast<std::size_t>(t * 16 + kit.bands()[static_cast<std::size_t>(speakerOfFrame[r])])] = 10;
    }
    return mel;
}

TEST_P(LSEENDModelBackendTest, PredictDropsWarmUpRows) {
    const LSEENDModel model(toneModel(), coreml::MLComputeUnits::cpuOnly);
    LSEENDInput input(model.metadata());
    EXPECT_EQ(input.featureNames().size(), 8u);
    EXPECT_FALSE(input.featureValue("probs"));
    EXPECT_EQ(input.outputProbs()->strides()[1], 16);  // padded rows
    const auto mel = chunkFeatures(kit_, {0, 1, 2, -1});
    struct Case {
        std::vector<float> mask;
        std::optional<int64_t> warmup;
        int64_t expectedWarmup;
    };
    // Without an explicit count, the warm-up is the number of zeros at the start of the mask, and
    // -0.0f counts as zero. An explicit count overrides the mask: the last case has a mask of
    // ones, yet all four rows are dropped and the result is empty.
    const Case cases[] = {{{1, 1, 1, 1}, std::nullopt, 0},
                          {{0, 1, 1, 1}, std::nullopt, 1},
                          {{0, 0, 0, 1}, std::nullopt, 3},
                          {{-0.0f, 0, 1, 1}, std::nullopt, 2},
                          {{1, 1, 1, 1}, 4, 4}};
    const float a = 0.9f, q = 0.05f;
    // Four rows of four speakers. Rows 0 to 2 each have one active speaker and row 3 is silence,
    // so dropping w rows means skipping w × 4 values. The exact comparison also proves that the
    // padding between output rows is removed.
    const std::vector<float> all = {a, q, q, q, q, a, q, q, q, q, a, q, q, q, q, q};
    for (const Case& c : cases) {
        input.loadInputs(mel, c.mask, c.warmup);
        EXPECT_EQ(input.warmupFrames, c.expectedWarmup);
        const auto probs = model.predict(input);
        EXPECT_EQ(probs, std::vector<float>(all.begin() + c.expectedWarmup * 4, all.end())) << c.expectedWarmup;
    }
    // The toy model adds one to this value at each prediction. It reaches five because loading new
    // inputs does not reset the state, and dropped warm-up rows still advance it.
    EXPECT_EQ(input.state().encRetScale->valueAt(0), 5.0);  // five chunks seen
}

TEST_F(LSEENDModelTest, LoadInputsChecksSizes) {
    const LSEENDModel model(bundle(kit_.lseendDescription(DiarizerToneKit::lseendConfig())),
                            coreml::MLComputeUnits::cpuOnly);
    LSEENDInput input(model.metadata());
    input.warmupFrames = 2;
    const auto message = [&](const std::function<void()>& body) {
        const auto error = caught<LSEENDError>(body);
        EXPECT_TRUE(error && error->errorCase() == LSEENDError::Case::invalidInputSize);
        return error ? error->message() : "";
    };
    // The mel length is correct here, so the reported mismatch can only be the mask's.
    EXPECT_EQ(message([&] { input.loadInputs(std::vector<float>(208), std::vector<float>(5, 0.0f)); }),
              "Input size mismatch: new=5 expected=4");
    EXPECT_EQ(message([&] {
                  input.loadInputs(std::vector<float>(207), std::vector<float>{0, 0, 7, 7});
              }),
              "Input size mismatch: new=207 expected=208");
    // A failed load is therefore not rolled back: after a mel size error the input already holds
    // the new mask.
    EXPECT_EQ(input.decoderMask()->valueAt(2), 7.0);  // the mask went in before the mel check
    EXPECT_EQ(input.warmupFrames, 2);
}

TEST_P(LSEENDModelBackendTest, AReplacedStateReceivesTheNextOutputs) {
    const LSEENDModel model(toneModel(), coreml::MLComputeUnits::cpuOnly);
    LSEENDInput input(model.metadata());
    input.loadInputs(std::vector<float>(208), std::vector<float>(4, 1.0f));
    // Two predictions bring the counter to 2, a value that neither a fresh state nor one further
    // step from it can produce.
    model.predict(input);
    model.predict(input);
    const LSEENDState old = input.state();
    // copy() without an argument allocates new arrays, as the differing pointers below confirm, so
    // later predictions cannot change the snapshot.
    const LSEENDState saved = old.copy();
    EXPECT_EQ(saved.encRetScale->valueAt(0), 2.0);
    EXPECT_NE(saved.encRetScale, old.encRetScale);

    LSEENDState replacement(model.metadata());
    // The input adopts the arrays of the given state instead of copying their values. The next
    // prediction starts from zero and writes 1 into the caller's replacement, and the old state
    // keeps its 2 because outputs no longer go there.
    input.setState(replacement);
    model.predict(input);
    EXPECT_EQ(replacement.encRetScale->valueAt(0), 1.0);
    EXPECT_EQ(old.encRetScale->valueAt(0), 2.0);

    // copy() with an argument writes into the target's existing arrays, which the input still
    // shares. That is why the reset below, made through the input, is visible in the replacement.
    saved.copy(replacement);
    EXPECT_EQ(replacement.encRetScale->valueAt(0), 2.0);
    input.resetState();
    EXPECT_EQ(replacement.encRetScale->valueAt(0), 0.0);
}

class LSEENDHubTest : public LSEENDModelTest {
protected:
    // Relative path of the bundle, identical in the hub repository and in the local cache. It has
    // to match the variant and step size that the tests request.
    static constexpr const char* kPath = "optimized/dih3/100ms/ls_eend_dih3_100ms.mlmodelc";
    fs::path modelFolder() const { return folder_ / "models" / "ls-eend/dih3" / kPath; }

    void publish() {
        // The staging tree repeats kPath below its root, so the published files get the repository
        // paths the loader asks for.
        coreml::testing::writeBundle(folder_ / "staging" / kPath,
                                     kit_.lseendDescription(DiarizerToneKit::lseendConfig()));
        hub_.addFolder(std::string(remotePath(Repo::lseendDihard3)), "main", folder_ / "staging");
    }

    // Must be declared before hub_, which is a reference into it and is initialised second.
    testsupport::LoopbackHubSession session_;
    testsupport::LoopbackHub& hub_ = session_.hub();
};

TEST_F(LSEENDHubTest, ACachedModelNeedsNoNetwork) {
    // Nothing is published in this test, so a loader that ignored the cache would fail to load as
    // well as leave requests in the log.
    coreml::testing::writeBundle(modelFolder(), kit_.lseendDescription(DiarizerToneKit::lseendConfig()));
    const auto model = LSEENDModel::loadFromHuggingFace(ModelNames::LSEEND::Variant::dihard3,
                                                        ModelNames::LSEEND::StepSize::step100ms, folder_ / "models");
    EXPECT_EQ(model->metadata().chunkSize, 4);
    // No compute units were passed, so this pins the default.
    EXPECT_EQ(model->model()->configuration().computeUnits, coreml::MLComputeUnits::cpuOnly);
    EXPECT_TRUE(hub_.requests().empty());
}

TEST_F(LSEENDHubTest, AnIncompleteModelIsFetchedAgain) {
    publish();
    coreml::testing::writeBundle(modelFolder(), kit_.lseendDescription(DiarizerToneKit::lseendConfig()));
    // The bundle folder itself still exists, so the loader has to look for this file inside it;
    // checking only for the folder would accept the broken copy.
    fs::remove(modelFolder() / "coremldata.bin");  // an interrupted download
    const auto model = LSEENDModel::loadFromHuggingFace(ModelNames::LSEEND::Variant::dihard3,
                                                        ModelNames::LSEEND::StepSize::step100ms, folder_ / "models");
    EXPECT_FALSE(hub_.requests().empty());
    EXPECT_TRUE(fs::exists(modelFolder() / "coremldata.bin"));
    EXPECT_EQ(model->metadata().nMels, 16);
}

TEST_F(LSEENDHubTest, ADownloadWithoutTheModelFails) {
    // An empty listing lets the download finish without an error but with no files. The loader
    // must then notice the absence itself and report both the local path and the expected hub
    // path.
    hub_.setListing(std::string(remotePath(Repo::lseendDihard3)), "main", kPath, nlohmann::json::array());
    EXPECT_EQ(initializationMessage([&] {
                  LSEENDModel::loadFromHuggingFace(ModelNames::LSEEND::Variant::dihard3,
                                                   ModelNames::LSEEND::StepSize::step100ms, folder_ / "models");
              }),
              "HF download completed but mlmodelc missing at " + modelFolder().string() + ". " +
                  "Expected HF path: " + kPath);
}

}  // namespace
}  // namespace vocalith
