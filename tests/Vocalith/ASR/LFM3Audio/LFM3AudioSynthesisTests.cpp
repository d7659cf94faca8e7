/*
 * Runs LFM3AudioManager::synthesize from end to end with a scripted backbone and a scripted depth
 * decoder, so the frames, tokens and failures are known beforehand. SynthesisFixture writes the
 * model files, hands both scripted parts to a manager and keeps access to them. In a synthesis the
 * backbone gives a hidden state, the depth decoder answers with a frame of 12 codes, and a
 * decoding thread turns frames into samples, 1920 for each. After an end frame the backbone's
 * tokens decide whether the turn ends or audio goes on. Scripts and fail points have to be set
 * before synthesize is called.
 */
#include "Vocalith/ASR/LFM3Audio/LFM3AudioError.hpp"
#include "Vocalith/ASR/LFM3Audio/LFM3AudioManager.hpp"
#include "Vocalith/TTS/LFM3Audio/LFM3AudioSpeechRuntime.hpp"
#include "platform/log/MemoryLogSink.hpp"
#include "tests/support/Caught.hpp"
#include "tests/support/Gate.hpp"
#include "tests/support/lfm3/LFM3AudioStandIns.hpp"
#include "tools/harness/TempFolder.hpp"

#include <atomic>
#include <deque>
#include <gtest/gtest.h>
#include <regex>
#include <thread>

using namespace vocalith;
namespace lfm3 = testsupport::lfm3;

namespace {

// A backbone whose hidden states are all zero and whose greedy answers come from a script (then
// the end of turn). Its reset can be held at a gate.
class SynthesisLanguageModel final : public LFM3AudioLanguageModel {
public:
    // The last token is never removed, so it repeats: {5} answers 5 without end, which is how a
    // test runs into the text budget. An empty script answers 125014 at once.
    std::deque<std::int32_t> tokens;
    // textFeeds counts feeds of exactly one id, which leaves a prompt of several ids out;
    // audioFeeds counts feeds of ready embeddings.
    std::int64_t textFeeds = 0, audioFeeds = 0;

    void prepare(std::int64_t) override {}
    void reset() override {
        // Set before the gate, so a test that sees it knows the call has got as far as reset. It
        // is atomic because the test thread polls it while another thread is in here.
        entered = true;
        gate.pass();
    }
    LFM3AudioFeedResult feed(const LFM3AudioRows& rows, const LFM3AudioWant& want) override {
        if (std::holds_alternative<LFM3AudioRows::Embeddings>(rows.value)) ++audioFeeds;
        if (const auto* ids = std::get_if<LFM3AudioRows::Ids>(&rows.value); ids && ids->ids.size() == 1) ++textFeeds;
        if (std::holds_alternative<LFM3AudioWant::Hidden>(want.value))
            return {-1, std::vector<platform::Half>(2048, platform::Half(0.0f))};
        if (tokens.empty()) return {125014, {}};
        const std::int32_t next = tokens.front();
        if (tokens.size() > 1) tokens.pop_front();
        return {next, {}};
    }
    testsupport::Gate gate;
    std::atomic<bool> entered = false;
};

// A depth decoder answering from a script of frames (then end frames), recording each draw's noise.
class SynthesisDepth final : public LFM3AudioDepthModel {
public:
    std::deque<std::vector<std::int32_t>> frames;
    std::vector<std::uint16_t> drawn;
    int failAt = -1;

    std::vector<std::int32_t> frame(std::span<const platform::Half> hidden, const LFM3AudioDepthFrame& draw,
                                    const std::vector<platform::Half>&) override {
        EXPECT_EQ(hidden.size(), 2048u);
        // Call n, counted from 0, records noise value n, so two runs match only if their noise
        // agrees at a different position for each draw; the remainder keeps the index below 24204.
        drawn.push_back(draw.noise[std::size_t(drawn.size() % 24204)].bits);
        // failAt counts calls from 1 and is tested before the script is touched, so the failing
        // call leaves its frame in place; -1 never matches.
        if (int(drawn.size()) == failAt) throw std::runtime_error("depth failed");
        if (frames.empty()) return std::vector<std::int32_t>(12, 2016);
        std::vector<std::int32_t> next = frames.front();
        frames.pop_front();
        return next;
    }
};

std::vector<float> synthesisToneHead() {
    std::vector<float> values(std::size_t(LFM3AudioCodecHead::fileValues), 0.0f);
    // The weights stay zero, so the head's linear output is the bias alone, whatever the codec
    // hands it: 0 at entry 64 and -30 in the other 640 of the first 641. The window follows the
    // 1282 biases.
    float* bias = values.data() + 1282 * 512;
    for (int k = 0; k < 641; ++k) bias[k] = k == 64 ? 0.0f : -30.0f;
    for (int j = 0; j < 1280; ++j) bias[1282 + j] = float(0.5 - 0.5 * std::cos(2 * 3.14159265358979 * j / 1280));
    return values;
}

struct SynthesisFixture {
    harness::TempFolder folder{"lfm3-synthesis"};
    // Not owned: it points at the model the manager takes over, so it is valid only as long as the
    // manager lives.
    SynthesisLanguageModel* model = nullptr;
    std::shared_ptr<SynthesisDepth> depth = std::make_shared<SynthesisDepth>();
    std::unique_ptr<LFM3AudioManager> manager;

