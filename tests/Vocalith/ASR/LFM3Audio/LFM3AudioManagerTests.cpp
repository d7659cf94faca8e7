#include "Vocalith/ASR/LFM3Audio/LFM3AudioError.hpp"
#include "Vocalith/ASR/LFM3Audio/LFM3AudioManager.hpp"
#include "Vocalith/Shared/Audio/AudioWAV.hpp"
#include "tests/support/Caught.hpp"
#include "tests/support/Gate.hpp"
#include "tests/support/lfm3/LFM3AudioStandIns.hpp"
#include "tools/harness/TempFolder.hpp"

#include <algorithm>
#include <atomic>
#include <deque>
#include <fstream>
#include <gtest/gtest.h>
#include <thread>

using namespace vocalith;
namespace lfm3 = testsupport::lfm3;

namespace {

// codes: one token per run of codes; endAtOnce: the end id; stuck: "a" for ever; endOfText:
// the end-of-text id 124900 unless suppressed, then "a".
enum class ManagerScript { codes, endAtOnce, stuck, endOfText };

// A language model that answers from the audio rows it was fed: one token per run of equal
// non-zero encoder codes (the letter a…h of code mod 8), then the end id. Its reset can be held
// at a gate. The manager calls it only from inside its serial section, so what it records there
// (its calls, and the thread of each reset) is the order in which callers were served, however
// late each caller's thread wakes afterwards.
class ScriptedLanguageModel final : public LFM3AudioLanguageModel {
public:
    explicit ScriptedLanguageModel(ManagerScript script) : script_(script) {}

    void prepare(std::int64_t) override {
        std::lock_guard lock(mutex_);
        calls_.push_back("prepare");
    }
    void reset() override {
        {
            std::lock_guard lock(mutex_);
            ++resets;
            calls_.push_back("reset");
            resetBy_.push_back(std::this_thread::get_id());
        }
        gate.pass();
        std::lock_guard lock(mutex_);
        calls_.push_back("reset done");
        queue_.clear();
    }
    LFM3AudioFeedResult feed(const LFM3AudioRows& rows, const LFM3AudioWant& want) override {
        if (const auto* fed = std::get_if<LFM3AudioRows::Interleaved>(&rows.value)) {
            firstIds.push_back(fed->ids.empty() ? -1 : fed->ids.front());
            audioRows.push_back(std::int64_t(fed->audio.size() / 2048));
            std::int64_t previous = 0;
            for (std::size_t at = 0; at + 2048 <= fed->audio.size(); at += 2048) {
                const std::int64_t code =
                    std::int64_t(fed->audio[at + 3].toFloat()) * 1024 + std::int64_t(fed->audio[at + 4].toFloat());
                if (code != 0 && code != previous) queue_.push_back(std::int32_t(1 + code % 8));
                previous = code;
            }
        }
        if (script_ == ManagerScript::stuck) return {1, {}};
        if (script_ == ManagerScript::endOfText)
            return {std::get<LFM3AudioWant::Greedy>(want.value).suppress.count(124900) ? 1 : 124900, {}};
        if (script_ == ManagerScript::endAtOnce || queue_.empty()) return {125014, {}};
        const std::int32_t next = queue_.front();
        queue_.pop_front();
        return {next, {}};
    }

    std::vector<std::string> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    // Which of `callers` ran each reset, in order (-1 for another thread).
    std::vector<int> resetOrder(const std::vector<std::thread::id>& callers) const {
        std::lock_guard lock(mutex_);
        std::vector<int> order;
        for (const auto& by : resetBy_) {
            const auto at = std::find(callers.begin(), callers.end(), by);
            order.push_back(at == callers.end() ? -1 : int(at - callers.begin()));
        }
        return order;
    }

