#pragma once
// The geometry and language prompts of a multilingual streaming model folder, read from its
// "metadata.json": one JSON object whose keys (all optional, unknown ones ignored) are the
// snake-case names below. An integer counts when it is a number that converts exactly to int64
// (112.0 does, 112.5, "112" and true do not); a list or table when every element is such an
// integer. Anything else counts as missing and takes the default.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace vocalith {

struct NemotronMultilingualStreamingConfig {
    int64_t sampleRate = 16000;    // "sample_rate"; informative
    int64_t melFeatures = 128;     // "mel_features"
    int64_t chunkMelFrames = 112;  // "chunk_mel_frames": new mel frames per chunk
    int64_t chunkMs = 1120;        // "chunk_ms"; reported only (default: chunkMelFrames × 10)
    int64_t preEncodeCache = 9;    // "pre_encode_cache": mel frames carried to the next chunk
    int64_t totalMelFrames = 121;  // "total_mel_frames" (default: chunkMelFrames + 9)
    int64_t vocabSize = 13087;     // "vocab_size"
    int64_t blankIdx = 13087;      // "blank_idx" (default: "vocab_size")
    int64_t encoderDim = 1024;     // "encoder_dim"
    int64_t decoderHidden = 640;   // "decoder_hidden"
    int64_t decoderLayers = 2;     // "decoder_layers"
    std::vector<int64_t> cacheChannelShape{1, 24, 56, 1024};         // "cache_channel_shape"
    std::vector<int64_t> cacheTimeShape{1, 24, 1024, 8};             // "cache_time_shape"
    int64_t numPrompts = 128;                                        // "num_prompts"; reported only
    int64_t defaultPromptId = 101;                                   // "default_prompt_id"
    std::map<std::string, int64_t> promptDictionary{{"auto", 101}};  // "prompt_dictionary"
    std::set<int64_t> langTagTokenIds;                               // "lang_tag_token_ids"

    // Samples one chunk consumes: 160 per mel frame, whatever "chunk_ms" says.
    int64_t chunkSamples() const { return chunkMelFrames * 160; }

    static NemotronMultilingualStreamingConfig defaults() { return {}; }

    // Reads "metadata.json". Throws std::filesystem::filesystem_error when it cannot be read,
    // nlohmann::json::parse_error when it is not JSON, ASRError::processingFailed("Invalid
    // multilingual metadata.json format") when its top level is not an object. Values are not
    // checked here (validate() does).
    static NemotronMultilingualStreamingConfig read(const std::filesystem::path& from);

    // Throws ASRError::processingFailed naming the first key whose value the recogniser cannot run
    // with: sizes that are not positive or beyond any model of the family, a pre-encode cache
    // outside 0 ... total frames, cache shapes too large, a blank or prompt id outside int32.
    void validate() const;

    // The encoder prompt of a language code: the code itself, then with "_" as "-", then as
    // "xx-YY", then its lower-cased first part; the default prompt when none is listed.
    int64_t promptId(const std::optional<std::string>& forLanguage) const;

    friend bool operator==(const NemotronMultilingualStreamingConfig&,
                           const NemotronMultilingualStreamingConfig&) = default;
};

}  // namespace vocalith
