#include "Vocalith/TTS/KokoroAne/G2P/Mandarin/MandarinNumberNormalizer.hpp"

#include "platform/unicode/UnicodeText.hpp"

#include <array>
#include <functional>
#include <initializer_list>
#include <optional>
#include <unicode/uchar.h>
#include <unicode/utf16.h>
#include <vector>

namespace vocalith {
namespace {

constexpr std::array<const char*, 10> kHanziDigits{"零", "一", "二", "三", "四", "五", "六", "七", "八", "九"};
// A quantity has at most four groups of four digits; a longer number is read digit by digit.
constexpr std::array<const char*, 4> kGroupUnits{"", "万", "亿", "兆"};

// Decimal digits of every script come in aligned runs of ten starting at zero, so a digit's value
// is its distance from the start of its run, modulo ten.
std::optional<int> decimalDigitValue(char32_t c) {
    if (!platform::unicode::isDecimalDigit(c)) return std::nullopt;
    char32_t start = c;
    while (start > 0 && platform::unicode::isDecimalDigit(start - 1) && c - start < 40) --start;
    return static_cast<int>((c - start) % 10);
}

// A signed 64-bit decimal integer: an optional + or -, then ASCII digits only.
std::optional<std::int64_t> parseInt64(std::string_view s) {
    if (s.empty()) return std::nullopt;
    bool negative = false;
    if (s.front() == '+' || s.front() == '-') {
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    if (s.empty()) return std::nullopt;
    for (char c : s)
        if (c < '0' || c > '9') return std::nullopt;
    // Accumulate negatively so the smallest value parses too.
    std::int64_t value = 0;
    constexpr std::int64_t kMin = INT64_MIN;
    for (char c : s) {
        const int d = c - '0';
        if (value < kMin / 10 || value * 10 < kMin + d) return std::nullopt;
        value = value * 10 - d;
    }
    if (!negative) {
        if (value == kMin) return std::nullopt;
        value = -value;
    }
    return value;
}

std::string fourDigitChunk(int n, bool isHighest) {
    std::string out;
    if (n == 0) return out;
    const int t = n / 1000, h = n / 100 % 10, g = n / 10 % 10, f = n % 10;
    if (n >= 1000) out += std::string(kHanziDigits[t]) + "千";
    if (h > 0) out += std::string(kHanziDigits[h]) + "百";
    if (g > 0) {
        if (n >= 1000 && h == 0) out += "零";
        if (!(g == 1 && n >= 10 && n <= 19 && isHighest)) out += kHanziDigits[g];
        out += "十";
        if (f > 0) out += kHanziDigits[f];
    } else if (f > 0) {
        if (n >= 100) out += "零";
        out += kHanziDigits[f];
    }
    return out;
}

std::string cardinalOfMagnitude(std::uint64_t n) {
    if (n == 0) return "零";
    std::vector<int> groups;  // lowest first
    for (std::uint64_t rest = n; rest > 0; rest /= 10000) groups.push_back(static_cast<int>(rest % 10000));
    if (groups.size() > kGroupUnits.size()) return MandarinNumberNormalizer::digitString(std::to_string(n));
    std::string out;
    bool written = false;
    for (std::size_t i = groups.size(); i-- > 0;) {
        const int group = groups[i];
        if (group == 0) continue;
        if (written && group < 1000) out += "零";
        out += fourDigitChunk(group, !written);
        out += kGroupUnits[i];
        written = true;
    }
    return out;
}

std::string intToHanzi(std::string_view s) {
    const auto value = parseInt64(s);
    return value ? MandarinNumberNormalizer::cardinal(*value) : std::string(s);
}

using Groups = std::vector<std::string>;
using Rule = MandarinNumberNormalizer::Rule;
using Match = MandarinNumberNormalizer::Match;

bool zhDigitAt(std::u32string_view text, std::size_t i) {
    if (i >= text.size()) return false;
    // ASCII answers without a property look-up: fourteen passes ask about every character.
    return text[i] < 0x80 ? text[i] >= U'0' && text[i] <= U'9' : platform::unicode::isDecimalDigit(text[i]);
}

bool zhOneOfAt(std::u32string_view text, std::size_t i, std::u32string_view set) {
    return i < text.size() && set.find(text[i]) != std::u32string_view::npos;
}

std::size_t zhRunEnd(std::u32string_view text, std::size_t i) {
    while (zhDigitAt(text, i)) ++i;
    return i;
}

// Where one or two digits at `i` end when a character of `set` (no digit) follows them: what
// (\d{1,2}) followed by that character takes, the shorter try included.
std::optional<std::size_t> zhShortRunBefore(std::u32string_view text, std::size_t i, std::u32string_view set) {
    if (zhDigitAt(text, i) && zhDigitAt(text, i + 1) && zhOneOfAt(text, i + 2, set)) return i + 2;
    if (zhDigitAt(text, i) && zhOneOfAt(text, i + 1, set)) return i + 1;
    return std::nullopt;
}

// \b right after a digit, as the expression engine decides it: at the end of the text, or before a
// character that is no word character (letters, marks, digits, connector punctuation, the joiners)
// and none the engine looks through (extending marks and format characters give no boundary).
bool zhBoundaryAfterDigit(std::u32string_view text, std::size_t i) {
    if (i >= text.size()) return true;
    const auto c = static_cast<UChar32>(text[i]);
    if (u_hasBinaryProperty(c, UCHAR_GRAPHEME_EXTEND) || u_charType(c) == U_FORMAT_CHAR) return false;
    const bool word = u_hasBinaryProperty(c, UCHAR_ALPHABETIC) ||
                      (U_GET_GC_MASK(c) & (U_GC_M_MASK | U_GC_ND_MASK | U_GC_PC_MASK)) != 0 || c == 0x200C ||
                      c == 0x200D;
    return !word;
}

Match zhMatch(std::initializer_list<std::pair<std::size_t, std::size_t>> groups) { return Match{groups}; }

// The rule's match that starts in the digit run [a, b), or at the character before it for a
// currency (that sign never ends an earlier match: matches end with a digit). A match starts with
// a digit run or a currency sign before one, and what follows the run decides for every start in
// it at once, so one look per run finds the leftmost match.
std::optional<Match> zhMatchAtRun(Rule rule, std::u32string_view text, std::size_t a, std::size_t b) {
    const auto currency = [&](std::u32string_view signs) -> std::optional<Match> {
        if (a == 0 || !zhOneOfAt(text, a - 1, signs)) return std::nullopt;
        const std::size_t end = zhOneOfAt(text, b, U".") && zhDigitAt(text, b + 1) ? zhRunEnd(text, b + 1) : b;
        return zhMatch({{a - 1, end}, {a, end}});
    };
    switch (rule) {
        case Rule::yearMonthDay:
        case Rule::yearMonth:
        case Rule::year: {
            // Four digits right before 年: the last four of the run.
            if (b - a < 4 || !zhOneOfAt(text, b, U"年")) return std::nullopt;
            const std::size_t start = b - 4;
            if (rule == Rule::year) return zhMatch({{start, b + 1}, {start, b}});
            const auto month = zhShortRunBefore(text, b + 1, U"月");
            if (!month) return std::nullopt;
            if (rule == Rule::yearMonth) return zhMatch({{start, *month + 1}, {start, b}, {b + 1, *month}});
            const auto day = zhShortRunBefore(text, *month + 1, U"日号");
            if (!day) return std::nullopt;
            return zhMatch({{start, *day + 1}, {start, b}, {b + 1, *month}, {*month + 1, *day}});
        }
        case Rule::numericDate: {
            if (b - a < 4 || !zhOneOfAt(text, b, U"-/")) return std::nullopt;
            const auto month = zhShortRunBefore(text, b + 1, U"-/");
            if (!month) return std::nullopt;
            // Two digits, else one, with a boundary after them.
            const std::size_t day = *month + 1;
            if (!zhDigitAt(text, day)) return std::nullopt;
            const std::size_t end = zhDigitAt(text, day + 1) && zhBoundaryAfterDigit(text, day + 2) ? day + 2 : day + 1;
            if (!zhBoundaryAfterDigit(text, end)) return std::nullopt;
            return zhMatch({{b - 4, end}, {b - 4, b}, {b + 1, *month}, {day, end}});
        }
        case Rule::clockSeconds:
        case Rule::clockMinutes: {
            // At most two digits before the colon: the last two of the run.
            if (!zhOneOfAt(text, b, U":") || !zhDigitAt(text, b + 1) || !zhDigitAt(text, b + 2)) return std::nullopt;
            const std::size_t start = b - a > 2 ? b - 2 : a;
            if (rule == Rule::clockMinutes) return zhMatch({{start, b + 3}, {start, b}, {b + 1, b + 3}});
            if (!zhOneOfAt(text, b + 3, U":") || !zhDigitAt(text, b + 4) || !zhDigitAt(text, b + 5))
                return std::nullopt;
            return zhMatch({{start, b + 6}, {start, b}, {b + 1, b + 3}, {b + 4, b + 6}});
        }
        case Rule::yuan: return currency(U"\u00A5\uFFE5");
        case Rule::dollars: return currency(U"$");
        case Rule::euros: return currency(U"\u20AC");
        case Rule::pounds: return currency(U"\u00A3");
        case Rule::percent: {
            const std::size_t end = zhOneOfAt(text, b, U".") && zhDigitAt(text, b + 1) ? zhRunEnd(text, b + 1) : b;
            if (!zhOneOfAt(text, end, U"%")) return std::nullopt;
            return zhMatch({{a, end + 1}, {a, end}});
        }
        case Rule::fraction: {
            if (!zhOneOfAt(text, b, U"/") || !zhDigitAt(text, b + 1)) return std::nullopt;
            const std::size_t end = zhRunEnd(text, b + 1);
            return zhMatch({{a, end}, {a, b}, {b + 1, end}});
        }
        case Rule::decimalNumber:
            if (!zhOneOfAt(text, b, U".") || !zhDigitAt(text, b + 1)) return std::nullopt;
            return zhMatch({{a, zhRunEnd(text, b + 1)}});
        case Rule::integer: return zhMatch({{a, b}});
    }
    return std::nullopt;
}

using ZhConversion = std::function<std::string(const Groups&)>;

// The readings, indexed by rule.
const std::array<ZhConversion, MandarinNumberNormalizer::ruleCount>& zhConversions() {
    using N = MandarinNumberNormalizer;
    static const std::array<ZhConversion, N::ruleCount> conversions = [] {
        const auto date = [](const Groups& g) {
            return N::digitString(g[1]) + "年" + intToHanzi(g[2]) + "月" + intToHanzi(g[3]) + "日";
        };
        const auto money = [](const char* unit) { return [unit](const Groups& g) { return N::decimal(g[1]) + unit; }; };
        return std::array<ZhConversion, N::ruleCount>{
            date,
            [](const Groups& g) { return N::digitString(g[1]) + "年" + intToHanzi(g[2]) + "月"; },
            date,
            [](const Groups& g) { return N::digitString(g[1]) + "年"; },
            [](const Groups& g) { return intToHanzi(g[1]) + "点" + intToHanzi(g[2]) + "分" + intToHanzi(g[3]) + "秒"; },
            [](const Groups& g) { return intToHanzi(g[1]) + "点" + intToHanzi(g[2]) + "分"; },
            money("元"),
            money("美元"),
            money("欧元"),
            money("英镑"),
            [](const Groups& g) { return "百分之" + N::decimal(g[1]); },
            [](const Groups& g) { return intToHanzi(g[2]) + "分之" + intToHanzi(g[1]); },
            [](const Groups& g) { return N::decimal(g[0]); },
            [](const Groups& g) { return intToHanzi(g[0]); },
        };
    }();
    return conversions;
}

std::u32string zhApplyRule(Rule rule, std::u32string text) {
    const auto found = MandarinNumberNormalizer::matches(rule, text);
    if (found.empty()) return text;
    const auto& convert = zhConversions()[static_cast<std::size_t>(rule)];
    const std::u32string_view view(text);
    std::u32string out;
    out.reserve(text.size());
    std::size_t last = 0;
    for (const auto& match : found) {
        const auto [start, end] = match.groups[0];
        out.append(view.substr(last, start - last));
        Groups groups;
        groups.reserve(match.groups.size());
        for (const auto& [from, to] : match.groups)
            groups.push_back(platform::unicode::utf8(view.substr(from, to - from)));
        out += platform::unicode::scalars(convert(groups));
        last = end;
    }
    out.append(view.substr(last));
    return out;
}

// The scalars of UTF-16 text that holds no lone surrogate.
std::u32string zhScalars(std::u16string_view units) {
    std::u32string out;
    out.reserve(units.size());
    for (std::size_t i = 0; i < units.size(); ++i) {
        char32_t c = units[i];
        if (U16_IS_LEAD(c) && i + 1 < units.size() && U16_IS_TRAIL(units[i + 1]))
            c = U16_GET_SUPPLEMENTARY(c, units[++i]);
        out.push_back(c);
    }
    return out;
}

}  // namespace

std::string MandarinNumberNormalizer::normalize(std::string_view text) {
    // Ill-formed UTF-8 reads as U+FFFD on the way to UTF-16, so every scalar is valid.
    std::u32string current = zhScalars(platform::unicode::toUTF16(text));
    for (std::size_t rule = 0; rule < ruleCount; ++rule)
        current = zhApplyRule(static_cast<Rule>(rule), std::move(current));
    return platform::unicode::utf8(current);
}

std::vector<MandarinNumberNormalizer::Match> MandarinNumberNormalizer::matches(Rule rule, std::u32string_view text) {
    std::vector<Match> found;
    // A run that the last match ended in counts from where that match ended, as the search resumes there.
    for (std::size_t i = 0; i < text.size();) {
        if (!zhDigitAt(text, i)) {
            ++i;
            continue;
        }
        const std::size_t end = zhRunEnd(text, i);
        if (auto match = zhMatchAtRun(rule, text, i, end)) {
            i = match->groups[0].second;
            found.push_back(std::move(*match));
        } else {
            i = end;
        }
    }
    return found;
}

std::string MandarinNumberNormalizer::cardinal(std::int64_t n) {
    if (n == 0) return "零";
    // The magnitude of the smallest value does not fit a signed integer; take it unsigned.
    if (n < 0) return "负" + cardinalOfMagnitude(0 - static_cast<std::uint64_t>(n));
    return cardinalOfMagnitude(static_cast<std::uint64_t>(n));
}

std::string MandarinNumberNormalizer::decimal(std::string_view s) {
    const auto integerReading = [](std::string_view part) {
        const auto value = parseInt64(part);
        return value ? cardinal(*value) : digitString(part);
    };
    const auto dot = s.find('.');
    if (dot == std::string_view::npos) return integerReading(s);
    std::string_view fraction = s.substr(dot + 1);
    while (fraction.size() >= 2 && fraction.back() == '0') fraction.remove_suffix(1);
    std::string out = integerReading(s.substr(0, dot));
    if (fraction.empty() || fraction == "0") return out;
    return out + "点" + digitString(fraction);
}

std::string MandarinNumberNormalizer::digitString(std::string_view s) {
    std::string out;
    for (char32_t c : platform::unicode::scalars(s)) {
        if (c == U'-') out += "负";
        else if (c == U'.') out += "点";
        else if (const auto value = decimalDigitValue(c)) out += kHanziDigits[*value];
    }
    return out;
}

}  // namespace vocalith
