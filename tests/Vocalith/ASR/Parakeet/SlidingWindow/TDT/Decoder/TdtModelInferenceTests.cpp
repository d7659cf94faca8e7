/*
 * Checks how encoder frames are read from an output array, how a decoder projection is brought to
 * one layout, and how the decoder and joint models are called. The first tests work on arrays
 * alone, over both axis orders and over padded, zero, negative and huge strides. The
 * `ParakeetModelCalls` tests write a model description to a temporary folder, load it and run
 * `TdtModelInference` against it. Failures are compared by their full message, so rewording an
 * error breaks these tests.
 */
#include "Vocalith/ASR/Parakeet/ASRError.hpp"
#include "Vocalith/ASR/Parakeet/SlidingWindow/TDT/Decoder/TdtModelInference.hpp"
#include "Vocalith/Shared/ModelBuffers/ANEMemoryUtils.hpp"
#include "platform/coreml/MLModelError.hpp"
#include "tests/support/Caught.hpp"
#include "tests/support/ParakeetStandIns.hpp"
#include "tests/support/standin/Executor.hpp"
#include "tests/support/standin/WriteBundle.hpp"
#include "tools/harness/TempFolder.hpp"

#include <cstdlib>
#include <gtest/gtest.h>
#include <limits>

namespace {

using coreml::MLModel;
using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;
using nlohmann::json;
using testsupport::EncoderLayout;
using vocalith::ANEMemoryUtils;
using vocalith::ASRError;
using vocalith::EncoderFrameView;
using vocalith::TdtModelInference;

// The blank label given to the model bundles; it must differ from the token ids used in the
// frames, or a blank answer could not be told from a token.
constexpr int kInferenceBlank = 100;

// Returns the message so that a caller can compare it in one line. When no ASRError is caught, the
// placeholder text matches no expected message, so the comparison fails there. A wrong error case
// is recorded as a failure of its own, and the message is still returned.
std::string failureOf(const std::function<void()>& body) {
    auto error = testsupport::caught<ASRError>(body);
    if (!error) return "(no ASRError)";
    EXPECT_EQ(error->errorCase(), ASRError::Case::processingFailed);
    return error->what();
}

std::string processing(const std::string& message) { return "ASR processing failed: " + message; }

std::shared_ptr<MLMultiArray> array(std::vector<int64_t> shape,
                                    MLMultiArrayDataType type = MLMultiArrayDataType::float32) {
    return MLMultiArray::make(std::move(shape), type);
}

// An array over caller-chosen strides, with storage for exactly what the strides reach.
std::shared_ptr<MLMultiArray> strided(std::vector<int64_t> shape, std::vector<int64_t> strides) {
    // One past the offset of the last element. Shape {1, 640, 1} with strides {2000, 3, 1} gives 1
    // + 0 + 639 * 3 + 0 = 1918 floats; the batch stride adds nothing because that axis has length
    // 1.
    int64_t extent = 1;
    for (size_t i = 0; i < shape.size(); ++i) extent += (shape[i] - 1) * strides[i];
    // The minimum of 1 covers a sum that falls to zero or below, as an axis of length 0 can cause.
    // The storage comes from `calloc`, so the deleter handed over with it has to be `free`.
    void* storage = std::calloc(static_cast<size_t>(std::max<int64_t>(extent, 1)), sizeof(float));
    return MLMultiArray::make(storage, std::move(shape), MLMultiArrayDataType::float32, std::move(strides),
                              [](void* p) { std::free(p); });
}

TEST(ParakeetEncoderFrameView, ReadsEitherLayout) {
    struct Case {
        std::vector<int64_t> shape;
        int64_t validLength;
        int64_t frames;
        int hiddenAxis;
        int timeAxis;
    };
    // The axis whose length is 1024 is taken as the hidden one, and axis 1 wins when both are. The
    // frame count is the smaller of the valid length and the time axis: 150 of 188, but 1024 when
    // 2000 are claimed.
    for (const Case& c : {Case{{1, 1024, 188}, 150, 150, 1, 2}, Case{{1, 188, 1024}, 150, 150, 2, 1},
                          Case{{1, 1024, 1024}, 2000, 1024, 1, 2}, Case{{1, 1024, 3}, 3, 3, 1, 2}}) {
        const EncoderFrameView view(array(c.shape), c.validLength, 1024);
        EXPECT_EQ(view.frameCount(), c.frames) << coreml::MLMultiArray::denseStrides(c.shape)[0];
        EXPECT_EQ(view.hiddenAxis(), c.hiddenAxis);
        EXPECT_EQ(view.timeAxis(), c.timeAxis);
        EXPECT_EQ(view.hiddenSize(), 1024);
        EXPECT_EQ(view.baseOffset(), 0);
    }
}

TEST(ParakeetEncoderFrameView, RejectsMalformedOutputsInOrder) {
    struct Case {
        std::shared_ptr<MLMultiArray> output;
        int64_t validLength;
        std::string message;
    };
    // The expected hidden size is 8 throughout. Each array is wrong in one respect, so the message
    // shows which check refused it. A valid length of 0, a negative one and an empty time axis all
    // end in the same error.
    const std::vector<Case> cases{
        {array({1, 8}), 5, "Invalid encoder output shape: [1, 8]"},
        {array({1, 8, 4, 1}), 5, "Invalid encoder output shape: [1, 8, 4, 1]"},
        {array({2, 8, 4}), 5, "Unsupported batch dimension: 2"},
        {array({1, 5, 6}), 5, "Encoder hidden size mismatch: [1, 5, 6], expected 8"},
        {array({1, 8, 4}), 0, "Encoder output has no frames"},
        {array({1, 8, 0}), 5, "Encoder output has no frames"},
        {array({1, 8, 4}), -7, "Encoder output has no frames"},
        {array({1, 8, 4}, MLMultiArrayDataType::float16), 4, "Unsupported encoder output type: float16"},
        {array({1, 8, 4}, MLMultiArrayDataType::int32), 4, "Unsupported encoder output type: int32"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(failureOf([&] { EncoderFrameView(c.output, c.validLength, 8); }), processing(c.message));
}

TEST(ParakeetEncoderFrameView, BothLayoutsAndPaddedStridesReadTheSameFrames) {
    // Seven frames of width six: T ≠ H, so the shape alone tells the layouts apart.
    const auto frames = testsupport::framesOf({{-1, 2}, {7, 3, 0.5f}, {9, 1, 0.25f, 4}, {-1, 1}}, 6);
    for (EncoderLayout layout : {EncoderLayout::hiddenMajor, EncoderLayout::timeMajor}) {
        for (int64_t padding : {0, 3}) {
            // The valid length of 100 is more than the array holds, so the count of 7 has to come
            // from the shape.
            const EncoderFrameView view(testsupport::encoderOutput(frames, 6, layout, padding), 100, 6);
            ASSERT_EQ(view.frameCount(), 7);
            for (int64_t f = 0; f < view.frameCount(); ++f) {
                for (int64_t destinationStride : {1, 16}) {
                    // Filled with -1 so that stray writes show. With a stride of 16 the six values
                    // belong at 0, 16, up to 80, and index 1 lies in the first gap.
                    std::vector<float> destination(static_cast<size_t>(6 * destinationStride), -1.0f);
                    view.copyFrame(f, destination.data(), destinationStride);
                    for (size_t k = 0; k < 6; ++k)
                        ASSERT_EQ(destination[k * static_cast<size_t>(destinationStride)], frames[size_t(f)][k])
                            << "layout " << int(layout) << " padding " << padding << " frame " << f;
                    if (destinationStride > 1) {
                        EXPECT_EQ(destination[1], -1.0f) << "gaps stay untouched";
                    }
                }
            }
        }
    }
}

TEST(ParakeetEncoderFrameView, FrameCopiesCheckIndexAndStrides) {
    // The array holds 200 frames but only 150 are declared valid, so frame 150 exists in storage
    // and must still be refused.
    auto output = testsupport::encoderOutput(testsupport::framesOf({{3, 200}}, 4), 4);
    const EncoderFrameView view(output, 150, 4);
    std::vector<float> destination(64);
    view.copyFrame(149, destination.data(), 1);
    EXPECT_EQ(destination[1], 51) << "frame 149 of a 200-frame run has 51 frames left";
    EXPECT_EQ(failureOf([&] { view.copyFrame(150, destination.data(), 1); }),
              processing("Encoder frame index out of range: 150"));
    EXPECT_EQ(failureOf([&] { view.copyFrame(-1, destination.data(), 1); }),
              processing("Encoder frame index out of range: -1"));
    // 2^31 is the first value that a signed 32-bit integer cannot hold. The call has to throw
    // before it writes, since the destination has only 64 floats.
    EXPECT_EQ(failureOf([&] { view.copyFrame(0, destination.data(), int64_t{1} << 31); }),
              processing("Destination stride exceeds supported range"));

    // With a hidden stride of 0 all four values of a frame share one element. The view itself can
    // be built; the stride is refused when a frame is copied.
    const EncoderFrameView broadcast(strided({1, 4, 3}, {12, 0, 1}), 3, 4);
    EXPECT_EQ(failureOf([&] { broadcast.copyFrame(0, destination.data(), 1); }),
              processing("Invalid hidden stride: 0"));
}

TEST(ParakeetEncoderFrameView, EveryReadStaysInsideTheStorage) {
    const std::vector<int64_t> strides{24, 1, 4};  // [1, H=4, T=6]
    // The furthest read is the last value of the last frame: 5 * 4 + 3 * 1 = 23. A storage of 24
    // elements just holds it, and one of 23 does not.
    EXPECT_NO_THROW(EncoderFrameView::checkFrameReads(strides, 2, 1, 6, 4, 24));
    EXPECT_EQ(failureOf([&] { EncoderFrameView::checkFrameReads(strides, 2, 1, 6, 4, 23); }),
              processing("Unsupported encoder output strides: [24, 1, 4]"));
    // Stepping backwards, frame 5 would start at 5 * -4 = -20, before the storage begins.
    const std::vector<int64_t> backwards{24, 1, -4};
    EXPECT_EQ(failureOf([&] { EncoderFrameView::checkFrameReads(backwards, 2, 1, 6, 4, 24); }),
              processing("Unsupported encoder output strides: [24, 1, -4]"));
    // Five times this stride does not fit in 64 bits, so the check must refuse it without relying
    // on a wrapped product.
    const std::vector<int64_t> huge{1, 1, std::numeric_limits<int64_t>::max()};
    EXPECT_EQ(failureOf([&] { EncoderFrameView::checkFrameReads(huge, 2, 1, 6, 4, 24); }),
              processing("Unsupported encoder output strides: [1, 1, 9223372036854775807]"));
}

TEST(ParakeetDecoderProjection, BothLayoutsGiveTheSameDecoderStep) {
    // The same 640 values in both axis orders, first dense and then with gaps: hidden strides of 3
    // and 2 leave unused floats between neighbours.
    std::vector<std::shared_ptr<MLMultiArray>> projections{array({1, 1, 640}), array({1, 640, 1}),
                                                           strided({1, 640, 1}, {2000, 3, 1}),
                                                           strided({1, 1, 640}, {1280, 640, 2})};
    for (auto& projection : projections)
        for (int64_t i = 0; i < 640; ++i) projection->setValue(i, 0.5 * double(i) - 7);
    for (auto& projection : projections) {
        auto destination = ANEMemoryUtils::createAlignedArray({1, 640, 1}, MLMultiArrayDataType::float32, true);
        auto result = TdtModelInference::normalizeDecoderProjection(*projection, destination);
        // Compares pointers: a destination that is passed in must be filled and returned, not
        // replaced by a new array.
        EXPECT_EQ(result, destination);
        ASSERT_EQ(destination->strides()[1], 16) << "the aligned step has a padded hidden stride";
        for (int64_t i = 0; i < 640; ++i) ASSERT_EQ(destination->valueAt(i), 0.5 * double(i) - 7);
    }
    // Without a destination the call makes its own array, in the same {1, 640, 1} shape.
    auto made = TdtModelInference::normalizeDecoderProjection(*projections[0]);
    EXPECT_EQ(made->shape(), (std::vector<int64_t>{1, 640, 1}));
    EXPECT_EQ(made->valueAt(int64_t{639}), 0.5 * 639 - 7);
}

TEST(ParakeetDecoderProjection, RejectsMalformedProjectionsAndDestinations) {
    struct Case {
        std::shared_ptr<MLMultiArray> projection;
        std::shared_ptr<MLMultiArray> destination;
        std::string message;
    };
    const auto good = array({1, 1, 640});
    // Refused before anything is written, so a small buffer can claim strides it does not have.
    static float buffer[16];
    // Well formed in shape and type, so only the hidden stride of 2^31 can be the reason for
    // refusal. The null deleter leaves the buffer with this test, and being static it outlives the
    // array.
    const auto hugeStrides = MLMultiArray::make(buffer, {1, 640, 1}, MLMultiArrayDataType::float32,
                                                {int64_t{1} << 32, int64_t{1} << 31, 1}, nullptr);
    // Cases with a null destination fail on the projection itself; the others pair a good
    // projection with a bad destination. In {1, 640, 640} both axes have the hidden length, so it
    // gets past the size check and is refused for its time axis.
    const std::vector<Case> cases{
        {array({640}), nullptr, "Invalid decoder projection rank: [640]"},
        {array({2, 1, 640}), nullptr, "Unsupported decoder batch dimension: 2"},
        {array({1, 1, 640}, MLMultiArrayDataType::float16), nullptr, "Unsupported decoder projection type: float16"},
        {array({1, 1, 639}), nullptr, "Decoder projection hidden size mismatch: [1, 1, 639]"},
        {array({1, 2, 640}), nullptr, "Decoder projection time axis must be 1: [1, 2, 640]"},
        {array({1, 640, 640}), nullptr, "Decoder projection time axis must be 1: [1, 640, 640]"},
        {good, array({1, 640, 2}), "Prepared decoder step shape mismatch: 1x640x2"},
        {good, array({640}), "Prepared decoder step shape mismatch: 640"},
        {good, array({1, 640, 1}, MLMultiArrayDataType::int32), "Prepared decoder step shape mismatch: 1x640x1"},
        {good, hugeStrides, "Decoder destination stride exceeds supported range"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(failureOf([&] { TdtModelInference::normalizeDecoderProjection(*c.projection, c.destination); }),
                  processing(c.message));
}

// Gives each test its own temporary folder, as GoogleTest builds a new fixture for every test, so
// bundle names need to differ only within one test.
class ParakeetModelCalls : public ::testing::Test {
protected:
    std::shared_ptr<MLModel> load(const std::string& name, const json& description) {
        coreml::testing::writeBundle(folder_ / name, description);
        return MLModel::load(folder_ / name);
    }

    // The arrays that one joint call reads and writes. A test may keep one set over several calls,
    // even after one has thrown, because the steps and outputs are meant to be overwritten.
    struct JointSet {
        std::shared_ptr<MLMultiArray> encoderStep =
            ANEMemoryUtils::createAlignedArray({1, 8, 1}, MLMultiArrayDataType::float32, true);
        std::shared_ptr<MLMultiArray> decoderStep =
            ANEMemoryUtils::createAlignedArray({1, 640, 1}, MLMultiArrayDataType::float32, true);
        // Members are initialised in the order they are declared, so the provider must stay below
        // the two steps it is built from.
        vocalith::ReusableJointInputProvider provider{encoderStep, decoderStep};
        std::shared_ptr<MLMultiArray> tokenId = array({1, 1, 1}, MLMultiArrayDataType::int32);
        std::shared_ptr<MLMultiArray> tokenProb = array({1, 1, 1});
        std::shared_ptr<MLMultiArray> duration = array({1, 1, 1}, MLMultiArrayDataType::int32);
    };

    vocalith::TdtJointDecision joint(TdtModelInference& inference, const MLModel& model, JointSet& set,
                                     const EncoderFrameView& view, int64_t t, bool needsTopK) {
        // The encoder step goes in twice: as a raw pointer with its hidden stride, through which
        // frame `t` is copied, and inside the provider, through which the model reads it. Both
        // must refer to the same array, or the model would see an old frame.
        return inference.runJointPrepared(view, t, model, set.encoderStep->dataAs<float>(),
                                          set.encoderStep->strides()[1], set.provider, set.tokenId, set.tokenProb,
                                          set.duration, needsTopK);
    }

    harness::TempFolder folder_;
};

TEST_F(ParakeetModelCalls, RunDecoderWritesTheNewStateIntoTheSameArrays) {
    auto decoder = load("Decoder.mlmodelc", testsupport::parakeetDecoderBundle(2, kInferenceBlank));
    vocalith::TdtDecoderState state(2);
    state.lastToken = 4;
    state.timeJump = 2;
    // Kept from before the first run, so that the checks below can tell writing into these arrays
    // from swapping in new ones.
    const auto hidden = state.hiddenState;
    const auto cell = state.cellState;
    auto targets = array({1, 1}, MLMultiArrayDataType::int32);
    auto targetLength = array({1}, MLMultiArrayDataType::int32);
    // The length is set here by the caller; the target token is left unset, because `runDecoder`
    // writes it.
    targetLength->setValue(int64_t{0}, 1);
    TdtModelInference inference;
    // The second run gets the same `state` object. It counts to 2 only if the first run's result
    // landed in the arrays that object holds.
    for (int run = 1; run <= 2; ++run) {
        auto [output, newState] = inference.runDecoder(17, state, *decoder, targets, targetLength);
        EXPECT_EQ(targets->valueAt(int64_t{0}), 17);
        EXPECT_EQ(newState.hiddenState, hidden);
        EXPECT_EQ(newState.cellState, cell);
        EXPECT_EQ(hidden->valueAt(int64_t{0}), 17);
        EXPECT_EQ(hidden->valueAt(int64_t{1}), run) << "each run counts on the state itself";
        EXPECT_EQ(cell->valueAt(int64_t{0}), run);
        EXPECT_EQ(output->featureValue("decoder")->multiArrayValue()->valueAt(int64_t{0}), 18);
        // Running the decoder leaves the bookkeeping alone: `lastToken` stays 4 although 17 was
        // fed, so updating it is up to the caller.
        EXPECT_EQ(newState.lastToken, 4);
        EXPECT_EQ(newState.timeJump, 2);
        EXPECT_FALSE(newState.predictorOutput);
    }
}

TEST_F(ParakeetModelCalls, JointStepReadsTheDecisionAndTopKOnlyWhenAsked) {
    // Lists by answered label: 5 has a full pair, 6 has ids without logits, and 7 has two ids for
    // one logit. The blank has no entry and so yields no lists.
    const json topK = {{"5", {{"ids", {5, 6}}, {"logits", {2.0, 1.0}}}},
                       {"6", {{"ids", {6}}}},
                       {"7", {{"ids", {7, 8}}, {"logits", {1.0}}}}};
    auto model = load("Joint.mlmodelc", testsupport::parakeetJointBundle(8, kInferenceBlank, topK));
    // Laid out by frame: 0 and 1 answer 5, 2 is silent, 3 answers 6 and 4 answers 7. That makes
    // five frames, so index 5 is the first out of range.
    const auto frames = testsupport::framesOf({{5, 2, 0.75f}, {-1, 1, 0.5f}, {6, 1}, {7, 1}}, 8);
    const EncoderFrameView view(testsupport::encoderOutput(frames, 8, EncoderLayout::timeMajor, 2), 5, 8);
    JointSet set;
    TdtModelInference inference;

    auto first = joint(inference, *model, set, view, 0, true);
    EXPECT_EQ(first.label, 5);
    EXPECT_EQ(first.probability, 0.75f);
    // At frame 0 the run of 5 has two frames left, and the joint answers that number as its
    // duration bin.
    EXPECT_EQ(first.durationBin, 2);
    EXPECT_EQ(first.topKIds, (std::vector<int>{5, 6}));
    EXPECT_EQ(first.topKLogits, (std::vector<float>{2.0f, 1.0f}));
    // The first field of a frame is its token plus 1, hence 6 for token 5.
    EXPECT_EQ(set.encoderStep->valueAt(int64_t{0}), 6) << "the frame was copied into the step";
    EXPECT_EQ(set.tokenId->valueAt(int64_t{0}), 5) << "the outputs went into the backings";

    // The same frame as above, so the missing lists can only come from not asking for them.
    auto unasked = joint(inference, *model, set, view, 0, false);
    EXPECT_FALSE(unasked.topKIds);
    EXPECT_FALSE(unasked.topKLogits);

    auto blank = joint(inference, *model, set, view, 2, true);
    EXPECT_EQ(blank.label, kInferenceBlank);
    EXPECT_FALSE(blank.topKIds) << "no lists: both absent";

    EXPECT_EQ(failureOf([&] { joint(inference, *model, set, view, 3, true); }),
              processing("Joint decision top-K outputs must be present as a pair (top_k_ids + top_k_logits)"));
    EXPECT_EQ(failureOf([&] { joint(inference, *model, set, view, 4, true); }),
              processing("Joint decision top-K length mismatch: 2 vs 1"));
    EXPECT_EQ(failureOf([&] { joint(inference, *model, set, view, 5, true); }),
              processing("Encoder frame index out of range: 5"));
}

TEST_F(ParakeetModelCalls, TopKListsMustHaveTheirTypes) {
    json description = testsupport::parakeetJointBundle(8, kInferenceBlank, {{"5", {{"ids", {5}}, {"logits", {1.0}}}}});
    // Output 3 is top_k_ids and output 4, changed below, is top_k_logits, as the expected messages
    // show. The positions follow the bundle's output order, so a change there must be carried over
    // here.
    description["functions"][0]["outputs"][3]["dataType"] = "float32";
    auto floatIds = load("FloatIds.mlmodelc", description);
    description = testsupport::parakeetJointBundle(8, kInferenceBlank, {{"5", {{"ids", {5}}, {"logits", {1.0}}}}});
    description["functions"][0]["outputs"][4]["dataType"] = "int32";
    auto intLogits = load("IntLogits.mlmodelc", description);
    const EncoderFrameView view(testsupport::encoderOutput(testsupport::framesOf({{5, 2}}, 8), 8), 2, 8);
    JointSet set;
    TdtModelInference inference;
    // The message gives the type found as its number, not its name: 65568 is the float32 set
    // above, and 131104 in the next check is the int32.
    EXPECT_EQ(failureOf([&] { joint(inference, *floatIds, set, view, 0, true); }),
              processing("Expected Int32 for top_k_ids, got 65568"));
    EXPECT_EQ(failureOf([&] { joint(inference, *intLogits, set, view, 0, true); }),
              processing("Expected Float32 for top_k_logits, got 131104"));
    // The model that was just refused works when the lists are not wanted, so their types are
    // checked only on request.
    EXPECT_EQ(joint(inference, *floatIds, set, view, 0, false).label, 5) << "unasked lists are not read";
}

// A joint that answers only the outputs its parameters list, each filled with one value.
class PartialJoint : public coreml::standin::Executor {
public:
    explicit PartialJoint(json values) : values_(std::move(values)) {}
    std::map<std::string, coreml::MLFeatureValue> run(const coreml::standin::Invocation& invocation) override {
        std::map<std::string, coreml::MLFeatureValue> outputs;
        for (const auto& [name, value] : values_.items()) {
            // Shape and type come from the model description, and the parameters supply only the
            // fill value. `at` throws for a name that the description does not declare.
            const auto& constraint = *invocation.description.outputDescriptionsByName.at(name).multiArrayConstraint;
            auto out = MLMultiArray::make(constraint.shape, constraint.dataType);
            for (int64_t i = 0; i < out->count(); ++i) out->setValue(i, value.get<double>());
            outputs[name] = coreml::MLFeatureValue::featureValueWithMultiArray(out);
        }
        return outputs;
    }

private:
    json values_;
};

TEST_F(ParakeetModelCalls, JointOutputsMustBeThreeScalars) {
    // The kind registered here has to match the one written into each description below, as that
    // string is the only link between a bundle and this executor.
    coreml::standin::registerExecutor("parakeetTestPartialJoint",
                                      [](const json& params, const coreml::MLModelDescription&) {
                                          return std::make_unique<PartialJoint>(params.at("values"));
                                      });
    auto partial = [&](const std::string& name, json values, std::vector<int64_t> tokenShape = {1, 1, 1}) {
        json description = testsupport::parakeetJointBundle(8, kInferenceBlank, json::object(), false);
        // Marked optional so that the description permits an absent output, and noticing the gap
        // is left to the inference code.
        for (auto& output : description["functions"][0]["outputs"]) output["optional"] = true;
        description["functions"][0]["outputs"][0]["shape"] = tokenShape;
        description["functions"][0]["executor"] = {{"kind", "parakeetTestPartialJoint"},
                                                   {"params", {{"values", values}}}};
        return load(name, description);
    };
    const EncoderFrameView view(testsupport::encoderOutput(testsupport::framesOf({{5, 2}}, 8), 8), 2, 8);
    TdtModelInference inference;
    struct Case {
        std::shared_ptr<MLModel> model;
        std::string message;
    };
    // Each model leaves out one of the three outputs, and the message must name that one.
    const std::vector<Case> cases{
        {partial("NoId.mlmodelc", {{"token_prob", 0.5}, {"duration", 1}}), "Joint decision output missing token_id"},
        {partial("NoProb.mlmodelc", {{"token_id", 3}, {"duration", 1}}), "Joint decision output missing token_prob"},
        {partial("NoDuration.mlmodelc", {{"token_id", 3}, {"token_prob", 0.5}}),
         "Joint decision output missing duration"},
    };
    for (const Case& c : cases) {
        JointSet set;
        EXPECT_EQ(failureOf([&] { joint(inference, *c.model, set, view, 0, false); }), processing(c.message));
    }
    auto twoIds = partial("TwoIds.mlmodelc", {{"token_id", 3}, {"token_prob", 0.5}, {"duration", 1}}, {1, 1, 2});
    JointSet set;
    // The backing gets the same two-element shape as the model's output, so the two agree with
    // each other and the complaint is about there being two ids.
    set.tokenId = array({1, 1, 2}, MLMultiArrayDataType::int32);
    EXPECT_EQ(failureOf([&] { joint(inference, *twoIds, set, view, 0, false); }),
              processing("Joint decision returned unexpected tensor shapes"));
}

TEST_F(ParakeetModelCalls, AFailedPredictionIsThePlatformsError) {
    json description = testsupport::parakeetDecoderBundle(1, kInferenceBlank);
    description["failures"] = {{"prediction", 1}};
    auto decoder = load("Failing.mlmodelc", description);
    vocalith::TdtDecoderState state(1);
    TdtModelInference inference;
    // The error is caught as the platform's own type: `runDecoder` must let it through and not
    // turn it into an ASRError.
    auto error = testsupport::caught<coreml::MLModelError>([&] {
        inference.runDecoder(1, state, *decoder, array({1, 1}, MLMultiArrayDataType::int32),
                             array({1}, MLMultiArrayDataType::int32));
    });
    // A fatal check, because the next line dereferences `error`.
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), coreml::MLModelError::Kind::generic);
}

}  // namespace
