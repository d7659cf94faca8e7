/*
 * Runs the speech synthesizer end to end on scripted model bundles whose answers can be worked out
 * by hand, then checks the noise sampler, the row padding and the tensor helpers on their own. The
 * fixture writes a model repository to a temporary folder, loads a store from it and builds a
 * synthesizer, by default with constant random draws, so whole waveforms can be compared exactly.
 * Recorder stages in the bundles copy model inputs into a process-wide log, which the tests read
 * back for order, shapes and values. The log must be cleared before the runs a test means to
 * count.
 */
#include "Vocalith/Shared/Download/ModelHub.hpp"
#include "Vocalith/TTS/Supertonic3/Pipeline/Supertonic3Synthesizer.hpp"
#include "Vocalith/TTS/Supertonic3/Pipeline/Synthesize/Supertonic3MultiArray.hpp"
#include "Vocalith/TTS/Supertonic3/Supertonic3Error.hpp"
#include "tests/Vocalith/TTS/Supertonic3/Supertonic3TestSupport.hpp"
#include "tests/support/Caught.hpp"
#include "tools/harness/TempFolder.hpp"

#include <cmath>
#include <functional>
#include <gtest/gtest.h>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace vocalith;
using testsupport::caught;
using Q = Supertonic3Quantization;
using VE = Supertonic3VectorEstimator;
namespace Sampler = Supertonic3LatentSampler;

// The noise of one element when both draws are `u`.
float synthNoiseOf(float u) { return std::sqrt(-2.0f * std::log(std::max(u, 0.0001f))) * std::cos(6.283185f * u); }

// The 2048 entries map each code point below U+0800 to itself, so recorded text_ids can be
// compared directly with characters: 'H' comes out as 72.
std::vector<std::int64_t> identityTable() {
    std::vector<std::int64_t> table(0x800);
    for (std::size_t p = 0; p < table.size(); ++p) table[p] = static_cast<std::int64_t>(p);
    return table;
}

class Supertonic3SynthTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Offline mode is shared by the whole process, so the old value is kept for TearDown to
        // put back; otherwise later tests would inherit this one's setting.
        wasOffline_ = ModelHub::offlineMode();
        ModelHub::setOfflineMode(true);
        // The log is one static object, so without this runs() could find entries left by an
        // earlier test.
        supertonic_tests::seen().clear();
    }
    void TearDown() override { ModelHub::setOfflineMode(wasOffline_); }

    // A synthesizer over a fresh repository; draws are all `u` unless the system source is asked for.
    std::unique_ptr<Supertonic3Synthesizer> make(const supertonic_tests::RepoScript& script = {},
                                                 VE option = VE::dynamic(Q::int8), std::optional<float> u = 0.5f) {
        // Each call gets its own folder, and repos_ holds it until the fixture is destroyed, after
        // the synthesizers local to the test body are gone.
        repos_.push_back(std::make_unique<harness::TempFolder>());
        supertonic_tests::writeRepo(repos_.back()->path() / "supertonic-3", script);
        auto store =
            std::make_shared<Supertonic3ModelStore>(repos_.back()->path(), coreml::MLComputeUnits::cpuOnly, option);
        store->loadIfNeeded();
        Supertonic3Synthesizer::UniformSourceFactory source;
        // With both draws equal to `u`, each unmasked latent value starts as synthNoiseOf(u). The
        // value is captured by copy in both closures because `u` is gone once make returns.
        if (u) source = [value = *u] { return Sampler::UniformSource([value] { return value; }); };
        return std::make_unique<Supertonic3Synthesizer>(store, Supertonic3UnicodeProcessor(identityTable()), source);
    }
    std::vector<supertonic_tests::SeenRun> runs(const std::string& kind) {
        // Takes the mutex the recorder holds while appending. The matches are copies in run order,
        // so they stay valid after the log is cleared.
        std::lock_guard lock(supertonic_tests::seen().mutex);
        std::vector<supertonic_tests::SeenRun> found;
        for (const auto& run : supertonic_tests::seen().runs)
            if (run.kind == kind) found.push_back(run);
        return found;
    }

    std::vector<std::unique_ptr<harness::TempFolder>> repos_;
    const Supertonic3VoiceStyle voice_ = supertonic_tests::testVoice();
    bool wasOffline_ = true;
};

