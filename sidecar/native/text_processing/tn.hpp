#pragma once
// Rule-based English text normalisation (written text to the words a synthesiser says):
// the whole-string cascade and the sentence matcher.
#include "sidecar/native/text_processing/pretoken.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace textnorm {

std::string tn_normalize(std::string_view text);
std::optional<SpanResult> tn_parse_span(std::string_view text);
std::string tn_normalize_sentence_with_max_span(std::string_view text, std::size_t max_span);

}  // namespace textnorm
