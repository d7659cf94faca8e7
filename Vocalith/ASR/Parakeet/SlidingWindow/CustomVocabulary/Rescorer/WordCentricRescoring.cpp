// The word-centric search: each recognised word (alone or joined with the words after it) asks the
// vocabulary for the terms it resembles, by a scan of all terms or through the term tree.
#include "Vocalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/Rescorer/RescoringRun.hpp"
#include "Vocalith/Shared/DecimalText.hpp"
#include "Vocalith/Shared/StringUtils.hpp"
#include "platform/unicode/UnicodeText.hpp"

#include <algorithm>
#include <cmath>

namespace vocalith {
namespace {

// The similarity of two texts (lower-cased inside), optionally times the square root of the
// shorter length over the longer, which penalises a joined word whose length differs from the term's.
float joinedSimilarity(std::string_view a, std::string_view b, bool lengthFactor) {
    // Lengths and distance are counted in graphemes, so an accented letter weighs as one. For
    // lengths 6 and 8 at distance 2 the similarity is 1 - 2/8 = 0.75; with the length factor it is
    // multiplied by sqrt(6/8), about 0.87, and falls to about 0.65.
    const auto d = StringUtils::graphemeDistance(platform::unicode::lowercased(a), platform::unicode::lowercased(b));
    const int longer = std::max(d.lengthA, d.lengthB);
    // Two empty texts count as identical; returning here also keeps the division below from
    // dividing by zero.
    if (longer < 1) return 1.0f;
    const float similarity = 1.0f - static_cast<float>(d.distance) / static_cast<float>(longer);
    if (!lengthFactor) return similarity;
    const int shorter = std::min(d.lengthA, d.lengthB);
    return similarity * std::sqrt(static_cast<float>(shorter) / static_cast<float>(longer));
}

// The caller must keep count within the size of following, since nothing checks it here.
std::string joinedWithSpaces(std::string_view first, const std::vector<std::string>& following, size_t count) {
    std::string phrase(first);
    for (size_t k = 0; k < count; ++k) phrase += " " + following[k];
    return phrase;
}

// Counts runs of characters other than the plain space, so leading, trailing or doubled spaces add
// nothing, and a tab would count as part of a word.
size_t wordCount(std::string_view text) {
    size_t count = 0;
    bool inWord = false;
    for (const char c : text) {
        if (c == ' ') {
            inWord = false;
        } else if (!inWord) {
            inWord = true;
            ++count;
        }
    }
    return count;
}

}  // namespace

// The tree and the flag are set together because the search falls back to the full scan unless
// both are present. The object this is called on stays unchanged.
VocabularyRescorer VocabularyRescorer::withBKTree() const {
    VocabularyRescorer copy = *this;
    copy.bkTree_.emplace(vocabulary_.terms);
    copy.useBKTree_ = true;
    return copy;
}

// Returns the matches best first, each with the number of recognised words it covers. One term can
// appear several times with different spans, because the word alone, the glued words and the
// spaced phrases are scored separately. The scan compares one-word terms with the unspaced forms
// and longer terms with the spaced phrases; the tree gets every query without that split.
std::vector<VocabularyRescorer::CandidateMatch> VocabularyRescorer::findCandidateTermsForWord(
    std::string_view normalizedWord, const std::vector<std::string>& adjacentNormalized, float minSimilarity,
    std::optional<float> searchFloor) const {
    std::vector<CandidateMatch> found;
    if (normalizedWord.empty()) return found;
    const size_t following = std::min<size_t>(adjacentNormalized.size(), 3);
    // A term's own threshold replaces the caller's, whether it is higher or lower.
    const auto keep = [&](const CustomVocabularyTerm& term, float similarity, int64_t span) {
        // A NaN similarity (or threshold) is never kept.
        if (similarity >= term.minSimilarity.value_or(minSimilarity)) found.push_back({term, similarity, span});
    };
    // Glued without a space, this form catches a single term that was recognised as two words,
    // such as "data" and "base" for "database".
    const bool joinTwo = following >= 1 && !adjacentNormalized[0].empty();
    const std::string c2 = joinTwo ? std::string(normalizedWord) + adjacentNormalized[0] : std::string();
    // Three words are glued only if the result has at least six characters: pieces of 1, 1 and 3
    // characters make 5 and are left out.
    const bool joinThree = following >= 2 && joinTwo && !adjacentNormalized[1].empty() &&
                           platform::unicode::characterCount(c2 + adjacentNormalized[1]) > 5;
    const std::string c3 = joinThree ? c2 + adjacentNormalized[1] : std::string();
    // Phrases of 2 … min(following + 1, 4) words.
    std::vector<std::string> phrases;
    for (size_t n = 2; following >= 1 && n <= following + 1; ++n)
        phrases.push_back(joinedWithSpaces(normalizedWord, adjacentNormalized, n - 1));

    if (!useBKTree_ || !bkTree_) {
        for (const auto& term : vocabulary_.terms) {
            const std::string normalized = normalizeForSimilarity(term.text);
            if (normalized.empty()) continue;
            if (wordCount(normalized) == 1) {
                keep(term, joinedSimilarity(normalizedWord, normalized, false), 1);
                if (joinTwo) keep(term, joinedSimilarity(c2, normalized, true), 2);
                if (joinThree) keep(term, joinedSimilarity(c3, normalized, true), 3);
            } else {
                // phrases[0] holds two words, so index k stands for a span of k + 2.
                for (size_t k = 0; k < phrases.size(); ++k)
                    keep(term, joinedSimilarity(phrases[k], normalized, false), static_cast<int64_t>(k + 2));
            }
        }
    } else {
        // The share of a query's characters that may differ. It comes from the lower of the two
        // limits, so a term with a lenient threshold of its own gets a wider search; keep then
        // applies the exact threshold.
        const float w = 1.0f - std::min(minSimilarity, searchFloor.value_or(minSimilarity));
        // The cast drops the fraction. With w = 0.5, eight characters give 4 edits before the cap;
        // a single character counted as three gives 1.5, hence 1, where its real length would give
        // 0.
        const auto radius = [&](std::string_view query, bool atLeastThree, int cap) {
            const auto length = static_cast<double>(platform::unicode::characterCount(query));
            double r = static_cast<double>(w) * (atLeastThree ? std::max(length, 3.0) : length);
            // A threshold that is not a number must not become an undefined cast.
            if (std::isnan(r)) r = cap;
            return static_cast<int>(std::clamp(r, -1.0, static_cast<double>(cap)));
        };
        const int cap = bkTreeMaxDistance();
        // The tree selects by distance alone, so each hit is scored again with the same formula as
        // in the scan, and both routes apply the same thresholds.
        const auto searchAndKeep = [&](std::string_view query, int maxDistance, bool lengthFactor, int64_t span) {
            for (const auto& result : bkTree_->search(query, maxDistance))
                keep(result.term, joinedSimilarity(query, result.normalizedText, lengthFactor), span);
        };
        searchAndKeep(normalizedWord, radius(normalizedWord, true, cap), false, 1);
        if (joinTwo) searchAndKeep(c2, radius(c2, true, cap), true, 2);
        // c3 already has more than five characters, so the minimum length of three would change
        // nothing here.
        if (joinThree) searchAndKeep(c3, radius(c3, false, cap), true, 3);
        for (size_t k = 0; k < phrases.size(); ++k)
            searchAndKeep(phrases[k], radius(phrases[k], true, cap + 1), false, static_cast<int64_t>(k + 2));
    }
    // walkWord tries matches in this order, so on equal similarity the longer span goes first, and
    // full ties keep the order they were found in. The comparison stays a valid ordering because
    // keep lets no NaN through.
    std::stable_sort(found.begin(), found.end(), [](const CandidateMatch& a, const CandidateMatch& b) {
        if (a.similarity != b.similarity) return a.similarity > b.similarity;
        return a.spanLength > b.spanLength;
    });
    return found;
}

// Tries every match that starts at word i and hands those that pass the filters to
// completeCandidate. A probeHit from there ends the walk at once; otherwise the answer is goOn,
// even when nothing matched.
VocabularyRescorer::Completion VocabularyRescorer::walkWord(Run& run, size_t i, float searchFloor) const {
    const auto& words = run.normalizedWords;
    if (words[i].empty()) return Completion::goOn;
    std::vector<std::string> adjacent;
    // Collecting stops at the first word that normalised to nothing, so no span reaches across
    // such a gap.
    for (size_t k = i + 1; k < words.size() && k <= i + 3 && !words[k].empty(); ++k) adjacent.push_back(words[k]);
    const auto matches = findCandidateTermsForWord(words[i], adjacent, run.minSimilarity, searchFloor);
    if (matches.empty()) return Completion::goOn;
    if (debugMode_) {
        std::string line = "  '" + run.wordTimings[i].word + "' -> " + std::to_string(matches.size()) + " candidates: ";
        for (size_t k = 0; k < std::min<size_t>(matches.size(), 5); ++k) {
            if (k > 0) line += ", ";
            line += matches[k].term.text + "(sim=" + fixedText(matches[k].similarity, 2) +
                    ", span=" + std::to_string(matches[k].spanLength) + ")";
        }
        logger_.debug(line);
    }
    for (const auto& match : matches) {
        const auto& term = match.term;
        if (static_cast<int64_t>(platform::unicode::characterCount(term.text)) < vocabulary_.minTermLength) continue;
        const auto& tokens = term.ctcTokenIds ? term.ctcTokenIds : term.tokenIds;
        if (!tokens || tokens->empty()) continue;
        const auto span = static_cast<size_t>(match.spanLength);
        // The loop and the end time below read up to index i + span - 1; with i = 4 and a span of
        // 3 there must be at least 7 words.
        if (span < 1 || i + span > words.size()) continue;
        std::vector<int64_t> indices;
        std::string recognized;
        std::string normalizedPhrase;
        for (size_t k = i; k < i + span; ++k) {
            indices.push_back(static_cast<int64_t>(k));
            if (k > i) {
                recognized += ' ';
                normalizedPhrase += ' ';
            }
            // Two versions of the span are built: the words as recognised, for the candidate and
            // the log, and the normalised ones, for the vocabulary lookup.
            recognized += run.wordTimings[k].word;
            normalizedPhrase += words[k];
        }
        if (isCanonicalMatch(lexicalPhrase(run.lexicalWords, indices), canonicalKey(term.text))) continue;
        // A phrase that exactly equals a normalised vocabulary entry may be replaced only by a
        // term that owns that form. Without this, a similar term could overwrite another term that
        // was recognised correctly.
        if (vocabularyNormalizedSet_.contains(normalizedPhrase)) {
            const auto forms = buildNormalizedForms(term);
            const bool ownForm = std::any_of(forms.begin(), forms.end(), [&](const NormalizedForm& form) {
                return form.normalized == normalizedPhrase;
            });
            if (!ownForm) {
                if (debugMode_)
                    logger_.debug("  Skipping '" + term.text + "': phrase '" + recognized +
                                  "' matches another vocab term");
                continue;
            }
        }
        // One word gets its threshold from the length-ratio rules. Longer spans need at least
        // 0.55: a base of 0.4 rises to 0.55, while 0.7 stays.
        const float base = term.minSimilarity.value_or(run.minSimilarity);
        float threshold = 0;
        std::vector<std::string> spanWords;
        if (span == 1) {
            threshold = checkLengthRatioRules(words[i], term.text, match.similarity, base);
        } else {
            threshold = std::max(base, 0.55f);
            spanWords.assign(words.begin() + static_cast<std::ptrdiff_t>(i),
                             words.begin() + static_cast<std::ptrdiff_t>(i + span));
        }
        const auto stopword = checkStopwordRules(words[i], match.spanLength, spanWords, term.text, threshold);
        // Written as a negated comparison so that a NaN on either side rejects the match.
        if (stopword.shouldSkip || !(match.similarity >= stopword.adjustedMinSimilarity)) continue;
        CTCMatchCandidate candidate;
        candidate.origin = CandidateOrigin::wordCentric;
        candidate.originalPhrase = recognized;
        candidate.vocabTerm = term.text;
        candidate.vocabTokens = *tokens;
        candidate.similarity = match.similarity;
        candidate.spanLength = match.spanLength;
        // The token range must be taken before the next line moves the indices away.
        candidate.tokenRange = tokenRange(indices, run.wordTimings);
        candidate.spanIndices = std::move(indices);
        candidate.spanStartTime = run.wordTimings[i].startTime;
        candidate.spanEndTime = run.wordTimings[i + span - 1].endTime;
        if (completeCandidate(run, std::move(candidate)) == Completion::probeHit) return Completion::probeHit;
    }
    return Completion::goOn;
}

// Starts a walk at each word in turn and lets finishRun build the output from what the run
// gathered. If beginRun declines or a probe hits, the transcript comes back unchanged with no
// replacements.
VocabularyRescorer::RescoreOutput VocabularyRescorer::rescoreWithConstrainedCTCWordCentric(
    std::string_view transcript, const std::vector<WordTiming>& wordTimings, const CtcLogProbs& logProbs,
    double frameDuration, float cbw, double marginSeconds, float minSimilarity,
    CandidateEvidenceCollector* candidateEvidence, bool* candidateFound) const {
    Run run{transcript,    wordTimings,   logProbs,          frameDuration, cbw,
            marginSeconds, minSimilarity, candidateEvidence, candidateFound};
    if (!beginRun(run, true)) return {std::string(transcript), {}, false, {}};
    // The lowest threshold of any term, used to widen the tree search. With a general 0.6 and
    // terms at 0.5 and 0.8 it is 0.5; a stricter term never raises it.
    float searchFloor = minSimilarity;
    for (const auto& term : vocabulary_.terms)
        searchFloor = std::min(searchFloor, term.minSimilarity.value_or(minSimilarity));
    // walkWord indexes normalizedWords with the same i, so that list must be at least as long as
    // wordTimings.
    for (size_t i = 0; i < run.wordTimings.size(); ++i)
        if (walkWord(run, i, searchFloor) == Completion::probeHit) return {std::string(transcript), {}, false, {}};
    return finishRun(run);
}

}  // namespace vocalith
