/*
 * Runs the complete written-to-spoken conversion for English, where many classes compete for the
 * same text. Three entries are covered: one reads the whole string as a single expression, one
 * finds expressions inside a sentence, and one reads a single span and reports its score. Strings
 * from the C interface pass through a helper that copies and frees them, so the tests compare
 * ordinary optional strings. Several inputs appear under more than one entry because the readings
 * differ on purpose, and a change to one entry should be checked against the others.
 */
#include "sidecar/native/text_processing/textnorm.h"
#include "sidecar/native/text_processing/tn.hpp"

#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

// Takes over a string returned by the library. A null pointer becomes an empty optional, so a
// failed call shows up as a mismatch and not as a crash. The text is copied before the buffer is
// released, and the release goes through the library's own function because the library allocated
// it.
std::optional<std::string> taken(char* out) {
    if (out == nullptr) return std::nullopt;
    std::string text(out);
    textnorm_free_string(out);
    return text;
}

// Text that no class reads comes back unchanged and not as null, as the "hello  world" row shows
// with its double space.
std::optional<std::string> cascadeNormalize(const char* text) { return taken(textnorm_tn_normalize(text)); }
std::optional<std::string> cascadeSentence(const char* text) { return taken(textnorm_tn_normalize_sentence(text)); }

using Row = std::pair<const char*, const char*>;

// Several classes could read these inputs, and the expected words show which one wins. "12345" is
// read digit by digit while "12,345" and "-12345" are read as quantities. "1990 s" is a decade
// because 1990 ends in zero, whereas "1995 s" falls to the seconds reading.
TEST(TnWholeCascade, ClassOrderDecidesTheReading) {
    const Row rows[] = {
        {"1990", "nineteen ninety"},  // date before cardinal
        {"2000", "two thousand"},     // a round year is left to the cardinal class
        {"12345", "one two three four five"},
        {"12,345", "twelve thousand three hundred and forty five"},
        {"-12345", "minus twelve thousand three hundred and forty five"},
        {"Dr.", "doctor"},
        {"  $5  ", "five dollars"},
        {"5 in", "five inches"},
        {"1990 s", "nineteen nineties"},  // not seconds: the measure guard hands it to the date class
        {"1995 s", "one thousand nine hundred and ninety five seconds"},
        {"3:30", "three thirty"},
        {"3/4", "three quarters"},
        {"22nd", "twenty second"},
        {"3.14", "three point one four"},
        {"1.5 million", "one point five million"},
        {"5 min", "five minutes"},
        {"1/2/2020", "january second twenty twenty"},  // date before fraction
        {"AT&T", "AT&T"},                              // the word class reads spans only
        {"No. 5", "No. 5"},
        {"hello  world", "hello  world"},
    };
    // An empty optional compares unequal to any expected text, so a null result is reported with
    // the input beside it.
    for (const auto& [text, expected] : rows) EXPECT_EQ(cascadeNormalize(text), expected) << text;
}

// Here the matcher has to find where an expression starts and ends, and words around it stay as
// they are. "AT&T" becomes "AT and T", although the whole-string entry leaves the same text alone.
TEST(TnSentenceMatcher, ReadsExpressionsInsideSentences) {
    const Row rows[] = {
        {"Dr. Smith paid $5 on 01/05/2020.", "doctor Smith paid five dollars on january fifth twenty twenty."},
        {"It was 20\u00B0C at 3:30 pm.", "It was twenty degrees Celsius at three thirty PM."},
        {"The 1990s were cheap: $1.50 a day.", "The nineteen nineties were cheap: one dollar fifty cents a day."},
        {"Buy 2.5 kg of AT&T stock e.g. today", "Buy two point five kilograms of AT and T stock for example today"},
        {"Meet on January 5, 2020 at 9:45 pm EST", "Meet on january fifth, twenty twenty at nine forty five PM EST"},
        {"He came 3rd of 12345 in 2000", "He came third of one two three four five in two thousand"},
    };
    for (const auto& [text, expected] : rows) EXPECT_EQ(cascadeSentence(text), expected) << text;
}

