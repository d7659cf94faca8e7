/*
 * Normalises text for the models and encodes it as fixed-width id rows with masks. preprocess
 * rewrites the text in an order that matters, because later steps tidy the spaces that earlier
 * ones leave, and then adds the language tags. encode runs preprocess on each text, looks up every
 * scalar in the indexer table and cuts or pads to the fixed width. piecesThatFit is meant to be
 * called beforehand: it measures candidates with the same preprocess, so its verdict matches what
 * encode will produce. The table is the object's only state and is not changed after construction.
 */
#include "Vocalith/TTS/Supertonic3/Pipeline/Preprocess/Supertonic3UnicodeProcessor.hpp"

#include "Vocalith/TTS/Supertonic3/Pipeline/Preprocess/Supertonic3TextChunker.hpp"
#include "Vocalith/TTS/Supertonic3/Supertonic3Constants.hpp"
#include "Vocalith/TTS/Supertonic3/Supertonic3Error.hpp"
#include "platform/unicode/Regex.hpp"
#include "platform/unicode/UnicodeText.hpp"

#include <algorithm>
#include <array>
#include <utility>

namespace vocalith {
namespace {

namespace uni = platform::unicode;

bool unicodeDropped(char32_t c) {
    return (c >= 0x1F300 && c <= 0x1F64F) || (c >= 0x1F680 && c <= 0x1FAFF) || (c >= 0x2600 && c <= 0x27BF) ||
           (c >= 0x1F1E6 && c <= 0x1F1FF);
}

// The replacement of a symbol, or null to keep it.
const char* unicodeSymbolReplacement(char32_t c) {
    switch (c) {
        case 0x2013:
        case 0x2011:
        case 0x2014: return "-";
        case 0x201C:
        case 0x201D: return "\"";
        case 0x2018:
        case 0x2019:
        case 0x00B4:
        case 0x0060: return "'";
        case 0x005F:
        case 0x005B:
        case 0x005D:
        case 0x007C:
        case 0x002F:
        case 0x0023:
        case 0x2192:
        case 0x2190: return " ";
        default: return nullptr;
    }
}

bool unicodeDecorative(char32_t c) { return c == 0x2665 || c == 0x2606 || c == 0x2661 || c == 0x00A9 || c == 0x005C; }

bool unicodeSentenceEnd(std::u32string_view character) {
    static constexpr std::array<char32_t, 24> ends{U'.',   U'!',   U'?',   U';',   U':',   U',',   U'\'',  U'"',
                                                   0x201C, 0x201D, 0x2018, 0x2019, U')',   U']',   U'}',   0x2026,
                                                   0x3002, 0x300D, 0x300F, 0x3011, 0x3009, 0x300B, 0x203A, 0x00BB};
    // A character made of several scalars, such as a stop with a combining mark, does not count as
    // an end.
    return character.size() == 1 && std::find(ends.begin(), ends.end(), character[0]) != ends.end();
}

// Every occurrence, left to right, in one pass.
std::string unicodeReplaceAll(std::string text, std::string_view from, std::string_view to) {
    // Returns early when there is nothing to replace, so the usual case allocates no second
    // string. Replaced text is not searched again.
    if (text.find(from) == std::string::npos) return text;
    std::string out;
    out.reserve(text.size());
    std::size_t at = 0;
    for (std::size_t found; (found = text.find(from, at)) != std::string::npos; at = found + from.size())
        out.append(text, at, found - at).append(to);
    out.append(text, at);
    return out;
}

// A run of one mark becomes one: what replacing its doubled form until none is left gives.
std::string unicodeCollapse(const std::string& text, char mark) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text)
        if (!(c == mark && !out.empty() && out.back() == mark)) out.push_back(c);
    return out;
}

// Counts the bytes that are not continuation bytes, which gives the number of scalars in valid
// UTF-8 without decoding it.
std::size_t unicodeScalarCount(std::string_view text) {
    std::size_t count = 0;
    for (const char c : text)
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++count;
    return count;
}

