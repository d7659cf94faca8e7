#pragma once
// The three speech-markup elements the front end reads (phoneme, sub, say-as), found in a text.
// Only an innermost element can be found: its content holds no "<" and its attributes no ">". An
// element without its required attribute (ph, alias, interpret-as) is not one. Never fails.
#include "platform/unicode/Regex.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vocalith {

struct SSMLParsedTag {
    struct Phoneme {
        std::string alphabet;  // "ipa" when the element names none
        std::string ph;
        std::string content;
        bool operator==(const Phoneme&) const = default;
    };
    struct Sub {
        std::string alias;
        std::string content;
        bool operator==(const Sub&) const = default;
    };
    struct SayAs {
        std::string interpretAs;
        std::optional<std::string> format;
        std::string content;
        bool operator==(const SayAs&) const = default;
    };
    using TagType = std::variant<Phoneme, Sub, SayAs>;

    // The whole element, start tag to end tag, as byte positions [start, end) in the text given
    // (in which an ill-formed UTF-8 sequence reads as U+FFFD).
    struct Range {
        std::size_t start = 0;
        std::size_t end = 0;
        bool operator==(const Range&) const = default;
    };

    TagType type;
    Range range;
};

class SSMLTagParser {
public:
    // The elements, the one starting last first; elements starting together keep the order
    // phoneme, sub, say-as.
    static std::vector<SSMLParsedTag> parse(std::string_view text);

    // The same over UTF-16, with ranges in UTF-16 units.
    struct Element {
        SSMLParsedTag::TagType type;
        std::size_t start = 0;
        std::size_t end = 0;
    };
    static std::vector<Element> parse(std::u16string_view text);

    // Every match of "<name\s+([^>]+)>([^<]*)</name>" (case-insensitive, ICU's reading) in the
    // text, as that pattern finds them, in time linear in the text: the pattern itself takes time
    // quadratic in the text on many start tags without a ">". `name` is lower-case ASCII.
    static std::vector<platform::unicode::RegexMatch> elementMatches(std::u16string_view text,
                                                                     std::u16string_view name);
};

}  // namespace vocalith
