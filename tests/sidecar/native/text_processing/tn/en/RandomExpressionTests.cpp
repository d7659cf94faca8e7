// Random short expressions built from the characters the number classes look at: every class
// either gives nothing or lower-level words joined by single spaces, and never trips the sanitizers.
#include "sidecar/native/text_processing/src/tn/en/cardinal.hpp"
#include "sidecar/native/text_processing/src/tn/en/date.hpp"
#include "sidecar/native/text_processing/src/tn/en/decimal.hpp"
#include "sidecar/native/text_processing/src/tn/en/fraction.hpp"
#include "sidecar/native/text_processing/src/tn/en/measure.hpp"
#include "sidecar/native/text_processing/src/tn/en/money.hpp"
#include "sidecar/native/text_processing/src/tn/en/ordinal.hpp"
#include "sidecar/native/text_processing/src/tn/en/time.hpp"
#include "sidecar/native/text_processing/src/tn/en/whitelist.hpp"
#include "sidecar/native/text_processing/src/tn/en/word.hpp"
#include "sidecar/native/text_processing/src/unicode.hpp"
#include "sidecar/native/text_processing/tn.hpp"

#include <gtest/gtest.h>
#include <optional>
#include <random>
#include <string>
#include <string_view>

namespace textnorm::tn::en {
namespace {

using Parser = std::optional<std::string> (*)(std::string_view);

// Draws one length from 1 to 7, then joins that many pieces with nothing between them, so
// neighbours can merge into new tokens: "1", "2" and "st" give "12st". The result is never empty,
// but it can hold doubled, leading or trailing blanks. The generator comes by reference, so each
// call goes on from where the last one stopped.
std::string randomExpression(std::mt19937& rng) {
    // An entry listed twice is drawn twice as often, as with "0", "1", "." and the plain space.
    // The twenty nines are more than 64 bits can hold, so they exercise the overflow paths.
    static const char* const pieces[] = {
        "0",
        "1",
        "2",
        "3",
        "5",
        "9",
        "0",
        "1",
        "12",
        "99",
        "2020",
        ".",
        ".",
        ",",
        "/",
        "-",
        ":",
        " ",
        " ",
        "$",
        "US$",
        "\u00A3",
        "Q",
        "q",
        "x",
        "s",
        "st",
        "th",
        "nd",
        "K",
        "M",
        "m",
        "k",
        "km",
        "in",
        "in.",
        "No.",
        "\u00B0C",
        "%",
        "pm",
        "a.m.",
        "est",
        "BC",
        "Jan",
        "the ",
        "million",
        "sq ft",
        "/hr",
        "'",
        "&",
        "#",
        "\u00A0",
        "99999999999999999999",
    };
    // Both bounds of this distribution are inclusive, so the last index is the size minus one.
    std::uniform_int_distribution<std::size_t> pick(0, std::size(pieces) - 1);
    std::uniform_int_distribution<int> length(1, 7);
    std::string text;
    for (int n = length(rng); n > 0; --n) text += pieces[pick(rng)];
    return text;
}

// An empty optional is a valid answer and ends the check. Otherwise all four expectations run,
// since EXPECT does not stop the function.
void expectWellFormed(const std::optional<std::string>& result, const std::string& input, const char* name) {
    if (!result) return;
    const std::string& out = *result;
    EXPECT_TRUE(is_valid_utf8(out)) << name << ": \"" << input << "\"";
    EXPECT_FALSE(out.empty()) << name << ": \"" << input << "\"";
    EXPECT_EQ(out.find("  "), std::string::npos) << name << ": \"" << input << "\" -> \"" << out << "\"";
    EXPECT_EQ(trim(out).size(), out.size()) << name << ": \"" << input << "\" -> \"" << out << "\"";
}

TEST(TnRandomExpressions, ClassesGiveNothingOrSingleSpacedWords) {
    const std::pair<const char*, Parser> classes[] = {
        {"cardinal", cardinal::parse},
        {"ordinal", ordinal::parse},
        {"decimal", decimal::parse},
        {"fraction", fraction::parse},
        {"money", money::parse},
        {"measure", measure::parse},
        {"measure span", measure::parse_span},
        {"date", date::parse},
        {"time", time::parse},
        {"whitelist", whitelist::parse},
        {"whitelist span", whitelist::parse_span},
        {"word", word::parse},
    };
    // A fixed seed repeats the same inputs on each run with the same standard library. Adding or
    // reordering pieces changes the whole sequence.
    std::mt19937 rng(26);
    for (int i = 0; i < 30000; ++i) {
        const std::string input = randomExpression(rng);
        for (const auto& [name, parse] : classes) expectWellFormed(parse(input), input, name);
        EXPECT_TRUE(is_valid_utf8(tn_normalize(input))) << input;
        EXPECT_TRUE(is_valid_utf8(tn_normalize_sentence_with_max_span(input, 16))) << input;
        // EXPECT failures do not end the loop, so this stops after the first bad input instead of
        // reporting thousands more.
        if (HasFailure()) break;
    }
}

}  // namespace
}  // namespace textnorm::tn::en
