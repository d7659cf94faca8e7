/*
 * Finds complete phoneme, sub and say-as elements with a hand-written scan and reads their
 * attributes with regular expressions. The UTF-16 parse runs elementMatches once per element name,
 * lets tagType turn a match into a typed tag or drop it, and sorts the rest by start, last first.
 * The UTF-8 parse converts the text, calls the UTF-16 one and maps the positions back to bytes.
 * The state kept between calls is the set of attribute patterns, compiled on first use.
 */
#include "Vocalith/TTS/SSML/SSMLTagParser.hpp"

#include "platform/unicode/UnicodeText.hpp"

#include <algorithm>
#include <unicode/uchar.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>

namespace vocalith {
namespace {

using platform::unicode::Regex;
using platform::unicode::RegexGroup;
using platform::unicode::RegexMatch;

// The first position at or after a given one that holds a character, for positions asked in
// increasing order: the text is read once over all questions.
class ForwardFinder {
public:
    // Keeps a view, so the text must outlive the finder.
    ForwardFinder(std::u16string_view text, char16_t wanted) : text_(text), wanted_(wanted) {}

    std::size_t at(std::size_t from) {
        // An earlier answer holds as long as it does not lie before `from`, and npos holds for
        // good, since nothing found from an earlier point means nothing from a later one. In
        // "a>b>" with ">" wanted, at(0) and at(1) both give 1, and at(2) searches on and gives 3.
        if (searched_ && (found_ == std::u16string_view::npos || found_ >= from)) return found_;
        found_ = text_.find(wanted_, from);
        searched_ = true;
        return found_;
    }

private:
    std::u16string_view text_;
    char16_t wanted_;
    bool searched_ = false;
    std::size_t found_ = std::u16string_view::npos;
};

// Needs at < text.size(). An unpaired surrogate comes back as itself and moves `next` by one unit.
char32_t scalarAt(std::u16string_view text, std::size_t at, std::size_t& next) {
    next = at;
    UChar32 c = 0;
    U16_NEXT(text.data(), next, text.size(), c);
    return static_cast<char32_t>(c);
}

// The position after `word` (lower-case ASCII) read case-insensitively at `at`, by simple case
// folding as ICU compares literals ("ſ" reads as "s"); none when it is not there.
std::optional<std::size_t> foldedWordEnd(std::u16string_view text, std::size_t at, std::u16string_view word) {
    // `word` is ASCII, so each of its units is one scalar to compare with; a text that ends inside
    // the word is a mismatch.
    for (const char16_t expected : word) {
        if (at >= text.size()) return std::nullopt;
        std::size_t next = 0;
        const char32_t c = scalarAt(text, at, next);
        if (static_cast<char32_t>(u_foldCase(static_cast<UChar32>(c), U_FOLD_CASE_DEFAULT)) != expected)
            return std::nullopt;
        at = next;
    }
    return at;
}

// Plays the part of \s in the scan; non-ASCII blanks such as U+00A0 count too.
bool isRegexSpace(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE); }

// The patterns are function-local statics, so each is compiled once and concurrent first calls
// wait for it. The leading \b keeps "ph" from matching the tail of a longer word such as "graph".
// A name other than the four tested gives the format pattern, so a new attribute needs its own
// test here.
const Regex& attributePattern(std::u16string_view name) {
    static const Regex ph(u"\\bph\\s*=\\s*[\"']([^\"']*)[\"']", {.caseInsensitive = true});
    static const Regex alphabet(u"\\balphabet\\s*=\\s*[\"']([^\"']*)[\"']", {.caseInsensitive = true});
    static const Regex alias(u"\\balias\\s*=\\s*[\"']([^\"']*)[\"']", {.caseInsensitive = true});
    static const Regex interpretAs(u"\\binterpret-as\\s*=\\s*[\"']([^\"']*)[\"']", {.caseInsensitive = true});
    static const Regex format(u"\\bformat\\s*=\\s*[\"']([^\"']*)[\"']", {.caseInsensitive = true});
    if (name == u"ph") return ph;
    if (name == u"alphabet") return alphabet;
    if (name == u"alias") return alias;
    if (name == u"interpret-as") return interpretAs;
    return format;
}

// Gives the value without its quotes. An empty value still counts as given: ph="" yields an empty
// string, not none.
std::optional<std::string> attribute(std::u16string_view attributes, std::u16string_view name) {
    const std::optional<RegexMatch> match = attributePattern(name).firstMatch(attributes);
    if (!match || !(*match)[1].present) return std::nullopt;
    return platform::unicode::fromUTF16(attributes.substr((*match)[1].start, (*match)[1].length));
}

// `kind` is the index into the names array of parse: 0 phoneme, 1 sub, anything else say-as. The
// two must stay in step. The groups are positions in `text`, so it has to be the text the match
// was made on.
std::optional<SSMLParsedTag::TagType> tagType(std::size_t kind, std::u16string_view text, const RegexMatch& match) {
    if (!match[1].present || !match[2].present) return std::nullopt;
    const std::u16string_view attributes = text.substr(match[1].start, match[1].length);
    std::string content = platform::unicode::fromUTF16(text.substr(match[2].start, match[2].length));
    switch (kind) {
        case 0: {
            std::optional<std::string> ph = attribute(attributes, u"ph");
            // Without its required attribute the element is dropped, and its markup then stays in
            // the text as it stands.
            if (!ph) return std::nullopt;
            return SSMLParsedTag::Phoneme{attribute(attributes, u"alphabet").value_or("ipa"), std::move(*ph),
                                          std::move(content)};
        }
        case 1: {
            std::optional<std::string> alias = attribute(attributes, u"alias");
            if (!alias) return std::nullopt;
            return SSMLParsedTag::Sub{std::move(*alias), std::move(content)};
        }
        default: {
            std::optional<std::string> interpretAs = attribute(attributes, u"interpret-as");
            if (!interpretAs) return std::nullopt;
            return SSMLParsedTag::SayAs{std::move(*interpretAs), attribute(attributes, u"format"), std::move(content)};
        }
    }
}

}  // namespace

