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
#include "sidecar/native/text_processing/src/itn/en/sentence_context.hpp"
#include "sidecar/native/text_processing/src/itn/en/telephone.hpp"
#include "sidecar/native/text_processing/src/itn/en/time.hpp"
#include "sidecar/native/text_processing/src/itn/en/whitelist.hpp"
#include "sidecar/native/text_processing/src/itn/en/word.hpp"
#include "sidecar/native/text_processing/src/unicode.hpp"

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

namespace textnorm {
namespace {

namespace cardinal = itn::en::cardinal;
namespace context = itn::en::sentence_context;

using Parser = std::optional<std::string> (*)(std::string_view);

std::optional<std::string> standard_cardinal(std::string_view text) {
    return cardinal::parse_with_reading(text, cardinal::words_to_number);
}

std::optional<std::string> digit_sequence_cardinal(std::string_view text) {
    return cardinal::parse_with_reading(text, cardinal::words_to_number_aviation);
}

bool is_lone_second(std::string_view trimmed) { return equals_ascii_ci(trimmed, "second"); }

std::string_view text_after_first_word(std::string_view text) {
    const std::string_view trimmed = trim(text);
    std::size_t pos = 0;
    while (pos < trimmed.size()) {
        std::size_t next = pos;
        if (is_white_space(decode_utf8(trimmed, next))) return trim(trimmed.substr(pos));
        pos = next;
    }
    return {};
}

// Tokens [begin, end) of the sentence and the text and word count of the span they form.
struct Span {
    std::string_view text;
    std::size_t words;
    std::size_t begin;
    std::size_t end;
    bool number_words;  // every token is a number word, a digit word, "a", "and" or a sign word
};

class SentenceReader {
public:
    SentenceReader(const std::vector<Pretoken>& tokens, std::size_t span_limit, bool digit_sequences, bool guard_second)
        : tokens_(tokens), limit_(span_limit), digit_sequences_(digit_sequences), guard_second_(guard_second) {
        lower_.reserve(tokens.size());
        for (const Pretoken& token : tokens) {
            lower_.push_back(to_lower(token.text));
            const std::string_view word = lower_.back();
            number_word_.push_back(cardinal::is_number_word(word) || cardinal::single_digit_char(word) || word == "a" ||
                                   word == "and" || word == "minus" || word == "negative");
        }
    }

    std::string read() {
        const std::size_t n = tokens_.size();
        std::string output;
        std::string span;
        std::vector<std::size_t> span_end;    // byte length of the span text ending at each token
        std::vector<std::size_t> span_words;  // word count of the span text ending at each token
        std::size_t h = 0;
        bool left_read = false;  // whether token h - 1 belongs to a class's reading
        while (h < n) {
            const std::size_t limit = std::min(n - h, limit_);
            if (limit_ >= 2) {
                if (const std::size_t run = digit_run(h); run > limit) {
                    left_read = read_digit_run(output, h, run);
                    h += run;
                    continue;
                }
            }
            // Every shorter span text is a prefix of the longest one.
            span.assign(tokens_[h].text);
            span_end.assign(1, span.size());
            span_words.assign(1, 1);
            for (std::size_t k = h + 1; k < h + limit; ++k) {
                span += tokens_[k].separator;
                span += tokens_[k].text;
                span_end.push_back(span.size());
                span_words.push_back(span_words.back() + (tokens_[k].separator.empty() ? 0 : 1));
            }
            std::size_t numbers = 0;  // tokens from h that are number words
            while (numbers < limit && number_word_[h + numbers]) ++numbers;
            std::optional<SpanResult> best;
            std::size_t best_end = h + 1;
            // The first changed span, from the longest down, can never be replaced by a shorter one.
            for (std::size_t len = limit; len >= 1 && !best; --len) {
                const Span candidate{std::string_view(span.data(), span_end[len - 1]), span_words[len - 1], h, h + len,
                                     len <= numbers};
                std::optional<SpanResult> result = read_span(candidate, left_read);
                if (result && !trim(result->text).empty() && result->text != candidate.text) {
                    best = std::move(result);
                    best_end = h + len;
                }
            }
            push_detokenized(output, tokens_[h].separator, best ? std::string_view(best->text) : tokens_[h].text);
            h = best_end;
            left_read = best.has_value();
            // "p.m." or "dr." at the end of a sentence keeps one full stop.
            if (best && best->text.ends_with('.') && h < n && tokens_[h].text == ".") ++h;
        }
        return output;
    }

private:
    std::string_view lower(std::size_t i) const { return i < lower_.size() ? std::string_view(lower_[i]) : ""; }
    std::string_view lower_before(std::size_t i) const { return i == 0 ? "" : lower(i - 1); }

