/*
 * Sorts the scalars of vocabulary pieces into Unicode classes and maps piece text, with ICU's
 * property tables and normalizers doing the work. Text is decoded to scalars, tested or trimmed
 * scalar by scalar, and encoded again, while the two whole-string mappings go through ICU's UTF-16
 * strings instead. Nothing here keeps state, so the functions can be called in any order.
 */
#include "Vocalith/ASR/Parakeet/SlidingWindow/TDT/PieceText.hpp"

#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

namespace vocalith::piecetext {

// U8_NEXT moves the index past a malformed sequence and yields a negative value, so the loop
// advances on bad input too. A bad sequence becomes U+FFFD and does not come back as its original
// bytes when the result is passed to utf8().
std::vector<char32_t> scalars(std::string_view text) {
    std::vector<char32_t> out;
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    // ICU's macros index with int32_t, so bytes beyond INT32_MAX are left out.
    const int32_t length = static_cast<int32_t>(std::min<size_t>(text.size(), INT32_MAX));
    int32_t i = 0;
    while (i < length) {
        UChar32 c = 0;
        U8_NEXT(bytes, i, length, c);
        out.push_back(c < 0 ? U'\uFFFD' : static_cast<char32_t>(c));
    }
    return out;
}

std::string utf8(const std::vector<char32_t>& scalars) {
    std::string out;
    for (char32_t c : scalars) {
        uint8_t buffer[4];
        int32_t n = 0;
        UBool error = false;
        // Surrogates and values above U+10FFFF set the error flag and are dropped from the result.
        U8_APPEND(buffer, n, 4, static_cast<UChar32>(c), error);
        if (!error) out.append(reinterpret_cast<const char*>(buffer), static_cast<size_t>(n));
    }
    return out;
}

bool isPunctuation(char32_t c) { return u_ispunct(static_cast<UChar32>(c)); }

bool isSymbol(char32_t c) {
    const int32_t mask = U_GET_GC_MASK(static_cast<UChar32>(c));
    return (mask & U_GC_S_MASK) != 0;
}

bool isLetter(char32_t c) { return (U_GET_GC_MASK(static_cast<UChar32>(c)) & U_GC_L_MASK) != 0; }

bool isWhitespace(char32_t c) { return c == U'\t' || u_charType(static_cast<UChar32>(c)) == U_SPACE_SEPARATOR; }

bool isWhitespaceOrNewline(char32_t c) {
    // These are control characters (category Cc), which the separator categories below would miss.
    if ((c >= 0x0A && c <= 0x0D) || c == 0x85) return true;
    const int8_t type = u_charType(static_cast<UChar32>(c));
    return type == U_SPACE_SEPARATOR || type == U_LINE_SEPARATOR || type == U_PARAGRAPH_SEPARATOR;
}

std::string lowercased(std::string_view text) {
    icu::UnicodeString unicode =
        icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    unicode.toLower(icu::Locale::getRoot());
    std::string out;
    unicode.toUTF8String(out);
    return out;
}

// Width is mapped first, then the text is decomposed so that accents stand as separate marks that
// can be dropped, and case is folded last. Full-width U+FF21 becomes 0xFF21 - 0xFF01 + 0x21 =
// 0x41, "A", and then "a".
std::string folded(std::string_view text) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
    const icu::Normalizer2* nfkc = U_SUCCESS(status) ? icu::Normalizer2::getNFKCInstance(status) : nullptr;
    icu::UnicodeString unicode =
        icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    // Width: full-width forms and half-width forms to their ordinary counterparts.
    icu::UnicodeString widened;
    for (int32_t i = 0; i < unicode.length();) {
        const UChar32 c = unicode.char32At(i);
        i += U16_LENGTH(c);
        if (c >= 0xFF01 && c <= 0xFF5E) {
            widened.append(static_cast<UChar32>(c - 0xFF01 + 0x21));
        } else if (c == 0x3000) {
            // The ideographic space lies outside the full-width block, so it needs its own case.
            widened.append(static_cast<UChar32>(0x20));
        } else if (c >= 0xFF61 && c <= 0xFFEE && nfkc) {
            icu::UnicodeString one(c);
            UErrorCode local = U_ZERO_ERROR;
            icu::UnicodeString mapped = nfkc->normalize(one, local);
            widened.append(U_SUCCESS(local) ? mapped : one);
        } else {
            widened.append(c);
        }
    }
    icu::UnicodeString decomposed = widened;
    if (nfd) {
        UErrorCode local = U_ZERO_ERROR;
        icu::UnicodeString d = nfd->normalize(widened, local);
        if (U_SUCCESS(local)) decomposed = d;
    }
    icu::UnicodeString stripped;
    for (int32_t i = 0; i < decomposed.length();) {
        const UChar32 c = decomposed.char32At(i);
        i += U16_LENGTH(c);
        // Only nonspacing marks go; spacing marks stay in the text.
        if (u_charType(c) != U_NON_SPACING_MARK) stripped.append(c);
    }
    stripped.foldCase();
    std::string out;
    stripped.toUTF8String(out);
    return out;
}

}  // namespace vocalith::piecetext
