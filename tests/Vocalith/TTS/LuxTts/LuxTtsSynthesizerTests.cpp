#include "Vocalith/TTS/LuxTts/LuxTtsError.hpp"
#include "Vocalith/TTS/LuxTts/LuxTtsMelExtractor.hpp"
#include "Vocalith/TTS/LuxTts/LuxTtsModelStore.hpp"
#include "Vocalith/TTS/LuxTts/LuxTtsSynthesizer.hpp"
#include "Vocalith/TTS/StyleTTS2/Pipeline/Sampler/StyleTTS2NoiseSource.hpp"
#include "tests/support/Caught.hpp"
#include "tests/support/compact/LuxTtsStandIns.hpp"
#include "tests/support/standin/Executor.hpp"
#include "tools/harness/TempFolder.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <gtest/gtest.h>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

using testsupport::caught;
using vocalith::LuxTtsError;
using vocalith::LuxTtsSynthesizer;
using LuxCase = vocalith::LuxTtsErrorCases::Case;
namespace LuxTtsSolver = vocalith::LuxTtsSolver;
using Ids = std::vector<std::int64_t>;

// Every input of each run of a watched kind, as floats, in order.
struct LuxSeenRun {
    std::string kind;
    // Arrays are flattened here, so tests index them by hand: the decoder's frame f, band b sits
    // at f × 100 + b.
    std::map<std::string, std::vector<float>> inputs;
};
// A function-local static is built on first use, so executors reach the same mutex whatever the
// order of static initialization.
std::mutex& luxSeenMutex() {
    static std::mutex mutex;
    return mutex;
}
// LuxWatchingStage::run appends under the mutex. Tests clear the list before a synthesis and read
// it once that synthesis has returned.
std::vector<LuxSeenRun>& luxSeen() {
    static std::vector<LuxSeenRun> seen;
    return seen;
}

class LuxWatchingStage : public coreml::Executor {
public:
    // The order of the members matters: inner_ is declared before kind_, so makeExecutor reads the
    // name before it is moved away. kind_ therefore holds the wrapped kind, such as
    // "luxtts-decoder", and not the name it was registered under.
    LuxWatchingStage(std::string inner, const nlohmann::json& params, const coreml::MLModelDescription& description)
        : inner_(coreml::standin::makeExecutor(inner, params, description)), kind_(std::move(inner)) {}
    // The inputs are recorded before the inner run, so a run that throws still leaves its entry.
    std::map<std::string, coreml::MLFeatureValue> run(const coreml::Invocation& invocation) override {
        LuxSeenRun run{kind_, {}};
        for (const auto& [name, value] : invocation.inputs) {
            const auto& array = *value.multiArrayValue();
            auto& values = run.inputs[name];
            // Integer inputs become floats too, which is exact only up to 2^24 in magnitude.
            for (std::int64_t i = 0; i < array.count(); ++i) values.push_back(static_cast<float>(array.valueAt(i)));
        }
        {
            // The inner block releases the lock before the wrapped executor runs, so the lock
            // covers no more than the append.
            std::lock_guard lock(luxSeenMutex());
            luxSeen().push_back(std::move(run));
        }
        return inner_->run(invocation);
    }

private:
    std::unique_ptr<coreml::Executor> inner_;
    std::string kind_;
};

// The factory captures `inner` by value because it is called after this function has returned.
void luxWatch(const std::string& kind, const std::string& inner) {
    coreml::standin::registerExecutor(
        kind, [inner](const nlohmann::json& params, const coreml::MLModelDescription& description) {
            return std::make_unique<LuxWatchingStage>(inner, params, description);
        });
}

