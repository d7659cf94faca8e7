// The tone kit's checker is the witness of the carried encoder state in the engine tests: these
// cases show that it does see a state that was not carried.
#include "Vocalith/Shared/Audio/AudioConverter.hpp"
#include "platform/coreml/MLModel.hpp"
#include "tests/support/NemotronToneKit.hpp"
#include "tools/harness/TempFolder.hpp"

#include <gtest/gtest.h>

namespace vocalith {
namespace {

using coreml::MLFeatureValue;
using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;
using testsupport::NemotronToneKit;

// Calls the tone encoder directly, without the engine, so that a test can hand it a wrong state.
// fresh() builds the inputs of a stream's first step; run() makes one prediction and builds the
// inputs that should follow it.
class ToneEncoderCheckerTest : public ::testing::Test {
protected:
    void SetUp() override {
        testsupport::writeNemotronToneFolder(temp_.path(), NemotronChunkSize::ms560);
        encoder_ = coreml::MLModel::load(temp_ / "encoder" / "encoder_int8.mlmodelc");
        geometry_ = testsupport::nemotronToneGeometry(NemotronChunkSize::ms560, testsupport::NemotronMetadata::full);
    }
    struct Step {
        // Copying a Step copies pointers only: writing into an array of the copy also changes the
        // original, while assigning a new array does not.
        std::shared_ptr<MLMultiArray> mel, channel, time, len;
        int64_t melLength;
    };
    Step fresh() const {
        Step step;
        step.mel = MLMultiArray::make({1, 128, geometry_.totalMelFrames}, MLMultiArrayDataType::float32);
        // The fill runs from -16 to -4 and is never zero, so a prefix carried from it cannot pass
        // for the zero prefix of a fresh stream.
        for (int64_t i = 0; i < step.mel->count(); ++i) step.mel->setValue(i, -16.0 + double(i % 13));
        for (int64_t m = 0; m < 128; ++m)
            for (int64_t f = 0; f < geometry_.preEncodeCache; ++f) step.mel->setValue(std::vector<int64_t>{0, m, f}, 0);
        step.channel = MLMultiArray::make(geometry_.cacheChannelShape, MLMultiArrayDataType::float32);
        step.time = MLMultiArray::make(geometry_.cacheTimeShape, MLMultiArrayDataType::float32);
        step.len = MLMultiArray::make({1}, MLMultiArrayDataType::int32);
        step.len->setValue(int64_t{0}, 1);
        step.melLength = geometry_.totalMelFrames;
        return step;
    }
    // The token the first output frame carries, and the next step with the caches it returned and
    // the last feature frames carried in front, as the engine does.
    std::pair<int64_t, Step> run(const Step& step) const {
        auto length = MLMultiArray::make({1}, MLMultiArrayDataType::int32);
        length->setValue(int64_t{0}, static_cast<double>(step.melLength));
        const auto out = encoder_->prediction(coreml::MLDictionaryFeatureProvider({
            {"mel", MLFeatureValue::featureValueWithMultiArray(step.mel)},
            {"mel_length", MLFeatureValue::featureValueWithMultiArray(length)},
            {"cache_channel", MLFeatureValue::featureValueWithMultiArray(step.channel)},
            {"cache_time", MLFeatureValue::featureValueWithMultiArray(step.time)},
            {"cache_len", MLFeatureValue::featureValueWithMultiArray(step.len)},
        }));
        const auto encoded = out->featureValue("encoded")->multiArrayValue();
        // Stays -1 when no class of frame 0 holds exactly 1; the scan runs over the classes, with
        // the frame fixed at 0.
        int64_t first = -1;
        for (int64_t i = 0; i < encoded->shape()[1]; ++i)
            if (encoded->valueAt(std::vector<int64_t>{0, i, 0}) == 1) first = i;
        // Starting from fresh() repeats the same features behind the prefix; only the prefix and
        // the three caches below link the two steps.
        Step next = fresh();
        const int64_t total = geometry_.totalMelFrames;
        // With f = pre - 2 the source index below is total - 1, the last input frame; f = pre - 1
        // would read index total, so 5.0 takes that place. The carried case passes with it,
        // although no input held such a value.
        const int64_t pre = geometry_.preEncodeCache;
        // The engine's mel cache: the last pre frames of the features, which end one frame past the input.
        for (int64_t m = 0; m < 128; ++m)
            for (int64_t f = 0; f < pre; ++f)
                next.mel->setValue(
                    std::vector<int64_t>{0, m, f},
                    f + 1 < pre ? step.mel->valueAt(std::vector<int64_t>{0, m, total - pre + 1 + f}) : 5.0);
        next.channel = out->featureValue("cache_channel_out")->multiArrayValue();
        next.time = out->featureValue("cache_time_out")->multiArrayValue();
        next.len = out->featureValue("cache_len_out")->multiArrayValue();
        return {first, next};
    }