    explicit SynthesisFixture(bool speech = true, bool toneCodec = false, std::int64_t codecFailCall = -1) {
        lfm3::writeModelFolder(folder.path());
        if (toneCodec)
            lfm3::writeSpeechFiles(folder.path(), {.codecHead = programkit::lfm3::latentToneHead(),
                                                   .codecKind = "lfm3-codec",
                                                   .codecParams = {{"failCall", codecFailCall}}});
        else
            lfm3::writeSpeechFiles(folder.path(), {.codecHead = synthesisToneHead()});
        // Speech models are loaded even when speech is false; leaving out the runtime below is
        // what makes the manager refuse to synthesize.
        const LFM3AudioModels models =
            LFM3AudioModels::load(folder.path(), LFM3AudioBackend::coreML, std::nullopt, true);
        auto scripted = std::make_unique<SynthesisLanguageModel>();
        model = scripted.get();
        manager = std::make_unique<LFM3AudioManager>(
            LFM3AudioTokenizer(models.tokenizerURL), std::move(scripted),
            std::make_unique<LFM3AudioCoreMLEncoder>(models.encoder),
            speech ? std::make_unique<LFM3AudioSpeechRuntime>(*models.speech, depth) : nullptr);
    }
    void script(int audioFrames) {
        // Frame f holds 100 + f in each place, so script(3) gives frames of 100, 101 and 102, all
        // below the end code 2016.
        for (int f = 0; f < audioFrames; ++f) depth->frames.push_back(std::vector<std::int32_t>(12, 100 + f));
    }
};

}  // namespace

TEST(LFM3AudioSynthesis, ScriptedFramesBecomeSamplesAlikeForOneSeed) {
    std::vector<float> first;
    std::vector<std::uint16_t> firstDraws;
    for (int run = 0; run < 2; ++run) {
        SynthesisFixture fixture;
        fixture.script(3);
        std::vector<float> heard;
        const LFM3AudioSynthesis result = fixture.manager->synthesize(
            "hi", LFM3AudioVoice::female, "English", 42, 100,
            [&](const std::vector<float>& chunk) { heard.insert(heard.end(), chunk.begin(), chunk.end()); });
        EXPECT_EQ(result.frames, 3);
        EXPECT_TRUE(result.finished);
        EXPECT_EQ(result.samples.size(), 3u * 1920u);
        EXPECT_EQ(heard, result.samples);
        EXPECT_TRUE(result.firstAudioLatency.has_value());
        EXPECT_EQ(result.sampleRate, 24000);
        EXPECT_EQ(fixture.depth->drawn.size(), 4u);  // three frames and the end frame
        if (run == 0) {
            first = result.samples;
            firstDraws = fixture.depth->drawn;
        } else {
            EXPECT_EQ(result.samples, first);
            EXPECT_EQ(fixture.depth->drawn, firstDraws);
        }
    }
    // No seed is passed here, so the two managers have to draw different noise.
    SynthesisFixture a, b;
    a.manager->synthesize("hi", LFM3AudioVoice::male, "English");
    b.manager->synthesize("hi", LFM3AudioVoice::male, "English");
    EXPECT_NE(a.depth->drawn, b.depth->drawn);
}

