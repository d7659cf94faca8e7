/*
 * Checks how the cloner turns audio into a voice prompt of 1024 values per frame, and how it
 * stores and reloads that prompt. Kit encoders stand at the centre: they echo their input, so a
 * ramp of samples shows which audio each frame came from. Other tests compare the speaker
 * projection with a plain double-precision calculation, round-trip voice files and probe their
 * size limits. The audio file tests cover empty, missing and very long recordings, the last in a
 * child process with a memory limit.
 */
#include "Vocalith/Shared/AppLogger.hpp"
#include "Vocalith/Shared/Audio/AudioWAV.hpp"
#include "Vocalith/TTS/PocketTTS/Pipeline/PocketTtsVoiceCloner.hpp"
#include "Vocalith/TTS/PocketTTS/PocketTTSError.hpp"
#include "platform/log/MemoryLogSink.hpp"
#include "tests/Vocalith/TTS/PocketTTS/PocketKitModels.hpp"
#include "tests/support/Caught.hpp"
#include "tests/support/ChildProcess.hpp"
#include "tests/support/SlowRateWav.hpp"

#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

namespace Cloner = vocalith::PocketTtsVoiceCloner;
using pockettest::KitModel;
using pockettest::KitOptions;
using testsupport::caught;
using vocalith::PocketTTSError;

std::string clonerFailure(const std::function<void()>& body) {
    if (const auto error = caught<PocketTTSError>(body)) return error->what();
    return "<none>";
}

// Sample i holds i / 1,000,000, so the kit's frame f reads back 1920 f / 10^6.
std::vector<float> rampSamples(std::size_t count) {
    std::vector<float> samples(count);
    // Neighbouring samples differ, so a shifted or repeated frame changes the value read back:
    // frame 49 starts at sample 94080 and must give 0.09408.
    for (std::size_t i = 0; i < count; ++i) samples[i] = static_cast<float>(i) / 1.0e6f;
    return samples;
}

// The encoder works on a fixed ten-second input, so the frames that cover only padding have to be
// cut off again.
TEST(PocketTtsVoiceClonerTests, FramesCoverTheRealAudio) {
    harness::TempFolder folder;
    const auto encoder = pockettest::loadKitModel(folder, KitModel::mimiEncoder);
    struct Case {
        std::size_t samples;
        std::string failure;
        std::int64_t frames;
    };
    // Frames are samples / 1920 rounded up: 24000 gives 12.5, so 13, and one sample past 96000
    // adds a 51st. 300000 would give 157 but stops at 125. 23999 samples are refused although the
    // message rounds their length to 1.00s.
    const std::vector<Case> cases{
        {23999, "Processing failed: Audio too short for voice cloning: 1.00s (minimum 1.0s required)", 0},
        {1921, "Processing failed: Audio too short for voice cloning: 0.08s (minimum 1.0s required)", 0},
        {24000, "<none>", 13},
        {24001, "<none>", 13},
        {96000, "<none>", 50},
        {96001, "<none>", 51},
        {300000, "<none>", 125},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.samples);
        vocalith::PocketTtsVoiceData voice;
        EXPECT_EQ(clonerFailure([&] { voice = Cloner::cloneVoice(rampSamples(c.samples), *encoder, std::nullopt); }),
                  c.failure);
        // A refused clone leaves the voice at its defaults, so there is no prompt to look at.
        if (c.failure != "<none>") continue;
        EXPECT_EQ(voice.promptLength, c.frames);
        // Must stop the test on a mismatch, because the last element is indexed below.
        ASSERT_EQ(voice.audioPrompt.size(), static_cast<std::size_t>(c.frames) * 1024);
        EXPECT_FALSE(voice.cacheSnapshot);
        const std::int64_t last = c.frames - 1;
        // Reads the last value of the last kept frame, which also fixes the layout as frame after
        // frame. At 125 frames it is 1920 * 124 / 10^6 = 0.23808.
        EXPECT_EQ(voice.audioPrompt[last * 1024 + 1023], static_cast<float>(1920 * last) / 1.0e6f);
    }
}

