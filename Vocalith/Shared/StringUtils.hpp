#pragma once
// Edit distance with unit costs for insertions, deletions and substitutions.
#include <algorithm>
#include <numeric>
#include <span>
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

    template <class T>
    static int levenshteinDistance(const std::vector<T>& a, const std::vector<T>& b) {
        return levenshteinDistance(std::span<const T>(a), std::span<const T>(b));
    }
};

}  // namespace vocalith
