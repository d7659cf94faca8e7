// The spotter rescue: keyword detections in the CTC log-probabilities, anchored to the recognised
// words under them, propose terms that the text searches cannot find because the recognised
// spelling is too far from the term.
#include "Vocalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/Rescorer/VocabularyRescorer.hpp"
#include "Vocalith/Shared/DecimalText.hpp"
#include "Vocalith/Shared/TextUtils.hpp"
#include "platform/unicode/UnicodeText.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace vocalith {
namespace {

constexpr float rescueMinSpotterScore = -10.0f;
// In seconds, measured from the middle of the detection to the middle of the nearest word.
constexpr double anchorFallbackRadius = 0.5;
constexpr size_t maxAnchorWords = 4;

std::string twoDigits(double value) { return fixedText(value, 2); }

// NaN scores sort last, so the order stays a strict weak one.
float rankable(float score) { return std::isnan(score) ? -std::numeric_limits<float>::infinity() : score; }

}  // namespace

// Takes the detections from strongest to weakest, anchors each to recognised words, and drops
// those that the text itself rules out. What remains goes through the same preservation check and
// CTC evaluation as any candidate. Nothing is replaced here; accepted candidates are only appended
// to pendingReplacements.
void VocabularyRescorer::collectSpotterAnchoredCandidates(
    const std::vector<WordTiming>& wordTimings, const CtcLogProbs& logProbs, double frameDuration, float cbw,
    double marginSeconds, const std::unordered_set<std::string>& vocabularyNormalizedSet,
    const RecognizedVocabularySpans& recognizedSpans, std::vector<PendingReplacement>& pendingReplacements,
    CandidateEvidenceCollector* candidateEvidence) const {
    auto detections =
        spotter_.spotKeywordsFromLogProbs(logProbs, frameDuration, vocabulary_, rescueMinSpotterScore).detections;
    if (detections.empty()) return;
    std::stable_sort(detections.begin(), detections.end(),
                     [](const auto& a, const auto& b) { return rankable(a.score) > rankable(b.score); });

    std::unordered_set<std::string> seenAnchors;
    for (const auto& detection : detections) {
        const CustomVocabularyTerm& term = detection.term;
        if (static_cast<int64_t>(platform::unicode::characterCount(term.text)) < vocabulary_.minTermLength) continue;
        const auto anchor = wordIndices(wordTimings, detection.startTime, detection.endTime, anchorFallbackRadius);
        if (anchor.empty() || anchor.size() > maxAnchorWords) continue;
        // The anchor has no gaps, so its first index and size identify it: "acme:12:2" is the term
        // over words 12 and 13. Because of the sort, the strongest detection is the one kept. The
        // key is stored before the later checks, so weaker repeats are skipped even when the first
        // was rejected.
        if (!seenAnchors
                 .insert(term.textLowercased + ":" + std::to_string(anchor.front()) + ":" +
                         std::to_string(anchor.size()))
                 .second)
            continue;

        std::vector<std::string_view> words;
        std::vector<std::string> normalizedWords;
        for (const int64_t i : anchor) {
            words.push_back(wordTimings[static_cast<size_t>(i)].word);
            normalizedWords.push_back(normalizeForSimilarity(words.back()));
        }
        const std::string phrase = joined(words, " ");
        const std::string normalized = normalizeForSimilarity(phrase);
        const auto forms = buildNormalizedForms(term);
        std::unordered_set<std::string> formSet;
        for (const auto& form : forms) formSet.insert(form.normalized);
        // Words that read as a different term are not overwritten, however strong the detection.
        if (vocabularyNormalizedSet.contains(normalized) && !formSet.contains(normalized)) continue;
        // The words already are the term, possibly as a possessive, so there is nothing to rescue.
        // The next test does the same for each of the term's normalised forms.
        if (isCanonicalMatch(canonicalKey(phrase), canonicalKey(term.text))) continue;
        if (formSet.contains(normalized)) continue;
        // The CTC token ids take precedence over the general ones. A term with neither has no
        // token sequence to evaluate against the log-probabilities.
        const auto& tokens = term.ctcTokenIds ? term.ctcTokenIds : term.tokenIds;
        if (!tokens || tokens->empty()) continue;
        const auto isStopword = [](const std::string& word) { return stopwords().contains(word); };
        // An anchor made up entirely of stopwords is left alone; a single other word is enough to
        // let it through.
        if (std::all_of(normalizedWords.begin(), normalizedWords.end(), isStopword)) continue;

        float similarity = 0;
        std::optional<std::string> alias;
        for (const auto& form : forms) {
            const float s = stringSimilarity(normalized, form.normalized);
            // Only a strictly better form takes over, so the first of equals wins and the alias
            // always belongs to the stored similarity.
            if (s > similarity) {
                similarity = s;
                alias = form.matchedAlias;
            }
        }
        const float configured =
            anchor.size() == 1 ? config_.spotterRescueMinSimilarity : config_.spotterRescueMultiWordMinSimilarity;
        // A term's own minimum can raise the floor but not lower it: with 0.5 configured, a term
        // minimum of 0.7 gives 0.7, while 0.3 still gives 0.5.
        const float floor = std::max(configured, term.minSimilarity.value_or(0.0f));
        if (similarity < floor) {
            if (debugMode_)
                logger_.debug("  [SPOTTER-RESCUE] Skipping '" + term.text + "' over '" + phrase + "': similarity " +
                              twoDigits(similarity) + " < floor " + twoDigits(floor) +
                              " (span=" + std::to_string(anchor.size()) + ")");
            continue;
        }

        CTCMatchCandidate candidate;
        candidate.origin = CandidateOrigin::spotterRescue;
        candidate.originalPhrase = phrase;
        candidate.vocabTerm = term.text;
        candidate.matchedAlias = alias;
        candidate.vocabTokens = *tokens;
        candidate.similarity = similarity;
        candidate.spanLength = static_cast<int64_t>(anchor.size());
        candidate.spanIndices = anchor;
        candidate.tokenRange = tokenRange(anchor, wordTimings);
        candidate.spanStartTime = wordTimings[static_cast<size_t>(anchor.front())].startTime;
        candidate.spanEndTime = wordTimings[static_cast<size_t>(anchor.back())].endTime;
        // Checked before the evaluation, so a candidate that would damage a recognised term is
        // neither scored nor recorded as evidence.
        if (!preservesRecognizedSpans(candidate, recognizedSpans, wordTimings)) continue;
        auto result =
            evaluateCTCMatch(candidate, wordTimings, recognizedSpans, logProbs, frameDuration, cbw, marginSeconds);
        // Recorded before the decision is looked at, so the collector also receives candidates
        // that were evaluated and turned down.
        const auto id = recordCandidateEvidence(candidate, result, candidateEvidence);
        if (!result.shouldReplace) continue;
        if (debugMode_)
            logger_.debug("  [SPOTTER-RESCUE] '" + phrase + "' \u2192 '" + term.text +
                          "' spotter=" + twoDigits(detection.score) + ", sim=" + twoDigits(similarity));
        pendingReplacements.push_back({id, std::move(candidate), std::move(result), similarity});
    }
}

