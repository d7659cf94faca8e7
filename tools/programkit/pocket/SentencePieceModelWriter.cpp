/*
 * Builds SentencePiece model files byte by byte in protocol-buffer wire format. ProtoWriter
 * appends encoded values to its buffer and returns itself, so a field is a tag and its value in
 * one chain. Nested messages are completed in a writer of their own first, because their length
 * has to precede them.
 */
#include "tools/programkit/pocket/SentencePieceModelWriter.hpp"

#include <bit>
#include <cstdio>

namespace programkit::pocket {

ProtoWriter& ProtoWriter::varint(std::uint64_t value) {
    // The low seven bits go first and bit 7 marks that more follow; the cast drops the higher
    // bits. 300 becomes 0xAC 0x02, and zero still yields one byte.
    while (value >= 0x80) {
        bytes.push_back(static_cast<std::uint8_t>(value | 0x80));
        value >>= 7;
    }
    bytes.push_back(static_cast<std::uint8_t>(value));
    return *this;
}

ProtoWriter& ProtoWriter::tag(std::uint64_t field, unsigned wireType) { return varint((field << 3) | wireType); }

ProtoWriter& ProtoWriter::fixed32(std::uint32_t value) {
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    return *this;
}

ProtoWriter& ProtoWriter::fixed64(std::uint64_t value) {
    for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    return *this;
}

ProtoWriter& ProtoWriter::raw(std::string_view data) {
    bytes.insert(bytes.end(), data.begin(), data.end());
    return *this;
}

ProtoWriter& ProtoWriter::raw(const Bytes& data) {
    bytes.insert(bytes.end(), data.begin(), data.end());
    return *this;
}

ProtoWriter& ProtoWriter::lengthDelimited(std::uint64_t field, const Bytes& payload) {
    tag(field, 2).varint(payload.size());
    return raw(payload);
}

ProtoWriter& ProtoWriter::lengthDelimited(std::uint64_t field, std::string_view payload) {
    tag(field, 2).varint(payload.size());
    return raw(payload);
}

ProtoWriter& ProtoWriter::unknownFields() {
    tag(90, 0).varint(0xFFFFFFFFFFull);
    tag(91, 1).fixed64(0x0102030405060708ull);
    // Split in two because \x03abc would read as one hex escape. The payload has the form of field
    // 1 holding "abc", so a reader that descended into it would find a text there.
    lengthDelimited(92, std::string_view("\x0a\x03"
                                         "abc"));
    tag(93, 5).fixed32(0xDEADBEEF);
    return *this;
}

Bytes pieceMessage(const SpmPiece& piece, bool unknownFields) {
    ProtoWriter writer;
    if (unknownFields) writer.unknownFields();
    writer.lengthDelimited(1, piece.text);
    writer.tag(2, 5).fixed32(std::bit_cast<std::uint32_t>(piece.score));
    if (piece.type) writer.tag(3, 0).varint(*piece.type);
    if (unknownFields) writer.unknownFields();
    return writer.bytes;
}

Bytes spmModel(const std::vector<SpmPiece>& pieces, const SpmModelOptions& options) {
    ProtoWriter writer;
    if (options.unknownFields) writer.unknownFields();
    for (const SpmPiece& piece : pieces) writer.lengthDelimited(1, pieceMessage(piece, options.unknownFields));
    // An explicit false still writes a trainer message with field 35 set to 0; an absent option
    // omits the message together with its unknown fields.
    if (options.byteFallback) {
        ProtoWriter trainer;
        if (options.unknownFields) trainer.unknownFields();
        trainer.tag(35, 0).varint(*options.byteFallback ? 1 : 0);
        if (options.unknownFields) trainer.unknownFields();
        writer.lengthDelimited(2, trainer.bytes);
    }
    if (options.unknownFields) writer.unknownFields();
    return writer.bytes;
}

Bytes characterModel(std::string_view characters) {
    std::vector<SpmPiece> pieces{{"<unk>", 0.0f, 2}, {"\u2581", -1.0f, 1}};
    // The space gets no piece since U+2581 already stands for it. Pieces are cut per byte, so the
    // characters must be ASCII to stay whole.
    for (char c : characters)
        if (c != ' ') pieces.push_back({std::string(1, c), -1.0f, 1});
    return spmModel(pieces);
}

std::vector<SpmPiece> bytePieces() {
    std::vector<SpmPiece> pieces;
    for (int value = 0; value < 256; ++value) {
        char text[8];
        std::snprintf(text, sizeof text, "<0x%02X>", value);
        pieces.push_back({text, 0.0f, 6});
    }
    return pieces;
}

}  // namespace programkit::pocket
