#pragma once
// Stand-in model bundles of the audio language model ("lfm3-*" kinds) and tone scripts whose
// encoder codes are known in advance.
#include <cstdint>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace testsupport::lfm3 {

// Shapes of the encoder's caches in every stand-in encoder.
inline const std::vector<int64_t> encoderConvShape{1, 4, 16};
inline const std::vector<int64_t> encoderCacheShape{1, 2, 31, 8};

// An "lfm3-encoder" function of `rows` rows per call. `changes` replaces declared features by
// name (a null value drops the feature), for models that break the encoder's expectations.
nlohmann::json encoderBundle(int64_t rows, const std::map<std::string, nlohmann::json>& changes = {});
// One float16 feature declaration.
nlohmann::json halfFeature(const std::string& name, std::vector<int64_t> shape);

// Writes "<folder>/AudioEncoder-n<rows>.mlmodelc" for each count and returns the paths by count.
std::map<int64_t, std::filesystem::path> writeEncoders(const std::filesystem::path& folder,
                                                       const std::vector<int64_t>& rowCounts);

// A backbone stage package, stage `stage` of its chain: one "lfm3-stage" function per (name, q)
// with inputs "x", "cos_g", "sin_g", "write_pos" and "onehot" of `span` slots, and the state
// "count". Rows name code g's token, or `stuck` (125014 when absent) once the codes are spent.
nlohmann::json stageBundle(const std::vector<std::pair<std::string, int64_t>>& functions, int64_t span, int64_t headDim,
                           int64_t stage = 0, std::optional<int64_t> stuck = std::nullopt);
// A head of `chunks` chunks of `perChunk` candidates (chunks 0: two-dimensional outputs, absolute
// ids) naming the token each row carries at 5.0, with (id, score) extras; its input "rp" is
// [1, 1, vocab], the pack's vocabulary.
// With `script`, rows name the script's token t (t the text tokens fed back since the end of
// audio), then 125014.
inline constexpr int64_t folderVocab = 125040;
nlohmann::json headBundle(int64_t chunks, int64_t perChunk, int64_t chunkSize,
                          const std::vector<std::pair<int64_t, double>>& extras = {},
                          const std::optional<std::vector<int64_t>>& script = std::nullopt,
                          int64_t vocab = folderVocab);
// A sparse embedding table of `vocab` rows of 2048 halves; rows below `written` and from
// specialRowsFrom on carry the marker 1.0 and their id as two digits (÷ 1024, mod 1024); the rest
// read as zeros.
inline constexpr int64_t specialRowsFrom = 124890;
void writeEmbeddingTable(const std::filesystem::path& file, int64_t vocab, int64_t written);

// folderVocab: rows of the stand-in model folder's table, one past the highest id the live
// decoding uses.

struct ModelFolderOptions {
    bool packagesOnly = false;                             // ".mlpackage" folders instead of compiled bundles
    std::vector<std::pair<int64_t, double>> headExtras{};  // (id, score) the head adds to every answer
    std::optional<int64_t> stuck{};                        // what the stages name once the codes are spent
    std::optional<std::vector<int64_t>> headScript{};      // the text tokens a synthesis is told, in order
};
// The folder's "assets": config.json, tokenizer.json and embed_tokens.f16.bin as below, the table
// of `tableRows` rows (fewer than folderVocab: only the ids below it can be fed, the table a
// thousandth of the size).
void writeModelAssets(const std::filesystem::path& folder, int64_t tableRows = folderVocab);
// A model folder of the audio language model: "assets/config.json" (two stages with decode, p13,
// p64 and p256 functions, buckets 64 and 256, padded first calls, top-k of 31 chunks of 4096),
// a small "assets/tokenizer.json" (the letters a … h as ids 1 … 8, "<ERR>" as 999), a sparse
// "assets/embed_tokens.f16.bin" of folderVocab rows, the stage packages, the head and "AudioEncoder-fp16" with
// functions n12, n96 and n375.
void writeModelFolder(const std::filesystem::path& folder, const ModelFolderOptions& options = {});
// The speech files of a model folder: "CodecDecoder-fp16" (functions f1, f4, f25 of `codecKind`
// with "lat48", "mask", caches of codecCacheShape and "hidden"), "DepthDecoder-fp16" and the three
// tables at their real sizes. The depth decoder is "lfm3-depth" over `script` when one is given,
// else a "zeros" depth_in and a depth_pass of fixed `depthLogits` (zeros when empty). The tables
// are sparse zeros but for the rows of the codes the script uses and of the end code 2016 in every
// codebook, which carry the lfm3 kit's (codebook, code) marks; the codec head is written whole,
// holding `codecHead` when given.
inline const std::vector<int64_t> codecCacheShape{1, 4, 8};
struct SpeechFolderOptions {
    std::vector<std::string> codecFunctions{"f1", "f4", "f25"};
    bool depth = true;
    std::vector<float> depthLogits{};
    std::vector<float> codecHead{};
    std::string codecKind = "zeros";  // "lfm3-codec" for frames that come out as tones of their codes
    nlohmann::json codecParams = nlohmann::json::object();
    std::vector<std::vector<int32_t>> script{};  // the frames an "lfm3-depth" decoder decides, in order
};
void writeSpeechFiles(const std::filesystem::path& folder, const SpeechFolderOptions& options = {});
// The codec decoder's functions as "zeros" stand-ins; `changes` replaces declared features by name.
nlohmann::json codecBundle(const std::vector<std::string>& functions,
                           const std::map<std::string, nlohmann::json>& changes = {}, const std::string& kind = "zeros",
                           const nlohmann::json& params = nlohmann::json::object());
// The depth decoder's two functions as stand-in bundles; `changes` as for encoderBundle.
nlohmann::json depthBundle(const std::vector<float>& logits = {},
                           const std::map<std::string, nlohmann::json>& changes = {});
// The depth decoder as "lfm3-depth" functions deciding the frames of `script`.
nlohmann::json scriptedDepthBundle(const std::vector<std::vector<int32_t>>& script);

// A codec head for "lfm3-codec" frames: latent j sounds at bin latentToneBin(j) (log-magnitude
// 0 there, −30 elsewhere, phase 0) with a periodic Hann window, and an all-zero row at bin 640.
std::vector<float> latentToneHead();
// 4 (1 + latent mod 150): a multiple of 4, so that rows 320 samples apart stay in phase, and never
// 640, where the rows a codec left zero sound.
int latentToneBin(int latent);
// The 25 Hz bin where the frame of codebook-0 code `code` is strongest through latentToneHead.
int codeToneBin(int code);
// The strongest 25 Hz bin of the middle 960 samples of 24 kHz frame f, where only its own rows sound.
int strongestFrameBin(const std::vector<float>& samples, size_t frame);

// The pack document writeModelFolder writes (an embedding table of `tableRows` rows).
nlohmann::json modelFolderPack(int64_t tableRows = folderVocab);

// 16 kHz samples: one tone per 80 ms step whose energy peaks in the given mel band, or silence for
// a negative band. The encoder code of step i is band + 1, or 0 for silence. Bands from 80 up are
// wider than two transform bins and are told apart reliably.
std::vector<float> toneScript(const std::vector<int>& bands);
// The frequency in hertz at the centre of a mel band.
double bandCentre(int band);

}  // namespace testsupport::lfm3
