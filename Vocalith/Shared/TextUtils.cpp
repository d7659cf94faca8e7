#include "Vocalith/Shared/TextUtils.hpp"

#include "platform/unicode/UnicodeText.hpp"

#include <algorithm>
#include <cstdint>

namespace vocalith {

namespace {

// Bytes of the well-formed UTF-8 character at `at`; 0 when the bytes there are none (a stray or
// truncated sequence, an overlong form, a surrogate, a code point beyond U+10FFFF).
std::size_t characterLength(std::string_view text, std::size_t at) {
    const auto c = static_cast<unsigned char>(text[at]);
    if (c < 0x80) return 1;
    std::size_t length = 0;
    std::uint32_t min = 0;
    if ((c & 0xE0) == 0xC0) {
        length = 2;
        min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
        length = 3;
        min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
        length = 4;
        min = 0x10000;
    } else {
        return 0;
    }
    if (length > text.size() - at) return 0;
    std::uint32_t code = c & (0x7F >> length);
    for (std::size_t k = 1; k < length; ++k) {
        const auto next = static_cast<unsigned char>(text[at + k]);
        if ((next & 0xC0) != 0x80) return 0;
        code = (code << 6) | (next & 0x3F);
    }
    if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
    return length;
}

// Characters a terminal may obey or a reader may take for the end of the line: C0 controls, DEL,
// C1 controls (U+0080 to U+009F, CSI among them) and the line and paragraph separators; every format
// character (general category Cf: the bidirectional embeddings, overrides, isolates and marks that
// reorder what follows, U+FEFF, the zero-width ones, the soft hyphen, the interlinear annotation
// marks, the musical beams, the tag characters); every character shown as nothing (the
// Default_Ignorable_Code_Point property: the grapheme joiner U+034F, the Hangul fillers U+115F,
// U+1160, U+3164 and U+FFA0, the variation selectors, U+180E), which make two names that print alike
// differ; and the backslash, so that a name holding "\x1B" as text reads apart from an escaped ESC.
// `character` is one well-formed UTF-8 character.
bool unsafeInLog(std::string_view character) {
    const auto lead = static_cast<unsigned char>(character[0]);
    if (character.size() == 1) return lead < 0x20 || lead == 0x7F || lead == '\\';
    std::uint32_t code = lead & (0x7F >> character.size());
    for (std::size_t k = 1; k < character.size(); ++k) code = (code << 6) | (character[k] & 0x3F);
    const auto scalar = static_cast<char32_t>(code);
    return platform::unicode::isControl(scalar) || platform::unicode::isDefaultIgnorable(scalar) || scalar == 0x2028 ||
           scalar == 0x2029;
}

}  // namespace

bool isValidUTF8(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t length = characterLength(text, i);
        if (length == 0) return false;
        i += length;
    }
    return true;
}

std::string repairedUTF8(std::string_view bytes) { return platform::unicode::repairedUtf8(bytes); }

std::string asciiLowercased(std::string text) {
    for (auto& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

std::vector<std::string> spaceSeparatedWords(std::string_view text) {
    std::vector<std::string> words;
    std::size_t start = 0;
    while (start <= text.size()) {
        const std::size_t end = std::min(text.find(' ', start), text.size());
        if (end > start) words.emplace_back(text.substr(start, end - start));
        start = end + 1;
    }
    return words;
}

std::string asciiUppercased(std::string text) {
    for (auto& c : text)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return text;
}

std::string withSpacesForWordMarkers(std::string_view piece) {
    constexpr std::string_view marker = "\u2581";
    std::string text;
    for (std::size_t at = 0; at < piece.size();) {
        if (piece.substr(at, marker.size()) == marker) {
            text += ' ';
            at += marker.size();
        } else {
            text += piece[at++];
        }
    }
    return text;
}

void replaceAll(std::string& text, std::string_view from, std::string_view to) {
    if (from.empty()) return;
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

std::string_view trimmingASCIIWhitespace(std::string_view text) {
    constexpr std::string_view space = " \t\n\r\v\f";
    const auto first = text.find_first_not_of(space);
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(space) - first + 1);
}

std::string escapedForLog(std::string_view text, std::size_t maxBytes) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string shown;
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t length = characterLength(text, at);
        // A byte of no character stands alone, so a stray 0x9B and the character U+009B (0xC2 0x9B)
        // read apart.
        const std::string_view unit = text.substr(at, std::max<std::size_t>(length, 1));
        // Never cut a character in two.
        if (unit.size() > maxBytes - at) {
            shown += "\u2026";
            break;
        }
        if (length == 0 || unsafeInLog(unit)) {
            for (const char ch : unit) {
                const auto c = static_cast<unsigned char>(ch);
                shown += "\\x";
                shown += hex[c >> 4];
                shown += hex[c & 0x0F];
            }
        } else {
            shown += unit;
        }
        at += unit.size();
    }
    return shown;
}

}  // namespace vocalith
