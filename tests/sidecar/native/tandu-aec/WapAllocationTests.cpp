// Steady frames allocate nothing: render and capture calls through wap_ after a warm-up, in the
// sidecar configuration and with every stage on at 48 kHz.
#include "tests/tevrin/support/AllocationCounter.hpp"
#include "tools/harness/WapScenario.hpp"

#include <gtest/gtest.h>

namespace tevrin::testing {
namespace {

// With allocateEachFrame, every counted region also allocates once on purpose: the positive control.
std::size_t allocationsInSteadyFrames(const WapConfig& config, double rate, bool allocateEachFrame = false) {
    // The first 16 s hold every phase the frames below go through.
    PhasedScenario s = makePhasedScenario(rate, true, RenderContent::Mono, 16.0);
    const int r = static_cast<int>(rate);
    const std::size_t frame = static_cast<std::size_t>(r / 100);
    const WapStreamConfig format{r, 1};
    WapAudioProcessing* apm = wap_create_with_config(&config);
    wap_initialize(apm, format, format, format, format);
    wap_set_stream_analog_level(apm, 200);
    std::vector<float> far(frame), mic(frame), out(frame), scratch(frame);
    const float* farIn[1] = {far.data()};
    const float* micIn[1] = {mic.data()};
    float* outOut[1] = {out.data()};
    float* scratchOut[1] = {scratch.data()};
    std::size_t allocations = 0;
    // 2 s of warm-up, then 14 s across far-end, near-end and double-talk audio.
    for (std::size_t k = 0; k < 1600; ++k) {
        for (std::size_t i = 0; i < frame; ++i) {
            far[i] = s.far_end[k * frame + i] / 32768.0f;
            mic[i] = s.capture[k * frame + i] / 32768.0f;
        }
        const std::size_t before = AllocationCounter::count;
        {
            AllocationCounter::Scope scope;
            wap_process_reverse_stream_f32(apm, farIn, format, format, scratchOut);
            wap_process_stream_f32(apm, micIn, format, format, outOut);
            if (allocateEachFrame) {
                // Escapes through a volatile pointer, so the allocation cannot be elided.
                int* volatile deliberate = new int(static_cast<int>(k));
                delete deliberate;
            }
        }
        if (k >= 200) allocations += AllocationCounter::count - before;
    }
    wap_destroy(apm);
    return allocations;
}

TEST(WapAllocations, NoneInSteadyFrames) {
    EXPECT_EQ(allocationsInSteadyFrames(sidecarConfig(), 16000.0), 0u);
    EXPECT_EQ(allocationsInSteadyFrames(everyStageConfig(), 48000.0), 0u);
}

TEST(WapAllocations, OneDeliberateAllocationPerSteadyFrameIsSeen) {
    EXPECT_EQ(allocationsInSteadyFrames(sidecarConfig(), 16000.0, true), 1400u);
    // Outside a scope nothing is counted.
    const std::size_t before = AllocationCounter::count;
    int* volatile outside = new int(1);
    delete outside;
    EXPECT_EQ(AllocationCounter::count, before);
}

}  // namespace
}  // namespace tevrin::testing
