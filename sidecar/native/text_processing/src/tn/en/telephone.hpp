#pragma once
// The telephone class of text normalisation: telephone numbers read group by group ("(555)
// 123-4567" -> "five five five, one two three, four five six seven") and vanity numbers with
// words ("1-800-FLOWERS" -> "one, eight hundred, FLOWERS").
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace textnorm::tn::en::telephone {

// The spoken number, or nothing when the text is not of this class.
std::optional<std::string> parse(std::string_view text);

// The digit groups, cut at spaces, "(", ")", "-" and "."; other characters are skipped without
// ending a group. Leading zeros stay.
std::vector<std::string> split_phone_groups(std::string_view text);

// The digits of a group as words joined by one space; other characters are skipped.
std::string spell_digit_group(std::string_view group);

}  // namespace textnorm::tn::en::telephone
