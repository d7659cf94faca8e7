/*
 * Resolves references to weight blobs into checked bytes or tensors. Each access goes through
 * `record`, which gets the file from `mappingOf` and validates the blob's metadata before handing
 * out a pointer; `check` stops there, `stored` returns the raw bytes with an owner, and `decode`
 * views fp32 data or widens the rest through `decodeStoredElements`. Files are opened on first use
 * and then kept in `mappings_` for the object's life, with `mutex_` guarding that map and the
 * `readBytes_` budget.
 */
#include "platform/coreml/runtime/WeightFiles.hpp"

#include "platform/coreml/Half.hpp"
#include "platform/coreml/runtime/Failure.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace coreml::runtime {
namespace {

// Read little-endian, so a record begins with the bytes EF BE AD DE in the file.
constexpr uint32_t kBlobSentinel = 0xDEADBEEFu;
constexpr uint64_t kWeightHeaderBytes = 64;
constexpr uint64_t kBlobRecordBytes = 64;
constexpr std::string_view kModelPathPrefix = "@model_path/";

// Assembled byte by byte, so neither host byte order nor the alignment of `p` matters. The casts
// come before the shifts because a byte of 0x80 or more shifted by 24 would not fit a signed int.
uint32_t readU32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}

uint64_t readU64(const uint8_t* p) { return static_cast<uint64_t>(readU32(p)) | (static_cast<uint64_t>(readU32(p + 4)) << 32); }

std::string blobWhere(const BlobReference& reference) {
    return "the weight blob " + reference.path + " at offset " + std::to_string(reference.offset) + ": ";
}

// Bytes one element takes in a weight file (sub-byte types: 0, packed).
uint64_t fileElementBytes(ElementType type) {
    // A result of 0 sends `record` to its bit-based size calculation: 16 bits give 2, 3 bits give
    // 0.
    const int bits = bitsOf(type);
    return bits % 8 == 0 ? static_cast<uint64_t>(bits / 8) : 0;
}

// One sign bit, four exponent bits with bias 7, three mantissa bits. There is no infinity:
// exponent 15 is an ordinary exponent except with mantissa 7, which is NaN. So 0x38 is 1.0 and
// 0x7E is 1.75 · 2^8 = 448.
float fp8e4m3fnToFloat(uint8_t bits) {
    const int sign = bits >> 7;
    const int exponent = (bits >> 3) & 0xF;
    const int mantissa = bits & 0x7;
    if (exponent == 0xF && mantissa == 0x7) return std::numeric_limits<float>::quiet_NaN();
    // Exponent 0 has no implicit leading one: the value is mantissa/8 · 2^-6, hence mantissa ·
    // 2^-9, which also covers zero.
    const float magnitude = exponent == 0 ? std::ldexp(static_cast<float>(mantissa), -9)
                                          : std::ldexp(1.0f + static_cast<float>(mantissa) / 8.0f, exponent - 7);
    return sign ? -magnitude : magnitude;
}

// This format is the upper byte of a half: same sign and exponent, with the mantissa cut to two
// bits. Shifting by 8 zero-fills the rest, so 0x3C becomes 0x3C00, which is 1.0.
float fp8e5m2ToFloat(uint8_t bits) { return platform::halfBitsToFloat(static_cast<uint16_t>(bits) << 8); }

}  // namespace

// Owns the pages of one file. Both ways of loading obtain them from mmap, so one munmap in the
// destructor serves both, including when a later check in `mappingOf` throws.
struct WeightFiles::Mapping {
    const uint8_t* data = nullptr;
    uint64_t size = 0;
    bool mapped = true;  // the file's pages, else a copy of the file in memory of its own
    ~Mapping() {
        if (data) ::munmap(const_cast<uint8_t*>(data), size);
    }
};

WeightFiles::WeightFiles(std::filesystem::path bundle) : bundle_(std::move(bundle)) {}
WeightFiles::~WeightFiles() = default;

