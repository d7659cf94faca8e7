// The acoustic decision on one candidate: constrained CTC scores of the vocabulary text and of the
// recognised phrase, the boost and the gates that withhold it; the text-level admission rules; and
// the rewriting of the working words for an accepted replacement.
#include "Vocalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/Rescorer/VocabularyRescorer.hpp"
#include "Vocalith/Shared/DecimalText.hpp"
#include "Vocalith/Shared/TextUtils.hpp"
#include "platform/unicode/UnicodeText.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace vocalith {
namespace {

constexpr float kMatchNegativeInfinity = -std::numeric_limits<float>::infinity();

// Lets the raw score fields be absent instead of holding an infinity or NaN.
std::optional<float> finite(float value) {
    if (std::isfinite(value)) return value;
    return std::nullopt;
}

std::string scoreText(double value) { return fixedText(value, 2); }

bool isSingleScalar(std::string_view character) { return platform::unicode::scalars(character).size() == 1; }

// A character is upper-case when its one scalar has the Uppercase property, or when upper-casing
// leaves it unchanged and lower-casing changes it; lower-case the other way round.
bool isUppercaseCharacter(std::string_view character) {
    if (isSingleScalar(character) && platform::unicode::isUppercase(platform::unicode::scalars(character).front()))
        return true;
    return platform::unicode::uppercased(character) == character &&
           platform::unicode::lowercased(character) != character;
}

bool isLowercaseCharacter(std::string_view character) {
    if (isSingleScalar(character) && platform::unicode::isLowercase(platform::unicode::scalars(character).front()))
        return true;
    return platform::unicode::lowercased(character) == character &&
           platform::unicode::uppercased(character) != character;
}

// Carries a leading capital over to the replacement. "serotonin" replacing "Sero tonin" becomes
// "Serotonin"; a replacement that does not start in lower case is returned as it is. Only the
// first character changes, so the casing inside a term survives.
std::string capitalizedLike(std::string_view phrase, const std::string& replacement) {
    const auto firstWord = phrase.substr(0, phrase.find(' '));
    const auto phraseCharacters = platform::unicode::characters(firstWord);
    const auto replacementCharacters = platform::unicode::characters(replacement);
    // Also guards the front() calls below. A phrase starting with a space has an empty first word
    // and ends here.
    if (phraseCharacters.empty() || replacementCharacters.empty()) return replacement;
    if (!isUppercaseCharacter(phraseCharacters.front()) || !isLowercaseCharacter(replacementCharacters.front()))
        return replacement;
    // Upper-casing one character can yield several, as "ß" gives "SS", so the result is built as a
    // string rather than changed in place.
    std::string out = platform::unicode::uppercased(replacementCharacters.front());
    for (size_t i = 1; i < replacementCharacters.size(); ++i) out += replacementCharacters[i];
    return out;
}

CtcWordSpot spot(const CtcLogProbs& logProbs, const std::vector<int>& tokens, IndexRange frames, int blankId) {
    return CtcDPAlgorithm::ctcWordSpotConstrained(logProbs, tokens, static_cast<int>(frames.lower),
                                                  static_cast<int>(frames.upper), blankId);
}

}  // namespace

