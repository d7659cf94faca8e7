#include "sidecar/Sources/AudioTapCLI/NemotronSource.hpp"
#include "tests/sidecar/Sources/AudioTapCLI/RecogniserFakes.hpp"

#include <cmath>
#include <future>
#include <gtest/gtest.h>
#include <random>
#include <string>
#include <vector>

namespace {

using sidecartest::ScriptedNemotron;
using sidecartest::timing;
using tandu::Event;
using tandu::NemotronSource;
using tandu::NemotronSourceEnvironment;
using tandu::RecordingEventSink;
using tandu::RmsHistory;
using tandu::VadTracker;
using Strings = std::vector<std::string>;

const std::string w = "\u2581";

// One source on a scripted recogniser, its tracker and sink, and the log lines it writes.
struct SourceFixture {
    ScriptedNemotron recogniser;
    RecordingEventSink sink;
    RmsHistory levels{300};
    VadTracker tracker{1, sink, 3600};
    Strings log;
    std::unique_ptr<NemotronSource> source;

    explicit SourceFixture(bool applyITN = false, std::int64_t devAsrSlowMs = 0) {
        NemotronSourceEnvironment environment;
        environment.devAsrSlowMs = devAsrSlowMs;
        // Upper case marks what went through the normaliser; "um" normalises to nothing.
        environment.normalizeSentence = [](std::string_view text) {
            if (text == "um.") return std::string(" ");
            std::string upper(text);
            for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            return upper;
        };
        environment.log = [this](std::string_view line) { log.emplace_back(line); };
        source = std::make_unique<NemotronSource>(recogniser, 1, RmsHistory::Source::mic, levels, nullptr, tracker,
                                                  sink, applyITN, std::move(environment));
    }

    // 100 ms of 16 kHz audio.
    void feed(std::uint32_t frames = 1600) {
        auto buffer = platform::PcmBuffer::make(*platform::AudioFormat::monoFloat32(16000), frames);
        buffer->setFrameLength(frames);
        source->feed(*buffer);
    }

