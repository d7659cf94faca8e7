#pragma once
// The files of the audio language model's folder besides its models, for the kit's programs
// (LFM3AudioProgramWriter.hpp) and the tests' stand-ins alike: the pack document, tokenizer and sparse
// embedding table; the speech side's marked tables and codec head; and tone scripts whose encoder
// codes are known in advance.
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <vector>

namespace programkit::lfm3 {

// Shapes of the encoder's caches in every encoder the kit writes.
inline const std::vector<int64_t> encoderConvShape{1, 4, 16};
inline const std::vector<int64_t> encoderCacheShape{1, 2, 31, 8};
// Shape of each of the codec decoder's caches.
inline const std::vector<int64_t> codecCacheShape{1, 4, 8};

// Rows of the model folder's table, one past the highest id the live decoding uses.
inline constexpr int64_t folderVocab = 125040;
// A sparse embedding table of `vocab` rows of 2048 halves; rows below `written` and from
// specialRowsFrom on carry the marker 1.0 and their id as two digits (÷ 1024, mod 1024); the rest
// read as zeros.
inline constexpr int64_t specialRowsFrom = 124890;
void writeEmbeddingTable(const std::filesystem::path& file, int64_t vocab, int64_t written);

// The pack document of the model folder (an embedding table of `tableRows` rows): two stages with
// decode, p13, p64 and p256 functions, buckets 64 and 256, padded first calls, top-k of 31 chunks
// of 4096.
nlohmann::json modelFolderPack(int64_t tableRows = folderVocab);
// The folder's "assets": "config.json" (modelFolderPack), a small "tokenizer.json" (the letters
// a … h as ids 1 … 8, "<ERR>" as 999) and "embed_tokens.f16.bin" of `tableRows` rows (fewer than
// folderVocab: only the ids below it can be fed, the table a thousandth of the size).
void writeModelAssets(const std::filesystem::path& folder, int64_t tableRows = folderVocab);

// The speech side's "assets": the depth tables (when `depthTables`), the codebook embedding and the
// codec head at their real sizes. The tables are sparse zeros but for the rows of the codes
// `script` uses and of the end code 2016 in every codebook, which carry the kit's (codebook, code)
// marks; the codec head is written whole, holding `codecHead`.
void writeSpeechAssets(const std::filesystem::path& folder, const std::vector<std::vector<int32_t>>& script,
                       const std::vector<float>& codecHead, bool depthTables = true);

// A codec head for frames that sound as tones of their codes: latent j sounds at bin
// latentToneBin(j) (log-magnitude 0 there, −30 elsewhere, phase 0) with a periodic Hann window, and
// an all-zero row at bin 640.
std::vector<float> latentToneHead();
// 4 (1 + latent mod 150): a multiple of 4, so that rows 320 samples apart stay in phase, and never
// 640, where the rows a codec left zero sound.
int latentToneBin(int latent);

// 16 kHz samples: one tone per 80 ms step whose energy peaks in the given mel band, or silence for
// a negative band. The encoder code of step i is band + 1, or 0 for silence. Bands from 80 up are
// wider than two transform bins and are told apart reliably.
std::vector<float> toneScript(const std::vector<int>& bands);
// The frequency in hertz at the centre of a mel band.
double bandCentre(int band);

}  // namespace programkit::lfm3