// Scores the term and the recognised phrase on the log-probabilities and replaces when the term's
// score plus its boost beats the phrase's. The two early returns set neither shouldReplace nor
// comparisonWasPerformed; they report only the term's score and a reason.
VocabularyRescorer::CTCMatchResult VocabularyRescorer::evaluateCTCMatch(
    const CTCMatchCandidate& candidate, const std::vector<WordTiming>& wordTimings,
    const RecognizedVocabularySpans& recognizedSpans, const CtcLogProbs& logProbs, double frameDuration, float cbw,
    double marginSeconds) const {
    // Frame indices are ints in the search; no log-probability matrix comes near that many rows.
    const auto frameCount =
        static_cast<int64_t>(std::min<size_t>(logProbs.size(), static_cast<size_t>(std::numeric_limits<int>::max())));
    const double d = frameDuration;
    // These frames are for the term only; the recognised phrase gets its own window further down.
    const auto window = protectedSearchWindow(candidate, wordTimings, recognizedSpans, d, frameCount, marginSeconds);
    const std::string replacementText = preservingPossessive(candidate.vocabTerm, candidate.originalPhrase);
    const bool multiWord = candidate.spanLength >= 2;
    if (debugMode_) {
        logger_.debug(std::string("  ") + (multiWord ? "[MULTI] " : "") + "'" + candidate.originalPhrase + "' vs '" +
                      candidate.vocabTerm + "' (sim=" + scoreText(candidate.similarity) +
                      ", span=" + std::to_string(candidate.spanLength) + ")");
        logger_.debug("    TDT span: [" + scoreText(candidate.spanStartTime) + "-" + scoreText(candidate.spanEndTime) +
                      "s]");
    }

    // The candidate's stored tokens spell the plain term. Once the replacement text differs from
    // it, that text has to be encoded afresh, which is possible only with a tokenizer.
    const std::vector<int> boundaryTokens = replacementText == candidate.vocabTerm || !ctcTokenizer_
                                                ? candidate.vocabTokens
                                                : ctcTokenizer_->encode(replacementText);
    const int blankId = spotter_.blankId();
    const CtcWordSpot withBoundary = spot(logProbs, boundaryTokens, window.frames, blankId);

    CTCMatchResult result;
    // Stands for "not scored" in the early returns; a completed comparison overwrites it.
    result.originalScore = kMatchNegativeInfinity;
    result.replacement = candidate.vocabTerm;
    // Without a tokenizer the recognised phrase cannot be turned into tokens, so there is no score
    // to compare the term with.
    if (!ctcTokenizer_) {
        if (debugMode_)
            logger_.debug("  [WARN] No tokenizer - skipping CTC comparison for '" + candidate.originalPhrase + "'");
        result.boostedVocabScore = withBoundary.score;
        result.rawVocabularyCTCScore = finite(withBoundary.score);
        result.reason = "No tokenizer available";
        return result;
    }

    const std::vector<int>* chosen = &boundaryTokens;
    CtcWordSpot vocabulary = withBoundary;
    // The term is also tried without the word-boundary marking, and the better spelling is kept.
    // The boundary form wins ties. Both token vectors live to the end of the function, since
    // chosen points at one of them.
    const std::vector<int> bare = ctcTokenizer_->encodeWithoutBoundary(replacementText);
    if (!bare.empty() && bare != boundaryTokens) {
        const CtcWordSpot withoutBoundary = spot(logProbs, bare, window.frames, blankId);
        if (withoutBoundary.score > withBoundary.score) {
            chosen = &bare;
            vocabulary = withoutBoundary;
        }
    }
    float v = vocabulary.score;

    const std::vector<int> originalTokens = ctcTokenizer_->encode(candidate.originalPhrase);
    // An empty encoding leaves nothing to score for the phrase, so the candidate is given up
    // instead of winning by default.
    if (originalTokens.empty()) {
        if (debugMode_) logger_.debug("  [WARN] Empty tokens for '" + candidate.originalPhrase + "' - skipping");
        result.boostedVocabScore = v;
        result.rawVocabularyCTCScore = finite(v);
        result.reason = "Empty tokens for original phrase";
        return result;
    }

    // The phrase's own span, widened by the margin on both sides and cut to the matrix. With
    // frames of 0.08 s, a span of 1.00 to 1.50 s and a margin of 0.25 s truncate to 12, 18 and 3,
    // giving frames 9 to 21. If one of the times has no frame index, the window keeps its default
    // value.
    IndexRange originalWindow;
    const auto m = frameIndex(marginSeconds, d, FrameRounding::truncate, frameCount);
    const auto a = frameIndex(candidate.spanStartTime, d, FrameRounding::truncate, frameCount);
    const auto b = frameIndex(candidate.spanEndTime, d, FrameRounding::truncate, frameCount);
    if (m && a && b) originalWindow = {std::max<int64_t>(*a - *m, 0), std::min<int64_t>(*b + *m, frameCount)};
    const float o = spot(logProbs, originalTokens, originalWindow, blankId).score;
    if (debugMode_) logger_.debug("    CTC('" + candidate.originalPhrase + "'): " + scoreText(o));

    // The boost depends on the number of tokens, so it can be computed only after the spelling has
    // been chosen.
    float w = config_.adaptiveCbw(cbw, static_cast<int64_t>(chosen->size()));
    bool confidentGateApplied = false;
    // When every word of the span was recognised with confidence, the term gets no positive boost
    // and has to win on the audio. Close spellings are exempt.
    if (config_.confidentWordBiasGate && !isCloseSpelling(candidate)) {
        const auto confident = [&](int64_t i) {
            // An index outside the timings, like a word without a confidence value, counts as not
            // confident and so keeps the gate from applying.
            if (i < 0 || i >= static_cast<int64_t>(wordTimings.size())) return false;
            const auto& c = wordTimings[static_cast<size_t>(i)].minConfidence;
            return c && *c >= ContextBiasingConstants::confidentWordMinConfidence;
        };
        // all_of is true for an empty list, hence the separate test.
        if (!candidate.spanIndices.empty() &&
            std::all_of(candidate.spanIndices.begin(), candidate.spanIndices.end(), confident)) {
            // min rather than plain zero, so that a boost that is already negative stays in force.
            w = std::min(w, 0.0f);
            confidentGateApplied = true;
        }
    }
    bool duplicateGateApplied = false;
    // Withholds the boost when the replacement would put the same term twice in a row, unless the
    // text itself supports the repetition. It is skipped after the confident gate because the
    // effect would be the same.
    if (!confidentGateApplied && window.createsAdjacentDuplicate && !isTextSupportedRepetition(candidate)) {
        w = std::min(w, 0.0f);
        duplicateGateApplied = true;
    }

    std::optional<IndexRange> sourceFrames;
    // The span is drawn in by 1 ms at each end, so that a time on a frame edge, or rounded just
    // past it, does not pull in the neighbouring frame. With 0.08 s frames, 0.80 to 1.20 s gives
    // floor(10.01) = 10 and ceiling(14.99) = 15.
    const auto lo = frameIndex(candidate.spanStartTime + 0.001, d, FrameRounding::floor, frameCount);
    const auto hi = frameIndex(candidate.spanEndTime - 0.001, d, FrameRounding::ceiling, frameCount);
    // For a span shorter than 2 ms the drawn-in times cross over; the max keeps the range from
    // being inverted.
    if (lo && hi) sourceFrames = IndexRange{*lo, std::max(*lo, *hi)};
    std::optional<IndexRange> acousticFrames;
    // An empty match range means the term was not located, and arbitration then sees no acoustic
    // evidence.
    if (vocabulary.startFrame < vocabulary.endFrame)
        acousticFrames = IndexRange{vocabulary.startFrame, vocabulary.endFrame};
    if (confidentGateApplied || duplicateGateApplied) {
        // Unboosted, the term has to win on the audio of the recognised words, all of it: a term
        // that explains a part ("Terraform" inside "terraforming") scores as well per token over
        // that part and would otherwise win by rounding.
        v = sourceFrames
                ? CtcDPAlgorithm::ctcForcedAlignmentScore(logProbs, *chosen, static_cast<int>(sourceFrames->lower),
                                                          static_cast<int>(sourceFrames->upper), blankId)
                : kMatchNegativeInfinity;
        // The forced alignment covers all of the source frames, so those frames replace the range
        // found by the search. Without a finite score there is no range at all.
        acousticFrames = std::isfinite(v) && sourceFrames && !sourceFrames->empty() ? sourceFrames : std::nullopt;
    }

    // With o = -2, v = -3.5 and w = 2 the boosted score is -1.5 and the term wins; with a boost of
    // 0 it would lose. The comparison is strict, so a tie keeps the recognised words, as does the
    // case where both scores are negative infinity.
    const float boosted = v + w;
    const bool shouldReplace = o < boosted;
    if (debugMode_) {
        logger_.debug("    CTC('" + replacementText + "' [" + (chosen == &boundaryTokens ? "boundary" : "no-boundary") +
                      "]): " + scoreText(v) + " + cbw=effective=" + scoreText(w) + " (base=" + decimalText(cbw) +
                      ", tokens=" + std::to_string(chosen->size()) + ") = " + scoreText(boosted));
        logger_.debug(std::string("    -> ") + (shouldReplace ? "REPLACE" : "KEEP") + " (vocab " +
                      (shouldReplace ? ">" : "<=") + " original)");
    }

    result.shouldReplace = shouldReplace;
    result.comparisonWasPerformed = true;
    result.originalScore = o;
    result.boostedVocabScore = boosted;
    // The raw fields drop scores that are not finite, while originalScore and boostedVocabScore
    // above keep them.
    result.rawVocabularyCTCScore = finite(v);
    result.rawOriginalCTCScore = finite(o);
    result.effectiveBoost = finite(w);
    // Capitals are adjusted only now; the scoring and the reason text use the replacement as it
    // was encoded.
    result.replacement = capitalizedLike(candidate.originalPhrase, replacementText);
    result.reason = ctcComparisonReason(multiWord ? "CTC-vs-CTC (multi-word)" : "CTC-vs-CTC", replacementText, boosted,
                                        candidate.originalPhrase, o, shouldReplace);
    result.acousticFrameRange = acousticFrames;
    result.sourceFrameRange = sourceFrames;
    return result;
}