// A sentence's own punctuation is no part of the expression it follows: each sentence reads the same
// with a mark after it as without, and the mark follows the reading once.
TEST(TnSentenceMatcher, ASentenceKeepsItsOwnPunctuation) {
    // None of these rows ends in a mark of its own, since the loop below adds one. Many end in a
    // digit, where a following full stop, comma or colon could be mistaken for part of a number,
    // date or time.
    const Row rows[] = {
        {"I paid $19.99", "I paid nineteen dollars ninety nine cents"},
        {"It costs \u00A33.50", "It costs three pounds fifty pence"},
        {"We met on 2023-10-05", "We met on october fifth twenty twenty three"},
        {"Ping 192.168.1.1", "Ping one nine two dot one six eight dot one dot one"},
        {"It was January 5, 2020", "It was january fifth, twenty twenty"},
        {"I bought 5", "I bought five"},
        {"Call (555) 123-4567", "Call five five five, one two three, four five six seven"},
        {"Is it $5", "Is it five dollars"},
        {"July 4th, 1776", "july fourth, seventeen seventy six"},
        {"The meeting is at 3:30", "The meeting is at three thirty"},
        {"Pi is 3.14", "Pi is three point one four"},
        {"Email me at john@example.com", "Email me at john at example dot com"},
        {"It weighs 5 kg", "It weighs five kilograms"},
        {"It was in 1990", "It was in nineteen ninety"},
        {"The 21st", "The twenty first"},
    };
    // The marks are std::string objects so that adding one to a const char* row joins text and
    // does not move a pointer.
    for (const std::string mark : {".", ",", "?", "!", ";", ":"}) {
        for (const auto& [text, expected] : rows) {
            // The bare sentence is checked first, which tells a wrong reading apart from a wrong
            // treatment of the mark.
            EXPECT_EQ(cascadeSentence(text), expected) << text;
            EXPECT_EQ(cascadeSentence((text + mark).c_str()), expected + mark) << text << mark;
            EXPECT_EQ(cascadeSentence((text + mark + " Then more").c_str()), expected + mark + " Then more")
                << text << mark;
        }
    }
    // The full stop of "p.m." belongs to the abbreviation, so "7 p.m. tomorrow" loses it and "7
    // p.m.?" keeps just the question mark. At the end of the text it also closes the sentence, and
    // one stop remains: "seven PM.". In "Come in." the word has no number before it and is not
    // read as a unit.
    const Row inside[] = {
        {"It costs \u00A33.50, right?", "It costs three pounds fifty pence, right?"},
        {"I bought 5, then 6.", "I bought five, then six."},
        {"Was it $5?!", "Was it five dollars?!"},
        {"(It was $5.)", "(It was five dollars.)"},
        // An abbreviation owns its full stop; where that stop ends the text, the text still ends in one.
        {"Meet me at 7 p.m.", "Meet me at seven PM."},
        {"Meet me at 7 p.m. tomorrow", "Meet me at seven PM tomorrow"},
        {"Is it 7 p.m.?", "Is it seven PM?"},
        {"Bring pens, paper, etc.", "Bring pens, paper, et cetera."},
        {"Pens, etc., and paper", "Pens, et cetera, and paper"},
        {"etc. and more", "et cetera and more"},
        {"Dr. Smith has No. 5 at 5 in.", "doctor Smith has number five at five inches."},
        {"Use e.g. this", "Use for example this"},
        {"Come in.", "Come in."},
    };
    for (const auto& [text, expected] : inside) EXPECT_EQ(cascadeSentence(text), expected) << text;
    // The whole-string cascade keeps its class readings.
    EXPECT_EQ(cascadeNormalize("$19.99."), "nineteen point nine nine dollars");
    // The whole-string entry gives no closing stop here, while a sentence ending in "etc." does
    // keep one.
    EXPECT_EQ(cascadeNormalize("etc."), "et cetera");
}

