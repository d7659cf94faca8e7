#pragma once
// Picks, among a decoder step's top-k candidates, the best token written in a wanted script.
#include "Vocalith/Shared/Language.hpp"

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

namespace vocalith {

struct TokenLanguageFilter {
    struct Selection {
        int tokenId = 0;
        float probability = 0;
        bool operator==(const Selection&) const = default;
    };

    // The highest-logit candidate (earliest on ties) that is in the vocabulary and whose text,
    // without "▁" marks, is empty or matches the script; its probability is the softmax over all
    // candidates' logits. None when no candidate qualifies.
    static std::optional<Selection> filterTopK(std::span<const int> topKIds, std::span<const float> topKLogits,
                                               const std::unordered_map<int, std::string>& vocabulary,
                                               Script preferredScript);

    // True when every Unicode scalar of the UTF-8 text is one the script accepts (an empty text
    // matches; invalid UTF-8 does not).
    static bool matches(std::string_view text, Script script);
};

}  // namespace vocalith