TEST(PocketTtsVoiceClonerTests, EveryEncoderLayoutGivesOneVoice) {
    harness::TempFolder folder;
    const auto samples = rampSamples(100000);
    std::vector<vocalith::PocketTtsVoiceData> voices;
    // The loops fill voices as plain, plain half, transposed, transposed half. Hence 0 is compared
    // with 2 and 1 with 3: the same number format, with the axes swapped.
    for (const bool transposed : {false, true})
        for (const bool half : {false, true}) {
            KitOptions options;
            options.transposedConditioning = transposed;
            options.halfConditioning = half;
            voices.push_back(Cloner::cloneVoice(
                samples, *pockettest::loadKitModel(folder, KitModel::mimiEncoder, options), std::nullopt));
        }
    EXPECT_EQ(voices[0].audioPrompt, voices[2].audioPrompt);
    EXPECT_EQ(voices[1].audioPrompt, voices[3].audioPrompt);
    // 100000 / 1920 is 52.08, rounded up to 53, so frame 52 below is the last.
    EXPECT_EQ(voices[0].promptLength, 53);
    // Half precision can't hold 0.09984 exactly. Its neighbouring values there are about 6e-5
    // apart, so rounding stays within the tolerance.
    EXPECT_NEAR(voices[1].audioPrompt[52 * 1024 + 7], voices[0].audioPrompt[52 * 1024 + 7], 1e-4f);

    KitOptions narrow;
    narrow.encoderWidth = 512;
    EXPECT_EQ(clonerFailure([&] {
                  Cloner::cloneVoice(samples, *pockettest::loadKitModel(folder, KitModel::mimiEncoder, narrow),
                                     std::nullopt);
              }),
              "Processing failed: Encoder conditioning width 512 != 1024");
}

// Reprojection takes each 1024-wide frame down to 32 values with one matrix and back up to 1024
// with the other.
TEST(PocketTtsVoiceClonerTests, ReprojectionMatchesADoubleReference) {
    const std::int64_t frames = 3;
    std::vector<float> conditioning(frames * 1024);
    for (std::size_t i = 0; i < conditioning.size(); ++i) conditioning[i] = std::sin(0.37f * static_cast<float>(i));
    Cloner::SpeakerProjection projection;
    // 1024 rows of 32 values, for both matrices; the reference below indexes them as row * 32 +
    // column.
    projection.encoderRecoverPinv.resize(32768);
    projection.targetProj.resize(32768);
    for (std::size_t i = 0; i < 32768; ++i) {
        projection.encoderRecoverPinv[i] = std::cos(0.11f * static_cast<float>(i)) / 32.0f;
        projection.targetProj[i] = std::sin(0.05f * static_cast<float>(i) + 1.0f);
    }
    const auto result = Cloner::reproject(conditioning, frames, projection);
    ASSERT_EQ(result.size(), static_cast<std::size_t>(frames * 1024));
    for (std::int64_t f = 0; f < frames; ++f) {
        double latent[32] = {};
        for (int k = 0; k < 32; ++k)
            for (int c = 0; c < 1024; ++c)
                latent[k] += double(conditioning[f * 1024 + c]) * double(projection.encoderRecoverPinv[c * 32 + k]);
        // Checks every 37th output value, 28 per frame, to keep the slow reference short.
        for (int j = 0; j < 1024; j += 37) {
            double expected = 0;
            for (int k = 0; k < 32; ++k) expected += latent[k] * double(projection.targetProj[j * 32 + k]);
            // The tolerance grows with the expected value, while the added 1 keeps it usable where
            // the sum nearly cancels to zero.
            EXPECT_NEAR(result[f * 1024 + j], expected, 1e-3 * (1.0 + std::fabs(expected))) << f << ", " << j;
        }
    }
    // One value short in one matrix is enough to be refused, and the message gives both sizes.
    Cloner::SpeakerProjection shortProjection = projection;
    shortProjection.targetProj.pop_back();
    EXPECT_EQ(clonerFailure([&] { Cloner::reproject(conditioning, frames, shortProjection); }),
              "Processing failed: Speaker projection needs 32768 values per matrix, got 32768 and 32767");
}

