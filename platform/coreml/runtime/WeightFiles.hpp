#pragma once
// The weight files of one bundle: each file a program names is checked (a regular file inside the
// bundle once `@model_path` is resolved) and read once: into memory while the bundle's files read
// so far stay under kReadWholeWeightBytes, else mapped read-only (a mapped file truncated in place
// afterwards faults the prediction that reads it: files are to be replaced by rename). Each
// BLOBFILE record is checked before its data is used, and decoded into a tensor of the literal's
// declared type.
#include "platform/coreml/runtime/Value.hpp"

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace coreml::runtime {

// The weight files of a bundle read into memory at most, together: small models (voice activity,
// grapheme-to-phoneme, the recognisers' decoders) are held whole, large ones stay in the page cache.
constexpr uint64_t kReadWholeWeightBytes = uint64_t{32} << 20;

class WeightFiles {
public:
    // `bundle` is the canonical bundle folder.
    explicit WeightFiles(std::filesystem::path bundle);
    ~WeightFiles();
    WeightFiles(const WeightFiles&) = delete;
    WeightFiles& operator=(const WeightFiles&) = delete;

    // Checks a reference: the file (io when it is no regular file or cannot be mapped, generic for
    // a path out of the bundle), the header (format version 2; version 1 is backendUnavailable)
    // and the record (inside the file and after the header, sentinel, type code, size for the
    // declared element count, data inside the file and aligned for its element). Throws
    // RuntimeFailure naming the path and offset.
    void check(const BlobReference& reference);

    // Bytes the decoded tensor takes (for the check of all constants together before decoding).
    static int64_t decodedBytes(const BlobReference& reference);

    // The tensor of a checked reference: fp32 data is viewed in the mapping, other types decoded.
    Tensor decode(const BlobReference& reference);

    // The data of a checked reference as the file stores it, viewed in the mapping: a weight kept
    // compressed reads its codes there. `owner` keeps the mapping alive.
    struct Stored {
        std::shared_ptr<const void> owner;
        const uint8_t* data = nullptr;
        uint64_t size = 0;
    };
    Stored stored(const BlobReference& reference);

    // The element type a weight-file type code stands for, or nullopt.
    static std::optional<ElementType> typeOfCode(uint32_t code);

private:
    struct Mapping;
    struct Record {
        const uint8_t* data;
        uint64_t size;
        bool mapped;
    };
    std::shared_ptr<const Mapping> mappingOf(const std::string& path);
    Record record(const BlobReference& reference);

    std::filesystem::path bundle_;
    std::mutex mutex_;
    std::map<std::string, std::shared_ptr<const Mapping>> mappings_;
    uint64_t readBytes_ = 0;  // of the files read into memory
};

// A tensor of `type` and `shape` from its elements as a weight file stores them (little-endian,
// sub-byte types packed least significant bit first); `data` holds the bytes the shape takes. The
// other packed form of constants, a `model.mlmodel`'s byte fields, shares it.
Tensor decodeStoredElements(ElementType type, const Shape& shape, const uint8_t* data);

// Bytes `count` elements of `type` take in that form (sub-byte types rounded up to whole bytes).
uint64_t storedBytes(ElementType type, int64_t count);

}  // namespace coreml::runtime