    // The span cascade, in order with its scores; a class whose reading the words around the span
    // refuse gives way to the next class.
    std::optional<SpanResult> read_span(const Span& s, bool left_read) const {
        auto tried = [&](Parser parse, std::uint8_t score) -> std::optional<SpanResult> {
            if (auto result = parse(s.text)) return SpanResult{std::move(*result), score};
            return std::nullopt;
        };
        if (auto r = tried(custom_rules::parse, 110)) return r;
        if (auto r = tried(itn::en::whitelist::parse_span, 100)) return r;
        if (!is_lone_symbol_word(s) || beside_number_or_address(s)) {
            if (auto r = tried(itn::en::punctuation::parse, 98)) return r;
        }
        if (auto r = tried(itn::en::money::parse, 95); r && !adds_up_numbers(s, left_read)) return r;
        if (auto r = tried(itn::en::measure::parse, 90)) return r;
        if (digit_sequences_ && !is_pronoun_one(s)) {
            if (auto r = tried(digit_sequence_cardinal, 89)) return r;
        }
        if (auto r = tried(itn::en::date::parse, 88);
            r && !is_unsaid_year(s, r->text) && !is_price(s, r->text) && !splits_numbers(s, left_read))
            return r;
        if (auto r = tried(itn::en::time::parse, 85);
            r && !counts_a_range(s, r->text) && !is_uncued_time(s, r->text) && !splits_numbers(s, left_read))
            return r;
        if (auto r = quarter_name(s)) return r;
        // "at a quarter to five" is "at 04:45": the article goes with the time it introduces.
        if (lower(s.begin) == "a" && (lower(s.begin + 1) == "quarter" || lower(s.begin + 1) == "half") &&
            s.end > s.begin + 2) {
            const std::string_view rest = text_after_first_word(s.text);
            if (auto time = itn::en::time::parse(rest); time && !counts_a_range(s, *time)) return SpanResult{*time, 85};
        }
        if (auto r = tried(itn::en::electronic::parse_span, 82)) return r;
        if (auto r = tried(itn::en::decimal::parse, 80); r && !(s.number_words && !is_lone_number(s, left_read)))
            return r;
        if (auto r = tried(itn::en::fraction::parse, 78)) return r;
        const bool lone_second = guard_second_ && s.words == 1 && is_lone_second(trim(s.text));
        if (!lone_second && !is_idiomatic_first(s) && !is_sequence_adverb(s) && !is_fraction_word(s)) {
            if (auto r = tried(itn::en::ordinal::parse, 75)) return r;
        }
        if (!digit_sequences_ && is_lone_number(s, left_read) && !is_operator_minus(s)) {
            if (auto r = tried(standard_cardinal, 70)) return r;
        }
        return std::nullopt;
    }

    bool is_single(const Span& s, std::string_view word) const {
        return s.end == s.begin + 1 && lower(s.begin) == word;
    }

    bool is_pronoun_one(const Span& s) const {
        if (!is_single(s, "one")) return false;
        if (context::isPronounOneBefore(lower_before(s.begin)) || context::isPronounOneAfter(lower(s.end))) return true;
        // "the red one", "the second one is done": after a modifier, where the noun phrase ends.
        if (context::isModifierBeforeOne(lower_before(s.begin)) && ends_noun_phrase(s.end)) return true;
        return context::isIdiomWithOne(lower_words(s.end, 4));
    }

    // The end of the text, a mark, or a word that never is the noun a count goes with.
    bool ends_noun_phrase(std::size_t i) const {
        if (i >= tokens_.size()) return true;
        if (tokens_[i].separator.empty() && !is_ascii_alnum(tokens_[i].text.front())) return true;
        return context::isFunctionWord(lower(i));
    }

    // Up to `count` lower-cased words from token i, each with its own separator.
    std::vector<std::string_view> lower_words(std::size_t i, std::size_t count) const {
        std::vector<std::string_view> words;
        for (std::size_t k = i; k < tokens_.size() && words.size() < count && !tokens_[k].separator.empty(); ++k)
            words.push_back(lower(k));
        return words;
    }

