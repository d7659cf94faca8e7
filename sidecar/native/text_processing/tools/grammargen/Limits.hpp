#pragma once
// How far each language's grammars read numbers whole (beyond, digits are read one by one).
// Free of the transducer library's headers, so that C++20 code may include it.
#include <cstdint>
#include <string_view>

namespace textnorm::grammargen {

// `code` is one of "de", "en", "es", "fr", "hi", "ja", "zh": the first cardinal and the first
// ordinal the language no longer reads whole.
std::int64_t cardinalLimit(std::string_view code);
std::int64_t ordinalLimit(std::string_view code);

}  // namespace textnorm::grammargen