// A prompt of `frames` mel frames at the given RMS: a 220 Hz square-ish wave.
std::vector<float> luxPrompt(std::int64_t frames, float rms = 0.2f) {
    // One mel frame stands for 256 samples, so 200 frames make 51200 samples.
    std::vector<float> samples(static_cast<std::size_t>(frames * 256));
    // The sign flips every 55 samples, a period of 110. Each sample has magnitude rms, so the RMS
    // is that value for any length, even when the last half-wave is cut short.
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = (i / 55) % 2 == 0 ? rms : -rms;
    return samples;
}

// Ids cycle through seven consecutive values: luxIds(9, 10) gives 10 to 16, then 10 and 11.
// Neighbouring tokens thus differ, and a shift by one token shows in the output.
Ids luxIds(std::size_t count, std::int64_t first) {
    Ids ids(count);
    for (std::size_t i = 0; i < count; ++i) ids[i] = first + static_cast<std::int64_t>(i % 7);
    return ids;
}

class LuxSynthTest : public ::testing::Test {
protected:
    // Call this once the script is complete and its executor kinds are registered. The store is
    // shared with the synthesizer, so a test can later change its state through store_, as the
    // unload test does.
    void load(const testsupport::LuxTtsKitScript& script = {}) {
        testsupport::writeLuxTtsRepository(folder_ / "luxtts", "gpu", script);
        store_ = std::make_shared<vocalith::LuxTtsModelStore>(folder_.path(), "gpu");
        store_->loadIfNeeded();
        synth_ = std::make_unique<LuxTtsSynthesizer>(store_);
    }
    vocalith::LuxTtsSynthesisResult run(const Ids& prompt, const Ids& text, const std::vector<float>& audio,
                                        float speed = 1.0f, std::uint64_t seed = 42) {
        return synth_->synthesize(prompt, text, audio, speed, seed);
    }
    // A run that succeeds yields "no error", so a check that fails to fire appears as a plain
    // message mismatch.
    std::string failure(const Ids& prompt, const Ids& text, const std::vector<float>& audio, float speed = 1.0f) {
        const auto error = caught<LuxTtsError>([&] { run(prompt, text, audio, speed); });
        return error ? error->what() : "no error";
    }

    // Members are destroyed in reverse order, so the synthesizer and this reference to the store
    // go before the folder that holds the model files.
    harness::TempFolder folder_{"lux-synth"};
    std::shared_ptr<vocalith::LuxTtsModelStore> store_;
    std::unique_ptr<LuxTtsSynthesizer> synth_;
};

