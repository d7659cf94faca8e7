/*
 * Rewrites phonemes one scalar at a time, choosing each variant from its neighbours: b, d and ɡ
 * soften, n takes the place of the consonant after it, and p lengthens before t. The left
 * neighbour is the sound just written, seeded by the caller for the first one; the right one is
 * still unconverted input.
 */
#include "Vocalith/TTS/KokoroAne/G2P/Spanish/SpanishG2P.hpp"

#include "platform/unicode/UnicodeText.hpp"

namespace vocalith {
namespace {

bool esAlloIn(std::u32string_view set, char32_t c) { return set.find(c) != std::u32string_view::npos; }
bool esAlloIsMark(char32_t c) { return c == U'\u02C8' || c == U'\u02CC'; }

}  // namespace

std::string SpanishG2P::applyAllophones(std::string_view phonemes, std::optional<char32_t> previous,
                                        bool firstPhoneOnly) {
    const std::u32string v = platform::unicode::scalars(phonemes);
    std::u32string out;
    out.reserve(v.size() + 2);
    std::optional<char32_t> prev = previous;
    bool handled = false;
    for (std::size_t i = 0; i < v.size(); ++i) {
        const char32_t c = v[i];
        // Stress marks pass through without becoming a neighbour or using up the first-phone
        // allowance.
        if (esAlloIsMark(c) || (firstPhoneOnly && handled)) {
            out += c;
            continue;
        }
        std::optional<char32_t> next;
        for (std::size_t k = i + 1; k < v.size(); ++k)
            if (!esAlloIsMark(v[k])) {
                next = v[k];
                break;
            }
        // With no previous sound, or after a nasal, the stop stays hard.
        const bool soft = prev && !esAlloIn(U"mnɲŋ", *prev);
        const bool vocalicNext = next && esAlloIn(U"aeiouɛIAWOɪʊ", *next);
        const bool liquidNext = next && !vocalicNext && esAlloIn(U"ɾlwjr", *next);
        // Unlike d and ɡ, b also softens at the end of the input.
        if (c == U'b' && soft && (!next || *next != U't')) out += U'β';
        else if (c == U'd' && soft && (vocalicNext || liquidNext)) out += U'ð';
        else if (c == U'ɡ' && soft && (vocalicNext || liquidNext)) out += U'ɣ';
        else if (c == U'n' && next && esAlloIn(U"bpf", *next)) out += U'm';
        else if (c == U'n' && next && esAlloIn(U"ɡx", *next)) out += U'ŋ';
        else if (c == U'p' && next && *next == U't') out += U"pː";
        else out += c;
        // Takes the converted sound: "nb" writes m first, so the b after it stays b.
        prev = out.back();
        handled = true;
    }
    return platform::unicode::utf8(out);
}

}  // namespace vocalith
