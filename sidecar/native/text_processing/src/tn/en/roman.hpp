#pragma once
// The roman class of text normalisation: a Roman numeral after a word. After a heading word it is
// a number ("Chapter IV" -> "Chapter four"); after a capitalised name it is an ordinal ("Henry
// VIII" -> "Henry eighth"), but only when written the standard way, so that ordinary words made of
// numeral letters stay words ("He did", "Very mild").
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace textnorm::tn::en::roman {

// The value read right to left against the largest letter seen so far (smaller letters subtract),
// without other validity rules: "IIII" is 4, "IC" 99, "VX" 5. Either letter case; nothing for an
// empty text or another character.
std::optional<std::int64_t> numeral_value(std::string_view numeral);

// The standard capital writing of 1 to 3999 ("MCMXC"); nothing outside that range.
std::optional<std::string> standard_numeral(std::int64_t value);

// The spoken form, or nothing when the text is not of this class.
std::optional<std::string> parse(std::string_view text);

}  // namespace textnorm::tn::en::roman
