#include "Vocalith/TTS/KokoroAne/G2P/Mandarin/MandarinNumberNormalizer.hpp"

#include "platform/unicode/Regex.hpp"
#include "platform/unicode/UnicodeText.hpp"

#include <array>
#include <charconv>
#include <functional>
#include <optional>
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
struct NumberRule {
    platform::unicode::Regex pattern;
    std::function<std::string(const Groups&)> convert;
};

const std::vector<NumberRule>& numberRules() {
    static const std::vector<NumberRule> rules = [] {
        using N = MandarinNumberNormalizer;
        const auto date = [](const Groups& g) {
            return N::digitString(g[1]) + "年" + intToHanzi(g[2]) + "月" + intToHanzi(g[3]) + "日";
        };
        const auto money = [](const char* unit) {
            return [unit](const Groups& g) { return N::decimal(g[1]) + unit; };
        };
        std::vector<std::pair<std::u16string, std::function<std::string(const Groups&)>>> table{
            {u"(\\d{4})年(\\d{1,2})月(\\d{1,2})[日号]", date},
            {u"(\\d{4})年(\\d{1,2})月",
             [](const Groups& g) { return N::digitString(g[1]) + "年" + intToHanzi(g[2]) + "月"; }},
            {u"(\\d{4})[-/](\\d{1,2})[-/](\\d{1,2})\\b", date},
            {u"(\\d{4})年", [](const Groups& g) { return N::digitString(g[1]) + "年"; }},
            {u"(\\d{1,2}):(\\d{2}):(\\d{2})",
             [](const Groups& g) {
                 return intToHanzi(g[1]) + "点" + intToHanzi(g[2]) + "分" + intToHanzi(g[3]) + "秒";
             }},
            {u"(\\d{1,2}):(\\d{2})", [](const Groups& g) { return intToHanzi(g[1]) + "点" + intToHanzi(g[2]) + "分"; }},
            {u"[\u00A5\uFFE5](\\d+(?:\\.\\d+)?)", money("元")},
            {u"\\$(\\d+(?:\\.\\d+)?)", money("美元")},
            {u"\u20AC(\\d+(?:\\.\\d+)?)", money("欧元")},
            {u"\u00A3(\\d+(?:\\.\\d+)?)", money("英镑")},
            {u"(\\d+(?:\\.\\d+)?)%", [](const Groups& g) { return "百分之" + N::decimal(g[1]); }},
            {u"(\\d+)/(\\d+)", [](const Groups& g) { return intToHanzi(g[2]) + "分之" + intToHanzi(g[1]); }},
            {u"\\d+\\.\\d+", [](const Groups& g) { return N::decimal(g[0]); }},
            {u"\\d+", [](const Groups& g) { return intToHanzi(g[0]); }},
        };
        std::vector<NumberRule> compiled;
        compiled.reserve(table.size());
        for (auto& [pattern, convert] : table) compiled.push_back({platform::unicode::Regex(pattern), std::move(convert)});
        return compiled;
    }();
    return rules;
}

std::u16string applyRule(const NumberRule& rule, std::u16string text) {
    const auto matches = rule.pattern.matches(text);
    if (matches.empty()) return text;
    std::u16string out;
    std::size_t last = 0;
    for (const auto& match : matches) {
        out.append(text, last, match[0].start - last);
        Groups groups;
        groups.reserve(match.groups.size());
        for (const auto& group : match.groups)
            groups.push_back(group.present ? platform::unicode::fromUTF16(std::u16string_view(text).substr(group.start, group.length))
                                           : std::string());
        out += platform::unicode::toUTF16(rule.convert(groups));
        last = match[0].end();
    }
    out.append(text, last);
    return out;
}

}  // namespace

std::string MandarinNumberNormalizer::normalize(std::string_view text) {
    std::u16string current = platform::unicode::toUTF16(text);
    for (const auto& rule : numberRules()) current = applyRule(rule, std::move(current));
    return platform::unicode::fromUTF16(current);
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
