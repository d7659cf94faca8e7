/*
 * Produces predictable tensors and tokenizer files whose content can be recomputed from a row, a
 * column or an index. The table and voice builders fill float vectors by formula and wrap them
 * with their encoded bytes as safetensors entries, which one writer then serialises. Tokenizer
 * documents are built as JSON and go through the text writer to the same byte writer.
 */
#include "tools/programkit/token_tts/TokenTtsFiles.hpp"

#include "platform/accel/VImage.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

namespace programkit::token_tts {

// Each value becomes two bytes, low byte first: 1.0 is 0x3C00 and is stored as 00 3C.
std::vector<std::uint8_t> halfBytes(const std::vector<float>& values) {
    std::vector<std::uint16_t> halves(values.size());
    platform::vimage::convertPlanarFtoPlanar16F(values.data(), halves.data(), values.size());
    // Little-endian halves as they lie in memory: one copy, since the Nano text table is 77 MB.
    static_assert(std::endian::native == std::endian::little);
    std::vector<std::uint8_t> bytes(2 * halves.size());
    std::memcpy(bytes.data(), halves.data(), bytes.size());
    return bytes;
}

// Shifting the unsigned form makes the byte order independent of the host and gives negatives
// their two's complement: 258 becomes 02 01 00 00 and -2 becomes FE FF FF FF.
std::vector<std::uint8_t> int32Bytes(const std::vector<std::int32_t>& values) {
    std::vector<std::uint8_t> bytes;
    for (const std::int32_t value : values)
        for (int i = 0; i < 4; ++i)
            bytes.push_back(static_cast<std::uint8_t>(static_cast<std::uint32_t>(value) >> (8 * i)));
    return bytes;
}

// Any dtype other than "F16" is encoded as 32-bit floats but keeps the label passed in, so callers
// pass "F16" or "F32". The product of the shape must equal the number of values.
SafetensorsEntry floatTensor(const std::string& name, std::vector<std::int64_t> shape, const std::vector<float>& values,
                             const std::string& dtype) {
    return {name, dtype, std::move(shape), dtype == "F16" ? halfBytes(values) : pocket::floatBytes(values)};
}

// Row 62, column 17 gives 1 + 1/16 = 1.0625. The largest value is 60.9375, or 975 sixteenths,
// which fits a half's 11 significant bits. Rows 61 apart are identical, so a lookup off by 61 rows
// would go unnoticed.
float tableValue(std::int64_t row, std::int64_t column) {
    return static_cast<float>(row % 61) + static_cast<float>(column % 16) / 16.0f;
}

std::vector<float> tableValues(std::int64_t rows, std::int64_t columns) {
    // Rows repeat with period 61: the first 61 are computed, the rest copied from them.
    std::vector<float> values(static_cast<std::size_t>(rows * columns));
    // The minimum covers tables shorter than one period, such as the 34 rows of a default voice.
    const std::int64_t period = std::min<std::int64_t>(rows, 61);
    for (std::int64_t r = 0; r < period; ++r)
        for (std::int64_t c = 0; c < columns; ++c) values[static_cast<std::size_t>(r * columns + c)] = tableValue(r, c);
    // The source row is below 61 and thus already filled, and it never overlaps its target; row
    // 130 copies row 8.
    for (std::int64_t r = period; r < rows; ++r)
        std::memcpy(values.data() + r * columns, values.data() + (r % 61) * columns,
                    static_cast<std::size_t>(columns) * sizeof(float));
    return values;
}

// Position tables are appended last, so without them the list is just the text and speech tables.
std::vector<SafetensorsEntry> tablesEntries(const TablesOptions& options) {
    const auto table = [&](const std::string& name, std::int64_t rows) {
        return floatTensor(name, {rows, options.columns}, tableValues(rows, options.columns), options.dtype);
    };
    std::vector<SafetensorsEntry> entries{table("text_emb", options.textRows), table("speech_emb", options.speechRows)};
    if (options.positionTables) {
        entries.push_back(table("text_pos_emb", options.textPosRows));
        entries.push_back(table("speech_pos_emb", options.speechPosRows));
    }
    return entries;
}

// The float tensors here take the default "F32". Thirty prompt tokens run from 0 to 87 in steps of
// 3, and the embedding's eighths are exact in binary.
std::vector<SafetensorsEntry> voiceEntries(const VoiceOptions& options) {
    std::vector<std::int32_t> tokens(static_cast<std::size_t>(options.promptTokens));
    for (std::size_t i = 0; i < tokens.size(); ++i) tokens[i] = static_cast<std::int32_t>(3 * i);
    std::vector<float> embedding(static_cast<std::size_t>(options.embeddingValues));
    for (std::size_t i = 0; i < embedding.size(); ++i) embedding[i] = static_cast<float>(i) / 8.0f;
    return {
        floatTensor("t3_cond_emb", {1, options.condRows, options.columns},
                    tableValues(options.condRows, options.columns)),
        {"prompt_token", "I32", {1, options.promptTokens}, int32Bytes(tokens)},
        floatTensor("prompt_feat", {1, options.featRows, 80}, tableValues(options.featRows, 80)),
        floatTensor("embedding", {1, options.embeddingValues}, embedding),
    };
}

void writeSafetensors(const std::filesystem::path& path, const std::vector<SafetensorsEntry>& entries) {
    pocket::writeBytes(path, pocket::safetensorsFile(entries));
}

// The bytes are written as they are, with no newline or terminator added.
void writeText(const std::filesystem::path& path, const std::string& text) {
    pocket::writeBytes(path, std::vector<std::uint8_t>(text.begin(), text.end()));
}

// The dump is compact, and it throws if a string is not valid UTF-8.
void writeJson(const std::filesystem::path& path, const nlohmann::json& document) { writeText(path, document.dump()); }

nlohmann::json tokenizerJson(const nlohmann::json& vocab, const nlohmann::json& merges,
                             const std::vector<std::pair<std::string, std::int64_t>>& addedTokens) {
    // Starting from an explicit array makes an empty token list come out as [] rather than null.
    nlohmann::json added = nlohmann::json::array();
    for (const auto& [content, id] : addedTokens)
        added.push_back({{"id", id}, {"content", content}, {"special", true}});
    return {{"version", "1.0"},
            {"added_tokens", added},
            {"model", {{"type", "BPE"}, {"vocab", vocab}, {"merges", merges}}}};
}

// The letters end at 55, clear of the punctuation from 60 on. The bracketed tokens appear both in
// the vocabulary and as added tokens, and their ids must agree in both places.
nlohmann::json chatterboxKitTokenizer() {
    nlohmann::json vocab = {{"[UNK]", 1}, {"[en]", 3}, {"[SPACE]", 4}, {"[fr]", 5}, {".", 60}, {",", 61}, {"?", 62}};
    for (int i = 0; i < 26; ++i) vocab[std::string(1, static_cast<char>('a' + i))] = 30 + i;
    return tokenizerJson(vocab, nlohmann::json::array(), {{"[UNK]", 1}, {"[en]", 3}, {"[SPACE]", 4}, {"[fr]", 5}});
}

// With idColumn the first value identifies a row beyond the 61-row repeat. A float holds these ids
// exactly up to 2^24, but a half only up to 2048, which matters if the table is stored as "F16".
// There must be at least one column.
std::vector<float> chatterboxKitTableValues(std::int64_t rows, std::int64_t columns, bool idColumn) {
    std::vector<float> values = tableValues(rows, columns);
    for (std::int64_t r = 0; r < rows; ++r)
        values[static_cast<std::size_t>(r * columns)] = idColumn ? static_cast<float>(r) : 0.0f;
    return values;
}

void writeNanoKitTokenizer(const std::filesystem::path& repoDir) {
    // The inner pair starts with a string, so the JSON library reads this as an object, which the
    // letter keys can then extend.
    nlohmann::json vocab = {{"\u0120", 220}};
    for (int i = 0; i < 26; ++i) vocab[std::string(1, static_cast<char>('a' + i))] = 64 + i;
    writeJson(repoDir / "tokenizer" / "vocab.json", vocab);
    // The version line alone means no merges, so words stay split into single symbols.
    writeText(repoDir / "tokenizer" / "merges.txt", "#version: 0.2\n");
    writeJson(repoDir / "tokenizer" / "added_tokens.json", nlohmann::json::object());
}

}  // namespace programkit::token_tts
