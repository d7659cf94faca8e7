#include "sidecar/native/text_processing/pretoken.hpp"

#include "sidecar/native/text_processing/src/unicode.hpp"

#include <algorithm>

namespace textnorm {
namespace {

constexpr std::string_view kSpace = " ";
constexpr std::string_view kNone = "";

bool is_edge_punctuation(char32_t c) {
    switch (c) {
        case '!':
        case '"':
        case '(':
        case ')':
        case ',':
        case '.':
        case ':':
        case ';':
        case '?':
        case '[':
        case ']':
        case '`':
        case '{':
        case '}': return true;
        default: return false;
    }
}

bool is_inner_split(char32_t c) {
    switch (c) {
        case '!':
        case '\'':
        case '(':
        case ')':
        case '?':
        case '[':
        case ']':
        case '{':
        case '}':
        case 0x00A7:
        case 0x2013: return true;
        default: return false;
    }
}

struct Char {
    char32_t code;
    std::size_t begin;
    std::size_t end;
};

void tokenize_word(std::string_view word, std::string_view separator, std::vector<Pretoken>& out) {
    std::vector<Char> chars;
    for (std::size_t pos = 0; pos < word.size();) {
        const std::size_t begin = pos;
        const char32_t c = decode_utf8(word, pos);
        chars.push_back({c, begin, pos});
    }
    auto push = [&](std::size_t begin, std::size_t end) {
        // Only the first token of a word carries the word's separator.
        out.push_back({std::string(word.substr(begin, end - begin)), separator});
        separator = kNone;
    };
    std::size_t first = 0;
    while (first < chars.size() && is_edge_punctuation(chars[first].code)) ++first;
    if (first == chars.size()) {
        for (const Char& ch : chars) push(ch.begin, ch.end);
        return;
    }
    std::size_t last = chars.size();
    while (is_edge_punctuation(chars[last - 1].code)) --last;
    for (std::size_t i = 0; i < first; ++i) push(chars[i].begin, chars[i].end);
    std::size_t run = chars[first].begin;
    for (std::size_t i = first; i < last; ++i) {
        if (!is_inner_split(chars[i].code)) continue;
        if (chars[i].begin > run) push(run, chars[i].begin);
        push(chars[i].begin, chars[i].end);
        run = chars[i].end;
    }
    if (chars[last - 1].end > run) push(run, chars[last - 1].end);
    for (std::size_t i = last; i < chars.size(); ++i) push(chars[i].begin, chars[i].end);
}

// A mark split off the end of a word: the sentence's own punctuation after an expression.
bool is_closing_mark(const Pretoken& token) {
    if (!token.separator.empty() || token.text.size() != 1) return false;
    switch (token.text.front()) {
        case '.':
        case ',':
        case '?':
        case '!':
        case ';':
        case ':': return true;
        default: return false;
    }
}

// Letters with inner full stops, as an abbreviation is written before its last one (*p.m*, *Dr*).
bool is_abbreviation_shaped(std::string_view word) {
    if (word.empty() || word.front() == '.') return false;
    return std::ranges::all_of(
        word, [](char ch) { return ch == '.' || (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z'); });
}

bool ends_with_article(std::string_view output) {
    if (output.size() < 3) return false;
    const std::string_view last = output.substr(output.size() - 3);
    if (!equals_ascii_ci(last, "the")) return false;
    return output.size() == 3 || output[output.size() - 4] == ' ';
}

}  // namespace

std::vector<Pretoken> pretokenize(std::string_view text) {
    std::vector<Pretoken> tokens;
    bool first_word = true;
    for (std::string_view word : split_white_space(text)) {
        tokenize_word(word, first_word ? kNone : kSpace, tokens);
        first_word = false;
    }
    return tokens;
}

void push_detokenized(std::string& output, std::string_view separator, std::string_view text) {
    if (!separator.empty()) {
        output += separator;
        output += text;
        return;
    }
    if (!output.empty() && !text.empty() && is_ascii_alnum(text.front())) {
        const char last = output.back();
        const bool closing =
            last == '!' || last == ')' || last == '?' || last == ']' || last == '}' || output.ends_with("\u2013");
        if (closing) output += ' ';
    }
    output += text;
}

std::string match_spans(const std::vector<Pretoken>& tokens, std::size_t span_limit, const SpanCascade& cascade) {
    span_limit = std::max<std::size_t>(span_limit, 1);
    const std::size_t n = tokens.size();
    std::string output;
    std::string span;
    std::vector<std::size_t> span_end;    // byte length of the span text ending at each token
    std::vector<std::size_t> span_words;  // word count of the span text ending at each token
    auto changed = [](const std::optional<SpanResult>& result, std::string_view text) {
        return result && !trim(result->text).empty() && result->text != text;
    };
    std::size_t h = 0;
    while (h < n) {
        const std::size_t limit = std::min(n - h, span_limit);
        // Every shorter span text is a prefix of the longest one.
        span.assign(tokens[h].text);
        span_end.assign(1, span.size());
        span_words.assign(1, 1);
        for (std::size_t k = h + 1; k < h + limit; ++k) {
            span += tokens[k].separator;
            span += tokens[k].text;
            span_end.push_back(span.size());
            span_words.push_back(span_words.back() + (tokens[k].separator.empty() ? 0 : 1));
        }
        std::optional<SpanResult> best;
        std::size_t best_end = h + 1;
        // The core a span keeps without its closing marks, and what some class reads in that core.
        std::size_t known_core = 0;
        std::optional<SpanResult> core_result;
        // The first changed span, from the longest down, can never be replaced by a shorter one.
        for (std::size_t len = limit; len >= 1 && !best; --len) {
            std::size_t core = len;
            while (core > 0 && is_closing_mark(tokens[h + core - 1])) --core;
            const std::string_view text(span.data(), span_end[len - 1]);
            if (core == 0 || core == len) {
                std::optional<SpanResult> result = cascade(text, span_words[len - 1]);
                if (changed(result, text)) {
                    best = std::move(result);
                    best_end = h + len;
                }
                continue;
            }
            // A sentence's own mark is no part of the expression before it: the expression is read
            // without it and the mark follows. Only an abbreviation owns its full stop: a span of
            // one full stop after a word of letters, read as its core reads or where the core alone
            // is not read (*p.m.*, *Dr.*, *etc.*, *5 in.*).
            if (len != core + 1 || tokens[h + core].text != "." || !is_abbreviation_shaped(tokens[h + core - 1].text))
                continue;
            if (core != known_core) {
                known_core = core;
                const std::string_view core_text(span.data(), span_end[core - 1]);
                core_result = cascade(core_text, span_words[core - 1]);
                if (!changed(core_result, core_text)) core_result.reset();
            }
            std::optional<SpanResult> result = cascade(text, span_words[len - 1]);
            if (!changed(result, text) || (core_result && core_result->text != result->text)) continue;
            best = std::move(result);
            best_end = h + len;
            // A full stop that ends both the abbreviation and the text still ends the text.
            if (best_end == n && !best->text.ends_with('.')) best->text += '.';
        }
        std::string_view written = best ? std::string_view(best->text) : std::string_view(tokens[h].text);
        // A reading that opens with its own article follows a written one once: "the 1Q2024 results".
        if (best && written.starts_with("the ") && ends_with_article(output)) written.remove_prefix(4);
        push_detokenized(output, tokens[h].separator, written);
        h = best_end;
    }
    return output;
}

}  // namespace textnorm
