/*
 * Pins down how the streaming recogniser queues tokens, holds audio and hands both to a vocabulary
 * session for rescoring. A scripted session stands in for the real one: it records what it was
 * given and plays back prepared answers, so a test can check both directions. Two static helpers,
 * the segment cut and the shift to local times, are tested on plain values first. The fixture
 * tests then feed synthetic tones second by second and compare transcript, held audio and
 * callbacks. Sessions are configured before, between or after the audio, because that moment
 * decides where the held audio starts.
 */
#include "Vocalith/ASR/Parakeet/Unified/StreamingUnifiedAsrManager.hpp"
#include "platform/audio/PcmBuffer.hpp"
#include "platform/log/MemoryLogSink.hpp"
#include "tests/support/NemotronToneKit.hpp"
#include "tests/support/PcmSamples.hpp"
#include "tools/harness/TempFolder.hpp"

#include <deque>
#include <gtest/gtest.h>

namespace vocalith {
namespace {

using testsupport::NemotronToneKit;
using testsupport::TonePiece;

// Answers each rescoring with the next scripted output (none once the script is used up).
struct ScriptedBoosting : UnifiedVocabularyBoosting {
    struct Call {
        std::string text;
        std::vector<TokenTiming> timings;
        std::size_t audioCount;
    };
    std::deque<std::optional<UnifiedRescoreOutput>> outputs;
    std::vector<Call> calls;
    // The call is recorded before the script is looked at, so calls counts every rescoring,
    // including those answered with nothing. A scripted nullopt and an exhausted script look the
    // same to the recogniser.
    std::optional<UnifiedRescoreOutput> rescore(const std::string& text, const std::vector<TokenTiming>& timings,
                                                const std::vector<float>& audio) override {
        calls.push_back({text, timings, audio.size()});
        if (outputs.empty()) return std::nullopt;
        auto next = outputs.front();
        outputs.pop_front();
        return next;
    }
};

TokenTiming timing(std::string token, double start, double end) { return {std::move(token), 0, start, end, 0.9f}; }

// Only the new word and the apply flag vary. The flag decides whether the recogniser hands the
// replacement out later.
RescoringResult replacement(std::string word, bool apply) {
    return {"golf", -3.0f, std::move(word), -1.0f, apply, "test"};
}

class UnifiedVocabularyPathTest : public ::testing::Test {
protected:
    void SetUp() override {
        const auto folder = temp_.path() / "models";
        testsupport::writeUnifiedToneFolder(folder, config_);
        engine_ = std::make_unique<StreamingUnifiedAsrManager>(std::nullopt, config_);
        engine_->loadModels(folder);
        engine_->setPartialTranscriptCallback([this](const std::string& t) { partials_.push_back(t); });
    }
    // Appends and processes one second at a time.
    void feed(std::span<const float> samples) {
        // The last chunk may be shorter than a second, and an empty span feeds nothing. Processing
        // after each second lets the recogniser check its held audio at every full second, so a 15
        // s limit is met exactly and not overshot by a large append.
        for (std::size_t at = 0; at < samples.size(); at += 16000) {
            engine_->appendAudio(
                *testsupport::pcmBuffer(samples.subspan(at, std::min<std::size_t>(16000, samples.size() - at))));
            engine_->processBufferedAudio();
        }
    }
    // Builds the text a segment has when it reaches the session: a space before each word, the
    // first included. substr(3) drops the piece's leading ▁, which takes three bytes in UTF-8. For
    // the first two tones the result is " alpha bravo".
    std::string words(const std::vector<TonePiece>& script, std::size_t from, std::size_t to) const {
        std::string text;
        for (std::size_t i = from; i < to; ++i) text.append(" ").append(kit_.pieceText(script[i].piece).substr(3));
        return text;
    }
    // Starts are 0.4, 2, 4, 6 s and so on: only the first is moved off its multiple of two. Tone k
    // is also piece k, so position in the script and word go together.
    static std::vector<TonePiece> everyTwoSeconds(int count) {
        std::vector<TonePiece> script;
        for (int k = 0; k < count; ++k) script.push_back({k, k == 0 ? 0.4 : 2.0 * k});
        return script;
    }

