#pragma once
// The process-wide table of custom inverse-normalisation rules: when the spoken text is
// exactly this, write that. Spoken forms are stored lower-cased; lookups trim and
// lower-case the text and match the whole of it.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace textnorm::custom_rules {

// Replaces the written form of an existing rule in place, or appends a new rule.
void add_rule(std::string_view spoken, std::string_view written);
// Removes every rule with this spoken form; true when the table became shorter.
bool remove_rule(std::string_view spoken);
void clear_rules();
std::size_t rule_count();

// The custom-rule class of inverse normalisation.
std::optional<std::string> parse(std::string_view text);

}  // namespace textnorm::custom_rules