// A code is the position in this table plus one (1 is fp16, 17 is fp8e5m2), so entries must not be
// reordered or removed. The check for codes below 1 keeps `code - 1` from wrapping.
std::optional<ElementType> WeightFiles::typeOfCode(uint32_t code) {
    static constexpr ElementType kCodes[] = {
        ElementType::fp16,  ElementType::fp32,  ElementType::uint8, ElementType::int8,  ElementType::bf16,
        ElementType::int16, ElementType::uint16, ElementType::int4, ElementType::uint1, ElementType::uint2,
        ElementType::uint4, ElementType::uint3, ElementType::uint6, ElementType::int32, ElementType::uint32,
        ElementType::fp8e4m3fn, ElementType::fp8e5m2,
    };
    if (code < 1 || code > std::size(kCodes)) return std::nullopt;
    return kCodes[code - 1];
}

// The lock is held through the whole load, so two threads asking for one file cannot load it twice
// or both spend the same budget. The key is the path as written, and a file that fails is not
// remembered, so the next call tries again.
std::shared_ptr<const WeightFiles::Mapping> WeightFiles::mappingOf(const std::string& path) {
    std::lock_guard lock(mutex_);
    if (auto it = mappings_.find(path); it != mappings_.end()) return it->second;
    const std::string where = "the weight file " + path + ": ";
    if (path.substr(0, kModelPathPrefix.size()) != kModelPathPrefix)
        failMalformed(where + "a weight path must start with @model_path/");
    const std::filesystem::path relative(path.substr(kModelPathPrefix.size()));
    // An absolute remainder would replace the bundle folder when joined to it:
    // "@model_path//tmp/w" leaves "/tmp/w".
    if (relative.empty() || relative.is_absolute()) failMalformed(where + "the path leaves the bundle");
    for (const auto& part : relative)
        if (part == "..") failMalformed(where + "the path leaves the bundle");
    std::error_code error;
    // Needs the file to exist and resolves its links; the error code overload lets a failure be
    // reported as an io failure with the weight path.
    const std::filesystem::path resolved = std::filesystem::canonical(bundle_ / relative, error);
    if (error) throw RuntimeFailure(MLModelError::Kind::io, where + "it cannot be found (" + error.message() + ")");
    // A link inside the bundle may point anywhere: what it resolves to must stay inside.
    const auto [bundleEnd, resolvedAt] = std::mismatch(bundle_.begin(), bundle_.end(), resolved.begin(), resolved.end());
    // The resolved path is inside only if all components of the bundle path were matched.
    // Comparing components rather than characters keeps "/m/ab/w" from counting as inside "/m/a".
    if (bundleEnd != bundle_.end()) failMalformed(where + "the path leaves the bundle");

    // O_NONBLOCK keeps the open from waiting on a FIFO before the file type is checked, and
    // O_NOFOLLOW refuses a last component that has become a link since it was resolved.
    const int fd = ::open(resolved.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW);
    if (fd < 0) throw RuntimeFailure(MLModelError::Kind::io, where + "it cannot be opened");
    struct stat status {};
    // Asked of the descriptor rather than the path, so the answer concerns the very file that was
    // opened.
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        ::close(fd);
        throw RuntimeFailure(MLModelError::Kind::io, where + "it is not a regular file");
    }
    auto mapping = std::make_shared<Mapping>();
    mapping->size = static_cast<uint64_t>(status.st_size);
    // Also guarantees that the version field below can be read and that no mapping has length
    // zero.
    if (mapping->size < kWeightHeaderBytes) {
        ::close(fd);
        failMalformed(where + "it is shorter than its header");
    }
    // Only files that fit are added to `readBytes_`, so the subtraction cannot wrap. With 30 MiB
    // already read, a 2 MiB file is still read whole and a 3 MiB one is mapped.
    if (mapping->size <= kReadWholeWeightBytes - readBytes_) {
        // Small enough to hold: read, a file changed in place later cannot fault a prediction.
        void* memory = ::mmap(nullptr, mapping->size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (memory == MAP_FAILED) {
            ::close(fd);
            throw RuntimeFailure(MLModelError::Kind::io, where + "no memory to read it into");
        }
        auto* data = static_cast<uint8_t*>(memory);
        mapping->data = data;
        // Tells `decode` to leave these pages alone: no file stands behind them to bring their
        // contents back.
        mapping->mapped = false;
        uint64_t done = 0;
        // A read may return less than asked, so each one continues at `done`. Zero bytes means the
        // file has shrunk since fstat; the loop ends and the size comparison reports it.
        while (done < mapping->size) {
            const ssize_t got = ::pread(fd, data + done, mapping->size - done, static_cast<off_t>(done));
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) break;
            done += static_cast<uint64_t>(got);
        }
        ::close(fd);
        if (done != mapping->size) throw RuntimeFailure(MLModelError::Kind::io, where + "it cannot be read whole");
        ::mprotect(memory, mapping->size, PROT_READ);
        // Charged only after a complete read, so a failed one uses up none of the budget.
        readBytes_ += mapping->size;
    } else {
        // The mapping stays valid after its descriptor is closed.
        void* data = ::mmap(nullptr, mapping->size, PROT_READ, MAP_PRIVATE, fd, 0);
        ::close(fd);
        if (data == MAP_FAILED) throw RuntimeFailure(MLModelError::Kind::io, where + "it cannot be mapped");
        mapping->data = static_cast<const uint8_t*>(data);
    }
    const uint32_t version = readU32(mapping->data + 4);
    if (version == 1) failUnsupported(where + "weight format version 1 is not implemented");
    if (version != 2) failMalformed(where + "unknown weight format version " + std::to_string(version));
    // Stored last, so what the map holds has passed the size and version checks.
    mappings_[path] = mapping;
    return mapping;
}

