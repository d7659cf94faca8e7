/*
 * Runs the TDT decoders over small hand-made encoder windows and checks tokens, frames, durations
 * and the state left for the next window. The fixture writes a test prediction network and joint
 * to disk, loads them, and turns runs of frames into encoder output. One decode has a main loop,
 * which drops a token whose duration reaches the end of the audio, and on a last window a flush,
 * which recovers it. State passes between windows in TdtDecoderState, whose hidden array here also
 * records what was fed and how often. Two tests compare the result with a plain greedy decoder.
 */
#include "Vocalith/ASR/Parakeet/ASRError.hpp"
#include "Vocalith/ASR/Parakeet/SlidingWindow/TDT/Decoder/TdtDecoderV3.hpp"
#include "platform/concurrency/Cancellation.hpp"
#include "platform/coreml/MLModelError.hpp"
#include "tests/Vocalith/ASR/Parakeet/SlidingWindow/TDT/Decoder/TdtGreedyReference.hpp"
#include "tests/support/Caught.hpp"
#include "tests/support/ParakeetStandIns.hpp"
#include "tests/support/standin/WriteBundle.hpp"
#include "tools/harness/TempFolder.hpp"
#include "tools/programkit/parakeet/ParakeetProgramWriter.hpp"

#include <cmath>
#include <gtest/gtest.h>
#include <limits>

namespace {

using coreml::MLModel;
using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;
using nlohmann::json;
using testsupport::EncoderLayout;
using testsupport::FrameRun;
using vocalith::ASRConfig;
using vocalith::ASRError;
using vocalith::Language;
using vocalith::TdtDecoderState;
using vocalith::TdtHypothesis;

// The blank id has to agree in the decoder bundle, the joint bundle and the configuration. It is
// not the highest id here: the tests also use tokens such as 200, 506 and 7883.
constexpr int kBlank = 100;
// Width of an encoder frame. The frames, the joint bundle and encoderHiddenSize all take it from
// here, since they must match.
constexpr int kHidden = 8;
constexpr int kTheToken = 10;
constexpr int kCatToken = 11;
// Token -1 stands for silence, where the joint answers blank.
const FrameRun silence1{-1, 1};
const FrameRun silence2{-1, 2};
const FrameRun silence3{-1, 3};

// What a call gets besides the frames.
struct Call {
    std::optional<int64_t> sequenceLength = std::nullopt;  // default: the number of frames
    std::optional<int64_t> actualFrames = std::nullopt;    // default: the number of frames
    // First frame to decode when no jump is carried over; otherwise the two are added, with one
    // special case for 0 and 0 shown in the start-frame test.
    int64_t context = 0;
    bool last = false;
    int64_t offset = 0;
    // Tokens from before this frame are still decoded and fed, but are reported in the suppressed
    // lists.
    std::optional<int64_t> emitAfter = std::nullopt;
    // A start frame that takes the place of context and carried jump. It is not clamped, so a
    // negative value is an error.
    std::optional<int64_t> override = std::nullopt;
    // Null means the decoder's default punctuation set, which contains 7883; a set given here
    // replaces it instead of adding to it.
    const std::set<int>* punctuation = nullptr;
    // false: no frame marks a run start, so the joint answers a run's token only while it is not
    // the fed one, as a trained joint answers blank once it has heard the token.
    bool runStarts = true;
    // The prediction network and the joint, when not the stand-ins.
    const MLModel* decoder = nullptr;
    // Neither pointer owns its model, so the caller keeps the model alive for the length of the
    // call.
    const MLModel* joint = nullptr;
};

// The state a call starts from.
struct Start {
    // Without a last token the state counts as fresh, and the decoder clears it and feeds the
    // blank first. A cache requires a last token, because stateFrom dereferences it to build the
    // projection.
    std::optional<int> lastToken = std::nullopt;
    std::optional<int64_t> timeJump = std::nullopt;
    bool cache = false;  // a cached projection for lastToken
};

struct Limits {
    // These repeat the defaults of TdtConfig, so a row that names one limit leaves the other two
    // as in normal use.
    int maxSymbolsPerStep = 10;
    int maxTokensPerChunk = 150;
    int consecutiveBlankLimit = 5;
};

// The cached projection after a call is either gone or the very array that was supplied; the rows
// meet no third outcome.
enum class Cache { none, entry };

struct Expect {
    std::vector<int> tokenIds;
    std::vector<int64_t> timestamps;
    std::vector<int> durations;
    std::optional<int> lastToken = std::nullopt;  // the state's afterwards, and the hypothesis's
    // How far the decoder's position lies past the end of the window, negative when it stopped
    // short. It is empty after a last window, as nothing follows.
    std::optional<int64_t> timeJump = std::nullopt;
    // Counts the priming run on the blank and the run on an entry token as well as those on
    // decoded tokens.
    int decoderRuns = 0;
    std::vector<int> suppressedIds{};
    std::vector<int64_t> suppressedTimestamps{};
    Cache cache = Cache::none;
};

class TdtDecoding : public ::testing::Test {
protected:
    // GoogleTest calls this after the members are initialised, so folder_ and topK_ are ready.
    // Each bundle must be on disk before its load. The 1 is the layer count and matches the
    // one-layer states the tests create.
    void SetUp() override {
        coreml::testing::writeBundle(folder_ / "Decoder.mlmodelc", testsupport::parakeetDecoderBundle(1, kBlank));
        decoderModel_ = MLModel::load(folder_ / "Decoder.mlmodelc");
        coreml::testing::writeBundle(folder_ / "Joint.mlmodelc",
                                     testsupport::parakeetJointBundle(kHidden, kBlank, topK_));
        jointModel_ = MLModel::load(folder_ / "Joint.mlmodelc");
    }

    // Makes a prediction-network output as if token had just been fed. Element 0 carries the id
    // plus one, so token 0 is distinct from an all-zero projection.
    static std::shared_ptr<MLMultiArray> projectionFor(int token) {
        auto projection = MLMultiArray::make({1, 1, 640}, MLMultiArrayDataType::float32);
        projection->setValue(int64_t{0}, token + 1);
        return projection;
    }