// Readings where English says a written form otherwise than the class rules alone would.
TEST(TnSentenceMatcher, ReadsAsEnglishSaysIt) {
    // Many rows come in pairs that show where a rule stops. "Call 911" is read by digits, but "911
    // people came" lacks the verb and "Call 912" is not a service number. "24/7" and "80/20" are
    // read as two numbers, while "3/7" remains a fraction. A written "the" before "1Q2024" is not
    // doubled by the article in the reading.
    const Row rows[] = {
        // A reading that brings its own article after a written one.
        {"the 1Q2024 results", "the first quarter of twenty twenty four results"},
        {"1Q2024 results", "the first quarter of twenty twenty four results"},
        {"He is 5'6\" tall", "He is five feet six inches tall"},
        {"She is 6\u20321\u2033 tall", "She is six feet one inch tall"},
        // Names said with the cardinal; kings keep the ordinal.
        {"World War II ended", "World War two ended"},
        {"after World War I", "after World War one"},
        {"Super Bowl LVII", "Super Bowl fifty seven"},
        {"Henry VIII was king", "Henry eighth was king"},
        // Idiomatic pairs are two numbers.
        {"Open 24/7", "Open twenty four seven"},
        {"the 80/20 rule", "the eighty twenty rule"},
        {"a 50/50 chance", "a fifty fifty chance"},
        {"Add 3/7 cup", "Add three sevenths cup"},
        // Service numbers after a verb of calling, digit by digit.
        {"Call 911", "Call nine one one"},
        {"Dial 999 now", "Dial nine nine nine now"},
        {"ring 112", "ring one one two"},
        {"Text 311 for help", "Text three one one for help"},
        {"911 people came", "nine hundred and eleven people came"},
        {"Call 912", "Call nine hundred and twelve"},
        // Dimensions, ranges and local numbers.
        {"a 10x12 ft. room", "a ten by twelve feet room"},
        {"a 1920x1080 screen", "a one thousand nine hundred and twenty by one thousand eighty screen"},
        {"2-3 volunteers", "two to three volunteers"},
        {"Pages 10-20", "Pages ten to twenty"},
        {"Call 555-1234", "Call five five five, one two three four"},
        // A one-digit field after the colon is a ratio in running text.
        {"a 16:9 screen", "a sixteen to nine screen"},
        {"a 4:3 display", "a four to three display"},
        {"at 3:30", "at three thirty"},
        {"at 12:05", "at twelve oh five"},
        // A street suffix needs a name before it.
        {"I have 2 Dr appointments", "I have two doctor appointments"},
        {"I live at 12 Main Dr", "I live at twelve Main Drive"},
        {"It is at 123 N St", "It is at one twenty three North Street"},
        // Closed unit and abbreviation tables keep what they hold.
        {"Approx. 5 Mbps and 2 tbsp and 1 tsp", "Approx. five Mbps and two tbsp and one tsp"},
    };
    for (const auto& [text, expected] : rows) EXPECT_EQ(cascadeSentence(text), expected) << text;
    // The same text can be read otherwise when it stands alone: "16:9" is a time here, "sixteen oh
    // nine", but a ratio inside a sentence. Feet and inches marks without an inch digit, as in the
    // last row, are left as they are.
    const Row whole[] = {
        {"3:3", "three oh three"},
        {"16:9", "sixteen oh nine"},
        {"24/7", "twenty four seven"},
        {"Call 911", "Call nine one one"},
        {"911", "nine hundred and eleven"},
        {"5'6\"", "five feet six inches"},
        {"5'\"", "5'\""},
    };
    for (const auto& [text, expected] : whole) EXPECT_EQ(cascadeNormalize(text), expected) << text;
}

TEST(TnSentenceMatcher, InAndNoStayOrdinaryWords) {
    const Row rows[] = {
        {"Come in.", "Come in."},
        {"No. I agree.", "No. I agree."},
        {"3 in 4 people", "three in four people"},
        {"born in 1990 in Paris", "born in nineteen ninety in Paris"},
        {"It is 5 in. long", "It is five inches long"},
        {"a 5in screen", "a five inches screen"},
        {"Room No. 5 is free", "Room number five is free"},
        {"Room No.5", "Room number five"},
    };
    for (const auto& [text, expected] : rows) EXPECT_EQ(cascadeSentence(text), expected) << text;
    // Alone in the whole-string cascade the forms keep their table reading.
    EXPECT_EQ(cascadeNormalize("in."), "inches");
    // This holds for "No." alone; the same entry returns "No. 5" unchanged, and it takes the
    // sentence entry to read that as "number five".
    EXPECT_EQ(cascadeNormalize("No."), "number");
}

// The parts of a range are read by what they look like: 1990 and 1995 as years, 55 and 1234 as
// plain numbers. A Roman numeral depends on the word before it, so "Chapter IV" takes the cardinal
// and "Henry VIII" the ordinal.
TEST(TnWholeCascade, CodesAddressesRangesAndNumerals) {
    const Row rows[] = {
        {"1990-1995", "nineteen ninety to nineteen ninety five"},
        // The range class comes before telephone, and leaves it a local number.
        {"555-1234", "five five five, one two three four"},
        {"55-1234", "fifty five to one thousand two hundred and thirty four"},
        {"(555) 123-4567", "five five five, one two three, four five six seven"},
        {"1-800-FLOWERS", "one, eight hundred, FLOWERS"},
        {"Chapter IV", "Chapter four"},
        {"Henry VIII", "Henry eighth"},
        {"y=-3", "y equals minus three"},
        {"john.smith@nvidia.com", "john dot smith at NVIDIA dot com"},
        {"192.168.1.1", "one nine two dot one six eight dot one dot one"},
        {"mid-1990s", "mid nineteen nineties"},
        // Serial and address read spans only.
        {"RTX-4090", "RTX-4090"},
        {"A3", "A3"},
        {"123 Main St", "123 Main St"},
        // Ordinary words after a capitalised word are no numeral.
        {"He did", "He did"},
        {"Very mild", "Very mild"},
    };
    for (const auto& [text, expected] : rows) EXPECT_EQ(cascadeNormalize(text), expected) << text;
}

