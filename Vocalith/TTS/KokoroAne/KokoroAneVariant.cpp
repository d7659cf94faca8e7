/*
 * Turns variants into lower-case text and back. Parsing goes through the list of cases and
 * compares rawValue's text, so the switch alone holds the spellings.
 */
#include "Vocalith/TTS/KokoroAne/KokoroAneVariant.hpp"

#include <array>

namespace vocalith {

std::string_view rawValue(KokoroAneVariant variant) {
    switch (variant) {
        case KokoroAneVariant::english: return "english";
        case KokoroAneVariant::mandarin: return "mandarin";
        case KokoroAneVariant::japanese: return "japanese";
        case KokoroAneVariant::spanish: return "spanish";
        case KokoroAneVariant::french: return "french";
    }
    return "english";
}

template <>
std::optional<KokoroAneVariant> fromRawValue<KokoroAneVariant>(std::string_view text) {
    for (const KokoroAneVariant variant : allCases<KokoroAneVariant>())
        if (rawValue(variant) == text) return variant;
    // Text of another case or spelling, such as "English", ends here.
    return std::nullopt;
}

template <>
std::span<const KokoroAneVariant> allCases<KokoroAneVariant>() {
    using enum KokoroAneVariant;
    // fromRawValue finds just the variants listed here; static storage keeps the returned span
    // valid after the call.
    static constexpr std::array<KokoroAneVariant, 5> cases{english, mandarin, japanese, spanish, french};
    return cases;
}

}  // namespace vocalith
