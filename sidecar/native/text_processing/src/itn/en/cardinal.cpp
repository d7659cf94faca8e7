// PROVISIONAL stand-in, replaced on merge.
#include "sidecar/native/text_processing/src/itn/en/cardinal.hpp"
#include "sidecar/native/text_processing/src/itn/en/ordinal.hpp"
#include "sidecar/native/text_processing/src/itn/en/spoken_text.hpp"
#include "sidecar/native/text_processing/src/unicode.hpp"

#include <map>
#include <vector>

namespace textnorm::itn::en {
namespace cardinal {
namespace {
const std::map<std::string_view, long long> kOnes{{"zero",0},{"one",1},{"two",2},{"three",3},{"four",4},{"five",5},{"six",6},{"seven",7},{"eight",8},{"nine",9},{"ten",10},{"eleven",11},{"twelve",12},{"thirteen",13},{"fourteen",14},{"fifteen",15},{"sixteen",16},{"seventeen",17},{"eighteen",18},{"nineteen",19}};
const std::map<std::string_view, long long> kTens{{"twenty",20},{"thirty",30},{"forty",40},{"fifty",50},{"sixty",60},{"seventy",70},{"eighty",80},{"ninety",90}};
const std::map<std::string_view, __int128> kScales{{"hundred",100},{"thousand",1000},{"million",1000000},{"billion",1000000000},{"trillion",(__int128)1000000000000LL},{"lakh",100000},{"crore",10000000}};
std::optional<__int128> grammatical(const std::vector<std::string>& t) {
    if (t.size() >= 2 && t[1] == "hundred") {
        auto o = kOnes.find(t[0]);
        auto tn = kTens.find(t[0]);
        if (t.size() == 2) {
            if (o != kOnes.end() && o->second >= 11) return o->second * 100;
            if (tn != kTens.end()) return tn->second * 100;
        } else {
            std::string rest;
            for (size_t i = 2; i < t.size(); ++i) { if (i > 2) rest += ' '; rest += t[i]; }
            auto r = words_to_number(rest);
            if (r && o != kOnes.end() && o->second >= 11) return o->second * 100 + *r;
            if (r && tn != kTens.end()) return tn->second * 100 + *r;
        }
    }
    __int128 total = 0, current = 0; bool matched = false;
    for (auto& w : t) {
        if (auto o = kOnes.find(w); o != kOnes.end()) current += o->second;
        else if (auto tn = kTens.find(w); tn != kTens.end()) current += tn->second;
        else if (w == "hundred") current = std::max<__int128>(current, 1) * 100;
        else if (auto s = kScales.find(w); s != kScales.end()) { total += s->second * std::max<__int128>(current, 1); current = 0; }
        else return std::nullopt;
        matched = true;
    }
    if (!matched) return std::nullopt;
    return total + current;
}
std::vector<std::string> wordList(std::string_view text) {
    std::string l = to_lower(text);
    std::vector<std::string> out;
    for (auto w : split_white_space(l)) if (w != "a" && w != "and") out.emplace_back(w);
    return out;
}
}  // namespace
std::optional<char> single_digit_char(std::string_view w) {
    if (w == "zero" || w == "o" || w == "oh") return '0';
    static const char* names[] = {"one","two","three","four","five","six","seven","eight","nine"};
    for (int i = 0; i < 9; ++i) if (w == names[i]) return static_cast<char>('1' + i);
    return std::nullopt;
}
std::optional<__int128> words_to_number(std::string_view text) {
    auto t = wordList(text);
    if (t.empty()) return std::nullopt;
    if (t.size() >= 2) {
        std::string digits; bool all = true;
        for (auto& w : t) { auto d = single_digit_char(w); if (!d) { all = false; break; } digits += *d; }
        if (all) {
            __int128 v = 0;
            for (char c : digits) { if (v > ((((__int128)1) << 126) - 1) / 5) return std::nullopt; v = v * 10 + (c - '0'); }
            return v;
        }
    }
    return grammatical(t);
}
std::optional<__int128> words_to_number_aviation(std::string_view text) { return words_to_number(text); }
std::string to_digits(Int128 v) { return text::decimal(v); }
std::optional<std::string> parse_with_reading(std::string_view text, Reader reader) {
    auto trimmed = trim(text);
    auto l = to_lower(trimmed);
    if (l == "zero") return std::string(trimmed);
    bool neg = false; std::string_view body = l;
    if (body.starts_with("minus ")) { neg = true; body.remove_prefix(6); }
    else if (body.size() > 8 && body.starts_with("negative ")) { neg = true; body.remove_prefix(9); }
    auto v = reader(body);
    if (!v) return std::nullopt;
    return (neg ? "-" : "") + text::decimal(*v);
}
}  // namespace cardinal
namespace ordinal {
using cardinal::words_to_number;
std::optional<std::string> parse(std::string_view text) {
    static const std::map<std::string_view, long long> ones{{"zeroth",0},{"first",1},{"second",2},{"third",3},{"fourth",4},{"fifth",5},{"sixth",6},{"seventh",7},{"eighth",8},{"ninth",9},{"tenth",10},{"eleventh",11},{"twelfth",12},{"thirteenth",13},{"fourteenth",14},{"fifteenth",15},{"sixteenth",16},{"seventeenth",17},{"eighteenth",18},{"nineteenth",19},{"twentieth",20},{"thirtieth",30},{"fortieth",40},{"fiftieth",50},{"sixtieth",60},{"seventieth",70},{"eightieth",80},{"ninetieth",90}};
    auto l = to_lower(text); auto w = split_white_space(l);
    if (w.empty()) return std::nullopt;
    auto it = ones.find(w.back());
    if (it == ones.end()) return std::nullopt;
    long long v = it->second;
    if (w.size() > 1) {
        auto c = words_to_number(text::join(w, 0, w.size() - 1));
        if (!c) return std::nullopt;
        long long step = v < 10 ? 10 : 100;
        if ((long long)*c % step != 0) return std::nullopt;
        v += (long long)*c;
    }
    const char* suf = (v % 100 >= 11 && v % 100 <= 13) ? "th" : v % 10 == 1 ? "st" : v % 10 == 2 ? "nd" : v % 10 == 3 ? "rd" : "th";
    return std::to_string(v) + suf;
}
}  // namespace ordinal
}  // namespace textnorm::itn::en
