#pragma once
// Cohere model folders made of stand-in bundles (tests/support/standin/CohereKit.hpp), and
// recordings whose transcript they know: code k is the tone speaker k of the diarizer tone kit,
// and each stretch of it reads as one word.
#include "Vocalith/ASR/Cohere/CoherePipeline.hpp"
#include "tests/support/DiarizerToneKit.hpp"
#include "tools/programkit/cohere/CohereProgramWriter.hpp"

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace cohere_kit {

// The codes, tones, tokens and declared decoder the kit's programs share (tools/programkit/cohere/).
using programkit::cohere_kit::DecoderOptions;
using programkit::cohere_kit::kCodes;
using programkit::cohere_kit::kErrorToken;
using programkit::cohere_kit::kFirstWordToken;
using programkit::cohere_kit::kVocabularySize;
using programkit::cohere_kit::tones;
using programkit::cohere_kit::vocabulary;

// The front end the kit's models were "trained" with.
vocalith::CohereMelSpectrogram frontEnd();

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

nlohmann::json encoderDescription();
nlohmann::json decoderDescription(const DecoderOptions& options);

// Writes "cohere_encoder.mlmodelc", the variant's decoder and "vocab.json" into `folder`.
void writeModelFolder(const std::filesystem::path& folder, const DecoderOptions& options = {});

}  // namespace cohere_kit
