// The entry points of a rescoring run, their dispatch between the two search modes, the prologue
// every run starts with and the steps every proposed candidate ends with.
#include "Vocalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/Rescorer/RescoringRun.hpp"

#include "Vocalith/Shared/DecimalText.hpp"
#include "Vocalith/Shared/StringUtils.hpp"

#include <algorithm>
#include <limits>

namespace vocalith {
// Turns token timings and CTC log probabilities into vocabulary replacements for a transcript. The
// entry methods build word timings and go through dispatch, which picks one of two searches. The
// steps share one run state: beginRun fills its per-word texts and must return true first,
// completeCandidate then filters and scores a proposed match and queues it if accepted, and
// finishRun hands the queue to finalizeReplacements. A non-null candidateFound turns the same path
// into a probe, which reports that a candidate exists without scoring it.
float normalizedTextSimilarity(std::string_view a, std::string_view b) {
    const auto d = StringUtils::graphemeDistance(a, b);
    const int longer = std::max(d.lengthA, d.lengthB);
    if (longer < 1) return 1.0f;
    return 1.0f - static_cast<float>(d.distance) / static_cast<float>(longer);
}

// Both searches take the same arguments, so the two optional pointers alone decide what kind of
// run this is: candidateEvidence collects what was considered, and candidateFound makes the run a
// probe.
VocabularyRescorer::RescoreOutput VocabularyRescorer::dispatch(std::string_view transcript,
                                                               const std::vector<WordTiming>& wordTimings,
                                                               const CtcLogProbs& logProbs, double frameDuration,
                                                               float cbw, double marginSeconds, float minSimilarity,
                                                               CandidateEvidenceCollector* candidateEvidence,
                                                               bool* candidateFound) const {
    if (useBKTree_)
        return rescoreWithConstrainedCTCWordCentric(transcript, wordTimings, logProbs, frameDuration, cbw,
                                                    marginSeconds, minSimilarity, candidateEvidence, candidateFound);
    return rescoreWithConstrainedCTCTermCentric(transcript, wordTimings, logProbs, frameDuration, cbw, marginSeconds,
                                                minSimilarity, candidateEvidence, candidateFound);
}

VocabularyRescorer::RescoreOutput VocabularyRescorer::ctcTokenRescore(std::string_view transcript,
                                                                      const std::vector<TokenTiming>& tokenTimings,
                                                                      const CtcLogProbs& logProbs, double frameDuration,
                                                                      float cbw, double marginSeconds,
                                                                      float minSimilarity) const {
    return dispatch(transcript, buildWordTimings(tokenTimings), logProbs, frameDuration, cbw, marginSeconds,
                    minSimilarity, nullptr, nullptr);
}

VocabularyRescorer::RescoreOutput VocabularyRescorer::evaluateTokenCandidates(
    std::string_view transcript, const std::vector<TokenTiming>& tokenTimings, const CtcLogProbs& logProbs,
    double frameDuration, float cbw, double marginSeconds, float minSimilarity,
    CandidateEvidenceCollector* candidateEvidence, bool* candidateFound) const {
    // Built once and used for both the evidence and the search, so that word indices found by the
    // search also fit baseWords and alignedWordRanges.
    const auto wordTimings = buildWordTimings(tokenTimings);
    if (candidateEvidence) {
        // The base text, words and byte ranges are filled before dispatch, because
        // completeCandidate records evidence into this same collector while the search runs. The
        // alignment reads the collector's own copies, so text and words have to be set first.
        candidateEvidence->baseText = std::string(transcript);
        candidateEvidence->baseWords.clear();
        for (const auto& word : wordTimings) candidateEvidence->baseWords.push_back(word.word);
        candidateEvidence->alignedWordRanges =
            alignBaseWordsToUTF8Ranges(candidateEvidence->baseText, candidateEvidence->baseWords);
    }
    return dispatch(transcript, wordTimings, logProbs, frameDuration, cbw, marginSeconds, minSimilarity,
                    candidateEvidence, candidateFound);
}

VocabularyRescorer::CandidateEvidenceOutput VocabularyRescorer::ctcTokenEvaluateCandidates(
    std::string_view transcript, const std::vector<TokenTiming>& tokenTimings, const CtcLogProbs& logProbs,
    double frameDuration, float cbw, double marginSeconds, float minSimilarity) const {
    CandidateEvidenceCollector trail;
    // The rescored output is dropped here; what the caller gets is the evidence gathered in trail,
    // which is local and can therefore be moved from.
    evaluateTokenCandidates(transcript, tokenTimings, logProbs, frameDuration, cbw, marginSeconds, minSimilarity,
                            &trail, nullptr);
    return {std::move(trail.baseText), std::move(trail.baseWords), std::move(trail.candidates)};
}

// A cheap check that needs no log probabilities. True means that a full run may have something to
// do, not that a replacement will be made.
bool VocabularyRescorer::hasCTCRescoringCandidates(std::string_view transcript,
                                                   const std::vector<TokenTiming>& tokenTimings,
                                                   float minSimilarity) const {
    if (vocabulary_.terms.empty() || tokenTimings.empty()) return false;
    // With the spotter enabled, at most spotterRescueMaxTerms terms and the term-centric search
    // selected, the answer is true without a text search. With 10 terms this shortcut applies,
    // with 11 the text probe below decides.
    if (config_.spotterRescueEnabled && vocabulary_.terms.size() <= spotterRescueMaxTerms && !useBKTree_) return true;
    bool found = false;
    // The empty log probabilities and zero timing values are placeholders. beginRun accepts them
    // because &found is set, and completeCandidate returns before it would score with them.
    const CtcLogProbs none;
    dispatch(transcript, buildWordTimings(tokenTimings), none, 0, 0, 0, minSimilarity, nullptr, &found);
    return found;
}

// Returns false when there is nothing to search, and then the run's word lists stay unfilled, so a
// caller must not go on with the run.
bool VocabularyRescorer::beginRun(Run& run, bool wordCentric) const {
    if (run.wordTimings.empty()) return false;
    // A scoring run needs acoustic frames, whereas a probe compares text and may go on without
    // them.
    if (!run.candidateFound && run.logProbs.empty()) return false;
    if (debugMode_) {
        logger_.debug(wordCentric ? "=== VocabularyRescorer (Constrained CTC - Word-Centric) ==="
                                  : "=== VocabularyRescorer (Constrained CTC - Term-Centric) ===");
        std::string counts =
            "Words: " + std::to_string(run.wordTimings.size()) + ", Frames: " + std::to_string(run.logProbs.size());
        if (wordCentric) counts += ", Vocab: " + std::to_string(vocabulary_.terms.size());
        logger_.debug(counts);
        logger_.debug("Frame duration: " + fixedText(run.frameDuration, 4) + "s");
        logger_.debug("CBW: " + decimalText(run.cbw) + ", Margin: " + decimalText(run.marginSeconds) +
                      "s, MinSimilarity: " + decimalText(run.minSimilarity));
        if (wordCentric)
            logger_.debug(std::string("Mode: ") + (useBKTree_ ? "BK-tree O(W × log V)" : "Linear scan O(W × V)"));
    }
    // The three lists are parallel to wordTimings: entry i in each belongs to word i. Code that
    // indexes them by word position depends on one push to each list per word.
    run.modifiedWords.reserve(run.wordTimings.size());
    run.normalizedWords.reserve(run.wordTimings.size());
    run.lexicalWords.reserve(run.wordTimings.size());
    for (const auto& word : run.wordTimings) {
        run.modifiedWords.push_back({word.word, word.startTime, word.endTime});
        run.normalizedWords.push_back(normalizeForSimilarity(word.word));
        run.lexicalWords.push_back(canonicalKey(word.word));
    }
    run.recognizedSpans = recognizedVocabularySpans(run.wordTimings, vocabulary_.terms);
    return true;
}

// The order of the steps matters: the filter for recognised spans comes before the probe answer,
// so a probe does not report a candidate that a scoring run would discard at this point.
VocabularyRescorer::Completion VocabularyRescorer::completeCandidate(Run& run, CTCMatchCandidate candidate) const {
    if (!preservesRecognizedSpans(candidate, run.recognizedSpans, run.wordTimings)) return Completion::goOn;
    if (run.candidateFound) {
        *run.candidateFound = true;
        return Completion::probeHit;
    }
    auto result = evaluateCTCMatch(candidate, run.wordTimings, run.recognizedSpans, run.logProbs, run.frameDuration,
                                   run.cbw, run.marginSeconds);
    // Evidence is recorded for rejected matches too, and before the moves below empty candidate
    // and result. The returned id links a queued replacement to its record.
    const auto id = recordCandidateEvidence(candidate, result, run.candidateEvidence);
    if (result.shouldReplace) {
        // Copied out first, because the braces below are evaluated from left to right and
        // candidate has been moved from by the time the last field is set.
        const float similarity = candidate.similarity;
        run.pending.push_back({id, std::move(candidate), std::move(result), similarity});
    }
    return Completion::goOn;
}

// Accepted matches have only been queued up to here, so finalizeReplacements sees them together
// with the word list and the indices already replaced.
VocabularyRescorer::RescoreOutput VocabularyRescorer::finishRun(Run& run) const {
    return finalizeReplacements(run.pending, run.modifiedWords, run.replacedIndices, run.replacements,
                                run.candidateEvidence);
}

// Joins the token ranges of consecutive words into one half-open range, or gives nothing if the
// words or their tokens leave a gap. Words 3 and 4 with tokens [5, 7) and [7, 8) give [5, 8); if
// word 4 began at token 9, the result would be empty.
std::optional<IndexRange> VocabularyRescorer::tokenRange(std::span<const int64_t> indices,
                                                         const std::vector<WordTiming>& wordTimings) {
    if (indices.empty()) return std::nullopt;
    const auto count = static_cast<int64_t>(wordTimings.size());
    const auto tokensOf = [&](int64_t i) -> const std::optional<IndexRange>& {
        return wordTimings[static_cast<size_t>(i)].tokenRange;
    };
    // The bounds tests come first because tokensOf indexes wordTimings without a check of its own.
    if (indices.front() < 0 || indices.front() >= count || !tokensOf(indices.front())) return std::nullopt;
    IndexRange range = *tokensOf(indices.front());
    for (size_t k = 1; k < indices.size(); ++k) {
        const int64_t previous = indices[k - 1];
        const int64_t i = indices[k];
        // Indices must rise by exactly one, so duplicates and reversed order are refused. The test
        // against the largest value stands before previous + 1 to keep that sum from overflowing.
        if (i < 0 || i >= count || previous == std::numeric_limits<int64_t>::max() || i != previous + 1)
            return std::nullopt;
        const auto& tokens = tokensOf(i);
        if (!tokens || tokens->lower != range.upper) return std::nullopt;
        range.upper = tokens->upper;
    }
    return range;
}

}  // namespace vocalith