// Returns the first unbroken run of words that the detection overlaps or, failing that, the single
// nearest word if its middle is within fallbackRadius seconds. An empty result means the detection
// has no anchor.
std::vector<int64_t> VocabularyRescorer::wordIndices(const std::vector<WordTiming>& wordTimings, double start,
                                                     double end, double fallbackRadius) const {
    // The negated comparison also rejects times that are not numbers. Ruling out an empty word
    // list here is what allows nearest to be dereferenced below without a check.
    if (wordTimings.empty() || !(start < end)) return {};
    std::vector<int64_t> overlapping;
    for (size_t i = 0; i < wordTimings.size(); ++i) {
        const auto& word = wordTimings[i];
        // Relies on the words being ordered by start time: once one starts after the detection, no
        // later one is looked at.
        if (word.startTime > end) break;
        // Touching counts as overlapping: a word that ends exactly where the detection starts is
        // included.
        if (word.endTime >= start && word.startTime <= end) overlapping.push_back(static_cast<int64_t>(i));
    }
    if (!overlapping.empty()) {
        // End times need not be ordered, so the overlaps can have gaps. Only the first run is
        // kept, for example 3, 4 out of 3, 4, 6, because callers describe an anchor by its first
        // index and size.
        size_t run = 1;
        while (run < overlapping.size() && overlapping[run] == overlapping[run - 1] + 1) ++run;
        overlapping.resize(run);
        return overlapping;
    }
    const auto nearest = nearestWord(wordTimings, (start + end) / 2);
    const std::string& word = wordTimings[static_cast<size_t>(nearest->index)].word;
    // A distance that is not a number fails this test and falls through to the skipped case.
    if (nearest->delta <= fallbackRadius) {
        if (debugMode_)
            logger_.debug("  [SPOTTER-RESCUE] detection " + twoDigits(start) + "\u2013" + twoDigits(end) +
                          "s overlaps no word; using nearest '" + word + "' (" + twoDigits(nearest->delta) + "s away)");
        return {nearest->index};
    }
    if (debugMode_)
        logger_.debug("  [SPOTTER-RESCUE] detection " + twoDigits(start) + "\u2013" + twoDigits(end) +
                      "s overlaps no word; nearest '" + word + "' is " + twoDigits(nearest->delta) + "s away (> " +
                      twoDigits(fallbackRadius) + "s), skipped");
    return {};
}

// Compares the middles of the words with the given centre. On equal distances the earlier word
// stays, and an empty list gives no result.
std::optional<VocabularyRescorer::NearestWord> VocabularyRescorer::nearestWord(
    const std::vector<WordTiming>& wordTimings, double center) {
    std::optional<NearestWord> nearest;
    for (size_t i = 0; i < wordTimings.size(); ++i) {
        const auto& word = wordTimings[i];
        const double delta = std::abs((word.startTime + word.endTime) / 2 - center);
        // A distance that is not a number (times that are not) never counts as nearer.
        if (!nearest || delta < nearest->delta || (std::isnan(nearest->delta) && !std::isnan(delta)))
            nearest = NearestWord{static_cast<int64_t>(i), delta};
    }
    return nearest;
}

}  // namespace vocalith
