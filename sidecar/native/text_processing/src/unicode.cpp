/*
 * Checks, decodes, trims, splits and folds UTF-8 text for the rest of the library. Validation has
 * to come first, since the decoding functions trust the lead byte and do no bounds checks of their
 * own. Trimming and splitting walk whole characters and return views, so the underlying text must
 * outlive their results. The ASCII helpers compare byte values directly and do not depend on the
 * process locale.
 */
#include "sidecar/native/text_processing/src/unicode.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace textnorm {

// Walks lead byte by lead byte; the lead fixes the length and, for four special leads, a narrower
// range for the second byte.
bool is_valid_utf8(std::string_view text) {
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    std::size_t i = 0;
    while (i < n) {
        const unsigned char b = s[i];
        if (b < 0x80) {
            ++i;
            continue;
        }
        std::size_t len;
        unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
        if (b >= 0xC2 && b <= 0xDF) {
            len = 2;
        } else if (b >= 0xE0 && b <= 0xEF) {
            len = 3;
            if (b == 0xE0) lo = 0xA0;  // overlong
            if (b == 0xED) hi = 0x9F;  // surrogates
        } else if (b >= 0xF0 && b <= 0xF4) {
            len = 4;
            if (b == 0xF0) lo = 0x90;  // overlong
            if (b == 0xF4) hi = 0x8F;  // above U+10FFFF
        } else {
            // Stray continuation bytes, the always overlong leads 0xC0 and 0xC1, and leads above
            // 0xF4 end here.
            return false;
        }
        // Must precede the reads below, which would otherwise run past the end of a truncated
        // character.
        if (n - i < len) return false;
        if (s[i + 1] < lo || s[i + 1] > hi) return false;
        for (std::size_t k = 2; k < len; ++k) {
            if ((s[i + k] & 0xC0) != 0x80) return false;
        }
        i += len;
    }
    return true;
}

bool is_white_space(char32_t c) {
    // The control characters 0x1C to 0x1F do not count as white space.
    if (c <= 0x20) return c == 0x20 || (c >= 0x09 && c <= 0x0D);
    if (c < 0x85) return false;
    switch (c) {
        case 0x85:
        case 0xA0:
        case 0x1680:
        case 0x2028:
        case 0x2029:
        case 0x202F:
        case 0x205F:
        case 0x3000: return true;
        default: return c >= 0x2000 && c <= 0x200A;
    }
}

// Needs pos inside the text and at the start of a character; neither is checked.
char32_t decode_utf8(std::string_view text, std::size_t& pos) {
    const auto b = static_cast<unsigned char>(text[pos]);
    if (b < 0x80) {
        ++pos;
        return b;
    }
    std::size_t len = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
    // The shift leaves the payload bits of the lead: 0x1F, 0x0F or 0x07 for lengths 2, 3 and 4.
    // For E2 82 AC the value goes from 0x2 to 0x82 to 0x20AC.
    char32_t c = b & (0x7F >> len);
    for (std::size_t k = 1; k < len; ++k) {
        c = (c << 6) | (static_cast<unsigned char>(text[pos + k]) & 0x3F);
    }
    pos += len;
    return c;
}

// The ICU macro does not check its argument, so c must be a Unicode scalar value.
void append_utf8(std::string& out, char32_t c) {
    std::uint8_t bytes[U8_MAX_LENGTH];
    std::int32_t length = 0;
    U8_APPEND_UNSAFE(bytes, length, c);
    out.append(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(length));
}

namespace {

// Start of the character that ends at byte `end` (exclusive) of valid UTF-8.
std::size_t previous_char_start(std::string_view text, std::size_t end) {
    // Needs end above zero, or the subtraction wraps; trim ensures this by looping only while end
    // is beyond begin.
    std::size_t i = end - 1;
    while (i > 0 && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) --i;
    return i;
}

bool is_ascii(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char ch) { return static_cast<unsigned char>(ch) < 0x80; });
}

}  // namespace

std::string_view trim(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        std::size_t next = begin;
        if (!is_white_space(decode_utf8(text, next))) break;
        begin = next;
    }
    std::size_t end = text.size();
    while (end > begin) {
        std::size_t start = previous_char_start(text, end);
        // Decoding moves its position argument, so a copy is passed and start still marks where to
        // cut.
        std::size_t probe = start;
        if (!is_white_space(decode_utf8(text, probe))) break;
        end = start;
    }
    return text.substr(begin, end - begin);
}

// Outside ASCII the byte length may change: U+0130 takes two bytes and becomes "i" with a
// combining dot, three bytes.
std::string to_lower(std::string_view text) {
    if (is_ascii(text)) {
        std::string out(text);
        for (char& ch : out) {
            if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
        }
        return out;
    }
    std::string out;
    icu::StringByteSink<std::string> sink(&out, static_cast<int32_t>(text.size()));
    UErrorCode status = U_ZERO_ERROR;
    icu::CaseMap::utf8ToLower("", 0, icu::StringPiece(text.data(), static_cast<int32_t>(text.size())), sink, nullptr,
                              status);
    // The input is valid UTF-8, so only exhausted memory can fail here: a fatal condition.
    if (U_FAILURE(status)) std::abort();
    return out;
}

bool starts_with_uppercase(std::string_view text) {
    if (text.empty()) return false;
    std::size_t pos = 0;
    // The property is wider than the upper-case letter category: the Roman numeral U+2160 has it
    // too.
    return u_hasBinaryProperty(static_cast<UChar32>(decode_utf8(text, pos)), UCHAR_UPPERCASE);
}

std::vector<std::string_view> split_white_space(std::string_view text) {
    std::vector<std::string_view> words;
    std::size_t pos = 0;
    // The npos value means that no word is open at the moment.
    std::size_t word_start = std::string_view::npos;
    while (pos < text.size()) {
        // Kept because decoding moves pos past the character, while a word must begin or end at
        // the character's first byte.
        std::size_t here = pos;
        const bool space = is_white_space(decode_utf8(text, pos));
        if (space) {
            if (word_start != std::string_view::npos) {
                words.push_back(text.substr(word_start, here - word_start));
                word_start = std::string_view::npos;
            }
        } else if (word_start == std::string_view::npos) {
            word_start = here;
        }
    }
    // A word that reaches the end of the text has no white space after it to close it.
    if (word_start != std::string_view::npos) words.push_back(text.substr(word_start));
    return words;
}

bool equals_ascii_ci(std::string_view text, std::string_view word) {
    if (text.size() != word.size()) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char a = text[i];
        if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
        char b = word[i];
        if (b >= 'A' && b <= 'Z') b = static_cast<char>(b - 'A' + 'a');
        if (a != b) return false;
    }
    return true;
}

bool is_ascii_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool is_ascii_word(std::string_view s) {
    // The emptiness test is needed because all_of is true for an empty range.
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return is_ascii_letter(c); });
}

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

std::string ascii_upper(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
}

std::vector<std::string_view> split_all(std::string_view s, std::string_view separator) {
    std::vector<std::string_view> pieces;
    // An empty separator would be found at 0 for ever without shortening s, so the loop would not
    // end.
    for (std::size_t at; (at = s.find(separator)) != std::string_view::npos;) {
        pieces.push_back(s.substr(0, at));
        s.remove_prefix(at + separator.size());
    }
    // The rest after the last separator, or the whole text when the separator does not occur; the
    // result therefore has at least one piece.
    pieces.push_back(s);
    return pieces;
}

}  // namespace textnorm
