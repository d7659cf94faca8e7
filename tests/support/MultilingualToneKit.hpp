#pragma once
// Model folders that the multilingual streaming recogniser transcribes exactly over the stand-in
// kinds of tests/support/standin/MultilingualKit.hpp. The audio is the Nemotron tone kit's
// (NemotronToneKit::samples): piece k is tone class k, and the prompt in force maps the class to a
// token. The geometry is small: 560 ms chunks (8960 samples, 7 encoder frames), 128 mel bands, a
// 41-wide vocabulary with the blank at 40.
#include <cstdint>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace testsupport {

struct MultilingualToneKit {
    static constexpr int64_t kBlank = 40;
    static constexpr int64_t kVocabulary = 41;           // logits and encoder channels: ids 0 ... 40
    static constexpr int64_t kError = 39;                // "<ERR>": the checker saw carried state go wrong
    static constexpr int64_t kEn = 1, kDe = 2, kFr = 3;  // "<en>", "<de>", "<fr>"
    static constexpr int64_t kMarker = 4;                // "▁" alone
    static constexpr int64_t kChunkSamples = 8960;
    static constexpr int64_t kFramesPerChunk = 7;
    static constexpr int64_t kMels = 128;
    static constexpr int64_t kPreEncodeCache = 9;
    static constexpr int64_t kTotalMelFrames = 65;  // the pre-encode cache and 56 frames of the chunk
    static constexpr int64_t kMelPerFrame = 8;
    static constexpr int64_t kDecoderLayers = 1;
    static constexpr int64_t kDecoderHidden = 8;
    static constexpr int64_t kProjection = 640;  // width of "encoder_proj" and "decoder_out"
    // Prompts of the metadata's table: auto 101 (also the default), en 4, de 5, pt-BR 9.
    static constexpr int64_t kAutoPrompt = 101, kEnPrompt = 4, kDePrompt = 5, kPtPrompt = 9;

    // Word ids: English class k is 10 + k, German 23 + k (k < 12); class 12 is a language tag.
    static int64_t englishWord(int cls) { return 10 + cls; }
    static int64_t germanWord(int cls) { return 23 + cls; }

    // The token of each class under each prompt the encoder knows.
    static std::map<int64_t, std::vector<int64_t>> promptTables();
    // "tokenizer.json": "<blank>", the tags, "▁", the words, "<ERR>".
    static nlohmann::json vocabulary();
    static std::string piece(int64_t id);
    // "metadata.json" of the geometry above.
    static nlohmann::json metadata();
    // The encoder caches: "cache_time" holds the last class + 1, the expected cache length and each
    // band's last kPreEncodeCache − 1 mel frames.
    static std::vector<int64_t> cacheChannelShape() { return {1, 2, 4, 8}; }
    static std::vector<int64_t> cacheTimeShape() { return {1, 1, 2 + kMels * (kPreEncodeCache - 1), 1}; }
};

struct MultilingualFolderOptions {
    bool decoder = true;   // "decoder" (mlm-decoder)
    bool joint = true;     // "joint" (mlm-joint)
    bool b1 = false;       // "decoder_joint"
    bool b2 = false;       // "decoder_joint_argmax"
    bool b3 = false;       // "decoder_joint_noencproj"
    bool batched = false;  // "joint_noencproj_batched"
    std::vector<int64_t> batchedEncoderProjShape{1, 4, 640};
    bool packages = false;       // ".mlpackage" folders in place of ".mlmodelc"
    bool projection = true;      // the encoder gives "encoder_proj"
    bool halfPrecision = false;  // "encoder_proj" and the batched joint's "logits" are float16
    bool stateful = false;       // the encoder keeps its caches in model state (fp16, as states are)
    bool checker = true;
    bool burst = false;  // joints answer the frame's token whatever was fed
    std::optional<std::pair<int64_t, int64_t>> deafChunks = std::nullopt;
    // Model name ("decoder", "joint_noencproj_batched") to the prediction of it that fails (from 1).
    std::map<std::string, int64_t> failingPrediction = {};
    // Keys merged over metadata() (a null value removes the key); none: no "metadata.json".
    std::optional<nlohmann::json> metadata = nlohmann::json::object();
};

// Writes "metadata.json", "tokenizer.json" and the models the options ask for.
void writeMultilingualToneFolder(const std::filesystem::path& folder, const MultilingualFolderOptions& options = {});
// Writes "tokenizer.json" and "metadata.json" (as the options ask) alone.
void writeMultilingualFolderFiles(const std::filesystem::path& folder, const MultilingualFolderOptions& options);

}  // namespace testsupport
