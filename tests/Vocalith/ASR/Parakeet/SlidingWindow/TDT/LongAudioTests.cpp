// The engine's long routes end to end over frame-coded stand-in models: the chunk processor's
// worker pool, progress, window reports, merging, repair and dual decode.
#include "Vocalith/ASR/Parakeet/ASRError.hpp"
#include "Vocalith/ASR/Parakeet/SlidingWindow/TDT/AsrManager.hpp"
#include "Vocalith/ASR/Parakeet/SlidingWindow/TDT/ChunkProcessor.hpp"
#include "Vocalith/Shared/Audio/AudioWAV.hpp"
#include "platform/concurrency/Cancellation.hpp"
#include "platform/coreml/MLModelError.hpp"
#include "platform/log/MemoryLogSink.hpp"
#include "tests/Vocalith/ASR/Parakeet/SlidingWindow/TDT/ParakeetFixtures.hpp"
#include "tests/support/Caught.hpp"

#include <atomic>
#include <fstream>
#include <gtest/gtest.h>
#include <random>
#include <sndfile.h>
#include <thread>

namespace {

using namespace vocalith;
using namespace programkit::parakeet;
using namespace testsupport::parakeet;
using parakeettest::localModels;
using parakeettest::optionsFor;
using testsupport::caught;
using harness::TempFolder;
namespace fs = std::filesystem;
using V = AsrModelVersion;
using Tokens = ChunkProcessor::Tokens;

// Code k of the scripts is filler word ▁w(20 + k) for k < 20; then ▁cat, ▁the, ▁hel and lo.
constexpr int kCat = 20, kThe = 21, kHel = 22, kLo = 23;

// The position in this list is the code a frame carries, and the pair holds the token id it
// decodes to and its confidence. Code 0 gives token 20 and code 19 gives token 39. The four
// entries after them must stay in the order of kCat, kThe, kHel and kLo, or the scripts would
// render one word and expect another.
std::vector<std::pair<int, double>> scriptCodes() {
    std::vector<std::pair<int, double>> codes;
    for (int k = 0; k < 20; ++k) codes.emplace_back(20 + k, 0.9);
    codes.emplace_back(Token::cat, 0.9);
    codes.emplace_back(Token::the, 0.9);
    codes.emplace_back(Token::hel, 0.9);
    codes.emplace_back(Token::lo, 0.9);
    return codes;
}

// An utterance and the decode expected from it. `tokens` and `frames` run in parallel, one entry
// per token, while `text` has one entry per word: "hello" is two tokens but one word.
struct Script {
    std::vector<int> codes;  // per frame
    std::vector<int> tokens;
    // The frame where the token's sound begins, before the decoder's emission delay is taken into
    // account.
    std::vector<int64_t> frames;
    std::string text;
};

// Takes codes 0 to 21. The two pieces of "hello" have no word of their own, so randomScript writes
// that text itself; passing kLo here would give "w43".
std::string wordText(int code) {
    if (code == kCat) return "cat";
    if (code == kThe) return "the";
    return std::string("w").append(std::to_string(20 + code));
}

// Words of `shortest` to 6 frames (3 where the stand-in's edge drops cut words) apart by 1 to 8
// silent frames (now and then a pause of 6 to 14), a few two-piece words; silence at the start,
// and at the end unless `endsInWord`: then the last word ends with the audio. No word follows
// itself: the merge matches tokens within a second, so a repeated word at a seam is ambiguous.
Script randomScript(std::mt19937& rng, int64_t frames, int shortest = 3, bool endsInWord = false) {
    // `uniform` includes both bounds and advances the caller's generator, so the number and order
    // of draws below decide this script and the ones made after it from the same generator.
    Script s;
    auto uniform = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    // Four silent frames keep the first word clear of the two edge frames that some cases switch
    // on, so the start of the audio itself does not alter it.
    s.codes.assign(4, kSilence);
    int previous = -1;
    // The margin of 20 makes the final resize pad and not cut. The last round starts at frames -
    // 21 at the latest and adds at most 21: "hello" with 3 + 4 frames and a pause of 14. A longer
    // word or pause needs a larger margin.
    while (int64_t(s.codes.size()) < frames - 20) {
        const int64_t at = int64_t(s.codes.size());
        // About one word in ten is "hello". The test on `previous` comes first, so right after a
        // "hello" no draw is spent here and a second one cannot follow.
        if (previous != kLo && uniform(0, 9) == 0) {
            const int a = uniform(1, 3), b = uniform(3, 4);
            s.codes.insert(s.codes.end(), size_t(a), kHel);
            s.codes.insert(s.codes.end(), size_t(b), kLo);
            s.tokens.insert(s.tokens.end(), {Token::hel, Token::lo});
            // The second piece is stamped where its own code starts. With the word at frame 50 and
            // a = 2, the tokens sit at 50 and 52.
            s.frames.insert(s.frames.end(), {at, at + a});
            s.text.append(s.text.empty() ? "" : " ").append("hello");
            previous = kLo;
        } else {
            // Redrawing until the code differs keeps neighbouring words distinct. After "hello",
            // `previous` is kLo, which lies outside 0 to 21, so the first draw stands.
            int code = uniform(0, 21);
            while (code == previous) code = uniform(0, 21);
            s.codes.insert(s.codes.end(), size_t(uniform(shortest, 6)), code);
            s.tokens.push_back(code < 20 ? 20 + code : code == kCat ? Token::cat : Token::the);
            s.frames.push_back(at);
            s.text.append(s.text.empty() ? "" : " ").append(wordText(code));
            previous = code;
        }
        // One gap in six is a pause. The rest can be as short as one frame, so windows may start
        // or end between words that almost touch.
        const int gap = uniform(0, 5) == 0 ? uniform(6, 14) : uniform(1, 8);
        s.codes.insert(s.codes.end(), size_t(gap), kSilence);
    }
    if (endsInWord) {
        // The closing word obeys the no-repeat rule too. Its text is appended with a leading
        // space, which relies on the loop above having written at least one word.
        int code = uniform(0, 21);
        while (code == previous) code = uniform(0, 21);
        const int length = uniform(shortest, 6);
        // This may shorten the list, but it removes only silence: the last word of the loop ends
        // by frame frames - 14, and the closing word takes at most the last 6 frames.
        s.codes.resize(size_t(frames - length), kSilence);
        s.codes.insert(s.codes.end(), size_t(length), code);
        s.tokens.push_back(code < 20 ? 20 + code : code == kCat ? Token::cat : Token::the);
        s.frames.push_back(frames - length);
        s.text.append(" ").append(wordText(code));
    }
    // Fills the tail with silence; when the script ends in a word the length is already exact and
    // nothing changes.
    s.codes.resize(size_t(frames), kSilence);
    return s;
}

// Gives each test its own temporary model root and a log sink that records messages, so that tests
// can check which route a pass took from what it logged. The sink is installed before the test
// body and uninstalled after it, and keeps its records across the cases of one test unless
// cleared.
class LongAudioTest : public ::testing::Test {
protected:
    void SetUp() override { sink_ = platform::MemoryLogSink::install(); }
    void TearDown() override { platform::installLogSink(nullptr); }

