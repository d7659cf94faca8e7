/*
 * Decodes protobuf bytes one field at a time. Reader::next reads a key and the value its wire type
 * calls for, leaving at_ on the following key; the typed views then interpret the Field, and
 * nested opens a length-delimited one as a Reader of its own. Runs of bytes are views into the
 * caller's buffer, which must outlive the readers and fields made from it. Each reader carries its
 * base in the whole buffer, so errors name absolute offsets.
 */
#include "platform/coreml/runtime/Protobuf.hpp"

#include "platform/coreml/runtime/Failure.hpp"

#include <bit>
#include <cstring>
#include <limits>

namespace coreml::runtime::protobuf {
namespace {

// The article is part of the text because expectWire sets it into a sentence: "field 3 is a varint
// where …".
const char* wireName(WireType wire) {
    switch (wire) {
        case WireType::varint: return "a varint";
        case WireType::fixed64: return "a fixed 64-bit value";
        case WireType::bytes: return "a length-delimited run";
        case WireType::fixed32: return "a fixed 32-bit value";
    }
    return "?";
}

[[noreturn]] void failAt(size_t offset, const std::string& message) {
    failMalformed("model.mlmodel byte " + std::to_string(offset) + ": " + message);
}

// The caller has checked that `count` bytes remain. The bytes 01 02 give 0x0201. Going through
// uint8_t first keeps a negative char from sign-extending over the higher bits.
uint64_t littleEndian(std::string_view bytes, size_t at, int count) {
    uint64_t value = 0;
    for (int i = 0; i < count; ++i)
        value |= static_cast<uint64_t>(static_cast<uint8_t>(bytes[at + static_cast<size_t>(i)])) << (8 * i);
    return value;
}

}  // namespace

// Checked on construction, so nested cannot get past the limit: depth 400 is accepted and 401
// fails.
Reader::Reader(std::string_view message, size_t base, int depth) : message_(message), base_(base), depth_(depth) {
    if (depth_ > kMaxMessageNesting)
        failAt(base_, "messages nest deeper than " + std::to_string(kMaxMessageNesting) + " levels");
}

// Each byte gives seven bits, the lowest group first, and a set top bit means more follow: AC 02
// is 0x2C + (2 << 7) = 300. Errors name the varint's first byte, not the one where reading
// stopped.
uint64_t Reader::readVarint(std::string_view bytes, size_t& at, size_t base) const {
    const size_t start = at;
    uint64_t value = 0;
    for (int i = 0; i < 10; ++i) {
        if (at >= bytes.size()) failAt(base + start, "a varint is cut short");
        const auto byte = static_cast<uint8_t>(bytes[at++]);
        // The tenth byte holds the 64th bit alone.
        if (i == 9 && byte > 1) failAt(base + start, "a varint is longer than 64 bits");
        value |= static_cast<uint64_t>(byte & 0x7F) << (7 * i);
        if (!(byte & 0x80)) return value;
    }
    failAt(base + start, "a varint is longer than ten bytes");
}

bool Reader::next(Field& field) {
    if (at_ >= message_.size()) return false;
    // Clears what the previous field left, so `integer` and `bytes` hold nothing stale.
    field = Field{};
    // Taken before the key is read, since at_ moves on with it.
    field.offset = base_ + at_;
    const uint64_t key = readVarint(message_, at_, base_);
    // The low three bits of the key are the wire type and the rest the number: 0x12 is field 2,
    // wire type 2.
    const uint64_t number = key >> 3;
    if (number == 0) failAt(field.offset, "a field numbered 0");
    // Also keeps the narrowing to uint32_t below lossless.
    if (number > (uint64_t{1} << 29) - 1) failAt(field.offset, "a field number beyond 2^29 - 1");
    field.number = static_cast<uint32_t>(number);
    switch (key & 7) {
        case 0:
            field.wire = WireType::varint;
            field.integer = readVarint(message_, at_, base_);
            break;
        case 1:
            field.wire = WireType::fixed64;
            if (message_.size() - at_ < 8) failAt(field.offset, "a fixed 64-bit value is cut short");
            field.integer = littleEndian(message_, at_, 8);
            at_ += 8;
            break;
        case 2: {
            field.wire = WireType::bytes;
            const uint64_t length = readVarint(message_, at_, base_);
            // Compares with what remains instead of adding the length to at_, as the sum could
            // wrap for a huge length. at_ never passes the end, so the subtraction cannot.
            if (length > message_.size() - at_)
                failAt(field.offset, "field " + std::to_string(number) + " claims " + std::to_string(length) +
                                         " bytes, " + std::to_string(message_.size() - at_) + " remain");
            field.bytes = message_.substr(at_, static_cast<size_t>(length));
            at_ += static_cast<size_t>(length);
            break;
        }
        case 5:
            field.wire = WireType::fixed32;
            if (message_.size() - at_ < 4) failAt(field.offset, "a fixed 32-bit value is cut short");
            field.integer = littleEndian(message_, at_, 4);
            at_ += 4;
            break;
        case 3:
        case 4: failAt(field.offset, "field " + std::to_string(number) + " is a group, an obsolete encoding");
        default:
            failAt(field.offset,
                   "field " + std::to_string(number) + " has the unknown wire type " + std::to_string(key & 7));
    }
    return true;
}

// The field must come from this reader's own message, as its offset is found by subtracting
// pointers: with base 100, a run starting at byte 5 gives the inner reader base 105.
Reader Reader::nested(const Field& field) const {
    const std::string_view inner = bytes(field);
    return Reader(inner, base_ + static_cast<size_t>(inner.data() - message_.data()), depth_ + 1);
}

void Reader::fail(const Field& field, const std::string& message) const { failAt(field.offset, message); }

namespace {
void expectWire(const Reader& reader, const Field& field, WireType wire) {
    if (field.wire != wire)
        reader.fail(field, "field " + std::to_string(field.number) + " is " + wireName(field.wire) + " where " +
                               wireName(wire) + " is expected");
}
}  // namespace

uint64_t Reader::varint(const Field& field) const {
    expectWire(*this, field, WireType::varint);
    return field.integer;
}

// Negative values arrive as 64-bit two's complement, so a varint of all ones reads as -1.
int64_t Reader::int64(const Field& field) const { return static_cast<int64_t>(varint(field)); }

int32_t Reader::int32(const Field& field) const {
    // Checked as 64 bits before narrowing: 4294967295 fails here and does not turn into -1.
    const int64_t value = int64(field);
    if (value < std::numeric_limits<int32_t>::min() || value > std::numeric_limits<int32_t>::max())
        fail(field, "field " + std::to_string(field.number) + " holds " + std::to_string(value) + ", beyond int32");
    return static_cast<int32_t>(value);
}

bool Reader::boolean(const Field& field) const { return varint(field) != 0; }

std::string_view Reader::bytes(const Field& field) const {
    expectWire(*this, field, WireType::bytes);
    return field.bytes;
}

float Reader::fixedFloat(const Field& field) const {
    expectWire(*this, field, WireType::fixed32);
    // Reinterprets the bits, with no numeric conversion: 0x3F800000 is 1.0f.
    return std::bit_cast<float>(static_cast<uint32_t>(field.integer));
}

double Reader::fixedDouble(const Field& field) const {
    expectWire(*this, field, WireType::fixed64);
    return std::bit_cast<double>(field.integer);
}

// Keeps references to the reader and the field, so both must outlive it, and the field must not be
// refilled by Reader::next while values are still being taken.
Reader::Scalars::Scalars(const Reader& reader, const Field& field, WireType element)
    : reader_(reader), field_(field), element_(element) {
    // One value per field: the wire type must then be the element's own.
    if (field.wire != WireType::bytes) {
        expectWire(reader, field, element);
        single_ = true;
        count_ = 1;
        return;
    }
    const std::string_view run = field.bytes;
    switch (element) {
        case WireType::fixed32:
        case WireType::fixed64: {
            const size_t width = element == WireType::fixed32 ? 4 : 8;
            // Lets next read whole values without checking bounds: a fixed32 run of 12 bytes holds
            // three, one of 10 fails.
            if (run.size() % width != 0)
                reader.fail(field, "the packed field " + std::to_string(field.number) + " holds a partial value");
            count_ = run.size() / width;
            break;
        }
        // The run 01 AC 02 counts two values, and an empty run is valid with none.
        case WireType::varint:
            // Every varint ends in the one byte whose top bit is clear; a run must end in one.
            for (char c : run) count_ += (static_cast<uint8_t>(c) & 0x80) ? 0 : 1;
            if (!run.empty() && (static_cast<uint8_t>(run.back()) & 0x80))
                reader.fail(field, "the packed field " + std::to_string(field.number) + " ends in a cut varint");
            break;
        case WireType::bytes: reader.fail(field, "a run of runs cannot be packed");
    }
}

bool Reader::Scalars::next(uint64_t& value) {
    if (single_) {
        // For a single value at_ is only a flag that it was given.
        if (at_ > 0) return false;
        at_ = 1;
        value = field_.integer;
        return true;
    }
    const std::string_view run = field_.bytes;
    if (at_ >= run.size()) return false;
    const size_t base = field_.offset;  // a packed varint's faults are named at the field
    switch (element_) {
        case WireType::fixed32:
            value = littleEndian(run, at_, 4);
            at_ += 4;
            break;
        case WireType::fixed64:
            value = littleEndian(run, at_, 8);
            at_ += 8;
            break;
        // Can still fail, since the constructor checked where varints end but not that each fits
        // 64 bits.
        default: {
            size_t at = at_;
            value = reader_.readVarint(run, at, base);
            at_ = at;
            break;
        }
    }
    return true;
}

}  // namespace coreml::runtime::protobuf
