/*
 * Checks the order, raw names and bundle names of the seven KokoroAne stages, and how several
 * synthesis results are joined into one. Hand-built pieces go through
 * KokoroAneSynthesisResult::concatenating, and no model is loaded or run. Samples, ids and
 * durations are appended in order, while counts and timings are added up. The fast flag survives
 * only if each piece has it, and the texts are dropped. The last test covers the timing total that
 * the joining tests rely on.
 */
#include "Vocalith/ModelNames.hpp"
#include "Vocalith/TTS/KokoroAne/Pipeline/KokoroAneStage.hpp"

#include <gtest/gtest.h>
#include <limits>
#include <set>

namespace vocalith {
namespace {

// Gives all samples of a piece one value, so that the seams show after joining. Frames are counted
// at 600 samples each: 24000 samples make 40 frames. The durations are fixed and need not add up
// to that count.
KokoroAneSynthesisResult kokoroPiece(std::size_t samples, float value, bool fast) {
    KokoroAneSynthesisResult piece;
    piece.samples.assign(samples, value);
    piece.sampleRate = 24000;
    piece.encoderTokens = 4;
    piece.acousticFrames = static_cast<std::int64_t>(samples / 600);
    piece.inputIds = {0, 5, 6, 0};
    piece.predictedDurations = {1, 2, 3, 4};
    piece.normalizedText = "text";
    piece.phonemes = "ab";
    piece.usedFastVocoder = fast;
    return piece;
}

TEST(KokoroAneStageTests, StagesInChainOrderWithTheirBundles) {
    const auto stages = allCases<KokoroAneStage>();
    const char* expected[][2] = {{"albert", "KokoroAlbert.mlmodelc"},       {"postAlbert", "KokoroPostAlbert.mlmodelc"},
                                 {"alignment", "KokoroAlignment.mlmodelc"}, {"prosody", "KokoroProsody_v2.mlmodelc"},
                                 {"noise", "KokoroNoise_v2.mlmodelc"},      {"vocoder", "KokoroVocoder.mlmodelc"},
                                 {"tail", "KokoroTail_v2.mlmodelc"}};
    ASSERT_EQ(stages.size(), 7u);
    for (std::size_t i = 0; i < stages.size(); ++i) {
        EXPECT_EQ(rawValue(stages[i]), expected[i][0]);
        EXPECT_EQ(bundleName(stages[i]), expected[i][1]);
        EXPECT_EQ(fromRawValue<KokoroAneStage>(expected[i][0]), stages[i]);
    }
    // The lookup is case-sensitive: the stage is called postAlbert, with a small p.
    EXPECT_FALSE(fromRawValue<KokoroAneStage>("PostAlbert"));
    std::set<std::string> bundles;
    for (const KokoroAneStage stage : stages) bundles.emplace(bundleName(stage));
    // Sets ignore order, so this only ties the two lists together: a bundle added or renamed on
    // one side alone fails here.
    EXPECT_EQ(bundles, ModelNames::KokoroAne::requiredCoreMLModels());
}

TEST(KokoroAneStageTests, JoiningAddsCountsAndKeepsEveryPieceInOrder) {
    std::vector<KokoroAneSynthesisResult> pieces{kokoroPiece(24000, 1, true), kokoroPiece(12000, 2, false),
                                                 kokoroPiece(6000, 3, true)};
    // A differing rate in the middle must not reach the result, where 42000 samples at 24000 Hz
    // last 1.75 s.
    pieces[1].sampleRate = 16000;
    pieces[0].timings.prosody = 10.5;
    pieces[2].timings.prosody = 4.5;
    pieces[1].timings.generator = 2.25;
    pieces[2].timings.albert = 1.0;
    const auto joined = KokoroAneSynthesisResult::concatenating(pieces);
    ASSERT_EQ(joined.samples.size(), 42000u);
    EXPECT_EQ(joined.samples[23999], 1);
    EXPECT_EQ(joined.samples[24000], 2);
    EXPECT_EQ(joined.samples[36000], 3);
    EXPECT_EQ(joined.sampleRate, 24000);
    EXPECT_DOUBLE_EQ(joined.durationSeconds(), 1.75);
    EXPECT_EQ(joined.encoderTokens, 12);
    // 40 + 20 + 10 frames, from 24000, 12000 and 6000 samples.
    EXPECT_EQ(joined.acousticFrames, 70);
    EXPECT_EQ(joined.inputIds, (std::vector<std::int32_t>{0, 5, 6, 0, 0, 5, 6, 0, 0, 5, 6, 0}));
    EXPECT_EQ(joined.predictedDurations.size(), 12u);
    EXPECT_DOUBLE_EQ(joined.timings.prosody, 15.0);
    // Both sides come to 15 + 2.25 + 1 = 18.25, with each piece filling different fields.
    EXPECT_DOUBLE_EQ(joined.timings.totalMs(),
                     pieces[0].timings.totalMs() + pieces[1].timings.totalMs() + pieces[2].timings.totalMs());
    EXPECT_FALSE(joined.usedFastVocoder);
    EXPECT_FALSE(joined.normalizedText);
    EXPECT_TRUE(joined.phonemes.empty());
}

// A slow piece is tried in either place, so copying the flag of the first or the last piece would
// fail.
TEST(KokoroAneStageTests, FastFlagHoldsOnlyWhenEveryPieceHasIt) {
    const struct {
        std::vector<bool> flags;
        bool joined;
    } cases[] = {
        {{true, true}, true}, {{true, false}, false}, {{false, true}, false}, {{true}, true}, {{false}, false}};
    for (const auto& c : cases) {
        std::vector<KokoroAneSynthesisResult> pieces;
        for (const bool flag : c.flags) pieces.push_back(kokoroPiece(600, 1, flag));
        EXPECT_EQ(KokoroAneSynthesisResult::concatenating(pieces).usedFastVocoder, c.joined);
    }
}

// A list of one follows the same rules as a longer one: both texts are cleared even though nothing
// had to be joined.
TEST(KokoroAneStageTests, OnePieceComesBackWithoutItsTexts) {
    auto piece = kokoroPiece(1200, 0.5f, true);
    piece.timings.decoder = 3;
    const auto joined = KokoroAneSynthesisResult::concatenating(std::span(&piece, 1));
    EXPECT_EQ(joined.samples, piece.samples);
    EXPECT_EQ(joined.inputIds, piece.inputIds);
    EXPECT_EQ(joined.predictedDurations, piece.predictedDurations);
    EXPECT_EQ(joined.timings, piece.timings);
    EXPECT_EQ(joined.acousticFrames, piece.acousticFrames);
    EXPECT_TRUE(joined.usedFastVocoder);
    EXPECT_FALSE(joined.normalizedText);
    EXPECT_EQ(joined.phonemes, "");
}

TEST(KokoroAneStageTests, EmptyListGivesSilenceAt24000Hz) {
    const auto joined = KokoroAneSynthesisResult::concatenating({});
    EXPECT_EQ(joined.sampleRate, 24000);
    EXPECT_TRUE(joined.samples.empty());
    EXPECT_EQ(joined.encoderTokens, 0);
    EXPECT_EQ(joined.acousticFrames, 0);
    EXPECT_TRUE(joined.inputIds.empty());
    EXPECT_EQ(joined.timings, KokoroAneStageTimings{});
    EXPECT_DOUBLE_EQ(joined.timings.totalMs(), 0.0);
    // An "every piece is fast" check is true for an empty list, so the empty case needs its own
    // answer.
    EXPECT_FALSE(joined.usedFastVocoder);
}

TEST(KokoroAneStageTests, CountSumsSaturateAtTheInt64Maximum) {
    std::vector<KokoroAneSynthesisResult> pieces{kokoroPiece(0, 0, false), kokoroPiece(0, 0, false),
                                                 kokoroPiece(0, 0, false)};
    // One below the maximum, so adding the 4 tokens of the next piece would overflow, which is
    // undefined for signed integers. The sum has to stop at the maximum and stay there for the
    // third piece.
    pieces[0].encoderTokens = std::numeric_limits<std::int64_t>::max() - 1;
    pieces[0].acousticFrames = std::numeric_limits<std::int64_t>::max();
    const auto joined = KokoroAneSynthesisResult::concatenating(pieces);
    EXPECT_EQ(joined.encoderTokens, std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(joined.acousticFrames, std::numeric_limits<std::int64_t>::max());
}

TEST(KokoroAneStageTests, TotalAddsAllTenFields) {
    KokoroAneStageTimings timings;
    double* fields[] = {&timings.albert,  &timings.postAlbert, &timings.alignment, &timings.prosody,
                        &timings.noise,   &timings.vocoder,    &timings.tail,      &timings.nativeSource,
                        &timings.decoder, &timings.generator};
    // Powers of two from 1 to 512 add up to 1023. Leaving out or doubling a field changes the sum
    // by that field's own value, so the difference tells which one it was.
    for (std::size_t i = 0; i < 10; ++i) *fields[i] = static_cast<double>(1 << i);
    EXPECT_DOUBLE_EQ(timings.totalMs(), 1023.0);
    KokoroAneStageTimings other = timings;
    other.generator = 0;
    EXPECT_FALSE(other == timings);
}

}  // namespace
}  // namespace vocalith