// Returns whether to skip the candidate, together with the similarity threshold to use from here
// on. Despite its name, currentSimilarity is that threshold, not the candidate's own similarity. A
// lone stopword is skipped outright; a longer span containing one only has to meet a stricter
// threshold.
VocabularyRescorer::StopwordDecision VocabularyRescorer::checkStopwordRules(std::string_view normalizedWord,
                                                                            int64_t spanLength,
                                                                            const std::vector<std::string>& spanWords,
                                                                            std::string_view vocabTerm,
                                                                            float currentSimilarity) const {
    if (spanLength == 1) {
        // The set holds lower-case words and the lookup is exact, so the word has to arrive
        // normalised; the same goes for spanWords below.
        const bool skip = stopwords().contains(std::string(normalizedWord));
        if (skip && debugMode_)
            logger_.debug("    [STOPWORD] '" + std::string(normalizedWord) +
                          "' is a stopword, skipping replacement with '" + std::string(vocabTerm) + "'");
        return {skip, currentSimilarity};
    }
    if (spanLength >= 2) {
        for (const auto& word : spanWords) {
            if (!multiWordStopwords().contains(word)) continue;
            // max, so a caller's stricter threshold is never lowered. The first stopword found
            // settles it, since further ones would give the same value.
            const float raised = std::max(currentSimilarity, ContextBiasingConstants::stopwordSpanSimilarity);
            if (debugMode_)
                logger_.debug("    [STOPWORD] span '" + joined(spanWords, " ") +
                              "' contains stopword, raising threshold to " + scoreText(raised));
            return {false, raised};
        }
    }
    return {false, currentSimilarity};
}

