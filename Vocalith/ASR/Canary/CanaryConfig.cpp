/*
 * Looks up each supported language's code and vocabulary token in one table, and uses those tokens
 * to build the decoder's opening prompt. The table is indexed directly by enum value, and the list
 * of all languages is copied from it at compile time, so its row order governs every lookup here.
 * Prompt building also rejects language pairs that lack English on either side. Speech
 * segmentation settings are made separately, with only the silence length left to the caller.
 */
#include "Vocalith/ASR/Canary/CanaryConfig.hpp"

#include "Vocalith/ASR/Parakeet/ASRError.hpp"

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

namespace vocalith {
namespace {

struct LanguageEntry {
    CanaryLanguage language;
    std::string_view code;
    int32_t token;
};

// Rows must follow the enumerator order of CanaryLanguage, because `entry` uses the enum value as
// the index: `english` is enumerator 5 and has to be row 5. A row out of place would silently give
// one language another's code and token.
constexpr std::array<LanguageEntry, 25> kLanguages{{
    {CanaryLanguage::bulgarian, "bg", 46},   {CanaryLanguage::croatian, "hr", 58},
    {CanaryLanguage::czech, "cs", 59},       {CanaryLanguage::danish, "da", 60},
    {CanaryLanguage::dutch, "nl", 62},       {CanaryLanguage::english, "en", 64},
    {CanaryLanguage::estonian, "et", 66},    {CanaryLanguage::finnish, "fi", 70},
    {CanaryLanguage::french, "fr", 71},      {CanaryLanguage::german, "de", 78},
    {CanaryLanguage::greek, "el", 79},       {CanaryLanguage::hungarian, "hu", 89},
    {CanaryLanguage::italian, "it", 99},     {CanaryLanguage::latvian, "lv", 117},
    {CanaryLanguage::lithuanian, "lt", 120}, {CanaryLanguage::maltese, "mt", 127},
    {CanaryLanguage::polish, "pl", 150},     {CanaryLanguage::portuguese, "pt", 151},
    {CanaryLanguage::romanian, "ro", 154},   {CanaryLanguage::russian, "ru", 157},
    {CanaryLanguage::slovak, "sk", 167},     {CanaryLanguage::slovenian, "sl", 168},
    {CanaryLanguage::spanish, "es", 171},    {CanaryLanguage::swedish, "sv", 175},
    {CanaryLanguage::ukrainian, "uk", 192},
}};

constexpr std::array<CanaryLanguage, 25> kAllLanguages = [] {
    std::array<CanaryLanguage, 25> all{};
    for (std::size_t i = 0; i < kLanguages.size(); ++i) all[i] = kLanguages[i].language;
    return all;
}();

const LanguageEntry& entry(CanaryLanguage language) { return kLanguages[static_cast<std::size_t>(language)]; }

}  // namespace

std::string_view rawValue(CanaryLanguage language) { return entry(language).code; }

int32_t tokenId(CanaryLanguage language) { return entry(language).token; }

template <>
std::optional<CanaryLanguage> fromRawValue<CanaryLanguage>(std::string_view rawValue) {
    // Codes match exactly, so "EN" or "en-US" gives nullopt.
    for (const LanguageEntry& e : kLanguages)
        if (e.code == rawValue) return e.language;
    return std::nullopt;
}

template <>
std::span<const CanaryLanguage> allCases<CanaryLanguage>() {
    return kAllLanguages;
}

namespace CanaryConfig {

std::vector<int32_t> makePrompt(CanaryLanguage source, CanaryLanguage target, bool pnc) {
    // German to German and German to English pass; German to French throws.
    if (source != target && source != CanaryLanguage::english && target != CanaryLanguage::english)
        throw ASRError::processingFailed("canary-1b-v2 only supports translation to or from English; " +
                                         std::string(rawValue(source)) + "\u2192" + std::string(rawValue(target)) +
                                         " is not a trained task");
    // The language tokens sit at promptSourceLangIndex and promptTargetLangIndex, which
    // CanaryManager compares to detect translation. German to English without pnc gives 16053, 7,
    // 4, 16, 78, 64, 6, 9, 11, 13.
    return {16053, 7, bosId, 16, tokenId(source), tokenId(target), pnc ? 5 : 6, 9, 11, 13};
}

VadSegmentationConfig vadSegmentation(double minSilence) {
    // The negated comparison also rejects NaN, which `minSilence < 0` would let through.
    if (!(minSilence >= 0)) throw std::invalid_argument("minSilence must be zero or positive");
    VadSegmentationConfig config;
    config.minSilenceDuration = minSilence;
    config.maxSpeechDuration = std::numeric_limits<double>::infinity();
    return config;
}

}  // namespace CanaryConfig

}  // namespace vocalith
