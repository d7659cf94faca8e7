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

// Marks that a run may be cut between: no reading spans two of them.
constexpr std::string_view kCutMarks = "!?()[]";

bool isUTF8Continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// The ideographic full stop and the full-width "!" and "?" end a sentence without white space.
bool endsCjkSentence(std::string_view text, std::size_t i) {
    if (i < 3) return false;
    const std::string_view last = text.substr(i - 3, 3);
    return last == "\u3002" || last == "\uFF01" || last == "\uFF1F";
}

bool endsSentence(std::string_view text, std::size_t i) {
    const char before = text[i - 1];
    if (before == '\n') return true;
    if (isSpace(before) && i >= 2 && std::string_view(".!?").find(text[i - 2]) != std::string_view::npos) return true;
    return endsCjkSentence(text, i);
}

// Kana, CJK ideographs, Hangul and the CJK punctuation block: characters no grammar reads
// as part of a number, date or address unless a digit is near.
bool isPlainCjk(char32_t c) {
    return (c >= 0x3001 && c <= 0x303F) || (c >= 0x3040 && c <= 0x30FF) || (c >= 0x3400 && c <= 0x4DBF) ||
           (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0xAC00 && c <= 0xD7AF);
}

// An ASCII or full-width digit starting at byte i.
bool digitAt(std::string_view text, std::size_t i) {
    if (is_ascii_digit(text[i])) return true;
    // U+FF10 to U+FF19: EF BC 90 to EF BC 99.
    return i + 2 < text.size() && static_cast<unsigned char>(text[i]) == 0xEF &&
           static_cast<unsigned char>(text[i + 1]) == 0xBC && static_cast<unsigned char>(text[i + 2]) >= 0x90 &&
           static_cast<unsigned char>(text[i + 2]) <= 0x99;
}

bool digitWithin(std::string_view text, std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; ++i) {
        if (digitAt(text, i)) return true;
    }
    return false;
}

// The character ending just before byte i (which starts a character), or none when the bytes
// there are not well-formed UTF-8.
std::optional<char32_t> characterBefore(std::string_view text, std::size_t i) {
    std::size_t lead = i;
    while (lead > 0 && i - lead < 4 && isUTF8Continuation(text[lead - 1])) --lead;
    if (lead == 0) return std::nullopt;
    --lead;
    std::size_t pos = lead;
    const char32_t c = decode_utf8(text, pos);
    if (pos != i) return std::nullopt;
    return c;
}

// Whether a digit run may end at byte i (`before`: the run starts there) without the text around
// joining it into a reading of its own: at the text's ends, at white space, and for languages
// written without spaces at a CJK character (where classes put their units after the number,
// which stays so in the last piece).
bool digitRunBoundary(std::string_view text, std::size_t i, bool before, bool unspaced) {
    if (before ? i == 0 : i == text.size()) return true;
    if (isSpace(before ? text[i - 1] : text[i])) return true;
    if (!unspaced) return false;
    std::optional<char32_t> c;
    if (before) {
        c = characterBefore(text, i);
    } else {
        std::size_t pos = i;
        c = decode_utf8(text, pos);
    }
    return c && isPlainCjk(*c);
}

// Finds where an unspaced run may be cut so that each side reads as it does in the whole.
class RunCutter {
public:
    RunCutter(std::string_view text, bool unspaced) : text_(text) {
        // The digit runs that stand alone and are too long to read as one number on either side of a cut.
        for (std::size_t i = 0; i < text.size();) {
            if (!is_ascii_digit(text[i])) {
                ++i;
                continue;
            }
            std::size_t end = i;
            while (end < text.size() && is_ascii_digit(text[end])) ++end;
            if (end - i > 2 * kWholeNumberDigits && digitRunBoundary(text, i, true, unspaced) &&
                digitRunBoundary(text, end, false, unspaced)) {
                digitRuns_.emplace_back(i, end);
            }
            i = end;
        }
    }

    // How a cut before byte i joins, for a piece from `start`; none when the reading could change.
    std::optional<Join> at(std::size_t start, std::size_t i) const {
        if (i <= start || i >= text_.size() || isUTF8Continuation(text_[i])) return std::nullopt;
        const char before = text_[i - 1];
        const char after = text_[i];
        if (is_ascii_digit(before) && is_ascii_digit(after)) {
            const auto run = std::upper_bound(digitRuns_.begin(), digitRuns_.end(), std::pair{i, text_.size()});
            if (run == digitRuns_.begin()) return std::nullopt;
            const auto [first, end] = *std::prev(run);
            if (i >= end || i - std::max(first, start) <= kWholeNumberDigits || end - i <= kWholeNumberDigits) {
                return std::nullopt;
            }
            return Join::joiner;
        }
        if (kCutMarks.find(before) != std::string_view::npos && kCutMarks.find(after) != std::string_view::npos) {
            return Join::nothing;
        }
        const auto previous = characterBefore(text_, i);
        std::size_t pos = i;
        const char32_t next = decode_utf8(text_, pos);
        if (!previous || !isPlainCjk(*previous) || !isPlainCjk(next)) return std::nullopt;
        const std::size_t from = i - std::min(i - start, kDigitReachBytes);
        const std::size_t to = std::min(text_.size(), i + kDigitReachBytes);
        if (digitWithin(text_, from, to)) return std::nullopt;
        return Join::nothing;
    }

