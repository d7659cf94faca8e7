// The CAM++ speaker embedder over its models written as ML programs (ThreeVoiceProgramWriter.hpp):
// fetched from the hub and run by the runtime on real recordings, and one call of each program
// against a float64 reference of the same program.
#include "Vocalith/Repo.hpp"
#include "Vocalith/Speaker/CampPlusEmbedder.hpp"
#include "platform/coreml/MLFeatureProvider.hpp"
#include "tests/support/LoopbackHubSession.hpp"
#include "tests/support/ProgramTwins.hpp"
#include "tools/harness/RealVoiceTimelines.hpp"
#include "tools/programkit/ThreeVoiceProgramWriter.hpp"
#include "tools/harness/TempFolder.hpp"

#include <cmath>
#include <filesystem>
#include <gtest/gtest.h>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#ifndef VOCALITH_CAMPPLUS_FIXTURES
#error "VOCALITH_CAMPPLUS_FIXTURES names the folder of the committed float64 reference"
#endif

namespace vocalith {
namespace {

namespace fs = std::filesystem;
using coreml::MLDictionaryFeatureProvider;
using coreml::MLFeatureValue;
using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;

float embeddingNorm(const std::vector<float>& values) {
    float sum = 0;
    for (float v : values) sum += v * v;
    return std::sqrt(sum);
}

// Fetched through the hub into the models folder, the programs load in the runtime (no bundle holds a
// stand-in description) and embed the alsa-utils recordings, read from their 48 kHz files: 192
// values of unit length, and the same recording gives the same embedding again (nothing is kept
// between utterances), also after the others.
TEST(CampPlusProgramTest, TheHubServesTheProgramsThatEmbedRealRecordings) {
    const harness::TempFolder root("campplus-program-hub");
    programkit::writeCampPlusPrograms(root / "staging");
    const harness::ScopedEnvironmentVariable dataHome("XDG_DATA_HOME", (root / "data").string());
    testsupport::LoopbackHubSession session;
    session.publish(Repo::campPlus, root / "staging");
    CampPlusEmbedder embedder = CampPlusEmbedder::load();
    const auto folder = root / "data" / "Vocalith" / "Models" / "campplus";
    EXPECT_TRUE(fs::exists(folder / "CamPlusPlus_v2.mlmodelc" / "model.mil"));
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        EXPECT_NE(entry.path().filename(), "standin.json") << entry.path();

    std::vector<std::vector<float>> embeddings;
    for (const auto& name : harness::alsaVoiceFiles()) {
        SCOPED_TRACE(name);
        const auto embedding = embedder.embed(harness::alsaSoundsFolder() / name);
        ASSERT_EQ(embedding.size(), static_cast<size_t>(CampPlusEmbedder::embeddingDim));
        for (float v : embedding) ASSERT_TRUE(std::isfinite(v));
        EXPECT_NEAR(embeddingNorm(embedding), 1.0f, 1e-5f);
        embeddings.push_back(embedding);
    }
    EXPECT_EQ(embedder.embed(harness::alsaSoundsFolder() / harness::alsaVoiceFiles().front()),
              embeddings.front());
    EXPECT_NEAR(CampPlusEmbedder::cosine(embeddings.front(), embeddings.front()), 1.0f, 1e-5f);
}

// The preprocessor on a waveform of six whole frames and 40 samples more gives six frames, feature
// [t, f] = (f + 1) × the reference's level of frame t; the embedding model gives the last frame's
// values along its 192. The levels differ from float64 by at most 2e-8 of
// values up to 0.26 (fp32 sums of 160 magnitudes); a frame one sample longer moves them by 7e-4.
TEST(CampPlusProgramTest, OneCallOfEachProgramMatchesItsFloat64Reference) {
    const auto reference = testsupport::readReference(VOCALITH_CAMPPLUS_FIXTURES, "campplus_reference.json");
    const auto levels = reference.at("levels").get<std::vector<double>>();
    const auto expected = reference.at("embedding").get<std::vector<double>>();
    ASSERT_EQ(levels.size(), 6u);
    const harness::TempFolder folder("campplus-program-reference");
    programkit::writeCampPlusPrograms(folder.path());
    const auto models = CampPlusModels::load(folder.path());

    auto waveform = MLMultiArray::make({1, 1000}, MLMultiArrayDataType::float32);
    for (int64_t n = 0; n < 1000; ++n)
        waveform->setValue(n, 16384.0 * std::sin(0.05 * static_cast<double>(n)) * static_cast<double>(n) / 1000.0);
    const auto features = models.preprocessor
                              ->prediction(MLDictionaryFeatureProvider(
                                  {{"waveform", MLFeatureValue::featureValueWithMultiArray(waveform)}}))
                              ->featureValue("features")
                              ->multiArrayValue();
    ASSERT_EQ(features->shape(), (std::vector<int64_t>{1, 6, 80}));
    for (int64_t t = 0; t < 6; ++t)
        for (int64_t f = 0; f < 80; ++f)
            ASSERT_NEAR(features->valueAt(t * 80 + f), static_cast<double>(f + 1) * levels[static_cast<size_t>(t)],
                        1e-6 * static_cast<double>(f + 1))
                << "frame " << t << " feature " << f;

    const auto embed = [&](std::shared_ptr<MLMultiArray> feats) {
        return models.model
            ->prediction(
                MLDictionaryFeatureProvider({{"feats", MLFeatureValue::featureValueWithMultiArray(std::move(feats))}}))
            ->featureValue("embedding")
            ->multiArrayValue();
    };
    auto feats = MLMultiArray::make({1, 7, 80}, MLMultiArrayDataType::float32);
    for (int64_t t = 0; t < 7; ++t)
        for (int64_t f = 0; f < 80; ++f)
            feats->setValue(t * 80 + f, static_cast<double>((t * 13 + f * 7) % 29 - 14) / 4.0);
    const auto embedding = embed(feats);
    ASSERT_EQ(embedding->shape(), (std::vector<int64_t>{1, 192}));
    for (int64_t j = 0; j < 192; ++j) ASSERT_EQ(embedding->valueAt(j), expected[static_cast<size_t>(j)]) << j;
}

}  // namespace
}  // namespace vocalith
