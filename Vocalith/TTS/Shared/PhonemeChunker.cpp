#include "Vocalith/TTS/Shared/PhonemeChunker.hpp"

#include "platform/unicode/UnicodeText.hpp"

#include <stdexcept>

namespace vocalith {
namespace {

bool isWhitespaceUnit(const std::string& unit) {
    // A character is whitespace when its first scalar is; every unit is non-empty and valid UTF-8.
    const char first = unit.front();
    if (static_cast<unsigned char>(first) < 0x80) return platform::unicode::isWhiteSpace(static_cast<char32_t>(first));
    const std::u32string scalars = platform::unicode::scalars(unit.substr(0, 4));
    return !scalars.empty() && platform::unicode::isWhiteSpace(scalars.front());
}

// The units from..to joined, without whitespace and line breaks at either end. Trimming goes scalar
// by scalar, so a mark that leans on a leading blank stays; the set trimmed (the general categories
// Z* with U+0009 to U+000D and U+0085) is the White_Space property.
std::string trimmedJoin(const std::vector<std::string>& units, size_t from, size_t to) {
    std::u32string scalars;
    for (size_t i = from; i < to; ++i) scalars += platform::unicode::scalars(units[i]);
    size_t first = 0, last = scalars.size();
    while (first < last && platform::unicode::isWhiteSpace(scalars[first])) ++first;
    while (last > first && platform::unicode::isWhiteSpace(scalars[last - 1])) --last;
    return platform::unicode::utf8(std::u32string_view(scalars).substr(first, last - first));
}

}  // namespace

const std::set<std::string>& PhonemeChunker::defaultBoundaryPunctuation() {
    static const std::set<std::string> marks{",", ".", ";", ":", "!", "?", "\u2026", "\u2014"};
    return marks;
}

std::vector<std::string> PhonemeChunker::chunk(std::string_view text, int maxLength,
                                               const std::set<std::string>& boundaryPunctuation,
                                               bool countsUnicodeScalars) {
    // A limit below one would never let the cut advance.
    if (maxLength < 1) throw std::invalid_argument("PhonemeChunker: maxLength must be at least 1");
    std::vector<std::string> units;
    if (countsUnicodeScalars) {
        for (const char32_t c : platform::unicode::scalars(text)) units.push_back(platform::unicode::utf8({&c, 1}));
    } else {
        units = platform::unicode::characters(text);
    }
    std::set<std::string> punctuation;
    for (const std::string& mark : boundaryPunctuation) punctuation.insert(platform::unicode::nfc(mark));
    const auto isPunctuationUnit = [&](const std::string& unit) {
        return punctuation.contains(platform::unicode::nfc(unit));
    };

    const size_t n = units.size();
    const auto limitLength = static_cast<size_t>(maxLength);
    std::vector<std::string> chunks;
    const auto append = [&](size_t from, size_t to) {
        std::string piece = trimmedJoin(units, from, to);
        if (!piece.empty()) chunks.push_back(std::move(piece));
    };
    if (n <= limitLength) {
        append(0, n);
        return chunks;
    }
    size_t start = 0;
    while (start < n && isWhitespaceUnit(units[start])) ++start;
    while (n - start > limitLength) {
        const size_t limit = start + limitLength;
        size_t cut = limit;
        for (size_t p = limit - 1; p > start; --p) {
            if (isWhitespaceUnit(units[p]) || isPunctuationUnit(units[p])) {
                cut = p + 1;
                break;
            }
        }
        append(start, cut);
        start = cut;
        while (start < n && isWhitespaceUnit(units[start])) ++start;
    }
    if (start < n) append(start, n);
    return chunks;
}

}  // namespace vocalith
