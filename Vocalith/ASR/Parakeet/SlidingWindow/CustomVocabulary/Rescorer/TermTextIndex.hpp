#pragma once
// The vocabulary's comparison forms indexed by their characters, to tell which terms a run's texts
// could resemble at all. Similarity is 1 − (edit distance ÷ the longer length), and an edit changes
// at most one character of either side, so the distance is at least the longer length less the
// characters two texts share (as multisets), and at least their difference in length: a term none
// of whose forms passes that bound for any text is never a candidate, and need not be visited.
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace vocalith {

class TermTextIndex {
public:
    // `formsByTerm[i]`: the normalised forms of term i.
    explicit TermTextIndex(const std::vector<std::vector<std::string>>& formsByTerm);

    // For each term, whether one of the texts reaches `threshold(term)` with one of its forms (a
    // threshold that is not above 0 is always reachable): the bound picks the pairs, the similarity
    // of the run decides them, so no term that reaches it is missed.
    std::vector<char> reachable(std::span<const std::string> texts,
                                const std::function<float(size_t)>& threshold) const;

    std::size_t termCount() const { return termCount_; }

private:
    struct Form {
        uint32_t term;
        uint32_t length;  // in characters
    };
    std::size_t termCount_ = 0;
    std::vector<Form> forms_;
    std::vector<std::string> formTexts_;
    // Each character: the forms holding it, with how often.
    std::unordered_map<std::string, std::vector<std::pair<uint32_t, uint32_t>>> postings_;
};

}  // namespace vocalith