// Counts the in-memory form, not the file's: 1000 fp16 elements take 2000 bytes in the file but
// 4000 as floats.
int64_t WeightFiles::decodedBytes(const BlobReference& reference) {
    const int64_t count = checkedElementCount(reference.type.dimensions);
    const Storage storage = storageOf(reference.type.element);
    return count * (storage == Storage::int64 ? 8 : storage == Storage::boolean ? 1 : 4);
}

// Validates the 64-byte record and returns a pointer to its data. The pointer carries no
// ownership; it holds because `mappings_` never drops an entry while this object lives.
WeightFiles::Record WeightFiles::record(const BlobReference& reference) {
    const std::shared_ptr<const Mapping> mapping = mappingOf(reference.path);
    const std::string where = blobWhere(reference);
    const uint64_t offset = reference.offset;
    if (offset < kWeightHeaderBytes) failMalformed(where + "the record lies in the file's header");
    // The first comparison keeps the subtraction from wrapping. A record at 64 in a file of 100
    // bytes fails, with only 36 bytes left.
    if (offset > mapping->size || mapping->size - offset < kBlobRecordBytes) failMalformed(where + "the record lies past the end of the file");
    const uint8_t* record = mapping->data + offset;
    if (readU32(record) != kBlobSentinel) failMalformed(where + "the record has no sentinel");
    const uint32_t code = readU32(record + 4);
    const std::optional<ElementType> stored = typeOfCode(code);
    const ElementType declared = reference.type.element;
    if (!stored || *stored != declared)
        failMalformed(where + "the record holds type code " + std::to_string(code) + ", the literal declares " +
                      std::string(elementTypeName(declared)));
    const uint64_t size = readU64(record + 8);
    // Counted from the start of the file, not from the record.
    const uint64_t dataOffset = readU64(record + 16);
    const uint64_t count = static_cast<uint64_t>(checkedElementCount(reference.type.dimensions));
    const uint64_t elementBytes = fileElementBytes(declared);
    uint64_t expected = 0;
    if (elementBytes > 0) {
        expected = count * elementBytes;
    } else {
        // Ten 3-bit elements take 30 bits, so 4 bytes with a padding of 2.
        const uint64_t bits = count * static_cast<uint64_t>(bitsOf(declared));
        expected = (bits + 7) / 8;
        // The padding field is trustworthy only for sub-byte types (reserved before them).
        const uint64_t padding = readU64(record + 24);
        if (padding >= 8 || padding != expected * 8 - bits)
            failMalformed(where + "the record's padding of " + std::to_string(padding) + " bits does not fit " +
                          std::to_string(count) + " elements");
    }
    // Decoding is driven by the element count, so this equality is what keeps its reads within the
    // data.
    if (size != expected)
        failMalformed(where + "the record holds " + std::to_string(size) + " bytes, " + std::to_string(count) + " " +
                      std::string(elementTypeName(declared)) + " elements take " + std::to_string(expected));
    if (dataOffset > mapping->size || mapping->size - dataOffset < size) failMalformed(where + "the data lies past the end of the file");
    if (dataOffset < kWeightHeaderBytes) failMalformed(where + "the data lies in the file's header");
    // Mappings start on a page boundary, so an aligned offset gives an aligned pointer, which
    // `decode` needs to view fp32 in place. An fp32 blob at 130 is refused, as 130 % 4 is 2.
    if (elementBytes > 1 && dataOffset % elementBytes != 0)
        failMalformed(where + "the data at " + std::to_string(dataOffset) + " is not aligned for its elements");
    return Record{mapping->data + dataOffset, size, mapping->mapped};
}

