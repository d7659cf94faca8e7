/*
 * Holds the voice names of each language variant and maps a variant to its repository, folder
 * layout, default voice and known voices. The name lists are function-local statics, built at
 * first use and kept until the program ends, so the spans handed out stay valid and callers need
 * not copy them. knownVoices chooses among these lists, while defaultVoice returns constants from
 * the header. A new variant has to be placed in each of the mapping functions.
 */
#include "Vocalith/TTS/KokoroAne/KokoroAneConstants.hpp"

#include <vector>

namespace vocalith {
namespace KokoroAneConstants {

// Wider than its name: it also holds the Spanish, French and Japanese voices listed below. The
// Mandarin variant's numbered voices are not here.
std::span<const std::string> englishVoices() {
    static const std::vector<std::string> voices{
        "af_alloy",  "af_aoede",    "af_bella",   "af_heart",  "af_jessica",    "af_kore",   "af_nicole",
        "af_nova",   "af_river",    "af_sarah",   "af_sky",    "am_adam",       "am_echo",   "am_eric",
        "am_fenrir", "am_liam",     "am_michael", "am_onyx",   "am_puck",       "am_santa",  "bf_alice",
        "bf_emma",   "bf_isabella", "bf_lily",    "bm_daniel", "bm_fable",      "bm_george", "bm_lewis",
        "ef_dora",   "em_alex",     "em_santa",   "ff_siwis",  "hf_alpha",      "hf_beta",   "hm_omega",
        "hm_psi",    "if_sara",     "im_nicola",  "jf_alpha",  "jf_gongitsune", "jf_nezumi", "jf_tebukuro",
        "jm_kumo",   "pf_dora",     "pm_alex",    "pm_santa",  "zf_xiaobei",    "zf_xiaoni", "zf_xiaoxiao",
        "zf_xiaoyi", "zm_yunjian",  "zm_yunxi",   "zm_yunxia", "zm_yunyang"};
    return voices;
}

std::span<const std::string> mandarinVoices() {
    static const std::vector<std::string> voices = [] {
        std::vector<std::string> names{"af_maple", "af_sol", "bf_vale"};
        // Together the two arrays hold each number from 1 to 100 exactly once, so a number belongs
        // to one prefix, "zf_" or "zm_".
        constexpr int female[] = {1,  2,  3,  4,  5,  6,  7,  8,  17, 18, 19, 21, 22, 23, 24, 26, 27, 28, 32,
                                  36, 38, 39, 40, 42, 43, 44, 46, 47, 48, 49, 51, 59, 60, 67, 70, 71, 72, 73,
                                  74, 75, 76, 77, 78, 79, 83, 84, 85, 86, 87, 88, 90, 92, 93, 94, 99};
        constexpr int male[] = {9,  10, 11, 12, 13, 14, 15, 16, 20, 25, 29, 30, 31, 33, 34,
                                35, 37, 41, 45, 50, 52, 53, 54, 55, 56, 57, 58, 61, 62, 63,
                                64, 65, 66, 68, 69, 80, 81, 82, 89, 91, 95, 96, 97, 98, 100};
        const auto numbered = [](const char* prefix, int number) {
            std::string digits = std::to_string(number);
            // Pads to three digits: 1 gives "zf_001", the Mandarin default voice, and 100 gets no
            // zeros. A number of four digits would make the unsigned 3 - size wrap and the string
            // constructor throw.
            return prefix + std::string(3 - digits.size(), '0') + digits;
        };
        for (const int number : female) names.push_back(numbered("zf_", number));
        for (const int number : male) names.push_back(numbered("zm_", number));
        return names;
    }();
    return voices;
}

std::span<const std::string> japaneseVoices() {
    static const std::vector<std::string> voices{"jf_alpha", "jf_gongitsune", "jf_nezumi", "jf_tebukuro", "jm_kumo"};
    return voices;
}

std::span<const std::string> spanishVoices() {
    static const std::vector<std::string> voices{"ef_dora", "em_alex", "em_santa"};
    return voices;
}

std::span<const std::string> frenchVoices() {
    static const std::vector<std::string> voices{"ff_siwis"};
    return voices;
}

std::span<const std::string> japaneseG2PFiles() {
    // The header's names are string views, so they are copied into strings once to give the span
    // real std::string elements.
    static const std::vector<std::string> files{
        std::string(japaneseSystemDictionaryFile), std::string(japaneseUnknownDictionaryFile),
        std::string(japaneseCharCategoryFile), std::string(japaneseConnectionMatrixFile),
        std::string(japaneseWordListFile)};
    return files;
}

}  // namespace KokoroAneConstants

Repo repo(KokoroAneVariant variant) {
    // Without a default label, compilers can warn when a new enumerator is not handled. The last
    // three variants break out to the shared repository below.
    switch (variant) {
        case KokoroAneVariant::mandarin: return Repo::kokoroAneZh;
        case KokoroAneVariant::japanese: return Repo::kokoroAneJa;
        case KokoroAneVariant::english:
        case KokoroAneVariant::spanish:
        case KokoroAneVariant::french: break;
    }
    return Repo::kokoroAne;
}

bool useVoicesSubdir(KokoroAneVariant variant) {
    // The same two variants for which repo gives a repository of their own.
    return variant == KokoroAneVariant::mandarin || variant == KokoroAneVariant::japanese;
}

std::string_view defaultVoice(KokoroAneVariant variant) {
    switch (variant) {
        case KokoroAneVariant::english: return KokoroAneConstants::defaultVoice;
        case KokoroAneVariant::mandarin: return KokoroAneConstants::defaultVoiceMandarin;
        case KokoroAneVariant::japanese: return KokoroAneConstants::defaultVoiceJapanese;
        case KokoroAneVariant::spanish: return KokoroAneConstants::defaultVoiceSpanish;
        case KokoroAneVariant::french: return KokoroAneConstants::defaultVoiceFrench;
    }
    // Reached just for a value outside the enumerators; without it such a value would run off the
    // end of the function, which is undefined behaviour.
    return KokoroAneConstants::defaultVoice;
}

std::span<const std::string> knownVoices(KokoroAneVariant variant) {
    switch (variant) {
        case KokoroAneVariant::english: return KokoroAneConstants::englishVoices();
        case KokoroAneVariant::mandarin: return KokoroAneConstants::mandarinVoices();
        case KokoroAneVariant::japanese: return KokoroAneConstants::japaneseVoices();
        case KokoroAneVariant::spanish: return KokoroAneConstants::spanishVoices();
        case KokoroAneVariant::french: return KokoroAneConstants::frenchVoices();
    }
    return KokoroAneConstants::englishVoices();
}

}  // namespace vocalith
