/*
 * Lets a test run the recogniser over a fixed script and compare what it reports. transcribe()
 * sets a callback, feeds the samples, finishes and collects the results; expectScript() holds them
 * against the constants below, which describe one script and have to change together. The
 * MultilingualTest fixture supplies numbered model folders, loaded recognisers and the captured
 * log, and clears the process-wide settings before and after each test.
 */
#pragma once
// Recognisers over stand-in multilingual folders, the scripted tone audio that feeds them, and the
// log they write.
#include "Vocalith/ASR/Parakeet/Streaming/Nemotron/Multilingual/MultilingualEnvironment.hpp"
#include "Vocalith/ASR/Parakeet/Streaming/Nemotron/Multilingual/StreamingNemotronMultilingualAsrManager.hpp"
#include "platform/audio/PcmBuffer.hpp"
#include "platform/log/MemoryLogSink.hpp"
#include "tests/support/MultilingualToneKit.hpp"
#include "tests/support/NemotronToneKit.hpp"
#include "tests/support/PcmSamples.hpp"
#include "tools/harness/TempFolder.hpp"

#include <algorithm>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

namespace vocalith::testing {

using Kit = testsupport::MultilingualToneKit;

// Runs process() on no new audio: decodes what is pending (a chunk that failed before).
inline void retry(StreamingNemotronMultilingualAsrManager& m) { m.process(std::span<const float>{}); }

// Five chunks: a German tag (class 12 under the automatic prompt), then words in every chunk, one
// on a chunk's first frame, one running across a boundary.
inline const std::vector<testsupport::TonePiece> kStreamScript{{12, 0.16},      {0, 0.40}, {1, 0.64}, {2, 1.12},
                                                               {3, 1.52, 0.32}, {4, 2.00}, {5, 2.24}, {6, 2.56}};
// Five chunks of 0.56 s, with boundaries at 0.56, 1.12, 1.68 and 2.24 s; the word from 1.52 to
// 1.84 s crosses the third.
inline constexpr double kScriptSeconds = 2.80;
// Start times of the words divided by 0.08 s per frame, leaving out the tag: 0.40 / 0.08 = 5 and
// 2.56 / 0.08 = 32. Seven frames make a chunk, so frames 14 and 19 both fall in the third chunk
// and arrive in one partial.
inline const std::vector<int64_t> kWordFrames{5, 8, 14, 19, 25, 28, 32};
inline const std::vector<std::string> kPartials{"alpha", "alpha bravo", "alpha bravo charlie delta",
                                                "alpha bravo charlie delta echo",
                                                "alpha bravo charlie delta echo foxtrot golf"};
inline const std::string kText = "alpha bravo charlie delta echo foxtrot golf";

struct Transcription {
    std::string text;
    std::vector<TokenTiming> timings;
    std::vector<std::string> partials;
    std::optional<std::string> language;
    StreamingNemotronMultilingualAsrManager::DecodeStats stats;
};

// Feeds in buffers of `frames` samples (0: all at once), retrying a failed chunk until it passes.
inline void feed(StreamingNemotronMultilingualAsrManager& m, std::span<const float> samples, std::size_t frames = 0) {
    // The step must not be 0, or the loop would never advance. The last buffer may be shorter than
    // the others.
    if (frames == 0) frames = std::max<std::size_t>(samples.size(), 1);
    for (std::size_t at = 0; at < samples.size(); at += frames)
        EXPECT_EQ(m.process(samples.subspan(at, std::min(frames, samples.size() - at))), "");
}

inline Transcription transcribe(StreamingNemotronMultilingualAsrManager& m, std::span<const float> samples,
                                std::size_t frames = 0) {
    Transcription run;
    m.setPartialCallback([&](const std::string& text) { run.partials.push_back(text); });
    feed(m, samples, frames);
    auto [text, timings] = m.finishWithTokenTimings();
    run.text = text;
    run.timings = timings;
    run.language = m.detectedLanguage();
    run.stats = m.lastDecodeStats();
    // The callback holds a reference to the local run, so it has to be removed before the function
    // returns.
    m.setPartialCallback({});
    return run;
}

inline void expectScript(const Transcription& run) {
    EXPECT_EQ(run.text, kText);
    EXPECT_EQ(run.partials, kPartials);
    EXPECT_EQ(run.language, "de");
    // Eight is the seven words plus the tag, and five the chunks. The tag gets no entry in the
    // timings.
    EXPECT_EQ(run.stats, (StreamingNemotronMultilingualAsrManager::DecodeStats{8, "de", 5}));
    // A fatal check, because the loop below indexes timings by the length of kWordFrames.
    ASSERT_EQ(run.timings.size(), kWordFrames.size());
    for (std::size_t i = 0; i < kWordFrames.size(); ++i) {
        const int64_t id = Kit::englishWord(static_cast<int>(i));
        EXPECT_EQ(run.timings[i], (TokenTiming{Kit::piece(id), id, 0.08 * static_cast<double>(kWordFrames[i]),
                                               0.08 * static_cast<double>(kWordFrames[i]) + 0.08, 1.0f}))
            << i;
    }
}

class MultilingualTest : public ::testing::Test {
protected:
    // The settings are cached per process, so without the resets a value read in one test would
    // carry over into the next.
    MultilingualTest() : log_(platform::MemoryLogSink::install()) { MultilingualEnvironment::resetProcessSettings(); }
    ~MultilingualTest() override { MultilingualEnvironment::resetProcessSettings(); }

    std::filesystem::path folder(const testsupport::MultilingualFolderOptions& options = {}) {
        // A new number for each call keeps several folders of one test apart.
        const auto path = temp_ / ("models" + std::to_string(++folders_));
        testsupport::writeMultilingualToneFolder(path, options);
        return path;
    }
    std::unique_ptr<StreamingNemotronMultilingualAsrManager> recogniser(
        const testsupport::MultilingualFolderOptions& options = {}) {
        auto made = std::make_unique<StreamingNemotronMultilingualAsrManager>();
        // The folder lies in the fixture's temp_, so it outlives a recogniser held by the test
        // body.
        made->loadModels(folder(options));
        return made;
    }
    // Messages of the recogniser's category, in order.
    std::vector<std::string> logLines() const {
        std::vector<std::string> lines;
        for (const auto& r : log_->records())
            if (r.category == StreamingNemotronMultilingualAsrManager::logCategory) lines.push_back(r.message);
        return lines;
    }
    int linesStartingWith(const std::string& prefix) const {
        const auto lines = logLines();
        return static_cast<int>(
            std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(prefix); }));
    }
    std::vector<float> samples(const std::vector<testsupport::TonePiece>& script, double seconds) const {
        return tones_.samples(script, seconds);
    }

    harness::TempFolder temp_;
    testsupport::NemotronToneKit tones_;
    std::shared_ptr<platform::MemoryLogSink> log_;
    int folders_ = 0;
};

}  // namespace vocalith::testing
