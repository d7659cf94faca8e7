#pragma once
// Speech markup turned into plain text for a synthesis engine: a phoneme element becomes its
// content and leaves a phonetic override for that word, a sub element its alias, a say-as element
// the words the say-as interpreter gives for it. Other markup stays as it is. A text over
// FrontendTextLimit is refused with TTSError.processingFailed; nothing else fails. Any thread may
// call it.
#include <string>
#include <string_view>
#include <vector>

namespace vocalith {

struct TtsPhoneticOverride {
    // The word's position in the returned text: the number of words completed before the point
    // where the element's content begins, counted after every element has been replaced. A word
    // is a run of letters, numerals, emoji and apostrophes (', ʼ, ‛, ‵, ′ and the typographic ’).
    int wordIndex = 0;
    std::vector<std::string> tokens;        // the phoneme string split at spaces
    std::vector<std::string> scalarTokens;  // every scalar of the phoneme string, blanks included
    std::string raw;                        // the ph attribute as written
    std::string word;                       // the element's content without blanks at its ends

    bool operator==(const TtsPhoneticOverride&) const = default;
};

struct SSMLProcessingResult {
    std::string text;
    std::vector<TtsPhoneticOverride> phoneticOverrides;  // by wordIndex, ties the later element first
};

class SSMLProcessor {
public:
    static SSMLProcessingResult process(std::string_view text);
};

}  // namespace vocalith
