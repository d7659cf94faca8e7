/*
 * Reads written English as words by offering a text to a fixed list of class parsers, where the
 * first one to answer wins. The whole-string entry tries the trimmed text once and returns it
 * unchanged when no class fits. The sentence entry prepares the quotes, pretokenises, and lets
 * match_spans call tn_parse_span on candidate spans; the score returned with a reading serves to
 * rank spans against one another.
 */
#include "sidecar/native/text_processing/tn.hpp"

#include "sidecar/native/text_processing/src/tn/en/address.hpp"
#include "sidecar/native/text_processing/src/tn/en/cardinal.hpp"
#include "sidecar/native/text_processing/src/tn/en/date.hpp"
#include "sidecar/native/text_processing/src/tn/en/decimal.hpp"
#include "sidecar/native/text_processing/src/tn/en/electronic.hpp"
#include "sidecar/native/text_processing/src/tn/en/fraction.hpp"
#include "sidecar/native/text_processing/src/tn/en/math.hpp"
#include "sidecar/native/text_processing/src/tn/en/measure.hpp"
#include "sidecar/native/text_processing/src/tn/en/money.hpp"
#include "sidecar/native/text_processing/src/tn/en/ordinal.hpp"
#include "sidecar/native/text_processing/src/tn/en/range.hpp"
#include "sidecar/native/text_processing/src/tn/en/roman.hpp"
#include "sidecar/native/text_processing/src/tn/en/serial.hpp"
#include "sidecar/native/text_processing/src/tn/en/telephone.hpp"
#include "sidecar/native/text_processing/src/tn/en/time.hpp"
#include "sidecar/native/text_processing/src/tn/en/whitelist.hpp"
#include "sidecar/native/text_processing/src/tn/en/word.hpp"
#include "sidecar/native/text_processing/src/unicode.hpp"

#include <cstdint>

namespace textnorm {
namespace {

using Parser = std::optional<std::string> (*)(std::string_view);

}  // namespace

std::string tn_normalize(std::string_view text) {
    const std::string_view trimmed = trim(text);
    // The order is part of the behaviour, since a text that fits two classes gets the earlier
    // reading. Address, serial and word are tried only for sentence spans, so a whole text that
    // fits none but those comes back as written.
    static constexpr Parser cascade[] = {
        tn::en::whitelist::parse,  tn::en::math::parse,     tn::en::roman::parse,     tn::en::money::parse,
        tn::en::measure::parse,    tn::en::date::parse,     tn::en::time::parse,      tn::en::fraction::parse,
        tn::en::electronic::parse, tn::en::range::parse,    tn::en::telephone::parse, tn::en::ordinal::parse,
        tn::en::decimal::parse,    tn::en::cardinal::parse,
    };
    for (Parser parse : cascade) {
        // The result is a local optional, so its string can be moved out instead of copied.
        if (auto result = parse(trimmed)) return std::move(*result);
    }
    return std::string(trimmed);
}

// Expects a span whose ends are already clean, as nothing is trimmed here. An empty span gives
// nothing without asking the parsers.
std::optional<SpanResult> tn_parse_span(std::string_view text) {
    if (text.empty()) return std::nullopt;
    struct Entry {
        Parser parse;
        std::uint8_t score;
    };
    // The order decides which class reads a span; the score only ranks equally long spans. Inside a
    // sentence the whitelist and measure classes leave the ordinary words "in" and "No." alone.
    static constexpr Entry cascade[] = {
        {tn::en::whitelist::parse_span, 100},
        {tn::en::math::parse, 96},
        {tn::en::roman::parse, 94},
        {tn::en::money::parse, 95},
        {tn::en::measure::parse_span, 90},
        {tn::en::address::parse, 89},
        {tn::en::date::parse, 88},
        {tn::en::time::parse_span, 85},
        {tn::en::fraction::parse, 81},
        {tn::en::electronic::parse, 82},
        {tn::en::range::parse, 79},
        {tn::en::telephone::parse, 78},
        {tn::en::ordinal::parse, 75},
        {tn::en::decimal::parse, 73},
        {tn::en::cardinal::parse, 70},
        {tn::en::serial::parse, 65},
        {tn::en::word::parse, 60},
    };
    // The list is not sorted by score: fraction (81) stands before electronic (82), so a span both
    // could read is taken as a fraction with score 81.
    for (const Entry& entry : cascade) {
        if (auto result = entry.parse(text)) return SpanResult{std::move(*result), entry.score};
    }
    return std::nullopt;
}

std::string tn_normalize_sentence_with_max_span(std::string_view text, std::size_t max_span) {
    const std::string_view trimmed = trim(text);
    if (trimmed.empty()) return {};
    // A pair of backquotes is a TeX-style opening double quote.
    std::string quoted;
    // The copy can only be as long as the input or shorter, so one reservation is enough.
    quoted.reserve(trimmed.size());
    for (std::size_t i = 0; i < trimmed.size(); ++i) {
        // Comparing bytes is sound because a backquote byte cannot occur inside a multi-byte
        // character. Pairs are taken from the left: three backquotes become one double quote and
        // one backquote.
        if (trimmed[i] == '`' && i + 1 < trimmed.size() && trimmed[i + 1] == '`') {
            quoted += '"';
            ++i;
        } else {
            quoted += trimmed[i];
        }
    }
    // The second argument of the callback is ignored, so a span is read from its own text alone.
    return match_spans(pretokenize(quoted), max_span,
                       [](std::string_view span, std::size_t) { return tn_parse_span(span); });
}

}  // namespace textnorm