TEST(LuxTtsSolver, FeaturesLengthGridAndTokenIndex) {
    // The length is the prompt frames plus ⌈prompt frames / prompt tokens × text tokens / speed⌉.
    // Here 200 + 200 / 20 × 30 = 500, speed 2 halves the second term to 150, and 469 + ⌈781.67⌉ =
    // 1251 shows the rounding up.
    EXPECT_EQ(LuxTtsSolver::featuresLength(200, 20, 30, 1.0), 500);
    EXPECT_EQ(LuxTtsSolver::featuresLength(200, 20, 30, 2.0), 350);
    EXPECT_EQ(LuxTtsSolver::featuresLength(469, 60, 100, 1.0), 1251);
    // A speed near 0 saturates instead of casting an out-of-range double.
    EXPECT_EQ(LuxTtsSolver::featuresLength(469, 60, 100, 1e-30), std::numeric_limits<std::int64_t>::max());

    // Four steps need five points. The expected values follow 0.5 t / (1 − 0.5 t) for evenly
    // spaced t: t = 0.25 gives 0.125 / 0.875 = 1/7. The ends stay at 0 and 1.
    const auto grid = LuxTtsSolver::timeSteps(4, 0.5);
    const std::vector<double> expected{0.0, 1.0 / 7.0, 1.0 / 3.0, 3.0 / 5.0, 1.0};
    ASSERT_EQ(grid.size(), expected.size());
    for (std::size_t i = 0; i < grid.size(); ++i) EXPECT_NEAR(grid[i], expected[i], 1e-15) << i;

    // Each token gets ⌊120 / 50⌋ = 2 frames. The 20 frames left over take index 50, one past the
    // last token, which is the pad slot.
    const auto index = LuxTtsSolver::tokensIndex(50, 120);
    ASSERT_EQ(index.size(), 120u);
    for (std::int64_t i = 0; i < 100; ++i) EXPECT_EQ(index[static_cast<std::size_t>(i)], i / 2);
    for (std::int64_t i = 100; i < 120; ++i) EXPECT_EQ(index[static_cast<std::size_t>(i)], 50);
    // With 50 frames for 60 tokens the whole-frame share is 0, so no token would own a frame. This
    // must be an error and not an index full of pad slots.
    const auto degenerate = caught<LuxTtsError>([] { LuxTtsSolver::tokensIndex(60, 50); });
    ASSERT_TRUE(degenerate);
    EXPECT_EQ(degenerate->errorCase(), LuxCase::degenerateDuration);
    EXPECT_NE(std::string(degenerate->what()).find("features length 50 < token count 60"), std::string::npos);

    // The arguments after the state and velocity are the current time 0.2, the next time 0.5 and
    // the last-step flag. The step rebuilds both ends of the path and mixes them by the next time.
    const auto next = LuxTtsSolver::anchorEulerUpdate({1.0, 2.0}, {0.5, -1.0}, 0.2, 0.5, false);
    // x1 = x + 0.8 v = [1.4, 1.2]; x0 = x − 0.2 v = [0.9, 2.2]; 0.5 x0 + 0.5 x1.
    EXPECT_DOUBLE_EQ(next[0], 1.15);
    EXPECT_DOUBLE_EQ(next[1], 1.7);
    // On the last step the estimate of the clean end is returned directly: 1 + (1 − 0.6) × 0.5 =
    // 1.2.
    EXPECT_EQ(LuxTtsSolver::anchorEulerUpdate({1.0}, {0.5}, 0.6, 1.0, true), std::vector<double>{1.2});
}

