#pragma once
// "assets/config.json" of a model folder: the staged backbone's sizes, rotary tables, embedding
// table, stage packages with their functions, prefill buckets, head candidate layout and head.
#include <cstdint>
#include <filesystem>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

namespace vocalith {

// What a pack may declare for the sizes the backbone allocates from, far above the real model's
// (beside each) and low enough that a hostile pack costs a few megabytes at most.
namespace LFM3AudioPackLimits {
// Values of one rotary-table row ("head_dim"); the real model has 64 (2048 wide, 32 heads).
inline constexpr std::int64_t headDim = 4096;
// Tokens of the head's vocabulary ("vocab_size"), the width of its "rp" row; the real model's
// token ids reach 125,032 (the audio placeholders).
inline constexpr std::int64_t vocabulary = std::int64_t{1} << 22;
// Positions of the cache and of one backbone call ("cache_len", "fifo_len", "sliding_window", a
// function's "q" and "span", a prefill bucket); the real model's cache holds 4,160, its calls at
// most 256. Held here (and "hidden_size" at 2048), every product the backbone forms of them stays
// far inside int64.
inline constexpr std::int64_t positions = std::int64_t{1} << 20;
// Bytes of the float16 token embedding ("embedding" "shape", rows × hidden size × 2), mapped in
// place: the real model's 125,000-odd rows of 2,048 are about 512 MB.
inline constexpr std::int64_t embeddingBytes = std::int64_t{1} << 34;
}  // namespace LFM3AudioPackLimits

struct LFM3AudioPackConfig {
    struct Rope {
        double theta = 0;
        std::int64_t pairs = 0;
    };
    struct Embedding {
        std::string file;
        std::vector<std::int64_t> shape;
    };
    struct Function {
        std::string name;
        std::int64_t q = 0;
        std::optional<std::int64_t> span;
        std::string role;
        std::optional<std::vector<std::string>> calls;
    };
    struct Stage {
        std::string package;
        std::vector<Function> functions;
    };
    struct Prefill {
        std::vector<std::int64_t> buckets;
        bool padFirst = false;
    };
    struct TopK {
        std::int64_t k = 0;
        std::int64_t chunks = 0;
        std::int64_t chunkSize = 0;
    };
    struct Head {
        std::string package;
    };
    // One backbone call the model set provides: its rows, the context it covers and the function
    // to call in each stage.
    struct CallPlan {
        std::int64_t q = 0;
        std::int64_t span = 0;
        std::vector<std::string> calls;
        bool operator==(const CallPlan&) const = default;
    };

    std::int64_t hiddenSize = 0;
    std::int64_t vocabSize = 0;
    std::int64_t headDim = 0;
    std::int64_t cacheLen = 0;
    std::int64_t fifoLen = 0;
    std::int64_t slidingWindow = 0;
    std::map<std::string, Rope> rope;
    Embedding embedding;
    std::vector<Stage> stages;
    Prefill prefill;
    std::optional<TopK> topk;
    Head head;

    // The file's record. Throws LFM3AudioError modelNotFound ("config.json") when nothing is there,
    // invalidModel "unexpected backbone pack config" for a pack this system does not run (a hidden
    // size other than 2048, no "full" or "sliding" rotary table, no stages, a package name that is
    // not a plain file name); what reading and decoding report passes through (a missing key or a
    // value of the wrong type as nlohmann::json::out_of_range or type_error).
    static LFM3AudioPackConfig load(const std::filesystem::path& file);
    // The record of a parsed document, unchecked; throws as decoding does in load.
    static LFM3AudioPackConfig decode(const nlohmann::json& document);
    // The document with the same keys; an absent "span", "calls" or "topk" is left out.
    nlohmann::json encode() const;

    // The backbone calls of the last stage's decode and prefill functions, one per distinct list
    // of stage functions, the first one kept.
    std::vector<CallPlan> callPlans() const;
};

}  // namespace vocalith
