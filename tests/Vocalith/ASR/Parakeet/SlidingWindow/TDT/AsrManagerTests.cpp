/*
 * Checks AsrManager end to end on model folders written below a temporary root, then checks single
 * steps of its inference path. Most tests render a script of per-frame codes into samples, hand
 * them to an engine with a decoder state, and compare text, timings, confidences or state with
 * values worked out from that script. EngineTest supplies the folders and captures the log, so a
 * test can also look for a message. The tests without a fixture call static AsrManager functions
 * directly: policy names, mel slicing and frame alignment.
 */
#include "Vocalith/ASR/Parakeet/ASRError.hpp"
#include "Vocalith/ASR/Parakeet/SlidingWindow/TDT/AsrManager.hpp"
#include "Vocalith/Shared/Audio/AudioWAV.hpp"
#include "Vocalith/Shared/Download/ModelHub.hpp"
#include "Vocalith/Shared/ModelBuffers/MLArrayCache.hpp"
#include "platform/audio/AudioFile.hpp"
#include "platform/coreml/MLModelError.hpp"
#include "platform/log/MemoryLogSink.hpp"
#include "tests/Vocalith/ASR/Parakeet/SlidingWindow/TDT/ParakeetFixtures.hpp"
#include "tests/support/Caught.hpp"
#include "tests/support/standin/WriteBundle.hpp"

#include <fstream>
#include <gtest/gtest.h>
#include <thread>

namespace {

using namespace vocalith;
using namespace programkit::parakeet;
using namespace testsupport::parakeet;
using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;
using parakeettest::localModels;
using parakeettest::optionsFor;
using testsupport::caught;
using harness::TempFolder;
namespace fs = std::filesystem;
using V = AsrModelVersion;

// "the Cat. cat": tokens at frames 2, 6, 9 and 12.
const std::vector<int> kScript = frameCodes(
    {{kSilence, 2}, {0, 3}, {kSilence, 1}, {1, 2}, {kSilence, 1}, {3, 1}, {kSilence, 2}, {2, 4}, {kSilence, 3}});
// Each start is the sum of the run lengths before it in kScript: 2, then 2+3+1 = 6, then 6+2+1 =
// 9, then 9+1+2 = 12. Changing a run length means changing these numbers too.
const std::vector<int64_t> kFrames{2, 6, 9, 12};

// Appends silence up to count samples. resize also cuts, so a count below the rendered length
// would drop speech instead of padding it.
std::vector<float> padded(std::vector<float> samples, size_t count) {
    samples.resize(count, 0.0f);
    return samples;
}

// GoogleTest builds a new fixture object for each test, so the root folder, the folder counter and
// the log sink start afresh every time.
class EngineTest : public ::testing::Test {
protected:
    // The sink is process-wide, so it is installed before a test body runs and removed again in
    // TearDown. The fixture keeps its own shared pointer to read the records from.
    void SetUp() override { sink_ = platform::MemoryLogSink::install(); }
    void TearDown() override { platform::installLogSink(nullptr); }
    // Numbers the folders m0, m1 and so on, so that a test building several engines with different
    // options, as the version loops do, gives each its own folder.
    std::shared_ptr<AsrManager> engine(const ParakeetFolderOptions& options, ASRConfig config = {}) {
        return AsrManager::make(config, localModels(root_, options, std::string("m").append(std::to_string(folders_++))));
    }
    // Looks for a substring of any captured message. The sink collects for the whole test, so a
    // loop that expects a line to be absent has to clear the sink first, as EmptyDecodeRecovery
    // does.
    bool loggedContaining(const std::string& text) const {
        for (const auto& record : sink_->records())
            if (record.message.find(text) != std::string::npos) return true;
        return false;
    }

