// The term-centric search: for each vocabulary term, windows of recognised words compared with its
// multi-word forms, then single words (and two or three words run together) compared with its
// single-word forms.
#include "Vocalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/Rescorer/RescoringRun.hpp"
#include "Vocalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/Rescorer/TermTextIndex.hpp"
#include "Vocalith/Shared/TextUtils.hpp"
#include "platform/unicode/UnicodeText.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <numeric>
#include <optional>

namespace vocalith {
namespace {

// A following word this close to a form is a word of its own, not the tail of a compound.
constexpr float standaloneWordSimilarity = 0.9f;
// Bounds the scanned windows, the cache that holds them and the texts given to the reachability
// check, so all three change together.
constexpr size_t maxWindowWords = 4;
// Smallest term lengths, in characters, for which two or three words are tried run together.
constexpr size_t twoWordCompoundMinCharacters = 4;
constexpr size_t threeWordCompoundMinCharacters = 8;

// Non-empty parts of the text split at any of the separators.
int64_t partCount(std::string_view text, std::string_view separators) {
    int64_t count = 0;
    size_t start = 0;
    // Runs up to and including the text's size; a missing separator is read as the end, and the
    // step past it stops the loop. Adjacent separators leave empty parts that are not counted, so
    // "a--b" split at "-" gives 2 and an empty text gives 0.
    while (start <= text.size()) {
        const size_t end = std::min(text.find_first_of(separators, start), text.size());
        if (end > start) ++count;
        start = end + 1;
    }
    return count;
}

// A similarity of 0 without an alias is the starting state, in which no form has matched yet.
struct BestForm {
    float similarity = 0;
    std::optional<std::string> alias;
};

// The first form of the highest similarity, when it beats `best`.
void improve(BestForm& best, std::string_view text, const std::vector<const VocabularyRescorer::NormalizedForm*>& forms,
             bool* improved = nullptr) {
    for (const auto* form : forms) {
        const float similarity = normalizedTextSimilarity(text, form->normalized);
        if (similarity > best.similarity) {
            best = {similarity, form->matchedAlias};
            // Only ever set to true, so the caller has to start it at false.
            if (improved) *improved = true;
        }
    }
}

}  // namespace

// What every term compares with, the same for all terms of a run: made once, windows when first needed.
struct VocabularyRescorer::TermCentricWords {
    struct Window {
        std::string phrase;      // the recognised words joined with single spaces
        std::string normalized;  // of the phrase
        // The normalised phrase is the form of some term, not necessarily the one being scanned.
        bool readsAsVocabulary = false;
        std::vector<int64_t> indices;
    };

