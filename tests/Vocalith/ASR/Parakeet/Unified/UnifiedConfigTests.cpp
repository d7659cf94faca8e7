// The unified model set's geometry, inputs, greedy decoder and window planning.
#include "Vocalith/ASR/Parakeet/ASRError.hpp"
#include "Vocalith/ASR/Parakeet/Unified/StreamingUnifiedAsrManager.hpp"
#include "Vocalith/ASR/Parakeet/Unified/UnifiedConfig.hpp"
#include "Vocalith/ASR/Parakeet/Unified/UnifiedRnntDecoder.hpp"
#include "platform/coreml/MLModelError.hpp"
#include "tests/support/Caught.hpp"
#include "tests/support/NemotronToneKit.hpp"
#include "tools/harness/TempFolder.hpp"

#include <cmath>
#include <fstream>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace vocalith {
namespace {

using coreml::MLModel;
using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;

// The expected figures follow from 1280 samples (80 ms) per encoder frame. For 13/13 the window is
// 70 + 13 + 13 = 96 frames, or 122880 samples, and the latency is (13 + 13) × 80 = 2080 ms. The
// mel count is one per 160 samples plus one: 122880 / 160 + 1 = 769.
TEST(UnifiedConfigTest, DerivedValuesOfTheConfigurationsInUse) {
    const struct {
        int64_t chunk, right;
        const char* suffix;
        int64_t latencyMs, windowSamples, melFrames;
    } cases[] = {
        {13, 13, "70_13_13", 2080, 122880, 769},
        {7, 7, "70_7_7", 1120, 107520, 673},
        {7, 1, "70_7_1", 640, 99840, 625},
        {2, 2, "70_2_2", 320, 94720, 593},
    };
    for (const auto& c : cases) {
        const auto config = UnifiedConfig::parakeetEnglish(c.chunk, c.right);
        EXPECT_EQ(config.contextSuffix(), c.suffix);
        EXPECT_EQ(config.latencyMs(), c.latencyMs);
        EXPECT_EQ(config.windowSamples(), c.windowSamples);
        EXPECT_EQ(config.chunkSamples(), c.chunk * 1280);
        EXPECT_EQ(config.rightSamples(), c.right * 1280);
        EXPECT_EQ(UnifiedMelExtractor(128, config.windowSamples()).totalFrames(), c.melFrames);
        EXPECT_EQ(config.blankIdx, 1024);
        EXPECT_EQ(config.decoderLayers, 2);
        EXPECT_EQ(config.maxSymbolsPerFrame, 10);
    }
    // The blank index is optional in make(): without a value the family supplies it, here 4095. An
    // explicit 77 wins over the default of either family.
    const auto multilingual = UnifiedModelFamily::nemotronMultilingual(NemotronUnifiedLanguage::de);
    EXPECT_EQ(UnifiedConfig::make(70, 13, 13, 16000, 1280, 128, 2, 640, std::nullopt, 10, true, multilingual).blankIdx,
              4095);
    EXPECT_EQ(UnifiedConfig::make(70, 13, 13, 16000, 1280, 128, 2, 640, 77, 10, true, multilingual).blankIdx, 77);
    EXPECT_EQ(
        UnifiedConfig::make(70, 13, 13, 16000, 1280, 128, 2, 640, 77, 10, true, UnifiedModelFamily::parakeetEnglish())
            .blankIdx,
        77);
}

TEST(UnifiedProvidersTest, NamesAndValues) {
    const auto a = MLMultiArray::make({1}, MLMultiArrayDataType::int32);
    const auto b = MLMultiArray::make({2}, MLMultiArrayDataType::int32);
    const auto c = MLMultiArray::make({3}, MLMultiArrayDataType::int32);
    const auto d = MLMultiArray::make({4}, MLMultiArrayDataType::int32);
    // Gives null when the provider has no such feature, so a missing name fails the comparison
    // instead of dereferencing an empty value. The arrays are compared as pointers: the provider
    // has to hand back the very array it was given.
    const auto arrayOf = [](const coreml::MLFeatureProvider& p, const std::string& name) {
        const auto value = p.featureValue(name);
        return value ? value->multiArrayValue() : nullptr;
    };

    const UnifiedEncoderFeatureProvider english(a, b);
    EXPECT_EQ(english.featureNames(), (std::set<std::string>{"mel", "mel_length"}));
    EXPECT_EQ(arrayOf(english, "mel"), a);
    EXPECT_EQ(arrayOf(english, "mel_length"), b);
    // Without a third array the prompt is missing from the names and from the lookup alike. The
    // two must agree, or a model would be offered an input that has no value.
    EXPECT_FALSE(english.featureValue("prompt_id"));
    EXPECT_FALSE(english.featureValue("other"));
    const UnifiedEncoderFeatureProvider prompted(a, b, c);
    EXPECT_EQ(prompted.featureNames(), (std::set<std::string>{"mel", "mel_length", "prompt_id"}));
    EXPECT_EQ(arrayOf(prompted, "prompt_id"), c);

    const UnifiedDecoderFeatureProvider decoder(a, b, c, d);
    EXPECT_EQ(decoder.featureNames(), (std::set<std::string>{"targets", "target_length", "h_in", "c_in"}));
    EXPECT_EQ(arrayOf(decoder, "targets"), a);
    EXPECT_EQ(arrayOf(decoder, "target_length"), b);
    EXPECT_EQ(arrayOf(decoder, "h_in"), c);
    EXPECT_EQ(arrayOf(decoder, "c_in"), d);

    const UnifiedJointDecisionFeatureProvider joint(a, b);
    EXPECT_EQ(joint.featureNames(), (std::set<std::string>{"encoder_step", "decoder_step"}));
    EXPECT_EQ(arrayOf(joint, "encoder_step"), a);
    EXPECT_EQ(arrayOf(joint, "decoder_step"), b);
}

// The reference of the extractor in double precision over the same log-mel matrix.
std::vector<double> referenceFeatures(std::span<const float> window, int64_t validCount, int64_t totalFrames) {
    AudioMelSpectrogram mel(16000, 128, 512, 160, 400, 0.97f, 0);
    const auto flat = mel.computeFlatTransposed(window, 0, AudioMelSpectrogram::PaddingMode::center, totalFrames);
    // Whole hops of 160 samples count as valid frames: 159 samples give 0, 160 give 1 and 33333
    // give 208. A full window of 94720 gives 592 out of 593 frames, so the last frame is padding
    // even then.
    const int64_t valid = std::min<int64_t>(totalFrames, validCount / 160);
    std::vector<double> out(static_cast<std::size_t>(128 * totalFrames), 0.0);
    if (valid <= 0) return out;
    // The mel matrix is laid out frame by frame (f * 128 + b) while the result is laid out band by
    // band (b * totalFrames + f). Mean and deviation are taken per band over the valid frames, so
    // padding does not shift them.
    for (int64_t b = 0; b < 128; ++b) {
        double mean = 0;
        for (int64_t f = 0; f < valid; ++f) mean += flat.mel[std::size_t(f * 128 + b)];
        mean /= static_cast<double>(valid);
        double squares = 0;
        for (int64_t f = 0; f < valid; ++f) squares += std::pow(flat.mel[std::size_t(f * 128 + b)] - mean, 2);
        // Sample deviation, dividing by valid − 1. A single frame would divide by zero, so it
        // divides by 1 instead; its deviation is then 0 and the added 1e-5 keeps the quotient at 0
        // / 1e-5 = 0.
        const double s = std::sqrt(squares / static_cast<double>(valid == 1 ? 1 : valid - 1)) + 1e-5;
        for (int64_t f = 0; f < valid; ++f)
            out[std::size_t(b * totalFrames + f)] = (flat.mel[std::size_t(f * 128 + b)] - mean) / s;
    }
    return out;
}

TEST(UnifiedMelExtractorTest, NormalisedFeaturesOfOneWindow) {
    const auto config = UnifiedConfig::parakeetEnglish(2, 2);
    UnifiedMelExtractor extractor(128, config.windowSamples());
    const int64_t total = extractor.totalFrames();
    ASSERT_EQ(total, 593);
    std::vector<float> full(static_cast<std::size_t>(config.windowSamples()));
    // Two sines, the second with a phase term that climbs to about 1.95 and drops back to 0 every
    // 977 samples. The jumps make the spectrum vary over time, so the bands have a real deviation
    // to normalise by.
    for (std::size_t i = 0; i < full.size(); ++i)
        full[i] = 0.3f * std::sin(0.05f * float(i)) + 0.1f * std::sin(0.31f * float(i) + 0.002f * float(i % 977));

    // The pairs sit on both sides of a hop boundary (159 and 160, 319 and 320 − 1 still being 1
    // frame), then cover a part-filled window and a full one.
    const struct {
        int64_t validCount, wantLength;
    } cases[] = {{0, 0}, {159, 0}, {160, 1}, {319, 1}, {5120, 32}, {33333, 208}, {94720, 592}};
    for (const auto& c : cases) {
        // The window keeps its full length whatever the valid count is; samples past the count
        // stay zero. The extractor learns where the audio ends from the count, not from the size
        // of the span.
        std::vector<float> window(full.size(), 0.0f);
        std::copy_n(full.begin(), c.validCount, window.begin());
        const auto [mel, length] = extractor.features(window, c.validCount);
        ASSERT_EQ(mel->shape(), (std::vector<int64_t>{1, 128, total}));
        EXPECT_EQ(mel->dataType(), MLMultiArrayDataType::float32);
        EXPECT_EQ(length->dataType(), MLMultiArrayDataType::int32);
        EXPECT_EQ(length->valueAt(int64_t{0}), c.wantLength) << c.validCount;
        const auto reference = referenceFeatures(window, c.validCount, total);
        const float* values = mel->dataAs<float>();
        double worst = 0;
        bool zeroFromV = true;
        bool firstFrameZero = true;
        for (int64_t b = 0; b < 128; ++b)
            for (int64_t f = 0; f < total; ++f) {
                const double v = values[b * total + f];
                // The largest difference over the whole matrix is kept, so one assertion covers
                // 128 × 593 values. The bound of 2e-3 leaves room for float32 results against a
                // double reference.
                worst = std::max(worst, std::abs(v - reference[std::size_t(b * total + f)]));
                // Frames from the reported length on must be exactly zero, not merely close to it,
                // which the tolerance above would let through.
                if (f >= c.wantLength) zeroFromV &= v == 0;
                if (f == 0) firstFrameZero &= v == 0;
            }
        EXPECT_LT(worst, 2e-3) << c.validCount;
        EXPECT_TRUE(zeroFromV) << c.validCount;
        // One valid frame: its deviation from its own mean is zero in every bin.
        if (c.wantLength <= 1) {
            EXPECT_TRUE(firstFrameZero) << c.validCount;
        }
    }
    // A window of 100 samples does not match the 94720 the extractor was built for. It is rejected
    // although the valid count fits the span.
    EXPECT_THROW(extractor.features(std::vector<float>(100), 100), std::invalid_argument);
}

// Encoder output [1, D, frames] with a one-hot of columns[t] in column t.
std::shared_ptr<MLMultiArray> configEncoderOutput(const std::vector<int64_t>& columns, int64_t depth = 1025) {
    const auto frames = static_cast<int64_t>(columns.size());
    auto out = MLMultiArray::make({1, depth, frames}, MLMultiArrayDataType::float32);
    for (int64_t t = 0; t < frames; ++t) out->setValue(std::vector<int64_t>{0, columns[std::size_t(t)], t}, 1.0);
    return out;
}

using Emissions = std::vector<UnifiedRnntDecoder::Emission>;
// Turns emissions into tuples, which compare as a whole, so that token, frame and probability are
// checked together and in order.
std::vector<std::tuple<int64_t, int64_t, float>> flat(const Emissions& e) {
    std::vector<std::tuple<int64_t, int64_t, float>> out;
    for (const auto& x : e) out.emplace_back(x.token, x.frame, x.prob);
    return out;
}

class UnifiedDecoderTest : public ::testing::Test {
protected:
    // Builds a decoder over a freshly written model folder. The counter gives every call its own
    // folder, so the options of one decoder, such as a failing prediction, do not leak into
    // another made in the same test. The config must be the one the folder is written for, since
    // its family also picks the file names.
    UnifiedRnntDecoder decoder(const testsupport::UnifiedFolderOptions& options = {},
                               UnifiedConfig config = UnifiedConfig::parakeetEnglish(13, 13)) {
        const auto folder = temp_ / ("unified" + std::to_string(++folders_));
        testsupport::writeUnifiedToneFolder(folder, config, options);
        return UnifiedRnntDecoder(MLModel::load(folder / config.family.decoderFile()),
                                  MLModel::load(folder / config.family.jointDecisionFile()), config);
    }
    harness::TempFolder temp_;
    int folders_ = 0;
};

constexpr int64_t B = 1024;  // the English blank

TEST_F(UnifiedDecoderTest, SplitCallsEqualOneCall) {
    // The second 5, in column 3, directly repeats the first and yields no emission. Frames are
    // reported as the base plus the column, so the 5 in column 2 becomes 102.
    const auto encoded = configEncoderOutput({3, B, 5, 5, B, 7, 8, B, 2, B});
    auto whole = decoder();
    const auto expected = flat(whole.decode(*encoded, 0, 10, 100));
    EXPECT_EQ(expected, (std::vector<std::tuple<int64_t, int64_t, float>>{
                            {3, 100, 0.9f}, {5, 102, 0.9f}, {7, 105, 0.9f}, {8, 106, 0.9f}, {2, 108, 0.9f}}));
    // A cut at 3 falls between the two 5s: the second call gives no extra token only if the first
    // one left 5 in the state. The column index still counts from the start of the output, so both
    // calls pass the same base of 100.
    for (const int64_t cut : {1, 3, 5, 9}) {
        auto split = decoder();
        auto got = flat(split.decode(*encoded, 0, cut, 100));
        const auto rest = flat(split.decode(*encoded, cut, 10, 100));
        got.insert(got.end(), rest.begin(), rest.end());
        EXPECT_EQ(got, expected) << cut;
        EXPECT_EQ(split.lastToken(), 2);
    }
}

TEST_F(UnifiedDecoderTest, AnEmptyRangeCostsOneStepAndChangesNothing) {
    // The prediction network runs once even for an empty range: its first prediction failing shows it.
    const auto folder = temp_ / "failing";
    testsupport::writeUnifiedToneFolder(folder, UnifiedConfig::parakeetEnglish(13, 13));
    // Both temporary streams close at the end of their own statements, so the file is fully read
    // before it is rewritten and fully written before the models are loaded.
    nlohmann::json description =
        nlohmann::json::parse(std::ifstream(folder / "parakeet_unified_decoder.mlmodelc" / "standin.json"));
    description["failures"] = {{"prediction", 1}};
    std::ofstream(folder / "parakeet_unified_decoder.mlmodelc" / "standin.json") << description.dump();
    UnifiedRnntDecoder once(MLModel::load(folder / "parakeet_unified_decoder.mlmodelc"),
                            MLModel::load(folder / "parakeet_unified_joint_decision_single_step.mlmodelc"),
                            UnifiedConfig::parakeetEnglish(13, 13));
    const auto encoded = configEncoderOutput({3, B, 5});
    // Columns 1 to 1 hold nothing to decode, yet the call throws, which proves the prediction ran.
    // That uses up the one failure, so the next empty range succeeds and returns no tokens.
    EXPECT_THROW(once.decode(*encoded, 1, 1, 0), coreml::MLModelError);
    EXPECT_TRUE(once.decode(*encoded, 2, 2, 0).empty());

    auto d = decoder();
    d.decode(*encoded, 0, 1, 0);
    // Start and end both equal to the column count of 3 is still a valid range.
    EXPECT_TRUE(d.decode(*encoded, 3, 3, 0).empty());
    EXPECT_EQ(d.lastToken(), 3);
    // The same token again is no onset: the state still ends on it.
    EXPECT_TRUE(d.decode(*configEncoderOutput({3}), 0, 1, 0).empty());
    EXPECT_EQ(flat(d.decode(*encoded, 2, 3, 0)), (std::vector<std::tuple<int64_t, int64_t, float>>{{5, 2, 0.9f}}));
}

// A call that throws part-way must not keep the tokens it had already decoded, or a retry would
// treat them as repeats and drop them.
TEST_F(UnifiedDecoderTest, AFailedCallLeavesTheStateUnchanged) {
    const auto encoded = configEncoderOutput({3, B, 5, 5, B, 7});
    auto reference = decoder();
    const auto expected = flat(reference.decode(*encoded, 0, 6, 0));
    // Two decisions go to the setup; the call under test makes nine.
    for (int64_t failing = 3; failing <= 11; ++failing) {
        auto d = decoder({.failingDecisionPrediction = failing});
        d.decode(*configEncoderOutput({9}), 0, 1, 0);  // one prediction, and a state to keep
        EXPECT_THROW(d.decode(*encoded, 0, 6, 0), coreml::MLModelError) << failing;
        // With failing = 11 the error comes after 3, 5 and 7 were found, and the state must still
        // end on 9.
        EXPECT_EQ(d.lastToken(), 9);
        auto fresh = decoder();
        fresh.decode(*configEncoderOutput({9}), 0, 1, 0);
        // A retry (the failure is spent) decodes as the never-failed decoder does.
        EXPECT_EQ(flat(d.decode(*encoded, 0, 6, 0)), flat(fresh.decode(*encoded, 0, 6, 0))) << failing;
    }
    // Guards the loop above: the columns do produce tokens, so the comparison of retry and fresh
    // decoder is not between two empty lists.
    EXPECT_FALSE(expected.empty());
}

TEST_F(UnifiedDecoderTest, CapsProbabilitiesAndRanges) {
    // Ten tokens of a bursting frame, then the next frame without asking for a blank.
    auto burst = decoder({.burst = true});
    const auto tokens = burst.decode(*configEncoderOutput({3, 5}), 0, 2, 0);
    // The bursting frames stop at the cap of 10 symbols, so two columns give 20 tokens, and index
    // 10 is the first one of the second column.
    ASSERT_EQ(tokens.size(), 20u);
    for (std::size_t i = 0; i < 10; ++i) EXPECT_EQ(tokens[i].frame, 0);
    EXPECT_EQ(tokens[10].token, 5);

    auto capped = UnifiedConfig::parakeetEnglish(13, 13);
    capped.maxSymbolsPerFrame = 0;
    // With a cap of 0 the decision model must not run at all. Its first prediction is set to fail,
    // so a single request would throw here.
    auto none = decoder({.failingDecisionPrediction = 1}, capped);
    EXPECT_TRUE(none.decode(*configEncoderOutput({3, 5}), 0, 2, 0).empty());

    // When the decision model has no probability output, the token is still emitted and its
    // probability reads 0.
    auto noProb = decoder({.tokenProb = false});
    EXPECT_EQ(flat(noProb.decode(*configEncoderOutput({3}), 0, 1, 7)),
              (std::vector<std::tuple<int64_t, int64_t, float>>{{3, 7, 0.0f}}));

    auto d = decoder();
    // One range starts before column 0 and the other ends at 3 where the output has two columns.
    // Both must be refused with an error instead of being clamped.
    for (const auto& [first, end] : {std::pair<int64_t, int64_t>{-1, 1}, {0, 3}}) {
        const auto error = testsupport::caught<ASRError>([&] {
            d.decode(*configEncoderOutput({3, 5}), first, end, 0);
        });
        ASSERT_TRUE(error);
        EXPECT_EQ(error->errorCase(), ASRError::Case::processingFailed);
    }
    // The shape is right here and just the element type is wrong, so the refusal comes from the
    // type check.
    const auto int32Output = MLMultiArray::make({1, 1025, 2}, MLMultiArrayDataType::int32);
    EXPECT_TRUE(testsupport::caught<ASRError>([&] { d.decode(*int32Output, 0, 1, 0); }));
}

TEST(UnifiedWindowerTest, TheWorkedPlanOf70_13_13) {
    using Plan = UnifiedStreamingWindower::Plan;
    const auto config = UnifiedConfig::parakeetEnglish(13, 13);
    UnifiedStreamingWindower w{config};
    constexpr int64_t F = 1280;
    // The first window needs chunk plus right context, 13 + 13 = 26 frames or 33280 samples. One
    // sample fewer gives no plan and leaves the windower unchanged, as the next call shows.
    EXPECT_FALSE(w.nextWindow(26 * F - 1, false));
    // In the plan the start and end are in samples and the third figure is the start in frames.
    // The last figure is 13 for regular windows and 0 for the final one.
    EXPECT_EQ(w.nextWindow(26 * F, false), (Plan{0, 26 * F, 0, 13}));
    EXPECT_FALSE(w.nextWindow(39 * F - 1, false));
    // Windows 2 to 6 start at frame 0 and end 13 frames further on each time.
    for (int64_t k = 2; k <= 6; ++k) EXPECT_EQ(w.nextWindow(1000 * F, false), (Plan{0, (13 + 13 * k) * F, 0, 13}));
    // From window 7 on, the last 96 frames.
    EXPECT_EQ(w.nextWindow(1000 * F, false), (Plan{(104 - 96) * F, 104 * F, 8, 13}));
    EXPECT_EQ(w.nextWindow(1000 * F, false), (Plan{(117 - 96) * F, 117 * F, 21, 13}));
    // The final window over what is left: its start rounded up to a frame.
    // 154760 − 122880 = 31880, raised to 32000 (frame 25).
    EXPECT_EQ(w.nextWindow(117 * F + 5000, true), (Plan{32000, 154760, 25, 0}));
    EXPECT_TRUE(w.finalFlushEmitted);
    // The final window closes the stream, so later audio gets no plan.
    EXPECT_FALSE(w.nextWindow(2000 * F, true));

    UnifiedStreamingWindower empty{config};
    EXPECT_FALSE(empty.nextWindow(0, true));
    // With no audio there is nothing to flush, and the flag stays false because no final window
    // was given out.
    EXPECT_FALSE(empty.finalFlushEmitted);

    // A stream of exactly the planned length still gets its final window.
    UnifiedStreamingWindower exact{config};
    exact.nextWindow(26 * F, false);
    // The same span is planned twice, but the last figure drops from 13 to 0, so the final window
    // is not a plain repeat of the first.
    EXPECT_EQ(exact.nextWindow(26 * F, true), (Plan{0, 26 * F, 0, 0}));
    UnifiedStreamingWindower onEnd{config};
    onEnd.nextWindow(39 * F, false);
    // The regular second window would also end at 39 frames. As the stream is over, the final one
    // takes its place, and the call after it returns nothing.
    EXPECT_EQ(onEnd.nextWindow(39 * F, true), (Plan{0, 39 * F, 0, 0}));
    EXPECT_FALSE(onEnd.nextWindow(39 * F, true));
}

}  // namespace
}  // namespace vocalith
