/*
 * Rewrites normalised text word by word into its spoken form. rewriteText cuts at spaces and, at
 * each position, first tries the rules that can take several words, then the single-word rules
 * through plimetFirstRule, and last plimetAppendSymbols, which splits at "/", "+" and "@" and
 * sends the pieces through the single-word rules again. A rule answers nullopt when it does not
 * fit, so the first one to give text wins. The word rules defined here set trailing punctuation
 * aside and put it back after the spoken words. The top-level domain lookup serves urls.
 */
#include "Vocalith/TTS/PocketTTS/Plimet/PlimetTextRewriter.hpp"

#include "Vocalith/TTS/PocketTTS/Plimet/PlimetScalar.hpp"
#include "Vocalith/TTS/PocketTTS/Plimet/PlimetTopLevelDomains.hpp"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

namespace vocalith {

namespace PlimetTopLevelDomains {

// Built once, on first use. The set holds views, so the text that list() refers to must stay alive
// and unchanged as long as lookups are made.
const std::unordered_set<std::string_view>& all() {
  static const std::unordered_set<std::string_view> labels(list().begin(), list().end());
  return labels;
}

// Case is ignored by raising a-z to capitals, the form the list has to hold: "com" is looked up as
// "COM". A scalar above U+007F rejects the label before it could be narrowed to char.
bool contains(std::u32string_view label) {
  std::string upper;
  upper.reserve(label.size());
  for (char32_t c : label) {
    if (c > 0x7F) return false;
    upper.push_back(static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c));
  }
  return all().contains(upper);
}

}  // namespace PlimetTopLevelDomains

