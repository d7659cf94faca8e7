#pragma once
// Cohere model folders made of stand-in bundles (tests/support/standin/CohereKit.hpp), and
// recordings whose transcript they know: code k is the tone speaker k of the diarizer tone kit,
// and each stretch of it reads as one word.
#include "Vocalith/ASR/Cohere/CoherePipeline.hpp"
#include "tests/support/DiarizerToneKit.hpp"

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace cohere_kit {

inline constexpr int kCodes = 8;
inline constexpr int kErrorToken = 40;
inline constexpr int kVocabularySize = 48;
// Token of code k: 20 + k, the piece "▁w<k>".
inline constexpr int kFirstWordToken = 20;

// The front end the kit's models were "trained" with.
vocalith::CohereMelSpectrogram frontEnd();
const testsupport::DiarizerToneKit& tones();

struct Word {
    int code;
    double start;  // seconds, multiples of 0.08
    double end;
};

// Samples of the script, `seconds` long, and the text the kit's models read from it.
std::vector<float> render(const std::vector<Word>& script, double seconds);
std::string textOf(const std::vector<Word>& script);
// `count` words of `seconds` each, `gap` apart from `start`; no code follows itself.
std::vector<Word> wordScript(int count, double start = 0.4, double seconds = 0.32, double gap = 0.16);

struct DecoderOptions {
    vocalith::CoherePipeline::DecoderVariant variant = vocalith::CoherePipeline::DecoderVariant::v3;
    int slots = 96;
    std::string cacheType = "float16";  // "float32" too
    std::string logitsType = "float32";
    std::string kind = "cohere-decoder";  // "zeros": never ends
    vocalith::CohereAsrConfig::Language::Value language = vocalith::CohereAsrConfig::Language::english;  // its prompt
};

nlohmann::json encoderDescription();
nlohmann::json decoderDescription(const DecoderOptions& options);
nlohmann::json vocabulary();

// Writes "cohere_encoder.mlmodelc", the variant's decoder and "vocab.json" into `folder`.
void writeModelFolder(const std::filesystem::path& folder, const DecoderOptions& options = {});

}  // namespace cohere_kit