    // Sets the carried fields directly instead of decoding an earlier window. The hidden and cell
    // arrays stay zeroed, so decoderRuns counts from 0.
    static TdtDecoderState stateFrom(const Start& start) {
        TdtDecoderState state(1);
        state.lastToken = start.lastToken;
        state.timeJump = start.timeJump;
        if (start.cache) state.predictorOutput = projectionFor(*start.lastToken);
        return state;
    }

    // The limits are assigned after construction, so values such as 0 reach the decoder exactly as
    // a row states them.
    static ASRConfig configWith(const Limits& limits) {
        ASRConfig config;
        config.encoderHiddenSize = kHidden;
        config.tdtConfig.blankId = kBlank;
        config.tdtConfig.maxSymbolsPerStep = limits.maxSymbolsPerStep;
        config.tdtConfig.maxTokensPerChunk = limits.maxTokensPerChunk;
        config.tdtConfig.consecutiveBlankLimit = limits.consecutiveBlankLimit;
        return config;
    }

    // Turns runs into encoder output and decodes it with the fixture's models unless the call
    // brings its own. The state is passed by reference and is how results carry over, since the
    // decoder object is built anew for each call.
    TdtHypothesis decode(const std::vector<FrameRun>& runs, TdtDecoderState& state, const Call& call = {},
                         const Limits& limits = {}, std::optional<Language> language = std::nullopt,
                         EncoderLayout layout = EncoderLayout::hiddenMajor, int64_t padding = 0,
                         std::stop_token stop = {}) {
        auto frames = testsupport::framesOf(runs, kHidden);
        // Element 2 of a frame marks the start of a run. Clearing it leaves the joint to answer a
        // token only while that token is not the one last fed.
        if (!call.runStarts)
            for (auto& frame : frames) frame[2] = 0.0f;
        // Used for both the valid length and the audio length unless a row sets them apart.
        const auto frameCount = static_cast<int64_t>(frames.size());
        vocalith::TdtDecoderV3 decoder{vocalith::AppLogger("TDT"), configWith(limits), {}};
        return decoder.decodeWithTimings(
            testsupport::encoderOutput(frames, kHidden, layout, padding), call.sequenceLength.value_or(frameCount),
            call.actualFrames.value_or(frameCount), call.decoder ? *call.decoder : *decoderModel_,
            call.joint ? *call.joint : *jointModel_, state, call.context, call.last, call.offset, language,
            &vocabulary_, call.punctuation, call.emitAfter, call.override, stop);
    }

    // The test prediction network keeps its run count in element 1 of the hidden state and the
    // token last fed in element 0. A state that is cleared starts counting again.
    static int decoderRuns(const TdtDecoderState& state) { return int(state.hiddenState->valueAt(int64_t{1})); }