    // Whether bytes [begin, end) are all digits of one run standing alone beyond every whole number.
    bool insideDigitRun(std::size_t begin, std::size_t end) const {
        const auto run = std::upper_bound(digitRuns_.begin(), digitRuns_.end(), std::pair{begin, text_.size()});
        return run != digitRuns_.begin() && std::prev(run)->first <= begin && end <= std::prev(run)->second;
    }

private:
    std::string_view text_;
    std::vector<std::pair<std::size_t, std::size_t>> digitRuns_;
};

// How the piece starting at byte i joins the one before, for a cut at a sentence end or white space.
Join joinAfter(std::string_view text, std::size_t i) {
    if (isSpace(text[i - 1])) return Join::space;
    return endsCjkSentence(text, i) ? Join::nothing : Join::joiner;
}

// Where a piece ends, and how the piece after it joins.
struct Cut {
    std::size_t end;
    Join join;
};

// A full stop after a digit may belong to the number (a German ordinal: "am 15. März"), which
// reads otherwise when the stop ends the text.
bool endsSentenceAfterNumber(std::string_view text, std::size_t i) {
    std::size_t mark = i;
    while (mark > 0 && isSpace(text[mark - 1])) --mark;
    return mark >= 2 && text[mark - 1] == '.' && is_ascii_digit(text[mark - 2]);
}

// The digits near a piece's possible cuts, to tell white space far from any number (where no
// cue word before a number, noun agreeing with it or space between digit groups can be).
class NearDigits {
public:
    NearDigits(std::string_view text, std::size_t from, std::size_t to) {
        from -= std::min(from, kDigitReachBytes);
        to = std::min(text.size(), to + kDigitReachBytes);
        for (std::size_t i = from; i < to; ++i) {
            if (digitAt(text, i)) positions_.push_back(i);
        }
    }
    bool near(std::size_t i) const {
        const auto after = std::lower_bound(positions_.begin(), positions_.end(), i);
        if (after != positions_.end() && *after - i < kDigitReachBytes) return true;
        return after != positions_.begin() && i - *std::prev(after) <= kDigitReachBytes;
    }

private:
    std::vector<std::size_t> positions_;
};

// The next piece from `start`: up to the last sentence end within the segment bound that no
// reading spans, else the last white space there with no digit near, else the last sentence end
// or white space there, else (a run without white space) the last safe cut within the run
// bound, else the first safe cut, white space or sentence end beyond it, else a character
// boundary at the word bound.
Cut nextCut(std::string_view text, std::size_t start, const PieceBounds& bounds, const RunCutter& cutter) {
    const std::size_t limit = start + bounds.segmentBytes;
    if (limit >= text.size()) return {text.size(), Join::space};
    std::size_t sentence = 0, space = 0, anySentence = 0;
    for (std::size_t i = start + 1; i <= limit; ++i) {
        if (endsSentence(text, i)) {
            anySentence = i;
            if (!endsSentenceAfterNumber(text, i)) sentence = i;
        }
        if (isSpace(text[i - 1])) space = i;
    }
    if (sentence > start) return {sentence, joinAfter(text, sentence)};
    if (space > start) {
        const NearDigits digits(text, start, limit);
        for (std::size_t i = space; i > start; --i) {
            if (isSpace(text[i - 1]) && !digits.near(i - 1) && !digits.near(i)) return {i, Join::space};
        }
    }
    if (anySentence > start) return {anySentence, joinAfter(text, anySentence)};
    if (space > start) return {space, Join::space};
    const std::size_t runLimit = std::min(limit, start + bounds.runBytes);
    std::optional<Cut> lastSafe;
    for (std::size_t i = start + 1; i <= runLimit; ++i) {
        if (const auto join = cutter.at(start, i)) lastSafe = Cut{i, *join};
    }
    if (lastSafe) return *lastSafe;
    const std::size_t wordLimit = std::min(text.size(), start + bounds.wordBytes);
    for (std::size_t i = runLimit + 1; i <= wordLimit; ++i) {
        if (const auto join = cutter.at(start, i)) return {i, *join};
        if (isSpace(text[i - 1]) || endsSentence(text, i)) return {i, joinAfter(text, i)};
    }
    if (wordLimit == text.size()) return {wordLimit, Join::space};
    std::size_t cut = wordLimit;
    while (cut > start + 1 && isUTF8Continuation(text[cut])) --cut;
    return {cut, Join::joiner};
}

