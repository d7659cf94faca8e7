#pragma once
// Corrects recognised words towards a custom vocabulary: candidates (spans of recognised words that
// resemble a term) are scored by constrained CTC decoding against the auxiliary CTC model's frame
// log-probabilities, and the vocabulary side wins with a length-adapted boost unless a gate withholds
// it. This header holds the rescorer value, its records, the text comparison every stage shares
// (normalisation, similarity, comparison forms, alignment of words to transcript bytes), the
// protection of already-recognised terms and the evaluation of one candidate. Immutable after
// creation; every operation is a pure function of the value and its arguments.
#include "Vocalith/ASR/Parakeet/ASRResult.hpp"
#include "Vocalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/BKTree/BKTree.hpp"
#include "Vocalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/CustomVocabularyContext.hpp"
#include "Vocalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/WordSpotting/CtcDPAlgorithm.hpp"
#include "Vocalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/WordSpotting/CtcKeywordSpotter.hpp"
#include "Vocalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/WordSpotting/CtcTokenizer.hpp"
#include "Vocalith/Shared/AppLogger.hpp"
#include "Vocalith/Shared/RawValue.hpp"

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace vocalith {

class TermTextIndex;

// A half-open range of indices (words, tokens, frames or UTF-8 byte offsets).
struct IndexRange {
    int64_t lower = 0;
    int64_t upper = 0;

    bool empty() const { return lower >= upper; }
    // Both non-empty and intersecting.
    bool overlaps(const IndexRange& other) const {
        return !empty() && !other.empty() && lower < other.upper && other.lower < upper;
    }
    bool contains(const IndexRange& other) const { return lower <= other.lower && other.upper <= upper; }
    auto operator<=>(const IndexRange&) const = default;
};

// Whether a piece starts a word ("▁" U+2581 or a space), and the piece without that mark.
bool isWordBoundary(std::string_view piece);
std::string stripWordBoundaryPrefix(std::string_view piece);

class VocabularyRescorer {
public:
    using RescoringResult = vocalith::RescoringResult;

    struct Config {
        bool useAdaptiveThresholds = ContextBiasingConstants::defaultUseAdaptiveThresholds;
        int64_t referenceTokenCount = ContextBiasingConstants::defaultReferenceTokenCount;
        int64_t shortTermCbwTaperPivot = 1;  // below 2: no taper
        float shortTermCbwTaperExponent = 2.0f;
        float spotterRescueMinSimilarity = 0;
        float spotterRescueMultiWordMinSimilarity = 0;
        bool spotterRescueEnabled = true;
        bool confidentWordBiasGate = true;

        // The built-in values with the tuning variables of the environment as they were at the first
        // call in this process; later changes of the environment are not seen.
        static const Config& defaultConfig();

        // The boost weight for a term of `tokenCount` CTC tokens.
        float adaptiveCbw(float baseCbw, int64_t tokenCount) const;

        bool operator==(const Config&) const = default;
    };

    // The rescorer's own word record: its token range is absent when the word's tokens were not
    // contiguous, its lowest confidence absent when no token had a finite one.
    struct WordTiming {
        std::string word;
        double startTime = 0;
        double endTime = 0;
        std::optional<IndexRange> tokenRange;
        std::optional<float> minConfidence;
        bool operator==(const WordTiming&) const = default;
    };

    struct NormalizedForm {
        std::string normalized;
        int64_t wordCount = 0;
        std::optional<std::string> matchedAlias;  // absent for the canonical text
        bool operator==(const NormalizedForm&) const = default;
    };

    struct TermFormKey {
        std::string text;
        std::vector<std::string> aliases;
        bool operator==(const TermFormKey&) const = default;
    };
    struct TermFormKeyHash {
        size_t operator()(const TermFormKey& key) const noexcept;
    };
    using NormalizedTermForms = std::unordered_map<TermFormKey, std::vector<NormalizedForm>, TermFormKeyHash>;

    enum class CandidateOrigin { wordCentric, termCentricSingleWord, termCentricMultiWord, spotterRescue };
    enum class LegacyApplicationOutcome { applied, rejectedByComparison, unavailableEvidence, supersededByOverlap };

    struct CTCMatchCandidate {
        CandidateOrigin origin = CandidateOrigin::wordCentric;
        std::string originalPhrase;
        std::string vocabTerm;
        std::optional<std::string> matchedAlias;
        std::vector<int> vocabTokens;
        float similarity = 0;
        int64_t spanLength = 0;
        std::vector<int64_t> spanIndices;  // ascending, contiguous
        std::optional<IndexRange> tokenRange;
        double spanStartTime = 0;
        double spanEndTime = 0;
        bool operator==(const CTCMatchCandidate&) const = default;
    };

    struct CTCMatchResult {
        bool shouldReplace = false;
        bool comparisonWasPerformed = false;
        float originalScore = 0;
        float boostedVocabScore = 0;
        std::optional<float> rawVocabularyCTCScore;
        std::optional<float> rawOriginalCTCScore;
        std::optional<float> effectiveBoost;
        std::string replacement;
        std::string reason;
        std::optional<IndexRange> acousticFrameRange;
        std::optional<IndexRange> sourceFrameRange;
        bool operator==(const CTCMatchResult&) const = default;
    };

    struct CandidateEvidence {
        int64_t candidateID = 0;
        CandidateOrigin origin = CandidateOrigin::wordCentric;
        std::string basePhrase;
        std::string canonicalTerm;
        std::optional<std::string> matchedAlias;
        float similarity = 0;
        std::optional<float> rawVocabularyCTCScore;
        std::optional<float> rawOriginalCTCScore;
        std::optional<float> effectiveBoost;
        IndexRange wordRange;
        std::optional<IndexRange> tokenRange;
        std::optional<IndexRange> baseTextUTF8Range;
        std::optional<double> startTime;
        std::optional<double> endTime;
        bool comparisonPassed = false;
        LegacyApplicationOutcome legacyOutcome = LegacyApplicationOutcome::unavailableEvidence;
        std::string reason;
        bool operator==(const CandidateEvidence&) const = default;
    };

    struct CandidateEvidenceOutput {
        std::string baseText;
        std::vector<std::string> baseWords;
        std::vector<CandidateEvidence> candidates;
        bool operator==(const CandidateEvidenceOutput&) const = default;
    };

    struct RescoreOutput {
        std::string text;
        std::vector<RescoringResult> replacements;
        bool wasModified = false;
        std::vector<std::string> detectedTerms;
        bool operator==(const RescoreOutput&) const = default;
    };

    // Where vocabulary terms already occur in the recognised words of one pass: each occurrence
    // once, sorted; and per canonical key the occurrences in the order found.
    struct RecognizedVocabularySpans {
        std::vector<IndexRange> ranges;
        std::map<std::string, std::vector<IndexRange>> rangesByTerm;
        bool operator==(const RecognizedVocabularySpans&) const = default;
    };

    struct SearchWindow {
        IndexRange frames;
        bool createsAdjacentDuplicate = false;
        bool operator==(const SearchWindow&) const = default;
    };

    struct StopwordDecision {
        bool shouldSkip = false;
        float adjustedMinSimilarity = 0;
        bool operator==(const StopwordDecision&) const = default;
    };

    // One entry of a pass's working word list.
    struct WorkingWord {
        std::string word;
        double startTime = 0;
        double endTime = 0;
        bool operator==(const WorkingWord&) const = default;
    };

    enum class FrameRounding { truncate, floor, ceiling };

    // A candidate whose CTC comparison passed, waiting for arbitration at the end of its run.
    struct PendingReplacement {
        std::optional<int64_t> candidateID;  // its evidence entry, when the run keeps evidence
        CTCMatchCandidate candidate;
        CTCMatchResult result;
        float similarity = 0;
        bool operator==(const PendingReplacement&) const = default;
    };

    struct ReplacementArbitration {
        std::vector<PendingReplacement> accepted;  // in acceptance order
        bool operator==(const ReplacementArbitration&) const = default;
    };

    // Every candidate a run evaluated, with where its words sit in the transcript; an entry's ID is
    // its index in `candidates`.
    struct CandidateEvidenceCollector {
        std::string baseText;
        std::vector<std::string> baseWords;
        std::vector<std::optional<IndexRange>> alignedWordRanges;
        std::vector<CandidateEvidence> candidates;
        bool operator==(const CandidateEvidenceCollector&) const = default;
    };

    // A term a recognised word (alone or joined with the words after it) may be a misrecognition of.
    struct CandidateMatch {
        CustomVocabularyTerm term;
        float similarity = 0;
        int64_t spanLength = 1;  // recognised words it would replace
        bool operator==(const CandidateMatch&) const = default;
    };

    struct NearestWord {
        int64_t index = 0;
        double delta = 0;
        bool operator==(const NearestWord&) const = default;
    };

    // A rescorer over the given parts; the comparison forms of every term are computed here.
    VocabularyRescorer(CtcKeywordSpotter spotter, CustomVocabularyContext vocabulary, Config config,
                       std::shared_ptr<const CtcTokenizer> ctcTokenizer, bool debugMode = false);

    // Loads the CTC tokenizer from the folder (by default CtcTokenizer::getCtcModelDirectory()).
    // Throws CtcTokenizerError.
    static VocabularyRescorer create(CtcKeywordSpotter spotter, CustomVocabularyContext vocabulary, Config config,
                                     const std::optional<std::filesystem::path>& ctcModelDirectory = std::nullopt);

    // This rescorer with the term tree over its vocabulary switched on: its runs search word by word.
    VocabularyRescorer withBKTree() const;

    const AppLogger& logger() const { return logger_; }
    const CtcKeywordSpotter& spotter() const { return spotter_; }
    const CustomVocabularyContext& vocabulary() const { return vocabulary_; }
    const std::shared_ptr<const CtcTokenizer>& ctcTokenizer() const { return ctcTokenizer_; }
    bool debugMode() const { return debugMode_; }
    const NormalizedTermForms& normalizedTermForms() const { return normalizedTermForms_; }
    const std::unordered_set<std::string>& vocabularyNormalizedSet() const { return vocabularyNormalizedSet_; }
    bool useBKTree() const { return useBKTree_; }
    const std::optional<BKTree>& bkTree() const { return bkTree_; }
    int bkTreeMaxDistance() const { return ContextBiasingConstants::bkTreeMaxDistance; }
    const Config& config() const { return config_; }

    // Words from token timings, with their token ranges and lowest confidences.
    static std::vector<WordTiming> buildWordTimings(const std::vector<TokenTiming>& tokenTimings);

    static CandidateEvidence makeCandidateEvidence(int64_t candidateID, const CTCMatchCandidate& candidate,
                                                   const CTCMatchResult& result, IndexRange wordRange,
                                                   std::optional<IndexRange> baseTextUTF8Range);

    // ---- Rescoring runs
    //
    // A run returns the transcript unchanged without word timings, and without log-probabilities
    // unless it is a probe. A probe run (`candidateFound` given) ends at the first candidate that
    // keeps the recognised vocabulary spans intact, setting the flag, and evaluates nothing.
    // `candidateEvidence`, when given, receives every evaluated candidate with its final outcome.

    RescoreOutput ctcTokenRescore(std::string_view transcript, const std::vector<TokenTiming>& tokenTimings,
                                  const CtcLogProbs& logProbs, double frameDuration, float cbw, double marginSeconds,
                                  float minSimilarity) const;
    CandidateEvidenceOutput ctcTokenEvaluateCandidates(std::string_view transcript,
                                                       const std::vector<TokenTiming>& tokenTimings,
                                                       const CtcLogProbs& logProbs, double frameDuration, float cbw,
                                                       double marginSeconds, float minSimilarity) const;
    // Whether a run over the text could propose anything; answers true at once when the spotter
    // rescue would run, else runs a probe.
    bool hasCTCRescoringCandidates(std::string_view transcript, const std::vector<TokenTiming>& tokenTimings,
                                   float minSimilarity) const;
    // The run that walks the words and asks the term index (tree or scan) for each.
    RescoreOutput rescoreWithConstrainedCTCWordCentric(std::string_view transcript,
                                                       const std::vector<WordTiming>& wordTimings,
                                                       const CtcLogProbs& logProbs, double frameDuration, float cbw,
                                                       double marginSeconds, float minSimilarity,
                                                       CandidateEvidenceCollector* candidateEvidence = nullptr,
                                                       bool* candidateFound = nullptr) const;
    // The run that walks the terms and scans the words for each, then lets the spotter rescue small
    // vocabularies.
    RescoreOutput rescoreWithConstrainedCTCTermCentric(std::string_view transcript,
                                                       const std::vector<WordTiming>& wordTimings,
                                                       const CtcLogProbs& logProbs, double frameDuration, float cbw,
                                                       double marginSeconds, float minSimilarity,
                                                       CandidateEvidenceCollector* candidateEvidence = nullptr,
                                                       bool* candidateFound = nullptr) const;
    // The terms the word, alone or joined with up to three following words, resembles; ranked by
    // similarity, then longer span. `searchFloor` only widens the term tree's search radius.
    std::vector<CandidateMatch> findCandidateTermsForWord(std::string_view normalizedWord,
                                                          const std::vector<std::string>& adjacentNormalized,
                                                          float minSimilarity,
                                                          std::optional<float> searchFloor = std::nullopt) const;
    // The tokens of consecutive words whose token ranges follow one another without a gap.
    static std::optional<IndexRange> tokenRange(std::span<const int64_t> indices,
                                                const std::vector<WordTiming>& wordTimings);

    // ---- Spotter-anchored rescue

    // Candidates from the keyword spotter's detections, anchored to the words under them; appends
    // the winners of their CTC comparison to `pendingReplacements`.
    void collectSpotterAnchoredCandidates(const std::vector<WordTiming>& wordTimings, const CtcLogProbs& logProbs,
                                          double frameDuration, float cbw, double marginSeconds,
                                          const std::unordered_set<std::string>& vocabularyNormalizedSet,
                                          const RecognizedVocabularySpans& recognizedSpans,
                                          std::vector<PendingReplacement>& pendingReplacements,
                                          CandidateEvidenceCollector* candidateEvidence) const;
    // The consecutive words under [start, end]; else the nearest word by centre when it lies within
    // the radius; else none.
    std::vector<int64_t> wordIndices(const std::vector<WordTiming>& wordTimings, double start, double end,
                                     double fallbackRadius) const;
    static std::optional<NearestWord> nearestWord(const std::vector<WordTiming>& wordTimings, double center);

    // ---- Arbitration and application

    static std::optional<int64_t> recordCandidateEvidence(const CTCMatchCandidate& candidate,
                                                          const CTCMatchResult& result,
                                                          CandidateEvidenceCollector* candidateEvidence);
    // Ranked by similarity in steps of 0.05, then shorter span, then similarity; each accepted unless
    // it takes an occupied word or repeats a term's audio. A replacement whose term aligned inside
    // its own words displaces earlier same-term replacements over other words that share its audio.
    static ReplacementArbitration arbitratePendingReplacements(const std::vector<PendingReplacement>& pending,
                                                               const std::set<int64_t>& occupiedIndices);
    static void reconcileLegacyOutcomes(std::vector<CandidateEvidence>& candidates,
                                        const std::set<int64_t>& appliedCandidateIDs);
    // Arbitrates, applies the accepted replacements to the words and joins the non-empty words.
    RescoreOutput finalizeReplacements(const std::vector<PendingReplacement>& pendingReplacements,
                                       std::vector<WorkingWord>& modifiedWords, std::set<int64_t>& replacedIndices,
                                       std::vector<RescoringResult>& replacements,
                                       CandidateEvidenceCollector* candidateEvidence) const;

    // ---- Normalisation, similarity and comparison forms

    // Lower-cased; letters, marks, numbers, ' and - kept; runs of space, tab and LF become one
    // space; everything else dropped without separating its neighbours.
    static std::string normalizeForSimilarity(std::string_view text);
    // 1 − edit distance ÷ longer length, over the lower-cased grapheme clusters; 1 for two empty texts.
    static float stringSimilarity(std::string_view a, std::string_view b);
    float requiredSimilarity(float minSimilarity, int64_t spanLength) const;

    static std::vector<NormalizedForm> normalizedForms(std::string_view canonicalTerm,
                                                       const std::vector<std::string>& aliases);
    // Terms equal after lower-casing share their aliases.
    static NormalizedTermForms prepareNormalizedForms(const CustomVocabularyContext& vocabulary);
    std::vector<NormalizedForm> buildNormalizedForms(const CustomVocabularyTerm& term) const;

    // ---- Alignment of words to the transcript (UTF-8 byte offsets)

    // Each word's range when the words can be placed in the text in exactly one way; otherwise all
    // absent. An entry is also absent when its placement is not bounded by safe characters.
    static std::vector<std::optional<IndexRange>> alignBaseWordsToUTF8Ranges(std::string_view baseText,
                                                                             const std::vector<std::string>& baseWords);
    // The byte range without quotation wrappers and trailing sentence punctuation, when what is
    // left starts and ends with a safe character.
    static std::optional<IndexRange> lexicalUTF8Range(IndexRange range, std::string_view text);
    static bool isSafeLexicalBoundary(std::string_view character);
    // Absent unless both offsets lie in the text on character boundaries.
    static std::optional<std::string_view> substring(std::string_view text, IndexRange utf8Range);
    static std::optional<IndexRange> candidateBaseTextUTF8Range(
        IndexRange wordRange, const std::vector<std::optional<IndexRange>>& alignedWordRanges,
        std::string_view baseText, std::string_view basePhrase);

    // ---- Span protection

    // The normalised text after ’ became '.
    static std::string canonicalKey(std::string_view text);
    static RecognizedVocabularySpans recognizedVocabularySpans(const std::vector<WordTiming>& wordTimings,
                                                               const std::vector<CustomVocabularyTerm>& canonicalTerms);
    static bool preservesRecognizedSpans(const CTCMatchCandidate& candidate,
                                         const RecognizedVocabularySpans& recognizedSpans,
                                         const std::vector<WordTiming>& wordTimings);
    static SearchWindow protectedSearchWindow(const CTCMatchCandidate& candidate,
                                              const std::vector<WordTiming>& wordTimings,
                                              const RecognizedVocabularySpans& recognizedSpans, double frameDuration,
                                              int64_t frameCount, double marginSeconds);
    static std::string preservingPossessive(std::string_view replacement, std::string_view recognizedPhrase);
    static std::string preservingBoundaryPunctuation(std::string_view replacement,
                                                     const std::vector<std::string>& spanWords);
    static bool isCanonicalMatch(std::string_view lexical, std::string_view canonicalKey);
    static std::string lexicalPhrase(const std::vector<std::string>& words, std::span<const int64_t> indices);
    static bool isTextSupportedRepetition(const CTCMatchCandidate& candidate);
    static bool isCloseSpelling(const CTCMatchCandidate& candidate);

    // Seconds to a frame index in [0, frameCount]; absent when the quotient is not finite (a
    // non-finite time, or a frame duration that is not positive).
    static std::optional<int64_t> frameIndex(double seconds, double frameDuration, FrameRounding rounding,
                                             int64_t frameCount);

    // ---- CTC match evaluation

    CTCMatchResult evaluateCTCMatch(const CTCMatchCandidate& candidate, const std::vector<WordTiming>& wordTimings,
                                    const RecognizedVocabularySpans& recognizedSpans, const CtcLogProbs& logProbs,
                                    double frameDuration, float cbw, double marginSeconds) const;
    StopwordDecision checkStopwordRules(std::string_view normalizedWord, int64_t spanLength,
                                        const std::vector<std::string>& spanWords, std::string_view vocabTerm,
                                        float currentSimilarity) const;
    float checkLengthRatioRules(std::string_view normalizedWord, std::string_view vocabTerm, float currentSimilarity,
                                float minSimilarity) const;
    static std::string ctcComparisonReason(std::string_view prefix, std::string_view vocabularyTerm,
                                           float boostedVocabularyScore, std::string_view originalPhrase,
                                           float originalScore, bool comparisonPassed);
    void applyReplacement(const CTCMatchResult& result, const CTCMatchCandidate& candidate,
                          std::vector<WorkingWord>& modifiedWords, std::set<int64_t>& replacedIndices,
                          std::vector<RescoringResult>& replacements) const;

    static const std::unordered_set<std::string>& multiWordStopwords();  // 83 words
    static const std::unordered_set<std::string>& stopwords();           // 122 words

private:
    struct Run;
    enum class Completion { goOn, probeHit };

    RescoreOutput evaluateTokenCandidates(std::string_view transcript, const std::vector<TokenTiming>& tokenTimings,
                                          const CtcLogProbs& logProbs, double frameDuration, float cbw,
                                          double marginSeconds, float minSimilarity,
                                          CandidateEvidenceCollector* candidateEvidence, bool* candidateFound) const;
    RescoreOutput dispatch(std::string_view transcript, const std::vector<WordTiming>& wordTimings,
                           const CtcLogProbs& logProbs, double frameDuration, float cbw, double marginSeconds,
                           float minSimilarity, CandidateEvidenceCollector* candidateEvidence,
                           bool* candidateFound) const;
    // False when the run ends with the unchanged output; else the header lines and the run state.
    bool beginRun(Run& run, bool wordCentric) const;
    Completion completeCandidate(Run& run, CTCMatchCandidate candidate) const;
    RescoreOutput finishRun(Run& run) const;
    Completion walkWord(Run& run, size_t index, float searchFloor) const;
    struct TermCentricWords;
    Completion scanTerm(Run& run, const CustomVocabularyTerm& term, TermCentricWords& words) const;

    AppLogger logger_{"VocabularyRescorer"};
    CtcKeywordSpotter spotter_;
    CustomVocabularyContext vocabulary_;
    std::shared_ptr<const CtcTokenizer> ctcTokenizer_;
    bool debugMode_ = false;
    bool useBKTree_ = false;
    std::optional<BKTree> bkTree_;
    NormalizedTermForms normalizedTermForms_;
    std::unordered_set<std::string> vocabularyNormalizedSet_;
    // Lets a term-centric run visit only the terms its texts could resemble; a debug run visits
    // them all, so that its lines name every term it passes over.
    std::shared_ptr<const TermTextIndex> termIndex_;
    Config config_;
};

std::string_view rawValue(VocabularyRescorer::CandidateOrigin origin);
std::string_view rawValue(VocabularyRescorer::LegacyApplicationOutcome outcome);
template <>
std::optional<VocabularyRescorer::CandidateOrigin> fromRawValue<VocabularyRescorer::CandidateOrigin>(
    std::string_view rawValue);
template <>
std::optional<VocabularyRescorer::LegacyApplicationOutcome> fromRawValue<VocabularyRescorer::LegacyApplicationOutcome>(
    std::string_view rawValue);

}  // namespace vocalith
