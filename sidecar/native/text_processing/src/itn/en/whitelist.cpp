/*
 * Replaces fixed spoken phrases by their written forms from one ordered table. parse searches a
 * whole text and edits a copy entry by entry, while parse_span accepts only a span that is one
 * phrase and hands the plain replacements on to parse. Matching is done in lower case, and
 * text::LowerMap leads a match back to the bytes of the original, whose first letter decides
 * whether the written form gets a capital.
 */
#include "sidecar/native/text_processing/src/itn/en/whitelist.hpp"

#include "sidecar/native/text_processing/src/itn/en/quick_refusal.hpp"
#include "sidecar/native/text_processing/src/itn/en/spoken_text.hpp"
#include "sidecar/native/text_processing/src/unicode.hpp"

#include <array>

namespace textnorm::itn::en::whitelist {
namespace {

// One table row. `spoken` must be lower case with single spaces, because it is compared with
// lower-cased text.
struct Replacement {
    std::string_view spoken;
    std::string_view written;
    // parse uses such a row only when the trimmed input equals the phrase, and returns `written`
    // unchanged.
    bool wholeInputOnly;
    // Only parse_span looks at this flag; parse replaces a title like other phrases, with or
    // without a name after it.
    bool title;
};

// Applied in this order.
constexpr std::array<Replacement, 12> kReplacements{{
    {"l g a eleven fifty", "LGA 1150", false, false},
    {"p c i e x eight", "PCIe x8", true, false},
    {"s and p five hundred", "S&P 500", false, false},
    {"seven eleven", "7-eleven", false, false},
    {"cat five e", "CAT5e", true, false},
    {"c u d n n", "cuDNN", true, false},
    {"r t x", "RTX", true, false},
    {"for example", "e.g.", false, false},
    {"doctor", "dr.", false, true},
    {"misses", "mrs.", false, true},
    {"mister", "mr.", false, true},
    {"saint", "st.", false, true},
}};

bool wordCharBefore(std::string_view s, std::size_t pos) {
    if (pos == 0) return false;
    // Steps back over UTF-8 continuation bytes (10xxxxxx) to the lead byte, since decoding from
    // the middle of a character would misjudge the neighbour.
    std::size_t start = pos - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    return text::isAlphanumeric(decode_utf8(s, start));
}

bool wordCharAt(std::string_view s, std::size_t pos) {
    if (pos >= s.size()) return false;
    return text::isAlphanumeric(decode_utf8(s, pos));
}

// First occurrence of phrase in lower that stands as whole words (and, when a map is given,
// whose ends fall on character boundaries of the original).
std::optional<std::size_t> findWholeWords(std::string_view lower, std::string_view phrase,
                                          const text::LowerMap* map = nullptr) {
    for (std::size_t pos = lower.find(phrase); pos != std::string_view::npos; pos = lower.find(phrase, pos + 1)) {
        const std::size_t end = pos + phrase.size();
        // "doctor" inside "doctors" is passed over because a letter follows; the search then
        // resumes one byte further on.
        if (wordCharBefore(lower, pos) || wordCharAt(lower, end)) continue;
        if (map && !map->originalRange(pos, end)) continue;
        return pos;
    }
    return std::nullopt;
}

// The written form, with its first letter raised when the replaced text began with a capital.
std::string writtenFor(std::string_view replaced, std::string_view written) {
    std::string out(written);
    std::size_t pos = 0;
    // Only a written form that starts with a small ASCII letter changes: "Doctor" gives "Dr.",
    // while "7-eleven" and "S&P 500" stay as they are. Subtracting 32 turns such a letter into its
    // capital.
    if (!replaced.empty() && text::isUppercase(decode_utf8(replaced, pos)) && !out.empty() && out[0] >= 'a' &&
        out[0] <= 'z')
        out[0] = static_cast<char>(out[0] - 32);
    return out;
}

}  // namespace

std::optional<std::string> parse(std::string_view text) {
    const std::string lower = to_lower(text);
    const std::string_view key = trim(lower);
    std::string current(text);
    bool applied = false;
    for (const auto& entry : kReplacements) {
        if (entry.wholeInputOnly) {
            if (key == entry.spoken) return std::string(entry.written);
            continue;
        }
        if (!findWholeWords(lower, entry.spoken)) continue;
        applied = true;
        // The map is rebuilt for each entry because earlier replacements have shifted the offsets
        // in `current`.
        const text::LowerMap map(current);
        const auto at = findWholeWords(map.lower, entry.spoken, &map);
        if (!at) continue;
        // findWholeWords has already checked this range against the map, so it has a value.
        const auto [from, to] = *map.originalRange(*at, *at + entry.spoken.size());
        // writtenFor returns its own string before replace changes `current`, so the view into
        // `current` is no longer needed by then. Each entry replaces at most one occurrence.
        current.replace(from, to - from, writtenFor(std::string_view(current).substr(from, to - from), entry.written));
    }
    if (!applied) return std::nullopt;
    return current;
}

std::optional<std::string> parse_span(std::string_view text) {
    // No phrase is longer than six words, and each begins with one of these.
    static constexpr std::array<std::string_view, 12> kFirstWords{"l", "p",   "s",      "seven",  "cat",    "c",
                                                                  "r", "for", "doctor", "misses", "mister", "saint"};
    // A new phrase in kReplacements must fit both the six-word limit and the first-word list, or
    // it is refused here.
    if (quick_refusal::enabled()) {
        if (text::wordCount(text, 6) > 6) return std::nullopt;
        const std::string first = to_lower(text::firstWord(text));
        bool known = false;
        for (const auto word : kFirstWords) known = known || word == first;
        if (!known) return std::nullopt;
    }
    const std::string_view trimmed = trim(text);
    const auto words = split_white_space(trimmed);
    if (words.empty()) return std::nullopt;
    // Joining the words again evens out the spacing, so "for   example" still equals its table
    // entry.
    const std::string key = to_lower(text::join(words));
    for (const auto& entry : kReplacements) {
        if (!entry.title) {
            // Going through parse applies the capital rule: "For example" gives "E.g.".
            // Whole-input rows have a fixed spelling and skip it.
            if (key == entry.spoken)
                return entry.wholeInputOnly ? std::string(entry.written) : parse(text::join(words));
            continue;
        }
        // A title followed by exactly one name that begins with a capital letter.
        if (words.size() != 2 || to_lower(words[0]) != entry.spoken) continue;
        std::size_t pos = 0;
        if (!text::isUppercase(decode_utf8(words[1], pos))) continue;
        // The title takes its capital from the input and the name is kept: "Doctor Smith" gives
        // "Dr. Smith", "doctor Smith" gives "dr. Smith".
        return writtenFor(words[0], entry.written) + " " + std::string(words[1]);
    }
    return std::nullopt;
}

}  // namespace textnorm::itn::en::whitelist
