#pragma once
// Cuts raw text into the chunks the Supertonic-3 models read one at a time: paragraphs whole when
// they fit, else packed sentences, else comma parts, else words, each chunk at most `maxLen`
// characters (extended grapheme clusters) where the text allows. Never fails.
#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace vocalith::Supertonic3TextChunker {

// A full stop after one of these (a plain, case-sensitive suffix test) ends no sentence.
inline constexpr std::array<std::string_view, 21> abbreviations{
    "Dr.",   "Mr.",  "Mrs.", "Ms.", "Prof.", "Sr.",  "Jr.", "St.",  "Ave.", "Rd.",  "Blvd.",
    "Dept.", "Inc.", "Ltd.", "Co.", "Corp.", "etc.", "vs.", "i.e.", "e.g.", "Ph.D."};

// The chunks in text order; none for empty or white-space-only text. Paragraphs (split at a blank
// line) are never joined; a word longer than maxLen stays whole, alone in its chunk.
std::vector<std::string> chunk(std::string_view text, int maxLen);

// Trimming as the chunker does it: general category Z*, U+0009…U+000D and U+0085 at both ends.
std::string_view trimmed(std::string_view text);

}  // namespace vocalith::Supertonic3TextChunker
