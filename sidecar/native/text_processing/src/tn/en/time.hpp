#pragma once
// The time class of text normalisation: clock times ("3:30" -> "three thirty", "3:05pm" ->
// "three oh five PM", "15:00 GMT" -> "fifteen o'clock GMT", "10:30:15" -> "ten hours thirty
// minutes and fifteen seconds").
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace textnorm::tn::en::time {

// "three thirty", "three oh five"; a whole hour says "o'clock" only when allowed.
std::string spell_hour_minute(std::uint32_t hour, std::uint32_t minute, bool allow_oclock);

// Digits (after trimming) whose value fits 32 bits.
std::optional<std::uint32_t> parse_u32(std::string_view text);

// The spoken time, or nothing when the text is not of this class.
std::optional<std::string> parse(std::string_view text);
// Sentence-matcher entry. Inside running text a one-digit field after the colon is a ratio
// ("a 16:9 screen" -> "sixteen to nine"); every other text reads as `parse` reads it.
std::optional<std::string> parse_span(std::string_view text);

}  // namespace textnorm::tn::en::time
