/*
 * Case-maps, normalises, segments, converts and classifies Unicode text. Most text operations
 * decode UTF-8 into an ICU UnicodeString, work on UTF-16 and encode the result again, with
 * shortcuts for pure ASCII where the answer is simple. ICU string lengths are int32_t, which is
 * why several functions refuse longer input. Character segmentation borrows one break iterator per
 * thread, which has to be detached from a text before that text is destroyed. The scalar
 * predicates are direct lookups of ICU properties.
 */
#include "platform/unicode/UnicodeText.hpp"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <unicode/brkiter.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utext.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>

namespace platform::unicode {
namespace {

// Ill-formed bytes become U+FFFD here, so whatever passes through this conversion comes back as
// well-formed UTF-8.
icu::UnicodeString fromUTF8(std::string_view text) {
    return icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
}

std::string toUTF8(const icu::UnicodeString& text) {
    std::string out;
    text.toUTF8String(out);
    return out;
}

// The instance argument is the ICU getter of the wanted form. The normaliser it returns belongs to
// ICU and must not be deleted.
std::string normalized(std::string_view text, const icu::Normalizer2* (*instance)(UErrorCode&)) {
    if (text.size() > INT32_MAX) throw std::length_error("text too long for Unicode normalisation");
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* normalizer = instance(status);
    // Without a normaliser the input comes back byte for byte. If normalising itself fails, the
    // result is the decoded source, in which ill-formed bytes already read as U+FFFD.
    if (U_FAILURE(status) || normalizer == nullptr) return std::string(text);
    const icu::UnicodeString source = fromUTF8(text);
    icu::UnicodeString result = normalizer->normalize(source, status);
    return U_SUCCESS(status) ? toUTF8(result) : toUTF8(source);
}

// Making a character break iterator builds ICU's segmentation rules afresh, which costs more than
// segmenting a word: each thread keeps one and lends it out for one text at a time. `breaks` is
// null when ICU cannot make one. Given back, it points at an empty text, never into a caller's.
struct CharacterBreaks {
    // The outer lambda runs for each CharacterBreaks object, the inner one once per thread. A
    // failed creation is remembered too, so that thread keeps getting null.
    icu::BreakIterator* const breaks = [] {
        thread_local const std::unique_ptr<icu::BreakIterator> kept = [] {
            UErrorCode status = U_ZERO_ERROR;
            std::unique_ptr<icu::BreakIterator> made(
                icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
            if (U_FAILURE(status)) made.reset();
            return made;
        }();
        return kept.get();
    }();

    CharacterBreaks() = default;
    // A copy would detach the shared iterator on its own destruction while the other holder might
    // still be using it.
    CharacterBreaks(const CharacterBreaks&) = delete;
    CharacterBreaks& operator=(const CharacterBreaks&) = delete;
    ~CharacterBreaks() {
        // Static because the iterator keeps referring to the string after this destructor returns.
        static const icu::UnicodeString nothing;
        if (breaks != nullptr) breaks->setText(nothing);
    }
};

// An empty text counts as ASCII.
bool isASCII(std::string_view text) {
    for (const char c : text)
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    return true;
}

}  // namespace

std::string lowercased(std::string_view text) {
    if (text.size() > INT32_MAX) throw std::length_error("text too long for lower-casing");
    if (isASCII(text)) {
        std::string out(text);
        for (char& c : out)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        return out;
    }
    icu::UnicodeString unicode = fromUTF8(text);
    // The root locale keeps language rules, such as the Turkish dotless i, out of the result.
    // Mapping the whole string rather than single scalars lets ICU use context: a capital sigma at
    // the end of a word becomes "ς", elsewhere "σ".
    unicode.toLower(icu::Locale::getRoot());
    return toUTF8(unicode);
}

std::string uppercased(std::string_view text) {
    if (text.size() > INT32_MAX) throw std::length_error("text too long for upper-casing");
    if (isASCII(text)) {
        std::string out(text);
        for (char& c : out)
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        return out;
    }
    icu::UnicodeString unicode = fromUTF8(text);
    // The result can have more characters than the input: "straße" becomes "STRASSE".
    unicode.toUpper(icu::Locale::getRoot());
    return toUTF8(unicode);
}

std::string nfc(std::string_view text) {
    // ASCII text is already in all four normalisation forms, so it is copied without ICU, and the
    // length limit of normalized does not apply to it.
    if (isASCII(text)) return std::string(text);
    return normalized(text, &icu::Normalizer2::getNFCInstance);
}

std::string nfkc(std::string_view text) {
    if (isASCII(text)) return std::string(text);
    return normalized(text, &icu::Normalizer2::getNFKCInstance);
}

std::string nfd(std::string_view text) {
    if (isASCII(text)) return std::string(text);
    return normalized(text, &icu::Normalizer2::getNFDInstance);
}

std::string nfkd(std::string_view text) {
    if (isASCII(text)) return std::string(text);
    return normalized(text, &icu::Normalizer2::getNFKDInstance);
}

bool canonicallyEquivalent(std::string_view a, std::string_view b) {
    if (a == b) return true;
    // Both must be ASCII to rule out equivalence by bytes alone. With only one ASCII side the
    // texts can still match: U+212A, the Kelvin sign, decomposes to "K".
    if (isASCII(a) && isASCII(b)) return false;
    // NFD splits precomposed letters and puts combining marks into a fixed order, so equivalent
    // texts end up with the same bytes.
    return nfd(a) == nfd(b);
}

std::vector<std::string> characters(std::string_view text) {
    std::vector<std::string> out;
    if (text.empty()) return out;
    if (text.size() > INT32_MAX) throw std::length_error("text too long for character segmentation");
    if (isASCII(text)) {
        // Only CR LF joins two ASCII scalars into one character.
        for (size_t i = 0; i < text.size(); ++i) {
            if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
                out.emplace_back("\r\n");
                ++i;
            } else {
                out.emplace_back(1, text[i]);
            }
        }
        return out;
    }
    const icu::UnicodeString unicode = fromUTF8(text);
    // Must be declared after the string, so that it is destroyed first and detaches the iterator
    // while the string still exists.
    const CharacterBreaks lent;
    icu::BreakIterator* const breaks = lent.breaks;
    // Without an iterator each scalar becomes its own entry, so "e" followed by U+0301 gives two
    // characters instead of one.
    if (breaks == nullptr) {
        for (const char32_t c : scalars(text)) out.push_back(utf8(std::u32string_view(&c, 1)));
        return out;
    }
    breaks->setText(unicode);
    int32_t start = breaks->first();
    // Each boundary closes one slice and opens the next. For "e", U+0301, "x" the boundaries are
    // 0, 2 and 3, giving slices of two and one UTF-16 units.
    for (int32_t end = breaks->next(); end != icu::BreakIterator::DONE; start = end, end = breaks->next())
        out.push_back(toUTF8(icu::UnicodeString(unicode, start, end - start)));
    return out;
}

// Builds each character's string just to count them; a caller that also needs the characters
// should keep the vector from characters instead.
size_t characterCount(std::string_view text) { return characters(text).size(); }

std::vector<size_t> characterBoundaries(std::string_view text) {
    // Holds one entry more than there are characters: the leading 0, then the end of each
    // character, which is also the start of the next.
    std::vector<size_t> out{0};
    if (text.empty()) return out;
    if (text.size() > INT32_MAX) throw std::length_error("text too long for character segmentation");
    if (isASCII(text)) {
        for (size_t i = 0; i < text.size(); ++i) {
            // Steps over the LF so that the pair yields a single boundary: "a\r\nb" gives 0, 1, 3,
            // 4.
            if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
            out.push_back(i + 1);
        }
        return out;
    }
    // The break iterator walks the UTF-8 bytes in place, so its boundaries are byte offsets.
    UErrorCode status = U_ZERO_ERROR;
    const std::unique_ptr<UText, UText* (*)(UText*)> utf8Text(
        utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status), utext_close);
    // Declared after utf8Text, so the iterator lets go of the text before that is closed.
    const CharacterBreaks lent;
    icu::BreakIterator* const breaks = lent.breaks;
    if (U_SUCCESS(status) && breaks != nullptr) breaks->setText(utf8Text.get(), status);
    if (U_FAILURE(status) || breaks == nullptr) {
        size_t offset = 0;
        // Adds up the byte lengths instead. The call to characters may borrow and detach the same
        // iterator, which does no harm as this function no longer reads from it.
        for (const std::string& character : characters(text)) out.push_back(offset += character.size());
        return out;
    }
    // Setting the text leaves the iterator at the start, so the first next() is the end of the
    // first character; 0 is already in the list.
    for (int32_t end = breaks->next(); end != icu::BreakIterator::DONE; end = breaks->next())
        out.push_back(static_cast<size_t>(end));
    return out;
}

