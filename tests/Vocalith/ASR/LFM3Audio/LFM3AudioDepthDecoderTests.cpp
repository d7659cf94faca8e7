/*
 * Checks how twelve codes per audio frame are chosen, from the random draw through history and
 * sampling to the embedding of the finished codes. A fixture writes a model bundle and tables to a
 * temporary folder, loads them, and hands out decoders that differ only in their sampling
 * settings. A drawn frame supplies a codebook order and a noise value per code, and the presence
 * history supplies the counts behind the repetition penalty. These arrays share one flat layout of
 * 12 × 2,017 = 24,204 entries, where codebook c and code k sit at c · 2017 + k.
 */
#include "Vocalith/ASR/LFM3Audio/LFM3AudioError.hpp"
#include "Vocalith/Shared/DecimalText.hpp"
#include "Vocalith/TTS/LFM3Audio/LFM3AudioDepthDecoder.hpp"
#include "Vocalith/TTS/LFM3Audio/LFM3AudioSpeechModels.hpp"
#include "tests/support/Caught.hpp"
#include "tests/support/lfm3/LFM3AudioStandIns.hpp"
#include "tests/support/standin/WriteBundle.hpp"
#include "tools/harness/TempFolder.hpp"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <gtest/gtest.h>
#include <limits>
#include <random>

using namespace vocalith;
namespace lfm3 = testsupport::lfm3;

namespace {

// A generator written out again from its definition, so the shared one is checked, not restated.
struct DepthReferenceMix {
    std::uint64_t state;
    // The state advances before it is mixed, so a seed is never used unadvanced. Unsigned
    // arithmetic wraps modulo 2^64, which the multiplications rely on.
    std::uint64_t next() {
        state += 0x9e3779b97f4a7c15ull;
        std::uint64_t z = state;
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
        return z ^ (z >> 31);
    }
};

// The folder is declared first, so it is created before anything is loaded from it and destroyed
// after the models and the mapping have been released.
struct DepthFixture {
    harness::TempFolder folder{"lfm3-depth"};
    std::shared_ptr<coreml::MLModel> depthIn, depthPass;
    std::shared_ptr<platform::MappedFile> tables;

    // The logits become the output of the bundle's depth passes. The changes replace feature
    // descriptions by name, and a null value removes one.
    explicit DepthFixture(const std::vector<float>& logits = {},
                          const std::map<std::string, nlohmann::json>& changes = {}) {
        // The bundle must be on disk before the two loads below, which open the same bundle once
        // for each of its functions.
        coreml::testing::writeBundle(folder / "coreml" / "DepthDecoder-fp16.mlmodelc",
                                     lfm3::depthBundle(logits, changes));
        depthIn = LFM3AudioModels::loadModel("DepthDecoder-fp16", folder.path(), "depth_in", {});
        depthPass = LFM3AudioModels::loadModel("DepthDecoder-fp16", folder.path(), "depth_pass", {});
        // This writes the depth table that is mapped next, so the order matters. The mapping is
        // given the byte count it should find.
        lfm3::writeSpeechFiles(folder.path(), {.codecFunctions = {"f1"}});
        tables = std::make_shared<platform::MappedFile>(folder / "assets" / "depth_tables.f16.bin",
                                                        LFM3AudioSpeech::depthTableBytes);
    }
    // Each call builds a new decoder over the same models and tables, so a test can vary the
    // sampling without writing and loading the bundle again.
    LFM3AudioDepthDecoder decoder(const LFM3AudioSpeechSampling& sampling = {}) const {
        return LFM3AudioDepthDecoder(depthIn, depthPass, tables, sampling);
    }
};

std::vector<platform::Half> depthHalves(std::size_t count, float value) {
    return std::vector<platform::Half>(count, platform::Half(value));
}

}  // namespace

// Fixed outputs pin the sequence itself: a change of constant or shift would alter the codes that
// a given seed produces. Two unseeded generators must start from different states.
TEST(LFM3AudioDepth, GeneratorFromSeedZero) {
    LFM3AudioRandom random(0);
    EXPECT_EQ(random.next(), 0xE220A8397B1DCDAFull);
    EXPECT_EQ(random.next(), 0x6E789E6AA1B965F4ull);
    EXPECT_NE(LFM3AudioRandom::unseeded().generator, LFM3AudioRandom::unseeded().generator);
}

