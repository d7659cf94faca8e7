/*
 * Reads spoken phone numbers, dotted addresses, social security numbers and spelled codes such as
 * "r t x twenty eighty". parse lower-cases the text and picks one route by what it contains: " dot
 * " and "ssn" each settle the route, then a spelled code is tried, and a phone number comes last.
 * Phone numbers, social security numbers and dotted pieces get their digits from digitsOf, while
 * spelledCode has its own loop because it must keep letters and ordinary words. Every route
 * returns nothing when it cannot read the text.
 */
#include "sidecar/native/text_processing/src/itn/en/telephone.hpp"

#include "sidecar/native/text_processing/src/itn/en/cardinal.hpp"
#include "sidecar/native/text_processing/src/itn/en/spoken_text.hpp"
#include "sidecar/native/text_processing/src/unicode.hpp"

#include <array>
#include <span>
#include <vector>

namespace textnorm::itn::en::telephone {
namespace {

using Words = std::vector<std::string_view>;

constexpr std::array<std::string_view, 10> kTeens{"ten",     "eleven",  "twelve",    "thirteen", "fourteen",
                                                  "fifteen", "sixteen", "seventeen", "eighteen", "nineteen"};
constexpr std::array<std::string_view, 8> kTens{"twenty", "thirty",  "forty",  "fifty",
                                                "sixty",  "seventy", "eighty", "ninety"};
// Compared with the joined letters in lower case; a run of letters not listed here stays in lower
// case.
constexpr std::array<std::string_view, 8> kAbbreviations{"rx", "rtx", "gtx", "amd", "cpu", "gpu", "usb", "hdmi"};
// A number with one of these words is an amount, so parse refuses to read it as a phone number.
constexpr std::array<std::string_view, 10> kScales{"lakh",     "crore",    "hundred",    "million",     "billion",
                                                   "thousand", "trillion", "sextillion", "quadrillion", "quintillion"};

template <std::size_t N>
bool inTable(const std::array<std::string_view, N>& table, std::string_view word) {
    for (const auto entry : table)
        if (entry == word) return true;
    return false;
}

bool isPhoneTrigger(std::string_view word) {
    return word_to_digit(word) || word == "double" || word == "triple" || is_teen_word(word) || is_tens_word(word);
}

std::string joinTwo(std::string_view a, std::string_view b) {
    std::string out(a);
    out.push_back(' ');
    out.append(b);
    return out;
}

// The two digit readings differ on purpose. A telephone number takes "triple", and a number word
// takes the next word with it only where the pair reads to another value ("ten zero" is 100, as
// said digit by digit). A dotted address piece has no "triple" and takes any two words that read as
// one number together ("ten zero" is 10, "a five" is 5), so that each piece stays one number.
enum class DigitReading { telephone, dottedPiece };

// Walks the words once and appends digits, trying the longer readings first. A word that no branch
// reads is skipped rather than making the whole text fail, so the callers decide whether the
// digits found are enough. Nothing is returned when there are no digits.
std::optional<std::string> digitsOf(std::span<const std::string_view> words, DigitReading reading) {
    const bool telephone = reading == DigitReading::telephone;
    std::string digits;
    for (std::size_t i = 0; i < words.size(); ++i) {
        const std::string_view word = words[i];
        const bool hasNext = i + 1 < words.size();
        // "double five" gives 55 and "double twenty" gives 2020. When the next word is no number,
        // nothing is consumed and the later branches see the word.
        if (word == "double" && hasNext) {
            if (const auto d = word_to_digit(words[i + 1])) {
                digits.append(2, *d);
                ++i;
                continue;
            }
            if (const auto v = cardinal::words_to_number(words[i + 1])) {
                const std::string value = text::decimal(*v);
                digits.append(value).append(value);
                ++i;
                continue;
            }
        }
        if (telephone && word == "triple" && hasNext) {
            if (const auto d = word_to_digit(words[i + 1])) {
                digits.append(3, *d);
                ++i;
                continue;
            }
        }
        // Single digits go before the pair readings, so "five ten" gives 5 and then 10 in either
        // reading.
        if (const auto d = word_to_digit(word)) {
            digits.push_back(*d);
            continue;
        }
        if (!telephone && hasNext) {
            if (const auto v = cardinal::words_to_number(joinTwo(word, words[i + 1]))) {
                digits.append(text::decimal(*v));
                ++i;
                continue;
            }
        }
        if (const auto v = cardinal::words_to_number(word)) {
            if (telephone && hasNext) {
                // "twenty five" reads as 25, which differs from 20, so both words are used. If the
                // pair has the same value as the first word alone, the second word is left for the
                // next round, or its digit would be lost.
                if (const auto u = cardinal::words_to_number(joinTwo(word, words[i + 1])); u && *u != *v) {
                    digits.append(text::decimal(*u));
                    ++i;
                    continue;
                }
            }
            digits.append(text::decimal(*v));
        }
    }
    if (digits.empty()) return std::nullopt;
    return digits;
}

std::optional<std::string> dotted(std::string_view t) {
    const std::vector<std::string_view> pieces = split_all(t, " dot ");
    if (pieces.size() < 2) return std::nullopt;
    std::string out;
    for (std::size_t p = 0; p < pieces.size(); ++p) {
        const auto digits = digitsOf(split_white_space(pieces[p]), DigitReading::dottedPiece);
        if (!digits) return std::nullopt;
        if (p > 0) out.push_back('.');
        out.append(*digits);
    }
    return out;
}

// t is the lower-cased input and must contain "ssn", since the offset is used unchecked. The words
// before it are taken from t and so come out in lower case; the label keeps the letter case of the
// input.
std::optional<std::string> socialSecurity(std::string_view input, std::string_view t) {
    const std::size_t at = t.find("ssn");
    const std::string_view before = t.substr(0, at);
    std::string_view rest = t.substr(at + 3);
    rest = trim(rest);  // leading white space; the end is trimmed already
    if (rest.starts_with("is ")) rest.remove_prefix(3);
    const auto digits = parse_digit_sequence_with_double(rest);
    // The layout below takes 3, 2 and 4 digits, so at least nine are needed.
    if (!digits || digits->size() <= 8) return std::nullopt;
    const std::string number = digits->substr(0, 3) + "-" + digits->substr(3, 2) + "-" + digits->substr(5, 4);
    std::string label = "ssn";
    // The label is searched for again in the input because lower-casing can change byte lengths,
    // so the offset found in t may not fit here.
    for (std::size_t i = 0; i + 3 <= input.size(); ++i) {
        if (to_lower(input.substr(i, 3)) == "ssn") {
            label = std::string(input.substr(i, 3));
            break;
        }
    }
    const std::string_view trimmedBefore = trim(before);
    if (trimmedBefore.empty()) return label + " is " + number;
    return std::string(trimmedBefore) + " " + label + " is " + number;
}

bool isSingleLetter(std::string_view lowerWord) { return lowerWord.size() == 1 && is_ascii_letter(lowerWord[0]); }

// Joins single letters into a block and writes number words as digits beside it. "r t x twenty
// eighty" collects "rtx", writes it as "RTX" with a space and then adds 2080, giving "RTX 2080".
std::optional<std::string> spelledCode(std::string_view input) {
    const Words words = split_white_space(input);
    if (words.size() < 2) return std::nullopt;
    std::vector<std::string> lower;
    for (const auto word : words) lower.push_back(to_lower(word));
    // Stays true only if the first word is a digit and the rest are letters or numbers; the parts
    // are then joined without spaces, as in "four x four", which gives "4x4".
    bool anyLetter = false, anyNumber = false, codesOnly = word_to_digit(lower[0]).has_value();
    for (const auto& w : lower) {
        const bool letter = isSingleLetter(w);
        const bool number = word_to_digit(w) || is_tens_word(w) || is_teen_word(w);
        // "o" is left out because it reads as the digit zero.
        anyLetter = anyLetter || (letter && w != "o");
        anyNumber = anyNumber || number;
        codesOnly = codesOnly && (letter || number);
    }
    // Without a letter this may be a plain phone number, which parse tries next; without a number
    // there is no code.
    if (!anyLetter || !anyNumber) return std::nullopt;

    std::string out, pending;
    bool afterNumber = false;
    // Writes the letters collected so far. A lone "x" gets no space after it, so "x thirteen"
    // becomes "x13".
    auto flush = [&](bool addSpaces) {
        if (pending.empty()) return;
        if (addSpaces && !out.empty() && out.back() != ' ') out.push_back(' ');
        out.append(should_uppercase_abbrev(pending) ? ascii_upper(pending) : pending);
        if (addSpaces && pending != "x") out.push_back(' ');
        pending.clear();
    };
    for (std::size_t i = 0; i < lower.size(); ++i) {
        const std::string& w = lower[i];
        if (isSingleLetter(w) && w != "o") {
            pending.append(w);
            continue;
        }
        // Letters right after a number stick to it: in "four k monitor" the "k" is written without
        // spaces, giving "4k monitor".
        flush(!codesOnly && !afterNumber);
        if (i + 1 < lower.size()) {
            const std::string& next = lower[i + 1];
            std::optional<__int128> paired;
            if (is_tens_word(w) && is_tens_word(next)) {
                const auto a = cardinal::words_to_number(w), b = cardinal::words_to_number(next);
                // Two tens words are read as a four-digit name: "twenty eighty" is 20 / 10 * 1000
                // + 80 = 2080.
                if (a && b) paired = *a / 10 * 1000 + *b;
            } else if (is_teen_word(w) && is_tens_word(next)) {
                const auto a = cardinal::words_to_number(w), b = cardinal::words_to_number(next);
                // A teen before a tens word is read like a year: "nineteen eighty" is 19 * 100 +
                // 80 = 1980.
                if (a && b) paired = *a * 100 + *b;
            }
            if (!paired && is_tens_word(w)) {
                const auto own = cardinal::words_to_number(w);
                // The pair must be worth more than the tens word alone, as in "twenty five";
                // otherwise the next word is left for its own turn.
                if (const auto c = cardinal::words_to_number(joinTwo(w, next)); c && own && *c > *own) paired = *c;
            }
            if (paired) {
                out.append(text::decimal(*paired));
                afterNumber = true;
                ++i;
                continue;
            }
        }
        if (const auto d = word_to_digit(w)) {
            out.push_back(*d);
            afterNumber = true;
            continue;
        }
        // Numbers outside 10 to 99 are not turned into digits here and stay as words.
        if (const auto v = cardinal::words_to_number(w); v && *v >= 10 && *v <= 99) {
            out.append(text::decimal(*v));
            afterNumber = true;
            continue;
        }
        if (!out.empty() && out.back() != ' ') out.push_back(' ');
        // Ordinary words come from the input, not from the lowered copy, so they keep their
        // capitals.
        out.append(words[i]);
        afterNumber = false;
    }
    flush(false);
    // A text that comes out unchanged counts as not read, which lets parse go on to the phone
    // number.
    if (out.empty() || out == input) return std::nullopt;
    return out;
}

}  // namespace

std::optional<char> word_to_digit(std::string_view word) {
    if (word == "zero" || word == "oh" || word == "o") return '0';
    constexpr std::array<std::string_view, 9> kDigits{"one", "two",   "three", "four", "five",
                                                      "six", "seven", "eight", "nine"};
    for (std::size_t i = 0; i < kDigits.size(); ++i)
        if (word == kDigits[i]) return static_cast<char>('1' + i);
    return std::nullopt;
}

bool is_teen_word(std::string_view word) { return inTable(kTeens, word); }
bool is_tens_word(std::string_view word) { return inTable(kTens, word); }
bool should_uppercase_abbrev(std::string_view letters) { return inTable(kAbbreviations, letters); }

// Uses the telephone reading, so "triple" works here as well as "double".
std::optional<std::string> parse_digit_sequence_with_double(std::string_view text) {
    const Words words = split_white_space(text);
    if (words.empty()) return std::nullopt;
    return digitsOf(words, DigitReading::telephone);
}

// Expects trimmed lower-case text, as "plus " is looked for at its very start. The country code is
// taken off first, the remaining words become digits, and their count picks the layout.
std::optional<std::string> parse_phone_number(std::string_view t) {
    const Words words = split_white_space(t);
    std::span<const std::string_view> digitWords(words);
    std::string prefix;
    const bool international = t.starts_with("plus ");
    if (international) {
        const auto after = digitWords.subspan(1);
        std::optional<std::string> code;
        std::size_t consumed = 0;
        // A tens word with its follower is tried first, so that "plus forty four" gives +44 and
        // not +40 with a stray 4.
        if (after.size() >= 2 && is_tens_word(after[0])) {
            if (const auto v = cardinal::words_to_number(joinTwo(after[0], after[1])); v && *v >= 10 && *v <= 999) {
                code = text::decimal(*v);
                consumed = 2;
            }
        }
        if (!code && !after.empty()) {
            if (const auto d = word_to_digit(after[0])) {
                code = std::string(1, *d);
                consumed = 1;
                // Two digit words in a row both go into the code: "plus nine one" gives +91.
                if (after.size() >= 2) {
                    if (const auto second = word_to_digit(after[1])) {
                        code->push_back(*second);
                        consumed = 2;
                    }
                }
            } else if (is_tens_word(after[0])) {
                if (const auto v = cardinal::words_to_number(after[0]); v && *v >= 10 && *v <= 99) {
                    code = text::decimal(*v);
                    consumed = 1;
                }
            }
        }
        if (code) {
            prefix = "+" + *code;
            digitWords = after.subspan(consumed);
        }
    }
    // A code with no words after it is not a phone number.
    if (digitWords.empty()) return std::nullopt;
    const auto digits = digitsOf(digitWords, DigitReading::telephone);
    if (!digits) return std::nullopt;
    const std::string& d = *digits;
    const std::size_t n = d.size();
    // One or two digits are too few without a leading "plus"; they are more likely a plain count.
    if (!international && n <= 2) return std::nullopt;
    // The digit count decides the grouping: 5551234 becomes "555-1234" and 18005551234 becomes "1
    // 800-555-1234". From 12 digits on the groups have 3, 4, n - 11 and 4 digits, which add up to
    // n; with 12 the third group is a single digit. The last branch takes 4, 5, 6, 8 and 9 digits.
    std::string laid;
    if (n == 3 || n <= 2)
        laid = d;
    else if (n == 7)
        laid = d.substr(0, 3) + "-" + d.substr(3);
    else if (n == 10)
        laid = d.substr(0, 3) + "-" + d.substr(3, 3) + "-" + d.substr(6);
    else if (n == 11)
        laid = d.substr(0, 1) + " " + d.substr(1, 3) + "-" + d.substr(4, 3) + "-" + d.substr(7);
    else if (n >= 12)
        laid = d.substr(0, 3) + " " + d.substr(3, 4) + " " + d.substr(7, n - 11) + " " + d.substr(n - 4);
    else
        laid = d.substr(0, 3) + "-" + d.substr(3);
    return prefix.empty() ? laid : prefix + " " + laid;
}

std::optional<std::string> parse(std::string_view text) {
    const std::string_view input = trim(text);
    const std::string lowerText = to_lower(input);
    const std::string_view t = lowerText;
    // A comma or a spoken decimal point means that this is not one unbroken number.
    if (t.find(',') != std::string_view::npos) return std::nullopt;
    if (t.find(" point ") != std::string_view::npos) return std::nullopt;
    if (t.find(" dot ") != std::string_view::npos) return dotted(t);
    if (t.find("ssn") != std::string_view::npos) return socialSecurity(input, t);
    // Gets the input in its own letter case because ordinary words are copied from it. Failing
    // here is not final, unlike in the two routes above.
    if (auto code = spelledCode(input)) return code;
    const Words words = split_white_space(t);
    for (const auto word : words) {
        // One trigger word anywhere is enough, and the whole text is then read, not just the part
        // from that word on. A scale word before or after it still refuses the text.
        if (!isPhoneTrigger(word)) continue;
        for (const auto w : words)
            if (inTable(kScales, w)) return std::nullopt;
        return parse_phone_number(t);
    }
    return std::nullopt;
}

}  // namespace textnorm::itn::en::telephone
