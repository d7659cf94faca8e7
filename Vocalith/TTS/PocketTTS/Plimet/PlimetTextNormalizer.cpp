/*
 * Rewrites raw text one scalar at a time into plain words and punctuation, and prepares the prompt
 * given to the model. normalize takes the first branch that fits a scalar, so the order of the
 * branches decides how a scalar that belongs to several sets is read. The output gathers in one
 * PlimetStringAppender, whose tail some branches inspect or edit. The finished buffer goes through
 * PlimetTextRewriter, which cuts words at plain spaces. prepareTextPrompt is a separate, later
 * step.
 */
#include "Vocalith/TTS/PocketTTS/Plimet/PlimetTextNormalizer.hpp"

#include "Vocalith/TTS/PocketTTS/Plimet/PlimetScalar.hpp"
#include "Vocalith/TTS/PocketTTS/Plimet/PlimetTextRewriter.hpp"
#include "platform/unicode/UnicodeText.hpp"

#include <array>

namespace vocalith {

namespace {

// Accented Latin letters that the model reads as written.
bool plimetFoldException(char32_t c) {
  if (c == 0x212B) return true;
  // The lower-case accented letters sit 0x20 above their capitals, so one set of ranges serves
  // both: U+00E9 becomes U+00C9 and matches, while U+00FF becomes U+00DF, falls outside and is
  // left to be folded to "y".
  if (c >= 0xE0) c -= 0x20;
  if (c < 0xC0 || c > 0xDC) return false;
  return (c <= 0xC5) || (c >= 0xC7 && c <= 0xCB) || (c >= 0xCD && c <= 0xCF) || c == 0xD1 ||
         (c >= 0xD3 && c <= 0xD6) || (c >= 0xD9 && c <= 0xDC);
}

std::optional<char32_t> plimetQuoteOrDash(char32_t c) {
  switch (c) {
    case 0x0060: case 0x00B4: case 0x02B9: case 0x02BB: case 0x02BC: case 0x2018: case 0x2019: case 0x201A:
    case 0x201B: case 0x2032: case 0x2035: case 0x275B: case 0x275C: case 0x275F: case 0xFF07:
      return U'\'';
    case 0x00AB: case 0x00BB: case 0x201C: case 0x201D: case 0x201E: case 0x201F: case 0x2033: case 0x2036:
    case 0x2039: case 0x203A: case 0x275D: case 0x275E: case 0x2760: case 0x2E42: case 0x301D: case 0x301E:
    case 0x301F: case 0xFF02:
      return U'"';
    case 0x2010: case 0x2011: case 0x2012: case 0x2015:
      return U'-';
    default:
      return std::nullopt;
  }
}

std::string_view plimetSubscriptBase(char32_t c) {
  static constexpr std::string_view digits[] = {"0", "1", "2", "3", "4", "5", "6", "7", "8", "9"};
  if (c >= 0x2080 && c <= 0x2089) return digits[c - 0x2080];
  switch (c) {
    case 0x208A: return "+";
    case 0x208B: return "-";
    case 0x2090: return "a";
    case 0x2091: return "e";
    case 0x2092: return "o";
    case 0x2093: return "x";
    case 0x2095: return "h";
    case 0x2096: return "k";
    case 0x2097: return "l";
    case 0x2098: return "m";
    case 0x2099: return "n";
    case 0x209A: return "p";
    case 0x209B: return "s";
    case 0x209C: return "t";
    case 0x1D62: return "i";
    case 0x2C7C: return "j";
    default: return {};
  }
}

char plimetSuperscript(char32_t c) {
  switch (c) {
    case 0x00B9: return '1';
    case 0x00B2: return '2';
    case 0x00B3: return '3';
    case 0x2070: return '0';
    case 0x207A: return '+';
    case 0x207B: return '-';
    case 0x207F: return 'n';
    // 0 means "no superscript" and differs from the character '0' returned for U+2070. The range
    // runs from U+2074 for '4' to U+2079 for '9'.
    default: return c >= 0x2074 && c <= 0x2079 ? static_cast<char>('4' + (c - 0x2074)) : 0;
  }
}

bool plimetSpaceLike(char32_t c) {
  switch (c) {
    case '*': case '[': case ']': case '{': case '}': case 0x00B7: case 0x2013: case 0x2014: case 0x2022:
    case 0x2023: case 0x25E6: case 0x279C: case 0x27A1:
      return true;
    default:
      return c >= 0x2190 && c <= 0x2193;
  }
}

constexpr std::string_view plimetGreekNames[] = {
    "alpha", "beta", "gamma",   "delta", "epsilon", "zeta", "eta",     "theta", "iota", "kappa", "lambda", "mu",
    "nu",    "xi",   "omicron", "pi",    "rho",     "sigma", "tau",    "upsilon", "phi", "chi",  "psi",    "omega"};

std::string_view plimetGreek(char32_t c) {
  if (c >= 0x03B1 && c <= 0x03C1) return plimetGreekNames[c - 0x03B1];
  // Final sigma is an extra code point without an entry in the name table, so the small letters
  // after it restart at index 18, "tau". The capitals skip the unassigned U+03A2 and restart at
  // 17, "sigma".
  if (c == 0x03C2 || c == 0x03C3) return "sigma";
  if (c >= 0x03C4 && c <= 0x03C9) return plimetGreekNames[18 + (c - 0x03C4)];
  if (c >= 0x0391 && c <= 0x03A1) return plimetGreekNames[c - 0x0391];
  if (c >= 0x03A3 && c <= 0x03A9) return plimetGreekNames[17 + (c - 0x03A3)];
  return {};
}

std::string_view plimetSymbol(char32_t c) {
  switch (c) {
    case 0x00D7: return "times";
    case 0x00F7: return "divided by";
    case 0x2030: return "per mille";
    case 0x2211: return "sigma";
    case 0x221A: return "square root of";
    case 0x221E: return "infinity";
    case 0x2248: return "approximately";
    case 0x2260: return "is not equal to";
    case 0x2264: return "less than or equal to";
    case 0x2265: return "greater than or equal to";
    default: return {};
  }
}

bool plimetCurrencySign(char32_t c) { return c == '$' || c == 0xA2 || c == 0xA3 || c == 0xA5 || c == 0x20AC; }

bool plimetEmojiLike(char32_t c) {
  return (c >= 0x2600 && c <= 0x27BF) || (c >= 0x2B00 && c <= 0x2BFF) || (c >= 0x1F000 && c <= 0x1FAFF) ||
         c == 0x200D || c == 0xFE0F;
}

bool plimetControl(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

void plimetOutputWord(PlimetStringAppender& out, std::string_view word) {
  out.pushWhitespace();
  out.pushString(word);
  out.pushWhitespace();
}

// Three filled, one empty and a half give "3.5 out of 5 stars", the half counting as one star of
// the total. Without an empty star the total is left out: four filled and a half give "4.5 stars".
std::string plimetStarRating(size_t filled, size_t empty, bool half) {
  std::string text = std::to_string(filled);
  if (half) text += ".5";
  if (empty >= 1) text += " out of " + std::to_string(filled + empty + (half ? 1 : 0));
  return text + " stars";
}

std::string plimetStripClosingQuote(std::string text) {
  while (!text.empty() && text.back() == '"') text.pop_back();
  // A final apostrophe goes only when it follows a mark, as in "go.'"; after a letter it may
  // belong to the word, as in "dogs'".
  if (text.size() >= 2 && text.back() == '\'') {
    char before = text[text.size() - 2];
    if (before == '.' || before == '!' || before == '?' || before == ',' || before == ';') text.pop_back();
  }
  return text;
}

}  // namespace

namespace PlimetCharTables {

// The table is built on the first call, and later calls return the same one. Keeping only the
// first byte of a decomposition drops the combining marks: U+0101 decomposes to "a" and a macron
// and maps to "a". Surrogates are skipped because they have no UTF-8 form.
const std::unordered_map<char32_t, char32_t>& folds() {
  static const std::unordered_map<char32_t, char32_t> table = [] {
    std::unordered_map<char32_t, char32_t> built;
    for (char32_t c = 0x80; c <= 0xFFFF; ++c) {
      if ((c >= 0xD800 && c <= 0xDFFF) || plimetFoldException(c)) continue;
      std::string decomposed = platform::unicode::nfd(platform::unicode::utf8(std::u32string_view(&c, 1)));
      if (!decomposed.empty() && PlimetScalar::isAsciiLetter(static_cast<unsigned char>(decomposed[0]))) {
        built.emplace(c, static_cast<unsigned char>(decomposed[0]));
      }
    }
    return built;
  }();
  return table;
}

}  // namespace PlimetCharTables

namespace PlimetTextNormalizer {

std::string normalize(std::string_view text) {
  const std::u32string s = PlimetScalar::fromUTF8(text);
  const auto& folds = PlimetCharTables::folds();
  PlimetStringAppender out;
  out.scalars.reserve(s.size() + s.size() / 4);
  // Holds the raw input scalar, not what was written for it; after a branch that consumes several
  // scalars it is the first of them.
  char32_t previous = 0;
  bool firstStep = true;
  size_t pos = 0;
  while (pos < s.size()) {
    const char32_t c = s[pos];
    const bool hasNext = pos + 1 < s.size();
    const char32_t next = hasNext ? s[pos + 1] : 0;
    size_t consumed = 1;
    if (auto folded = plimetQuoteOrDash(c)) {
      out.push(*folded);
    } else if (c == 0x2605 || c == 0x2606) {
      // The whole run is taken at once, with a U+00BD directly after it as the half. This branch
      // has to precede the emoji one, whose range also covers both stars.
      size_t filled = 0;
      size_t empty = 0;
      size_t end = pos;
      while (end < s.size() && (s[end] == 0x2605 || s[end] == 0x2606)) (s[end++] == 0x2605 ? filled : empty)++;
      bool half = end < s.size() && s[end] == 0x00BD;
      if (half) ++end;
      consumed = end - pos;
      plimetOutputWord(out, plimetStarRating(filled, empty, half));
    } else if ((c == 0x00BA || c == 0x00B0) && out.endsWithN()) {
      // The "n" already written is taken back together with its ".", so "N.º 5" becomes "Number
      // 5". The test must come before the degree branch, since U+00B0 can mean either.
      if (out.scalars.back() == '.') out.scalars.pop_back();
      bool capital = out.scalars.back() == 'N';
      out.scalars.pop_back();
      plimetOutputWord(out, capital ? "Number" : "number");
    } else if (c == 0x00B0) {
      // endsWithOne is asked before the word changes the buffer's end: "1°C" gives "1 degree
      // Celsius", "21°C" gives "21 degrees Celsius".
      plimetOutputWord(out, out.endsWithOne() ? "degree" : "degrees");
      if ((next == 'C' || next == 'F') && (pos + 2 >= s.size() || !PlimetScalar::isAlphanumeric(s[pos + 2]))) {
        out.pushString(std::string_view(next == 'C' ? "Celsius" : "Fahrenheit"));
        consumed = 2;
      }
    } else if (auto fold = folds.find(c); fold != folds.end()) {
      out.push(fold->second);
    } else if (std::string_view base = plimetSubscriptBase(c); !base.empty()) {
      out.pushString(base);
    } else if (plimetSuperscript(c) != 0) {
      std::string exponent;
      size_t end = pos;
      while (end < s.size() && plimetSuperscript(s[end]) != 0) exponent.push_back(plimetSuperscript(s[end++]));
      consumed = end - pos;
      // After a letter, a digit or ")" the run is read as a power: "x²" gives "x squared", "10⁻³"
      // gives "10 to the power of -3". Elsewhere it is written as ordinary characters.
      if (!firstStep && (PlimetScalar::isAlphanumeric(previous) || previous == ')')) {
        plimetOutputWord(out, exponent == "2"   ? std::string("squared")
                              : exponent == "3" ? std::string("cubed")
                                                : "to the power of " + exponent);
      } else {
        out.pushString(std::string_view(exponent));
      }
    } else if (std::string_view name = plimetGreek(c); !name.empty()) {
      plimetOutputWord(out, name);
    } else if (std::string_view word = plimetSymbol(c); !word.empty()) {
      plimetOutputWord(out, word);
    } else if (c == '*' && PlimetScalar::isAsciiDigit(next) && (firstStep || PlimetScalar::isWhitespace(previous))) {
      // Has to precede the space-like branch, which would turn "*" into a space; "*5" at the start
      // of a word gives "star 5".
      plimetOutputWord(out, "star");
    } else if (c == '~' && PlimetScalar::isAsciiDigit(next)) {
      plimetOutputWord(out, "about");
    } else if (c == 0x00B1) {
      plimetOutputWord(out, "plus or minus");
    } else if (c == 0x2665 || c == 0x2764) {
      // The variation selector goes with its heart. Both hearts also lie in the emoji range, so
      // this branch must come before that one.
      if (next == 0xFE0F) consumed = 2;
      plimetOutputWord(out, "love");
    } else if (plimetSpaceLike(c)) {
      out.pushWhitespace();
    } else if (plimetCurrencySign(c) && out.endsWithSpacedDigit() && !PlimetScalar::isAsciiDigit(next)) {
      // Closing the gap turns "20 €" into the single word "20€" before the word rules run. In "5
      // $20" the sign belongs to the digit after it and stays apart.
      out.trimTrailingWhitespace();
      out.push(c);
    } else if (c == '=') {
      plimetOutputWord(out, "equals");
    } else if (c == 0x2026) {
      out.push(U'.');
    } else if (c == ':' && !firstStep && hasNext && !PlimetScalar::isWhitespace(previous) &&
               !PlimetScalar::isWhitespace(next)) {
      // A colon between two non-whitespace scalars stays, as in "10:30"; any other falls to the
      // next branch and becomes a comma.
      out.push(U':');
    } else if (c == '(' || c == ')' || c == ';' || c == ':') {
      out.trimTrailingWhitespace();
      out.push(U',');
      out.pushWhitespace();
    } else if (plimetEmojiLike(c) || plimetControl(c) || PlimetScalar::isWhitespace(c)) {
      out.pushWhitespace();
    } else {
      out.push(c);
    }
    previous = c;
    firstStep = false;
    pos += consumed;
  }
  out.trimTrailingWhitespace();
  return plimetStripClosingQuote(PlimetTextRewriter::rewriteText(out.scalars));
}

TextPrompt prepareTextPrompt(std::string_view text) {
  std::u32string trimmed = PlimetScalar::trimWhitespace(PlimetScalar::fromUTF8(text));
  if (trimmed.empty()) return TextPrompt{"", framesAfterEosShort};
  std::vector<std::u32string> words = PlimetScalar::splitWhitespace(trimmed);
  TextPrompt prompt;
  prompt.framesAfterEos = words.size() <= shortPromptWords ? framesAfterEosShort : framesAfterEosLong;
  std::u32string joined;
  for (size_t w = 0; w < words.size(); ++w) {
    if (w > 0) joined += U' ';
    joined += words[w];
  }
  std::u32string first = PlimetScalar::fromUTF8(platform::unicode::uppercased(PlimetScalar::toUTF8(joined.substr(0, 1))));
  // The upper-cased first scalar may come back as more than one, so it is joined to the rest
  // instead of being written over it.
  std::u32string result = first + joined.substr(1);
  if (PlimetScalar::isAlphanumeric(result.back())) result += U'.';
  prompt.text = PlimetScalar::toUTF8(result);
  return prompt;
}

}  // namespace PlimetTextNormalizer

}  // namespace vocalith
