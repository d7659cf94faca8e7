/*
 * Runs the Parakeet decoder and joint bundles that testsupport describes in JSON, through the same
 * MLModel load and prediction calls as any model. The decoder turns the fed token into token + 1
 * in the first element of its projection, and the joint compares that number with the token + 1
 * held in an encoder frame to choose between a token and the blank. The tests pin both halves of
 * this encoding, the run counts kept in the decoder's state, and the refusal of malformed
 * descriptions at load.
 */
#include "platform/coreml/MLModel.hpp"
#include "platform/coreml/MLModelError.hpp"
#include "tests/support/Caught.hpp"
#include "tests/support/ParakeetStandIns.hpp"
#include "tests/support/standin/WriteBundle.hpp"
#include "tools/harness/TempFolder.hpp"

#include <gtest/gtest.h>

namespace {

using coreml::MLDictionaryFeatureProvider;
using coreml::MLFeatureValue;
using coreml::MLModel;
using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;
using nlohmann::json;

constexpr int kBlank = 100;

MLFeatureValue kitArrayValue(std::shared_ptr<MLMultiArray> array) {
    return MLFeatureValue::featureValueWithMultiArray(std::move(array));
}

// Values fill the array in linear order, and elements beyond them stay zero as make left them.
// More values than elements would make setValue throw.
std::shared_ptr<MLMultiArray> filled(std::vector<int64_t> shape, MLMultiArrayDataType type,
                                     std::vector<double> values) {
    auto array = MLMultiArray::make(std::move(shape), type);
    for (size_t i = 0; i < values.size(); ++i) array->setValue(static_cast<int64_t>(i), values[i]);
    return array;
}

class ParakeetKit : public ::testing::Test {
protected:
    // Loading a name again writes to the same path, as the decoder cases do with their two names.
    std::shared_ptr<MLModel> load(const std::string& name, const json& description) {
        coreml::testing::writeBundle(folder_ / name, description);
        return MLModel::load(folder_ / name);
    }

