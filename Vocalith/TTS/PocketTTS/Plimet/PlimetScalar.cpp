/*
 * Classifies, splits and converts text held as 32-bit scalars, and builds output text with spacing
 * and punctuation tidied as it grows. ASCII is decided by direct comparison, and other scalars go
 * to the Unicode library. The appender keeps a single buffer: its push methods may remove earlier
 * scalars before adding a stop, and its query methods inspect only the end of what has been
 * written so far.
 */
#include "Vocalith/TTS/PocketTTS/Plimet/PlimetScalar.hpp"

#include "Vocalith/Shared/TextUtils.hpp"
#include "platform/unicode/UnicodeText.hpp"

namespace vocalith {

namespace PlimetScalar {

bool isWhitespace(char32_t scalar) {
  if (scalar < 0x80) return scalar == ' ' || (scalar >= 0x09 && scalar <= 0x0D);
  return platform::unicode::isWhiteSpace(scalar);
}

bool isAsciiDigit(char32_t scalar) { return scalar >= '0' && scalar <= '9'; }
bool isAsciiUpper(char32_t scalar) { return scalar >= 'A' && scalar <= 'Z'; }
bool isAsciiLetter(char32_t scalar) { return isAsciiUpper(scalar) || (scalar >= 'a' && scalar <= 'z'); }

// The four ranges are the printable ASCII characters other than space, digits and letters.
bool isAsciiPunctuation(char32_t scalar) {
  return (scalar >= 33 && scalar <= 47) || (scalar >= 58 && scalar <= 64) || (scalar >= 91 && scalar <= 96) ||
         (scalar >= 123 && scalar <= 126);
}

bool isAlphabetic(char32_t scalar) {
  if (scalar < 0x80) return isAsciiLetter(scalar);
  // Surrogates and values above the Unicode range have no valid UTF-8 form, so they are answered
  // before the conversion below.
  if (scalar > 0x10FFFF || (scalar >= 0xD800 && scalar <= 0xDFFF)) return false;
  return platform::unicode::isLetterCharacter(platform::unicode::utf8(std::u32string_view(&scalar, 1)));
}

bool isAlphanumeric(char32_t scalar) {
  if (scalar < 0x80) return isAsciiLetter(scalar) || isAsciiDigit(scalar);
  if (isAlphabetic(scalar)) return true;
  // L*, M* and N* less L* and M*: the number categories.
  return platform::unicode::isLetterMarkOrNumber(scalar) && !platform::unicode::isLetterOrMark(scalar);
}

std::u32string trimWhitespace(std::u32string_view scalars) {
  size_t begin = 0;
  size_t end = scalars.size();
  while (begin < end && isWhitespace(scalars[begin])) ++begin;
  while (end > begin && isWhitespace(scalars[end - 1])) --end;
  return std::u32string(scalars.substr(begin, end - begin));
}

// Runs of whitespace act as one separator, and outer whitespace yields no empty pieces, unlike
// split.
std::vector<std::u32string> splitWhitespace(std::u32string_view scalars) {
  std::vector<std::u32string> runs;
  size_t i = 0;
  while (i < scalars.size()) {
    while (i < scalars.size() && isWhitespace(scalars[i])) ++i;
    size_t start = i;
    while (i < scalars.size() && !isWhitespace(scalars[i])) ++i;
    if (i > start) runs.emplace_back(scalars.substr(start, i - start));
  }
  return runs;
}

// Keeps empty pieces: "1,,2" gives three, and empty input gives one empty piece.
// plimetGroupedNumber depends on this to notice misplaced commas.
std::vector<std::u32string> split(std::u32string_view scalars, char32_t separator) {
  std::vector<std::u32string> pieces;
  size_t start = 0;
  while (true) {
    size_t end = scalars.find(separator, start);
    if (end == std::u32string_view::npos) break;
    pieces.emplace_back(scalars.substr(start, end - start));
    start = end + 1;
  }
  pieces.emplace_back(scalars.substr(start));
  return pieces;
}

// All or nothing: one scalar above 0x7F makes the result empty rather than shortened.
std::optional<std::string> ascii(std::u32string_view scalars) {
  std::string text;
  text.reserve(scalars.size());
  for (char32_t scalar : scalars) {
    if (scalar > 0x7F) return std::nullopt;
    text.push_back(static_cast<char>(scalar));
  }
  return text;
}

// Widens char by char without decoding, so the input must be ASCII; bytes of a multi-byte UTF-8
// character would become separate wrong scalars.
std::u32string fromAscii(std::string_view text) { return std::u32string(text.begin(), text.end()); }

// Malformed bytes are repaired before decoding.
std::u32string fromUTF8(std::string_view text) { return platform::unicode::scalars(repairedUTF8(text)); }

std::string toUTF8(std::u32string_view scalars) {
  // Encoded here in one pass: going through a UTF-16 string scalar by scalar cost more than the
  // rewriting itself on long texts. Anything that is not a scalar value keeps the library's handling.
  std::string text;
  text.reserve(scalars.size());
  for (char32_t c : scalars) {
    if (c < 0x80) {
      text.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      text.push_back(static_cast<char>(0xC0 | (c >> 6)));
      text.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      // The library call restarts from the whole input, so the bytes encoded so far are dropped
      // and not duplicated.
      if (c >= 0xD800 && c <= 0xDFFF) return platform::unicode::utf8(scalars);
      // Three-byte form: U+20AC becomes E2 82 AC, with 4, 6 and 6 payload bits.
      text.push_back(static_cast<char>(0xE0 | (c >> 12)));
      text.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      text.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c <= 0x10FFFF) {
      text.push_back(static_cast<char>(0xF0 | (c >> 18)));
      text.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
      text.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      text.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      return platform::unicode::utf8(scalars);
    }
  }
  return text;
}

}  // namespace PlimetScalar

namespace {

// Tells which ASCII marks stay when a stop follows. A dollar sign stays only directly after a
// digit, as in "5$". The buffer must not be empty, since its last scalar is read at once.
bool plimetKeptBeforeStop(const std::u32string& buffer) {
  char32_t last = buffer.back();
  switch (last) {
    case '"': case '#': case '%': case '&': case '\'': case '+': case '@':
      return true;
    case '$':
      return buffer.size() >= 2 && PlimetScalar::isAsciiDigit(buffer[buffer.size() - 2]);
    default:
      return false;
  }
}

}  // namespace

// A full stop or comma first clears whitespace and loose ASCII punctuation from the end: "hello !"
// followed by a stop becomes "hello.", and repeated stops shrink to the last one. Clearing ends at
// a letter, a digit, a non-ASCII mark or a kept mark, so "50%" keeps its sign.
void PlimetStringAppender::push(char32_t scalar) {
  if (scalar == '.' || scalar == ',') {
    while (!scalars.empty()) {
      char32_t last = scalars.back();
      if (PlimetScalar::isWhitespace(last)) {
        scalars.pop_back();
        continue;
      }
      if (!PlimetScalar::isAsciiPunctuation(last) || plimetKeptBeforeStop(scalars)) break;
      scalars.pop_back();
    }
  }
  scalars.push_back(scalar);
}

void PlimetStringAppender::pushString(std::u32string_view text) {
  for (char32_t scalar : text) push(scalar);
}

void PlimetStringAppender::pushString(std::string_view asciiText) {
  // The cast to unsigned char prevents sign extension where char is signed.
  for (char c : asciiText) push(static_cast<unsigned char>(c));
}

// Adds no space at the start or after existing whitespace. Plain push has no such check, so a
// space sent through it can double.
void PlimetStringAppender::pushWhitespace() {
  if (scalars.empty() || PlimetScalar::isWhitespace(scalars.back())) return;
  scalars.push_back(U' ');
}

void PlimetStringAppender::trimTrailingWhitespace() {
  while (!scalars.empty() && PlimetScalar::isWhitespace(scalars.back())) scalars.pop_back();
}

// True for a final n standing alone, in either case and with an optional full stop; "in" fails
// because a letter comes before it.
bool PlimetStringAppender::endsWithN() const {
  size_t end = scalars.size();
  if (end > 0 && scalars[end - 1] == '.') --end;
  if (end == 0 || (scalars[end - 1] != 'n' && scalars[end - 1] != 'N')) return false;
  return end == 1 || !PlimetScalar::isAlphanumeric(scalars[end - 2]);
}

// True when the text ends in the number 1, ignoring trailing whitespace. 21, 0.1 and 1,1 fail
// because of the scalar before the final digit.
bool PlimetStringAppender::endsWithOne() const {
  size_t end = scalars.size();
  while (end > 0 && PlimetScalar::isWhitespace(scalars[end - 1])) --end;
  if (end == 0 || scalars[end - 1] != '1') return false;
  if (end == 1) return true;
  char32_t before = scalars[end - 2];
  return !PlimetScalar::isAsciiDigit(before) && before != ',' && before != '.';
}

bool PlimetStringAppender::endsWithSpacedDigit() const {
  size_t end = scalars.size();
  while (end > 0 && PlimetScalar::isWhitespace(scalars[end - 1])) --end;
  // The first test demands at least one trailing whitespace, so "5 " passes and "5" does not.
  return end < scalars.size() && end > 0 && PlimetScalar::isAsciiDigit(scalars[end - 1]);
}

}  // namespace vocalith
