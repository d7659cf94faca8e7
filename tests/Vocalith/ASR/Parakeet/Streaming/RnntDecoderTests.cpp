// The end-of-utterance decoder over the tone kit's prediction network and decisions: the encoder
// output is written by hand, one one-hot column per frame (a token, the blank or the
// end-of-utterance token).
#include "Vocalith/ASR/Parakeet/ASRError.hpp"
#include "Vocalith/ASR/Parakeet/Streaming/RnntDecoder.hpp"
#include "tests/support/Caught.hpp"
#include "tests/support/NemotronToneKit.hpp"
#include "tests/support/standin/WriteBundle.hpp"
#include "tools/harness/TempFolder.hpp"

#include <gtest/gtest.h>

namespace vocalith {
namespace {

using coreml::MLModel;
using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;
using testsupport::kEouBlank;
using testsupport::kEouToken;

// The blank is the highest index a column can hold, so the depth is one more.
constexpr int64_t kDepth = kEouBlank + 1;

// [1, kDepth, frames] with a one-hot of columns[t] in column t; transposed storage when asked.
std::shared_ptr<MLMultiArray> encoderOutput(const std::vector<int64_t>& columns, bool transposed = false) {
    const auto frames = static_cast<int64_t>(columns.size());
    std::shared_ptr<MLMultiArray> out;
    if (transposed) {
        // The trailing parentheses zero the buffer, which the one-hot columns depend on. With
        // these strides element (0, d, t) lies at d + t * kDepth, so token 5 of frame 2 is at 5 +
        // 2 * kDepth, whereas row-major storage would have it at 5 * frames + 2. The array takes
        // the buffer over and releases it through the deleter.
        auto* data = new float[static_cast<std::size_t>(kDepth * frames)]();
        out = MLMultiArray::make(data, {1, kDepth, frames}, MLMultiArrayDataType::float32, {kDepth * frames, 1, kDepth},
                                 [](void* p) { delete[] static_cast<float*>(p); });
    } else {
        out = MLMultiArray::make({1, kDepth, frames}, MLMultiArrayDataType::float32);
    }
    // Writes by logical index, so both layouts hold the same values and a decoder that ignores
    // strides goes wrong on the transposed one only.
    for (int64_t t = 0; t < frames; ++t) out->setValue(std::vector<int64_t>{0, columns[std::size_t(t)], t}, 1.0);
    return out;
}

class RnntDecoderTest : public ::testing::Test {
protected:
    // Each call writes a new numbered folder and loads from it, so decoders with different options
    // never share files. Without options.fused the third model is null, and the decoder uses the
    // separate prediction and decision models.
    RnntDecoder decoder(const testsupport::EouFolderOptions& options = {}) {
        const auto folder = temp_ / ("eou" + std::to_string(++folders_));
        testsupport::writeEouToneFolder(folder, StreamingChunkSize::ms160, options);
        return RnntDecoder(MLModel::load(folder / "decoder.mlmodelc"),
                           MLModel::load(folder / "joint_decision.mlmodelc"),
                           options.fused ? MLModel::load(folder / "decoder_joint_decision_fused.mlmodelc") : nullptr);
    }
    harness::TempFolder temp_;
    int folders_ = 0;
};

// The end is the smaller of the valid length and the frame count: 10 is cut to 4, and no value
// means all 4. An explicit 0 is a real limit and yields nothing. Reported frames count from the
// start of the array, so skipping 2 gives frames 2 and 3, not 0 and 1.
TEST_F(RnntDecoderTest, ValidOutputLengthBoundsTheFramesOnEitherPathAndLayout) {
    const struct {
        std::optional<int64_t> validOutLen;
        int64_t skipFrames;
        std::vector<int64_t> ids, frames;
    } cases[] = {
        {2, 0, {3, 5}, {0, 1}},
        {std::nullopt, 0, {3, 5, 7, 9}, {0, 1, 2, 3}},
        {10, 0, {3, 5, 7, 9}, {0, 1, 2, 3}},
        {4, 2, {7, 9}, {2, 3}},
        {0, 0, {}, {}},
    };
    for (const bool fused : {false, true})
        for (const bool transposed : {false, true})
            for (const auto& c : cases) {
                // A new decoder for each combination, because the last token and the state carry
                // over from one decode call to the next.
                auto d = decoder({.fused = fused});
                const auto result =
                    d.decodeWithEOU(*encoderOutput({3, 5, 7, 9}, transposed), 0, c.skipFrames, c.validOutLen);
                EXPECT_EQ(result.tokenIds, c.ids) << fused << transposed << c.validOutLen.value_or(-1);
                EXPECT_EQ(result.tokenFrames, c.frames);
                EXPECT_FALSE(result.eouDetected);
                EXPECT_EQ(d.usesFusedModel(), fused);
            }
}

// The start reaches or passes the end in each case: 4 of 4 frames, 2 of 2, and 9 against a limit
// of 3.
TEST_F(RnntDecoderTest, SkippingPastTheLimitRunsNoModel) {
    // Any prediction fails: decoding that calls a model throws.
    for (const auto& [skip, valid] : {std::pair<int64_t, std::optional<int64_t>>{4, std::nullopt}, {2, 2}, {9, 3}}) {
        auto d = decoder({.failingDecisionPrediction = 1});
        const auto result = d.decodeWithEOU(*encoderOutput({3, 5, 7, 9}), 0, skip, valid);
        EXPECT_TRUE(result.tokenIds.empty());
        EXPECT_FALSE(result.eouDetected);
    }
    // The counterpart: skipping 3 of 4 frames leaves one to decode, and the throw proves that the
    // failing model would have been noticed above.
    auto d = decoder({.failingDecisionPrediction = 1});
    EXPECT_ANY_THROW(d.decodeWithEOU(*encoderOutput({3, 5, 7, 9}), 0, 3, std::nullopt));
}

// In burst mode the decision goes on giving the token for the same frame, so only the decoder's
// own limit ends the frame. Frame 1 is blank and adds nothing, hence frames 0, 0, 2, 2.
TEST_F(RnntDecoderTest, ABurstYieldsTwoTokensPerFrameAndNoThird) {
    auto d = decoder({.burst = true});
    const auto result = d.decodeWithEOU(*encoderOutput({3, kEouBlank, 5}), 0, 0, std::nullopt);
    EXPECT_EQ(result.tokenIds, (std::vector<int64_t>{3, 3, 5, 5}));
    EXPECT_EQ(result.tokenFrames, (std::vector<int64_t>{0, 0, 2, 2}));
}

// The end-of-utterance token sets the flag but is not listed among the ids, and the 7 after it is
// not decoded.
TEST_F(RnntDecoderTest, EndOfUtteranceStopsWithTheStateAfterTheLastRealToken) {
    for (const bool fused : {false, true}) {
        auto stopped = decoder({.fused = fused});
        const auto result = stopped.decodeWithEOU(*encoderOutput({3, 5, kEouBlank, kEouToken, 7}), 0, 0, std::nullopt);
        EXPECT_EQ(result.tokenIds, (std::vector<int64_t>{3, 5}));
        EXPECT_EQ(result.tokenFrames, (std::vector<int64_t>{0, 1}));
        EXPECT_TRUE(result.eouDetected);

        // The reference run sees only the two real tokens. Equal states show that neither the
        // blank nor the end-of-utterance token was fed back into the prediction network.
        auto plain = decoder({.fused = fused});
        plain.decodeWithEOU(*encoderOutput({3, 5}), 0, 0, std::nullopt);
        const auto a = stopped.state();
        const auto b = plain.state();
        EXPECT_EQ(a.lastToken, 5);
        EXPECT_EQ(a.lastToken, b.lastToken);
        // Stops at the first difference, so a wrong state does not print a failure for each
        // element.
        for (int64_t i = 0; i < a.hState->count(); ++i) {
            ASSERT_EQ(a.hState->valueAt(i), b.hState->valueAt(i)) << i;
            ASSERT_EQ(a.cState->valueAt(i), b.cState->valueAt(i)) << i;
        }
    }
}

TEST_F(RnntDecoderTest, ABlankFrameLeavesTheStateAsItWas) {
    auto d = decoder();
    d.decodeWithEOU(*encoderOutput({3}), 0, 0, std::nullopt);
    const auto before = d.state();
    EXPECT_TRUE(d.decodeWithEOU(*encoderOutput({kEouBlank, kEouBlank}), 0, 0, std::nullopt).tokenIds.empty());
    // Compares the handles, not the contents: after blank frames the state must still be the very
    // same arrays.
    EXPECT_EQ(d.state().hState, before.hState);
    EXPECT_EQ(d.state().cState, before.cState);
    EXPECT_EQ(d.state().lastToken, 3);
    // The carried token is what the decision hears: the same token again is no onset.
    EXPECT_TRUE(d.decodeWithEOU(*encoderOutput({3}), 0, 0, std::nullopt).tokenIds.empty());
    // After the reset the blank is the last token again, so the 3 that was ignored a moment ago
    // counts as new.
    d.resetState();
    EXPECT_EQ(d.state().lastToken, RnntDecoder::blankId);
    EXPECT_EQ(d.decodeWithEOU(*encoderOutput({3}), 0, 0, std::nullopt).tokenIds, std::vector<int64_t>{3});
}

TEST_F(RnntDecoderTest, APredictionOfSeveralStepsIsReadAtItsLast) {
    // The stand-in puts the fed token at the last position only; a wrong position would hear
    // another token, and a whole [1, H, 2] is refused by the decision's declared input.
    for (const int64_t steps : {1, 2, 3}) {
        auto d = decoder({.decoderSteps = steps});
        // Repeats are no onsets, so four frames give two tokens, at frames 0 and 2. One step is
        // the plain case that the longer predictions must match.
        const auto result = d.decodeWithEOU(*encoderOutput({3, 3, 5, 5}), 0, 0, std::nullopt);
        EXPECT_EQ(result.tokenIds, (std::vector<int64_t>{3, 5})) << steps;
        EXPECT_EQ(result.tokenFrames, (std::vector<int64_t>{0, 2})) << steps;
    }
}

// Bad encoder arrays and incomplete models must both end in a clear error, not in a read outside
// an array.
TEST_F(RnntDecoderTest, HostileOutputsAreRefusedBeforeIndexing) {
    auto d = decoder();
    auto int32Output = MLMultiArray::make({1, kDepth, 2}, MLMultiArrayDataType::int32);
    auto flat = MLMultiArray::make({kDepth, 2}, MLMultiArrayDataType::float32);
    auto empty = MLMultiArray::make({0, kDepth, 2}, MLMultiArrayDataType::float32);
    // One array each with the wrong element type, with two dimensions instead of three, and with a
    // first dimension of 0.
    for (const auto& bad : {int32Output, flat, empty}) {
        const auto error = testsupport::caught<ASRError>([&] { d.decodeWithEOU(*bad, 0, 0, std::nullopt); });
        ASSERT_TRUE(error);
        EXPECT_EQ(error->errorCase(), ASRError::Case::processingFailed);
    }
    // Negative skips start at frame 0.
    EXPECT_EQ(d.decodeWithEOU(*encoderOutput({3}), 0, -5, std::nullopt).tokenIds, std::vector<int64_t>{3});

    // Models that leave out an output.
    const auto folder = temp_ / "missing";
    // Writes a model that declares the given inputs and outputs and fills the latter with zeros,
    // then loads it. What a model lacks is thus decided by its output list alone.
    const auto zeros = [&](const std::string& name, const nlohmann::json& inputs, const nlohmann::json& outputs) {
        coreml::testing::writeBundle(
            folder / name,
            {{"functions",
              {{{"name", "main"}, {"inputs", inputs}, {"outputs", outputs}, {"executor", {{"kind", "zeros"}}}}}}});
        return MLModel::load(folder / name);
    };
    const auto array = [](const char* n, std::vector<int64_t> shape, const char* type = "float32") {
        return nlohmann::json{{"name", n}, {"dataType", type}, {"shape", shape}};
    };
    const nlohmann::json decoderInputs = {array("targets", {1, 1}, "int32"), array("target_length", {1}, "int32"),
                                          array("h_in", {1, 1, 640}), array("c_in", {1, 1, 640})};
    const nlohmann::json jointInputs = {array("encoder_step", {1, kDepth, 1}), array("decoder_step", {1, kDepth, 1})};
    const auto fullDecoder =
        zeros("decoder.mlmodelc", decoderInputs,
              {array("decoder", {1, kDepth, 1}), array("h_out", {1, 1, 640}), array("c_out", {1, 1, 640})});
    const auto noFeatures =
        zeros("nofeatures.mlmodelc", decoderInputs, {array("h_out", {1, 1, 640}), array("c_out", {1, 1, 640})});
    // Lists of one element are built with json::array, because a single element in braces may be
    // taken as a copy of that element instead of a list.
    const auto noState =
        zeros("nostate.mlmodelc", decoderInputs, nlohmann::json::array({array("decoder", {1, kDepth, 1})}));
    const auto fullJoint =
        zeros("joint.mlmodelc", jointInputs, nlohmann::json::array({array("token_id", {1}, "int32")}));
    const auto noToken = zeros("notoken.mlmodelc", jointInputs, nlohmann::json::array({array("other", {1}, "int32")}));
    const auto emptyToken =
        zeros("emptytoken.mlmodelc", jointInputs, nlohmann::json::array({array("token_id", {0}, "int32")}));
    // Each pair joins one complete model with one deficient one, so the message can be traced to a
    // single cause. noState lacks both state outputs, and h_out is the one reported.
    const struct {
        std::shared_ptr<MLModel> decoderModel, jointModel;
        std::string message;
    } cases[] = {
        {noFeatures, fullJoint, "RNNT decoder missing expected output: decoder"},
        {fullDecoder, noToken, "RNNT decoder missing expected output: token_id"},
        {noState, fullJoint, "RNNT decoder missing expected output: h_out"},
        {fullDecoder, emptyToken, "ASR processing failed: Joint output \"token_id\" is empty"},
    };
    for (const auto& c : cases) {
        // Built without a fused model, so the separate decoder and joint are the ones that run.
        // Construction accepts the incomplete models; the missing output shows only when decoding.
        RnntDecoder broken(c.decoderModel, c.jointModel);
        try {
            broken.decodeWithEOU(*encoderOutput({3}), 0, 0, std::nullopt);
            // Reached only if decoding did not throw. It records a failure without ending the
            // loop, so the remaining cases still run.
            ADD_FAILURE() << c.message;
        } catch (const std::exception& error) {
            EXPECT_EQ(std::string(error.what()), c.message);
        }
    }
}

}  // namespace
}  // namespace vocalith
