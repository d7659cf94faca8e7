#pragma once
// Writes SentencePiece "tokenizer.model" files in protocol-buffer wire format for tests: pieces with
// texts, scores and types, a trainer message with the byte-fallback field (35), and unknown fields of
// every wire type, plus the raw pieces for hostile files.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace programkit::pocket {

using Bytes = std::vector<std::uint8_t>;

// Raw wire-format writing.
struct ProtoWriter {
    Bytes bytes;

    ProtoWriter& varint(std::uint64_t value);
    ProtoWriter& tag(std::uint64_t field, unsigned wireType);
    ProtoWriter& fixed32(std::uint32_t value);
    ProtoWriter& fixed64(std::uint64_t value);
    ProtoWriter& raw(std::string_view data);
    ProtoWriter& raw(const Bytes& data);
    // Field with wire type 2 and the payload.
    ProtoWriter& lengthDelimited(std::uint64_t field, const Bytes& payload);
    ProtoWriter& lengthDelimited(std::uint64_t field, std::string_view payload);
    // One field of each accepted wire type (0, 1, 2, 5) under field numbers the reader ignores.
    ProtoWriter& unknownFields();
};

struct SpmPiece {
    std::string text;
    float score = 0.0f;
    // 1 normal, 2 unknown, 3 control, 4 user-defined, 5 unused, 6 byte; absent: no type field.
    std::optional<std::uint64_t> type = 1;
};

struct SpmModelOptions {
    std::optional<bool> byteFallback;  // absent: no trainer message
    bool unknownFields = false;        // in the model, every piece and the trainer message
};

Bytes pieceMessage(const SpmPiece& piece, bool unknownFields = false);
Bytes spmModel(const std::vector<SpmPiece>& pieces, const SpmModelOptions& options = {});

// "<unk>" (unknown), then one normal piece per character of `characters` and "▁", each scoring −1:
// every text over those characters encodes to one id per scalar, plus one for the leading mark.
Bytes characterModel(
    std::string_view characters = " abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.,;:!?'\"-()");

// The 256 byte pieces "<0x00>" … "<0xFF>" in order, each scoring 0.
std::vector<SpmPiece> bytePieces();

}  // namespace programkit::pocket
