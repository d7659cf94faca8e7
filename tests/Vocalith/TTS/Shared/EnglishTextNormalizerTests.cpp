#include "Vocalith/TTS/Shared/EnglishTextNormalizer.hpp"
#include "platform/unicode/Regex.hpp"

#include <atomic>
#include <cstdint>
#include <gtest/gtest.h>
#include <random>
#include <string>
#include <thread>

namespace {

using vocalith::EnglishInitialisms;
using vocalith::EnglishTextNormalizer;

// The library's stand-in that hands every text back as it came: the own rules then run.
std::optional<std::string> unchangedByGrammar(const std::string& text) { return text; }
// Stands for a grammar that can't take the text at all, as libraryGrammar reports for a text
// holding a NUL. This differs from handing the text back, yet has to lead to the same own rules.
std::optional<std::string> noGrammarResult(const std::string&) { return std::nullopt; }

// Passing a grammar replaces the library's, so what comes out depends on the own rules alone.
std::string normalizedWithoutGrammar(std::string_view text) {
    return EnglishTextNormalizer::normalizeForFrontend(text, unchangedByGrammar);
}

// The form decides the reading. Minutes of 05 become "oh five" and 00 becomes "o'clock"; 1984 is
// read as a year in two pairs, while 2150 is read as a count; a leading zero, as in 007, makes the
// digits come one by one. Forms that don't fit stay as written: a wrong ordinal ending (21th,
// 11st), a plural year that is no decade (1985s), digits grouped by a comma, and digits tied to a
// letter or a second dot.
TEST(EnglishTextNormalizer, SpellsNumberFormsWhenTheGrammarLeavesTheTextAlone) {
    const std::vector<std::pair<std::string, std::string>> cases{
        {"at 3:05 pm", "at three oh five p m"},
        {"12:00 AM", "twelve o'clock a m"},
        {"at 7:30 a.m. sharp", "at seven thirty a m sharp"},
        {"the 1980s", "the nineteen eighties"},
        {"'80s", "eighties"},
        {"1900s", "nineteen hundreds"},
        {"the 2020s", "the twenty twenties"},
        {"00s", "00s"},
        {"1985s", "1985s"},
        {"3.14", "three point one four"},
        {"21st", "twenty first"},
        {"the 12th and 2nd", "the twelfth and second"},
        {"21th", "21th"},
        {"11st", "11st"},
        {"007", "zero zero seven"},
        {"1984", "nineteen eighty four"},
        {"2150", "two thousand one hundred fifty"},
        {"12,345", "12,345"},
        {"x2.5", "x2.5"},
        {"v1.2.3", "v1.2.3"},
        {"no numbers", "no numbers"},
        // Ill-formed UTF-8 reads as U+FFFD.
        {"\xFF 21", "\xEF\xBF\xBD twenty one"},
        // A run too long for 64 bits stays as it is.
        {std::string(30, '9'), std::string(30, '9')},
    };
    for (const auto& [input, expected] : cases) EXPECT_EQ(normalizedWithoutGrammar(input), expected) << input;
    // No library result at all takes the same way.
    EXPECT_EQ(EnglishTextNormalizer::normalizeForFrontend("21st", noGrammarResult), "twenty first");
}

// A numeral is read as a marker in parentheses, before a closing parenthesis after a semicolon, or
// before a full stop at the start of a line. A lone (v) or x) stays, as it may be a plain letter,
// but beside (i) the x) becomes "ten". Capitals follow suit: (IV) alone stays, while (I) and (II)
// together are read. Numerals that are malformed, such as (iiii), or above 39, such as (xl), stay
// even beside a good one, and so does a numeral glued to a word.
TEST(EnglishTextNormalizer, SpellsRomanListMarkers) {
    const std::vector<std::pair<std::string, std::string>> cases{
        {"see (iv) below", "see (four) below"},
        {"see (IV) below", "see (IV) below"},
        {"(I) apples and (II) pears", "(one) apples and (two) pears"},
        {"i. first\nii. second", "one. first\ntwo. second"},
        {"  i. alone", "  one. alone"},
        {"done; x) next", "done; x) next"},
        {"a; x) and (i)", "a; ten) and (one)"},
        {"(ii) and (ii)", "(two) and (two)"},
        // The "." of a marker needs white space after it.
        {"end i.", "end i."},
        {"(xl)", "(xl)"},
        {"(iiii)", "(iiii)"},
        {"(xxxix)", "(thirty nine)"},
        {"(i) and (xxxx)", "(one) and (xxxx)"},
        {"(viiiiiii)", "(viiiiiii)"},
        {"word(iv)", "word(iv)"},
        {"(v)", "(v)"},
        {"(vi)", "(six)"},
    };
    for (const auto& [input, expected] : cases) EXPECT_EQ(normalizedWithoutGrammar(input), expected) << input;
}

// Either case is accepted, but the numeral has to be in its standard form: xiv is 10 + 4 = 14 and
// XXXIX is 30 + 9 = 39, while IIII and VV give no value instead of 4 and 10. The numeral xl is
// well formed but lies past the limit of 39.
TEST(EnglishTextNormalizer, ValuesRomanNumeralsUpToThirtyNine) {
    const std::vector<std::pair<std::u16string, std::optional<int>>> cases{
        {u"i", 1},
        {u"IV", 4},
        {u"ix", 9},
        {u"X", 10},
        {u"xiv", 14},
        {u"XXXIX", 39},
        {u"xxxx", std::nullopt},
        {u"IIII", std::nullopt},
        {u"VV", std::nullopt},
        {u"xl", std::nullopt},
    };
    // Copying UTF-16 units into a narrow string for the message works because the numerals here
    // are ASCII.
    for (const auto& [numeral, value] : cases)
        EXPECT_EQ(EnglishTextNormalizer::romanValue(numeral), value) << std::string(numeral.begin(), numeral.end());
    // The order is not that of the text: both (iv) come first, although ii) stands between them.
    // Repeats are kept, and the malformed iiii is dropped.
    EXPECT_EQ(EnglishTextNormalizer::romanEnumeratorMatches(u"(iv) and (iiii); ii) and (iv)"),
              (std::vector<std::u16string>{u"iv", u"iv", u"ii"}));
}

TEST(EnglishTextNormalizer, WhatAGrammarRewriteLeftAsWrittenTheOwnRulesRead) {
    const auto rewrite = [](const std::string&) -> std::optional<std::string> { return "twenty one (4)"; };
    EXPECT_EQ(EnglishTextNormalizer::normalizeForFrontend("21 (iv)", rewrite), "twenty one (four)");
    const auto words = [](const std::string&) -> std::optional<std::string> { return "twenty one four"; };
    EXPECT_EQ(EnglishTextNormalizer::normalizeForFrontend("21 4", words), "twenty one four");
    // The grammar sees the markers already spelled.
    std::string seen;
    // The result of this call is dropped, since the point is what the grammar was given. If the
    // markers were spelled after the grammar, it would see the letters of (iv) instead of a number
    // word.
    EnglishTextNormalizer::normalizeForFrontend("(iv) 7", [&seen](const std::string& text) {
        seen = text;
        return std::optional<std::string>(text);
    });
    EXPECT_EQ(seen, "(four) 7");
    // A result canonically equal to the text counts as unchanged.
    const auto decomposed = [](const std::string&) -> std::optional<std::string> { return "cafe\xCC\x81 7"; };
    EXPECT_EQ(EnglishTextNormalizer::normalizeForFrontend("caf\xC3\xA9 7", decomposed), "caf\xC3\xA9 seven");
}

// Calls the library's grammar directly, then through the normaliser, and expects the same words.
// No wording is written down here, so the test holds for whatever the library says as long as
// nothing is left to read.
TEST(EnglishTextNormalizer, TheLibrarysRewriteComesBackUntouched) {
    const std::string text = "I have 21 apples and 1984 pears";
    const std::optional<std::string> spoken = EnglishTextNormalizer::libraryGrammar(text);
    ASSERT_TRUE(spoken);
    // Without this check, a grammar that changed nothing would leave the comparison below testing
    // the own rules instead of the rewrite.
    EXPECT_NE(*spoken, text);
    EXPECT_EQ(EnglishTextNormalizer::normalizeForFrontend(text), *spoken);
    // A NUL would cut the library's reading short: the own rules take the whole text instead.
    EXPECT_EQ(EnglishTextNormalizer::libraryGrammar(std::string("a\0 21", 5)), std::nullopt);
    // The lengths are given because a string built from a literal alone would end at the NUL. The
    // input has 5 bytes: a, NUL, space, 2, 1. The output has 3 bytes before the 10 of "twenty
    // one", which makes 13.
    EXPECT_EQ(EnglishTextNormalizer::normalizeForFrontend(std::string("a\0 21", 5)), std::string("a\0 twenty one", 13));
}

// Everyday sentences through the library's grammar, as an engine hands them over: recipes, prices,
// telephone numbers, scores, times and dates.
TEST(EnglishTextNormalizer, ReadsEverydaySentencesAsAnEnglishReaderSaysThem) {
    // Many rows come in near pairs, where the words around the same shape of number decide the
    // reading: 125-200 is a range, 920-4500 after "Call" a telephone number, 737-800 after
    // "Boeing" a model, 3-2 after "won" a score. A change made for one row should be checked
    // against its neighbours. The impossible dates show the calendar at work: 2023 is not
    // divisible by 4, so its 29th of February is read digit by digit, while 2024 = 4 × 506 keeps
    // that day as a date.
    const std::vector<std::pair<std::string, std::string>> cases{
        // Recipes.
        {"Add 1/2 cup of sugar.", "Add one half cup of sugar."},
        {"Stir in 3/4 cup milk.", "Stir in three quarters cup milk."},
        {"Use 1 1/2 cups of flour.", "Use one and a half cups of flour."},
        {"Mix in 2 3/4 cups of water.", "Mix in two and three quarters cups of water."},
        {"Add 2 eggs and 1/4 teaspoon of salt.", "Add two eggs and one quarter teaspoon of salt."},
        {"Fill the pan 2/3 full.", "Fill the pan two thirds full."},
        {"Cut it into 1/8 inch slices.", "Cut it into one eighth inch slices."},
        {"Drill a 5/16 hole.", "Drill a five sixteenths hole."},
        {"Bake for 25 minutes at 350 degrees.", "Bake for twenty five minutes at three hundred fifty degrees."},
        {"Pour in 250 ml of cream.", "Pour in two hundred fifty milliliters of cream."},
        // Prices.
        {"The house sold for $1.5 million.", "The house sold for one point five million dollars."},
        {"Revenue hit $2 billion last year.", "Revenue hit two billion dollars last year."},
        {"The budget is €3.2 million.", "The budget is three point two million euros."},
        {"It costs $4.99 today.", "It costs four dollars and ninety nine cents today."},
        {"A coffee costs $3.", "A coffee costs three dollars."},
        {"Tickets are £12 each.", "Tickets are twelve pounds each."},
        {"He paid $1,250 for it.", "He paid one thousand two hundred fifty dollars for it."},
        {"Only $1!", "Only one dollar!"},
        // Telephone numbers.
        {"Call 555-1234 now.", "Call five five five, one two three four now."},
        {"Call 555-1234, then wait.", "Call five five five, one two three four, then wait."},
        {"Call 555-123-4567 for help.", "Call five five five, one two three, four five six seven for help."},
        {"Dial (555) 123-4567.", "Dial five five five, one two three, four five six seven."},
        {"Fax 555.867.5309 today.", "Fax five five five, eight six seven, five three zero nine today."},
        {"Phone 1-800-555-0199.", "Phone one, eight zero zero, five five five, zero one nine nine."},
        // Scores and ranges.
        {"We won 3-2.", "We won three to two."},
        {"The final score was 21-14.", "The final score was twenty one to fourteen."},
        {"It ended 0-0 again.", "It ended zero to zero again."},
        {"They lost 2–1 at home.", "They lost two to one at home."},
        {"The shop opens 9-5 on weekdays.", "The shop opens nine to five on weekdays."},
        // Times.
        {"Meet me at 7:30 pm.", "Meet me at seven thirty p m."},
        {"The train leaves at 14:05.", "The train leaves at fourteen oh five."},
        {"Lunch is at 12:00 sharp.", "Lunch is at twelve o'clock sharp."},
        {"Wake me at 6:15 a.m. tomorrow.", "Wake me at six fifteen a m tomorrow."},
        // Dates.
        {"She was born on 7/4/1990.", "She was born on July fourth nineteen ninety."},
        {"The deadline is 12/31/2025.", "The deadline is December thirty first twenty twenty five."},
        {"It was founded in 1998.", "It was founded in nineteen ninety eight."},
        {"The launch is on 2024-03-15.", "The launch is on March fifteenth twenty twenty four."},
        {"Logged 1999-12-01, closed 2001-01-09.",
         "Logged December first nineteen ninety nine, closed January ninth two thousand one."},
        {"We meet on the 21st of May.", "We meet on the twenty first of May."},
        // Other numbers; a text the library leaves as it was takes the own rules.
        {"I have 2 kids and 3 dogs.", "I have two kids and three dogs."},
        {"Read part (iv) on page 12.", "Read part (four) on page twelve."},
        {"Songs of the '80s.", "Songs of the eighties."},
        {"It is 20°C and 2.5 km away.", "It is twenty degrees Celsius and two point five kilometers away."},
        // Ranges that a telephone number could be, ranges of percentages.
        {"Write 500-1000 words.", "Write five hundred to one thousand words."},
        {"Pages 850-1000", "Pages eight hundred fifty to one thousand"},
        {"Read pages 125-200 tonight.", "Read pages one hundred twenty five to two hundred tonight."},
        {"Prices rose 10-20% this year.", "Prices rose ten to twenty percent this year."},
        // Names and model numbers written with a hyphen.
        {"The 9-11 attacks", "The nine eleven attacks"},
        {"After 9/11, travel changed.", "After nine eleven, travel changed."},
        {"Boeing 737-800", "Boeing seven thirty seven eight hundred"},
        {"A 50-50 chance", "A fifty fifty chance"},
        // Scale words in capitals and abbreviated.
        {"It sold for $1.5 Million.", "It sold for one point five million dollars."},
        {"They raised $3M.", "They raised three million dollars."},
        {"They paid $500K.", "They paid five hundred thousand dollars."},
        {"Sales hit $3.5bn.", "Sales hit three point five billion dollars."},
        {"It cost £3.5m to build.", "It cost three point five million pounds to build."},
        // Fractions that are none.
        {"Only 1/1000 of a second.", "Only one thousandth of a second."},
        {"Rated 4/5 stars", "Rated four out of five stars"},
        {"It got 3/5 stars.", "It got three out of five stars."},
        // The emergency number, times and amounts.
        {"Call 911 now.", "Call nine one one now."},
        {"The race ended at 10:30:15.", "The race ended at ten thirty and fifteen seconds."},
        {"Meet me at 10am.", "Meet me at ten a m."},
        {"Doors open at 7 pm.", "Doors open at seven p m."},
        {"It costs $0.99.", "It costs ninety nine cents."},
        {"He found a $5 bill.", "He found a five dollar bill."},
        // A range after an ordinary capitalised word, a score between two names.
        {"About 125-200 guests came.", "About one hundred twenty five to two hundred guests came."},
        {"Only 175-200 seats", "Only one hundred seventy five to two hundred seats"},
        {"Rows 115-200", "Rows one hundred fifteen to two hundred"},
        {"Lakers 123-100 Celtics", "Lakers one hundred twenty three to one hundred Celtics"},
        // A telephone cue before digits that a round range could also be.
        {"Call 920-4500 today.", "Call nine two zero, four five zero zero today."},
        {"Dial 800-2000 for help.", "Dial eight zero zero, two zero zero zero for help."},
        {"Tel: 550-1000", "Tel: five five zero, one zero zero zero"},
        // 911 is the emergency number only when called; a brand's 911 is said as two numbers.
        {"We counted 911 people.", "We counted nine hundred eleven people."},
        {"He scored 911 points.", "He scored nine hundred eleven points."},
        {"In 911 the king died.", "In nine hundred eleven the king died."},
        {"Porsche 911 Turbo", "Porsche nine eleven Turbo"},
        // Ranges of years.
        {"From 2000-2010 it grew.", "From two thousand to twenty ten it grew."},
        {"Between 1990-1995", "Between nineteen ninety and nineteen ninety five"},
        // Ranges of money, cents, fractions and ratings.
        {"It costs $5-10.", "It costs five to ten dollars."},
        {"It costs $5-$10.", "It costs five to ten dollars."},
        {"It costs $0.5.", "It costs fifty cents."},
        {"Only 1/500 of them.", "Only one five hundredth of them."},
        {"Only 1/10000 of them.", "Only one ten thousandth of them."},
        {"Rated 11/10", "Rated eleven out of ten"},
        // Amounts used as adjectives.
        {"A $500K salary", "A five hundred thousand dollar salary"},
        {"A £3.5m transfer", "A three point five million pound transfer"},
        // Impossible dates are read digit by digit; a leap year keeps its 29th of February.
        {"Filed 2023-02-29 by 3 people.", "Filed two zero two three, zero two, two nine by three people."},
        {"Filed 2024-02-30 by 3 people.", "Filed two zero two four, zero two, three zero by three people."},
        {"Filed 2024-02-29 by 3 people.", "Filed February twenty ninth twenty twenty four by three people."},
    };
    // No grammar is passed, so the library's own one runs, followed by the own rules for what it
    // leaves.
    for (const auto& [input, expected] : cases)
        EXPECT_EQ(EnglishTextNormalizer::normalizeForFrontend(input), expected) << input;
}

// The transform gets the whole match as group 0 and the captures after it. Returning nothing keeps
// the match as written: b has no digit and stays, while a1 and c2 are wrapped.
TEST(EnglishTextNormalizer, ApplyHandsEveryGroupToTheTransform) {
    const platform::unicode::Regex regex(u"([a-z])(\\d)?");
    std::vector<std::vector<std::u16string>> seen;
    const std::u16string out =
        EnglishTextNormalizer::apply(regex, u"a1 b c2", [&](const std::vector<std::u16string>& groups) {
            seen.push_back(groups);
            return groups[2].empty() ? std::nullopt : std::optional<std::u16string>(u"<" + groups[0] + u">");
        });
    // Going backwards, a replacement of a different length can't shift the matches still to come:
    // c2 grows to four characters before a1 is replaced.
    EXPECT_EQ(out, u"<a1> b <c2>");
    // From the last match to the first; an absent group is empty.
    EXPECT_EQ(seen,
              (std::vector<std::vector<std::u16string>>{{u"c2", u"c", u"2"}, {u"b", u"b", u""}, {u"a1", u"a", u"1"}}));
}

// Length and letters both count: one letter is too short, six too many, and a small letter, a full
// stop or an accent rules a word out, whether the accent is part of the letter or a combining mark
// after it.
TEST(EnglishInitialisms, CandidatesAreTwoToFiveASCIICapitals) {
    const std::vector<std::pair<std::string, bool>> cases{
        {"NASA", true},  {"TV", true},   {"ABCDE", true},      {"A", false},          {"ABCDEF", false},
        {"NaSA", false}, {"U.S", false}, {"\xC3\x89U", false}, {"E\xCC\x81U", false}, {"", false},
    };
    for (const auto& [word, expected] : cases) EXPECT_EQ(EnglishInitialisms::isCandidate(word), expected) << word;
    // Compares the complete set, so adding or removing an override has to be matched here.
    EXPECT_EQ(EnglishInitialisms::letterNameOverrides(), (std::set<std::string>{"AI", "US"}));
}

}  // namespace

