#include "sidecar/native/text_processing/src/fst/driver.hpp"

#include "sidecar/native/text_processing/src/fst/engine.hpp"
#include "sidecar/native/text_processing/src/unicode.hpp"

#include <algorithm>
#include <numeric>
#include <optional>
#include <utility>

namespace textnorm::fst::driver {

namespace {

bool isNameChar(char32_t c) {
    return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') || (c >= U'0' && c <= U'9') || c == U'_';
}

bool isAsciiLetter(char32_t c) { return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z'); }

std::u32string decoded(std::string_view text) {
    std::u32string chars;
    chars.reserve(text.size());
    for (std::size_t pos = 0; pos < text.size();) chars.push_back(decode_utf8(text, pos));
    return chars;
}

std::string encoded(char32_t c) {
    std::string out;
    append_utf8(out, c);
    return out;
}

// Orderings as positions into the items, the unchanged order first.
std::vector<std::vector<std::size_t>> orderings(std::size_t count) {
    std::vector<std::size_t> order(count);
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::vector<std::vector<std::size_t>> result;
    do {
        result.push_back(order);
    } while (result.size() < kMaxCandidates && std::next_permutation(order.begin(), order.end()));
    return result;
}

bool hasPreserveOrder(const std::vector<Item>& items) {
    return std::any_of(items.begin(), items.end(), [](const Item& item) { return item.name == "preserve_order"; });
}

// Replaces every run of U+0020 by one space (runs of one stay as they are).
std::string collapsedSpaces(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        if (c == ' ' && !out.empty() && out.back() == ' ') continue;
        out.push_back(c);
    }
    return out;
}

std::string replacedAll(std::string text, std::string_view from, std::string_view to) {
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    for (std::size_t found = text.find(from); found != std::string::npos; found = text.find(from, pos)) {
        out.append(text, pos, found - pos);
        out.append(to);
        pos = found + from.size();
    }
    out.append(text, pos, std::string::npos);
    return out;
}

}  // namespace

TagParser::TagParser(std::string_view tagged) : chars_(decoded(tagged)) {}

std::vector<Item> TagParser::fields() { return fieldsAt(0); }

void TagParser::skipWhiteSpace() {
    while (!atEnd() && is_white_space(chars_[pos_])) ++pos_;
}

std::string TagParser::readName() {
    std::string name;
    while (!atEnd() && isNameChar(chars_[pos_])) name.push_back(static_cast<char>(chars_[pos_++]));
    return name;
}

void TagParser::readBlockEnd() {
    skipWhiteSpace();
    if (next(U'}')) ++pos_;
}

std::vector<Item> TagParser::fieldsAt(std::size_t depth) {
    std::vector<Item> items;
    while (!stopped_) {
        skipWhiteSpace();
        if (atEnd() || next(U'}')) break;
        std::string name = readName();
        if (name.empty()) break;
        skipWhiteSpace();
        if (name == "preserve_order") {
            if (next(U':')) ++pos_;
            skipWhiteSpace();
            while (!atEnd() && isAsciiLetter(chars_[pos_])) ++pos_;
            items.push_back({std::move(name), Flag{}});
            continue;
        }
        if (next(U':')) {
            ++pos_;
            skipWhiteSpace();
            std::string value;
            if (!atEnd()) {
                if (next(U'"')) ++pos_;
                while (!atEnd()) {
                    const char32_t c = chars_[pos_++];
                    if (c == U'"' && (atEnd() || chars_[pos_] == U' ')) break;
                    append_utf8(value, c);
                }
            }
            items.push_back({std::move(name), Text{std::move(value)}});
            continue;
        }
        if (next(U'{')) ++pos_;
        if (depth + 1 > kMaxNesting) {
            // Deeper nesting would have no bound on recursion: the parse ends here.
            stopped_ = true;
            break;
        }
        auto nested = fieldsAt(depth + 1);
        if (!stopped_) readBlockEnd();
        items.push_back({std::move(name), Fields{std::move(nested)}});
    }
    return items;
}

std::vector<std::vector<Item>> perms(const std::vector<Item>& items) {
    std::vector<std::vector<Item>> result;
    for (const auto& order : orderings(items.size())) {
        auto& ordering = result.emplace_back();
        ordering.reserve(order.size());
        for (const std::size_t position : order) ordering.push_back(items[position]);
    }
    return result;
}

std::vector<std::string> permute(const std::vector<Item>& items) {
    // Nested candidates depend only on the item, not on the ordering: computed once each.
    std::vector<std::vector<std::string>> nested(items.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (const auto* fields = std::get_if<Fields>(&items[i].value)) nested[i] = permute(fields->items);
    }
    std::vector<std::vector<std::size_t>> orders;
    if (hasPreserveOrder(items)) {
        orders.emplace_back(items.size());
        std::iota(orders.back().begin(), orders.back().end(), std::size_t{0});
    } else {
        orders = orderings(items.size());
    }
    std::vector<std::string> candidates;
    for (const auto& order : orders) {
        std::vector<std::string> partial{""};
        for (const std::size_t position : order) {
            const Item& item = items[position];
            if (const auto* text = std::get_if<Text>(&item.value)) {
                for (auto& p : partial) p += item.name + ": \"" + text->value + "\" ";
            } else if (std::holds_alternative<Flag>(item.value)) {
                for (auto& p : partial) p += item.name + ": true ";
            } else {
                std::vector<std::string> extended;
                for (const auto& p : partial) {
                    for (const auto& s : nested[position]) {
                        if (extended.size() == kMaxCandidates) break;
                        extended.push_back(p + " " + item.name + " { " + s + " } ");
                    }
                }
                partial = std::move(extended);
            }
        }
        for (auto& p : partial) {
            if (candidates.size() == kMaxCandidates) return candidates;
            candidates.push_back(std::move(p));
        }
    }
    return candidates;
}

std::string post_process_punct(std::string_view input, std::string_view output) {
    std::string source(input);
    if (source.find("``") != std::string::npos && output.find("``") == std::string_view::npos) {
        source = replacedAll(std::move(source), "``", "\"");
    }
    const std::u32string in = decoded(source);
    std::vector<std::string> out;
    for (const char32_t c : decoded(output)) out.push_back(encoded(c));

    static constexpr std::string_view kPunctuation = "!\"#$%&'()*+,-./:;<=>?@[\\]^_`{|}~";
    for (const char mark : kPunctuation) {
        const auto c = static_cast<char32_t>(mark);
        if (in.find(c) == std::u32string::npos) continue;
        const std::string single(1, mark);
        const auto cin = static_cast<std::size_t>(std::count(in.begin(), in.end(), c));
        const auto cout = static_cast<std::size_t>(std::count(out.begin(), out.end(), single));
        std::size_t ki = 0;
        std::size_t io = 0;
        while (in.find(c, ki) != std::u32string::npos) {
            const auto found =
                std::find(out.begin() + static_cast<std::ptrdiff_t>(std::min(io, out.size())), out.end(), single);
            if (found == out.end()) break;
            const auto i = static_cast<std::size_t>(found - out.begin());
            const std::size_t k = in.find(c, ki);
            const bool confirmed = (i > 0 && k > 0 && out[i - 1] == encoded(in[k - 1])) ||
                                   (i + 1 < out.size() && k + 1 < in.size() && out[i + 1] == encoded(in[k + 1]));
            if (cin != cout && !confirmed) {
                ki = k + 1;
                continue;
            }
            // The grammars write any white space of the input (a line break, a tab) as one space.
            if (i > 0 && k > 0) {
                if (out[i - 1] == " " && !is_white_space(in[k - 1])) {
                    out[i - 1].clear();
                } else if (out[i - 1] != " " && is_white_space(in[k - 1])) {
                    out[i - 1] += ' ';
                }
            }
            if (k + 1 < in.size() && i + 1 < out.size()) {
                if (out[i + 1] == " " && !is_white_space(in[k + 1])) {
                    out[i + 1].clear();
                } else if (out[i + 1] != " " && is_white_space(in[k + 1])) {
                    out[i] += ' ';
                }
            }
            io = i + 1;
            ki = k + 1;
        }
    }
    std::string joined;
    for (const auto& entry : out) joined += entry;
    return collapsedSpaces(joined);
}

namespace {

bool isUTF8Continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

bool endsSentence(std::string_view text, std::size_t i) {
    const char before = text[i - 1];
    if (before == '\n') return true;
    if (isSpace(before) && i >= 2 && std::string_view(".!?").find(text[i - 2]) != std::string_view::npos) return true;
    return i >= 3 && text.substr(i - 3, 3) == "\u3002";
}

// Where the next piece of a long text ends: after the last sentence end (followed by white space,
// a line break or an ideographic full stop) within kMaxSegmentBytes, else after the last white
// space there, else at the end of the word that runs on (a word is never cut below
// kMaxWordBytes; beyond, at a character boundary).
std::size_t segmentEnd(std::string_view text, std::size_t start) {
    const std::size_t limit = start + kMaxSegmentBytes;
    if (limit >= text.size()) return text.size();
    std::size_t sentence = 0, space = 0;
    for (std::size_t i = start + 1; i <= limit; ++i) {
        if (endsSentence(text, i)) sentence = i;
        if (isSpace(text[i - 1])) space = i;
    }
    if (sentence > start) return sentence;
    if (space > start) return space;
    const std::size_t wordLimit = std::min(text.size(), start + kMaxWordBytes);
    for (std::size_t i = limit + 1; i <= wordLimit; ++i)
        if (isSpace(text[i - 1]) || endsSentence(text, i)) return i;
    if (wordLimit == text.size()) return wordLimit;
    std::size_t cut = wordLimit;
    while (cut > start + 1 && isUTF8Continuation(text[cut])) --cut;
    return cut;
}

std::string normalizeSegment(const Grammar& classify, const Grammar& verbalize, const Grammar* post,
                             std::string_view text, std::string_view joiner);

}  // namespace

std::string normalize(const Grammar& classify, const Grammar& verbalize, const Grammar* post, std::string_view text,
                      std::string_view joiner) {
    if (text.size() <= kMaxSegmentBytes) return normalizeSegment(classify, verbalize, post, text, joiner);
    std::string result;
    for (std::size_t start = 0; start < text.size();) {
        const std::size_t end = segmentEnd(text, start);
        const std::string piece = normalizeSegment(classify, verbalize, post, text.substr(start, end - start), joiner);
        // A cut at white space keeps one space; a cut inside a word joins as the language joins items.
        if (!result.empty() && !piece.empty()) result += isSpace(text[start - 1]) ? std::string_view(" ") : joiner;
        result += piece;
        start = end;
    }
    return result;
}

namespace {

std::string normalizeSegment(const Grammar& classify, const Grammar& verbalize, const Grammar* post,
                             std::string_view text, std::string_view joiner) {
    const auto tagged = engine::apply(classify, text);
    if (!tagged) return std::string(text);
    TagParser parser(*tagged);
    std::string joined;
    bool first = true;
    for (auto& item : parser.fields()) {
        std::string piece;
        for (const auto& candidate : permute({std::move(item)})) {
            if (auto spoken = engine::apply(verbalize, candidate)) {
                piece = std::move(*spoken);
                break;
            }
        }
        if (!first) joined += joiner;
        joined += piece;
        first = false;
    }
    std::string result(trim(collapsedSpaces(joined)));
    if (post != nullptr) {
        if (auto polished = engine::apply(*post, result)) result = std::move(*polished);
    }
    for (const std::string_view mark : {".", ",", "!", "?", ";", ":"}) {
        result = replacedAll(std::move(result), std::string(" ") + std::string(mark), mark);
    }
    return post_process_punct(text, result);
}

}  // namespace

}  // namespace textnorm::fst::driver
