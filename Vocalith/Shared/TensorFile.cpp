/*
 * Reads tensor files, which hold an 8-byte little-endian header length, a JSON header and a data
 * block, and also plain float tables without a header. Constructing a TensorFile checks and parses
 * the whole header, so later calls only look up entries and copy bytes. An open file and bytes in
 * memory meet in readBytes, which the typed readers reach through the range check in read. Shape
 * and dtype are compared with the byte range only in elements, which float32 calls and the
 * lower-level reads do not.
 */
#include "Vocalith/Shared/TensorFile.hpp"

#include "Vocalith/Shared/CheckedSize.hpp"
#include "Vocalith/Shared/HubFile.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <utility>

namespace vocalith {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using E = TensorFileErrorCases;

constexpr std::int64_t kTensorInt64Max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kTensorInt64Min = std::numeric_limits<std::int64_t>::min();
constexpr std::uint64_t kHeaderLengthBytes = 8;

std::string tensorShapeText(const std::vector<std::int64_t>& shape) {
    std::string text = "[";
    for (std::size_t i = 0; i < shape.size(); ++i) text += (i > 0 ? ", " : "") + std::to_string(shape[i]);
    return text + "]";
}

// Bytes of one element of each safetensors dtype.
std::optional<std::int64_t> tensorDtypeBytes(const std::string& dtype) {
    // The match is exact, case included. A dtype missing here does not stop the file from opening;
    // elements refuses the tensor once its size is needed.
    static constexpr std::pair<std::string_view, std::int64_t> sizes[] = {
        {"BOOL", 1}, {"U8", 1},  {"I8", 1},  {"F8_E5M2", 1}, {"F8_E4M3", 1}, {"I16", 2}, {"U16", 2}, {"F16", 2},
        {"BF16", 2}, {"I32", 4}, {"U32", 4}, {"F32", 4},     {"I64", 8},     {"U64", 8}, {"F64", 8},
    };
    for (const auto& [name, bytes] : sizes)
        if (name == dtype) return bytes;
    return std::nullopt;
}

// The file's values as the machine holds floats.
void tensorFloatsFromLittleEndian(std::span<float> values) {
    // Decided at compile time: on a little-endian machine the body is empty and the bytes stay as
    // they were read.
    if constexpr (std::endian::native == std::endian::big) {
        for (float& value : values)
            value = std::bit_cast<float>(__builtin_bswap32(std::bit_cast<std::uint32_t>(value)));
    }
}

// Exactly out.size() bytes from `offset`; a file that no longer holds them shrank since it was opened.
void readExactly(const platform::BoundedFileReader& reader, const fs::path& path, std::uint64_t offset,
                 std::span<std::byte> out) {
    std::size_t filled = 0;
    // One readAt may deliver fewer bytes than asked for, so the loop continues from where the last
    // one stopped. Zero bytes before the span is full means the file ended early.
    while (filled < out.size()) {
        const std::size_t got = reader.readAt(
            offset + filled, std::span(reinterpret_cast<char*>(out.data()) + filled, out.size() - filled));
        if (got == 0)
            throw fs::filesystem_error("file shrank while read", path, std::make_error_code(std::errc::io_error));
        filled += got;
    }
}

// A header number as the reading takes it: under exact reading a whole number from 0 to the int64
// maximum; under lenient reading any number, as the integer it means.
std::optional<std::int64_t> headerNumber(const json& number, TensorHeaderReading reading) {
    if (reading == TensorHeaderReading::exact) {
        // A number written as 3.0 is parsed as floating point and is refused here, although its
        // value is whole.
        if (!number.is_number_integer()) return std::nullopt;
        // Unsigned values are compared before the cast, since one above the int64 maximum would
        // turn negative in it.
        if (number.is_number_unsigned()) {
            const auto value = number.get<std::uint64_t>();
            if (value > static_cast<std::uint64_t>(kTensorInt64Max)) return std::nullopt;
            return static_cast<std::int64_t>(value);
        }
        const auto value = number.get<std::int64_t>();
        if (value < 0) return std::nullopt;
        return value;
    }
    if (!number.is_number()) return std::nullopt;
    if (number.is_number_unsigned()) {
        const auto value = number.get<std::uint64_t>();
        return value > static_cast<std::uint64_t>(kTensorInt64Max) ? kTensorInt64Max : static_cast<std::int64_t>(value);
    }
    if (number.is_number_integer()) return number.get<std::int64_t>();
    // Fractions are cut towards zero, so 2.7 gives 2 and -2.7 gives -2. Values outside the int64
    // range are held at its ends, because casting them directly is undefined behaviour.
    const double value = std::trunc(number.get<double>());
    // The bound is 2^63, which a double holds exactly, while the int64 maximum itself has no exact
    // double. The negated comparison also sends NaN down this path.
    if (!(value < 9223372036854775808.0)) return kTensorInt64Max;
    if (value < -9223372036854775808.0) return kTensorInt64Min;
    return static_cast<std::int64_t>(value);
}

using ReadEntry = std::variant<TensorEntry, TensorFileError>;

// One member of the header: its entry, its refusal, or none for a member passed over.
std::optional<ReadEntry> readEntry(const std::string& file, const std::string& name, const json& value,
                                   std::uint64_t dataStart, std::uintmax_t size, TensorHeaderReading reading) {
    // Refusals are returned rather than thrown, so that the caller can still drop one when a later
    // entry has the same name.
    const auto bad = [&](E::EntryPart part) { return TensorFileError(E::BadEntry{file, name, part}); };
    if (!value.is_object()) {
        if (reading == TensorHeaderReading::lenient) return std::nullopt;
        return bad(E::EntryPart::members);
    }
    const auto dtype = value.find("dtype");
    const auto shape = value.find("shape");
    const auto offsets = value.find("data_offsets");
    if (dtype == value.end() || !dtype->is_string() || shape == value.end() || !shape->is_array() ||
        offsets == value.end() || !offsets->is_array() || offsets->size() != 2)
        return bad(E::EntryPart::members);
    TensorEntry entry{name, dtype->get<std::string>(), {}, 0, 0};
    for (const json& dimension : *shape) {
        const auto number = headerNumber(dimension, reading);
        if (!number) return bad(E::EntryPart::shape);
        entry.shape.push_back(*number);
    }
    const auto begin = headerNumber((*offsets)[0], reading);
    const auto end = headerNumber((*offsets)[1], reading);
    if (!begin || !end) return bad(E::EntryPart::offsets);
    // This order matters for the next check: once end is not below begin and begin is not
    // negative, end is not negative either, and its cast to unsigned keeps its value.
    if (*end < *begin) return TensorFileError(E::ReversedRange{file, name, *begin, *end});
    // Offsets count from the start of the data block, not of the file. The subtraction cannot
    // wrap, because checkedHeaderLength has already held the header within the file. With a size
    // of 1000 and a data start of 200, an end of 800 is accepted and 801 is refused.
    const std::uint64_t dataSize = size - dataStart;
    if (*begin < 0 || static_cast<std::uint64_t>(*end) > dataSize)
        return TensorFileError(E::OutOfRange{file, name, *begin, *end, dataStart, size});
    entry.begin = static_cast<std::uint64_t>(*begin);
    entry.end = static_cast<std::uint64_t>(*end);
    return entry;
}

// The header length the first 8 bytes give, checked against the file and the cap.
std::uint64_t checkedHeaderLength(std::span<const std::byte> first, std::uintmax_t size, const std::string& file,
                                  const TensorFileLimits& limits) {
    std::uint64_t length = 0;
    // Goes from the last byte to the first, so the first ends up lowest whatever the machine's
    // byte order: 02 01 followed by six zero bytes gives 258.
    for (std::size_t i = kHeaderLengthBytes; i-- > 0;) length = length << 8 | std::to_integer<std::uint64_t>(first[i]);
    // Needs a size of at least 8, which readHeader checks first. Comparing with the remainder
    // instead of adding 8 to the length keeps a huge length from wrapping past the check.
    if (length > size - kHeaderLengthBytes) throw TensorFileError(E::HeaderPastEnd{file, length, size});
    if (length > limits.headerBytes) throw TensorFileError(E::HeaderTooLong{file, length, limits.headerBytes});
    return length;
}

// The header's tensors. Entries are taken one at a time as they are parsed; the first refusal in
// key order is the one reported, and of two entries of one name the later counts.
std::map<std::string, TensorEntry> readTensorHeader(std::string_view header, const std::string& file,
                                                    std::uint64_t dataStart, std::uintmax_t size,
                                                    const TensorFileLimits& limits) {
    const HubFileKind kind{"tensor file header", limits.headerBytes, TensorFile::maxTensors, limits.headerDepth};
    // Holds good entries and refusals side by side until the parse is over, since only then is it
    // known which entry of a repeated name counts.
    std::map<std::string, ReadEntry> read;
    const HubJsonTable entries{{}, true, [&](std::string key, json value) {
                                   // This key is reserved by the format for free-form text and
                                   // describes no tensor.
                                   if (key == "__metadata__") return;
                                   auto entry = readEntry(file, key, value, dataStart, size, limits.reading);
                                   // An entry that is passed over also removes an earlier one of
                                   // the same name, so the later member counts even when it yields
                                   // nothing.
                                   if (entry)
                                       read.insert_or_assign(std::move(key), std::move(*entry));
                                   else
                                       read.erase(key);
                               }};
    json document;
    try {
        document = parseHubJson(header, file, kind, std::span(&entries, 1));
    } catch (const HubFileError& error) {
        // The parser's own refusals are turned into tensor file errors that carry this file's
        // label and the limit that was passed. A HubFileError of a kind not matched here leaves as
        // HeaderTooLong.
        if (const auto* deep = error.as<HubFileErrorCases::TooDeep>())
            throw TensorFileError(E::HeaderTooDeep{file, deep->maxDepth});
        if (const auto* many = error.as<HubFileErrorCases::TooManyEntries>())
            throw TensorFileError(E::TooManyTensors{file, many->maxEntries});
        if (const auto* costly = error.as<HubFileErrorCases::TooCostly>())
            throw TensorFileError(E::HeaderTooCostly{file, costly->maxBytes});
        throw TensorFileError(E::HeaderTooLong{file, header.size(), limits.headerBytes});
    }
    if (!document.is_object()) throw TensorFileError(E::HeaderNotObject{file, document.is_array()});
    std::map<std::string, TensorEntry> tensors;
    for (auto& [name, entry] : read) {
        // The map is walked in key order, so with bad entries "b" and "a" in that order in the
        // file, the refusal for "a" is thrown. One bad entry refuses the whole file.
        if (auto* refusal = std::get_if<TensorFileError>(&entry)) throw std::move(*refusal);
        tensors.emplace(name, std::move(std::get<TensorEntry>(entry)));
    }
    return tensors;
}

void checkTensorRange(const TensorEntry& tensor, std::uint64_t offset, std::size_t bytes) {
    // Written as a subtraction so that a large offset plus a large length cannot wrap. For a
    // tensor of 16 bytes and an offset of 12, 4 bytes pass and 8 do not; zero bytes at offset 16
    // pass as well.
    if (offset > tensor.bytes() || bytes > tensor.bytes() - offset)
        throw std::out_of_range("bytes outside tensor '" + tensor.name + "'");
}

}  // namespace

