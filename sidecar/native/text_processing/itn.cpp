#include "sidecar/native/text_processing/itn.hpp"

#include "sidecar/native/text_processing/custom_rules.hpp"
#include "sidecar/native/text_processing/src/itn/en/cardinal.hpp"
#include "sidecar/native/text_processing/src/itn/en/date.hpp"
#include "sidecar/native/text_processing/src/itn/en/decimal.hpp"
#include "sidecar/native/text_processing/src/itn/en/electronic.hpp"
#include "sidecar/native/text_processing/src/itn/en/fraction.hpp"
#include "sidecar/native/text_processing/src/itn/en/measure.hpp"
#include "sidecar/native/text_processing/src/itn/en/money.hpp"
#include "sidecar/native/text_processing/src/itn/en/ordinal.hpp"
#include "sidecar/native/text_processing/src/itn/en/punctuation.hpp"
#include "sidecar/native/text_processing/src/itn/en/telephone.hpp"
#include "sidecar/native/text_processing/src/itn/en/time.hpp"
#include "sidecar/native/text_processing/src/itn/en/whitelist.hpp"
#include "sidecar/native/text_processing/src/itn/en/word.hpp"
#include "sidecar/native/text_processing/src/unicode.hpp"

#include <cstdint>
#include <utility>

namespace textnorm {
namespace {

using Parser = std::optional<std::string> (*)(std::string_view);

std::optional<std::string> standard_cardinal(std::string_view text) {
    return itn::en::cardinal::parse_with_reading(text, itn::en::cardinal::words_to_number);
}

std::optional<std::string> digit_sequence_cardinal(std::string_view text) {
    return itn::en::cardinal::parse_with_reading(text, itn::en::cardinal::words_to_number_aviation);
}

bool is_lone_second(std::string_view trimmed) { return equals_ascii_ci(trimmed, "second"); }

}  // namespace

std::string normalize_inner(std::string_view text, bool guard_second) {
    const std::string_view trimmed = trim(text);
    static constexpr Parser cascade[] = {
        custom_rules::parse,     itn::en::whitelist::parse, itn::en::punctuation::parse, itn::en::word::parse,
        itn::en::time::parse,    itn::en::date::parse,      itn::en::money::parse,       itn::en::measure::parse,
        itn::en::decimal::parse, itn::en::telephone::parse, itn::en::electronic::parse,  itn::en::fraction::parse,
    };
    for (Parser parse : cascade) {
        if (auto result = parse(trimmed)) return std::move(*result);
    }
    if (!(guard_second && is_lone_second(trimmed))) {
        if (auto result = itn::en::ordinal::parse(trimmed)) return std::move(*result);
    }
    if (auto result = standard_cardinal(trimmed)) return std::move(*result);
    return std::string(trimmed);
}

std::optional<SpanResult> itn_parse_span(std::string_view span, std::size_t words, bool digit_sequences,
                                         bool guard_second) {
    struct Entry {
        Parser parse;
        std::uint8_t score;
    };
    auto tried = [&](Parser parse, std::uint8_t score) -> std::optional<SpanResult> {
        if (auto result = parse(span)) return SpanResult{std::move(*result), score};
        return std::nullopt;
    };
    static constexpr Entry leading[] = {
        {custom_rules::parse, 110},  {itn::en::whitelist::parse_span, 100}, {itn::en::punctuation::parse, 98},
        {itn::en::money::parse, 95}, {itn::en::measure::parse, 90},
    };
    for (const Entry& entry : leading) {
        if (auto result = tried(entry.parse, entry.score)) return result;
    }
    if (digit_sequences) {
        if (auto result = tried(digit_sequence_cardinal, 89)) return result;
    }
    static constexpr Entry middle[] = {
        {itn::en::date::parse, 88},    {itn::en::time::parse, 85},     {itn::en::electronic::parse_span, 82},
        {itn::en::decimal::parse, 80}, {itn::en::fraction::parse, 78},
    };
    for (const Entry& entry : middle) {
        if (auto result = tried(entry.parse, entry.score)) return result;
    }
    if (!(guard_second && words == 1 && is_lone_second(trim(span)))) {
        if (auto result = tried(itn::en::ordinal::parse, 75)) return result;
    }
    if (!digit_sequences && words <= 4) {
        if (auto result = tried(standard_cardinal, 70)) return result;
    }
    return std::nullopt;
}

std::string normalize_sentence_inner(std::string_view text, std::size_t max_span, bool digit_sequences,
                                     bool guard_second) {
    const std::string_view trimmed = trim(text);
    if (trimmed.empty()) return {};
    return match_spans(pretokenize(trimmed), max_span, [&](std::string_view span, std::size_t words) {
        return itn_parse_span(span, words, digit_sequences, guard_second);
    });
}

}  // namespace textnorm
