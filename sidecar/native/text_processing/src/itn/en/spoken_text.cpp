#include "sidecar/native/text_processing/src/itn/en/spoken_text.hpp"

#include <algorithm>

#include <unicode/uchar.h>
#include <unicode/ustring.h>

namespace textnorm::itn::en::text {

bool isWhiteSpace(char32_t c) {
    switch (c) {
        case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0:
        case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
            return true;
        default:
            return c >= 0x2000 && c <= 0x200A;
    }
}

char32_t decode(std::string_view s, std::size_t& pos) {
    const auto b0 = static_cast<unsigned char>(s[pos]);
    if (b0 < 0x80) {
        ++pos;
        return b0;
    }
    int length = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC0 ? 2 : 0;
    if (length == 0 || pos + length > s.size()) {
        ++pos;
        return 0xFFFD;
    }
    char32_t c = b0 & (0x7F >> length);
    for (int i = 1; i < length; ++i) {
        const auto b = static_cast<unsigned char>(s[pos + i]);
        if ((b & 0xC0) != 0x80) {
            ++pos;
            return 0xFFFD;
        }
        c = (c << 6) | (b & 0x3F);
    }
    pos += length;
    return c;
}

void appendUtf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

std::string_view trim(std::string_view s) {
    std::size_t begin = 0;
    while (begin < s.size()) {
        std::size_t next = begin;
        if (!isWhiteSpace(decode(s, next))) break;
        begin = next;
    }
    std::size_t end = s.size();
    while (end > begin) {
        std::size_t start = end - 1;
        while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
        std::size_t next = start;
        if (!isWhiteSpace(decode(s, next)) || next != end) break;
        end = start;
    }
    return s.substr(begin, end - begin);
}

std::vector<std::string_view> splitWords(std::string_view s) {
    std::vector<std::string_view> words;
    std::size_t pos = 0, wordStart = std::string_view::npos;
    while (pos < s.size()) {
        std::size_t start = pos;
        const bool space = isWhiteSpace(decode(s, pos));
        if (space && wordStart != std::string_view::npos) {
            words.push_back(s.substr(wordStart, start - wordStart));
            wordStart = std::string_view::npos;
        } else if (!space && wordStart == std::string_view::npos) {
            wordStart = start;
        }
    }
    if (wordStart != std::string_view::npos) words.push_back(s.substr(wordStart));
    return words;
}

std::string join(const std::vector<std::string_view>& words, std::size_t from, std::size_t to) {
    std::string out;
    to = std::min(to, words.size());
    for (std::size_t i = from; i < to; ++i) {
        if (i > from) out.push_back(' ');
        out.append(words[i]);
    }
    return out;
}

bool isUppercase(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_UPPERCASE); }
bool isAlphanumeric(char32_t c) { return u_isalnum(static_cast<UChar32>(c)); }

namespace {

// Appends the full lower-case mapping of one character.
void appendLower(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c));
        return;
    }
    UChar source[2];
    int32_t sourceLength = 0;
    U16_APPEND_UNSAFE(source, sourceLength, static_cast<UChar32>(c));
    UChar lowered[8];
    UErrorCode status = U_ZERO_ERROR;
    const int32_t n = u_strToLower(lowered, 8, source, sourceLength, "", &status);
    if (U_FAILURE(status) || n > 8) {
        appendUtf8(out, c);
        return;
    }
    for (int32_t i = 0; i < n;) {
        UChar32 l;
        U16_NEXT(lowered, i, n, l);
        appendUtf8(out, static_cast<char32_t>(l));
    }
}

}  // namespace

std::string lower(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t pos = 0; pos < s.size();) {
        const auto b = static_cast<unsigned char>(s[pos]);
        if (b < 0x80) {
            out.push_back(static_cast<char>(b >= 'A' && b <= 'Z' ? b + 32 : b));
            ++pos;
            continue;
        }
        appendLower(out, decode(s, pos));
    }
    return out;
}

LowerMap::LowerMap(std::string_view original) {
    lower.reserve(original.size());
    origin.reserve(original.size() + 1);
    boundary.reserve(original.size() + 1);
    for (std::size_t pos = 0; pos < original.size();) {
        const std::size_t start = pos;
        const std::size_t before = lower.size();
        appendLower(lower, decode(original, pos));
        for (std::size_t i = before; i < lower.size(); ++i) {
            origin.push_back(start);
            boundary.push_back(i == before);
        }
    }
    origin.push_back(original.size());
    boundary.push_back(true);
}

std::optional<std::pair<std::size_t, std::size_t>> LowerMap::originalRange(std::size_t from, std::size_t to) const {
    if (from > to || to > lower.size() || !boundary[from] || !boundary[to]) return std::nullopt;
    return std::pair{origin[from], origin[to]};
}

bool isAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isAsciiDigit(char c) { return c >= '0' && c <= '9'; }

std::string asciiUpper(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    return out;
}

std::string_view stripSuffixRepeated(std::string_view s, std::string_view suffix) {
    if (suffix.empty()) return s;
    while (s.ends_with(suffix)) s.remove_suffix(suffix.size());
    return s;
}

std::string_view stripPrefixRepeated(std::string_view s, std::string_view prefix) {
    if (prefix.empty()) return s;
    while (s.starts_with(prefix)) s.remove_prefix(prefix.size());
    return s;
}

}  // namespace textnorm::itn::en::text
