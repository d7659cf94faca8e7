/*
 * Joins single letters to the number spoken after them, or sets a number apart from the
 * punctuation mark that ends it. The letter form is tried first, and a text that fits neither
 * gives nullopt.
 */
#include "sidecar/native/text_processing/src/itn/en/word.hpp"

#include "sidecar/native/text_processing/src/itn/en/cardinal.hpp"
#include "sidecar/native/text_processing/src/itn/en/spoken_text.hpp"
#include "sidecar/native/text_processing/src/unicode.hpp"

namespace textnorm::itn::en::word {
namespace {

bool isAsciiPunctuation(char c) {
    // The four ASCII ranges around the digits and letters; a space and non-ASCII bytes are outside
    // them.
    return (c >= 33 && c <= 47) || (c >= 58 && c <= 64) || (c >= 91 && c <= 96) || (c >= 123 && c <= 126);
}

}  // namespace

std::optional<std::string> parse(std::string_view text) {
    const auto tokens = split_white_space(text);
    if (tokens.size() >= 2) {
        bool lettersOnly = true;
        for (std::size_t i = 0; i + 1 < tokens.size() && lettersOnly; ++i)
            lettersOnly = tokens[i].size() == 1 && is_ascii_letter(tokens[i][0]);
        if (lettersOnly) {
            // Only the last token may be the number: "a b twelve" gives "ab12", but in "b twenty
            // two" the word "twenty" is no single letter.
            if (const auto value = cardinal::words_to_number(tokens.back())) {
                std::string out;
                for (std::size_t i = 0; i + 1 < tokens.size(); ++i) out.append(tokens[i]);
                return out + text::decimal(*value);
            }
        }
    }
    // The text is not trimmed, so a space after the mark means no match. The size check keeps a
    // lone mark from leaving an empty number.
    if (text.size() > 1 && isAsciiPunctuation(text.back())) {
        if (auto number = cardinal::parse_with_reading(text.substr(0, text.size() - 1), cardinal::words_to_number))
            return *number + " " + text.back();
    }
    return std::nullopt;
}

}  // namespace textnorm::itn::en::word