    // Declared before the model, so it is destroyed after it: the folder object outlives the model
    // loaded from it.
    harness::TempFolder temp_;
    std::shared_ptr<coreml::MLModel> encoder_;
    NemotronStreamingConfig geometry_;
};

TEST_F(ToneEncoderCheckerTest, CarriedStateIsAcceptedAndEveryBreakOfItIsReported) {
    struct Case {
        std::string label;
        std::function<void(Step&)> spoil;  // applied to the second step
        bool error;
    };
    const std::vector<Case> cases = {
        {"carried", [](Step&) {}, false},
        {"cache length not advanced", [](Step& s) { s.len->setValue(int64_t{0}, 1); }, true},
        {"cache length skipped", [](Step& s) { s.len->setValue(int64_t{0}, 3); }, true},
        {"prefix frame changed",
         [](Step& s) {
             s.mel->setValue(std::vector<int64_t>{0, 7, 3}, 1.5);
         },
         true},
        {"prefix lost", [&](Step& s) { s.mel = fresh().mel; }, true},
        {"caches reset",
         [&](Step& s) {
             // The prefix and the channel cache stay carried, so a length of 1 arrives together
             // with a prefix that is not zero.
             s.time = fresh().time;
             s.len = fresh().len;
         },
         true},
        {"length not the frame count", [](Step& s) { s.melLength -= 1; }, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Each case runs its own first step, because the spoilers write into arrays shared between
        // second and next.
        const auto [first, second] = run(fresh());
        EXPECT_NE(first, NemotronToneKit::kErrorToken);
        Step next = second;
        c.spoil(next);
        EXPECT_EQ(run(next).first == NemotronToneKit::kErrorToken, c.error);
    }
    // Fresh caches expect a length of 1 and a zero prefix.
    Step wrongStart = fresh();
    wrongStart.len->setValue(int64_t{0}, 2);
    EXPECT_EQ(run(wrongStart).first, NemotronToneKit::kErrorToken);
}

TEST(NemotronToneKitTest, AScriptGivesItsWavTextAndTimes) {
    const NemotronToneKit kit;
    // The later tone comes first in the list, but text and start times follow the clock: piece 0
    // at 0.40 s leads as "alpha" and piece 4 at 1.20 s follows.
    const std::vector<testsupport::TonePiece> script{{4, 1.20}, {0, 0.40, 0.24}};
    EXPECT_EQ(kit.text(script), "alpha echo");
    // Compared exactly, hence the products: 0.40 s is frame 5 and 1.20 s frame 15, and a product
    // need not give the same double as the decimal literal.
    EXPECT_EQ(NemotronToneKit::startTimes(script), (std::vector<double>{0.08 * 5, 0.08 * 15}));
    harness::TempFolder temp;
    kit.writeWav(temp / "script.wav", script, 2.0);
    const auto samples = AudioConverter().resampleAudioFile(temp / "script.wav");
    const auto rendered = kit.samples(script, 2.0);
    ASSERT_EQ(samples.size(), rendered.size());
    for (std::size_t i = 0; i < samples.size(); i += 101) EXPECT_NEAR(samples[i], rendered[i], 1e-4) << i;
    // Silence outside the pieces, a tone inside.
    EXPECT_EQ(rendered[static_cast<std::size_t>(0.30 * 16000)], 0.0f);
    // Piece 0 sounds from 0.40 to 0.64 s; sample 7200 lies inside it and sample 4800 before it.
    EXPECT_NE(rendered[static_cast<std::size_t>(0.45 * 16000)], 0.0f);
}

}  // namespace
}  // namespace vocalith
