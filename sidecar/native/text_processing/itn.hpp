#pragma once
// Inverse text normalisation (spoken English to written form): the whole-string cascade
// and the sentence matcher that tries the classes on spans of tokens.
#include "sidecar/native/text_processing/pretoken.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace textnorm {

// The first class that reads the whole trimmed text gives the result; otherwise the
// trimmed text. With `guard_second`, a lone "second" is not read as an ordinal.
std::string normalize_inner(std::string_view text, bool guard_second);

// Classes tried on one span of the sentence matcher, with their priority scores.
std::optional<SpanResult> itn_parse_span(std::string_view span, std::size_t words, bool digit_sequences,
                                         bool guard_second);

// Spans of up to `max_span` tokens (0 and 1 mean one token) are read from left to right.
std::string normalize_sentence_inner(std::string_view text, std::size_t max_span, bool digit_sequences,
                                     bool guard_second);

}  // namespace textnorm
