// The seven Kokoro stages written as a real network of random weights (KokoroNetworkWriter.hpp), at
// the small size: the engine's chain runs them into 600 samples a frame, the duration head answers
// the speed, the manifest places every weight the programs hold, and the seed alone decides the
// bytes (the benchmark's cache is keyed by the writer's sources).
#include "Vocalith/TTS/KokoroAne/Pipeline/KokoroAneSynthesizer.hpp"
#include "tests/support/kokoro/KokoroKit.hpp"
#include "tools/harness/TempFolder.hpp"
#include "tools/programkit/kokoro/KokoroNetworkWriter.hpp"

#include <cmath>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <nlohmann/json.hpp>

namespace vocalith {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using programkit::KokoroNetworkFigures;
using programkit::KokoroNetworkSize;
using harness::TempFolder;

constexpr std::int64_t kNetworkSamplesPerFrame = 600;

// Ids of a sentence: 0 at both ends, between them ids over the vocabulary.
std::vector<std::int32_t> kokoroNetworkIds(std::int64_t tokens) {
    std::vector<std::int32_t> ids(static_cast<std::size_t>(tokens), 0);
    // The product is reduced before the 1 is added, so inner ids lie between 1 and 177 and never
    // equal the 0 of the ends: i = 1 gives 30, i = 7 gives 1 + 203 mod 177 = 27. With two tokens
    // or fewer the loop does not run and all ids stay 0.
    for (std::int64_t i = 1; i + 1 < tokens; ++i)
        ids[static_cast<std::size_t>(i)] = static_cast<std::int32_t>(1 + i * 29 % 177);
    return ids;
}

// A sine wave within 0.3 of zero. The phase is the only difference between calls, which lets run
// pass two unlike styles that are the same on every call.
std::vector<float> kokoroNetworkStyle(double phase) {
    std::vector<float> style(128);
    for (std::size_t i = 0; i < style.size(); ++i)
        style[i] = static_cast<float>(0.3 * std::sin(0.7 * static_cast<double>(i) + phase));
    return style;
}

// Writes the network, loads its models and runs the engine's chain over them. Several runs on one
// chain use the same weights, ids and styles, so only the token count and the speed can change the
// result.
struct KokoroNetworkChain {
    explicit KokoroNetworkChain(const KokoroNetworkFigures& figures) {
        programkit::writeKokoroNetwork(folder.path() / "models", figures,
                                       {.manifest = folder.path() / "manifest.json"});
        models = std::make_unique<programkit::KokoroKitModels>(folder.path() / "models");
    }
    KokoroAneSynthesisResult run(std::int64_t tokens, float speed = 1.0f) {
        return KokoroAneSynthesizer::synthesize(kokoroNetworkIds(tokens), kokoroNetworkStyle(1), kokoroNetworkStyle(2),
                                                speed, *models);
    }

