/*
 * Turns tags, counters and tables into little-endian bytes, packs them as safetensors files and
 * writes them to disk as a pack's constants folder. A voice goes from voiceValue through
 * floatBytes and int64Bytes into entries, which safetensorsFile lays out and writeBytes stores.
 * writeConstants runs that path for the voices and writes the plain tables directly. Everything is
 * built in memory first and no state is kept between calls.
 */
#include "tools/programkit/pocket/PocketPackFiles.hpp"

#include "tools/programkit/pocket/SentencePieceModelWriter.hpp"

#include <bit>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>

namespace programkit::pocket {

std::vector<std::uint8_t> safetensorsRaw(std::uint64_t headerLength, const std::string& header,
                                         const std::vector<std::uint8_t>& data) {
    std::vector<std::uint8_t> bytes;
    bytes.reserve(8 + header.size() + data.size());
    // The length is written as given, low byte first, and is not checked against header.size(), so
    // a caller can make the two disagree.
    for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<std::uint8_t>(headerLength >> (8 * i)));
    bytes.insert(bytes.end(), header.begin(), header.end());
    bytes.insert(bytes.end(), data.begin(), data.end());
    return bytes;
}

std::vector<std::uint8_t> safetensorsFile(const std::vector<SafetensorsEntry>& entries) {
    nlohmann::ordered_json header;
    header["__metadata__"] = {{"format", "pt"}};
    std::size_t offset = 0;
    for (const auto& entry : entries) {
        // Offsets count from the start of the data, not of the file: entries of 16 and 8 bytes get
        // [0, 16] and [16, 24].
        const auto begin = offset;
        offset += entry.data.size();
        header[entry.name] = {{"dtype", entry.dtype}, {"shape", entry.shape}, {"data_offsets", {begin, offset}}};
    }
    // Padding comes before the length is taken, so N counts the blanks: a text of 61 bytes becomes
    // 64.
    std::string text = header.dump();
    while ((8 + text.size()) % 8 != 0) text.push_back(' ');
    // The data copied once, straight after the header: some tables are tens of megabytes.
    auto bytes = safetensorsRaw(text.size(), text);
    std::size_t at = bytes.size();
    bytes.resize(at + offset);
    for (const auto& entry : entries) {
        // An empty vector may give a null pointer, which memcpy must not get even for zero bytes;
        // a voice of length 0 has such a cache.
        if (!entry.data.empty()) std::memcpy(bytes.data() + at, entry.data.data(), entry.data.size());
        at += entry.data.size();
    }
    return bytes;
}

std::vector<std::uint8_t> floatBytes(const std::vector<float>& values) {
    std::vector<std::uint8_t> bytes;
    for (const float value : values) {
        // The bit pattern is kept exactly: 1.0 is 0x3F800000 and gives the bytes 00 00 80 3F.
        const auto bits = std::bit_cast<std::uint32_t>(value);
        for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
    }
    return bytes;
}

std::vector<std::uint8_t> int64Bytes(std::int64_t value) {
    std::vector<std::uint8_t> bytes;
    for (int i = 0; i < 8; ++i)
        bytes.push_back(static_cast<std::uint8_t>(static_cast<std::uint64_t>(value) >> (8 * i)));
    return bytes;
}

float voiceValue(std::int64_t layer, std::int64_t position) {
    // A row has 16 × 64 = 1024 elements and the count runs on from the keys into the values, so
    // both halves carry the tag. Position 1025 of layer 2 gives 2.001025.
    if (position % 1024 == 0) return kKitVoiceTag;
    return static_cast<float>(layer) + static_cast<float>(position) / 1e6f;
}

std::vector<SafetensorsEntry> voiceEntries(const std::vector<std::int64_t>& layers, std::int64_t cacheSeqLen,
                                           std::optional<std::int64_t> offset) {
    std::vector<SafetensorsEntry> entries;
    for (const auto layer : layers) {
        std::vector<float> values(static_cast<std::size_t>(2 * cacheSeqLen * 1024));
        for (std::size_t k = 0; k < values.size(); ++k) values[k] = voiceValue(layer, static_cast<std::int64_t>(k));
        const std::string prefix = "transformer.layers." + std::to_string(layer) + ".self_attn/";
        entries.push_back({prefix + "cache", "F32", {2, 1, cacheSeqLen, 16, 64}, floatBytes(values)});
        entries.push_back({prefix + "offset", "I64", {1}, int64Bytes(offset.value_or(100 + layer))});
    }
    return entries;
}

void writeBytes(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // A failed open is caught here too, because it leaves the stream in a failed state.
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

void writeConstants(const std::filesystem::path& languageRoot, const ConstantsOptions& options) {
    const auto folder = languageRoot / "constants_bin";
    std::vector<float> bos(options.bosBytes / 4);
    for (std::size_t i = 0; i < bos.size(); ++i) bos[i] = static_cast<float>(i) / 10.0f;
    auto bosBytes = floatBytes(bos);
    // A size that is no multiple of 4 ends in filler bytes: 130 gives 32 floats and two bytes of
    // 0xAB.
    bosBytes.resize(options.bosBytes, 0xAB);
    writeBytes(folder / "bos_emb.bin", bosBytes);
    std::vector<float> table(options.tableRows * 1024);
    // Row 2, column 512 holds 2 + 512 / 2048 = 2.25.
    for (std::size_t i = 0; i < table.size(); ++i) {
        table[i] = i % 1024 == 0 ? kKitTextTag : static_cast<float>(i / 1024) + static_cast<float>(i % 1024) / 2048.0f;
    }
    writeBytes(folder / "text_embed_table.bin", floatBytes(table));
    if (options.bosBeforeVoiceBytes) {
        writeBytes(folder / "bos_before_voice.bin", std::vector<std::uint8_t>(*options.bosBeforeVoiceBytes, 0));
    }
    writeBytes(folder / "tokenizer.model", options.tokenizerModel ? *options.tokenizerModel : characterModel());
    for (const auto& voice : options.voices) {
        writeBytes(folder / (voice + ".safetensors"), safetensorsFile(voiceEntries({0, 1, 2, 3, 4, 5}, 4, 4)));
    }
}

}  // namespace programkit::pocket
