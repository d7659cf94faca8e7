#pragma once
// Steers the greedy token choice towards the vocabulary pieces that spell a custom vocabulary:
// a trie over the terms in piece form (lower-cased, NFC, "▁" before each word unless the term
// starts with a CJK character), the pieces that may start a term, and the last few scalars
// emitted. candidates() lists every fresh start plus the pieces that continue a term the recent
// output has begun, each with its term's boost. Belongs to one recogniser; no lock.
#include "Vocalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/CustomVocabularyContext.hpp"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace vocalith {

class NemotronVocabularyBias {
public:
    static constexpr float weightCeiling = 6.0f;
    static constexpr char32_t wordStartMark = U'\u2581';

    struct Candidate {
        int64_t tokenId = 0;
        float boost = 0;
        bool operator==(const Candidate&) const = default;
    };

    // None when no term has a usable surface, a vocabulary of nothing but over-long terms
    // included: callers check before observing. `pieces` maps ids to raw vocabulary pieces.
    static std::unique_ptr<NemotronVocabularyBias> make(const std::vector<CustomVocabularyTerm>& terms,
                                                        const std::map<int64_t, std::string>& pieces,
                                                        float defaultBoost);

    void observe(int64_t tokenId);
    void resetMatchState();
    const std::vector<Candidate>& candidates();

    int64_t tailCap() const { return tailCap_; }
    const std::u32string& tail() const { return tail_; }
    bool hasCachedCandidates() const { return cached_.has_value(); }

    // The surfaces of a term that take part (text, then aliases), unaltered; none when its
    // effective boost is not positive. A surface of more than CustomVocabularyLimits::maxTermScalars
    // scalars takes no part, so no piece form, and no tail, exceeds 3 × that + 1 (769) scalars:
    // normalisation makes at most three scalars of one, and every word-start mark but the first
    // takes the place of a space.
    static std::vector<std::string> usableSurfaces(const CustomVocabularyTerm& term, float defaultBoost);
    // A term's boost: its weight when present and at most the ceiling, else the default.
    static float effectiveBoost(const CustomVocabularyTerm& term, float defaultBoost);
    static std::u32string pieceForm(const std::string& surface);
    // Root full lower-casing, then NFC, as scalars.
    static std::u32string normalised(const std::string& text);
    static bool isCJK(char32_t scalar);
    // Some scalar is a letter, mark or number.
    static bool containsLexicalContent(const std::string& text);

    NemotronVocabularyBias() = default;
    NemotronVocabularyBias(const NemotronVocabularyBias&) = delete;
    NemotronVocabularyBias& operator=(const NemotronVocabularyBias&) = delete;

private:
    struct Entry {
        std::u32string pieceForm;
        float boost = 0;
    };
    // Nodes live in one array and refer to their children by index: a trie as deep as a long term
    // is then freed without recursion.
    struct TrieNode {
        std::map<char32_t, std::size_t> children;
        std::vector<std::size_t> entryIndices;
    };

    void continuation(const Entry& entry, std::size_t offset, std::unordered_map<int64_t, float>& into) const;

    std::vector<Entry> entries_;
    std::vector<TrieNode> trie_{TrieNode{}};  // the root first
    std::unordered_map<int64_t, float> freshStartCandidates_;
    std::map<std::u32string, std::vector<int64_t>> idsByPiece_;
    std::unordered_map<int64_t, std::u32string> pieceById_;
    std::size_t longestPiece_ = 0;
    std::u32string tail_;
    int64_t tailCap_ = 0;
    std::optional<std::vector<Candidate>> cached_;
};

}  // namespace vocalith
