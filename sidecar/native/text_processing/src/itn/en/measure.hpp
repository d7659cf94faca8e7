#pragma once
// A spoken quantity followed by a unit ("five kilometers" -> "5 km", "ten meters per second" -> "10 m/s").

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace textnorm::itn::en::measure {

struct UnitMapping {
    std::string_view spoken;  // begins with one space
    std::string_view symbol;
};

std::optional<std::string> parse(std::string_view text);
// On lower-cased text: the written number and the unit.
std::optional<std::pair<std::string, std::string>> parse_number_and_unit(std::string_view text);
std::optional<std::string> get_unit_symbol(std::string_view unitText);
// The ordered unit list; its order decides which entry wins.
std::span<const UnitMapping> get_unit_mappings();

}  // namespace textnorm::itn::en::measure
