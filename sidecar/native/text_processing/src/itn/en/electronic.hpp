#pragma once
// Spoken e-mail addresses, web addresses and bare domains ("john dot smith at example dot com"
// -> "john.smith@example.com").

#include <optional>
#include <string>
#include <string_view>

namespace textnorm::itn::en::electronic {

// Cascade entry: the whole text is read as an address.
std::optional<std::string> parse(std::string_view text);

// Sentence-matcher entry: like parse, but a span is an address only when the host reader takes
// every word up to the span's end, each host label is one word or spelled characters, and an
// e-mail user part is one word or spelled characters without stop words. Without this, the
// longest span would swallow the sentence ("please visit example dot com today").
std::optional<std::string> parse_span(std::string_view text);

// The host reader; empty for a text without words.
std::string parse_domain_part_with_case(std::string_view text);

}  // namespace textnorm::itn::en::electronic
