/*
 * Checks streaming speech detection, where each chunk yields at most one start or end event and a
 * new state that the caller passes to the next call. Some tests send audio through the fixture
 * model, others give probabilities straight to the state machine. The state carries the trigger
 * flag, the pending end and the running sample count, so chunks must be fed in order. Expected
 * positions are in samples at 16 kHz, with times in seconds only on request.
 */
#include "Vocalith/VAD/VadManager.hpp"
#include "tests/Vocalith/VAD/VadFixtures.hpp"
#include "tests/support/Caught.hpp"

#include <gtest/gtest.h>

namespace vocalith {
namespace {

using Kind = VadStreamEvent::Kind;
using vadtest::sileroManager;

// Keeps the state after each chunk beside its event, so a test can look at a pending end that has
// not yet produced an event.
struct Step {
    std::optional<VadStreamEvent> event;
    VadStreamState state;
};

// Streams one chunk per amplitude through the model.
std::vector<Step> stream(VadManager& manager, const std::vector<std::pair<float, int64_t>>& chunks,
                         const VadSegmentationConfig& config, bool returnSeconds, int resolution) {
    std::vector<Step> steps;
    VadStreamState state = VadManager::makeStreamState();
    for (const auto& [amplitude, length] : chunks) {
        // A constant chunk makes the fixture model answer with its amplitude, so amplitudes act as
        // probabilities here, even for chunks shorter or longer than 4,096 samples.
        const auto result = manager.processStreamingChunk(std::vector<float>(static_cast<size_t>(length), amplitude),
                                                          state, config, returnSeconds, resolution);
        EXPECT_FLOAT_EQ(result.probability, amplitude);
        // Without this hand-over every chunk would start from the initial state, and no silence
        // could build up.
        state = result.state;
        steps.push_back({result.event, state});
    }
    return steps;
}

std::vector<std::pair<float, int64_t>> fullChunks(std::initializer_list<std::pair<float, int>> runs) {
    std::vector<std::pair<float, int64_t>> out;
    for (const auto& [amplitude, n] : runs) out.insert(out.end(), static_cast<size_t>(n), {amplitude, 4096});
    return out;
}

TEST(VadStreamingTest, SpeechThenSilenceEndsAfterTheMinimumSilence) {
    const harness::TempFolder folder("vad-stream");
    const auto manager = sileroManager(folder);
    struct Case {
        int resolution;
        double endTime;
    };
    // The first silent chunk, index 6, sets the pending end to the count after it, 7 × 4,096 =
    // 28,672. After chunk 8 only 8,192 samples have passed since then; after chunk 9 it is 12,288,
    // over the 12,000 required. The end is 28,672 + 1,600 of padding - 4,096 = 26,176, or 1.636 s,
    // which each resolution rounds differently.
    for (const auto& c : std::vector<Case>{{2, 1.64}, {1, 1.6}, {3, 1.636}, {0, 2.0}}) {
        const auto steps = stream(*manager, fullChunks({{0.9f, 6}, {0.1f, 5}}), {}, true, c.resolution);
        EXPECT_EQ(steps[0].event, (VadStreamEvent{Kind::speechStart, 0, 0.0}));
        for (int i = 1; i < 9; ++i) EXPECT_FALSE(steps[static_cast<size_t>(i)].event) << i;
        EXPECT_EQ(steps[6].state.tempEndSample, 28672);
        EXPECT_EQ(steps[8].state.tempEndSample, 28672);
        EXPECT_TRUE(steps[8].state.triggered);
        EXPECT_EQ(steps[9].event, (VadStreamEvent{Kind::speechEnd, 26176, c.endTime})) << c.resolution;
        EXPECT_FALSE(steps[9].state.triggered);
        EXPECT_FALSE(steps[9].state.tempEndSample);
        EXPECT_FALSE(steps[10].event);
        EXPECT_EQ(steps[10].state.processedSamples, 11 * 4096);
        // The model state runs on: the stand-in's next hidden state is its input plus one, and each
        // input is held to the network's range of -1 to +1 first.
        EXPECT_EQ(steps[10].state.modelState.hiddenState, std::vector<float>(128, 2.0f));
    }
}

// Passing probabilities directly keeps the model out of it, so its state must come back unchanged
// in every final state.
TEST(VadStreamingTest, StateMachineTransitions) {
    const VadManager manager(true, VadConfig{});
    const VadState model = VadState::initial();
    struct Case {
        std::string name;
        std::vector<std::pair<float, int64_t>> chunks;
        VadSegmentationConfig config;
        bool returnSeconds;
        std::vector<std::optional<VadStreamEvent>> events;
        VadStreamState last;
    };
    VadSegmentationConfig noSilence;
    // With no silence required, the chunk that sets the pending end also meets it: 12,288 - 12,288
    // = 0. The end is 12,288 + 1,600 - 4,096 = 9,792, or 0.612 s, given as 0.6 at one decimal.
    noSilence.minSilenceDuration = 0;
    // A probability of 0.8 lies between the offset and the onset, so the pending end at 8,192
    // survives it and the silent chunk ending at 20,480 closes speech at 5,696. A 0.9 clears the
    // pending end instead; silence then counts anew from 16,384, and the 4,096 samples that follow
    // are too few.
    const std::vector<Case> cases = {
        {"start is back-dated by the padding",
         {{0.1f, 4096}, {0.1f, 4096}, {0.9f, 4096}},
         {},
         false,
         {std::nullopt, std::nullopt, VadStreamEvent{Kind::speechStart, 8192 - 1600, std::nullopt}},
         {model, true, std::nullopt, 12288}},
        {"chunks count their own length",
         {{0.9f, 1000}, {0.1f, 5000}},
         {},
         false,
         {VadStreamEvent{Kind::speechStart, 0, std::nullopt}, std::nullopt},
         {model, true, 6000, 6000}},
        {"minimum silence 0 ends at once",
         {{0.9f, 4096}, {0.9f, 4096}, {0.1f, 4096}},
         noSilence,
         true,
         {VadStreamEvent{Kind::speechStart, 0, 0.0}, std::nullopt, VadStreamEvent{Kind::speechEnd, 9792, 0.6}},
         {model, false, std::nullopt, 12288}},
        {"between the thresholds keeps a pending end",
         {{0.9f, 4096}, {0.1f, 4096}, {0.8f, 4096}, {0.8f, 4096}, {0.1f, 4096}},
         {},
         false,
         {VadStreamEvent{Kind::speechStart, 0, std::nullopt}, std::nullopt, std::nullopt, std::nullopt,
          VadStreamEvent{Kind::speechEnd, 8192 + 1600 - 4096, std::nullopt}},
         {model, false, std::nullopt, 20480}},
        {"the onset clears a pending end",
         {{0.9f, 4096}, {0.1f, 4096}, {0.9f, 4096}, {0.1f, 4096}, {0.1f, 4096}},
         {},
         false,
         {VadStreamEvent{Kind::speechStart, 0, std::nullopt}, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
         {model, true, 16384, 20480}},
        {"0.7 is below the offset 0.70000005",
         {{0.9f, 4096}, {0.7f, 4096}},
         {},
         false,
         {VadStreamEvent{Kind::speechStart, 0, std::nullopt}, std::nullopt},
         {model, true, 8192, 8192}},
    };
    for (const auto& c : cases) {
        VadStreamState state = VadManager::makeStreamState();
        // Checked before the loop, which indexes both lists by the same chunk number.
        ASSERT_EQ(c.chunks.size(), c.events.size()) << c.name;
        for (size_t i = 0; i < c.chunks.size(); ++i) {
            const auto result = manager.streamingStateMachine(c.chunks[i].first, c.chunks[i].second, model, state,
                                                              c.config, c.returnSeconds, 1);
            EXPECT_EQ(result.event, c.events[i]) << c.name << " chunk " << i;
            state = result.state;
        }
        // Comparing the whole state also catches a pending end or sample count that no event would
        // reveal.
        EXPECT_EQ(state, c.last) << c.name;
    }
}

TEST(VadStreamingTest, EventTimesRoundHalfAwayFromZeroAtAnyResolution) {
    const VadManager manager(true, VadConfig{});
    VadStreamState state;
    // Speech starts at the samples counted before the chunk less the padding: 8,192 - 1,600 =
    // 6,592. The state is not updated in the loop, so every resolution sees the same start.
    state.processedSamples = 8192;
    struct Case {
        int resolution;
        double time;
    };
    // The start falls at 6,592 samples, 0.412 s; a scale that overflows leaves the time unrounded.
    for (const auto& c : std::vector<Case>{
             {3, 0.412}, {2, 0.41}, {1, 0.4}, {0, 0.0}, {-1, 0.0}, {400, 0.412}, {-400, 0.412}, {INT32_MIN, 0.412}}) {
        const auto result =
            manager.streamingStateMachine(0.9f, 4096, VadState::initial(), state, {}, true, c.resolution);
        ASSERT_TRUE(result.event);
        EXPECT_EQ(result.event->sampleIndex, 6592);
        EXPECT_EQ(result.event->time, c.time) << c.resolution;
    }
    state.processedSamples = 4000 + 1600;  // a start at 0.25 s exactly, 0.3 at resolution 1
    // 0.25 × 10 is exactly 2.5, a true tie. Rounding away from zero gives 3 and so 0.3, where
    // rounding to even would give 0.2.
    EXPECT_EQ(manager.streamingStateMachine(0.9f, 4096, VadState::initial(), state, {}, true, 1).event->time, 0.3);
}

TEST(VadStreamingTest, ProcessedSamplesFollowTheChunksNotTheModelInput) {
    const harness::TempFolder folder("vad-stream");
    const auto manager = sileroManager(folder);
    // Chunks of 1,000, 5,000 and 3 samples all differ from the 4,096 of a full chunk. Counting
    // model inputs instead of samples received would shift every later event.
    const auto steps = stream(*manager, {{0.9f, 1000}, {0.9f, 5000}, {0.1f, 3}}, {}, false, 1);
    EXPECT_EQ(steps[0].state.processedSamples, 1000);
    EXPECT_EQ(steps[1].state.processedSamples, 6000);
    EXPECT_EQ(steps[2].state.processedSamples, 6003);
    EXPECT_EQ(steps[2].state.tempEndSample, 6003);
    // The 1,000-sample chunk reached the model padded with its last sample.
    EXPECT_EQ(steps[0].state.modelState.context, std::vector<float>(64, 0.9f));
}

TEST(VadStreamingTest, AFailingChunkLeavesTheCallersStateUsable) {
    const harness::TempFolder folder("vad-stream");
    auto description = testsupport::sileroEnergyBundle();
    // Only the second prediction fails, so the same chunk can be sent again with the same state.
    description["failures"] = {{"prediction", 2}};
    const auto manager = sileroManager(folder, description);
    const auto first =
        manager->processStreamingChunk(std::vector<float>(4096, 0.9f), VadManager::makeStreamState(), {}, false, 1);
    EXPECT_TRUE(testsupport::caught<VadError>(
        [&] { manager->processStreamingChunk(std::vector<float>(4096, 0.1f), first.state, {}, false, 1); }));
    // The retry continues from the state after the first chunk. Both positions are 8,192, not
    // 12,288, so the failed attempt was not counted.
    const auto third = manager->processStreamingChunk(std::vector<float>(4096, 0.1f), first.state, {}, false, 1);
    EXPECT_EQ(third.state.tempEndSample, 8192);
    EXPECT_EQ(third.state.processedSamples, 8192);
}

}  // namespace
}  // namespace vocalith
