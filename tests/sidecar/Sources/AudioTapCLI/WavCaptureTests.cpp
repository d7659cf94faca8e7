/*
 * Exercises the registry that writes captured audio buffers to one WAV file per source, switched
 * on by an environment variable that names the folder. A small helper stands in for the
 * environment and collects log lines; the tests record buffers, finalize, and read the files back
 * to count frames. Finalizing ends a capture: it closes the files and forgets open failures, so
 * the next buffer starts afresh.
 */
#include "platform/audio/AudioFile.hpp"
#include "sidecar/Sources/AudioTapCLI/WavCapture.hpp"
#include "tools/harness/PlanarBuffer.hpp"
#include "tools/harness/TempFolder.hpp"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using tandu::WavCaptureRegistry;
using Lines = std::vector<std::string>;

// Has to outlive the registry it makes, because both callbacks capture its address.
struct WavCapture {
    Lines log;
    // Empty means that the variable is unset. Fill it before make(), since the registry already
    // logs the folder while it is being built.
    std::optional<std::string> dir;
    WavCaptureRegistry make() {
        return WavCaptureRegistry(
            [this](const std::string& name) -> std::optional<std::string> {
                // Any other variable name reads as unset, so a registry that asked for a different
                // one would stay disabled.
                return name == "TANDU_AEC_CAPTURE_DIR" ? dir : std::nullopt;
            },
            [this](std::string_view line) { log.emplace_back(line); });
    }
};

// The channels hold constant values of opposite sign.
std::unique_ptr<platform::PcmBuffer> stereo(double rate, std::size_t frames) {
    return harness::planarBuffer(rate, {std::vector<float>(frames, 0.25f), std::vector<float>(frames, -0.25f)});
}

// Opens the file anew and asks for its length, so call it after finalizeAll.
std::int64_t frames(const fs::path& path) { return platform::AudioFile(path).length(); }

TEST(WavCapture, WithoutTheVariableNothingIsRecorded) {
    harness::TempFolder folder("wav-capture");
    WavCapture capture;
    auto registry = capture.make();
    registry.record(*stereo(48000, 10), "system");
    registry.finalizeAll();
    EXPECT_FALSE(registry.enabled());
    EXPECT_TRUE(capture.log.empty());
}

TEST(WavCapture, RecordsEachSourceIntoItsFileAndRewritesAfterFinalize) {
    harness::TempFolder folder("wav-capture");
    WavCapture capture;
    // None of these nested folders exists yet, so the registry has to create the whole chain.
    const fs::path dir = folder / "deep/er/captures";
    capture.dir = dir.string();
    auto registry = capture.make();
    EXPECT_EQ(capture.log,
              Lines{"[aec-capture] TANDU_AEC_CAPTURE_DIR=" + dir.string() + " \u2014 raw mic/system capture enabled"});
    // Two buffers of 480 frames append to one file, giving the 960 expected below.
    registry.record(*stereo(48000, 480), "system");
    registry.record(*stereo(48000, 480), "system");
    registry.record(*harness::planarBuffer(44100, {std::vector<float>(441, 0.5f)}), "microphone");
    registry.finalizeAll();
    EXPECT_EQ(frames(dir / "system.wav"), 960);
    EXPECT_EQ(frames(dir / "mic.wav"), 441);
    EXPECT_EQ(platform::AudioFile(dir / "system.wav").channelCount(), 2u);
    // Entry 0 is the line from construction. The files open with their first buffer, so these
    // lines follow the order of recording.
    EXPECT_EQ(capture.log[1],
              "[aec-capture] recording \u2192 " + (dir / "system.wav").string() + " (48000.0 Hz, 2 ch)");
    EXPECT_EQ(capture.log[2], "[aec-capture] recording \u2192 " + (dir / "mic.wav").string() + " (44100.0 Hz, 1 ch)");

    // A later capture starts both files again.
    registry.record(*stereo(48000, 100), "system");
    // Whatever is not called "system" goes to mic.wav.
    registry.record(*harness::planarBuffer(44100, {std::vector<float>(10, 0.5f)}), "any other name");
    registry.finalizeAll();
    // 100 and not 1060: the file is overwritten, not continued.
    EXPECT_EQ(frames(dir / "system.wav"), 100);
    EXPECT_EQ(frames(dir / "mic.wav"), 10);
    // Closed files take nothing more.
    registry.finalizeAll();
    EXPECT_EQ(frames(dir / "system.wav"), 100);
}

TEST(WavCapture, AFormatChangeDropsBuffersWithALineEach) {
    harness::TempFolder folder("wav-capture");
    WavCapture capture;
    capture.dir = folder.path().string();
    auto registry = capture.make();
    // The first buffer fixes the format of the file. The next two differ in rate and in channel
    // count and are dropped; the fourth matches again and is kept, so 480 + 480 = 960 frames
    // remain.
    registry.record(*stereo(48000, 480), "system");
    registry.record(*stereo(44100, 441), "system");
    registry.record(*harness::planarBuffer(48000, {std::vector<float>(480, 0.1f)}), "system");
    registry.record(*stereo(48000, 480), "system");
    registry.finalizeAll();
    EXPECT_EQ(frames(folder / "system.wav"), 960);
    const std::string dropped = "[aec-capture] format changed mid-capture (system.wav) \u2014 dropping buffer";
    // One line per dropped buffer, not one per capture.
    EXPECT_EQ(std::count(capture.log.begin(), capture.log.end(), dropped), 2);
}

TEST(WavCapture, AnUnwritableFolderFailsOncePerSource) {
    harness::TempFolder folder("wav-capture");
    // A regular file stands where a folder is needed, so creating "captures" beneath it fails
    // whatever the user's permissions.
    const fs::path blocker = folder.write("file", "not a folder");
    WavCapture capture;
    capture.dir = (blocker / "captures").string();
    auto registry = capture.make();
    for (int i = 0; i < 3; ++i) {
        registry.record(*stereo(48000, 48), "system");
        registry.record(*stereo(48000, 48), "microphone");
    }
    // Six attempts leave three lines: the enabling line and one failure for each of the two
    // sources.
    ASSERT_EQ(capture.log.size(), 3u);
    // Just the start is compared, because the reason after the colon comes from the system.
    EXPECT_EQ(
        capture.log[1].rfind("[aec-capture] failed to open " + (blocker / "captures/system.wav").string() + ": ", 0),
        0u);
    EXPECT_EQ(capture.log[2].rfind("[aec-capture] failed to open " + (blocker / "captures/mic.wav").string() + ": ", 0),
              0u);
    // Until the capture ends; then the next capture tries again.
    registry.finalizeAll();
    registry.record(*stereo(48000, 48), "system");
    EXPECT_EQ(capture.log.size(), 4u);
}

}  // namespace