namespace {

// English words for 0 to 9999 written from the rule, as the front end says them: the tens and the
// units apart.
std::string ruleWords(int n) {
    static const char* const small[] = {"zero",    "one",     "two",       "three",    "four",
                                        "five",    "six",     "seven",     "eight",    "nine",
                                        "ten",     "eleven",  "twelve",    "thirteen", "fourteen",
                                        "fifteen", "sixteen", "seventeen", "eighteen", "nineteen"};
    // The first two entries are placeholders: a rest below 20 is taken from the other table, so
    // this one is read from index 2 on.
    static const char* const tens[] = {"",      "",      "twenty",  "thirty", "forty",
                                       "fifty", "sixty", "seventy", "eighty", "ninety"};
    std::string words;
    // Recurses once at most for n up to 9999, as the thousands are then a single digit. For 1984
    // the parts are "one thousand", "nine hundred" and "eighty four".
    if (n >= 1000) words.append(ruleWords(n / 1000)).append(" thousand");
    if (n % 1000 >= 100) words.append(words.empty() ? "" : " ").append(small[n % 1000 / 100]).append(" hundred");
    const int rest = n % 100;
    // "zero" is said for 0 itself and not for an empty rest: 2000 ends as "two thousand".
    if (rest == 0) return words.empty() ? std::string(small[0]) : words;
    if (!words.empty()) words.append(" ");
    if (rest < 20) return words.append(small[rest]);
    words.append(tens[rest / 10]);
    if (rest % 10) words.append(" ").append(small[rest % 10]);
    return words;
}

// A decade as a reader says it: the year's words (the first ten years of a millennium as the
// count, a round century in hundreds, else two pairs) with the last word in the plural.
std::string decadeWords(int decade) {
    // The order of the cases matters. Below 100 comes first, or 80 would be split into "zero" and
    // "eighty"; the start of a millennium comes before the round century, or 2000 would be "twenty
    // hundred". So 1900 gives "nineteen hundred", 1980 "nineteen eighty" and 2010 "twenty ten".
    const int century = decade / 100, rest = decade % 100;
    std::string words = decade < 100            ? ruleWords(decade)
                        : century % 10 == 0 && rest < 10 ? ruleWords(decade)
                        : rest == 0                      ? ruleWords(century).append(" hundred")
                                                         : ruleWords(century).append(" ").append(ruleWords(rest));
    // ruleWords gives at least one word, so there is a last letter to look at. "nineteen eighty"
    // becomes "nineteen eighties", while "two thousand" and "twenty ten" take a plain s.
    if (words.back() == 'y') return words.substr(0, words.size() - 1).append("ies");
    return words.append("s");
}

// A form the grammar leaves as written reads the same beside another number, which the grammar
// reads, as alone: the 2000s had 3 crashes. Decades drawn at random, seeded.
TEST(EnglishTextNormalizer, ADecadeReadsAlikeBesideAnotherNumberAndAlone) {
    // Repeats the same draws on each run with a given standard library; the mapping from generator
    // to range is left to the library, so another one may draw other decades.
    const std::uint64_t seed = 2000;
    std::mt19937_64 random(seed);
    const auto draw = [&](int first, int last) { return std::uniform_int_distribution<int>(first, last)(random); };
    for (int k = 0; k < 60; ++k) {
        const bool twoDigits = draw(0, 3) == 0;
        // Gives 10 to 90 for two digits, about one draw in four, and otherwise 1000 to 2090, so
        // that starts of a millennium, round centuries and plain pairs can all come up.
        const int decade = twoDigits ? 10 * draw(1, 9) : 10 * draw(100, 209);
        std::string written = std::to_string(decade);
        // About half of the short decades get the apostrophe of '80s. The expected words are the
        // same with or without it, since the reading drops it.
        if (twoDigits && draw(0, 1) == 1) written.insert(0, "'");
        // Starts at 2 so that the plural "crashes" fits, and stays below 1000 because four digits
        // could be read as a year and not as the count that ruleWords gives.
        const int count = draw(2, 999);
        const std::string beside = std::string("The ").append(written).append("s had ").append(std::to_string(count));
        const std::string expected = std::string("The ").append(decadeWords(decade)).append(" had ").append(ruleWords(count));
        // For 2000 and 3 this compares "The 2000s had 3 crashes." with "The two thousands had
        // three crashes.", where the grammar has a number of its own to rewrite.
        EXPECT_EQ(EnglishTextNormalizer::normalizeForFrontend(beside + " crashes."), expected + " crashes.")
            << beside << " (seed " << seed << ")";
        // The same decade with no other number in the sentence has to give the same words.
        EXPECT_EQ(EnglishTextNormalizer::normalizeForFrontend(std::string("The ").append(written).append("s were loud.")),
                  std::string("The ").append(decadeWords(decade)).append(" were loud."))
            << written << " (seed " << seed << ")";
    }
}

TEST(EnglishTextNormalizer, ThreadsMayNormaliseAtTheSameTime) {
    const std::vector<std::string> inputs{"at 3:05 pm", "the 1980s", "(iv) x", "caf\xC3\xA9 21st", "3.14", "007"};
    std::vector<std::string> expected;
    for (const std::string& input : inputs) expected.push_back(normalizedWithoutGrammar(input));
    std::vector<std::thread> threads;
    std::atomic<int> mismatches{0};
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int round = 0; round < 50; ++round)
                for (std::size_t k = 0; k < inputs.size(); ++k)
                    if (normalizedWithoutGrammar(inputs[k]) != expected[k]) ++mismatches;
        });
    // The threads hold references to local variables, so they must end before the function does;
    // destroying a thread that is still joinable would also end the program.
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(mismatches.load(), 0);
}

}  // namespace
