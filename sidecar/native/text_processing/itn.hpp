#pragma once
// Inverse text normalisation (spoken English to written form): the whole-string cascade
// and the sentence matcher that tries the classes on spans of tokens.
#include "sidecar/native/text_processing/pretoken.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace textnorm {

// The sentence matcher's span limit is clamped to this many tokens: its cost grows with the square
// of the limit for every token, so an unbounded limit makes a long text cost the cube of its length.
inline constexpr std::size_t kMaxSpanTokens = 64;

// The first class that reads the whole trimmed text gives the result; otherwise the
// trimmed text. With `guard_second`, a lone "second" is not read as an ordinal.
std::string normalize_inner(std::string_view text, bool guard_second);

// Spans of up to `max_span` tokens (0 and 1 mean one token, more than kMaxSpanTokens means
// kMaxSpanTokens) are read from left to right, the longest changed span first. Beyond the
// classes, the words around a span decide (with a span limit of 2 or more where numbers are concerned):
// - a standard-reading number, and a decimal of number words only ("five million"), is read only
//   when the span is one well-formed number (cardinal::is_well_formed_number) and no number word
//   stands right before or after it, so numbers said one after another are never added up ("ten
//   thirty" stays words); a time or year of number words only is not read either when a number
//   word stands beside it ("twenty one twenty two" is no "twenty 01:22");
// - a run of digit words longer than the span limit is read whole or left as words;
// - a year alone is read only when said as one (not "twenty one twenty two", not a clock time such
//   as "twelve thirty");
// - a lone "one" used as a pronoun, "first" in "first of all" and "at first", and symbol words
//   away from numbers and addresses stay words; "X to H" after "from" or "between" or followed by
//   what it counts is no time (lists in src/itn/en/sentence_context.hpp);
// - a written form ending in "." swallows a "." token right after it.
std::string normalize_sentence_inner(std::string_view text, std::size_t max_span, bool digit_sequences,
                                     bool guard_second);

}  // namespace textnorm