std::string TensorFileErrorCases::reason(const Payload& payload) {
    struct Reason {
        std::string operator()(const TooShort& p) const {
            return "holds " + std::to_string(p.size) + " bytes, fewer than the 8 of its header length";
        }
        std::string operator()(const HeaderPastEnd& p) const {
            return "header of " + std::to_string(p.length) + " bytes runs past the end of the file (" +
                   std::to_string(p.size) + " bytes)";
        }
        std::string operator()(const HeaderTooLong& p) const {
            return "header of " + std::to_string(p.length) + " bytes is longer than the cap of " +
                   std::to_string(p.maxBytes);
        }
        std::string operator()(const HeaderTooDeep& p) const {
            return "header nests deeper than " + std::to_string(p.maxDepth) + " levels";
        }
        std::string operator()(const HeaderTooCostly& p) const {
            return "header would take more than " + std::to_string(p.maxBytes) + " bytes to hold";
        }
        std::string operator()(const TooManyTensors& p) const {
            return "header names more than " + std::to_string(p.maxTensors) + " tensors";
        }
        std::string operator()(const HeaderNotObject& p) const {
            return std::string("header is ") + (p.array ? "an array" : "a plain value") + ", not a JSON object";
        }
        std::string operator()(const BadEntry& p) const {
            switch (p.part) {
                case EntryPart::shape: return "bad shape for '" + p.tensor + "'";
                case EntryPart::offsets: return "bad offsets for '" + p.tensor + "'";
                case EntryPart::members: break;
            }
            return "malformed entry '" + p.tensor + "'";
        }
        std::string operator()(const ReversedRange& p) const {
            return "tensor '" + p.tensor + "' ends at " + std::to_string(p.end) + " before it begins at " +
                   std::to_string(p.begin);
        }
        std::string operator()(const OutOfRange& p) const {
            return "tensor '" + p.tensor + "' spans " + std::to_string(p.begin) + " to " + std::to_string(p.end) +
                   ", outside the " + std::to_string(p.size - p.dataStart) + " bytes of data";
        }
        std::string operator()(const UnknownDtype& p) const {
            return "tensor '" + p.tensor + "' has the unknown dtype " + p.dtype;
        }
        std::string operator()(const BadShape& p) const {
            return "tensor '" + p.tensor + "' has the shape " + tensorShapeText(p.shape) + ", not one of at most " +
                   std::to_string(p.maxElements) + " elements";
        }
        std::string operator()(const SizeMismatch& p) const {
            return "tensor '" + p.tensor + "' spans " + std::to_string(p.bytes) + " bytes, not the " +
                   std::to_string(p.expectedBytes) + " of its shape and dtype";
        }
        std::string operator()(const WrongDtype& p) const {
            return "tensor '" + p.tensor + "' is " + p.dtype + ", not " + p.wanted;
        }
    };
    // The visitor needs a call operator for every alternative of the payload; a new error case
    // without one does not compile.
    return std::visit(Reason{}, payload);
}

