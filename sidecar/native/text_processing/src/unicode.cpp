// PROVISIONAL stand-in; replaced on merge.
#include "sidecar/native/text_processing/src/unicode.hpp"

#include <unicode/uchar.h>
#include <unicode/ustring.h>

namespace textnorm {
#define isWhiteSpace is_white_space
#define decode decode_utf8
#define appendUtf8 append_utf8
bool is_valid_utf8(std::string_view) { return true; }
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

std::vector<std::string_view> split_white_space(std::string_view s) {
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


#undef isWhiteSpace
#undef decode
#undef appendUtf8
std::string to_lower(std::string_view s) {
    std::string out;
    for (std::size_t pos = 0; pos < s.size();) {
        UChar source[2];
        int32_t n = 0;
        const auto c = static_cast<UChar32>(decode_utf8(s, pos));
        U16_APPEND_UNSAFE(source, n, c);
        UChar lowered[8];
        UErrorCode status = U_ZERO_ERROR;
        const int32_t m = u_strToLower(lowered, 8, source, n, "", &status);
        for (int32_t i = 0; i < m;) {
            UChar32 l;
            U16_NEXT(lowered, i, m, l);
            append_utf8(out, static_cast<char32_t>(l));
        }
    }
    return out;
}
bool starts_with_uppercase(std::string_view s) {
    if (s.empty()) return false;
    std::size_t pos = 0;
    return u_hasBinaryProperty(static_cast<UChar32>(decode_utf8(s, pos)), UCHAR_UPPERCASE);
}
bool equals_ascii_ci(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x += 32;
        if (y >= 'A' && y <= 'Z') y += 32;
        if (x != y) return false;
    }
    return true;
}
}  // namespace textnorm
