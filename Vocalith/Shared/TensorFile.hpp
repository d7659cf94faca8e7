#pragma once
// Reading the engines' binary tensor files: safetensors files (an 8-byte little-endian header length
// N, N bytes of JSON naming each tensor's dtype, shape and byte range, then the data those ranges
// count from) and headerless tables of float32 values. A file is opened as BoundedFileReader opens
// it: a regular file only, its size judged before anything is read. The header is read alone, held
// to its own cap and parsed as a hub file is (parseHubJson: within a small multiple of its size, a
// nesting cap), the tensors' ranges checked against the data; tensors are read by byte range straight
// into what the caller keeps, never through a copy of the whole file. Refusals of a file's content are
// TensorFileError, which each engine turns into its own error; what the file system reports (no
// file, a pipe or device, a file beyond its cap, a failed read) stays std::filesystem::filesystem_error
// and a header that is not JSON nlohmann::json::parse_error.
#include "Vocalith/Shared/Error.hpp"
#include "platform/host/BoundedFile.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace vocalith {

// How a header's entries are read.
enum class TensorHeaderReading {
    // Every member but "__metadata__" is a tensor entry; dimensions and offsets are whole numbers
    // from 0 to the int64 maximum.
    exact,
    // As the Pocket packs have always been read: members that are not objects are passed over,
    // numbers are the integers they mean (fractions cut toward zero, values beyond 64 bits held at the
    // int64 limits), and a negative dimension is kept for the tensor's user to refuse.
    lenient,
};

// What one kind of tensor file may make the process read and hold. Each user names its values beside
// the real sizes they were chosen from.
struct TensorFileLimits {
    std::uintmax_t fileBytes;     // of the whole file, from its status
    std::uint64_t headerBytes;    // of the JSON header
    std::size_t headerDepth;      // of the header's JSON nesting
    std::int64_t tensorElements;  // of one tensor whose elements are counted (TensorFile::elements)
    TensorHeaderReading reading = TensorHeaderReading::exact;
};

struct TensorFileErrorCases {
    enum class Case {
        tooShort,
        headerPastEnd,
        headerTooLong,
        headerTooDeep,
        headerTooCostly,
        tooManyTensors,
        headerNotObject,
        badEntry,
        reversedRange,
        outOfRange,
        unknownDtype,
        badShape,
        sizeMismatch,
        wrongDtype,
    };
    // Fewer bytes than the header length takes.
    struct TooShort {
        static constexpr Case errorCase = Case::tooShort;
        std::string file;
        std::uintmax_t size;
    };
    struct HeaderPastEnd {
        static constexpr Case errorCase = Case::headerPastEnd;
        std::string file;
        std::uint64_t length;  // as written, up to 2^64 - 1
        std::uintmax_t size;
    };
    struct HeaderTooLong {
        static constexpr Case errorCase = Case::headerTooLong;
        std::string file;
        std::uint64_t length;
        std::uint64_t maxBytes;
    };
    struct HeaderTooDeep {
        static constexpr Case errorCase = Case::headerTooDeep;
        std::string file;
        std::size_t maxDepth;
    };
    // What the header's values would take to hold is beyond a small multiple of its size.
    struct HeaderTooCostly {
        static constexpr Case errorCase = Case::headerTooCostly;
        std::string file;
        std::uintmax_t maxBytes;
    };
    struct TooManyTensors {
        static constexpr Case errorCase = Case::tooManyTensors;
        std::string file;
        std::size_t maxTensors;
    };
    struct HeaderNotObject {
        static constexpr Case errorCase = Case::headerNotObject;
        std::string file;
        bool array;  // else a number, string, boolean or null
    };
    // The part of an entry that is not as the reading wants it.
    enum class EntryPart { members, shape, offsets };
    struct BadEntry {
        static constexpr Case errorCase = Case::badEntry;
        std::string file;
        std::string tensor;
        EntryPart part;  // members: not an object with a string dtype, a shape list and two offsets
    };
    struct ReversedRange {
        static constexpr Case errorCase = Case::reversedRange;
        std::string file;
        std::string tensor;
        std::int64_t begin;
        std::int64_t end;
    };
    // A range that begins before the data or ends past the file.
    struct OutOfRange {
        static constexpr Case errorCase = Case::outOfRange;
        std::string file;
        std::string tensor;
        std::int64_t begin;  // from the start of the data
        std::int64_t end;
        std::uint64_t dataStart;  // 8 + the header's length
        std::uintmax_t size;
    };
    struct UnknownDtype {
        static constexpr Case errorCase = Case::unknownDtype;
        std::string file;
        std::string tensor;
        std::string dtype;
    };
    // A dimension below 0 or a product beyond the limit (or beyond int64).
    struct BadShape {
        static constexpr Case errorCase = Case::badShape;
        std::string file;
        std::string tensor;
        std::vector<std::int64_t> shape;
        std::int64_t maxElements;
    };
    struct SizeMismatch {
        static constexpr Case errorCase = Case::sizeMismatch;
        std::string file;
        std::string tensor;
        std::int64_t expectedBytes;  // elements × dtype size
        std::uint64_t bytes;
    };
    struct WrongDtype {
        static constexpr Case errorCase = Case::wrongDtype;
        std::string file;
        std::string tensor;
        std::string dtype;
        std::string wanted;
    };
    using Payload = std::variant<TooShort, HeaderPastEnd, HeaderTooLong, HeaderTooDeep, HeaderTooCostly, TooManyTensors,
                                 HeaderNotObject, BadEntry, ReversedRange, OutOfRange, UnknownDtype, BadShape,
                                 SizeMismatch, WrongDtype>;
    // "<file>: <reason>".
    static std::string describe(const Payload& payload);
    // What is wrong, without the file's name, for engines that name the file their own way.
    static std::string reason(const Payload& payload);
};