std::string normalizeSegment(const Grammar& classify, const Grammar& verbalize, const Grammar* post,
                             std::string_view text, std::string_view joiner);

}  // namespace

std::vector<Piece> pieces(std::string_view text, bool unspaced, const PieceBounds& bounds) {
    const RunCutter cutter(text, unspaced);
    std::vector<Piece> result;
    Join join = Join::space;
    for (std::size_t start = 0; start < text.size();) {
        const Cut cut = nextCut(text, start, bounds, cutter);
        result.push_back({start, cut.end, join, cutter.insideDigitRun(start, cut.end)});
        join = cut.join;
        start = cut.end;
    }
    return result;
}

namespace {

// The words the grammars say for each digit of a run too long to read as a number, learnt by
// reading a run of one digit one longer than any whole number: it comes back as that digit's
// word over and over, joined as the language joins items. None when a run reads otherwise.
std::optional<RunReadings::DigitWords> learnDigitWords(const Grammar& classify, const Grammar& verbalize, const Grammar* post,
                                          std::string_view joiner) {
    constexpr std::size_t count = kWholeNumberDigits + 1;
    RunReadings::DigitWords words;
    for (char digit = '0'; digit <= '9'; ++digit) {
        const std::string reading =
            normalizeSegment(classify, verbalize, post, std::string(count, digit), joiner);
        const std::size_t wordBytes = (reading.size() + joiner.size()) / count;
        if (wordBytes <= joiner.size() || wordBytes * count != reading.size() + joiner.size()) return std::nullopt;
        std::string& word = words[static_cast<std::size_t>(digit - '0')];
        word = reading.substr(0, wordBytes - joiner.size());
        std::string spelt = word;
        for (std::size_t i = 1; i < count; ++i) (spelt += joiner) += word;
        if (spelt != reading) return std::nullopt;
    }
    return words;
}

// Whether the grammars give back runs of the marks a run may be cut between as written: each
// mark repeated, and every pair of them.
bool learnMarksAsWritten(const Grammar& classify, const Grammar& verbalize, const Grammar* post,
                         std::string_view joiner) {
    std::vector<std::string> samples;
    for (const char a : kCutMarks) {
        samples.emplace_back(kWholeNumberDigits + 1, a);
        for (const char b : kCutMarks) samples.push_back({a, b});
    }
    return std::all_of(samples.begin(), samples.end(), [&](const std::string& sample) {
        return normalizeSegment(classify, verbalize, post, sample, joiner) == sample;
    });
}

std::string spelt(std::string_view digits, const RunReadings::DigitWords& words, std::string_view joiner) {
    std::string out;
    for (const char d : digits) {
        if (!out.empty()) out += joiner;
        out += words[static_cast<std::size_t>(d - '0')];
    }
    return out;
}

}  // namespace

const RunReadings::Learnt& RunReadings::learnt(const Grammar& classify, const Grammar& verbalize, const Grammar* post,
                                               std::string_view joiner) {
    std::call_once(once_, [&] {
        learnt_ = {learnDigitWords(classify, verbalize, post, joiner),
                   learnMarksAsWritten(classify, verbalize, post, joiner)};
    });
    return learnt_;
}

std::string normalize(const Grammar& classify, const Grammar& verbalize, const Grammar* post, std::string_view text,
                      std::string_view joiner, const PieceBounds& bounds, RunReadings* runs) {
    if (text.size() <= bounds.segmentBytes) return normalizeSegment(classify, verbalize, post, text, joiner);
    std::string result;
    static const RunReadings::Learnt kNothingLearnt;
    const RunReadings::Learnt& known =
        runs != nullptr ? runs->learnt(classify, verbalize, post, joiner) : kNothingLearnt;
    for (const Piece& piece : pieces(text, joiner.empty(), bounds)) {
        const std::string_view part = text.substr(piece.begin, piece.end - piece.begin);
        std::string reading;
        if (piece.digitRun && known.digitWords) {
            reading = spelt(part, *known.digitWords, joiner);
        } else if (known.marksAsWritten && part.find_first_not_of(kCutMarks) == std::string_view::npos) {
            reading = part;
        } else {
            reading = normalizeSegment(classify, verbalize, post, part, joiner);
        }
        if (!result.empty() && !reading.empty()) {
            // A language joining items with nothing drops white space between them too.
            if (piece.join == Join::space) result += joiner.empty() ? std::string_view() : std::string_view(" ");
            if (piece.join == Join::joiner) result += joiner;
        }
        result += reading;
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
