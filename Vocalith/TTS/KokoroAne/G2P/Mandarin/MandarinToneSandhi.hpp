#pragma once
// Rules over a list of Mandarin syllables before rendering: erhua detection and merging, the tone
// changes of 不 and 一 and the third-tone rule, flat and word-aware.
#include "Vocalith/TTS/KokoroAne/G2P/Mandarin/MandarinPinyin.hpp"

#include <cstddef>
#include <string>
#include <vector>

namespace vocalith {

using MandarinSyllables = std::vector<MandarinPinyinNormalizer::Syllable>;

struct MandarinErhua {
    // Whether the word's final 儿 (or 兒), after the characters before it in the stretch, is rhotic.
    static bool isSuffix(const std::vector<std::string>& word, const std::vector<std::string>& preceding);
    // Folds each marked "er" suffix into the syllable before it.
    static void merge(MandarinSyllables& syllables);
};

struct MandarinToneSandhi {
    static void apply(MandarinSyllables& syllables);
};

struct MandarinToneSandhiPOS {
    // A syllable index range [first, last) per word.
    struct WordRange {
        std::size_t first = 0;
        std::size_t last = 0;
    };
    // One tag per word and ranges inside the list, else std::invalid_argument. With no words only
    // the 不/一 step runs.
    static void apply(MandarinSyllables& syllables, const std::vector<WordRange>& words,
                      const std::vector<std::string>& tags);
};

}  // namespace vocalith