TEST(PocketTtsVoiceClonerTests, VoiceFilesRoundTripAndOddSizesAreRefused) {
    harness::TempFolder folder;
    vocalith::PocketTtsVoiceData voice = pockettest::kitVoice(13);
    // Negative zero and a subnormal are values that a text form or a flush to zero would change.
    voice.audioPrompt[5] = -0.0f;
    voice.audioPrompt[6] = 1.0e-40f;
    Cloner::saveVoice(voice, folder / "voice.bin");
    // 13 * 1024 floats of 4 bytes make 53248, so the file holds the values and no header.
    EXPECT_EQ(std::filesystem::file_size(folder / "voice.bin"), 53248u);
    const auto loaded = Cloner::loadVoice(folder / "voice.bin");
    EXPECT_EQ(loaded.promptLength, 13);
    // Compares bytes, because == would accept 0 in place of -0.
    EXPECT_EQ(std::memcmp(loaded.audioPrompt.data(), voice.audioPrompt.data(), 53248), 0);

    struct Case {
        std::size_t bytes;
        std::string failure;
    };
    // The size is first cut to whole floats. 4100 bytes are 1025 floats and don't fill a frame,
    // while 4098 are 1024 with two bytes left over, which is accepted. Zero divides evenly but is
    // refused all the same.
    const std::vector<Case> cases{
        {4100, "Processing failed: Invalid voice file size: 4100 bytes (not divisible by embedding dim 1024)"},
        {4098, "<none>"},
        {0, "Processing failed: Invalid voice file size: 0 bytes (not divisible by embedding dim 1024)"},
        {512000, "<none>"},
        {524288, "Processing failed: Voice file too large: 128 frames (max 125)"},
        // The largest voice, with the three bytes past its last value that are never read.
        {512003, "<none>"},
        {512004, "Processing failed: Invalid voice file size: 512004 bytes (not divisible by embedding dim 1024)"},
    };
    for (const auto& c : cases) {
        const auto path = folder.write("sized" + std::to_string(c.bytes) + ".bin", std::string(c.bytes, '\0'));
        EXPECT_EQ(clonerFailure([&] { Cloner::loadVoice(path); }), c.failure) << c.bytes;
    }
    EXPECT_EQ(Cloner::loadVoice(folder / "sized4098.bin").promptLength, 1);
    // Sparse: ten gigabytes named by their size and never read.
    std::filesystem::resize_file(folder.write("huge.bin", ""), std::uintmax_t{10} << 30);
    // 10 * 2^30 bytes at 4096 per frame are 2621440 frames, so the limit is applied from the size
    // before the data is loaded.
    EXPECT_EQ(clonerFailure([&] { Cloner::loadVoice(folder / "huge.bin"); }),
              "Processing failed: Voice file too large: 2621440 frames (max 125)");
    // An endless device must fail rather than be read. Like a missing file, it surfaces as the
    // filesystem's own error, not as a PocketTTSError.
    EXPECT_THROW(Cloner::loadVoice("/dev/zero"), std::filesystem::filesystem_error);
    EXPECT_THROW(Cloner::loadVoice(folder / "missing.bin"), std::filesystem::filesystem_error);
}