    std::shared_ptr<AsrManager> engine(ParakeetFolderOptions options, ASRConfig config = {}) {
        if (options.codes.empty()) options.codes = scriptCodes();
        const std::string name = std::string("m").append(std::to_string(folders_++));
        AsrModels models = localModels(root_, options, name);
        // The ladder is loaded in a separate step from the same folder and is given the main
        // encoder, so an engine without ladder lengths keeps whatever localModels returned.
        if (!options.ladderMilliseconds.empty())
            models.encoderLadder = AsrModels::loadEncoderLadder(root_ / name / "Encoder.mlmodelc",
                                                                coreml::MLComputeUnits::cpuOnly, models.encoder);
        return AsrManager::make(config, models);
    }
    // Matches by substring and returns whole messages, so a caller can search for a prefix and
    // then compare the full line.
    std::vector<std::string> logged(const std::string& text) const {
        std::vector<std::string> lines;
        for (const auto& record : sink_->records())
            if (record.message.find(text) != std::string::npos) lines.push_back(record.message);
        return lines;
    }

    harness::TempFolder root_;
    int folders_ = 0;
    std::shared_ptr<platform::MemoryLogSink> sink_;
};

// Changes the worker count alone; everything else stays at the defaults of ASRConfig.
ASRConfig poolOf(int workers) {
    ASRConfig config;
    config.parallelChunkConcurrency = workers;
    return config;
}

// Decodes random scripts with one worker and with four, and expects the exact words back. Long
// audio is cut into overlapping windows, so a word lost, doubled or respelled at a seam shows up
// as a difference in text or token count.
TEST_F(LongAudioTest, ScriptsSurviveWindowsSeamsAndEdgeEffects) {
    struct Case {
        const char* name;
        V version;
        bool ladder;
        bool edges;
        int minutes;
        int shortest = 3;  // frames of the shortest word
        bool endsInWord = false;
    };
    const Case cases[] = {
        {"v3", V::v3, false, false, 1},
        {"v3 ladder", V::v3, true, false, 1},
        {"tdtJa", V::tdtJa, false, false, 1},
        {"v3 edges", V::v3, false, true, 3},
        {"v3 ladder edges", V::v3, true, true, 2},
        {"v2", V::v2, false, false, 1},
        {"v2 edges", V::v2, false, true, 2},
        {"tdtJa edges", V::tdtJa, false, true, 1},
        {"v3 ten minutes", V::v3, false, true, 10},
        {"v3 1-frame words, ending in a word", V::v3, false, false, 3, 1, true},
        {"v3 ladder 1-frame words, ending in a word", V::v3, true, false, 2, 1, true},
        {"v2 1-frame words, ending in a word", V::v2, false, false, 2, 1, true},
    };
    // One generator serves all cases in turn. Adding, removing or reordering a case therefore
    // changes the scripts of those after it, which matters when reproducing a failure.
    std::mt19937 rng(20261212);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // One minute is 60 * 16000 / 1280 = 750 frames, and ten minutes are 7500.
        const Script script =
            randomScript(rng, int64_t(c.minutes) * 60 * 16000 / kFrameSamples, c.shortest, c.endsInWord);
        ParakeetFolderOptions options = optionsFor(c.version);
        if (c.ladder) options.ladderMilliseconds = {10000};
        // With these options a window that begins inside ▁cat may read ▁Cat at confidence 0.5, and
        // one that ends inside a word may miss it. The expected text keeps "cat", so the merge has
        // to prefer the reading from the neighbouring window that heard the word away from its
        // edge.
        if (c.edges) {
            options.edgeFrames = 2;
            options.headTokens = {{Token::cat, Token::Cat}};
            options.edgeConfidence = 0.5;
        }
        const std::vector<float> audio = renderFrames(script.codes);
        std::vector<ASRResult> results;
        // Engine and decoder state are new for each worker count, so the second run cannot profit
        // from anything the first one left behind.
        for (int workers : {1, 4}) {
            auto asr = engine(options, poolOf(workers));
            TdtDecoderState state(decoderLayers(c.version));
            results.push_back(asr->transcribe(audio, state));
        }
        // The four-worker result is held against the script, and the one-worker result is then
        // held against it, so both are covered by one set of detailed checks.
        const ASRResult& result = results[1];
        EXPECT_EQ(result.text, script.text);
        ASSERT_TRUE(result.tokenTimings);
        // An assertion and not an expectation, because the loop below indexes the timings by the
        // script's tokens.
        ASSERT_EQ(result.tokenTimings->size(), script.tokens.size());
        for (size_t i = 0; i < script.tokens.size(); ++i) {
            const auto& timing = (*result.tokenTimings)[i];
            EXPECT_EQ(timing.tokenId, script.tokens[i]) << i;
            // Timings start one emission-delay frame before the token's frame; a word at a seam
            // may move by one more. The last word, whose duration reaches the end when the audio
            // ends with it, is placed by the last window's flush at its own frame.
            EXPECT_NEAR(timing.startTime, double(script.frames[i] - 1) * 0.08, 2 * 0.08 + 1e-9) << i;
        }
        // Compared exactly, without a tolerance: the order in which workers finish must not
        // influence the merged tokens, their times or their confidences.
        EXPECT_EQ(results[0].text, results[1].text);
        EXPECT_EQ(results[0].tokenTimings, results[1].tokenTimings);
    }
}

}  // namespace