    harness::TempFolder root_;
    int folders_ = 0;
    std::shared_ptr<platform::MemoryLogSink> sink_;
};

// Sends the same speech in as samples, as a PCM buffer and as a WAV file, and expects one answer
// from all three entries. The file alone is padded to 160000 samples, which is why its duration is
// checked apart from the others.
TEST_F(EngineTest, EveryEntryGivesTheScriptForEveryVersion) {
    const std::vector<float> samples = renderFrames(kScript);
    const fs::path wav = root_ / "ten-seconds.wav";
    {
        const auto bytes = AudioWAV::data(padded(samples, 160000), 16000, false);
        // The stream is a temporary that closes at the end of the statement, so the bytes are
        // flushed before transcribe opens the file.
        std::ofstream(wav, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    }
    auto buffer = platform::PcmBuffer::make(*platform::AudioFormat::monoFloat32(16000), uint32_t(samples.size()));
    std::copy(samples.begin(), samples.end(), buffer->floatChannelData(0));
    buffer->setFrameLength(uint32_t(samples.size()));

    for (V version : {V::v3, V::v2, V::tdtCtc110m, V::tdtJa}) {
        SCOPED_TRACE(caseName(version));
        ParakeetFolderOptions options = optionsFor(version);
        // The script says code 3 before code 2, so the confidences come out as 0.8, 0.9, 0.7, 1.0
        // and their mean is 0.85. Four different values would expose a token paired with another
        // token's confidence.
        options.codes = {{0, 0.8}, {1, 0.9}, {2, 1.0}, {3, 0.7}};
        auto asr = engine(options);
        std::vector<std::pair<std::string, ASRResult>> results;
        // One state per entry, because a decode writes to its state and the entries must not
        // influence each other. The layer count has to fit the version's decoder.
        TdtDecoderState a(decoderLayers(version)), b(decoderLayers(version)), c(decoderLayers(version));
        results.emplace_back("samples", asr->transcribe(samples, a));
        results.emplace_back("buffer", asr->transcribe(*buffer, b));
        results.emplace_back("file", asr->transcribe(wav, c));
        for (const auto& [entry, result] : results) {
            SCOPED_TRACE(entry);
            EXPECT_EQ(result.text, "the Cat. cat");
            EXPECT_FLOAT_EQ(result.confidence, (0.8f + 0.9f + 0.7f + 1.0f) / 4);
            ASSERT_TRUE(result.tokenTimings);
            // This has to be an ASSERT: the loop below indexes the timings by position. With an 80
            // ms frame, the token at frame 2 starts at (2 - 1) * 0.08 = 0.08 s and the one at
            // frame 12 at 0.88 s.
            ASSERT_EQ(result.tokenTimings->size(), 4u);
            // Starts one emission-delay frame before the token's frame.
            for (size_t i = 0; i < 4; ++i)
                EXPECT_NEAR((*result.tokenTimings)[i].startTime, double(kFrames[i] - 1) * 0.08, 1e-9);
        }
        // The duration follows the samples passed in, trailing silence included: 160000 / 16000
        // gives exactly 10 s for the file, while the array entry reports its shorter unpadded
        // length.
        EXPECT_DOUBLE_EQ(results[0].second.duration, double(samples.size()) / 16000);
        EXPECT_DOUBLE_EQ(results[2].second.duration, 10.0);
    }
}

// The mel may arrive time-major, padded or as float16, and the two layout options may be combined.
// None of this may reach the decoder, so the text has to stay the same as for the plain layout.
TEST_F(EngineTest, SwitchesOfTheFrontEndDecodeAlike) {
    struct Case {
        const char* name;
        bool timeMajor;
        int64_t padding;
        bool float16Mel;
    };
    for (const Case& c : {Case{"[1,T,H]", true, 0, false}, Case{"padded", false, 3, false},
                          Case{"padded [1,T,H]", true, 2, false}, Case{"float16 mel", false, 0, true}}) {
        SCOPED_TRACE(c.name);
        ParakeetFolderOptions options = optionsFor(V::v3);
        options.timeMajor = c.timeMajor;
        options.padding = c.padding;
        options.float16Mel = c.float16Mel;
        TdtDecoderState state(2);
        EXPECT_EQ(engine(options)->transcribe(renderFrames(kScript), state).text, "the Cat. cat");
    }
}

// Pins both ends of the single-window route: 4799 samples are refused and 4800 (0.3 s at 16 kHz)
// accepted, while 240000 samples (15 s) still decode the whole script. The same state goes through
// all three calls, so neither the refusal nor an earlier result may disturb the next text.
TEST_F(EngineTest, ShortestAudioAndOneWindow) {
    auto asr = engine(optionsFor(V::v3));
    TdtDecoderState state(2);
    EXPECT_EQ(caught<ASRError>([&] { asr->transcribe(std::vector<float>(4799, 0.0f), state); })->errorCase(),
              ASRError::Case::invalidAudioData);
    EXPECT_EQ(asr->transcribe(padded(renderFrames(frameCodes({{kSilence, 1}, {1, 2}})), 4800), state).text, "Cat");
    EXPECT_EQ(asr->transcribe(padded(renderFrames(kScript), 240000), state).text, "the Cat. cat");
}

// One sample more than a full window switches to the long route, which must leave the caller's
// state alone. The 7 written to lastToken is a marker that any write by that route would replace.
TEST_F(EngineTest, LongAudioTakesTheLongRouteWithoutTheDecoderState) {
    auto asr = engine(optionsFor(V::v3));
    auto stream = asr->transcriptionProgressStream();
    TdtDecoderState state(2);
    const auto hidden = state.hiddenState;
    state.lastToken = 7;
    EXPECT_EQ(asr->transcribe(std::vector<float>(240001, 0.0f), state).text, "");
    EXPECT_EQ(state.hiddenState, hidden);
    EXPECT_EQ(state.lastToken, 7);
    // The session opened at construction ends with the long pass.
    EXPECT_EQ(stream->next(), 0.0);
    // 239360 is 187 frames of 1280 samples, the most whole frames that fit in 240000. Progress is
    // that position over the total of 240001, followed by the closing 1.0 and the end of the
    // stream.
    EXPECT_EQ(stream->next(), 239360.0 / 240001.0);
    EXPECT_EQ(stream->next(), 1.0);
    EXPECT_EQ(stream->next(), std::nullopt);
    // The finished stream is not handed out again; asking after the pass gives a different one.
    EXPECT_NE(asr->transcriptionProgressStream(), stream);
}

TEST_F(EngineTest, ProgressHandlerClampsAndHoldsTheEngineWeakly) {
    auto asr = engine(optionsFor(V::v3));
    auto stream = asr->transcriptionProgressStream();
    auto report = asr->progressHandler();
    report(-0.2);
    report(0.5);
    report(1.3);
    EXPECT_EQ(stream->next(), 0.0);
    EXPECT_EQ(stream->next(), 0.0);
    EXPECT_EQ(stream->next(), 0.5);
    EXPECT_EQ(stream->next(), 1.0);
    asr.reset();
    EXPECT_NO_THROW(report(0.7));
}

// Follows one engine from no models through loading to cleanup. Before loading it answers with
// defaults: two decoder layers, mel context on, three punctuation ids and no worker clone.
// Transcribing in that state raises notInitialized, and does so again after cleanup.
TEST_F(EngineTest, LifecycleWithoutModelsAndAfterCleanup) {
    auto bare = AsrManager::make();
    EXPECT_FALSE(bare->isAvailable());
    EXPECT_EQ(bare->decoderLayerCount(), 2);
    EXPECT_TRUE(bare->melChunkContext());
    EXPECT_FALSE(bare->makeWorkerClone());
    EXPECT_EQ(bare->punctuationTokenIds(), (std::set<int>{7883, 7956, 8020}));
    TdtDecoderState state(2);
    EXPECT_EQ(caught<ASRError>([&] { bare->transcribe(renderFrames(kScript), state); })->errorCase(),
              ASRError::Case::notInitialized);

    bare->loadModels(localModels(root_, optionsFor(V::v3)));
    EXPECT_TRUE(bare->isAvailable());
    // Loading brings a vocabulary, and the punctuation ids are then taken from it in place of the
    // default three.
    EXPECT_EQ(bare->punctuationTokenIds(), (std::set<int>{period}));
    EXPECT_TRUE(loggedContaining("AsrManager loaded successfully with provided models"));
    auto clone = bare->makeWorkerClone();
    ASSERT_TRUE(clone);
    EXPECT_TRUE(clone->isAvailable());
    // The clone uses the same decoder model object, not a second load of it.
    EXPECT_EQ(clone->decoderModel(), bare->decoderModel());

    bare->cleanup();
    EXPECT_FALSE(bare->isAvailable());
    EXPECT_FALSE(bare->asrModels());
    EXPECT_EQ(caught<ASRError>([&] { bare->transcribe(renderFrames(kScript), state); })->errorCase(),
              ASRError::Case::notInitialized);
    // Cleanup drops the models but keeps the vocabulary, so token text and punctuation ids still
    // work. The cached full-window audio arrays do go, as the zero count below shows.
    EXPECT_EQ(bare->convertTokensToText({the, Cat}), "the Cat");
    EXPECT_EQ(bare->punctuationTokenIds(), (std::set<int>{period}));
    EXPECT_EQ(sharedMLArrayCache().cachedCount({1, 240000}, MLMultiArrayDataType::float32), 0u);
}

// Layer count and mel context follow from the version: tdtCtc110m has one layer where v2 and v3
// have two, and v3 is the one here with mel context off by default. An override set in the config
// wins in both directions; nullopt leaves the version's own choice.
TEST_F(EngineTest, DerivedValuesByVersion) {
    struct Case {
        V version;
        std::optional<bool> override;
        int layers;
        bool melChunkContext;
    };
    for (const Case& c :
         {Case{V::tdtCtc110m, std::nullopt, 1, true}, Case{V::v3, std::nullopt, 2, false},
          Case{V::v2, std::nullopt, 2, true}, Case{V::v2, false, 2, false}, Case{V::v3, true, 2, true}}) {
        SCOPED_TRACE(caseName(c.version));
        ASRConfig config;
        config.melChunkContextOverride = c.override;
        auto asr = engine(optionsFor(c.version), config);
        EXPECT_EQ(asr->decoderLayerCount(), c.layers);
        EXPECT_EQ(asr->melChunkContext(), c.melChunkContext);
        EXPECT_EQ(asr->modelVersion(), c.version);
        EXPECT_TRUE(asr->isAvailable());
    }
    // A split front end without its encoder is not available; the fused one needs none.
    auto v3 = engine(optionsFor(V::v3));
    v3->setEncoderModel(nullptr);
    EXPECT_FALSE(v3->isAvailable());
}

// The marker U+2581 becomes a space and the pieces are joined without any other separator. Ids
// that are unknown to the vocabulary, such as 99, and the piece <unk> add nothing.
TEST_F(EngineTest, TokensToText) {
    auto asr = AsrManager::make();
    asr->setVocabulary({{0, "\u2581Hel"},
                        {1, "lo"},
                        {2, "<unk>"},
                        {3, "\u2581world"},
                        {4, "\u2581"},
                        {5, ""},
                        {6, "\u2581\u2581two\u2581\u2581"},
                        {7, "\n"}});
    // Spaces are trimmed at the ends only. In {3, 6, 3} the two markers before "two" give two
    // spaces, and the two after it plus the one of "world" give three. The newline case shows that
    // the trimming takes spaces and not other white space.
    const std::vector<std::pair<std::vector<int>, std::string>> cases = {
        {{}, ""},        {{0, 1, 2, 3}, "Hello world"},     {{0, 99, 1}, "Hello"},   {{4, 4}, ""},
        {{5, 0}, "Hel"}, {{3, 6, 3}, "world  two   world"}, {{7, 0, 7}, "\n Hel\n"},
    };
    for (const auto& [ids, text] : cases) EXPECT_EQ(asr->convertTokensToText(ids), text);
    // Token timings keep the leading space, unlike the joined text, so a reader of the timings can
    // still see where a word begins.
    EXPECT_EQ(AsrManager::normalizedTimingToken("\u2581a\u2581b"), " a b");

    // When each token is <unk>, the timings are present but empty, and the confidence is 0.1 in
    // place of the 0.9 passed in. The duration still comes from the samples: 16000 / 16000 = 1 s.
    const ASRResult unknownOnly = asr->processTranscriptionResult({2, 2}, {1, 2}, {0.9f, 0.9f}, {1, 1}, 0, 16000, 0.5);
    EXPECT_EQ(unknownOnly.text, "");
    ASSERT_TRUE(unknownOnly.tokenTimings);
    EXPECT_TRUE(unknownOnly.tokenTimings->empty());
    EXPECT_FLOAT_EQ(unknownOnly.confidence, 0.1f);
    EXPECT_DOUBLE_EQ(unknownOnly.duration, 1.0);
    EXPECT_DOUBLE_EQ(unknownOnly.processingTime, 0.5);
}

// Frames reach the handler as seconds at 0.08 s each: 25 becomes 2.0 and 200 becomes 16.0. The
// handler has run by the time reportWindow returns, since the vector is read straight afterwards.
// Setting nullptr turns reporting off again.
TEST_F(EngineTest, WindowHook) {
    auto asr = engine(optionsFor(V::v3));
    asr->reportWindow(0, 1, 0, 10, {the});  // no handler: nothing
    std::vector<AsrManager::WindowProgress> seen;
    asr->setWindowHandler([&](const AsrManager::WindowProgress& p) { seen.push_back(p); });
    asr->reportWindow(2, 5, 25, 200, {the, Cat, period});
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0], (AsrManager::WindowProgress{2, 5, 2.0, 16.0, "the Cat."}));
    asr->setWindowHandler(nullptr);
    asr->reportWindow(3, 5, 0, 1, {the});
    EXPECT_EQ(seen.size(), 1u);
}

