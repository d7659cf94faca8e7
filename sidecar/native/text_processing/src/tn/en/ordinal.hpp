#pragma once
// The ordinal class of text normalisation ("22nd" -> "twenty second") and the ordinal-word
// builder that fractions and Roman numerals share.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace textnorm::tn::en::ordinal {

// Cardinal words to ordinal words: the last word takes its ordinal form ("twenty one" ->
// "twenty first"), or "th" when it has none ("zero" -> "zeroth"). No words: the input unchanged.
std::string cardinal_to_ordinal(std::string_view words);

// cardinal_to_ordinal(number_to_words(n)).
std::string number_to_ordinal_words(std::int64_t n);

// "st", "nd", "rd" or "th": the suffix the value is written with.
std::string_view suffix_for(std::uint64_t value);

// A digit string (commas allowed) with a lower-case suffix. A suffix that does not fit the number
// is spoken as written ("22th" -> "twenty two th", "111st" -> "one one one st").
std::optional<std::string> parse(std::string_view text);

}  // namespace textnorm::tn::en::ordinal
