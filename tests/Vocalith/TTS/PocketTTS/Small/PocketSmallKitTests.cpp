// The small-pack stand-in kit answers what the engine's tests predict: tags where prefill put them,
// the end of speech after a known number of steps, and counters in every frame's last samples.
#include "platform/coreml/MLFeatureProvider.hpp"
#include "platform/coreml/MLModel.hpp"
#include "platform/coreml/MLModelError.hpp"
#include "tests/support/Caught.hpp"
#include "tests/support/pocket/SmallPackWriter.hpp"
#include "tests/support/standin/PocketSmallKit.hpp"
#include "tools/harness/TempFolder.hpp"

#include <cmath>
#include <gtest/gtest.h>
#include <map>
#include <string>

namespace {

using coreml::MLFeatureValue;
using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;
using programkit::pocket::SmallPackOptions;

// One bundle can hold several functions: "prefill" and "generate_decode" both come from
// pocket_state.mlmodelc. Passing nullopt loads a bundle without naming a function, as is done for
// the Mimi decoder.
std::shared_ptr<coreml::MLModel> smallKitModel(const std::filesystem::path& pack, const std::string& bundle,
                                               std::optional<std::string> function,
                                               coreml::MLComputeUnits units = coreml::MLComputeUnits::all) {
    coreml::MLModelConfiguration configuration;
    configuration.computeUnits = units;
    configuration.functionName = std::move(function);
    return coreml::MLModel::load(pack / bundle, configuration);
}

// The values fill the array from its start, so a test need give just the leading ones. There must
// be no more of them than the shape holds, as the copy doesn't check.
MLFeatureValue smallKitArray(std::vector<std::int64_t> shape, std::vector<float> values = {}) {
    auto array = MLMultiArray::make(std::move(shape), MLMultiArrayDataType::float32);
    std::copy(values.begin(), values.end(), array->dataAs<float>());
    return MLFeatureValue::featureValueWithMultiArray(array);
}

// The name must be one of the model's outputs; the looked-up value is used without a check.
float smallKitOut(const coreml::MLFeatureProvider& out, const std::string& name, std::int64_t index) {
    const auto value = out.featureValue(name);
    return static_cast<float>(value->multiArrayValue()->valueAt(index));
}

TEST(PocketSmallKitTests, PrefillTagsSlotsAndStepsCountThem) {
    harness::TempFolder folder;
    const SmallPackOptions options{.frameSize = 16};
    testsupport::pocket::writeSmallPack(folder.path(), options);
    const auto prefill = smallKitModel(folder.path(), "pocket_state.mlmodelc", "prefill");
    const auto decode = smallKitModel(folder.path(), "pocket_state.mlmodelc", "generate_decode");
    // One state serves both functions: prefill writes its tags into it and the decode steps below
    // then find them there.
    auto state = decode->makeState();
    // Two text rows at slot 3 (tag 1.0 in column 0).
    std::vector<float> rows(16 * 8, 0.0f);
    // Each row is 8 wide, so these are column 0 of rows 0 and 1. With valid_len 2 and position 3
    // they go to slots 3 and 4, and the new position is 3 + 2 = 5.
    rows[0] = 1.0f;
    rows[8] = 1.0f;
    const auto out =
        prefill->prediction(coreml::MLDictionaryFeatureProvider({{"conditioning", smallKitArray({1, 16, 8}, rows)},
                                                                 {"valid_len", smallKitArray({1}, {2})},
                                                                 {"position", smallKitArray({1}, {3})}}),
                            *state);
    EXPECT_EQ(smallKitOut(*out, "new_position", 0), 5.0f);
    // A slot takes 8 values, so slot × 8 is its column 0. The tag 1.0 shows up there as 2.0, and
    // slot 5, just past the two rows, is still 0.
    state->withMultiArray("v_cache1", [](MLMultiArray& cache) {
        EXPECT_EQ(cache.valueAt(3 * 8), 2.0);  // layer 1 adds 1
        EXPECT_EQ(cache.valueAt(4 * 8), 2.0);
        EXPECT_EQ(cache.valueAt(5 * 8), 0.0);
    });
    // Nothing tagged but the two text slots: steps at positions p have p − 2 own steps.
    for (const auto& [position, eos] : std::vector<std::pair<float, float>>{{7, -10}, {8, 10}}) {
        const auto step = decode->prediction(
            coreml::MLDictionaryFeatureProvider({{"sequence", smallKitArray({1, 1, 4}, {1, 2, 3, 4})},
                                                 {"latent_init", smallKitArray({1, 4}, {0.5f, 0, 0, 0})},
                                                 {"position", smallKitArray({1}, {position})},
                                                 {"phase", smallKitArray({1, 12}, {0, 0, 1})},
                                                 {"conv0_prev", smallKitArray({1, 512, 6}, {7})},
                                                 {"res0_prev", smallKitArray({1, 8, 2}, {9})}}),
            *state);
        EXPECT_EQ(smallKitOut(*step, "is_eos", 0), eos);
        // The final latent is sequence plus latent_init: 1 + 0.5 at index 0 and 4 + 0 at index 3.
        EXPECT_EQ(smallKitOut(*step, "latent_final", 0), 1.5f);
        EXPECT_EQ(smallKitOut(*step, "latent_final", 3), 4.0f);
        // The carried convolution inputs come back with 1 added, here 7 + 1, so a caller that
        // fails to pass them on can be noticed.
        EXPECT_EQ(smallKitOut(*step, "conv0_prev_out", 0), 8.0f);
        EXPECT_EQ(smallKitOut(*step, "res0_prev_out", 1), 1.0f);
        EXPECT_EQ(smallKitOut(*step, "audio", 0), 0.5f);
        // The counters fill the end of the frame, so their indices depend on its size: with 16
        // samples the position is at 16 − 5 = 11.
        EXPECT_EQ(smallKitOut(*step, "audio", 11), position);
        EXPECT_EQ(smallKitOut(*step, "audio", 12), 2.0f);                   // phase
        EXPECT_EQ(smallKitOut(*step, "audio", 13), 7.0f);                   // first convolution
        EXPECT_EQ(smallKitOut(*step, "audio", 14), position == 7 ? 0 : 1);  // Mimi counter
        // 4 + 8 = 12 after both steps, so this sum doesn't grow as steps are taken.
        EXPECT_EQ(smallKitOut(*step, "audio", 15), 2.0f * (1 + 1) + 2.0f * (2 + 2));
    }
}

TEST(PocketSmallKitTests, MimiDecoderRunsOnlyOnTheCpuAndRepeatsTheStep) {
    harness::TempFolder folder;
    // With 8 samples per frame the counters move to the front: the phase is at 8 − 4 = 4, where
    // the 16-sample frame above has it at 12.
    testsupport::pocket::writeSmallPack(folder.path(), {.frameSize = 8});
    const std::map<std::string, MLFeatureValue> inputs{{"latent", smallKitArray({1, 4})},
                                                       {"phase", smallKitArray({1, 12}, {1})},
                                                       {"conv0_prev", smallKitArray({1, 512, 6}, {4})},
                                                       {"res0_prev", smallKitArray({1, 8, 2}, {6})}};
    // Loading with the default compute units succeeds; the refusal comes when a prediction is
    // asked for.
    const auto anywhere = smallKitModel(folder.path(), "mimi_decoder.mlmodelc", std::nullopt);
    const auto refused = testsupport::caught<coreml::MLModelError>(
        [&] { anywhere->prediction(coreml::MLDictionaryFeatureProvider(inputs)); });
    ASSERT_TRUE(refused);
    // The message is checked as well, so that an MLModelError for another reason, such as a bad
    // input, doesn't pass for the refusal.
    EXPECT_NE(std::string(refused->what()).find("runs on the CPU only"), std::string::npos);
    const auto cpu =
        smallKitModel(folder.path(), "mimi_decoder.mlmodelc", std::nullopt, coreml::MLComputeUnits::cpuOnly);
    const auto out = cpu->prediction(coreml::MLDictionaryFeatureProvider(inputs));
    // The phase input has its 1 at index 0, and that index is what the sample reports; in the test
    // above the 1 at index 2 gave 2.0.
    EXPECT_EQ(smallKitOut(*out, "audio", 4), 0.0f);  // phase 0
    EXPECT_EQ(smallKitOut(*out, "audio", 5), 4.0f);  // first convolution
    EXPECT_EQ(smallKitOut(*out, "audio", 6), 6.0f);  // last convolution: the Mimi counter
    // The input 6 comes back as 7, the same step of 1 as in the combined decode function.
    EXPECT_EQ(smallKitOut(*out, "res0_prev_out", 0), 7.0f);
}

TEST(PocketSmallKitTests, PrefillRefusesPaddingAndOverflowAndAnswersHostilePositions) {
    harness::TempFolder folder;
    // The pack is written so that prefill reports NaN as its new position, which lets a caller's
    // handling of such an answer be tried.
    testsupport::pocket::writeSmallPack(folder.path(), {.prefillParams = {{"newPosition", "nan"}}});
    const auto prefill = smallKitModel(folder.path(), "pocket_state.mlmodelc", "prefill");
    auto state = prefill->makeState();
    // Runs prefill with column 0 of the row numbered nonzero set to 1; a negative number leaves
    // all rows at zero.
    const auto run = [&](float validLen, float position, std::int64_t nonzero) {
        std::vector<float> rows(16 * 8, 0.0f);
        if (nonzero >= 0) rows[nonzero * 8] = 1.0f;
        return prefill->prediction(
            coreml::MLDictionaryFeatureProvider({{"conditioning", smallKitArray({1, 16, 8}, rows)},
                                                 {"valid_len", smallKitArray({1}, {validLen})},
                                                 {"position", smallKitArray({1}, {position})}}),
            *state);
    };
    // Row 1 lies inside valid_len 2, so the call is accepted and the NaN comes through.
    EXPECT_TRUE(std::isnan(smallKitOut(*run(2, 0, 1), "new_position", 0)));
    // Row 2 is the first padding row after the two valid ones, and a value there is refused.
    EXPECT_TRUE(testsupport::caught<coreml::MLModelError>([&] { run(2, 0, 2); }));
    // Two rows from position 63 would need slots 63 and 64, which is too far. The rows are all
    // zero here, so padding can't be the cause.
    EXPECT_TRUE(testsupport::caught<coreml::MLModelError>([&] { run(2, 63, -1); }));
}

}  // namespace