// The expected texts are taken on one thread first, then both threads repeat their own audio on
// the shared engine. The decoder state is the caller's, so one state per thread is what keeps the
// two decodes apart.
TEST_F(EngineTest, TwoThreadsOnOneEngineWithTheirOwnStates) {
    auto asr = engine(optionsFor(V::v3));
    const auto first = renderFrames(kScript);
    // Codes 8 and 9 follow each other without silence and must still come out as two tokens, the
    // comma and "is".
    const auto second = renderFrames(frameCodes({{kSilence, 3}, {2, 2}, {kSilence, 2}, {8, 1}, {9, 3}}));
    TdtDecoderState s1(2), s2(2);
    const std::string expected1 = asr->transcribe(first, s1).text;
    const std::string expected2 = asr->transcribe(second, s2).text;
    EXPECT_EQ(expected2, "cat, is");
    std::string got1, got2;
    {
        // The jthreads join at the closing brace, so got1 and got2 are read only after both
        // writers have finished. Each state is reused for three passes, which must give equal
        // text.
        std::jthread a([&] {
            TdtDecoderState state(2);
            for (int i = 0; i < 3; ++i) got1 += asr->transcribe(first, state).text + "|";
        });
        std::jthread b([&] {
            TdtDecoderState state(2);
            for (int i = 0; i < 3; ++i) got2 += asr->transcribe(second, state).text + "|";
        });
    }
    EXPECT_EQ(got1, expected1 + "|" + expected1 + "|" + expected1 + "|");
    EXPECT_EQ(got2, expected2 + "|" + expected2 + "|" + expected2 + "|");
}

