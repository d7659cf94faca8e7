#include "Vocalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/BKTree/BKTree.hpp"

#include "Vocalith/Shared/StringUtils.hpp"
#include "platform/unicode/UnicodeText.hpp"

#include <algorithm>
#include <cstdint>

namespace vocalith {

// Inserting the terms one by one in order gives the same tree as distributing them into
// per-distance buckets whose first member becomes the child: each child is made by the first term
// that reaches it, and later terms pass through it in their order.
BKTree::BKTree(const std::vector<CustomVocabularyTerm>& terms) : termCount_(terms.size()) {
    nodes_.reserve(terms.size());
    for (const auto& term : terms) {
        if (nodes_.empty()) {
            nodes_.push_back({term, term.textLowercased, {}});
            continue;
        }
        size_t at = 0;
        for (;;) {
            const int d = StringUtils::levenshteinDistance(term.textLowercased, nodes_[at].normalizedText);
            const auto child = nodes_[at].children.find(d);
            if (child != nodes_[at].children.end()) {
                at = child->second;
                continue;
            }
            nodes_[at].children.emplace(d, nodes_.size());
            nodes_.push_back({term, term.textLowercased, {}});
            break;
        }
    }
}

std::vector<BKTree::SearchResult> BKTree::search(std::string_view query, int maxDistance) const {
    std::vector<SearchResult> results;
    if (nodes_.empty()) return results;
    const std::string lowered = platform::unicode::lowercased(query);
    std::vector<size_t> stack{0};
    while (!stack.empty()) {
        const Node& node = nodes_[stack.back()];
        stack.pop_back();
        const int d = StringUtils::levenshteinDistance(lowered, node.normalizedText);
        if (d <= maxDistance) results.push_back({node.term, node.normalizedText, d});
        const int64_t low = std::max<int64_t>(0, int64_t{d} - maxDistance);
        const int64_t high = int64_t{d} + maxDistance;
        if (low > high) continue;
        for (auto it = node.children.lower_bound(static_cast<int>(std::min<int64_t>(low, INT32_MAX)));
             it != node.children.end() && it->first <= high; ++it)
            stack.push_back(it->second);
    }
    return results;
}

}  // namespace vocalith