// "Hi" is "<en>Hi.</en>": 12 scalars, 0.12 s at 0.01 s each, 120 samples at 1000 Hz, 15 frames of 8.
TEST_F(Supertonic3SynthTest, StepsAddTheMaskToTheNoise) {
    auto synth = make();
    for (const int steps : {0, 1, 3}) {
        SCOPED_TRACE(steps);
        supertonic_tests::seen().clear();
        const auto result = synth->synthesize("Hi", "en", voice_, steps, 1.0f, 0.0f);
        EXPECT_FLOAT_EQ(result.duration, 0.12f);
        // A draw of 0.5 gives sqrt(2 ln 2) * cos(pi), about -1.1774. Each step adds the mask's 1,
        // so three steps end near 1.8226, and zero steps hand the bare noise to the vocoder.
        EXPECT_EQ(result.samples, std::vector<float>(120, synthNoiseOf(0.5f) + float(steps)));
        const auto estimator = runs("supertonic-vector-estimator");
        ASSERT_EQ(estimator.size(), static_cast<std::size_t>(steps));
        for (int t = 0; t < steps; ++t) {
            EXPECT_EQ(estimator[t].values.at("current_step"), std::vector<float>{float(t)});
            EXPECT_EQ(estimator[t].values.at("total_step"), std::vector<float>{float(steps)});
            EXPECT_EQ(estimator[t].shapes.at("noisy_latent"), (std::vector<std::int64_t>{1, 4, 15}));
        }
        EXPECT_EQ(supertonic_tests::seen().kinds().front(), "supertonic-duration");
        const auto dp = runs("supertonic-duration");
        ASSERT_EQ(dp.size(), 1u);
        // Thirteen ids are the 12 scalars plus the first padding slot, which must be 0; the whole
        // input is 128 long.
        const std::vector<float> ids(dp[0].values.at("text_ids").begin(), dp[0].values.at("text_ids").begin() + 13);
        EXPECT_EQ(ids, (std::vector<float>{'<', 'e', 'n', '>', 'H', 'i', '.', '<', '/', 'e', 'n', '>', 0}));
        EXPECT_EQ(dp[0].shapes.at("style_dp"), (std::vector<std::int64_t>{1, 8, 16}));
    }
}

TEST_F(Supertonic3SynthTest, SpeedAndTheDurationFloor) {
    struct Row {
        float speed;
        double perUnit;
        float duration;
        std::size_t samples;
    };
    const std::vector<Row> rows{
        {1.0f, 0.01, 0.12f, 120},
        {2.0f, 0.01, 0.06f, 60},  // 8 frames, 64 samples cut to 60
        // As 0.05: 0.12 / 0.05 is 2.3999998 in 32-bit floats, 2399.9998 samples.
        {0.0f, 0.01, 2.4f, 2399},
        {-3.0f, 0.01, 2.4f, 2399},
        {std::numeric_limits<float>::quiet_NaN(), 0.01, 2.4f, 2399},
        {1.0f, 0.001, 0.05f, 50},  // 0.012 s floors at 0.05
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.speed);
        supertonic_tests::RepoScript script;
        // perUnit is the predicted seconds per scalar and is written into the bundle, so each row
        // needs a repository of its own. In the last row 12 * 0.001 gives 0.012 s.
        script.durationParams = {{"perUnit", row.perUnit}};
        const auto result = make(script)->synthesize("Hi", "en", voice_, 1, row.speed, 0.0f);
        EXPECT_FLOAT_EQ(result.duration, row.duration);
        EXPECT_EQ(result.samples.size(), row.samples);
    }
}

TEST_F(Supertonic3SynthTest, AShortWaveformIsKeptWhole) {
    supertonic_tests::RepoScript script;
    // 15 frames of 4 make 60 samples where 0.12 s asks for 120. The waveform is not filled up, and
    // the duration still reports the predicted time.
    script.vocoderSamplesPerFrame = 4;
    const auto result = make(script)->synthesize("Hi", "en", voice_, 2, 1.0f, 0.0f);
    EXPECT_EQ(result.samples.size(), 60u);
    EXPECT_FLOAT_EQ(result.duration, 0.12f);
}