TEST(LFM3AudioSynthesis, LimitsAndEndFrames) {
    struct Case {
        const char* name;
        int audioFrames;
        std::int64_t maxFrames;
        std::vector<std::int32_t> tokens;
        std::int64_t frames;
        bool finished;
        std::size_t samples;
        std::int64_t textFeeds;
    };
    // The limit is applied once a frame has been drawn, so limit 0 still gives one frame, or none,
    // unfinished, if the first is an end frame. Token 5 repeats until 256 text feeds are used up.
    // In the last case 7 and 125012 are fed back, giving 2 text feeds; the depth script is empty
    // by then and answers with an end frame, and 125014 closes the turn.
    const Case cases[] = {
        {"end frame first", 0, 10, {}, 0, true, 0, 0},
        {"end frame first, no frames allowed", 0, 0, {}, 0, false, 0, 0},
        {"max frames 0", 5, 0, {}, 1, false, 1920, 0},
        {"max frames 2", 5, 2, {}, 2, false, 2 * 1920, 0},
        {"text budget", 1, 10, {5}, 1, false, 1920, 256},
        {"back to audio", 1, 10, {7, 125012, 125014}, 1, true, 1920, 2},
    };
    for (const Case& c : cases) {
        SynthesisFixture fixture;
        fixture.script(c.audioFrames);
        fixture.model->tokens.assign(c.tokens.begin(), c.tokens.end());
        const LFM3AudioSynthesis result =
            fixture.manager->synthesize("hi", LFM3AudioVoice::female, "English", 1, c.maxFrames);
        EXPECT_EQ(result.frames, c.frames) << c.name;
        EXPECT_EQ(result.finished, c.finished) << c.name;
        EXPECT_EQ(result.samples.size(), c.samples) << c.name;
        EXPECT_EQ(fixture.model->textFeeds, c.textFeeds) << c.name;
        EXPECT_EQ(result.firstAudioLatency.has_value(), c.samples > 0) << c.name;
    }
}

TEST(LFM3AudioSynthesis, RefusesBeforeTheLockAndSurvivesAThrowingListener) {
    SynthesisFixture bare(false);
    EXPECT_FALSE(bare.manager->includesSpeech());
    // The gate must be held before the thread starts. transcribe then stops in reset with the
    // manager's lock taken, and the gate opens only after the check, so a synthesize that waited
    // for the lock would hang here.
    bare.model->gate.hold();
    std::thread holder([&] { bare.manager->transcribe(std::vector<float>(16000, 0.0f)); });
    while (!bare.model->entered) std::this_thread::yield();
    EXPECT_EQ(testsupport::caughtMessage([&] { bare.manager->synthesize("hi", LFM3AudioVoice::female, "English"); }),
              "LFM3-Audio speech models are not loaded (load with includeSpeech: true)");
    bare.model->gate.open();
    holder.join();

    SynthesisFixture fixture;
    EXPECT_TRUE(fixture.manager->includesSpeech());
    fixture.manager->startLiveTranscription();
    const std::string live =
        testsupport::caughtMessage([&] { fixture.manager->synthesize("hi", LFM3AudioVoice::female, "English"); });
    EXPECT_NE(live.find("live"), std::string::npos) << live;
    fixture.manager->cancelLiveTranscription();

    // The listener throws on each chunk, yet both frames must reach the result: its error neither
    // ends the synthesis nor drops samples.
    fixture.script(2);
    const LFM3AudioSynthesis result =
        fixture.manager->synthesize("hi", LFM3AudioVoice::female, "English", 3, 100,
                                    [](const std::vector<float>&) { throw std::runtime_error("listener"); });
    EXPECT_EQ(result.samples.size(), 2u * 1920u);
}

TEST(LFM3AudioSynthesis, AGenerationFailureIsThrownAfterTheDecodingThreadEnds) {
    SynthesisFixture fixture;
    fixture.script(3);
    fixture.depth->failAt = 3;
    EXPECT_EQ(
        testsupport::caughtMessage([&] { fixture.manager->synthesize("hi", LFM3AudioVoice::female, "English", 1); }),
        "depth failed");
    // The lock was released and the worker reset: the next synthesis runs from the script's third
    // frame (the failed call never took it) and decodes two frames alone.
    fixture.depth->failAt = -1;
    // One frame is left and the end frame follows it. Exactly 1920 samples also shows that nothing
    // of the failed run's two frames is carried over.
    const LFM3AudioSynthesis next = fixture.manager->synthesize("hi", LFM3AudioVoice::female, "English", 1);
    EXPECT_EQ(next.frames, 1);
    EXPECT_EQ(next.samples.size(), 1920u);
}

