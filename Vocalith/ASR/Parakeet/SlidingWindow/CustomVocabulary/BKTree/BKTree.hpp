#pragma once
// Vocabulary terms indexed by edit distance between lower-cased texts, so that the terms near a
// recognised word are found without measuring the word against every term. At the radii the
// rescorer asks for (1 to 4 edits of a word or phrase) the tree's walk still measures a large part
// of a big vocabulary, so the search filters instead: a term more than the radius longer or
// shorter, or holding more characters absent from the query (or missing more of its characters)
// than the radius, cannot be within it, and only the rest are measured.
#include "Vocalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/CustomVocabularyContext.hpp"

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace vocalith {

class BKTree {
public:
    struct SearchResult {
        CustomVocabularyTerm term;
        std::string normalizedText;
        int distance = 0;  // between the lower-cased query and normalizedText
        bool operator==(const SearchResult&) const = default;
    };

    BKTree() = default;
    // Keyed by each term's textLowercased; the shape follows the order of the terms.
    explicit BKTree(const std::vector<CustomVocabularyTerm>& terms);

    // Every term within maxDistance edits (grapheme clusters) of the lower-cased query, in the
    // order of the terms. A negative tolerance finds nothing.
    std::vector<SearchResult> search(std::string_view query, int maxDistance) const;
    // The same terms found by walking the tree (in the walk's order).
    std::vector<SearchResult> searchTree(std::string_view query, int maxDistance) const;

    bool isEmpty() const { return nodes_.empty(); }
    // The number of terms given, duplicates included.
    size_t count() const { return termCount_; }

private:
    // Nodes live in one array (the root first) and refer to their children by index, so neither a
    // long chain of equal terms nor destruction recurses.
    struct Node {
        CustomVocabularyTerm term;
        std::string normalizedText;
        std::map<int, size_t> children;  // distance to this node → child index
    };
    // A text's length in characters and the characters it holds, each as one of 64 bits.
    struct Signature {
        size_t length = 0;
        uint64_t characters = 0;
    };
    static Signature signature(std::string_view text);

    std::vector<Node> nodes_;
    std::vector<uint64_t> characterBits_;          // per node
    std::vector<std::vector<uint32_t>> byLength_;  // nodes by their text's length, in term order
    size_t termCount_ = 0;
};

}  // namespace vocalith