TEST_F(Supertonic3SynthTest, ChunksAreJoinedWithSilence) {
    supertonic_tests::RepoScript script;
    script.config = R"({"ae": {"sample_rate": 44100, "base_chunk_size": 512},
                        "ttl": {"chunk_compress_factor": 6, "latent_dim": 24}})";  // 3072 samples, 144 channels
    // The scripted stages have to agree with the config above: 512 * 6 samples per frame and 24 *
    // 6 channels. A chunk of 4851 samples then takes 2 frames, 6144 samples, which are cut back to
    // 4851.
    script.vocoderSamplesPerFrame = 3072;
    script.latentChannels = 144;
    auto synth = make(script);
    // Each paragraph is "<en>A.</en>": 11 scalars, 0.11 s, 4851 samples.
    const float chunk = 0.11f;
    const std::vector<float> voiced(4851, synthNoiseOf(0.5f) + 1.0f);
    struct Row {
        float silence;
        std::size_t gap;
    };
    // 0.05 s at 44100 Hz is 2205 zeros between neighbouring chunks; a negative silence inserts
    // none.
    for (const Row& row : std::vector<Row>{{0.05f, 2205}, {0.0f, 0}, {-1.0f, 0}}) {
        SCOPED_TRACE(row.silence);
        const auto result = synth->synthesize("A.\n\nB.\n\nC.", "en", voice_, 1, 1.0f, row.silence);
        std::vector<float> expected;
        for (int i = 0; i < 3; ++i) {
            if (i > 0) expected.insert(expected.end(), row.gap, 0.0f);
            expected.insert(expected.end(), voiced.begin(), voiced.end());
        }
        EXPECT_EQ(result.samples, expected);
        // The silence enters the duration as given, even when no samples are inserted: -1 gives
        // 0.11 - 0.89 - 0.89 = -1.67 s.
        EXPECT_FLOAT_EQ(result.duration, chunk + (chunk + row.silence) + (chunk + row.silence));
    }
    // Silence goes only between chunks, so a single one has neither the gap nor the extra time.
    const auto single = synth->synthesize("A.", "en", voice_, 1, 1.0f, 0.05f);
    EXPECT_FLOAT_EQ(single.duration, chunk);
    EXPECT_EQ(single.samples, voiced);
}

TEST_F(Supertonic3SynthTest, BucketsPadTheLatentAndTrimItBack) {
    for (const bool flat : {false, true}) {
        SCOPED_TRACE(flat);
        supertonic_tests::RepoScript script;
        // The flat estimator answers with [1, 512] instead of [1, 4, 128]; both layouts must lead
        // to the same audio.
        script.flatEstimator = flat;
        auto synth = make(script, VE::aneBucketed(Q::int4));
        supertonic_tests::seen().clear();
        const auto result = synth->synthesize("Hi", "en", voice_, 2, 1.0f, 0.0f);
        EXPECT_EQ(result.samples, std::vector<float>(120, synthNoiseOf(0.5f) + 2.0f));
        const auto estimator = runs("supertonic-vector-estimator");
        ASSERT_EQ(estimator.size(), 2u);
        // 15 frames go into 128, the smallest bucket in the repository.
        EXPECT_EQ(estimator[0].shapes.at("noisy_latent"), (std::vector<std::int64_t>{1, 4, 128}));
        // Values are row-major, so channel c starts at c * 128; padding is added at the end of
        // each channel and not once at the end of the array.
        const auto& noise = estimator[0].values.at("noisy_latent");
        const auto& mask = estimator[0].values.at("latent_mask");
        for (int c = 0; c < 4; ++c)
            for (int t = 0; t < 128; ++t)
                EXPECT_EQ(noise[c * 128 + t], t < 15 ? synthNoiseOf(0.5f) : 0.0f) << c << " " << t;
        for (int t = 0; t < 128; ++t) EXPECT_EQ(mask[t], t < 15 ? 1.0f : 0.0f) << t;
        // The second step gets the first step's output, padding included.
        EXPECT_EQ(estimator[1].values.at("noisy_latent")[127], 0.0f);
        EXPECT_EQ(estimator[1].values.at("noisy_latent")[0], synthNoiseOf(0.5f) + 1.0f);
        // The latent is cut from 128 back to 15 frames before the vocoder, which then yields 120
        // samples and not 1024.
        EXPECT_EQ(runs("supertonic-vocoder").at(0).shapes.at("latent"), (std::vector<std::int64_t>{1, 4, 15}));
    }
}