// ---- Pipeline -------------------------------------------------------------------------------

TEST(InferenceLengthPolicy, Descriptions) {
    using M = AsrManager;
    // A policy is a set of bit flags. The names of the set flags are joined with a plus in a fixed
    // order, 0 reads "actual", and a bit without a name, such as 8, is left out.
    EXPECT_EQ(M::description(0), "actual");
    EXPECT_EQ(M::description(M::encoderFull), "encoderFull");
    EXPECT_EQ(M::description(M::encoderFull | M::trimmedTail), "encoderFull+trimmedTail");
    EXPECT_EQ(M::description(7), "encoderFull+preprocessorFull+trimmedTail");
    EXPECT_EQ(M::description(8 | M::preprocessorFull), "preprocessorFull");
    // Order matters in this list: the single flags come first, then the two pairs that include 4.
    // The pair 1 | 2 and the full set 7 are not tried.
    EXPECT_EQ(M::emptyDecodeRecoveryPolicies(), (std::vector<int>{1, 2, 4, 1 | 4, 2 | 4}));
}

// The first case recovers, and the others change one condition at a time: confidence, speech
// length, version or number of tokens. A mean of 0.7 is accepted and 0.69 is not, and a retry that
// finds a single token is thrown away.
TEST_F(EngineTest, EmptyDecodeRecovery) {
    // The encoder hears nothing unless told every mel frame is valid: only encoderFull recovers.
    struct Case {
        const char* name;
        V version;
        int speechFrames;   // frames of the window that are audio (the rest is padding)
        double confidence;  // of each code
        std::vector<int> codes;
        std::string text;
        std::string line;  // the recovery line, or "" when there is none
    };
    // The two words take 9 frames and the rest is filled with silence, so the speech itself is the
    // same at 23 and at 40 frames.
    const auto words = [](int frames) {
        std::vector<int> codes = frameCodes({{kSilence, 2}, {0, 3}, {kSilence, 1}, {1, 3}});
        codes.resize(size_t(frames), kSilence);
        return codes;
    };
    const std::vector<Case> cases = {
        {"3.2 s of v3 speech", V::v3, 40, 0.9, words(40), "the Cat",
         "Empty decode of 3.20 s of speech recovered with the encoderFull length policy (#909): 2 tokens"},
        {"mean confidence 0.7 is enough", V::v3, 40, 0.7, words(40), "the Cat", "(#909)"},
        {"1.9 s is not retried", V::v3, 23, 0.9, words(23), "", ""},
        {"v2 is not retried", V::v2, 40, 0.9, words(40), "", ""},
        {"tdtJa is not retried", V::tdtJa, 40, 0.9, words(40), "", ""},
        {"mean confidence 0.69 is rejected", V::v3, 40, 0.69, words(40), "", ""},
        {"one token is rejected", V::v3, 40, 0.9, frameCodes({{kSilence, 2}, {0, 3}, {kSilence, 35}}), "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The sink outlives each pass of the loop; without clearing it, the recovery line of an
        // earlier case would break the check that a later case logs none.
        sink_->clear();
        ParakeetFolderOptions options = optionsFor(c.version);
        options.requireFullMelLength = true;
        options.codes = {{0, c.confidence}, {1, c.confidence}};
        auto asr = engine(options);
        const auto window = padded(renderFrames(c.codes), 240000);
        TdtDecoderState state(2);
        // At 1280 samples a frame, 40 frames are 51200 samples, or 321 mel frames, which the
        // encoder reduces to (321 + 7) / 8 = 41. With the whole window declared valid it is 1501
        // mel frames, hence the 188 expected after a recovery.
        const int64_t length = int64_t(c.speechFrames) * 1280;
        auto [hypothesis, encoderLength] = asr->executeMLInferenceWithTimings(
            window, length, std::nullopt, state, 0, true, 0, std::nullopt, std::nullopt, std::nullopt);
        EXPECT_EQ(asr->convertTokensToText(hypothesis.tokenIds), c.text);
        // A recovered pass reports its own encoder length: every mel frame was declared valid.
        EXPECT_EQ(encoderLength, c.line.empty() ? (length / 160 + 1 + 7) / 8 : 188);
        if (c.line.empty()) {
            EXPECT_FALSE(loggedContaining("(#909)"));
            // The state is the one the first pass left: it saw no token.
            EXPECT_FALSE(state.lastToken);
        } else {
            EXPECT_TRUE(loggedContaining(c.line));
            EXPECT_EQ(state.lastToken, Cat);
        }
    }
}

TEST_F(EngineTest, LadderRungsAndTheirSlices) {
    // Rungs of 501 and 1001 mel frames stamp their frame count as the tokens' confidence.
    ParakeetFolderOptions options = optionsFor(V::v3);
    options.ladderMilliseconds = {10000, 5000};
    const fs::path folder = root_ / "ladder";
    writeParakeetModelFolder(folder, options);
    // A ladder built from the bundle without the hub layer, in ladder order.
    AsrModels models = AsrModels::loadLocal(folder, V::v3);
    models.encoderLadder =
        AsrModels::loadEncoderLadder(folder / "Encoder.mlmodelc", coreml::MLComputeUnits::cpuOnly, models.encoder);
    ASSERT_EQ(models.encoderLadder.size(), 2u);
    auto asr = AsrManager::make({}, models);
    // The rungs were asked for as 10 s and 5 s, yet the ladder reads shortest first, the order in
    // which a fitting rung can be picked.
    EXPECT_EQ(asr->encoderLadderSeconds(), (std::vector<double>{5.0, 10.0}));
    struct Case {
        int64_t validSamples;
        float confidence;
    };
    // 80000 samples make 80000 / 160 + 1 = 501 mel frames and still fit the first rung; 80160 make
    // 502 and move up. 200000 make 1251, more than 1001, so the full encoder answers with the
    // ordinary 0.9.
    for (const Case& c : {Case{48000, 0.0501f}, Case{80000, 0.0501f}, Case{80160, 0.1001f}, Case{100000, 0.1001f},
                          Case{200000, 0.9f}}) {
        SCOPED_TRACE(c.validSamples);
        TdtDecoderState state(2);
        auto [hypothesis, _] =
            asr->executeMLInferenceWithTimings(padded(renderFrames(kScript), 240000), c.validSamples, std::nullopt,
                                               state, 0, true, 0, std::nullopt, std::nullopt, std::nullopt);
        ASSERT_EQ(asr->convertTokensToText(hypothesis.tokenIds), "the Cat. cat");
        for (float confidence : hypothesis.confidences) EXPECT_FLOAT_EQ(confidence, c.confidence);
    }
}

// Wraps named arrays as model input. The array pointers are passed on as they are, which lets the
// tests below check by identity that a feature was handed through untouched.
std::shared_ptr<const coreml::MLFeatureProvider> provider(std::map<std::string, std::shared_ptr<MLMultiArray>> arrays) {
    std::map<std::string, coreml::MLFeatureValue> features;
    for (auto& [name, array] : arrays)
        features.emplace(name, coreml::MLFeatureValue::featureValueWithMultiArray(array));
    return std::make_shared<coreml::MLDictionaryFeatureProvider>(std::move(features));
}

TEST(MelSlicing, SlicesRowsThroughStrides) {
    // [1, 3, 10] with padded strides; element (c, t) = 100c + t.
    std::vector<float> storage(3 * 25 + 5, -1.0f);
    // Rows are 25 floats apart and neighbouring frames 2 apart, so the gaps still hold -1 and a
    // copy that ignored the strides would pick them up. The deleter does nothing because storage
    // owns the memory and has to outlive the array.
    auto mel = MLMultiArray::make(storage.data(), {1, 3, 10}, MLMultiArrayDataType::float32, {80, 25, 2}, [](void*) {});
    for (int64_t c = 0; c < 3; ++c)
        for (int64_t t = 0; t < 10; ++t) storage[size_t(c * 25 + t * 2)] = float(100 * c + t);
    auto length = AsrManager::createScalarArray(10, {1}, MLMultiArrayDataType::int32);
    auto input = provider({{"mel", mel}, {"mel_length", length}});
    auto sliced = AsrManager::slicingMel(input, 4);
    auto out = sliced->featureValue("mel")->multiArrayValue();
    EXPECT_EQ(out->shape(), (std::vector<int64_t>{1, 3, 4}));
    // The output is read as 3 packed rows of 4: index 2 * 4 + 3 = 11 is row 2, frame 3, and must
    // hold 203.
    for (int64_t c = 0; c < 3; ++c)
        for (int64_t t = 0; t < 4; ++t) EXPECT_EQ(out->valueAt(c * 4 + t), double(100 * c + t));
    // Slicing changes the mel alone and passes mel_length through as the same array. Asking for
    // all 10 frames gives back the very same provider, and an input without a mel keeps its
    // features.
    EXPECT_EQ(sliced->featureValue("mel_length")->multiArrayValue(), length);
    EXPECT_EQ(AsrManager::slicingMel(input, 10), input);
    EXPECT_EQ(AsrManager::slicingMel(provider({{"other", length}}), 4)->featureNames(), std::set<std::string>{"other"});

    // The declared length becomes the mel's own 10 frames, whatever it said before. A length of 3
    // is replaced in the result by another array, because the caller's array must still read 3
    // afterwards.
    auto full = AsrManager::declaringFullMelLength(provider({{"mel", mel}, {"mel_length", length}}));
    EXPECT_EQ(full->featureValue("mel_length")->multiArrayValue()->valueAt(int64_t{0}), 10.0);
    auto shortLength = AsrManager::createScalarArray(3, {1}, MLMultiArrayDataType::int32);
    full = AsrManager::declaringFullMelLength(provider({{"mel", mel}, {"mel_length", shortLength}}));
    EXPECT_EQ(full->featureValue("mel_length")->multiArrayValue()->valueAt(int64_t{0}), 10.0);
    EXPECT_EQ(shortLength->valueAt(int64_t{0}), 3.0);
}

// Three grounds for refusal, one per case: float16 data, a batch of 2, and 21 frames wanted from
// 20. The message gives the shape, the type as its raw number and the frame count, so its wording
// is pinned exactly.
TEST(MelSlicing, RefusesWhatCannotBeSliced) {
    struct Case {
        std::vector<int64_t> shape;
        MLMultiArrayDataType type;
        int64_t frames;
        std::string message;
    };
    const std::vector<Case> cases = {
        {{1, 128, 1501},
         MLMultiArrayDataType::float16,
         751,
         "ASR processing failed: Cannot slice mel [1, 128, 1501] of type 65552 to 751 frames"},
        {{2, 4, 20},
         MLMultiArrayDataType::float32,
         10,
         "ASR processing failed: Cannot slice mel [2, 4, 20] of type 65568 to 10 frames"},
        {{1, 4, 20},
         MLMultiArrayDataType::float32,
         21,
         "ASR processing failed: Cannot slice mel [1, 4, 20] of type 65568 to 21 frames"},
    };
    for (const auto& c : cases) {
        const auto error = caught<ASRError>([&] {
            AsrManager::slicingMel(provider({{"mel", MLMultiArray::make(c.shape, c.type)}}), c.frames);
        });
        ASSERT_TRUE(error);
        EXPECT_EQ(std::string(error->what()), c.message);
    }
}

// Audio is padded with zeros to the next multiple of 1280 samples when allowed. 239361 stays as it
// is, since the next multiple, 240640, would no longer fit the 240000-sample window. With padding
// not allowed, 1000 stays 1000.
TEST(FrameAlignment, Table) {
    struct Case {
        size_t samples;
        bool allow;
        size_t expected;
    };
    for (const Case& c : {Case{1000, true, 1280}, Case{1280, true, 1280}, Case{239361, true, 239361},
                          Case{239359, true, 239360}, Case{1000, false, 1000}}) {
        SCOPED_TRACE(c.samples);
        const auto [samples, length] = AsrManager::frameAlignedAudio(std::vector<float>(c.samples, 0.5f), c.allow);
        EXPECT_EQ(samples.size(), c.expected);
        EXPECT_EQ(length, int64_t(c.expected));
        // The last original sample must still be in place, so padding goes after the audio and not
        // before it.
        EXPECT_EQ(samples[c.samples - 1], 0.5f);
        if (c.expected > c.samples) {
            EXPECT_EQ(samples.back(), 0.0f);
        }
    }
}

TEST_F(EngineTest, MissingEncoderInputIsNamed) {
    ParakeetFolderOptions options = optionsFor(V::v3);
    nlohmann::json bundle = encoderBundle(options);
    bundle["functions"][0]["inputs"].push_back({{"name", "extra"}, {"dataType", "float32"}, {"shape", {1}}});
    const fs::path folder = root_ / "extra";
    writeParakeetModelFolder(folder, options);
    // Has to come after the folder is written, because it replaces the ordinary encoder there with
    // the one that asks for an additional input. The other way round the plain encoder would win.
    coreml::testing::writeBundle(folder / "Encoder.mlmodelc", bundle);
    auto asr = AsrManager::make({}, AsrModels::loadLocal(folder, V::v3));
    TdtDecoderState state(2);
    const auto error = caught<ASRError>([&] { asr->transcribe(renderFrames(kScript), state); });
    ASSERT_TRUE(error);
    EXPECT_EQ(std::string(error->what()),
              "ASR processing failed: Missing required encoder input: extra. Available inputs: mel, mel_length, "
              "fallback inputs: "
              "audio_length, audio_signal");
}

// The encoder fails its first prediction and then works, so one engine shows both the throwing and
// the normal path. The cache count for the window shape must be the same after each, meaning the
// borrowed array came back.
TEST_F(EngineTest, AudioArrayReturnsToTheCacheOnEveryPath) {
    ParakeetFolderOptions options = optionsFor(V::v3);
    const fs::path folder = root_ / "failing";
    writeParakeetModelFolder(folder, options);
    nlohmann::json failing = encoderBundle(options);
    failing["failures"] = {{"prediction", 1}};
    coreml::testing::writeBundle(folder / "Encoder.mlmodelc", failing);
    auto asr = AsrManager::make({}, AsrModels::loadLocal(folder, V::v3));
    const auto before = sharedMLArrayCache().cachedCount({1, 240000}, MLMultiArrayDataType::float32);
    // The engine has filled the cache by the time it is made. With a count of 0 here, the
    // comparisons below would say little about an array being returned.
    ASSERT_GT(before, 0u);
    TdtDecoderState state(2);
    EXPECT_THROW(asr->transcribe(renderFrames(kScript), state), coreml::MLModelError);
    EXPECT_EQ(sharedMLArrayCache().cachedCount({1, 240000}, MLMultiArrayDataType::float32), before);
    EXPECT_NO_THROW(asr->transcribe(renderFrames(kScript), state));
    EXPECT_EQ(sharedMLArrayCache().cachedCount({1, 240000}, MLMultiArrayDataType::float32), before);
}

TEST_F(EngineTest, FileWithoutUsableRateOrLengthIsRefused) {
    // A WAV header claiming a sample rate of 0.
    auto bytes = AudioWAV::data(std::vector<float>(16000, 0.1f), 16000, false);
    // Bytes 24 to 27 of a canonical WAV header hold the sample rate as a little-endian 32-bit
    // number. The audio data itself is left intact, so the rate is the one thing wrong with the
    // file.
    bytes[24] = bytes[25] = bytes[26] = bytes[27] = 0;
    const fs::path wav = root_ / "zero-rate.wav";
    std::ofstream(wav, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    auto asr = engine(optionsFor(V::v3));
    TdtDecoderState state(2);
    // Refused before any estimate is made or any sample converted.
    EXPECT_THROW(asr->transcribe(wav, state), platform::AudioFileError);
    EXPECT_FALSE(state.lastToken);
}

}  // namespace
