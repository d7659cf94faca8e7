#include "Vocalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/Rescorer/TermTextIndex.hpp"

#include "Vocalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/Rescorer/RescoringRun.hpp"
#include "platform/unicode/UnicodeText.hpp"

#include <algorithm>
#include <map>

namespace vocalith {
namespace {

// The text's characters and how often each occurs, and its length in characters.
std::pair<std::map<std::string, uint32_t>, uint32_t> termIndexCharacterCounts(std::string_view text) {
    std::map<std::string, uint32_t> counts;
    uint32_t length = 0;
    for (auto& character : platform::unicode::characters(text)) {
        ++counts[std::move(character)];
        ++length;
    }
    return {std::move(counts), length};
}

}  // namespace

TermTextIndex::TermTextIndex(const std::vector<std::vector<std::string>>& formsByTerm)
    : termCount_(formsByTerm.size()) {
    for (size_t term = 0; term < formsByTerm.size(); ++term) {
        for (const auto& form : formsByTerm[term]) {
            const auto [counts, length] = termIndexCharacterCounts(form);
            const auto id = static_cast<uint32_t>(forms_.size());
            forms_.push_back({static_cast<uint32_t>(term), length});
            formTexts_.push_back(form);
            for (const auto& [character, count] : counts) postings_[character].emplace_back(id, count);
        }
    }
}

std::vector<char> TermTextIndex::reachable(std::span<const std::string> texts,
                                           const std::function<float(size_t)>& threshold) const {
    std::vector<char> reached(termCount_, 0);
    std::vector<float> thresholds(termCount_);
    for (size_t term = 0; term < termCount_; ++term) {
        thresholds[term] = threshold(term);
        // NaN too: no similarity is below it, so the full walk would take every candidate.
        if (!(thresholds[term] > 0)) reached[term] = 1;
    }
    std::vector<uint32_t> shared(forms_.size(), 0);
    std::vector<uint32_t> touched;
    for (const auto& text : texts) {
        const auto [counts, length] = termIndexCharacterCounts(text);
        if (length == 0) continue;
        for (const auto& [character, count] : counts) {
            const auto found = postings_.find(character);
            if (found == postings_.end()) continue;
            for (const auto& [form, formCount] : found->second) {
                if (shared[form] == 0) touched.push_back(form);
                shared[form] += std::min(count, formCount);
            }
        }
        for (const uint32_t form : touched) {
            const Form& f = forms_[form];
            const uint32_t longer = std::max(length, f.length);
            const uint32_t apart = std::max(length, f.length) - std::min(length, f.length);
            const uint32_t atLeast = std::max(apart, longer - shared[form]);
            // The same arithmetic as the similarity: a distance no smaller gives no larger value.
            const float bound = 1.0f - static_cast<float>(atLeast) / static_cast<float>(longer);
            // The bound passes many pairs at the usual thresholds near 0.5; the similarity itself
            // (the run's own arithmetic) settles the few that reach the distance computation.
            if (!reached[f.term] && bound >= thresholds[f.term] &&
                normalizedTextSimilarity(text, formTexts_[form]) >= thresholds[f.term])
                reached[f.term] = 1;
            shared[form] = 0;
        }
        touched.clear();
    }
    return reached;
}

}  // namespace vocalith
