#include "platform/coreml/MLModel.hpp"
#include "tests/support/G2PStandIns.hpp"
#include "tests/support/standin/WriteBundle.hpp"
#include "tools/harness/TempFolder.hpp"

#include <functional>
#include <gtest/gtest.h>

namespace {

using coreml::MLDictionaryFeatureProvider;
using coreml::MLFeatureValue;
using coreml::MLModel;
using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;
using nlohmann::json;

// Must differ from the right answers of both tests, which are 20 to 22 and 100 to 101, or an error
// row would pass for a correct one.
constexpr int64_t kG2PKitError = 99;

// Fills by flat index, so values are in row-major order and must not outnumber the elements of
// shape.
std::shared_ptr<MLMultiArray> g2pKitArray(std::vector<int64_t> shape, MLMultiArrayDataType type,
                                          const std::vector<double>& values) {
    auto array = MLMultiArray::make(std::move(shape), type);
    for (size_t i = 0; i < values.size(); ++i) array->setValue(static_cast<int64_t>(i), values[i]);
    return array;
}

// One batch row: three ids give the shape [1, 3]. The multilingual test sends its attention masks
// through here too, as int32.
std::shared_ptr<MLMultiArray> g2pKitIds(const std::vector<double>& ids) {
    return g2pKitArray({1, static_cast<int64_t>(ids.size())}, MLMultiArrayDataType::int32, ids);
}

// The arg-max of each row of "logits".
std::vector<int64_t> g2pKitAnswers(const coreml::MLFeatureProvider& output) {
    const MLMultiArray& logits = *output.featureValue("logits")->multiArrayValue();
    std::vector<int64_t> answers;
    // Logits are [1, rows, vocabulary]. The flat index row * width + v leaves the batch dimension
    // out, which holds only for a batch of one.
    const int64_t width = logits.shape()[2];
    for (int64_t row = 0; row < logits.shape()[1]; ++row) {
        // The strict comparison keeps the first of equal values, so a row of all zeros answers 0.
        // The hole in the encoder's mask relies on that.
        int64_t best = 0;
        for (int64_t v = 1; v < width; ++v)
            if (logits.valueAt(row * width + v) > logits.valueAt(row * width + best)) best = v;
        answers.push_back(best);
    }
    return answers;
}

// The accepted inputs for a three-token prefix. The mask is a 3 by 3 matrix in row-major order:
// row 0 sees column 0 alone, row 1 sees columns 0 and 1, row 2 sees all three.
struct G2PKitInputs {
    std::vector<double> decoderIds{1, 20, 21};
    std::vector<double> positions{2, 3, 4};
    std::vector<double> mask{0, -10000, -10000, 0, 0, -10000, 0, 0, 0};
};

struct G2PKitCase {
    const char* name;
    // Edits a fresh set of accepted inputs in place; the first case leaves them as they are.
    std::function<void(G2PKitInputs&)> change;
    std::vector<int64_t> answers;
};

class G2PKitTest : public ::testing::Test {
protected:
    std::shared_ptr<MLModel> load(const std::string& name, const json& description) {
        coreml::testing::writeBundle(folder_ / name, description);
        return MLModel::load(folder_ / name);
    }
    harness::TempFolder folder_{"g2p-kit"};
};

TEST_F(G2PKitTest, TheEnglishDecoderAnswersTheErrorIdForInputsNotAsTheModelExpects) {
    testsupport::G2PDecoderScript script;
    script.error = kG2PKitError;
    // Pairs of source id and answer: the encoder ids 10, 11, 12 should come back as 20, 21, 22.
    // The decoder ids 1, 20, 21 are the start id and the first two answers, one step behind the
    // answers expected.
    script.table = {{10, 20}, {11, 21}, {12, 22}};
    const auto encoder = load("E.mlmodelc", testsupport::g2pEncoderBundle());
    const auto decoder = load("D.mlmodelc", testsupport::g2pDecoderBundle(script));
    // The cases change decoder inputs only, so one encoder run serves them all.
    const auto states = encoder->prediction(MLDictionaryFeatureProvider(
        {{"input_ids", MLFeatureValue::featureValueWithMultiArray(g2pKitIds({1, 10, 11, 12, 2}))}}));
    const std::vector<G2PKitCase> cases{
        {"as expected", [](G2PKitInputs&) {}, {20, 21, 22}},
        {"positions from 1",
         [](G2PKitInputs& in) {
             in.positions = {1, 2, 3};
         },
         {20, 21, kG2PKitError}},
        {"positions from 0",
         [](G2PKitInputs& in) {
             in.positions = {0, 1, 2};
         },
         {20, 21, kG2PKitError}},
        {"minus infinity above the diagonal",
         [](G2PKitInputs& in) {
             // Zeros stay, so the pattern is unchanged and only the blocking value differs from
             // -10000.
             for (double& m : in.mask)
                 if (m != 0) m = -1.0 / 0.0;
         },
         {20, 21, kG2PKitError}},
        {"the mask transposed",
         [](G2PKitInputs& in) { in.mask = {0, 0, 0, -10000, 0, 0, -10000, -10000, 0}; },
         {20, 21, kG2PKitError}},
        {"no mask", [](G2PKitInputs& in) { in.mask.assign(9, 0.0); }, {20, 21, kG2PKitError}},
        {"no bos first", [](G2PKitInputs& in) { in.decoderIds[0] = 0; }, {20, 21, kG2PKitError}},
        {"a prefix the decoder did not answer",
         [](G2PKitInputs& in) { in.decoderIds[2] = 22; },
         {20, 21, kG2PKitError}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Made anew for each case, so changes do not add up.
        G2PKitInputs in;
        c.change(in);
        const auto output = decoder->prediction(MLDictionaryFeatureProvider(
            {{"decoder_input_ids", MLFeatureValue::featureValueWithMultiArray(g2pKitIds(in.decoderIds))},
             {"encoder_hidden_states", *states->featureValue("encoder_hidden_states")},
             {"position_ids", MLFeatureValue::featureValueWithMultiArray(g2pKitIds(in.positions))},
             {"causal_mask", MLFeatureValue::featureValueWithMultiArray(
                                 g2pKitArray({1, 3, 3}, MLMultiArrayDataType::float32, in.mask))}}));
        EXPECT_EQ(g2pKitAnswers(*output), c.answers);
    }
}

TEST_F(G2PKitTest, TheMultilingualDecoderChecksTheAttentionMasks) {
    testsupport::G2PDecoderScript script;
    script.error = kG2PKitError;
    // Ids here are bytes plus 3, at most 258, and 'b' + 3 = 101 has to be a column of the logits.
    script.vocabulary = 320;
    const auto encoder = load("E.mlmodelc", testsupport::multilingualG2PEncoderBundle());
    const auto decoder = load("D.mlmodelc", testsupport::multilingualG2PDecoderBundle(script));
    std::vector<double> ids;
    // Without the cast, a char that is signed could give a negative id for bytes above 127.
    for (const char c : std::string("<fra>: ab")) ids.push_back(static_cast<unsigned char>(c) + 3);
    const std::vector<double> ones(ids.size(), 1.0);
    struct MaskCase {
        const char* name;
        std::vector<double> encoderMask;
        std::vector<double> decoderMask;
        std::vector<double> decoderIds;
        std::vector<int64_t> answers;
    };
    std::vector<double> holed = ones;
    // Index 3 is the 'a' inside "<fra>", so the hole lies in the middle of the mask and not at its
    // end.
    holed[3] = 0;
    const int64_t a = 'a' + 3, b = 'b' + 3;
    const std::vector<MaskCase> cases{
        {"as expected", ones, ones, {0, double(a)}, {a, b}},
        // The encoder then hands on no ids at all: the first row answers nothing (all 0).
        {"a hole in the encoder's mask", holed, ones, {0, double(a)}, {0, kG2PKitError}},
        {"a hole in the decoder's mask", ones, holed, {0, double(a)}, {a, kG2PKitError}},
        {"a short decoder mask", ones, std::vector<double>(ids.size() - 1, 1.0), {0, double(a)}, {a, kG2PKitError}},
        {"no 0 first", ones, ones, {1, double(a)}, {a, kG2PKitError}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Run again for each case, because the encoder's own mask is one of the things that vary.
        const auto states = encoder->prediction(MLDictionaryFeatureProvider(
            {{"input_ids", MLFeatureValue::featureValueWithMultiArray(g2pKitIds(ids))},
             {"attention_mask", MLFeatureValue::featureValueWithMultiArray(g2pKitIds(c.encoderMask))}}));
        // This encoder names its output last_hidden_state, while the decoder takes it as
        // encoder_hidden_states.
        const auto output = decoder->prediction(MLDictionaryFeatureProvider(
            {{"decoder_input_ids", MLFeatureValue::featureValueWithMultiArray(g2pKitIds(c.decoderIds))},
             {"encoder_hidden_states", *states->featureValue("last_hidden_state")},
             {"encoder_attention_mask", MLFeatureValue::featureValueWithMultiArray(g2pKitIds(c.decoderMask))}}));
        EXPECT_EQ(g2pKitAnswers(*output), c.answers);
    }
}

}  // namespace
