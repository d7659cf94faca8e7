/*
 * Checks the wrapper around a voice detector from the outside: it has to bring 10 ms of input to
 * the detector's frame size, reset the detector periodically and stop on frames that are too
 * short. Scripted or recording detectors are moved into the wrapper, and the tests then look at
 * what reached them.
 */
#include "tests/tevrin/agc2/ScriptedVad.hpp"
#include "tevrin/agc2/VadWrapper.hpp"

#include <gtest/gtest.h>
#include <memory>
#include <vector>

namespace {

using tevrin::VoiceActivityDetectorWrapper;
using tevrin::testing::ScriptedVad;

TEST(Agc2VadWrapper, EveryRateBecomesOneDetectorFrame) {
    for (const int rate : {8000, 16000, 32000, 44100, 48000}) {
        auto log = std::make_shared<ScriptedVad::Log>();
        auto wrapper =
            VoiceActivityDetectorWrapper::withVad(1500, std::make_unique<ScriptedVad>(std::vector{0.25f}, log), rate);
        // rate / 100 samples make 10 ms, so 44100 Hz gives 441 plus 7 extra; the detector must
        // still see 240, which is 10 ms at its own 24000 Hz.
        std::vector<float> frame(static_cast<std::size_t>(rate / 100) + 7, 100.0f);  // extra samples ignored
        for (int i = 0; i < 3; ++i) EXPECT_EQ(wrapper.analyze(frame), 0.25f);
        EXPECT_EQ(log->frameSizes, (std::vector<std::size_t>{240, 240, 240})) << rate;
    }
}

TEST(Agc2VadWrapper, ResetsBeforeEveryPeriodsLastFrame) {
    struct Case {
        int periodMs;
        int frames;
        std::vector<int> resetBeforeCall;  // 1-based analyze calls preceded by a reset
    };
    // At 10 ms a frame, 1500 ms is 150 frames, so the reset comes before calls 150 and 300, not
    // after them. A period of 0 acts like a period of one frame.
    for (const Case& c :
         {Case{1500, 301, {150, 300}}, Case{100, 25, {10, 20}}, Case{10, 3, {1, 2, 3}}, Case{0, 2, {1, 2}}}) {
        auto log = std::make_shared<ScriptedVad::Log>();
        auto wrapper = VoiceActivityDetectorWrapper::withVad(
            c.periodMs, std::make_unique<ScriptedVad>(std::vector{1.0f}, log), 16000);
        ASSERT_EQ(log->events, std::vector<std::string>{"reset"});  // once when built
        const std::vector<float> frame(160, 0.0f);
        for (int i = 0; i < c.frames; ++i) wrapper.analyze(frame);
        std::vector<int> resets;
        int call = 0;
        // Starts at 1 to skip the reset logged at construction.
        for (std::size_t e = 1; e < log->events.size(); ++e) {
            if (log->events[e] == "analyze") {
                ++call;
            } else {
                // A reset seen after n analyses precedes call n + 1.
                resets.push_back(call + 1);
            }
        }
        EXPECT_EQ(resets, c.resetBeforeCall) << c.periodMs;
        EXPECT_EQ(call, c.frames);
    }
}

TEST(Agc2VadWrapper, ResamplesTheFirstChannelToTheDetectorRate) {
    struct Recorder : tevrin::MonoVad {
        std::vector<float>* out;
        explicit Recorder(std::vector<float>* o) : out(o) {}
        int sampleRateHz() const override { return 24000; }
        void reset() override {}
        float analyze(std::span<const float> frame) override {
            out->insert(out->end(), frame.begin(), frame.end());
            return 0.0f;
        }
    };
    // Declared before the wrapper, so the pointer held by Recorder stays valid for as long as the
    // detector lives.
    std::vector<float> out;
    auto wrapper = VoiceActivityDetectorWrapper::withVad(1500, std::make_unique<Recorder>(&out), 48000);
    for (int i = 0; i < 20; ++i) wrapper.analyze(std::vector<float>(480, 1000.0f));
    // DC passes the resampler at its level once the filter history is filled.
    for (std::size_t j = out.size() - 240; j < out.size(); ++j) ASSERT_NEAR(out[j], 1000.0f, 5.0f);
}

TEST(Agc2VadWrapperDeathTest, ShortFrameStops) {
    auto log = std::make_shared<ScriptedVad::Log>();
    auto wrapper =
        VoiceActivityDetectorWrapper::withVad(1500, std::make_unique<ScriptedVad>(std::vector{1.0f}, log), 16000);
    // 10 ms at 16000 Hz takes 160 samples, so 159 is the longest frame that must be refused.
    EXPECT_DEATH(wrapper.analyze(std::vector<float>(159, 0.0f)), "frame too short");
}

}  // namespace
