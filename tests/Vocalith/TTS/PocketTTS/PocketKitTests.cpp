// The Pocket stand-in kit refuses what a careless host would send, so the engine's tests can lean on it.
#include "platform/coreml/MLModelError.hpp"
#include "tests/Vocalith/TTS/PocketTTS/PocketKitModels.hpp"
#include "tests/support/Caught.hpp"

#include <cmath>
#include <gtest/gtest.h>
#include <map>
#include <string>

namespace {

using coreml::MLFeatureValue;
using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;
using pockettest::KitModel;
using pockettest::KitOptions;

// Only element 0 is set. The cases below count on the other elements being zero: "fits" passes
// only if each row past its two valid ones is.
std::shared_ptr<MLMultiArray> kitArray(std::vector<std::int64_t> shape, float first = 0.0f) {
    auto array = MLMultiArray::make(std::move(shape), MLMultiArrayDataType::float32);
    // A shape with a zero dimension has no element to write.
    if (array->count() > 0) array->dataAs<float>()[0] = first;
    return array;
}

std::string kitRefusal(const coreml::MLModel& model, std::map<std::string, MLFeatureValue> inputs) {
    const auto error = testsupport::caught<coreml::MLModelError>(
        [&] { model.prediction(coreml::MLDictionaryFeatureProvider(std::move(inputs))); });
    return error ? error->what() : "<none>";
}

TEST(PocketKitTests, ConditionerRefusals) {
    harness::TempFolder folder;
    const auto model = pockettest::loadKitModel(folder, KitModel::condPrefill, {.layers = 1});
    struct Row {
        const char* name;
        float validLen;
        float position;
        std::int64_t nonzeroRow;  // a row with a value, or −1
        std::string refusal;      // part of the message, or "" to pass
    };
    // The cache holds 512 rows, so 2 rows at position 510 just fit (510 + 2 = 512) and 3 do not
    // (513). With "valid_len" 2 the valid rows are 0 and 1: a value in row 1 passes, one in row 2
    // is the first in the padding. A NaN position is reported as -1.
    const std::vector<Row> rows{
        {"fits", 2, 510, 1, ""},
        {"past the cache", 3, 510, -1, "cannot take 3 rows at position 510"},
        {"padding", 2, 0, 2, "a padding row past \"valid_len\" is not zero"},
        {"no rows", 0, 0, -1, "\"valid_len\" 0 outside 1 ... 256"},
        {"too many rows", 257, 0, -1, "\"valid_len\" 257 outside 1 ... 256"},
        {"NaN position", 1, NAN, -1, "cannot take 1 rows at position -1"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto conditioning = kitArray({1, 256, 1024});
        // Column 3 of the chosen row: for row 2 that is element 2 * 1024 + 3 = 2051.
        if (row.nonzeroRow >= 0) conditioning->dataAs<float>()[row.nonzeroRow * 1024 + 3] = 1.0f;
        const auto text = kitRefusal(
            *model, {{"conditioning", MLFeatureValue::featureValueWithMultiArray(conditioning)},
                     {"valid_len", MLFeatureValue::featureValueWithMultiArray(kitArray({1}, row.validLen))},
                     {"cache0", MLFeatureValue::featureValueWithMultiArray(kitArray({2, 1, 512, 16, 64}))},
                     {"position0", MLFeatureValue::featureValueWithMultiArray(kitArray({1}, row.position))}});
        // The empty refusal needs its own branch, since finding "" succeeds in any text and would
        // let an unexpected refusal pass.
        if (row.refusal.empty()) {
            EXPECT_EQ(text, "<none>");
        } else {
            EXPECT_NE(text.find(row.refusal), std::string::npos) << text;
        }
    }
}

TEST(PocketKitTests, SplitStepModelsStartFromALatentWithoutBos) {
    harness::TempFolder folder;
    const auto model = pockettest::loadKitModel(folder, KitModel::flowLMStep, {.layers = 1, .split = true});
    // The split model takes keys and values as two arrays, where the joint one takes a single
    // cache with a leading axis of 2. The position stays 0, so just the latent and the presence of
    // "bos_emb" vary.
    const auto inputs = [](float first, bool bos) {
        std::map<std::string, MLFeatureValue> in{
            {"sequence", MLFeatureValue::featureValueWithMultiArray(kitArray({1, 1, 32}, first))},
            {"k_cache0", MLFeatureValue::featureValueWithMultiArray(kitArray({1, 512, 16, 64}))},
            {"v_cache0", MLFeatureValue::featureValueWithMultiArray(kitArray({1, 512, 16, 64}))},
            {"position0", MLFeatureValue::featureValueWithMultiArray(kitArray({1}))}};
        if (bos) in["bos_emb"] = MLFeatureValue::featureValueWithMultiArray(kitArray({32}));
        return in;
    };
    EXPECT_EQ(kitRefusal(*model, inputs(0.5f, false)), "<none>");
    // A split step declares no start embedding: one fed anyway never reaches it.
    EXPECT_FALSE(model->modelDescription().inputDescriptionsByName.contains("bos_emb"));
    EXPECT_EQ(kitRefusal(*model, inputs(0.5f, true)), "<none>");
    // One NaN, in the latent's first element, is enough for the refusal.
    EXPECT_NE(kitRefusal(*model, inputs(NAN, false)).find("starts from a latent, not NaN"), std::string::npos);
}

}  // namespace