TEST_F(Supertonic3SynthTest, ArgumentsAndLanguageFailBeforeAnyModel) {
    auto synth = make();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Row {
        std::string text, language;
        int steps;
        float silence;
        Supertonic3Error::Case expected;
        std::string stage;
    };
    // The row with empty text and "zh" pins the order of checks: the text is judged before the
    // language. Language codes are case-sensitive, and text of whitespace alone counts as empty.
    // In the last row 2.2e6 s at 1000 Hz is 2.2e9 samples, above 2^31 = 2147483648.
    const std::vector<Row> rows{
        {"Hi", "zh", 1, 0.05f, Supertonic3Error::Case::unsupportedLanguage, ""},
        {"Hi", "EN", 1, 0.05f, Supertonic3Error::Case::unsupportedLanguage, ""},
        {"", "zh", 1, 0.05f, Supertonic3Error::Case::emptyText, ""},
        {" \n ", "en", 1, 0.05f, Supertonic3Error::Case::emptyText, ""},
        {"Hi", "en", -1, 0.05f, Supertonic3Error::Case::inferenceFailed, "arguments"},
        {"Hi", "en", 1, nan, Supertonic3Error::Case::inferenceFailed, "arguments"},
        {"Hi", "en", 1, 2.2e6f, Supertonic3Error::Case::inferenceFailed, "arguments"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text + "/" + row.language);
        supertonic_tests::seen().clear();
        const auto error = caught<Supertonic3Error>(
            [&] { synth->synthesize(row.text, row.language, voice_, row.steps, 1.0f, row.silence); });
        ASSERT_TRUE(error);
        EXPECT_EQ(error->errorCase(), row.expected) << error->what();
        // Only the inferenceFailed rows name a stage, and only for them may the InferenceFailed
        // payload be dereferenced.
        if (!row.stage.empty()) {
            EXPECT_EQ(error->as<Supertonic3Error::InferenceFailed>()->stage, row.stage);
        }
        EXPECT_TRUE(supertonic_tests::seen().kinds().empty());
    }
    // A silence just inside 2^31 samples at 1000 Hz is accepted (and one chunk adds none).
    EXPECT_NO_THROW(synth->synthesize("Hi", "en", voice_, 0, 1.0f, 2.1e6f));
}

TEST_F(Supertonic3SynthTest, AbsurdPredictedDurationsFail) {
    // With perUnit at 1e6 the 12 scalars predict 1.2e7 s, or 1.2e10 samples at 1000 Hz.
    for (const auto& params : {nlohmann::json{{"nan", true}}, nlohmann::json{{"perUnit", 1e6}}}) {
        supertonic_tests::RepoScript script;
        script.durationParams = params;
        auto synth = make(script);
        supertonic_tests::seen().clear();
        const auto error = caught<Supertonic3Error>([&] { synth->synthesize("Hi", "en", voice_, 1, 1.0f, 0.0f); });
        ASSERT_TRUE(error) << params.dump();
        EXPECT_EQ(error->as<Supertonic3Error::InferenceFailed>()->stage, "duration_predictor") << error->what();
        // The duration stage is the only one logged, so the prediction is rejected before the text
        // encoder runs.
        EXPECT_EQ(supertonic_tests::seen().kinds(), std::vector<std::string>{"supertonic-duration"});
    }
}

