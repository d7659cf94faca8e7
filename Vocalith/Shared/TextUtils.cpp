#include "Vocalith/Shared/TextUtils.hpp"

#include "platform/unicode/UnicodeText.hpp"

#include <algorithm>
#include <cstdint>

namespace vocalith {

bool isValidUTF8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        std::size_t length = 0;
        std::uint32_t min = 0;
        if (c < 0x80) {
            ++i;
            continue;
        }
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
            return false;
        }
        if (i + length > text.size()) return false;
        std::uint32_t code = c & (0x7F >> length);
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80) return false;
            code = (code << 6) | (next & 0x3F);
        }
        if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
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
    std::string shown;
    const bool cut = text.size() > maxBytes;
    std::size_t kept = std::min(maxBytes, text.size());
    // Never cut a character in two: the line stays valid UTF-8 when the text was.
    while (cut && kept > 0 && (static_cast<unsigned char>(text[kept]) & 0xC0) == 0x80) --kept;
    for (const char ch : text.substr(0, kept)) {
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c == 0x7F) {
            static constexpr char hex[] = "0123456789ABCDEF";
            shown += "\\x";
            shown += hex[c >> 4];
            shown += hex[c & 0x0F];
        } else {
            shown += ch;
        }
    }
    if (cut) shown += "\u2026";
    return shown;
}

}  // namespace vocalith
