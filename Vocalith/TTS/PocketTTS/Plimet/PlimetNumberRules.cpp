// The number rules of the Plimet rewriter. The model reads digit strings below 1000 by itself, so
// these add scale words, " point ", "minus ", currency words, and spell identifiers digit by digit.
#include "Vocalith/TTS/PocketTTS/Plimet/PlimetScalar.hpp"
#include "Vocalith/TTS/PocketTTS/Plimet/PlimetTextRewriter.hpp"

#include <cstdint>

namespace vocalith {

namespace PlimetTextRewriter {

namespace {

using PlimetScalar::fromAscii;
using PlimetScalar::isAsciiDigit;

enum class PlimetCurrency { dollar, euro, pound, yen, cent };

// Recognises one scalar only. The empty result is also how the callers test whether a word carries
// a currency symbol at all.
std::optional<PlimetCurrency> plimetCurrencyOf(char32_t scalar) {
  switch (scalar) {
    case U'$': return PlimetCurrency::dollar;
    case U'\u20AC': return PlimetCurrency::euro;
    case U'\u00A3': return PlimetCurrency::pound;
    case U'\u00A5': return PlimetCurrency::yen;
    case U'\u00A2': return PlimetCurrency::cent;
    default: return std::nullopt;
  }
}

std::u32string_view plimetSingular(PlimetCurrency currency) {
  switch (currency) {
    case PlimetCurrency::dollar: return U"dollar";
    case PlimetCurrency::euro: return U"euro";
    case PlimetCurrency::pound: return U"pound";
    case PlimetCurrency::yen: return U"yen";
    case PlimetCurrency::cent: return U"cent";
  }
  return U"";
}

std::u32string_view plimetPlural(PlimetCurrency currency) {
  switch (currency) {
    case PlimetCurrency::dollar: return U"dollars";
    case PlimetCurrency::euro: return U"euros";
    case PlimetCurrency::pound: return U"pounds";
    case PlimetCurrency::yen: return U"yen";
    case PlimetCurrency::cent: return U"cents";
  }
  return U"";
}

// Values above this have no spoken form here and are left to the later rules.
constexpr uint64_t plimetLargestNumber = 999'999'999'999ULL;

struct PlimetScaleSuffix {
  std::u32string_view suffix;
  std::u32string_view word;
};

// Matching is case-sensitive, so 5BN is read but 5Bn is not. The order of the entries does not
// matter: a digit must stand directly before the suffix, so at most one entry can fit an amount.
constexpr PlimetScaleSuffix plimetScaleSuffixes[] = {
    {U"thousand", U"thousand"}, {U"million", U"million"}, {U"billion", U"billion"}, {U"trillion", U"trillion"},
    {U"bn", U"billion"},        {U"BN", U"billion"},      {U"mn", U"million"},      {U"tn", U"trillion"},
    {U"k", U"thousand"},        {U"K", U"thousand"},      {U"m", U"million"},       {U"M", U"million"},
    {U"b", U"billion"},         {U"B", U"billion"},
};

// An empty string counts as no digits, which is what makes an amount such as .50 fail the
// whole-part test in plimetWithCents.
bool plimetAllDigits(std::u32string_view s) {
  if (s.empty()) return false;
  for (char32_t c : s)
    if (!isAsciiDigit(c)) return false;
  return true;
}

std::u32string plimetDecimal(uint64_t value) { return fromAscii(std::to_string(value)); }

// A short number: two or three digits, no leading zero.
bool plimetShortNumber(std::u32string_view s) {
  return (s.size() == 2 || s.size() == 3) && plimetAllDigits(s) && s[0] != '0';
}

// Accepts 1000 to 1999 and 2000 to 2099. This is wider than the 1900 to 2099 span that numberWords
// leaves as plain digits, because here it only decides whether a hyphen may join two years.
bool plimetYear(std::u32string_view s) {
  return s.size() == 4 && plimetAllDigits(s) && (s[0] == '1' || (s[0] == '2' && s[1] == '0'));
}

struct PlimetSymbolSplit {
  PlimetCurrency currency;
  std::u32string_view amount;
};

// Takes one symbol from the front or, failing that, from the back, so $5 and 5€ both leave the
// amount 5. The amount is a view into the slice and must not outlive its text. It may be empty for
// a lone symbol; numberWords then rejects it.
std::optional<PlimetSymbolSplit> plimetSplitSymbol(std::u32string_view slice) {
  if (slice.empty()) return std::nullopt;
  if (auto c = plimetCurrencyOf(slice.front())) return PlimetSymbolSplit{*c, slice.substr(1)};
  if (auto c = plimetCurrencyOf(slice.back())) return PlimetSymbolSplit{*c, slice.substr(0, slice.size() - 1)};
  return std::nullopt;
}

struct PlimetScaleSplit {
  std::u32string_view number;
  std::u32string_view word;
};

// Splits 2.5bn into 2.5 and billion. The digit test keeps a suffix letter from being cut out of a
// longer word.
std::optional<PlimetScaleSplit> plimetSplitScale(std::u32string_view amount) {
  for (const PlimetScaleSuffix& pair : plimetScaleSuffixes) {
    // An amount no longer than the suffix is skipped, so cut is at least 1 and the look at the
    // scalar before it stays in range.
    if (amount.size() <= pair.suffix.size() || !amount.ends_with(pair.suffix)) continue;
    size_t cut = amount.size() - pair.suffix.size();
    if (isAsciiDigit(amount[cut - 1])) return PlimetScaleSplit{amount.substr(0, cut), pair.word};
  }
  return std::nullopt;
}

// Puts the currency after the scale word and in the plural: 2.5 with billion and dollar gives "2
// point 5 billion dollars". A number that carries its own punctuation is refused, since the mark
// would end up inside the phrase.
std::optional<std::u32string> plimetWithScale(std::u32string_view number, std::u32string_view scale,
                                              PlimetCurrency currency) {
  auto spoken = numberWords(number);
  if (!spoken || !spoken->punctuation.empty()) return std::nullopt;
  std::u32string text = spoken->text;
  text += U' ';
  text += scale;
  text += U' ';
  text += plimetPlural(currency);
  return text;
}

// Requires at least one comma, a first group of one to three digits and exactly three digits in
// each later group: 1,234 passes, while 12,34 and 1234,567 do not. Empty groups from doubled or
// outer commas fail the digit test.
bool plimetGroupedNumber(std::u32string_view whole) {
  std::vector<std::u32string> groups = PlimetScalar::split(whole, U',');
  if (groups.size() < 2) return false;
  for (size_t g = 0; g < groups.size(); ++g) {
    if (!plimetAllDigits(groups[g])) return false;
    if (g == 0 ? groups[g].size() > 3 : groups[g].size() != 3) return false;
  }
  return true;
}

// Handles an amount with exactly two digits after the last dot: 1.50 in dollars gives "1 dollar
// and 50 cents". Other shapes, including a negative whole part, return nothing, and currency then
// falls back to the "point" reading.
std::optional<std::u32string> plimetWithCents(std::u32string_view amount, PlimetCurrency currency) {
  size_t dot = amount.rfind(U'.');
  if (dot == std::u32string_view::npos) return std::nullopt;
  std::u32string_view whole = amount.substr(0, dot);
  std::u32string_view cents = amount.substr(dot + 1);
  if (!plimetGroupedNumber(whole) && !plimetAllDigits(whole)) return std::nullopt;
  if (cents.size() != 2 || !plimetAllDigits(cents)) return std::nullopt;
  auto spoken = numberWords(whole);
  if (!spoken) return std::nullopt;
  const std::u32string& w = spoken->text;
  std::u32string_view unit = w == U"1" ? plimetSingular(currency) : plimetPlural(currency);
  std::u32string text;
  // This test must come before the one for a zero whole part; otherwise 0.00 would be read as "0
  // cents" instead of "0 dollars".
  if (cents == U"00") return w + U' ' + std::u32string(unit);
  // A leading zero is dropped so that 3.05 ends in "5 cents".
  std::u32string_view c = cents[0] == '0' ? cents.substr(1) : cents;
  // "cents" whatever the currency, and no singular: the model was trained on this reading.
  if (w == U"0") return std::u32string(c) + U" cents";
  return w + U' ' + std::u32string(unit) + U" and " + std::u32string(c) + U" cents";
}

bool plimetScaleWord(std::u32string_view body) {
  return body == U"thousand" || body == U"million" || body == U"billion" || body == U"trillion";
}

// One group of a digit run: 1 to 8 ASCII digits or upper-case letters, at least one digit.
bool plimetDigitGroup(std::u32string_view group) {
  if (group.empty() || group.size() > 8) return false;
  bool digit = false;
  for (char32_t c : group) {
    if (isAsciiDigit(c)) {
      digit = true;
    } else if (!PlimetScalar::isAsciiUpper(c)) {
      return false;
    }
  }
  return digit;
}

// What one scan found. The group count is filled in even when the run is rejected, because
// DigitRunScanner uses it to know how far the rejection reaches; wordsRead also counts the word
// that stopped the scan.
struct PlimetRunScan {
  std::optional<Consumed> result;
  size_t groups = 0;
  size_t wordsRead = 0;
};

// Collects neighbouring words made of digit groups, then decides whether they form an identifier
// to spell out. A plus is allowed on the first word only. 800 555 0100 is accepted as three
// groups, while 20 30 is left alone as two ordinary numbers.
PlimetRunScan plimetScanDigitRun(const Words& words, size_t i) {
  PlimetRunScan scan;
  if (i >= words.size()) return scan;
  bool plus = !words[i].empty() && words[i][0] == '+';
  std::vector<std::u32string_view> groups;
  std::u32string punctuation;
  for (size_t j = i; j < words.size(); ++j) {
    ++scan.wordsRead;
    SuffixSplit split = splitSuffix(words[j]);
    std::u32string_view rest = split.body;
    if (j == i && plus) rest.remove_prefix(1);
    if (!plimetDigitGroup(rest)) break;
    groups.emplace_back(rest);
    // Punctuation after a group closes the run, so digits beyond a comma or full stop are not
    // pulled in; the mark is put back after the spelled text.
    if (!split.suffix.empty()) {
      punctuation = split.suffix;
      break;
    }
  }
  scan.groups = groups.size();
  if (groups.size() <= 1) return scan;
  bool allYears = true;
  for (std::u32string_view g : groups)
    if (!(g.size() == 4 && ((g[0] == '1' && g[1] == '9') || (g[0] == '2' && g[1] == '0')))) allYears = false;
  // Three or more groups that all begin with 19 or 20 and have four characters are a list of
  // years, not an identifier, even after a plus.
  if (allYears && groups.size() >= 3) return scan;
  // Two groups are weak evidence, so they need a plus or a leading zero in one of them: 555 0100
  // is spelled, 555 1200 is not.
  if (groups.size() == 2 && !plus && groups[0][0] != '0' && groups[1][0] != '0') return scan;
  std::u32string text = plus ? U"plus " : U"";
  for (size_t g = 0; g < groups.size(); ++g) {
    if (g > 0) text += U", ";
    text += spell(groups[g]);
  }
  text += punctuation;
  scan.result = Consumed{std::move(text), groups.size()};
  return scan;
}

}  // namespace

// Reads an optional minus, a whole part with commas, an optional fraction and closing punctuation,
// in that order. The punctuation is returned apart from the text so that callers can place words
// between them or refuse it. The result is empty when anything in the word does not fit.
std::optional<NumberText> numberWords(std::u32string_view word) {
  if (word.empty()) return std::nullopt;
  // A zero followed by another digit marks a code rather than a quantity; numbers spells those.
  // 0.5 and a lone 0 still pass.
  if (word.size() >= 2 && word[0] == '0' && isAsciiDigit(word[1])) return std::nullopt;
  bool negative = word[0] == '-';
  if (negative) {
    word.remove_prefix(1);
    if (word.empty()) return std::nullopt;
  }
  size_t run = 0;
  while (run < word.size() && (isAsciiDigit(word[run]) || word[run] == ',')) ++run;
  while (run > 0 && word[run - 1] == ',') --run;
  // Trailing commas were just handed back, so 1,234, has the digits 1,234 and leaves the last
  // comma to be handled as punctuation.
  if (run == 0) return std::nullopt;
  std::u32string_view digits = word.substr(0, run);
  std::u32string_view rest = word.substr(run);
  std::u32string_view fraction;
  // The dot belongs to the number only if a digit follows; in "5." it stays in the rest as
  // punctuation.
  if (rest.size() >= 2 && rest[0] == '.' && isAsciiDigit(rest[1])) {
    size_t end = 1;
    while (end < rest.size() && isAsciiDigit(rest[end])) ++end;
    fraction = rest.substr(1, end - 1);
    rest.remove_prefix(end);
  }
  auto punctuation = suffix(rest);
  if (!punctuation) return std::nullopt;
  // Checked: a long digit string stops at the limit rather than overflowing.
  uint64_t value = 0;
  for (char32_t c : digits) {
    if (c == ',') continue;
    // The value is at most 999,999,999,999 before this step, so the product stays below 10^13 and
    // fits easily in 64 bits.
    value = value * 10 + static_cast<uint64_t>(c - '0');
    if (value > plimetLargestNumber) return std::nullopt;
  }
  std::u32string text;
  // Years from 1900 to 2099 stay as digits. 2100 is already split into "2 thousand 100", and
  // 1234567 becomes "1 million 234 thousand 567".
  if (value < 1000 || (value >= 1900 && value <= 2099)) {
    text = plimetDecimal(value);
  } else {
    constexpr std::pair<uint64_t, std::u32string_view> scales[] = {
        {1'000'000'000ULL, U"billion"}, {1'000'000ULL, U"million"}, {1'000ULL, U"thousand"}};
    for (const auto& [size, name] : scales) {
      uint64_t count = value / size % 1000;
      // Empty scales are left out, so 1000005 becomes "1 million 5" with no thousand part.
      if (count == 0) continue;
      if (!text.empty()) text += U' ';
      text += plimetDecimal(count);
      text += U' ';
      text += name;
    }
    if (value % 1000 != 0) {
      if (!text.empty()) text += U' ';
      text += plimetDecimal(value % 1000);
    }
  }
  if (!fraction.empty()) {
    text += U" point ";
    // The fraction digits are copied as written, so trailing zeros survive: 3.10 becomes "3 point
    // 10".
    text += fraction;
  }
  if (negative) text = U"minus " + text;
  return NumberText{std::move(text), std::move(*punctuation)};
}

// Compares by code point. This matches numeric order only for digit strings of equal length, which
// is how range uses it.
bool lexicographicallyLess(std::u32string_view a, std::u32string_view b) { return a < b; }

// Turns a rising pair around the first hyphen into "a to b". 10-20 qualifies; 20-10, 10-10 and
// 5-10 do not, the last because single digits are not short numbers here. A second hyphen lands in
// the right side and fails its digit test.
std::optional<std::u32string> range(std::u32string_view body) {
  size_t dash = body.find(U'-');
  if (dash == std::u32string_view::npos) return std::nullopt;
  std::u32string_view a = body.substr(0, dash);
  std::u32string_view b = body.substr(dash + 1);
  auto joined = [&] { return std::u32string(a) + U" to " + std::u32string(b); };
  if (plimetShortNumber(a) && plimetShortNumber(b)) {
    if (std::stoul(PlimetScalar::ascii(a).value()) < std::stoul(PlimetScalar::ascii(b).value())) return joined();
    return std::nullopt;
  }
  if (a.size() == 4 && plimetYear(a)) {
    // A two-digit end is compared with the last two digits of the start: 1990-95 gives "1990 to
    // 95", while 1998-02 is refused because 02 is below 98.
    if (b.size() == 2 && plimetAllDigits(b) && lexicographicallyLess(a.substr(2), b)) return joined();
    if (b.size() == 4 && plimetYear(b) && lexicographicallyLess(a, b)) return joined();
  }
  return std::nullopt;
}

// Tries the readings from most to least specific, and the first that fits wins. Codes with a
// leading zero come first because numberWords refuses them. Spelling and ranges work on the body
// without its suffix, while numberWords takes the whole word and splits the punctuation itself.
std::optional<std::u32string> numbers(std::u32string_view word) {
  SuffixSplit split = splitSuffix(word);
  std::u32string_view body = split.body;
  if (body.size() >= 2 && body[0] == '0' && plimetAllDigits(body)) return spell(body) + split.suffix;
  if (auto text = range(body)) return *text + split.suffix;
  if (auto spoken = numberWords(word)) return spoken->text + spoken->punctuation;
  size_t dash = word.find(U'-');
  // A number joined to a word keeps the hyphen and everything after it: 1500-year becomes "1
  // thousand 500-year".
  if (dash != std::u32string_view::npos && dash + 1 < word.size() && PlimetScalar::isAlphabetic(word[dash + 1])) {
    auto spoken = numberWords(word.substr(0, dash));
    if (spoken && spoken->punctuation.empty()) return spoken->text + std::u32string(word.substr(dash));
  }
  return std::nullopt;
}

std::optional<std::u32string> currency(std::u32string_view word) {
  SuffixSplit split = splitSuffix(word);
  std::u32string_view body = split.body;
  // The minus is moved behind the symbol, so -$5 becomes $-5 and reads "minus 5 dollars". The
  // rebuilt word starts with the symbol, so the call cannot repeat itself a second time.
  if (body.size() >= 2 && body[0] == '-' && plimetCurrencyOf(body[1])) {
    std::u32string moved;
    moved += body[1];
    moved += U'-';
    moved += body.substr(2);
    moved += split.suffix;
    return currency(moved);
  }
  auto symbol = plimetSplitSymbol(body);
  if (!symbol) return std::nullopt;
  if (auto scale = plimetSplitScale(symbol->amount)) {
    auto text = plimetWithScale(scale->number, scale->word, symbol->currency);
    if (!text) return std::nullopt;
    return *text + split.suffix;
  }
  // Cent amounts skip the split into units and cents, which would name cents twice; 5.25¢ reads "5
  // point 25 cents".
  if (symbol->currency != PlimetCurrency::cent) {
    if (auto text = plimetWithCents(symbol->amount, symbol->currency)) return *text + split.suffix;
  }
  auto spoken = numberWords(symbol->amount);
  if (!spoken) return std::nullopt;
  std::u32string_view unit = plimetPlural(symbol->currency);
  if (symbol->currency == PlimetCurrency::cent && symbol->amount == U"1") unit = U"cent";
  return spoken->text + U' ' + std::u32string(unit) + split.suffix;
}

// Joins an amount with a scale word that follows as its own word: "$5 million," becomes "5 million
// dollars," and uses up two words. Only the spelled-out scale words count here, not abbreviations
// such as bn.
std::optional<Consumed> scaled(const Words& words, size_t i) {
  if (i + 1 >= words.size()) return std::nullopt;
  auto symbol = plimetSplitSymbol(words[i]);
  if (!symbol) return std::nullopt;
  SuffixSplit next = splitSuffix(words[i + 1]);
  if (!plimetScaleWord(next.body)) return std::nullopt;
  auto spoken = numberWords(symbol->amount);
  // Punctuation after the amount separates it from the scale word, so "$5, million" is not joined.
  if (!spoken || !spoken->punctuation.empty()) return std::nullopt;
  std::u32string text = spoken->text + U' ' + std::u32string(next.body) + U' ' + std::u32string(plimetPlural(symbol->currency));
  return Consumed{text + next.suffix, 2};
}

std::optional<Consumed> digitRun(const Words& words, size_t i) { return plimetScanDigitRun(words, i).result; }

// Remembers the last rejected run so that a long one is not scanned again from each of its words.
// The memory holds only indices, so it is valid only while calls refer to the same word list.
std::optional<Consumed> DigitRunScanner::digitRun(const Words& words, size_t i) {
  // Every later start inside a rejected run sees the same groups minus the first, which are
  // rejected too (fewer than two groups, two plain groups, or years), so they need no scan.
  if (i > rejectedFrom_ && i < rejectedEnd_) return std::nullopt;
  PlimetRunScan scan = plimetScanDigitRun(words, i);
  wordsRead_ += scan.wordsRead;
  if (!scan.result) {
    rejectedFrom_ = i;
    // A run of 3 groups rejected at index 4 rules out 5 and 6. With no groups the range is empty
    // and nothing is skipped.
    rejectedEnd_ = i + scan.groups;
  }
  return scan.result;
}

// Reads the hyphen in "ending in -1234" as a mask, not a minus sign, which numberWords would make
// of it. The previous word is only inspected, ignoring case; the two words consumed are "in" and
// the identifier, which may hold digits, upper-case letters and further hyphens but needs a digit.
std::optional<Consumed> endingIn(const std::optional<std::u32string>& previous, const Words& words, size_t i) {
  if (!previous || i + 1 >= words.size()) return std::nullopt;
  auto lower = PlimetScalar::ascii(*previous);
  if (!lower) return std::nullopt;
  for (char& c : *lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (*lower != "ending" && *lower != "ends" && *lower != "ended") return std::nullopt;
  if (words[i] != U"in") return std::nullopt;
  SuffixSplit next = splitSuffix(words[i + 1]);
  std::u32string_view body = next.body;
  if (body.size() < 2 || body[0] != '-') return std::nullopt;
  bool digit = false;
  for (char32_t c : body.substr(1)) {
    if (isAsciiDigit(c)) {
      digit = true;
    } else if (c != '-' && !PlimetScalar::isAsciiUpper(c)) {
      return std::nullopt;
    }
  }
  if (!digit) return std::nullopt;
  return Consumed{U"in " + spell(body.substr(1)) + next.suffix, 2};
}

}  // namespace PlimetTextRewriter

}  // namespace vocalith