// The first rows break several rules at once and expect only the first message, which pins the
// order: prompt ids, text ids, samples, speed. Later rows are valid up to the check they name.
TEST_F(LuxSynthTest, ChecksFailInOrderWithTheirMessages) {
    load();
    const auto prompt = luxPrompt(200);
    const Ids ids{5, 6, 7};
    // The lengths in the messages follow featuresLength: 469 + 469 / 1 × 2 = 1407, and 50 + ⌈50 /
    // 60 × 10⌉ = 59. The 256 ids fail because the pad slot needs a place of its own, and 278
    // prompt frames with twice as many text tokens give 556 generated frames.
    const struct {
        const char* name;
        Ids prompt;
        Ids text;
        std::vector<float> audio;
        float speed;
        std::string message;
    } cases[] = {
        {"no prompt ids", {}, {}, {}, 0.0f, "LuxTTS tokenizer failure: prompt produced no tokens"},
        {"no text ids", ids, {}, {}, 0.0f, "LuxTTS tokenizer failure: text produced no tokens"},
        {"no samples", ids, ids, {}, 0.0f, "LuxTTS prompt audio invalid: no samples"},
        {"speed 0", ids, ids, prompt, 0.0f, "LuxTTS prompt audio invalid: speed must be > 0 (got 0.0)"},
        {"negative speed", ids, ids, prompt, -1.5f, "LuxTTS prompt audio invalid: speed must be > 0 (got -1.5)"},
        {"infinite speed", ids, ids, prompt, std::numeric_limits<float>::infinity(),
         "LuxTTS prompt audio invalid: speed must be > 0 (got inf)"},
        {"NaN speed", ids, ids, prompt, std::numeric_limits<float>::quiet_NaN(),
         "LuxTTS prompt audio invalid: speed must be > 0 (got nan)"},
        {"silence", ids, ids, std::vector<float>(5000, 0.0f), 1.0f,
         "LuxTTS prompt audio invalid: prompt audio is silent"},
        {"NaN prompt", ids, ids, std::vector<float>(5000, std::nanf("")), 1.0f,
         "LuxTTS prompt audio invalid: prompt audio is silent"},
        {"100 samples", ids, ids, std::vector<float>(100, 0.3f), 1.0f,
         "LuxTTS prompt audio invalid: prompt too short for one mel frame"},
        {"256 ids", luxIds(251, 1), luxIds(5, 1), luxPrompt(469), 1.0f,
         "LuxTTS input exceeds the fixed CoreML shape bucket: prompt + text tokens 256 + pad slot > 256"},
        {"too many frames", Ids{1}, Ids{1, 2}, luxPrompt(469), 1.0f,
         "LuxTTS input exceeds the fixed CoreML shape bucket: features length 1407 > 1024 frames (shorter text or "
         "shorter prompt required)"},
        {"a speed near 0", ids, ids, prompt, 1e-30f,
         "LuxTTS input exceeds the fixed CoreML shape bucket: features length 9223372036854775807 > 1024 frames "
         "(shorter text or shorter prompt required)"},
        {"one generated frame", Ids{1, 2}, Ids{3}, luxPrompt(1), 1.0f,
         "LuxTTS tokenizer failure: estimated only 1 generated frames \u2014 text too short"},
        {"556 generated frames", Ids{1}, Ids{2, 3}, luxPrompt(278), 1.0f,
         "LuxTTS input exceeds the fixed CoreML shape bucket: generated frames 556 exceed the largest vocoder "
         "bucket (555)"},
        {"an id beyond 32 bits", Ids{1, 4294967296}, ids, prompt, 1.0f,
         "LuxTTS tokenizer failure: token id 4294967296 outside the 32-bit range"},
        {"a negative id beyond 32 bits", ids, Ids{-2147483649}, prompt, 1.0f,
         "LuxTTS tokenizer failure: token id -2147483649 outside the 32-bit range"},
        {"degenerate duration", luxIds(60, 1), luxIds(10, 1), luxPrompt(50), 1.0f,
         "LuxTTS duration estimate is degenerate: features length 59 < token count 70 yields < 1 frame per token, "
         "which would collapse every frame onto the pad slot (prompt too short or too many tokens)"},
    };
    // EXPECT lets the remaining rows run after a mismatch, and the row's name tells which one it
    // was.
    for (const auto& c : cases) EXPECT_EQ(failure(c.prompt, c.text, c.audio, c.speed), c.message) << c.name;
}

TEST_F(LuxSynthTest, BucketsFramesAndLengthFollowTheEstimate) {
    load();
    // The third and fourth rows generate 282 and 283 frames, on either side of the smaller
    // bucket's size. The last row uses 255 ids, the most that leave room for the pad slot, and 469
    // + ⌈469 / 250 × 5⌉ = 479 frames.
    const struct {
        std::int64_t promptFrames;
        std::size_t promptIds;
        std::size_t textIds;
        float speed;
        std::int64_t length;
        std::int64_t bucket;
    } cases[] = {
        {200, 20, 30, 1.0f, 500, 555}, {200, 20, 30, 2.0f, 350, 282}, {282, 1, 1, 1.0f, 564, 282},
        {283, 1, 1, 1.0f, 566, 555},   {469, 250, 5, 1.0f, 479, 282},
    };
    for (const auto& c : cases) {
        // Prompt ids start at 10 and text ids at 500, so the two ranges cannot be confused in the
        // spoken result.
        const Ids prompt = luxIds(c.promptIds, 10), text = luxIds(c.textIds, 500);
        const auto result = run(prompt, text, luxPrompt(c.promptFrames), c.speed);
        const std::int64_t generated = c.length - c.promptFrames;
        EXPECT_EQ(result.sampleRate, 48000);
        EXPECT_EQ(result.promptFrames, c.promptFrames);
        EXPECT_EQ(result.featuresLength, c.length);
        EXPECT_EQ(result.generatedFrames, generated);
        EXPECT_EQ(result.redraws, 0);
        EXPECT_EQ(result.residualPauses, 0);
        // The vocoder speaks the whole bucket; the output stops at (G − 1) × 512.
        ASSERT_EQ(static_cast<std::int64_t>(result.samples.size()), (generated - 1) * 512) << c.length;
        const auto expected = testsupport::luxTtsKitSpeech(prompt, text, c.promptFrames, c.length);
        // The stride of 97 keeps the comparison cheap and, being odd, drifts through the
        // 512-sample frames instead of hitting the same offset each time.
        for (std::size_t i = 0; i < expected.size(); i += 97)
            ASSERT_NEAR(result.samples[i], expected[i], 1e-5) << c.length << " sample " << i;
    }
}