void WeightFiles::check(const BlobReference& reference) { record(reference); }

// The owner points at the blob but shares ownership of the whole mapping, so the result may
// outlive this object.
WeightFiles::Stored WeightFiles::stored(const BlobReference& reference) {
    const Record r = record(reference);
    return Stored{std::shared_ptr<const void>(mappingOf(reference.path), r.data), r.data, r.size};
}

Tensor WeightFiles::decode(const BlobReference& reference) {
    const Record r = record(reference);
    const ElementType type = reference.type.element;
    const Shape& shape = reference.type.dimensions;
    if (type == ElementType::fp32) {
        std::shared_ptr<const Mapping> owner = mappingOf(reference.path);
        return Tensor::view(type, shape, std::shared_ptr<const void>(owner, r.data), r.data);
    }
    Tensor decoded = decodeStoredElements(type, shape, r.data);
    // The stored form is not read again: its pages leave the process (a later read would fault them in
    // again from the file, unchanged), so that a model of fp16 weights keeps only their fp32 form.
    const auto page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
    // Rounded up here and down below, so only pages wholly inside the blob are dropped, not edge
    // pages shared with neighbours. With 4096-byte pages, 10000 bytes at address 5000 release 8192
    // to 12288.
    const uintptr_t first = (reinterpret_cast<uintptr_t>(r.data) + page - 1) / page * page;
    const uintptr_t end = (reinterpret_cast<uintptr_t>(r.data) + r.size) / page * page;
    // A blob that covers no whole page can have `end` below `first`; the comparison keeps the
    // length from wrapping.
    if (r.mapped && end > first) ::madvise(reinterpret_cast<void*>(first), end - first, MADV_DONTNEED);
    return decoded;
}

uint64_t storedBytes(ElementType type, int64_t count) {
    return (static_cast<uint64_t>(count) * static_cast<uint64_t>(bitsOf(type)) + 7) / 8;
}