namespace {

// `format` is the sample encoding alone, such as SF_FORMAT_FLOAT or SF_FORMAT_PCM_16; the WAV
// container is added here. The function returns void because ASSERT_TRUE needs that, and a failure
// leaves this helper but not the calling test.
void writeWav(const fs::path& path, const std::vector<float>& samples, int format) {
    SF_INFO info{};
    info.samplerate = 16000;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | format;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    ASSERT_TRUE(file);
    sf_write_float(file, samples.data(), sf_count_t(samples.size()));
    // Closing completes the header and flushes the data, so it has to happen before the engine
    // opens the file.
    sf_close(file);
}

// Looks at the folder's own entries, not at subfolders.
std::vector<fs::path> rawFiles(const fs::path& folder) {
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(folder))
        if (entry.path().extension() == ".raw") found.push_back(entry.path());
    return found;
}

// "w20 w21 w22 …": one three-frame word every six frames from frame 4.
std::vector<float> wordsAudio(int64_t samples) {
    // Rounds up to whole frames, and the resize at the end cuts the audio back. For 240000 samples
    // that is 188 frames, the last one half filled.
    std::vector<int> codes(size_t((samples + kFrameSamples - 1) / kFrameSamples), kSilence);
    // The bound leaves at least one frame after the word. Codes repeat after 20 words, which is
    // 120 frames or 9.6 s, far beyond the second within which the merge matches tokens, so a
    // repeated word cannot be taken for its earlier copy.
    for (size_t f = 4; f + 3 < codes.size(); f += 6)
        for (size_t k = 0; k < 3; ++k) codes[f + k] = int((f / 6) % 20);
    std::vector<float> audio = renderFrames(codes);
    audio.resize(size_t(samples));
    return audio;
}

// The text expected for wordsAudio of the same length. Its loop must keep the same start, step and
// bound as the one there. For 16000 samples there are 13 frames, so frame 4 gives "w20" and frame
// 10 fails the bound.
std::string wordsText(int64_t samples) {
    std::string text;
    const int64_t frames = (samples + kFrameSamples - 1) / kFrameSamples;
    for (int64_t f = 4; f + 3 < frames; f += 6) {
        // The last frame may be partial: a word needs its first frame whole.
        if ((f + 1) * kFrameSamples > samples) break;
        text += (text.empty() ? "w" : " w") + std::to_string(20 + (f / 6) % 20);
    }
    return text;
}

// Pins the boundary between the two routes by its effect on the progress session: 240000 samples
// leave the session untouched, while one sample more runs the chunk processor, which reports
// progress and ends the session.
TEST_F(LongAudioTest, OneWindowUpTo240000SamplesThenTheChunkProcessorWithProgress) {
    auto asr = engine(optionsFor(V::v3));
    auto stream = asr->transcriptionProgressStream();
    TdtDecoderState state(2);
    EXPECT_EQ(asr->transcribe(wordsAudio(240000), state).text, wordsText(240000));
    // One window: the session stays open and active.
    EXPECT_EQ(asr->transcriptionProgressStream(), stream);
    EXPECT_EQ(asr->transcribe(wordsAudio(240001), state).text, wordsText(240001));
    // Collecting until the stream returns nothing depends on the long pass having finished the
    // session.
    std::vector<double> values;
    while (auto value = stream->next()) values.push_back(*value);
    ASSERT_GE(values.size(), 3u);
    EXPECT_EQ(values.front(), 0.0);
    EXPECT_EQ(values.back(), 1.0);
    // The values between the first and the last lie strictly inside 0 and 1, so a listener sees
    // 1.0 once, at the end.
    for (size_t i = 1; i + 1 < values.size(); ++i) EXPECT_TRUE(values[i] > 0 && values[i] < 1) << values[i];
    // Once a session has ended, asking for the stream opens a new one, ready for the next pass.
    EXPECT_NE(asr->transcriptionProgressStream(), stream);
}

// A failure has to reach both the caller and whoever listens to progress. The stop is requested
// before the call, and the session still delivers its initial 0.0 before it throws.
TEST_F(LongAudioTest, CancelledLongPassFailsItsSession) {
    auto asr = engine(optionsFor(V::v3));
    auto stream = asr->transcriptionProgressStream();
    std::stop_source source;
    source.request_stop();
    TdtDecoderState state(2);
    EXPECT_TRUE(caught<platform::CancellationError>(
        [&] { asr->transcribe(wordsAudio(500000), state, std::nullopt, source.get_token()); }));
    EXPECT_EQ(stream->next(), 0.0);
    EXPECT_THROW(stream->next(), platform::CancellationError);
}

