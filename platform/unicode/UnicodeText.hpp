#pragma once
// The Unicode operations the toolkit shares, over UTF-8 text (ICU underneath). Invalid
// UTF-8 reads as U+FFFD. Nothing here throws for text; allocation failures propagate.
#include <string>
#include <string_view>
#include <vector>

namespace platform::unicode {

// Default full lower-casing, no locale ("İ" becomes "i̇").
std::string lowercased(std::string_view text);
// Default full upper-casing, no locale ("ß" becomes "SS").
std::string uppercased(std::string_view text);
// Normalisation Forms C, KC, D and KD.
std::string nfc(std::string_view text);
std::string nfkc(std::string_view text);
std::string nfd(std::string_view text);
std::string nfkd(std::string_view text);
// Whether the texts are canonically equivalent: "é" precomposed equals "e" + U+0301, and combining
// marks of different classes compare equal in either order. Compatibility forms ("ﬁ", "①") stay
// distinct from what they stand for.
bool canonicallyEquivalent(std::string_view a, std::string_view b);
// The user-perceived characters (extended grapheme clusters), in order.
std::vector<std::string> characters(std::string_view text);
size_t characterCount(std::string_view text);
// The byte offsets where the characters of valid UTF-8 text start, then the text's length: {0}
// for an empty text. Long texts are split without copying each character.
std::vector<size_t> characterBoundaries(std::string_view text);
// The scalars of the text.
std::u32string scalars(std::string_view text);
std::string utf8(std::u32string_view scalars);
// UTF-8 to UTF-16 and back; an ill-formed UTF-8 sequence (each maximal subpart) reads as U+FFFD, as does
// a lone surrogate on the way back.
std::u16string toUTF16(std::string_view text);
std::string fromUTF16(std::u16string_view text);
// Appends one valid scalar (not a surrogate, at most U+10FFFF) as UTF-8.
void appendUtf8(std::string& out, char32_t scalar);
// The bytes with each maximal ill-formed subpart replaced by one U+FFFD; well-formed UTF-8 comes
// back as it is.
std::string repairedUtf8(std::string_view bytes);

// Character classes of single scalars.
bool isControl(char32_t c);               // general categories Cc and Cf
bool isDefaultIgnorable(char32_t c);      // the Default_Ignorable_Code_Point property (shown as nothing)
bool isWhiteSpace(char32_t c);            // the White_Space property
bool isNewline(char32_t c);               // U+000A…U+000D, U+0085, U+2028, U+2029
bool isDecimalDigit(char32_t c);          // general category Nd
bool isLetterOrMark(char32_t c);          // L* and M*
bool isSpaceSeparator(char32_t c);        // Zs
bool isLetterMarkOrNumber(char32_t c);    // L*, M* and N*
bool isMark(char32_t c);                  // M*
bool isPunctuation(char32_t c);           // P*
bool isMathOrCurrencySymbol(char32_t c);  // Sm and Sc
bool isUppercase(char32_t c);             // the Uppercase property
bool isLowercase(char32_t c);             // the Lowercase property
bool isEmoji(char32_t c);                 // the Emoji property (the ASCII digits, "#" and "*" have it)
bool isEmojiPresentation(char32_t c);     // the Emoji_Presentation property

// The Numeric_Type property of a scalar: decimal for digits of a positional system ("7", "٧"),
// digit for other digits ("²", "①"), numeric for other numbers ("½", "Ⅻ", "五").
enum class NumericType { none, decimal, digit, numeric };
NumericType numericType(char32_t c);
// A character (a grapheme cluster) counts as a letter when its first scalar is Alphabetic, as a
// number when its first scalar has a numeric type.
bool isLetterCharacter(std::string_view character);
bool isNumberCharacter(std::string_view character);
// Whether removing every diacritic (marks of the canonical decomposition) changes the text.
bool hasDiacritics(std::string_view text);

}  // namespace platform::unicode