    std::vector<int64_t> pieces;  // parts at "-" of each normalised word, at least 1
    // At least one word has two or more parts, which lets scanTerm try windows smaller than a
    // form's word count.
    bool hyphenated = false;
    std::vector<char> readsAsVocabulary;   // the normalised word is some term's form
    std::vector<std::string> withNext;     // the normalised word and the next one run together
    std::vector<std::string> withNextTwo;  // … and the one after that
    // Size 0 is never used; it only lets the size serve directly as the index. An inner vector
    // stays empty until some term first needs a window of that size.
    std::array<std::vector<std::optional<Window>>, maxWindowWords + 1> windows;  // by size, then start
};

// Prepares the tables all terms share, rules out terms that no text can reach, and scans the rest
// one after another. Candidates gather in the run as pending replacements, joined by those of the
// spotter rescue, and finishRun turns them into the output.
VocabularyRescorer::RescoreOutput VocabularyRescorer::rescoreWithConstrainedCTCTermCentric(
    std::string_view transcript, const std::vector<WordTiming>& wordTimings, const CtcLogProbs& logProbs,
    double frameDuration, float cbw, double marginSeconds, float minSimilarity,
    CandidateEvidenceCollector* candidateEvidence, bool* candidateFound) const {
    Run run{transcript,    wordTimings,   logProbs,          frameDuration, cbw,
            marginSeconds, minSimilarity, candidateEvidence, candidateFound};
    if (!beginRun(run, false)) return {std::string(transcript), {}, false, {}};

    TermCentricWords words;
    const auto& normalized = run.normalizedWords;
    const size_t count = normalized.size();
    for (size_t w = 0; w < count; ++w) {
        // An empty word or one made only of hyphens still counts as one part, so a window's sum is
        // never below its number of words.
        words.pieces.push_back(std::max<int64_t>(partCount(normalized[w], "-"), 1));
        words.hyphenated = words.hyphenated || words.pieces.back() >= 2;
        words.readsAsVocabulary.push_back(vocabularyNormalizedSet_.contains(normalized[w]));
        // The last words have no successors and get an empty string, which keeps these lists
        // parallel to the normalised words.
        words.withNext.push_back(w + 1 < count ? normalized[w] + normalized[w + 1] : std::string());
        words.withNextTwo.push_back(w + 2 < count ? words.withNext.back() + normalized[w + 2] : std::string());
    }

    // Every text a term's forms are compared with: the words, words run together, and windows.
    std::vector<std::string> texts;
    // This list has to cover every text that scanTerm compares. A comparison added there but not
    // here could lose matches, because the term might be ruled out before it is scanned.
    for (size_t w = 0; w < count; ++w) {
        texts.push_back(normalized[w]);
        texts.push_back(words.withNext[w]);
        texts.push_back(words.withNextTwo[w]);
    }
    for (size_t size = 1; size <= maxWindowWords && size <= count; ++size) {
        for (size_t start = 0; start + size <= count; ++start) {
            std::vector<std::string_view> phrase;
            for (size_t i = start; i < start + size; ++i) phrase.push_back(run.wordTimings[i].word);
            // The recognised words are joined first and normalised afterwards, exactly as scanTerm
            // builds its windows; normalising word by word might give a different text.
            texts.push_back(normalizeForSimilarity(joined(phrase, " ")));
        }
    }
    // The threshold per term is the same one scanTerm starts from: the term's own minimum,
    // otherwise the run's.
    const auto reachable = termIndex_->reachable(
        texts, [&](size_t i) { return vocabulary_.terms[i].minSimilarity.value_or(run.minSimilarity); });
    for (size_t i = 0; i < vocabulary_.terms.size(); ++i) {
        // The lowest threshold any rule accepts is the base one (the others only raise it).
        if (!reachable[i] && !debugMode_) continue;
        // A probe hit ends the whole run; the transcript is returned unchanged and pending
        // candidates are dropped.
        if (scanTerm(run, vocabulary_.terms[i], words) == Completion::probeHit)
            return {std::string(transcript), {}, false, {}};
    }

    // Runs after the text searches and adds to the same pending list, but only while the
    // vocabulary stays within the size limit.
    if (config_.spotterRescueEnabled && vocabulary_.terms.size() <= spotterRescueMaxTerms)
        collectSpotterAnchoredCandidates(run.wordTimings, run.logProbs, run.frameDuration, run.cbw, run.marginSeconds,
                                         vocabularyNormalizedSet_, run.recognizedSpans, run.pending,
                                         run.candidateEvidence);
    return finishRun(run);
}

// Two passes over the words: windows against the multi-word forms, then each word, alone or run
// together with its successors, against the single-word forms. In both, words that already read as
// this term or another one are passed over, and each candidate that meets its threshold goes to
// completeCandidate. A probe hit there is handed up at once.
VocabularyRescorer::Completion VocabularyRescorer::scanTerm(Run& run, const CustomVocabularyTerm& term,
                                                            TermCentricWords& words) const {
    const float baseThreshold = term.minSimilarity.value_or(run.minSimilarity);
    const std::string key = canonicalKey(term.text);
    const size_t termCharacters = platform::unicode::characterCount(term.text);
    // Counted in characters rather than bytes, so accented letters do not make a term look longer.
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
    // These pointers refer to elements of forms, which therefore must not be changed while they
    // are in use.
    std::vector<const NormalizedForm*> multiWordForms;
    std::vector<const NormalizedForm*> singleWordForms;
    for (const auto& form : forms) {
        formSet.insert(form.normalized);
        if (form.wordCount >= 2) multiWordForms.push_back(&form);
        if (form.wordCount == 1) singleWordForms.push_back(&form);
    }
    // A text that is also one of this term's own forms does not count as belonging to another
    // term, even if the two share it.
    const auto isOtherTermsText = [&](bool readsAsVocabulary, const std::string& normalized) {
        return readsAsVocabulary && !formSet.contains(normalized);
    };
    const size_t wordCount = run.wordTimings.size();
    // Needs a size of at least 1 and a span inside the word list, since the first and last words
    // are read unchecked. First 5 and size 3 give the indices 5, 6 and 7, with the times running
    // from the start of word 5 to the end of word 7.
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
        // The part counts of the forms, split at spaces and hyphens alike: "acme cloud" and
        // "acme-cloud" both count 2.
        std::unordered_set<int64_t> pieceSet;
        for (const auto* form : multiWordForms) {
            largest = std::max(largest, form->wordCount);
            smallest = std::min(smallest, form->wordCount);
            pieceSet.insert(partCount(form->normalized, " -"));
        }
        // One word more than the longest form is allowed, for a word the recogniser has split:
        // two-word forms are compared with up to three words. The cap keeps a four-word form at
        // four.
        const auto largestWindow = static_cast<int64_t>(std::min<int64_t>(largest + 1, maxWindowWords));
        // A form this long is never looked for, and neither is the term's single-word alias.
        if (smallest > largestWindow) return Completion::goOn;
        const int64_t smallestWindow = words.hyphenated ? 1 : smallest;
        for (auto size = static_cast<size_t>(smallestWindow);
             size <= static_cast<size_t>(largestWindow) && size <= wordCount; ++size) {
            for (size_t start = 0; start + size <= wordCount; ++start) {
                // A window with fewer words than the shortest form is worth comparing only if its
                // hyphenated parts add up to some form's count. The single word "acme-cloud" has 2
                // parts and so can stand for "acme cloud".
                if (static_cast<int64_t>(size) < smallest) {
                    const int64_t sum =
                        std::accumulate(words.pieces.begin() + static_cast<std::ptrdiff_t>(start),
                                        words.pieces.begin() + static_cast<std::ptrdiff_t>(start + size), int64_t{0});
                    if (!pieceSet.contains(sum)) continue;
                }
                auto& windows = words.windows[size];
                if (windows.empty()) windows.resize(wordCount);
                auto& cached = windows[start];
                // Filled once and reused by every later term, so nothing that depends on the
                // current term may be stored in it.
                if (!cached) {
                    TermCentricWords::Window window;
                    window.phrase = recognizedPhrase(start, size);
                    window.normalized = normalizeForSimilarity(window.phrase);
                    window.readsAsVocabulary = vocabularyNormalizedSet_.contains(window.normalized);
                    window.indices.resize(size);
                    std::iota(window.indices.begin(), window.indices.end(), static_cast<int64_t>(start));
                    cached = std::move(window);
                }
                const auto& window = *cached;
                if (window.normalized.empty()) continue;
                // Compares the lexical words with the canonical key, so a window that already
                // reads as the term or its possessive is left alone.
                if (isCanonicalMatch(lexicalPhrase(run.lexicalWords, window.indices), key)) continue;
                if (isOtherTermsText(window.readsAsVocabulary, window.normalized)) {
                    if (debugMode_)
                        logger_.debug("  [MULTI] Skipping '" + term.text + "': phrase '" + window.phrase +
                                      "' matches another vocab term");
                    continue;
                }
                BestForm best;
                improve(best, window.normalized, multiWordForms);
                // A single hyphenated word is held to the requirement for two words, because it is
                // being compared with a multi-word form.
                if (best.similarity <
                    requiredSimilarity(baseThreshold, std::max<int64_t>(2, static_cast<int64_t>(size))))
                    continue;
                auto candidate = makeCandidate(CandidateOrigin::termCentricMultiWord, window.phrase, best, start, size);
                if (completeCandidate(run, std::move(candidate)) == Completion::probeHit) return Completion::probeHit;
            }
        }
    }

