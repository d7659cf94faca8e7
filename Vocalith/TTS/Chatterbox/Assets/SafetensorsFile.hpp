#pragma once
// The reader of the Chatterbox safetensors files: an 8-byte little-endian header length N, N bytes
// of JSON naming each tensor's type, shape and byte range, then the data those ranges count from.
// The shared tensor-file reader opens the file and checks the header; each tensor is read from the
// file when it is asked for. Messages carry only the file's last path component or the tensor's name.
#include "Vocalith/Shared/TensorFile.hpp"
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
    // Its byte range counts from the start of the data area.
    using Entry = TensorEntry;

    // A header far beyond any real one (a few hundred bytes) is refused rather than parsed.
    static constexpr std::int64_t maxHeaderBytes = std::int64_t{16} << 20;
    // Of JSON nesting in the header; real headers nest three deep.
    static constexpr std::size_t maxHeaderDepth = 16;
    // Of one table: the largest real one, the Nano text embedding of 50,276 × 768, has 38.6 million
    // values; 2^29 is as many halves as the 1 GiB file cap holds.
    static constexpr std::int64_t maxTableElements = std::int64_t{1} << 29;

    // Opens the file (at most maxFileBytes) and reads its header. Throws ChatterboxError
    // malformedAsset "<name>: truncated header", "<name>: bad JSON header", "<name>: entry <key>";
    // what opening the file throws (std::filesystem::filesystem_error); nlohmann::json::parse_error
    // for a header that is not JSON.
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
    // rows the product of the others, both held to maxTableElements. Throws malformedAsset
    // "tensor '<name>': shape overflow",
    // "tensor '<name>' shape/data mismatch", and what floatValues throws.
    ChatterboxTables::Table table(const std::string& name) const;

    const std::map<std::string, Entry>& entries() const { return file_.tensors(); }

private:
    TensorFile file_;
};

}  // namespace vocalith
