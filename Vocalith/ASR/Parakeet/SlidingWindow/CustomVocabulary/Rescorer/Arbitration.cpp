// The end of every run: the evidence trail, the ranking and arbitration of the replacements that
// passed their CTC comparison, and their application to the words.
#include "Vocalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/Rescorer/VocabularyRescorer.hpp"
#include "Vocalith/Shared/TextUtils.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace vocalith {
namespace {

using Pending = VocabularyRescorer::PendingReplacement;

constexpr float similarityStep = 0.05f;

// The similarity in steps of 0.05, halves away from zero; a similarity that is not a number ranks last.
float similarityStepOf(const Pending& replacement) {
    // NaN compares false with everything, which would break the strict weak ordering the sort
    // needs.
    if (std::isnan(replacement.similarity)) return -std::numeric_limits<float>::infinity();
    // 0.84 / 0.05 = 16.8 and 0.86 / 0.05 = 17.2 both round to 17, so those two similarities tie
    // here and a later criterion decides.
    return std::round(replacement.similarity / similarityStep);
}

float rankedSimilarity(const Pending& replacement) {
    return std::isnan(replacement.similarity) ? -std::numeric_limits<float>::infinity() : replacement.similarity;
}

// The term aligned inside the frames of the recognised words it would replace.
bool hasContainedFrameEvidence(const Pending& replacement) {
    // Both ranges are optional, and a missing one counts as no evidence.
    const auto& acoustic = replacement.result.acousticFrameRange;
    const auto& source = replacement.result.sourceFrameRange;
    return acoustic && source && source->contains(*acoustic);
}

bool sharesIndex(const std::vector<int64_t>& a, const std::vector<int64_t>& b) {
    return std::any_of(a.begin(), a.end(), [&](int64_t i) { return std::find(b.begin(), b.end(), i) != b.end(); });
}

}  // namespace

std::optional<int64_t> VocabularyRescorer::recordCandidateEvidence(const CTCMatchCandidate& candidate,
                                                                   const CTCMatchResult& result,
                                                                   CandidateEvidenceCollector* candidateEvidence) {
    if (!candidateEvidence) return std::nullopt;
    // The ID is the position the entry is about to take, so it stays unique only while entries are
    // appended and never removed.
    const auto id = static_cast<int64_t>(candidateEvidence->candidates.size());
    const auto& indices = candidate.spanIndices;
    // The last index must be below the maximum because the half-open range ends at back() + 1,
    // which would overflow otherwise.
    bool contiguous = !indices.empty() && indices.back() < std::numeric_limits<int64_t>::max();
    for (size_t k = 1; contiguous && k < indices.size(); ++k)
        contiguous = indices[k - 1] < std::numeric_limits<int64_t>::max() && indices[k] == indices[k - 1] + 1;
    // Indices 4, 5, 6 give the range 4 to 7, end excluded; 4, 6 has a gap and gives the empty
    // range 0 to 0, as does a candidate without indices.
    const IndexRange wordRange = contiguous ? IndexRange{indices.front(), indices.back() + 1} : IndexRange{0, 0};
    const auto baseRange = candidateBaseTextUTF8Range(wordRange, candidateEvidence->alignedWordRanges,
                                                      candidateEvidence->baseText, candidate.originalPhrase);
    candidateEvidence->candidates.push_back(makeCandidateEvidence(id, candidate, result, wordRange, baseRange));
    return id;
}