    if (singleWordForms.empty()) return Completion::goOn;
    // Each word's best single-word form, computed once: the scan of a word and the compound guard
    // of the words before it both need it.
    std::vector<std::optional<BestForm>> wordBest(wordCount);
    // The returned reference points into wordBest, which keeps its size for the whole scan.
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
        if (isOtherTermsText(words.readsAsVocabulary[w], normalized)) {
            if (debugMode_)
                logger_.debug("  Skipping '" + term.text + "': word '" + run.wordTimings[w].word +
                              "' matches another vocab term");
            continue;
        }
        // Has to be a copy: the compound attempts below change it, and the cached value must go on
        // describing the single word for the standalone test.
        BestForm best = bestFor(w);
        size_t span = 1;
        const bool next1 = w + 1 < wordCount && !run.normalizedWords[w + 1].empty();
        const bool next2 = w + 2 < wordCount && !run.normalizedWords[w + 2].empty();
        // Tries the word run together with the next, so "acme" and "cloud" can match the form
        // "acmecloud". The span grows only if this strictly beats the word alone, and not at all
        // if the next word is a near match by itself.
        if (next1 && termCharacters >= twoWordCompoundMinCharacters && !standalone(w + 1)) {
            bool improved = false;
            improve(best, words.withNext[w], singleWordForms, &improved);
            if (improved) span = 2;
        }
        // Three words have to beat the better of the one-word and two-word results, and neither
        // following word may stand on its own.
        if (next1 && next2 && termCharacters >= threeWordCompoundMinCharacters && !standalone(w + 1) &&
            !standalone(w + 2)) {
            bool improved = false;
            improve(best, words.withNextTwo[w], singleWordForms, &improved);
            if (improved) span = 3;
        }
        float threshold = requiredSimilarity(baseThreshold, static_cast<int64_t>(span));
        std::vector<std::string> spanWords;
        if (span == 1) {
            // The length-ratio rules look at one word against the term, so they apply only when
            // nothing was run together. For a longer span, the individual words are collected for
            // the stopword rules instead.
            threshold = checkLengthRatioRules(normalized, term.text, best.similarity, threshold);
        } else {
            spanWords.assign(run.normalizedWords.begin() + static_cast<std::ptrdiff_t>(w),
                             run.normalizedWords.begin() + static_cast<std::ptrdiff_t>(w + span));
        }
        const auto stopword =
            checkStopwordRules(normalized, static_cast<int64_t>(span), spanWords, term.text, threshold);
        // The only place in this pass where the similarity meets a threshold; the steps above
        // merely adjust the value it has to reach.
        if (stopword.shouldSkip || stopword.adjustedMinSimilarity > best.similarity) continue;
        auto candidate =
            makeCandidate(CandidateOrigin::termCentricSingleWord, recognizedPhrase(w, span), best, w, span);
        // The scan advances by one word even after a compound, so the same term can produce
        // candidates whose spans overlap.
        if (completeCandidate(run, std::move(candidate)) == Completion::probeHit) return Completion::probeHit;
    }
    return Completion::goOn;
}

}  // namespace vocalith