class TensorFileError : public CaseError<TensorFileErrorCases> {
public:
    using CaseError::CaseError;
};

// One tensor of a header. Its range lies within the data: begin <= end <= the data's size.
struct TensorEntry {
    std::string name;
    std::string dtype;                // as written: "F32", "F16", "I64", …
    std::vector<std::int64_t> shape;  // a negative dimension only under lenient reading
    std::uint64_t begin = 0;          // byte offsets from the start of the data
    std::uint64_t end = 0;
    std::uint64_t bytes() const { return end - begin; }
};

class TensorFile {
public:
    // Real files name 4 tensors (a Chatterbox table file) to about 2,000 (a small pack's voice of
    // 1,024 layers).
    static constexpr std::size_t maxTensors = std::size_t{1} << 16;

    // The safetensors file at `path`, within limits.fileBytes, its header read and checked. Throws
    // TensorFileError (tooShort to outOfRange), nlohmann::json::parse_error, and
    // std::filesystem::filesystem_error as BoundedFileReader does.
    TensorFile(const std::filesystem::path& path, const TensorFileLimits& limits);
    // A whole file already held in memory, which must outlive the object; `label` names it in
    // errors. Checked as a file is, but for the cap of its size.
    TensorFile(std::span<const std::byte> bytes, std::string label, const TensorFileLimits& limits);
    ~TensorFile();
    TensorFile(TensorFile&&) noexcept;
    TensorFile& operator=(TensorFile&&) noexcept;

    const std::string& label() const { return label_; }  // the path, or the label of bytes in memory
    std::uintmax_t size() const { return size_; }
    std::uint64_t dataStart() const { return dataStart_; }
    const std::map<std::string, TensorEntry>& tensors() const { return tensors_; }
    // Null when the header names no such tensor.
    const TensorEntry* find(const std::string& name) const;

    // By byte range: out.size() bytes of `tensor` from `offset` bytes into it. Throws
    // std::out_of_range for a range outside the tensor, std::filesystem::filesystem_error io_error
    // when the file no longer holds it (it shrank since it was opened).
    void read(const TensorEntry& tensor, std::uint64_t offset, std::span<std::byte> out) const;
    // out.size() little-endian float32 values from `offset` bytes into `tensor`. Throws as read does.
    void readFloat32(const TensorEntry& tensor, std::uint64_t offset, std::span<float> out) const;
    // The little-endian int64 value at `offset` bytes into `tensor`. Throws as read does.
    std::int64_t readInt64(const TensorEntry& tensor, std::uint64_t offset) const;

    // The elements of `tensor`, checked: its dtype one of safetensors', its shape's product within
    // limits.tensorElements (checkedSize) and its bytes exactly that many elements of its dtype.
    // Throws TensorFileError unknownDtype, badShape, sizeMismatch.
    std::int64_t elements(const TensorEntry& tensor) const;
    // The values of an F32 tensor so checked, allocated only then. Throws TensorFileError wrongDtype,
    // what elements throws and what read throws.
    std::vector<float> float32(const TensorEntry& tensor) const;

private:
    void readHeader();
    void readBytes(std::uint64_t offset, std::span<std::byte> out) const;

    std::string label_;
    std::filesystem::path path_;
    std::unique_ptr<platform::BoundedFileReader> reader_;  // none for bytes in memory
    std::span<const std::byte> memory_;
    TensorFileLimits limits_;
    std::uintmax_t size_ = 0;
    std::uint64_t dataStart_ = 0;
    std::map<std::string, TensorEntry> tensors_;
};

// A headerless tensor file: little-endian float32 values one after another (a table of a pack's
// "constants_bin", a Mimi decoder state), as many as whole four-byte groups its size holds; bytes past
// the last whole value are never read. Opened as BoundedFileReader opens it, within `maxBytes`, so
// its size is known before anything is read or allocated. Throws std::filesystem::filesystem_error as
// BoundedFileReader does.
class FloatTableFile {
public:
    FloatTableFile(const std::filesystem::path& path, std::uintmax_t maxBytes);

    std::uintmax_t size() const { return reader_->size(); }
    std::int64_t count() const { return static_cast<std::int64_t>(reader_->size() / 4); }
    // The first out.size() values (at most count()) straight into `out`. Throws std::out_of_range
    // beyond count(), filesystem_error io_error when the file no longer holds them.
    void read(std::span<float> out) const;
    // All count() values.
    std::vector<float> values() const;

private:
    std::filesystem::path path_;
    std::unique_ptr<platform::BoundedFileReader> reader_;
};

}  // namespace vocalith