// Calls the chunk processor directly, which allows exact window arithmetic. Window i covers
// samples i * 206080 to i * 206080 + 238080, so the total of 1474560 samples ends exactly with
// window 6.
TEST_F(LongAudioTest, SevenWindowsOnFourWorkersReportSixProgressValuesAndEveryWindow) {
    // v2 uses mel context: regular starts every 206080 samples, windows of 238080.
    const int64_t total = 6 * 206080 + 238080;
    auto asr = engine(optionsFor(V::v2), poolOf(4));
    std::mutex lock;
    std::vector<AsrManager::WindowProgress> reports;
    // Reports can come from several workers at once, hence the lock. Their order is not fixed
    // either, so the indices are gathered in a set and the checks below depend on r.index and not
    // on position.
    asr->setWindowHandler([&](const AsrManager::WindowProgress& p) {
        std::lock_guard guard(lock);
        reports.push_back(p);
    });
    ArrayAudioSampleSource source(wordsAudio(total));
    ChunkProcessor processor(source, total, AppLogger("ChunkProcessor"));
    std::vector<double> progress;
    const ASRResult result =
        processor.process(*asr, std::chrono::steady_clock::now(), [&](double p) { progress.push_back(p); }, {});
    EXPECT_EQ(result.text, wordsText(total));
    ASSERT_EQ(progress.size(), 6u);
    // Progress is the end of a window over the total, in window order even with four workers. The
    // first value is 238080 / 1474560, about 0.16. The seventh window would give 1.0 and is not
    // reported through this callback.
    for (size_t i = 0; i < 6; ++i) EXPECT_DOUBLE_EQ(progress[i], double(i * 206080 + 238080) / double(total));
    EXPECT_EQ(logged("ChunkProcessor using worker pool of size ").back(), "ChunkProcessor using worker pool of size 4");
    ASSERT_EQ(reports.size(), 7u);
    std::set<int> indices;
    for (const auto& r : reports) {
        indices.insert(r.index);
        EXPECT_EQ(r.windowCount, 7);
        EXPECT_DOUBLE_EQ(r.startSeconds, double(r.index) * 206080 / 16000);
    }
    EXPECT_EQ(indices.size(), 7u);
}

// The configured count includes the engine itself, which takes slot 0; the other workers are
// separate engines sharing its decoder model. A count of 0, or an engine without models, gives an
// empty pool.
TEST_F(LongAudioTest, WorkerPoolSizes) {
    struct Case {
        int configured;
        bool models;
        size_t pool;
    };
    for (const Case& c : {Case{4, true, 4}, Case{1, true, 1}, Case{0, true, 0}, Case{3, false, 0}}) {
        SCOPED_TRACE(c.configured);
        auto asr = c.models ? engine(optionsFor(V::v3), poolOf(c.configured)) : AsrManager::make(poolOf(c.configured));
        ArrayAudioSampleSource source({});
        ChunkProcessor processor(source, 0, AppLogger("ChunkProcessor"));
        const auto pool = processor.makeWorkerPool(*asr, c.configured);
        ASSERT_EQ(pool.size(), c.pool);
        if (!pool.empty()) {
            EXPECT_EQ(pool[0].get(), asr.get());
        }
        for (size_t i = 1; i < pool.size(); ++i) EXPECT_EQ(pool[i]->asrModels()->decoder, asr->asrModels()->decoder);
    }
}

// Zero samples is a valid input with an empty text, not an error, and the progress callback may be
// null.
TEST_F(LongAudioTest, NoAudioGivesAnEmptyResult) {
    auto asr = engine(optionsFor(V::v3));
    ArrayAudioSampleSource source({});
    ChunkProcessor processor(source, 0, AppLogger("ChunkProcessor"));
    const ASRResult result = processor.process(*asr, std::chrono::steady_clock::now(), nullptr, {});
    EXPECT_EQ(result.text, "");
    EXPECT_GE(result.processingTime, 0.0);
}

// The handler transcribes and converts tokens on the engine that is calling it, which would
// deadlock if the engine held a lock needed by those calls. The inner audio stays at 48000
// samples, under the one-window limit, because a long pass would report windows of its own and
// enter the handler again.
TEST_F(LongAudioTest, WindowHandlerMayCallBackIntoTheEngine) {
    auto asr = engine(optionsFor(V::v3), poolOf(4));
    std::weak_ptr<AsrManager> weak = asr;
    std::atomic<int> inner{0};
    // The engine stores this handler, so capturing a shared pointer would make the engine own
    // itself and never be released; the weak pointer avoids the cycle.
    asr->setWindowHandler([&, weak](const AsrManager::WindowProgress&) {
        auto engine = weak.lock();
        TdtDecoderState state(2);
        if (engine->transcribe(wordsAudio(48000), state).text == wordsText(48000)) ++inner;
        engine->convertTokensToText({20});
    });
    TdtDecoderState state(2);
    EXPECT_EQ(asr->transcribe(wordsAudio(700000), state).text, wordsText(700000));
    // The 700000 samples make four windows. The counter is atomic because their handlers may run
    // at the same time, and it counts a window only if its inner text was right.
    EXPECT_EQ(inner.load(), 4);
}

// The same ids spelled "▁v<id>": a reinstalled vocabulary that is told apart in every word.
std::unordered_map<int, std::string> respelledVocabulary(const TokenVocabulary& vocabulary) {
    // Ids stay the same, so decoding is unaffected and only the rendered text tells the
    // vocabularies apart. As every piece now contains its own id, ▁Cat and ▁cat no longer differ
    // by case alone.
    std::unordered_map<int, std::string> pieces;
    for (const auto& [id, piece] : vocabulary.pieces)
        pieces.emplace(id, std::string("\u2581v").append(std::to_string(id)));
    return pieces;
}

