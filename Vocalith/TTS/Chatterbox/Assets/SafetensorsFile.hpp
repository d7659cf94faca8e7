#pragma once
// The reader of the Chatterbox safetensors files: an 8-byte little-endian header length N, N bytes
// of JSON naming each tensor's type, shape and byte range, then the data those ranges count from.
// Messages carry only the file's last path component or the tensor's name.
#include "Vocalith/TTS/Chatterbox/Assets/ChatterboxTables.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace vocalith {

class SafetensorsFile {
public:
    struct Entry {
        std::string dtype;
        std::vector<std::int64_t> shape;
        std::size_t begin = 0;  // byte offsets from the start of the data area
        std::size_t end = 0;
    };

    // A header far beyond any real one (a few hundred bytes) is refused rather than parsed.
    static constexpr std::int64_t maxHeaderBytes = std::int64_t{16} << 20;
    // Of JSON nesting in the header; real headers nest three deep.
    static constexpr std::size_t maxHeaderDepth = 16;

    // Reads the whole file (at most maxFileBytes). Throws ChatterboxError malformedAsset
    // "<name>: truncated header", "<name>: bad JSON header", "<name>: entry <key>"; what reading the
    // file throws; nlohmann::json::parse_error for a header that is not JSON.
    SafetensorsFile(const std::filesystem::path& path, std::uintmax_t maxFileBytes);

    // Throws malformedAsset "missing tensor '<name>'".
    const Entry& entry(const std::string& name) const;
    // F32 or F16 values. Throws malformedAsset "tensor '<name>': <n> bytes not <k>-aligned" (k = 4
    // for F32, else 2; checked before the type), "tensor '<name>': unsupported dtype <dtype>".
    std::vector<float> floatValues(const std::string& name) const;
    // I32 values. Throws malformedAsset "tensor '<name>': expected I32, got <dtype>", then the
    // alignment message for 4.
    std::vector<std::int32_t> int32Values(const std::string& name) const;
    // The tensor as rows × cols: leading 1s dropped, cols the last remaining dimension (1 if none),
    // rows the product of the others. Throws malformedAsset "tensor '<name>': shape overflow",
    // "tensor '<name>' shape/data mismatch", and what floatValues throws.
    ChatterboxTables::Table table(const std::string& name) const;

    const std::map<std::string, Entry>& entries() const { return entries_; }

private:
    std::string data_;
    std::size_t dataStart_ = 0;
    std::map<std::string, Entry> entries_;
};

}  // namespace vocalith
