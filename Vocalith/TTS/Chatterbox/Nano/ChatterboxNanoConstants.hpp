#pragma once
// The fixed numbers of Chatterbox Nano: the shapes its models were exported with, its special
// tokens, its output format and the published sampling settings. The numbers that depend on the
// output capacity (flow token slots, mel frames, generation budget) are the catalogue's
// flowTokenBucket, melFrameBucket and generationBudget.
#include <string_view>

namespace vocalith::ChatterboxNanoConstants {

inline constexpr int sampleRate = 24000;
inline constexpr int samplesPerMelFrame = 480;  // 50 frames a second; two frames per speech token
inline constexpr int prefillLength = 512;       // rows of the prefill input: the longest prompt
inline constexpr int maxContext = 1536;         // positions of the decode model's key-value state
inline constexpr int hiddenSize = 768;
inline constexpr int layerCount = 12;
inline constexpr int kvHeads = 12;
inline constexpr int headDim = 64;
inline constexpr int textVocabSize = 50276;
inline constexpr int startSpeechToken = 6561;
inline constexpr int stopSpeechToken = 6562;
inline constexpr int speechVocabSize = 6561;  // speech tokens proper are 0 ... 6560
inline constexpr int outputVocabSize = 6563;  // decode logits; least rows of the speech table
inline constexpr int silenceToken = 4299;
inline constexpr int silenceTokenCount = 3;
inline constexpr int flowTokenBucket = 500;  // the standard flow model
inline constexpr int melFrameBucket = 1000;
inline constexpr int hiftHarmonics = 9;
inline constexpr float temperature = 0.8f;
inline constexpr int topK = 1000;
inline constexpr float topP = 0.95f;
inline constexpr float repetitionPenalty = 1.2f;
inline constexpr int maxNewTokens = 1000;
inline constexpr std::string_view defaultVoice = "default";
// One layer's key (or value) cache.
inline constexpr int kvLayerElements = maxContext * hiddenSize;

}  // namespace vocalith::ChatterboxNanoConstants
