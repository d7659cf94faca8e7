/*
 * Reads a text as the spoken name of one punctuation mark and returns the mark. The text is
 * lower-cased and trimmed, then compared whole with a fixed table, so a name inside a longer text
 * is not found.
 */
#include "sidecar/native/text_processing/src/itn/en/punctuation.hpp"

#include "sidecar/native/text_processing/src/itn/en/quick_refusal.hpp"
#include "sidecar/native/text_processing/src/itn/en/spoken_text.hpp"
#include "sidecar/native/text_processing/src/unicode.hpp"

#include <array>
#include <utility>

namespace textnorm::itn::en::punctuation {
namespace {

constexpr std::array<std::pair<std::string_view, std::string_view>, 38> kPunctuation{{
    {"exclamation point", "!"},
    {"exclamation mark", "!"},
    {"question mark", "?"},
    {"open parenthesis", "("},
    {"close parenthesis", ")"},
    {"left parenthesis", "("},
    {"right parenthesis", ")"},
    {"open bracket", "["},
    {"close bracket", "]"},
    {"left bracket", "["},
    {"right bracket", "]"},
    {"open brace", "{"},
    {"close brace", "}"},
    {"left brace", "{"},
    {"right brace", "}"},
    {"double quote", "\""},
    {"single quote", "'"},
    {"forward slash", "/"},
    {"back slash", "\\"},
    {"period", "."},
    {"dot", "."},
    {"comma", ","},
    {"colon", ":"},
    {"semicolon", ";"},
    {"hyphen", "-"},
    {"dash", "-"},
    {"ellipsis", "..."},
    {"ampersand", "&"},
    {"asterisk", "*"},
    {"at sign", "@"},
    {"hash", "#"},
    {"percent", "%"},
    {"plus", "+"},
    {"equals", "="},
    {"tilde", "~"},
    {"underscore", "_"},
    {"pipe", "|"},
    {"slash", "/"},
}};

}  // namespace

std::optional<std::string> parse(std::string_view text) {
    // The limit of 2 lets the count stop at the third word, so a long span is not scanned to its
    // end.
    if (quick_refusal::enabled() && text::wordCount(text, 2) > 2)
        return std::nullopt;  // every name has one or two words
    const std::string lower = to_lower(text);
    // Trimming touches just the ends: "question mark" said with two spaces between the words
    // matches no entry. The key is a view into lower.
    const std::string_view key = trim(lower);
    for (const auto& [spoken, symbol] : kPunctuation)
        if (key == spoken) return std::string(symbol);
    return std::nullopt;
}

}  // namespace textnorm::itn::en::punctuation