TEST_F(LuxSynthTest, QuietPromptsAreRaisedAndTheirOutputLowered) {
    testsupport::LuxTtsKitScript script;
    // Token 2 is given a level far outside [−1, 1] so that the order of clipping and scaling
    // becomes visible.
    script.codes = {{1, 0.8}, {2, -3.0}, {3, 0.4}};
    script.decoderKind = "luxtts-test-watch-decoder";
    luxWatch(script.decoderKind, "luxtts-decoder");
    load(script);
    const Ids prompt{1, 2, 3, 1}, text{3, 2, 1, 3, 2, 1};
    // The gain is the prompt's RMS over 0.1, capped at 1: 0.05 gives 0.5, while 0.2 is loud enough
    // to be left alone.
    const struct {
        float rms;
        float gain;
    } cases[] = {{0.05f, 0.5f}, {0.2f, 1.0f}};
    for (const auto& c : cases) {
        // The list survives from one case, and from one test, to the next. Without this the count
        // of 4 below would include older runs.
        luxSeen().clear();
        const auto audio = luxPrompt(100, c.rms);
        const auto result = run(prompt, text, audio);
        const auto expected = testsupport::luxTtsKitSpeech(prompt, text, 100, result.featuresLength, script.codes);
        ASSERT_EQ(result.samples.size(), expected.size());
        // Clipped first (−3 becomes −1), then scaled back to the prompt's level.
        for (std::size_t i = 0; i < expected.size(); ++i)
            ASSERT_NEAR(result.samples[i], std::clamp(expected[i], -1.0f, 1.0f) * c.gain, 1e-5) << c.rms << " " << i;
        // The decoder saw the log-mel of the prompt at RMS ≥ 0.1, times 0.1.
        std::vector<float> raised(audio);
        // Undoes the expected gain to get what the model should hear: 0.05 × 2 = 0.1.
        for (float& v : raised) v *= 1.0f / c.gain;
        const auto mel = vocalith::LuxTtsMelExtractor().extract(raised);
        // One decoder run per solver step. The vocoder keeps its normal kind here and so adds no
        // entry.
        ASSERT_EQ(luxSeen().size(), 4u);
        // The condition covers the full 1024 frames: the prompt's mel comes first and zeros fill
        // the frames after it.
        const auto& speech = luxSeen()[0].inputs.at("speech_condition");
        for (std::size_t f = 0; f < 1024; f += 37)
            for (std::size_t b = 0; b < 100; b += 9)
                ASSERT_NEAR(speech[f * 100 + b], f < mel.size() ? mel[f][b] * 0.1f : 0.0f, 1e-4) << f << " " << b;
    }
}

