/*
 * Converts Mandarin syllables between pinyin with tone marks, pinyin with a final tone digit, and
 * bopomofo-style symbols. Both pinyin readers give a base in plain letters, with v for ü, and a
 * separate tone number; the encoder takes such a base and tone, and the decoder gives them back
 * from bopomofo. Encoder and decoder meet in uncontracted finals such as iou, uei and uen, which
 * key the tables, and apply the spelling rules around them. The initials are shared in both
 * directions, but each direction has its own table of finals. The tables are function-local
 * statics, built on first use.
 */
#include "Vocalith/TTS/KokoroAne/G2P/Mandarin/MandarinPinyin.hpp"
#include "Vocalith/TTS/KokoroAne/G2P/Mandarin/MandarinPolyphone.hpp"

#include "platform/unicode/UnicodeText.hpp"

#include <array>
#include <unordered_map>
#include <utility>

namespace vocalith {
namespace {

using StringMap = std::map<std::string, std::string>;

struct ToneMark {
    char plain;
    int tone;  // 0: the letter carries no tone
};

// Keys are single precomposed lowercase letters, so the input has to be composed before the
// look-up. ü itself is listed with tone 0 because it must still become v, while ǜ gives both v and
// tone 4.
const std::unordered_map<char32_t, ToneMark>& toneMarks() {
    static const std::unordered_map<char32_t, ToneMark> table{
        {U'ā', {'a', 1}}, {U'á', {'a', 2}}, {U'ǎ', {'a', 3}}, {U'à', {'a', 4}}, {U'ē', {'e', 1}},
        {U'é', {'e', 2}}, {U'ě', {'e', 3}}, {U'è', {'e', 4}}, {U'ī', {'i', 1}}, {U'í', {'i', 2}},
        {U'ǐ', {'i', 3}}, {U'ì', {'i', 4}}, {U'ō', {'o', 1}}, {U'ó', {'o', 2}}, {U'ǒ', {'o', 3}},
        {U'ò', {'o', 4}}, {U'ū', {'u', 1}}, {U'ú', {'u', 2}}, {U'ǔ', {'u', 3}}, {U'ù', {'u', 4}},
        {U'\u01D6', {'v', 1}}, {U'\u01D8', {'v', 2}}, {U'\u01DA', {'v', 3}}, {U'\u01DC', {'v', 4}},
        {U'\u00FC', {'v', 0}}, {U'\u0144', {'n', 2}}, {U'\u0148', {'n', 3}}, {U'\u01F9', {'n', 4}},
        {U'\u1E3F', {'m', 2}},
    };
    return table;
}

// The decoder looks up everything after the initial as one key, so a final of two symbols needs
// its own entry and no longest-match search takes place. The values are uncontracted finals; the
// decoder shortens or respells them afterwards.
const StringMap& bopomofoFinalMap() {
    static const StringMap table{
        {"ㄚ", "a"},     {"ㄛ", "o"},     {"ㄜ", "e"},     {"ㄞ", "ai"},    {"ㄟ", "ei"},    {"ㄠ", "ao"},
        {"ㄡ", "ou"},    {"ㄢ", "an"},    {"ㄣ", "en"},    {"ㄤ", "ang"},   {"ㄥ", "eng"},   {"ㄦ", "er"},
        {"ㄧ", "i"},     {"ㄧㄚ", "ia"},  {"ㄧㄝ", "ie"},  {"ㄧㄠ", "iao"}, {"ㄧㄡ", "iou"}, {"ㄧㄢ", "ian"},
        {"ㄧㄣ", "in"},  {"ㄧㄤ", "iang"}, {"ㄧㄥ", "ing"}, {"ㄨ", "u"},     {"ㄨㄚ", "ua"},  {"ㄨㄛ", "uo"},
        {"ㄨㄞ", "uai"}, {"ㄨㄟ", "uei"}, {"ㄨㄢ", "uan"}, {"ㄨㄣ", "uen"}, {"ㄨㄤ", "uang"}, {"ㄨㄥ", "ueng"},
        {"ㄩ", "v"},     {"ㄩㄝ", "ve"},  {"ㄩㄢ", "van"}, {"ㄩㄣ", "vn"},  {"ㄩㄥ", "iong"},
    };
    return table;
}

// How a final is written when no initial precedes it: uei becomes wei and van becomes yuan. Finals
// not listed, such as a or er, are spelled the same either way.
const StringMap& standaloneFinalSpelling() {
    static const StringMap table{
        {"i", "yi"},     {"ia", "ya"},    {"ie", "ye"},     {"iao", "yao"},  {"iou", "you"},  {"ian", "yan"},
        {"in", "yin"},   {"iang", "yang"}, {"ing", "ying"}, {"iong", "yong"}, {"u", "wu"},    {"ua", "wa"},
        {"uo", "wo"},    {"uai", "wai"},  {"uei", "wei"},   {"uan", "wan"},  {"uen", "wen"},  {"uang", "wang"},
        {"ueng", "weng"}, {"v", "yu"},    {"ve", "yue"},    {"van", "yuan"}, {"vn", "yun"},
    };
    return table;
}

// Values become keys, and emplace keeps the first of two equal ones, so a map passed here needs
// distinct values or entries are lost without notice.
StringMap inverted(const StringMap& map) {
    StringMap out;
    for (const auto& [key, value] : map) out.emplace(value, key);
    return out;
}

const StringMap& canonicalFinalForStandalone() {
    static const StringMap table = inverted(standaloneFinalSpelling());
    return table;
}

const StringMap& bopomofoInitialMap() {
    static const StringMap table = inverted(MandarinBopomofoMap::initialMap());
    return table;
}

// Two-letter initials first, so zh is not read as z.
constexpr std::array<std::string_view, 21> kInitialOrder{"zh", "ch", "sh", "b", "p", "m", "f", "d", "t", "n", "l",
                                                         "g",  "k",  "h",  "j", "q", "x", "r", "z", "c", "s"};

bool isOneOf(std::string_view s, std::initializer_list<std::string_view> options) {
    for (auto option : options)
        if (s == option) return true;
    return false;
}

// The tone digit that ends a text, with the rest.
std::optional<std::pair<std::string, int>> splitToneDigit(const std::string& text) {
    const auto chars = platform::unicode::characters(text);
    if (chars.empty()) return std::nullopt;
    const std::string& last = chars.back();
    // The last character must be exactly one byte, which is what makes cutting a single byte off
    // the text below correct.
    if (last.size() != 1 || last[0] < '1' || last[0] > '5') return std::nullopt;
    return std::pair{text.substr(0, text.size() - 1), last[0] - '0'};
}

}  // namespace

MandarinPinyinNormalizer::Syllable MandarinPinyinNormalizer::normalize(std::string_view pinyin) {
    Syllable syllable;
    // Composed form first, so a letter with a combining tone mark meets its precomposed key.
    for (char32_t c : platform::unicode::scalars(platform::unicode::nfc(pinyin))) {
        const auto found = toneMarks().find(c);
        if (found == toneMarks().end()) {
            syllable.base += platform::unicode::utf8(std::u32string(1, c));
            continue;
        }
        syllable.base += found->second.plain;
        // The letter ü must not reset a tone already found. Without any mark the tone keeps the
        // default of Syllable, and with several marks the last one wins.
        if (found->second.tone != 0) syllable.tone = found->second.tone;
    }
    return syllable;
}

// Reads LV4 as base lv with tone 4. The digit is required, and one character other than a letter a
// to z or ü refuses the whole text, unlike normalize, which copies what it doesn't know.
std::optional<MandarinPinyinNormalizer::Syllable> MandarinPinyinNormalizer::parseDigitForm(std::string_view pinyin) {
    const auto split = splitToneDigit(std::string(pinyin));
    if (!split) return std::nullopt;
    const std::string rest = platform::unicode::lowercased(split->first);
    if (rest.empty()) return std::nullopt;
    Syllable syllable;
    syllable.tone = split->second;
    for (char32_t c : platform::unicode::scalars(rest)) {
        if (c == U'\u00FC') syllable.base += 'v';
        else if (c >= U'a' && c <= U'z') syllable.base += static_cast<char>(c);
        else return std::nullopt;
    }
    return syllable;
}

const StringMap& MandarinBopomofoMap::initialMap() {
    static const StringMap table{
        {"b", "ㄅ"},  {"p", "ㄆ"},  {"m", "ㄇ"},  {"f", "ㄈ"}, {"d", "ㄉ"}, {"t", "ㄊ"}, {"n", "ㄋ"},
        {"l", "ㄌ"},  {"g", "ㄍ"},  {"k", "ㄎ"},  {"h", "ㄏ"}, {"j", "ㄐ"}, {"q", "ㄑ"}, {"x", "ㄒ"},
        {"zh", "ㄓ"}, {"ch", "ㄔ"}, {"sh", "ㄕ"}, {"r", "ㄖ"}, {"z", "ㄗ"}, {"c", "ㄘ"}, {"s", "ㄙ"},
    };
    return table;
}

// Finals as the encoder writes them, each a single character, often a Chinese one: ian is 言 here
// but ㄧㄢ in the decoder's table. The keys ii and iii are not pinyin; the encoder makes them to
// tell apart the i after z, c, s and the i after zh, ch, sh, r.
const StringMap& MandarinBopomofoMap::finalMap() {
    static const StringMap table{
        {"a", "ㄚ"},   {"o", "ㄛ"},    {"e", "ㄜ"},   {"ie", "ㄝ"},  {"ai", "ㄞ"},   {"ei", "ㄟ"},  {"ao", "ㄠ"},
        {"ou", "ㄡ"},  {"an", "ㄢ"},   {"en", "ㄣ"},  {"ang", "ㄤ"}, {"eng", "ㄥ"},  {"er", "ㄦ"},  {"i", "ㄧ"},
        {"u", "ㄨ"},   {"v", "ㄩ"},    {"ii", "ㄭ"},  {"iii", "十"}, {"ve", "月"},   {"ia", "压"},  {"ian", "言"},
        {"iang", "阳"}, {"iao", "要"},  {"in", "阴"},  {"ing", "应"}, {"iong", "用"}, {"iou", "又"}, {"ong", "中"},
        {"ua", "穵"},  {"uai", "外"},  {"uan", "万"}, {"uang", "王"}, {"uei", "为"},  {"uen", "文"}, {"ueng", "瓮"},
        {"uo", "我"},  {"van", "元"},  {"vn", "云"},
    };
    return table;
}

const std::set<std::string>& MandarinBopomofoMap::allowedPunctuation() {
    static const std::set<std::string> set{";", ":", ",", ".", "!", "?", "/", "\u2014",
                                           "\u2026", "\"", "(", ")", "\u201C", "\u201D", " "};
    return set;
}

std::optional<std::string> MandarinBopomofoMap::encode(std::string_view syllable, int tone, bool erhua) {
    if (syllable.empty()) return std::nullopt;
    std::string text(syllable);
    // This must match the whole syllable before the initial is split off, as y and w are not in
    // the list of initials: you becomes iou, and yu becomes v.
    if (const auto found = canonicalFinalForStandalone().find(text); found != canonicalFinalForStandalone().end())
        text = found->second;
    std::string initial;
    for (auto candidate : kInitialOrder)
        if (text.starts_with(candidate)) {
            initial = candidate;
            break;
        }
    std::string final = text.substr(initial.size());
    if (final == "i") {
        if (isOneOf(initial, {"z", "c", "s"})) final = "ii";
        else if (isOneOf(initial, {"zh", "ch", "sh", "r"})) final = "iii";
    }
    // After j, q and x a written u stands for ü, so juan gives van. This has to run before the
    // contractions below: jun becomes vn here, whereas expanding un first would end in ven, which
    // has no entry.
    if (isOneOf(initial, {"j", "q", "x"}) && final.starts_with('u')) final[0] = 'v';
    std::string out;
    if (!initial.empty()) {
        // Pinyin shortens these three finals after an initial, so gui is looked up as uei and liu
        // as iou.
        if (final == "ui") final = "uei";
        else if (final == "un") final = "uen";
        else if (final == "iu") final = "iou";
        const auto found = initialMap().find(initial);
        if (found == initialMap().end()) return std::nullopt;
        out = found->second;
    }
    if (!final.empty()) {
        const auto found = finalMap().find(final);
        if (found == finalMap().end()) return std::nullopt;
        out += found->second;
    }
    // The erhua symbol goes between the final and the tone digit, so hua with tone 1 gives ㄏ穵ㄦ1. A
    // tone outside 1 to 5 adds no digit and is no failure.
    if (erhua) out += finalMap().at("er");
    if (tone >= 1 && tone <= 5) out += static_cast<char>('0' + tone);
    if (out.empty()) return std::nullopt;
    return out;
}

// Needs a tone digit at the end of the converted text and at least one symbol before it. For ㄉㄨㄥ4
// the initial is d, the final ㄨㄥ reads ueng, and the result is dong with tone 4.
std::optional<MandarinPinyinNormalizer::Syllable> MandarinBopomofoMap::decode(std::string_view bopomofo) {
    const auto split = splitToneDigit(MandarinPolyphoneCatalog::toneDigitForm(bopomofo));
    if (!split || split->first.empty()) return std::nullopt;
    const auto chars = platform::unicode::characters(split->first);
    std::string initial;
    std::string finalPart = split->first;
    if (const auto found = bopomofoInitialMap().find(chars.front()); found != bopomofoInitialMap().end()) {
        initial = found->second;
        finalPart = split->first.substr(chars.front().size());
    }
    std::string final;
    if (finalPart.empty()) {
        // Bopomofo writes these seven initials without a final where pinyin adds i, so ㄓ alone is
        // zhi. Another initial standing alone is refused.
        if (!isOneOf(initial, {"zh", "ch", "sh", "r", "z", "c", "s"})) return std::nullopt;
        final = "i";
    } else {
        const auto found = bopomofoFinalMap().find(finalPart);
        if (found == bopomofoFinalMap().end()) return std::nullopt;
        final = found->second;
    }
    if (!initial.empty()) {
        // Undoes the encoder's expansions, and only after an initial: ㄌㄧㄡ gives liu, while ㄧㄡ
        // alone takes the standalone spelling you.
        if (final == "ueng") final = "ong";
        else if (final == "iou") final = "iu";
        else if (final == "uei") final = "ui";
        else if (final == "uen") final = "un";
        // ü is written u after j, q and x, so ㄐㄩ gives ju, but after n and l the v stays, which
        // keeps ㄌㄩ (lv) distinct from ㄌㄨ (lu).
        if (isOneOf(initial, {"j", "q", "x"}) && final.starts_with('v')) final[0] = 'u';
    } else if (const auto found = standaloneFinalSpelling().find(final); found != standaloneFinalSpelling().end()) {
        final = found->second;
    }
    MandarinPinyinNormalizer::Syllable syllable;
    syllable.base = initial + final;
    syllable.tone = split->second;
    return syllable;
}


}  // namespace vocalith