// Works on its own copy of the text. It suits the output of wordsText, where "w" occurs only as
// the start of a word: "w20 w21" becomes "v20 v21".
std::string respelled(std::string text) {
    for (size_t at = text.find('w'); at != std::string::npos; at = text.find('w', at + 1)) text[at] = 'v';
    return text;
}

// A pass has to keep the vocabulary it started with. The handler swaps it at the first window
// report, while windows remain, and the running pass must still render "w" words; the following
// pass must render "v" words.
TEST_F(LongAudioTest, AVocabularyInstalledDuringAPassReachesOnlyLaterPasses) {
    auto asr = engine(optionsFor(V::v3), poolOf(2));
    const std::shared_ptr<const TokenVocabulary> before = asr->vocabulary();
    // Made once at install, not per call.
    EXPECT_EQ(asr->vocabulary(), before);
    // The sets derived from the pieces are stored beside them in one shared object, so whoever
    // holds the object sees pieces and sets that belong together.
    EXPECT_EQ(before->caseVariantCanonicalIds, ChunkProcessor::caseVariantCanonicalIds(before->pieces));
    EXPECT_EQ(before->spliceSafeTokenIds, ChunkProcessor::spliceSafeTokenIds(before->pieces));
    ASSERT_TRUE(before->caseVariantCanonicalIds);  // ▁Cat and ▁cat

    const auto replacement = respelledVocabulary(*before);
    std::weak_ptr<AsrManager> weak = asr;
    std::atomic<int> reports{0};
    asr->setWindowHandler([&, weak](const AsrManager::WindowProgress&) {
        // The atomic increment lets exactly one report see zero, so the vocabulary is installed
        // once even if two workers report together.
        if (reports++ == 0) weak.lock()->setVocabulary(replacement);
    });
    TdtDecoderState state(2);
    EXPECT_EQ(asr->transcribe(wordsAudio(700000), state).text, wordsText(700000));
    // Several reports show that the swap happened in a pass of many windows and not after its only
    // one.
    EXPECT_GE(reports.load(), 3);
    // What was held before the reinstall is as it was; the next pass reads the new one.
    EXPECT_EQ(before->pieces.at(Token::cat), "\u2581cat");
    EXPECT_NE(asr->vocabulary(), before);
    EXPECT_EQ(asr->vocabulary()->pieces, replacement);
    // The respelled pieces hold no case variants, so the derived map is absent. This also shows
    // that it was made anew for the new pieces.
    EXPECT_FALSE(asr->vocabulary()->caseVariantCanonicalIds);
    TdtDecoderState again(2);
    EXPECT_EQ(asr->transcribe(wordsAudio(700000), again).text, respelled(wordsText(700000)));
}

// One thread keeps switching between two vocabularies while a second reads the current one and the
// main thread transcribes. It looks for a reader catching pieces from one vocabulary with sets
// from the other, and for a pass that mixes spellings.
TEST_F(LongAudioTest, VocabulariesInstalledWhileOtherThreadsTranscribe) {
    auto asr = engine(optionsFor(V::v3), poolOf(2));
    const auto original = asr->vocabulary()->pieces;
    const auto replacement = respelledVocabulary(*asr->vocabulary());
    const std::string text = wordsText(500000);
    std::atomic<bool> done{false};
    std::vector<std::string> seen;
    {
        std::jthread installer([&] {
            for (int i = 0; !done; ++i) asr->setVocabulary(i % 2 ? original : replacement);
        });
        std::jthread reader([&] {
            while (!done) {
                const auto held = asr->vocabulary();
                ASSERT_TRUE(held->pieces == original || held->pieces == replacement);
                // Only the original pieces have case variants, so the presence of the map must
                // agree with the pieces held in the same snapshot.
                ASSERT_EQ(held->caseVariantCanonicalIds.has_value(), held->pieces == original);
            }
        });
        const std::vector<float> audio = wordsAudio(500000);
        for (int pass = 0; pass < 3; ++pass) {
            TdtDecoderState state(2);
            seen.push_back(asr->transcribe(audio, state).text);
        }
        // Has to come before the end of the block: the jthread destructors join there, and both
        // loops end on this flag, not on a stop token.
        done = true;
    }
    // Each pass renders with one vocabulary throughout.
    for (const std::string& got : seen) EXPECT_TRUE(got == text || got == respelled(text)) << got;
}

// Checks that the temporary .raw file is gone after three different exits: a normal result, a
// cancelled pass and audio that is refused. TMPDIR points to a folder of the test's own, so a
// leftover file cannot be confused with another process's.
TEST_F(LongAudioTest, DiskBackedFileIsChunkedAndItsTemporaryFileRemoved) {
    harness::TempFolder temporary;
    harness::ScopedEnvironmentVariable tmpdir("TMPDIR", temporary.path().string());
    auto asr = engine(optionsFor(V::v3));
    auto stream = asr->transcriptionProgressStream();
    const fs::path wav = root_ / "one-second-float.wav";
    writeWav(wav, wordsAudio(16000), SF_FORMAT_FLOAT);
    TdtDecoderState state(2);
    EXPECT_EQ(asr->transcribeDiskBacked(wav, state).text, wordsText(16000));
    EXPECT_TRUE(rawFiles(temporary.path()).empty());
    // A short disk-backed pass leaves the open session open.
    EXPECT_EQ(asr->transcriptionProgressStream(), stream);

    std::stop_source source;
    source.request_stop();
    EXPECT_TRUE(caught<platform::CancellationError>(
        [&] { asr->transcribeDiskBacked(wav, state, std::nullopt, source.get_token()); }));
    EXPECT_TRUE(rawFiles(temporary.path()).empty());

    const fs::path shortWav = root_ / "short.wav";
    // 4799 samples are one short of 0.3 s at 16000 Hz; the engine refuses them as invalid audio
    // and must still tidy up.
    writeWav(shortWav, wordsAudio(4799), SF_FORMAT_FLOAT);
    EXPECT_EQ(caught<ASRError>([&] { asr->transcribeDiskBacked(shortWav, state); })->errorCase(),
              ASRError::Case::invalidAudioData);
    EXPECT_TRUE(rawFiles(temporary.path()).empty());
}

