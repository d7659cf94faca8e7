#pragma once
// The Verdane models' symbol table: 178 Unicode scalars whose positions are the ids (pad, 16
// punctuation marks with the space, the Latin letters and 109 phonetic scalars). The apostrophe
// stands at 174 and 176; the later one wins, so the lookup holds 177 scalars.
#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

namespace vocalith::VerdaneSymbols {

extern const std::array<char32_t, 178> symbols;

// The ids of the text's scalars that are in the table, in order; the rest are skipped. Invalid
// UTF-8 is read as U+FFFD, which has no id.
std::vector<std::int32_t> sequence(std::string_view text);
// 0, then each id followed by 0: n ids give 2n + 1.
std::vector<std::int32_t> intersperse(const std::vector<std::int32_t>& ids);

}  // namespace vocalith::VerdaneSymbols