std::string TensorFileErrorCases::describe(const Payload& payload) {
    // Works without a switch because each payload has a member named file, which a new error case
    // must have too.
    return std::visit([](const auto& p) { return p.file; }, payload) + ": " + reason(payload);
}

TensorFile::TensorFile(const fs::path& path, const TensorFileLimits& limits)
    : label_(path.string()),
      path_(path),
      reader_(std::make_unique<platform::BoundedFileReader>(path, limits.fileBytes)),
      limits_(limits),
      size_(reader_->size()) {
    readHeader();
}

TensorFile::TensorFile(std::span<const std::byte> bytes, std::string label, const TensorFileLimits& limits)
    : label_(std::move(label)), path_(label_), memory_(bytes), limits_(limits), size_(bytes.size()) {
    readHeader();
}

TensorFile::~TensorFile() = default;
TensorFile::TensorFile(TensorFile&&) noexcept = default;
TensorFile& TensorFile::operator=(TensorFile&&) noexcept = default;

// Shared by both constructors, which set the label, source, limits and size before calling it. Any
// refusal leaves as an exception, so no object with a half-read header comes into being.
void TensorFile::readHeader() {
    if (size_ < kHeaderLengthBytes) throw TensorFileError(E::TooShort{label_, size_});
    std::array<std::byte, kHeaderLengthBytes> first;
    readBytes(0, first);
    const std::uint64_t length = checkedHeaderLength(first, size_, label_, limits_);
    // From here on, entry offsets are relative to this position. The sum cannot overflow, as the
    // length was checked against the file size.
    dataStart_ = kHeaderLengthBytes + length;
    // The buffer is allocated only after the length has passed both the file size and the cap, so
    // a false length cannot ask for more memory than that.
    std::string header(static_cast<std::size_t>(length), '\0');
    readBytes(kHeaderLengthBytes, std::as_writable_bytes(std::span(header)));
    tensors_ = readTensorHeader(header, label_, dataStart_, size_, limits_);
}

