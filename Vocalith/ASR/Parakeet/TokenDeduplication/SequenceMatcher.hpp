#pragma once
// Matching of token sequences under a caller-given element matcher: where the end of one
// sequence reappears at (or near) the start of the next, and a longest common subsequence.
#include <algorithm>
#include <cstddef>
#include <optional>
#include <vector>

namespace vocalith {

struct SequenceMatch {
    int leftStartIndex = 0;
    int rightStartIndex = 0;
    int length = 0;

    bool operator==(const SequenceMatch&) const = default;
};

struct SequenceMatcher {
    // The longest end of `previous` that `current` begins with, of 2 to maxOverlap elements; a
    // single element is never reported.
    template <class T, class Matcher>
    static std::optional<SequenceMatch> findSuffixPrefixMatch(const std::vector<T>& previous,
                                                              const std::vector<T>& current, int maxOverlap,
                                                              Matcher matcher) {
        const int previousCount = static_cast<int>(previous.size());
        const int a = std::min(previousCount, maxOverlap);
        const int b = std::min(static_cast<int>(current.size()), maxOverlap);
        if (a < 2 || b < 2) return std::nullopt;
        for (int length = std::min(a, b); length >= 2; --length) {
            const int start = previousCount - length;
            bool all = true;
            for (int i = 0; i < length && all; ++i) all = matcher(previous[size_t(start + i)], current[size_t(i)]);
            if (all) return SequenceMatch{start, 0, length};
        }
        return std::nullopt;
    }

    // A stretch of the last maxSearchLength elements of `previous` that reappears in `current`
    // starting at one of its first boundarySearchFrames positions. Longer stretches win, then the
    // earliest start in `previous`, then in `current`. No match when maxSearchLength < 2 or
    // boundarySearchFrames ≤ 0.
    template <class T, class Matcher>
    static std::optional<SequenceMatch> findBoundedSubstringMatch(const std::vector<T>& previous,
                                                                  const std::vector<T>& current, int maxSearchLength,
                                                                  int boundarySearchFrames, Matcher matcher) {
        const int previousCount = static_cast<int>(previous.size());
        const int currentCount = static_cast<int>(current.size());
        if (previousCount < 2 || currentCount < 2) return std::nullopt;
        const int longest = std::min(currentCount, maxSearchLength);
        for (int length = longest; length >= 2; --length) {
            for (int j = std::max(previousCount - maxSearchLength, 0); j <= previousCount - length; ++j) {
                const int kEnd = std::min(currentCount - length + 1, boundarySearchFrames);
                for (int k = 0; k < kEnd; ++k) {
                    bool all = true;
                    for (int i = 0; i < length && all; ++i)
                        all = matcher(previous[size_t(j + i)], current[size_t(k + i)]);
                    if (all) return SequenceMatch{j, k, length};
                }
            }
        }
        return std::nullopt;
    }

    // A longest common subsequence as single-element matches in ascending order; on a tie the walk
    // back steps in `right`. Empty when either list is.
    template <class T, class Matcher>
    static std::vector<SequenceMatch> findLongestCommonSubsequence(const std::vector<T>& left,
                                                                   const std::vector<T>& right, Matcher matcher) {
        const size_t n = left.size();
        const size_t m = right.size();
        if (n == 0 || m == 0) return {};
        std::vector<int> table((n + 1) * (m + 1), 0);
        const auto at = [&](size_t i, size_t j) -> int& { return table[i * (m + 1) + j]; };
        for (size_t i = 1; i <= n; ++i)
            for (size_t j = 1; j <= m; ++j)
                at(i, j) =
                    matcher(left[i - 1], right[j - 1]) ? at(i - 1, j - 1) + 1 : std::max(at(i - 1, j), at(i, j - 1));
        std::vector<SequenceMatch> matches;
        size_t i = n;
        size_t j = m;
        while (i >= 1 && j >= 1) {
            if (matcher(left[i - 1], right[j - 1])) {
                matches.push_back({static_cast<int>(i - 1), static_cast<int>(j - 1), 1});
                --i;
                --j;
            } else if (at(i, j - 1) < at(i - 1, j)) {
                --i;
            } else {
                --j;
            }
        }
        std::reverse(matches.begin(), matches.end());
        return matches;
    }
};

}  // namespace vocalith