    // "First, let's review", "Third, we ship": an ordinal opening a sentence before a comma orders
    // what is said, it counts nothing.
    bool is_sequence_adverb(const Span& s) const {
        if (s.end != s.begin + 1 || lower(s.end) != ",") return false;
        const std::string_view before = lower_before(s.begin);
        return s.begin == 0 || before == "." || before == "!" || before == "?" || before == ":" || before == ";";
    }

    // "a third of the team": a share, said in words.
    bool is_fraction_word(const Span& s) const {
        if (s.end != s.begin + 1 || lower(s.end) != "of") return false;
        const std::string_view before = lower_before(s.begin);
        return (before == "a" || before == "one") && lower(s.begin) != "first";
    }

    // "five minus three": after a number, "minus" is the operator, not the sign of what follows.
    bool is_operator_minus(const Span& s) const {
        return s.begin > 0 && lower(s.begin) == "minus" && is_number_token(s.begin - 1);
    }

    // "nineteen ninety nine dollars": an amount is one well-formed number, never numbers said one
    // after another and added up.
    bool adds_up_numbers(const Span& s, bool left_read) const {
        if (!left_read && s.begin > 0 && cardinal::is_number_word(lower(s.begin - 1))) return true;
        std::size_t k = s.begin;
        while (k < s.end && cardinal::is_number_word(lower(k))) ++k;
        if (k - s.begin < 2) return false;
        std::string words;
        for (std::size_t i = s.begin; i < k; ++i) {
            if (i > s.begin) words += ' ';
            words += lower(i);
        }
        return !cardinal::is_well_formed_number(words);
    }

    // "It costs nineteen ninety nine per month": a price said in two numbers is no year.
    bool is_price(const Span& s, std::string_view written) const {
        if (cardinal::is_well_formed_number(s.text)) return false;
        const bool year = !written.empty() &&
                          std::all_of(written.begin(), written.end(), [](char c) { return c >= '0' && c <= '9'; });
        return year && (context::isPriceWord(lower_before(s.begin)) || lower(s.end) == "per" ||
                        context::isCurrencyWord(lower(s.end)));
    }

    // "Room two oh four", "returns a four oh four", "a quarter to five": a clock time after an article,
    // or said with "oh" without a word that asks for a time before it, is no time.
    bool is_uncued_time(const Span& s, std::string_view written) const {
        const bool bare = written.size() == 5 && written[2] == ':';
        if (!bare) return false;
        const std::string_view before = lower_before(s.begin);
        if (before == "a" || before == "an") return true;
        const bool oh = s.end == s.begin + 3 && (lower(s.begin + 1) == "oh" || lower(s.begin + 1) == "o");
        return oh && !context::asksForTime(before);
    }

    // "Q three" -> "Q3": a quarter of the year.
    std::optional<SpanResult> quarter_name(const Span& s) const {
        if (s.end != s.begin + 2 || lower(s.begin) != "q") return std::nullopt;
        const std::string_view number = lower(s.begin + 1);
        const char* digits[] = {"one", "two", "three", "four"};
        for (int q = 0; q < 4; ++q) {
            if (number == digits[q]) return SpanResult{tokens_[s.begin].text + std::to_string(q + 1), 85};
        }
        return std::nullopt;
    }

    bool is_idiomatic_first(const Span& s) const {
        return is_single(s, "first") &&
               (lower_before(s.begin) == "at" || (lower(s.end) == "of" && lower(s.end + 1) == "all"));
    }

    bool is_lone_symbol_word(const Span& s) const {
        return s.end == s.begin + 1 && context::isSymbolWord(lower(s.begin));
    }

    bool is_number_token(std::size_t i) const {
        const std::string_view word = lower(i);
        return !word.empty() && (cardinal::is_number_word(word) || (word[0] >= '0' && word[0] <= '9'));
    }

    bool is_address_piece(std::size_t i) const {
        const std::string_view word = lower(i);
        const bool joined = word.find_first_of("./@") != std::string_view::npos;
        return joined && std::any_of(word.begin(), word.end(), is_ascii_alnum);
    }

    bool beside_number_or_address(const Span& s) const {
        const bool before = s.begin > 0 && (is_number_token(s.begin - 1) || is_address_piece(s.begin - 1));
        return before || is_number_token(s.end) || is_address_piece(s.end);
    }

