// The Silero network from its published weights, as the committed ML-program bundle
// (fixtures/, written by scripts/models/silero-vad-bundle), run by the Core ML runtime: against the
// converter's float64 reference, and on real recordings, offline and streaming.
#include "Vocalith/ModelNames.hpp"
#include "Vocalith/Repo.hpp"
#include "Vocalith/Shared/Download/ModelHub.hpp"
#include "Vocalith/VAD/VadManager.hpp"
#include "tools/harness/RealVoiceTimelines.hpp"
#include "tools/harness/TempFolder.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <gtest/gtest.h>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>

#ifndef VOCALITH_SILERO_FIXTURES
#error "VOCALITH_SILERO_FIXTURES names the folder of the committed Silero bundle and reference"
#endif

namespace vocalith {
namespace {

using harness::SpeechInterval;
using harness::VoiceTimeline;

const std::filesystem::path kSileroFixtures = VOCALITH_SILERO_FIXTURES;
constexpr int64_t kSileroPadSamples = 1600;  // the default padding, 0.1 s

std::string sileroSlurp(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

VadConfig sileroConfig() {
    VadConfig config;
    config.computeUnits = coreml::MLComputeUnits::cpuOnly;
    return config;
}

// A manager that found the bundle where the default loading path looks (the models folder under
// $XDG_DATA_HOME), offline: the hub is never asked.
std::unique_ptr<VadManager> sileroFromModelFolder(const harness::TempFolder& folder) {
    const harness::ScopedEnvironmentVariable dataHome("XDG_DATA_HOME", folder.path().string());
    const bool wasOffline = ModelHub::offlineMode();
    ModelHub::setOfflineMode(true);
    const auto bundle = std::string(ModelNames::VAD::sileroVadFile);
    const auto target = folder / "Vocalith" / "Models" / std::string(folderName(Repo::vad)) / bundle;
    std::filesystem::create_directories(target.parent_path());
    std::filesystem::copy(kSileroFixtures / bundle, target, std::filesystem::copy_options::recursive);
    std::unique_ptr<VadManager> manager;
    try {
        manager = std::make_unique<VadManager>(sileroConfig());
    } catch (...) {
        ModelHub::setOfflineMode(wasOffline);
        throw;
    }
    ModelHub::setOfflineMode(wasOffline);
    return manager;
}

// 1e-4, relative beyond 1: the cell state reaches 16, where fp32 sums of a few hundred terms already
// differ from float64 by several 1e-5, and by more under another summation order.
double sileroStateTolerance(double expected) { return 1e-4 * std::max(1.0, std::fabs(expected)); }

TEST(SileroReferenceTest, RuntimeMatchesTheFloat64ReferenceOnEveryChunk) {
    const auto reference = nlohmann::json::parse(sileroSlurp(kSileroFixtures / "silero-reference.json"));
    const std::string pcm = sileroSlurp(kSileroFixtures / reference["audio"]["file"].get<std::string>());
    const auto count = reference["audio"]["samples"].get<size_t>();
    ASSERT_EQ(pcm.size(), 2 * count);
    std::vector<float> audio(count);
    for (size_t i = 0; i < count; ++i) {
        const auto low = static_cast<uint8_t>(pcm[2 * i]), high = static_cast<uint8_t>(pcm[2 * i + 1]);
        audio[i] = static_cast<float>(static_cast<int16_t>(low | (high << 8))) / 32768.0f;
    }
    const harness::TempFolder folder("silero-reference");
    const auto manager = sileroFromModelFolder(folder);
    const auto results = manager->processAudioSamples(audio);
    const auto& chunks = reference["chunks"];
    ASSERT_EQ(results.size(), chunks.size());
    double worst = 0, worstState = 0;
    int voiced = 0, unvoiced = 0;
    for (size_t k = 0; k < results.size(); ++k) {
        SCOPED_TRACE("chunk " + std::to_string(k));
        const double expected = chunks[k]["probability"].get<double>();
        EXPECT_NEAR(results[k].probability, expected, 1e-4);
        worst = std::max(worst, std::fabs(results[k].probability - expected));
        voiced += expected > 0.9;
        unvoiced += expected < 0.1;
        const auto hidden = chunks[k]["hidden_state"].get<std::vector<double>>();
        const auto cell = chunks[k]["cell_state"].get<std::vector<double>>();
        ASSERT_EQ(results[k].outputState.hiddenState.size(), hidden.size());
        ASSERT_EQ(results[k].outputState.cellState.size(), cell.size());
        for (size_t i = 0; i < hidden.size(); ++i) {
            EXPECT_NEAR(results[k].outputState.hiddenState[i], hidden[i], sileroStateTolerance(hidden[i]))
                << "hidden " << i;
            EXPECT_NEAR(results[k].outputState.cellState[i], cell[i], sileroStateTolerance(cell[i])) << "cell " << i;
            worstState = std::max({worstState, std::fabs(results[k].outputState.hiddenState[i] - hidden[i]),
                                   std::fabs(results[k].outputState.cellState[i] - cell[i])});
        }
    }
    // The fixture holds both kinds of chunk, so the match says something about each.
    EXPECT_GE(voiced, 2);
    EXPECT_GE(unvoiced, 2);
    char figures[64];
    std::snprintf(figures, sizeof figures, "%.3g / %.3g", worst, worstState);
    RecordProperty("worst_probability_and_state_differences", figures);
}

// Segments in samples.
std::vector<SpeechInterval> sileroSamples(const std::vector<VadSegment>& segments) {
    std::vector<SpeechInterval> out;
    for (const auto& s : segments)
        out.push_back({std::llround(s.startTime * 16000.0), std::llround(s.endTime * 16000.0)});
    return out;
}

// Every labelled speech is inside a segment, and every segment starts near a labelled start and ends
// near a labelled end: within one chunk plus the padding (neighbours closer than the minimum silence
// share one segment). Without labels, no segment at all.
void expectSileroSegmentsMatchLabels(const VoiceTimeline& timeline, const std::vector<SpeechInterval>& segments) {
    SCOPED_TRACE(timeline.name);
    constexpr int64_t tolerance = VadManager::chunkSize + kSileroPadSamples;
    if (timeline.speech.empty()) {
        EXPECT_TRUE(segments.empty()) << segments.size() << " segments, the first at " << segments.front().start;
        return;
    }
    for (const auto& label : timeline.speech) {
        bool covered = false;
        for (const auto& s : segments) covered |= s.start <= label.start + tolerance && s.end >= label.end - tolerance;
        EXPECT_TRUE(covered) << "speech " << label.start << "…" << label.end << " is not found";
    }
    for (const auto& s : segments) {
        bool startsAtSpeech = false, endsAtSpeech = false;
        for (const auto& label : timeline.speech) {
            startsAtSpeech |= std::llabs(s.start - label.start) <= tolerance;
            endsAtSpeech |= std::llabs(s.end - label.end) <= tolerance;
        }
        EXPECT_TRUE(startsAtSpeech) << "segment " << s.start << "…" << s.end << " starts in silence";
        EXPECT_TRUE(endsAtSpeech) << "segment " << s.start << "…" << s.end << " ends in silence";
    }
}

// One manager, and the timelines with their offline results, made on first use and kept for the
// process (each test runs in its own process under ctest: the sentences need no timelines).
class SileroRealSpeechTest : public ::testing::Test {
protected:
    static VadManager& manager() {
        static const harness::TempFolder folder("silero-real");
        static const std::unique_ptr<VadManager> manager = sileroFromModelFolder(folder);
        return *manager;
    }
    static const std::vector<VoiceTimeline>& timelines() {
        static const std::vector<VoiceTimeline> timelines = harness::alsaTimelines();
        return timelines;
    }
    static std::vector<SpeechInterval> offlineSegments(size_t timeline, const VadSegmentationConfig& config = {}) {
        static const std::vector<std::vector<VadResult>> results = [] {
            std::vector<std::vector<VadResult>> all;
            for (const auto& t : timelines()) all.push_back(manager().processAudioSamples(t.samples));
            return all;
        }();
        return sileroSamples(manager().segmentSpeech(
            results[timeline], static_cast<int64_t>(timelines()[timeline].samples.size()), config));
    }
};

TEST_F(SileroRealSpeechTest, FindsEveryRecordingAndNothingInSilenceOrNoise) {
    ASSERT_EQ(timelines().size(), 4u);
    for (size_t t = 0; t < timelines().size(); ++t) {
        const auto& timeline = timelines()[t];
        if (!timeline.speech.empty()) {
            ASSERT_EQ(timeline.speech.size(), harness::alsaVoiceFiles().size());
        }
        expectSileroSegmentsMatchLabels(timeline, offlineSegments(t));
    }
}

TEST_F(SileroRealSpeechTest, StreamingFindsTheOfflineStartsAndEnds) {
    const VadSegmentationConfig config;
    for (size_t t = 0; t < timelines().size(); ++t) {
        const auto& timeline = timelines()[t];
        SCOPED_TRACE(timeline.name);
        const auto offline = offlineSegments(t, config);
        std::vector<int64_t> starts, ends;
        VadStreamState state = VadManager::makeStreamState();
        const std::span<const float> all(timeline.samples);
        for (size_t at = 0; at < all.size(); at += VadManager::chunkSize) {
            const auto chunk = all.subspan(at, std::min<size_t>(VadManager::chunkSize, all.size() - at));
            const auto result = manager().processStreamingChunk(chunk, state, config, false, 0);
            if (result.event) (result.event->isStart() ? starts : ends).push_back(result.event->sampleIndex);
            state = result.state;
        }
        ASSERT_EQ(starts.size(), offline.size());
        ASSERT_EQ(ends.size(), offline.size()) << "every speech closes: the timelines end in 1.5 s of silence";
        for (size_t i = 0; i < offline.size(); ++i) {
            EXPECT_LE(std::llabs(starts[i] - offline[i].start), VadManager::chunkSize) << "start " << i;
            EXPECT_LE(std::llabs(ends[i] - offline[i].end), VadManager::chunkSize) << "end " << i;
        }
    }
}

// The network carries its state from chunk to chunk: one sample no recording holds, in the middle of a
// word halfway through, must leave every word of the recording found, those after it included.
TEST_F(SileroRealSpeechTest, ASampleNoRecordingHoldsLeavesEveryWordFound) {
    const auto& clean = timelines().front();
    ASSERT_EQ(clean.name, "clean");
    const auto& struck = clean.speech[clean.speech.size() / 2];
    const int64_t at = (struck.start + struck.end) / 2;
    ASSERT_GE(std::count_if(clean.speech.begin(), clean.speech.end(),
                            [at](const SpeechInterval& label) { return label.start > at; }),
              3);
    constexpr float inf = std::numeric_limits<float>::infinity();
    for (const float value : {std::numeric_limits<float>::quiet_NaN(), inf, -inf, 1e30f, -1e30f}) {
        SCOPED_TRACE(value);
        auto samples = clean.samples;
        samples[static_cast<size_t>(at)] = value;
        const auto results = manager().processAudioSamples(samples);
        EXPECT_TRUE(std::all_of(results.begin(), results.end(), [](const VadResult& r) {
            const auto& cell = r.outputState.cellState;
            return std::isfinite(r.probability) &&
                   std::all_of(cell.begin(), cell.end(), [](float v) { return std::isfinite(v); });
        }));
        expectSileroSegmentsMatchLabels(
            clean, sileroSamples(manager().segmentSpeech(results, static_cast<int64_t>(samples.size()), {})));
    }
}

// A hidden state is o·tanh(c), within -1 to +1: a caller's state far outside (3e38 made the products
// overflow to NaN; 1e20 read a quiet chunk as speech) scores as the largest state the network makes.
TEST_F(SileroRealSpeechTest, AHiddenStateBeyondTheNetworksRangeScoresAsItsEdge) {
    const auto& clean = timelines().front();
    const std::vector<float> chunk(clean.samples.begin(), clean.samples.begin() + VadManager::chunkSize);
    const auto scored = [&](float hidden) {
        VadState state = VadState::initial();
        state.hiddenState.assign(VadState::stateWidth, hidden);
        return manager().processChunk(chunk, state).probability;
    };
    for (const float edge : {1.0f, -1.0f}) {
        const float atEdge = scored(edge);
        ASSERT_TRUE(std::isfinite(atEdge));
        for (const float beyond : {1e20f, 3e38f, std::numeric_limits<float>::max()}) {
            SCOPED_TRACE(edge * beyond);
            EXPECT_EQ(scored(edge * beyond), atEdge);
        }
    }
}

// A cell state grows by at most one a step (16 on these recordings): one far beyond, handed in by a
// caller, carries on as one at the bound of 64, so that it decays as the network's own would, while
// one within the bound is the caller's own.
TEST_F(SileroRealSpeechTest, ACellStateFarBeyondWhatTheNetworkReachesCarriesOnAsItsBound) {
    const auto& clean = timelines().front();
    const std::vector<float> chunk(clean.samples.begin(), clean.samples.begin() + VadManager::chunkSize);
    const auto next = [&](float cell) {
        VadState state = VadState::initial();
        state.cellState.assign(VadState::stateWidth, cell);
        return manager().processChunk(chunk, state);
    };
    for (const float sign : {1.0f, -1.0f}) {
        const auto atBound = next(sign * 64.0f);
        ASSERT_TRUE(std::isfinite(atBound.probability));
        for (const float beyond : {1e6f, 1e30f, std::numeric_limits<float>::max()}) {
            SCOPED_TRACE(sign * beyond);
            const auto held = next(sign * beyond);
            EXPECT_EQ(held.outputState.cellState, atBound.outputState.cellState);
            EXPECT_EQ(held.outputState.hiddenState, atBound.outputState.hiddenState);
            EXPECT_EQ(held.probability, atBound.probability);
        }
        EXPECT_NE(next(sign * 48.0f).outputState.cellState, atBound.outputState.cellState) << sign;
    }
}

TEST_F(SileroRealSpeechTest, FindsSentencesSpokenByEspeak) {
    const harness::TempFolder folder("silero-espeak");
    const auto spoken = harness::spokenTimelines(folder.path());
    ASSERT_EQ(spoken.size(), harness::spokenSentences().size());
    for (const auto& timeline : spoken) {
        ASSERT_EQ(timeline.speech.size(), 1u);
        const auto segments = sileroSamples(manager().segmentSpeech(timeline.samples, {}));
        ASSERT_FALSE(segments.empty()) << timeline.name;
        expectSileroSegmentsMatchLabels(timeline, segments);
    }
}

}  // namespace
}  // namespace vocalith
