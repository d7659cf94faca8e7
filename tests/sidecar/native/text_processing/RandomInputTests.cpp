// Transcripts are untrusted text: random word salads built from the vocabulary every class reads,
// mixed with punctuation, case changes and odd bytes, must never crash, trip the sanitizers or
// come back as invalid UTF-8.
#include "sidecar/native/text_processing/textnorm.h"

#include <gtest/gtest.h>
#include <random>
#include <string>
#include <vector>

namespace {

// Walks the text one character at a time: the first byte gives the length, and the bytes after it
// must be continuation bytes. An empty text is valid.
bool isValidUtf8(const std::string& s) {
    std::size_t i = 0;
    while (i < s.size()) {
        // Without the cast, bytes from 0x80 up would be negative where char is signed, and would
        // pass the test for one-byte characters below.
        const auto c = static_cast<unsigned char>(s[i]);
        // The leading bits give the length: 110 means two bytes, 1110 three and 11110 four. For
        // example, 0xE6 shifted right by 4 is 0xE, so three bytes are expected. A continuation
        // byte in first place, such as 0x80, matches none of them and gives 0.
        const std::size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
        // A length of 0 has to end the walk here, as i would otherwise stop moving forward. The
        // second test refuses a character cut off at the end of the text, and it keeps the loop
        // below from reading past it.
        if (n == 0 || i + n > s.size()) return false;
        // Continuation bytes have 10 as their top two bits, which the mask 0xC0 picks out.
        for (std::size_t k = 1; k < n; ++k)
            if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
        i += n;
    }
    return true;
}

// The list is built once, on the first call, and then shared by reference. Words are picked by
// index, so adding, removing or moving an entry changes the texts that the fixed seed produces.
const std::vector<std::string>& vocabulary() {
    static const std::vector<std::string> words = {"zero",
                                                   "oh",
                                                   "o",
                                                   "one",
                                                   "two",
                                                   "three",
                                                   "four",
                                                   "five",
                                                   "six",
                                                   "seven",
                                                   "eight",
                                                   "nine",
                                                   "ten",
                                                   "eleven",
                                                   "twelve",
                                                   "thirteen",
                                                   "fifteen",
                                                   "nineteen",
                                                   "twenty",
                                                   "thirty",
                                                   "forty",
                                                   "fifty",
                                                   "ninety",
                                                   "hundred",
                                                   "thousand",
                                                   "million",
                                                   "billion",
                                                   "trillion",
                                                   "quadrillion",
                                                   "a",
                                                   "and",
                                                   "minus",
                                                   "negative",
                                                   "point",
                                                   "dot",
                                                   "at",
                                                   "slash",
                                                   "dash",
                                                   "hyphen",
                                                   "double",
                                                   "triple",
                                                   "first",
                                                   "second",
                                                   "third",
                                                   "twenty-first",
                                                   "hundredth",
                                                   "half",
                                                   "halves",
                                                   "quarter",
                                                   "quarters",
                                                   "over",
                                                   "dollars",
                                                   "dollar",
                                                   "cents",
                                                   "cent",
                                                   "euros",
                                                   "pounds",
                                                   "yen",
                                                   "won",
                                                   "yuan",
                                                   "percent",
                                                   "per",
                                                   "kilo",
                                                   "kilograms",
                                                   "meters",
                                                   "miles",
                                                   "hours",
                                                   "minutes",
                                                   "seconds",
                                                   "degrees",
                                                   "celsius",
                                                   "watt",
                                                   "past",
                                                   "to",
                                                   "till",
                                                   "o'clock",
                                                   "a.m.",
                                                   "p.m.",
                                                   "am",
                                                   "pm",
                                                   "noon",
                                                   "midnight",
                                                   "est",
                                                   "utc",
                                                   "january",
                                                   "may",
                                                   "december",
                                                   "of",
                                                   "the",
                                                   "in",
                                                   "b",
                                                   "c",
                                                   "d",
                                                   "e",
                                                   "doctor",
                                                   "mister",
                                                   "misses",
                                                   "saint",
                                                   "com",
                                                   "org",
                                                   "www",
                                                   "example",
                                                   "gmail",
                                                   "plus",
                                                   "phone",
                                                   "number",
                                                   "x",
                                                   "zero-zero",
                                                   "nineteen-eighty",
                                                   "I",
                                                   "İstanbul",
                                                   "straße",
                                                   "日本",
                                                   "—",
                                                   "…",
                                                   ",",
                                                   ".",
                                                   "?",
                                                   "!",
                                                   "(",
                                                   ")",
                                                   "\"",
                                                   "'",
                                                   "$",
                                                   "%",
                                                   "&",
                                                   "-",
                                                   "/",
                                                   ":",
                                                   "\xEF\xBF\xBD",
                                                   "\xEE\x80\x80"};
    return words;
}

// Builds one text of 0 to 24 words, so an empty text can occur too. The generator is passed by
// reference, which lets each call carry on where the last one stopped; a copy would produce the
// same text each time.
std::string randomText(std::mt19937& rng) {
    const auto& words = vocabulary();
    std::uniform_int_distribution<std::size_t> length(0, 24);
    // Both bounds are inclusive, hence the size minus one.
    std::uniform_int_distribution<std::size_t> pick(0, words.size() - 1);
    // Out of ten equally likely styles, 0 raises the first byte, 1 raises the whole word, and the
    // other eight leave it as it is.
    std::uniform_int_distribution<int> style(0, 9);
    std::string text;
    const std::size_t n = length(rng);
    for (std::size_t i = 0; i < n; ++i) {
        // A copy is taken because the word may be changed below, while the vocabulary is const.
        std::string word = words[pick(rng)];
        const int s = style(rng);
        // toupper is only defined for values of unsigned char and EOF, so a negative char must be
        // converted first. It works on single bytes, and in the default C locale it changes only
        // ASCII letters. Characters of several bytes stay whole: with style 1, "straße" becomes
        // "STRAßE" and remains valid UTF-8.
        if (s == 0 && !word.empty()) word[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(word[0])));
        if (s == 1)
            for (char& c : word) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        // A plain space is three of the eight choices, so many words stay properly apart. The
        // others try doubled spaces, tabs, commas and hyphens, and the empty one glues words
        // together, as in "fivesix".
        const char* separators[] = {" ", " ", " ", "  ", "\t", ", ", "-", ""};
        text += word;
        // The bounds 0 and 7 must match the eight separators above. One is also added after the
        // last word, so a text can end in white space, a comma or a hyphen.
        text += separators[std::uniform_int_distribution<int>(0, 7)(rng)];
    }
    return text;
}

