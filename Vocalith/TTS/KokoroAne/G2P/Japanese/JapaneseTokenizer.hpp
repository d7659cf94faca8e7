#pragma once
// Japanese text to words along the lowest-cost path through a word lattice over a MeCab dictionary.
// Whitespace belongs to no word. Calls keep their state to themselves, so they may run in parallel.
#include "Vocalith/TTS/KokoroAne/G2P/Japanese/JapaneseMecabDictionary.hpp"

#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace vocalith {

struct JapaneseTokenizer {
    struct Word {
        std::string surface;
        std::string pron;
        std::string kana;
        std::int64_t charType = 0;
        bool isUnknown = false;
        bool operator==(const Word&) const = default;
    };

    std::shared_ptr<const JapaneseMecabDictionary> dictionary;

    // Throws platform::CancellationError once the stop is requested.
    std::vector<Word> tokenize(std::string_view text, const std::stop_token& stop = {}) const;
    // The same lattice with every category run found by scanning forward from each scalar (quadratic
    // on long runs); kept as the reference that the one-pass run ends are checked against.
    std::vector<Word> tokenizeScanningRuns(std::string_view text) const;

private:
    std::vector<Word> run(std::string_view text, bool precomputedRuns, const std::stop_token& stop) const;
};

}  // namespace vocalith
