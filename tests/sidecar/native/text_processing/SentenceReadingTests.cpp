// Sentences as a reader of meeting transcripts reads them: what the matcher writes, and what it
// leaves as words, one table per rule.
#include "sidecar/native/text_processing/custom_rules.hpp"
#include "sidecar/native/text_processing/itn.hpp"

#include <gtest/gtest.h>
#include <string>
#include <utility>
#include <vector>

namespace {

using Table = std::vector<std::pair<std::string, std::string>>;

// Runs each row with digit sequences off. The message names the spoken text and the limit, because
// a failure points to the same line for every row.
void expectSentences(const Table& table, std::size_t max_span = 16, bool guard_second = false) {
    for (const auto& [said, written] : table)
        EXPECT_EQ(textnorm::normalize_sentence_inner(said, max_span, false, guard_second), written)
            << "said: \"" << said << "\", span limit " << max_span;
}

// Puts single spaces between the words and none at the ends, so a run that the matcher leaves
// alone compares equal to its input.
std::string repeated(const std::string& word, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += (i ? " " : "") + word;
    return out;
}

class TextnormSentenceReading : public ::testing::Test {
protected:
    void SetUp() override { textnorm::custom_rules::clear_rules(); }
    void TearDown() override { textnorm::custom_rules::clear_rules(); }
};

// The neighbours decide. Before a noun, as in "one designer", the word is a count; after "no",
// "each" or "which", or before "of" or "another", it is a pronoun.
TEST_F(TextnormSentenceReading, PronounOneAndIdiomaticFirstStayWords) {
    expectSentences({
        {"No one asked about the budget.", "No one asked about the budget."},
        {"That is one of the main reasons.", "That is one of the main reasons."},
        {"help one another", "help one another"},
        {"each one of them", "each one of them"},
        {"Which one is it?", "Which one is it?"},
        {"First of all, thanks everyone.", "First of all, thanks everyone."},
        {"at first I was unsure", "at first I was unsure"},
        // Counts and ordinals a reader writes in digits.
        {"four engineers and one designer", "4 engineers and 1 designer"},
        {"one person came", "1 person came"},
        {"the first half", "the 1st half"},
        {"first item on the agenda", "1st item on the agenda"},
        {"the first of may", "1 may"},
    });
}

TEST_F(TextnormSentenceReading, WellFormedNumberIsReadWhole) {
    expectSentences({
        {"We closed one hundred and twenty three deals.", "We closed 123 deals."},
        {"one hundred and twenty three thousand four hundred and fifty six", "123456"},
        {"two million three hundred thousand and five users", "2300005 users"},
        {"a hundred and twenty guests", "120 guests"},
        {"one thousand and one things", "1001 things"},
        {"fifteen hundred per person", "1500 per person"},
        {"minus twelve degrees", "-12 degrees"},
    });
}

// Adding would turn "ten thirty" into 40 and "twenty one twenty two" into 43. Where no class reads
// the words as a time or a year, the whole run stays in words instead of becoming "10 30".
TEST_F(TextnormSentenceReading, NumbersSaidOneAfterAnotherAreNeverAddedUp) {
    expectSentences({
        {"See you at ten thirty.", "See you at ten thirty."},
        {"About fifty fifty.", "About fifty fifty."},
        {"It's twelve thirty.", "It's twelve thirty."},
        {"come back at ten fifteen", "come back at ten fifteen"},
        {"hindsight is twenty twenty", "hindsight is twenty twenty"},
        {"twenty one twenty two", "twenty one twenty two"},
        // What the time and date classes read stays read.
        {"see you at five thirty", "see you at 05:30"},
        {"at ten thirty p m", "at 10:30 p.m."},
        {"See you at twelve oh five.", "See you at 12:05."},
        {"flight seven forty seven", "flight 07:47"},
        {"in nineteen eighty four", "in 1984"},
        {"in twenty nineteen we grew", "in 2019 we grew"},
        {"by nineteen oh five", "by 1905"},
        // Numbers apart stay apart.
        {"five and six", "5 and 6"},
        {"one, two, three", "1, 2, 3"},
    });
    // Token by token, numbers said one after another are separate numbers.
    expectSentences({{"twenty one guests", "20 1 guests"}, {"ten thirty", "10 30"}}, 1);
}

// The time is the hour less the minutes: "ten to six" is 6:00 less 10, so 05:50. A counted noun
// after the words makes them a range, and so does "from" or "between" before them.
TEST_F(TextnormSentenceReading, MinutesToAnHourOnlyWithoutACountAfter) {
    expectSentences({
        {"We need five to ten people.", "We need 5 to 10 people."},
        {"Five to ten minutes.", "5 to 10 minutes."},
        {"five to ten percent", "5 to 10 %"},
        {"ten to twelve engineers", "10 to 12 engineers"},
        {"five to ten kilograms", "5 to 10 kg"},
        {"It is ten to six.", "It is 05:50."},
        {"leave at ten to six tomorrow", "leave at 05:50 tomorrow"},
        {"ten to six works for me", "05:50 works for me"},
        {"we are open from ten to six", "we are open from 10 to 6"},
        {"between five to ten people", "between 5 to 10 people"},
        {"twenty five minutes to three", "02:35"},
    });
    // With the whole text as one span there is no neighbour to suggest a range, so the time
    // reading holds: 10:00 less 5 minutes is 09:55.
    EXPECT_EQ(textnorm::normalize_inner("ten to six", false), "05:50");
    EXPECT_EQ(textnorm::normalize_inner("five to ten", false), "09:55");
}

// Single digits are set side by side as text, not added: "nine four" begins 94, not 13. An "oh"
// that only opens the sentence is no zero.
TEST_F(TextnormSentenceReading, DigitRunsKeepTheirGrouping) {
    expectSentences({
        {"You can reach me at five five five one two three four.", "You can reach me at 5551234."},
        {"the code is nine four seven two one", "the code is 94721"},
        // Longer than the span limit, still one digit string.
        {repeated("one two three", 6), "123123123123123123"},
        {"Oh five people came", "Oh 5 people came"},
    });
    // Three digit words are read whole under a limit of 2, because the span limit does not bind
    // digit runs.
    expectSentences({{"dial one two three now", "dial 123 now"}}, 2);
    // Beyond a signed 128-bit value the run stays as said, never partly read.
    const std::string forty = repeated("nine", 40);
    // The largest such value has 39 digits, so forty nines overflow it; reading only the part that
    // fits would write a wrong number.
    expectSentences({{"call " + forty, "call " + forty}});
}

// An abbreviation that ends in a stop absorbs the sentence's own, whether that follows directly or
// after a space. A result without one, such as "$5", keeps the sentence's stop.
TEST_F(TextnormSentenceReading, FullStopIsNeverDoubled) {
    expectSentences({
        {"Send it to me at five p m.", "Send it to me at 05:00 p.m."},
        {"Send it to me at five p m .", "Send it to me at 05:00 p.m."},
        {"for example.", "e.g."},
        {"it costs five dollars.", "it costs $5."},
        {"we start at five p m. Then lunch.", "we start at 05:00 p.m. Then lunch."},
    });
}

// The word needs a number or an address next to it: "plus five" gives "+ 5", while "C plus plus"
// stays. "question mark" is written as a sign without either.
TEST_F(TextnormSentenceReading, SymbolWordsOnlyBesideNumbersOrAddresses) {
    expectSentences({
        {"Plus we need more time.", "Plus we need more time."},
        {"Let's hash it out.", "Let's hash it out."},
        {"a dash of salt", "a dash of salt"},
        {"the pipe is broken", "the pipe is broken"},
        {"what percent of users", "what percent of users"},
        {"that equals success", "that equals success"},
        {"C plus plus", "C plus plus"},
        {"two plus two equals four", "2 + 2 = 4"},
        {"room four dash six", "room 4 - 6"},
        {"plus five", "+ 5"},
        {"visit example.com slash pricing", "visit example.com / pricing"},
        {"question mark", "?"},
    });
}

TEST_F(TextnormSentenceReading, LoneSecondGuard) {
    expectSentences({{"I can do it in a second.", "I can do it in a second."}, {"on the twenty second", "on the 22nd"}},
                    16, true);
}

TEST_F(TextnormSentenceReading, SpanLimitIsClampedTo64) {
    // A phrase one token longer than the clamp is never a span, whatever limit is asked for.
    const std::string longest = repeated("la", 64);
    const std::string tooLong = repeated("la", 65);
    textnorm::custom_rules::add_rule(longest, "song");
    textnorm::custom_rules::add_rule(tooLong, "long song");
    // The last limit is the largest std::size_t, to which nothing can be added without wrapping
    // round. All three act as 64, so the first 64 words match the shorter phrase and one "la" is
    // left over.
    for (const std::size_t limit : {std::size_t{65}, std::size_t{1000}, static_cast<std::size_t>(-1)})
        EXPECT_EQ(textnorm::normalize_sentence_inner(tooLong, limit, false, false), "song la") << limit;
    EXPECT_EQ(textnorm::normalize_sentence_inner(longest, 64, false, false), "song");
    // The limit is one token below the length of the phrase, so the rule cannot match and the
    // words stay.
    EXPECT_EQ(textnorm::normalize_sentence_inner(longest, 63, false, false), longest);
}

// Endless runs of number words stay as said, each read at most once; a huge span limit reads as 64.
TEST_F(TextnormSentenceReading, HostileRunsOfNumberWords) {
    // Each run has 400 words, far more than a span can hold, and no part of it may be turned into
    // digits.
    for (const char* word : {"one", "hundred", "twenty", "thousand", "oh"}) {
        const std::string run = repeated(word, 400);
        EXPECT_EQ(textnorm::normalize_sentence_inner(run, 16, false, false), run) << word;
    }
    // This text mixes a number that is read with a "ten thirty" that is not. Only the agreement of
    // the two limits is checked, not the wording of the result.
    const std::string chatter = repeated("we closed one hundred and twenty three deals at ten thirty", 30);
    EXPECT_EQ(textnorm::normalize_sentence_inner(chatter, static_cast<std::size_t>(-1), false, false),
              textnorm::normalize_sentence_inner(chatter, 64, false, false));
}

}  // namespace
