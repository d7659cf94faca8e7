#pragma once
// Tiny Mandarin language assets written the way the model pack ships them: the pinyin files in
// their record formats and the HMM tables through the product's own writer.
#include "Vocalith/TTS/KokoroAne/G2P/Mandarin/MandarinJiebaHmm.hpp"
#include "tests/support/ChildProcess.hpp"
#include "tests/support/HostileFiles.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace testsupport::mandarin {

using SingleRecord = std::pair<char32_t, std::vector<std::string>>;
using PhraseRecord = std::pair<std::string, std::vector<std::string>>;

// The bytes of "pinyin_single.bin" and "pinyin_phrases.bin", records in the order given.
std::string singlesBytes(const std::vector<SingleRecord>& records);
std::string phrasesBytes(const std::vector<PhraseRecord>& records);

// Writes jieba_hmm_start.bin, jieba_hmm_trans.bin and jieba_hmm_emit.bin into the folder.
void writeHmmFiles(const std::filesystem::path& folder, const vocalith::MandarinJiebaHmmTables& tables);

// A segmenter whose characters listed in `wordStarts` open two-character words and every other
// listed character stands alone; characters not listed are unknown to it.
vocalith::MandarinJiebaHmmTables twoCharacterWordTables(const std::vector<std::string>& wordStarts,
                                                        const std::vector<std::string>& others);

// The polyphone classifier's stand-in ("g2pw" kind of the G2P kit).
struct G2pwScript {
    std::map<std::int64_t, std::int64_t> ids;         // character id → the input id its token must carry
    std::map<std::int64_t, std::int64_t> prefer;      // character id → the label it answers
    std::int64_t labels = 4;                          // N, the last dimension of "probs"
    std::optional<std::int64_t> sequenceLength = 16;  // L of "input_ids"; none: flexible
    std::vector<std::int64_t> leadingDimensions{1};   // of "input_ids", before L
    std::string probsType = "float32";
    std::vector<std::string> leaveOut;  // feature names left out of the description
};
nlohmann::json g2pwBundle(const G2pwScript& script);
// "g2pw.mlmodelc" in the folder.
std::filesystem::path writeG2pwBundle(const std::filesystem::path& folder, const G2pwScript& script);

// Vocabulary text: the four special tokens, then the characters, one per line.
std::string vocabText(const std::vector<std::string>& characters);

// How `load` refuses the hostile file, run in a child held to 64 MiB of growth and 60 seconds:
// passed when a file above the cap fails with KokoroAneError's message `tooLarge` and the others
// with the file system's refusal of what is no regular file.
testsupport::ChildOutcome refusalOf(const std::function<void()>& load, const testsupport::HostileFile& file,
                                    const std::string& tooLarge);

}  // namespace testsupport::mandarin
