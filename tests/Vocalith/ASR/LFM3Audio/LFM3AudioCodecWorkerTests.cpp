#include "Vocalith/ASR/LFM3Audio/LFM3AudioError.hpp"
#include "Vocalith/ASR/LFM3Audio/LFM3AudioModels.hpp"
#include "Vocalith/TTS/LFM3Audio/LFM3AudioCodecWorker.hpp"
#include "tests/support/Caught.hpp"
#include "tests/support/lfm3/LFM3AudioStandIns.hpp"
#include "tests/support/standin/WriteBundle.hpp"
#include "tools/harness/TempFolder.hpp"

#include <cmath>
#include <gtest/gtest.h>
#include <numbers>
#include <thread>

using namespace vocalith;
namespace lfm3 = testsupport::lfm3;

namespace {

// A head whose output is the tone of bin `bin` whatever the latents: log-magnitude 0 there, −30
// elsewhere, phase 0, a periodic Hann window.
std::vector<float> codecToneHead(int bin) {
    // The layout is 1282 · 512 weights, then 1282 biases (641 log-magnitudes, 641 phases), then
    // 1280 window values. Weights left at zero take away the effect of the latents, and the
    // untouched second half of the biases keeps the phases at 0.
    std::vector<float> values(std::size_t(LFM3AudioCodecHead::fileValues), 0.0f);
    float* bias = values.data() + 1282 * 512;
    for (int k = 0; k < 641; ++k) bias[k] = k == bin ? 0.0f : -30.0f;
    // Dividing by 1280 and not 1279 makes the window periodic, so at hop 320 the squares of the
    // four overlapping windows sum to a constant 1.5.
    for (int j = 0; j < 1280; ++j) bias[1282 + j] = float(0.5 - 0.5 * std::cos(2 * std::numbers::pi * j / 1280));
    return values;
}

struct CodecFixture {
    harness::TempFolder folder{"lfm3-codec"};
    std::map<int, std::shared_ptr<coreml::MLModel>> models;

    explicit CodecFixture(std::vector<std::string> functions = {"f1", "f4", "f25"}, const std::string& kind = "zeros") {
        lfm3::writeSpeechFiles(folder.path(), {.codecFunctions = functions, .depth = false, .codecKind = kind});
        // The map key is the number of frames a function takes in one call, read from its name:
        // f25 becomes 25.
        for (const std::string& name : functions)
            models[std::stoi(name.substr(1))] =
                LFM3AudioModels::loadModel("CodecDecoder-fp16", folder.path(), name, {});
    }
    LFM3AudioCodecWorker worker(int bin = 64) const {
        return LFM3AudioCodecWorker(
            models, std::make_shared<LFM3AudioCodecHead>(LFM3AudioCodecHead::fromValues(codecToneHead(bin))));
    }
    // A worker whose frames sound at the tone of their codebook-0 code through an "lfm3-codec" kind.
    LFM3AudioCodecWorker toneWorker() const {
        return LFM3AudioCodecWorker(models, std::make_shared<LFM3AudioCodecHead>(
                                                LFM3AudioCodecHead::fromValues(programkit::lfm3::latentToneHead())));
    }
};

// Repeats one code over all 12 codebooks; the default 7 lies well inside the valid range 0 … 2015.
std::vector<std::vector<std::int32_t>> codecFrames(int count, std::int32_t code = 7) {
    return std::vector<std::vector<std::int32_t>>(std::size_t(count), std::vector<std::int32_t>(12, code));
}

}  // namespace

