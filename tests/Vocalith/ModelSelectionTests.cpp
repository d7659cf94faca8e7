/*
 * Checks the enums and small value types that select a model variant: their raw strings, prompt
 * ids, file names and token budgets. A shared helper compares an enum's full case list with a
 * table and then tries texts that must not parse. The family tests build on the language enum,
 * whose value decides the display name, the prompt id and equality.
 */
#include "Vocalith/ModelNamesError.hpp"
#include "Vocalith/ModelSelection.hpp"

#include <climits>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace vocalith {
namespace {

// Every case's raw value reads back to the case, in declaration order, and nothing else does.
template <class E>
void expectRawValues(const std::vector<std::pair<E, std::string>>& expected, std::vector<std::string> rejected) {
    // The size is asserted first because the loop indexes both lists. A case added to the enum
    // without a row in the table therefore stops the helper here.
    const auto cases = allCases<E>();
    ASSERT_EQ(cases.size(), expected.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(cases[i], expected[i].first) << i;
        EXPECT_EQ(rawValue(cases[i]), expected[i].second);
        EXPECT_EQ(fromRawValue<E>(expected[i].second), cases[i]);
    }
    // The list is taken by value so that the empty text can be added for every enum without each
    // caller listing it.
    rejected.push_back("");
    for (const std::string& text : rejected) EXPECT_EQ(fromRawValue<E>(text), std::nullopt) << text;
}

TEST(ModelSelectionEnums, RawValuesAndOrder) {
    // The rejected int8V2 is the spelling of the C++ case, while the stored text is int8-v2.
    // Lookup is also case-sensitive, so INT8 fails.
    expectRawValues<ParakeetEncoderPrecision>({{ParakeetEncoderPrecision::int8, "int8"},
                                               {ParakeetEncoderPrecision::int8V2, "int8-v2"},
                                               {ParakeetEncoderPrecision::int4, "int4"}},
                                              {"int8V2", "INT8"});
    expectRawValues<UnifiedEncoderPrecision>(
        {{UnifiedEncoderPrecision::int8, "int8"}, {UnifiedEncoderPrecision::fp16, "fp16"}}, {"FP16"});
    expectRawValues<ChatterboxNanoOutputCapacity>(
        {{ChatterboxNanoOutputCapacity::standard, "standard"}, {ChatterboxNanoOutputCapacity::extended, "extended"}},
        {"Standard"});
    // The order in the table is part of the check: int4 comes first and int8 last, so sorting the
    // cases by precision would fail.
    expectRawValues<CanaryPrecision>(
        {{CanaryPrecision::int4, "int4"}, {CanaryPrecision::fp16, "fp16"}, {CanaryPrecision::int8, "int8"}},
        {"fp32", "Int4"});
    expectRawValues<LocalVqeVariant>({{LocalVqeVariant::v13, "v1.3"}, {LocalVqeVariant::v12, "v1.2"}}, {"v13"});
    expectRawValues<LocalVqeChunk>({{LocalVqeChunk::realtime16ms, "16ms"}, {LocalVqeChunk::batch256ms, "256ms"}},
                                   {"16"});

    // File names cannot be derived from the raw values: int8 has no suffix, int8-v2 gives _v2 and
    // int4 gives Int4.
    EXPECT_EQ(encoderFileName(ParakeetEncoderPrecision::int8), "Encoder.mlmodelc");
    EXPECT_EQ(encoderFileName(ParakeetEncoderPrecision::int8V2), "Encoder_v2.mlmodelc");
    EXPECT_EQ(encoderFileName(ParakeetEncoderPrecision::int4), "EncoderInt4.mlmodelc");

    EXPECT_EQ(fromRawValue<PocketTtsModelPlacement>("ane-state"), PocketTtsModelPlacement::aneState);
    EXPECT_EQ(fromRawValue<PocketTtsModelPlacement>("aneState"), std::nullopt);
    EXPECT_EQ(fromRawValue<PocketTtsModelPlacement>("gpu"), PocketTtsModelPlacement::gpu);
    EXPECT_EQ(rawValue(PocketTtsModelPlacement::ane), "ane");
}

TEST(ModelSelectionEnums, LanguagesWithPromptIds) {
    using L = NemotronUnifiedLanguage;
    // The trailing underscore in auto_ is there because auto is a C++ keyword, and the raw text
    // omits it. Rows follow declaration order, but the ids do not, and 0 is a real id, that of
    // English.
    const std::vector<std::tuple<L, std::string, int>> rows{
        {L::auto_, "auto", 127}, {L::bg, "bg", 30},  {L::cs, "cs", 22}, {L::da, "da", 25}, {L::de, "de", 9},
        {L::el, "el", 21},       {L::en, "en", 0},   {L::es, "es", 3},  {L::et, "et", 60}, {L::fi, "fi", 26},
        {L::fr, "fr", 8},        {L::hr, "hr", 29},  {L::hu, "hu", 23}, {L::it, "it", 15}, {L::lt, "lt", 31},
        {L::lv, "lv", 61},       {L::mt, "mt", 102}, {L::nl, "nl", 16}, {L::pl, "pl", 17}, {L::pt, "pt", 13},
        {L::ro, "ro", 20},       {L::ru, "ru", 11},  {L::sk, "sk", 28}, {L::sl, "sl", 62}, {L::sv, "sv", 24},
        {L::uk, "uk", 19},
    };
    // The helper takes pairs, so the id is checked here and dropped from the row.
    std::vector<std::pair<L, std::string>> raw;
    for (const auto& [language, text, id] : rows) {
        raw.emplace_back(language, text);
        EXPECT_EQ(promptId(language), id) << text;
    }
    // A tag with a region, such as en-US, is not reduced to its language.
    expectRawValues<L>(raw, {"EN", "auto_", "en-US"});
}

TEST(ModelSelectionEnums, UnifiedFamilies) {
    const auto autoFamily = UnifiedModelFamily::nemotronMultilingual(NemotronUnifiedLanguage::auto_);
    const auto english = UnifiedModelFamily::nemotronMultilingual(NemotronUnifiedLanguage::en);
    const auto german = UnifiedModelFamily::nemotronMultilingual(NemotronUnifiedLanguage::de);
    const auto parakeet = UnifiedModelFamily::parakeetEnglish();

    EXPECT_EQ(autoFamily.displayName(), "Nemotron Unified ASR 0.6B (auto)");
    EXPECT_EQ(autoFamily.promptId(), 127);
    EXPECT_EQ(german.promptId(), 9);
    EXPECT_EQ(parakeet.displayName(), "Parakeet Unified 0.6B");
    // The absence of a prompt is an empty optional, because 0 would mean English.
    EXPECT_EQ(parakeet.promptId(), std::nullopt);
    EXPECT_EQ(parakeet.language(), std::nullopt);
    EXPECT_EQ(german.language(), NemotronUnifiedLanguage::de);

    // Equality takes the language into account, so two families can differ although they share a
    // repository and files.
    EXPECT_NE(english, german);
    EXPECT_NE(autoFamily, parakeet);
    EXPECT_EQ(english, UnifiedModelFamily::nemotronMultilingual(NemotronUnifiedLanguage::en));
    EXPECT_EQ(parakeet, UnifiedModelFamily::parakeetEnglish());
    EXPECT_EQ(english.repo(), Repo::nemotronUnified);
    EXPECT_EQ(german.repo(), Repo::nemotronUnified);
    EXPECT_EQ(parakeet.repo(), Repo::parakeetUnified);
    EXPECT_EQ(english.blankIdx(), 4095);
    EXPECT_EQ(parakeet.blankIdx(), 1024);

    EXPECT_EQ(parakeet.decoderFile(), "parakeet_unified_decoder.mlmodelc");
    EXPECT_EQ(parakeet.jointDecisionFile(), "parakeet_unified_joint_decision_single_step.mlmodelc");
    // int8 adds a suffix, while the fp16 names below have none. In streaming names the window text
    // comes before the precision, as in 70_13_13_int8.
    EXPECT_EQ(parakeet.offlineEncoderFile(UnifiedEncoderPrecision::int8), "parakeet_unified_encoder_int8.mlmodelc");
    EXPECT_EQ(parakeet.streamingEncoderFile(UnifiedEncoderPrecision::int8, "70_13_13"),
              "parakeet_unified_encoder_streaming_70_13_13_int8.mlmodelc");
    EXPECT_EQ(german.decoderFile(), "nemotron_unified_decoder.mlmodelc");
    EXPECT_EQ(german.offlineEncoderFile(UnifiedEncoderPrecision::fp16), "nemotron_unified_encoder.mlmodelc");
    EXPECT_EQ(german.streamingEncoderFile(UnifiedEncoderPrecision::fp16, "56_6_6"),
              "nemotron_unified_encoder_streaming_56_6_6.mlmodelc");
    EXPECT_EQ(german.vocab(), "vocab.json");
    EXPECT_EQ(german.metadata(), "metadata.json");
    // The window text becomes part of a file name, so text containing a path step raises an error
    // instead of producing a name.
    EXPECT_THROW(german.streamingEncoderFile(UnifiedEncoderPrecision::fp16, "../x"), ModelNamesError);
}

TEST(ModelSelectionEnums, ChatterboxNanoBudget) {
    using C = ChatterboxNanoOutputCapacity;
    // Each flow token accounts for two mel frames in both capacities: 500 gives 1000, and 1000
    // gives 2000.
    EXPECT_EQ(flowTokenBucket(C::standard), 500);
    EXPECT_EQ(melFrameBucket(C::standard), 1000);
    EXPECT_EQ(flowTokenBucket(C::extended), 1000);
    EXPECT_EQ(melFrameBucket(C::extended), 2000);
    // The budget is the token bucket less 3 less the prompt, never below 0: 500 - 3 - 100 = 397,
    // and 1000 - 3 - 600 = 397. A prompt of 5000 gives 0. For INT_MIN the true difference does not
    // fit in an int, so the result stops at INT_MAX instead of wrapping round.
    const std::vector<std::tuple<C, int, int>> rows{
        {C::standard, 0, 497},     {C::standard, 100, 397},         {C::standard, 496, 1}, {C::standard, 497, 0},
        {C::standard, 5000, 0},    {C::extended, 600, 397},         {C::extended, 997, 0}, {C::extended, 996, 1},
        {C::standard, INT_MAX, 0}, {C::standard, INT_MIN, INT_MAX},
    };
    for (const auto& [capacity, prompt, budget] : rows) {
        EXPECT_EQ(generationBudget(capacity, prompt), budget) << rawValue(capacity) << " " << prompt;
    }
}

}  // namespace
}  // namespace vocalith
