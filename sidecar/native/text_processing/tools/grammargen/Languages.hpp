#pragma once
// The real grammars of the seven languages: classify (words pass through, numbers become tagged
// items), verbalize (each item in words) and, for English and Hindi, post-processing. What each
// language reads is listed in GRAMMARS.md beside this file.
#include "sidecar/native/text_processing/tools/grammargen/GrammarKit.hpp"
#include "sidecar/native/text_processing/tools/grammargen/Limits.hpp"

#include <string_view>

namespace textnorm::grammargen {

struct LanguageGrammars {
    Fst classify;
    Fst verbalize;
    Fst post;  // identity for the languages without post-processing (never stored for them)
};

// `code` is one of "de", "en", "es", "fr", "hi", "ja", "zh"; throws for any other.
LanguageGrammars buildLanguage(std::string_view code);

}  // namespace textnorm::grammargen