std::u32string scalars(std::string_view text) {
    if (text.size() > INT32_MAX) throw std::length_error("text too long to decode");
    const icu::UnicodeString unicode = fromUTF8(text);
    std::u32string out;
    // The UTF-16 length is an upper bound, since a scalar takes one or two units.
    out.reserve(static_cast<size_t>(unicode.length()));
    for (int32_t i = 0; i < unicode.length();) {
        const UChar32 c = unicode.char32At(i);
        out.push_back(static_cast<char32_t>(c));
        // Moves two units past a surrogate pair, one otherwise. In "a😀" the index goes 0, 1, 3.
        i += U16_LENGTH(c);
    }
    return out;
}

void appendUtf8(std::string& out, char32_t c) {
    std::uint8_t bytes[U8_MAX_LENGTH];
    std::int32_t length = 0;
    // The macro checks nothing, so c must be a valid scalar. It writes one to four bytes: U+20AC
    // gives E2 82 AC.
    U8_APPEND_UNSAFE(bytes, length, c);
    out.append(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(length));
}

std::string utf8(std::u32string_view text) {
    icu::UnicodeString unicode;
    // Goes through UTF-16, so a lone surrogate in the input comes out as U+FFFD.
    for (const char32_t c : text) unicode.append(static_cast<UChar32>(c));
    return toUTF8(unicode);
}