// Greedy choice in one pass over the ranking: a replacement is accepted when its words are free
// and its audio is not already claimed for the same term. One with contained frame evidence may
// push out earlier ones without it.
VocabularyRescorer::ReplacementArbitration VocabularyRescorer::arbitratePendingReplacements(
    const std::vector<PendingReplacement>& pending, const std::set<int64_t>& occupiedIndices) {
    // Pointers into pending spare copies while sorting; pending must stay unchanged until the
    // accepted entries are copied out at the end.
    std::vector<const Pending*> ranked;
    ranked.reserve(pending.size());
    for (const auto& replacement : pending) ranked.push_back(&replacement);
    // Order: similarity step, then the shorter span, then the exact similarity. A one-word span at
    // 0.84 goes before a two-word span at 0.86, because both are in step 17. Full ties keep the
    // order of pending.
    std::stable_sort(ranked.begin(), ranked.end(), [](const Pending* x, const Pending* y) {
        const float qx = similarityStepOf(*x);
        const float qy = similarityStepOf(*y);
        if (qx != qy) return qx > qy;
        if (x->candidate.spanLength != y->candidate.spanLength)
            return x->candidate.spanLength < y->candidate.spanLength;
        return rankedSimilarity(*x) > rankedSimilarity(*y);
    });

    struct Accepted {
        const Pending* replacement;
        std::string key;
        bool contained;
    };
    std::vector<Accepted> accepted;
    // A copy, so the caller's set is not touched; words already replaced before this call block
    // new replacements from the start.
    std::set<int64_t> occupied = occupiedIndices;
    for (const Pending* replacement : ranked) {
        std::string key = canonicalKey(replacement->candidate.vocabTerm);
        const bool contained = hasContainedFrameEvidence(*replacement);
        const auto& acoustic = replacement->result.acousticFrameRange;
        // Two replacements claim the same audio when their terms have the same canonical key and
        // their acoustic frames overlap. If either has no acoustic range, they are not treated as
        // such.
        const auto sameAudio = [&](const Accepted& other) {
            const auto& otherAcoustic = other.replacement->result.acousticFrameRange;
            return acoustic && otherAcoustic && other.key == key && otherAcoustic->overlaps(*acoustic);
        };
        const auto& indices = replacement->candidate.spanIndices;
        std::vector<size_t> conflicts;
        if (!contained) {
            // The same term was already accepted on overlapping frames, perhaps over other words;
            // accepting it again would write one utterance twice.
            if (std::any_of(accepted.begin(), accepted.end(), sameAudio)) continue;
        } else {
            // A contained replacement displaces accepted ones that lack containment, claim the
            // same audio and share no word with it. One that does share a word is no conflict
            // here; its words stay occupied and block this replacement below.
            for (size_t k = 0; k < accepted.size(); ++k)
                if (!accepted[k].contained && sameAudio(accepted[k]) &&
                    !sharesIndex(accepted[k].replacement->candidate.spanIndices, indices))
                    conflicts.push_back(k);
        }
        std::set<int64_t> displacedIndices;
        for (const size_t k : conflicts)
            for (const int64_t i : accepted[k].replacement->candidate.spanIndices) displacedIndices.insert(i);
        // This test comes before any removal, so a replacement blocked by an occupied word leaves
        // the accepted list as it was.
        if (std::any_of(indices.begin(), indices.end(),
                        [&](int64_t i) { return occupied.contains(i) && !displacedIndices.contains(i); }))
            continue;
        // The conflicts are positions in ascending order; erasing from the back keeps the
        // remaining positions valid.
        for (auto k = conflicts.rbegin(); k != conflicts.rend(); ++k) {
            for (const int64_t i : accepted[*k].replacement->candidate.spanIndices) occupied.erase(i);
            accepted.erase(accepted.begin() + static_cast<std::ptrdiff_t>(*k));
        }
        occupied.insert(indices.begin(), indices.end());
        accepted.push_back({replacement, std::move(key), contained});
    }

    ReplacementArbitration arbitration;
    arbitration.accepted.reserve(accepted.size());
    // The result is in order of acceptance, not in order of the words.
    for (const auto& entry : accepted) arbitration.accepted.push_back(*entry.replacement);
    return arbitration;
}

// Only candidates that passed their comparison are rewritten; the others keep the outcome they
// had. A passed candidate whose ID is not in the applied set counts as superseded.
void VocabularyRescorer::reconcileLegacyOutcomes(std::vector<CandidateEvidence>& candidates,
                                                 const std::set<int64_t>& appliedCandidateIDs) {
    for (auto& evidence : candidates)
        if (evidence.comparisonPassed)
            evidence.legacyOutcome = appliedCandidateIDs.contains(evidence.candidateID)
                                         ? LegacyApplicationOutcome::applied
                                         : LegacyApplicationOutcome::supersededByOverlap;
}

VocabularyRescorer::RescoreOutput VocabularyRescorer::finalizeReplacements(
    const std::vector<PendingReplacement>& pendingReplacements, std::vector<WorkingWord>& modifiedWords,
    std::set<int64_t>& replacedIndices, std::vector<RescoringResult>& replacements,
    CandidateEvidenceCollector* candidateEvidence) const {
    const auto arbitration = arbitratePendingReplacements(pendingReplacements, replacedIndices);
    std::set<int64_t> applied;
    for (const auto& replacement : arbitration.accepted) {
        const size_t before = replacements.size();
        applyReplacement(replacement.result, replacement.candidate, modifiedWords, replacedIndices, replacements);
        // A replacement whose words lie outside the list is not written and so not applied.
        if (replacement.candidateID && replacements.size() > before) applied.insert(*replacement.candidateID);
    }
    if (candidateEvidence) reconcileLegacyOutcomes(candidateEvidence->candidates, applied);

    // The views point into modifiedWords, which must not change before the join. Words blanked by
    // a multi-word replacement are left out, otherwise the text would have doubled spaces.
    std::vector<std::string_view> words;
    for (const auto& word : modifiedWords)
        if (!word.word.empty()) words.push_back(word.word);
    std::string text = joined(words, " ");
    if (debugMode_) {
        logger_.debug("Final: " + text);
        logger_.debug("Replacements: " + std::to_string(replacements.size()));
        logger_.debug(std::string(43, '='));
    }
    // Entries the caller had already put in replacements count too, not just those applied here.
    const bool modified = !replacements.empty();
    return {std::move(text), replacements, modified, {}};
}

}  // namespace vocalith
