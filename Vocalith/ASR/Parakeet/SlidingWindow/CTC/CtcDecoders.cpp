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

struct PrefixHash {
    size_t operator()(const std::vector<int>& prefix) const noexcept {
        size_t h = 1469598103934665603ull;
        for (const int id : prefix) h = (h ^ static_cast<size_t>(static_cast<unsigned>(id))) * 1099511628211ull;
        return h;
    }
};

std::string joinedPieces(const std::vector<std::string>& pieces) {
    std::string word;
    for (const auto& p : pieces) word += p;
    return word;
}

}  // namespace

CtcBeam::CtcBeam(std::vector<int> prefix, float pBlank, float pNonBlank, float lmScore,
                 std::vector<std::string> wordPieces, std::optional<std::string> prevWord)
    : prefix(std::move(prefix)),
      pBlank(pBlank),
      pNonBlank(pNonBlank),
      lmScore(lmScore),
      wordPieces(std::move(wordPieces)),
      prevWord(std::move(prevWord)) {}

float CtcBeam::totalAcoustic() const { return logAddExp(pBlank, pNonBlank); }
float CtcBeam::total() const { return totalAcoustic() + lmScore; }
std::optional<int> CtcBeam::lastToken() const {
    if (prefix.empty()) return std::nullopt;
    return prefix.back();
}

float logAddExp(float a, float b) {
    if (a == negativeInfinity) return b;
    if (b == negativeInfinity) return a;
    const float m = std::max(a, b);
    return m + std::log(std::exp(a - m) + std::exp(b - m));
}

std::string decodeCtcTokenIds(const std::vector<int>& ids, const CtcVocabulary& vocabulary) {
    std::string text;
    for (const int id : ids) {
        const auto piece = vocabulary.find(id);
        if (piece != vocabulary.end()) text += piece->second;
    }
    std::string spaced;
    for (size_t i = 0; i < text.size();) {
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
    const auto classCount = static_cast<int>(std::min<size_t>(logProbs.front().size(), INT32_MAX));
    const auto keepBeams = static_cast<size_t>(std::max(beamWidth, 0));
    const auto keepCandidates = static_cast<size_t>(std::max(tokenCandidates, 0));

    // Beams in insertion order, found by prefix.
    std::vector<CtcBeam> beams{CtcBeam({}, 0, negativeInfinity, 0, {})};
    std::vector<int> candidates;
    for (const auto& frame : logProbs) {
        const float blankLP = valueAt(frame, blankId);
        candidates.clear();
        for (int id = 0; id < classCount; ++id)
            if (id != blankId) candidates.push_back(id);
        std::stable_sort(candidates.begin(), candidates.end(),
                         [&](int a, int b) { return valueAt(frame, a) > valueAt(frame, b); });
        if (candidates.size() > keepCandidates) candidates.resize(keepCandidates);

        std::vector<CtcBeam> next;
        std::unordered_map<std::vector<int>, size_t, PrefixHash> at;
        const auto entry = [&](const std::vector<int>& prefix, float lmScore, const std::vector<std::string>& pieces,
                               const std::optional<std::string>& prev) -> CtcBeam& {
            const auto found = at.find(prefix);
            if (found != at.end()) return next[found->second];
            at.emplace(prefix, next.size());
            next.emplace_back(prefix, negativeInfinity, negativeInfinity, lmScore, pieces, prev);
            return next.back();
        };
        for (const auto& beam : beams) {
            const float pB = beam.pBlank;
            const float pNB = beam.pNonBlank;
            const float total = logAddExp(pB, pNB);
            {
                auto& own = entry(beam.prefix, beam.lmScore, beam.wordPieces, beam.prevWord);
                own.pBlank = logAddExp(own.pBlank, total + blankLP);
            }
            for (const int c : candidates) {
                const auto found = vocabulary.find(c);
                const std::string piece = found != vocabulary.end() ? found->second : std::string();
                float delta = 0;
                std::vector<std::string> pieces = beam.wordPieces;
                std::optional<std::string> prev = beam.prevWord;
                if (lm) {
                    if (piece.starts_with(wordMark)) {
                        const std::string word = joinedPieces(beam.wordPieces);
                        if (!word.empty()) {
                            delta = lmWeight * lm->score(word, beam.prevWord) + wordBonus;
                            prev = word;
                        }
                        pieces.clear();
                        if (piece.size() > wordMark.size()) pieces.push_back(piece.substr(wordMark.size()));
                    } else {
                        pieces.push_back(piece);
                    }
                }
                const float value = valueAt(frame, c);
                std::vector<int> extended = beam.prefix;
                extended.push_back(c);
                if (beam.lastToken() == c) {
                    auto& own = entry(beam.prefix, beam.lmScore, beam.wordPieces, beam.prevWord);
                    own.pNonBlank = logAddExp(own.pNonBlank, pNB + value);
                    auto& grown = entry(extended, beam.lmScore + delta, pieces, prev);
                    grown.pNonBlank = logAddExp(grown.pNonBlank, pB + value);
                } else {
                    auto& grown = entry(extended, beam.lmScore + delta, pieces, prev);
                    grown.pNonBlank = logAddExp(grown.pNonBlank, total + value);
                }
            }
        }
        std::stable_sort(next.begin(), next.end(),
                         [](const CtcBeam& a, const CtcBeam& b) { return rankKey(a.total()) > rankKey(b.total()); });
        if (next.size() > keepBeams) next.erase(next.begin() + static_cast<std::ptrdiff_t>(keepBeams), next.end());
        beams = std::move(next);
    }
    if (beams.empty()) return {};
    const CtcBeam* best = nullptr;
    float bestTotal = 0;
    for (auto& beam : beams) {
        if (lm) {
            const std::string word = joinedPieces(beam.wordPieces);
            if (!word.empty()) beam.lmScore += lmWeight * lm->score(word, beam.prevWord) + wordBonus;
        }
        const float total = rankKey(beam.total());
        if (!best || total > bestTotal) {
            best = &beam;
            bestTotal = total;
        }
    }
    return decodeCtcTokenIds(best->prefix, vocabulary);
}

std::string ctcBeamSearch(const coreml::MLMultiArray& logProbs, const CtcVocabulary& vocabulary,
                          const std::optional<ARPALanguageModel>& lm, int beamWidth, float lmWeight, float wordBonus,
                          int blankId, int tokenCandidates) {
    return ctcBeamSearch(framesOf(logProbs), vocabulary, lm, beamWidth, lmWeight, wordBonus, blankId, tokenCandidates);
}

}  // namespace vocalith
