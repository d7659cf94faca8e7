#pragma once
// A run of ASCII digits spelled as its Japanese reading in hiragana (0 as katakana ゼロ): up to
// nine digits as a quantity, longer runs digit by digit. Commas are ignored.
#include <string>
#include <string_view>

namespace vocalith::JapaneseNumberReader {

std::string hiragana(std::string_view digits);

}  // namespace vocalith::JapaneseNumberReader
