#pragma once
// Spoken English numbers for every rule-based class (no hyphens, single spaces, "minus " in front
// of negatives), the checked digit-string readers they share, and the cardinal class.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace textnorm::tn::en {

using UInt128 = unsigned __int128;

// Readings of number_to_words_and stop here: the largest scale word is "quintillion" and its count
// must stay within the group reader's range.
inline constexpr UInt128 kWordsAndLimit = static_cast<UInt128>(2'000'000'000'000'000'000ULL) * 1000U;

// One group of at most 1999 (1500 -> "fifteen hundred"); 0 gives "". Larger values stop the
// process (a broken invariant of the callers).
std::string chunk_to_words(std::uint32_t n);

// Plain cardinal reading, never with "and"; every value has one (INT64_MIN included).
std::string number_to_words(std::int64_t n);

// The reading of a magnitude, as number_to_words gives it for the positive value.
std::string magnitude_to_words(std::uint64_t m);

// Cardinal reading with "and" after the lowest group's "hundred" (101 -> "one hundred and one").
// Nothing at or above kWordsAndLimit, which has no reading.
std::optional<std::string> number_to_words_and(UInt128 n);

// Each ASCII digit as its word ("zero" for '0'), joined by single spaces; everything else is skipped.
std::string spell_digits(std::string_view s);

// Non-empty and nothing but ASCII digits.
bool is_ascii_digits(std::string_view s);

// Checked readers of a digit string (no sign, no separator): nothing for an empty string, another
// character, or a value that does not fit.
std::optional<std::uint32_t> parse_u32_digits(std::string_view s);
std::optional<std::uint64_t> parse_u64_digits(std::string_view s);
std::optional<std::int64_t> parse_i64_digits(std::string_view s);
std::optional<UInt128> parse_u128_digits(std::string_view s);

// An optional '-' (and '+' when allowed) followed by digits whose signed value fits 64 bits.
std::optional<std::int64_t> parse_signed_i64(std::string_view s, bool allow_plus);

std::string remove_commas(std::string_view s);

// Text helpers of the rule-based classes: White_Space removed at the end only; ASCII letters lowered.
std::string_view trim_end(std::string_view s);
std::string ascii_lower(std::string_view s);

}  // namespace textnorm::tn::en

namespace textnorm::tn::en::cardinal {

// The spoken form of a whole integer ("1,234" -> "one thousand two hundred and thirty four",
// "12345" and "007" spelled digit by digit), or nothing when the text is not one.
std::optional<std::string> parse(std::string_view text);

}  // namespace textnorm::tn::en::cardinal