    // "chunk:text" (with "+" for final, "~" for paused) and "vad_start", "vad_end" in order.
    Strings emitted() const {
        Strings out;
        for (const auto& event : sink.events()) {
            const auto& name = std::get<std::string>(event.at("event"));
            if (name != "transcript_chunk") {
                out.push_back(name);
                continue;
            }
            std::string mark = std::get<bool>(event.at("is_final")) ? "+" : "";
            if (event.contains("paused")) mark += "~";
            out.push_back("chunk" + mark + ":" + std::get<std::string>(event.at("text")));
        }
        return out;
    }
};

TEST(NemotronSource, AudioTimeIsWholeDecodedChunks) {
    SourceFixture f;
    for (int i = 0; i < 15; ++i) f.feed();
    EXPECT_DOUBLE_EQ(f.source->audioTime(), 1.12);
    // Before the first drain the chunk length is unknown and the time is what was fed.
    SourceFixture failing;
    failing.recogniser.failingCalls = {1};
    failing.feed();
    EXPECT_DOUBLE_EQ(failing.source->audioTime(), 0.1);
}

TEST(NemotronSource, EmitsClosedChunksThenAChangedPartialThenAPauseHint) {
    SourceFixture f;
    f.recogniser.decodedByCall = {
        {1, {timing(w + "hel", 0.0, 0.08)}},
        {3, {timing("lo", 0.08, 0.16)}},
        {5, {timing(".", 0.16, 0.24)}},
        {6, {timing(w + "hello", 0.4, 0.48)}},
    };
    // 560 ms chunks: time 0.56 from the 6th buffer of 100 ms on, 1.12 from the 12th.
    for (int i = 0; i < 12; ++i) f.feed();
    EXPECT_EQ(f.emitted(),
              (Strings{"chunk:hel", "vad_start", "chunk:hello", "chunk+:hello.", "chunk:hello", "chunk~:hello"}));
    // Each pass reads only the timings after those already consumed.
    EXPECT_EQ(f.recogniser.timingReads.front(), 0u);
    EXPECT_EQ(f.recogniser.timingReads.back(), 4u);
}

TEST(NemotronSource, OnlyConfirmedChunksAndPauseHintsAreNormalised) {
    for (const bool applyITN : {false, true}) {
        SCOPED_TRACE(applyITN);
        SourceFixture f(applyITN);
        f.recogniser.decodedByCall = {{1, {timing(w + "one", 0.0, 0.04)}},
                                      {2, {timing(w + "two.", 0.04, 0.08)}},
                                      {3, {timing(w + "three", 0.08, 0.12)}}};
        for (int i = 0; i < 12; ++i) f.feed();
        if (applyITN)
            EXPECT_EQ(f.emitted(), (Strings{"chunk:one", "vad_start", "chunk+:ONE TWO.", "chunk:three", "chunk~:THREE",
                                            "chunk+:THREE"}));
        else
            EXPECT_EQ(f.emitted(), (Strings{"chunk:one", "vad_start", "chunk+:one two.", "chunk:three", "chunk~:three",
                                            "chunk+:three"}));
    }
}

TEST(NemotronSource, ANormalisedTextReachesTheTrackerAsEmitted) {
    SourceFixture f(true);
    f.recogniser.decodedByCall = {{1, {timing(w + "um", 0.0, 0.08), timing(".", 0.08, 0.1)}}};
    f.feed();
    // The normaliser blanked the chunk: no event, and the tracker saw no speech either.
    EXPECT_TRUE(f.emitted().empty());
    EXPECT_FALSE(f.tracker._testIsSpeaking());
}

TEST(NemotronSource, AProcessErrorIsLoggedTimeStillAdvancesAndTheNextBufferDrains) {
    SourceFixture f;
    f.recogniser.decodedByCall = {{1, {timing(w + "a", 0.0, 0.08)}}, {2, {timing(w + "b", 0.1, 0.2)}}};
    f.recogniser.failingCalls = {2};
    f.feed();
    f.feed();
    EXPECT_EQ(f.log, Strings{"[nemotron:1] process error: scripted process failure 2"});
    EXPECT_EQ(f.recogniser.timingReads.size(), 1u);
    EXPECT_DOUBLE_EQ(f.source->audioTime(), 0.0);
    for (int i = 0; i < 4; ++i) f.feed();
    EXPECT_DOUBLE_EQ(f.source->audioTime(), 0.56);
    EXPECT_EQ(f.recogniser.timingReads.size(), 5u);
}

TEST(NemotronSource, AFailingFinishStillFlushesThePendingTokens) {
    SourceFixture f;
    f.recogniser.decodedByCall = {{1, {timing(w + "hi", 0.0, 0.08)}}};
    f.recogniser.finishFails = true;
    f.feed();
    f.source->finishSession();
    EXPECT_EQ(f.emitted(), (Strings{"chunk:hi", "vad_start", "chunk+:hi"}));
    EXPECT_EQ(f.log, Strings{"[nemotron:1] finish error: scripted finish failure"});
    EXPECT_EQ(f.recogniser.resets, 1);
}

TEST(NemotronSource, FinishTakesOnlyTheNewTimingsAndTheSourceThenTakesNoAudio) {
    SourceFixture f;
    f.recogniser.decodedByCall = {{1, {timing(w + "good", 0.0, 0.08)}}};
    f.recogniser.decodedAtFinish = {timing(w + "bye", 0.1, 0.2)};
    f.feed();
    f.source->finishSession();
    EXPECT_EQ(f.emitted(), (Strings{"chunk:good", "vad_start", "chunk+:good bye"}));
    const size_t events = f.sink.events().size();
    f.feed();
    f.source->finishSession();
    EXPECT_EQ(f.recogniser.processedFrames.size(), 1u);
    EXPECT_EQ(f.sink.events().size(), events);
}

TEST(NemotronSource, FinishingEndsADeveloperDelayUnderWay) {
    using namespace std::chrono_literals;
    SourceFixture f(false, 600000);  // ten minutes before each recogniser call
    f.recogniser.decodedAtFinish = {timing(w + "late", 0.0, 0.08)};
    auto feeding = std::async(std::launch::async, [&] { f.feed(); });
    std::this_thread::sleep_for(200ms);  // the feed is in its delay
    auto finishing = std::async(std::launch::async, [&] { f.source->finishSession(); });
    // The deadlines only turn the old ten-minute wait into a failure.
    ASSERT_EQ(finishing.wait_for(30s), std::future_status::ready);
    ASSERT_EQ(feeding.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(f.recogniser.finishes, 1);
    EXPECT_LE(f.recogniser.processedFrames.size(), 1u);
    // Later delays are skipped as well.
    auto later = std::async(std::launch::async, [&] { f.feed(); });
    ASSERT_EQ(later.wait_for(30s), std::future_status::ready);
}

// Audio skipped between feeds moves every later word by the span skipped, so that the words keep
// their time on the stream; a word that began before the cut, decoded after it, stays where it
// began. Sweep: seeded runs of feeds and skips of random lengths, one word every 1.2 s of audio
// fed, some begun in the buffer before; each final chunk starts where the reference puts it.
TEST(NemotronSource, WordsAfterASkipKeepTheirTimeOnTheStream) {
    for (std::uint32_t seed = 1; seed <= 40; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::mt19937 random(seed);
        SourceFixture f;
        struct Cut {
            double fedAt, seconds;
        };
        std::vector<Cut> cuts;
        std::vector<double> wordStarts;  // on the recogniser's own time
        double fed = 0;
        int call = 0;
        for (int step = 0; step < 120; ++step) {
            if (std::uniform_int_distribution<int>(0, 9)(random) == 0) {
                const double seconds = std::uniform_real_distribution<double>(0.05, 40)(random);
                cuts.push_back({fed, seconds});
                f.source->skip(seconds);
            }
            ++call;
            if (call % 12 == 0) {
                // Begun in this buffer, or in the one before it (before a cut made between them).
                const double start = fed + (std::bernoulli_distribution(0.5)(random) ? 0.01 : -0.05);
                f.recogniser.decodedByCall[call] = {timing(w + "w" + std::to_string(call), start, start + 0.04)};
                wordStarts.push_back(start);
            }
            f.feed();
            fed += 0.1;
            const double expected = 0.56 * std::floor(fed / 0.56);
            double shift = 0;
            for (const Cut& cut : cuts)
                if (cut.fedAt <= expected) shift += cut.seconds;
            ASSERT_NEAR(f.source->audioTime(), expected + shift, 1e-6);
        }
        f.source->finishSession();
        std::vector<double> starts;
        for (const auto& event : f.sink.events())
            if (std::get<std::string>(event.at("event")) == "transcript_chunk" && std::get<bool>(event.at("is_final")))
                starts.push_back(std::get<double>(event.at("ts_start")));
        ASSERT_EQ(starts.size(), wordStarts.size());
        for (size_t i = 0; i < starts.size(); ++i) {
            double shift = 0;
            for (const Cut& cut : cuts)
                if (cut.fedAt <= wordStarts[i]) shift += cut.seconds;
            EXPECT_NEAR(starts[i], wordStarts[i] + shift, 1e-6) << "word " << i;
        }
    }
}

TEST(NemotronSource, ASkipIsForgottenAtTheEndOfTheSessionAndIgnoredAfterIt) {
    SourceFixture f;
    f.source->skip(5);
    f.source->skip(std::nan(""));
    f.source->skip(-1);
    for (int i = 0; i < 6; ++i) f.feed();
    EXPECT_DOUBLE_EQ(f.source->audioTime(), 5.56);
    f.source->finishSession();
    f.source->skip(3);
    EXPECT_DOUBLE_EQ(f.source->audioTime(), 0.0);
}

}  // namespace
