#pragma once
// The real grammars of the seven languages: classify (words pass through, numbers become tagged
// items), verbalize (each item in words) and, for English and Hindi, post-processing. What each
// language reads is listed in GRAMMARS.md beside this file.
#include "sidecar/native/text_processing/tools/grammargen/GrammarKit.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace textnorm::grammargen {

struct LanguageGrammars {
    Fst classify;
    Fst verbalize;
    Fst post;  // identity for the languages without post-processing (never stored for them)
};

// `code` is one of "de", "en", "es", "fr", "hi", "ja", "zh"; throws for any other.
LanguageGrammars buildLanguage(std::string_view code);

// The first cardinal and ordinal the language no longer reads whole (its digits are read one by one).
std::int64_t cardinalLimit(std::string_view code);
std::int64_t ordinalLimit(std::string_view code);

// ICU's cardinal and ordinal reading (masculine where the language inflects) of the number,
// cleaned as the grammars speak it: what the oracle compares against.
std::string icuCardinal(std::string_view code, std::int64_t number);
std::string icuOrdinal(std::string_view code, std::int64_t number);

}  // namespace textnorm::grammargen
