/*
 * Holds the facts tied to each ASR model version to written-out tables: repository, folder,
 * decoder shape, file names, platform support, encoder compute units and the version guessed from
 * a path. Each test walks its rows, calls the lookup functions and compares with the literals in
 * the row, under a trace that names the row that failed. Adding or changing a version therefore
 * means editing the rows here too. The platform test alone changes process-wide state, and its
 * fixture puts that state back.
 */
#include "Vocalith/ASR/Parakeet/SlidingWindow/TDT/AsrModels.hpp"
#include "Vocalith/Shared/MLModelConfigurationUtils.hpp"
#include "tests/support/Caught.hpp"

#include <gtest/gtest.h>

namespace {

using namespace vocalith;
using coreml::MLComputeUnits;
using testsupport::caught;
using V = AsrModelVersion;
using P = ParakeetEncoderPrecision;

TEST(AsrModelVersion, ConstantsTable) {
    struct Case {
        V version;
        Repo repo;
        const char* folder;
        // The blank ID sits right after the last token, so it equals the vocabulary size: 1024
        // means tokens 0 to 1023.
        int blank;
        int layers;
        int hidden;
        // True for exactly the rows whose blank is 8192; the Japanese version has the same layers
        // and hidden size but stays outside the family.
        bool v3Family;
        // Set for one row, which also has a single decoder layer and a hidden size of 512. Its
        // encoder is not a separate bundle, as the required sets in the next test show.
        bool fused;
    };
    const std::vector<Case> cases = {
        {V::v2, Repo::parakeetV2, "parakeet-tdt-0.6b-v2", 1024, 2, 1024, false, false},
        {V::v3, Repo::parakeetV3, "parakeet-tdt-0.6b-v3", 8192, 2, 1024, true, false},
        {V::redux, Repo::parakeetRedux, "parakeet-redux", 8192, 2, 1024, true, false},
        {V::ultra, Repo::parakeetUltra, "parakeet-ultra", 8192, 2, 1024, true, false},
        {V::plimet2, Repo::plimet2, "plimet-2", 8192, 2, 1024, true, false},
        {V::plimet25, Repo::plimet25, "plimet-2.5", 8192, 2, 1024, true, false},
        {V::vorn3, Repo::vorn3, "vorn-3.0", 8192, 2, 1024, true, false},
        {V::vorn3Clean, Repo::vorn3Clean, "vorn-3.0-clean", 8192, 2, 1024, true, false},
        {V::tdtCtc110m, Repo::parakeetTdtCtc110m, "parakeet-tdt-ctc-110m", 1024, 1, 512, false, true},
        {V::tdtJa, Repo::parakeetJa, "parakeet-ja", 3072, 2, 1024, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(caseName(c.version));
        EXPECT_EQ(repo(c.version), c.repo);
        EXPECT_EQ(folderName(repo(c.version)), c.folder);
        EXPECT_EQ(blankId(c.version), c.blank);
        EXPECT_EQ(decoderLayers(c.version), c.layers);
        EXPECT_EQ(encoderHiddenSize(c.version), c.hidden);
        EXPECT_EQ(isV3Family(c.version), c.v3Family);
        EXPECT_EQ(hasFusedEncoder(c.version), c.fused);
        // Ties the cache folder to the repository's folder name, so a download and a later load by
        // default path meet in the same place.
        EXPECT_EQ(AsrModels::defaultCacheDirectory(c.version),
                  MLModelConfigurationUtils::defaultModelsDirectory() / c.folder);
    }
}

// Precision changes the encoder file only in the v3 rows. The v2, plimet25 and tdtJa rows ask for
// int4 and still get the plain encoder and no variant.
TEST(AsrModelVersion, FileNamesVariantsAndRequiredSets) {
    struct Case {
        V version;
        P precision;
        AsrModelFileNames names;
        // Not the same as the file suffix: v3 at int8 has the variant "int8" although its encoder
        // file is plain Encoder.mlmodelc.
        std::optional<std::string> variant;
        // Model bundles only. The vocabulary file is never in this set, so a presence check has to
        // look for it separately.
        std::set<std::string> required;
    };
    // Needed by every version, yet not part of AsrModelFileNames, so the rows add it to the
    // required set by hand.
    const std::string pre = "Preprocessor.mlmodelc";
    const std::vector<Case> cases = {
        {V::v2,
         P::int4,
         {"Encoder.mlmodelc", "Decoder.mlmodelc", "JointDecision.mlmodelc", "parakeet_vocab.json"},
         std::nullopt,
         {pre, "Encoder.mlmodelc", "Decoder.mlmodelc", "JointDecision.mlmodelc"}},
        {V::v3,
         P::int8,
         {"Encoder.mlmodelc", "Decoder.mlmodelc", "JointDecisionv3.mlmodelc", "parakeet_vocab.json"},
         "int8",
         {pre, "Encoder.mlmodelc", "Decoder.mlmodelc", "JointDecisionv3.mlmodelc"}},
        {V::v3,
         P::int8V2,
         {"Encoder_v2.mlmodelc", "Decoder.mlmodelc", "JointDecisionv3.mlmodelc", "parakeet_vocab.json"},
         "int8-v2",
         {pre, "Encoder_v2.mlmodelc", "Decoder.mlmodelc", "JointDecisionv3.mlmodelc"}},
        {V::v3,
         P::int4,
         {"EncoderInt4.mlmodelc", "Decoder.mlmodelc", "JointDecisionv3.mlmodelc", "parakeet_vocab.json"},
         "int4",
         {pre, "EncoderInt4.mlmodelc", "Decoder.mlmodelc", "JointDecisionv3.mlmodelc"}},
        {V::plimet25,
         P::int4,
         {"Encoder.mlmodelc", "Decoder.mlmodelc", "JointDecisionv3.mlmodelc", "parakeet_vocab.json"},
         std::nullopt,
         {pre, "Encoder.mlmodelc", "Decoder.mlmodelc", "JointDecisionv3.mlmodelc"}},
        {V::tdtCtc110m,
         P::int8,
         {"Encoder.mlmodelc", "Decoder.mlmodelc", "JointDecision.mlmodelc", "parakeet_vocab.json"},
         std::nullopt,
         {pre, "Decoder.mlmodelc", "JointDecision.mlmodelc"}},
        {V::tdtJa,
         P::int4,
         {"Encoder.mlmodelc", "Decoderv2.mlmodelc", "Jointerv2.mlmodelc", "vocab.json"},
         std::nullopt,
         {pre, "Encoder.mlmodelc", "Decoderv2.mlmodelc", "Jointerv2.mlmodelc"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(caseName(c.version));
        const auto names = fileNames(c.version, c.precision);
        EXPECT_EQ(names.encoder, c.names.encoder);
        EXPECT_EQ(names.decoder, c.names.decoder);
        EXPECT_EQ(names.joint, c.names.joint);
        EXPECT_EQ(names.vocabulary, c.names.vocabulary);
        EXPECT_EQ(variantName(c.version, c.precision), c.variant);
        // For tdtCtc110m the names still include an encoder file while the required set leaves it
        // out; code must not take a file name as proof that the file is needed.
        EXPECT_EQ(requiredModelNames(c.version, c.precision), c.required);
    }
    // The overload without arguments stands for v2 at int8, a pair the table does not hold.
    EXPECT_EQ(AsrModels::requiredModelNames(), requiredModelNames(V::v2, P::int8));
}

// Restores the platform version after the test. TearDown also runs when an ASSERT leaves the body
// early, so a faked version cannot leak into later tests.
class PlatformVersion : public ::testing::Test {
protected:
    void TearDown() override { coreml::setPlatformVersion(saved_); }
    // Read while the fixture is being constructed, before the body sets its first fake version.
    coreml::OperatingSystemVersion saved_ = coreml::platformVersion();
};

TEST_F(PlatformVersion, CheckOnBothSidesOfFifteen) {
    struct Case {
        V version;
        std::optional<std::string> name;  // none: supported on 14
    };
    const std::vector<Case> cases = {
        {V::v2, std::nullopt},    {V::v3, std::nullopt},
        {V::ultra, std::nullopt}, {V::tdtCtc110m, std::nullopt},
        {V::tdtJa, std::nullopt}, {V::redux, "Parakeet Redux"},
        {V::plimet2, "Plimet-2"}, {V::plimet25, "Plimet-2.5"},
        {V::vorn3, "Vorn 3.0"},   {V::vorn3Clean, "Vorn 3.0 Clean"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(caseName(c.version));
        // Set again for each row, because the previous row ended on 15.0.0.
        coreml::setPlatformVersion({14, 7, 0});
        const auto error = caught<AsrModelsError>([&] { AsrModels::checkPlatformSupport(c.version); });
        if (c.name) {
            // Stops here when nothing was thrown, since the next lines dereference the result.
            ASSERT_TRUE(error);
            EXPECT_EQ(error->errorCase(), AsrModelsError::Case::loadingFailed);
            // The name in the row is the display name, not the folder name: redux must read
            // "Parakeet Redux requires iOS 18". The advice names ultra, which this same table
            // shows passing on 14.
            EXPECT_EQ(std::string(error->what()),
                      "Failed to load ASR models: " + *c.name +
                          " requires iOS 18 / macOS 15 (its compressed encoder uses iOS 18 Core ML ops). Use "
                          "AsrModelVersion.ultra on iOS 17 / macOS 14.");
        } else {
            EXPECT_FALSE(error);
        }
        // The bound is inclusive: 15.0.0 itself must be accepted for every row.
        coreml::setPlatformVersion({15, 0, 0});
        EXPECT_NO_THROW(AsrModels::checkPlatformSupport(c.version));
    }
}

// An explicit request wins over the configuration, and without one the configuration's units are
// used. Plimet-2.5 is the exception, as it may not use the Neural Engine: units inherited from the
// configuration are quietly turned into CPU and GPU, while an explicit request for them is
// refused. "all" counts as including the Neural Engine, and CPU only is left alone.
TEST(AsrModelVersion, EncoderComputeUnits) {
    struct Case {
        V version;
        MLComputeUnits configuration;
        std::optional<MLComputeUnits> requested;
        std::optional<MLComputeUnits> expected;  // none: refused
    };
    using U = MLComputeUnits;
    const std::vector<Case> cases = {
        {V::plimet25, U::cpuAndNeuralEngine, std::nullopt, U::cpuAndGPU},
        {V::plimet25, U::all, std::nullopt, U::cpuAndGPU},
        {V::plimet25, U::cpuOnly, std::nullopt, U::cpuOnly},
        {V::plimet25, U::cpuOnly, U::cpuAndNeuralEngine, std::nullopt},
        {V::plimet25, U::cpuOnly, U::all, std::nullopt},
        {V::plimet25, U::all, U::cpuOnly, U::cpuOnly},
        {V::plimet25, U::all, U::cpuAndGPU, U::cpuAndGPU},
        {V::v3, U::cpuOnly, U::all, U::all},
        {V::ultra, U::cpuOnly, std::nullopt, U::cpuOnly},
        {V::tdtJa, U::cpuAndNeuralEngine, std::nullopt, U::cpuAndNeuralEngine},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(caseName(c.version) + " " + std::to_string(int(c.configuration)));
        if (c.expected) {
            EXPECT_EQ(AsrModels::resolvedEncoderComputeUnits(c.version, c.configuration, c.requested), *c.expected);
        } else {
            const auto error = caught<AsrModelsError>(
                [&] { AsrModels::resolvedEncoderComputeUnits(c.version, c.configuration, c.requested); });
            ASSERT_TRUE(error);
            EXPECT_EQ(std::string(error->what()),
                      "Failed to load ASR models: Plimet-2.5 supports the GPU encoder or CPU-only diagnostics; ANE "
                      "encoder parity is not validated. Use encoderComputeUnits: .cpuAndGPU.");
        }
    }
}

// Matching ignores case and accepts a folder name inside a longer path component. The last
// component is preferred to its parent: "plimet-2.5-export/plimet-2" gives plimet2. Within one
// component the longer name wins, so "vorn-3.0-clean-x" is not taken for vorn-3.0. An unknown path
// gives no version rather than a default.
TEST(AsrModelVersion, InferenceFromPaths) {
    const std::vector<std::pair<std::string, std::optional<V>>> cases = {
        {"/m/Vocalith/Models/parakeet-tdt-0.6b-v3", V::v3},
        {"/m/PARAKEET-REDUX", V::redux},
        {"/m/plimet-2.5-export/models", V::plimet25},
        {"/m/vorn-3.0-clean-x/models", V::vorn3Clean},
        {"/m/vorn-3.0-x/models", V::vorn3},
        {"/m/a-parakeet-tdt-ctc-110m/b", V::tdtCtc110m},
        {"/m/plimet-2.5-export/plimet-2", V::plimet2},
        {"/m/parakeet-ja", V::tdtJa},
        {"/m/parakeet-tdt-0.6b-v2-old", V::v2},
        {"/m/nothing/here", std::nullopt},
    };
    for (const auto& [path, expected] : cases) {
        SCOPED_TRACE(path);
        EXPECT_EQ(AsrModels::inferredVersion(path), expected);
    }
}

}  // namespace
