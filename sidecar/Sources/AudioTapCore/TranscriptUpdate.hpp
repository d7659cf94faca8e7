#pragma once
// One transcript update of a source, as both recognisers' roads hand it on: a closed chunk, the
// open chunk as a partial, or a pause hint; and the one blank test every consumer applies.
#include <string>
#include <string_view>

namespace tandu {

struct TranscriptUpdate {
    std::string text;
    bool isConfirmed = false;
    double tsStart = 0;  // seconds from the start of the source's recognised stream
    double tsEnd = 0;
    bool paused = false;

    bool operator==(const TranscriptUpdate&) const = default;
};

// The text without leading and trailing horizontal white space (tabs and the Unicode space
// separators), line breaks kept. Invalid UTF-8 is never trimmed into.
std::string_view trimmingHorizontalWhitespace(std::string_view text);
inline bool isBlank(std::string_view text) { return trimmingHorizontalWhitespace(text).empty(); }

}  // namespace tandu
