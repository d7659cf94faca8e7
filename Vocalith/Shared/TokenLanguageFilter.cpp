/*
 * Chooses, from parallel lists of candidate token ids and logits, the strongest token whose text
 * fits a script. Each id is looked up in the vocabulary, its word-boundary marks are stripped, and
 * the rest is decoded scalar by scalar and checked against the script's table of code point
 * ranges. The probability returned is still measured against every candidate, rejected ones
 * included.
 */
#include "Vocalith/Shared/TokenLanguageFilter.hpp"

#include "Vocalith/Shared/ASRConstants.hpp"

#include <algorithm>
#include <cmath>

namespace vocalith {
namespace {

struct Range {
    char32_t first;
    char32_t last;
};

// Space, digits and ASCII punctuation for every script; ASCII letters only for latin.
constexpr Range kLatin[] = {{0x20, 0x7F}, {0xA0, 0x24F}, {0x300, 0x36F}, {0x1E00, 0x1EFF}};
// The gaps leave out ASCII letters: 0x41 to 0x5A (A–Z) and 0x61 to 0x7A (a–z) lie in no range, so
// a Latin word is refused while digits and punctuation pass. Both ends of a range are inclusive.
constexpr Range kCyrillic[] = {{0x20, 0x40}, {0x5B, 0x60}, {0x7B, 0x7F}, {0x400, 0x4FF}};
constexpr Range kGreek[] = {{0x20, 0x40}, {0x5B, 0x60}, {0x7B, 0x7F}, {0x300, 0x3FF}, {0x1F00, 0x1FFF}};

std::span<const Range> rangesOf(Script script) {
    switch (script) {
        case Script::latin: return kLatin;
        case Script::cyrillic: return kCyrillic;
        case Script::greek: return kGreek;
    }
    // A value outside the enum gets no ranges, so only empty text matches it.
    return {};
}

// Decodes one scalar at `i`, advancing it; false on malformed, overlong or surrogate input.
bool nextScalar(std::string_view text, size_t& i, char32_t& scalar) {
    const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char lead = byte(i);
    size_t length = 0;
    char32_t minimum = 0;
    if (lead < 0x80) {
        scalar = lead;
        ++i;
        return true;
    } else if ((lead & 0xE0) == 0xC0) {
        length = 2, scalar = lead & 0x1F, minimum = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3, scalar = lead & 0x0F, minimum = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4, scalar = lead & 0x07, minimum = 0x10000;
    } else {
        return false;
    }
    if (i + length > text.size()) return false;
    for (size_t k = 1; k < length; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80) return false;
        scalar = (scalar << 6) | (byte(i + k) & 0x3F);
    }
    // `minimum` catches overlong forms: 0xC1 0x81 decodes to 0x41, below 0x80, and is refused. `i`
    // moves only on success.
    if (scalar < minimum || scalar > 0x10FFFF || (scalar >= 0xD800 && scalar <= 0xDFFF)) return false;
    i += length;
    return true;
}

std::string withoutWordBoundaries(std::string_view token) {
    std::string text;
    text.reserve(token.size());
    const std::string_view mark = ASRConstants::sentencePieceWordBoundary;
    for (size_t i = 0; i < token.size();) {
        if (token.compare(i, mark.size(), mark) == 0) {
            i += mark.size();
        } else {
            text += token[i++];
        }
    }
    return text;
}

}  // namespace

bool TokenLanguageFilter::matches(std::string_view text, Script script) {
    const auto ranges = rangesOf(script);
    for (size_t i = 0; i < text.size();) {
        char32_t scalar = 0;
        if (!nextScalar(text, i, scalar)) return false;
        const bool accepted = std::any_of(ranges.begin(), ranges.end(),
                                          [&](const Range& r) { return scalar >= r.first && scalar <= r.last; });
        if (!accepted) return false;
    }
    return true;
}

std::optional<TokenLanguageFilter::Selection> TokenLanguageFilter::filterTopK(
    std::span<const int> topKIds, std::span<const float> topKLogits,
    const std::unordered_map<int, std::string>& vocabulary, Script preferredScript) {
    const size_t n = std::min(topKIds.size(), topKLogits.size());
    if (n == 0) return std::nullopt;

    std::optional<size_t> best;
    for (size_t j = 0; j < n; ++j) {
        const auto found = vocabulary.find(topKIds[j]);
        if (found == vocabulary.end()) continue;
        const std::string text = withoutWordBoundaries(found->second);
        // A token made only of boundary marks is empty by now and qualifies under every script.
        if (!text.empty() && !matches(text, preferredScript)) continue;
        if (!best || topKLogits[j] > topKLogits[*best]) best = j;
    }
    if (!best) return std::nullopt;

    float probability = 0;
    // Subtracting the largest logit of all n keeps every exponent at or below 0, so exp cannot
    // overflow. With logits 2 and 1 and only the second accepted, the result is e^-1 / (1 + e^-1),
    // about 0.27. An infinite maximum leaves the probability at 0, but the token is still
    // returned.
    const float m = *std::max_element(topKLogits.begin(), topKLogits.begin() + static_cast<std::ptrdiff_t>(n));
    if (std::isfinite(m)) {
        float sum = 0;
        for (size_t j = 0; j < n; ++j) sum += std::exp(topKLogits[j] - m);
        if (sum > 0) probability = std::clamp(std::exp(topKLogits[*best] - m) / sum, 0.0f, 1.0f);
    }
    return Selection{topKIds[*best], probability};
}

}  // namespace vocalith