// From every "<" the scan tries the name, the blanks, the attributes, the content and the end tag
// in that order; when one of them fails it goes on from the next "<".
std::vector<RegexMatch> SSMLTagParser::elementMatches(std::u16string_view text, std::u16string_view name) {
    std::vector<RegexMatch> found;
    ForwardFinder closeAngle(text, u'>');
    ForwardFinder openAngle(text, u'<');
    std::size_t from = 0;
    while (true) {
        const std::size_t start = text.find(u'<', from);
        if (start == std::u16string_view::npos) break;
        from = start + 1;
        const std::optional<std::size_t> nameEnd = foldedWordEnd(text, start + 1, name);
        if (!nameEnd) continue;
        // \s+ runs greedily; [^>]+ then needs one character that is not ">", so when the run is
        // followed by ">" the run gives its last blank back to the attribute group.
        std::size_t runEnd = *nameEnd;
        std::size_t lastBlank = runEnd;
        std::size_t blanks = 0;
        while (runEnd < text.size()) {
            std::size_t next = 0;
            if (!isRegexSpace(scalarAt(text, runEnd, next))) break;
            lastBlank = runEnd;
            runEnd = next;
            ++blanks;
        }
        // "<subtle" gets here with the name "sub" matched and no blank after it, so it is not a
        // sub element. A run that reaches the end of the text leaves nothing for the attributes.
        if (blanks == 0 || runEnd == text.size()) continue;
        std::size_t attributesStart = runEnd;
        if (text[runEnd] == u'>') {
            // In "<sub >" the only blank is needed by \s+, so nothing is left for the attributes;
            // with two blanks the second becomes the attributes.
            if (blanks < 2) continue;
            attributesStart = lastBlank;
        }
        // Neither the name nor the blanks can hold a "<", so the next start lies at or after this
        // run's end and the finders are asked in increasing order, as they need. Attributes may
        // hold a "<", so several starts can share one ">".
        const std::size_t attributesEnd = closeAngle.at(attributesStart);
        if (attributesEnd == std::u16string_view::npos) continue;
        const std::size_t contentStart = attributesEnd + 1;
        const std::size_t contentEnd = openAngle.at(contentStart);
        if (contentEnd == std::u16string_view::npos) continue;
        // The first "<" after the content has to open the end tag. If it opens another element,
        // this start fails and the scan comes to the inner element later.
        if (contentEnd + 1 >= text.size() || text[contentEnd + 1] != u'/') continue;
        const std::optional<std::size_t> closeNameEnd = foldedWordEnd(text, contentEnd + 2, name);
        // The ">" must follow the name directly: "</sub >" does not close an element.
        if (!closeNameEnd || *closeNameEnd >= text.size() || text[*closeNameEnd] != u'>') continue;
        const std::size_t end = *closeNameEnd + 1;
        // The groups are numbered as in the pattern: 0 the whole element, 1 the attributes, 2 the
        // content. tagType and parse read them by these numbers.
        found.push_back(RegexMatch{{RegexGroup{start, end - start, true},
                                    RegexGroup{attributesStart, attributesEnd - attributesStart, true},
                                    RegexGroup{contentStart, contentEnd - contentStart, true}}});
        // Going on after the end tag keeps the matches of one name from overlapping.
        from = end;
    }
    return found;
}

