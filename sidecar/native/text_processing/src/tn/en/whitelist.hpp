#pragma once
// The whitelist class of text normalisation: fixed abbreviations ("Dr." -> "doctor", "e.g." ->
// "for example") and dotted capital initials ("U.S.A." -> "USA").
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace textnorm::tn::en::whitelist {

// Written form (exact, case-sensitive) to spoken form; built once, read-only.
const std::unordered_map<std::string, std::string>& WHITELIST();

// Dotted single capitals joined ("U. S." -> "US"); nothing unless at least two.
std::optional<std::string> merge_initials(std::string_view text);

// Cascade entry for one whole expression.
std::optional<std::string> parse(std::string_view text);

// Sentence-matcher entry. "in." and "No." end sentences as ordinary words ("Come in.", "No. I
// agree."), so they are read only together with their number: "No. 5" -> "number five" here, and
// "5 in." by the measure class. Alone they give nothing.
std::optional<std::string> parse_span(std::string_view text);

}  // namespace textnorm::tn::en::whitelist
