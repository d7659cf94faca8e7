#pragma once
// Tokens of the two sentence matchers and the rebuilding of their output text.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace textnorm {

struct Pretoken {
    std::string text;            // never empty, no white space
    std::string_view separator;  // "" or " ", written before the token
};

// Cuts an already trimmed text into tokens: words at runs of white space, edge
// punctuation split off each word, inner split characters split off the core.
std::vector<Pretoken> pretokenize(std::string_view text);

// Appends one token (or one normalised span) to the output, re-inserting the space
// after a closing mark that was glued to a following letter or digit.
void push_detokenized(std::string& output, std::string_view separator, std::string_view text);

// A class result on a span: the written form and the class's priority score.
struct SpanResult {
    std::string text;
    std::uint8_t score = 0;
};

// Reads a span text of `words` words; no result when no class applies.
using SpanCascade = std::function<std::optional<SpanResult>(std::string_view span, std::size_t words)>;

// Left to right, the longest span (of at most `span_limit` tokens) whose text some class
// changes is replaced by the class's written form; other tokens are copied. A span ends in a
// closing mark split off its word (". , ? ! ; :") only when no class reads it without the mark.
std::string match_spans(const std::vector<Pretoken>& tokens, std::size_t span_limit, const SpanCascade& cascade);

}  // namespace textnorm
