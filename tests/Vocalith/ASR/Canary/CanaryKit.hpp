#pragma once
// Canary model folders made of the stand-in kinds (tests/support/standin/CanaryKit.hpp), and
// frame-coded recordings whose transcript they know: each 1280-sample block is silence or code k,
// and each run of one code reads as one word.
#include "Vocalith/ASR/Canary/CanaryModels.hpp"

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace canary_kit {

inline constexpr int64_t kBlock = 1280;
inline constexpr int kCodes = 16;
inline constexpr int kFirstWordToken = 20;  // code k reads as token 20 + k, the piece "▁w<k>"
inline constexpr int kSpecialCode = 15;     // … except this one, the special piece "<|pnc|>"
inline constexpr int kErrorToken = 60;      // the piece "▁<ERR>"
inline constexpr int kVocabularySize = 64;

struct Word {
    int code;
    int64_t firstBlock;
    int64_t blocks;
};

// Samples of `totalBlocks` blocks holding the words; silence elsewhere.
std::vector<float> render(const std::vector<Word>& script, int64_t totalBlocks);
std::string textOf(const std::vector<Word>& script);
// `count` words of 3 blocks with 2 blocks of silence after each, from `firstBlock`; the codes walk
// pseudo-randomly over the word codes, never repeating one, so that runs of four rarely recur.
std::vector<Word> wordScript(int count, int64_t firstBlock = 1);

struct Options {
    std::string encoderType = "float32";
    std::string decoderType = "float32";
    std::string logitsType = "float32";
    int64_t padding = 0;
    int64_t sequenceLength = 128;  // the declared "input_ids" length
    bool encoderLength = true;     // declare "encoder_length"
};

nlohmann::json preprocessorDescription();
nlohmann::json encoderDescription(const Options& options = {});
nlohmann::json decoderDescription(const Options& options = {});
nlohmann::json projectionDescription(const Options& options = {});
std::string vocabularyJson();

// The five files of the precision in `folder`.
void writeModelFolder(const std::filesystem::path& folder, vocalith::CanaryPrecision precision,
                      const Options& options = {});

}  // namespace canary_kit
