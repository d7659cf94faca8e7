/*
 * Pins the names that ModelNames builds for the model files of several speech model families. A
 * variant, precision or key goes in, and the tests compare the resulting name, path or set of
 * required files with literals, with the matching constants, or with each other. Sets are compared
 * without regard to order, and some are checked by size alone. The cases are independent except
 * for the LuxTts override, which reads an environment variable of the process that its test sets
 * or unsets first.
 */
#include "Vocalith/ModelNames.hpp"

#include <climits>
#include <cstdlib>
#include <gtest/gtest.h>

namespace vocalith {
namespace {

namespace MN = ModelNames;
using Names = std::set<std::string>;
using SortVariant = MN::Sortformer::Variant;
using MN::Sortformer::ModelPrecision;

// The newer encoder takes the place of the plain one instead of joining it, hence the checks for
// absence: a set with both would require a file that this precision does not use.
TEST(ModelNamesTables, ParakeetV3EncoderFollowsThePrecision) {
    const Names v2 = MN::ASR::requiredModelsV3(ParakeetEncoderPrecision::int8V2);
    EXPECT_TRUE(v2.contains("Encoder_v2.mlmodelc"));
    EXPECT_TRUE(v2.contains("JointDecisionv3.mlmodelc"));
    EXPECT_FALSE(v2.contains("Encoder.mlmodelc"));
    EXPECT_FALSE(v2.contains("JointDecision.mlmodelc"));
    EXPECT_EQ(MN::ASR::vocabulary(Repo::parakeetJa), "parakeet_vocab.json");
}

// The constants and the function spell the same file in two places, so a change to one must be
// made to the other. The key becomes part of a file name, and one that contains a path, such as
// "../x", throws instead of yielding a name.
TEST(ModelNamesTables, UnifiedStreamingEncodersAgreeWithTheConstants) {
    EXPECT_EQ(MN::ParakeetUnified::streamingEncoderFile(UnifiedEncoderPrecision::int8, "70_13_13"),
              MN::ParakeetUnified::streamingEncoderInt8File);
    EXPECT_EQ(MN::ParakeetUnified::streamingEncoderFile(UnifiedEncoderPrecision::fp16, "70_13_13"),
              MN::ParakeetUnified::streamingEncoderFp16File);
    EXPECT_EQ(MN::ParakeetUnified::offlineEncoderFile(UnifiedEncoderPrecision::fp16),
              "parakeet_unified_encoder.mlmodelc");
    EXPECT_THROW(MN::ParakeetUnified::streamingEncoderFile(UnifiedEncoderPrecision::int8, "../x"), ModelNamesError);
}

TEST(ModelNamesTables, LocalVqeKeysSelectOneModel) {
    // The two variants and two chunk sizes give four rows, and each is followed from the enum pair
    // to its key and from the key to a set with exactly one file.
    const std::vector<std::tuple<LocalVqeVariant, LocalVqeChunk, std::string, std::string>> rows{
        {LocalVqeVariant::v13, LocalVqeChunk::realtime16ms, "v1.3-16ms", "localvqe-v1.3-4.8M-16ms.mlmodelc"},
        {LocalVqeVariant::v13, LocalVqeChunk::batch256ms, "v1.3-256ms", "localvqe-v1.3-4.8M-256ms.mlmodelc"},
        {LocalVqeVariant::v12, LocalVqeChunk::realtime16ms, "v1.2-16ms", "localvqe-v1.2-1.3M-16ms.mlmodelc"},
        {LocalVqeVariant::v12, LocalVqeChunk::batch256ms, "v1.2-256ms", "localvqe-v1.2-1.3M-256ms.mlmodelc"},
    };
    Names all;
    for (const auto& [variant, chunk, key, file] : rows) {
        EXPECT_EQ(MN::LocalVQE::variantKey(variant, chunk), key);
        EXPECT_EQ(MN::LocalVQE::modelFile(variant, chunk), file);
        EXPECT_EQ(MN::LocalVQE::requiredModels(key), Names{file});
        all.insert(file);
    }
    EXPECT_EQ(MN::LocalVQE::allModels(), all);
    EXPECT_EQ(MN::LocalVQE::requiredModels(std::nullopt), all);
    // Keys are case-sensitive. A capital V makes this one unknown, and an unknown key selects the
    // full set, just as no key does, and raises no error.
    EXPECT_EQ(MN::LocalVQE::requiredModels("V1.3-16ms"), all);
}

// The two model formats have separate sets and folders: compiled models go under "coreml/" and
// bundles under "coreai/", each with its own extension. The key "recognition" narrows the second
// set to the files of the language model.
TEST(ModelNamesTables, LfmAudioSets) {
    EXPECT_EQ(MN::LFM3Audio::requiredModels().size(), 12u);
    EXPECT_EQ(MN::LFM3Audio::coreAIRequiredModels().size(), 6u);
    EXPECT_EQ(MN::LFM3Audio::compiledModelFile("X"), "coreml/X.mlmodelc");
    EXPECT_EQ(MN::LFM3Audio::coreAIBundleFile("X"), "coreai/X.aimodel");
    EXPECT_EQ(MN::LFM3Audio::coreAIRequiredModels("recognition"),
              MN::LFM3Audio::coreAIBundleFiles(MN::LFM3Audio::coreAILanguageModel));
    EXPECT_EQ(MN::LFM3Audio::requiredModels(std::nullopt), MN::LFM3Audio::requiredModels());
}

TEST(SortformerNames, VariantsAndBundles) {
    // The order matters: the rows are matched by index with allCases, so a variant added or moved
    // in the enum must be added or moved here too.
    const std::vector<std::pair<SortVariant, std::string>> names{
        {SortVariant::fastV2, "Sortformer_v2"},
        {SortVariant::fastV2_1, "Sortformer_v2.1"},
        {SortVariant::balancedV2, "SortformerNvidiaLow_v2"},
        {SortVariant::balancedV2_1, "SortformerNvidiaLow_v2.1"},
        {SortVariant::highContextV2, "SortformerNvidiaHigh_v2"},
        {SortVariant::highContextV2_1, "SortformerNvidiaHigh_v2.1"},
        {SortVariant::efficientV2_1, "SortformerEfficient_v2.1"},
    };
    const auto variants = allCases<SortVariant>();
    // Fatal on purpose, because the loop indexes both lists and would run past the end of the
    // shorter one.
    ASSERT_EQ(variants.size(), names.size());
    for (std::size_t i = 0; i < names.size(); ++i) {
        EXPECT_EQ(variants[i], names[i].first);
        EXPECT_EQ(MN::Sortformer::name(variants[i]), names[i].second);
        EXPECT_EQ(MN::Sortformer::fileName(variants[i]), "v3/fp16/" + names[i].second + ".mlmodelc");
    }
    // Precision changes the folder and leaves the bundle name alone. Without the argument, as in
    // the loop above, the folder is "fp16".
    EXPECT_EQ(MN::Sortformer::fileName(SortVariant::highContextV2, ModelPrecision::palettized),
              "v3/palettized/SortformerNvidiaHigh_v2.mlmodelc");
    // The default bundle is a constant of its own, and this ties it to the name built from the
    // default variant, so that one cannot change without the other.
    EXPECT_EQ(MN::Sortformer::bundle(MN::Sortformer::defaultVariant), MN::Sortformer::defaultBundle);
    EXPECT_EQ(MN::Sortformer::offlineBundle(ModelPrecision::palettized),
              "v3/palettized/SortformerOffline_v2.1.mlmodelc");
    EXPECT_EQ(fromRawValue<ModelPrecision>("palettized"), ModelPrecision::palettized);
    // "int8" is a precision for other families in this header but not for this one, so the lookup
    // returns no value.
    EXPECT_EQ(fromRawValue<ModelPrecision>("int8"), std::nullopt);
}

TEST(LseendNames, VariantsStepsAndBundles) {
    using MN::LSEEND::StepSize;
    using MN::LSEEND::Variant;
    // The raw value of a step counts units of 100 ms: 1 is 100 ms and 5 is 500 ms. The values just
    // outside the range, 0 and 6, give no step.
    EXPECT_EQ(fromRawValue<StepSize>(0), std::nullopt);
    EXPECT_EQ(fromRawValue<StepSize>(6), std::nullopt);
    EXPECT_EQ(fromRawValue<StepSize>(1), StepSize::step100ms);
    EXPECT_EQ(fromRawValue<StepSize>(5), StepSize::step500ms);
    EXPECT_EQ(MN::LSEEND::name(Variant::dihard3, StepSize::step100ms), "ls_eend_dih3_100ms");
    // The step appears twice in the path, as the folder and as the suffix of the name, and both
    // must agree.
    EXPECT_EQ(MN::LSEEND::fileName(Variant::callhome, StepSize::step300ms), "300ms/ls_eend_ch_300ms.mlmodelc");
    EXPECT_EQ(MN::LSEEND::defaultBundle(), std::vector<std::string>{"100ms/ls_eend_dih3_100ms.mlmodelc"});
    // Both arrays run parallel to allCases. The size check below is fatal, since a fifth variant
    // would read past their ends.
    const Repo repos[] = {Repo::lseendAmi, Repo::lseendCallHome, Repo::lseendDihard2, Repo::lseendDihard3};
    const char* names[] = {"ls_eend_ami", "ls_eend_ch", "ls_eend_dih2", "ls_eend_dih3"};
    const auto variants = allCases<Variant>();
    ASSERT_EQ(variants.size(), 4u);
    for (std::size_t i = 0; i < variants.size(); ++i) {
        EXPECT_EQ(MN::LSEEND::repo(variants[i]), repos[i]);
        // Without a step the name is the bare stem; with one, as in the check above, "_100ms" is
        // added.
        EXPECT_EQ(MN::LSEEND::name(variants[i]), names[i]);
        EXPECT_EQ(MN::LSEEND::description(variants[i]), names[i]);
    }
    // Four variants times five steps make 20 bundles.
    EXPECT_EQ(MN::LSEEND::requiredModels().size(), 20u);
    EXPECT_TRUE(MN::LSEEND::requiredModels().contains("500ms/ls_eend_ami_500ms.mlmodelc"));
}

// Each parameter pairs the raw value of the variable with the override expected from it. A null
// pointer stands for an unset variable, which is not the same input as an empty string.
class LuxTtsVariantOverride : public ::testing::TestWithParam<std::pair<const char*, std::optional<std::string>>> {};

// The variable is set or unset before anything is read, so the value left by the previous case has
// no effect. A result remembered from an earlier call would fail here, since the cases run in one
// process with differing values.
TEST_P(LuxTtsVariantOverride, ReadsTheEnvironmentAtEveryCall) {
    const auto& [value, expected] = GetParam();
    if (value) {
        // The last argument makes setenv replace an existing value; with 0 the value from the case
        // before would remain.
        setenv("VOCALITH_LUXTTS_VARIANT", value, 1);
    } else {
        unsetenv("VOCALITH_LUXTTS_VARIANT");
    }
    EXPECT_EQ(MN::LuxTts::variantOverride(), expected);
    EXPECT_EQ(MN::LuxTts::defaultVariant(), expected.value_or("gpu"));
    const std::string chosen = expected.value_or("gpu");
    EXPECT_TRUE(MN::LuxTts::requiredFiles(std::nullopt).contains(chosen + "/FmDecoder.mlmodelc"));
    // A given variant wins over the environment.
    EXPECT_TRUE(MN::LuxTts::requiredFiles("ane").contains("ane/TextEncoder.mlmodelc"));
    EXPECT_TRUE(MN::LuxTts::requiredFiles("gpu").contains("gpu/TextEncoder.mlmodelc"));
}

// Outer whitespace is dropped and case ignored, so " ANE\n" becomes "ane". Inner spaces stay,
// which makes "an e" as unknown as "cpu"; both give no override, and the default "gpu" applies.
// The pair type is written out because Values cannot deduce it from bare braces.
INSTANTIATE_TEST_SUITE_P(Values, LuxTtsVariantOverride,
                         ::testing::Values(std::pair<const char*, std::optional<std::string>>{" ANE\n", "ane"},
                                           std::pair<const char*, std::optional<std::string>>{"\tGpu \r\n", "gpu"},
                                           std::pair<const char*, std::optional<std::string>>{"ane", "ane"},
                                           std::pair<const char*, std::optional<std::string>>{"cpu", std::nullopt},
                                           std::pair<const char*, std::optional<std::string>>{"an e", std::nullopt},
                                           std::pair<const char*, std::optional<std::string>>{"", std::nullopt},
                                           std::pair<const char*, std::optional<std::string>>{nullptr, std::nullopt}));

// The variant is used as the folder, so text with a path separator throws before it can lead to
// another place.
TEST(ModelNamesTables, LuxTtsFilesNameTheVariantFolder) {
    EXPECT_EQ(MN::LuxTts::textEncoderFile("ane"), "ane/TextEncoder.mlmodelc");
    EXPECT_EQ(MN::LuxTts::fmDecoderFile("gpu"), "gpu/FmDecoder.mlmodelc");
    EXPECT_THROW(MN::LuxTts::textEncoderFile("../ane"), ModelNamesError);
    EXPECT_THROW(MN::LuxTts::fmDecoderFile("a/b"), ModelNamesError);
}

// The name grows from the base by length and then precision: 256 and "fp16" give "_L256_fp16", and
// either part may be absent. With neither, the file lies at the top level; with at least one, it
// moves into the variants folder.
TEST(ModelNamesTables, SupertonicEstimators) {
    EXPECT_EQ(MN::Supertonic3::vectorEstimatorFile(), "VectorEstimator_v2.mlmodelc");
    EXPECT_EQ(MN::Supertonic3::vectorEstimatorName(std::nullopt, 256), "VectorEstimator_v2_L256");
    EXPECT_EQ(MN::Supertonic3::vectorEstimatorFile("fp16", 256),
              "VectorEstimatorVariants/VectorEstimator_v2_L256_fp16.mlmodelc");
    EXPECT_EQ(MN::Supertonic3::vectorEstimatorFile("int8", std::nullopt),
              "VectorEstimatorVariants/VectorEstimator_v2_int8.mlmodelc");
    EXPECT_EQ(MN::Supertonic3::vectorEstimatorFile(std::nullopt, 128),
              "VectorEstimatorVariants/VectorEstimator_v2_L128.mlmodelc");
    const Names ane = MN::Supertonic3::requiredFiles("ane-fp16");
    EXPECT_EQ(ane.size(), 8u);
    // The chosen estimator replaces the default one, so that a download does not fetch both.
    EXPECT_FALSE(ane.contains("VectorEstimator_v2.mlmodelc"));
    EXPECT_EQ(MN::Supertonic3::requiredFiles(std::nullopt), MN::Supertonic3::requiredFiles());
    EXPECT_THROW(MN::Supertonic3::vectorEstimatorFile("a/b", 128), ModelNamesError);
}

TEST(ModelNamesTables, SynthesisSelections) {
    // A size that matches no bucket gives an empty set and no exception, so a caller has to check
    // for it.
    EXPECT_TRUE(MN::StyleTTS2::bucketModels(100).empty());
    EXPECT_EQ(MN::StyleTTS2::allModels().size(), 14u);
    for (auto precision : {PocketTtsPrecision::fp16, PocketTtsPrecision::int8}) {
        // Both of these placements need the same files whichever precision is given. The
        // parentheses are required: the preprocessor does not treat braces as grouping and would
        // split the macro's arguments at the commas.
        EXPECT_EQ(MN::PocketTTS::requiredModels(precision, PocketTtsModelPlacement::aneState),
                  (Names{"pocket_state.mlmodelc", "mimi_decoder.mlmodelc", "constants_bin"}));
        EXPECT_EQ(MN::PocketTTS::requiredModels(precision, PocketTtsModelPlacement::ane),
                  (Names{"cond_prefill_ane.mlmodelc", "flowlm_step_ane.mlmodelc", "flow_decoder_fused.mlmodelc",
                         "mimi_decoder.mlmodelc", "constants_bin"}));
    }
    // Under the default placement the precision does count: int8 requires the v2 step model, while
    // the call without a precision names the plain one.
    EXPECT_TRUE(MN::PocketTTS::requiredModels(PocketTtsPrecision::int8).contains("flowlm_stepv2.mlmodelc"));
    EXPECT_EQ(MN::PocketTTS::flowlmStepFile(), "flowlm_step.mlmodelc");
    EXPECT_EQ(MN::Verdane::synthesizerFile(896), "synthesizer_f896.mlmodelc");
    EXPECT_EQ(MN::Verdane::requiredModels().size(), 9u);
    // Passing the standard capacity must select the same files as leaving the argument out.
    EXPECT_EQ(MN::ChatterboxNano::requiredModels(ChatterboxNanoOutputCapacity::standard),
              MN::ChatterboxNano::requiredModels());
    EXPECT_EQ(MN::KokoroAne::requiredCoreMLModels().size(), 7u);
}

}  // namespace
}  // namespace vocalith