TEST_F(LuxSynthTest, TheDecoderGetsTheGridGuidanceMasksAndConditions) {
    testsupport::LuxTtsKitScript script;
    script.decoderKind = "luxtts-test-watch-decoder";
    script.vocoderKind = "luxtts-test-watch-vocoder";
    // Both kinds write to the same list, so the order of entries also shows the order in which the
    // stages ran.
    luxWatch(script.decoderKind, "luxtts-decoder");
    luxWatch(script.vocoderKind, "luxtts-vocoder");
    load(script);
    luxSeen().clear();
    const Ids prompt{100, 200}, text{300, 400, 500};
    const auto result = run(prompt, text, luxPrompt(40));
    // L = 40 + ⌈40 / 2 × 3⌉ = 100, d = 20, no pad frames.
    ASSERT_EQ(result.featuresLength, 100);
    // Entries 0 to 3 are the decoder steps and entry 4 is the vocoder.
    ASSERT_EQ(luxSeen().size(), 5u);
    // The grid's last point, 1, is where the fourth step lands. The decoder is not evaluated
    // there, so only four times are expected.
    const std::vector<float> grid{0.0f, 1.0f / 7.0f, 1.0f / 3.0f, 0.6f};
    for (std::size_t k = 0; k < 4; ++k) {
        const auto& in = luxSeen()[k].inputs;
        EXPECT_FLOAT_EQ(in.at("t")[0], grid[k]) << k;
        EXPECT_EQ(in.at("guidance_scale")[0], 3.0f);
        // In the mask 0 marks a real frame and 1 a padded one: 100 real frames leave 1024 − 100 =
        // 924.
        const auto& mask = in.at("padding_mask");
        EXPECT_EQ(std::count(mask.begin(), mask.begin() + 100, 0.0f), 100);
        EXPECT_EQ(std::count(mask.begin() + 100, mask.end(), 1.0f), 924);
        const auto& condition = in.at("text_condition");
        // Each of the five tokens holds 20 frames, and token 100 reads as 0.1. Frame 45 belongs to
        // the third token, 300, and so expects 0.3. Band 7 stands in for the rest.
        for (std::size_t f = 0; f < 100; ++f) EXPECT_FLOAT_EQ(condition[f * 100 + 7], (f / 20 + 1) * 0.1f) << f;
        EXPECT_EQ(condition[100 * 100], 0.0f);
        // Only the first step receives untouched noise; later states already contain the decoder's
        // velocity.
        if (k == 0) {
            // The first state is the seed's own noise over L × 100 values, zeros after.
            const auto noise = vocalith::StyleTTS2NoiseSource(42).nextGaussianArray(100 * 100);
            const auto& x = in.at("x");
            EXPECT_TRUE(std::equal(noise.begin(), noise.end(), x.begin()));
            EXPECT_EQ(x[100 * 100], 0.0f);
        }
    }
    // The vocoder: band-major generated frames, the rest of the bucket log(1e-7).
    const auto& mel = luxSeen()[4].inputs.at("mel");
    ASSERT_EQ(mel.size(), 100u * 282u);
    // A band's 282 frames are contiguous here, unlike the decoder's frame-major layout. The
    // prompt's 40 frames are dropped, so column 0 is frame 40, token 300. Its value is 3.0 and not
    // 0.3, because the 0.1 feature scale is undone before the vocoder.
    for (std::size_t b = 0; b < 100; b += 11) {
        for (std::size_t j = 0; j < 60; ++j) ASSERT_NEAR(mel[b * 282 + j], ((40 + j) / 20 + 1) * 1.0f, 1e-4);
        for (std::size_t j = 60; j < 282; ++j) ASSERT_NEAR(mel[b * 282 + j], std::log(1e-7f), 1e-6) << b << " " << j;
    }
}

