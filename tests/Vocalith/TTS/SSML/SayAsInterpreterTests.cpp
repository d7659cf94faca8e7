#include "Vocalith/TTS/SSML/SayAsInterpreter.hpp"
#include "Vocalith/TTS/Shared/FrontendTextLimit.hpp"
#include "platform/unicode/Regex.hpp"
#include "platform/unicode/UnicodeText.hpp"
#include "tests/support/Caught.hpp"

#include <cstdint>
#include <gtest/gtest.h>
#include <random>
#include <string>

namespace {

using vocalith::SayAsInterpreter;

// The interpreter is an entry of its own, whose cost grows with its text: it takes the front end's
// limit, over UTF-8 and UTF-16 alike, and refuses one byte more.
TEST(SayAsInterpreter, TakesTheFrontEndsLimitAndRefusesOneByteMore) {
    using vocalith::FrontendTextLimit;
    const auto refusal = [](const auto& body) {
        const auto error = testsupport::caught<vocalith::TTSError>(body);
        const auto* payload = error ? error->template as<vocalith::TTSError::ProcessingFailed>() : nullptr;
        return payload ? payload->text : std::string("(none)");
    };
    for (const char* kind : {"telephone", "digits", "characters", "date"}) {
        SCOPED_TRACE(kind);
        const std::string atLimit(FrontendTextLimit::bytes, '7');
        EXPECT_FALSE(SayAsInterpreter::interpret(atLimit, kind).empty());
        EXPECT_EQ(refusal([&] { SayAsInterpreter::interpret(atLimit + "7", kind); }),
                  FrontendTextLimit::refusal(FrontendTextLimit::bytes + 1));
        EXPECT_EQ(refusal([&] {
                      SayAsInterpreter::interpret(std::u16string(FrontendTextLimit::bytes + 1, u'7'),
                                                  platform::unicode::toUTF16(kind));
                  }),
                  FrontendTextLimit::refusal(FrontendTextLimit::bytes + 1));
    }
    EXPECT_EQ(refusal([] { SayAsInterpreter::interpret("7", std::string(FrontendTextLimit::bytes + 1, 'x')); }),
              FrontendTextLimit::refusal(FrontendTextLimit::bytes + 1));
}

TEST(SayAsInterpreter, ReadsEachKind) {
    struct Case {
        std::string kind;
        std::string content;
        std::optional<std::string> format;
        std::string expected;
    };
    const std::string twentyDigits = "12345678901234567890";
    const std::vector<Case> cases{
        // Cardinals: a failed parse hands back the trimmed text.
        {"cardinal", "", {}, ""},
        {"cardinal", "abc", {}, "abc"},
        {"cardinal", "12-3", {}, "12-3"},
        {"cardinal", twentyDigits, {}, twentyDigits},
        {"cardinal", "0", {}, "zero"},
        {"cardinal", "007", {}, "seven"},
        {"cardinal", "-5", {}, "minus five"},
        {"cardinal", "1,000", {}, "one thousand"},
        {"cardinal", "105", {}, "one hundred five"},
        {"number", "  21 ", {}, "twenty-one"},
        {" Cardinal\t", "42", {}, "forty-two"},
        // Ordinals: 11 to 13 before the units.
        {"ordinal", "1", {}, "first"},
        {"ordinal", "11", {}, "eleventh"},
        {"ordinal", "12", {}, "twelfth"},
        {"ordinal", "13", {}, "thirteenth"},
        {"ordinal", "21", {}, "twenty-first"},
        {"ordinal", "22", {}, "twenty-second"},
        {"ordinal", "23", {}, "twenty-third"},
        {"ordinal", "25", {}, "twenty-fifth"},
        {"ordinal", "100", {}, "one hundredth"},
        {"ordinal", "111", {}, "one hundred eleventh"},
        {"ordinal", "112", {}, "one hundred twelfth"},
        {"ordinal", "113", {}, "one hundred thirteenth"},
        {"ordinal", "120", {}, "one hundred twentieth"},
        {"ordinal", "0", {}, "zeroth"},
        {"ordinal", "-3", {}, "third"},
        // Years.
        {"year", "2000", {}, "two thousand"},
        {"year", "2005", {}, "two thousand five"},
        {"year", "2010", {}, "twenty ten"},
        {"year", "1905", {}, "nineteen oh five"},
        // The first years of a millennium are a count: never "ten hundred".
        {"year", "1000", {}, "one thousand"},
        {"year", "1007", {}, "one thousand seven"},
        {"year", "1010", {}, "ten ten"},
        {"year", "3000", {}, "three thousand"},
        {"year", "1100", {}, "eleven hundred"},
        {"year", "1900", {}, "nineteen hundred"},
        {"year", "2100", {}, "twenty-one hundred"},
        {"year", "1984", {}, "nineteen eighty-four"},
        {"year", "999", {}, "nine hundred ninety-nine"},
        {"year", "12345", {}, "twelve thousand three hundred forty-five"},
        {"year", " no year ", {}, " no year "},
        // Dates.
        {"date", "12/25/2024", {}, "December twenty-fifth twenty twenty-four"},
        {"date", "12/25/2024", "dmy", "12/25/2024"},
        {"date", "25/12/2024", "DMY", "twenty-fifth December twenty twenty-four"},
        {"date", "2024-07-04", "ymd", "twenty twenty-four July fourth"},
        {"date", "7/4", "md", "July fourth"},
        {"date", "7/4", {}, "7/4"},
        {"date", "7/4/1999", "other", "July fourth nineteen ninety-nine"},
        {"date", "none", {}, "none"},
        // Clock times and durations.
        {"time", "3:00", {}, "three o'clock"},
        {"time", "3:05", {}, "three oh five"},
        {"time", "3:45", {}, "three forty-five"},
        {"time", "3:05 PM", {}, "3:05 PM"},
        {"time", "2'30\"", {}, "two minutes thirty seconds"},
        {"time", "1'", {}, "one minute"},
        {"time", "0'1\"", {}, "one second"},
        {"time", "'", {}, "'"},
        {"time", "noon", {}, "noon"},
        // Digits, telephone numbers, letters.
        {"digits", "007", {}, "zero zero seven"},
        {"digits", "x-y", {}, ""},
        {"telephone", "+1 (555) 010-9999", {}, "one five five five zero one zero nine nine nine nine"},
        {"characters", "AB C", {}, "A B   C"},
        {"spell-out", "e\u0301a", {}, "e\u0301 a"},
        // Fractions.
        {"fraction", "1/2", {}, "one half"},
        {"fraction", "2/4", {}, "two quarters"},
        {"fraction", "3/8", {}, "three eighths"},
        {"fraction", "1/3", {}, "one third"},
        {"fraction", "5/0", {}, "5/0"},
        {"fraction", "5/-2", {}, "5/-2"},
        {"fraction", "1 1/2", {}, "one and one half"},
        {"fraction", "1+1/2", {}, "one and one half"},
        // An unlisted kind hands back the content as it came.
        {"currency", " $5 ", {}, " $5 "},
    };
    for (const Case& c : cases)
        EXPECT_EQ(SayAsInterpreter::interpret(c.content, c.kind, c.format), c.expected)
            << c.kind << " of " << c.content;
}

// Plain English words for 0 to 9999, written from the rule as the interpreter writes them:
// tens and units joined by a hyphen.
std::string plainWords(int n) {
    static const char* const small[] = {
        "zero", "one",    "two",    "three",    "four",     "five",    "six",     "seven",     "eight",    "nine",
        "ten",  "eleven", "twelve", "thirteen", "fourteen", "fifteen", "sixteen", "seventeen", "eighteen", "nineteen"};
    static const char* const tens[] = {"",      "",      "twenty",  "thirty", "forty",
                                       "fifty", "sixty", "seventy", "eighty", "ninety"};
    if (n < 20) return small[n];
    if (n < 100) return std::string(tens[n / 10]) + (n % 10 ? std::string("-") + small[n % 10] : "");
    if (n < 1000) return plainWords(n / 100) + " hundred" + (n % 100 ? " " + plainWords(n % 100) : "");
    return plainWords(n / 1000) + " thousand" + (n % 1000 ? " " + plainWords(n % 1000) : "");
}

// Years of four digits as a reader says them: the first ten years of a millennium as the count
// (one thousand seven, never ten hundred), a round century in hundreds, else in two pairs with
// "oh" before a single digit. Drawn at random, seeded; a failing year names the seed.
TEST(SayAsInterpreter, YearsOfFourDigitsReadInPairsButAMillenniumsFirstTen) {
    const std::uint64_t seed = 1000;
    std::mt19937_64 random(seed);
    std::uniform_int_distribution<int> years(1000, 9999);
    for (int k = 0; k < 400; ++k) {
        const int year = k < 10 ? 1000 + k : years(random);
        const int century = year / 100, rest = year % 100;
        const std::string expected = century % 10 == 0 && rest < 10 ? plainWords(year)
                                     : rest == 0                    ? plainWords(century) + " hundred"
                                     : rest < 10                    ? plainWords(century) + " oh " + plainWords(rest)
                                                                    : plainWords(century) + " " + plainWords(rest);
        EXPECT_EQ(SayAsInterpreter::interpret(std::to_string(year), "year"), expected)
            << year << " (seed " << seed << ")";
    }
}

// The digit run before a mark, as the pattern "(\d+)'" finds it, on random text with digits of
// every plane, the marks and other characters.
TEST(SayAsInterpreter, TheDigitRunScannerFindsWhatThePatternFinds) {
    const platform::unicode::Regex minutes(u"(\\d+)'");
    const platform::unicode::Regex seconds(u"(\\d+)\"");
    const std::u16string alphabet[] = {u"1", u"0", u"\u0663", u"\U0001D7D8", u"'", u"\"", u"a", u" ", u"\u00BD"};
    std::mt19937 random(78);
    for (int round = 0; round < 3000; ++round) {
        std::u16string text;
        const int length = static_cast<int>(random() % 12);
        for (int k = 0; k < length; ++k) text += alphabet[random() % std::size(alphabet)];
        for (const auto& [regex, mark] : {std::pair{&minutes, u'\''}, std::pair{&seconds, u'"'}}) {
            const std::optional<platform::unicode::RegexMatch> expected = regex->firstMatch(text);
            const std::optional<SayAsInterpreter::DigitRun> found = SayAsInterpreter::firstDigitRunBefore(text, mark);
            ASSERT_EQ(found.has_value(), expected.has_value());
            if (found) {
                EXPECT_EQ(found->start, (*expected)[1].start);
                EXPECT_EQ(found->length, (*expected)[1].length);
            }
        }
    }
}

}  // namespace
