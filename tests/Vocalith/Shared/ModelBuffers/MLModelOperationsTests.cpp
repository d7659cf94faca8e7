/*
 * Runs vocalith::compatPrediction against a small constant model that is written to a temporary
 * folder and loaded from there. One helper describes the model, with an optional failing
 * prediction, and the other supplies its input. The first test checks the returned values and that
 * a caller's output backing is the very array handed back. The second compares an error that comes
 * through compatPrediction with the one the model throws when called directly.
 */
#include "Vocalith/Shared/ModelBuffers/MLModelOperations.hpp"
#include "platform/coreml/MLModelError.hpp"
#include "tests/support/Caught.hpp"
#include "tests/support/standin/WriteBundle.hpp"
#include "tools/harness/TempFolder.hpp"

#include <gtest/gtest.h>

namespace {

using coreml::MLModel;
using coreml::MLModelError;
using nlohmann::json;

json constantModel(int failingPrediction) {
    json description = {{"functions",
                         {{{"name", "main"},
                           {"inputs", {{{"name", "x"}, {"dataType", "float32"}, {"shape", {2}}}}},
                           {"outputs", {{{"name", "y"}, {"dataType", "float32"}, {"shape", {3}}}}},
                           {"executor", {{"kind", "constant"}, {"params", {{"values", {{"y", 2.5}}}}}}}}}}};
    // With 2, the first prediction on a loaded model succeeds and the second fails; 0 leaves the
    // entry out.
    if (failingPrediction > 0) description["failures"] = {{"prediction", failingPrediction}};
    return description;
}

coreml::MLDictionaryFeatureProvider input() {
    return coreml::MLDictionaryFeatureProvider(
        {{"x", coreml::MLFeatureValue::featureValueWithMultiArray(
                   coreml::MLMultiArray::make({2}, coreml::MLMultiArrayDataType::float32))}});
}

TEST(CompatPrediction, ReturnsTheModelsOutputsIntoTheBackings) {
    harness::TempFolder folder;
    coreml::testing::writeBundle(folder / "M.mlmodelc", constantModel(0));
    auto model = MLModel::load(folder / "M.mlmodelc");

    auto plain = vocalith::compatPrediction(*model, input(), {});
    ASSERT_TRUE(plain);
    const auto y = plain->featureValue("y")->multiArrayValue();
    // An ASSERT, because the next check reads index 2.
    ASSERT_EQ(y->count(), 3);
    EXPECT_EQ(y->valueAt(2), 2.5);

    coreml::MLPredictionOptions options;
    options.outputBackings["y"] = coreml::MLMultiArray::make({3}, coreml::MLMultiArrayDataType::float32);
    auto backed = vocalith::compatPrediction(*model, input(), options);
    // Compares the pointers, so an equal copy of the array would not pass.
    EXPECT_EQ(backed->featureValue("y")->multiArrayValue(), options.outputBackings["y"]);
    EXPECT_EQ(options.outputBackings["y"]->valueAt(0), 2.5);
}

TEST(CompatPrediction, AFailedPredictionComesOutUnchanged) {
    harness::TempFolder folder;
    coreml::testing::writeBundle(folder / "M.mlmodelc", constantModel(2));
    auto throughCompat = MLModel::load(folder / "M.mlmodelc");
    // Each loaded instance counts its own predictions, so the two calls below do not use up each
    // other's first one.
    auto direct = MLModel::load(folder / "M.mlmodelc");

    // Both first calls must succeed: nothing catches an exception here, and the failure is due on
    // the second.
    vocalith::compatPrediction(*throughCompat, input(), {});
    direct->prediction(input(), {});
    auto viaCompat =
        testsupport::caught<MLModelError>([&] { vocalith::compatPrediction(*throughCompat, input(), {}); });
    auto viaModel = testsupport::caught<MLModelError>([&] { direct->prediction(input(), {}); });
    ASSERT_TRUE(viaCompat);
    ASSERT_TRUE(viaModel);
    EXPECT_EQ(viaCompat->kind(), viaModel->kind());
    EXPECT_STREQ(viaCompat->what(), viaModel->what());
    EXPECT_NE(std::string(viaCompat->what()).find("Prediction 2"), std::string::npos) << viaCompat->what();
}

}  // namespace
