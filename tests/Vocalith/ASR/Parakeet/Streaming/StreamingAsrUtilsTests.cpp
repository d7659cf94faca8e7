/*
 * Checks the helpers a streaming recogniser uses on its pending audio: draining it in fixed-size
 * chunks, clearing it with the other shared state, and adding converted audio to it. The drain
 * tests use a numbered ramp as audio, so a sample's value tells where it came from. They look both
 * at what the callback received and at what is left in the caller's buffer.
 */
#include "Vocalith/ASR/Parakeet/Streaming/StreamingAsrManager.hpp"
#include "platform/audio/PcmBuffer.hpp"

#include <gtest/gtest.h>
#include <numeric>
#include <stdexcept>

namespace vocalith {
namespace {

// Starting at 1 keeps real samples apart from the zeros of the padding.
std::vector<float> ramp(std::size_t n) {
    std::vector<float> v(n);
    std::iota(v.begin(), v.end(), 1.0f);
    return v;
}

TEST(StreamingAsrUtilsTest, RemainingAudioIsDecodedWholeInChunksThenThePaddedRest) {
    struct Case {
        std::size_t pending;
        int64_t chunk;
        std::vector<std::size_t> firstSamples;  // the first sample of each chunk handed over (1-based ramp)
        std::size_t zerosInLast;
        bool processed;
    };
    // With 2561 pending, the first chunk takes samples 1 to 2560 and the second holds sample 2561
    // and 2559 zeros. With nothing pending the callback is not run and the result is false.
    const std::vector<Case> cases = {
        {0, 2560, {}, 0, false},
        {1, 2560, {1}, 2559, true},
        {2560, 2560, {1}, 0, true},
        {2561, 2560, {1, 2561}, 2559, true},
        // Three appended chunks: all three are decoded, none dropped.
        {3 * 2560, 2560, {1, 2561, 5121}, 0, true},
        {3 * 2560 + 1280, 2560, {1, 2561, 5121, 7681}, 1280, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.pending) + " pending");
        std::vector<float> buffer = ramp(c.pending);
        std::vector<std::vector<float>> chunks;
        const bool processed = StreamingAsrUtils::processRemainingAudio(
            buffer, c.chunk, [&](std::span<const float> chunk) { chunks.emplace_back(chunk.begin(), chunk.end()); });
        EXPECT_EQ(processed, c.processed);
        EXPECT_TRUE(buffer.empty());
        ASSERT_EQ(chunks.size(), c.firstSamples.size());
        for (std::size_t i = 0; i < chunks.size(); ++i) {
            ASSERT_EQ(chunks[i].size(), static_cast<std::size_t>(c.chunk));
            EXPECT_EQ(chunks[i][0], static_cast<float>(c.firstSamples[i]));
        }
        if (!chunks.empty()) {
            const auto& last = chunks.back();
            EXPECT_EQ(std::count(last.end() - static_cast<std::ptrdiff_t>(c.zerosInLast), last.end(), 0.0f),
                      static_cast<std::ptrdiff_t>(c.zerosInLast));
            // The sample before the zeros must be a real one, so the padding is no longer than
            // stated.
            if (c.zerosInLast < last.size()) {
                EXPECT_NE(last[last.size() - c.zerosInLast - 1], 0.0f);
            }
        }
    }
}

TEST(StreamingAsrUtilsTest, AFailedChunkStaysFirstInTheList) {
    struct Case {
        std::size_t pending;
        int failingCall;
        std::size_t left;  // samples still pending after the failure
        float front;
    };
    // A chunk leaves the buffer after its callback returns, while the padding is written before
    // the call. With 5000 pending and the second call failing, 2560 samples are gone and the other
    // 2440 have been padded to 2560, so 2561 is in front.
    const std::vector<Case> cases = {{5000, 1, 5000, 1}, {5000, 2, 2560, 2561}, {1000, 1, 2560, 1}};
    for (const auto& c : cases) {
        std::vector<float> buffer = ramp(c.pending);
        int calls = 0;
        EXPECT_THROW(StreamingAsrUtils::processRemainingAudio(buffer, 2560,
                                                              [&](std::span<const float>) {
                                                                  if (++calls == c.failingCall)
                                                                      throw std::runtime_error("model failed");
                                                              }),
                     std::runtime_error);
        EXPECT_EQ(buffer.size(), c.left);
        EXPECT_EQ(buffer.front(), c.front);
    }
}

TEST(StreamingAsrUtilsTest, SharedStateResetsAndAppendConverts) {
    std::vector<float> audio{1, 2};
    std::vector<int64_t> ids{3};
    int64_t chunks = 4;
    StreamingAsrUtils::resetSharedState(audio, ids, chunks);
    EXPECT_TRUE(audio.empty());
    EXPECT_TRUE(ids.empty());
    EXPECT_EQ(chunks, 0);

    const AudioConverter converter;
    auto buffer = platform::PcmBuffer::make(converter.targetFormat(), 4);
    // Three of the four frames are filled: the append must go by the frame length, not the
    // capacity, and must keep the 9 already pending in front.
    buffer->setFrameLength(3);
    for (int i = 0; i < 3; ++i) buffer->floatChannelData(0)[i] = 0.25f * static_cast<float>(i + 1);
    std::vector<float> pending{9};
    StreamingAsrUtils::appendAudio(*buffer, converter, pending);
    EXPECT_EQ(pending, (std::vector<float>{9, 0.25f, 0.5f, 0.75f}));
}

}  // namespace
}  // namespace vocalith