TEST(LFM3AudioCodec, StreamsThreeHundredTwentySamplesARowInCallsOf25And4And1) {
    struct Case {
        std::vector<std::string> functions;
        std::vector<int> pushes;  // frames per push, then a final empty push
        std::vector<std::size_t> samples;
        // Calls take the largest function that still fits: 30 = 25 + 4 + 1, and 24 = 6 · 4.
        std::vector<int> calls;
    };
    // The first push falls 480 samples short. Windows of 1280 samples overlap at hop 320, so after
    // 6 rows only the samples below 6 · 320 = 1920 are settled, and trimming 480 at the start
    // leaves 1440. The final push releases 480 more, so n frames give n · 1920 in total.
    const Case cases[] = {
        {{"f1", "f4", "f25"}, {1}, {1440, 480}, {1}},
        {{"f1", "f4", "f25"}, {30}, {30 * 1920 - 480, 480}, {25, 4, 1}},
        {{"f1", "f4", "f25"}, {3, 2}, {3 * 1920 - 480, 2 * 1920, 480}, {1, 1, 1, 1, 1}},
        {{"f1", "f4", "f25"}, {25, 24}, {25 * 1920 - 480, 24 * 1920, 480}, {25, 4, 4, 4, 4, 4, 4}},
        {{"f1"}, {5}, {5 * 1920 - 480, 480}, {1, 1, 1, 1, 1}},
        {{"f1", "f4", "f25"}, {}, {0}, {}},
    };
    for (const Case& c : cases) {
        const CodecFixture fixture(c.functions);
        LFM3AudioCodecWorker worker = fixture.worker();
        worker.reset();
        std::vector<std::size_t> samples;
        for (int frames : c.pushes) samples.push_back(worker.push(codecFrames(frames), false).size());
        // Also runs when nothing was pushed, where it must return no samples instead of the usual
        // 480.
        samples.push_back(worker.push({}, true).size());
        EXPECT_EQ(samples, c.samples) << c.pushes.size();
        EXPECT_EQ(worker.callSizes(), c.calls) << c.pushes.size();
        // The limit follows the largest function: 25 frames · 6 rows = 150, or 6 with f1 alone.
        EXPECT_EQ(worker.maxRows(), c.functions.size() == 1 ? 6 : 150);
    }
}

TEST(LFM3AudioCodec, EachRowIsItsBinsToneInPhase) {
    // Both bins complete whole cycles within a hop (64 · 320 / 1280 = 16, and 32 for bin 128), so
    // overlapping rows add up in phase.
    for (int bin : {64, 128}) {
        const CodecFixture fixture({"f1", "f4"});
        LFM3AudioCodecWorker worker = fixture.worker(bin);
        std::vector<float> samples = worker.push(codecFrames(4), false);
        const std::vector<float> rest = worker.push({}, true);
        samples.insert(samples.end(), rest.begin(), rest.end());
        ASSERT_EQ(samples.size(), 4u * 1920u);
        // Σ w·x / Σ w² over a periodic Hann window at hop 320 is x · 2 / 1.5; x = (2/1280) cos.
        const double amplitude = 2.0 / 1280.0 * 4.0 / 3.0;
        // Leaves out the ends, where fewer than four windows overlap and the amplitude differs.
        // The step of 13 shares no factor with the tone periods of 20 and 10 samples, so the
        // checks do not keep hitting the same points of the cycle.
        for (std::size_t k = 960; k + 960 < samples.size(); k += 13) {
            // Adding 480 restores the samples trimmed at the start, so the phase is counted from
            // the first row's own start.
            const double expected = amplitude * std::cos(2 * std::numbers::pi * bin * double(k + 480) / 1280.0);
            ASSERT_NEAR(samples[k], expected, 2e-5) << bin << " " << k;
        }
    }
}

TEST(LFM3AudioCodec, RefusesCodesOutsideTheAudioRangeAndMissingFunctions) {
    const CodecFixture fixture;
    LFM3AudioCodecWorker worker = fixture.worker();
    for (std::int32_t code : {2016, -1, 5000}) {
        worker.reset();
        EXPECT_EQ(testsupport::caughtMessage([&] { worker.push(codecFrames(1, code), false); }),
                  "LFM3-Audio processing failed: codec code " + std::to_string(code));
    }
    // Function f1 is required because a count such as 1 or 2 frames cannot be made up from calls
    // of 4 and 25.
    const CodecFixture noOne({"f4", "f25"});
    EXPECT_EQ(testsupport::caughtMessage([&] { noOne.worker(); }),
              "LFM3-Audio model not found: CodecDecoder function f1");
    const std::vector<std::int32_t> edge{0, 2015, 0, 2015, 0, 2015, 0, 2015, 0, 2015, 0, 2015};
    // No reset follows the last refusal above. Getting 1440 samples, the size of a first push,
    // shows that the refused frame left no rows behind.
    EXPECT_EQ(worker.push({edge}, false).size(), 1440u);
}