// The threshold is 480000 samples, or 30 s, and is exclusive: a file of that length is still
// loaded into memory, and one sample more goes to disk if streaming is enabled. The text must be
// the same on either route.
TEST_F(LongAudioTest, FilesAboveTheStreamingThresholdAreReadFromDisk) {
    struct Case {
        int64_t frames;
        bool streaming;
        bool disk;
    };
    for (const Case& c : {Case{480000, true, false}, Case{480001, true, true}, Case{480001, false, false}}) {
        SCOPED_TRACE(std::to_string(c.frames) + (c.streaming ? " streaming" : ""));
        ASRConfig config;
        config.streamingEnabled = c.streaming;
        auto asr = engine(optionsFor(V::v3), config);
        const fs::path wav = root_ / std::string("pcm").append(std::to_string(c.frames)).append(".wav");
        writeWav(wav, wordsAudio(c.frames), SF_FORMAT_PCM_16);
        // The sink outlives the loop round, so without this a line logged by an earlier case would
        // count for the current one.
        sink_->clear();
        TdtDecoderState state(2);
        EXPECT_EQ(asr->transcribe(wav, state).text, wordsText(c.frames));
        EXPECT_EQ(!logged("Mapped PCM wav in place").empty(), c.disk);
    }
}

// Token, timestamp and confidence lists must agree in length. The fourth list, the durations, may
// be empty and then counts as 0 for each token; records hold token, timestamp, confidence and
// duration in that order.
TEST_F(LongAudioTest, WindowDecodingChecksItsLists) {
    using Lists = ChunkProcessor::ChunkTokens;
    EXPECT_EQ(caught<ASRError>([] {
                  ChunkProcessor::tokenRecords(Lists{{1, 2, 3, 4}, {0, 1, 2}, {1, 1, 1, 1}, {}});
              })->what(),
              std::string("ASR processing failed: Token, timestamp, and confidence arrays are misaligned"));
    EXPECT_TRUE(caught<ASRError>([] { ChunkProcessor::tokenRecords(Lists{{1, 2}, {0, 1}, {1}, {1, 1}}); }));
    EXPECT_EQ(ChunkProcessor::tokenRecords(Lists{{1, 2}, {5, 6}, {0.5f, 0.25f}, {}}),
              (Tokens{{1, 5, 0.5f, 0}, {2, 6, 0.25f, 0}}));
    EXPECT_EQ(ChunkProcessor::tokenRecords(Lists{{1}, {5}, {0.5f}, {3}}), (Tokens{{1, 5, 0.5f, 3}}));

    auto asr = engine(optionsFor(V::v3));
    TdtDecoderState state(2);
    // One sample above the 240000 given as the window capacity is an error, whereas the empty
    // window below simply yields no tokens.
    EXPECT_EQ(caught<ASRError>([&] {
                  ChunkProcessor::transcribeChunk(std::vector<float>(240001, 0.0f), 0, 0, true, *asr, state, 240000,
                                                  std::nullopt, std::nullopt, std::nullopt);
              })->errorCase(),
              ASRError::Case::processingFailed);
    EXPECT_TRUE(
        ChunkProcessor::transcribeChunk({}, 0, 0, true, *asr, state, 240000, std::nullopt, std::nullopt, std::nullopt)
            .tokens.empty());
}

// Windows after the first of a mel-context model are read from 1280 samples before their start:
// their frames count from the first sample read, so their tokens are not one frame late.
TEST_F(LongAudioTest, MelContextWindowsKeepTheirFrames) {
    // 347 frames are 444160 samples, exactly 206080 + 238080, so the audio makes two windows. The
    // first covers frames 0 to 185, which puts w23 in the overlap and leaves w24 to the second
    // window alone.
    auto asr = engine(optionsFor(V::v2));
    // Window 1 starts at 206080 (frame 161) and is read from frame 160.
    std::vector<int> codes(347, kSilence);
    for (int f : {170, 171, 172}) codes[size_t(f)] = 3;  // w23 at frame 170
    for (int f : {300, 301}) codes[size_t(f)] = 4;       // w24 at frame 300
    const std::vector<float> audio = renderFrames(codes);
    ArrayAudioSampleSource source(audio);
    ChunkProcessor processor(source, int64_t(audio.size()), AppLogger("ChunkProcessor"));
    const ASRResult result = processor.process(*asr, std::chrono::steady_clock::now(), nullptr, {});
    EXPECT_EQ(result.text, "w23 w24");
    ASSERT_EQ(result.tokenTimings->size(), 2u);
    // One frame before the word, for the emission delay. Counting window 1 from its nominal frame
    // 161 would put w24 at 300 * 0.08, which the tolerance of 1e-9 rejects.
    EXPECT_NEAR((*result.tokenTimings)[0].startTime, 169 * 0.08, 1e-9);
    EXPECT_NEAR((*result.tokenTimings)[1].startTime, 299 * 0.08, 1e-9);
}

}  // namespace

