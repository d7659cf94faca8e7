#pragma once
// Corrects a finished transcript with a custom vocabulary: the CTC keyword spotter runs over the
// same audio, and each term it finds with enough confidence that the transcript lacks replaces the
// most similar run of words, or, when none is similar enough and the caller allows it, is
// inserted where the detection's time falls. A plain value; calls are independent.
#include "Vocalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/CustomVocabularyContext.hpp"
#include "Vocalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/WordSpotting/CtcKeywordSpotter.hpp"
#include "Vocalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/WordSpotting/CtcTokenizer.hpp"

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vocalith {

struct CanaryKeywordBooster {
    struct Result {
        std::string text;
        std::vector<std::string> detected;  // distinct terms at or above minScore, sorted
        std::vector<std::string> applied;   // in the order put into the text
        bool operator==(const Result&) const = default;
    };

    CtcKeywordSpotter spotter;
    std::shared_ptr<const CtcTokenizer> tokenizer;
    float minScore = 0;
    float minSimilarity = 0;
    float maxSimilarity = 0.97f;  // from here a run counts as the term already
    bool insertOnMiss = false;
    float insertScoreFloor = 0;

    // The 110M CTC set from the models folder (fetched when missing), its tokenizer, blank 1024.
    // Errors of the download, the models and the tokenizer pass through.
    static CanaryKeywordBooster load(float minScore, float minSimilarity, bool insertOnMiss, float insertScoreFloor);

    // Terms without CTC ids get the tokenizer's (with a word boundary); then spotting and rewrite.
    // The spotter's errors pass through.
    Result boost(std::string_view transcript, std::span<const float> audioSamples,
                 const CustomVocabularyContext& vocabulary) const;

    // The rewrite after spotting, over the spotter's detections and the audio's duration in
    // seconds. Never fails.
    Result rewrite(std::string_view transcript, const std::vector<CtcKeywordSpotter::KeywordDetection>& detections,
                   double audioDuration) const;

    // Lower-cased, every punctuation character (general category P*) removed.
    static std::string normalize(std::string_view text);
};

}  // namespace vocalith