TEST(LFM3AudioCodec, RefusesCodecTensorsTooSmallForTheirFunction) {
    struct Case {
        const char* tensor;
        std::vector<std::int64_t> shape;
        const char* expected;
    };
    // The shapes are too small for a call of f1; hidden, for example, offers 511 values a row
    // where the head's weights take 512.
    const Case cases[] = {
        {"lat48", {1, 47}, "tensor lat48 cannot serve function f1"},
        {"mask", {6, 34}, "tensor mask cannot serve function f1"},
        {"hidden", {1, 6, 511}, "tensor hidden cannot serve function f1"},
        {"k_out", {1, 4, 9}, "tensor k_out cannot serve function f1"},
    };
    for (const Case& c : cases) {
        harness::TempFolder folder("lfm3-codec-bad");
        coreml::testing::writeBundle(folder / "coreml" / "CodecDecoder-fp16.mlmodelc",
                                     lfm3::codecBundle({"f1"}, {{c.tensor, lfm3::halfFeature(c.tensor, c.shape)}}));
        // Loading accepts the altered shape, so the refusal below comes from the worker's
        // constructor.
        const auto model = LFM3AudioModels::loadModel("CodecDecoder-fp16", folder.path(), "f1", {});
        const auto head = std::make_shared<LFM3AudioCodecHead>(LFM3AudioCodecHead::fromValues(codecToneHead(64)));
        EXPECT_EQ(testsupport::caughtMessage([&] {
                      LFM3AudioCodecWorker({{1, model}}, head);
                  }),
                  std::string("Invalid LFM3-Audio model: ") + c.expected);
    }
}

TEST(LFM3AudioCodec, OverlapAddLimitsRowsAndWritesZeroWhereNoWindowReaches) {
    std::vector<float> window(1280, 1.0f);
    std::fill(window.begin(), window.begin() + 640, 0.0f);  // a window with zeros: no row covers 0 … 639 alone
    LFM3AudioOverlapAdd overlapAdd(window, 150);
    // Holds data for all 151 rows, so the buffer covers even the call that is refused.
    const std::vector<float> rows(151 * 1280, 1.0f);
    EXPECT_EQ(testsupport::caughtMessage([&] { overlapAdd.add(rows.data(), 151, false); }),
              "LFM3-Audio processing failed: overlap-add of 151 rows (max 150)");
    EXPECT_TRUE(overlapAdd.add(nullptr, 0, true).empty());  // finalising before any frame
    // A lone row covers samples 0 … 1279, and trimming 480 at each end leaves the 320 samples 480
    // … 799.
    const std::vector<float> out = overlapAdd.add(rows.data(), 1, true);
    ASSERT_EQ(out.size(), 320u);
    // Where the window is zero, the sum and the envelope are both zero, and dividing one by the
    // other would give NaN.
    for (std::size_t k = 0; k < out.size(); ++k) ASSERT_TRUE(std::isfinite(out[k])) << k;
    EXPECT_EQ(out[0], 0.0f);    // sample 480: envelope 0
    EXPECT_EQ(out[200], 1.0f);  // sample 680: 1 / 1
}

TEST(LFM3AudioCodec, QueueHandsOverEverythingPendingThenEnds) {
    LFM3AudioFrameQueue queue;
    queue.push({1});
    queue.push({2});
    EXPECT_EQ(queue.next()->size(), 2u);
    std::optional<std::vector<std::vector<std::int32_t>>> waited;
    // The consumer may reach next() before or after the push below, and must get just frame 3
    // either way. waited is read only after join(), so it needs no lock.
    std::thread consumer([&] { waited = queue.next(); });
    queue.push({3});
    consumer.join();
    ASSERT_TRUE(waited);
    EXPECT_EQ(waited->front(), std::vector<std::int32_t>{3});
    queue.push({4});
    // Frames still pending are handed over before the end shows; from then on next() keeps
    // returning nothing instead of blocking.
    queue.finish();
    ASSERT_TRUE(queue.next());
    EXPECT_FALSE(queue.next());
    EXPECT_FALSE(queue.next());
}

