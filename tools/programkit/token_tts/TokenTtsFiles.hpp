#pragma once
// Files of the token-model engines for tests and benchmarks: Chatterbox tables and voice files written
// through the Pocket kit's safetensors writer (any row counts, widths and float type), tensors of any
// type, and the tokenizer files (a Chatterbox or NeuTTS "tokenizer.json", the Nano vocabulary, merges
// and added-token files); the Chatterbox kit's tokenizers and tables.
#include "tools/programkit/pocket/PocketPackFiles.hpp"

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace programkit::token_tts {

using pocket::SafetensorsEntry;

std::vector<std::uint8_t> halfBytes(const std::vector<float>& values);  // IEEE halves, rounded to nearest
std::vector<std::uint8_t> int32Bytes(const std::vector<std::int32_t>& values);
// A float tensor of `values` stored as "F32" or "F16".
SafetensorsEntry floatTensor(const std::string& name, std::vector<std::int64_t> shape, const std::vector<float>& values,
                             const std::string& dtype = "F32");

// Row r, column c of every written table: exact in half precision.
float tableValue(std::int64_t row, std::int64_t column);
std::vector<float> tableValues(std::int64_t rows, std::int64_t columns);

// The four multilingual tables at their least valid sizes (the Nano tables: textRows 50276,
// speechRows 6563, columns 768, no position tables), stored as [rows, columns].
struct TablesOptions {
    std::int64_t textRows = 2454;
    std::int64_t speechRows = 8194;
    std::int64_t textPosRows = 256;
    std::int64_t speechPosRows = 1024;
    std::int64_t columns = 1024;
    bool positionTables = true;
    std::string dtype = "F16";
};
std::vector<SafetensorsEntry> tablesEntries(const TablesOptions& options = {});

// A voice: "t3_cond_emb" [1, condRows, columns], "prompt_token" [1, promptTokens] (I32, token i is
// 3 i), "prompt_feat" [1, featRows, 80], "embedding" [1, 192] (value i is i / 8).
struct VoiceOptions {
    std::int64_t condRows = 34;
    std::int64_t columns = 1024;
    std::int64_t promptTokens = 30;
    std::int64_t featRows = 60;
    std::int64_t embeddingValues = 192;
};
std::vector<SafetensorsEntry> voiceEntries(const VoiceOptions& options = {});

// Writes the safetensors file of `entries` (the Pocket kit's layout: "__metadata__", padded header).
void writeSafetensors(const std::filesystem::path& path, const std::vector<SafetensorsEntry>& entries);
void writeText(const std::filesystem::path& path, const std::string& text);
void writeJson(const std::filesystem::path& path, const nlohmann::json& document);

// A tokenizer.json of the Hugging Face layout: "model" with "vocab" and "merges" (pairs), and
// "added_tokens" objects {"id", "content"} in the order given.
nlohmann::json tokenizerJson(const nlohmann::json& vocab, const nlohmann::json& merges,
                             const std::vector<std::pair<std::string, std::int64_t>>& addedTokens = {});

// The Chatterbox kit's tokenizer: "[UNK]" 1, "[en]" 3, "[SPACE]" 4, "[fr]" 5, "a"…"z" 30…55, "." 60,
// "," 61, "?" 62.
nlohmann::json chatterboxKitTokenizer();
// A Chatterbox kit table of `rows` × `columns`: tableValues but for column 0, which holds the row's
// id (`idColumn`, the text rows) or 0.
std::vector<float> chatterboxKitTableValues(std::int64_t rows, std::int64_t columns, bool idColumn);
// The Nano tables' rows at their real sizes.
inline constexpr std::int64_t nanoKitTextRows = 50276;
inline constexpr std::int64_t nanoKitSpeechRows = 6563;
// The Nano kit's "tokenizer/vocab.json" ("a"…"z" are 64…89, " " is 220 as "Ġ"), an empty
// "merges.txt" and "added_tokens.json" under `repoDir`.
void writeNanoKitTokenizer(const std::filesystem::path& repoDir);

}  // namespace programkit::token_tts
