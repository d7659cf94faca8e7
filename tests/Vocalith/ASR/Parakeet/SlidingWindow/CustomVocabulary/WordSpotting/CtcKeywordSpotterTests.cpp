#include "Vocalith/ASR/Parakeet/ASRError.hpp"
#include "Vocalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/WordSpotting/CtcKeywordSpotter.hpp"
#include "platform/coreml/Half.hpp"
#include "tests/Vocalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/CtcStandIns.hpp"
#include "tests/Vocalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/VocabularyTestSupport.hpp"
#include "tests/support/Caught.hpp"

#include <cmath>
#include <gtest/gtest.h>
#include <numeric>

namespace {

using namespace vocalith;
using testsupport::caught;
using vocabularytest::VocabularyFixture;
namespace fs = std::filesystem;
namespace ctc = testsupport::ctc;

class CtcKeywordSpotterTest : public VocabularyFixture {
protected:
    CtcKeywordSpotter spotter(const ctc::MelOptions& mel = {}, const ctc::EncoderOptions& encoder = {}) {
        const auto folder = folder_.path() / ("set" + std::to_string(++sets_));
        ctc::writeTinyFolder(folder, mel, encoder);
        auto models = CtcModels::loadDirect(folder, CtcModelVariant::ctc110m);
        // The blank class follows the last vocabulary entry, so its id equals the vocabulary size
        // (20 for the tiny set). It is read before the return because the models are moved there,
        // and the order in which arguments are evaluated is not fixed.
        const int blankId = static_cast<int>(models.vocabulary.size());
        return CtcKeywordSpotter(std::move(models), blankId);
    }
    // Puts the piece ids in the fifth constructor argument, the list the search prefers;
    // WhichTermsAreSearched pins how it relates to the fourth.
    static CustomVocabularyTerm term(const std::string& text, std::vector<std::string> pieces) {
        std::vector<int> ids;
        for (const auto& piece : pieces) ids.push_back(ctc::tinySet().idOf(piece));
        return CustomVocabularyTerm(text, std::nullopt, std::nullopt, std::nullopt, ids);
    }
    // Silence, "▁kube r net es" over blocks 20…28, silence: 49 blocks.
    static std::vector<float> kubernetesClip() {
        const auto& set = ctc::tinySet();
        std::vector<int> codes(20, 0);
        // One code is written per audio block, so the piece lengths 3 + 2 + 2 + 2 fill nine
        // blocks, 20 up to but not including 29.
        for (const auto& [piece, blocks] :
             std::vector<std::pair<std::string, int>>{{"\u2581kube", 3}, {"r", 2}, {"net", 2}, {"es", 2}})
            codes.insert(codes.end(), static_cast<size_t>(blocks), set.codeOf(piece));
        codes.insert(codes.end(), 20, 0);
        return ctc::codedAudio(codes);
    }
    // Only "Kubernetes" is spoken in the clip. The terms "cat" and "dog" are there to show that
    // absent terms yield no detection.
    static CustomVocabularyContext vocabulary() {
        CustomVocabularyContext context;
        context.terms = {term("Kubernetes", {"\u2581kube", "r", "net", "es"}), term("cat", {"\u2581cat"}),
                         term("dog", {"\u2581dog"})};
        return context;
    }
    int sets_ = 0;
};

// The 49 blocks of 1280 samples make 62720 samples, which fit one window. Blocks and frames differ
// slightly in length (1280 against about 1276.6 samples), yet the term still lands on frames 20 to
// 29, where the end frame is exclusive.
TEST_F(CtcKeywordSpotterTest, DesignedClipGivesItsDetection) {
    const auto clip = kubernetesClip();
    const auto result = spotter().spotKeywordsWithLogProbs(clip, vocabulary());
    ASSERT_EQ(result.detections.size(), 1u);
    const auto& detection = result.detections[0];
    EXPECT_EQ(detection.term.text, "Kubernetes");
    EXPECT_EQ(detection.startFrame, 20);
    EXPECT_EQ(detection.endFrame, 29);
    EXPECT_GT(detection.score, -0.01f);
    EXPECT_EQ(result.totalFrames, 50);  // ceil(62720 / (240000 / 188))
    EXPECT_EQ(detection.totalFrames, 50);
    // The duration comes from the real clip length shared over the frames kept, 62720 / 50 / 16000
    // = 0.0784 s, not from a fixed frame step. Start and end times are multiples of it.
    EXPECT_DOUBLE_EQ(result.frameDuration, 62720.0 / 50 / 16000);
    EXPECT_DOUBLE_EQ(detection.startTime, 20 * result.frameDuration);
    EXPECT_DOUBLE_EQ(detection.endTime, 29 * result.frameDuration);
    // The mel model is told the count of real samples, not the length of the padded window.
    EXPECT_EQ(ctc::melAudioLengths(), (std::vector<int64_t>{62720}));
}

// The way a model stores or names its output must not change what the spotter reads. The variants
// cover axis order, float16 scores, padded strides, both accepted output names, the audio input's
// rank and type, and a mel model that returns no length.
TEST_F(CtcKeywordSpotterTest, EveryLayoutAndElementTypeReadsTheSame) {
    const auto clip = kubernetesClip();
    const auto baseline = spotter().spotKeywordsWithLogProbs(clip, vocabulary());
    const struct {
        ctc::MelOptions mel;
        ctc::EncoderOptions encoder;
    } cases[] = {
        {{}, {.classMajor = true}},
        {{}, {.float16 = true}},
        {{}, {.classMajor = true, .float16 = true}},
        {{}, {.padding = 3}},
        {{}, {.classMajor = true, .padding = 5}},
        {{}, {.classMajor = true, .float16 = true, .padding = 7}},
        {{}, {.float16 = true, .padding = 1}},
        {{}, {.outputName = "ctc_head_output"}},
        {{}, {.alsoPlainOutput = true}},
        {{.rank2Audio = true}, {}},
        {{.float16Audio = true}, {}},
        {{.melLengthOutput = false}, {}},
    };
    for (const auto& c : cases) {
        const auto result = spotter(c.mel, c.encoder).spotKeywordsWithLogProbs(clip, vocabulary());
        ASSERT_EQ(result.detections.size(), 1u);
        EXPECT_EQ(result.detections[0].startFrame, 20);
        EXPECT_EQ(result.detections[0].endFrame, 29);
        ASSERT_EQ(result.logProbs.size(), baseline.logProbs.size());
        // Frames are compared value by value because matching detections alone could hide a
        // misread stride. The tolerance leaves room for float16 rounding.
        for (size_t t = 0; t < result.logProbs.size(); ++t)
            for (size_t v = 0; v < result.logProbs[t].size(); ++v)
                ASSERT_NEAR(result.logProbs[t][v], baseline.logProbs[t][v], 1e-3) << t << "," << v;
    }
}

TEST_F(CtcKeywordSpotterTest, WindowsAndTrimming) {
    // A window holds 240000 samples and the next begins 208000 later, so neighbours share 32000
    // samples, or 25 whole frames. For 250000 samples the second window has 250000 - 208000 =
    // 42000 samples and 33 frames, giving 188 + 33 - 25 = 196. For 456001 the middle window is
    // full and adds 188 - 25 = 163. Partial frames round up: 64000 samples give 51.
    const struct {
        size_t samples;
        std::vector<int64_t> windows;
        int frames;
    } cases[] = {
        {1, {1}, 1},
        {64000, {64000}, 51},
        {240000, {240000}, 188},
        {240001, {240000, 32001}, 189},
        {250000, {240000, 42000}, 188 + 33 - 25},
        {456001, {240000, 240000, 40001}, 188 + 163 + 32 - 25},
    };
    const auto spot = spotter();
    for (const auto& c : cases) {
        // The record grows with every mel run, so without this the windows of earlier cases would
        // be counted too.
        ctc::clearMelAudioLengths();
        const std::vector<float> audio(c.samples, 0.0f);
        const auto result = spot.spotKeywordsWithLogProbs(audio, vocabulary());
        EXPECT_EQ(ctc::melAudioLengths(), c.windows) << c.samples;
        EXPECT_EQ(result.totalFrames, c.frames) << c.samples;
        EXPECT_EQ(result.logProbs.size(), static_cast<size_t>(c.frames));
    }
    // Empty audio returns an empty result without running the mel model, and its frame duration is
    // 0 instead of a division by zero frames.
    ctc::clearMelAudioLengths();
    const auto empty = spot.spotKeywordsWithLogProbs({}, vocabulary());
    EXPECT_TRUE(ctc::melAudioLengths().empty());
    EXPECT_TRUE(empty.logProbs.empty());
    EXPECT_EQ(empty.frameDuration, 0.0);
    EXPECT_EQ(empty.totalFrames, 0);
}

TEST_F(CtcKeywordSpotterTest, OverlapFramesAreAveragedAndTheRestAppended) {
    // Each block: a silent first half, "r" in the second. The first window reads block starts
    // (silence); the second starts mid-block and hears "r" throughout.
    const int code = ctc::tinySet().codeOf("r");
    // One sample more than a window holds forces a second window. It starts at sample 208000,
    // which is 162 blocks and 640 samples, exactly where the "r" half of a block begins.
    std::vector<float> audio(240001, 0.0f);
    for (size_t i = 0; i < audio.size(); ++i)
        if (i % ctc::samplesPerBlock >= ctc::samplesPerBlock / 2) audio[i] = static_cast<float>(code) / 100.0f;
    audio.back() = static_cast<float>(code) / 100.0f;
    const auto result = spotter().spotKeywordsWithLogProbs(audio, vocabulary());
    ASSERT_EQ(result.logProbs.size(), 189u);
    EXPECT_DOUBLE_EQ(result.frameDuration, 240000.0 / 188 / 16000);
    const size_t r = static_cast<size_t>(ctc::tinySet().idOf("r"));
    const size_t blank = 20;
    for (size_t t = 0; t < 189; ++t) {
        // Frames 0 to 162 come from the first window alone, 163 to 187 from both, and 188 from the
        // second alone. The average is taken over probabilities: (1 + e^-20) / 2 is about 0.5,
        // whose log is -0.693. Averaging the logs would give -10 instead.
        const double expected = t < 163 ? -20.0 : t < 188 ? -std::log(2.0) : 0.0;
        EXPECT_NEAR(result.logProbs[t][r], expected, 1e-3) << t;
        EXPECT_NEAR(result.logProbs[t][blank], t < 163 ? 0.0 : t < 188 ? -std::log(2.0) : -20.0, 1e-3) << t;
    }
}

// Outputs the spotter cannot interpret surface as ASRError processingFailed with an exact message.
// A mel length of zero or below is rejected before it reaches the encoder.
TEST_F(CtcKeywordSpotterTest, ModelOutputsItCannotUseRaise) {
    const auto clip = ctc::codedAudio({0, 0, 0});
    const struct {
        ctc::MelOptions mel;
        ctc::EncoderOptions encoder;
        std::string message;
    } cases[] = {
        {{.featuresName = "features"}, {}, "Missing melspectrogram_features from CTC MelSpectrogram model"},
        {{.fixedMelLength = 0}, {}, "Invalid mel_length for CTC encoder input"},
        {{.fixedMelLength = -4}, {}, "Invalid mel_length for CTC encoder input"},
        {{},
         {.outputName = "logits"},
         "Missing CTC head output from encoder model (expected ctc_head_raw_output or ctc_head_output)"},
    };
    for (const auto& c : cases) {
        const auto spot = spotter(c.mel, c.encoder);
        const auto error = caught<ASRError>([&] { spot.spotKeywordsWithLogProbs(clip, vocabulary()); });
        // This has to be an ASSERT, since the lines below dereference the caught error.
        ASSERT_TRUE(error) << c.message;
        ASSERT_EQ(error->errorCase(), ASRError::Case::processingFailed);
        EXPECT_EQ(error->as<ASRError::ProcessingFailed>()->message, c.message);
    }
    // makeLogProbs is static, so the rank check can be reached with a bare array and no models. A
    // rank-2 array has no separate batch, frame and class axes to read.
    const auto flat = coreml::MLMultiArray::make({1, 2}, coreml::MLMultiArrayDataType::float32);
    const auto error = caught<ASRError>([&] { CtcKeywordSpotter::makeLogProbs(*flat, 1.0f, 0.0f, 0); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->as<ASRError::ProcessingFailed>()->message, "Unexpected CTC output rank: [1, 2]");
}

TEST_F(CtcKeywordSpotterTest, AModelThatIsNotLoadedIsNamedNotDereferenced) {
    const auto clip = ctc::codedAudio({0, 0, 0});
    const auto loaded = CtcModels::loadDirect(
        [&] {
            const auto folder = folder_.path() / "whole";
            ctc::writeTinyFolder(folder);
            return folder;
        }(),
        CtcModelVariant::ctc110m);
    // A copy with its encoder reset has the mel model but no encoder. In the empty set both are
    // absent and the mel model is the one named, so that check comes first.
    CtcModels withoutEncoder = loaded;
    withoutEncoder.encoder.reset();
    const struct {
        const char* name;
        CtcModels models;
        std::string message;
    } cases[] = {
        {"empty set", CtcModels{}, "CTC MelSpectrogram model is not loaded"},
        {"no encoder", withoutEncoder, "CTC encoder model is not loaded"},
    };
    for (const auto& c : cases) {
        const CtcKeywordSpotter spot(c.models, 1024);
        // The second clip is one sample too long for a single window, so the missing model must be
        // reported on the chunked path as well as the single-window one.
        for (const auto& audio : {clip, std::vector<float>(CtcKeywordSpotter::maxModelSamples + 1, 0.0f)}) {
            const auto error = caught<ASRError>([&] { spot.spotKeywordsWithLogProbs(audio, vocabulary()); });
            ASSERT_TRUE(error) << c.name;
            ASSERT_EQ(error->errorCase(), ASRError::Case::processingFailed) << c.name;
            EXPECT_EQ(error->as<ASRError::ProcessingFailed>()->message, c.message) << c.name;
        }
    }
}

// A [1, T, V] or [1, V, 1, T] array of the given type with `padding` spare elements after each row.
std::shared_ptr<coreml::MLMultiArray> scores(const std::vector<std::vector<float>>& frames, bool classMajor,
                                             coreml::MLMultiArrayDataType type, int64_t padding) {
    const int64_t t = static_cast<int64_t>(frames.size());
    const int64_t v = static_cast<int64_t>(frames[0].size());
    std::vector<int64_t> shape, strides;
    // Strides count elements, not bytes. With 2 frames, 3 classes and padding 2, the class-major
    // strides are {12, 4, 4, 1}, so class j of frame i sits at 4j + i; the frame-major strides are
    // {10, 5, 1}, which puts it at 5i + j.
    if (classMajor) {
        shape = {1, v, 1, t}, strides = {v * (t + padding), t + padding, t + padding, 1};
    } else {
        shape = {1, t, v}, strides = {t * (v + padding), v + padding, 1};
    }
    // The outermost stride covers every row with its padding, so it gives the full buffer size.
    const size_t bytes = static_cast<size_t>(strides[0]) * coreml::elementSize(type);
    auto* data = static_cast<unsigned char*>(::operator new(bytes));
    // The spare elements keep this fill, which reads as a huge number in the float types. Code
    // that ignores the strides and walks into the padding therefore gets visibly wrong scores.
    std::fill(data, data + bytes, static_cast<unsigned char>(0x7B));
    // The array takes over the buffer together with the deleter, which has to match the raw
    // operator new above.
    auto array = coreml::MLMultiArray::make(
        data, shape, type, strides, [](void* p) { ::operator delete(p); }, bytes);
    for (int64_t i = 0; i < t; ++i)
        for (int64_t j = 0; j < v; ++j)
            array->setValue(classMajor ? std::vector<int64_t>{0, j, 0, i} : std::vector<int64_t>{0, i, j},
                            frames[static_cast<size_t>(i)][static_cast<size_t>(j)]);
    return array;
}

TEST(CtcLogProbsTest, LogSoftmaxThroughTheArraysStrides) {
    const std::vector<std::vector<float>> raw = {{1.0f, 2.0f, 3.0f}, {0.5f, 0.5f, -1.0f}};
    // Independent log-softmax in double. Subtracting the maximum first keeps every exponent at or
    // below zero, so nothing overflows. For {1, 2, 3} at temperature 1 the sum is 1.503 and class
    // 2 gets -0.408. The blank bias comes off after normalising, so a biased row no longer sums to
    // one.
    const auto expected = [&](float temperature, float blankBias, int blankId) {
        std::vector<std::vector<float>> out;
        for (const auto& row : raw) {
            double m = -INFINITY, s = 0;
            for (float x : row) m = std::max(m, double(x) / temperature);
            for (float x : row) s += std::exp(double(x) / temperature - m);
            std::vector<float> frame;
            for (size_t i = 0; i < row.size(); ++i)
                frame.push_back(float(double(row[i]) / temperature - m - std::log(s)) -
                                (static_cast<int>(i) == blankId ? blankBias : 0.0f));
            out.push_back(frame);
        }
        return out;
    };
    for (const bool classMajor : {false, true})
        for (const auto type : {coreml::MLMultiArrayDataType::float32, coreml::MLMultiArrayDataType::float16,
                                coreml::MLMultiArrayDataType::float64, coreml::MLMultiArrayDataType::int32})
            for (const int64_t padding : {0, 2}) {
                const bool integral = type == coreml::MLMultiArrayDataType::int32;
                // int32 cannot hold 0.5, so the integer runs use rows of whole numbers.
                const auto input = integral ? std::vector<std::vector<float>>{{1, 2, 3}, {0, 0, -1}} : raw;
                // The last setting puts the blank at 7, outside the three classes, so its bias
                // must touch no class.
                for (const auto& [temperature, bias, blank] :
                     std::vector<std::tuple<float, float, int>>{{1.0f, 0.0f, 2}, {2.0f, 0.5f, 2}, {1.0f, 0.5f, 7}}) {
                    const auto array = scores(input, classMajor, type, padding);
                    const auto got = CtcKeywordSpotter::makeLogProbs(*array, temperature, bias, blank);
                    auto want = expected(temperature, bias, blank);
                    // The lambda works on the fractional rows only, so integer input is checked
                    // against applyLogSoftmax instead. Mind the argument order: blank comes second
                    // there, but last in makeLogProbs.
                    if (integral) {
                        want = CtcKeywordSpotter::applyLogSoftmax(input, blank, temperature, bias);
                    }
                    ASSERT_EQ(got.size(), 2u);
                    for (size_t i = 0; i < 2; ++i)
                        for (size_t j = 0; j < 3; ++j)
                            EXPECT_NEAR(got[i][j], want[i][j], 1e-5)
                                << classMajor << " " << int(type) << " " << padding << " " << temperature;
                }
            }
    // An empty row stays empty, and a single class has probability one and so log-probability 0.
    EXPECT_EQ(CtcKeywordSpotter::applyLogSoftmax({{}, {0.0f}}, 0, 1.0f, 0.0f), (CtcLogProbs{{}, {0.0f}}));
}

// The array has the requested capacity, while the returned count tells how many samples are real;
// the tail is zero. The sample values are exact in float16, so equality holds for both types.
TEST(CtcLogProbsTest, PaddedAudioArray) {
    const std::vector<float> samples = {0.25f, -0.5f, 1.0f};
    for (const auto type : {coreml::MLMultiArrayDataType::float32, coreml::MLMultiArrayDataType::float16})
        for (const int rank : {1, 2}) {
            const auto [array, count] = CtcKeywordSpotter::makePaddedAudioArray(samples, 5, rank, type);
            EXPECT_EQ(count, 3);
            EXPECT_EQ(array->shape(), rank == 2 ? std::vector<int64_t>({1, 5}) : std::vector<int64_t>({5}));
            EXPECT_EQ(array->dataType(), type);
            for (int64_t i = 0; i < 5; ++i) EXPECT_EQ(array->valueAt(i), i < 3 ? samples[size_t(i)] : 0.0f);
            // With room for 2, the three samples are cut and the count reports 2.
            EXPECT_EQ(CtcKeywordSpotter::makePaddedAudioArray(samples, 2, rank, type).second, 2);
        }
}

TEST_F(CtcKeywordSpotterTest, ThresholdsFollowTheTokenCount) {
    // A term of n tokens scoring exactly `average` per token over n frames.
    const auto search = [&](int tokens, float average, std::optional<float> minScore) {
        CtcLogProbs logProbs;
        std::vector<int> ids;
        for (int i = 0; i < tokens; ++i) {
            // The row has 20 pieces plus the blank. Token i + 1 is the only likely class on frame
            // i, so the best path takes one frame per token and its mean is exactly the given
            // average.
            std::vector<float> row(21, -100.0f);
            row[static_cast<size_t>(i + 1)] = average;
            logProbs.push_back(row);
            ids.push_back(i + 1);
        }
        CustomVocabularyContext context;
        context.terms = {CustomVocabularyTerm("term", std::nullopt, std::nullopt, std::nullopt, ids)};
        // Searching ready-made log-probabilities runs no model, so an empty model set is enough.
        return !CtcKeywordSpotter(CtcModels{}, 20)
                    .spotKeywordsFromLogProbs(logProbs, 0.08, context, minScore)
                    .detections.empty();
    };
    // An explicit minimum is relaxed by 1 for each token beyond three: -5 becomes -6 at four
    // tokens and -8 at six, and stays -5 at three or fewer. Without one, the limit is -15 at both
    // three and six tokens, so no relaxation applies.
    const struct {
        int tokens;
        float average;
        std::optional<float> minScore;
        bool detected;
    } cases[] = {
        {6, -7.9f, -5.0f, true},         {6, -8.1f, -5.0f, false},         {4, -5.9f, -5.0f, true},
        {4, -6.1f, -5.0f, false},        {3, -4.9f, -5.0f, true},          {3, -5.1f, -5.0f, false},
        {1, -5.1f, -5.0f, false},        {6, -14.9f, std::nullopt, true},  {6, -15.1f, std::nullopt, false},
        {3, -14.9f, std::nullopt, true}, {3, -15.1f, std::nullopt, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(search(c.tokens, c.average, c.minScore), c.detected)
            << c.tokens << " tokens at " << c.average << " with " << c.minScore.value_or(NAN);
}

TEST_F(CtcKeywordSpotterTest, WhichTermsAreSearched) {
    const auto clip = kubernetesClip();
    const auto spot = spotter();
    // An empty vocabulary still yields the log-probabilities, which every case below then searches
    // again.
    const auto logProbs = spot.spotKeywordsWithLogProbs(clip, {}).logProbs;
    ASSERT_FALSE(logProbs.empty());
    const auto& set = ctc::tinySet();
    const std::vector<int> kube = {set.idOf("\u2581kube"), set.idOf("r"), set.idOf("net"), set.idOf("es")};
    // The fifth constructor argument is searched if present and the fourth is used only when the
    // fifth is absent; a present but empty fifth list disables the term instead of falling back.
    // The text must also reach minTermLength: two characters fail against 3, three pass, and the
    // ten of "Kubernetes" fail against 11.
    const struct {
        CustomVocabularyTerm term;
        int minTermLength;
        bool searched;
    } cases[] = {
        {CustomVocabularyTerm("Kubernetes", std::nullopt, std::nullopt, std::nullopt, kube), 3, true},
        {CustomVocabularyTerm("Kubernetes", std::nullopt, std::nullopt, kube), 3, true},
        {CustomVocabularyTerm("Kubernetes", std::nullopt, std::nullopt, kube, std::vector<int>{}), 3, false},
        {CustomVocabularyTerm("Kubernetes"), 3, false},
        {CustomVocabularyTerm("Ku", std::nullopt, std::nullopt, std::nullopt, kube), 3, false},
        {CustomVocabularyTerm("K\u00FCb", std::nullopt, std::nullopt, std::nullopt, kube), 3, true},
        {CustomVocabularyTerm("Kubernetes", std::nullopt, std::nullopt, std::nullopt, kube), 11, false},
    };
    for (const auto& c : cases) {
        CustomVocabularyContext context;
        context.terms = {c.term};
        context.minTermLength = c.minTermLength;
        const auto result = spot.spotKeywordsFromLogProbs(logProbs, 0.08, context);
        EXPECT_EQ(result.detections.size(), c.searched ? 1u : 0u) << c.term.text << " " << c.minTermLength;
        EXPECT_EQ(result.totalFrames, static_cast<int>(logProbs.size()));
        if (c.searched) {
            EXPECT_DOUBLE_EQ(result.detections[0].startTime, 20 * 0.08);
        }
    }
    // With no frames the result carries a duration of 0, not the 0.08 passed in.
    const auto none = spot.spotKeywordsFromLogProbs({}, 0.08, vocabulary());
    EXPECT_TRUE(none.detections.empty());
    EXPECT_EQ(none.frameDuration, 0.0);
}

}  // namespace
