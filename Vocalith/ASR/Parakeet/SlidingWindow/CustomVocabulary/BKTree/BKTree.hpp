#pragma once
// Vocabulary terms indexed by edit distance between lower-cased texts, so that the terms near a
// recognised word are found without measuring the word against every term.
#include "Vocalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/CustomVocabularyContext.hpp"

#include <cstddef>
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

    // Every term within maxDistance edits (grapheme clusters) of the lower-cased query, in no
    // specified order. A negative tolerance finds nothing.
    std::vector<SearchResult> search(std::string_view query, int maxDistance) const;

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

    std::vector<Node> nodes_;
    size_t termCount_ = 0;
};

}  // namespace vocalith
