#pragma once
// Mandarin syllables between their written forms: tone-marked or tone-digit pinyin to a syllable,
// a syllable to the Kokoro Mandarin voice's symbols (bopomofo initials, bopomofo or character
// finals, an erhua mark, a tone digit) and a bopomofo reading back to a syllable.
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace vocalith {

struct MandarinPinyinNormalizer {
    struct Syllable {
        std::string base;  // lower-case ASCII letters, ü written v
        int tone = 5;      // 1 to 4, 5 neutral
        bool erhua = false;
        bool isErhuaSuffix = false;
        bool operator==(const Syllable&) const = default;
    };

    // Tone marks matched canonically (a combining mark counts as its precomposed letter); never fails.
    static Syllable normalize(std::string_view pinyin);
    // "zi4", "lü3": nothing without a final tone digit 1 to 5 or with a non-letter before it.
    static std::optional<Syllable> parseDigitForm(std::string_view pinyin);
};

struct MandarinBopomofoMap {
    static const std::map<std::string, std::string>& initialMap();
    static const std::map<std::string, std::string>& finalMap();
    static const std::set<std::string>& allowedPunctuation();

    static std::optional<std::string> encode(std::string_view syllable, int tone, bool erhua);
    // A tone mark or digit at the end; no mark reads as the first tone.
    static std::optional<MandarinPinyinNormalizer::Syllable> decode(std::string_view bopomofo);
};

}  // namespace vocalith