    // Candidate lists keyed by the token the joint answers. For 506 the tempting wrong choices
    // come first: 1502 at 4.5 and the blank at 4.0 both outrank 30 at 2.0, the one French must
    // pick. For 40 the Cyrillic 20 even outranks the token itself, yet no replacement may happen.
    const json topK_ = {{"11", {{"ids", {11, 20, 10}}, {"logits", {3.0, 1.0, 0.5}}}},
                        {"10", {{"ids", {10, 11}}, {"logits", {3.0, 1.0}}}},
                        {"506", {{"ids", {506, 1502, 30, 10, kBlank}}, {"logits", {5.0, 4.5, 2.0, 1.0, 4.0}}}},
                        {"40", {{"ids", {40, 20}}, {"logits", {1.0, 2.0}}}},
                        {"12", {{"ids", {12, 20}}, {"logits", {1.0, 1.0}}}}};
    // Pieces in Latin and Cyrillic script for the language filter. Ids missing here, such as 77,
    // have no text to judge and pass through.
    const std::unordered_map<int, std::string> vocabulary_{
        {kTheToken, "▁the"}, {kCatToken, "▁cat"}, {20, "▁кот"}, {506, "▁you"},      {1502, "▁it"},
        {30, "▁vous"},       {40, "▁"},           {12, "ß"},    {kBlank, "<blank>"}};
    // Declared before the models: members are destroyed in reverse order, so the models go before
    // the folder their bundles were written to.
    harness::TempFolder folder_;
    std::shared_ptr<MLModel> decoderModel_;
    std::shared_ptr<MLModel> jointModel_;
};

TEST_F(TdtDecoding, HandBuiltWindowsDecodeToTheirTokensAndLeaveTheirState) {
    const std::set<int> punctuationTen{kTheToken};
    struct Row {
        const char* name;
        std::vector<FrameRun> runs;
        Start start;
        Call call;
        Limits limits;
        Expect expect;
    };
    // Twelve frames: "the" on 3 and 4, "cat" on 6 to 8, then silence to 11. Hence timestamps 3 and
    // 6 with durations 2 and 3, and three decoder runs, for the blank and the two tokens.
    const std::vector<FrameRun> words{silence3, {kTheToken, 2}, silence1, {kCatToken, 3}, silence3};
    // Frame 2 plus duration 2 is 4, the number of frames. A token that reaches the end is not
    // emitted by the main loop, so the flush has something to recover.
    const std::vector<FrameRun> lateWord{silence2, {kTheToken, 2}};
    // The joint answers 12 at this frame and 13 once 12 has been fed, and the 0 is the duration
    // class. Duration 0 keeps the decoder on the frame so that the second token can be heard.
    const FrameRun twoTokens{12, 1, 0.9f, 13, 0};
    // Expected values read as tokens, frames, durations, last token, time jump, decoder runs. Two
    // jumps worked out: with 7 audio frames "cat" at 6 lasting 3 would end at 9, so it is dropped
    // and 9 - 7 = 2 is carried. With forced advances the decoder stays on frame 2 of 3 until the
    // token limit, which leaves 2 - 3 = -1.
    const std::vector<Row> rows{
        {"words with their frames and durations",
         words,
         {},
         {},
         {},
         {{kTheToken, kCatToken}, {3, 6}, {2, 3}, kCatToken, 0, 3}},
        {"a global offset shifts the timestamps",
         words,
         {},
         {.offset = 100},
         {},
         {{kTheToken, kCatToken}, {103, 106}, {2, 3}, kCatToken, 0, 3}},
        {"a suppressed token is still fed to the decoder",
         {{kTheToken, 2, 0.9f, std::nullopt, 1}, {kCatToken, 1}, silence2},
         {},
         {.emitAfter = 1},
         {},
         {{kCatToken}, {2}, {1}, kCatToken, 0, 3, {kTheToken}, {0}}},
        {"a token whose duration reaches the end is not emitted",
         lateWord,
         {},
         {},
         {},
         {{}, {}, {}, std::nullopt, 0, 1}},
        {"the last chunk's flush emits it at the frame where the main loop dropped it",
         lateWord,
         {},
         {.last = true},
         {.consecutiveBlankLimit = 1},
         {{kTheToken}, {2}, {1}, kTheToken, std::nullopt, 2}},
        // The flush revisits the run's start frame, where this joint answers the run's token
        // whatever was fed: the word comes once, at its own frame.
        {"a last chunk ending in a 2-frame word gives it once",
         {silence1, {kTheToken, 2}, silence1, {kCatToken, 2}},
         {},
         {.last = true},
         {},
         {{kTheToken, kCatToken}, {1, 4}, {2, 1}, kCatToken, std::nullopt, 3}},
        {"a last chunk ending in a 1-frame word gives it once",
         {silence1, {kTheToken, 2}, silence1, {kCatToken, 1}},
         {},
         {.last = true},
         {},
         {{kTheToken, kCatToken}, {1, 4}, {2, 1}, kCatToken, std::nullopt, 3}},
        {"a joint that answers blank once fed flushes as before",
         {silence1, {kTheToken, 2}, silence1, {kCatToken, 2}},
         {},
         {.last = true, .runStarts = false},
         {},
         {{kTheToken, kCatToken}, {1, 4}, {2, 1}, kCatToken, std::nullopt, 3}},
        // A real encoder reports one frame past the audio, where a trained joint still finds the
        // last word likely: visiting it is hearing the last frame again.
        {"a frame past the audio that repeats a 1-frame last word gives it once",
         {silence1, {kTheToken, 2}, silence1, {kCatToken, 1}, {kCatToken, 1}},
         {},
         {.actualFrames = 5, .last = true},
         {},
         {{kTheToken, kCatToken}, {1, 4}, {2, 1}, kCatToken, std::nullopt, 3}},
        {"a frame past the audio that repeats a 2-frame last word gives it once",
         {silence1, {kTheToken, 2}, silence1, {kCatToken, 2}, {kCatToken, 1}},
         {},
         {.actualFrames = 6, .last = true},
         {},
         {{kTheToken, kCatToken}, {1, 4}, {2, 1}, kCatToken, std::nullopt, 3}},
        // The joint says the word with duration 0 whatever was fed: the main loop takes it, stays,
        // and meets it again (then advancing by one), as any greedy decoder does.
        {"a word said twice on the last frame of the audio comes twice, not a third time past it",
         {silence1, {kCatToken, 1, 0.9f, std::nullopt, 0}, {kCatToken, 1}},
         {},
         {.actualFrames = 2, .last = true},
         {},
         {{kCatToken, kCatToken}, {1, 1}, {0, 1}, kCatToken, std::nullopt, 3}},
        {"nor a token before the last emission's frame",
         {silence1, {kTheToken, 3}, {kCatToken, 1}},
         {},
         {.last = true},
         {},
         {{kTheToken, kCatToken}, {1, 4}, {3, 1}, kCatToken, std::nullopt, 3}},
        {"two tokens of duration 0 at one frame",
         {twoTokens, silence3},
         {},
         {},
         {},
         {{12, 13}, {0, 0}, {0, 1}, 13, 0, 3}},
        {"one symbol per step advances after each emission",
         {twoTokens, silence3},
         {},
         {},
         {.maxSymbolsPerStep = 1},
         {{12}, {0}, {0}, 12, 0, 2}},
        {"forced advances stop at the last frame",
         {silence2, {12, 1, 0.9f, std::nullopt, 0}},
         {},
         {},
         {.maxSymbolsPerStep = 1, .maxTokensPerChunk = 3},
         {{12, 12, 12}, {2, 2, 2}, {0, 0, 0}, 12, -1, 4}},
        {"an entry token is fed before the first step",
         {{kCatToken, 1}, silence2},
         {.lastToken = 50},
         {},
         {},
         {{kCatToken}, {0}, {1}, kCatToken, 0, 2}},
        {"a supplied cache spares that run and is dropped once tokens follow",
         {{kCatToken, 1}, silence2},
         {.lastToken = 50, .cache = true},
         {},
         {},
         {{kCatToken}, {0}, {1}, kCatToken, 0, 1}},
        {"a supplied cache survives a call that decodes nothing",
         {{-1, 6}},
         {.lastToken = 50, .cache = true},
         {},
         {},
         {{}, {}, {}, 50, 0, 0, {}, {}, Cache::entry}},
        {"a punctuation last token clears the cache",
         {{-1, 6}},
         {.lastToken = 7883, .cache = true},
         {},
         {},
         {{}, {}, {}, 7883, 0, 0}},
        {"the caller's punctuation set replaces the default",
         {{-1, 6}},
         {.lastToken = 7883, .cache = true},
         {.punctuation = &punctuationTen},
         {},
         {{}, {}, {}, 7883, 0, 0, {}, {}, Cache::entry}},
        {"a decoded punctuation token clears the cache",
         {{kTheToken, 1}, silence2},
         {.lastToken = 50, .cache = true},
         {.punctuation = &punctuationTen},
         {},
         {{kTheToken}, {0}, {1}, kTheToken, 0, 1}},
        {"frames past the audio are not decoded",
         words,
         {},
         {.actualFrames = 7},
         {},
         {{kTheToken}, {3}, {2}, kTheToken, 2, 2}},
        {"frames past the valid length are not decoded",
         words,
         {},
         {.sequenceLength = 6},
         {},
         {{kTheToken}, {3}, {2}, kTheToken, 0, 2}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TdtDecoderState state = stateFrom(row.start);
        // Holding the pointers keeps the entry arrays alive, so equality afterwards really means
        // the same array and not a new one at a reused address.
        const auto hidden = state.hiddenState;
        const auto entryCache = state.predictorOutput;
        const TdtHypothesis hypothesis = decode(row.runs, state, row.call, row.limits);
        EXPECT_EQ(hypothesis.tokenIds, row.expect.tokenIds);
        EXPECT_EQ(hypothesis.timestamps, row.expect.timestamps);
        EXPECT_EQ(hypothesis.tokenDurations, row.expect.durations);
        // Just the count is compared here; the values belong to the score and language tests.
        EXPECT_EQ(hypothesis.confidences.size(), row.expect.tokenIds.size());
        EXPECT_EQ(hypothesis.suppressedTokenIds, row.expect.suppressedIds);
        EXPECT_EQ(hypothesis.suppressedTimestamps, row.expect.suppressedTimestamps);
        EXPECT_EQ(hypothesis.lastToken, row.expect.lastToken);
        EXPECT_EQ(state.lastToken, row.expect.lastToken);
        EXPECT_EQ(state.timeJump, row.expect.timeJump);
        EXPECT_EQ(decoderRuns(state), row.expect.decoderRuns);
        EXPECT_EQ(state.hiddenState, hidden) << "the state's arrays are updated in place";
        // A surviving cache must be the supplied array itself. It survives when nothing was
        // decoded and the last token is not punctuation; in the other rows it is gone.
        if (row.expect.cache == Cache::entry) {
            EXPECT_EQ(state.predictorOutput, entryCache);
        } else {
            EXPECT_FALSE(state.predictorOutput);
        }
        // The state inside the hypothesis mixes two moments: its fields are those from before the
        // call, but its arrays are shared with the live state and so already hold the updated
        // values.
        EXPECT_EQ(hypothesis.decoderState.hiddenState, hidden);
        EXPECT_EQ(hypothesis.decoderState.lastToken, row.start.lastToken) << "the hypothesis keeps the entry fields";
        EXPECT_EQ(hypothesis.decoderState.timeJump, row.start.timeJump);
        EXPECT_EQ(hypothesis.decoderState.predictorOutput, entryCache);
    }
}

// Brings a hypothesis into the form of the reference decoder. Tokens and timestamps are parallel
// lists, so one index serves both.
std::vector<tdtreference::Emitted> emittedOf(const TdtHypothesis& hypothesis) {
    std::vector<tdtreference::Emitted> emitted;
    for (size_t i = 0; i < hypothesis.tokenIds.size(); ++i)
        emitted.push_back({hypothesis.tokenIds[i], hypothesis.timestamps[i]});
    return emitted;
}

// The frames of runs as the plain greedy decoder reads them, the first `audioFrames` the audio's.
tdtreference::Utterance utteranceOf(const std::vector<FrameRun>& runs, int64_t audioFrames, int blankLimit) {
    // Each run is spread into single frames, and the frames after audioFrames stay in the list as
    // those past the audio.
    tdtreference::Utterance utterance;
    for (const FrameRun& run : runs)
        for (int64_t i = 0; i < run.length; ++i) {
            // Without an explicit value the duration counts down to the end of the run, so a run
            // of 3 gives 3, 2, 1. The value is capped below at the largest duration class the
            // reference knows.
            const int left = run.runLeft ? *run.runLeft : int(run.length - i);
            utterance.frames.push_back({run.token, std::min(left, tdtreference::kMaxDurationClass), i == 0});
        }
    utterance.audioFrames = audioFrames;
    utterance.consecutiveBlankLimit = blankLimit;
    return utterance;
}

// The last window's flush, the sweep's named examples: the last word once, at its own frame,
// whatever its length and wherever it ends, with the frame past the audio silent or answering it
// again as a trained joint keeps it likely there; a word said twice stays twice, and one the main
// loop dropped is never lost. The prediction network (which passes its state on) and the joint
// (which reads its token and duration class from the frame) are the kit's, written as ML programs
// that the runtime runs. A word "on each frame" answers on every one of its frames with the frames
// left in it as its duration, as a TDT encoder's frames do; a plain run answers at its start, and
// after another token.
TEST_F(TdtDecoding, TheLastWindowGivesItsLastWordOnceWhereverItEnds) {
    // The models are written with the fixture's blank and frame width, since the configuration
    // from configWith is used with them too. They replace the fixture's models in this test alone.
    programkit::parakeet::writeParakeetDecoderProgram(folder_ / "DecoderProgram.mlmodelc", 1, kBlank);
    programkit::parakeet::writeParakeetJointProgram(folder_ / "JointProgram.mlmodelc", kHidden, kBlank);
    const auto decoder = MLModel::load(folder_ / "DecoderProgram.mlmodelc");
    const auto joint = MLModel::load(folder_ / "JointProgram.mlmodelc");
    // A word of `length` frames answering on each.
    const auto onEachFrame = [](int token, int length) {
        // Each frame becomes a run of its own with the remaining length as its duration, so a word
        // of 2 frames gives durations 2 and 1. Every frame then counts as a run start and answers
        // even after the token was fed, which is how a word could come out twice.
        std::vector<FrameRun> frames;
        for (int left = length; left > 0; --left) frames.push_back({token, 1, 0.9f, std::nullopt, left});
        return frames;
    };
    const auto joined = [](std::initializer_list<std::vector<FrameRun>> parts) {
        std::vector<FrameRun> runs;
        for (const auto& part : parts) runs.insert(runs.end(), part.begin(), part.end());
        return runs;
    };
    // Silences wrapped as lists, the form that joined() takes.
    const std::vector<FrameRun> s1{silence1}, s2{silence2}, s3{silence3};
    struct Row {
        const char* name;
        // E is the sum of the run lengths. In the third row, two silent frames and a 3-frame word
        // make E = 5; the word at 2 ends at 2 + 3 = 5, so the main loop drops it and the flush
        // must still give 3@2.
        std::vector<FrameRun> audio;  // E frames
        int pastTheAudio;             // the token frame E answers (-1: silence)
        std::string decoded;          // token@frame
        Limits limits{};
        Start start{};
        // False where the expected text includes a word heard past the audio, because the
        // reference reads no further than the audio.
        bool plain = true;  // what the plain greedy decoder gives over the audio
    };
    const std::vector<Row> rows{
        {"2-frame word at E-3..E-2, E-1 silent, silent past the audio", joined({s2, onEachFrame(3, 2), s1}), -1, "3@2"},
        {"2-frame word at E-3..E-2, E-1 silent, answered past the audio", joined({s2, onEachFrame(3, 2), s1}), 3,
         "3@2"},
        {"3-frame word at E-3..E-1, dropped by the main loop, silent past", joined({s2, onEachFrame(3, 3)}), -1, "3@2"},
        {"3-frame word at E-4..E-2, E-1 silent, answered past", joined({s1, onEachFrame(3, 3), s1}), 3, "3@1"},
        {"4-frame word at E-4..E-1, longer than the flush's window, answered past", joined({s1, onEachFrame(3, 4)}), 3,
         "3@1"},
        {"4-frame word at E-5..E-2, E = 6, answered past", joined({s1, onEachFrame(3, 4), s1}), 3, "3@1"},
        {"\"the the\" at E-2 and E-1, answered past", joined({s3, onEachFrame(3, 1), onEachFrame(3, 1)}), 3, "3@3 3@4"},
        {"\"the the\", the second at E-1", {silence2, {3, 2}, {3, 1}}, 3, "3@2 3@4"},
        // A flush that ends at its first blank: only its visit of frame E finds the second word.
        {"\"the the\" in a flush of one blank", {silence2, {3, 2}, {3, 1}}, 3, "3@2 3@4", {.consecutiveBlankLimit = 1}},
        {"last word at E-1, after another", {silence2, {5, 2}, {3, 1}}, 3, "5@2 3@4"},
        {"last word ends at E-2, E-1 blank", {silence3, {3, 1}, silence1}, 3, "3@3"},
        {"last word ends at E-3", {silence2, {3, 1}, silence2}, 3, "3@2"},
        // Dropped by the main loop and met by no visit: given at its own frame all the same.
        {"3-frame word at E-3..E-1 whose later frames answer blank",
         {silence2, {3, 1, 0.9f, std::nullopt, 3}, silence2},
         -1,
         "3@2"},
        {"last word at E-1, silent past the audio, a blank limit of 1",
         {{-1, 4}, {3, 1}},
         -1,
         "3@4",
         {.consecutiveBlankLimit = 1}},
        {"2-frame last word at E-2, silent past the audio, a blank limit of 1",
         {silence3, {3, 2}},
         -1,
         "3@3",
         {.consecutiveBlankLimit = 1}},
        {"another word past the audio is kept", {silence3, {3, 1}, silence1}, 5, "3@3 5@4", {}, {}, false},
        {"the last word of the window before", {{-1, 5}}, 3, "", {}, {.lastToken = 3}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<FrameRun> runs = row.audio;
        int64_t audioFrames = 0;
        for (const FrameRun& run : runs) audioFrames += run.length;
        // Adds frame E behind the audio. The audio length was summed before this, so the decoder
        // is told that the frame lies outside it.
        runs.push_back({row.pastTheAudio, 1});
        const auto utterance = utteranceOf(runs, audioFrames, row.limits.consecutiveBlankLimit);
        // Checks the row itself against the reference first, which shows whether a failure comes
        // from the expectation or from the decoder.
        if (row.plain) {
            EXPECT_EQ(tdtreference::text(tdtreference::referenceDecode(utterance)), row.decoded);
        }
        TdtDecoderState state = stateFrom(row.start);
        const TdtHypothesis hypothesis = decode(
            runs, state, {.actualFrames = audioFrames, .last = true, .decoder = decoder.get(), .joint = joint.get()},
            row.limits);
        EXPECT_EQ(tdtreference::text(emittedOf(hypothesis)), row.decoded);
        EXPECT_EQ(hypothesis.suppressedTokenIds, std::vector<int>{});
        // The state must end on the last token emitted. When nothing was emitted, the token
        // carried in stays, as in the row that starts with 3 and repeats it past the audio.
        const auto fed = hypothesis.tokenIds.empty() ? row.start.lastToken : hypothesis.tokenIds.back();
        EXPECT_EQ(state.lastToken, fed);
    }
}

// Seeded utterances (TdtGreedyReference.hpp) through the decoder of a last window: the tokens and
// their frames are the plain greedy decoder's over the audio, whatever the frames past it say.
TEST_F(TdtDecoding, ALastWindowDecodesAsThePlainGreedyDecoder) {
    constexpr uint64_t kUtterances = 10000;
    int failures = 0;
    // The seed alone determines the utterance, so a failure can be repeated. The loop ends after
    // 10 failures to keep the output readable.
    for (uint64_t seed = 1; seed <= kUtterances && failures < 10; ++seed) {
        const tdtreference::Utterance utterance = tdtreference::generate(seed);
        // Blank limit and duration bins vary with the utterance. The decoder is therefore built
        // here and not through decode(), which has no way to set the bins.
        ASRConfig config = configWith({.consecutiveBlankLimit = utterance.consecutiveBlankLimit});
        config.tdtConfig.durationBins = utterance.durationBins;
        vocalith::TdtDecoderV3 decoder{vocalith::AppLogger("TDT"), config, {}};
        TdtDecoderState state(1);
        // The valid length includes the frames past the audio, while audioFrames is passed
        // separately as the audio's own length. The two must not be merged, or the comparison
        // would cover frames the reference does not read.
        const auto frames = static_cast<int64_t>(utterance.frames.size());
        const TdtHypothesis hypothesis = decoder.decodeWithTimings(
            testsupport::encoderOutput(tdtreference::jointFrames(utterance, kHidden), kHidden), frames,
            utterance.audioFrames, *decoderModel_, *jointModel_, state, 0, true, 0, std::nullopt, nullptr, nullptr,
            std::nullopt, std::nullopt);
        const auto decoded = emittedOf(hypothesis);
        const auto reference = tdtreference::referenceDecode(utterance);
        if (decoded != reference) {
            ++failures;
            // ADD_FAILURE lets the loop go on, and the message holds the utterance with both
            // results, enough to turn it into a named row.
            ADD_FAILURE() << tdtreference::describe(utterance) << "\n  reference: " << tdtreference::text(reference)
                          << "\n  decoded:   " << tdtreference::text(decoded);
        }
    }
}

TEST_F(TdtDecoding, ScoreSumsTheEmittedConfidencesOnly) {
    TdtDecoderState state(1);
    // "the" at frame 0 lies before emitAfter = 1 and is suppressed together with its 0.25. "cat"
    // at 2 and token 12 at 3 are emitted.
    const auto hypothesis =
        decode({{kTheToken, 2, 0.25f, std::nullopt, 1}, {kCatToken, 1, 0.5f}, {12, 1, 1.5f}, silence2}, state,
               {.emitAfter = 1});
    EXPECT_EQ(hypothesis.tokenIds, (std::vector<int>{kCatToken, 12}));
    EXPECT_EQ(hypothesis.confidences, (std::vector<float>{0.5f, 1.0f})) << "probabilities are clamped to 1";
    // 0.5 + 1.0: the clamped value enters the sum, and the suppressed 0.25 does not.
    EXPECT_EQ(hypothesis.score, 1.5f);

    TdtDecoderState other(1);
    const auto odd = decode({{kTheToken, 1, -0.5f}, {kCatToken, 1, NAN}, silence2}, other);
    EXPECT_EQ(odd.confidences, (std::vector<float>{0.0f, 0.0f})) << "negative and NaN probabilities become 0";
}

TEST_F(TdtDecoding, StartFrameComesFromOverrideTimeJumpOrContext) {
    std::vector<FrameRun> ladder;
    // Frame f answers token 200 + f for one frame, so the first token emitted tells where decoding
    // began. These ids lie above the blank's 100 and cannot be mistaken for it.
    for (int f = 0; f < 30; ++f) ladder.push_back({200 + f, 1});
    struct Row {
        const char* name;
        std::optional<int64_t> timeJump = std::nullopt;
        int64_t context;
        std::optional<int64_t> override = std::nullopt;
        std::optional<int64_t> actualFrames = std::nullopt;
        std::optional<int64_t> firstFrame = std::nullopt;  // none: nothing decoded, state untouched
    };
    // Adding huge to huge would overflow a signed integer, which is undefined behaviour in C++, so
    // the decoder has to saturate the sum.
    const int64_t huge = std::numeric_limits<int64_t>::max();
    // The start is context plus carried jump, raised to 0 if negative: 5 + 2 = 7, and 2 - 5 = -3
    // becomes 0. A jump of 0 with context 0 is special and starts at 25, unlike no jump at all,
    // which starts at the context. With 20 audio frames that start lies past the end and nothing
    // is decoded.
    const std::vector<Row> rows{
        {"context without a carried jump", std::nullopt, 4, std::nullopt, std::nullopt, 4},
        {"a carried 0 with context 0 starts at 25", 0, 0, std::nullopt, std::nullopt, 25},
        {"a carried jump with context 0", 3, 0, std::nullopt, std::nullopt, 3},
        {"context plus a negative jump, at least 0", -5, 2, std::nullopt, std::nullopt, 0},
        {"context plus a jump", 2, 5, std::nullopt, std::nullopt, 7},
        {"the override wins", 3, 9, 7, std::nullopt, 7},
        {"frame 25 beyond the audio decodes nothing", 0, 0, std::nullopt, 20, std::nullopt},
        {"a start at the end decodes nothing", std::nullopt, 30, std::nullopt, std::nullopt, std::nullopt},
        {"an absurd jump saturates instead of overflowing", huge, huge, std::nullopt, std::nullopt, std::nullopt},
        {"an absurd negative jump starts at 0", std::numeric_limits<int64_t>::min(), -5, std::nullopt, std::nullopt, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // With a last token set there is no priming, so a call that decodes nothing can be
        // recognised by zero decoder runs.
        TdtDecoderState state = stateFrom({.lastToken = 5, .timeJump = row.timeJump});
        const TdtHypothesis hypothesis =
            decode(ladder, state, {.actualFrames = row.actualFrames, .context = row.context, .override = row.override});
        // The decoder returns before it changes anything. The hypothesis then has no last token
        // although the state still holds 5, so callers must not copy one over the other.
        if (!row.firstFrame) {
            EXPECT_TRUE(hypothesis.tokenIds.empty());
            EXPECT_EQ(state.timeJump, row.timeJump) << "the state is not touched";
            EXPECT_EQ(state.lastToken, 5);
            EXPECT_EQ(decoderRuns(state), 0);
            EXPECT_FALSE(hypothesis.lastToken);
            continue;
        }
        ASSERT_FALSE(hypothesis.timestamps.empty());
        EXPECT_EQ(hypothesis.timestamps.front(), *row.firstFrame);
        EXPECT_EQ(hypothesis.tokenIds.front(), 200 + *row.firstFrame);
        // Token 229 at frame 29 would end at 30, the end of the window, so the main loop leaves it
        // out. The position is then exactly the end, which gives the jump of 0.
        EXPECT_EQ(hypothesis.timestamps.back(), 28) << "the last frame's token reaches the end";
        EXPECT_EQ(state.timeJump, 0);
    }
    TdtDecoderState state = stateFrom({.lastToken = 5});
    // A negative override fails where a negative sum of context and jump would be raised to 0. The
    // state's last token and empty jump stay as they were.
    auto error = testsupport::caught<ASRError>([&] { decode(ladder, state, {.override = -1}); });
    ASSERT_TRUE(error);
    EXPECT_STREQ(error->what(), "ASR processing failed: Encoder frame index out of range: -1");
    EXPECT_EQ(state.lastToken, 5);
    EXPECT_FALSE(state.timeJump);
}

TEST_F(TdtDecoding, ShortOutputsReturnAtOnceWithTheStateUntouched) {
    // A single frame is already too short to decode, and a negative length is treated like an
    // empty one. Even the cached projection stays, as the same array.
    for (int64_t length : {1, 0, -4}) {
        TdtDecoderState state = stateFrom({.lastToken = 5, .timeJump = 2, .cache = true});
        const auto cache = state.predictorOutput;
        const auto hypothesis = decode({{kTheToken, 3}}, state, {.sequenceLength = length});
        EXPECT_TRUE(hypothesis.tokenIds.empty());
        EXPECT_FALSE(hypothesis.lastToken);
        EXPECT_EQ(hypothesis.score, 0.0f);
        EXPECT_EQ(state.lastToken, 5);
        EXPECT_EQ(state.timeJump, 2);
        EXPECT_EQ(state.predictorOutput, cache);
        EXPECT_EQ(decoderRuns(state), 0);
    }
}

TEST_F(TdtDecoding, TheTokenLimitEndsTheMainLoopButNotTheFlush) {
    std::vector<FrameRun> runs;
    // Tokens 1 and 2 alternate, one frame each, so no token equals the one just fed. With the two
    // silent frames there are 154 frames, more tokens than the limit of 150 allows.
    for (int f = 0; f < 152; ++f) runs.push_back({1 + f % 2, 1});
    runs.push_back(silence2);
    for (bool last : {false, true}) {
        TdtDecoderState state(1);
        const auto hypothesis = decode(runs, state, {.last = last});
        SCOPED_TRACE(last ? "last chunk" : "middle chunk");
        // Frame 149 gives the 150th token, 1 + 149 % 2 = 2. The negative jump of -3 is how the
        // caller can see that the window was not finished.
        if (!last) {
            ASSERT_EQ(hypothesis.tokenIds.size(), 150u);
            EXPECT_EQ(hypothesis.timestamps.back(), 149);
            EXPECT_EQ(state.timeJump, -3) << "stopped early: 151 − 154";
            EXPECT_EQ(state.lastToken, 2);
        } else {
            // The flush adds one token to the 150, the 2 at frame 151, so the limit does not bind
            // it. The jump is empty because this was the last window.
            ASSERT_EQ(hypothesis.tokenIds.size(), 151u);
            EXPECT_EQ(hypothesis.timestamps.back(), 151);
            EXPECT_EQ(hypothesis.tokenIds.back(), 2);
            EXPECT_FALSE(state.timeJump);
        }
    }
}

TEST_F(TdtDecoding, TheFlushStopsAtItsBlankAndStepLimits) {
    struct Row {
        const char* name;
        Limits limits;
        int decoderRuns;  // one on the entry token, then one per flush step (nothing is cached)
    };
    // The tightest limit wins. A blank limit of 20 is never reached because 10 symbols per step
    // end the flush first, giving 1 + 10 = 11 runs; with a limit of 0 on either side the flush
    // does not start and the entry run is the only one.
    const std::vector<Row> rows{
        {"five blanks in a row", {}, 6},
        {"three blanks in a row", {.consecutiveBlankLimit = 3}, 4},
        {"ten steps at most", {.consecutiveBlankLimit = 20}, 11},
        {"two steps at most", {.maxSymbolsPerStep = 2}, 3},
        {"no flush without symbols", {.maxSymbolsPerStep = 0}, 1},
        {"no flush without a blank limit", {.consecutiveBlankLimit = 0}, 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TdtDecoderState state = stateFrom({.lastToken = 50});
        // Six silent frames, so the main loop adds no runs beyond the one on entry token 50 and
        // the rest of the count belongs to the flush.
        const auto hypothesis = decode({{-1, 6}}, state, {.last = true}, row.limits);
        EXPECT_TRUE(hypothesis.tokenIds.empty());
        EXPECT_EQ(decoderRuns(state), row.decoderRuns);
        EXPECT_FALSE(state.timeJump);
        EXPECT_EQ(state.lastToken, 50);
    }
}

TEST_F(TdtDecoding, PrimingClearsAFreshStateAndRunsTheBlank) {
    TdtDecoderState state(1);
    // Leftover values in a state without a last token. Had the arrays not been cleared, the run
    // count would be 8 instead of 1.
    state.hiddenState->setValue(int64_t{1}, 7);
    state.cellState->setValue(int64_t{5}, 3);
    decode({{-1, 6}}, state);
    EXPECT_EQ(decoderRuns(state), 1);
    // Element 0 holds the token last fed, here the blank, which shows that priming took place.
    EXPECT_EQ(state.hiddenState->valueAt(int64_t{0}), kBlank);
    EXPECT_EQ(state.cellState->valueAt(int64_t{5}), 0);
    EXPECT_FALSE(state.predictorOutput) << "the priming output does not outlive the call";
    EXPECT_FALSE(state.lastToken);
}

TEST_F(TdtDecoding, LayoutsAndPaddingDecodeAlike) {
    const std::vector<FrameRun> words{silence3, {kTheToken, 2}, silence1, {kCatToken, 3}, silence3};
    // Both axis orders, each without and with padding, have to give the same tokens at the same
    // frames. Reading along the wrong axis or over the padding would shift the frames or lose
    // words.
    for (EncoderLayout layout : {EncoderLayout::hiddenMajor, EncoderLayout::timeMajor})
        for (int64_t padding : {0, 5}) {
            TdtDecoderState state(1);
            const auto hypothesis = decode(words, state, {}, {}, std::nullopt, layout, padding);
            EXPECT_EQ(hypothesis.tokenIds, (std::vector<int>{kTheToken, kCatToken}));
            EXPECT_EQ(hypothesis.timestamps, (std::vector<int64_t>{3, 6}));
        }
}

TEST_F(TdtDecoding, LanguageFiltersReplaceTokensFromTheTopKLists) {
    struct Row {
        const char* name;
        int token;
        std::optional<Language> language;
        int emitted;
        float probability;
    };
    // The softmax over the candidate list of "cat", logits 3, 1 and 0.5, with the largest
    // subtracted first. The replacement 20 gets about 0.135 / 1.217 = 0.111, not the 0.9 of the
    // token it replaces.
    const float cyrillic = std::exp(1.0f - 3.0f) / (1.0f + std::exp(-2.0f) + std::exp(-2.5f));
    float sum = 0;
    for (float logit : {5.0f, 4.5f, 2.0f, 1.0f, 4.0f}) sum += std::exp(logit - 5.0f);
    // The softmax for candidate 30 runs over all five logits, including those of the rejected
    // candidates and the blank: about 0.050 / 2.043 = 0.024.
    const float french = std::exp(2.0f - 5.0f) / sum;
    const std::vector<Row> rows{
        {"Russian replaces a Latin token by the best Cyrillic candidate", kCatToken, Language::russian, 20, cyrillic},
        {"Russian keeps a Latin token without a Cyrillic candidate", kTheToken, Language::russian, kTheToken, 0.9f},
        {"a token of word marks only is left alone", 40, Language::russian, 40, 0.9f},
        {"a token outside the vocabulary is left alone", 77, Language::russian, 77, 0.9f},
        {"English keeps Latin tokens", kCatToken, Language::english, kCatToken, 0.9f},
        {"Latin extended letters pass", 12, Language::german, 12, 0.9f},
        {"French replaces a blocklisted token by a Latin one", 506, Language::french, 30, french},
        {"French keeps tokens off the blocklist", kCatToken, Language::french, kCatToken, 0.9f},
        {"Spanish has no blocklist", 506, Language::spanish, 506, 0.9f},
        {"without a language nothing is filtered", kCatToken, std::nullopt, kCatToken, 0.9f},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TdtDecoderState state(1);
        // The silence after the token matters: a single frame would end the window at once and the
        // main loop would drop the token before any filter result could be seen.
        const auto hypothesis = decode({{row.token, 1}, silence2}, state, {}, {}, row.language);
        ASSERT_EQ(hypothesis.tokenIds, std::vector<int>{row.emitted});
        EXPECT_FLOAT_EQ(hypothesis.confidences[0], row.probability);
        EXPECT_EQ(state.lastToken, row.emitted) << "the replacement is what the decoder is fed";
    }
}

TEST_F(TdtDecoding, TheFlushFiltersNothing) {
    TdtDecoderState state(1);
    // "cat" at 2 lasts 2 frames and reaches the end at 4, so it comes from the flush. The main
    // loop would have replaced it by 20 under Russian, as the table above shows; the flush gives
    // it as heard.
    const auto hypothesis =
        decode({silence2, {kCatToken, 2}}, state, {.last = true}, {.consecutiveBlankLimit = 1}, Language::russian);
    EXPECT_EQ(hypothesis.tokenIds, std::vector<int>{kCatToken});
}

TEST_F(TdtDecoding, AStopRequestRaisesTheCancellationError) {
    // GCC 12 takes the source handing itself to its new state, unread, for a read of it uninitialised.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
    std::stop_source source;
#pragma GCC diagnostic pop
    // Requested before the call, so decoding has to notice it by itself; the state's last token
    // and jump keep their entry values.
    source.request_stop();
    TdtDecoderState state = stateFrom({.lastToken = 5, .timeJump = 1});
    EXPECT_TRUE(testsupport::caught<platform::CancellationError>([&] {
        decode({silence3, {kTheToken, 2}}, state, {}, {}, std::nullopt, EncoderLayout::hiddenMajor, 0,
               source.get_token());
    }));
    EXPECT_EQ(state.lastToken, 5);
    EXPECT_EQ(state.timeJump, 1);
}

TEST_F(TdtDecoding, AFailureLeavesThePartlyUpdatedStateItDocuments) {
    json description = testsupport::parakeetJointBundle(kHidden, kBlank);
    // Makes the third call of the joint fail, in the middle of the window. The file must be
    // written with this entry before it is loaded.
    description["failures"] = {{"prediction", 3}};
    coreml::testing::writeBundle(folder_ / "Failing.mlmodelc", description);
    jointModel_ = MLModel::load(folder_ / "Failing.mlmodelc");
    TdtDecoderState state = stateFrom({.lastToken = 5, .timeJump = 4});
    // A deep copy taken by from(). A plain copy would share the arrays and be advanced by the
    // failing call as well.
    TdtDecoderState untouched = TdtDecoderState::from(state);
    auto error = testsupport::caught<coreml::MLModelError>([&] {
        // Decoding starts at 1 + 4 = 5. The joint answers blank at 5 and "cat" at 6, which lasts
        // to 9, and the third prediction fails there, after "cat" has been fed.
        decode({silence3, {kTheToken, 2}, silence1, {kCatToken, 3}, silence3}, state, {.context = 1});
    });
    ASSERT_TRUE(error) << "the third joint prediction fails";
    // The fields still show the entry values while the arrays have already moved on by two runs.
    // The two no longer belong together, so a caller who wants to try again needs the copy made
    // beforehand.
    EXPECT_EQ(state.lastToken, 5);
    EXPECT_EQ(state.timeJump, 4);
    EXPECT_EQ(decoderRuns(state), 2) << "the entry token and the decoded one ran";
    EXPECT_EQ(decoderRuns(untouched), 0) << "a copy made before stays as it was";
}

TEST_F(TdtDecoding, VersionTwoDecodesWithBlank1024AndNoLanguage) {
    coreml::testing::writeBundle(folder_ / "Decoder2.mlmodelc", testsupport::parakeetDecoderBundle(1, 1024));
    coreml::testing::writeBundle(folder_ / "Joint2.mlmodelc", testsupport::parakeetJointBundle(kHidden, 1024));
    const auto decoder = MLModel::load(folder_ / "Decoder2.mlmodelc");
    const auto joint = MLModel::load(folder_ / "Joint2.mlmodelc");
    ASRConfig config;
    config.encoderHiddenSize = kHidden;
    // The given configuration leaves the blank id at its default; the decoder's own copy carries
    // 1024 and keeps the other settings, such as the frame width. The bundles above must use the
    // same blank.
    const vocalith::TdtDecoderV2 version2(config);
    EXPECT_EQ(version2.config.tdtConfig.blankId, 1024);
    EXPECT_EQ(version2.config.encoderHiddenSize, kHidden);
    const auto frames = testsupport::framesOf({silence3, {kTheToken, 2}, silence1, {kCatToken, 3}, silence3}, kHidden);
    TdtDecoderState state(1);
    // This overload takes neither a language nor a vocabulary, so no filtering by script can
    // occur.
    const auto hypothesis = version2.decodeWithTimings(testsupport::encoderOutput(frames, kHidden), 12, 12, *decoder,
                                                       *joint, state, 0, false, 0, nullptr, std::nullopt, std::nullopt);
    EXPECT_EQ(hypothesis.tokenIds, (std::vector<int>{kTheToken, kCatToken}));
    EXPECT_EQ(state.hiddenState->valueAt(int64_t{0}), kCatToken);
    // One run for the blank on a fresh state and one for each of the two tokens, the same as the
    // third version needs for these frames.
    EXPECT_EQ(decoderRuns(state), 3);
}

}  // namespace