// The count is 11 draws for the shuffle plus 24,204 / 2 = 12,102 for the noise, as each draw
// yields two noise values.
TEST(LFM3AudioDepth, DrawMatchesAReferenceAndTakes12113Draws) {
    for (std::uint64_t seed : {0ull, 1ull, 0xDEADBEEFull}) {
        LFM3AudioRandom random(seed);
        // The scratch starts with the wrong size and stale values, so the draw has to resize it
        // and must not let the old content reach the noise.
        std::vector<float> scratch(3, 9.0f);
        const LFM3AudioDepthFrame frame = LFM3AudioDepthFrame::draw(random, scratch);

        DepthReferenceMix reference{seed};
        std::array<int, 12> order;
        for (int i = 0; i < 12; ++i) order[std::size_t(i)] = i;
        // The shuffle runs from the last place down, swapping place i with one of 0 to i. Another
        // direction or modulus would use as many draws but give another order.
        for (int i = 11; i >= 1; --i) std::swap(order[std::size_t(i)], order[reference.next() % std::uint64_t(i + 1)]);
        EXPECT_EQ(frame.order, order) << seed;
        ASSERT_EQ(frame.noise.size(), 24'204u);
        for (std::size_t n = 0; n < 24'204; n += 2) {
            // One draw gives two 24-bit fractions, from bits 40 to 63 and bits 16 to 39; the
            // lowest 16 bits are dropped. The added half keeps the smallest fraction at 2^-25
            // rather than 0, whose logarithm would be infinite.
            const std::uint64_t r = reference.next();
            const float u[2] = {float((double(r >> 40) + 0.5) / 16777216.0),
                                float((double((r >> 16) & 0xFFFFFF) + 0.5) / 16777216.0)};
            for (int h = 0; h < 2; ++h) {
                const float gumbel = -std::log(-std::log(u[h]));
                // Comparing bits demands the same rounding to half precision, with no tolerance.
                ASSERT_EQ(frame.noise[n + std::size_t(h)].bits, platform::Half(gumbel).bits) << seed << " " << n;
            }
        }
        // Each step adds the same odd constant, so equal states mean that both generators took the
        // same number of draws.
        EXPECT_EQ(random.generator.state, reference.state) << seed;
        EXPECT_EQ(scratch.size(), 24'204u);
    }
}

// K counts from 1 and is clamped to the number of values: for {3, 1, 2}, K = 0 gives the largest,
// 3, and K = 9 the smallest, 1. Equal values count separately, so the third largest of {5, 5, 5,
// 1} is 5. No values give minus infinity, a threshold that excludes nothing.
TEST(LFM3AudioDepth, KthLargestPartitionsInPlace) {
    struct Case {
        std::vector<float> values;
        std::int64_t k;
        float expected;
    };
    const float inf = std::numeric_limits<float>::infinity();
    const Case cases[] = {{{3, 1, 2}, 2, 2}, {{3, 1, 2}, 0, 3}, {{3, 1, 2}, 9, 1}, {{}, 1, -inf}, {{5, 5, 5, 1}, 3, 5}};
    // Each case is copied because the call reorders the values it is given.
    for (Case c : cases)
        EXPECT_EQ(LFM3AudioDepthDecoder::kthLargest(c.values.data(), std::int64_t(c.values.size()), c.k), c.expected);
    std::mt19937 generator(3);
    std::uniform_int_distribution<int> small(-20, 20);
    for (int trial = 0; trial < 200; ++trial) {
        // Lengths run from 1 to 50, and the narrow range of integers makes ties frequent. K stays
        // within the length: trial 57 has 8 values and asks for K = 1 + 57 % 8 = 2.
        std::vector<float> values(std::size_t(1 + trial % 50));
        for (float& v : values) v = float(small(generator));
        std::vector<float> sorted = values;
        std::sort(sorted.begin(), sorted.end(), std::greater<>());
        const std::int64_t k = 1 + trial % std::int64_t(values.size());
        ASSERT_EQ(LFM3AudioDepthDecoder::kthLargest(values.data(), std::int64_t(values.size()), k),
                  sorted[std::size_t(k - 1)])
            << trial;
    }
}

TEST(LFM3AudioDepth, PresenceHistoryForgetsBeyondItsWindow) {
    LFM3AudioPresenceHistory history;
    // This is one frame more than the window of 4,096 holds. The modulus stops at code 2015, so
    // code 2016 is valid but never heard, which the mask check below uses.
    for (int f = 0; f < 4097; ++f) history.push(std::vector<std::int32_t>(12, f % 2016));
    // Frame 0 (code 0 everywhere) left when frame 4,096 came: code 0 was last heard in frame 2,016.
    for (int c = 0; c < 12; ++c) {
        EXPECT_EQ(history.counts[std::size_t(c * 2017 + 0)], 2) << c;   // frames 2016 and 4032
        EXPECT_EQ(history.counts[std::size_t(c * 2017 + 1)], 3) << c;   // frames 1, 2017 and 4033
        EXPECT_EQ(history.counts[std::size_t(c * 2017 + 64)], 3) << c;  // frames 64, 2080 and the last, 4096
        EXPECT_EQ(history.counts[std::size_t(c * 2017 + 65)], 2) << c;  // frames 65 and 2081
    }
    // Each kept frame adds one count per codebook, 49,152 in all. Had the oldest frame not been
    // subtracted, the sum would be 49,164.
    std::int64_t total = 0;
    for (std::int32_t count : history.counts) total += count;
    EXPECT_EQ(total, 4096 * 12);
    EXPECT_EQ(history.mask()[2].toFloat(), 1.0f);
    EXPECT_EQ(history.mask()[2016].toFloat(), 0.0f);
    // Valid codes are 0 to 2016, and a frame has exactly twelve of them.
    EXPECT_NE(testsupport::caughtMessage([&] { history.push(std::vector<std::int32_t>(12, 2017)); }), "no error");
    EXPECT_NE(testsupport::caughtMessage([&] { history.push(std::vector<std::int32_t>(11, 0)); }), "no error");
}

TEST(LFM3AudioDepth, SamplingPenalisesTempersAndThresholds) {
    const DepthFixture fixture;
    LFM3AudioRandom random(5);
    std::vector<float> scratch;
    // The noisy frame shows that greedy choices ignore the noise. The quiet one has none, so only
    // the scores and any noise set by hand decide.
    LFM3AudioDepthFrame noisy = LFM3AudioDepthFrame::draw(random, scratch);
    LFM3AudioDepthFrame quiet = noisy;
    std::fill(quiet.noise.begin(), quiet.noise.end(), platform::Half(0.0f));
    std::vector<std::int32_t> heard(24'204, 0);

    // Penalty: +2.2 heard becomes 2.0 and loses to an unheard 2.1; −2.2 heard becomes −2.42.
    LFM3AudioDepthDecoder greedy = fixture.decoder({.temperature = 0.0f, .topK = 128, .penalty = 1.1f});
    std::vector<platform::Half> row = depthHalves(2017, -3.0f);
    row[7] = platform::Half(2.2f), row[9] = platform::Half(2.1f);
    heard[7] = 1;
    EXPECT_EQ(greedy.sample(row.data(), 0, noisy, heard), 9);
    heard[7] = 0;
    EXPECT_EQ(greedy.sample(row.data(), 0, noisy, heard), 7);
    row = depthHalves(2017, -2.41f);
    row[3] = platform::Half(-2.2f), row[4] = platform::Half(-2.43f);
    // A negative score has to be multiplied by the penalty. Divided, −2.2 would rise to −2.0 and
    // the heard code would still win. Multiplied, it drops below the −2.41 shared by most codes,
    // and the first of those, 0, is chosen.
    heard[3] = 1;  // −2.42: below −2.41 … but above −2.43 only at codebook 0
    EXPECT_EQ(greedy.sample(row.data(), 0, noisy, heard), 0);
    heard[3] = 0;
    EXPECT_EQ(greedy.sample(row.data(), 0, noisy, heard), 3);

    // Temperature 0: the first maximum, whatever the noise.
    row = depthHalves(2017, 0.0f);
    row[100] = row[200] = platform::Half(1.0f);
    EXPECT_EQ(greedy.sample(row.data(), 1, noisy, heard), 100);

    // A temperature too small to divide by, or one that scales a score past the largest float,
    // chooses as its limit 0 does: scaled, both peaks would be infinite and tie.
    row = depthHalves(2017, 0.0f);
    row[100] = platform::Half(4.0f), row[200] = platform::Half(5.0f);
    // For example, 4 / 1e-38 is 4e38, above the largest float of about 3.4e38. A tie of infinities
    // would go to the earlier peak, 100, instead of the higher one, 200.
    for (const float tiny : {std::numeric_limits<float>::denorm_min(), 1e-39f, 1e-38f}) {
        LFM3AudioDepthDecoder nearlyGreedy = fixture.decoder({.temperature = tiny, .topK = 128, .penalty = 1.0f});
        EXPECT_EQ(nearlyGreedy.sample(row.data(), 1, quiet, heard), 200) << tiny;
    }

    // Top-K: with K = 1 only the peak qualifies; with K ≥ 2,017 or ≤ 0 all values compete, so a
    // huge noise on a low value wins.
    row = depthHalves(2017, -10.0f);
    row[50] = platform::Half(0.0f);
    // The noise is read at codebook 2, code 1500. 60,000 still fits a half, whose largest finite
    // value is 65,504.
    quiet.noise[2 * 2017 + 1500] = platform::Half(60000.0f);
    for (const auto& [k, expected] :
         std::vector<std::pair<std::int64_t, int>>{{1, 50}, {2016, 1500}, {2017, 1500}, {0, 1500}, {-1, 1500}}) {
        LFM3AudioDepthDecoder sampler = fixture.decoder({.temperature = 1.0f, .topK = k, .penalty = 1.0f});
        EXPECT_EQ(sampler.sample(row.data(), 2, quiet, heard), expected) << k;
    }
}

TEST(LFM3AudioDepth, DecodesAFrameFromTheLogitsOfItsPasses) {
    std::vector<float> logits(24'204, -5.0f);
    // Codebook c peaks at code 10c + 3, so the codes run from 3 to 113 and no two codebooks share
    // one. A code stored under the wrong codebook would show.
    for (int c = 0; c < 12; ++c) logits[std::size_t(c * 2017 + 10 * c + 3)] = 4.0f;
    const DepthFixture fixture(logits);
    LFM3AudioDepthDecoder decoder = fixture.decoder({.temperature = 0.0f});
    LFM3AudioRandom random(9);
    std::vector<float> scratch;
    const LFM3AudioDepthFrame frame = LFM3AudioDepthFrame::draw(random, scratch);
    LFM3AudioPresenceHistory history;
    // The codes come back by codebook index although the frame's order is a random permutation.
    const std::vector<std::int32_t> codes = decoder.frame(depthHalves(2048, 0.5f), frame, history);
    for (int c = 0; c < 12; ++c) EXPECT_EQ(codes[std::size_t(c)], 10 * c + 3) << c;

    const LFM3AudioRandom before = random;
    EXPECT_EQ(testsupport::caughtMessage([&] { decoder.frame(depthHalves(2047, 0.0f), frame, history); }),
              "LFM3-Audio processing failed: depth decoder hidden size 2047");
    EXPECT_EQ(random.generator, before.generator);
    // The ring is empty after a successful frame and a refused one: decoding reads the history,
    // and pushing the codes is left to the caller.
    EXPECT_TRUE(history.ring.empty());
}

TEST(LFM3AudioDepth, RefusesModelsWithoutItsTensors) {
    // A default JSON value is null, which removes the feature it is assigned to.
    const nlohmann::json drop;
    struct Case {
        std::map<std::string, nlohmann::json> changes;
        const char* expected;
    };
    // The tensors are looked up in the order h, din, slots, logits, and the first one missing is
    // named. In the shape cases a single dimension is one too small.
    const Case cases[] = {
        {{{"h", drop}, {"din", drop}, {"slots", drop}, {"logits", drop}}, "missing tensor h"},
        {{{"din", drop}, {"slots", drop}, {"logits", drop}}, "missing tensor din"},
        {{{"slots", drop}, {"logits", drop}}, "missing tensor slots"},
        {{{"logits", drop}}, "missing tensor logits"},
        {{{"h", lfm3::halfFeature("h", {1, 2047})}}, "unexpected depth decoder shapes"},
        {{{"din", lfm3::halfFeature("din", {1, 12, 1023})}}, "unexpected depth decoder shapes"},
        {{{"slots", lfm3::halfFeature("slots", {1, 11, 1024})}}, "unexpected depth decoder shapes"},
        {{{"logits", lfm3::halfFeature("logits", {1, 12, 2016})}}, "unexpected depth decoder shapes"},
    };
    for (const Case& c : cases) {
        const DepthFixture fixture({}, c.changes);
        // Loading the altered bundle succeeds in the fixture; the refusal comes from the decoder's
        // constructor.
        EXPECT_EQ(testsupport::caughtMessage([&] { fixture.decoder(); }),
                  std::string("Invalid LFM3-Audio model: ") + c.expected);
    }
}

TEST(LFM3AudioDepth, RefusesSamplingSettingsThatWouldTurnTheDrawOver) {
    // The temperature scales the scores (0 is the greedy limit); the penalty divides a heard code's
    // positive score and multiplies a negative one: 0 would divide by zero, a negative penalty or
    // temperature would put the least likely codes first.
    const DepthFixture fixture;
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    // The smallest positive float tests the limits exactly: negated it is still a negative
    // temperature, and as a penalty it is still above 0. Negative zero equals 0, so it passes as a
    // temperature and fails as a penalty.
    const float tiny = std::numeric_limits<float>::denorm_min();
    const std::string prefix = "LFM3-Audio processing failed: depth decoder ";
    struct Row {
        float temperature, penalty;
        std::string expected;
    };
    const std::vector<Row> rows{
        {nan, 1.1f, prefix + "temperature must be a finite number, not nan"},
        {inf, 1.1f, prefix + "temperature must be a finite number, not inf"},
        {-inf, 1.1f, prefix + "temperature must be a finite number, not -inf"},
        {-0.7f, 1.1f, prefix + "temperature must be 0 or above, not -0.7"},
        {-tiny, 1.1f, prefix + "temperature must be 0 or above, not " + vocalith::decimalText(-tiny)},
        {0.7f, nan, prefix + "repetition penalty must be a finite number, not nan"},
        {0.7f, inf, prefix + "repetition penalty must be a finite number, not inf"},
        {0.7f, -inf, prefix + "repetition penalty must be a finite number, not -inf"},
        {0.7f, 0.0f, prefix + "repetition penalty must be above 0, not 0.0"},
        {0.7f, -0.0f, prefix + "repetition penalty must be above 0, not -0.0"},
        {0.7f, -1.1f, prefix + "repetition penalty must be above 0, not -1.1"},
        // The temperature is judged first.
        {-1.0f, 0.0f, prefix + "temperature must be 0 or above, not -1.0"},
        {0.0f, 1.1f, "no error"},
        {-0.0f, 1.1f, "no error"},
        {0.7f, tiny, "no error"},
        {0.7f, 1.0f, "no error"},
        {tiny, 0.5f, "no error"},
    };
    for (const Row& row : rows)
        EXPECT_EQ(testsupport::caughtMessage(
                      [&] { fixture.decoder({.temperature = row.temperature, .penalty = row.penalty}); }),
                  row.expected)
            << row.temperature << " " << row.penalty;
}

TEST(LFM3AudioDepth, EmbeddingSumsTheFrameRowsInCodebookOrder) {
    harness::TempFolder folder("lfm3-embed");
    lfm3::writeSpeechFiles(folder.path(), {.codecFunctions = {"f1"}, .depth = false});
    const auto file = folder / "assets" / "codebook_embedding.f16.bin";
    {
        // Opening for both reading and writing keeps the existing file; writing alone would
        // truncate it. The enclosing block closes the stream, so the values are flushed before the
        // file is mapped.
        std::fstream out(file, std::ios::in | std::ios::out | std::ios::binary);
        // Codebook c, code 5 + c: element 0 holds 2^-c·1024 halves rounding apart, element 1 holds c.
        for (int c = 0; c < 12; ++c) {
            const platform::Half values[2] = {platform::Half(c == 0 ? 2048.0f : 1.0f), platform::Half(float(c))};
            // A row is 2,048 halves of 2 bytes. For c = 1 the code is 6, so the row starts at byte
            // (2017 + 6) · 4096 = 8,286,208.
            out.seekp(std::streamoff((c * 2017 + 5 + c) * 2048 * 2));
            out.write(reinterpret_cast<const char*>(values), sizeof values);
        }
    }
    LFM3AudioCodebookEmbedding embedding{
        std::make_shared<platform::MappedFile>(file, LFM3AudioSpeech::codebookTableBytes)};
    std::vector<std::int32_t> codes(13);
    for (int c = 0; c < 12; ++c) codes[std::size_t(c)] = 5 + c;
    codes[12] = 2017;  // only the first twelve are read
    const std::vector<platform::Half> row = embedding.embed(codes);
    // 2048 + 11 in float32 is 2059, which float16 rounds once to 2060; halves added one by one would stay 2048.
    EXPECT_EQ(row[0].toFloat(), 2060.0f);
    // Element 1 sums the codebook numbers, 0 + 1 + … + 11 = 66, so a codebook skipped or read
    // twice would show, except codebook 0, which element 0 covers.
    EXPECT_EQ(row[1].toFloat(), 66.0f);
    EXPECT_EQ(row[2].toFloat(), 0.0f);
    EXPECT_NE(testsupport::caughtMessage([&] { embedding.embed(std::vector<std::int32_t>(12, -1)); }), "no error");
}
