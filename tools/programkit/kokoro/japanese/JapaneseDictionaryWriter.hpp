#pragma once
// Small MeCab dictionaries written from word lists: "sys.dic", "unk.dic", "char.bin" and
// "matrix.bin" in the compiled layout, plus the compound-word list "ja_words.txt".
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace programkit {

struct MecabWord {
    std::string surface;  // for the unknown lexicon: the category name
    int leftID = 0;
    int rightID = 0;
    int cost = 0;
    std::string feature;
};

struct MecabDictionaryLayout {
    std::vector<MecabWord> system;
    std::vector<MecabWord> unknown;
    std::vector<std::string> categoryNames;
    std::uint32_t defaultCharInfo = 0;
    std::map<char32_t, std::uint32_t> charInfo;  // scalars below U+FFFF
    int contexts = 1;                            // the square matrix's side, and both lexicons' counts
    std::vector<std::int16_t> matrix;            // contexts² costs, zero when shorter
    std::string words;                           // "ja_words.txt"
};

std::uint32_t mecabCharInfo(std::uint32_t mask, std::uint32_t defaultCategory, std::uint32_t length, bool group,
                            bool invoke);

// The double array of (key, value) pairs: units of (base, check), 8 bytes each, little-endian.
std::string mecabDoubleArray(std::vector<std::pair<std::string, std::int32_t>> keys);
std::string mecabLexicon(const std::vector<MecabWord>& words, int leftSize, int rightSize);
std::string mecabCharBin(const MecabDictionaryLayout& layout);
std::string mecabMatrix(int left, int right, const std::vector<std::int16_t>& costs);

void writeMecabDictionary(const std::filesystem::path& folder, const MecabDictionaryLayout& layout);

// What a hostile hub may send as "sys.dic": keys `unit`, `unit unit`, … (`keys` of them), every one
// naming the same `entries` tokens, token k of cost 100 with the left and right context k % `contexts`.
// 341 keys of "あ" are 1,023 bytes, all that a walk reads; 255 is the most tokens a key can name.
struct MecabNestedKeys {
    std::string unit = "あ";
    int keys = 341;
    int entries = 255;
    int contexts = 1;
};

// The standard dictionary with the nested keys' "sys.dic", its contexts widened to theirs and its
// connection costs spread over -100 … 99, and `words` as the compound-word list.
void writeNestedKeysDictionary(const std::filesystem::path& folder, const MecabNestedKeys& keys,
                               std::string words = "日本語\n");

// The categories the phonemiser reads (SYMBOL 3, HIRAGANA 6, KATAKANA 7) over the real ranges,
// with a few dictionary words: 日本 ニホン, 語 ゴ, 学校 ガッコウ, 東京 トーキョー, 今日 キョウ;
// "日本語" and "日本語学校" are listed compounds, and so is "日本。" across categories.
MecabDictionaryLayout standardJapaneseDictionary();

}  // namespace programkit
