#pragma once
// A bounded reader of the protobuf wire format, for the one protobuf this runtime reads
// (`model.mlmodel` of a model package). Every length, varint and nesting level is checked against
// the bytes at hand before it is used: a truncated varint, a length past the end, field number 0,
// the obsolete groups and messages nested beyond kMaxMessageNesting fail (RuntimeFailure,
// generic) naming the byte offset. Nothing is ever reserved from a count the bytes claim.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace coreml::runtime::protobuf {

enum class WireType : uint8_t { varint = 0, fixed64 = 1, bytes = 2, fixed32 = 5 };

// Messages within messages. A program's blocks, types and literals nest 64 deep at most, and each
// of their levels takes two or three message levels; deeper is no model.
constexpr int kMaxMessageNesting = 400;

struct Field {
    uint32_t number = 0;
    WireType wire = WireType::varint;
    uint64_t integer = 0;    // varint and fixed fields
    std::string_view bytes;  // length-delimited fields
    size_t offset = 0;       // of the field's key in the whole buffer
};

class Reader {
public:
    // `message` lies at `base` in the whole buffer (for messages); `depth` counts enclosing messages.
    explicit Reader(std::string_view message, size_t base = 0, int depth = 0);

    // The next field, or false at the end of the message.
    bool next(Field& field);
    // A length-delimited field read as a message one level deeper.
    Reader nested(const Field& field) const;

    [[noreturn]] void fail(const Field& field, const std::string& message) const;

    // Typed views of a field; each fails for a field of another wire type.
    uint64_t varint(const Field& field) const;
    int64_t int64(const Field& field) const;  // int64, and int32 sign-extended to ten bytes
    int32_t int32(const Field& field) const;  // fails outside the int32 range
    bool boolean(const Field& field) const;
    std::string_view bytes(const Field& field) const;
    float fixedFloat(const Field& field) const;
    double fixedDouble(const Field& field) const;

    // Repeated scalars, packed (one length-delimited run) or one per field: the values one field
    // holds. Fails for a run that does not divide into whole values of the element's wire type.
    class Scalars {
    public:
        Scalars(const Reader& reader, const Field& field, WireType element);
        size_t count() const { return count_; }
        // The next value (a varint, or the raw bits of a fixed one); false after the last.
        bool next(uint64_t& value);

    private:
        const Reader& reader_;
        const Field& field_;
        WireType element_;
        size_t count_ = 0;
        size_t at_ = 0;
        bool single_ = false;
    };

    int depth() const { return depth_; }

private:
    friend class Scalars;
    // A varint of `bytes` at `at` (advanced past it); `base` places `bytes` in the whole buffer.
    uint64_t readVarint(std::string_view bytes, size_t& at, size_t base) const;

    std::string_view message_;
    size_t base_;
    int depth_;
    size_t at_ = 0;
};

}  // namespace coreml::runtime::protobuf
