/*
 * Decodes a SentencePiece model from protocol-buffer bytes in a single forward pass. parseModel
 * walks the top-level fields and hands the bounds of each piece and trainer message to a reader
 * function, which walks that range with its own WireReader over the same buffer. Unneeded fields
 * are still stepped over with bounds checks, so a truncated one raises a ParseError too.
 */
#include "Vocalith/TTS/PocketTTS/Tokenizer/SentencePieceProto.hpp"

#include "Vocalith/Shared/TextUtils.hpp"

#include <bit>
#include <cstring>
#include <string_view>

namespace vocalith::SentencePieceProto {
namespace {

constexpr std::uint64_t kTrainerByteFallbackTag = 280;  // field 35, wire type 0

// A cursor over bytes[offset, end). Nested readers keep the same base pointer, so offsets count
// from the start of the file. The methods keep offset at or below end, which is why "end - offset"
// cannot wrap.
struct WireReader {
    const std::uint8_t* bytes;
    std::size_t offset;
    std::size_t end;

    bool atEnd() const { return offset >= end; }

    // Seven bits per byte, lowest group first, with the top bit meaning that more follow. The
    // bytes 98 02 give 0x18 + (2 << 7) = 24 + 256 = 280.
    std::uint64_t varint() {
        if (offset >= end) throw ParseError(ParseErrorCases::UnexpectedEnd{});
        std::uint64_t value = 0;
        for (int index = 0;; ++index) {
            if (offset >= end) throw ParseError(ParseErrorCases::UnexpectedEnd{});
            const std::uint8_t byte = bytes[offset++];
            if (index == 9) {
                // The tenth byte holds only bit 63; a continuation past it is no varint.
                if (byte & 0x80) throw ParseError(ParseErrorCases::InvalidData{});
                return value | (std::uint64_t{byte & 1u} << 63);
            }
            value |= std::uint64_t{byte & 0x7Fu} << (7 * index);
            if (!(byte & 0x80)) return value;
        }
    }

    // The bounds of a length-delimited field's payload; a length that does not fit (2^63 or more
    // included) runs past the end.
    std::size_t lengthDelimited() {
        const std::uint64_t length = varint();
        // Compares with the bytes left; adding a huge length to offset could wrap around and pass.
        if (length > end - offset) throw ParseError(ParseErrorCases::UnexpectedEnd{});
        const std::size_t start = offset;
        offset += static_cast<std::size_t>(length);
        // Offset now stands just past the payload, so callers use the returned start and
        // reader.offset as its bounds.
        return start;
    }

    void skipFixed(std::size_t count) {
        if (count > end - offset) throw ParseError(ParseErrorCases::UnexpectedEnd{});
        offset += count;
    }

    void skip(std::uint64_t wireType) {
        switch (wireType) {
            // A varint carries no length, so it is decoded just to find its end.
            case 0: varint(); return;
            case 1: skipFixed(8); return;
            case 2: lengthDelimited(); return;
            case 5: skipFixed(4); return;
            default: throw ParseError(ParseErrorCases::InvalidData{});
        }
    }
};

// Fields may come in any order. A repeated one overwrites the earlier value, and an absent one
// leaves the default of Piece.
Piece readPiece(const std::uint8_t* bytes, std::size_t start, std::size_t end) {
    Piece piece;
    WireReader reader{bytes, start, end};
    while (!reader.atEnd()) {
        const std::uint64_t tag = reader.varint();
        const std::uint64_t field = tag >> 3, wireType = tag & 7;
        if (field == 1 && wireType == 2) {
            const std::size_t textStart = reader.lengthDelimited();
            const std::string_view text(reinterpret_cast<const char*>(bytes) + textStart, reader.offset - textStart);
            if (!isValidUTF8(text)) throw ParseError(ParseErrorCases::InvalidUtf8{});
            piece.piece.assign(text);
        } else if (field == 2 && wireType == 5) {
            std::uint32_t bits = 0;
            const std::size_t at = reader.offset;
            reader.skipFixed(4);
            // Assembled byte by byte as little-endian, whatever the host's order: 00 00 80 3F
            // becomes 0x3F800000, which is 1.0.
            for (int i = 0; i < 4; ++i) bits |= std::uint32_t{bytes[at + i]} << (8 * i);
            piece.score = std::bit_cast<float>(bits);
        } else if (field == 3 && wireType == 0) {
            const std::uint64_t raw = reader.varint();
            if (raw >= (std::uint64_t{1} << 63)) throw ParseError(ParseErrorCases::InvalidData{});
            // The range test has to come before the cast: PieceType is one byte wide, so 257 would
            // otherwise turn into 1.
            piece.type = raw >= 1 && raw <= 6 ? static_cast<PieceType>(raw) : PieceType::normal;
        } else {
            // Also takes fields 1 to 3 when their wire type is not the expected one.
            reader.skip(wireType);
        }
    }
    return piece;
}

// Compares the whole tag, so field 35 with another wire type is skipped. The last occurrence wins,
// and any nonzero value counts as true.
bool readTrainerByteFallback(const std::uint8_t* bytes, std::size_t start, std::size_t end) {
    bool byteFallback = false;
    WireReader reader{bytes, start, end};
    while (!reader.atEnd()) {
        const std::uint64_t tag = reader.varint();
        if (tag == kTrainerByteFallbackTag)
            byteFallback = reader.varint() != 0;
        else
            reader.skip(tag & 7);
    }
    return byteFallback;
}

}  // namespace

// The number is the alternative's place in the variant: 0 invalidData, 1 unexpectedEnd, 2
// invalidUtf8. Reordering Payload would change the messages.
std::string ParseErrorCases::describe(const Payload& payload) {
    return "The operation couldn’t be completed. (SentencePieceProto.ParseError error " +
           std::to_string(payload.index()) + ".)";
}

// Pieces are appended in file order, which fixes their token ids. A later trainer message replaces
// the flag of an earlier one, even if it lacks the field.
Model parseModel(std::span<const std::uint8_t> data) {
    Model model;
    WireReader reader{data.data(), 0, data.size()};
    while (!reader.atEnd()) {
        const std::uint64_t tag = reader.varint();
        const std::uint64_t field = tag >> 3, wireType = tag & 7;
        if (wireType == 2 && (field == 1 || field == 2)) {
            const std::size_t start = reader.lengthDelimited();
            if (field == 1)
                model.pieces.push_back(readPiece(data.data(), start, reader.offset));
            else
                model.byteFallback = readTrainerByteFallback(data.data(), start, reader.offset);
        } else {
            reader.skip(wireType);
        }
    }
    return model;
}

}  // namespace vocalith::SentencePieceProto