    UnifiedConfig config_ = UnifiedConfig::parakeetEnglish(2, 2);
    harness::TempFolder temp_;
    NemotronToneKit kit_;
    std::unique_ptr<StreamingUnifiedAsrManager> engine_;
    std::vector<std::string> partials_;
};

// Without force the cut is the index of the last token that begins with a space, so an unfinished
// last word stays queued; index 0 gives no cut, since the segment would be empty. With force all
// tokens go. For " a", "b", " c", "d" that means 2 (keeping " c" and "d") against 4.
TEST(UnifiedVocabularyCut, SegmentCutTable) {
    const struct {
        std::vector<std::string> tokens;
        bool force;
        std::optional<std::size_t> cut;
    } cases[] = {
        {{}, false, std::nullopt},
        {{}, true, std::nullopt},
        {{" a", "b", " c", "d"}, false, 2},
        {{" a", "b", " c", "d"}, true, 4},
        {{" a", "b", "c"}, false, std::nullopt},  // the only word start is the first token
        {{"a", "b"}, false, std::nullopt},
        {{"a", " b"}, false, 1},
        {{" a", " b", " c"}, false, 2},
    };
    for (const auto& c : cases) {
        std::vector<TokenTiming> timings;
        for (const auto& t : c.tokens) timings.push_back(timing(t, 0, 0.08));
        EXPECT_EQ(StreamingUnifiedAsrManager::vocabSegmentCut(timings, c.force), c.cut)
            << c.tokens.size() << " " << c.force;
    }
}

// A token counts as before the segment by its start alone: " a" runs from 0.9 to 1.02 s and is
// dropped although it ends after 1.0 s. One starting exactly at the segment start is kept and
// becomes 0.
TEST(UnifiedVocabularyCut, LocalTimingsDropWhatLiesBeforeTheSegment) {
    const std::vector<TokenTiming> timings{timing(" a", 0.9, 1.02), timing(" b", 1.0, 1.08), timing("c", 1.5, 1.58)};
    const auto local = StreamingUnifiedAsrManager::segmentLocalTimings(timings, 1.0);
    ASSERT_EQ(local.size(), 2u);
    EXPECT_EQ(local[0].token, " b");
    EXPECT_DOUBLE_EQ(local[0].startTime, 0.0);
    EXPECT_NEAR(local[0].endTime, 0.08, 1e-12);
    EXPECT_NEAR(local[1].startTime, 0.5, 1e-12);
    // An end that would fall before the segment start stays at 0.
    const auto clamped = StreamingUnifiedAsrManager::segmentLocalTimings({timing(" z", 2.0, 1.5)}, 1.8);
    ASSERT_EQ(clamped.size(), 1u);
    EXPECT_DOUBLE_EQ(clamped[0].endTime, 0.0);
}

TEST_F(UnifiedVocabularyPathTest, UnderFifteenSecondsNothingIsCommittedAndFinishCommitsAll) {
    const auto script = everyTwoSeconds(6);  // 0.4 .. 10 s
    auto boosting = std::make_shared<ScriptedBoosting>();
    engine_->configureVocabularyBoosting(boosting, 3);
    feed(kit_.samples(script, 12.0));
    EXPECT_TRUE(boosting->calls.empty());
    EXPECT_EQ(engine_->getPartialTranscript(), kit_.text(script));
    EXPECT_EQ(engine_->vocabAudioCount(), 12u * 16000);
    // Boosting-on timings are still handed out.
    EXPECT_EQ(engine_->consumeTokenTimings().size(), script.size());

    // The script is empty, so the session answers nothing and the recognised text is committed
    // unchanged.
    EXPECT_EQ(engine_->finish(), kit_.text(script));
    ASSERT_EQ(boosting->calls.size(), 1u);
    EXPECT_EQ(boosting->calls[0].text, words(script, 0, script.size()));
    EXPECT_EQ(boosting->calls[0].audioCount, 12u * 16000);
    ASSERT_EQ(boosting->calls[0].timings.size(), script.size());
    EXPECT_NEAR(boosting->calls[0].timings[1].startTime, 2.0, 1e-9);
    EXPECT_EQ(engine_->vocabAudioCount(), 0u);
    // A second finish returns the same transcript and finds nothing left to rescore.
    EXPECT_EQ(engine_->finish(), kit_.text(script));
    EXPECT_EQ(boosting->calls.size(), 1u);
}

// Follows one segment through a cut while audio is still arriving. At 15 s eight words are queued,
// the last starting at 14 s, so seven are rescored and "hotel" waits. The session gets all 15 s of
// audio; afterwards only what lies after 14 − 1 = 13 s is kept, which leaves 2 s.
TEST_F(UnifiedVocabularyPathTest, FifteenSecondsHeldCutAtTheLastWordStartAndKeepOneSecondOfPreRoll) {
    const auto script = everyTwoSeconds(10);  // 0.4 .. 18 s
    auto boosting = std::make_shared<ScriptedBoosting>();
    // The script holds one answer only, so the second segment, rescored at finish, comes back as
    // recognised.
    boosting->outputs.push_back(UnifiedRescoreOutput{"alpha bravo charlie delta echo foxtrot Golf",
                                                     {replacement("Golf", true), replacement("Gulf", false)},
                                                     true,
                                                     {"Golf"}});
    engine_->configureVocabularyBoosting(boosting, 1);
    const auto samples = kit_.samples(script, 20.0);
    feed(std::span(samples).first(15 * 16000));
    // 15 s held: tokens at 0.4 .. 14 s are queued; the segment ends before the last word start.
    ASSERT_EQ(boosting->calls.size(), 1u);
    EXPECT_EQ(boosting->calls[0].text, words(script, 0, 7));
    EXPECT_EQ(boosting->calls[0].audioCount, 15u * 16000);
    EXPECT_EQ(engine_->vocabAudioGlobalStart(), 13 * 16000);  // (14 - 1) s
    // The committed text and the word still queued are joined in the partial transcript, so
    // nothing disappears while "hotel" waits.
    EXPECT_EQ(engine_->vocabAudioCount(), 2u * 16000);
    // Modified text that began with a space: one space, then the rescorer's text.
    EXPECT_EQ(engine_->getPartialTranscript(), "alpha bravo charlie delta echo foxtrot Golf hotel");
    const auto replacements = engine_->consumeVocabularyReplacements();
    // "Gulf" was not marked as applied and is left out. Reading empties the list, as the next call
    // shows.
    ASSERT_EQ(replacements.size(), 1u);
    EXPECT_EQ(replacements[0].replacementWord, "Golf");
    EXPECT_TRUE(engine_->consumeVocabularyReplacements().empty());
    ASSERT_FALSE(partials_.empty());
    EXPECT_EQ(partials_.back(), "alpha bravo charlie delta echo foxtrot Golf hotel");

    feed(std::span(samples).subspan(15 * 16000));
    // Five more seconds make 7 s held, short of the 15 s that trigger a cut.
    EXPECT_EQ(boosting->calls.size(), 1u);
    EXPECT_EQ(engine_->finish(), "alpha bravo charlie delta echo foxtrot Golf" + words(script, 7, 10));
    ASSERT_EQ(boosting->calls.size(), 2u);
    EXPECT_EQ(boosting->calls[1].text, words(script, 7, 10));
    // Times of the second segment count from the held audio's first sample (13 s).
    ASSERT_EQ(boosting->calls[1].timings.size(), 3u);
    // The word heard at 14 s is 1 s into the held audio, the one at 18 s is 5 s in.
    EXPECT_NEAR(boosting->calls[1].timings[0].startTime, 1.0, 1e-9);
    EXPECT_NEAR(boosting->calls[1].timings[2].startTime, 5.0, 1e-9);
}

TEST_F(UnifiedVocabularyPathTest, OnlyAChangedTextReachesTheCallback) {
    const auto script = everyTwoSeconds(3);
    const struct {
        std::optional<UnifiedRescoreOutput> output;
        std::string transcript;
        bool called;
    } cases[] = {
        {std::nullopt, "alpha bravo charlie", false},
        {UnifiedRescoreOutput{"alpha bravo charlie", {}, false, {}}, "alpha bravo charlie", false},
        // Not modified: the rescorer's text is ignored.
        {UnifiedRescoreOutput{"x", {}, false, {}}, "alpha bravo charlie", false},
        {UnifiedRescoreOutput{"alpha Bravo charlie", {}, true, {}}, "alpha Bravo charlie", true},
    };
    for (const auto& c : cases) {
        // The recogniser is shared by the cases, so transcript and audio of the previous one must
        // go first.
        engine_->reset();
        auto boosting = std::make_shared<ScriptedBoosting>();
        boosting->outputs.push_back(c.output);
        engine_->configureVocabularyBoosting(boosting, 1);
        feed(kit_.samples(script, 6.0));
        // Decoding during feed has already reported partial texts. Clearing them leaves only what
        // finish itself sends.
        partials_.clear();
        EXPECT_EQ(engine_->finish(), c.transcript);
        EXPECT_EQ(partials_.size(), c.called ? 1u : 0u) << c.transcript;
        if (c.called) {
            EXPECT_EQ(partials_.back(), c.transcript);
        }
    }
}

// The held audio starts at the number of samples appended so far, decoded or not. All 6 s went in
// before boosting was configured, so it starts at 6 s, while the words start at 0.4, 2 and 4 s.
// There is no audio to rescore them against, and the scripted answer stays unused.
TEST_F(UnifiedVocabularyPathTest, ASegmentReachingBeforeTheHeldAudioIsCommittedUnrescored) {
    const auto script = everyTwoSeconds(3);
    const auto samples = kit_.samples(script, 6.0);
    engine_->appendAudio(*testsupport::pcmBuffer(samples));  // buffered, not yet decoded
    auto boosting = std::make_shared<ScriptedBoosting>();
    boosting->outputs.push_back(UnifiedRescoreOutput{"changed", {}, true, {}});
    engine_->configureVocabularyBoosting(boosting, 1);
    EXPECT_EQ(engine_->vocabAudioGlobalStart(), 6 * 16000);
    partials_.clear();
    EXPECT_EQ(engine_->finish(), kit_.text(script));
    EXPECT_TRUE(boosting->calls.empty());
    // The window callbacks only: none carries a rescored text.
    for (const auto& p : partials_) EXPECT_EQ(p.find("changed"), std::string::npos);
}

TEST_F(UnifiedVocabularyPathTest, EarlierTextStandsAndResetKeepsTheSession) {
    const std::vector<TonePiece> before{{0, 0.4}, {1, 1.2}};
    const auto first = kit_.samples(before, 3.0);
    feed(first);
    EXPECT_EQ(engine_->vocabAudioCount(), 0u);  // nothing held without boosting
    auto boosting = std::make_shared<ScriptedBoosting>();
    boosting->outputs.push_back(UnifiedRescoreOutput{"CHARLIE", {}, true, {}});
    // Boosting starts in mid-stream: "alpha bravo" is already in the transcript and is neither
    // queued nor sent to the session.
    engine_->configureVocabularyBoosting(boosting, 1);
    EXPECT_EQ(engine_->vocabAudioGlobalStart(), 3 * 16000);
    // Tones continue on the stream's axis: charlie at 4 s.
    const std::vector<TonePiece> after{{2, 1.0}};
    feed(kit_.samples(after, 3.0));
    EXPECT_EQ(engine_->finish(), "alpha bravo CHARLIE");
    ASSERT_EQ(boosting->calls.size(), 1u);
    EXPECT_EQ(boosting->calls[0].text, " charlie");
    // Heard at 4 s on the stream's axis with the held audio starting at 3 s, hence 1 s in the
    // segment.
    EXPECT_NEAR(boosting->calls[0].timings.at(0).startTime, 1.0, 1e-9);

    // Reset clears transcript and held audio and sets the position back to 0, but keeps the
    // session, so the next stream is boosted without configuring again.
    engine_->reset();
    EXPECT_EQ(engine_->vocabularyBoosting(), boosting);
    EXPECT_EQ(engine_->getPartialTranscript(), "");
    EXPECT_EQ(engine_->vocabAudioGlobalStart(), 0);
    feed(kit_.samples(before, 3.0));
    EXPECT_EQ(engine_->vocabAudioCount(), 3u * 16000);  // boosted from the first sample
    EXPECT_EQ(engine_->finish(), "alpha bravo");
    EXPECT_EQ(boosting->calls.size(), 2u);
}

TEST_F(UnifiedVocabularyPathTest, ConfiguringAgainReplacesSessionAndHeldAudioNotTheQueue) {
    const auto script = everyTwoSeconds(3);
    const auto sink = platform::MemoryLogSink::install();
    auto first = std::make_shared<ScriptedBoosting>();
    engine_->configureVocabularyBoosting(first, 2);
    feed(kit_.samples(script, 6.0));
    // The new session starts with empty audio at 6 s, while the three words heard by then stay
    // queued and visible in the transcript. The old audio is gone, so neither session can rescore
    // them.
    auto second = std::make_shared<ScriptedBoosting>();
    engine_->configureVocabularyBoosting(second, 5);
    EXPECT_EQ(engine_->vocabAudioCount(), 0u);
    EXPECT_EQ(engine_->vocabAudioGlobalStart(), 6 * 16000);
    EXPECT_EQ(engine_->getPartialTranscript(), kit_.text(script));
    bool logged = false;
    // The number in the message is the one the caller passed, as the scripted session has no terms
    // to count.
    for (const auto& r : sink->records()) logged |= r.message == "Vocabulary boosting configured with 5 terms";
    EXPECT_TRUE(logged);
    // The queued tokens lie before the new held audio: committed as recognised.
    EXPECT_EQ(engine_->finish(), kit_.text(script));
    EXPECT_TRUE(first->calls.empty());
    EXPECT_TRUE(second->calls.empty());
}

// Without tokens there is no word start to cut at, so a long silence would otherwise make the held
// audio grow without end. It is trimmed to one window, and the start moves along: start plus count
// stays at the 20 s fed.
TEST_F(UnifiedVocabularyPathTest, WithNothingQueuedTheHeldAudioShrinksToOneWindow) {
    auto boosting = std::make_shared<ScriptedBoosting>();
    engine_->configureVocabularyBoosting(boosting, 1);
    feed(std::vector<float>(20 * 16000, 0.0f));
    EXPECT_EQ(engine_->vocabAudioCount(), static_cast<std::size_t>(config_.windowSamples()));
    EXPECT_EQ(engine_->vocabAudioGlobalStart(), 20 * 16000 - config_.windowSamples());
    EXPECT_EQ(engine_->finish(), "");
    EXPECT_TRUE(boosting->calls.empty());
}

}  // namespace
}  // namespace vocalith
