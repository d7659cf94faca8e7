#pragma once
// Edit distance with unit costs for insertions, deletions and substitutions.
#include <algorithm>
#include <numeric>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vocalith {

struct StringUtils {
    // Compares user-perceived characters (grapheme clusters, equal under canonical
    // equivalence), not bytes or scalars.
    static int levenshteinDistance(std::string_view a, std::string_view b);

    // The same distance with the two texts' lengths in grapheme clusters.
    struct GraphemeDistance {
        int distance = 0;
        int lengthA = 0;
        int lengthB = 0;
    };
    static GraphemeDistance graphemeDistance(std::string_view a, std::string_view b);
    // The units the distance counts: the text's grapheme clusters, each in NFC (invalid UTF-8
    // decodes to U+FFFD).
    static std::vector<std::u16string> graphemeClusters(std::string_view text);

    template <class T>
    static int levenshteinDistance(std::span<const T> a, std::span<const T> b) {
        if (a.empty()) return static_cast<int>(b.size());
        if (b.empty()) return static_cast<int>(a.size());
        // Two rows of the (m+1) × (n+1) table suffice.
        std::vector<int> previous(b.size() + 1);
        std::vector<int> current(b.size() + 1);
        std::iota(previous.begin(), previous.end(), 0);
        for (size_t i = 1; i <= a.size(); ++i) {
            current[0] = static_cast<int>(i);
            for (size_t j = 1; j <= b.size(); ++j) {
                const int substitution = previous[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1);
                current[j] = std::min({previous[j] + 1, current[j - 1] + 1, substitution});
            }
            std::swap(previous, current);
        }
        return previous[b.size()];
    }

    // The same distance when it is at most `maxDistance`, none when it is more: only the band of
    // the table within maxDistance of its diagonal is filled, and a row whose every value passes
    // the bound ends the search (no later row has a smaller value).
    template <class T>
    static std::optional<int> levenshteinDistanceWithin(std::span<const T> a, std::span<const T> b, int maxDistance) {
        if (maxDistance < 0) return std::nullopt;
        const std::size_t k = static_cast<std::size_t>(maxDistance);
        const std::size_t gap = a.size() > b.size() ? a.size() - b.size() : b.size() - a.size();
        if (gap > k) return std::nullopt;
        if (a.empty() || b.empty()) return static_cast<int>(gap);
        const int beyond = maxDistance + 1;  // every value past the bound is held here
        std::vector<int> previous(b.size() + 2, beyond);
        std::vector<int> current(b.size() + 2, beyond);
        for (std::size_t j = 0; j <= std::min(k, b.size()); ++j) previous[j] = static_cast<int>(j);
        for (std::size_t i = 1; i <= a.size(); ++i) {
            const std::size_t lo = i > k ? i - k : 1;
            const std::size_t hi = std::min(b.size(), i + k);
            current[lo - 1] = lo == 1 && i <= k ? static_cast<int>(i) : beyond;
            int rowMinimum = current[lo - 1];
            for (std::size_t j = lo; j <= hi; ++j) {
                const int substitution = previous[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1);
                const int value = std::min({previous[j] + 1, current[j - 1] + 1, substitution, beyond});
                current[j] = value;
                rowMinimum = std::min(rowMinimum, value);
            }
            current[hi + 1] = beyond;
            if (rowMinimum > maxDistance) return std::nullopt;
            std::swap(previous, current);
        }
        const int distance = previous[b.size()];
        if (distance > maxDistance) return std::nullopt;
        return distance;
    }

    template <class T>
    static int levenshteinDistance(const std::vector<T>& a, const std::vector<T>& b) {
        return levenshteinDistance(std::span<const T>(a), std::span<const T>(b));
    }
};

}  // namespace vocalith
