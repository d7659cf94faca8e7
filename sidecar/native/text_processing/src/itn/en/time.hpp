#pragma once
// Spoken clock times ("half past two" -> "02:30", "five thirty p m" -> "05:30 p.m.").

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace textnorm::itn::en::time {

std::optional<std::string> parse(std::string_view text);
// "HH:MM", then " marker" and " zone" when not empty.
std::string format_time(std::int64_t hour, std::int64_t minute, std::string_view marker, std::string_view zone);

}  // namespace textnorm::itn::en::time