// Widens each element to float, int32 or, for uint32, int64. The length of `data` is not known
// here, so the caller must supply `storedBytes` bytes for the shape.
Tensor decodeStoredElements(ElementType type, const Shape& shape, const uint8_t* data) {
    Tensor tensor = Tensor::make(type, shape);
    const int64_t n = tensor.count();
    const uint8_t* p = data;
    switch (type) {
        case ElementType::fp32:
            for (int64_t i = 0; i < n; ++i) {
                const uint32_t bits = readU32(p + 4 * i);
                std::memcpy(tensor.f32() + i, &bits, 4);
            }
            break;
        case ElementType::fp16:
            for (int64_t i = 0; i < n; ++i)
                tensor.f32()[i] = platform::halfBitsToFloat(static_cast<uint16_t>(p[2 * i] | (p[2 * i + 1] << 8)));
            break;
        case ElementType::bf16:
            for (int64_t i = 0; i < n; ++i) {
                // bf16 is the upper half of an fp32, so 0x3F80 becomes 0x3F800000, which is 1.0.
                const uint32_t bits = (static_cast<uint32_t>(p[2 * i]) | (static_cast<uint32_t>(p[2 * i + 1]) << 8)) << 16;
                float value;
                std::memcpy(&value, &bits, 4);
                tensor.f32()[i] = value;
            }
            break;
        case ElementType::fp8e4m3fn:
            for (int64_t i = 0; i < n; ++i) tensor.f32()[i] = fp8e4m3fnToFloat(p[i]);
            break;
        case ElementType::fp8e5m2:
            for (int64_t i = 0; i < n; ++i) tensor.f32()[i] = fp8e5m2ToFloat(p[i]);
            break;
        case ElementType::uint8:
            for (int64_t i = 0; i < n; ++i) tensor.i32()[i] = p[i];
            break;
        case ElementType::int8:
            // The cast restores the sign: 0xFF gives -1 here and 255 for uint8.
            for (int64_t i = 0; i < n; ++i) tensor.i32()[i] = static_cast<int8_t>(p[i]);
            break;
        case ElementType::int16:
            for (int64_t i = 0; i < n; ++i) tensor.i32()[i] = static_cast<int16_t>(p[2 * i] | (p[2 * i + 1] << 8));
            break;
        case ElementType::uint16:
            for (int64_t i = 0; i < n; ++i) tensor.i32()[i] = static_cast<uint16_t>(p[2 * i] | (p[2 * i + 1] << 8));
            break;
        case ElementType::int32:
            for (int64_t i = 0; i < n; ++i) tensor.i32()[i] = static_cast<int32_t>(readU32(p + 4 * i));
            break;
        case ElementType::uint32:
            // Kept in 64 bits because values from 2^31 up do not fit an int32.
            for (int64_t i = 0; i < n; ++i) tensor.i64()[i] = readU32(p + 4 * i);
            break;
        default: {
            if (bitsOf(type) >= 8 || storageOf(type) != Storage::int32)
                failMalformed("elements of " + std::string(elementTypeName(type)) + " are not stored as bytes");
            // Sub-byte: element i occupies bits b·i … b·i + b − 1, least significant bit first.
            // An element of up to 6 bits spans at most two bytes; the second is read only when the
            // element reaches into it, so the last byte is never passed.
            const int bits = bitsOf(type);
            const uint32_t mask = (1u << bits) - 1;
            for (int64_t i = 0; i < n; ++i) {
                // For 3-bit elements, element 2 starts at bit 6: byte 0, shift 6. As 6 + 3 exceeds
                // 8, its top bit comes from byte 1.
                const uint64_t first = static_cast<uint64_t>(i) * static_cast<uint64_t>(bits);
                const uint64_t byte = first / 8;
                const unsigned shift = static_cast<unsigned>(first % 8);
                uint32_t window = p[byte];
                if (shift + static_cast<unsigned>(bits) > 8) window |= static_cast<uint32_t>(p[byte + 1]) << 8;
                const uint32_t value = (window >> shift) & mask;
                int32_t element = static_cast<int32_t>(value);
                // Sign-extends four bits: 0xF is 15 - 16 = -1, while 0x7 stays 7.
                if (type == ElementType::int4 && (value & 0x8u)) element -= 16;
                tensor.i32()[i] = element;
            }
            break;
        }
    }
    return tensor;
}

}  // namespace coreml::runtime
