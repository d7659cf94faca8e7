// Every class gives the same result with and without its quick refusals, over texts built from the
// words of the classes' tables: single words, every ordered pair, and random longer runs with mixed
// letter case and Unicode white space between the words.
#include "sidecar/native/text_processing/src/itn/en/cardinal.hpp"
#include "sidecar/native/text_processing/src/itn/en/date.hpp"
#include "sidecar/native/text_processing/src/itn/en/decimal.hpp"
#include "sidecar/native/text_processing/src/itn/en/electronic.hpp"
#include "sidecar/native/text_processing/src/itn/en/fraction.hpp"
#include "sidecar/native/text_processing/src/itn/en/measure.hpp"
#include "sidecar/native/text_processing/src/itn/en/money.hpp"
#include "sidecar/native/text_processing/src/itn/en/ordinal.hpp"
#include "sidecar/native/text_processing/src/itn/en/punctuation.hpp"
#include "sidecar/native/text_processing/src/itn/en/quick_refusal.hpp"
#include "sidecar/native/text_processing/src/itn/en/time.hpp"
#include "sidecar/native/text_processing/src/itn/en/whitelist.hpp"

#include <gtest/gtest.h>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace textnorm::itn::en {
namespace {

using Parser = std::optional<std::string> (*)(std::string_view);

// The cardinal parser takes its number reader as a second argument, so this wrapper fixes the
// reader to fit the one-argument Parser type.
std::optional<std::string> standardCardinal(std::string_view text) {
    return cardinal::parse_with_reading(text, cardinal::words_to_number);
}

// The same parser with the digit-by-digit reader, listed as a class of its own so that both
// readings are compared.
std::optional<std::string> digitSequenceCardinal(std::string_view text) {
    return cardinal::parse_with_reading(text, cardinal::words_to_number_aviation);
}

// The sentence matcher's test for one well-formed number, as a class that reads "yes".
std::optional<std::string> wellFormedNumber(std::string_view text) {
    if (cardinal::is_well_formed_number(text)) return "yes";
    return std::nullopt;
}

// Pairs a parser with the label that failure messages print. Parser is a plain function pointer,
// so an entry must be a free function or a lambda without captures.
struct NamedClass {
    const char* name;
    Parser parse;
};

// The comparison covers exactly the parsers in this list; a new class with quick refusals needs a
// row here. Electronic appears twice because its two entry points accept different texts.
const NamedClass kClasses[] = {
    {"cardinal", standardCardinal},
    {"cardinal, digit sequences", digitSequenceCardinal},
    {"ordinal", ordinal::parse},
    {"date", date::parse},
    {"time", time::parse},
    {"decimal", decimal::parse},
    {"fraction", fraction::parse},
    {"money", money::parse},
    {"measure", measure::parse},
    {"electronic", electronic::parse},
    {"electronic span", electronic::parse_span},
    {"punctuation", punctuation::parse},
    {"whitelist span", whitelist::parse_span},
    {"well-formed number", wellFormedNumber},
};

// Words of the classes' tables, phrases and markers, and a few ordinary words.
const std::vector<std::string> kWords = {
    // numbers
    "zero",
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
    "lakh",
    "crore",
    "a",
    "and",
    "minus",
    "negative",
    "o",
    "oh",
    // ordinals
    "zeroth",
    "first",
    "second",
    "third",
    "fourth",
    "fifth",
    "ninth",
    "twelfth",
    "twentieth",
    "hundredth",
    "thousandth",
    "millionth",
    // dates
    "january",
    "may",
    "june",
    "december",
    "the",
    "of",
    "quarter",
    "b",
    "c",
    "bc",
    "d",
    "ad",
    "eighties",
    "twenties",
    "nineties",
    // times
    "past",
    "half",
    "to",
    "o'clock",
    "oclock",
    "m",
    "am",
    "p",
    "pm",
    "in",
    "morning",
    "afternoon",
    "evening",
    "g",
    "t",
    "gmt",
    "e",
    "s",
    "est",
    "min",
    "mins",
    "minute",
    "minutes",
    // money, measures, decimals, fractions
    "dollar",
    "dollars",
    "cent",
    "cents",
    "won",
    "yen",
    "yuan",
    "point",
    "kilo",
    "watt",
    "hours",
    "hour",
    "miles",
    "per",
    "square",
    "cubic",
    "feet",
    "percent",
    "degrees",
    "celsius",
    "meters",
    "kilograms",
    "force",
    "centimeter",
    "bytes",
    "halves",
    "quarters",
    "thirds",
    "fifths",
    // addresses and punctuation
    "dot",
    "at",
    "h",
    "http",
    "https",
    "w",
    "www",
    "colon",
    "slash",
    "com",
    "example",
    "question",
    "mark",
    "period",
    "comma",
    "hash",
    "plus",
    "exclamation",
    "sign",
    // fixed phrases and ordinary words
    "doctor",
    "mister",
    "saint",
    "misses",
    "for",
    "l",
    "r",
    "x",
    "cat",
    "Smith",
    "people",
    "hello",
};

// Four of the eight entries are a single space, so about half of the gaps are ordinary. The others
// are a double space, a tab, a no-break space and an ideographic space, which a check looking only
// for ' ' would miss.
const std::vector<std::string> kSeparators = {" ", " ", " ", " ", "  ", "\t", "\u00A0", "\u3000"};

// Returns the word unchanged for 0, with a capital first letter for 1 and in capitals for 2. Only
// ASCII a to z is changed, by subtracting 32, so other bytes such as the apostrophe in "o'clock"
// pass through.
std::string cased(const std::string& word, unsigned how) {
    std::string out = word;
    if (how == 1 && !out.empty() && out[0] >= 'a' && out[0] <= 'z') out[0] = static_cast<char>(out[0] - 32);
    if (how == 2)
        for (char& c : out)
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    return out;
}

// Builds the shared input for all classes. The fixed phrases come first because random runs could
// easily miss such exact sequences; they include Unicode spaces inside numbers and spelled-out
// eras and time zones.
std::vector<std::string> corpus() {
    std::vector<std::string> texts = {
        "ten to one zero",
        "five to eleven zero",
        "twenty to one oh",
        "seventy\u3000seventh",
        "one hundred\u00A0and first",
        "two b c",
        "one hundred b c",
        "one a d",
        "two thousand b c",
        "first quarter of twenty twenty",
        "the fifth of may",
        "five thirty p m e s t",
        "example dot com",
        "visit example dot com",
        "one nine two dot one six eight dot one dot one",
    };
    for (const auto& word : kWords) texts.push_back(word);
    // Covers both orders of two words and a word followed by itself, so the number of texts grows
    // with the square of the word list.
    for (const auto& a : kWords)
        for (const auto& b : kWords) texts.push_back(a + " " + b);
    // The fixed seed makes failures repeatable. The standard defines the output of mt19937
    // exactly, and the plain remainder avoids library distributions, whose results may differ
    // between platforms.
    std::mt19937 random(57);
    for (int i = 0; i < 12000; ++i) {
        // Gives three to seven words, since single words and pairs are already covered above.
        const std::size_t length = 3 + random() % 5;
        std::string text;
        for (std::size_t w = 0; w < length; ++w) {
            if (w > 0) text += kSeparators[random() % kSeparators.size()];
            // Values 0 to 5 leave the word as it is, 6 maps to 1 (capital first letter) and 7 to 2
            // (all capitals), so about a quarter of the words are asked to change case.
            const unsigned how = random() % 8;
            text += cased(kWords[random() % kWords.size()], how < 6 ? 0 : how - 5);
        }
        texts.push_back(std::move(text));
    }
    return texts;
}

// A quick refusal may only save time: it must say no solely where the full parser would also give
// nothing. Each text is therefore parsed twice by the same function, with the refusals on and then
// off, and both results must be equal, including whether there is one.
TEST(ItnQuickRefusals, NeverChangeAClassResult) {
    const std::vector<std::string> texts = corpus();
    for (const NamedClass& named : kClasses) {
        std::size_t differences = 0;
        std::size_t read = 0;
        for (const auto& text : texts) {
            const std::optional<std::string> quick = named.parse(text);
            std::optional<std::string> full;
            {
                // The switch is held only for this block. Its destructor turns the refusals back
                // on before the next text; without the inner scope the two parses could not be
                // told apart so neatly.
                const quick_refusal::Off off;
                full = named.parse(text);
            }
            // Adds 1 when the full parser gives a result, so the count does not depend on what the
            // quick refusals let through.
            read += full.has_value();
            // The counter rises only on a mismatch, because && skips it otherwise. Just the first
            // five per class are printed, but the rest still count towards the total checked
            // below.
            if (quick != full && ++differences <= 5)
                ADD_FAILURE() << named.name << " on \"" << text << "\": " << quick.value_or("(none)") << " with, "
                              << full.value_or("(none)") << " without the quick refusal";
        }
        EXPECT_EQ(differences, 0u) << named.name;
        // The corpus reaches every class, so equality is not the trivial one of two empty results.
        EXPECT_GT(read, 0u) << named.name;
    }
}

// The comparison above relies on this switch, so its scoping is tested separately, on the current
// thread.
TEST(ItnQuickRefusals, SwitchIsPerThreadAndRestored) {
    EXPECT_TRUE(quick_refusal::enabled());
    {
        const quick_refusal::Off off;
        EXPECT_FALSE(quick_refusal::enabled());
        {
            const quick_refusal::Off nested;
            EXPECT_FALSE(quick_refusal::enabled());
        }
        // The end of the inner object must restore the state it found, which was off, and not
        // simply switch the refusals on.
        EXPECT_FALSE(quick_refusal::enabled());
    }
    EXPECT_TRUE(quick_refusal::enabled());
}

}  // namespace
}  // namespace textnorm::itn::en