// The largest n in 1...count for which fits(n) holds, given fits(1); exponential then binary search.
template <class Fits>
std::size_t unicodeLargestFitting(std::size_t count, const Fits& fits) {
    // good always fits, and bad is either known not to fit or is count + 1. The search expects
    // that once a length fails, longer ones fail too. With count 10 and a true answer of 6: 2 and
    // 4 fit, 8 fails, then 6 fits and 7 fails, so 6 is returned. Doubling first keeps the probes
    // short when the answer is small, which matters as each probe preprocesses its whole text.
    std::size_t good = 1;
    std::size_t bad = count + 1;
    for (std::size_t probe = 2; probe <= count; probe *= 2) {
        if (!fits(probe)) {
            bad = probe;
            break;
        }
        good = probe;
    }
    while (bad - good > 1) {
        const std::size_t middle = good + (bad - good) / 2;
        (fits(middle) ? good : bad) = middle;
    }
    return good;
}

}  // namespace

std::string Supertonic3UnicodeProcessor::preprocess(std::string_view text, std::string_view lang) {
    std::string out;
    {
        // Decomposition comes first, so the symbol tables below see compatibility forms already
        // broken up and accents as separate scalars.
        const std::u32string decomposed = uni::scalars(uni::nfkd(text));
        out.reserve(decomposed.size());
        for (const char32_t c : decomposed) {
            if (unicodeDropped(c)) continue;
            if (const char* replacement = unicodeSymbolReplacement(c)) {
                out += replacement;
                continue;
            }
            if (unicodeDecorative(c)) continue;
            uni::appendUtf8(out, c);
        }
    }
    // Spelled out before the punctuation step, which then removes the space left in front of a
    // mark: "me@, you" becomes "me at , you" and then "me at, you".
    out = unicodeReplaceAll(std::move(out), "@", " at ");
    // The replacement ends in a space, so "e.g., cats" briefly holds two; the folding below
    // reduces them to one. Without the comma the abbreviation is left alone.
    out = unicodeReplaceAll(std::move(out), "e.g.,", "for example, ");
    out = unicodeReplaceAll(std::move(out), "i.e.,", "that is, ");
    for (const char* mark : {",", ".", "!", "?", ";", ":", "'"})
        out = unicodeReplaceAll(std::move(out), std::string(" ") + mark, mark);
    out = unicodeCollapse(out, '"');
    out = unicodeCollapse(out, '\'');
    out = unicodeCollapse(out, '`');
    {
        static const uni::Regex spaces(u"\\s+");
        const std::u16string wide = uni::toUTF16(out);
        std::u16string folded;
        folded.reserve(wide.size());
        std::size_t at = 0;
        for (const auto& match : spaces.matches(wide)) {
            folded.append(wide, at, match[0].start - at).push_back(u' ');
            at = match[0].end();
        }
        folded.append(wide, at);
        // The copy is needed: trimmed returns a view into a temporary that dies at the end of this
        // statement.
        out = std::string(Supertonic3TextChunker::trimmed(uni::fromUTF16(folded)));
    }
    // Empty text gets no stop and ends up as the bare pair of tags. Commas and colons count as
    // endings, so "Wait," stays as it is, while "Hello  @ you" in "en" becomes "<en>Hello at
    // you.</en>".
    if (!out.empty()) {
        const auto characters = uni::characters(out);
        if (!unicodeSentenceEnd(uni::scalars(characters.back()))) out += ".";
    }
    std::string tagged;
    // The 5 covers the fixed characters of both tags: <, >, </ and >.
    tagged.reserve(out.size() + 2 * lang.size() + 5);
    tagged.append("<").append(lang).append(">").append(out).append("</").append(lang).append(">");
    return tagged;
}

