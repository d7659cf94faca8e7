/*
 * Writes sample blocks into AudioStream and checks which samples come back in each chunk and at
 * what start time. Chunks leave in two ways: the test pulls them with readChunkIfAvailable or
 * withChunkIfAvailable, or write pushes them to a receiver set by bind or bindAsync. Input mostly
 * comes from ramp, where a sample's value gives its position, so a chunk's first and last values
 * show which stretch of the stream it covers.
 */
#include "Vocalith/Shared/Audio/AudioStream.hpp"

#include <atomic>
#include <cmath>
#include <gtest/gtest.h>
#include <numeric>
#include <stdexcept>

namespace {

using vocalith::AudioStream;
using vocalith::AudioStreamError;
using Chunking = vocalith::AudioStreamChunkingStrategy;
using Startup = vocalith::AudioStreamStartupStrategy;

// Whole numbers this small are exact in a float, so the tests can compare samples with == instead
// of a tolerance.
std::vector<float> ramp(std::size_t n, float first = 0) {
    std::vector<float> x(n);
    std::iota(x.begin(), x.end(), first);
    return x;
}

struct Received {
    std::vector<float> chunk;
    double start;
};

TEST(AudioStreamInit, SizesAndErrorsInOrder) {
    AudioStream stream(1.0, 0.25, 0.0, Chunking::useFixedSkip, Startup::waitForFullChunk, 16000);
    // 1.0 s at 16000 Hz is 16000 samples and the 0.25 s skip is 4000; the overlap is the rest,
    // 12000 samples or 0.75 s.
    EXPECT_EQ(stream.chunkSize(), 16000);
    EXPECT_EQ(stream.skipSize(), 4000);
    EXPECT_EQ(stream.overlapSize(), 12000);
    EXPECT_DOUBLE_EQ(stream.chunkOverlap(), 0.75);
    EXPECT_EQ(AudioStream(1.0).skipSize(), 16000);  // no spacing: no overlap

    struct Case {
        double duration;
        std::optional<double> skip;
        double rate;
        std::optional<double> capacity;
        AudioStreamError::Case expected;
    };
    // In the first row 0.4 of a sample rounds to zero samples, so the chunk would be empty. A skip
    // may be neither zero nor longer than the chunk. The NaN rate is reported as a duration error,
    // and NaN must be refused although it compares false with every limit.
    const Case cases[] = {
        {0.4 / 16000, std::nullopt, 16000, std::nullopt, AudioStreamError::Case::invalidChunkDuration},
        {1.0, 2.0, 16000, std::nullopt, AudioStreamError::Case::invalidChunkSkip},
        {1.0, 0.0, 16000, std::nullopt, AudioStreamError::Case::invalidChunkSkip},
        {1.0, 0.25, 16000, 0.9, AudioStreamError::Case::bufferTooSmall},
        {0.0, 2.0, 16000, 0.1, AudioStreamError::Case::invalidChunkDuration},  // tested in that order
        {1.0, 0.25, std::nan(""), std::nullopt, AudioStreamError::Case::invalidChunkDuration},
        {1.0, std::nan(""), 16000, std::nullopt, AudioStreamError::Case::invalidChunkSkip},
    };
    for (const auto& c : cases) {
        try {
            // The failure below is reached when the constructor accepts the arguments; an
            // exception of another type escapes the catch and fails the test as well.
            AudioStream s(c.duration, c.skip, 0.0, Chunking::useFixedSkip, Startup::startSilent, c.rate, c.capacity);
            ADD_FAILURE() << "no error for duration " << c.duration;
        } catch (const AudioStreamError& error) {
            EXPECT_EQ(error.errorCase(), c.expected) << "duration " << c.duration;
        }
    }
    // Half a sample rounds away from zero: one sample.
    EXPECT_EQ(AudioStream(0.5 / 16000).chunkSize(), 1);
}

TEST(AudioStreamChunks, StartSilentPrependsTheOverlapAsZeros) {
    AudioStream stream(1.0, 0.25, 10.0, Chunking::useFixedSkip, Startup::startSilent, 16000);
    // One sample short of a skip. The ramp starts at 1 so that no written sample can be mistaken
    // for a padding zero.
    stream.write(ramp(3999, 1));
    EXPECT_FALSE(stream.readChunkIfAvailable());
    EXPECT_FALSE(stream.hasNewChunk());
    stream.write(std::vector<float>{4000});
    auto chunk = stream.readChunkIfAvailable();
    ASSERT_TRUE(chunk);
    ASSERT_EQ(chunk->chunk.size(), 16000u);
    // The 12000 zeros lie before the stream's start time: 10.0 − 12000 / 16000 = 9.25.
    EXPECT_DOUBLE_EQ(chunk->chunkStartTime, 9.25);
    for (std::size_t i = 0; i < 12000; ++i) ASSERT_EQ(chunk->chunk[i], 0.0f);
    for (std::size_t i = 0; i < 4000; ++i) ASSERT_EQ(chunk->chunk[12000 + i], float(i + 1));
}

TEST(AudioStreamChunks, RampUpWithFixedSkipGrowsThenSlides) {
    AudioStream stream(1.0, 0.25, 2.0, Chunking::useFixedSkip, Startup::rampUpChunkSize, 16000);
    std::vector<Received> got;
    stream.bind([&](std::vector<float> chunk, double start) { got.push_back({std::move(chunk), start}); });
    const std::vector<float> all = ramp(32000);
    // Blocks of 1000 complete a chunk on every fourth write, giving 32000 / 4000 = 8 chunks. The
    // total must stay a multiple of 1000, or the last subspan would run past the end.
    for (std::size_t at = 0; at < all.size(); at += 1000) stream.write(std::span(all).subspan(at, 1000));
    ASSERT_EQ(got.size(), 8u);
    for (std::size_t k = 0; k < got.size(); ++k) {
        // Chunks 0 to 2 all start at sample 0 and hold 4000, 8000 and 12000 samples. Chunk 3 is
        // the first full one, still at 0; from then on the start slides by one skip, up to 16000
        // for chunk 7.
        const std::size_t first = k < 3 ? 0 : (k - 3) * 4000;
        const std::size_t size = k < 3 ? (k + 1) * 4000 : 16000;
        ASSERT_EQ(got[k].chunk.size(), size) << k;
        EXPECT_DOUBLE_EQ(got[k].start, 2.0 + double(first) / 16000) << k;
        EXPECT_EQ(got[k].chunk.front(), float(first)) << k;
        EXPECT_EQ(got[k].chunk.back(), float(first + size - 1)) << k;
    }
}

TEST(AudioStreamChunks, MostRecentPassesOverOldSamples) {
    AudioStream stream(1.0, 0.25, 3.0, Chunking::useMostRecent, Startup::waitForFullChunk, 16000);
    stream.write(ramp(40000));
    auto chunk = stream.readChunkIfAvailable();
    ASSERT_TRUE(chunk);
    ASSERT_EQ(chunk->chunk.size(), 16000u);
    // The newest 16000 of 40000 samples begin at 24000, hence a start time of 3.0 + 24000 / 16000
    // = 4.5. A fixed skip would have begun at sample 0.
    EXPECT_EQ(chunk->chunk.front(), 24000.0f);
    EXPECT_EQ(chunk->chunk.back(), 39999.0f);
    EXPECT_DOUBLE_EQ(chunk->chunkStartTime, 4.5);
    EXPECT_FALSE(stream.readChunkIfAvailable());
    // The overlap stays: one skip of new samples gives the next chunk.
    stream.write(ramp(4000, 40000));
    chunk = stream.readChunkIfAvailable();
    ASSERT_TRUE(chunk);
    EXPECT_EQ(chunk->chunk.front(), 28000.0f);
    EXPECT_DOUBLE_EQ(chunk->chunkStartTime, 4.75);
}

TEST(AudioStreamTimeStamps, GapsBecomeSilenceAndOverlapsRewind) {
    AudioStream stream(1.0, 0.25, 0.0, Chunking::useFixedSkip, Startup::waitForFullChunk, 16000);
    // The stamp is the time at which the block ends: 4000 samples ending at 0.25 s begin at 0.0.
    stream.write(ramp(4000, 1), 0.25);     // ends where expected
    stream.write(ramp(4000, 10001), 1.0);  // 0.5 s late: 8000 zeros first
    auto chunk = stream.readChunkIfAvailable();
    ASSERT_TRUE(chunk);
    EXPECT_EQ(chunk->chunk[3999], 4000.0f);
    for (std::size_t i = 4000; i < 12000; ++i) ASSERT_EQ(chunk->chunk[i], 0.0f) << i;
    EXPECT_EQ(chunk->chunk[12000], 10001.0f);
    EXPECT_DOUBLE_EQ(chunk->chunkStartTime, 0.0);

    // Now 12000 samples remain (0.25 … 1.0 s); a block stamped 0.1 s early overwrites the newest 1600.
    stream.write(ramp(5600, 50001), 1.25);
    chunk = stream.readChunkIfAvailable();
    ASSERT_TRUE(chunk);
    EXPECT_DOUBLE_EQ(chunk->chunkStartTime, 0.25);
    // The chunk begins at 0.25 s, so index 10399 is stream sample 14399. The block starting with
    // 10001 sits at sample 12000, which gives 10001 + 2399 = 12400. The new block begins at 1.25 −
    // 5600 / 16000 = 0.9 s, which is sample 14400.
    EXPECT_EQ(chunk->chunk[10399], 12400.0f);  // the last of the older samples that stay
    EXPECT_EQ(chunk->chunk[10400], 50001.0f);
}

TEST(AudioStreamTimeStamps, AFirstWriteStampedWithItsStartMovesTheBufferBack) {
    AudioStream stream(1.0, std::nullopt, 5.0, Chunking::useFixedSkip, Startup::waitForFullChunk, 16000);
    // Because a stamp marks the end, these 16000 samples begin at 4.0, a second before the
    // stream's own start. Nothing is buffered yet, so the start time moves back and no sample is
    // dropped.
    stream.write(ramp(16000), 5.0);
    auto chunk = stream.readChunkIfAvailable();
    ASSERT_TRUE(chunk);
    EXPECT_DOUBLE_EQ(chunk->chunkStartTime, 4.0);
    EXPECT_EQ(chunk->chunk.front(), 0.0f);
}

TEST(AudioStreamDelivery, EmptyWritesDeliverNothingAndReceiverFailuresKeepTheRest) {
    // At 16 Hz a chunk is 8 samples and a skip is 4, small enough to follow by hand.
    AudioStream stream(0.5, 0.25, 0.0, Chunking::useFixedSkip, Startup::waitForFullChunk, 16, 10.0);
    stream.write(ramp(16));  // chunks at 0, 4, 8 are waiting
    int calls = 0;
    stream.bind([&](std::vector<float> chunk, double) {
        ++calls;
        if (chunk.front() == 0.0f) throw std::runtime_error("receiver failed");
    });
    // Neither binding nor an empty write hands over the chunks already waiting.
    stream.write(std::vector<float>{});
    EXPECT_EQ(calls, 0);
    // The receiver throws on the chunk that starts at sample 0; the exception leaves through write
    // and ends delivery after that one call.
    EXPECT_THROW(stream.write(std::vector<float>{16}), std::runtime_error);
    EXPECT_EQ(calls, 1);
    auto next = stream.readChunkIfAvailable();  // the failed chunk was consumed
    ASSERT_TRUE(next);
    EXPECT_EQ(next->chunk.front(), 4.0f);
    // The callback's result comes back in an optional. This chunk starts at sample 8, and 8 / 16 =
    // 0.5 s.
    EXPECT_DOUBLE_EQ(
        stream.withChunkIfAvailable([](std::vector<float>& chunk, double start) { return chunk.front() + start; })
            .value_or(-1),
        8.0 + 0.5);
    // 17 samples have been written, but a chunk starting at 12 needs 20, so the callback doesn't
    // run and the optional is empty.
    EXPECT_FALSE(stream.withChunkIfAvailable([](std::vector<float>&, double) { return 1; }));
}

TEST(AudioStreamDelivery, UnbindFromTheReceiverStopsDelivery) {
    AudioStream stream(0.5, 0.25, 0.0, Chunking::useFixedSkip, Startup::waitForFullChunk, 16, 10.0);
    int calls = 0;
    stream.bind([&](std::vector<float>, double) {
        ++calls;
        // This runs inside the receiver's own call, so unbind must not wait for that call to
        // finish.
        stream.unbind();
    });
    // 40 samples hold (40 − 8) / 4 + 1 = 9 chunks; the first is delivered and the others stay
    // readable.
    stream.write(ramp(40));
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(stream.hasNewChunk());
}

TEST(AudioStreamDelivery, AsynchronousReceiverGetsEveryChunk) {
    // Atomic because the receiver may run on another thread, and declared outside the inner block
    // so that the counters outlive the stream that updates them.
    std::atomic<int> samples{0};
    std::atomic<int> chunks{0};
    {
        AudioStream stream(0.5, 0.25, 0.0, Chunking::useFixedSkip, Startup::waitForFullChunk, 1000);
        stream.bindAsync([&](std::vector<float> chunk, double) {
            chunks += 1;
            samples += int(chunk.size());
        });
        for (int i = 0; i < 20; ++i) stream.write(ramp(250));
    }  // joins the deliveries
    // 20 × 250 = 5000 samples give (5000 − 500) / 250 + 1 = 19 chunks. The sum below shows that
    // they have the full 500 samples.
    EXPECT_EQ(chunks.load(), 19);
    EXPECT_EQ(samples.load(), 19 * 500);
}

TEST(AudioStreamDelivery, PcmBuffersAreConvertedToTheStreamRate) {
    AudioStream stream(0.1, std::nullopt, 0.0, Chunking::useFixedSkip, Startup::waitForFullChunk, 16000);
    auto format = platform::AudioFormat::make(platform::CommonFormat::pcmFloat32, 48000, 2, false);
    auto buffer = platform::PcmBuffer::make(*format, 4800);
    std::fill_n(buffer->floatChannelData(0), 4800, 0.25f);
    // The channels differ so that a mix would show: averaging them would give −0.375 instead of
    // 0.25.
    std::fill_n(buffer->floatChannelData(1), 4800, -1.0f);
    buffer->setFrameLength(4800);
    stream.write(*buffer);
    auto chunk = stream.readChunkIfAvailable();
    ASSERT_TRUE(chunk);
    // Index 800 is the middle of the 1600 samples, away from the edges, where resampling can
    // distort a constant signal.
    EXPECT_NEAR(chunk->chunk[800], 0.25f, 1e-3);  // the first channel

    auto same = platform::PcmBuffer::make(*platform::AudioFormat::monoFloat32(16000), 1600);
    std::fill_n(same->floatChannelData(0), 1600, 0.5f);
    same->setFrameLength(1600);
    stream.write(*same);
    stream.write(*same);
    while (auto c = stream.readChunkIfAvailable()) chunk = c;
    // Less than one chunk can remain from the converted buffer, so after two more blocks of 1600
    // the last full chunk ends among the 0.5 samples.
    EXPECT_EQ(chunk->chunk.back(), 0.5f);
}

}  // namespace
