#pragma once
// Tiny Mandarin language assets written the way the model pack ships them: the pinyin files in
// their record formats and the HMM tables through the product's own writer.
#include "Vocalith/TTS/KokoroAne/G2P/Mandarin/MandarinJiebaHmm.hpp"

#include <filesystem>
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

}  // namespace testsupport::mandarin
