#pragma once
// The parts of the Chatterbox language models that run outside the model runtime: the text and
// speech embedding tables with their position tables, and a voice (conditioning rows, the reference
// audio's prompt tokens and mel features, and a speaker embedding), read from safetensors files and
// checked against the models' dimensions.
#include <cstdint>
#include <filesystem>
#include <vector>

namespace vocalith {

struct ChatterboxTables {
    // rows × cols values, row-major.
    struct Table {
        std::int64_t rows = 0;
        std::int64_t cols = 0;
        std::vector<float> values;
    };
    // The Nano engine's tables.
    struct Nano {
        Table textEmb;
        Table speechEmb;
    };
    struct Voice {
        Table condEmb;                           // "t3_cond_emb": rows before the text in the prefill
        std::vector<std::int32_t> promptTokens;  // "prompt_token": the reference audio's speech tokens
        Table promptFeat;                        // "prompt_feat": its mel frames, 80 columns
        std::vector<float> embedding;            // "embedding": the speaker vector, 192 values
    };

    Table textEmb;
    Table speechEmb;
    Table textPos;
    Table speechPos;

    // Files far larger than the real ones (the multilingual tables are 154 MB) are refused unread.
    static constexpr std::uintmax_t maxFileBytes = std::uintmax_t{1} << 30;

    // "text_emb", "speech_emb", "text_pos_emb", "speech_pos_emb". Throws ChatterboxError
    // malformedAsset, what reading the file throws (std::filesystem::filesystem_error) and
    // nlohmann::json::parse_error for a header that is not JSON.
    static ChatterboxTables load(const std::filesystem::path& tablesURL);
    // "text_emb" and "speech_emb" of a Nano tables file; throws as load does.
    static Nano loadNano(const std::filesystem::path& tablesURL);
    // "t3_cond_emb", "prompt_feat", "prompt_token", "embedding"; throws as load does.
    static Voice loadVoice(const std::filesystem::path& voiceURL);

    // The tables, then the voice; throws ChatterboxError malformedAsset "tables dimensions mismatch"
    // or "voice dimensions mismatch".
    static void validate(const ChatterboxTables& tables, const Voice& voice);
    static void validate(const Nano& tables, const Voice& voice);
};

}  // namespace vocalith