// Returns the similarity threshold for this pair, raised when a short word faces a much longer
// term. "an" against "anderson" has a ratio of 2 / 8 = 0.25. Here currentSimilarity is the
// candidate's own value and affects nothing but the debug line.
float VocabularyRescorer::checkLengthRatioRules(std::string_view normalizedWord, std::string_view vocabTerm,
                                                float currentSimilarity, float minSimilarity) const {
    // Lengths are in characters, not bytes, so accented or non-Latin text is not counted as longer
    // than it reads.
    const size_t wordLength = platform::unicode::characterCount(normalizedWord);
    const size_t termLength = platform::unicode::characterCount(vocabTerm);
    // Avoids dividing by zero for an empty term.
    if (termLength == 0) return minSimilarity;
    const float ratio = static_cast<float>(wordLength) / static_cast<float>(termLength);
    if (ratio >= ContextBiasingConstants::lengthRatioThreshold ||
        wordLength > static_cast<size_t>(ContextBiasingConstants::shortWordMaxLength))
        return minSimilarity;
    const float raised = std::max(minSimilarity, ContextBiasingConstants::shortWordSimilarity);
    // Logged only when the candidate had met the old threshold, as the raise makes no difference
    // otherwise.
    if (debugMode_ && currentSimilarity >= minSimilarity)
        logger_.debug("    [LENGTH] '" + std::string(normalizedWord) + "' too short (ratio=" + scoreText(ratio) +
                      "), raising threshold to " + scoreText(raised));
    return raised;
}

