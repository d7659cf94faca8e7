/*
 * Checks how the block processor finds the echo delay and what it hands to its echo remover, with
 * a recorder in the remover's place. A test feeds 64-sample blocks, render first and then the
 * capture of the same step, and the processor calls the recorder with the path change, the delay
 * estimate, the saturation flag and the aligned render buffer. The recorder appends each call to a
 * list it shares with the harness, because the processor owns the recorder itself. Where the
 * render buffer matters, a hook looks at it during the call.
 */
#include "tevrin/aec3/BlockProcessor.hpp"

#include <cmath>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <random>
#include <vector>

namespace tevrin {
namespace {

// Stands in for the echo remover: records what the block processor hands over.
class RecordingEchoRemover : public EchoRemover {
public:
    // Holds copies of the arguments, so a test can read them after the processor has moved on. The
    // render buffer is not kept; only a hook can see it.
    struct Call {
        EchoPathChange change;
        std::optional<DelayEstimate> delay;
        bool saturation = false;
    };
    using Hook = std::function<void(const Call&, const RenderBuffer&, const Block&)>;

    RecordingEchoRemover(std::shared_ptr<std::vector<Call>> calls, Hook hook = {})
        : calls_(std::move(calls)), hook_(std::move(hook)) {}

    // Leaves the capture block as it came. The call is stored before the hook runs, and the hook
    // gets a reference into the vector, which a later push_back may invalidate; a hook must copy
    // what it wants to keep.
    void processCapture(const EchoPathChange& echoPathChange, bool captureSignalSaturation,
                        const std::optional<DelayEstimate>& externalDelay, const RenderBuffer& renderBuffer,
                        Block* /*linearOutput*/, Block& capture) override {
        calls_->push_back({echoPathChange, externalDelay, captureSignalSaturation});
        if (hook_) hook_(calls_->back(), renderBuffer, capture);
    }
    // Fixed figures that the metrics test looks for in the processor's own metrics.
    Metrics getMetrics() const override { return {1.25, 7.5}; }

private:
    std::shared_ptr<std::vector<Call>> calls_;
    Hook hook_;
};

struct Harness {
    explicit Harness(RecordingEchoRemover::Hook hook = {}, EchoCanceller3Config config = {},
                     std::size_t sampleRateHz = 16000)
        : calls(std::make_shared<std::vector<RecordingEchoRemover::Call>>()),
          processor(SimdBackend::Neon, config, sampleRateHz, 1, 1,
                    std::make_unique<RecordingEchoRemover>(calls, std::move(hook))) {}

