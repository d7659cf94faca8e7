// The streaming Sortformer network written as an ML program of random weights
// (SortformerProgramWriter.hpp), at the tests' size: the engine's diarizer streams through it, only
// the valid cache, FIFO and chunk frames reach the valid rows' probabilities, and its manifest
// accounts for every weight. The published size is only counted, never written.
#include "Vocalith/Diarizer/Sortformer/SortformerDiarizer.hpp"
#include "Vocalith/Diarizer/Sortformer/SortformerModels.hpp"
#include "tools/harness/Signals.hpp"
#include "tools/harness/TempFolder.hpp"
#include "tools/programkit/SortformerProgramWriter.hpp"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <vector>

namespace vocalith {
namespace {

namespace fs = std::filesystem;
using programkit::SortformerProgramSize;

class SortformerNetworkProgramTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        folder_ = std::make_unique<harness::TempFolder>("sortformer-network-program");
        programkit::writeSortformerProgram(bundle(), figures(), {.manifest = manifest()});
    }
    static void TearDownTestSuite() { folder_.reset(); }
    static fs::path bundle() { return folder_->path() / "Sortformer.mlmodelc"; }
    static fs::path manifest() { return folder_->path() / "manifest.json"; }
    static programkit::SortformerProgramFigures figures() {
        return programkit::sortformerProgramFigures(SortformerProgramSize::small);
    }
    static SortformerConfig config() {
        SortformerConfig c = SortformerConfig::fastV2_1();
        c.preEncoderDims = static_cast<int>(figures().width);
        return c;
    }

    static inline std::unique_ptr<harness::TempFolder> folder_;
};

std::vector<float> uniform(size_t n, uint32_t seed, float low = -2.0f, float high = 2.0f) {
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> value(low, high);
    std::vector<float> out(n);
    for (float& v : out) v = value(random);
    return out;
}

// The diarizer streams 6 s of noise through the program: one probability per slot and frame of the
// recording, each strictly between 0 and 1 and not all alike.
TEST_F(SortformerNetworkProgramTest, TheDiarizerStreamsThroughTheSmallProgram) {
    SortformerDiarizer diarizer(config());
    diarizer.initialize(bundle(), coreml::MLComputeUnits::cpuOnly);
    const auto samples = harness::whiteNoise(6 * 16000, 0.1, 7);
    diarizer.process(samples);
    diarizer.finalizeSession();
    const int64_t frames = (static_cast<int64_t>(samples.size()) / 160 + 1 + 7) / 8;
    EXPECT_EQ(diarizer.timeline()->numFinalizedFrames(), frames);
    const auto predictions = diarizer.timeline()->finalizedPredictions();
    ASSERT_EQ(predictions.size(), static_cast<size_t>(frames * 4));
    for (float p : predictions) ASSERT_TRUE(p > 0.0f && p < 1.0f) << p;
    const auto [low, high] = std::minmax_element(predictions.begin(), predictions.end());
    EXPECT_GT(*high - *low, 1e-3f);
}

