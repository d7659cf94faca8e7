#pragma once
// The files of a Pocket language pack besides its models, for the kit's programs and the tests alike:
// safetensors files (tensors with padding and a "__metadata__" member, or a raw header for hostile
// files), voice files of any layer count and length, float tables, and whole "constants_bin" folders.
// The kit's models read the tags these files carry: a text row holds kKitTextTag in column 0, a voice
// row kKitVoiceTag in element 0, and a row the flow language model's step writes kKitStepTag.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace programkit::pocket {

inline constexpr float kKitTextTag = 1.0f;
inline constexpr float kKitVoiceTag = 2.0f;
inline constexpr float kKitStepTag = 3.0f;

struct SafetensorsEntry {
    std::string name;
    std::string dtype = "F32";
    std::vector<std::int64_t> shape;
    std::vector<std::uint8_t> data;
};

// Header with "__metadata__", the entries in the order given, data aligned to 8 bytes after padding
// with blanks as writers do.
std::vector<std::uint8_t> safetensorsFile(const std::vector<SafetensorsEntry>& entries);
// The 8-byte length N, then `header` as given, then `data`.
std::vector<std::uint8_t> safetensorsRaw(std::uint64_t headerLength, const std::string& header,
                                         const std::vector<std::uint8_t>& data = {});

std::vector<std::uint8_t> floatBytes(const std::vector<float>& values);
std::vector<std::uint8_t> int64Bytes(std::int64_t value);

// The entries of a voice: layer i's cache of shape [2, 1, S, 16, 64] holds values i + k / 1e6 (k the
// position in the layer) except that element 0 of every row is 2.0 (the Pocket kit's voice tag); its
// offset is `offset`, or 100 + i. Layers are written in the order given.
std::vector<SafetensorsEntry> voiceEntries(const std::vector<std::int64_t>& layers, std::int64_t cacheSeqLen,
                                           std::optional<std::int64_t> offset = std::nullopt);
float voiceValue(std::int64_t layer, std::int64_t position);

void writeBytes(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes);

struct ConstantsOptions {
    std::size_t bosBytes = 128;
    std::size_t tableRows = 3;
    std::optional<std::size_t> bosBeforeVoiceBytes = 4096;                   // absent: no file
    std::optional<std::vector<std::uint8_t>> tokenizerModel = std::nullopt;  // absent: a small valid model
    std::vector<std::string> voices{"alba"};                                 // 6-layer voices of length 4
};

// "constants_bin" under languageRoot: tables (bos value i is i / 10, table row r column c is r + c / 2048
// but 1.0 in column 0, the Pocket kit's text tag), "tokenizer.model" and the voices (4 positions, every
// layer's offset 4).
void writeConstants(const std::filesystem::path& languageRoot, const ConstantsOptions& options = {});

}  // namespace programkit::pocket
