/*
 * Builds protobuf bytes by hand, feeds them to the model reader and checks either the parsed
 * pieces and byte-fallback flag or the exact error case. Field 1 of the file holds a piece message
 * (text 1, score 2, type 3), and field 2 holds the trainer message, whose field 35 is the
 * byte-fallback flag; field 90 stands for one the reader doesn't know. The last test damages a
 * valid file at random and also runs the tokenizer on whatever still parses.
 */
#include "Vocalith/TTS/PocketTTS/Tokenizer/SentencePieceProto.hpp"
#include "Vocalith/TTS/PocketTTS/Tokenizer/SentencePieceTokenizer.hpp"
#include "tests/support/Caught.hpp"
#include "tools/programkit/pocket/SentencePieceModelWriter.hpp"

#include <cmath>
#include <gtest/gtest.h>
#include <random>
#include <string>

namespace {

namespace proto = vocalith::SentencePieceProto;
using programkit::pocket::Bytes;
using programkit::pocket::ProtoWriter;
using programkit::pocket::SpmPiece;
using proto::ParseError;
using proto::PieceType;

// An empty result means that no ParseError was caught, so a malformed row that reads without
// complaint fails the comparison in the caller.
std::optional<ParseError::Case> protoParseFailure(const Bytes& bytes) {
    auto error = testsupport::caught<ParseError>([&] { proto::parseModel(bytes); });
    return error ? std::optional(error->errorCase()) : std::nullopt;
}

TEST(SentencePieceProtoTests, ReaderErrors) {
    // Nine bytes of 0xFF carry 63 bits and each says that another byte follows; the tenth has room
    // for bit 63 alone. A last byte of 0x81 has its continuation bit set too, so the varint would
    // need an eleventh byte.
    const auto tenByteVarint = [](std::uint8_t last) {
        ProtoWriter w;
        w.tag(90, 0);
        for (int i = 0; i < 9; ++i) w.bytes.push_back(0xFF);
        w.bytes.push_back(last);
        return w;
    };
    struct Row {
        const char* name;
        Bytes bytes;
        ParseError::Case expected;
    };
    // The huge lengths matter because a check of the form position + length <= end can wrap round:
    // with 2^64 - 1 the sum lands just before the position and would pass.
    const Row rows[] = {
        {"length past the end", ProtoWriter{}.tag(1, 2).varint(10).raw("abc").bytes, ParseError::Case::unexpectedEnd},
        {"length of 2^63", ProtoWriter{}.tag(1, 2).varint(1ull << 63).raw("abc").bytes,
         ParseError::Case::unexpectedEnd},
        {"length of 2^64 - 1", ProtoWriter{}.tag(90, 2).varint(~0ull).bytes, ParseError::Case::unexpectedEnd},
        {"wire type 3", ProtoWriter{}.tag(5, 3).bytes, ParseError::Case::invalidData},
        {"wire type 4", ProtoWriter{}.tag(5, 4).bytes, ParseError::Case::invalidData},
        {"wire type 6", ProtoWriter{}.tag(1, 6).bytes, ParseError::Case::invalidData},
        {"wire type 7 in the trainer", ProtoWriter{}.lengthDelimited(2, ProtoWriter{}.tag(9, 7).bytes).bytes,
         ParseError::Case::invalidData},
        {"bad UTF-8", ProtoWriter{}.lengthDelimited(1, ProtoWriter{}.lengthDelimited(1, "a\xC3").bytes).bytes,
         ParseError::Case::invalidUtf8},
        {"an 11-byte varint", tenByteVarint(0x81).raw("\x01").bytes, ParseError::Case::invalidData},
        {"a varint cut short", ProtoWriter{}.raw("\x08\x80").bytes, ParseError::Case::unexpectedEnd},
        {"a fixed64 skip past the end", ProtoWriter{}.tag(90, 1).raw("1234567").bytes, ParseError::Case::unexpectedEnd},
        {"a fixed32 skip past the end", ProtoWriter{}.tag(90, 5).raw("123").bytes, ParseError::Case::unexpectedEnd},
        {"a score of two bytes", ProtoWriter{}.lengthDelimited(1, ProtoWriter{}.tag(2, 5).raw("ab").bytes).bytes,
         ParseError::Case::unexpectedEnd},
        // The text's length stays inside the file but runs past its piece message.
        {"a text past its piece", ProtoWriter{}.tag(1, 2).varint(2).tag(1, 2).varint(3).raw("abc").bytes,
         ParseError::Case::unexpectedEnd},
        {"a piece type of 2^63",
         ProtoWriter{}.lengthDelimited(1, ProtoWriter{}.tag(3, 0).varint(1ull << 63).bytes).bytes,
         ParseError::Case::invalidData},
    };
    for (const Row& row : rows) EXPECT_EQ(protoParseFailure(row.bytes), row.expected) << row.name;
}

TEST(SentencePieceProtoTests, ReadsPiecesAndSkipsUnknownFieldsOfEveryWireType) {
    // The last number is the stored type: 2 is unknown, 1 normal, 4 user-defined and 6 byte. A
    // missing type, 0, 7 and even 2^40 − 1 read as normal, whereas 2^63 is refused in the test
    // above.
    const std::vector<SpmPiece> pieces{{"<unk>", 0.0f, 2},  {"\u2581h\u00e9", -1.5f, 1},  {"abc", 7.0f, 4},
                                       {"<0x41>", 0.0f, 6}, {"x", -2.0f, std::nullopt},   {"y", -3.0f, 0},
                                       {"z", -4.0f, 7},     {"q", -5.0f, 0xFFFFFFFFFFull}};
    const auto model = proto::parseModel(programkit::pocket::spmModel(pieces, {true, true}));
    ASSERT_EQ(model.pieces.size(), pieces.size());
    EXPECT_TRUE(model.byteFallback);
    const PieceType types[] = {PieceType::unknown, PieceType::normal, PieceType::userDefined, PieceType::byte,
                               PieceType::normal,  PieceType::normal, PieceType::normal,      PieceType::normal};
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        EXPECT_EQ(model.pieces[i].piece, pieces[i].text);
        // The reader hands on the 7.0 of the user-defined "abc" as stored; replacing such scores
        // is left to the tokenizer.
        EXPECT_EQ(model.pieces[i].score, pieces[i].score);
        EXPECT_EQ(model.pieces[i].type, types[i]) << i;
    }
}

