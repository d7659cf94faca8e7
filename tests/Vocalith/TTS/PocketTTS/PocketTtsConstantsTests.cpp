/*
 * Pins the fixed tables and small rules that the PocketTTS code is configured by. Languages are
 * checked through their raw value, folder, layer count and temperature, first by sample rows and
 * then by a sweep over all cases. Compute units are checked for how defaults are filled in for a
 * placement, for equality and hashing, and for their labels. Error texts and a few frame constants
 * complete the set. The checks need no model files and share no state.
 */
#include "Vocalith/TTS/PocketTTS/PocketTTSError.hpp"
#include "Vocalith/TTS/PocketTTS/PocketTtsComputeUnits.hpp"
#include "Vocalith/TTS/PocketTTS/PocketTtsConstants.hpp"
#include "Vocalith/TTS/PocketTTS/PocketTtsLanguage.hpp"

#include <gtest/gtest.h>
#include <string>
#include <unordered_set>

namespace {

using coreml::MLComputeUnits;
using vocalith::PocketTtsComputeUnits;
using vocalith::PocketTtsLanguage;
using vocalith::PocketTtsModelPlacement;

TEST(PocketTtsLanguageTests, RawValuesFolderLayersAndTemperature) {
    // One language with the values expected from each lookup function.
    struct Row {
        const char* raw;
        PocketTtsLanguage language;
        const char* folder;
        int layers;
        float temperature;
    };
    // The two English rows cross over: "english" uses the dated folder, and "english_2026-04" the
    // plain one, so a folder can't be derived from the raw value. Among these rows only "english"
    // has the lower temperature of 0.3.
    const Row rows[] = {
        {"english", PocketTtsLanguage::english, "v2.1/english_2026-10", 6, 0.3f},
        {"english_2026-04", PocketTtsLanguage::english2026Apr, "v2.1/english", 6, 0.7f},
        {"french_24l", PocketTtsLanguage::french24L, "v2.1/french_24l", 24, 0.7f},
        {"german", PocketTtsLanguage::german, "v2.1/german", 6, 0.7f},
        {"spanish_24l", PocketTtsLanguage::spanish24L, "v2.1/spanish_24l", 24, 0.7f},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.raw);
        EXPECT_EQ(vocalith::fromRawValue<PocketTtsLanguage>(row.raw), row.language);
        EXPECT_EQ(vocalith::rawValue(row.language), row.raw);
        EXPECT_EQ(vocalith::repoSubdirectory(row.language), row.folder);
        EXPECT_EQ(vocalith::transformerLayers(row.language), row.layers);
        EXPECT_EQ(vocalith::defaultTemperature(row.language), row.temperature);
    }
    // Matching is exact. A capital letter fails, "french" lacks its layer suffix, and
    // "english_2026-10" is part of a folder name but no raw value.
    for (const char* none : {"English", "french", "", "english_2026-10"})
        EXPECT_FALSE(vocalith::fromRawValue<PocketTtsLanguage>(none)) << none;
}

TEST(PocketTtsLanguageTests, AllCasesInOrderWithFiveTwentyFourLayerPacks) {
    const auto cases = vocalith::allCases<PocketTtsLanguage>();
    // A new language has to change this count, and the count of deep packs below if it has 24
    // layers.
    ASSERT_EQ(cases.size(), 11u);
    EXPECT_EQ(cases.front(), PocketTtsLanguage::english);
    EXPECT_EQ(cases[1], PocketTtsLanguage::english2026Apr);
    EXPECT_EQ(cases.back(), PocketTtsLanguage::spanish24L);
    int deep = 0;
    for (PocketTtsLanguage language : cases) {
        const std::string raw(vocalith::rawValue(language));
        // Tests both directions at once: a suffix without 24 layers fails, and so do 24 layers
        // without the suffix.
        EXPECT_EQ(vocalith::transformerLayers(language) == 24, raw.ends_with("_24l")) << raw;
        // The comparison adds 1 or 0, so deep ends up as the number of 24-layer packs.
        deep += vocalith::transformerLayers(language) == 24;
        EXPECT_EQ(vocalith::fromRawValue<PocketTtsLanguage>(raw), language);
    }
    EXPECT_EQ(deep, 5);
}

TEST(PocketTtsComputeUnitsTests, ResolvedFillsDefaultsAndGivenValuesWin) {
    using R = PocketTtsComputeUnits::Resolved;
    // Units with possibly absent fields, the placement that supplies their defaults, and the
    // filled-in result.
    struct Row {
        PocketTtsComputeUnits units;
        PocketTtsModelPlacement placement;
        R expected;
    };
    // With the defaults only the second value depends on the placement: it is cpuAndNeuralEngine
    // for ane and all for the other two. The fourth falls back to cpuOnly in each case. The last
    // row sets just the second field, and cpuAndGPU then wins over the ane default while the
    // absent fields are filled as before.
    const Row rows[] = {
        {PocketTtsComputeUnits::defaults(),
         PocketTtsModelPlacement::ane,
         {MLComputeUnits::all, MLComputeUnits::cpuAndNeuralEngine, MLComputeUnits::all, MLComputeUnits::cpuOnly}},
        {PocketTtsComputeUnits::defaults(),
         PocketTtsModelPlacement::aneState,
         {MLComputeUnits::all, MLComputeUnits::all, MLComputeUnits::all, MLComputeUnits::cpuOnly}},
        {PocketTtsComputeUnits::defaults(),
         PocketTtsModelPlacement::gpu,
         {MLComputeUnits::all, MLComputeUnits::all, MLComputeUnits::all, MLComputeUnits::cpuOnly}},
        {PocketTtsComputeUnits::uniform(MLComputeUnits::cpuOnly),
         PocketTtsModelPlacement::ane,
         {MLComputeUnits::cpuOnly, MLComputeUnits::cpuOnly, MLComputeUnits::cpuOnly, MLComputeUnits::cpuOnly}},
        {PocketTtsComputeUnits::avoidNeuralEngine(),
         PocketTtsModelPlacement::ane,
         {MLComputeUnits::cpuAndGPU, MLComputeUnits::cpuAndGPU, MLComputeUnits::cpuAndGPU, MLComputeUnits::cpuOnly}},
        {PocketTtsComputeUnits{std::nullopt, MLComputeUnits::cpuAndGPU, std::nullopt, std::nullopt, std::nullopt},
         PocketTtsModelPlacement::ane,
         {MLComputeUnits::all, MLComputeUnits::cpuAndGPU, MLComputeUnits::all, MLComputeUnits::cpuOnly}},
    };
    for (const Row& row : rows) EXPECT_EQ(row.units.resolved(row.placement), row.expected);
}

