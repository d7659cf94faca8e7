#pragma once
// The state one rescoring run shares between its candidate producers and its finalisation.
#include "Vocalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/Rescorer/VocabularyRescorer.hpp"

namespace vocalith {

// A vocabulary this small is searched by the keyword spotter as well as by text.
inline constexpr size_t spotterRescueMaxTerms = 10;

// stringSimilarity of texts that normalizeForSimilarity made (or that join such texts): they are
// lower-case already, and lower-casing is idempotent, so they are compared as they are.
float normalizedTextSimilarity(std::string_view a, std::string_view b);

struct VocabularyRescorer::Run {
    Run(std::string_view transcript, const std::vector<WordTiming>& wordTimings, const CtcLogProbs& logProbs,
        double frameDuration, float cbw, double marginSeconds, float minSimilarity,
        CandidateEvidenceCollector* candidateEvidence, bool* candidateFound)
        : transcript(transcript),
          wordTimings(wordTimings),
          logProbs(logProbs),
          frameDuration(frameDuration),
          cbw(cbw),
          marginSeconds(marginSeconds),
          minSimilarity(minSimilarity),
          candidateEvidence(candidateEvidence),
          candidateFound(candidateFound) {}

    std::string_view transcript;
    const std::vector<WordTiming>& wordTimings;
    const CtcLogProbs& logProbs;
    double frameDuration = 0;
    float cbw = 0;
    double marginSeconds = 0;
    float minSimilarity = 0;
    CandidateEvidenceCollector* candidateEvidence = nullptr;
    bool* candidateFound = nullptr;  // given for a probe

    std::vector<WorkingWord> modifiedWords;
    std::set<int64_t> replacedIndices;
    std::vector<RescoringResult> replacements;
    std::vector<PendingReplacement> pending;
    RecognizedVocabularySpans recognizedSpans;
    std::vector<std::string> normalizedWords;
    std::vector<std::string> lexicalWords;  // normalised after ’ became '
};

}  // namespace vocalith