std::string VocabularyRescorer::ctcComparisonReason(std::string_view prefix, std::string_view vocabularyTerm,
                                                    float boostedVocabularyScore, std::string_view originalPhrase,
                                                    float originalScore, bool comparisonPassed) {
    return std::string(prefix) + ": '" + std::string(vocabularyTerm) + "'=" + scoreText(boostedVocabularyScore) + " " +
           (comparisonPassed ? ">" : "<=") + " '" + std::string(originalPhrase) + "'=" + scoreText(originalScore);
}

// Writes the replacement into the first word of the span and blanks the others. The list keeps its
// length, so the indices held by other replacements stay valid; finalizeReplacements leaves the
// blanks out of the text.
void VocabularyRescorer::applyReplacement(const CTCMatchResult& result, const CTCMatchCandidate& candidate,
                                          std::vector<WorkingWord>& modifiedWords, std::set<int64_t>& replacedIndices,
                                          std::vector<RescoringResult>& replacements) const {
    // Neither this return nor the next one adds an entry to replacements, and finalizeReplacements
    // relies on that to tell that nothing was applied.
    if (candidate.spanIndices.empty()) return;
    const auto inList = [&](int64_t i) { return i >= 0 && i < static_cast<int64_t>(modifiedWords.size()); };
    // Indices outside the working list are a caller error; they are left alone rather than written.
    if (!std::all_of(candidate.spanIndices.begin(), candidate.spanIndices.end(), inList)) return;
    std::vector<std::string> spanWords;
    // The words are copied before the loop below overwrites them, because the final text takes its
    // boundary punctuation from them.
    for (const int64_t i : candidate.spanIndices) spanWords.push_back(modifiedWords[static_cast<size_t>(i)].word);
    const std::string text = preservingBoundaryPunctuation(result.replacement, spanWords);
    bool first = true;
    for (const int64_t i : candidate.spanIndices) {
        // For indices 3 and 4, word 3 receives the whole text and word 4 becomes empty; both are
        // marked as replaced.
        modifiedWords[static_cast<size_t>(i)].word = first ? text : std::string();
        first = false;
        replacedIndices.insert(i);
    }
    // The record holds the replacement as decided, without the punctuation step that was applied
    // to the written word.
    replacements.push_back(RescoringResult{candidate.originalPhrase, result.originalScore, result.replacement,
                                           result.boostedVocabScore, true, result.reason});
}

// The set for spans of two or more words, built once on first use and shared by reference. Entries
// must be lower case to be found.
const std::unordered_set<std::string>& VocabularyRescorer::multiWordStopwords() {
    static const std::unordered_set<std::string> words{
        "a",    "an",   "the",   "some",  "any", "no",    "every", "each",  "all",   "and",    "or",      "but",
        "so",   "if",   "then",  "than",  "as",  "in",    "on",    "at",    "to",    "for",    "of",      "with",
        "by",   "from", "up",    "down",  "out", "about", "into",  "over",  "after", "before", "between", "under",
        "is",   "are",  "was",   "were",  "be",  "been",  "being", "am",    "have",  "has",    "had",     "do",
        "does", "did",  "will",  "would", "can", "could", "i",     "you",   "he",    "she",    "it",      "we",
        "they", "me",   "him",   "her",   "us",  "them",  "my",    "your",  "his",   "its",    "our",     "their",
        "this", "that", "these", "those", "who", "what",  "which", "where", "when",  "how",    "why"};
    return words;
}

const std::unordered_set<std::string>& VocabularyRescorer::stopwords() {
    static const std::unordered_set<std::string> words = [] {
        // Starts from a copy of the span set, so a word added there also blocks single-word
        // replacements. The words added here do so only for single words: "go" alone is skipped,
        // but inside a span it does not raise the threshold.
        auto all = multiWordStopwords();
        for (const char* word : {"go",   "goes", "went", "come", "comes", "came", "get",   "got",   "take",  "took",
                                 "make", "made", "say",  "said", "see",   "saw",  "know",  "knew",  "think", "thought",
                                 "just", "also", "only", "even", "still", "now",  "here",  "there", "very",  "well",
                                 "back", "way",  "own",  "new",  "old",   "good", "great", "first", "last"})
            all.insert(word);
        return all;
    }();
    return words;
}

}  // namespace vocalith
