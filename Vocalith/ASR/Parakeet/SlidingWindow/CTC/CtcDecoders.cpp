/*
 * Turns per-frame CTC log-probabilities into text, either by taking the best class of each frame
 * or by a prefix beam search that can weigh in a word language model. The multi-array overloads
 * copy their input into frames and call the vector versions, and both routes finish in
 * decodeCtcTokenIds. In the beam search each frame extends the current beams, merges those that
 * reach the same prefix, sorts and prunes them, and only then records the surviving prefixes in a
 * trie. The final text is read back from the trie node of the best beam. Working state is local to
 * one call.
 */
#include "Vocalith/ASR/Parakeet/SlidingWindow/CTC/CtcDecoders.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <unordered_map>

namespace vocalith {
namespace {

constexpr float negativeInfinity = -std::numeric_limits<float>::infinity();
constexpr std::string_view wordMark = "\u2581";

// The frame's value for an id; −∞ outside the frame or for NaN.
float valueAt(const std::vector<float>& frame, int64_t id) {
    if (id < 0 || id >= static_cast<int64_t>(frame.size())) return negativeInfinity;
    const float v = frame[static_cast<size_t>(id)];
    return std::isnan(v) ? negativeInfinity : v;
}

// A sort key that ranks NaN last, keeping comparisons a strict weak order.
float rankKey(float v) { return std::isnan(v) ? negativeInfinity : v; }

// The first batch as frames; empty below three dimensions or without frames.
std::vector<std::vector<float>> framesOf(const coreml::MLMultiArray& array) {
    const auto& shape = array.shape();
    std::vector<std::vector<float>> frames;
    if (shape.size() < 3 || array.count() == 0) return frames;
    // Dimensions other than frame and class stay at index 0.
    std::vector<int64_t> index(shape.size(), 0);
    frames.resize(static_cast<size_t>(shape[1]));
    for (int64_t t = 0; t < shape[1]; ++t) {
        auto& frame = frames[static_cast<size_t>(t)];
        frame.resize(static_cast<size_t>(shape[2]));
        index[1] = t;
        for (int64_t c = 0; c < shape[2]; ++c) {
            index[2] = c;
            frame[static_cast<size_t>(c)] = static_cast<float>(array.valueAt(index));
        }
    }
    return frames;
}

// The prefixes of a search: node 0 is the empty prefix, every other node a parent and a token; one
// node per prefix, found again through its parent and token.
class CtcPrefixTrie {
public:
    // Parent in the high 32 bits, token in the low 32: parent 3 and token 5 give
    // 0x0000000300000005. Going through uint32_t keeps a negative token from spreading its sign
    // into the parent's half.
    static uint64_t key(int parent, int token) {
        return (static_cast<uint64_t>(static_cast<uint32_t>(parent)) << 32) | static_cast<uint32_t>(token);
    }
    std::optional<int> find(uint64_t key) const {
        const auto found = children_.find(key);
        if (found == children_.end()) return std::nullopt;
        return found->second;
    }
    // Takes a key that find does not know yet. Adding it twice would make a second node for one
    // prefix, while the lookup kept the first.
    int add(uint64_t key) {
        const int node = static_cast<int>(parents_.size());
        parents_.push_back(static_cast<int>(key >> 32));
        tokens_.push_back(static_cast<int>(static_cast<uint32_t>(key)));
        children_.emplace(key, node);
        return node;
    }
    std::vector<int> prefix(int node) const {
        std::vector<int> ids;
        // Walks up to node 0, whose placeholder token is not collected, so the ids come out last
        // first and are reversed.
        for (; node > 0; node = parents_[static_cast<size_t>(node)]) ids.push_back(tokens_[static_cast<size_t>(node)]);
        std::reverse(ids.begin(), ids.end());
        return ids;
    }

private:
    std::vector<int> parents_{-1};
    std::vector<int> tokens_{-1};
    std::unordered_map<uint64_t, int> children_;
};

std::string joinedPieces(const std::vector<std::string>& pieces) {
    std::string word;
    for (const auto& p : pieces) word += p;
    return word;
}

}  // namespace

float CtcBeam::totalAcoustic() const { return logAddExp(pBlank, pNonBlank); }
float CtcBeam::total() const { return totalAcoustic() + lmScore; }

float logAddExp(float a, float b) {
    // These returns also cover two impossible inputs, where the subtraction below would give NaN.
    if (a == negativeInfinity) return b;
    if (b == negativeInfinity) return a;
    // Taking out the larger value keeps the exponentials in range. For -1000 and -1000, exp(-1000)
    // is 0 in a float, but the difference form gives -1000 + log 2, about -999.3.
    const float m = std::max(a, b);
    return m + std::log(std::exp(a - m) + std::exp(b - m));
}

std::string decodeCtcTokenIds(const std::vector<int>& ids, const CtcVocabulary& vocabulary) {
    std::string text;
    for (const int id : ids) {
        const auto piece = vocabulary.find(id);
        // Ids without a piece add nothing to the text.
        if (piece != vocabulary.end()) text += piece->second;
    }
    std::string spaced;
    for (size_t i = 0; i < text.size();) {
        // The mark spans several bytes and is stepped over whole. "▁he", "llo" and "▁yo" become "
        // hello yo", and the trim below removes the leading space.
        if (std::string_view(text).substr(i).starts_with(wordMark)) {
            spaced += ' ';
            i += wordMark.size();
        } else {
            spaced += text[i++];
        }
    }
    const size_t first = spaced.find_first_not_of(" \t");
    if (first == std::string::npos) return {};
    const size_t last = spaced.find_last_not_of(" \t");
    return spaced.substr(first, last - first + 1);
}

std::string ctcGreedyDecode(const std::vector<std::vector<float>>& logProbs, const CtcVocabulary& vocabulary,
                            int blankId) {
    std::vector<int> ids;
    std::optional<int> previous;
    for (const auto& frame : logProbs) {
        if (frame.empty()) continue;
        // The first largest value; NaN never beats a number.
        int best = 0;
        for (size_t c = 1; c < frame.size(); ++c)
            if (frame[c] > frame[static_cast<size_t>(best)] || std::isnan(frame[static_cast<size_t>(best)]))
                best = static_cast<int>(c);
        // Repeats collapse only while adjacent. `previous` also records blanks, so the classes a,
        // a, blank, a yield a twice.
        if (best != blankId && best != previous) ids.push_back(best);
        previous = best;
    }
    return decodeCtcTokenIds(ids, vocabulary);
}

std::string ctcGreedyDecode(const coreml::MLMultiArray& logProbs, const CtcVocabulary& vocabulary, int blankId) {
    return ctcGreedyDecode(framesOf(logProbs), vocabulary, blankId);
}

std::string ctcBeamSearch(const std::vector<std::vector<float>>& logProbs, const CtcVocabulary& vocabulary,
                          const std::optional<ARPALanguageModel>& lm, int beamWidth, float lmWeight, float wordBonus,
                          int blankId, int tokenCandidates) {
    if (logProbs.empty() || logProbs.front().empty()) return {};
    // The first frame sets the class count; a later, shorter frame reads as −∞ for the ids it
    // lacks.
    const auto classCount = static_cast<int>(std::min<size_t>(logProbs.front().size(), INT32_MAX));
    // Negative limits become 0. With no beams kept the result is empty; with no candidates only
    // blanks are followed.
    const auto keepBeams = static_cast<size_t>(std::max(beamWidth, 0));
    const auto keepCandidates = static_cast<size_t>(std::max(tokenCandidates, 0));

    // Beams in insertion order, found by prefix: a prefix already in the trie by its node, a grown
    // one by its parent and token (the top bit set keeps the two kinds of key apart).
    constexpr uint64_t grownTag = uint64_t{1} << 63;
    CtcPrefixTrie trie;
    std::vector<CtcBeam> beams(1);
    // The empty prefix cannot end in a token.
    beams[0].pNonBlank = negativeInfinity;
    std::vector<int> candidates;
    std::vector<CtcBeam> next;
    std::unordered_map<uint64_t, size_t> at;
    for (const auto& frame : logProbs) {
        const float blankLP = valueAt(frame, blankId);
        candidates.clear();
        for (int id = 0; id < classCount; ++id)
            if (id != blankId) candidates.push_back(id);
        // Equal values keep the lower id first, so the cut below is repeatable.
        std::stable_sort(candidates.begin(), candidates.end(),
                         [&](int a, int b) { return valueAt(frame, a) > valueAt(frame, b); });
        if (candidates.size() > keepCandidates) candidates.resize(keepCandidates);

        next.clear();
        at.clear();
        // Finds or creates the beam in `next` for a prefix, either `from` itself or `from` grown
        // by a token. The language score, pieces and previous word are taken from the first
        // arrival only; later arrivals just add acoustic probability. The returned reference
        // points into a vector, so the next call to entry may invalidate it.
        const auto entry = [&](const CtcBeam& from, std::optional<int> grownBy, float lmScore,
                               const std::vector<std::string>& pieces,
                               const std::optional<std::string>& prev) -> CtcBeam& {
            std::optional<int> node = from.prefixNode;
            uint64_t grown = 0;
            if (grownBy) {
                grown = CtcPrefixTrie::key(from.prefixNode, *grownBy);
                // A grown prefix may already be a node, perhaps because it is itself a current
                // beam. Using that node's key makes the two paths merge.
                node = trie.find(grown);
            }
            const uint64_t key = node ? static_cast<uint64_t>(*node) : (grown | grownTag);
            const auto found = at.find(key);
            if (found != at.end()) return next[found->second];
            at.emplace(key, next.size());
            CtcBeam& added = next.emplace_back();
            added.prefixNode = node.value_or(-1);
            added.lastToken = grownBy ? grownBy : from.lastToken;
            // Kept until pruning, when a surviving beam gets its node from it.
            if (!node) added.grownKey = grown;
            added.pBlank = negativeInfinity;
            added.pNonBlank = negativeInfinity;
            added.lmScore = lmScore;
            added.wordPieces = pieces;
            added.prevWord = prev;
            return added;
        };
        for (const auto& beam : beams) {
            const float pB = beam.pBlank;
            const float pNB = beam.pNonBlank;
            const float total = logAddExp(pB, pNB);
            {
                auto& own = entry(beam, std::nullopt, beam.lmScore, beam.wordPieces, beam.prevWord);
                // A blank leaves the prefix unchanged, whichever way the beam ended before.
                own.pBlank = logAddExp(own.pBlank, total + blankLP);
            }
            for (const int c : candidates) {
                const auto found = vocabulary.find(c);
                const std::string piece = found != vocabulary.end() ? found->second : std::string();
                float delta = 0;
                std::vector<std::string> pieces = beam.wordPieces;
                std::optional<std::string> prev = beam.prevWord;
                if (lm) {
                    // A mark opens a new word, so the pieces gathered so far are complete and are
                    // scored now. With {"he", "llo"} and "▁yo", "hello" is scored after prevWord,
                    // becomes the previous word, and the pieces restart as {"yo"}.
                    if (piece.starts_with(wordMark)) {
                        const std::string word = joinedPieces(beam.wordPieces);
                        if (!word.empty()) {
                            delta = lmWeight * lm->score(word, beam.prevWord) + wordBonus;
                            prev = word;
                        }
                        pieces.clear();
                        // A bare mark leaves the pieces empty, so a mark straight after it scores
                        // no word.
                        if (piece.size() > wordMark.size()) pieces.push_back(piece.substr(wordMark.size()));
                    } else {
                        pieces.push_back(piece);
                    }
                }
                const float value = valueAt(frame, c);
                // Repeating the last token has two readings. Without a blank between, it is the
                // same token held on, so only pNB feeds the unchanged prefix; a true second copy
                // needs a blank first, so only pB feeds the grown one.
                if (beam.lastToken == c) {
                    auto& own = entry(beam, std::nullopt, beam.lmScore, beam.wordPieces, beam.prevWord);
                    // `own` must be finished with before entry is called again below.
                    own.pNonBlank = logAddExp(own.pNonBlank, pNB + value);
                    auto& grown = entry(beam, c, beam.lmScore + delta, pieces, prev);
                    grown.pNonBlank = logAddExp(grown.pNonBlank, pB + value);
                } else {
                    auto& grown = entry(beam, c, beam.lmScore + delta, pieces, prev);
                    grown.pNonBlank = logAddExp(grown.pNonBlank, total + value);
                }
            }
        }
        std::stable_sort(next.begin(), next.end(),
                         [](const CtcBeam& a, const CtcBeam& b) { return rankKey(a.total()) > rankKey(b.total()); });
        if (next.size() > keepBeams) next.erase(next.begin() + static_cast<std::ptrdiff_t>(keepBeams), next.end());
        // Only the prefixes that survive become nodes.
        for (auto& beam : next) {
            if (!beam.grownKey) continue;
            // The next frame uses prefixNode as a parent, so each survivor needs its node before
            // the swap. Merging left one beam per prefix, so no key is added twice.
            beam.prefixNode = trie.add(*beam.grownKey);
            beam.grownKey.reset();
        }
        beams.swap(next);
    }
    if (beams.empty()) return {};
    const CtcBeam* best = nullptr;
    float bestTotal = 0;
    for (auto& beam : beams) {
        if (lm) {
            // No mark follows the last word, so it is scored here. This can change the order left
            // by the last frame's sort.
            const std::string word = joinedPieces(beam.wordPieces);
            if (!word.empty()) beam.lmScore += lmWeight * lm->score(word, beam.prevWord) + wordBonus;
        }
        const float total = rankKey(beam.total());
        // The first beam is taken whatever its score, so `best` is set even if every total is −∞;
        // on a tie the earlier beam stays.
        if (!best || total > bestTotal) {
            best = &beam;
            bestTotal = total;
        }
    }
    return decodeCtcTokenIds(trie.prefix(best->prefixNode), vocabulary);
}

std::string ctcBeamSearch(const coreml::MLMultiArray& logProbs, const CtcVocabulary& vocabulary,
                          const std::optional<ARPALanguageModel>& lm, int beamWidth, float lmWeight, float wordBonus,
                          int blankId, int tokenCandidates) {
    return ctcBeamSearch(framesOf(logProbs), vocabulary, lm, beamWidth, lmWeight, wordBonus, blankId, tokenCandidates);
}

}  // namespace vocalith
