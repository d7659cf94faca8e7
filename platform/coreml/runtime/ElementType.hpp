#pragma once
// Element types a program may declare, and how the runtime holds each of them.
#include <cstdint>
#include <optional>
#include <string_view>

namespace coreml::runtime {

enum class ElementType : uint8_t {
    boolean,
    string,
    fp16,
    fp32,
    fp64,
    bf16,
    fp8e4m3fn,
    fp8e5m2,
    int4,
    int8,
    int16,
    int32,
    int64,
    uint1,
    uint2,
    uint3,
    uint4,
    uint6,
    uint8,
    uint16,
    uint32,
    uint64,
};

// The storage a tensor of each type uses. Float types compute in fp32; integers up to 32 bits
// (int32 itself, the narrow and the sub-byte ones) are held as int32 with the declared type kept
// for casts and outputs; the wider integers only occur as constants that feed casts or shapes.
enum class Storage : uint8_t { float32, int32, int64, boolean, none };

Storage storageOf(ElementType type);

// The program's spelling ("fp16", "int32", "bool", …) and back; nullopt for an unknown name.
std::string_view elementTypeName(ElementType type);
std::optional<ElementType> elementTypeNamed(std::string_view name);

bool isFloat(ElementType type);    // fp16, fp32, fp64, bf16, fp8
bool isInteger(ElementType type);  // signed or unsigned, sub-byte included
// Bits of one element as stored in a weight file (1 for uint1, 16 for fp16, 8 for bool).
int bitsOf(ElementType type);

// Inclusive value range of an integer type (int64 for the 64-bit ones, uint64 clamped to it).
struct IntegerRange {
    int64_t lowest;
    int64_t highest;
};
IntegerRange integerRange(ElementType type);

// Converts a number to an integer type as casts and element writes do: truncation toward zero,
// NaN to 0, clamped to the type's range.
int64_t toIntegerClamped(double value, ElementType type);

}  // namespace coreml::runtime
