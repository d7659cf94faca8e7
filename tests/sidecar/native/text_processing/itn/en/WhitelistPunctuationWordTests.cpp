/*
 * Checks three parsers that turn spoken English into written form, using tables of input and
 * expected text. The whitelist parser swaps known phrases inside running text, while its span
 * entry accepts or declines a span as a whole; the punctuation and word parsers also take their
 * input as one unit. A row with none expects the parser to decline, which differs from returning
 * the text unchanged. The tests share no state and can run in any order.
 */
#include "sidecar/native/text_processing/src/itn/en/punctuation.hpp"
#include "sidecar/native/text_processing/src/itn/en/whitelist.hpp"
#include "sidecar/native/text_processing/src/itn/en/word.hpp"
#include "tests/sidecar/native/text_processing/itn/en/ClassCase.hpp"

namespace textnorm::itn::en {
namespace {

using testing::expectTable;
using testing::none;

// The first letter of the matched text decides the capital: "doctor" gives "dr.", while "Doctor"
// and "DOCTOR" both give "Dr.". Two different phrases in one input are both replaced, but in
// "mister mister" the repeat stays as written.
TEST(ItnWhitelistClass, Table) {
    // Some phrases must fill the whole input: "r t x" alone is read, "r t x one" is declined, and
    // the outer spaces of " r t x " are dropped. Titles match inside longer text and keep the
    // spacing around them, so " doctor " gives " dr. ".
    expectTable(whitelist::parse, {
                                      {"doctor smith", "dr. smith"},
                                      {"Doctor Smith", "Dr. Smith"},
                                      {"DOCTOR", "Dr."},
                                      {"Mister and Misses Jones", "Mr. and Mrs. Jones"},
                                      {"For example", "E.g."},
                                      {"saint louis", "st. louis"},
                                      {"seven eleven", "7-eleven"},
                                      {"s and p five hundred", "S&P 500"},
                                      {"l g a eleven fifty", "LGA 1150"},
                                      {"cat five e", "CAT5e"},
                                      {"p c i e x eight", "PCIe x8"},
                                      {"c u d n n", "cuDNN"},
                                      {" r t x ", "RTX"},
                                      {"r t x one", none},
                                      {"the cat five e cable", none},
                                      {"mister mister", "mr. mister"},
                                      {" doctor ", " dr. "},
                                      {"my doctor", "my dr."},
                                      {"she misses him", "she mrs. him"},
                                      {"nothing here", none},
                                      // Whole words only: a phrase inside a longer word is no phrase.
                                      {"doctoral", none},
                                      {"the saints", none},
                                      {"doctor's note", "dr.'s note"},
                                  });
}

// In UTF-8 "İ" takes two bytes and its lower-case form three, so "Doctor" starts at byte 5 of the
// first input but at byte 7 of its lower-cased form. An offset used on the wrong string would cut
// two bytes off.
TEST(ItnWhitelistClass, CaseInsensitiveMatchKeepsBytesAroundLongerLowerCasing) {
    // "İ" lower-cases to two characters; the replacement must still cut the original at the right bytes.
    EXPECT_EQ(whitelist::parse("İİ Doctor İ"), "İİ Dr. İ");
    // The no-break space is not ASCII and takes two bytes, yet it has to end a word here and come
    // through unchanged.
    EXPECT_EQ(whitelist::parse("İ\u00A0doctor"), "İ\u00A0dr.");
}

// A title is accepted here with exactly one capitalised word after it: "doctor Who" passes, while
// "doctor", "doctor smith" and "doctor Smith Jones" do not. This is stricter than
// whitelist::parse, which turns "she misses him" into "she mrs. him"; the span entry declines
// "misses him" and so leaves the verb alone.
TEST(ItnWhitelistClass, SpanEntryNeedsTheWholeSpanToBeOnePhrase) {
    expectTable(whitelist::parse_span, {
                                           {"for example", "e.g."},
                                           {"For example", "E.g."},
                                           {"seven eleven", "7-eleven"},
                                           {"r t x", "RTX"},
                                           {"Doctor Smith", "Dr. Smith"},
                                           {"doctor Who", "dr. Who"},
                                           {"doctor", none},
                                           {"misses", none},
                                           {"misses him", none},
                                           {"the doctor", none},
                                           {"doctor smith", none},
                                           {"doctor Smith Jones", none},
                                           {"for example this", none},
                                           {"FOR EXAMPLE", "E.g."},
                                           {"Saint Louis", "St. Louis"},
                                       });
}

// The lookup ignores case and outer spaces but compares the inside exactly, so the doubled space
// in "question  mark" makes it fail. A name with a mark already attached, such as "period.", is
// declined too.
TEST(ItnPunctuationClass, Table) {
    expectTable(punctuation::parse, {
                                        {"Question Mark", "?"},
                                        {"dot", "."},
                                        {"back slash", "\\"},
                                        {"double quote", "\""},
                                        {"pipe", "|"},
                                        {"ellipsis", "..."},
                                        {" Period ", "."},
                                        {"question  mark", none},
                                        {"full stop", none},
                                        {"period.", none},
                                    });
}

// Two shapes are accepted: single letters followed by a number, which are joined ("A B five" gives
// "AB5"), and a number with a closing mark, which are set apart by a space ("five." gives "5 .").
TEST(ItnWordClass, Table) {
    // Zero stays a word even though its mark is split off. A letter followed by two separate
    // digits, a two-letter word before the number, or a mark after an ordinary word makes the
    // parser decline.
    expectTable(word::parse, {
                                 {"b two", "b2"},
                                 {"A B five", "AB5"},
                                 {"x hundred", "x100"},
                                 {"five.", "5 ."},
                                 {"twenty one,", "21 ,"},
                                 {"minus three!", "-3 !"},
                                 {"ten?", "10 ?"},
                                 {"zero.", "zero ."},
                                 {"b", none},
                                 {"b two three", none},
                                 {"bb two", none},
                                 {".", none},
                                 {"hello!", none},
                             });
}

}  // namespace
}  // namespace textnorm::itn::en