TEST(PocketTtsComputeUnitsTests, EqualityAndHashingFieldByField) {
    // Spells out the preset field by field, so a change to any of its five values breaks the
    // equality below.
    const PocketTtsComputeUnits memberwise{MLComputeUnits::cpuAndGPU, MLComputeUnits::cpuAndGPU,
                                           MLComputeUnits::cpuAndGPU, MLComputeUnits::cpuOnly,
                                           MLComputeUnits::cpuAndGPU};
    EXPECT_EQ(PocketTtsComputeUnits::avoidNeuralEngine(), memberwise);
    EXPECT_NE(PocketTtsComputeUnits::avoidNeuralEngine(), PocketTtsComputeUnits::defaults());
    // An absent field differs from every present value, the first raw value included.
    PocketTtsComputeUnits withCpu;
    withCpu.mimiEncoder = MLComputeUnits::cpuOnly;
    EXPECT_NE(withCpu, PocketTtsComputeUnits::defaults());
    std::unordered_set<PocketTtsComputeUnits> set{PocketTtsComputeUnits::defaults(), memberwise, withCpu,
                                                  PocketTtsComputeUnits::avoidNeuralEngine()};
    // Four values go in, but the preset and its spelled-out twin are equal and must also hash
    // alike to fold into one, which leaves 3.
    EXPECT_EQ(set.size(), 3u);
    // Unequal values may share a hash in general. This pins that setting one field to cpuOnly
    // changes the hash compared with leaving it absent.
    EXPECT_NE(std::hash<PocketTtsComputeUnits>{}(withCpu), std::hash<PocketTtsComputeUnits>{}({}));
}

TEST(PocketTtsComputeUnitsTests, Labels) {
    EXPECT_EQ(vocalith::pocketTtsLabel(MLComputeUnits::cpuOnly), "cpuOnly");
    EXPECT_EQ(vocalith::pocketTtsLabel(MLComputeUnits::cpuAndGPU), "cpuAndGPU");
    EXPECT_EQ(vocalith::pocketTtsLabel(MLComputeUnits::all), "all");
    EXPECT_EQ(vocalith::pocketTtsLabel(MLComputeUnits::cpuAndNeuralEngine), "cpuAndNeuralEngine");
    // Values outside the enum still get a label with their number, and the negative one shows that
    // it is printed with its sign.
    EXPECT_EQ(vocalith::pocketTtsLabel(static_cast<MLComputeUnits>(7)), "unknown(7)");
    EXPECT_EQ(vocalith::pocketTtsLabel(static_cast<MLComputeUnits>(-1)), "unknown(-1)");
}

TEST(PocketTTSErrorTests, Descriptions) {
    using vocalith::PocketTTSError;
    // One error from its factory function, with the case and message it must carry.
    struct Row {
        PocketTTSError error;
        PocketTTSError::Case errorCase;
        const char* text;
    };
    const Row rows[] = {
        {PocketTTSError::downloadFailed("x"), PocketTTSError::Case::downloadFailed, "Download failed: x"},
        {PocketTTSError::corruptedModel("x"), PocketTTSError::Case::corruptedModel, "Model x is corrupted"},
        {PocketTTSError::modelNotFound("x"), PocketTTSError::Case::modelNotFound, "Model x not found"},
        {PocketTTSError::processingFailed("x"), PocketTTSError::Case::processingFailed, "Processing failed: x"},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(row.error.errorCase(), row.errorCase);
        // EXPECT_STREQ compares the characters; EXPECT_EQ on two C strings would compare pointers.
        EXPECT_STREQ(row.error.what(), row.text);
    }
}

TEST(PocketTtsConstantsTests, FrameArithmetic) {
    namespace C = vocalith::PocketTtsConstants;
    // Doubling before the integer division keeps the half frame: 12.5 would be cut to 12, while 25
    // comes out whole.
    EXPECT_EQ(C::audioSampleRate * 2 / C::samplesPerFrame, 25);  // 12.5 frames per second
    // Only the sums are pinned. The detection part is common to both, so short texts get two
    // frames more than long ones.
    EXPECT_EQ(C::shortTextPadFrames + C::extraFramesAfterDetection, 5);
    EXPECT_EQ(C::longTextExtraFrames + C::extraFramesAfterDetection, 3);
    // The cache shapes in the feature discovery tests use the same 512 as their third dimension.
    EXPECT_EQ(C::kvCacheMaxLen, 512);
    EXPECT_EQ(C::defaultVoice, "alba");
}

}  // namespace
