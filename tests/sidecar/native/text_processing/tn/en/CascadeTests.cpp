#include "sidecar/native/text_processing/textnorm.h"
#include "sidecar/native/text_processing/tn.hpp"

#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

std::optional<std::string> taken(char* out) {
    if (out == nullptr) return std::nullopt;
    std::string text(out);
    textnorm_free_string(out);
    return text;
}

std::optional<std::string> cascadeNormalize(const char* text) { return taken(textnorm_tn_normalize(text)); }
std::optional<std::string> cascadeSentence(const char* text) { return taken(textnorm_tn_normalize_sentence(text)); }

using Row = std::pair<const char*, const char*>;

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
    for (const auto& [text, expected] : rows) EXPECT_EQ(cascadeNormalize(text), expected) << text;
}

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
    EXPECT_EQ(cascadeNormalize("No."), "number");
}

TEST(TnWholeCascade, CodesAddressesRangesAndNumerals) {
    const Row rows[] = {
        {"1990-1995", "nineteen ninety to nineteen ninety five"},
        // The range class comes before telephone.
        {"555-1234", "five hundred and fifty five - one thousand two hundred and thirty four"},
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

TEST(TnSentenceMatcher, SpanCascadeScores) {
    const auto whitelist = textnorm::tn_parse_span("Dr.");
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
        ASSERT_TRUE(result) << text;
        EXPECT_EQ(result->score, score) << text;
    }
    EXPECT_FALSE(textnorm::tn_parse_span("in."));
    EXPECT_FALSE(textnorm::tn_parse_span("3 in"));
}

TEST(TnSentenceMatcher, TablesBuiltOnceUnderConcurrentFirstUse) {
    std::vector<std::thread> threads;
    std::vector<std::optional<std::string>> results(8);
    for (std::size_t i = 0; i < results.size(); ++i) {
        threads.emplace_back([&results, i] { results[i] = cascadeSentence("Dr. Lee ran 5 km in 20 min."); });
    }
    for (std::thread& thread : threads) thread.join();
    for (const auto& result : results) EXPECT_EQ(result, "doctor Lee ran five kilometers in twenty minutes.");
}

}  // namespace