TEST_F(LuxSynthTest, ThePadSlotAndThePaddingCarryNoToken) {
    testsupport::LuxTtsKitScript script;
    script.codes = {{0, 0.9}};  // a real token 0 sounds; the padding after the ids, also 0, must not
    load(script);
    const Ids prompt{7, 8}, text{0};
    // L = 101 + ⌈101 / 2 × 1⌉ = 152, B = 3, d = 50: frames 150 and 151 take the pad slot (row 3).
    const auto result = run(prompt, text, luxPrompt(101));
    ASSERT_EQ(result.featuresLength, 152);
    const auto expected = testsupport::luxTtsKitSpeech(prompt, text, 101, 152, script.codes);
    ASSERT_EQ(result.samples.size(), 50u * 512u);
    ASSERT_EQ(result.samples.size(), expected.size());
    // Generated frame 48 is frame 101 + 48 = 149, the last one of the real token 0 and so audible.
    // The next, frame 150, falls on the pad slot and must be silent although the padding shares
    // the id 0.
    EXPECT_NEAR(result.samples[48 * 512], 0.9f, 1e-5);
    EXPECT_NEAR(result.samples[49 * 512], 0.0f, 1e-5);
    for (std::size_t i = 0; i < expected.size(); i += 64) ASSERT_NEAR(result.samples[i], expected[i], 1e-5) << i;
}

// The cut has to happen before anything is derived from the prompt, or the discarded two seconds
// would alter the length or the sound.
TEST_F(LuxSynthTest, ASevenSecondPromptActsAsItsFirstFive) {
    load();
    const Ids prompt = luxIds(40, 3), text = luxIds(20, 30);
    // A chirp, so that every second differs from the others.
    std::vector<float> seven(168000);
    // The integer division raises the frequency in steps: the multiplier is 1 below sample 50000,
    // then 2, 3 and 4.
    for (std::size_t i = 0; i < seven.size(); ++i)
        seven[i] = 0.3f * std::sin(0.01f * static_cast<float>(i * (1 + i / 50000)));
    const std::vector<float> five(seven.begin(), seven.begin() + 120000);
    const auto a = run(prompt, text, seven), b = run(prompt, text, five);
    // Five seconds are 120000 samples, and 120000 / 256 = 468.75 rounds up to 469 frames.
    EXPECT_EQ(a.promptFrames, 469);
    EXPECT_EQ(a.samples, b.samples);
    EXPECT_EQ(a.featuresLength, b.featuresLength);
}

// When the velocity is the same at every step, the anchor update reduces to x + (next − t) v. The
// four steps then add up to noise + v exactly, which gives the output a closed form to check.
TEST_F(LuxSynthTest, WithConstantVelocityTheOutputIsTheSeedsNoisePlusTheCondition) {
    testsupport::LuxTtsKitScript script;
    script.k = 1.0;
    load(script);
    const Ids prompt{100, 200}, text{300, 400, 500};
    // Seed 0 is tested beside 42 to show that it is used as an ordinary seed.
    for (const std::uint64_t seed : {std::uint64_t{0}, std::uint64_t{42}}) {
        const auto result = run(prompt, text, luxPrompt(40), 1.0f, seed);
        const auto noise = vocalith::StyleTTS2NoiseSource(seed).nextGaussianArray(100 * 100);
        ASSERT_EQ(result.samples.size(), 59u * 512u);
        // A stride of 128 takes four samples from each 512-sample frame.
        for (std::size_t s = 0; s < result.samples.size(); s += 128) {
            // Noise covers the prompt's frames too, so the index counts from the start of the
            // sequence. Sample 0 is frame 40 and reads noise[4000], plus 0.3 for token 300,
            // clipped to [−1, 1].
            const std::size_t frame = 40 + s / 512;
            const float expected =
                std::clamp(noise[frame * 100] + static_cast<float>(frame / 20 + 1) * 0.1f, -1.0f, 1.0f);
            ASSERT_NEAR(result.samples[s], expected, 1e-5) << seed << " " << s;
        }
    }
    EXPECT_NE(run(prompt, text, luxPrompt(40), 1.0f, 1).samples, run(prompt, text, luxPrompt(40), 1.0f, 2).samples);
}