    harness::TempFolder folder_;
};

TEST_F(ParakeetKit, DecoderProjectsTheFedTokenAndCountsRunsOnTheState) {
    struct Case {
        bool hiddenMajor;
        int token;
        double projected;
    };
    // Token 0 must project 1, so that it stays distinct from the blank, which projects 0. Both
    // layouts of the projection are covered.
    for (const Case& c : {Case{false, 7, 8}, Case{true, 7, 8}, Case{false, kBlank, 0}, Case{true, 0, 1}}) {
        auto decoder = load(c.hiddenMajor ? "DecoderH.mlmodelc" : "DecoderT.mlmodelc",
                            testsupport::parakeetDecoderBundle(2, kBlank, c.hiddenMajor));
        auto hidden = MLMultiArray::make({2, 1, 640}, MLMultiArrayDataType::float32);
        auto cell = MLMultiArray::make({2, 1, 640}, MLMultiArrayDataType::float32);
        hidden->setValue(int64_t{1}, 3);
        // Element 700 is unit 60 of the second layer, far from the elements the decoder changes.
        hidden->setValue(int64_t{700}, 0.25);
        cell->setValue(int64_t{0}, 3);
        MLDictionaryFeatureProvider input(
            {{"targets", kitArrayValue(filled({1, 1}, MLMultiArrayDataType::int32, {double(c.token)}))},
             {"target_length", kitArrayValue(filled({1}, MLMultiArrayDataType::int32, {1}))},
             {"h_in", kitArrayValue(hidden)},
             {"c_in", kitArrayValue(cell)}});
        coreml::MLPredictionOptions options;
        // The state outputs are backed by the very arrays fed as inputs, so the prediction updates
        // the state in place. The checks below therefore read hidden and cell directly.
        options.outputBackings = {{"h_out", hidden}, {"c_out", cell}};
        auto output = decoder->prediction(input, options);
        const auto projection = output->featureValue("decoder")->multiArrayValue();
        EXPECT_EQ(projection->shape(),
                  (c.hiddenMajor ? std::vector<int64_t>{1, 640, 1} : std::vector<int64_t>{1, 1, 640}));
        EXPECT_EQ(projection->valueAt(int64_t{0}), c.projected) << c.token;
        EXPECT_EQ(projection->valueAt(int64_t{1}), 0);
        // Compares the shared pointers, not the contents: the output must be the backing array
        // itself and no copy.
        EXPECT_EQ(output->featureValue("h_out")->multiArrayValue(), hidden);
        EXPECT_EQ(hidden->valueAt(int64_t{0}), c.token);
        // The counts in hidden[1] and cell[0] both go from 3 to 4, for the blank as well as for a
        // token.
        EXPECT_EQ(hidden->valueAt(int64_t{1}), 4);
        EXPECT_EQ(hidden->valueAt(int64_t{700}), 0.25) << "the rest of the state passes through";
        EXPECT_EQ(cell->valueAt(int64_t{0}), 4);
    }
}

TEST_F(ParakeetKit, JointAnswersFromTheFrameAndTheFedToken) {
    // Keyed by token id. Token 9 has no logits, so its answer must lack that output.
    const json topK = {{"5", {{"ids", {5, 6}}, {"logits", {2.0, 1.0}}}}, {"9", {{"ids", {9}}}}};
    auto joint = load("Joint.mlmodelc", testsupport::parakeetJointBundle(8, kBlank, topK));
    struct Case {
        const char* name;
        std::vector<double> frame;  // token + 1, run left, run start, confidence, second + 1
        double fedPlusOne;          // decoder_step[0]
        int label;
        int duration;
        // Empty when the joint must leave the output out altogether, as it does for the blank.
        std::optional<std::vector<double>> ids;
        std::optional<std::vector<double>> logits;
    };
    // A frame of {6, 2, 0} means token 5 with 2 frames left, not at its start. Fed 6, the joint
    // has already given that token and answers blank; at a run start it gives it again. With a
    // second token in the frame, the first comes with duration 0 to stay on the frame, and feeding
    // it brings the second. A run of 7 comes back as 4, while -1 comes back unchanged.
    const std::vector<Case> cases{
        {"silence is the blank with its run", {0, 3, 1, 0.5}, 0, kBlank, 3, {}, {}},
        {"a token at its run start", {6, 2, 1, 0.75}, 6, 5, 2, std::vector<double>{5, 6}, std::vector<double>{2, 1}},
        {"a token unlike the fed one", {6, 7, 0, 0.75}, 0, 5, 4, std::vector<double>{5, 6}, std::vector<double>{2, 1}},
        {"the fed token inside its run", {6, 2, 0, 0.75}, 6, kBlank, 2, {}, {}},
        {"first of two tokens", {6, 1, 1, 0.5, 10}, 0, 5, 0, std::vector<double>{5, 6}, std::vector<double>{2, 1}},
        {"second of two once the first is fed", {6, 1, 1, 0.5, 10}, 6, 9, 1, std::vector<double>{9}, {}},
        {"blank once both are fed", {6, 1, 1, 0.5, 10}, 10, kBlank, 1, {}, {}},
        {"a negative run gives a negative class",
         {6, -1, 1, 0.5},
         0,
         5,
         -1,
         std::vector<double>{5, 6},
         std::vector<double>{2, 1}},
    };
    for (const Case& c : cases) {
        // Frames with four values leave the fifth element zero, which means no second token.
        auto frame = filled({1, 8, 1}, MLMultiArrayDataType::float32, c.frame);
        auto step = filled({1, 640, 1}, MLMultiArrayDataType::float32, {c.fedPlusOne});
        auto output = joint->prediction(MLDictionaryFeatureProvider(
            {{"encoder_step", kitArrayValue(frame)}, {"decoder_step", kitArrayValue(step)}}));
        EXPECT_EQ(output->featureValue("token_id")->multiArrayValue()->valueAt(int64_t{0}), c.label) << c.name;
        EXPECT_EQ(output->featureValue("duration")->multiArrayValue()->valueAt(int64_t{0}), c.duration) << c.name;
        EXPECT_FLOAT_EQ(output->featureValue("token_prob")->multiArrayValue()->valueAt(int64_t{0}), c.frame[3])
            << c.name;
        // Returns nullopt for an absent output, so that it does not compare equal to one that is
        // present but empty.
        auto list = [&](const char* name) -> std::optional<std::vector<double>> {
            auto value = output->featureValue(name);
            if (!value) return std::nullopt;
            std::vector<double> values;
            for (int64_t i = 0; i < value->multiArrayValue()->count(); ++i)
                values.push_back(value->multiArrayValue()->valueAt(i));
            return values;
        };
        EXPECT_EQ(list("top_k_ids"), c.ids) << c.name;
        EXPECT_EQ(list("top_k_logits"), c.logits) << c.name;
    }
}

TEST_F(ParakeetKit, MalformedParametersFailTheLoad) {
    // The two middle cases are malformed as built. The first and the last start out well formed
    // and are damaged below.
    const std::vector<std::pair<const char*, json>> cases{
        {"blank id not an integer", testsupport::parakeetJointBundle(8, 0, json::object())},
        {"top-K key not a token", testsupport::parakeetJointBundle(8, 1, {{"x", {{"ids", {1}}}}})},
        {"top-K ids not integers", testsupport::parakeetJointBundle(8, 1, {{"3", {{"ids", {1.5}}}}})},
        {"decoder without its state input", testsupport::parakeetDecoderBundle(1, 1)},
    };
    // Copies, since the cases are const. The indices 0 and 3 used next are positions in that list,
    // so reordering the cases means changing them too.
    std::vector<json> descriptions;
    for (auto [name, description] : cases) descriptions.push_back(description);
    descriptions[0]["functions"][0]["executor"]["params"]["blankId"] = "one";
    // Removes the fourth input by position, so this relies on the order in which the decoder
    // bundle lists its inputs.
    descriptions[3]["functions"][0]["inputs"].erase(3);
    for (size_t i = 0; i < cases.size(); ++i) {
        coreml::testing::writeBundle(folder_ / ("Bad" + std::to_string(i) + ".mlmodelc"), descriptions[i]);
        // Only the load runs inside the lambda: an error while writing the bundle must not pass
        // for a refusal.
        auto error = testsupport::caught<coreml::MLModelError>(
            [&] { MLModel::load(folder_ / ("Bad" + std::to_string(i) + ".mlmodelc")); });
        EXPECT_TRUE(error) << cases[i].first;
    }
}

}  // namespace
