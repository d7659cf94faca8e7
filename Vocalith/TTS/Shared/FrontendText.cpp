/*
 * Splits UTF-16 text into grapheme clusters with ICU and classifies, trims, parses or rewrites
 * such text. characterBoundaries gives the offsets; a caller cuts one character out between two
 * neighbouring offsets and passes it to a predicate, as isNumericFree does. The numeric and letter
 * tests look at the first scalar only, through firstScalar, while the emoji test looks at every
 * scalar. The only state kept between calls is the iterator prototype, which is cloned under a
 * lock.
 */
#include "Vocalith/TTS/Shared/FrontendText.hpp"

#include "Vocalith/Shared/DecimalText.hpp"
#include "platform/unicode/UnicodeText.hpp"

#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>
#include <unicode/brkiter.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utext.h>
#include <unicode/utf16.h>

namespace vocalith {
namespace {

// Lets a unique_ptr own the UText, so that it is closed on the throwing paths of
// characterBoundaries too.
struct FrontendUTextCloser {
    void operator()(UText* text) const { utext_close(text); }
};

// Making a character break iterator loads its rules; one prototype is made and each call clones it.
std::unique_ptr<icu::BreakIterator> characterIterator() {
    static const icu::BreakIterator* prototype = [] {
        UErrorCode status = U_ZERO_ERROR;
        icu::BreakIterator* made = icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status);
        if (U_FAILURE(status)) {
            delete made;
            made = nullptr;
        }
        return made;
    }();
    static std::mutex cloning;
    if (prototype == nullptr) throw std::bad_alloc();
    // The lock covers only the copying of the shared prototype; each caller then iterates its own
    // clone without it.
    std::lock_guard lock(cloning);
    std::unique_ptr<icu::BreakIterator> copy(prototype->clone());
    if (!copy) throw std::bad_alloc();
    return copy;
}

}  // namespace

std::vector<std::size_t> characterBoundaries(std::u16string_view text) {
    std::vector<std::size_t> bounds;
    bounds.push_back(0);
    if (text.empty()) return bounds;
    bool allASCII = true;
    for (const char16_t c : text) {
        // Between ASCII characters the only pair that does not break is CR LF, so a text with a
        // carriage return goes to ICU: "a\r\n" has the bounds 0, 1, 3, where the shortcut would
        // give 0, 1, 2, 3.
        if (c >= 0x80 || c == u'\r') {
            allASCII = false;
            break;
        }
    }
    if (allASCII) {
        bounds.reserve(text.size() + 1);
        for (std::size_t i = 1; i <= text.size(); ++i) bounds.push_back(i);
        return bounds;
    }
    // The iterator reports positions as int32_t.
    if (text.size() > static_cast<std::size_t>(INT32_MAX)) throw std::length_error("text too long to break");
    UErrorCode status = U_ZERO_ERROR;
    // The UText reads the caller's buffer in place, and its positions are UTF-16 offsets, the same
    // unit as the shortcut's.
    std::unique_ptr<UText, FrontendUTextCloser> input(
        utext_openUChars(nullptr, text.data(), static_cast<int64_t>(text.size()), &status));
    if (U_FAILURE(status)) throw std::bad_alloc();
    std::unique_ptr<icu::BreakIterator> iterator = characterIterator();
    iterator->setText(input.get(), status);
    if (U_FAILURE(status)) throw std::bad_alloc();
    // The first next() moves past offset 0, which is already in the list, and the last position
    // reported is the text's length.
    for (int32_t at = iterator->next(); at != icu::BreakIterator::DONE; at = iterator->next())
        bounds.push_back(static_cast<std::size_t>(at));
    return bounds;
}

char32_t firstScalar(std::u16string_view text) {
    if (text.empty()) return 0;
    char32_t c = text[0];
    // A surrogate pair is joined, so D83D DE00 gives U+1F600; an unpaired surrogate comes back as
    // its own value.
    if (U16_IS_LEAD(c) && text.size() > 1 && U16_IS_TRAIL(text[1])) c = U16_GET_SUPPLEMENTARY(c, text[1]);
    return c;
}

bool isNumericCharacter(std::u16string_view character) {
    if (character.empty()) return false;
    return platform::unicode::numericType(firstScalar(character)) != platform::unicode::NumericType::none;
}

bool isLetterCharacter(std::u16string_view character) {
    if (character.empty()) return false;
    return u_hasBinaryProperty(static_cast<UChar32>(firstScalar(character)), UCHAR_ALPHABETIC);
}

bool isEmojiCharacter(std::u16string_view character) {
    for (std::size_t i = 0; i < character.size();) {
        UChar32 c = 0;
        // U16_NEXT moves i on by one or two units itself, which is why the loop has no increment.
        U16_NEXT(character.data(), i, character.size(), c);
        const auto scalar = static_cast<char32_t>(c);
        if (platform::unicode::isEmoji(scalar) || platform::unicode::isEmojiPresentation(scalar)) return true;
    }
    return false;
}

bool isNumericFree(std::u16string_view text) {
    const std::vector<std::size_t> bounds = characterBoundaries(text);
    // An empty text has the single bound 0, so the loop does not run and the answer is true.
    for (std::size_t k = 0; k + 1 < bounds.size(); ++k)
        if (isNumericCharacter(text.substr(bounds[k], bounds[k + 1] - bounds[k]))) return false;
    return true;
}

// Line feeds and carriage returns are control characters, not space separators, so trimming leaves
// them; a no-break space is a separator and goes.
bool isBlank(char32_t c) { return c == U'\t' || u_charType(static_cast<UChar32>(c)) == U_SPACE_SEPARATOR; }

std::u16string_view trimmedOfBlanks(std::u16string_view text) {
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t next = start;
        UChar32 c = 0;
        U16_NEXT(text.data(), next, text.size(), c);
        if (!isBlank(static_cast<char32_t>(c))) break;
        start = next;
    }
    std::size_t end = text.size();
    // For a text of blanks alone start has already reached the end, so this loop is skipped and
    // the view is empty.
    while (end > start) {
        std::size_t previous = end;
        UChar32 c = 0;
        U16_PREV(text.data(), start, previous, c);
        if (!isBlank(static_cast<char32_t>(c))) break;
        end = previous;
    }
    return text.substr(start, end - start);
}

std::optional<std::int64_t> parsedInteger(std::u16string_view text) {
    // The toolkit's strict parse, on the text narrowed to ASCII; any other unit is no digit or sign.
    std::string ascii;
    ascii.reserve(text.size());
    for (const char16_t c : text) {
        // This must come before the narrowing cast, which keeps only the low byte: U+0131 would
        // otherwise turn into 0x31, the digit "1".
        if (c >= 0x80) return std::nullopt;
        ascii.push_back(static_cast<char>(c));
    }
    return decimalInteger(ascii);
}

std::u16string lowercased(std::u16string_view text) {
    if (text.size() > static_cast<std::size_t>(INT32_MAX)) throw std::length_error("text too long to lower-case");
    icu::UnicodeString unicode(text.data(), static_cast<int32_t>(text.size()));
    unicode.toLower(icu::Locale::getRoot());
    // The length is taken after the change because lower-casing can lengthen a text: U+0130
    // becomes "i" and a combining dot, two units for one.
    return std::u16string(unicode.getBuffer(), static_cast<std::size_t>(unicode.length()));
}

// One unit replaces one unit, so offsets into the text also hold for the result.
std::u16string replacingAll(std::u16string_view text, char16_t from, char16_t to) {
    std::u16string out(text);
    for (char16_t& c : out)
        if (c == from) c = to;
    return out;
}

}  // namespace vocalith
