/*
 * Exercises the speaker-embedding path from audio to vector: samples are cleaned and scaled, the
 * preprocessor model turns them into 80 features a frame, the utterance mean is taken off, and the
 * embedding model's 192 values are brought to unit length. The helpers write a pair of model
 * bundles into a temporary folder and load them from there, so both bundles must be on disk before
 * an embedder is built. Some tests run on two model backends, others plug in recording models to
 * see what each stage receives. The last ones cover finding, loading and downloading the models.
 */
#include "Vocalith/ASR/Parakeet/ASRError.hpp"
#include "Vocalith/ModelNames.hpp"
#include "Vocalith/Repo.hpp"
#include "Vocalith/Shared/Download/ModelHub.hpp"
#include "Vocalith/Speaker/CampPlusEmbedder.hpp"
#include "platform/coreml/MLModelError.hpp"
#include "tests/Vocalith/Diarizer/ChunkedDiarizerFixtures.hpp"
#include "tests/Vocalith/Shared/Audio/AudioFixtures.hpp"
#include "tests/support/Caught.hpp"
#include "tests/support/LogCapture.hpp"
#include "tests/support/LoopbackHub.hpp"
#include "tests/support/LoopbackHubSession.hpp"
#include "tools/harness/TempFolder.hpp"
#include "tests/support/ThreeVoiceKit.hpp"
#include "tools/programkit/ThreeVoiceProgramWriter.hpp"
#include "tests/support/standin/WriteBundle.hpp"

#include <cmath>
#include <fstream>
#include <gtest/gtest.h>
#include <limits>