namespace {

// Words of three or four frames; the list the merge left drops some of them.
struct RepairFixture {
    std::vector<int> codes;
    // The complete token list, in frame order, from which a case removes what the merge is
    // supposed to have lost.
    Tokens all;
};

// Builds frames and tokens from (code, first frame) pairs. Even codes last 4 frames and odd ones
// 3, and the length is kept as the token's duration, since a gap is measured from the end of the
// token before it. Words must fit inside `frames`, and codes must be below 20 for the id 20 + code
// to hold.
RepairFixture repairScript(const std::vector<std::pair<int, int>>& words, int64_t frames) {
    RepairFixture f;
    f.codes.assign(size_t(frames), kSilence);
    for (const auto& [code, at] : words) {
        const int length = code % 2 == 0 ? 4 : 3;
        for (int k = 0; k < length; ++k) f.codes[size_t(at + k)] = code;
        f.all.push_back({20 + code, at, 0.9f, length});
    }
    return f;
}

// Picks tokens by their frame, which is unique within a repair script, and keeps the order of the
// rest.
Tokens without(const Tokens& all, std::set<int64_t> frames) {
    Tokens out;
    for (const auto& t : all)
        if (!frames.contains(t.timestamp)) out.push_back(t);
    return out;
}

// Removes words from the merged list and expects repair to decode them again from the audio.
// Losing frames 156 and 160 leaves a gap from 155, where the word at 152 ends, to 165: 10 frames,
// logged as 12.40 s to 13.20 s. Without the splice-safe set the same gap is left alone, as is the
// 5-frame gap from 155 to 160 even with the set.
TEST_F(LongAudioTest, SeamGapRepair) {
    // Words at frames 2, 6 (the head), 152, 156, 160, 165, 170, 200.
    const RepairFixture f =
        repairScript({{1, 2}, {2, 6}, {3, 152}, {4, 156}, {5, 160}, {6, 165}, {7, 170}, {8, 200}}, 400);
    const std::vector<float> audio = renderFrames(f.codes);
    struct Case {
        const char* name;
        V version;
        // Whether repair is given the set of splice-safe tokens, which decides if short gaps
        // qualify.
        bool safe;
        std::set<int64_t> lost;
        // The part of `lost` that must come back; the rest must stay missing.
        std::set<int64_t> recovered;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {"edge loss",
         V::v3,
         true,
         {156, 160},
         {156, 160},
         {"Seam-gap repair: recovered 2 tokens in 12.40s\u201313.20s gap"}},
        {"no set: gap too short", V::v3, false, {156, 160}, {}, {}},
        {"head only for v3",
         V::v3,
         true,
         {2, 6},
         {2, 6},
         {"Seam-gap repair: recovered 2 tokens in 0.00s\u201312.16s gap"}},
        {"no head for v2", V::v2, true, {2, 6}, {}, {}},
        {"gap of 5 frames", V::v3, true, {156}, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto asr = engine(optionsFor(c.version), poolOf(2));
        ArrayAudioSampleSource source(audio);
        ChunkProcessor processor(source, int64_t(audio.size()), AppLogger("ChunkProcessor"));
        // `vocabulary` refers into this object, so the shared pointer has to live as long as the
        // reference is used.
        const auto shared = asr->vocabulary();
        const auto& vocabulary = shared->pieces;
        const auto safe = c.safe ? shared->spliceSafeTokenIds : std::nullopt;
        // Drops what engine loading and earlier cases logged, so the repair lines compared below
        // belong to this case. Cases without a repair expect none, although long silent stretches
        // such as frames 10 to 152 are gaps too.
        sink_->clear();
        const Tokens repaired =
            processor.repairSeamGaps(without(f.all, c.lost), processor.makeWorkerPool(*asr, 2), 2, 240000, {}, 0.5,
                                     processor.adaptiveSpeechRmsThreshold(), safe, vocabulary, std::nullopt);
        std::set<int64_t> removed = c.lost;
        for (int64_t frame : c.recovered) removed.erase(frame);
        // Compares ids and frames in order. Confidence and duration are left out, because
        // recovered tokens come from a new decode and not from the fixture.
        std::vector<std::pair<int64_t, int64_t>> expected, got;
        for (const auto& t : without(f.all, removed)) expected.emplace_back(t.token, t.timestamp);
        for (const auto& t : repaired) got.emplace_back(t.token, t.timestamp);
        EXPECT_EQ(got, expected);
        EXPECT_EQ(logged("Seam-gap repair"), c.lines);
    }
}

// 100000 samples fit one window, so there is no seam to arbitrate: the probe counts no tokens for
// any of its three candidates and settles on A, while the text is still complete. Unlike the run
// with seven windows, the single window does report 1.0.
TEST_F(LongAudioTest, DualDecodeOfOneWindow) {
    ASRConfig config;
    config.dualDecodeArbitration = true;
    auto asr = engine(optionsFor(V::v3), config);
    std::vector<AsrManager::WindowProgress> reports;
    asr->setWindowHandler([&](const AsrManager::WindowProgress& p) { reports.push_back(p); });
    const std::vector<float> audio = wordsAudio(100000);
    ArrayAudioSampleSource source(audio);
    ChunkProcessor processor(source, 100000, AppLogger("ChunkProcessor"));
    std::vector<double> progress;
    const ASRResult result =
        processor.process(*asr, std::chrono::steady_clock::now(), [&](double p) { progress.push_back(p); }, {});
    EXPECT_EQ(result.text, wordsText(100000));
    EXPECT_EQ(progress, std::vector<double>{1.0});
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].windowCount, 1);
    EXPECT_EQ(logged("[dual-decode probe]"),
              std::vector<std::string>{"[dual-decode probe] A=(n=0, conf=-inf) B=(n=0, conf=-inf) C=(n=0, conf=-inf) "
                                       "B/A=1.0 C/A=1.0 C-agree=1.0 -> A"});
}

