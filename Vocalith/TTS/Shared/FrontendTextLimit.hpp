#pragma once
// The longest text one call of the synthesis front end takes. At its peak a call holds tens to
// hundreds of times its input (UTF-16 and scalar copies, the matches of its patterns, the tokens
// of its lattices, the library grammar's candidates), so the limit is what bounds its memory. The entry points the
// engines call check it first: speech markup, the English normaliser and its steps, the grammar normaliser, the neural
// grapheme-to-phoneme models, and the Kokoro and LuxTTS phonemisers, which refuse with their own error.
#include "Vocalith/TTS/Shared/TTSError.hpp"

#include <cstddef>
#include <string>
#include <string_view>

namespace vocalith {

struct FrontendTextLimit {
    // UTF-8 bytes; the UTF-16 steps count code units, which are never more than the UTF-8 bytes
    // of the same text. 64 KiB is some 10,000 English words, an hour of speech: more than an engine
    // reads aloud in one call.
    static constexpr std::size_t bytes = std::size_t{64} << 10;

    // "text of <n> bytes is over the front end's limit of 65536" (code units for UTF-16).
    static std::string refusal(std::size_t size);

    // Throws what `error(refusal)` makes when the text is over the limit.
    template <typename MakeError>
    static void check(std::size_t size, MakeError error) {
        if (size > bytes) throw error(refusal(size));
    }
    // What the caller sent, when a step is given a normaliser's output instead: that output may be
    // several times longer (a number written as words), and the limit is on what the caller sent,
    // which was checked before the normaliser ran. A step's own caller passes nothing: its text is
    // what was sent.
    static constexpr std::size_t theText = std::size_t(-1);
    static std::size_t sent(std::string_view text, std::size_t sentBytes) {
        return sentBytes == theText ? text.size() : sentBytes;
    }

    // The longest text a step given a normaliser's output takes, whatever size its caller states the
    // sent text had. The normalisers' output has been measured at up to 8.7 times their input; a
    // number read at length grows more than prose does (five French digits may read as some fifty
    // letters), so sixteen times leaves room for texts made of numbers and still bounds the step.
    static constexpr std::size_t derivedBytes = 16 * bytes;
    // "normalised text of <n> bytes is over the front end's limit of 1048576 for a text written from
    // one within 65536".
    static std::string derivedRefusal(std::size_t size);
    // Throws what `error(refusal)` makes when the text the caller sent (see `sent`) is over the limit or
    // the text given is over derivedBytes.
    template <typename MakeError>
    static void check(std::string_view text, std::size_t sentBytes, MakeError error) {
        check(sent(text, sentBytes), error);
        if (text.size() > derivedBytes) throw error(derivedRefusal(text.size()));
    }

    // TTSError.processingFailed.
    static void check(std::string_view text) { check(text.size(), TTSError::processingFailed); }
    static void check(std::u16string_view text) { check(text.size(), TTSError::processingFailed); }
};

}  // namespace vocalith