// Rows past the valid lengths hold whatever the caller left there, and the valid rows of the cache
// and the FIFO follow one another: the same frames split another way between the two, with junk
// after them and in the chunk's mel frames that no valid embedding frame sees (from frame 64 on, for
// 61 valid), give the same valid embeddings and the same probabilities for every valid row.
TEST_F(SortformerNetworkProgramTest, OnlyTheValidFramesInOrderReachTheValidRows) {
    const SortformerConfig c = config();
    const auto models = SortformerModels::load(c, bundle(), coreml::MLComputeUnits::cpuOnly);
    const auto d = static_cast<size_t>(c.preEncoderDims), mels = static_cast<size_t>(c.melFeatures);
    const int64_t chunkMel = 61, chunkFrames = (chunkMel + 7) / 8;
    std::vector<float> chunk = uniform(static_cast<size_t>(c.chunkMelFrames()) * mels, 1);
    std::fill(chunk.begin() + static_cast<std::ptrdiff_t>(chunkMel * mels), chunk.end(), 0.0f);
    std::vector<float> junkChunk = chunk;
    const auto junk = uniform(junkChunk.size(), 5, -20, 20);
    std::copy(junk.begin() + static_cast<std::ptrdiff_t>(64 * mels), junk.end(),
              junkChunk.begin() + static_cast<std::ptrdiff_t>(64 * mels));
    const std::vector<float> frames = uniform(60 * d, 2);

    struct Split {
        int64_t cached, queued;
        bool junk;
    };
    const auto run = [&](const Split& s) {
        std::vector<float> cache = s.junk ? uniform(static_cast<size_t>(c.spkcacheLen) * d, 3, -50, 50)
                                          : std::vector<float>(static_cast<size_t>(c.spkcacheLen) * d, 0.0f);
        std::vector<float> fifo = s.junk ? uniform(static_cast<size_t>(c.fifoLen) * d, 4, -50, 50)
                                         : std::vector<float>(static_cast<size_t>(c.fifoLen) * d, 0.0f);
        std::copy_n(frames.begin(), s.cached * d, cache.begin());
        std::copy_n(frames.begin() + static_cast<std::ptrdiff_t>(s.cached * d), s.queued * d, fifo.begin());
        return models.runMainModel(s.junk ? junkChunk : chunk, chunkMel, cache, s.cached, fifo, s.queued, c);
    };
    const Split splits[] = {{60, 0, false}, {50, 10, false}, {50, 10, true}, {21, 39, true}};
    const auto reference = run(splits[0]);
    ASSERT_EQ(reference.chunkLength, chunkFrames);
    const auto validValues = static_cast<size_t>((60 + chunkFrames) * c.numSpeakers);
    const auto validEmbeddings = static_cast<std::ptrdiff_t>(chunkFrames * static_cast<int64_t>(d));
    ASSERT_GE(reference.predictions.size(), validValues);
    for (const auto& split : splits) {
        SCOPED_TRACE(testing::Message() << split.cached << " cached, " << split.queued << " queued"
                                        << (split.junk ? ", junk after them" : ""));
        const auto output = run(split);
        EXPECT_TRUE(std::equal(output.chunkEmbeddings.begin(), output.chunkEmbeddings.begin() + validEmbeddings,
                               reference.chunkEmbeddings.begin()));
        for (size_t i = 0; i < validValues; ++i)
            ASSERT_NEAR(output.predictions[i], reference.predictions[i], 1e-6) << "value " << i;
    }
    // Whereas a valid frame more changes the probabilities of those before it: attention reaches it.
    const auto extra = models.runMainModel(chunk, chunkMel, uniform(61 * d, 2), 61, {}, 0, c);
    double moved = 0;
    for (size_t i = 0; i < static_cast<size_t>(60 * c.numSpeakers); ++i)
        moved = std::max(moved, static_cast<double>(std::abs(extra.predictions[i] - reference.predictions[i])));
    EXPECT_GT(moved, 1e-4);
}

// The manifest names each weight once, in the weight file, apart from the others, and they add up to
// the writer's count; the published size holds about 113 million weights (the published model adds relative positions).
TEST_F(SortformerNetworkProgramTest, TheManifestAccountsForEveryWeight) {
    std::ifstream in(manifest());
    const auto m = nlohmann::json::parse(in);
    const auto fileBytes = fs::file_size(bundle() / m.at("bundle").at("weight_file").get<std::string>());
    std::vector<std::pair<uint64_t, uint64_t>> spans;
    int64_t count = 0;
    for (const auto& [role, w] : m.at("bundle").at("weights").items()) {
        EXPECT_EQ(w.at("dtype"), "fp16") << role;
        int64_t elements = 1;
        for (const auto& n : w.at("shape")) elements *= n.get<int64_t>();
        count += elements;
        const auto offset = w.at("offset").get<uint64_t>();
        spans.emplace_back(offset, offset + 2 * static_cast<uint64_t>(elements));
        EXPECT_LE(spans.back().second, fileBytes) << role;
    }
    std::sort(spans.begin(), spans.end());
    for (size_t i = 1; i < spans.size(); ++i) EXPECT_LE(spans[i - 1].second, spans[i].first);
    EXPECT_EQ(count, programkit::sortformerParameterCount(figures()));
    EXPECT_EQ(m.at("figures").at("rows"), 188 + 40 + 14);

    const int64_t published =
        programkit::sortformerParameterCount(programkit::sortformerProgramFigures(SortformerProgramSize::full));
    EXPECT_GT(published, 112'000'000);
    EXPECT_LT(published, 118'000'000);
}

}  // namespace
}  // namespace vocalith
