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

std::optional<std::string> normalize(const char* text) { return taken(textnorm_tn_normalize(text)); }
std::optional<std::string> sentence(const char* text) { return taken(textnorm_tn_normalize_sentence(text)); }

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
    for (const auto& [text, expected] : rows) EXPECT_EQ(normalize(text), expected) << text;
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
    for (const auto& [text, expected] : rows) EXPECT_EQ(sentence(text), expected) << text;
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
    for (const auto& [text, expected] : rows) EXPECT_EQ(sentence(text), expected) << text;
    // Alone in the whole-string cascade the forms keep their table reading.
    EXPECT_EQ(normalize("in."), "inches");
    EXPECT_EQ(normalize("No."), "number");
}

TEST(TnSentenceMatcher, SpanCascadeScores) {
    const auto whitelist = textnorm::tn_parse_span("Dr.");
    ASSERT_TRUE(whitelist);
    EXPECT_EQ(whitelist->score, 100);
    const std::pair<const char*, int> scores[] = {
        {"$5", 95},   {"5 km", 90}, {"1990", 88}, {"3:30", 85}, {"3/4", 81},
        {"22nd", 75}, {"3.14", 73}, {"42", 70},   {"mp3", 60},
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
        threads.emplace_back([&results, i] { results[i] = sentence("Dr. Lee ran 5 km in 20 min."); });
    }
    for (std::thread& thread : threads) thread.join();
    for (const auto& result : results) EXPECT_EQ(result, "doctor Lee ran five kilometers in twenty minutes.");
}

}  // namespace