std::vector<SSMLTagParser::Element> SSMLTagParser::parse(std::u16string_view text) {
    static constexpr std::u16string_view names[] = {u"phoneme", u"sub", u"say-as"};
    std::vector<Element> elements;
    for (std::size_t kind = 0; kind < 3; ++kind) {
        for (const RegexMatch& match : elementMatches(text, names[kind])) {
            std::optional<SSMLParsedTag::TagType> type = tagType(kind, text, match);
            if (!type) continue;
            elements.push_back(Element{std::move(*type), match[0].start, match[0].end()});
        }
    }
    // SSMLProcessor walks this list backwards to assemble its output, so the descending order is
    // part of the contract.
    std::stable_sort(elements.begin(), elements.end(),
                     [](const Element& a, const Element& b) { return a.start > b.start; });
    return elements;
}

std::vector<SSMLParsedTag> SSMLTagParser::parse(std::string_view text) {
    const std::u16string wide = platform::unicode::toUTF16(text);
    std::vector<Element> elements = parse(std::u16string_view(wide));
    // UTF-16 positions become byte positions of the text as given, in one walk over it that decodes
    // as the conversion did (an ill-formed sequence is one U+FFFD, one unit).
    std::vector<std::size_t> positions;
    for (const Element& element : elements) {
        positions.push_back(element.start);
        positions.push_back(element.end);
    }
    // Ascending order lets the walk below fill all byte positions without going back.
    std::sort(positions.begin(), positions.end());
    std::vector<std::size_t> bytes(positions.size());
    const auto* data = reinterpret_cast<const uint8_t*>(text.data());
    std::size_t unit = 0;
    std::size_t byte = 0;
    for (std::size_t k = 0; k < positions.size(); ++k) {
        // Advances both counters by one scalar at a time until the wanted unit is reached. In
        // "é<sub" the "<" is at unit 1 and byte 2.
        while (unit < positions[k] && byte < text.size()) {
            // Four bytes is the longest UTF-8 sequence. Decoding in a small window from `byte`
            // keeps the 32-bit offsets of the macro small however long the text is.
            const int32_t window = static_cast<int32_t>(std::min<std::size_t>(4, text.size() - byte));
            int32_t length = 0;
            UChar32 c = 0;
            U8_NEXT_OR_FFFD(data + byte, length, window, c);
            byte += static_cast<std::size_t>(length);
            // A scalar above U+FFFF is a surrogate pair in UTF-16 and so counts two units.
            unit += c > 0xFFFF ? 2 : 1;
        }
        bytes[k] = byte;
    }
    const auto toByte = [&](std::size_t position) {
        // Every position asked for is in the list, so the search hits it exactly; equal positions
        // hold the same byte.
        return bytes[static_cast<std::size_t>(std::lower_bound(positions.begin(), positions.end(), position) -
                                              positions.begin())];
    };
    std::vector<SSMLParsedTag> tags;
    tags.reserve(elements.size());
    for (Element& element : elements)
        tags.push_back(SSMLParsedTag{std::move(element.type), {toByte(element.start), toByte(element.end)}});
    return tags;
}

}  // namespace vocalith
