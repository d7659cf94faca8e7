#pragma once
// Stand-in model bundles of the audio language model ("lfm3-*" kinds), over the folder's files and
// tone scripts of tools/programkit/lfm3/LFM3AudioFiles.hpp.
#include "tools/programkit/lfm3/LFM3AudioFiles.hpp"

#include <cstdint>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace testsupport::lfm3 {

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
nlohmann::json headBundle(int64_t chunks, int64_t perChunk, int64_t chunkSize,
                          const std::vector<std::pair<int64_t, double>>& extras = {},
                          const std::optional<std::vector<int64_t>>& script = std::nullopt,
                          int64_t vocab = programkit::lfm3::folderVocab);

struct ModelFolderOptions {
    bool packagesOnly = false;                             // ".mlpackage" folders instead of compiled bundles
    std::vector<std::pair<int64_t, double>> headExtras{};  // (id, score) the head adds to every answer
    std::optional<int64_t> stuck{};                        // what the stages name once the codes are spent
    std::optional<std::vector<int64_t>> headScript{};      // the text tokens a synthesis is told, in order
};
// A model folder of the audio language model: the assets of writeModelAssets (a table of folderVocab
// rows), the stage packages, the head and "AudioEncoder-fp16" with functions n12, n96 and n375.
void writeModelFolder(const std::filesystem::path& folder, const ModelFolderOptions& options = {});
// The speech files of a model folder: "CodecDecoder-fp16" (functions f1, f4, f25 of `codecKind`
// with "lat48", "mask", caches of codecCacheShape and "hidden"), "DepthDecoder-fp16" and the three
// tables at their real sizes. The depth decoder is "lfm3-depth" over `script` when one is given,
// else a "zeros" depth_in and a depth_pass of fixed `depthLogits` (zeros when empty). The tables
// are those of writeSpeechAssets for `script` and `codecHead`.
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

// The 25 Hz bin where the frame of codebook-0 code `code` is strongest through latentToneHead.
int codeToneBin(int code);
// The strongest 25 Hz bin of the middle 960 samples of 24 kHz frame f, where only its own rows sound.
int strongestFrameBin(const std::vector<float>& samples, size_t frame);

}  // namespace testsupport::lfm3
