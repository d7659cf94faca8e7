#pragma once
// The fixed numbers of vocabulary boosting, the vocabulary-size rule of the session's threshold and
// weight, and the five tuning variables read from the environment at every read.
#include <cstdint>
#include <optional>

namespace vocalith {

struct VocabSizeConfig {
    float minSimilarity = 0;
    float cbw = 0;
    bool operator==(const VocabSizeConfig&) const = default;
};

struct ContextBiasingConstants {
    static constexpr int wildcardTokenId = -1;
    static constexpr int defaultBlankId = 1024;
    static constexpr float defaultMinSpotterScore = -15.0f;
    static constexpr float defaultMinVocabCtcScore = -12.0f;
    static constexpr float ctcTemperature = 1.0f;
    static constexpr float blankBias = 0.0f;
    static constexpr float minSimilarityFloor = 0.5f;
    static constexpr float defaultMinSimilarity = 0.52f;
    static constexpr float defaultMinCombinedConfidence = 0.54f;
    static constexpr float lengthRatioThreshold = 0.75f;
    static constexpr int shortWordMaxLength = 4;
    static constexpr float shortWordSimilarity = 0.8f;
    static constexpr float stopwordSpanSimilarity = 0.85f;
    static constexpr float confidentWordMinConfidence = 0.99f;
    static constexpr float closeSpellingSimilarity = 0.8f;
    static constexpr float defaultCbw = 3.0f;
    static constexpr float defaultAlpha = 0.5f;
    static constexpr double defaultMarginSeconds = 0.1;
    static constexpr int largeVocabThreshold = 10;
    static constexpr int extraLargeVocabThreshold = 100;
    static constexpr int baselineTokenCountForThreshold = 3;
    static constexpr float thresholdRelaxationPerToken = 1.0f;
    static constexpr int defaultReferenceTokenCount = 3;
    static constexpr bool defaultUseAdaptiveThresholds = true;
    static constexpr bool useBkTree = false;
    static constexpr int bkTreeMaxDistance = 3;
    // Without a floor the rescue judges every detection over a few words, however little they look
    // like the term, and long terms "detect" near the matrix floor: clean sentences lost words.
    static constexpr float spotterRescueMinSimilarity = 0.3f;
    static constexpr float spotterRescueMultiWordMinSimilarity = 0.5f;

    // Tuning variables; an unset or unparsable variable gives the default.
    static int64_t defaultShortTermCbwTaperPivot();             // "VOCAL_CBW_TAPER_PIVOT", 1
    static float defaultShortTermCbwTaperExponent();            // "VOCAL_CBW_TAPER_EXP", 2.0
    static float defaultSpotterRescueMinSimilarity();           // "VOCAL_SPOTTER_MIN_SIM", 0.3
    static float defaultSpotterRescueMultiWordMinSimilarity();  // "VOCAL_SPOTTER_MIN_SIM_MULTI", 0.5
    static bool defaultSpotterRescueEnabled();                  // "VOCAL_SPOTTER_RESCUE", true

    // Similarity 0.5 up to 10 terms, 0.55 up to 100, 0.6 above; the weight is always 4.5.
    static VocabSizeConfig rescorerConfig(int64_t forVocabSize);

private:
    // The variable's whole text as a base-10 integer with an optional sign; never trimmed.
    static std::optional<int64_t> envInt(const char* name);
    // The whole text as a float (decimal, hexadecimal, infinity, not-a-number); never trimmed.
    static std::optional<float> envFloat(const char* name);
    // "1", "true", "yes", "on" / "0", "false", "no", "off" in any case.
    static std::optional<bool> envBool(const char* name);
};

}  // namespace vocalith