TEST_F(LongAudioTest, DualDecodeOfAScript) {
    std::mt19937 rng(7);
    const Script script = randomScript(rng, 2 * 60 * 16000 / kFrameSamples);
    // Realigning the timing at seams may move tokens but must not change the words, so both
    // settings expect the same text.
    for (bool realign : {true, false}) {
        ASRConfig config;
        config.dualDecodeArbitration = true;
        config.seamTimingRealignment = realign;
        auto asr = engine(optionsFor(V::v3), config);
        std::vector<int> reported;
        asr->setWindowHandler([&](const AsrManager::WindowProgress& p) { reported.push_back(p.index); });
        sink_->clear();
        TdtDecoderState state(2);
        EXPECT_EQ(asr->transcribe(renderFrames(script.codes), state).text, script.text);
        const auto lines = logged("[dual-decode probe]");
        // A single summary line per pass, however many windows were arbitrated.
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_TRUE(lines[0].starts_with("[dual-decode probe] A=(n=")) << lines[0];
        ASSERT_FALSE(reported.empty());
        // Here reports must arrive in window order, 0, 1, 2 and so on, which the test with a pool
        // of four does not ask for.
        for (size_t i = 0; i < reported.size(); ++i) EXPECT_EQ(reported[i], int(i));
    }
}

}  // namespace

namespace {

// A prediction that throws in one worker must end the whole pass with its own error type, both for
// the caller and on the progress stream. Two minutes of audio give four workers enough windows for
// others to be running at that moment.
TEST_F(LongAudioTest, AFailingWindowFailsThePassAfterItsSiblings) {
    ParakeetFolderOptions options = optionsFor(V::v3);
    // The folder is written by hand and not through engine(), because its description has to be
    // edited between writing and loading; the script codes must then be set here too.
    options.codes = scriptCodes();
    const fs::path folder = root_ / "failing";
    writeParakeetModelFolder(folder, options);
    const fs::path description = folder / fileNames(V::v3, options.precision).encoder / "standin.json";
    nlohmann::json bundle;
    std::ifstream(description) >> bundle;
    bundle["failures"] = {{"prediction", 3}};
    // The temporary stream is closed at the end of this statement, so the file is complete when
    // loadLocal reads it on the next line.
    std::ofstream(description) << bundle.dump();
    auto asr = AsrManager::make(poolOf(4), AsrModels::loadLocal(folder, V::v3));
    auto stream = asr->transcriptionProgressStream();
    TdtDecoderState state(2);
    EXPECT_TRUE(caught<coreml::MLModelError>([&] { asr->transcribe(wordsAudio(2 * 60 * 16000), state); }));
    EXPECT_EQ(stream->next(), 0.0);
    // How many values arrive before the error depends on which windows had finished, so they are
    // skipped. An empty value would mean the session closed as if it had succeeded.
    while (true) {
        try {
            if (!stream->next()) {
                ADD_FAILURE() << "the session ended normally";
                break;
            }
        } catch (const coreml::MLModelError&) {
            break;
        }
    }
}

}  // namespace

namespace {

// Stops a three-minute pass from inside its own progress callback. The count must remain 2, so the
// processor has to notice the stop before it reports another window, even if more windows have
// already been decoded.
TEST_F(LongAudioTest, CancellationWhileWindowsRun) {
    auto asr = engine(optionsFor(V::v3), poolOf(4));
    const int64_t total = 3 * 60 * 16000;
    ArrayAudioSampleSource source(wordsAudio(total));
    ChunkProcessor processor(source, total, AppLogger("ChunkProcessor"));
    std::stop_source stop;
    int calls = 0;
    EXPECT_TRUE(caught<platform::CancellationError>([&] {
        processor.process(
            *asr, std::chrono::steady_clock::now(),
            [&](double) {
                if (++calls == 2) stop.request_stop();
            },
            {}, stop.get_token());
    }));
    EXPECT_EQ(calls, 2);
}

}  // namespace

namespace {

TEST_F(LongAudioTest, EncoderEdgeEffectsOfTheStandIn) {
    // ▁cat from frame 1, w21 from frame 10, w22 cut by the end of the audio after two frames.
    std::vector<int> codes(20, kSilence);
    for (int f : {1, 2, 3}) codes[size_t(f)] = kCat;
    for (int f : {10, 11, 12}) codes[size_t(f)] = 1;
    for (int f : {18, 19}) codes[size_t(f)] = 2;
    struct Case {
        bool head;
        std::optional<double> edgeConfidence;
        std::string text;
        std::vector<float> confidences;
    };
    for (const Case& c :
         {Case{true, 0.5, "Cat w21", {0.5f, 0.9f}}, Case{false, std::nullopt, "cat w21", {0.9f, 0.9f}}}) {
        SCOPED_TRACE(c.text);
        ParakeetFolderOptions options = optionsFor(V::v3);
        options.edgeFrames = 2;
        // Without a head token and an edge confidence, the same word near the start keeps its
        // spelling and its full confidence.
        if (c.head) options.headTokens = {{Token::cat, Token::Cat}};
        options.edgeConfidence = c.edgeConfidence;
        TdtDecoderState state(2);
        const ASRResult result = engine(options)->transcribe(renderFrames(codes), state);
        EXPECT_EQ(result.text, c.text);
        std::vector<float> confidences;
        for (const auto& t : *result.tokenTimings) confidences.push_back(t.confidence);
        EXPECT_EQ(confidences, c.confidences);
    }
    ParakeetFolderOptions bad = optionsFor(V::v3);
    bad.edgeFrames = 65;
    // The value of 65 is refused while the model is loaded, so the error comes from building the
    // engine and no audio is needed.
    EXPECT_THROW(engine(bad), coreml::MLModelError);
}

}  // namespace
