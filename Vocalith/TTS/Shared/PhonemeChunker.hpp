#pragma once
// Cuts a long phoneme string into pieces that fit a synthesis model's input limit, preferring to cut
// after a blank, else after a punctuation mark, else inside a word. The limit counts characters
// (grapheme clusters) or, for models fed scalar by scalar, Unicode scalars; in scalar mode a hard
// cut may part a combining mark from its base.
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace vocalith {

struct PhonemeChunker {
    // "," "." ";" ":" "!" "?" "…" "—".
    static const std::set<std::string>& defaultBoundaryPunctuation();

    // The chunks in text order, each trimmed of whitespace and line breaks, none empty. Characters
    // of `boundaryPunctuation` are compared by canonical equivalence. Throws std::invalid_argument
    // when maxLength is below 1. Invalid UTF-8 reads as U+FFFD.
    static std::vector<std::string> chunk(std::string_view text, int maxLength,
                                          const std::set<std::string>& boundaryPunctuation, bool countsUnicodeScalars);
    static std::vector<std::string> chunk(std::string_view text, int maxLength, bool countsUnicodeScalars) {
        return chunk(text, maxLength, defaultBoundaryPunctuation(), countsUnicodeScalars);
    }
};

}  // namespace vocalith