// One U+FFFD per maximal subpart, as Unicode recommends, so every reader of the same bytes shows the same text.
std::string repairedUtf8(std::string_view bytes) {
    static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        const auto lead = static_cast<unsigned char>(bytes[i]);
        if (lead < 0x80) {
            out.push_back(bytes[i++]);
            continue;
        }
        // The number of continuation bytes the lead byte calls for. Only the first of them has
        // special bounds; the rest may be anything from 0x80 to 0xBF.
        std::size_t needed = 0;
        unsigned char low = 0x80;  // bounds of the first continuation byte
        unsigned char high = 0xBF;
        if (lead >= 0xC2 && lead <= 0xDF) {
            needed = 1;
        } else if (lead == 0xE0) {
            needed = 2;
            // A lower byte would be an overlong form of a scalar below U+0800.
            low = 0xA0;
        } else if ((lead >= 0xE1 && lead <= 0xEC) || lead == 0xEE || lead == 0xEF) {
            needed = 2;
        } else if (lead == 0xED) {
            needed = 2;
            // A higher byte would encode a surrogate, U+D800 to U+DFFF.
            high = 0x9F;
        } else if (lead == 0xF0) {
            needed = 3;
            // A lower byte would be an overlong form of a scalar below U+10000.
            low = 0x90;
        } else if (lead >= 0xF1 && lead <= 0xF3) {
            needed = 3;
        } else if (lead == 0xF4) {
            needed = 3;
            // A higher byte would go past U+10FFFF.
            high = 0x8F;
        } else {
            // Reached by stray continuation bytes, by 0xC0 and 0xC1, which could only start
            // overlong forms, and by 0xF5 and above. Each is replaced on its own.
            out.append(kReplacement);
            ++i;
            continue;
        }
        // The longest valid prefix of the sequence is one ill-formed unit when it falls short.
        std::size_t j = i + 1;
        for (std::size_t k = 0; k < needed && j < bytes.size(); ++k, ++j) {
            const auto c = static_cast<unsigned char>(bytes[j]);
            if (c < (k == 0 ? low : 0x80) || c > (k == 0 ? high : 0xBF)) break;
        }
        // Complete only when the lead and all its continuation bytes were accepted. For E2 82 41
        // the loop stops at 41 with two of three bytes, so E2 82 becomes one U+FFFD.
        if (j - i == needed + 1)
            out.append(bytes.substr(i, j - i));
        else
            out.append(kReplacement);
        // The byte that broke the sequence is not skipped but read again as a possible lead, so
        // the 41 above still comes out as "A".
        i = j;
    }
    return out;
}

