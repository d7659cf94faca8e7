#pragma once
// Canary model folders made of the stand-in kinds (tests/support/standin/CanaryKit.hpp), and
// frame-coded recordings whose transcript they know: each 1280-sample block is silence or code k,
// and each run of one code reads as one word.
#include "Vocalith/ASR/Canary/CanaryModels.hpp"
#include "tools/programkit/canary/CanaryProgramWriter.hpp"

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace canary_kit {

// The codes, tokens and declared types the kit's programs share (tools/programkit/canary/).
using programkit::canary_kit::kBlock;
using programkit::canary_kit::kCodes;
using programkit::canary_kit::kErrorToken;
using programkit::canary_kit::kFirstWordToken;
using programkit::canary_kit::kSpecialCode;
using programkit::canary_kit::kVocabularySize;
using programkit::canary_kit::Options;
using programkit::canary_kit::vocabularyJson;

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

nlohmann::json preprocessorDescription();
nlohmann::json encoderDescription(const Options& options = {});
nlohmann::json decoderDescription(const Options& options = {});
nlohmann::json projectionDescription(const Options& options = {});

// The five files of the precision in `folder`.
void writeModelFolder(const std::filesystem::path& folder, vocalith::CanaryPrecision precision,
                      const Options& options = {});

}  // namespace canary_kit