    // Stands before models because members are destroyed in reverse order: the models go first,
    // and the folder they were loaded from goes after them.
    TempFolder folder{"kokoro-network"};
    std::unique_ptr<programkit::KokoroKitModels> models;
};

// A file that cannot be opened gives an empty string and no error, so callers have to check for
// that themselves.
std::string kokoroNetworkBytes(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(KokoroNetwork, TheChainSpeaksSixHundredSamplesAFrameOfEveryTokensDurations) {
    KokoroNetworkChain chain(programkit::kokoroNetworkFigures(KokoroNetworkSize::small));
    const auto result = chain.run(20);
    ASSERT_EQ(result.predictedDurations.size(), 20u);
    std::int64_t frames = 0;
    for (const std::int32_t d : result.predictedDurations) {
        EXPECT_GE(d, 1);
        frames += d;
    }
    EXPECT_EQ(result.acousticFrames, frames);
    // The duration head aims at 3.2 frames a token; random weights move each token a little.
    EXPECT_GT(frames, 20 * 2);
    EXPECT_LT(frames, 20 * 5);
    ASSERT_EQ(static_cast<std::int64_t>(result.samples.size()), frames * kNetworkSamplesPerFrame);
    // The spread between lowest and highest is measured because silence, or any constant, would
    // also be finite and of the right length.
    float lowest = result.samples.front(), highest = lowest;
    for (const float s : result.samples) {
        ASSERT_TRUE(std::isfinite(s));
        lowest = std::min(lowest, s);
        highest = std::max(highest, s);
    }
    EXPECT_GT(highest - lowest, 1e-3f) << "the generator's excitation reaches the samples";
}

TEST(KokoroNetwork, TwiceTheSpeedHalvesTheFramesBeforeRounding) {
    KokoroNetworkChain chain(programkit::kokoroNetworkFigures(KokoroNetworkSize::small));
    const auto normal = chain.run(30, 1.0f), fast = chain.run(30, 2.0f);
    ASSERT_EQ(fast.predictedDurations.size(), normal.predictedDurations.size());
    // Rounding alone can part the two sides by 1: a raw 3.2 rounds to 3, its half 1.6 rounds to 2,
    // and 2 * 2 - 3 = 1. The bound of 2 leaves one more.
    for (std::size_t t = 0; t < normal.predictedDurations.size(); ++t)
        EXPECT_LE(std::abs(2 * fast.predictedDurations[t] - normal.predictedDurations[t]), 2) << "token " << t;
    // Needed beside the loop, which a chain deaf to the speed could pass when no duration is above
    // 2, since 2 * 2 - 2 is still within the bound.
    EXPECT_LT(fast.acousticFrames, normal.acousticFrames);
}

TEST(KokoroNetwork, TheManifestPlacesEveryWeightTheProgramsHoldInsideItsStagesFile) {
    const auto figures = programkit::kokoroNetworkFigures(KokoroNetworkSize::small);
    TempFolder folder("kokoro-network-manifest");
    programkit::writeKokoroNetwork(folder.path() / "models", figures, {.manifest = folder.path() / "manifest.json"});
    std::ifstream in(folder.path() / "manifest.json");
    const json manifest = json::parse(in);
    EXPECT_EQ(manifest["figures"]["hidden"], figures.hidden);
    ASSERT_EQ(manifest["stages"].size(), 7u);
    std::int64_t elements = 0;
    for (const auto& [stage, entry] : manifest["stages"].items()) {
        const fs::path bundle = folder.path() / "models" / entry["bundle"].get<std::string>();
        ASSERT_TRUE(fs::is_directory(bundle)) << stage;
        // A stage without weights has nothing to place, so its weight file is not looked up.
        if (entry["weights"].empty()) continue;
        const auto size = static_cast<std::int64_t>(fs::file_size(bundle / entry["weight_file"].get<std::string>()));
        for (const auto& [role, weight] : entry["weights"].items()) {
            std::int64_t n = 1;
            for (const auto& d : weight["shape"]) n *= d.get<std::int64_t>();
            EXPECT_EQ(weight["dtype"], "fp16") << role;
            // An fp16 element takes 2 bytes, so a weight of shape {4, 8} covers 64 bytes from its
            // offset and must end within the file.
            EXPECT_LE(weight["offset"].get<std::int64_t>() + 2 * n, size) << role;
            elements += n;
        }
    }
    // The bounds above only judge weights that are listed. The total catches one that was left out
    // or listed twice.
    EXPECT_EQ(elements, programkit::kokoroNetworkParameterCount(figures));
}

TEST(KokoroNetwork, TheFullSizeHoldsThePublishedEightyTwoMillionWeights) {
    // The count is asked of the figures alone, so the test does not have to write a network of the
    // full size.
    const std::int64_t count =
        programkit::kokoroNetworkParameterCount(programkit::kokoroNetworkFigures(KokoroNetworkSize::full));
    EXPECT_GT(count, 80'000'000);
    EXPECT_LT(count, 84'000'000);
}

TEST(KokoroNetwork, TheSeedAloneDecidesTheWeights) {
    auto figures = programkit::kokoroNetworkFigures(KokoroNetworkSize::small);
    TempFolder folder("kokoro-network-seed");
    const fs::path weights = fs::path("KokoroVocoder.mlmodelc") / "weights" / "weight.bin";
    programkit::writeKokoroNetwork(folder.path() / "a", figures);
    programkit::writeKokoroNetwork(folder.path() / "b", figures);
    // The seed is the one figure that changes, so a difference between "a" and "c" can come from
    // nothing else.
    figures.seed += 1;
    programkit::writeKokoroNetwork(folder.path() / "c", figures);
    const std::string a = kokoroNetworkBytes(folder.path() / "a" / weights);
    // Without this, two files that could not be read would compare as equal empty strings and the
    // test would pass.
    ASSERT_FALSE(a.empty());
    EXPECT_EQ(a, kokoroNetworkBytes(folder.path() / "b" / weights));
    EXPECT_NE(a, kokoroNetworkBytes(folder.path() / "c" / weights));
}

}  // namespace
}  // namespace vocalith
