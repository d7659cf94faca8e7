#pragma once
// Small text helpers for protocol and file text (headers, markers, digests): ASCII only, no locale.
#include <string>
#include <string_view>
#include <vector>

namespace vocalith {

// Well-formed UTF-8: no overlong forms, surrogates or code points beyond U+10FFFF.
bool isValidUTF8(std::string_view text);

// The text with each ill-formed UTF-8 sequence (each maximal subpart) replaced by U+FFFD.
std::string repairedUTF8(std::string_view bytes);

// A–Z become a–z; every other byte stays.
std::string asciiLowercased(std::string text);

// a–z become A–Z; every other byte stays.
std::string asciiUppercased(std::string text);

// The texts in order with `separator` between them.
template <class Texts>
std::string joined(const Texts& texts, std::string_view separator) {
    std::string text;
    bool first = true;
    for (const auto& t : texts) {
        if (!first) text += separator;
        first = false;
        text += t;
    }
    return text;
}

// Text that may come from a peer, made safe for one log line of valid UTF-8: every byte of a control
// character (C0, DEL, C1), of U+2028 and U+2029, of a format character (that reorders or hides text),
// of a character shown as nothing, of the backslash, and every byte that is not part of well-formed
// UTF-8, as \xNN; at most `maxBytes` of the text kept (then "…"), cut between characters.
std::string escapedForLog(std::string_view text, std::size_t maxBytes = std::string_view::npos);

// The runs of text between spaces (U+0020 only), empty ones dropped: the words of a normalised key
// or transcript.
std::vector<std::string> spaceSeparatedWords(std::string_view text);

// Every word-start marker "▁" (U+2581) of a token piece replaced by one space.
std::string withSpacesForWordMarkers(std::string_view piece);

// Every occurrence of `from` in `text` replaced by `to`, left to right, never rescanning a replacement;
// an empty `from` leaves the text as it is.
void replaceAll(std::string& text, std::string_view from, std::string_view to);

// Without ASCII white space (space, tab, line feed, carriage return, vertical tab, form feed) at both ends.
std::string_view trimmingASCIIWhitespace(std::string_view text);

}  // namespace vocalith
