#include "Vocalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/BKTree/BKTree.hpp"

#include "Vocalith/Shared/StringUtils.hpp"
#include "platform/unicode/UnicodeText.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <functional>

namespace vocalith {

// Inserting the terms one by one in order gives the same tree as distributing them into
// per-distance buckets whose first member becomes the child: each child is made by the first term
// that reaches it, and later terms pass through it in their order.
BKTree::BKTree(const std::vector<CustomVocabularyTerm>& terms) : termCount_(terms.size()) {
    nodes_.reserve(terms.size());
    characterBits_.reserve(terms.size());
    for (const auto& term : terms) {
        const Signature s = signature(term.textLowercased);
        if (byLength_.size() <= s.length) byLength_.resize(s.length + 1);
        byLength_[s.length].push_back(static_cast<uint32_t>(nodes_.size()));
        characterBits_.push_back(s.characters);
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

// Edits are counted in grapheme clusters, as the distance counts them; in text of plain ASCII
// without CR every byte is one.
BKTree::Signature BKTree::signature(std::string_view text) {
    Signature s;
    const bool plain = std::none_of(text.begin(), text.end(),
                                    [](char c) { return static_cast<unsigned char>(c) >= 0x80 || c == '\r'; });
    if (plain) {
        s.length = text.size();
        for (const char c : text) s.characters |= uint64_t{1} << (static_cast<unsigned char>(c) & 63);
        return s;
    }
    // Canonically equivalent clusters are one character to the distance: hash them as it compares them.
    for (const auto& character : StringUtils::graphemeClusters(text)) {
        ++s.length;
        const size_t k = character.size() == 1 && character[0] < 0x80 ? static_cast<size_t>(character[0])
                                                                      : std::hash<std::u16string>{}(character);
        s.characters |= uint64_t{1} << (k & 63);
    }
    return s;
}

// An edit changes the length by at most one and adds or removes at most one character on either
// side: the length difference and the count of bits one text holds and the other lacks (distinct
// bits are distinct characters to be edited) each bound the distance from below.
std::vector<BKTree::SearchResult> BKTree::search(std::string_view query, int maxDistance) const {
    std::vector<SearchResult> results;
    if (nodes_.empty() || maxDistance < 0) return results;
    const std::string lowered = platform::unicode::lowercased(query);
    const Signature q = signature(lowered);
    const auto radius = static_cast<size_t>(maxDistance);
    const size_t shortest = q.length > radius ? q.length - radius : 0;
    const size_t longest = std::min(byLength_.size() - 1, q.length + std::min(radius, SIZE_MAX - q.length));
    std::vector<std::pair<uint32_t, int>> within;
    for (size_t length = shortest; length <= longest && length < byLength_.size(); ++length) {
        for (const uint32_t at : byLength_[length]) {
            const uint64_t bits = characterBits_[at];
            const auto onlyQuery = static_cast<size_t>(std::popcount(q.characters & ~bits));
            const auto onlyTerm = static_cast<size_t>(std::popcount(bits & ~q.characters));
            if (std::max(onlyQuery, onlyTerm) > radius) continue;
            const int d = StringUtils::levenshteinDistance(lowered, nodes_[at].normalizedText);
            if (d <= maxDistance) within.emplace_back(at, d);
        }
    }
    std::sort(within.begin(), within.end());
    results.reserve(within.size());
    for (const auto& [at, d] : within) results.push_back({nodes_[at].term, nodes_[at].normalizedText, d});
    return results;
}

std::vector<BKTree::SearchResult> BKTree::searchTree(std::string_view query, int maxDistance) const {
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
