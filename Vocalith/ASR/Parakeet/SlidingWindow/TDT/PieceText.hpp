#pragma once
// Unicode classes of vocabulary pieces, scalar by scalar (invalid UTF-8 bytes count as U+FFFD).
#include <string>
#include <string_view>
#include <vector>

namespace vocalith::piecetext {

std::vector<char32_t> scalars(std::string_view text);
std::string utf8(const std::vector<char32_t>& scalars);

bool isPunctuation(char32_t c);                 // general category P
bool isSymbol(char32_t c);                      // general category S
bool isLetter(char32_t c);                      // general category L
bool isWhitespace(char32_t c);                  // Zs and U+0009
bool isWhitespaceOrNewline(char32_t c);         // Z, U+000A to U+000D and U+0085
std::string lowercased(std::string_view text);  // full case mapping, root locale
// Case, diacritics and character width folded away, independent of any locale.
std::string folded(std::string_view text);

// The text without leading and trailing scalars for which `trimmed` holds.
template <class Predicate>
std::string trimming(std::string_view text, Predicate trimmed) {
    const std::vector<char32_t> all = scalars(text);
    size_t begin = 0, end = all.size();
    while (begin < end && trimmed(all[begin])) ++begin;
    while (end > begin && trimmed(all[end - 1])) --end;
    return utf8(std::vector<char32_t>(all.begin() + static_cast<std::ptrdiff_t>(begin),
                                      all.begin() + static_cast<std::ptrdiff_t>(end)));
}

}  // namespace vocalith::piecetext