// Codes and street addresses that the whole-string entry returns untouched are read here, since
// the matcher works on spans. Ordinary words made of numeral letters, such as "did", "mild" and
// "civil", must survive after a capitalised word. The loose form "IIII" is accepted as four, but
// "IIIIIIV" is left as written.
TEST(TnSentenceMatcher, CodesAddressesRangesAndNumerals) {
    const Row rows[] = {
        {"Buy the RTX-4090 now", "Buy the RTX-four thousand ninety now"},
        {"He did it.", "He did it."},
        {"It did, and Very mild Ok civil", "It did, and Very mild Ok civil"},
        {"Henry VIII and Henry viii met Louis XIV.", "Henry eighth and Henry eighth met Louis fourteenth."},
        {"Read Part IIII now", "Read Part four now"},
        {"See Chapter IIIIIIV now", "See Chapter IIIIIIV now"},
        {"Send it to 123 Main St, Springfield, IL 62704 today",
         "Send it to one twenty three Main Street, Springfield, Illinois six two seven zero four today"},
        {"Mail john@example.xyz or visit https://nvidia.com/drivers today",
         "Mail john at example dot XYZ or visit HTTPS colon slash slash NVIDIA dot com slash drivers today"},
        {"Call +1 (555) 123-4567 now", "Call plus one, five five five, one two three, four five six seven now"},
        {"Solve y=-3 and 2+2=4.", "Solve y equals minus three and two plus two equals four."},
        {"It ran 1990-1995 and 5-10 km a day.",
         "It ran nineteen ninety to nineteen ninety five and five to ten kilometers a day."},
    };
    for (const auto& [text, expected] : rows) EXPECT_EQ(cascadeSentence(text), expected) << text;
}

// Scores give the ranking among classes for a span, so these numbers matter relative to one
// another. A bare "1990" scores 88 as a date against 70 for the plain number "42", and the title
// "Dr." stands above the other spans listed at 100.
TEST(TnSentenceMatcher, SpanCascadeScores) {
    const auto whitelist = textnorm::tn_parse_span("Dr.");
    // The next line dereferences the result, so an empty one has to stop the test here; an EXPECT
    // would carry on into it.
    ASSERT_TRUE(whitelist);
    EXPECT_EQ(whitelist->score, 100);
    const std::pair<const char*, int> scores[] = {
        {"$5", 95},         {"5 km", 90},        {"1990", 88},       {"3:30", 85}, {"3/4", 81},
        {"22nd", 75},       {"3.14", 73},        {"42", 70},         {"AT&T", 60}, {"x=5", 96},
        {"Chapter IV", 94}, {"123 Main St", 89}, {"nvidia.com", 82}, {"1-5", 79},  {"555.123.4567", 78},
        {"RTX4090", 65},    {"mp3", 65},
    };
    for (const auto& [text, score] : scores) {
        const auto result = textnorm::tn_parse_span(text);
        // A failure here leaves the test function, not just this pass of the loop, and the rows
        // after it go unchecked.
        ASSERT_TRUE(result) << text;
        EXPECT_EQ(result->score, score) << text;
    }
    // The whole-string entry reads "in." as "inches", but a span must not, or "Come in." would be
    // at risk in a sentence. "3 in" is declined for the same reason, which protects "3 in 4
    // people".
    EXPECT_FALSE(textnorm::tn_parse_span("in."));
    EXPECT_FALSE(textnorm::tn_parse_span("3 in"));
}

// Threads call the sentence entry at the same time and must all get the full reading, which passes
// through the title, number and unit lookups. Whether they are also the first callers depends on
// the process: once another test has used the library there, the first use has already happened.
TEST(TnSentenceMatcher, TablesBuiltOnceUnderConcurrentFirstUse) {
    std::vector<std::thread> threads;
    // The vector gets its full size before a thread starts, so it does not move while threads
    // write. Each thread writes to its own element, and for that no lock is needed.
    std::vector<std::optional<std::string>> results(8);
    for (std::size_t i = 0; i < results.size(); ++i) {
        // The index is captured by value because the loop goes on changing its own copy while the
        // threads run.
        threads.emplace_back([&results, i] { results[i] = cascadeSentence("Dr. Lee ran 5 km in 20 min."); });
    }
    // Joining comes before the results are read, so that the writes are finished and visible.
    // Destroying a thread object that is still joinable would also end the program.
    for (std::thread& thread : threads) thread.join();
    for (const auto& result : results) EXPECT_EQ(result, "doctor Lee ran five kilometers in twenty minutes.");
}

}  // namespace