TEST_F(Supertonic3SynthTest, StyleOfTheWrongSizeIsATensorError) {
    auto synth = make();
    Supertonic3VoiceStyle style = voice_;
    // Leaves 12799 of the 12800 values while ttlDims still says [1, 50, 256], so count and shape
    // disagree.
    style.ttlValues.pop_back();
    const auto error = caught<Supertonic3Error>([&] { synth->synthesize("Hi", "en", style, 1, 1.0f, 0.0f); });
    ASSERT_TRUE(error);
    const auto* shape = error->as<Supertonic3Error::InvalidTensorShape>();
    ASSERT_TRUE(shape) << error->what();
    EXPECT_EQ(shape->stage, "tensor");
    EXPECT_EQ(shape->expected, "[1, 50, 256]");
    EXPECT_TRUE(shape->got.starts_with("len=12799 (")) << shape->got;
}

TEST_F(Supertonic3SynthTest, FreshNoiseEveryRun) {
    auto synth = make({}, VE::dynamic(Q::int8), std::nullopt);
    const auto first = synth->synthesize("Hi", "en", voice_, 1, 1.0f, 0.0f);
    const auto second = synth->synthesize("Hi", "en", voice_, 1, 1.0f, 0.0f);
    // Vectors of different lengths compare unequal whatever they hold, so equal lengths are
    // required before the noise is compared.
    ASSERT_EQ(first.samples.size(), second.samples.size());
    EXPECT_NE(first.samples, second.samples);
}

TEST(Supertonic3SamplerTests, BoxMullerAndMasks) {
    // Draws alternate u1, u2: (0, 0) hits the logarithm's floor; (e^-2, 0) gives exactly 2.
    std::vector<float> draws{0.0f, 0.0f, std::exp(-2.0f), 0.0f, std::exp(-2.0f), 0.5f};
    std::size_t next = 0;
    const Sampler::UniformSource rng = [&] { return draws[next++ % draws.size()]; };
    // Two texts: 8 and 20 samples at K = 8 → own lengths 1 and 3, L = 3; C = 2.
    const auto latent = Sampler::sampleNoisyLatent({0.008f, 0.02f}, 1000, 4, 2, 1, rng);
    EXPECT_EQ(latent.dims, (Sampler::Dims{2, 2, 3}));
    const float floor = std::sqrt(-2.0f * std::log(0.0001f));
    EXPECT_NEAR(floor, 4.29193f, 1e-4f);
    const float two = std::sqrt(-2.0f * std::log(std::exp(-2.0f)));
    const float minusTwo = two * std::cos(6.283185f * 0.5f);
    // Three elements use up all six draws, so each row starts again at the first draw and repeats
    // about 4.29, 2, -2.
    const std::vector<float> row{floor, two, minusTwo};
    std::vector<float> expected;
    expected.insert(expected.end(), {floor, 0, 0, floor, 0, 0});  // text 0: t ≥ 1 zeroed in each channel
    expected.insert(expected.end(), row.begin(), row.end());
    expected.insert(expected.end(), row.begin(), row.end());
    EXPECT_EQ(latent.noisyLatent, expected);
    EXPECT_EQ(latent.latentMask, (std::vector<float>{1, 0, 0, 1, 1, 1}));
    // 2 texts * 2 channels * 3 frames * 2 draws is 24, so elements that the mask later zeroes
    // consume draws too.
    EXPECT_EQ(next, 24u);

    // A length beyond the maximum, here 9 against 3, fills its row and does not spill into the
    // next.
    EXPECT_EQ(Sampler::mask({0, 2, 9}, 3), (std::vector<float>{0, 0, 0, 1, 1, 0, 1, 1, 1}));
    const auto none = Sampler::sampleNoisyLatent({}, 1000, 4, 2, 1, rng);
    EXPECT_EQ(none.dims, (Sampler::Dims{0, 2, 0}));
    EXPECT_TRUE(none.noisyLatent.empty());

    const auto source = Sampler::systemUniformSource();
    float lowest = 1.0f;
    float highest = 0.0f;
    for (int i = 0; i < 5000; ++i) {
        const float u = source();
        ASSERT_GE(u, 0.0f);
        ASSERT_LT(u, 1.0f);
        // 16777216 is 2^24. Scaling by a power of two is exact, so this pins each draw to a
        // multiple of 2^-24, at most 1 - 2^-24.
        ASSERT_EQ(u * 16777216.0f, std::floor(u * 16777216.0f));
        lowest = std::min(lowest, u);
        highest = std::max(highest, u);
    }
    // For an even source the chance that 5000 draws all miss the lowest hundredth is 0.99^5000,
    // about 1e-22, so these bounds do not make the test flaky.
    EXPECT_LT(lowest, 0.01f);
    EXPECT_GT(highest, 0.99f);
}

