#pragma once
// A minimal reader of SentencePiece model files ("tokenizer.model", protocol-buffer wire format): the
// pieces with their texts, scores and types, and the trainer's byte-fallback flag. Everything else is
// skipped by its wire type.
#include "Vocalith/Shared/Error.hpp"

#include <cstdint>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace vocalith::SentencePieceProto {

// Raw values as stored in the file; any other raw value reads as `normal`.
enum class PieceType : std::uint8_t { normal = 1, unknown = 2, control = 3, userDefined = 4, unused = 5, byte = 6 };

struct Piece {
    std::string piece;  // valid UTF-8
    float score = 0.0f;
    PieceType type = PieceType::normal;
    bool operator==(const Piece&) const = default;
};

struct Model {
    std::vector<Piece> pieces;  // the index of a piece is its token id
    bool byteFallback = false;
};

struct ParseErrorCases {
    enum class Case { invalidData, unexpectedEnd, invalidUtf8 };
    struct InvalidData {
        static constexpr Case errorCase = Case::invalidData;
    };
    struct UnexpectedEnd {
        static constexpr Case errorCase = Case::unexpectedEnd;
    };
    struct InvalidUtf8 {
        static constexpr Case errorCase = Case::invalidUtf8;
    };
    using Payload = std::variant<InvalidData, UnexpectedEnd, InvalidUtf8>;
    static std::string describe(const Payload& payload);
};

// Carries no text of its own: the description is the platform's generic one with the case's number.
class ParseError : public CaseError<ParseErrorCases> {
public:
    using CaseError::CaseError;
};

// Throws ParseError: invalidData for wire types 3, 4, 6 and 7 and for a varint of more than ten
// bytes (or a piece type of 2^63 or more), unexpectedEnd for anything that runs past the file or
// its enclosing message (a length of 2^63 or more included), invalidUtf8 for a piece text.
Model parseModel(std::span<const std::uint8_t> data);

}  // namespace vocalith::SentencePieceProto