// Does no range check for the in-memory source, so callers must have kept offset and length within
// the size, as readHeader and read do.
void TensorFile::readBytes(std::uint64_t offset, std::span<std::byte> out) const {
    if (reader_) return readExactly(*reader_, path_, offset, out);
    // An empty request skips the copy, because memcpy must not be given a null pointer even for
    // zero bytes.
    if (!out.empty()) std::memcpy(out.data(), memory_.data() + offset, out.size());
}

// The pointer refers into this object's own table and is null for an unknown name.
const TensorEntry* TensorFile::find(const std::string& name) const {
    const auto found = tensors_.find(name);
    return found == tensors_.end() ? nullptr : &found->second;
}

// The offset is in bytes from the start of the tensor. The check uses only the entry's own range,
// so the entry must come from this same file; one from another file could point elsewhere in the
// data.
void TensorFile::read(const TensorEntry& tensor, std::uint64_t offset, std::span<std::byte> out) const {
    checkTensorRange(tensor, offset, out.size());
    readBytes(dataStart_ + tensor.begin + offset, out);
}

// The offset counts bytes, not floats: the third value of a tensor is at 8. The dtype is not
// looked at here, whereas float32 refuses anything but F32.
void TensorFile::readFloat32(const TensorEntry& tensor, std::uint64_t offset, std::span<float> out) const {
    read(tensor, offset, std::as_writable_bytes(out));
    tensorFloatsFromLittleEndian(out);
}

