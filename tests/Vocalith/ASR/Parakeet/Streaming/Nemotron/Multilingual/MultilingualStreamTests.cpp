/*
 * Streams scripted tone audio through StreamingNemotronMultilingualAsrManager and checks the text,
 * token timings, language, chunk counters and log lines that come out. The fixture-based tests
 * build a model folder from options, feed samples in buffers of chosen sizes and end with a finish
 * call, so audio passes through the pending buffer, the encoder, the selected decode road and the
 * transcript. State lives in the manager between calls, so the order of process, finish, reset and
 * cleanup matters in these tests. Some cases replace a model or make one numbered prediction
 * throw, to see what a failed chunk leaves behind. The last three tests call the static array
 * routines directly and need no models.
 */
#include "Vocalith/ASR/Parakeet/ASRError.hpp"
#include "platform/concurrency/Cancellation.hpp"
#include "platform/coreml/MLModelError.hpp"
#include "tests/Vocalith/ASR/Parakeet/Streaming/Nemotron/Multilingual/MultilingualFixture.hpp"
#include "tests/support/Caught.hpp"
#include "tests/support/standin/WriteBundle.hpp"

#include <cmath>
#include <limits>

namespace vocalith::testing {
namespace {

using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;
using testsupport::caught;
using testsupport::MultilingualFolderOptions;
using harness::ScopedEnvironmentVariable;
using testsupport::TonePiece;
using Manager = StreamingNemotronMultilingualAsrManager;

// One chunk of audio in samples. It lasts 0.56 s in these tests and yields 7 encoder frames of
// 0.08 s, which is where the factors of 7 and the 0.08 multiples further down come from.
constexpr std::size_t kStreamChunk = Kit::kChunkSamples;

// The expected result is the same for all configurations, so expectScript takes no road or buffer
// size. A difference in text, timing or partials between two roads shows up as a failure of the
// road that deviates.
TEST_F(MultilingualTest, AScriptedStreamIsTheSameOnEveryRoadFeedingAndPrefetch) {
    const auto audio = samples(kStreamScript, kScriptSeconds);
    struct Road {
        std::string label;
        MultilingualFolderOptions options;
    };
    // The B2 and B1 entries drop the bare decoder and joint, so the fused model has to do the
    // decoding there. The last entry has a B3 model but no encoder projection to feed it, and must
    // still give the same script through the bare pair.
    const std::vector<Road> roads = {
        {"B3+B1", {.b3 = true}},
        {"B2", {.decoder = false, .joint = false, .b2 = true}},
        {"B1", {.decoder = false, .joint = false, .b1 = true}},
        {"bare", {}},
        {"bare, stateful encoder", {.stateful = true}},
        {"B3 packages, batched joint present", {.b3 = true, .batched = true, .packages = true}},
        {"B3 without projection falls to bare", {.b3 = true, .projection = false}},
    };
    for (const auto& road : roads) {
        auto m = recogniser(road.options);
        // Size 0 hands over the whole audio in one call. 3001 samples do not divide a chunk, so
        // calls end in the middle of chunks and the manager has to join the pieces itself.
        for (std::size_t frames : {std::size_t{0}, std::size_t{3001}}) {
            SCOPED_TRACE(road.label + ", buffers of " + std::to_string(frames));
            // One recogniser serves both buffer sizes. Anything that reset left over from the
            // first run, such as decoder state or the frame base, would spoil the second.
            m->reset();
            expectScript(transcribe(*m, audio, frames));
        }
    }
    // Every feeding, with and without the background preparation.
    auto m = recogniser({.b3 = true});
    for (bool disabled : {false, true}) {
        // The optional is declared inside the loop body, so the variable is set for the second
        // pass only and released at its end.
        std::optional<ScopedEnvironmentVariable> variable;
        if (disabled) variable.emplace(MultilingualEnvironment::disableTripleStageVariable, "");
        // Two chunks per call give the manager a following chunk to prepare, one chunk per call
        // does not, and 12345 keeps the calls out of step with the chunk borders.
        for (std::size_t frames :
             {std::size_t{0}, std::size_t{1}, kStreamChunk, 2 * kStreamChunk, std::size_t{12345}}) {
            if (frames == 1 && disabled) continue;
            SCOPED_TRACE(std::string(disabled ? "prefetch off" : "prefetch on") + ", buffers of " +
                         std::to_string(frames));
            m->reset();
            // Size 1 is a marker rather than a real buffer length. It is replaced by 4480 samples,
            // half a chunk, so every second call completes one.
            expectScript(transcribe(*m, audio, frames == 1 ? 4480 : frames));
        }
    }
}

// The prompt is an input of the encoder, so a chunk prepared ahead is bound to the prompt of that
// moment. In the first case chunk 1 is already encoded when the prompt changes and class 1 still
// reads "bravo", while chunk 2 is encoded later and reads "drei". In the other three cases nothing
// was prepared, so chunk 1 already reads "zwei".
TEST_F(MultilingualTest, APrefetchedChunkKeepsThePromptItWasEncodedWith) {
    // alpha in chunk 0, class 1 in chunk 1, class 2 in chunk 2; the prompt turns German when the
    // first partial arrives, between chunk 0 (which prepared chunk 1) and chunk 1.
    const auto audio = samples({{0, 0.08}, {1, 0.64}, {2, 1.20}}, 1.68);
    struct Case {
        std::string label;
        MultilingualFolderOptions options;
        bool disablePrefetch;
        std::size_t frames;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"2 x cs in one call: the first gets the next", {}, false, 0, "alpha bravo drei"},
        {"prefetch off", {}, true, 0, "alpha zwei drei"},
        {"one chunk per call: nothing to prefetch", {}, false, kStreamChunk, "alpha zwei drei"},
        {"stateful encoder: no prefetch", {.stateful = true}, false, 0, "alpha zwei drei"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        std::optional<ScopedEnvironmentVariable> variable;
        if (c.disablePrefetch) variable.emplace(MultilingualEnvironment::disableTripleStageVariable, "");
        // Built after the variable is set and used up before it goes out of scope, so the whole
        // run sees one setting.
        auto m = recogniser(c.options);
        bool switched = false;
        m->setPartialCallback([&](const std::string&) {
            // std::exchange returns the old flag, so only the first partial switches the prompt.
            // The call comes from inside process, which means setPromptId has to work while a
            // chunk is still being handled.
            if (!std::exchange(switched, true)) m->setPromptId(Kit::kDePrompt);
        });
        feed(*m, audio, c.frames);
        EXPECT_EQ(m->finish(), c.text);
        EXPECT_EQ(m->promptId(), Kit::kDePrompt);
    }
}

// The buffer keeps consumed samples and moves an offset past them, which saves shifting memory
// after each chunk. audioBufferCount therefore includes samples that are already decoded, and
// pending audio is the count minus the offset.
TEST_F(MultilingualTest, TheBufferIsCompactedOnlyBeyondSixteenChunks) {
    auto m = recogniser({.checker = false});
    m->process(std::vector<float>(16 * kStreamChunk, 0.0f));
    // Exactly 16 chunks is still within the limit: all samples are decoded, yet they stay in the
    // buffer, with the offset equal to the count.
    EXPECT_EQ(m->audioBufferOffset(), 16 * kStreamChunk);
    EXPECT_EQ(m->audioBufferCount(), 16 * kStreamChunk);
    EXPECT_EQ(m->processedChunks(), 16);
    m->reset();
    m->process(std::vector<float>(17 * kStreamChunk + 5, 0.0f));
    // With 17 chunks and 5 samples the consumed part exceeds the limit and is dropped. The 5
    // pending samples move to the front and the offset returns to 0.
    EXPECT_EQ(m->audioBufferOffset(), 0u);
    EXPECT_EQ(m->audioBufferCount(), 5u);
    EXPECT_EQ(m->processedChunks(), 17);
    // Compaction must not touch the stream's time base, which stays at 17 × 7 = 119 frames
    // although the buffer now starts afresh.
    EXPECT_EQ(m->absoluteFrameBase(), 17 * Kit::kFramesPerChunk);
}

// With the burst option the models go on emitting a word on the same frame, so only the limit of
// ten tokens ends that frame. The second tone proves that the count starts again on a later frame
// and that decoding goes on after the limit was hit.
TEST_F(MultilingualTest, ABurstStopsAtTenTokensOnOneFrameOnEveryRoad) {
    const std::vector<std::pair<std::string, MultilingualFolderOptions>> roads = {
        {"bare", {.burst = true}},
        {"B1", {.decoder = false, .joint = false, .b1 = true, .burst = true}},
        {"B2", {.decoder = false, .joint = false, .b2 = true, .burst = true}},
        {"B3+B1", {.b3 = true, .burst = true}},
    };
    const auto audio = samples({{0, 0.08}, {1, 0.40}}, 0.56);
    for (const auto& [label, options] : roads) {
        SCOPED_TRACE(label);
        auto m = recogniser(options);
        m->process(audio);
        const auto timings = m->getTokenTimings();
        ASSERT_EQ(timings.size(), 20u);
        for (std::size_t i = 0; i < 20; ++i) {
            EXPECT_EQ(timings[i].tokenId, Kit::englishWord(i < 10 ? 0 : 1));
            // All ten tokens of a burst carry the time of their frame: frame 1 gives 0.08 s and
            // frame 5 gives 0.40 s. The time does not move on with the token number.
            EXPECT_DOUBLE_EQ(timings[i].startTime, i < 10 ? 0.08 : 0.40);
        }
    }
}

// Audio queued through appendAudio is decoded by finish alone here, so the chunk count is entirely
// its work. Whole chunks come first, then the remainder is padded to one more chunk.
TEST_F(MultilingualTest, FinishDecodesEveryPendingChunkThenThePaddedRest) {
    const auto audio = samples({{0, 0.08}, {1, 0.64}, {2, 1.20}, {3, 1.76}}, 1.92);
    struct Case {
        std::string label;
        std::size_t appended;  // through appendAudio, then finish
        std::string text;
        int64_t chunks;
    };
    // Three chunks end at 3 × 0.56 = 1.68 s, before the tone at 1.76 s, so "delta" is absent
    // there. The full 1.92 s leave a rest of 0.24 s, which becomes the fourth chunk and brings
    // "delta". A single sample also costs a whole chunk, while an empty buffer costs none.
    const std::vector<Case> cases = {
        {"nothing pending", 0, "", 0},
        {"one sample", 1, "", 1},
        {"three chunks appended", 3 * kStreamChunk, "alpha bravo charlie", 3},
        {"three chunks and a rest", audio.size(), "alpha bravo charlie delta", 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        auto m = recogniser();
        std::vector<float> appended(audio.begin(), audio.begin() + static_cast<std::ptrdiff_t>(c.appended));
        m->appendAudio(*testsupport::pcmBuffer(appended));
        EXPECT_EQ(m->finish(), c.text);
        EXPECT_EQ(m->lastDecodeStats().processedChunks, c.chunks);
        // Both values must return to zero, otherwise the next utterance would begin behind stale
        // samples or padding.
        EXPECT_EQ(m->audioBufferCount(), 0u);
        EXPECT_EQ(m->audioBufferOffset(), 0u);
    }
}

// The blocks of this test build on each other. The script takes 5 chunks and two later utterances
// add one each, so the counts 5, 6 and 7 below hold only in this order.
TEST_F(MultilingualTest, FinishResetAndCleanupKeepWhatTheyShould) {
    auto m = recogniser();
    const auto audio = samples(kStreamScript, kScriptSeconds);

    // Fewer than a chunk waits; the rest of the chunk decodes it.
    m->process(std::span<const float>(audio).first(kStreamChunk - 1));
    // One sample short of a chunk must not start decoding. The single sample passed next completes
    // the chunk and produces "alpha".
    EXPECT_EQ(m->processedChunks(), 0);
    m->process(std::span<const float>(audio).subspan(kStreamChunk - 1, 1));
    EXPECT_EQ(m->processedChunks(), 1);
    EXPECT_EQ(m->getPartialTranscript(), "alpha");
    m->process(std::span<const float>(audio).subspan(kStreamChunk));
    EXPECT_EQ(m->getTokenTimings().size(), 7u);

    const auto [text, timings] = m->finishWithTokenTimings();
    EXPECT_EQ(text, kText);
    EXPECT_EQ(timings.size(), 7u);
    // finish hands the timings over and clears them, so the next utterance does not report them
    // again.
    EXPECT_TRUE(m->getTokenTimings().empty());
    // Twice: nothing more, the stream's language stays.
    m->setAppendTerminalPunctuation(true);
    // Terminal punctuation is now switched on, but with no words there is nothing to end: the
    // result must be empty and not a lone full stop.
    EXPECT_EQ(m->finish(), "");
    // The fields are the tokens of the last finish, the language and the chunks since the last
    // reset. This finish produced no token, yet language and chunk count carry on from the one
    // before.
    EXPECT_EQ(m->lastDecodeStats(), (Manager::DecodeStats{0, "de", 5}));

    // The stream goes on after finish: times count from its start.
    m->process(samples({{1, 0.16}}, 0.56));
    // The utterance is a single chunk, so it is decoded in process already, and finish only has to
    // assemble the text with its full stop.
    EXPECT_EQ(m->finish(), "Bravo.");
    EXPECT_EQ(m->lastDecodeStats(), (Manager::DecodeStats{1, "de", 6}));

    // (charlie: a stand-in joint never repeats the token just fed)
    m->process(samples({{2, 0.16}}, 0.56));
    const auto last = m->finishWithTokenTimings();
    ASSERT_EQ(last.second.size(), 1u);
    // Six chunks of 7 frames came before, and the tone at 0.16 s is frame 2 of the seventh: 0.08 ×
    // 44 = 3.52 s from the start of the stream.
    EXPECT_DOUBLE_EQ(last.second[0].startTime, 0.08 * (6 * 7 + 2));

    m->reset();
    // The figures of the last finish outlive reset so that a caller can still read them, while the
    // live counters and the detected language below are cleared.
    EXPECT_EQ(m->lastDecodeStats(), (Manager::DecodeStats{1, "de", 7}));
    EXPECT_EQ(m->detectedLanguage(), std::nullopt);
    EXPECT_EQ(m->processedChunks(), 0);
    EXPECT_EQ(m->absoluteFrameBase(), 0);
    EXPECT_EQ(m->finishWithTokenTimings().second.size(), 0u);

    m->cleanup();
    EXPECT_EQ(m->getPartialTranscript(), "");
    const auto error = caught<ASRError>([&] { m->process(audio); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->errorCase(), ASRErrorCases::Case::notInitialized);
    // The refused call must not have queued its audio, or samples would pile up in a manager that
    // has no models to decode them.
    EXPECT_EQ(m->audioBufferCount(), 0u);
    EXPECT_TRUE(caught<ASRError>([&] { m->finish(); }));
    EXPECT_EQ(linesStartingWith("StreamingNemotronMultilingualAsrManager resources cleaned up"), 1);

    // A manager that never loaded models refuses audio in the same way as one that was cleaned up,
    // and it keeps none of it either.
    Manager unloaded;
    EXPECT_TRUE(caught<ASRError>([&] { unloaded.process(audio); }));
    EXPECT_EQ(unloaded.audioBufferCount(), 0u);
}

// The stop token is checked before a chunk is taken from the buffer. The audio of the cancelled
// call is already queued by then, so a caller continues without passing it again.
TEST_F(MultilingualTest, CancellationStopsBeforeAChunkAndKeepsItPending) {
    auto m = recogniser();
    std::stop_source stop;
    stop.request_stop();
    EXPECT_THROW(m->process(samples(kStreamScript, kScriptSeconds), stop.get_token()), platform::CancellationError);
    EXPECT_EQ(m->processedChunks(), 0);
    EXPECT_THROW(m->finish(stop.get_token()), platform::CancellationError);
    // Only the manager is handed to retry, not the audio. The complete text afterwards therefore
    // comes from the samples that the cancelled process call had queued.
    retry(*m);
    EXPECT_EQ(m->finish(), kText);
}

// Language codes are accepted in other spellings: "EN" counts as en, and "pt_br" with an
// underscore selects the Portuguese prompt. No language at all means the automatic prompt, which
// has id 101 here.
TEST_F(MultilingualTest, LanguagePromptAndForcedPrefix) {
    auto m = recogniser();
    m->setLanguage("de");
    EXPECT_EQ(m->promptId(), Kit::kDePrompt);
    m->setLanguage("EN");
    EXPECT_EQ(m->promptId(), Kit::kEnPrompt);
    m->setLanguage("pt_br");
    EXPECT_EQ(m->promptId(), Kit::kPtPrompt);
    m->setLanguage(std::nullopt);
    EXPECT_EQ(m->promptId(), Kit::kAutoPrompt);
    EXPECT_EQ(linesStartingWith("Prompt id set to 101 for language auto"), 1);
    // 2^40 does not fit into 32 bits. Such an id is ignored and the earlier prompt stays, instead
    // of a truncated number reaching the encoder.
    m->setPromptId(int64_t{1} << 40);
    EXPECT_EQ(m->promptId(), Kit::kAutoPrompt);

    // German prompt: German words, the tag of class 12 is <de>.
    m->setLanguage("de");
    m->process(samples({{0, 0.08}, {12, 0.32}, {1, 0.64}}, 1.12));
    // The tag between the two words sets the language but is left out of the text.
    EXPECT_EQ(m->finish(), "eins zwei");
    EXPECT_EQ(m->detectedLanguage(), "de");
    // A later tag is a token without timing that never replaces the language.
    m->setLanguage("en");
    m->process(samples({{12, 0.08}, {3, 0.32}}, 0.56));
    const auto [english, timings] = m->finishWithTokenTimings();
    EXPECT_EQ(english, "delta");
    ASSERT_EQ(timings.size(), 1u);
    // Two tokens, the tag and "delta", but only one timing, because tags get none. The chunk count
    // is 2 from the first utterance of 1.12 s plus 1 from this one.
    EXPECT_EQ(m->lastDecodeStats(), (Manager::DecodeStats{2, "de", 3}));

    // The forced prefix seeds the decoder with the tag and sets the language, once.
    m->reset();
    m->setLanguage("fr");
    m->setForcedPrefix(true);
    // Counting the log lines shows when seeding happens: once on enabling and once more after
    // reset, since reset empties the decoder that the tag had been fed to.
    EXPECT_EQ(linesStartingWith("Forced prefix: seeded decoder with lang-tag token id 3 for fr"), 1);
    EXPECT_EQ(m->detectedLanguage(), "fr");
    m->reset();  // seeds again
    EXPECT_EQ(linesStartingWith("Forced prefix: seeded decoder with lang-tag token id 3 for fr"), 2);
    m->setLanguage("es");
    // Changing the language while the prefix is on tries to seed again. No tag for es is found, so
    // the seed is skipped with a message and no error is raised.
    EXPECT_EQ(linesStartingWith("Forced prefix: no lang-tag token for es; skipping seed"), 1);

    // Fused models only: no bare decoder, nothing seeded.
    auto fused = recogniser({.decoder = false, .joint = false, .b2 = true});
    fused->setLanguage("fr");
    // The log is emptied first so that the comparison below can demand exactly one line, with
    // neither a seeding nor a skipping message beside it.
    log_->clear();
    fused->setForcedPrefix(true);
    EXPECT_EQ(logLines(), std::vector<std::string>{"Forced prefix enabled"});
    EXPECT_EQ(fused->detectedLanguage(), std::nullopt);
}

// A chunk is skipped once the run of low chunks, itself included, reaches the hangover, and a loud
// chunk ends the run. With "+3" the lows 1 and 2 are kept and 3 and 4 skipped, hence "kkssk". With
// "1" the very first low chunk goes.
TEST_F(MultilingualTest, TheVoiceGateSkipsQuietChunksAfterItsHangover) {
    struct Case {
        const char* threshold;
        const char* hangover;
        std::string loudness;  // per chunk: L low, H loud
        std::string kept;      // per chunk: k decoded, s skipped
    };
    // An unset hangover and "0" both act as 2, so "LLLH" gives "kssk". A threshold of 0 or 1, one
    // with a leading space or trailing letters, and an unset one all leave the gate off: with it
    // on, "LLL" would have read "kss".
    const std::vector<Case> cases = {
        {"0.01", nullptr, "LLLH", "kssk"}, {"0.01", "0", "LLLH", "kssk"},    {"0.01", "+3", "LLLLH", "kkssk"},
        {"0.01", "1", "LHL", "sks"},       {"0", nullptr, "LLL", "kkk"},     {"1", nullptr, "LLL", "kkk"},
        {" 0.01", nullptr, "LLL", "kkk"},  {"0.01x", nullptr, "LLL", "kkk"}, {nullptr, nullptr, "LLL", "kkk"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.threshold ? c.threshold : "<unset>") + " / " +
                     (c.hangover ? c.hangover : "<unset>") + " / " + c.loudness);
        ScopedEnvironmentVariable threshold(MultilingualEnvironment::vadRmsThresholdVariable, c.threshold);
        ScopedEnvironmentVariable hangover(MultilingualEnvironment::vadHangoverChunksVariable, c.hangover);
        // This has to stand after both variables and before recogniser(), so that the values of
        // this case are the ones in force and not those of the previous round.
        MultilingualEnvironment::resetProcessSettings();
        std::vector<TonePiece> script;
        // A loud chunk gets one tone 0.24 s after its start, on frame 3, well inside the chunk.
        // Chunk 3, for example, has its tone at 3 × 0.56 + 0.24 = 1.92 s.
        for (std::size_t i = 0; i < c.loudness.size(); ++i)
            if (c.loudness[i] == 'H') script.push_back({static_cast<int>(i), 0.56 * static_cast<double>(i) + 0.24});
        const auto audio = samples(script, 0.56 * static_cast<double>(c.loudness.size()));
        const bool gateOn = std::string(c.kept).find('s') != std::string::npos;

        // Chunk by chunk: which were skipped, and the frame base each leaves.
        auto m = recogniser();
        std::string kept;
        for (std::size_t i = 0; i < c.loudness.size(); ++i) {
            const int64_t skipped = m->statistics().vadSkipCount;
            m->process(std::span<const float>(audio).subspan(i * kStreamChunk, kStreamChunk));
            // The skip counter is compared before and after the call, which tells for this one
            // chunk whether it was skipped.
            kept += m->statistics().vadSkipCount > skipped ? 's' : 'k';
            // Skipped chunks advance the frame base like decoded ones. Without that, words after a
            // pause would be reported too early.
            EXPECT_EQ(m->absoluteFrameBase(), 7 * static_cast<int64_t>(i + 1));
            // With the gate off the loudness is not tracked at all, so the run of low chunks must
            // stay at 0 even though the chunks are quiet.
            if (!gateOn) {
                EXPECT_EQ(m->vadConsecutiveLowChunks(), 0);
            }
        }
        EXPECT_EQ(kept, c.kept);
        // Skipped chunks are included in chunkCount, so the number of chunks decoded is chunkCount
        // less vadSkipCount.
        EXPECT_EQ(m->statistics().chunkCount, static_cast<int64_t>(c.loudness.size()));
        const auto perChunk = m->finishWithTokenTimings();

        // All at once (the next chunk prepared ahead unless low) gives the same.
        auto whole = recogniser();
        feed(*whole, audio);
        const auto atOnce = whole->finishWithTokenTimings();
        // Compares text and timings together. A quiet chunk that is skipped must not leave a
        // prepared result behind that a later chunk could pick up.
        EXPECT_EQ(atOnce, perChunk);
        ASSERT_EQ(perChunk.second.size(), script.size());
        for (std::size_t i = 0; i < script.size(); ++i)
            EXPECT_NEAR(perChunk.second[i].startTime, script[i].start, 1e-9);
    }

    // A skipped chunk moves the frame base by its whole encoder frames only: 9600 samples are 7.5.
    ScopedEnvironmentVariable threshold(MultilingualEnvironment::vadRmsThresholdVariable, "0.01");
    ScopedEnvironmentVariable hangover(MultilingualEnvironment::vadHangoverChunksVariable, "1");
    // Needed again here, because the last case of the loop ran with both variables unset.
    MultilingualEnvironment::resetProcessSettings();
    auto m = recogniser({.metadata = nlohmann::json{{"chunk_mel_frames", 60}, {"total_mel_frames", 65}}});
    m->process(std::vector<float>(2 * 9600, 0.0f));
    EXPECT_EQ(m->statistics().vadSkipCount, 2);
    // The half frame is dropped chunk by chunk, 7 + 7, and not carried over, which would give 15.
    EXPECT_EQ(m->absoluteFrameBase(), 14);
}

// One numbered prediction of one model throws, so the error strikes at different depths of a
// chunk. The chunk must then be undone as a whole: tokens already found, decoder state and frame
// base. Otherwise the retry would repeat words or shift their times.
TEST_F(MultilingualTest, AFailedChunkLeavesTheStreamAsBeforeSoItsRetryIsClean) {
    const auto audio = samples(kStreamScript, kScriptSeconds);
    struct Case {
        std::string label;
        MultilingualFolderOptions options;
    };
    std::vector<Case> cases;
    // The numbers are spread over the run so that failures fall on early and late chunks, and on
    // first as well as later steps within a chunk.
    for (int64_t n : {2, 4, 7, 11, 16, 23}) {
        cases.push_back({"decoder #" + std::to_string(n), {.failingPrediction = {{"decoder", n}}}});
        cases.push_back({"joint #" + std::to_string(n), {.failingPrediction = {{"joint", n}}}});
        cases.push_back(
            {"B3 #" + std::to_string(n), {.b3 = true, .failingPrediction = {{"decoder_joint_noencproj", n}}}});
        cases.push_back(
            {"stateful, decoder #" + std::to_string(n), {.stateful = true, .failingPrediction = {{"decoder", n}}}});
    }
    for (int64_t n : {2, 3, 4, 5, 6, 7})
        cases.push_back({"encoder #" + std::to_string(n), {.failingPrediction = {{"encoder", n}}}});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        auto m = recogniser(c.options);
        Transcription run;
        // The partials are collected by hand because the run is interrupted and resumed. They must
        // still form the same sequence as an undisturbed run, with none published twice.
        m->setPartialCallback([&](const std::string& text) { run.partials.push_back(text); });
        int failures = 0;
        try {
            // Only the model's own error is expected here. Another exception type would escape the
            // handler and fail the test.
            m->process(audio);
        } catch (const coreml::MLModelError&) {
            ++failures;
            // Nothing of the failed chunk is left: every chunk here has words, so the transcript
            // is the last one published.
            EXPECT_EQ(m->getPartialTranscript(), run.partials.empty() ? "" : run.partials.back());
            retry(*m);
        }
        auto [text, timings] = m->finishWithTokenTimings();
        run.text = text;
        run.timings = timings;
        run.language = m->detectedLanguage();
        run.stats = m->lastDecodeStats();
        expectScript(run);
        // No failure at all is also correct, since an encoder error that falls on the background
        // preparation is not passed on to the caller.
        EXPECT_LE(failures, 1);
    }
}

TEST_F(MultilingualTest, APrefetchErrorIsAMissNotAFailure) {
    // Prediction 3 of the encoder is chunk 0's preparation of chunk 1 (1 is the warm-up's).
    auto m = recogniser({.failingPrediction = {{"encoder", 3}}});
    // The audio goes in with one call and without a retry: chunk 1 is simply encoded again when
    // its turn comes, and the full script results.
    expectScript(transcribe(*m, samples(kStreamScript, kScriptSeconds)));
    EXPECT_EQ(linesStartingWith("Next-chunk prefetch failed ("), 1);
}

// The checks follow one rule: "encoded" must be float32 [1, 41, T], and the projection float32 or
// float16 [1, T, 640] with the same T. With T = 7 a projection of 6 frames is refused, since
// reading frame 6 would run past its end.
TEST_F(MultilingualTest, EncoderOutputsAreCheckedBeforeAnyFrameIsCopied) {
    struct Case {
        std::string label;
        nlohmann::json outputs;
        std::string message;
    };
    const auto array = [](const char* name, std::vector<int64_t> shape, const char* type = "float32") {
        return nlohmann::json{{"name", name}, {"shape", shape}, {"dataType", type}};
    };
    const auto caches = [&](nlohmann::json outputs) {
        // The list is taken by value and completed with valid caches, so that only the output
        // under test is wrong. push_back also works on a null JSON value, which is what an empty
        // argument becomes.
        outputs.push_back(array("cache_channel_out", {1, 2, 4, 8}));
        outputs.push_back(array("cache_time_out", {1, 1, 2 + 128 * 8, 1}));
        outputs.push_back(array("cache_len_out", {1}, "int32"));
        return outputs;
    };
    const std::vector<Case> cases = {
        {"no encoded", caches({}), "Encoder failed to produce output"},
        {"narrow encoded", caches({array("encoded", {1, 40, 7})}),
         "Encoder output \"encoded\" is float32 [1, 40, 7], expected float32 [1, 41, T]"},
        {"float16 encoded", caches({array("encoded", {1, 41, 7}, "float16")}),
         "Encoder output \"encoded\" is float16 [1, 41, 7], expected float32 [1, 41, T]"},
        {"batch of 2", caches({array("encoded", {2, 41, 7})}),
         "Encoder output \"encoded\" is float32 [2, 41, 7], expected float32 [1, 41, T]"},
        {"narrow projection", caches({array("encoded", {1, 41, 7}), array("encoder_proj", {1, 7, 320})}),
         "Encoder output \"encoder_proj\" is float32 [1, 7, 320], expected float32 or float16 [1, 7, 640]"},
        {"short projection", caches({array("encoded", {1, 41, 7}), array("encoder_proj", {1, 6, 640})}),
         "Encoder output \"encoder_proj\" is float32 [1, 6, 640], expected float32 or float16 [1, 7, 640]"},
        {"int32 projection", caches({array("encoded", {1, 41, 7}), array("encoder_proj", {1, 7, 640}, "int32")}),
         "Encoder output \"encoder_proj\" is int32 [1, 7, 640], expected float32 or float16 [1, 7, 640]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const auto path = folder({.b3 = true});
        // The old bundle is removed completely before the new one is written, so no file of the
        // working encoder can remain in the folder.
        std::filesystem::remove_all(path / "encoder.mlmodelc");
        coreml::testing::writeBundle(
            path / "encoder.mlmodelc",
            {{"functions",
              {{{"name", "main"},
                {"inputs",
                 {array("mel", {1, 128, 65}), array("mel_length", {1}, "int32"), array("cache_len", {1}, "int32"),
                  array("prompt_id", {1}, "int32"), array("cache_channel", {1, 2, 4, 8}),
                  array("cache_time", {1, 1, 2 + 128 * 8, 1})}},
                {"outputs", c.outputs},
                {"executor", {{"kind", "zeros"}}}}}}});
        Manager m;
        // Loading succeeds with the faulty encoder. The outputs are checked when a chunk is
        // processed, so the error has to come from process.
        m.loadModels(path);
        const auto error = caught<ASRError>([&] { m.process(std::vector<float>(kStreamChunk, 0.0f)); });
        ASSERT_TRUE(error);
        EXPECT_EQ(std::string(error->what()), "ASR processing failed: " + c.message);
        EXPECT_EQ(m.processedChunks(), 0);
        // A chunk that fails this check must also leave no prepared successor, which would
        // otherwise belong to audio that was never counted.
        EXPECT_FALSE(m.hasPrefetchedChunk());
    }
}

TEST_F(MultilingualTest, DecodeOutputsOfTheWrongKindFailTheChunk) {
    const auto array = [](const char* name, std::vector<int64_t> shape, const char* type = "float32") {
        return nlohmann::json{{"name", name}, {"shape", shape}, {"dataType", type}};
    };
    // These inputs are shared by the plain decoder and the fused models. withEncoder adds the
    // encoder frame to a copy, so the list itself stays as it is for the next case.
    const nlohmann::json state = {array("token", {1, 1}, "int32"), array("token_length", {1}, "int32"),
                                  array("h_in", {1, 1, 8}), array("c_in", {1, 1, 8})};
    const auto bundle = [&](nlohmann::json inputs, nlohmann::json outputs, nlohmann::json executor) {
        return nlohmann::json{
            {"functions", {{{"name", "main"}, {"inputs", inputs}, {"outputs", outputs}, {"executor", executor}}}}};
    };
    const auto withEncoder = [&](nlohmann::json list) {
        list.push_back(array("encoder", {1, 41, 1}));
        return list;
    };
    struct Case {
        std::string label;
        std::string file;
        nlohmann::json description;
        MultilingualFolderOptions options;
        std::string message;
    };
    // Each case replaces one model and picks options that lead decoding to it: B1 or B2 alone for
    // the fused files, the bare pair for the others. The last model has outputs of the right type
    // and shape, and only its value of -1 is wrong, which can be noticed only after the
    // prediction.
    const std::vector<Case> cases = {
        {"float16 logits",
         "joint.mlmodelc",
         bundle({array("encoder", {1, 41, 1}), array("decoder", {1, 640, 1})}, {array("logits", {1, 41}, "float16")},
                {{"kind", "zeros"}}),
         {},
         "Joint failed (\"logits\" is not float32)"},
        {"rank-2 decoder_out",
         "decoder.mlmodelc",
         bundle(state, {array("decoder_out", {1, 640}), array("h_out", {1, 1, 8}), array("c_out", {1, 1, 8})},
                {{"kind", "zeros"}}),
         {},
         "Decoder failed (\"decoder_out\" is not float32 [1, H, U])"},
        {"no h_out",
         "decoder_joint.mlmodelc",
         bundle(withEncoder(state), {array("logits", {1, 41}), array("c_out", {1, 1, 8})}, {{"kind", "zeros"}}),
         {.decoder = false, .joint = false, .b1 = true},
         "Fused decoder_joint failed"},
        {"negative token id",
         "decoder_joint_argmax.mlmodelc",
         bundle(withEncoder(state),
                {array("token_id", {1}, "int32"), array("h_out", {1, 1, 8}), array("c_out", {1, 1, 8})},
                {{"kind", "constant"}, {"params", {{"values", {{"token_id", -1}}}}}}),
         {.decoder = false, .joint = false, .b2 = true},
         "Triple-fused decoder_joint_argmax failed (\"token_id\" is not a token id)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const auto path = folder(c.options);
        std::filesystem::remove_all(path / c.file);
        coreml::testing::writeBundle(path / c.file, c.description);
        Manager m;
        m.loadModels(path);
        const auto error = caught<ASRError>([&] { m.process(std::vector<float>(kStreamChunk, 0.0f)); });
        ASSERT_TRUE(error);
        EXPECT_EQ(std::string(error->what()), "ASR processing failed: " + c.message);
        // The encoder had succeeded by then, yet the chunk counts as not done: there is no token,
        // and the frame base stays where it was.
        EXPECT_TRUE(m.getTokenTimings().empty());
        EXPECT_EQ(m.absoluteFrameBase(), 0);
    }
}

// The result is also defined where nothing can win: with only NaN or only negative infinity the
// index is 0. In {0, NaN, 7} the NaN must neither win nor stop the search, so the 7 at index 2 is
// found.
TEST(MultilingualArrayRoutinesTest, MaxIndexTakesTheLowestOfEqualMaximaAndNaNNeverWins) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const std::vector<std::pair<std::vector<float>, int64_t>> cases = {{{1, 3, 3, 2}, 1}, {{nan, 1, 5, nan}, 2},
                                                                       {{nan, nan}, 0},   {{-inf, -inf}, 0},
                                                                       {{-5, -2, -9}, 1}, {{0, nan, 7}, 2}};
    for (const auto& [values, index] : cases) {
        auto array = MLMultiArray::make({1, static_cast<int64_t>(values.size())}, MLMultiArrayDataType::float32);
        std::copy(values.begin(), values.end(), array->dataAs<float>());
        EXPECT_EQ(Manager::findMaxIndex(*array), index) << ::testing::PrintToString(values);
    }
    // Through strides: the column-major view of [[0, 9], [9, 1]] is [0, 9, 9, 1] in linear order.
    std::vector<float> storage{0, 9, 9, 1};
    // The array works on the vector's own memory. With strides {1, 2}, element [r, c] lies at r +
    // 2 c, so [0, 1] is storage[2] and [1, 0] is storage[1].
    auto transposed = MLMultiArray::make(storage.data(), {2, 2}, MLMultiArrayDataType::float32, {1, 2}, {});
    storage = {0, 9, 8, 1};  // linear order [0, 8, 9, 1]
    // In memory the 9 sits at position 1, but as element [1, 0] its linear index is 2. A routine
    // that ignored the strides would return 1.
    EXPECT_EQ(Manager::findMaxIndex(*transposed), 2);
}

// The encoder input here is 8 frames long: frames 0 to 2 are reserved for the cache and frames 3
// to 7 for the chunk. The cache for the next chunk is taken separately from the full chunk mel.
TEST(MultilingualArrayRoutinesTest, TheMelCacheGoesInFrontAndComesFromTheWholeChunk) {
    // Element [0, r, f] of a chunk mel = 100 r + f + 1.
    const auto mel = [](int64_t rows, int64_t frames) {
        auto a = MLMultiArray::make({1, rows, frames}, MLMultiArrayDataType::float32);
        for (int64_t r = 0; r < rows; ++r)
            for (int64_t f = 0; f < frames; ++f) a->setValue(std::vector<int64_t>{0, r, f}, double(100 * r + f + 1));
        return a;
    };
    const auto at = [](const MLMultiArray& a, int64_t r, int64_t f) {
        return a.valueAt(std::vector<int64_t>{0, r, f});
    };
    // No cache: the first pre-encode frames are zero; a long chunk loses its surplus.
    auto input = Manager::prependMelCachePure(nullptr, *mel(2, 10), 8, 2, 3);
    EXPECT_EQ(input->shape(), (std::vector<int64_t>{1, 2, 8}));
    // Frames 3 to 7 hold 101 to 105 in row 1. The values 106 to 110 of the 10-frame chunk do not
    // fit and are cut off.
    for (int64_t f = 0; f < 8; ++f) EXPECT_EQ(at(*input, 1, f), f < 3 ? 0 : 100 + (f - 3) + 1) << f;
    // A short cache sits at frame 0 with zeros after it; a short chunk leaves zeros at the end.
    auto cache = Manager::extractMelCachePure(*mel(2, 2), 2, 3);
    // Two frames cannot fill a cache of three, so the result is shorter and is not padded.
    EXPECT_EQ(cache->shape(), (std::vector<int64_t>{1, 2, 2}));
    input = Manager::prependMelCachePure(cache, *mel(2, 4), 8, 2, 3);
    // The short cache fills frames 0 and 1 and leaves the gap at frame 2, so the chunk still
    // begins at frame 3. Its 4 frames end at frame 6, and frame 7 stays zero.
    const std::vector<double> row1{101, 102, 0, 101, 102, 103, 104, 0};
    for (int64_t f = 0; f < 8; ++f) EXPECT_EQ(at(*input, 1, f), row1[static_cast<std::size_t>(f)]) << f;
    // The cache is the last frames of the whole chunk mel, also those the input left out.
    cache = Manager::extractMelCachePure(*mel(2, 10), 2, 3);
    EXPECT_EQ(cache->shape(), (std::vector<int64_t>{1, 2, 3}));
    // The cached frames are 7, 8 and 9 counted from zero, so row 0 starts with 7 + 1 = 8 and row 1
    // ends with 100 + 9 + 1 = 110.
    EXPECT_EQ(at(*cache, 0, 0), 8);
    EXPECT_EQ(at(*cache, 1, 2), 110);
}

// All arrays here view the same six floats with different strides. A routine that assumed a packed
// layout would return other numbers.
TEST(MultilingualArrayRoutinesTest, StepRoutinesReadThroughStrides) {
    // A [1, 3, 2] encoder output stored time-major: element [0, d, t] at 3 t + d.
    std::vector<float> storage{1, 2, 3, 4, 5, 6};
    auto encoded = MLMultiArray::make(storage.data(), {1, 3, 2}, MLMultiArrayDataType::float32, {6, 1, 3}, {});
    auto step = Manager::extractEncoderStep(*encoded, 1);
    EXPECT_EQ(step->shape(), (std::vector<int64_t>{1, 3, 1}));
    // Step 1 lies at positions 3, 4 and 5. Reading three floats in a row also requires the copy to
    // be packed, whatever the layout of the source.
    EXPECT_EQ((std::vector<float>(step->dataAs<float>(), step->dataAs<float>() + 3)), (std::vector<float>{4, 5, 6}));
    // A [1, 2, 3] projection stored channel-major: element [0, t, p] at 2 p + t.
    auto projection = MLMultiArray::make(storage.data(), {1, 2, 3}, MLMultiArrayDataType::float32, {6, 1, 2}, {});
    auto proj = Manager::extractEncoderProjStep(*projection, 1);
    // Step 1 takes positions 1, 3 and 5 of the storage, hence 2, 4 and 6.
    EXPECT_EQ((std::vector<float>(proj->dataAs<float>(), proj->dataAs<float>() + 3)), (std::vector<float>{2, 4, 6}));
    // decoder_out [1, 3, 2]: the first time step.
    auto decoderOut = MLMultiArray::make(storage.data(), {1, 3, 2}, MLMultiArrayDataType::float32, {6, 2, 1}, {});
    // Here element [0, h, u] lies at 2 h + u, so the first time step takes positions 0, 2 and 4.
    auto sliced = Manager::sliceDecoderOutput(*decoderOut);
    EXPECT_EQ(sliced->shape(), (std::vector<int64_t>{1, 3, 1}));
    EXPECT_EQ((std::vector<float>(sliced->dataAs<float>(), sliced->dataAs<float>() + 3)),
              (std::vector<float>{1, 3, 5}));
}

}  // namespace
}  // namespace vocalith::testing