TEST(Supertonic3SamplerTests, RowsPadAndTrim) {
    const std::vector<float> rows{1, 2, 3, 4, 5, 6};
    EXPECT_EQ(Supertonic3Synthesizer::padRows(rows, 2, 3, 5), (std::vector<float>{1, 2, 3, 0, 0, 4, 5, 6, 0, 0}));
    EXPECT_EQ(Supertonic3Synthesizer::padRows(rows, 2, 3, 3), rows);
    EXPECT_EQ(Supertonic3Synthesizer::trimRows(rows, 2, 3, 1), (std::vector<float>{1, 4}));
    // Trimming to a width above the current one returns the rows unchanged and does not pad them.
    EXPECT_EQ(Supertonic3Synthesizer::trimRows(rows, 2, 3, 4), rows);
}

}  // namespace

namespace {

TEST(Supertonic3MultiArrayTests, ConstructionAndReading) {
    namespace M = vocalith::Supertonic3MultiArray;
    using vocalith::Supertonic3Error;
    const auto made = M::makeFloat32({1.5f, 2, 3, 4, 5, 6}, {1, 2, 3});
    EXPECT_EQ(made->shape(), (std::vector<std::int64_t>{1, 2, 3}));
    EXPECT_EQ(M::extractFloats(*made), (std::vector<float>{1.5f, 2, 3, 4, 5, 6}));
    // An empty shape is a scalar and counts one element, which is why no values for it is an error
    // below.
    EXPECT_EQ(M::makeInt32({7}, {})->dataType(), coreml::MLMultiArrayDataType::int32);
    struct Row {
        std::function<void()> make;
        std::string stage, expected, got;
    };
    const std::vector<Row> rows{
        {[] {
             M::makeFloat32({1, 2}, {3});
         },
         "makeFloat32", "3 (shape [3])", "2"},
        {[] { M::makeInt32({}, {}); }, "makeInt32", "1 (shape [])", "0"},
        // Beyond the cap (and beyond int64) a shape has no count.
        {[] {
             M::makeFloat32({1}, {std::int64_t{1} << 32, 2});
         },
         "makeFloat32", "-1 (shape [4294967296, 2])", "1"},
        {[] {
             // The 2^33 elements of the row before fit in int64, so that row pins the cap, while
             // INT64_MAX * 2 pins the overflow. Both report a count of -1.
             M::makeFloat32({1}, {INT64_MAX, 2});
         },
         "makeFloat32", "-1 (shape [9223372036854775807, 2])", "1"},
        {[] {
             M::makeInt32({1, 2, 3, 4}, {2, 3});
         },
         "makeInt32", "6 (shape [2, 3])", "4"},
    };
    for (const auto& row : rows) {
        const auto error = testsupport::caught<Supertonic3Error>(row.make);
        ASSERT_TRUE(error) << row.expected;
        const auto* shape = error->as<Supertonic3Error::InvalidTensorShape>();
        ASSERT_TRUE(shape);
        EXPECT_EQ(shape->stage, row.stage);
        EXPECT_EQ(shape->expected, row.expected);
        EXPECT_EQ(shape->got, row.got);
    }
    for (const auto type : {coreml::MLMultiArrayDataType::float16, coreml::MLMultiArrayDataType::float64,
                            coreml::MLMultiArrayDataType::int32}) {
        auto array = coreml::MLMultiArray::make({2, 2}, type);
        // The whole numbers -1 to 2 are exact in all three types, so the converted floats can be
        // compared without a tolerance.
        for (int i = 0; i < 4; ++i) array->setValue(i, i - 1.0);
        EXPECT_EQ(M::extractFloats(*array), (std::vector<float>{-1, 0, 1, 2})) << static_cast<int>(type);
    }
}

}  // namespace
