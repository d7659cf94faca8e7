#pragma once
// The fixed numbers of the multilingual Chatterbox engine: the shapes its models were exported
// with, its special tokens, its output format, the published sampling settings and its languages.
#include <array>
#include <string_view>

namespace vocalith::ChatterboxConstants {

inline constexpr int sampleRate = 24000;
inline constexpr int samplesPerMelFrame = 480;  // 20 ms; the vocoder yields this many per frame
inline constexpr int prefillLength = 256;
inline constexpr int maxContext = 1024;  // positions of the decode model's key-value cache
inline constexpr int hiddenSize = 1024;  // width of every embedding row fed to prefill and decode
inline constexpr int layerCount = 30;
inline constexpr int kvHeads = 16;
inline constexpr int headDim = 64;
// Nominal conditioning rows of a voice; the pipeline budgets with the loaded table's rows instead.
inline constexpr int condLength = 34;
inline constexpr int textVocabSize = 2454;
inline constexpr int startTextToken = 255;
inline constexpr int stopTextToken = 0;
inline constexpr int speechVocabSize = 6561;  // speech tokens 0 ... 6560 reach the flow model
inline constexpr int startSpeechToken = 6561;
inline constexpr int stopSpeechToken = 6562;
inline constexpr int outputVocabSize = 8194;  // logits per batch row of prefill and decode
inline constexpr int flowTokenBucket = 500;
inline constexpr int melFrameBucket = 1000;  // two mel frames per speech token
inline constexpr int hiftHarmonics = 9;
inline constexpr float cfgWeight = 0.5f;
inline constexpr float temperature = 0.8f;
inline constexpr float repetitionPenalty = 2.0f;
inline constexpr float minP = 0.05f;
inline constexpr float topP = 1.0f;  // 1.0 switches top-p off
inline constexpr int maxNewTokens = 1000;
// One key or value state of a layer: the two rows of the guidance batch × heads × context × width.
inline constexpr int kvLayerElements = 2 * kvHeads * maxContext * headDim;
// Speech tokens per second of audio: two mel frames of 480 samples at 24 kHz each.
inline constexpr int speechTokensPerSecond = 25;

// Lower-case codes, in ascending order.
inline constexpr std::array<std::string_view, 18> supportedLanguages{
    "ar", "da", "de", "el", "en", "es", "fi", "fr", "hi", "it", "ms", "nl", "no", "pl", "pt", "sv", "sw", "tr"};
// The model's other languages, which this engine refuses.
inline constexpr std::array<std::string_view, 5> unsupportedLanguages{"he", "ja", "ko", "ru", "zh"};
inline constexpr std::string_view defaultLanguage = "en";
inline constexpr std::string_view defaultVoice = "default";

// Whether `code`, as given (already lower-cased), is one of supportedLanguages.
bool isSupportedLanguage(std::string_view code);

}  // namespace vocalith::ChatterboxConstants