    testsupport::Gate gate;
    std::atomic<int> resets = 0;
    std::vector<std::int32_t> firstIds;   // first id of each multi-row feed
    std::vector<std::int64_t> audioRows;  // audio rows of each multi-row feed

private:
    ManagerScript script_;
    std::deque<std::int32_t> queue_;
    mutable std::mutex mutex_;
    std::vector<std::string> calls_;
    std::vector<std::thread::id> resetBy_;
};

struct ManagerFixture {
    harness::TempFolder folder{"lfm3-manager"};
    ScriptedLanguageModel* model = nullptr;
    std::unique_ptr<LFM3AudioManager> manager;

    explicit ManagerFixture(ManagerScript script) {
        lfm3::writeModelFolder(folder.path());
        const LFM3AudioModels models = LFM3AudioModels::load(folder.path());
        auto scripted = std::make_unique<ScriptedLanguageModel>(script);
        model = scripted.get();
        manager = std::make_unique<LFM3AudioManager>(LFM3AudioTokenizer(models.tokenizerURL), std::move(scripted),
                                                     std::make_unique<LFM3AudioCoreMLEncoder>(models.encoder));
    }
};

// Bands 83, 90, 84: codes 84, 91, 85, letters e, d, f (silence between them drops out).
std::vector<int> managerBands() {
    std::vector<int> bands;
    for (int band : {83, 90, 84}) {
        for (int i = 0; i < 6; ++i) bands.push_back(band);
        bands.push_back(-1);
    }
    return bands;
}

TEST(LFM3AudioManager, TranscribesAToneScriptFromSamplesAndFromA48kHzFile) {
    ManagerFixture fixture(ManagerScript::codes);
    const std::vector<float> samples = programkit::lfm3::toneScript(managerBands());
    const LFM3AudioTranscription fromSamples = fixture.manager->transcribe(std::span<const float>(samples));
    EXPECT_EQ(fromSamples.text, "edf");
    EXPECT_EQ(fromSamples.tokenCount, 3);
    EXPECT_DOUBLE_EQ(fromSamples.audioDuration, double(samples.size()) / 16000);

    // Three times the rate by linear steps: the converter's low-pass keeps the tones.
    std::vector<float> high;
    for (std::size_t i = 0; i < samples.size(); ++i) {
        const float next = i + 1 < samples.size() ? samples[i + 1] : 0.0f;
        for (int k = 0; k < 3; ++k) high.push_back(samples[i] + (next - samples[i]) * float(k) / 3);
    }
    const auto bytes = AudioWAV::data(high, 48000, false);
    const auto wav = fixture.folder.path() / "tones.wav";
    std::ofstream(wav, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    EXPECT_EQ(fixture.manager->transcribe(wav).text, "edf");
}

TEST(LFM3AudioManager, LongRecordingsAreTwoSegmentsJoinedWithOneBlank) {
    ManagerFixture fixture(ManagerScript::codes);
    // 50 s: band 90 up to 27.6 s, 0.8 s of silence where the cut falls, then band 100.
    std::vector<int> bands(625, 99);
    for (int i = 0; i < 345; ++i) bands[std::size_t(i)] = 90;
    for (int i = 345; i < 355; ++i) bands[std::size_t(i)] = -1;
    const std::vector<float> samples = programkit::lfm3::toneScript(bands);
    const LFM3AudioTranscription result = fixture.manager->transcribe(std::span<const float>(samples));
    EXPECT_EQ(result.text, "d e");
    EXPECT_EQ(result.tokenCount, 2);
    EXPECT_EQ(fixture.model->resets, 2);
}

TEST(LFM3AudioManager, EndsAtTheEndIdOrTheTokenBudget) {
    const std::vector<float> samples = programkit::lfm3::toneScript(managerBands());
    ManagerFixture ending(ManagerScript::endAtOnce);
    const LFM3AudioTranscription none = ending.manager->transcribe(std::span<const float>(samples));
    EXPECT_EQ(none.text, "");
    EXPECT_EQ(none.tokenCount, 0);
    ManagerFixture stuck(ManagerScript::stuck);
    const LFM3AudioTranscription budget = stuck.manager->transcribe(std::span<const float>(samples));
    EXPECT_EQ(budget.tokenCount, 1024);
    EXPECT_EQ(budget.text, std::string(1024, 'a'));
}

TEST(LFM3AudioManager, WaitersAreServedInArrivalOrderAndTheirWaitIsNotCounted) {
    using Clock = std::chrono::steady_clock;
    const auto seconds = [](Clock::duration d) { return std::chrono::duration<double>(d).count(); };
    ManagerFixture fixture(ManagerScript::endAtOnce);
    const std::vector<float> samples = programkit::lfm3::toneScript({90});
    fixture.model->gate.hold();
    std::vector<double> times(4);
    std::vector<Clock::time_point> returned(4);
    std::vector<std::thread::id> ids;
    std::vector<std::thread> callers;
    Clock::time_point firstAtGate;
    for (int i = 0; i < 4; ++i) {
        callers.emplace_back([&, i] {
            times[std::size_t(i)] = fixture.manager->transcribe(std::span<const float>(samples)).processingTime;
            returned[std::size_t(i)] = Clock::now();
        });
        ids.push_back(callers.back().get_id());
        // The first caller holds the context at the gate; each later one queues before the next starts.
        while (i == 0 ? fixture.model->resets == 0 : fixture.manager->waitingCount() < std::size_t(i))
            std::this_thread::yield();
        if (i == 0) firstAtGate = Clock::now();
    }
    // The waiters stay queued a while, so that a wait wrongly counted would show in their times;
    // the outcome holds however long the hold really lasts.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const Clock::time_point opened = Clock::now();
    fixture.model->gate.open();
    for (auto& caller : callers) caller.join();
    EXPECT_EQ(fixture.model->resetOrder(ids), (std::vector<int>{0, 1, 2, 3}));
    // The first caller's time covers its hold at the gate; a waiter took the context only after the
    // gate opened, so its own time fits between the opening and its return.
    EXPECT_GE(times[0], seconds(opened - firstAtGate));
    for (std::size_t i = 1; i < 4; ++i) EXPECT_LE(times[i], seconds(returned[i] - opened)) << "waiter " << i;
}

// Samples whose frames complete `frames` mel frames (400 samples for the first, 160 for each next).
std::vector<float> liveSamples(std::int64_t frames) {
    std::vector<int> bands(std::size_t(frames / 8 + 2), 90);
    std::vector<float> samples = programkit::lfm3::toneScript(bands);
    samples.resize(std::size_t(400 + 160 * (frames - 1)));
    return samples;
}

TEST(LFM3AudioManagerLive, ChunksOf96FramesFeedTheModel) {
    ManagerFixture fixture(ManagerScript::stuck);
    fixture.manager->startLiveTranscription();
    EXPECT_EQ(fixture.manager->appendLiveAudio(liveSamples(95)), "");
    EXPECT_EQ(fixture.model->resets, 0) << "the model is untouched below one chunk";
    // The frames of 95 + 193 = 288: three chunks in one append, each stuck at 48 tokens.
    const std::vector<float> more = liveSamples(289);
    const std::string text =
        fixture.manager->appendLiveAudio(std::span<const float>(more).subspan(liveSamples(95).size()));
    EXPECT_EQ(text, std::string(3 * 48, 'a'));
    EXPECT_EQ(fixture.model->audioRows, (std::vector<std::int64_t>{12, 12, 12}));
    EXPECT_EQ(fixture.model->resets, 1);
    // The first chunk starts from the live prompt, the others from the end id.
    ASSERT_EQ(fixture.model->firstIds.size(), 3u);
    EXPECT_NE(fixture.model->firstIds[0], 125014);
    EXPECT_EQ(fixture.model->firstIds[1], 125014);
    EXPECT_EQ(fixture.manager->liveTranscript(), text);
}

TEST(LFM3AudioManagerLive, TheContextRestartsBeforeChunk32AndTheTranscriptStays) {
    ManagerFixture fixture(ManagerScript::codes);
    fixture.manager->startLiveTranscription();
    const std::vector<float> samples = liveSamples(32 * 96 + 1);
    fixture.manager->appendLiveAudio(std::span<const float>(samples).first(liveSamples(31 * 96).size()));
    EXPECT_EQ(fixture.model->resets, 1);
    const std::string before = fixture.manager->liveTranscript();
    fixture.manager->appendLiveAudio(std::span<const float>(samples).subspan(liveSamples(31 * 96).size()));
    EXPECT_EQ(fixture.model->resets, 2);
    ASSERT_EQ(fixture.model->firstIds.size(), 32u);
    EXPECT_EQ(fixture.model->firstIds[31], fixture.model->firstIds[0]) << "chunk 32 starts with the live prompt";
    EXPECT_TRUE(fixture.manager->liveTranscript().starts_with(before));
}

TEST(LFM3AudioManagerLive, SessionErrors) {
    ManagerFixture fixture(ManagerScript::endAtOnce);
    const std::string none = "No LFM3-Audio live transcription session; call startLiveTranscription() first";
    const std::string active = "A LFM3-Audio live transcription session is active; finish it first";
    const auto failure = [](const std::function<void()>& body) {
        const auto error = testsupport::caught<LFM3AudioError>(body);
        return error ? std::string(error->what()) : "no error";
    };
    EXPECT_EQ(failure([&] { fixture.manager->appendLiveAudio({}); }), none);
    EXPECT_EQ(failure([&] { fixture.manager->finishLiveTranscription(); }), none);
    EXPECT_NO_THROW(fixture.manager->cancelLiveTranscription());
    fixture.manager->startLiveTranscription();
    EXPECT_EQ(failure([&] { fixture.manager->startLiveTranscription(); }), active);
    const std::vector<float> samples(16000, 0.0f);
    EXPECT_EQ(failure([&] { fixture.manager->transcribe(std::span<const float>(samples)); }), active);
    fixture.manager->cancelLiveTranscription();
    EXPECT_EQ(failure([&] { fixture.manager->finishLiveTranscription(); }), none);
    EXPECT_NO_THROW(fixture.manager->transcribe(std::span<const float>(samples)));
}

TEST(LFM3AudioManagerLive, AFinishCutsWhatIsLeftIntoAFinalChunk) {
    const struct {
        std::int64_t frames;
        std::vector<std::int64_t> chunks;
    } cuts[] = {{0, {0}}, {1, {1}}, {95, {95}}, {96, {96}}, {97, {96, 1}}, {193, {96, 96, 1}}};
    for (const auto& c : cuts) EXPECT_EQ(LFM3AudioManager::finishChunkFrames(c.frames), c.chunks) << c.frames;

    // 15,599 samples: 95 frames while streaming, the 96th only when finishing. 160 × 96 more
    // samples put one chunk before the finish.
    const struct {
        ManagerScript script;
        std::size_t samples;
        std::string appended, finished;
        std::vector<std::int64_t> rows;
    } runs[] = {
        {ManagerScript::stuck, 15'599, "", std::string(96, 'a'), {12}},
        {ManagerScript::stuck, 15'599 + 160 * 96, std::string(48, 'a'), std::string(48 + 96, 'a'), {12, 12}},
        // Only chunks that are not final suppress the end of text; a final chunk stops at it.
        {ManagerScript::endOfText, 15'599 + 160 * 96, std::string(48, 'a'), std::string(48, 'a'), {12, 12}},
    };
    for (const auto& run : runs) {
        ManagerFixture fixture(run.script);
        const std::vector<float> samples = programkit::lfm3::toneScript(std::vector<int>(run.samples / 1280 + 1, 90));
        fixture.manager->startLiveTranscription();
        EXPECT_EQ(fixture.manager->appendLiveAudio(std::span<const float>(samples).first(run.samples)), run.appended);
        EXPECT_EQ(fixture.manager->finishLiveTranscription(), run.finished);
        EXPECT_EQ(fixture.model->audioRows, run.rows);
        EXPECT_EQ(fixture.manager->liveTranscript(), "") << "the session ended";
    }
}

// A start waits for the finish that holds the context, so the encoder is never reset under it;
// an append that a cancel overtook stores nothing, and the session stays gone.
TEST(LFM3AudioManagerLive, StartWaitsForTheContextAndACancelledAppendStoresNothing) {
    {
        ManagerFixture fixture(ManagerScript::endAtOnce);
        fixture.manager->startLiveTranscription();
        fixture.manager->appendLiveAudio(liveSamples(95));
        fixture.model->gate.hold();
        std::thread finishing([&] { fixture.manager->finishLiveTranscription(); });
        while (fixture.model->resets == 0) std::this_thread::yield();
        std::thread starting([&] { fixture.manager->startLiveTranscription(); });
        // Queued behind the finish, or (wrongly) already preparing beside it.
        while (fixture.manager->waitingCount() == 0 && fixture.model->calls().size() < 3) std::this_thread::yield();
        fixture.model->gate.open();
        finishing.join();
        starting.join();
        EXPECT_EQ(fixture.model->calls(), (std::vector<std::string>{"prepare", "reset", "reset done", "prepare"}))
            << "the start prepares only after the finish";
        EXPECT_EQ(fixture.manager->appendLiveAudio(liveSamples(95)), "") << "the new session is open";
    }
    {
        ManagerFixture fixture(ManagerScript::stuck);
        fixture.manager->startLiveTranscription();
        fixture.model->gate.hold();
        std::string appended;
        std::thread appending([&] { appended = fixture.manager->appendLiveAudio(liveSamples(97)); });
        while (fixture.model->resets == 0) std::this_thread::yield();
        fixture.manager->cancelLiveTranscription();
        fixture.model->gate.open();
        appending.join();
        EXPECT_EQ(appended, std::string(48, 'a')) << "the append ran to its end";
        EXPECT_EQ(fixture.manager->liveTranscript(), "") << "and stored nothing";
        const auto error = testsupport::caught<LFM3AudioError>([&] { fixture.manager->appendLiveAudio({}); });
        ASSERT_TRUE(error);
        EXPECT_EQ(error->errorCase(), LFM3AudioError::Case::noLiveSession);
    }
}

// Through the stand-in backbone and head: the stages hear the codes 84, 91 and 85 of the script
// and name their letters e, d and f, then the end id, or "a" for ever when stuck on 1.
TEST(LFM3AudioManagerEndToEnd, TranscribesThroughTheStagedBackbone) {
    const std::vector<float> samples = programkit::lfm3::toneScript(managerBands());
    const struct {
        std::optional<std::int64_t> stuck;
        std::string offline;
        std::int64_t tokens;
        std::string live;
    } cases[] = {
        {std::nullopt, "edf", 3, "edf"},
        // Live: the first chunk (steps 0 … 11) hears e and d and stops at its 48 tokens; the final
        // chunk hears f and stops at 96.
        {1, "edf" + std::string(1021, 'a'), 1024, "ed" + std::string(46, 'a') + "f" + std::string(95, 'a')},
    };
    for (const auto& c : cases) {
        harness::TempFolder folder{"lfm3-end-to-end"};
        lfm3::writeModelFolder(folder.path(), {.packagesOnly = false, .headExtras = {}, .stuck = c.stuck});
        LFM3AudioManager manager(LFM3AudioModels::load(folder.path()));
        const LFM3AudioTranscription offline = manager.transcribe(std::span<const float>(samples));
        EXPECT_EQ(offline.text, c.offline);
        EXPECT_EQ(offline.tokenCount, c.tokens);
        manager.startLiveTranscription();
        // Uneven pieces: the chunks fall where the frames do, whatever the pieces.
        std::string appended;
        for (std::size_t at = 0; at < samples.size(); at += 7'001)
            appended = manager.appendLiveAudio(
                std::span<const float>(samples).subspan(at, std::min<std::size_t>(7'001, samples.size() - at)));
        EXPECT_EQ(appended, c.live.substr(0, c.stuck ? 48 : 2));
        EXPECT_EQ(manager.finishLiveTranscription(), c.live);
        // The context was the session's alone: offline transcription afterwards is unchanged.
        EXPECT_EQ(manager.transcribe(std::span<const float>(samples)).text, c.offline);
    }
}

}  // namespace