bool isControl(char32_t c) {
    const int8_t type = u_charType(static_cast<UChar32>(c));
    // Format characters count as well, so the zero width joiner U+200D is a control here.
    return type == U_CONTROL_CHAR || type == U_FORMAT_CHAR;
}

bool isDefaultIgnorable(char32_t c) {
    return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_DEFAULT_IGNORABLE_CODE_POINT);
}

bool isWhiteSpace(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE); }

// The range covers LF, VT, FF and CR.
bool isNewline(char32_t c) { return (c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029; }

bool isDecimalDigit(char32_t c) { return u_charType(static_cast<UChar32>(c)) == U_DECIMAL_DIGIT_NUMBER; }

bool isLetterOrMark(char32_t c) {
    // U_MASK turns the category into a single bit, so one AND tests it against a whole group of
    // categories.
    const uint32_t mask = U_MASK(u_charType(static_cast<UChar32>(c)));
    return (mask & (U_GC_L_MASK | U_GC_M_MASK)) != 0;
}

// Narrower than isWhiteSpace: a tab has category Cc and fails here, while U+00A0 passes.
bool isSpaceSeparator(char32_t c) { return u_charType(static_cast<UChar32>(c)) == U_SPACE_SEPARATOR; }

bool isLetterMarkOrNumber(char32_t c) {
    const uint32_t mask = U_MASK(u_charType(static_cast<UChar32>(c)));
    // The N group holds more than decimal digits, so "½" and "Ⅻ" pass here but fail
    // isDecimalDigit.
    return (mask & (U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK)) != 0;
}

bool isMark(char32_t c) { return (U_MASK(u_charType(static_cast<UChar32>(c))) & U_GC_M_MASK) != 0; }

bool isPunctuation(char32_t c) { return (U_MASK(u_charType(static_cast<UChar32>(c))) & U_GC_P_MASK) != 0; }

bool isMathOrCurrencySymbol(char32_t c) {
    const int8_t type = u_charType(static_cast<UChar32>(c));
    return type == U_MATH_SYMBOL || type == U_CURRENCY_SYMBOL;
}

// Wider than the category Lu: the circled "Ⓐ" is a symbol by category yet has this property.
bool isUppercase(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_UPPERCASE); }

bool isLowercase(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_LOWERCASE); }

bool isEmoji(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_EMOJI); }

// Narrower than isEmoji: U+2764, the heavy black heart, is an emoji but is shown as text by
// default, so it fails here.
bool isEmojiPresentation(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_EMOJI_PRESENTATION); }

NumericType numericType(char32_t c) {
    switch (u_getIntPropertyValue(static_cast<UChar32>(c), UCHAR_NUMERIC_TYPE)) {
        case U_NT_DECIMAL: return NumericType::decimal;
        case U_NT_DIGIT: return NumericType::digit;
        case U_NT_NUMERIC: return NumericType::numeric;
        default: return NumericType::none;
    }
}