namespace vocalith {
namespace {

namespace fs = std::filesystem;
using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;
using testsupport::caught;

nlohmann::json feature(const std::string& name, std::vector<int64_t> shape, const std::string& type = "float32") {
    return {{"name", name}, {"dataType", type}, {"shape", shape}};
}

// Describes a model with one function, "main", whose "zeros" executor needs no parameters. Only
// the declared names, types and shapes matter, which lets a test declare an output that the
// embedder must reject.
nlohmann::json zerosBundle(nlohmann::json inputs, nlohmann::json outputs) {
    return {{"functions",
             {{{"name", "main"},
               {"inputs", std::move(inputs)},
               {"outputs", std::move(outputs)},
               {"executor", {{"kind", "zeros"}, {"params", nlohmann::json::object()}}}}}}};
}

// Both bundles go under the file names that the loader looks for, and are written before it runs,
// since it fails when one is missing.
CampPlusModels modelsIn(const harness::TempFolder& folder, const nlohmann::json& preprocessor,
                        const nlohmann::json& model) {
    coreml::testing::writeBundle(folder / std::string(ModelNames::CampPlus::preprocessorFile), preprocessor);
    coreml::testing::writeBundle(folder / std::string(ModelNames::CampPlus::modelFile), model);
    return CampPlusModels::load(folder.path());
}

// Amplitude rising over the frames, so the last frame stands above the utterance mean.
std::vector<float> rising(std::size_t frames) {
    // A frame is 160 samples, so 10 frames give the 1600 samples that the fixed-shape bundles
    // below declare. The integer division i / 160 keeps the amplitude constant within a frame:
    // 0.01 in frame 0, 0.10 in frame 9.
    std::vector<float> samples(frames * 160);
    for (std::size_t i = 0; i < samples.size(); ++i)
        samples[i] = (i % 2 ? -1.0f : 1.0f) * 0.01f * static_cast<float>(i / 160 + 1);
    return samples;
}

float norm(const std::vector<float>& values) {
    float sum = 0;
    for (float v : values) sum += v * v;
    return std::sqrt(sum);
}

// The stand-in pair, or its program twin (ThreeVoiceProgramWriter.hpp), which the runtime runs.
CampPlusModels toneModelsIn(const harness::TempFolder& folder, const std::string& backend) {
    // Any name other than "standins" selects the programs, so a misspelt backend name would not be
    // noticed here.
    if (backend == "standins")
        return modelsIn(folder, testsupport::camppFeaturesBundle(), testsupport::camppEmbeddingBundle());
    programkit::writeCampPlusPrograms(folder.path());
    return CampPlusModels::load(folder.path());
}

// The parameter is the backend name handed to toneModelsIn, so each TEST_P body runs once on each
// backend.
class CampPlusBackendTest : public ::testing::TestWithParam<const char*> {};

// The backend name becomes the test name's suffix, so it has to be unique and made of characters
// GoogleTest allows there: letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Backends, CampPlusBackendTest, ::testing::Values("standins", "programs"),
                         [](const auto& info) { return std::string(info.param); });

TEST_P(CampPlusBackendTest, EmbeddingsHaveUnitLengthAndTheNormalisedDirection) {
    const harness::TempFolder folder("campp");
    CampPlusEmbedder embedder(toneModelsIn(folder, GetParam()));
    // The sign follows the last frame against the mean. Rising ends at amplitude 0.10 with a mean
    // of 0.055, so the values are positive; the reversed samples end at 0.01, so they are
    // negative. In the constant case each frame equals the mean and nothing is left.
    const struct {
        const char* name;
        std::vector<float> samples;
        float sign;  // of every value; 0 for the zero embedding
    } cases[] = {
        {"rising", rising(10), 1.0f},
        {"falling",
         [] {
             auto s = rising(10);
             std::reverse(s.begin(), s.end());
             return s;
         }(),
         -1.0f},
        {"constant: zero after the mean", std::vector<float>(1600, 0.3f), 0.0f},
    };
    for (const auto& c : cases) {
        const auto embedding = embedder.embed(std::span<const float>(c.samples));
        ASSERT_EQ(embedding.size(), static_cast<std::size_t>(CampPlusEmbedder::embeddingDim)) << c.name;
        // A zero embedding has no direction to normalise. It must come back as exact zeros, not as
        // the NaNs of 0 / 0, so the unit-length checks are skipped for it.
        if (c.sign == 0) {
            EXPECT_EQ(embedding, std::vector<float>(192, 0.0f)) << c.name;
            continue;
        }
        EXPECT_NEAR(norm(embedding), 1.0f, 1e-5f) << c.name;
        // Value j is proportional to (j mod 80) + 1.
        for (std::size_t j = 0; j < embedding.size(); ++j)
            EXPECT_NEAR(embedding[j], embedding[0] * static_cast<float>(j % 80 + 1), 1e-4f) << c.name << " " << j;
        // The sign of the first value is enough: the loop above ties the others to it by positive
        // factors.
        EXPECT_GT(embedding[0] * c.sign, 0.0f) << c.name;
    }
    // An utterance too short for one frame has no features, which the model's frames, ranging from
    // one, refuse; no samples at all the preprocessor refuses.
    for (const std::size_t samples : {std::size_t{100}, std::size_t{0}}) {
        const std::vector<float> utterance(samples, 0.3f);
        // Both refusals surface as the model layer's own error, not as the ASRError that the
        // contract checks further down expect.
        const auto error = caught<coreml::MLModelError>([&] { embedder.embed(std::span<const float>(utterance)); });
        ASSERT_TRUE(error) << samples;
        EXPECT_EQ(error->kind(), coreml::MLModelError::Kind::featureType) << samples;
    }
}

TEST(CampPlusEmbedderTest, ModelsSeeScaledSamplesAndMeanFreeFeatures) {
    // The preprocessor answers frame t, feature f with t × 10 + f; the embedding model's "embedding"
    // is its first 192 feature values.
    testing::RecordingKind preprocessor("test-campp-features", [](const coreml::standin::Invocation&) {
        // Feature f holds f, 10 + f and 20 + f over the three frames, so its mean is 10 + f and
        // subtraction leaves -10, 0 and 10 whatever f is.
        auto features = MLMultiArray::make({1, 3, 80}, MLMultiArrayDataType::float32);
        for (int64_t t = 0; t < 3; ++t)
            for (int64_t f = 0; f < 80; ++f) features->setValue(t * 80 + f, static_cast<double>(t * 10 + f));
        return std::map<std::string, coreml::MLFeatureValue>{
            {"features", coreml::MLFeatureValue::featureValueWithMultiArray(features)}};
    });
    // Passing the features straight through makes the final vector show what the model was fed: 80
    // values of frame 0, 80 of frame 1 and 32 of frame 2.
    testing::RecordingKind model("test-campp-embedding", [](const coreml::standin::Invocation& invocation) {
        const auto& feats = *invocation.inputs.at("feats").multiArrayValue();
        auto embedding = MLMultiArray::make({1, 192}, MLMultiArrayDataType::float32);
        for (int64_t j = 0; j < 192; ++j) embedding->setValue(j, feats.valueAt(j));
        return std::map<std::string, coreml::MLFeatureValue>{
            {"embedding", coreml::MLFeatureValue::featureValueWithMultiArray(embedding)}};
    });
    const harness::TempFolder folder("campp");
    // The last argument of each bundle repeats the name given to a RecordingKind above; that
    // string ties the bundle to its recorder. The waveform shape {1, 4} matches the four samples
    // below.
    CampPlusEmbedder embedder(modelsIn(
        folder,
        testing::standInBundle({feature("waveform", {1, 4})}, {feature("features", {1, 3, 80})}, "test-campp-features"),
        testing::standInBundle({feature("feats", {1, 3, 80})}, {feature("embedding", {1, 192})},
                               "test-campp-embedding")));
    const std::vector<float> samples = {0.5f, -0.25f, 1.0f, -1.0f};
    const auto embedding = embedder.embed(std::span<const float>(samples));
    // Samples are multiplied by 32768, so 0.5 becomes 16384. Full scale becomes 32768, one above
    // the 16-bit maximum, which shows that nothing is clamped to the integer range. The factor is
    // a power of two, so exact comparison holds.
    EXPECT_EQ(preprocessor.runs().at(0).at("waveform"), (std::vector<double>{16384, -8192, 32768, -32768}));
    const auto feats = model.runs().at(0).at("feats");
    // Offsets f and 160 + f are frames 0 and 2. A value that does not vary with f proves that each
    // feature has its own mean; one mean over the whole array would leave a slope across f.
    for (int f = 0; f < 80; ++f) {
        EXPECT_FLOAT_EQ(static_cast<float>(feats[static_cast<std::size_t>(f)]), -10.0f) << f;
        EXPECT_FLOAT_EQ(static_cast<float>(feats[static_cast<std::size_t>(160 + f)]), 10.0f) << f;
    }
    // Frame 0 (−10 each), frame 1 (0 each), the first 32 of frame 2 (+10 each), made unit length.
    const float scale = 1.0f / std::sqrt(112.0f * 100.0f);
    // The 80 values of -10 and 32 of 10 have squares summing to 11200, a norm of about 105.8, so
    // the first value is about -0.0945.
    EXPECT_NEAR(embedding[0], -10.0f * scale, 1e-6f);
    EXPECT_NEAR(embedding[100], 0.0f, 1e-6f);
    EXPECT_NEAR(embedding[191], 10.0f * scale, 1e-6f);
}

// The norm of (3e-10, 4e-10) is 5e-10, below the floor. The expected 0.3 and 0.4 come from
// dividing by 1e-9; dividing by the norm itself would give 0.6 and 0.8.
TEST(CampPlusEmbedderTest, TinyEmbeddingsAreDividedByTheNormFloor) {
    testing::RecordingKind model("test-campp-tiny", [](const coreml::standin::Invocation&) {
        auto embedding = MLMultiArray::make({1, 192}, MLMultiArrayDataType::float32);
        embedding->setValue(int64_t{0}, 3e-10);
        embedding->setValue(int64_t{1}, 4e-10);
        return std::map<std::string, coreml::MLFeatureValue>{
            {"embedding", coreml::MLFeatureValue::featureValueWithMultiArray(embedding)}};
    });
    const harness::TempFolder folder("campp");
    CampPlusEmbedder embedder(modelsIn(
        folder, testsupport::camppFeaturesBundle(),
        testing::standInBundle({feature("feats", {1, 1, 80})}, {feature("embedding", {1, 192})}, "test-campp-tiny")));
    // One frame minus its own mean is all zeros, which does not matter here because the recording
    // model ignores its input.
    const auto embedding = embedder.embed(std::span<const float>(rising(1)));
    EXPECT_NEAR(embedding[0], 0.3f, 1e-5f);
    EXPECT_NEAR(embedding[1], 0.4f, 1e-5f);
}

// A sample no recording holds (NaN, an infinity, far beyond full scale) is heard as silence or full
// scale: taken as it is, one NaN reaches every frame through the utterance mean, and the embedding
// comes back as NaNs.
TEST_P(CampPlusBackendTest, ASampleNoRecordingHoldsIsHeardAsARecordingWouldHoldIt) {
    const harness::TempFolder folder("campp");
    CampPlusEmbedder embedder(toneModelsIn(folder, GetParam()));
    auto hostile = rising(12), clean = hostile;
    // Non-finite samples become 0, including the infinity, which is not taken as full scale.
    // Finite ones are clamped to [-1, 1], so 1e30 becomes 1 and -7 becomes -1. The indices all lie
    // within the 1920 samples of 12 frames.
    const struct {
        std::size_t at;
        float hostile, clean;
    } samples[] = {{100, std::numeric_limits<float>::quiet_NaN(), 0.0f},
                   {500, -std::numeric_limits<float>::infinity(), 0.0f},
                   {900, 1e30f, 1.0f},
                   {1700, -7.0f, -1.0f}};
    for (const auto& s : samples) {
        hostile[s.at] = s.hostile;
        clean[s.at] = s.clean;
    }
    const auto heard = embedder.embed(std::span<const float>(hostile));
    for (float v : heard) ASSERT_TRUE(std::isfinite(v));
    // Exact equality is right here: once cleaned, both inputs are the same samples, so all later
    // arithmetic is identical.
    EXPECT_EQ(heard, embedder.embed(std::span<const float>(clean)));
}

TEST_P(CampPlusBackendTest, FilesAreConvertedFirst) {
    const harness::TempFolder folder("campp");
    CampPlusEmbedder embedder(toneModelsIn(folder, GetParam()));
    const auto samples = rising(20);
    // The file is already 16 kHz mono, and its peak of 0.20 cannot clip. What remains is 16-bit
    // rounding, in steps of about 3e-5, hence the looser tolerance below.
    fixtures::writeFile(folder / "rising.wav", fixtures::pcm16Wav(16000, 1, fixtures::toPcm16(samples)));
    const auto fromFile = embedder.embed(folder / "rising.wav");
    const auto direct = embedder.embed(std::span<const float>(samples));
    ASSERT_EQ(fromFile.size(), direct.size());
    for (std::size_t j = 0; j < direct.size(); ++j) EXPECT_NEAR(fromFile[j], direct[j], 1e-3f) << j;
}

TEST(CampPlusEmbedderTest, ModelOutputsOutsideTheContractFail) {
    // Each case breaks one part of the contract: the element type with the right shape, the number
    // of dimensions with the right type, then each output's name. The wrong names differ by a
    // single "s", so the lookup has to be exact. Shapes are sized for the 1600 samples of
    // rising(10).
    const struct {
        const char* name;
        nlohmann::json preprocessor;
        nlohmann::json model;
        std::string message;
    } cases[] = {
        {"half-precision features", testsupport::camppFeaturesBundle("float16"), testsupport::camppEmbeddingBundle(),
         "ASR processing failed: CAM++ preprocessor features: expected float32 [1, T, 80], got float16 [1, 10, 80]"},
        {"two-dimensional features", zerosBundle({feature("waveform", {1, 1600})}, {feature("features", {10, 80})}),
         testsupport::camppEmbeddingBundle(),
         "ASR processing failed: CAM++ preprocessor features: expected float32 [1, T, 80], got float32 [10, 80]"},
        {"no features", zerosBundle({feature("waveform", {1, 1600})}, {feature("feature", {1, 10, 80})}),
         testsupport::camppEmbeddingBundle(), "ASR processing failed: CAM++ preprocessor produced no `features`"},
        {"no embedding", testsupport::camppFeaturesBundle(),
         zerosBundle({feature("feats", {1, 10, 80})}, {feature("embeddings", {1, 192})}),
         "ASR processing failed: CAM++ produced no `embedding`"},
    };
    for (const auto& c : cases) {
        // A new folder for each case keeps one case's bundles from being loaded by the next.
        const harness::TempFolder folder("campp");
        CampPlusEmbedder embedder(modelsIn(folder, c.preprocessor, c.model));
        const auto error = caught<ASRError>([&] { embedder.embed(std::span<const float>(rising(10))); });
        ASSERT_TRUE(error) << c.name;
        EXPECT_EQ(error->what(), c.message) << c.name;
    }
}

TEST(CampPlusEmbedderTest, MeanSubtractionFollowsTheStrides) {
    // Padded rows: 3 frames of 5 features, each frame 8 floats apart, feature 2 floats apart; the
    // gaps hold a sentinel that must survive.
    std::vector<float> storage(24, 99.0f);
    // The array below exposes four features, so the fifth column is never stored: at a step of 2
    // its offset, t * 8 + 8, would be the first value of the next frame.
    const float values[3][5] = {{1, 2, 3, 4, 5}, {2, 4, 6, 8, 10}, {6, 0, 0, 0, 30}};
    for (int t = 0; t < 3; ++t)
        for (int f = 0; f < 5 && t * 8 + f * 2 < 24; ++f)
            if (f < 4) storage[static_cast<std::size_t>(t * 8 + f * 2)] = values[t][f];
    // The array works directly on the vector's memory, which is why the results are read back from
    // storage. The empty deleter leaves ownership with the vector, so the vector must outlive the
    // array. Code that ignored the strides and walked 12 adjacent floats would hit the sentinels.
    auto array = MLMultiArray::make(storage.data(), {1, 3, 4}, MLMultiArrayDataType::float32, {24, 8, 2}, [](void*) {});
    CampPlusEmbedder::subtractUtteranceMean(*array);
    // Feature 0 holds 1, 2, 6 with mean 3 and becomes -2, -1, 3. The zero sum alone would also
    // accept a column wiped to zeros, so the first frame is checked against its exact value too.
    for (int f = 0; f < 4; ++f) {
        float sum = 0;
        for (int t = 0; t < 3; ++t) sum += storage[static_cast<std::size_t>(t * 8 + f * 2)];
        EXPECT_NEAR(sum, 0.0f, 1e-5f) << f;
        EXPECT_NEAR(storage[static_cast<std::size_t>(f * 2)],
                    values[0][f] - (values[0][f] + values[1][f] + values[2][f]) / 3, 1e-5f);
    }
    // Features sit at even offsets within a frame, so the odd ones are the gaps.
    for (int t = 0; t < 3; ++t)
        for (int g = 1; g < 8; g += 2) EXPECT_EQ(storage[static_cast<std::size_t>(t * 8 + g)], 99.0f);

    // With no frames there is nothing to average: the call must return without dividing by the
    // frame count or throwing, and leave the shape alone.
    auto empty = MLMultiArray::make({1, 0, 80}, MLMultiArrayDataType::float32);
    CampPlusEmbedder::subtractUtteranceMean(*empty);
    EXPECT_EQ(empty->shape(), (std::vector<int64_t>{1, 0, 80}));

    // Two dimensions are refused with the same message the embedder gives for bad preprocessor
    // output.
    auto wrong = MLMultiArray::make({1, 5}, MLMultiArrayDataType::float32);
    const auto error = caught<ASRError>([&] { CampPlusEmbedder::subtractUtteranceMean(*wrong); });
    ASSERT_TRUE(error);
    EXPECT_STREQ(error->what(),
                 "ASR processing failed: CAM++ preprocessor features: expected float32 [1, T, 80], got float32 [1, 5]");
}

TEST(CampPlusEmbedderTest, Cosine) {
    // The function is a plain dot product over the shorter length: the extra 5 is ignored, an
    // empty vector gives 0, and {1, 2, 3} against its negative gives -14. It equals the cosine
    // only for unit-length inputs, such as the embedder's results.
    const struct {
        std::vector<float> a;
        std::vector<float> b;
        float expected;
    } cases[] = {
        {{1, 0}, {1, 0, 5}, 1.0f},         {{}, {1}, 0.0f}, {{1}, {}, 0.0f}, {{0.6f, 0.8f}, {0.8f, 0.6f}, 0.96f},
        {{1, 2, 3}, {-1, -2, -3}, -14.0f},
    };
    for (const auto& c : cases) EXPECT_FLOAT_EQ(CampPlusEmbedder::cosine(c.a, c.b), c.expected);
}

// GoogleTest builds a new fixture for each test, so each one starts with its own folder and log
// capture.
class CampPlusModelsTest : public ::testing::Test {
protected:
    harness::TempFolder folder_{"campp-models"};
    testsupport::LogCapture log_;
};

TEST_F(CampPlusModelsTest, MissingModelIsNamedAndUnitsFollowTheModel) {
    coreml::testing::writeBundle(folder_ / std::string(ModelNames::CampPlus::preprocessorFile),
                                 testsupport::camppFeaturesBundle());
    // One bundle of the two is not enough for the folder to count as complete, and loading names
    // the one that is absent.
    EXPECT_FALSE(CampPlusModels::modelsExist(folder_.path()));
    const auto error = caught<ASRError>([&] { CampPlusModels::load(folder_.path()); });
    ASSERT_TRUE(error);
    EXPECT_STREQ(error->what(), "ASR processing failed: CAM++ model not found: CamPlusPlus_v2");

    coreml::testing::writeBundle(folder_ / std::string(ModelNames::CampPlus::modelFile),
                                 testsupport::camppEmbeddingBundle());
    EXPECT_TRUE(CampPlusModels::modelsExist(folder_.path()));
    const auto models = CampPlusModels::load(folder_.path());
    // The two models are deliberately configured apart: the preprocessor stays on the CPU, while
    // the embedding model may also use the GPU.
    EXPECT_EQ(models.preprocessor->configuration().computeUnits, coreml::MLComputeUnits::cpuOnly);
    EXPECT_EQ(models.model->configuration().computeUnits, coreml::MLComputeUnits::cpuAndGPU);
    EXPECT_TRUE(log_.contains("Loaded CAM++ speaker-embedding models"));
}

TEST_F(CampPlusModelsTest, DownloadFetchesOnceAndAgainWhenForced) {
    // The download folder is derived from this variable, so it has to be set before the first
    // download; otherwise the models would land outside the temporary folder.
    const harness::ScopedEnvironmentVariable dataHome("XDG_DATA_HOME", folder_.path().string());
    testsupport::LoopbackHubSession session;
    auto& hub = session.hub();
    const auto staging = folder_ / "staging";
    coreml::testing::writeBundle(staging / std::string(ModelNames::CampPlus::preprocessorFile),
                                 testsupport::camppFeaturesBundle());
    coreml::testing::writeBundle(staging / std::string(ModelNames::CampPlus::modelFile),
                                 testsupport::camppEmbeddingBundle());
    // The hub serves the staged bundles as the repository's "main" revision. Staging lies beside
    // the download folder, not inside it, so it cannot pass for models already present.
    hub.addFolder(std::string(remotePath(Repo::campPlus)), "main", staging);

    const auto folder = folder_ / "Vocalith" / "Models" / "campplus";
    EXPECT_EQ(CampPlusModels::download(false), folder);
    EXPECT_TRUE(log_.contains("Downloading CAM++ models from HuggingFace..."));
    const auto fetched = hub.requests().size();
    // Guards the comparison below: an unchanged count proves nothing if the first download made no
    // requests.
    EXPECT_GT(fetched, 0u);

    // The stray file marks this copy of the folder, so its absence at the end shows that the
    // forced download cleared the folder and did not just write over it.
    std::ofstream(folder / "stray.txt") << "x";
    // Loading without a folder goes through the download step too, and must find the models in
    // place and send no further request.
    CampPlusEmbedder embedder = CampPlusEmbedder::load();
    EXPECT_EQ(hub.requests().size(), fetched);
    EXPECT_TRUE(log_.contains("CAM++ models already present at: " + folder.string()));
    // Shows that the fetched files are complete enough to run, not merely present.
    EXPECT_NEAR(norm(embedder.embed(std::span<const float>(rising(10)))), 1.0f, 1e-5f);

    EXPECT_EQ(CampPlusModels::download(true), folder);
    EXPECT_GT(hub.requests().size(), fetched);
    EXPECT_FALSE(fs::exists(folder / "stray.txt"));
    EXPECT_TRUE(CampPlusModels::modelsExist(folder));
}

}  // namespace
}  // namespace vocalith