// The shape is the expected one but the strides are not: consecutive frames lie 1 apart and bands
// 1024 apart. Reading it as frame-major would scramble the features without any failure, so the
// layout has to be refused.
TEST_F(LuxSynthTest, AnOutputOfAnotherLayoutIsRefusedByName) {
    testsupport::LuxTtsKitScript script;
    script.transposedVelocity = true;
    load(script);
    // L = 160 + ⌈160 / 2 × 1 / 0.83⌉ = 160 + 97 = 257 rows of "v" to read.
    const auto error = caught<LuxTtsError>([&] { run(Ids{1, 2}, Ids{3}, luxPrompt(160), 0.83f); });
    ASSERT_TRUE(error);
    EXPECT_EQ(std::string(error->what()),
              "LuxTTS inference failed at FmDecoder step 0: unexpected output layout: shape [1, 1024, 100] strides "
              "[102400, 1, 1024] dtype 65568 for 257\u00D7100 read");
}

// The kit's vocoder with a NaN, an infinity and a -3 over its first samples.
class LuxSpoiledVocoder : public coreml::Executor {
public:
    LuxSpoiledVocoder(const nlohmann::json& params, const coreml::MLModelDescription& description)
        : inner_(coreml::standin::makeExecutor("luxtts-vocoder", params, description)) {}
    std::map<std::string, coreml::MLFeatureValue> run(const coreml::Invocation& invocation) override {
        auto out = inner_->run(invocation);
        const auto& audio = *out.at("audio").multiArrayValue();
        // The bad values go into a fresh array, which leaves the inner executor's output
        // unmodified.
        auto spoiled = coreml::MLMultiArray::make(audio.shape(), coreml::MLMultiArrayDataType::float32);
        // The byte count takes the audio as contiguous four-byte floats.
        std::memcpy(spoiled->dataPointer(), audio.dataPointer(), static_cast<std::size_t>(audio.count()) * 4);
        spoiled->dataAs<float>()[0] = std::numeric_limits<float>::quiet_NaN();
        spoiled->dataAs<float>()[1] = std::numeric_limits<float>::infinity();
        spoiled->dataAs<float>()[2] = -3.0f;
        out["audio"] = coreml::MLFeatureValue::featureValueWithMultiArray(spoiled);
        return out;
    }

private:
    std::unique_ptr<coreml::Executor> inner_;
};

// Clamping alone lets a NaN through, since each comparison with it is false. NaN must therefore
// become 0, while infinity and −3 clip to 1 and −1 and are halved by the quiet prompt's gain.
TEST_F(LuxSynthTest, ABrokenVocoderNeverSendsNaNOut) {
    coreml::standin::registerExecutor("luxtts-test-spoiled-vocoder",
                                      [](const nlohmann::json& params, const coreml::MLModelDescription& description) {
                                          return std::make_unique<LuxSpoiledVocoder>(params, description);
                                      });
    testsupport::LuxTtsKitScript script;
    script.vocoderKind = "luxtts-test-spoiled-vocoder";
    load(script);
    // A quiet prompt: the output is rescaled by 0.5 after clipping.
    const auto result = run(Ids{100, 200}, Ids{300, 400, 500}, luxPrompt(40, 0.05f));
    // Stops the test before the indexed reads below if the output is too short.
    ASSERT_GE(result.samples.size(), 4u);
    EXPECT_EQ(result.samples[0], 0.0f);
    EXPECT_EQ(result.samples[1], 0.5f);
    EXPECT_EQ(result.samples[2], -0.5f);
    EXPECT_NEAR(result.samples[3], 0.15f, 1e-6f);  // frame 40 of 100 is token 300 (code 0.3), halved
}

// The ids and audio pass the input checks, so the emptied store is what makes the call fail. The
// synthesizer has to ask the store on each run and not rely on it having been loaded at
// construction.
TEST_F(LuxSynthTest, NoModelsMeansNotInitialized) {
    load();
    store_->unload();
    const auto error = caught<LuxTtsError>([&] { run(Ids{1}, Ids{2, 3}, luxPrompt(40)); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->errorCase(), LuxCase::notInitialized);
}

}  // namespace
