#pragma once
// The one object through which a recogniser applies a custom vocabulary to its output: terms get
// their CTC token ids once, and each window's text is rescored against the keyword spotter's
// log-probabilities over the same audio.
#include "Vocalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/Rescorer/VocabularyRescorer.hpp"

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vocalith {

class VocabularyBoostingSession {
public:
    struct Thresholds {
        static constexpr float defaultDetectionMinScore = -6.5f;

        std::optional<float> cbw;            // absent: the size rule's weight
        std::optional<float> minSimilarity;  // absent: the size rule's threshold
        double marginSeconds = 0.5;
        float detectionMinScore = defaultDetectionMinScore;

        static Thresholds defaultThresholds() { return {}; }
        bool operator==(const Thresholds&) const = default;
    };

    // The configuration the unified recognisers use when their caller gives none; the environment
    // is read at the first call in this process.
    static const VocabularyRescorer::Config& itnDefaultConfig();

    // Terms without CTC ids are tokenised (and dropped when they give none). Throws the
    // tokenizer's and the rescorer's load errors.
    VocabularyBoostingSession(const CustomVocabularyContext& vocabulary, const CtcModels& ctcModels,
                              const std::optional<VocabularyRescorer::Config>& config, const Thresholds& thresholds);
    // The rescorer's default configuration and the default thresholds.
    VocabularyBoostingSession(const CustomVocabularyContext& vocabulary, const CtcModels& ctcModels);

    // None when the caller should keep its own text: empty input, a failing spotter, no frames, or
    // neither a change nor a detection. Never throws.
    std::optional<VocabularyRescorer::RescoreOutput> rescore(std::string_view text,
                                                             const std::vector<TokenTiming>& tokenTimings,
                                                             std::span<const float> audioSamples) const;
    bool hasCTCRescoringCandidates(std::string_view text, const std::vector<TokenTiming>& tokenTimings) const;

    // Texts of the detections scoring at least minScore, earliest first, one per lower-cased text.
    static std::vector<std::string> detectedTermTexts(
        const std::vector<CtcKeywordSpotter::KeywordDetection>& detections, float minScore);

    const CustomVocabularyContext& vocabulary() const { return vocabulary_; }
    const Thresholds& thresholds() const { return thresholds_; }
    const VocabSizeConfig& vocabSizeConfig() const { return vocabSizeConfig_; }
    const CtcKeywordSpotter& spotter() const { return spotter_; }
    const VocabularyRescorer& rescorer() const { return rescorer_; }

    // The values rescore uses: the threshold is never below the vocabulary's own.
    float effectiveMinSimilarity() const;
    float effectiveCbw() const;

private:
    AppLogger logger_{"VocabBoosting"};
    Thresholds thresholds_;
    CustomVocabularyContext vocabulary_;
    CtcKeywordSpotter spotter_;
    VocabSizeConfig vocabSizeConfig_;
    VocabularyRescorer rescorer_;
};

}  // namespace vocalith