namespace {

std::optional<char32_t> firstScalar(std::string_view text) {
    if (text.empty()) return std::nullopt;
    // A scalar takes at most four bytes, so the first four are enough. The cut may split a later
    // scalar into U+FFFD, which does not matter as only the first is returned.
    const auto all = scalars(text.substr(0, std::min<size_t>(text.size(), 4)));
    if (all.empty()) return std::nullopt;
    return all.front();
}

}  // namespace

bool isLetterCharacter(std::string_view character) {
    const auto c = firstScalar(character);
    // An empty text has no first scalar and is not a letter.
    return c && u_hasBinaryProperty(static_cast<UChar32>(*c), UCHAR_ALPHABETIC);
}

bool isNumberCharacter(std::string_view character) {
    const auto c = firstScalar(character);
    // Any numeric type will do, so "½" and "五" count as well as "7".
    return c && u_getIntPropertyValue(static_cast<UChar32>(*c), UCHAR_NUMERIC_TYPE) != U_NT_NONE;
}

bool hasDiacritics(std::string_view text) {
    if (isASCII(text)) return false;
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
    if (U_FAILURE(status) || nfd == nullptr) return false;
    const icu::UnicodeString decomposed = nfd->normalize(fromUTF8(text), status);
    if (U_FAILURE(status)) return false;
    for (int32_t i = 0; i < decomposed.length();) {
        const UChar32 c = decomposed.char32At(i);
        // After decomposition an accent stands as its own mark: "é" becomes "e" and U+0301, so the
        // answer is true. "ø" has no canonical decomposition and gives false. Spacing marks are
        // not counted.
        if (u_charType(c) == U_NON_SPACING_MARK) return true;
        i += U16_LENGTH(c);
    }
    return false;
}

std::u16string toUTF16(std::string_view text) {
    std::u16string out;
    // UTF-16 never needs more units than UTF-8 needs bytes, so this one reservation is enough.
    out.reserve(text.size());
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    const int64_t length = static_cast<int64_t>(text.size());
    int64_t i = 0;
    while (i < length) {
        if (bytes[i] < 0x80) {
            out.push_back(static_cast<char16_t>(bytes[i++]));
            continue;
        }
        UChar32 c = 0;
        // U8_NEXT_OR_FFFD takes int32 offsets: decode from a window that holds one sequence.
        const int32_t window = static_cast<int32_t>(std::min<int64_t>(4, length - i));
        int32_t j = 0;
        U8_NEXT_OR_FFFD(bytes + i, j, window, c);
        // j now holds the number of bytes consumed, at least one even for ill-formed input, so the
        // loop moves on.
        i += j;
        if (c <= 0xFFFF) {
            out.push_back(static_cast<char16_t>(c));
        } else {
            // A scalar above U+FFFF needs a surrogate pair: U+1F600 becomes D83D DE00.
            out.push_back(U16_LEAD(c));
            out.push_back(U16_TRAIL(c));
        }
    }
    return out;
}

std::string fromUTF16(std::u16string_view text) {
    std::string out;
    // Exact for ASCII only; other text makes the string grow, by up to three bytes per unit.
    out.reserve(text.size());
    const std::size_t length = text.size();
    for (std::size_t i = 0; i < length;) {
        char32_t c = text[i++];
        // The bound is checked before the next unit is read. A lead without a trail consumes only
        // itself: D83D 0041 gives U+FFFD, then "A".
        if (U16_IS_LEAD(c) && i < length && U16_IS_TRAIL(text[i])) {
            c = U16_GET_SUPPLEMENTARY(c, text[i]);
            ++i;
        } else if (U16_IS_SURROGATE(c)) {
            c = 0xFFFD;
        }
        // Surrogates have been paired or replaced by now, so c meets the precondition of
        // appendUtf8.
        appendUtf8(out, c);
    }
    return out;
}

}  // namespace platform::unicode