std::int64_t TensorFile::readInt64(const TensorEntry& tensor, std::uint64_t offset) const {
    std::array<std::byte, 8> bytes;
    read(tensor, offset, bytes);
    std::uint64_t value = 0;
    // Built up from the highest byte down, which gives the same value on machines of either byte
    // order. The final cast restores the sign, so eight FF bytes read as -1.
    for (std::size_t i = bytes.size(); i-- > 0;) value = value << 8 | std::to_integer<std::uint64_t>(bytes[i]);
    return static_cast<std::int64_t>(value);
}

// Ties the three statements of the header together: an F32 tensor of shape [2, 3] has 6 elements
// and must span exactly 24 bytes. Callers that size a buffer from the count rely on this.
std::int64_t TensorFile::elements(const TensorEntry& tensor) const {
    const auto dtypeBytes = tensorDtypeBytes(tensor.dtype);
    if (!dtypeBytes) throw TensorFileError(E::UnknownDtype{label_, tensor.name, tensor.dtype});
    const std::int64_t count = checkedSize(std::span<const std::int64_t>(tensor.shape), limits_.tensorElements, [&] {
        return TensorFileError(E::BadShape{label_, tensor.name, tensor.shape, limits_.tensorElements});
    });
    // The product is held at the int64 maximum instead of overflowing, so a huge shape cannot wrap
    // round to a small byte count that happens to match.
    const std::int64_t expected = count > kTensorInt64Max / *dtypeBytes ? kTensorInt64Max : count * *dtypeBytes;
    if (tensor.bytes() != static_cast<std::uint64_t>(expected))
        throw TensorFileError(E::SizeMismatch{label_, tensor.name, expected, tensor.bytes()});
    return count;
}

std::vector<float> TensorFile::float32(const TensorEntry& tensor) const {
    if (tensor.dtype != "F32") throw TensorFileError(E::WrongDtype{label_, tensor.name, tensor.dtype, "F32"});
    // elements runs before the allocation, so the vector is no larger than the byte range already
    // found inside the data block.
    std::vector<float> values(static_cast<std::size_t>(elements(tensor)));
    readFloat32(tensor, 0, values);
    return values;
}

FloatTableFile::FloatTableFile(const fs::path& path, std::uintmax_t maxBytes)
    : path_(path), reader_(std::make_unique<platform::BoundedFileReader>(path, maxBytes)) {}

// Fills the span from the start of the file, so a span shorter than the table receives its first
// values. Asking for more than count() is refused before anything is read.
void FloatTableFile::read(std::span<float> out) const {
    if (out.size() > static_cast<std::uintmax_t>(count()))
        throw std::out_of_range("more values than " + path_.filename().string() + " holds");
    readExactly(*reader_, path_, 0, std::as_writable_bytes(out));
    tensorFloatsFromLittleEndian(out);
}

std::vector<float> FloatTableFile::values() const {
    // Sized from count(), so the read below asks for exactly as many values as the bound in read
    // allows.
    std::vector<float> values(static_cast<std::size_t>(count()));
    read(values);
    return values;
}

}  // namespace vocalith