    // A year alone is said as one number ("two thousand and five") or as a century word followed by
    // one number or by "oh" and a digit ("nineteen eighty four", "nineteen oh five"); numbers said one
    // after another are no year ("twenty one twenty two"). Nor is a clock time ("twelve thirty"):
    // a year that begins with an hour word.
    bool is_unsaid_year(const Span& s, std::string_view written) const {
        const bool year = std::all_of(written.begin(), written.end(), [](char c) { return c >= '0' && c <= '9'; });
        if (!year) return false;
        if (lower(s.begin) == "eleven" || lower(s.begin) == "twelve") return true;
        if (cardinal::is_well_formed_number(s.text)) return false;
        const std::string_view rest = text_after_first_word(s.text);
        if (cardinal::is_well_formed_number(rest)) return false;
        const std::string lower_rest = to_lower(rest);
        const auto words = split_white_space(lower_rest);
        const bool oh = words.size() == 2 && (words[0] == "oh" || words[0] == "o") &&
                        cardinal::single_digit_char(words[1]).value_or('0') != '0';
        return !oh;
    }

    // "five to ten people", "from ten to six": a bare clock time from "X to H" that is a range.
    bool counts_a_range(const Span& s, std::string_view written) const {
        const bool bare = written.size() == 5 && written[2] == ':';
        const bool range = context::isCountWord(lower(s.end)) || context::opensRange(lower_before(s.begin));
        return bare && range && to_lower(s.text).find(" to ") != std::string::npos;
    }

    // When spans may hold more than one token: a number word right after the span, or one right
    // before it that no class has read, continues the numbers of the span.
    bool touches_numbers(const Span& s, bool left_read) const {
        if (limit_ < 2) return false;
        if (cardinal::is_number_word(lower(s.end))) return true;
        return !left_read && s.begin > 0 && cardinal::is_number_word(lower(s.begin - 1));
    }

    // A reading of number words only (a time, a year) that would take some of the numbers said one
    // after another and leave the rest: "twenty one twenty two" is no "twenty 01:22".
    bool splits_numbers(const Span& s, bool left_read) const { return s.number_words && touches_numbers(s, left_read); }

    // A standard-reading number: one well-formed number, not a pronoun, not part of more numbers.
    bool is_lone_number(const Span& s, bool left_read) const {
        if (!s.number_words || is_pronoun_one(s) || !cardinal::is_well_formed_number(s.text)) return false;
        return !touches_numbers(s, left_read);
    }

    // Tokens from h that are digit words said one after another (not beginning with "o" or "oh").
    std::size_t digit_run(std::size_t h) const {
        if (lower(h) == "o" || lower(h) == "oh") return 0;
        std::size_t k = h;
        while (k < tokens_.size() && (k == h || !tokens_[k].separator.empty()) && cardinal::single_digit_char(lower(k)))
            ++k;
        return k - h;
    }

    // A run of digit words longer than the span limit is one digit string or stays as it was said.
    bool read_digit_run(std::string& output, std::size_t h, std::size_t run) const {
        std::string words;
        for (std::size_t k = h; k < h + run; ++k) {
            if (k > h) words += ' ';
            words += tokens_[k].text;
        }
        if (auto digits = digit_sequences_ ? digit_sequence_cardinal(words) : standard_cardinal(words)) {
            push_detokenized(output, tokens_[h].separator, *digits);
            return true;
        }
        for (std::size_t k = h; k < h + run; ++k) push_detokenized(output, tokens_[k].separator, tokens_[k].text);
        return false;
    }

    const std::vector<Pretoken>& tokens_;
    std::vector<std::string> lower_;
    std::vector<bool> number_word_;
    std::size_t limit_;
    bool digit_sequences_;
    bool guard_second_;
};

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

std::string normalize_sentence_inner(std::string_view text, std::size_t max_span, bool digit_sequences,
                                     bool guard_second) {
    const std::string_view trimmed = trim(text);
    if (trimmed.empty()) return {};
    const std::size_t limit = std::clamp<std::size_t>(max_span, 1, kMaxSpanTokens);
    const std::vector<Pretoken> tokens = pretokenize(trimmed);
    return SentenceReader(tokens, limit, digit_sequences, guard_second).read();
}

}  // namespace textnorm
