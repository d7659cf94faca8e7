/*
 * Replaces the phoneme, sub and say-as elements of a text by what is to be spoken, and works out
 * which word of the result every phoneme element landed on. The text is widened to UTF-16, the
 * parser hands over its elements last first, and one replacement is made per element before the
 * output is put together from front to back. Words are counted on the finished output, because a
 * sub or say-as replacement can change how many words stand before a phoneme. The overrides are
 * then sorted by word index and the text goes back to UTF-8.
 */
#include "Vocalith/TTS/SSML/SSMLProcessor.hpp"

#include "Vocalith/TTS/SSML/SSMLTagParser.hpp"
#include "Vocalith/TTS/SSML/SayAsInterpreter.hpp"
#include "Vocalith/TTS/Shared/FrontendText.hpp"
#include "Vocalith/TTS/Shared/FrontendTextLimit.hpp"
#include "platform/unicode/UnicodeText.hpp"

#include <algorithm>
#include <unicode/utf16.h>
#include <utility>

namespace vocalith {
namespace {

using platform::unicode::fromUTF16;
using platform::unicode::toUTF16;

// Characters that keep a word open besides letters, numerals and emoji. The typographic
// apostrophe U+2019 is one, so that "don’t" is one word as "don't" is.
bool isPhoneticApostrophe(std::u16string_view character) {
    // The comparison takes the whole character, so an apostrophe that carries a combining mark is
    // not found here.
    static constexpr std::u16string_view apostrophes[] = {u"\u0027", u"\u02BC", u"\u201B",
                                                          u"\u2035", u"\u2032", u"\u2019"};
    return std::find(std::begin(apostrophes), std::end(apostrophes), character) != std::end(apostrophes);
}

bool keepsWordOpen(std::u16string_view character) {
    return isLetterCharacter(character) || isNumericCharacter(character) || isPhoneticApostrophe(character) ||
           isEmojiCharacter(character);
}

// For each position (ascending), the number of words completed in the text before it.
std::vector<int> wordsBefore(std::u16string_view text, const std::vector<std::size_t>& positions) {
    // One pass serves all positions: k, words and open carry over from one position to the next,
    // which is why the positions must ascend. For "a b c" and the positions 0, 2 and 4 the counts
    // are 0, 1 and 2.
    const std::vector<std::size_t> bounds = characterBoundaries(text);
    std::vector<int> counts;
    counts.reserve(positions.size());
    int words = 0;
    bool open = false;
    std::size_t k = 0;  // characters [0, k) have been read
    for (const std::size_t position : positions) {
        // Reads just the characters that end at or before the position; one that reaches past it
        // waits for a later position.
        while (k + 1 < bounds.size() && bounds[k + 1] <= position) {
            const bool inWord = keepsWordOpen(text.substr(bounds[k], bounds[k + 1] - bounds[k]));
            if (inWord) {
                open = true;
            } else if (open) {
                // A word is counted when the first character outside it closes it. A word still
                // open at the position is therefore not counted, and content glued to preceding
                // letters gets the index of the word those letters began.
                ++words;
                open = false;
            }
            ++k;
        }
        // A position inside a character cuts it: its first part is the last character before.
        int count = words;
        // Works on the local count alone: words, open and k stay as they are, so the cut character
        // is still read whole for the next position.
        if (k + 1 < bounds.size() && bounds[k] < position && open &&
            !keepsWordOpen(text.substr(bounds[k], position - bounds[k])))
            ++count;
        counts.push_back(count);
    }
    return counts;
}

std::vector<std::string> tokenizePhonemes(std::u16string_view ph) {
    const std::u16string_view rest = trimmedOfBlanks(ph);
    // A string without an inner space is one token even when nothing is left after trimming, so a
    // blank ph gives a list with one empty string, not an empty list.
    if (rest.find(u' ') == std::u16string_view::npos) return {fromUTF16(rest)};
    std::vector<std::string> tokens;
    std::size_t start = 0;
    // The step at i == rest.size() acts as a closing space and emits the last token.
    for (std::size_t i = 0; i <= rest.size(); ++i) {
        if (i < rest.size() && rest[i] != u' ') continue;
        // Two spaces in a row leave i equal to start, so "a  b" gives "a" and "b" without an empty
        // token between them.
        if (i > start) tokens.push_back(fromUTF16(rest.substr(start, i - start)));
        start = i + 1;
    }
    return tokens;
}

std::vector<std::string> scalarTokens(std::u16string_view ph) {
    std::vector<std::string> tokens;
    for (std::size_t i = 0; i < ph.size();) {
        const std::size_t start = i;
        UChar32 c = 0;
        // Moves i by one unit or, for a surrogate pair, by two, so a scalar beyond the BMP stays
        // in one token.
        U16_NEXT(ph.data(), i, ph.size(), c);
        tokens.push_back(fromUTF16(ph.substr(start, i - start)));
    }
    return tokens;
}

}  // namespace

SSMLProcessingResult SSMLProcessor::process(std::string_view text) {
    FrontendTextLimit::check(text);
    // Every element begins with "<", so a text without one is returned byte for byte, with no trip
    // through UTF-16.
    if (text.find('<') == std::string_view::npos) return {std::string(text), {}};
    const std::u16string input = toUTF16(text);
    std::vector<SSMLTagParser::Element> elements = SSMLTagParser::parse(std::u16string_view(input));

    // Elements never overlap, so replacing them one by one from the last equals assembling the
    // text once from the first; the replacements are still made in the parser's order.
    struct Replacement {
        // UTF-16 units of `input`, as [start, end).
        std::size_t start = 0;
        std::size_t end = 0;
        std::u16string by;
        const SSMLParsedTag::Phoneme* phoneme = nullptr;
    };
    std::vector<Replacement> replacements;
    replacements.reserve(elements.size());
    for (const SSMLTagParser::Element& element : elements) {
        Replacement replacement{element.start, element.end, {}, nullptr};
        // The pointer kept in the replacement aims into `elements`, so that vector must stay
        // unchanged until the overrides have been built at the end.
        if (const auto* phoneme = std::get_if<SSMLParsedTag::Phoneme>(&element.type)) {
            replacement.by = toUTF16(phoneme->content);
            replacement.phoneme = phoneme;
        } else if (const auto* sub = std::get_if<SSMLParsedTag::Sub>(&element.type)) {
            replacement.by = toUTF16(sub->alias);
        } else {
            // The variant has three alternatives and two are ruled out by now; a fourth would need
            // its own branch, or std::get would throw.
            const auto& sayAs = std::get<SSMLParsedTag::SayAs>(element.type);
            std::optional<std::u16string> format;
            if (sayAs.format) format = toUTF16(*sayAs.format);
            replacement.by = SayAsInterpreter::interpret(toUTF16(sayAs.content), toUTF16(sayAs.interpretAs), format);
        }
        replacements.push_back(std::move(replacement));
    }

    std::u16string out;
    out.reserve(input.size());
    std::vector<std::size_t> phonemeStarts(replacements.size(), 0);
    std::size_t copied = 0;
    // Counting down from the last entry visits the elements in text order, so the output grows by
    // appending alone. `a <sub alias="b">c</sub> d` is put together from "a ", "b" and " d".
    for (std::size_t k = replacements.size(); k-- > 0;) {
        const Replacement& replacement = replacements[k];
        if (replacement.start < copied) continue;  // cannot happen: elements do not overlap
        out.append(input, copied, replacement.start - copied);
        // Taken before the replacement is appended, so it is the place in the output where the
        // content begins.
        phonemeStarts[k] = out.size();
        out += replacement.by;
        copied = replacement.end;
    }
    // The text after the last element, or the whole text when no element was found.
    out.append(input, copied);

    std::vector<std::size_t> positions;
    for (std::size_t k = 0; k < replacements.size(); ++k)
        if (replacements[k].phoneme) positions.push_back(phonemeStarts[k]);
    // The starts were gathered from the last element to the first, and wordsBefore needs them
    // ascending.
    std::sort(positions.begin(), positions.end());
    const std::vector<int> counts = wordsBefore(out, positions);

    SSMLProcessingResult result;
    for (std::size_t k = 0; k < replacements.size(); ++k) {
        const SSMLParsedTag::Phoneme* phoneme = replacements[k].phoneme;
        if (phoneme == nullptr) continue;
        // Two phonemes share a start when the earlier one has empty content; equal positions have
        // equal counts, so the first one found serves both.
        const std::size_t at = static_cast<std::size_t>(
            std::lower_bound(positions.begin(), positions.end(), phonemeStarts[k]) - positions.begin());
        const std::u16string ph = toUTF16(phoneme->ph);
        result.phoneticOverrides.push_back(TtsPhoneticOverride{counts[at], tokenizePhonemes(ph), scalarTokens(ph),
                                                               phoneme->ph,
                                                               fromUTF16(trimmedOfBlanks(toUTF16(phoneme->content)))});
    }
    // Stability keeps the parser's order among overrides of the same word: two adjoining phoneme
    // elements with the contents "a" and "b" give "ab", both have index 0, and the one for "b"
    // comes first.
    std::stable_sort(
        result.phoneticOverrides.begin(), result.phoneticOverrides.end(),
        [](const TtsPhoneticOverride& a, const TtsPhoneticOverride& b) { return a.wordIndex < b.wordIndex; });
    result.text = fromUTF16(out);
    return result;
}

}  // namespace vocalith
