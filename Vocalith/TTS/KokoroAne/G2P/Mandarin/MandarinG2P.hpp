#pragma once
// Chinese text to the phoneme string of the Kokoro Mandarin voice: numbers, punctuation and blanks
// normalised, characters segmented by the user's lexicon, the phrase table and the single
// characters (with the HMM segmenter over uncovered runs), polyphones optionally chosen by the
// classifier, erhua merged, tone sandhi applied and each syllable rendered in bopomofo.
#include "Vocalith/TTS/KokoroAne/G2P/Mandarin/MandarinCustomLexicon.hpp"
#include "Vocalith/TTS/KokoroAne/G2P/Mandarin/MandarinG2pwModel.hpp"
#include "Vocalith/TTS/KokoroAne/G2P/Mandarin/MandarinJiebaHmm.hpp"
#include "Vocalith/TTS/KokoroAne/G2P/Mandarin/MandarinPinyinDict.hpp"
#include "Vocalith/TTS/Shared/FrontendTextLimit.hpp"

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vocalith {

struct MandarinG2P {
    MandarinPinyinDict dict;
    std::optional<MandarinJiebaHmm> jiebaHmm;
    // Shared: the classifier serialises its own calls.
    std::shared_ptr<MandarinG2pwModel> g2pw;
    MandarinCustomLexicon customLexicon;

    MandarinG2P(MandarinPinyinDict dict, std::optional<MandarinJiebaHmm> jiebaHmm,
                std::shared_ptr<MandarinG2pwModel> g2pw);
    MandarinG2P(MandarinPinyinDict dict, MandarinCustomLexicon customLexicon);

    // Throws KokoroAneError.inputProcessingFailed for a text over FrontendTextLimit, empty after
    // normalisation or one that yields nothing. Blocks while the classifier runs.
    // `sentBytes`: see FrontendTextLimit::sent; a text given over FrontendTextLimit::derivedBytes is refused too.
    std::string phonemize(std::string_view text, std::size_t sentBytes = FrontendTextLimit::theText) const;

    static bool looksLikeHanzi(std::string_view text);
    // Full-width punctuation to ASCII, white space collapsed and trimmed.
    static std::string normalizeText(std::string_view text);
};

}  // namespace vocalith
