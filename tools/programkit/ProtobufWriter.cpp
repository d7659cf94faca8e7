/*
 * Appends protobuf wire-format fields to one growing byte string, without checking field order or
 * duplicates. Each append returns the message itself so that calls chain. A nested message is
 * encoded in full before it is added, because its length has to stand in front of its bytes.
 */
#include "tools/programkit/ProtobufWriter.hpp"

namespace programkit {

std::string protoVarint(uint64_t value) {
    std::string out;
    // The body runs at least once, so 0 still gives one zero byte; 300 gives AC 02, low seven bits
    // first.
    do {
        uint8_t byte = value & 0x7F;
        value >>= 7;
        if (value) byte |= 0x80;
        out += static_cast<char>(byte);
    } while (value);
    return out;
}

std::string protoKey(uint64_t number, int wireType) {
    return protoVarint((number << 3) | static_cast<uint64_t>(wireType));
}

ProtoMessage& ProtoMessage::varint(uint32_t field, uint64_t value) {
    bytes_ += protoKey(field, 0) + protoVarint(value);
    return *this;
}

ProtoMessage& ProtoMessage::fixed32(uint32_t field, uint32_t bits) {
    bytes_ += protoKey(field, 5);
    // Shifting puts the lowest byte first whatever the host's byte order.
    for (int i = 0; i < 4; ++i) bytes_ += static_cast<char>((bits >> (8 * i)) & 0xFF);
    return *this;
}

ProtoMessage& ProtoMessage::fixed64(uint32_t field, uint64_t bits) {
    bytes_ += protoKey(field, 1);
    for (int i = 0; i < 8; ++i) bytes_ += static_cast<char>((bits >> (8 * i)) & 0xFF);
    return *this;
}

ProtoMessage& ProtoMessage::bytes(uint32_t field, std::string_view data) {
    bytes_ += protoKey(field, 2) + protoVarint(data.size());
    bytes_ += data;
    return *this;
}

ProtoMessage& ProtoMessage::mapEntry(uint32_t field, std::string_view key, const ProtoMessage& value) {
    return message(field, ProtoMessage().bytes(1, key).message(2, value));
}

ProtoMessage& ProtoMessage::raw(std::string_view data) {
    bytes_ += data;
    return *this;
}

}  // namespace programkit
