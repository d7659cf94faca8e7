/*
 * Checks the table of custom rules, which maps a spoken form to the text written for it. Tests
 * reach it through its own functions, through the normalisers that consult it and through the C
 * functions. The table is shared by the whole process, so each test starts and ends with it empty.
 * The last test changes it from several threads while others normalise text.
 */
#include "sidecar/native/text_processing/custom_rules.hpp"
#include "sidecar/native/text_processing/itn.hpp"
#include "sidecar/native/text_processing/textnorm.h"

#include <atomic>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace textnorm::custom_rules;

class TextnormCustomRules : public ::testing::Test {
protected:
    void SetUp() override { clear_rules(); }
    // Clearing here as well keeps rules from reaching other tests in the same program, which would
    // then normalise text differently.
    void TearDown() override { clear_rules(); }
};

// parse compares the text as given, so a doubled space inside it is a mismatch. normalize_inner
// still finds the rule when there are spaces around the text.
TEST_F(TextnormCustomRules, MatchesWholeTextCaseInsensitively) {
    add_rule("Twenty Two", "XXII");
    EXPECT_EQ(parse("twenty two"), "XXII");
    EXPECT_EQ(parse("TWENTY TWO"), "XXII");
    EXPECT_EQ(textnorm::normalize_inner("  twenty two  ", false), "XXII");
    EXPECT_EQ(parse("twenty two people"), std::nullopt);
    EXPECT_EQ(parse("twenty  two"), std::nullopt);
    // Spans of the sentence matcher are rebuilt with single spaces.
    EXPECT_EQ(textnorm::normalize_sentence_inner("we are twenty \u00a0two", 16, false, false), "we are XXII");
}

TEST_F(TextnormCustomRules, LowerCasesBeyondAscii) {
    add_rule("\u00c9COLE \u0130", "ok");
    EXPECT_EQ(parse("\u00e9cole i\u0307"), "ok");
    EXPECT_EQ(parse("\u00c9cole \u0130"), "ok");
}

TEST_F(TextnormCustomRules, AddReplacesInPlaceAndRemoveIsCaseInsensitive) {
    add_rule("acme", "ACME");
    add_rule("open ai", "OpenAI");
    add_rule("Acme", "Acme Inc.");
    EXPECT_EQ(rule_count(), 2u);
    EXPECT_EQ(parse("acme"), "Acme Inc.");
    EXPECT_TRUE(remove_rule("ACME"));
    EXPECT_FALSE(remove_rule("acme"));
    EXPECT_EQ(rule_count(), 1u);
    EXPECT_EQ(parse("open ai"), "OpenAI");
    clear_rules();
    EXPECT_EQ(rule_count(), 0u);
}

// The rule is stored and counted, but even the very same padded text does not find it.
TEST_F(TextnormCustomRules, SpokenFormWithSurroundingSpacesNeverMatches) {
    add_rule(" padded ", "P");
    EXPECT_EQ(parse("padded"), std::nullopt);
    EXPECT_EQ(parse(" padded "), std::nullopt);
    EXPECT_EQ(rule_count(), 1u);
}

// A rule that gives back its own input still counts as a match, so "five" is not turned into 5
// afterwards. "twenty five" is a different spoken form and still becomes 25.
TEST_F(TextnormCustomRules, IdentityRuleStopsBothCascades) {
    add_rule("five", "five");
    EXPECT_EQ(textnorm::normalize_inner("five", false), "five");
    EXPECT_EQ(textnorm::normalize_sentence_inner("five", 16, false, false), "five");
    EXPECT_EQ(textnorm::normalize_sentence_inner("twenty five", 16, false, false), "25");
}

// Readers normalise while writers add, replace and remove rules; run under the sanitizers
// this also checks that the table is never read while it changes.
TEST_F(TextnormCustomRules, ConcurrentReadersAndWriters) {
    std::atomic<bool> stop{false};
    std::atomic<int> bad{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < 4; ++r) {
        readers.emplace_back([&] {
            while (!stop.load()) {
                // The result is copied before it is freed, and a null result becomes a text that
                // counts as bad.
                char* out = textnorm_normalize_sentence("ping the alpha team at twenty one");
                const std::string text = out ? out : "<null>";
                textnorm_free_string(out);
                // The four texts match the states a reader may meet: no rule for these words,
                // "alpha" from either writer, or the longer "alpha team". Anything else means a
                // reader saw a half-made change.
                if (text != "ping the alpha team at 21" && text != "ping the ALPHA team at 21" &&
                    text != "ping the Alpha team at 21" && text != "ping the Alpha Team at 21") {
                    bad.fetch_add(1);
                }
                (void)textnorm_rule_count();
            }
        });
    }
    std::vector<std::thread> writers;
    for (int w = 0; w < 2; ++w) {
        writers.emplace_back([w] {
            for (int i = 0; i < 300; ++i) {
                textnorm_add_rule("alpha", w == 0 ? "ALPHA" : "Alpha");
                textnorm_add_rule("alpha team", "Alpha Team");
                const std::string extra = "rule " + std::to_string(w) + " " + std::to_string(i);
                textnorm_add_rule(extra.c_str(), "x");
                textnorm_remove_rule("Alpha Team");
                textnorm_remove_rule(extra.c_str());
                if (i % 50 == 0) textnorm_clear_rules();
            }
        });
    }
    // Writers must finish first, and stop must be set before the readers are joined, since they
    // loop until they see it.
    for (auto& writer : writers) writer.join();
    stop.store(true);
    for (auto& reader : readers) reader.join();
    EXPECT_EQ(bad.load(), 0);
    // Each writer removes "alpha team" and its extra rule after adding them, so only "alpha",
    // shared by both writers, can remain.
    EXPECT_LE(textnorm_rule_count(), 1u);
}

}  // namespace