namespace PlimetTextRewriter {

const std::string_view digitNames[10] = {"zero", "one", "two",   "three", "four",
                                         "five", "six", "seven", "eight", "nine"};

bool isPunctuation(char32_t scalar) {
  switch (scalar) {
    case '!': case '?': case '.': case ':': case ',': case ';': case U'\u2026':
      return true;
    default:
      return false;
  }
}

// "what?!" gives the body "what" and the suffix "?!"; a word of punctuation alone gives an empty
// body. The body is a view into the word and must not outlive it, while the suffix is a copy.
SuffixSplit splitSuffix(std::u32string_view word) {
  size_t cut = word.size();
  while (cut > 0 && isPunctuation(word[cut - 1])) --cut;
  return SuffixSplit{word.substr(0, cut), std::u32string(word.substr(cut))};
}

// An empty slice gives an empty string, not nullopt, so callers can tell "nothing follows" from
// "something other than punctuation follows".
std::optional<std::u32string> suffix(std::u32string_view slice) {
  for (char32_t c : slice)
    if (!isPunctuation(c)) return std::nullopt;
  return std::u32string(slice);
}

// Hyphens vanish without leaving a gap of their own: "A-4" gives "A four".
std::u32string spell(std::u32string_view scalars) {
  std::u32string text;
  for (char32_t c : scalars) {
    if (c == '-') continue;
    if (!text.empty()) text += U' ';
    if (PlimetScalar::isAsciiDigit(c)) {
      text += PlimetScalar::fromAscii(digitNames[c - '0']);
    } else {
      text += c;
    }
  }
  return text;
}

namespace {

using PlimetScalar::fromAscii;
using PlimetScalar::isAsciiDigit;
using PlimetScalar::isAsciiLetter;

std::u32string plimetJoin(const std::vector<std::u32string>& words, std::u32string_view separator) {
  std::u32string text;
  for (size_t w = 0; w < words.size(); ++w) {
    if (w > 0) text += separator;
    text += words[w];
  }
  return text;
}

// Needs ASCII digits only and does not guard against overflow; plimetDayMonth limits its input to
// two digits, so the value is at most 99.
int plimetSmallValue(std::u32string_view s) {
  int value = 0;
  for (char32_t c : s) value = value * 10 + static_cast<int>(c - '0');
  return value;
}

bool plimetDayMonth(std::u32string_view a, std::u32string_view b) {
  if (a.size() > 2 || b.size() > 2) return false;
  int x = plimetSmallValue(a);
  int y = plimetSmallValue(b);
  // Either order is accepted, day first or month first: 31 and 12 pass as well as 12 and 31, but
  // 13 and 13 do not.
  return (x >= 1 && x <= 31 && y >= 1 && y <= 12) || (x >= 1 && x <= 12 && y >= 1 && y <= 31);
}

bool plimetLooksLikeDate(const std::vector<std::u32string>& parts) {
  if (parts.size() != 3) return false;
  // A four-digit year may lead, as in "2024-05-17"; otherwise the last part must be a year of two
  // or four digits, as in "17-05-24".
  if (parts[0].size() == 4 && plimetDayMonth(parts[1], parts[2])) return true;
  return (parts[2].size() == 2 || parts[2].size() == 4) && plimetDayMonth(parts[0], parts[1]);
}

// A two-letter label is read letter by letter, "www" as "W-W-W".
std::u32string plimetSpellShort(std::u32string_view run) {
  if (run == U"www" || run == U"WWW") return U"W-W-W";
  if (run.size() == 2 && run[0] < 0x80 && run[1] < 0x80) {
    auto upper = [](char32_t c) { return c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c; };
    return std::u32string{upper(run[0]), U'-', upper(run[1])};
  }
  return std::u32string(run);
}

// Digits are spoken one at a time and separators become words: "v2-api" gives "v", "2", "dash",
// "api". flush ignores empty runs, so neighbouring separators or digits add no empty word.
void plimetSpeakAddressPart(std::u32string_view part, std::vector<std::u32string>& words) {
  size_t start = 0;
  auto flush = [&](size_t end) {
    if (end > start) words.push_back(plimetSpellShort(part.substr(start, end - start)));
  };
  for (size_t k = 0; k < part.size(); ++k) {
    char32_t c = part[k];
    if (c != '-' && c != '/' && !isAsciiDigit(c)) continue;
    flush(k);
    start = k + 1;
    if (c == '-') {
      words.emplace_back(U"dash");
    } else if (c == '/') {
      words.emplace_back(U"slash");
    } else {
      words.emplace_back(1, c);
    }
  }
  flush(part.size());
}

struct PlimetLabels {
  std::vector<std::u32string_view> labels;
  // Index of the first scalar that was not read; the caller checks what stands from there on.
  size_t end = 0;
};

// Labels separated by single "."; stops at a "." not followed by a label or at any other scalar.
template <typename Accept>
PlimetLabels plimetReadLabels(std::u32string_view text, Accept accept) {
  PlimetLabels read;
  size_t k = 0;
  while (true) {
    size_t start = k;
    while (k < text.size() && accept(text[k])) ++k;
    if (k == start) {
      // No label here: give back the "." that announced it.
      if (!read.labels.empty()) --k;
      break;
    }
    read.labels.push_back(text.substr(start, k - start));
    if (k < text.size() && text[k] == '.') {
      ++k;
      continue;
    }
    break;
  }
  // For "example.com." the end is 11, not 12, so the last "." is left over and can be accepted as
  // trailing punctuation.
  read.end = k;
  return read;
}

bool plimetEmailLabelScalar(char32_t c) { return isAsciiLetter(c) || isAsciiDigit(c) || c == '-'; }

// Below U+0080 the same scalars as in an e-mail label; above it letters and numbers of other
// scripts are allowed too.
bool plimetUrlScalar(char32_t c) {
  if (c < 0x80) return plimetEmailLabelScalar(c);
  return PlimetScalar::isAlphanumeric(c);
}

// Separators spoken inside an address; the runs between them are words of their own.
void plimetSpeakSeparated(std::u32string_view text, std::vector<std::u32string>& words) {
  size_t start = 0;
  // Runs one step past the end, where word stays empty, so that the last run is written as well.
  for (size_t k = 0; k <= text.size(); ++k) {
    std::u32string_view word;
    if (k < text.size()) {
      switch (text[k]) {
        case '+': word = U"plus"; break;
        case '-': word = U"dash"; break;
        case '.': word = U"dot"; break;
        case '_': word = U"underscore"; break;
        default: continue;
      }
    }
    if (k > start) words.emplace_back(text.substr(start, k - start));
    if (!word.empty()) words.emplace_back(word);
    start = k + 1;
  }
}

const std::unordered_map<std::string_view, std::string_view>& plimetAbbreviationTable() {
  // Keys match exactly, case included. abbreviations() puts at most one "." back on the key before
  // looking, so a key ending in two stops or in another punctuation mark would never be found.
  static const std::unordered_map<std::string_view, std::string_view> table = {
      {"Lt", "Lieutenant"},       {"Lt.", "Lieutenant"},         {"Col.", "Colonel"},
      {"Sgt.", "Sergeant"},       {"Sgt", "Sergeant"},           {"Capt.", "Captain"},
      {"Cpl.", "Corporal"},       {"Gen.", "General"},           {"Adm.", "Admiral"},
      {"Sen.", "Senator"},        {"Sens.", "Senators"},         {"Rep.", "Representative"},
      {"Reps.", "Representatives"}, {"Gov.", "Governor"},        {"Pres.", "President"},
      {"Det.", "Detective"},      {"Insp.", "Inspector"},        {"Supt.", "Superintendent"},
      {"Ft.", "Fort"},            {"Mt.", "Mount"},              {"Jan.", "January"},
      {"Feb.", "February"},       {"Mar.", "March"},             {"Apr.", "April"},
      {"Jun.", "June"},           {"Jul.", "July"},              {"Aug.", "August"},
      {"Sep.", "September"},      {"Sept.", "September"},        {"Oct.", "October"},
      {"Nov.", "November"},       {"Dec.", "December"},          {"Mon.", "Monday"},
      {"Tue.", "Tuesday"},        {"Tues.", "Tuesday"},          {"Wed.", "Wednesday"},
      {"Thu.", "Thursday"},       {"Thur.", "Thursday"},         {"Thurs.", "Thursday"},
      {"Fri.", "Friday"},         {"Sat.", "Saturday"},          {"Sun.", "Sunday"},
      {"vol.", "volume"},         {"Vol.", "Volume"},            {"ed.", "edition"},
      {"approx.", "approximately"}, {"Approx.", "Approximately"}, {"dept.", "department"},
      {"Dept.", "Department"},    {"vs.", "versus"},             {"w/", "with"},
      {"W/", "With"},             {"w/o", "without"},            {"W/o", "Without"},
  };
  return table;
}

const std::unordered_set<std::string_view>& plimetSlashUnits() {
  static const std::unordered_set<std::string_view> units = {
      "km", "kg",  "mg",  "ml", "mL",  "dL", "mol", "kJ", "kW", "kWh", "Hz", "min", "hr", "hrs", "sec",
      "ft", "lb", "lbs", "oz", "mi", "mph", "kph", "yd", "cm", "mm",  "yr", "wk",  "mo", "kcal", "rpm"};
  return units;
}

bool plimetDrawnOut(char32_t c) {
  char32_t lower = c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c;
  return std::u32string_view(U"aeiouyhw").find(lower) != std::u32string_view::npos;
}

// The pieces between separators as views, empty ones kept, like PlimetScalar::split without copies.
std::vector<std::u32string_view> plimetPieces(std::u32string_view scalars, char32_t separator) {
  std::vector<std::u32string_view> pieces;
  size_t start = 0;
  while (true) {
    size_t end = scalars.find(separator, start);
    if (end == std::u32string_view::npos) break;
    pieces.push_back(scalars.substr(start, end - start));
    start = end + 1;
  }
  pieces.push_back(scalars.substr(start));
  return pieces;
}

// Where the slash-separated body of a word ends, when it is two or more words that are no units;
// the trailing ASCII punctuation after that point stays with the last word.
std::optional<size_t> plimetSlashBodyEnd(std::u32string_view word) {
  // Walks back over closing marks but stops at a "/", which is ASCII punctuation too. "and/or)."
  // gives 6, the length of "and/or"; "and/" keeps its slash and fails below on the empty last
  // part.
  size_t cut = word.size();
  while (cut > 0 && word[cut - 1] != '/' && PlimetScalar::isAsciiPunctuation(word[cut - 1])) --cut;
  std::u32string_view body = word.substr(0, cut);
  if (body.find(U'/') == std::u32string_view::npos) return std::nullopt;
  size_t start = 0;
  while (true) {
    size_t end = std::min(body.find(U'/', start), body.size());
    std::u32string_view part = body.substr(start, end - start);
    // Requiring two letters keeps short forms such as "w/o" and "a/b" whole.
    if (part.size() < 2) return std::nullopt;
    for (char32_t c : part)
      if (!PlimetScalar::isAlphabetic(c)) return std::nullopt;
    // One unit anywhere keeps the whole word together, so "km/hr" is not split.
    if (auto text = PlimetScalar::ascii(part); text && plimetSlashUnits().contains(*text)) return std::nullopt;
    if (end == body.size()) break;
    start = end + 1;
  }
  return cut;
}

std::optional<std::u32string> plimetFirstRule(std::u32string_view word) {
  using Rule = std::optional<std::u32string> (*)(std::u32string_view);
  // The order is the precedence: the first rule to return text ends the search, and later ones do
  // not see the word.
  constexpr Rule rules[] = {numbers, currency, dashedDigits, emails, urls, abbreviations, elongations};
  for (Rule rule : rules)
    if (auto text = rule(word)) return text;
  return std::nullopt;
}

// Pieces that plimetAppendSymbols has split off go through the rules but not back to the symbol
// splitting, so there is no recursion.
void plimetAppendWordChain(std::u32string& out, std::u32string_view word) {
  if (auto text = plimetFirstRule(word)) {
    out += *text;
  } else {
    out += word;
  }
}

// Appends the pieces' spoken forms separated by spaces, straight into the output: long words
// split into many pieces, and a list of copies of them joined at the end cost several times the
// text's size in short-lived memory.
void plimetAppendSymbols(std::u32string& out, std::u32string_view word) {
  // Slashes are tried first and dropped in favour of a space: "and/or" gives "and or". A word
  // split here returns before the "+" and "@" step.
  if (std::optional<size_t> cut = plimetSlashBodyEnd(word)) {
    std::u32string_view body = word.substr(0, *cut);
    size_t start = 0;
    while (true) {
      size_t end = body.find(U'/', start);
      if (end == std::u32string_view::npos) break;
      plimetAppendWordChain(out, body.substr(start, end - start));
      out += U' ';
      start = end + 1;
    }
    if (*cut == word.size()) {
      plimetAppendWordChain(out, body.substr(start));
    } else {
      // The closing marks rejoin the last piece before the rules run, because a rule may need
      // them: a final "Sept." is only found with its stop.
      std::u32string last(body.substr(start));
      last += word.substr(*cut);
      plimetAppendWordChain(out, last);
    }
    return;
  }
  if (word.find(U'+') == std::u32string_view::npos && word.find(U'@') == std::u32string_view::npos) {
    out += word;
    return;
  }
  PlimetStringAppender appender;
  // Room for "+" and "@" spoken between short runs, so the buffer is rarely moved; pages never
  // written are never touched.
  appender.scalars.reserve(2 * word.size() + 16);
  // "C++" becomes "C plus plus". pushWhitespace adds no space at the start or after another space,
  // so the split below meets no empty piece between two symbols.
  for (char32_t c : word) {
    if (c == '+' || c == '@') {
      appender.pushWhitespace();
      appender.pushString(c == '+' ? std::string_view("plus") : std::string_view("at"));
      appender.pushWhitespace();
    } else {
      appender.push(c);
    }
  }
  // Without this a word ending in "+" would leave an empty last piece and a stray space in the
  // output.
  appender.trimTrailingWhitespace();
  std::u32string_view spaced = appender.scalars;
  size_t start = 0;
  while (true) {
    size_t end = spaced.find(U' ', start);
    if (end == std::u32string_view::npos) break;
    plimetAppendWordChain(out, spaced.substr(start, end - start));
    out += U' ';
    start = end + 1;
  }
  plimetAppendWordChain(out, spaced.substr(start));
}

}  // namespace

// Reads digit groups with at least two separators, such as phone numbers: "555-123-4567" gives
// "555 123 4 5 6 7". A dash becomes a space, while an underscore is spoken.
std::optional<std::u32string> dashedDigits(std::u32string_view word) {
  SuffixSplit split = splitSuffix(word);
  std::u32string_view body = split.body;
  size_t separators = 0;
  bool underscore = false;
  for (char32_t c : body) {
    if (c == '-' || c == '_') {
      ++separators;
      underscore = underscore || c == '_';
    } else if (!isAsciiDigit(c)) {
      return std::nullopt;
    }
  }
  if (separators < 2) return std::nullopt;
  std::vector<std::u32string> parts(1);
  // Holds the separator after each part; the closing 0 stands for the last part, which has none,
  // so both lists have the same length.
  std::vector<char32_t> following;
  for (char32_t c : body) {
    if (c == '-' || c == '_') {
      following.push_back(c);
      parts.emplace_back();
    } else {
      parts.back().push_back(c);
    }
  }
  following.push_back(0);
  // An empty part means a leading, trailing or doubled separator, and the word is left to the
  // other rules.
  for (const std::u32string& part : parts)
    if (part.empty()) return std::nullopt;
  // A date is left alone only when it is written with dashes; with an underscore, as in
  // "2024_05_17", it is read as digit groups.
  if (!underscore && plimetLooksLikeDate(parts)) return std::nullopt;
  std::vector<std::u32string> words;
  for (size_t p = 0; p < parts.size(); ++p) {
    // Groups of up to three digits stay one word; longer ones are read digit by digit.
    if (parts[p].size() > 3) {
      for (char32_t c : parts[p]) words.emplace_back(1, c);
    } else {
      words.push_back(parts[p]);
    }
    if (following[p] == '_') words.emplace_back(U"underscore");
  }
  return plimetJoin(words, U" ") + split.suffix;
}

std::optional<std::u32string> emails(std::u32string_view word) {
  // The part before the "@" must not be empty, which also excludes handles that begin with "@".
  if (word.size() < 2 || word[0] == '@') return std::nullopt;
  size_t at = word.find(U'@');
  if (at == std::u32string_view::npos) return std::nullopt;
  std::u32string_view local = word.substr(0, at);
  for (char32_t c : local)
    if (!isAsciiLetter(c) && !isAsciiDigit(c) && c != '-' && c != '_' && c != '.' && c != '+') return std::nullopt;
  std::u32string_view domain = word.substr(at + 1);
  PlimetLabels read = plimetReadLabels(domain, plimetEmailLabelScalar);
  // A second "@" or any other stray scalar after the labels makes this nullopt, and the word is no
  // address.
  auto punctuation = suffix(domain.substr(read.end));
  if (!punctuation || read.labels.size() < 2) return std::nullopt;
  std::vector<std::u32string> words;
  plimetSpeakSeparated(local, words);
  words.emplace_back(U"at");
  for (size_t l = 0; l + 1 < read.labels.size(); ++l) {
    if (l > 0) words.emplace_back(U"dot");
    std::u32string_view label = read.labels[l];
    size_t start = 0;
    // Domain labels are cut only at "-", so digits stay inside their word, unlike in urls(). The
    // extra step at the end writes the last run.
    for (size_t k = 0; k <= label.size(); ++k) {
      if (k < label.size() && label[k] != '-') continue;
      if (k > start) words.emplace_back(label.substr(start, k - start));
      if (k < label.size()) words.emplace_back(U"dash");
      start = k + 1;
    }
  }
  words.emplace_back(U"dot");
  // A two-letter ending is spelled out, "io" as "I-O", while a longer one such as "com" stays a
  // word.
  words.push_back(plimetSpellShort(read.labels.back()));
  return plimetJoin(words, U" ") + *punctuation;
}

std::optional<std::u32string> urls(std::u32string_view word) {
  std::vector<std::u32string> words;
  std::u32string_view rest = word;
  bool scheme = false;
  // Only a lower-case scheme is recognised; 8 and 7 are the lengths of the two prefixes. The
  // scheme is optional, so a bare host can match too.
  if (word.starts_with(U"https://")) {
    words = {U"H-T-T-P-S", U"colon", U"slash", U"slash"};
    rest.remove_prefix(8);
    scheme = true;
  } else if (word.starts_with(U"http://")) {
    words = {U"H-T-T-P", U"colon", U"slash", U"slash"};
    rest.remove_prefix(7);
    scheme = true;
  }
  PlimetLabels read = plimetReadLabels(rest, plimetUrlScalar);
  if (read.labels.empty()) return std::nullopt;
  std::u32string_view after = rest.substr(read.end);
  size_t pathEnd = 0;
  while (pathEnd < after.size() && (plimetUrlScalar(after[pathEnd]) || after[pathEnd] == '/')) ++pathEnd;
  std::u32string_view path = after.substr(0, pathEnd);
  auto punctuation = suffix(after.substr(pathEnd));
  if (!punctuation || read.labels.size() < 2) return std::nullopt;
  std::u32string_view tld = read.labels.back();
  // Without a scheme a dotted word looks like a host, so the last label must be a listed domain;
  // "file.txt" fails here unless "TXT" is listed.
  if (!PlimetTopLevelDomains::contains(tld)) return std::nullopt;
  bool upper = false;
  bool lower = false;
  for (char32_t c : tld) {
    upper = upper || (c >= 'A' && c <= 'Z');
    lower = lower || (c >= 'a' && c <= 'z');
  }
  if (upper && lower) {
    std::u32string_view first = read.labels.front();
    // Setting bit 0x20 lowers an ASCII capital, so "www", "WWW" and "Www" all count. A mixed-case
    // ending is accepted only with this label or a scheme, so two sentences run together as
    // "done.It" are not read as a host.
    bool www = first.size() == 3 && (first[0] | 0x20) == 'w' && (first[1] | 0x20) == 'w' && (first[2] | 0x20) == 'w';
    if (!scheme && !www) return std::nullopt;
  }
  for (size_t l = 0; l < read.labels.size(); ++l) {
    if (l > 0) words.emplace_back(U"dot");
    plimetSpeakAddressPart(read.labels[l], words);
  }
  if (!path.empty()) plimetSpeakAddressPart(path, words);
  return plimetJoin(words, U" ") + *punctuation;
}

std::optional<std::u32string> abbreviations(std::u32string_view word) {
  SuffixSplit split = splitSuffix(word);
  // A word longer than every key is no abbreviation; it is not copied or hashed.
  static const size_t longestKey = [] {
    size_t longest = 0;
    for (const auto& [key, expansion] : plimetAbbreviationTable()) longest = std::max(longest, key.size());
    return longest;
  }();
  if (split.body.size() > longestKey) return std::nullopt;
  std::u32string key(split.body);
  std::u32string punctuation = split.suffix;
  // The first "." after the body belongs to the key and the rest is kept: "Sept.," looks up
  // "Sept." with "," left over and gives "September,".
  if (!punctuation.empty() && punctuation[0] == '.') {
    key += U'.';
    punctuation.erase(0, 1);
  }
  auto text = PlimetScalar::ascii(key);
  if (!text) return std::nullopt;
  auto found = plimetAbbreviationTable().find(*text);
  if (found == plimetAbbreviationTable().end()) return std::nullopt;
  return fromAscii(found->second) + punctuation;
}

std::optional<std::u32string> elongations(std::u32string_view word) {
  SuffixSplit split = splitSuffix(word);
  std::u32string_view body = split.body;
  if (body.size() < 3) return std::nullopt;
  bool allUpper = true;
  for (char32_t c : body) {
    if (!isAsciiLetter(c)) return std::nullopt;
    allUpper = allUpper && PlimetScalar::isAsciiUpper(c);
  }
  // Words all in capitals, such as "AAA", are left as they are.
  if (allUpper) return std::nullopt;
  auto triple = [&](size_t k) { return body[k] == body[k + 1] && body[k + 1] == body[k + 2]; };
  bool found = false;
  // Three equal letters in a row must occur, and only those plimetDrawnOut lists count, so "hmmm"
  // is left alone.
  for (size_t k = 0; k + 2 < body.size() && !found; ++k) found = triple(k) && plimetDrawnOut(body[k]);
  if (!found) return std::nullopt;
  std::u32string rebuilt;
  for (size_t k = 0; k < body.size(); ++k) {
    char32_t c = body[k];
    bool drop = false;
    // The first letter of a run stays; a repeat is dropped only if it lies in a triple, which the
    // window of two letters on each side checks. "sooo" becomes "so", and in "wayyytoo" the pair
    // "oo" survives: "waytoo".
    if (k > 0 && body[k - 1] == c && plimetDrawnOut(c)) {
      size_t from = k >= 2 ? k - 2 : 0;
      size_t to = std::min(body.size() - 1, k + 2);
      for (size_t t = from; t + 2 <= to && !drop; ++t) drop = triple(t) && body[t] == c;
    }
    if (!drop) rebuilt += c;
  }
  return rebuilt + split.suffix;
}

std::u32string spellSymbols(std::u32string_view word) {
  std::u32string text;
  plimetAppendSymbols(text, word);
  return text;
}

std::string rewriteText(std::u32string_view scalars) {
  // Empty text gives one empty word, and doubled spaces give empty words between them, so the loop
  // must cope with empty words.
  Words words = plimetPieces(scalars, U' ');
  // The spoken words go straight into one buffer; the last one is remembered by where it starts.
  std::u32string spoken;
  spoken.reserve(2 * scalars.size() + 16);
  size_t lastStart = 0;
  // One scanner serves the whole walk, so it is created outside the loop.
  DigitRunScanner runs;
  size_t i = 0;
  while (i < words.size()) {
    // Rules over several words come first, since a single-word rule would use up the first word of
    // a group. The count they return moves i on and must be at least 1, or the loop would not
    // advance.
    std::optional<Consumed> taken = scaled(words, i);
    if (!taken) taken = runs.digitRun(words, i);
    // Only a word "in" can open a masked ending; the previous text is copied only then.
    if (!taken && words[i] == U"in" && i > 0) {
      // The copy has to be made before the separating space is added below, or the previous text
      // would end in that space. It is the whole text of the last step, which may hold several
      // words.
      taken = endingIn(std::u32string(std::u32string_view(spoken).substr(lastStart)), words, i);
    }
    // The abbreviation table has "Col." but no plain "Col", so "Lt Col" needs this pair rule. A
    // suffix on the second word is kept: "Lt Col," gives "Lieutenant Colonel,".
    if (!taken && words[i] == U"Lt" && i + 1 < words.size()) {
      SuffixSplit next = splitSuffix(words[i + 1]);
      if (next.body == U"Col") taken = Consumed{U"Lieutenant Colonel" + next.suffix, 2};
    }
    if (i > 0) spoken += U' ';
    lastStart = spoken.size();
    if (taken) {
      spoken += taken->text;
      i += taken->words;
    } else {
      if (std::optional<std::u32string> text = plimetFirstRule(words[i])) {
        spoken += *text;
      } else {
        plimetAppendSymbols(spoken, words[i]);
      }
      ++i;
    }
  }
  return PlimetScalar::toUTF8(spoken);
}

}  // namespace PlimetTextRewriter

}  // namespace vocalith
