// The term-centric search: for each vocabulary term, windows of recognised words compared with its
// multi-word forms, then single words (and two or three words run together) compared with its
// single-word forms.
#include "Vocalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/Rescorer/RescoringRun.hpp"
#include "Vocalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/UnicodeText.hpp"
#include "Vocalith/Shared/TextUtils.hpp"

#include <algorithm>
#include <limits>
#include <numeric>
#include <optional>

namespace vocalith {
namespace {

// A following word this close to a form is a word of its own, not the tail of a compound.
constexpr float standaloneWordSimilarity = 0.9f;
constexpr size_t maxWindowWords = 4;
constexpr size_t twoWordCompoundMinCharacters = 4;
constexpr size_t threeWordCompoundMinCharacters = 8;

// Non-empty parts of the text split at any of the separators.
int64_t partCount(std::string_view text, std::string_view separators) {
    int64_t count = 0;
    size_t start = 0;
    while (start <= text.size()) {
        const size_t end = std::min(text.find_first_of(separators, start), text.size());
        if (end > start) ++count;
        start = end + 1;
    }
    return count;
}

struct BestForm {
    float similarity = 0;
    std::optional<std::string> alias;
};

// The first form of the highest similarity, when it beats `best`.
void improve(BestForm& best, std::string_view text, const std::vector<const VocabularyRescorer::NormalizedForm*>& forms,
             bool* improved = nullptr) {
    for (const auto* form : forms) {
        const float similarity = VocabularyRescorer::stringSimilarity(text, form->normalized);
        if (similarity > best.similarity) {
            best = {similarity, form->matchedAlias};
            if (improved) *improved = true;
        }
    }
}

}  // namespace

VocabularyRescorer::RescoreOutput VocabularyRescorer::rescoreWithConstrainedCTCTermCentric(
    std::string_view transcript, const std::vector<WordTiming>& wordTimings, const CtcLogProbs& logProbs,
    double frameDuration, float cbw, double marginSeconds, float minSimilarity,
    CandidateEvidenceCollector* candidateEvidence, bool* candidateFound) const {
    Run run{transcript,    wordTimings,   logProbs,          frameDuration, cbw,
            marginSeconds, minSimilarity, candidateEvidence, candidateFound};
    if (!beginRun(run, false)) return {std::string(transcript), {}, false, {}};

    std::vector<int64_t> wordPieces;
    wordPieces.reserve(run.normalizedWords.size());
    for (const auto& word : run.normalizedWords) wordPieces.push_back(std::max<int64_t>(partCount(word, "-"), 1));
    const bool hyphenated = std::any_of(wordPieces.begin(), wordPieces.end(), [](int64_t n) { return n >= 2; });

    for (const auto& term : vocabulary_.terms)
        if (scanTerm(run, term, wordPieces, hyphenated) == Completion::probeHit)
            return {std::string(transcript), {}, false, {}};

    if (config_.spotterRescueEnabled && vocabulary_.terms.size() <= 10)
        collectSpotterAnchoredCandidates(run.wordTimings, run.logProbs, run.frameDuration, run.cbw, run.marginSeconds,
                                         vocabularyNormalizedSet_, run.recognizedSpans, run.pending,
                                         run.candidateEvidence);
    return finishRun(run);
}

VocabularyRescorer::Completion VocabularyRescorer::scanTerm(Run& run, const CustomVocabularyTerm& term,
                                                            const std::vector<int64_t>& wordPieces,
                                                            bool hyphenated) const {
    const float baseThreshold = term.minSimilarity.value_or(run.minSimilarity);
    const std::string key = canonicalKey(term.text);
    const size_t termCharacters = unicode::characterCount(term.text);
    if (static_cast<int64_t>(termCharacters) < vocabulary_.minTermLength) {
        if (debugMode_)
            logger_.debug("  Skipping '" + term.text + "': too short (" + std::to_string(termCharacters) + " < " +
                          std::to_string(vocabulary_.minTermLength) + " chars)");
        return Completion::goOn;
    }
    const auto& tokens = term.ctcTokenIds ? term.ctcTokenIds : term.tokenIds;
    if (!tokens || tokens->empty()) return Completion::goOn;
    const auto forms = buildNormalizedForms(term);
    if (forms.empty()) return Completion::goOn;

    std::unordered_set<std::string> formSet;
    std::vector<const NormalizedForm*> multiWordForms;
    std::vector<const NormalizedForm*> singleWordForms;
    for (const auto& form : forms) {
        formSet.insert(form.normalized);
        if (form.wordCount >= 2) multiWordForms.push_back(&form);
        if (form.wordCount == 1) singleWordForms.push_back(&form);
    }
    const auto isOtherTermsText = [&](const std::string& normalized) {
        return vocabularyNormalizedSet_.contains(normalized) && !formSet.contains(normalized);
    };
    const size_t wordCount = run.wordTimings.size();
    const auto makeCandidate = [&](CandidateOrigin origin, std::string phrase, const BestForm& best, size_t first,
                                   size_t size) {
        CTCMatchCandidate candidate;
        candidate.origin = origin;
        candidate.originalPhrase = std::move(phrase);
        candidate.vocabTerm = term.text;
        candidate.matchedAlias = best.alias;
        candidate.vocabTokens = *tokens;
        candidate.similarity = best.similarity;
        candidate.spanLength = static_cast<int64_t>(size);
        candidate.spanIndices.resize(size);
        std::iota(candidate.spanIndices.begin(), candidate.spanIndices.end(), static_cast<int64_t>(first));
        candidate.tokenRange = tokenRange(candidate.spanIndices, run.wordTimings);
        candidate.spanStartTime = run.wordTimings[first].startTime;
        candidate.spanEndTime = run.wordTimings[first + size - 1].endTime;
        return candidate;
    };
    const auto recognizedPhrase = [&](size_t first, size_t size) {
        std::vector<std::string_view> words;
        for (size_t i = first; i < first + size; ++i) words.push_back(run.wordTimings[i].word);
        return joined(words, " ");
    };

    if (!multiWordForms.empty()) {
        int64_t largest = 0;
        int64_t smallest = std::numeric_limits<int64_t>::max();
        std::unordered_set<int64_t> pieceSet;
        for (const auto* form : multiWordForms) {
            largest = std::max(largest, form->wordCount);
            smallest = std::min(smallest, form->wordCount);
            pieceSet.insert(partCount(form->normalized, " -"));
        }
        const auto largestWindow = static_cast<int64_t>(std::min<int64_t>(largest + 1, maxWindowWords));
        // A form this long is never looked for, and neither is the term's single-word alias.
        if (smallest > largestWindow) return Completion::goOn;
        const int64_t smallestWindow = hyphenated ? 1 : smallest;
        for (auto size = static_cast<size_t>(smallestWindow);
             size <= static_cast<size_t>(largestWindow) && size <= wordCount; ++size) {
            for (size_t start = 0; start + size <= wordCount; ++start) {
                if (static_cast<int64_t>(size) < smallest) {
                    const int64_t sum =
                        std::accumulate(wordPieces.begin() + static_cast<std::ptrdiff_t>(start),
                                        wordPieces.begin() + static_cast<std::ptrdiff_t>(start + size), int64_t{0});
                    if (!pieceSet.contains(sum)) continue;
                }
                std::string phrase = recognizedPhrase(start, size);
                const std::string normalized = normalizeForSimilarity(phrase);
                if (normalized.empty()) continue;
                std::vector<int64_t> window(size);
                std::iota(window.begin(), window.end(), static_cast<int64_t>(start));
                if (isCanonicalMatch(lexicalPhrase(run.lexicalWords, window), key)) continue;
                if (isOtherTermsText(normalized)) {
                    if (debugMode_)
                        logger_.debug("  [MULTI] Skipping '" + term.text + "': phrase '" + phrase +
                                      "' matches another vocab term");
                    continue;
                }
                BestForm best;
                improve(best, normalized, multiWordForms);
                if (best.similarity <
                    requiredSimilarity(baseThreshold, std::max<int64_t>(2, static_cast<int64_t>(size))))
                    continue;
                auto candidate =
                    makeCandidate(CandidateOrigin::termCentricMultiWord, std::move(phrase), best, start, size);
                if (completeCandidate(run, std::move(candidate)) == Completion::probeHit) return Completion::probeHit;
            }
        }
    }

    if (singleWordForms.empty()) return Completion::goOn;
    // Each word's best single-word form, computed once: the scan of a word and the compound guard
    // of the words before it both need it.
    std::vector<std::optional<BestForm>> wordBest(wordCount);
    const auto bestFor = [&](size_t w) -> const BestForm& {
        if (!wordBest[w]) {
            BestForm best;
            improve(best, run.normalizedWords[w], singleWordForms);
            wordBest[w] = std::move(best);
        }
        return *wordBest[w];
    };
    const auto standalone = [&](size_t w) { return bestFor(w).similarity >= standaloneWordSimilarity; };

    for (size_t w = 0; w < wordCount; ++w) {
        const std::string& normalized = run.normalizedWords[w];
        if (normalized.empty()) continue;
        if (isCanonicalMatch(run.lexicalWords[w], key)) continue;
        if (isOtherTermsText(normalized)) {
            if (debugMode_)
                logger_.debug("  Skipping '" + term.text + "': word '" + run.wordTimings[w].word +
                              "' matches another vocab term");
            continue;
        }
        BestForm best = bestFor(w);
        size_t span = 1;
        const std::string* next1 = w + 1 < wordCount ? &run.normalizedWords[w + 1] : nullptr;
        const std::string* next2 = w + 2 < wordCount ? &run.normalizedWords[w + 2] : nullptr;
        if (next1 && !next1->empty() && termCharacters >= twoWordCompoundMinCharacters && !standalone(w + 1)) {
            bool improved = false;
            improve(best, normalized + *next1, singleWordForms, &improved);
            if (improved) span = 2;
        }
        if (next1 && next2 && !next1->empty() && !next2->empty() && termCharacters >= threeWordCompoundMinCharacters &&
            !standalone(w + 1) && !standalone(w + 2)) {
            bool improved = false;
            improve(best, normalized + *next1 + *next2, singleWordForms, &improved);
            if (improved) span = 3;
        }
        float threshold = requiredSimilarity(baseThreshold, static_cast<int64_t>(span));
        std::vector<std::string> spanWords;
        if (span == 1) {
            threshold = checkLengthRatioRules(normalized, term.text, best.similarity, threshold);
        } else {
            spanWords.assign(run.normalizedWords.begin() + static_cast<std::ptrdiff_t>(w),
                             run.normalizedWords.begin() + static_cast<std::ptrdiff_t>(w + span));
        }
        const auto stopword =
            checkStopwordRules(normalized, static_cast<int64_t>(span), spanWords, term.text, threshold);
        if (stopword.shouldSkip || stopword.adjustedMinSimilarity > best.similarity) continue;
        auto candidate =
            makeCandidate(CandidateOrigin::termCentricSingleWord, recognizedPhrase(w, span), best, w, span);
        if (completeCandidate(run, std::move(candidate)) == Completion::probeHit) return Completion::probeHit;
    }
    return Completion::goOn;
}

}  // namespace vocalith