TEST(LFM3AudioCodec, RewritesTheMaskWhileRowsAreFewThenOnceForEachFunction) {
    // The stand-in codec leaves the rows of a call whose mask is not the sliding mask over the rows
    // decoded so far silent, so a frame sounds at its code's tone only when its mask was right.
    struct Push {
        int frames;
        std::vector<int> calls;
        // One entry for each call, in the order of calls.
        std::vector<bool> writes;
    };
    // The rows noted are those decoded before each push, 6 a frame: 1 + 4 frames make 30. By then
    // the mask is steady, so a function whose last write came earlier writes once more and later
    // reuses it.
    const std::vector<Push> pushes = {
        {1, {1}, {true}},    // 0 rows decoded
        {4, {4}, {true}},    // 6
        {1, {1}, {true}},    // 30: function 1 learns the steady mask
        {1, {1}, {false}},   // 36
        {4, {4}, {true}},    // 42: function 4 last wrote its mask at 6
        {4, {4}, {false}},   // 66
        {25, {25}, {true}},  // 90: function 25's first call
        {30, {25, 4, 1}, {false, false, false}},
    };
    const CodecFixture fixture({"f1", "f4", "f25"}, "lfm3-codec");
    LFM3AudioCodecWorker worker = fixture.toneWorker();
    for (int utterance = 0; utterance < 2; ++utterance) {
        // The second utterance starts afresh: every function writes its mask again.
        worker.reset();
        // reset() leaves the logs of calls and writes in place, so the entries of this utterance
        // begin at this offset.
        const std::size_t callsBefore = worker.callSizes().size();
        std::vector<int> codes;
        std::vector<float> samples;
        std::vector<int> expectedCalls;
        std::vector<bool> expectedWrites;
        for (const Push& push : pushes) {
            std::vector<std::vector<std::int32_t>> frames;
            // 389 shares no factor with 2016, so the generated codes differ from one another and a
            // misplaced frame shows. The third frame, for example, gets (2 · 389 + 17) % 2016 =
            // 795.
            for (int f = 0; f < push.frames; ++f) {
                // The FSQ ends 0 and 2015 first; the other codebooks differ from codebook 0.
                const int code = codes.empty() ? 0 : codes.size() == 1 ? 2015 : int((codes.size() * 389 + 17) % 2016);
                codes.push_back(code);
                // 2015 is odd, so 2015 − code cannot equal code: with 795 in codebook 0 the others
                // hold 1220, and reading the wrong codebook would change the tone.
                frames.push_back(std::vector<std::int32_t>(12, std::int32_t(2015 - code)));
                frames.back()[0] = code;
            }
            const std::vector<float> chunk = worker.push(frames, false);
            samples.insert(samples.end(), chunk.begin(), chunk.end());
            expectedCalls.insert(expectedCalls.end(), push.calls.begin(), push.calls.end());
            expectedWrites.insert(expectedWrites.end(), push.writes.begin(), push.writes.end());
        }
        // Releases the last 480 samples, without which the final frame would be incomplete.
        const std::vector<float> tail = worker.push({}, true);
        samples.insert(samples.end(), tail.begin(), tail.end());
        const std::vector<int> calls = worker.callSizes();
        const std::vector<bool> writes = worker.maskWrites();
        EXPECT_EQ(std::vector<int>(calls.begin() + std::ptrdiff_t(callsBefore), calls.end()), expectedCalls);
        EXPECT_EQ(std::vector<bool>(writes.begin() + std::ptrdiff_t(callsBefore), writes.end()), expectedWrites);
        // Stops the test on a wrong length, because the loop below looks up the samples of each
        // frame: 70 frames · 1920 = 134,400.
        ASSERT_EQ(samples.size(), codes.size() * 1920);
        for (std::size_t f = 0; f < codes.size(); ++f)
            EXPECT_EQ(lfm3::strongestFrameBin(samples, f), lfm3::codeToneBin(codes[f]))
                << "utterance " << utterance << " frame " << f << " code " << codes[f];
    }
}
