/*
 * Trims by decoding UTF-8 one code point at a time from both ends, and returns a view into the
 * caller's text, which must outlive it.
 */
#include "sidecar/Sources/AudioTapCore/TranscriptUpdate.hpp"

#include <cstdint>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace tandu {
namespace {

// A tab is a control character, not a space separator, so it needs its own test; line breaks fail
// both.
bool isHorizontalSpace(UChar32 c) { return c == '\t' || u_charType(c) == U_SPACE_SEPARATOR; }

}  // namespace

std::string_view trimmingHorizontalWhitespace(std::string_view text) {
    // ICU counts in 32-bit offsets; no transcript comes near that size.
    if (text.size() > static_cast<size_t>(INT32_MAX)) return text;
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    const auto length = static_cast<int32_t>(text.size());
    int32_t begin = 0;
    while (begin < length) {
        int32_t next = begin;
        UChar32 c = 0;
        U8_NEXT(bytes, next, length, c);
        if (c < 0 || !isHorizontalSpace(c)) break;
        begin = next;
    }
    int32_t end = length;
    // Stopping at begin makes blank text, already consumed from the front, an empty view.
    while (end > begin) {
        int32_t previous = end;
        UChar32 c = 0;
        U8_PREV(bytes, begin, previous, c);
        if (c < 0 || !isHorizontalSpace(c)) break;
        end = previous;
    }
    return text.substr(static_cast<size_t>(begin), static_cast<size_t>(end - begin));
}

}  // namespace tandu
