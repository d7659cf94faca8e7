#include "Vocalith/TTS/Shared/PhonemeChunker.hpp"

#include "Vocalith/Shared/TextUtils.hpp"
#include "platform/unicode/UnicodeText.hpp"

#include <algorithm>
#include <array>
#include <stdexcept>
#include <unordered_map>

namespace vocalith {
namespace {

// Units are valid UTF-8 (the text is repaired first), so lead bytes tell scalars apart.
size_t utf8Length(unsigned char lead) { return lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4; }

char32_t scalarAt(std::string_view text, size_t at) {
    const auto lead = static_cast<unsigned char>(text[at]);
    const size_t length = utf8Length(lead);
    char32_t c = length == 1 ? lead : lead & (0x7F >> length);
    for (size_t i = 1; i < length; ++i) c = (c << 6) | (static_cast<unsigned char>(text[at + i]) & 0x3F);
    return c;
}

// Where the scalar that ends at `end` starts.
size_t previousScalarStart(std::string_view text, size_t end) {
    size_t at = end - 1;
    while (at > 0 && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) --at;
    return at;
}

// The text without whitespace and line breaks at either end, scalar by scalar, so that a mark
// leaning on a leading blank stays. The set trimmed (the general categories Z* with U+0009 to
// U+000D and U+0085) is the White_Space property.
std::string trimmed(std::string_view text) {
    size_t first = 0, last = text.size();
    while (first < last && platform::unicode::isWhiteSpace(scalarAt(text, first)))
        first += utf8Length(static_cast<unsigned char>(text[first]));
    while (last > first) {
        const size_t start = previousScalarStart(text, last);
        if (!platform::unicode::isWhiteSpace(scalarAt(text, start))) break;
        last = start;
    }
    return std::string(text.substr(first, last - first));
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
    const std::string clean = repairedUTF8(text);
    // Unit i spans bytes bounds[i] to bounds[i + 1] of the repaired text.
    std::vector<size_t> bounds{0};
    if (countsUnicodeScalars) {
        bounds.reserve(1 + static_cast<size_t>(std::count_if(clean.begin(), clean.end(), [](char c) {
                           return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
                       })));
        for (size_t at = 0; at < clean.size();)
            bounds.push_back(at += utf8Length(static_cast<unsigned char>(clean[at])));
    } else {
        bounds = platform::unicode::characterBoundaries(clean);
    }
    const size_t n = bounds.size() - 1;
    const auto unit = [&](size_t i) { return std::string_view(clean).substr(bounds[i], bounds[i + 1] - bounds[i]); };

    // Phoneme strings draw on a small alphabet: each distinct unit is classified once, ASCII ones
    // through a table.
    std::set<std::string> punctuation;
    for (const std::string& mark : boundaryPunctuation) punctuation.insert(platform::unicode::nfc(mark));
    enum Kind : unsigned char { other, whitespace, boundary };
    // A character is whitespace when its first scalar is; marks compare by canonical equivalence.
    const auto classify = [&](std::string_view u) {
        return platform::unicode::isWhiteSpace(scalarAt(u, 0))   ? whitespace
               : punctuation.contains(platform::unicode::nfc(u)) ? boundary
                                                                 : other;
    };
    std::array<Kind, 128> asciiKinds{};
    for (size_t c = 0; c < asciiKinds.size(); ++c) {
        const char ascii = static_cast<char>(c);
        asciiKinds[c] = classify(std::string_view(&ascii, 1));
    }
    std::unordered_map<std::string_view, Kind> kinds;
    const auto kindOf = [&](size_t i) {
        const std::string_view u = unit(i);
        if (u.size() == 1) return asciiKinds[static_cast<unsigned char>(u[0])];
        const auto found = kinds.find(u);
        if (found != kinds.end()) return found->second;
        return kinds.emplace(u, classify(u)).first->second;
    };

    std::vector<std::string> chunks;
    const auto append = [&](size_t from, size_t to) {
        std::string piece = trimmed(std::string_view(clean).substr(bounds[from], bounds[to] - bounds[from]));
        if (!piece.empty()) chunks.push_back(std::move(piece));
    };
    const auto limitLength = static_cast<size_t>(maxLength);
    if (n <= limitLength) {
        append(0, n);
        return chunks;
    }
    size_t start = 0;
    while (start < n && kindOf(start) == whitespace) ++start;
    while (n - start > limitLength) {
        const size_t limit = start + limitLength;
        size_t cut = limit;
        for (size_t p = limit - 1; p > start; --p) {
            if (kindOf(p) != other) {
                cut = p + 1;
                break;
            }
        }
        append(start, cut);
        start = cut;
        while (start < n && kindOf(start) == whitespace) ++start;
    }
    if (start < n) append(start, n);
    return chunks;
}

}  // namespace vocalith