    // Declared before `processor`: members are built in this order, and the recorder made for the
    // processor copies this pointer.
    std::shared_ptr<std::vector<RecordingEchoRemover::Call>> calls;
    BlockProcessor processor;
};

// Unchecked: `signal` needs at least (index + 1) × 64 samples.
Block blockFrom(const std::vector<float>& signal, std::size_t index) {
    Block block(1, 1);
    for (std::size_t n = 0; n < 64; ++n) block.view(0, 0)[n] = signal[index * 64 + n];
    return block;
}

// A fixed seed repeats the signal from run to run, though the standard leaves the algorithm of
// normal_distribution open, so another standard library may give other samples.
std::vector<float> whiteNoise(std::size_t length, std::uint32_t seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> dist(0.f, 3000.f);
    std::vector<float> x(length);
    for (float& v : x) v = dist(rng);
    return x;
}

// Voiced syllables: a gliding pitch with harmonics falling off at 6 dB per octave under a
// syllable-rate envelope, short pauses between words and a little breath noise.
std::vector<float> speechLike(std::size_t length, std::uint32_t seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> breath(0.f, 30.f);
    std::vector<float> x(length);
    double phase = 0.0;
    for (std::size_t n = 0; n < length; ++n) {
        const double t = static_cast<double>(n) / 16000.0;
        // Stays between 85 and 195 Hz, so the twentieth harmonic reaches 3900 Hz at most, below
        // half the sample rate.
        const double pitch = 140.0 + 40.0 * std::sin(2.0 * M_PI * 0.7 * t) + 15.0 * std::sin(2.0 * M_PI * 3.1 * t);
        // Adds up the phase sample by sample, so the tone stays continuous while the pitch glides.
        // Taking sin(2π · pitch · t) with a changing pitch would distort the frequency more and
        // more as t grows.
        phase += 2.0 * M_PI * pitch / 16000.0;
        double voiced = 0.0;
        for (int h = 1; h <= 20 && h * pitch < 7500.0; ++h) voiced += std::sin(h * phase) / h;
        // Cutting off the negative half of a 4 Hz sine leaves 125 ms of sound and then 125 ms of
        // gap.
        const double syllable = std::max(0.0, std::sin(2.0 * M_PI * 4.0 * t));
        // One second of syllables, then 0.3 s of pause. The breath noise is added outside both
        // envelopes, so the pauses are not digital silence.
        const double word = std::fmod(t, 1.3) < 1.0 ? 1.0 : 0.0;
        x[n] = static_cast<float>(6000.0 * syllable * word * voiced) + breath(rng);
    }
    return x;
}

// Without a render block the processor has nothing to align, so the remover must not be called and
// the samples must come back bit for bit. One render block is enough to start the calls, and both
// flags then have to arrive with the first of them.
TEST(Aec3BlockProcessor, CaptureBeforeTheFirstRenderComesBackUntouched) {
    Harness h;
    std::vector<float> capture = whiteNoise(64 * 10, 9);
    for (std::size_t i = 0; i < 10; ++i) {
        Block block = blockFrom(capture, i);
        h.processor.processCapture(false, false, nullptr, block);
        for (std::size_t n = 0; n < 64; ++n) ASSERT_EQ(block.view(0, 0)[n], capture[i * 64 + n]);
    }
    EXPECT_TRUE(h.calls->empty());

    h.processor.bufferRender(Block(1, 1));
    Block block = blockFrom(capture, 0);
    h.processor.processCapture(true, true, nullptr, block);
    ASSERT_EQ(h.calls->size(), 1u);
    EXPECT_TRUE(h.calls->back().change.gain_change);
    EXPECT_TRUE(h.calls->back().saturation);
    EXPECT_EQ(h.calls->back().change.delay_change, DelayChange::None);
}

// The first render and capture pair gets the processor going, so that the overrun meets a running
// buffer.
TEST(Aec3BlockProcessor, RenderOverrunFlushesTheBuffersAndReportsIt) {
    Harness h;
    h.processor.bufferRender(Block(1, 1));
    Block capture(1, 1);
    h.processor.processCapture(false, false, nullptr, capture);
    // The decimated buffer holds 153 sub-blocks: the 153rd render block in a row overruns it.
    for (int i = 0; i < 153; ++i) h.processor.bufferRender(Block(1, 1));
    h.processor.processCapture(false, false, nullptr, capture);
    // Two calls, one for each capture so far: render blocks alone do not call the remover, and the
    // flush is reported with the next capture.
    ASSERT_EQ(h.calls->size(), 2u);
    EXPECT_EQ(h.calls->back().change.delay_change, DelayChange::BufferFlush);
    // The event is reported once; the following capture is back to no change.
    h.processor.processCapture(false, false, nullptr, capture);
    EXPECT_EQ(h.calls->back().change.delay_change, DelayChange::None);
}

TEST(Aec3BlockProcessor, MetricsCombineTheEchoRemoverAndTheBufferDelay) {
    Harness h;
    h.processor.bufferRender(Block(1, 1));
    Block capture(1, 1);
    h.processor.processCapture(false, false, nullptr, capture);
    const BlockProcessor::Metrics metrics = h.processor.getMetrics();
    EXPECT_EQ(metrics.echo_return_loss, 1.25);
    EXPECT_EQ(metrics.echo_return_loss_enhancement, 7.5);
    // The default delay of 5 blocks, of which the first capture block has consumed one.
    EXPECT_EQ(metrics.delay_ms, 4 * 4);
}

struct EchoCase {
    const char* name;
    std::vector<float> render;
    std::size_t echoDelaySamples;
};

// Capture = render delayed by the echo path. The delay is found within about 2 s, first coarse,
// then refined, within one block of the truth; the aligned render buffer then holds every echo
// source sample a little behind its read position, where the linear filter can reach it.
TEST(Aec3BlockProcessor, FindsAKnownEchoDelay) {
    constexpr std::size_t kBlocks = 1250;  // 5 s
    // None of the delays is a whole number of blocks: 660 is 10 blocks and 20 samples, 1000 is 15
    // and 40, 3000 is 46 and 56. An echo block therefore draws on two render blocks.
    const std::vector<EchoCase> cases = {
        {"white noise", whiteNoise(kBlocks * 64, 11), 660},
        {"speech-like", speechLike(kBlocks * 64, 12), 1000},
        {"white noise, long delay", whiteNoise(kBlocks * 64, 13), 3000},
    };
    for (const EchoCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<float> capture(c.render.size(), 0.f);
        for (std::size_t n = c.echoDelaySamples; n < capture.size(); ++n) {
            capture[n] = 0.5f * c.render[n - c.echoDelaySamples];
        }

        // Lives outside the loop because the hook reads it by reference to know which capture
        // block it is in.
        std::size_t blockIndex = 0;
        std::optional<std::size_t> firstCoarse;
        std::optional<std::size_t> firstRefined;
        std::size_t alignedChecks = 0;
        const auto hook = [&](const RecordingEchoRemover::Call& call, const RenderBuffer& render, const Block& block) {
            if (call.delay && !firstCoarse) {
                firstCoarse = blockIndex;
                EXPECT_EQ(call.delay->quality, DelayEstimate::Quality::Coarse);
            }
            if (call.delay && call.delay->quality == DelayEstimate::Quality::Refined && !firstRefined) {
                firstRefined = blockIndex;
            }
            // The alignment is checked from block 750, 3 s in, when the refined delay must have
            // been found. By then `source` is positive for the longest delay too, so the division
            // and remainder below do not meet negative values.
            if (blockIndex < 750 || !call.delay) return;
            const long long delay = static_cast<long long>(call.delay->delay);
            for (std::size_t n = 0; n < 64; ++n) {
                const long long source =
                    static_cast<long long>(blockIndex * 64 + n) - static_cast<long long>(c.echoDelaySamples);
                // Places the echo source relative to the aligned read position, negative meaning
                // older. For 660 samples, block 750 and n = 0, the source is sample 47340 in
                // render block 739; with an estimate of 9 blocks the offset is 739 - 750 + 9 = -2.
                const long long offset = source / 64 - static_cast<long long>(blockIndex) + delay;
                ASSERT_LE(offset, 0) << "echo source ahead of the aligned render block";
                ASSERT_GE(offset, -12) << "echo source beyond the filter";
                const float expected =
                    0.5f * render.getBlock(static_cast<int>(offset)).view(0, 0)[static_cast<std::size_t>(source % 64)];
                // Exact equality works because both sides are the same render sample times the
                // same 0.5.
                ASSERT_EQ(expected, block.view(0, 0)[n]);
            }
            ++alignedChecks;
        };

        Harness h(hook);
        for (blockIndex = 0; blockIndex < kBlocks; ++blockIndex) {
            // Render goes in before the capture of the same block; the other order would shift the
            // delay by one block.
            h.processor.bufferRender(blockFrom(c.render, blockIndex));
            Block block = blockFrom(capture, blockIndex);
            h.processor.processCapture(false, false, nullptr, block);
        }

        ASSERT_TRUE(firstCoarse.has_value());
        ASSERT_TRUE(firstRefined.has_value());
        EXPECT_LE(*firstCoarse, 500u);
        EXPECT_LE(*firstRefined, 750u);
        EXPECT_LT(*firstCoarse, *firstRefined);
        // A failed ASSERT in the hook leaves only the hook, before the counter goes up. The count
        // of 500 thus also shows that each block from 750 on had a delay and passed.
        EXPECT_EQ(alignedChecks, kBlocks - 750);
        const auto& last = h.calls->back().delay;
        ASSERT_TRUE(last.has_value());
        const std::size_t trueBlocks = c.echoDelaySamples / 64;
        // Allows one block either way: for 660 samples the true value is 10, so 9 to 11 pass. The
        // 1 is added to the estimate, since subtracting it from an unsigned count could wrap.
        EXPECT_LE(last->delay + 1, trueBlocks + 2) << "estimated " << last->delay << " blocks";
        EXPECT_GE(last->delay + 1, trueBlocks) << "estimated " << last->delay << " blocks";
        std::printf("%s: coarse at block %zu, refined at block %zu, delay %zu blocks (true %zu)\n", c.name,
                    *firstCoarse, *firstRefined, last->delay, trueBlocks);
    }
}

// A room instead of a pure delay: a direct path, then 100 ms of decaying reflections that hold as
// much energy as the direct path, with a second talker in the room for two seconds of double talk
// and a little background noise. The delay to the direct path is found within 2 s and then kept
// within one block of the truth, through the double talk.
TEST(Aec3BlockProcessor, FindsTheDirectPathThroughARoomWithNearEndTalk) {
    constexpr std::size_t kBlocks = 1250;  // 5 s
    constexpr std::size_t kDirect = 1000;
    std::mt19937 rng(41);
    std::normal_distribution<double> gauss(0.0, 1.0);
    // Taps 0 to 999 stay zero, tap 1000 is the direct path and the 1600 after it are the
    // reflections.
    std::vector<double> room(kDirect + 1601, 0.0);
    room[kDirect] = 0.4;
    // The amplitude falls by a factor e every 320 samples, 20 ms. The expected energy is about
    // 0.0009 × 160 = 0.144, against 0.4² = 0.16 for the direct path.
    for (std::size_t j = 1; j <= 1600; ++j)
        room[kDirect + j] = 0.03 * std::exp(-static_cast<double>(j) / 320.0) * gauss(rng);

    for (const auto& [name, render] : {std::pair{"speech-like", speechLike(kBlocks * 64, 42)},
                                       std::pair{"white noise", whiteNoise(kBlocks * 64, 43)}}) {
        SCOPED_TRACE(name);
        const std::vector<float> nearEnd = speechLike(kBlocks * 64, 44);
        std::vector<float> capture(render.size());
        for (std::size_t n = 0; n < capture.size(); ++n) {
            // Draws from the generator that made the room, so the second case gets different
            // noise, and reordering the draws changes the signals.
            double v = 20.0 * gauss(rng);
            // Starts at the direct tap because the earlier ones are zero, and stops at j = n so
            // that the render index does not go below zero.
            for (std::size_t j = kDirect; j < room.size() && j <= n; ++j) v += room[j] * render[n - j];
            // Seconds 1 to 3, blocks 250 to 749, so the checks from block 500 on cover the second
            // half of the double talk.
            if (n >= 16000 && n < 48000) v += 0.5 * nearEnd[n];
            capture[n] = static_cast<float>(v);
        }

        std::size_t blockIndex = 0;
        std::vector<std::optional<std::size_t>> delays;
        Harness h([&](const RecordingEchoRemover::Call& call, const RenderBuffer&, const Block&) {
            delays.push_back(call.delay ? std::optional(call.delay->delay) : std::nullopt);
        });
        for (blockIndex = 0; blockIndex < kBlocks; ++blockIndex) {
            h.processor.bufferRender(blockFrom(render, blockIndex));
            Block block = blockFrom(capture, blockIndex);
            h.processor.processCapture(false, false, nullptr, block);
        }
        // One entry for each block, which is what makes index i below the block number.
        ASSERT_EQ(delays.size(), kBlocks);
        const std::size_t trueBlocks = kDirect / 64;
        for (std::size_t i = 500; i < kBlocks; ++i) {
            ASSERT_TRUE(delays[i].has_value()) << "block " << i;
            // The direct path lies at 1000 / 64 = 15 whole blocks, so 14 to 16 pass.
            EXPECT_LE(*delays[i], trueBlocks + 1) << "block " << i;
            EXPECT_GE(*delays[i] + 1, trueBlocks) << "block " << i;
        }
    }
}

}  // namespace
}  // namespace tevrin