TEST(SentencePieceProtoTests, DefaultsRepeatsAndTheLastTrainerMessage) {
    ProtoWriter w;
    w.lengthDelimited(1, Bytes{});  // the default piece
    w.lengthDelimited(1, ProtoWriter{}.lengthDelimited(1, "first").lengthDelimited(1, "second").bytes);
    w.lengthDelimited(2, ProtoWriter{}.tag(35, 0).varint(1).bytes);
    // Within one message the later value of a repeated field wins, so this one ends with the flag
    // off although it first turns it on.
    w.lengthDelimited(2, ProtoWriter{}.tag(35, 0).varint(1).tag(35, 0).varint(0).bytes);
    // Field 35 of another wire type is no flag.
    w.lengthDelimited(2, ProtoWriter{}.tag(35, 0).varint(0).tag(35, 2).varint(1).raw("\x01").bytes);
    const auto model = proto::parseModel(w.bytes);
    ASSERT_EQ(model.pieces.size(), 2u);
    EXPECT_EQ(model.pieces[0], (proto::Piece{"", 0.0f, PieceType::normal}));
    EXPECT_EQ(model.pieces[1].piece, "second");
    EXPECT_FALSE(model.byteFallback);
    // A varint of ten bytes whose last carries bit 63 is read whole; unknown field, skipped.
    ProtoWriter big;
    // The flag's value has bit 63 as its sole set bit. Cutting it to 32 bits before the test
    // against zero would read it as false.
    big.tag(90, 0).varint(1ull << 63).lengthDelimited(2, ProtoWriter{}.tag(35, 0).varint(1ull << 63).bytes);
    EXPECT_TRUE(proto::parseModel(big.bytes).byteFallback);
    // No bytes at all is a valid message with no fields, not an error.
    EXPECT_TRUE(proto::parseModel(Bytes{}).pieces.empty());
}

TEST(SentencePieceProtoTests, NaNAndInfiniteScoresReadAsTheyAre) {
    const auto model = proto::parseModel(programkit::pocket::spmModel({{"a", std::nanf(""), 1}, {"b", -INFINITY, 1}}));
    // NaN is unequal to itself, so EXPECT_EQ can't be used here.
    EXPECT_TRUE(std::isnan(model.pieces[0].score));
    EXPECT_EQ(model.pieces[1].score, -INFINITY);
}

// Every truncation and random corruption of a valid file either reads or fails with ParseError, and
// a tokenizer built from what reads encodes without fault.
TEST(SentencePieceProtoTests, CorruptedFilesFailCleanly) {
    auto pieces = programkit::pocket::bytePieces();
    pieces.insert(pieces.begin(), {{"<unk>", 0, 2}, {"\u2581a", -1, 1}, {"ab", -2, 4}, {"b", -1.5f, 1}});
    const Bytes valid = programkit::pocket::spmModel(pieces, {true, true});
    // The fixed seed makes a failing round repeatable.
    std::mt19937 random(2086);
    int read = 0, failed = 0;
    for (int round = 0; round < 1500; ++round) {
        Bytes bytes = valid;
        if (round % 3 == 0) {
            // The + 1 lets the cut fall anywhere from 0 bytes to the full length, which leaves the
            // file whole.
            bytes.resize(random() % (bytes.size() + 1));
        } else {
            // One to four bytes are overwritten. A position may come up twice and the new value
            // may equal the old one, so some rounds may change less than they seem to.
            for (int flips = 1 + static_cast<int>(random() % 4); flips > 0; --flips)
                bytes[random() % bytes.size()] = static_cast<std::uint8_t>(random());
        }
        // ParseError is the one accepted failure, from parsing or from encoding; another exception
        // type leaves the loop and fails the test.
        try {
            const vocalith::SentencePieceTokenizer tokenizer(bytes);
            tokenizer.encode("ab ba \u00e9 a");
            ++read;
        } catch (const ParseError&) {
            ++failed;
        }
    }
    // Both outcomes must have occurred, otherwise the loop would have exercised just one of the
    // two paths.
    EXPECT_GT(read, 0);
    EXPECT_GT(failed, 0);
}

}  // namespace
