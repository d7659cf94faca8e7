/*
 * Pins the text forms of the compute-unit presets and the wording of the TTS errors, mostly
 * through tables of input and expected output. A preset has two spellings, a raw value matched
 * exactly and a command-line form matched in any case, and each has its own parser. The tests
 * first feed both parsers good and bad text, then walk the full list of presets to check that what
 * is printed can be read back.
 */
#include "Vocalith/TTS/Shared/TTSError.hpp"
#include "Vocalith/TTS/Shared/TtsComputeUnitPreset.hpp"
#include "Vocalith/TTS/TtsConstants.hpp"

#include <gtest/gtest.h>
#include <string>

namespace vocalith {
namespace {

using enum TtsComputeUnitPreset;
using coreml::MLComputeUnits;
using OptionalPreset = std::optional<TtsComputeUnitPreset>;

TEST(TtsComputeUnitPresetTests, CommandLineFormsInAnyCaseButNeverTrimmedAndNeverRawValues) {
    const struct {
        const char* text;
        OptionalPreset expected;
    } cases[] = {
        {"default", default_},
        {"DEFAULT", default_},
        {"all-ane", allAne},
        {"ALL-ANE", allAne},
        {"ane", allAne},
        {"Neural-Engine", allAne},
        {"allAne", std::nullopt},
        {"cpu-and-gpu", cpuAndGpu},
        {"CpuAndGpu", cpuAndGpu},
        {"gpu", cpuAndGpu},
        {"cpu-only", cpuOnly},
        {"cpu", cpuOnly},
        {"cpuOnly", cpuOnly},
        {" cpu", std::nullopt},
        {"cpu ", std::nullopt},
        {"ane-tail-gpu", aneTailGpu},
        {"anetailgpu", aneTailGpu},
        {"M5", aneTailGpu},
        {"m5", aneTailGpu},
        {"", std::nullopt},
        {"m", std::nullopt},

        {"all_ane", std::nullopt},
        {"\xC4\xB0", std::nullopt},
    };
    // Case is the only difference that is forgiven. "allAne" is refused because ignoring case
    // leaves "allane", which lacks the hyphen and is no accepted form, while "cpuOnly" passes
    // because "cpuonly" is one.
    for (const auto& c : cases) EXPECT_EQ(computeUnitPresetFromCliValue(c.text), c.expected) << '"' << c.text << '"';
    // A trailing NUL is a character of its own, not the end of the form.
    EXPECT_EQ(computeUnitPresetFromCliValue(std::string_view("cpu\0", 4)), std::nullopt);
}

TEST(TtsComputeUnitPresetTests, RawValuesAreExactAndCaseSensitive) {
    const struct {
        const char* text;
        OptionalPreset expected;
    } cases[] = {
        {"default", default_},      {"allAne", allAne},        {"cpuAndGpu", cpuAndGpu}, {"cpuOnly", cpuOnly},
        {"aneTailGpu", aneTailGpu}, {"all-ane", std::nullopt}, {"allane", std::nullopt}, {"AllAne", std::nullopt},
        {"m5", std::nullopt},       {" allAne", std::nullopt}, {"", std::nullopt},
    };
    // The command-line spellings "all-ane" and "m5" give nothing here, so the two parsers cannot
    // stand in for each other.
    for (const auto& c : cases) EXPECT_EQ(fromRawValue<TtsComputeUnitPreset>(c.text), c.expected) << c.text;
}

TEST(TtsComputeUnitPresetTests, EveryCaseInOrderWithItsFormsAndUniformUnits) {
    const struct {
        TtsComputeUnitPreset preset;
        const char* raw;
        const char* cli;
        // Empty for the presets that uniformUnits answers with no value, here default_ and
        // aneTailGpu.
        std::optional<MLComputeUnits> units;
    } table[] = {
        {default_, "default", "default", std::nullopt},
        {allAne, "allAne", "all-ane", MLComputeUnits::cpuAndNeuralEngine},
        {cpuAndGpu, "cpuAndGpu", "cpu-and-gpu", MLComputeUnits::cpuAndGPU},
        {cpuOnly, "cpuOnly", "cpu-only", MLComputeUnits::cpuOnly},
        {aneTailGpu, "aneTailGpu", "ane-tail-gpu", std::nullopt},
    };
    const auto all = allCases<TtsComputeUnitPreset>();
    // Must stop the test on a mismatch, because the loop indexes the table by the size of the
    // preset list. A preset added without a row would otherwise read past the table's end.
    ASSERT_EQ(all.size(), std::size(table));
    for (size_t i = 0; i < all.size(); ++i) {
        EXPECT_EQ(all[i], table[i].preset);
        EXPECT_EQ(rawValue(all[i]), table[i].raw);
        EXPECT_EQ(cliValue(all[i]), table[i].cli);
        EXPECT_EQ(uniformUnits(all[i]), table[i].units) << table[i].raw;
        EXPECT_EQ(fromRawValue<TtsComputeUnitPreset>(rawValue(all[i])), all[i]);
        // The printed form has to stay among the accepted ones: allAne prints "all-ane", which
        // parses back to allAne.
        EXPECT_EQ(computeUnitPresetFromCliValue(cliValue(all[i])), all[i]);
    }
}

TEST(TTSErrorTests, EachCaseDescribesItselfWithItsTextJoinedAsIs) {
    const struct {
        TTSError error;
        TTSError::Case errorCase;
        const char* description;
    } cases[] = {
        {TTSError::downloadFailed("timed out"), TTSError::Case::downloadFailed, "Download failed: timed out"},
        {TTSError::corruptedModel("kokoro"), TTSError::Case::corruptedModel, "Model kokoro is corrupted"},
        {TTSError::modelNotFound("g2p"), TTSError::Case::modelNotFound, "Model g2p not found"},
        {TTSError::modelNotFound(""), TTSError::Case::modelNotFound, "Model  not found"},
        {TTSError::processingFailed(""), TTSError::Case::processingFailed, "Processing failed: "},
    };
    // An empty argument is put in without tidying the text around it, so modelNotFound("") keeps
    // two spaces in "Model  not found" and processingFailed("") keeps its trailing space.
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.errorCase(), c.errorCase);
        EXPECT_EQ(c.error.errorDescription(), c.description);
        // Both sides are C strings, so EXPECT_STREQ is needed to compare the characters; EXPECT_EQ
        // would compare the pointers.
        EXPECT_STREQ(c.error.what(), c.description);
    }
}

TEST(TtsConstantsTests, RecommendedVoice) { EXPECT_EQ(TtsConstants::recommendedVoice, "af_heart"); }

}  // namespace
}  // namespace vocalith