Supertonic3UnicodeProcessor::Encoded Supertonic3UnicodeProcessor::encode(
    const std::vector<std::string>& texts, const std::vector<std::string>& languages) const {
    constexpr int width = Supertonic3Constants::textTFixed;
    std::vector<std::string> processed;
    processed.reserve(texts.size());
    // Stops at the end of the shorter list, so neither index can run past its vector.
    for (std::size_t i = 0; i < texts.size() && i < languages.size(); ++i) {
        if (!Supertonic3Constants::isAvailableLanguage(languages[i]))
            throw Supertonic3Error::unsupportedLanguage(languages[i]);
        processed.push_back(preprocess(texts[i], languages[i]));
    }
    Encoded encoded;
    std::vector<std::int64_t> lengths;
    for (const auto& text : processed) {
        const std::u32string scalars = uni::scalars(text);
        // This length also drives the mask, so the ones there cover exactly the ids written here
        // and none of the zero padding.
        const std::size_t length = std::min<std::size_t>(scalars.size(), width);
        std::vector<std::int64_t> row(width, 0);
        for (std::size_t i = 0; i < length; ++i) {
            const auto point = static_cast<std::size_t>(scalars[i]);
            // The bounds test is needed because the table may end before the highest code points.
            row[i] = point < indexer_.size() ? indexer_[point] : -1;
        }
        encoded.ids.push_back(std::move(row));
        lengths.push_back(static_cast<std::int64_t>(length));
    }
    encoded.mask = mask(lengths, width);
    return encoded;
}

std::vector<std::vector<std::vector<float>>> Supertonic3UnicodeProcessor::mask(const std::vector<std::int64_t>& lengths,
                                                                               int maxLen) {
    std::vector<std::vector<std::vector<float>>> masks;
    masks.reserve(lengths.size());
    for (const std::int64_t length : lengths) {
        std::vector<float> row(static_cast<std::size_t>(std::max(maxLen, 0)), 0.0f);
        // Clamped at both ends, so a negative length gives all zeros and a long one cannot write
        // past the row. Length 3 with maxLen 5 gives 1 1 1 0 0.
        const auto ones = static_cast<std::size_t>(std::clamp<std::int64_t>(length, 0, std::max(maxLen, 0)));
        std::fill(row.begin(), row.begin() + static_cast<std::ptrdiff_t>(ones), 1.0f);
        masks.push_back({std::move(row)});
    }
    return masks;
}

std::vector<std::string> Supertonic3UnicodeProcessor::piecesThatFit(std::string_view chunk, std::string_view lang) {
    constexpr std::size_t width = Supertonic3Constants::textTFixed;
    // Measured after preprocessing because tags, spelled-out symbols and decomposition all use up
    // the width. The tags of "en" alone take 9 scalars, which leaves 119 of 128 for the text and
    // its closing stop.
    const auto fitsWhole = [&](std::string_view text) { return unicodeScalarCount(preprocess(text, lang)) <= width; };
    if (fitsWhole(chunk)) return {std::string(chunk)};

    // Cutting at white space loses only its exact form: the runs are rejoined with one space, to
    // which preprocess would fold them anyway.
    std::vector<std::string> words;
    {
        const std::u32string scalars = uni::scalars(chunk);
        std::u32string word;
        for (const char32_t c : scalars) {
            if (uni::isWhiteSpace(c)) {
                if (!word.empty()) words.push_back(uni::utf8(word));
                word.clear();
            } else {
                word.push_back(c);
            }
        }
        if (!word.empty()) words.push_back(uni::utf8(word));
    }
    std::vector<std::string> pieces;
    // Greedy: from each position the longest run of items (joined by `separator`) that fits.
    const auto packRuns = [&](const std::vector<std::string>& items, std::string_view separator,
                              const auto& tooLongAlone) {
        std::size_t at = 0;
        while (at < items.size()) {
            const auto runText = [&](std::size_t n) {
                std::string text = items[at];
                for (std::size_t k = 1; k < n; ++k) text.append(separator).append(items[at + k]);
                return text;
            };
            // Testing the item alone first establishes fits(1), which the search requires, and
            // guarantees that at advances by at least one each round.
            if (!fitsWhole(items[at])) {
                tooLongAlone(items[at]);
                ++at;
                continue;
            }
            const std::size_t n =
                unicodeLargestFitting(items.size() - at, [&](std::size_t k) { return fitsWhole(runText(k)); });
            pieces.push_back(runText(n));
            at += n;
        }
    };
    // Both levels append to the same pieces in text order. Characters are joined with nothing
    // between them, so a cut word gains no spaces; its last part is not joined to the word that
    // follows.
    packRuns(words, " ", [&](const std::string& word) {
        const auto characters = uni::characters(word);
        packRuns(characters, "", [&](const std::string& character) { pieces.push_back(character); });
    });
    return pieces;
}

}  // namespace vocalith
