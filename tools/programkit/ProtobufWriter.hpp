#pragma once
// A small protobuf encoder for tests: messages built field by field in the order given, and raw
// bytes appended as they are, for encodings a writer would never make.
#include <cstdint>
#include <string>
#include <string_view>

namespace programkit {

// The base-128 varint of `value` (negative int32/int64 values take ten bytes).
std::string protoVarint(uint64_t value);
// A field's key: (number << 3) | wire type.
std::string protoKey(uint64_t number, int wireType);

class ProtoMessage {
public:
    ProtoMessage& varint(uint32_t field, uint64_t value);
    ProtoMessage& signedVarint(uint32_t field, int64_t value) { return varint(field, static_cast<uint64_t>(value)); }
    ProtoMessage& fixed32(uint32_t field, uint32_t bits);
    ProtoMessage& fixed64(uint32_t field, uint64_t bits);
    ProtoMessage& bytes(uint32_t field, std::string_view data);
    ProtoMessage& message(uint32_t field, const ProtoMessage& inner) { return bytes(field, inner.encoded()); }
    // A map<string, V> entry: the key in field 1, the value message in field 2.
    ProtoMessage& mapEntry(uint32_t field, std::string_view key, const ProtoMessage& value);
    ProtoMessage& raw(std::string_view bytes);

    const std::string& encoded() const { return bytes_; }

private:
    std::string bytes_;
};

}  // namespace programkit
