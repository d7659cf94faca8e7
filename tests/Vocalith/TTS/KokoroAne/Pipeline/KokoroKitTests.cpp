/*
 * Checks the test kit's own duration stage, so that tests built on the kit can rely on its
 * numbers. kokoroKitDurations writes the stage bundles of a script, loads the one model and feeds
 * it directly, without the rest of the chain. The tests then compare the durations and the "t_en"
 * array with values worked out by hand from the ids, the script's table and the speed.
 */
#include "Vocalith/TTS/KokoroAne/Pipeline/KokoroAneArrays.hpp"
#include "platform/coreml/MLModel.hpp"
#include "platform/coreml/MLModelError.hpp"
#include "tests/support/kokoro/KokoroKit.hpp"
#include "tools/harness/TempFolder.hpp"

#include <gtest/gtest.h>

namespace vocalith {
namespace {

using coreml::MLFeatureValue;

// Runs the kit's duration stage alone over ids, a mask and a speed; "duration" and "t_en" back.
std::pair<std::vector<float>, std::shared_ptr<coreml::MLMultiArray>> kokoroKitDurations(
    const testsupport::KokoroKitScript& script, const std::vector<std::int32_t>& ids,
    const std::vector<std::int32_t>& mask, float speed) {
    const harness::TempFolder folder;
    testsupport::writeKokoroStageBundles(folder.path(), script);
    const auto model = coreml::MLModel::load(folder / "KokoroPostAlbert.mlmodelc");
    const auto tokens = static_cast<std::int64_t>(ids.size());
    std::vector<float> bert;
    // Two channels for each token, the id first and then 0, to match the shape {1, tokens, 2}
    // given below.
    for (const std::int32_t id : ids) bert.insert(bert.end(), {static_cast<float>(id), 0.0f});
    const std::vector<float> style(128);
    const coreml::MLDictionaryFeatureProvider inputs({
        {"bert_dur", MLFeatureValue::featureValueWithMultiArray(KokoroAneArrays::float16Array({1, tokens, 2}, bert))},
        {"input_ids", MLFeatureValue::featureValueWithMultiArray(KokoroAneArrays::int32Array({1, tokens}, ids))},
        {"attention_mask", MLFeatureValue::featureValueWithMultiArray(KokoroAneArrays::int32Array({1, tokens}, mask))},
        {"style_s", MLFeatureValue::featureValueWithMultiArray(KokoroAneArrays::float16Array({1, 128}, style))},
        {"speed", MLFeatureValue::featureValueWithMultiArray(KokoroAneArrays::float16Array({1}, std::span(&speed, 1)))},
    });
    const auto out = model->prediction(inputs);
    return {KokoroAneArrays::readFloats(*out->featureValue("duration")->multiArrayValue()),
            out->featureValue("t_en")->multiArrayValue()};
}

// An id in the table takes its frames from there, any other gets 1 + id mod 3, and the result is
// divided by the speed without rounding. At speed 2, id 5 gives 4 / 2 = 2, id 7 gives (1 + 1) / 2
// = 1 and id 0 gives 0.5.
TEST(KokoroKitTests, DurationStageFollowsItsTableAndSpeed) {
    testsupport::KokoroKitScript script;
    script.durationTable = {{5, 4.0}};
    const auto [durations, tEn] = kokoroKitDurations(script, {0, 5, 7, 0}, {1, 1, 1, 1}, 2.0f);
    EXPECT_EQ(durations, (std::vector<float>{0.5f, 2.0f, 1.0f, 0.5f}));
    EXPECT_EQ(tEn->shape(), (std::vector<std::int64_t>{1, 8, 4}));
    EXPECT_EQ(KokoroAneArrays::readFloats(*tEn)[2], 7.0f);
    // The mask falls to 0 and rises again, which the stage refuses.
    EXPECT_THROW(kokoroKitDurations({}, {0, 5, 0}, {1, 0, 1}, 1.0f), coreml::MLModelError);
}

TEST(KokoroKitTests, PaddedOutputsHaveGapsBetweenRows) {
    testsupport::KokoroKitScript script;
    script.paddedStrides = true;
    const auto [durations, tEn] = kokoroKitDurations(script, {0, 5, 7, 0}, {1, 1, 1, 1}, 1.0f);
    EXPECT_FALSE(KokoroAneArrays::isContiguous(*tEn));
    // readFloats must skip the gaps: in logical order index 9 is row 2, token 1 (2 * 4 + 1), whose
    // id is 5. A plain walk through the memory would land elsewhere.
    EXPECT_EQ(KokoroAneArrays::readFloats(*tEn)[9], 5.0f);
    EXPECT_EQ(durations, (std::vector<float>{1.0f, 3.0f, 2.0f, 1.0f}));
}

}  // namespace
}  // namespace vocalith
