/*
 * Rewrites American phonemes as British ones in three passes over the characters of the string.
 * The first swaps single symbols, the second decides what becomes of each "ɹ" from its neighbours,
 * and the third adjusts the open vowels. The order matters, because the last pass recognises a
 * long "ɑ" by the length mark that the second may have put in place of an "ɹ".
 */
#include "Vocalith/TTS/KokoroAne/G2P/English/KokoroBritishFallback.hpp"

#include "Vocalith/Shared/TextUtils.hpp"
#include "platform/unicode/UnicodeText.hpp"

#include <algorithm>
#include <array>
#include <vector>

namespace vocalith {
namespace {

template <std::size_t N>
bool britishIsOneOf(std::string_view character, const std::array<std::string_view, N>& set) {
    return std::find(set.begin(), set.end(), character) != set.end();
}

constexpr std::array<std::string_view, 2> kBritishStressMarks{"ˈ", "ˌ"};
// The length mark counts as a vowel: an r before it stays.
constexpr std::array<std::string_view, 24> kBritishVowels{"A", "I", "O", "Q", "W", "Y", "a", "æ", "e", "i", "o", "u",
                                                          "ɑ", "ɒ", "ɔ", "ə", "ɛ", "ɜ", "ɪ", "ʊ", "ʌ", "ᵊ", "ᵻ", "ː"};
// After these the r becomes a length mark, after these a schwa.
constexpr std::array<std::string_view, 4> kBritishLengthenedBeforeR{"ɜ", "ɑ", "ɔ", "ɛ"};
constexpr std::array<std::string_view, 4> kBritishCentringBeforeR{"ɪ", "ʊ", "I", "W"};

// The result is either a literal or the view passed in, so valid must outlive the lists built from
// it.
std::string_view britishPassOne(std::string_view character) {
    if (character == "O") return "Q";
    if (character == "ᵻ") return "ɪ";
    if (character == "ɾ" || character == "T" || character == "ʔ") return "t";
    return character;
}

}  // namespace

std::string KokoroBritishFallback::fromAmerican(std::string_view american) {
    const std::string valid = isValidUTF8(american) ? std::string(american) : repairedUTF8(american);
    std::vector<std::string_view> characters;
    {
        const std::vector<std::size_t> bounds = platform::unicode::characterBoundaries(valid);
        for (std::size_t i = 0; i + 1 < bounds.size(); ++i)
            characters.push_back(britishPassOne(std::string_view(valid).substr(bounds[i], bounds[i + 1] - bounds[i])));
    }

    std::vector<std::string_view> rewritten;
    rewritten.reserve(characters.size());
    for (std::size_t i = 0; i < characters.size(); ++i) {
        if (characters[i] != "ɹ") {
            rewritten.push_back(characters[i]);
            continue;
        }
        // Stress marks are skipped to find the next sound: in "əɹˈWnd" the vowel after the mark
        // keeps the "ɹ".
        std::size_t next = i + 1;
        while (next < characters.size() && britishIsOneOf(characters[next], kBritishStressMarks)) ++next;
        if (next < characters.size() && britishIsOneOf(characters[next], kBritishVowels)) {
            rewritten.push_back("ɹ");
            continue;
        }
        // The preceding symbol is read from the output, so it reflects earlier rewrites. Before a
        // consonant or at the end, "bˈɜɹd" becomes "bˈɜːd", "fˈɪɹ" becomes "fˈɪə", and an "ɹ"
        // after "ə" is dropped. At the very start the empty view matches nothing and the "ɹ"
        // stays.
        const std::string_view before = rewritten.empty() ? std::string_view() : rewritten.back();
        if (britishIsOneOf(before, kBritishLengthenedBeforeR))
            rewritten.push_back("ː");
        else if (britishIsOneOf(before, kBritishCentringBeforeR))
            rewritten.push_back("ə");
        else if (before != "ə")
            rewritten.push_back("ɹ");
    }

    std::string result;
    result.reserve(valid.size());
    for (std::size_t i = 0; i < rewritten.size(); ++i) {
        // "hˈɑt" becomes "hˈɒt", while "kˈɑɹ", by now "kˈɑː", keeps its vowel. An "ɑ" at the end
        // has no length mark after it and also changes.
        if (rewritten[i] == "æ")
            result += "a";
        else if (rewritten[i] == "ɑ" && !(i + 1 < rewritten.size() && rewritten[i + 1] == "ː"))
            result += "ɒ";
        else
            result += rewritten[i];
    }
    return result;
}

}  // namespace vocalith