// Takes over a result of the C interface and frees it. A null result is accepted, since these
// tests ask only that text which does come back is well formed. The input is needed just for the
// message, so that a failing text can be tried again by itself.
void expectWellFormed(char* out, const std::string& input) {
    if (out == nullptr) return;
    const std::string text(out);
    // The text was copied above, so the check and its message do not touch released memory. Memory
    // handed out by the interface goes back through its own function.
    textnorm_free_string(out);
    EXPECT_TRUE(isValidUtf8(text)) << "input: " << input;
}

// There is no explicit check for crashes: a crash or a sanitizer report ends the test program by
// itself. What is compared is only whether the output is valid UTF-8, not what it says, because
// random texts have no known answer.
TEST(TextnormRandomInput, WordSaladsNeverCrashAndStayUtf8) {
    // The fixed seed gives the same texts on each run with the same standard library, so a failure
    // can be repeated.
    std::mt19937 rng(20261212);
    // Puts the custom rule table to work as well. The three words of this rule are in the
    // vocabulary, so the phrase can turn up in a random text.
    textnorm_add_rule("example dot com", "example.com");
    for (int i = 0; i < 1500; ++i) {
        // One text goes through six calls, which makes 9000 calls in total for the 1500 rounds.
        const std::string input = randomText(rng);
        expectWellFormed(textnorm_normalize(input.c_str()), input);
        expectWellFormed(textnorm_normalize_sentence(input.c_str()), input);
        // The options change with the round: the third argument runs from 1 to 20 and the last one
        // alternates between 0 and 1. Round 39, for example, passes 1 + 19 = 20 and 1. Starting at
        // 1 keeps the third argument above zero.
        expectWellFormed(textnorm_normalize_sentence_with_options(input.c_str(), 1, 1 + i % 20, i % 2), input);
        expectWellFormed(textnorm_tn_normalize(input.c_str()), input);
        expectWellFormed(textnorm_tn_normalize_sentence(input.c_str()), input);
        expectWellFormed(textnorm_tn_fst(input.c_str(), "en"), input);
    }
    // The rule table belongs to the whole process, so the rule added above would otherwise still
    // apply to tests that run later. A failed EXPECT does not leave the test, so this line is
    // reached even then.
    textnorm_clear_rules();
}

}  // namespace