TEST(LFM3AudioSynthesis, EachScriptedFrameComesOutAsTheToneOfItsCode) {
    // Enough frames for the codec to pass from the growing mask to the steady one, in calls of any
    // size the decoding thread happens to gather; a mask written wrongly sounds at bin 640 instead.
    std::vector<std::int32_t> codes;
    // 397 and 2016 share no factor, so the 40 codes are all different: 11, 408, 805 and so on,
    // wrapping at 2016.
    for (int f = 0; f < 40; ++f) codes.push_back(std::int32_t((f * 397 + 11) % 2016));
    std::vector<float> first;
    for (int run = 0; run < 2; ++run) {
        SynthesisFixture fixture(true, true);
        for (const std::int32_t code : codes) {
            // 2015 − code never equals code, as 2015 is odd, so reading another codebook gives a
            // different code.
            std::vector<std::int32_t> frame(12, 2015 - code);  // only codebook 0 picks the tone
            frame[0] = code;
            fixture.depth->frames.push_back(frame);
        }
        const LFM3AudioSynthesis result = fixture.manager->synthesize("hi", LFM3AudioVoice::female, "English", 7);
        ASSERT_EQ(result.frames, std::int64_t(codes.size()));
        ASSERT_EQ(result.samples.size(), codes.size() * 1920);
        for (std::size_t f = 0; f < codes.size(); ++f) {
            EXPECT_EQ(lfm3::strongestFrameBin(result.samples, f), lfm3::codeToneBin(codes[f]))
                << "frame " << f << " code " << codes[f];
        }
        if (run == 0) {
            first = result.samples;
        } else {
            // The decoding thread gathers frames into calls of whatever size is pending, and a
            // different split may round differently in the last place.
            float worst = 0;
            for (std::size_t i = 0; i < first.size(); ++i)
                worst = std::max(worst, std::fabs(result.samples[i] - first[i]));
            EXPECT_LT(worst, 1e-6f);
        }
    }
}

TEST(LFM3AudioSynthesis, ACodecFailureIsThrownUnlessGenerationFailedToo) {
    struct Case {
        const char* name;
        std::int64_t failCall;
        int depthFailAt;
        const char* expected;
    };
    // failCall counts codec calls from 0, depthFailAt counts draws from 1. In the last case both
    // fail: draws 1 and 2 use up script(2), draw 3 throws, and the generation error is the one
    // reported.
    const Case cases[] = {
        {"first call", 0, -1, "call 0 fails"},
        // Two frames are decoded in at least two calls, however the thread gathers them.
        {"late call", 1, -1, "call 1 fails"},
        {"generation fails too", 0, 3, "depth failed"},
    };
    for (const Case& c : cases) {
        SynthesisFixture fixture(true, true, c.failCall);
        fixture.script(2);
        fixture.depth->failAt = c.depthFailAt;
        const std::string failure = testsupport::caughtMessage(
            [&] { fixture.manager->synthesize("hi", LFM3AudioVoice::female, "English", 1); });
        EXPECT_NE(failure.find(c.expected), std::string::npos) << c.name << ": " << failure;
    }
}

TEST(LFM3AudioSynthesis, LogsTheMeanTimesPerFrameWithOneDecimal) {
    struct Case {
        int audioFrames;
        const char* pattern;
    };
    // No frame at all still divides by one: a number, never "nan" or "inf".
    const Case cases[] = {{3, R"(TTS 3 frames: LM \d+\.\d ms/frame, depth \d+\.\d ms/frame)"},
                          {0, R"(TTS 0 frames: LM \d+\.\d ms/frame, depth \d+\.\d ms/frame)"}};
    for (const Case& c : cases) {
        const auto sink = platform::MemoryLogSink::install();
        SynthesisFixture fixture;
        fixture.script(c.audioFrames);
        fixture.manager->synthesize("hi", LFM3AudioVoice::female, "English", 2);
        // The sink is taken out before the assertions below, so an ASSERT that returns early
        // cannot leave it installed for later tests; the records stay readable through sink.
        platform::installLogSink(nullptr);
        std::vector<std::string> lines;
        for (const platform::LogRecord& record : sink->records())
            if (record.category == "LFM3AudioSpeech" && record.type == platform::LogType::debug)
                lines.push_back(record.message);
        ASSERT_EQ(lines.size(), 1u) << c.audioFrames;
        // regex_match needs the whole line to fit, so a second decimal or an "inf" fails.
        EXPECT_TRUE(std::regex_match(lines[0], std::regex(c.pattern))) << lines[0];
    }
}
