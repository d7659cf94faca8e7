// The sound inventory of the Japanese phonemiser: kana and punctuation to phonemes, the small kana,
// the iteration marks, the small katakana of the phonetic extension block and the voicing pairs.
#include "Vocalith/TTS/KokoroAne/G2P/Japanese/JapaneseG2P.hpp"

#include "platform/unicode/UnicodeText.hpp"

namespace vocalith::JapaneseCutlet {

// Keys are single kana, two-kana pairs and punctuation. Apart from ヷ, ヸ, ヹ and ヺ the kana are
// hiragana, because phonemize shifts readings to hiragana first. Listing a pair makes
// singleMapping treat it as one sound: き is "kʲi" and きゃ "kʲa". The values of kana end in a
// one-scalar vowel, which dropLastCharacter relies on. っ, ん and ー are absent, since their sound is
// decided in singleMapping. The table is built at the first call, which C++ makes safe between
// threads.
const std::unordered_map<std::string, std::string>& kanaTable() {
    // The two combining voicing marks are listed with no sound on purpose: romajiWord copies an
    // unlisted symbol into the output. ・ becomes a blank and so separates words, and 《 becomes
    // "(", which phonemize later writes as "«".
    static const std::unordered_map<std::string, std::string> table{
        {"ぁ", "a"},     {"あ", "a"},     {"ぃ", "i"},     {"い", "i"},     {"ぅ", "ɯ"},     {"う", "ɯ"},
        {"ぇ", "e"},     {"え", "e"},     {"ぉ", "o"},     {"お", "o"},     {"か", "ka"},    {"が", "ɡa"},
        {"き", "kʲi"},   {"ぎ", "ɡʲi"},   {"く", "kɯ"},    {"ぐ", "ɡɯ"},    {"け", "ke"},    {"げ", "ɡe"},
        {"こ", "ko"},    {"ご", "ɡo"},    {"さ", "sa"},    {"ざ", "ʣa"},    {"し", "ɕi"},    {"じ", "ʥi"},
        {"す", "sɨ"},    {"ず", "zɨ"},    {"せ", "se"},    {"ぜ", "ʣe"},    {"そ", "so"},    {"ぞ", "ʣo"},
        {"た", "ta"},    {"だ", "da"},    {"ち", "ʨi"},    {"ぢ", "ʥi"},    {"つ", "ʦɨ"},    {"づ", "zɨ"},
        {"て", "te"},    {"で", "de"},    {"と", "to"},    {"ど", "do"},    {"な", "na"},    {"に", "ɲi"},
        {"ぬ", "nɯ"},    {"ね", "ne"},    {"の", "no"},    {"は", "ha"},    {"ば", "ba"},    {"ぱ", "pa"},
        {"ひ", "çi"},    {"び", "bʲi"},   {"ぴ", "pʲi"},   {"ふ", "ɸɯ"},    {"ぶ", "bɯ"},    {"ぷ", "pɯ"},
        {"へ", "he"},    {"べ", "be"},    {"ぺ", "pe"},    {"ほ", "ho"},    {"ぼ", "bo"},    {"ぽ", "po"},
        {"ま", "ma"},    {"み", "mʲi"},   {"む", "mɯ"},    {"め", "me"},    {"も", "mo"},    {"ゃ", "ja"},
        {"や", "ja"},    {"ゅ", "jɯ"},    {"ゆ", "jɯ"},    {"ょ", "jo"},    {"よ", "jo"},    {"ら", "ɾa"},
        {"り", "ɾʲi"},   {"る", "ɾɯ"},    {"れ", "ɾe"},    {"ろ", "ɾo"},    {"ゎ", "βa"},    {"わ", "βa"},
        {"ゐ", "i"},     {"ゑ", "e"},     {"を", "o"},     {"ゔ", "vɯ"},    {"ゕ", "ka"},    {"ゖ", "ke"},
        {"ヷ", "va"},    {"ヸ", "vʲi"},   {"ヹ", "ve"},    {"ヺ", "vo"},    {"いぇ", "je"},  {"うぃ", "βi"},
        {"うぇ", "βe"},  {"うぉ", "βo"},  {"きぇ", "kʲe"}, {"きゃ", "kʲa"}, {"きゅ", "kʲɨ"}, {"きょ", "kʲo"},
        {"ぎゃ", "ɡʲa"}, {"ぎゅ", "ɡʲɨ"}, {"ぎょ", "ɡʲo"}, {"くぁ", "kᵝa"}, {"くぃ", "kᵝi"}, {"くぇ", "kᵝe"},
        {"くぉ", "kᵝo"}, {"ぐぁ", "ɡᵝa"}, {"ぐぃ", "ɡᵝi"}, {"ぐぇ", "ɡᵝe"}, {"ぐぉ", "ɡᵝo"}, {"しぇ", "ɕe"},
        {"しゃ", "ɕa"},  {"しゅ", "ɕɨ"},  {"しょ", "ɕo"},  {"じぇ", "ʥe"},  {"じゃ", "ʥa"},  {"じゅ", "ʥɨ"},
        {"じょ", "ʥo"},  {"ちぇ", "ʨe"},  {"ちゃ", "ʨa"},  {"ちゅ", "ʨɨ"},  {"ちょ", "ʨo"},  {"ぢゃ", "ʥa"},
        {"ぢゅ", "ʥɨ"},  {"ぢょ", "ʥo"},  {"つぁ", "ʦa"},  {"つぃ", "ʦʲi"}, {"つぇ", "ʦe"},  {"つぉ", "ʦo"},
        {"てぃ", "tʲi"}, {"てゅ", "tʲɨ"}, {"でぃ", "dʲi"}, {"でゅ", "dʲɨ"}, {"とぅ", "tɯ"},  {"どぅ", "dɯ"},
        {"にぇ", "ɲe"},  {"にゃ", "ɲa"},  {"にゅ", "ɲɨ"},  {"にょ", "ɲo"},  {"ひぇ", "çe"},  {"ひゃ", "ça"},
        {"ひゅ", "çɨ"},  {"ひょ", "ço"},  {"びゃ", "bʲa"}, {"びゅ", "bʲɨ"}, {"びょ", "bʲo"}, {"ぴゃ", "pʲa"},
        {"ぴゅ", "pʲɨ"}, {"ぴょ", "pʲo"}, {"ふぁ", "ɸa"},  {"ふぃ", "ɸʲi"}, {"ふぇ", "ɸe"},  {"ふぉ", "ɸo"},
        {"ふゅ", "ɸʲɨ"}, {"ふょ", "ɸʲo"}, {"みゃ", "mʲa"}, {"みゅ", "mʲɨ"}, {"みょ", "mʲo"}, {"りゃ", "ɾʲa"},
        {"りゅ", "ɾʲɨ"}, {"りょ", "ɾʲo"}, {"ゔぁ", "va"},  {"ゔぃ", "vʲi"}, {"ゔぇ", "ve"},  {"ゔぉ", "vo"},
        {"ゔゅ", "bʲɨ"}, {"ゔょ", "bʲo"}, {"。", "."},     {"、", ","},     {"？", "?"},     {"！", "!"},
        {"「", "“"},     {"」", "”"},     {"『", "“"},     {"』", "”"},     {"：", ":"},     {"；", ";"},
        {"（", "("},     {"）", ")"},     {"《", "("},     {"》", ")"},     {"【", "["},     {"】", "]"},
        {"・", " "},     {"，", ","},     {"～", "—"},     {"〜", "—"},     {"—", "—"},     {"«", "“"},
        {"»", "”"},      {"\u309A", ""},  {"\u3099", ""}};
    return table;
}

// Membership makes singleMapping drop the vowel of the kana before and stay silent at the small
// kana itself. ゎ, ゕ and ゖ are left out, so they sound from their own table entries.
const std::unordered_set<std::string>& sutegana() {
    static const std::unordered_set<std::string> set{"ゃ", "ゅ", "ょ", "ぁ", "ぃ", "ぅ", "ぇ", "ぉ"};
    return set;
}

// Members never reach the kana table through singleMapping under their own key. ヽ is needed beside
// ゝ because it lies outside the range that phonemize shifts to hiragana.
const std::unordered_set<std::string>& odoriji() {
    static const std::unordered_set<std::string> set{"〃", "々", "ゝ", "ゞ", "ヽ"};
    return set;
}

// normalize swaps these for full-size katakana before tokenizing, so ㇰ is then treated as ク. NFKC
// has no mapping for them and would leave them as they are.
const std::unordered_map<std::string, std::string>& katakanaPhoneticExtensions() {
    static const std::unordered_map<std::string, std::string> map{
        {"ㇰ", "ク"}, {"ㇱ", "シ"}, {"ㇲ", "ス"}, {"ㇳ", "ト"}, {"ㇴ", "ヌ"}, {"ㇵ", "ハ"}, {"ㇶ", "ヒ"}, {"ㇷ", "フ"},
        {"ㇸ", "ヘ"}, {"ㇹ", "ホ"}, {"ㇺ", "ム"}, {"ㇻ", "ラ"}, {"ㇼ", "リ"}, {"ㇽ", "ル"}, {"ㇾ", "レ"}, {"ㇿ", "ロ"}};
    return map;
}

// The two strings are matched by position and must keep the same length and order: さ is at index 5
// in the first, and index 5 of the second is ざ. The は row pairs with ば, not ぱ.
std::string voicedPartner(std::string_view kana) {
    static const std::u32string unvoiced = U"かきくけこさしすせそたちつてとはひふへほ";
    static const std::u32string voiced = U"がぎぐげござじずぜぞだぢづでどばびぶべぼ";
    const auto scalars = platform::unicode::scalars(kana);
    // Covers the empty string and kana pairs. A kana that is already voiced, or has no partner,
    // falls through to the empty result below.
    if (scalars.size() != 1) return {};
    const auto at = unvoiced.find(scalars[0]);
    return at == std::u32string::npos ? std::string() : platform::unicode::utf8(std::u32string(1, voiced[at]));
}

}  // namespace vocalith::JapaneseCutlet