// The cloner's log says how much audio the encoder got, how many frames it kept, and a voice file's
// size in whole KB.
TEST(PocketTtsVoiceClonerTests, LogsTheEncodedSamplesFramesAndFileSizes) {
    // Level and sink are process-wide, so both are saved here and put back before the messages are
    // compared.
    const auto previousLevel = vocalith::AppLogger::minimumLevel();
    const auto previousSink = platform::currentLogSink();
    vocalith::AppLogger::setMinimumLevel(vocalith::AppLogger::Level::debug);
    const auto sink = platform::MemoryLogSink::install();
    harness::TempFolder folder;
    const auto encoder = pockettest::loadKitModel(folder, KitModel::mimiEncoder);
    Cloner::cloneVoice(rampSamples(300000), *encoder, std::nullopt);
    const auto voice = Cloner::cloneVoice(rampSamples(24001), *encoder, std::nullopt);
    Cloner::saveVoice(voice, folder / "voice.bin");
    Cloner::loadVoice(folder / "voice.bin");
    std::vector<std::string> messages;
    for (const auto& record : sink->records())
        if (record.category == "PocketTtsVoiceCloner") messages.push_back(record.message);
    platform::installLogSink(previousSink);
    vocalith::AppLogger::setMinimumLevel(previousLevel);
    // For 300000 samples the count is the one after the cut to 240000, but the seconds are those
    // of the whole input. The encoder yields 125 frames each time, since short audio is padded;
    // 24001 samples keep 13. 53248 bytes are exactly 52 KB.
    EXPECT_EQ(messages, (std::vector<std::string>{
                            "Encoding 240000 samples (12.50s) padded/truncated to 240000",
                            "Encoded to 125 frames, using 125",
                            "Encoding 24001 samples (1.00s) padded/truncated to 240000",
                            "Encoded to 125 frames, using 13",
                            "Saved voice to voice.bin (52 KB)",
                            "Loaded voice from voice.bin: 13 frames (52 KB)",
                        }));
}

TEST(PocketTtsVoiceClonerTests, AudioFilesAreResampledAndEmptyOnesRefused) {
    harness::TempFolder folder;
    const auto encoder = pockettest::loadKitModel(folder, KitModel::mimiEncoder);
    const auto empty = vocalith::AudioWAV::data(std::vector<float>{}, 24000, false);
    const auto emptyPath = folder.write("empty.wav", std::string(empty.begin(), empty.end()));
    // The loader's error is wrapped in the cloner's, so the prefix appears twice.
    EXPECT_EQ(clonerFailure([&] { Cloner::cloneVoice(emptyPath, *encoder, std::nullopt); }),
              "Processing failed: Failed to load audio file: Processing failed: Audio file contains no samples");
    const auto speech = vocalith::AudioWAV::data(std::vector<float>(48000, 0.25f), 24000, false);
    const auto speechPath = folder.write("speech.wav", std::string(speech.begin(), speech.end()));
    const auto voice = Cloner::cloneVoice(speechPath, *encoder, std::nullopt);
    // Two seconds are 48000 samples, exactly 25 frames. The value checked next is the first of
    // frame 3, with some room for the conversion through the file.
    EXPECT_EQ(voice.promptLength, 25);
    EXPECT_NEAR(voice.audioPrompt[1024 * 3], 0.25f, 1e-3f);
    EXPECT_NE(clonerFailure([&] { Cloner::cloneVoice(folder / "missing.wav", *encoder, std::nullopt); }), "<none>");
}

// Four megabytes at 1 kHz claim 4,000 s: the voice comes from their first ten seconds, read alone,
// the same as that of an eleven-second recording of the same sound.
TEST(PocketTtsVoiceClonerTests, AFileClaimingHoursCostsItsFirstTenSecondsOnly) {
    harness::TempFolder folder;
    const auto encoder = pockettest::loadKitModel(folder, KitModel::mimiEncoder);
    const auto hours = testsupport::writeSlowRateWav(folder / "hours.wav", testsupport::slowWavLongFrames);
    const auto eleven = testsupport::writeSlowRateWav(folder / "eleven.wav", 11 * testsupport::slowWavRate);
    // Computed before the child starts, so the child only has to clone the long file and compare.
    // Eleven seconds are enough to reach the frame limit.
    const auto expected = Cloner::cloneVoice(eleven, *encoder, std::nullopt);
    ASSERT_EQ(expected.promptLength, Cloner::maxVoiceFrames);
    const auto outcome = testsupport::runInChild(
        [&] {
            const auto voice = Cloner::cloneVoice(hours, *encoder, std::nullopt);
            // The child reports through its exit value: 0 when length and prompt both match.
            return voice.promptLength == expected.promptLength && voice.audioPrompt == expected.audioPrompt ? 0 : 1;
        },
        {.residentGrowthBytes = std::int64_t{128} << 20, .timeout = std::chrono::seconds(120)});
    EXPECT_TRUE(outcome.passed()) << outcome.describe();
}

}  // namespace
