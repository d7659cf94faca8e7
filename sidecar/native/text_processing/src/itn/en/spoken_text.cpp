/*
 * Provides the text helpers that the class parsers share: lower-casing that can be traced back to
 * the original bytes, word access without splitting, a case-blind search, joining and affix
 * stripping. LowerMap lowers a text one character at a time and records for each output byte where
 * its character began; originalOf uses it to cut a match out of the original. The word functions
 * step over whole UTF-8 characters through spaceAt and return views into the caller's text, which
 * must outlive them.
 */
#include "sidecar/native/text_processing/src/itn/en/spoken_text.hpp"

#include "sidecar/native/text_processing/src/unicode.hpp"

#include <algorithm>
#include <unicode/uchar.h>
#include <unicode/ustring.h>

namespace textnorm::itn::en::text {
namespace {

// Appends the full lower-case mapping of one character.
void appendLower(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c));
        return;
    }
    // ICU works on UTF-16, where a character above U+FFFF takes two units.
    UChar source[2];
    int32_t sourceLength = 0;
    U16_APPEND_UNSAFE(source, sourceLength, static_cast<UChar32>(c));
    UChar lowered[8];
    UErrorCode status = U_ZERO_ERROR;
    const int32_t n = u_strToLower(lowered, 8, source, sourceLength, "", &status);
    // A character that cannot be lowered, or whose lowering does not fit the buffer, is kept as it
    // is, so no text is lost.
    if (U_FAILURE(status) || n > 8) {
        append_utf8(out, c);
        return;
    }
    for (int32_t i = 0; i < n;) {
        UChar32 l;
        U16_NEXT(lowered, i, n, l);
        append_utf8(out, static_cast<char32_t>(l));
    }
}

}  // namespace

LowerMap::LowerMap(std::string_view original) {
    lower.reserve(original.size());
    origin.reserve(original.size() + 1);
    boundary.reserve(original.size() + 1);
    for (std::size_t pos = 0; pos < original.size();) {
        const std::size_t start = pos;
        const std::size_t before = lower.size();
        appendLower(lower, decode_utf8(original, pos));
        // One character may yield several bytes, and just the first is a boundary. For "aİb" the
        // lowered bytes have the origins 0, 1, 1, 1, 3 with a closing 4, and the third and fourth
        // bytes are not boundaries.
        for (std::size_t i = before; i < lower.size(); ++i) {
            origin.push_back(start);
            boundary.push_back(i == before);
        }
    }
    // The closing entry lets a range end at the very end of the text without a special case.
    origin.push_back(original.size());
    boundary.push_back(true);
}

std::optional<std::pair<std::size_t, std::size_t>> LowerMap::originalRange(std::size_t from, std::size_t to) const {
    // The bounds are tested before the lookups, which would otherwise read past the vectors. In
    // "aİb" the range 1 to 4 gives the original bytes 1 to 3, while 1 to 2 would split the "İ" and
    // gives nothing.
    if (from > to || to > lower.size() || !boundary[from] || !boundary[to]) return std::nullopt;
    return std::pair{origin[from], origin[to]};
}

std::optional<std::string_view> originalOf(std::string_view original, std::size_t from, std::size_t to) {
    // Lower-casing ASCII keeps every byte in its place, so the offsets hold for the original too
    // and no map has to be built.
    const bool ascii =
        std::all_of(original.begin(), original.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (ascii) {
        if (from > to || to > original.size()) return std::nullopt;
        return original.substr(from, to - from);
    }
    const LowerMap map(original);
    const auto range = map.originalRange(from, to);
    if (!range) return std::nullopt;
    return original.substr(range->first, range->second - range->first);
}

namespace {

// White space at s[pos], moving pos past the character; ASCII takes the short way.
inline bool spaceAt(std::string_view s, std::size_t& pos) {
    const auto b = static_cast<unsigned char>(s[pos]);
    if (b < 0x80) {
        ++pos;
        return b == ' ' || (b >= 0x09 && b <= 0x0D);
    }
    return is_white_space(decode_utf8(s, pos));
}

}  // namespace

std::string_view firstWord(std::string_view s) {
    s = trim(s);
    for (std::size_t pos = 0; pos < s.size();) {
        const std::size_t start = pos;
        if (spaceAt(s, pos)) return s.substr(0, start);
    }
    return s;
}

std::string_view lastWord(std::string_view s) {
    s = trim(s);
    std::size_t end = s.size();
    while (end > 0) {
        // Steps back over UTF-8 continuation bytes (10xxxxxx) to the start of the character that
        // ends at end.
        std::size_t start = end - 1;
        while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
        std::size_t pos = start;
        if (spaceAt(s, pos)) return s.substr(end);
        end = start;
    }
    return s;
}

std::size_t wordCount(std::string_view s, std::size_t limit) {
    std::size_t count = 0;
    bool inWord = false;
    for (std::size_t pos = 0; pos < s.size();) {
        const bool space = spaceAt(s, pos);
        // Counts a word at its first character. Once over the limit the result is limit + 1,
        // however many words follow: "a b c d" with limit 2 gives 3.
        if (!space && !inWord && ++count > limit) return count;
        inWord = !space;
    }
    return count;
}

bool containsAsciiCi(std::string_view s, std::string_view lowerNeedle) {
    if (s.find(lowerNeedle) != std::string_view::npos) return true;
    // Otherwise a match has a capital: look only where the needle's letters stand in capitals.
    for (std::size_t j = 0; j < lowerNeedle.size(); ++j) {
        const char letter = lowerNeedle[j];
        if (letter < 'a' || letter > 'z') continue;
        const char capital = static_cast<char>(letter - 32);
        // The search starts at j because the match would begin j bytes earlier, which must not
        // fall before the text.
        for (std::size_t at = s.find(capital, j); at != std::string_view::npos; at = s.find(capital, at + 1)) {
            const std::size_t from = at - j;
            // Later capitals lie further right, so the needle would not fit there either.
            if (from + lowerNeedle.size() > s.size()) break;
            std::size_t k = 0;
            while (k < lowerNeedle.size()) {
                char c = s[from + k];
                if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
                if (c != lowerNeedle[k]) break;
                ++k;
            }
            if (k == lowerNeedle.size()) return true;
        }
    }
    return false;
}

std::string join(const std::vector<std::string_view>& words, std::size_t from, std::size_t to) {
    std::string out;
    // The default end is far beyond the list and is cut back here; from at or after the end gives
    // an empty string.
    to = std::min(to, words.size());
    for (std::size_t i = from; i < to; ++i) {
        if (i > from) out.push_back(' ');
        out.append(words[i]);
    }
    return out;
}

bool isUppercase(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_UPPERCASE); }
bool isAlphanumeric(char32_t c) { return u_isalnum(static_cast<UChar32>(c)); }
std::string_view stripSuffixRepeated(std::string_view s, std::string_view suffix) {
    // Every text ends with the empty suffix, so the loop below would never finish.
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
