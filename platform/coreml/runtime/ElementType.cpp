/*
 * Keeps one table row per element type and answers the type queries from it: storage, name, bit
 * width and lookup by name. The float and integer tests rest on the storage class in that row,
 * while integer limits come from a separate switch that the clamping conversion uses. A new type
 * therefore needs both a table row and a look at the switch. The three failure helpers at the end
 * throw RuntimeFailure and differ only in the error kind they carry.
 */
#include "platform/coreml/runtime/ElementType.hpp"

#include "platform/coreml/runtime/Failure.hpp"

#include <array>
#include <cmath>
#include <limits>

namespace coreml::runtime {
namespace {

// The declared width and the runtime storage are independent: fp16 has 16 bits here yet is held as
// float32.
struct TypeFacts {
    ElementType type;
    std::string_view name;
    Storage storage;
    int bits;
};

// Row order matters in one place: factsOf falls back to index 1, so the string row must stay
// second. uint32 is held as int64 because its top value, 4294967295, does not fit an int32.
constexpr std::array<TypeFacts, 22> kTypeFacts{{
    {ElementType::boolean, "bool", Storage::boolean, 8},
    {ElementType::string, "string", Storage::none, 0},
    {ElementType::fp16, "fp16", Storage::float32, 16},
    {ElementType::fp32, "fp32", Storage::float32, 32},
    {ElementType::fp64, "fp64", Storage::float32, 64},
    {ElementType::bf16, "bf16", Storage::float32, 16},
    {ElementType::fp8e4m3fn, "fp8e4m3fn", Storage::float32, 8},
    {ElementType::fp8e5m2, "fp8e5m2", Storage::float32, 8},
    {ElementType::int4, "int4", Storage::int32, 4},
    {ElementType::int8, "int8", Storage::int32, 8},
    {ElementType::int16, "int16", Storage::int32, 16},
    {ElementType::int32, "int32", Storage::int32, 32},
    {ElementType::int64, "int64", Storage::int64, 64},
    {ElementType::uint1, "uint1", Storage::int32, 1},
    {ElementType::uint2, "uint2", Storage::int32, 2},
    {ElementType::uint3, "uint3", Storage::int32, 3},
    {ElementType::uint4, "uint4", Storage::int32, 4},
    {ElementType::uint6, "uint6", Storage::int32, 6},
    {ElementType::uint8, "uint8", Storage::int32, 8},
    {ElementType::uint16, "uint16", Storage::int32, 16},
    {ElementType::uint32, "uint32", Storage::int64, 32},
    {ElementType::uint64, "uint64", Storage::int64, 64},
}};

const TypeFacts& factsOf(ElementType type) {
    for (const auto& facts : kTypeFacts)
        if (facts.type == type) return facts;
    // A value with no row is treated as string: no storage and 0 bits.
    return kTypeFacts[1];
}

}  // namespace

Storage storageOf(ElementType type) { return factsOf(type).storage; }
std::string_view elementTypeName(ElementType type) { return factsOf(type).name; }
int bitsOf(ElementType type) { return factsOf(type).bits; }

// The match is exact and case-sensitive, so "FP16" gives nullopt.
std::optional<ElementType> elementTypeNamed(std::string_view name) {
    for (const auto& facts : kTypeFacts)
        if (facts.name == name) return facts.type;
    return std::nullopt;
}

bool isFloat(ElementType type) { return storageOf(type) == Storage::float32; }

// False for boolean, which has its own storage class, although integerRange gives it 0 to 1.
bool isInteger(ElementType type) {
    const Storage storage = storageOf(type);
    return storage == Storage::int32 || storage == Storage::int64;
}

IntegerRange integerRange(ElementType type) {
    switch (type) {
        case ElementType::boolean: return {0, 1};
        case ElementType::int4: return {-8, 7};
        case ElementType::int8: return {-128, 127};
        case ElementType::int16: return {-32768, 32767};
        case ElementType::int32: return {std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()};
        case ElementType::uint1: return {0, 1};
        case ElementType::uint2: return {0, 3};
        case ElementType::uint3: return {0, 7};
        case ElementType::uint4: return {0, 15};
        case ElementType::uint6: return {0, 63};
        case ElementType::uint8: return {0, 255};
        case ElementType::uint16: return {0, 65535};
        case ElementType::uint32: return {0, std::numeric_limits<uint32_t>::max()};
        case ElementType::uint64: return {0, std::numeric_limits<int64_t>::max()};
        // Reached by int64, and also by float and string types, which get the full int64 range.
        default: return {std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max()};
    }
}

// For uint8, 300.7 truncates to 300 and clamps to 255, while -0.5 truncates to zero and gives 0.
int64_t toIntegerClamped(double value, ElementType type) {
    // NaN must leave first: it fails both comparisons below and would reach the cast, which is
    // undefined for it.
    if (std::isnan(value)) return 0;
    const IntegerRange range = integerRange(type);
    const double truncated = std::trunc(value);
    // Compared as doubles: 2^63 itself is not an int64, so the top of the int64 range clamps here.
    if (truncated <= static_cast<double>(range.lowest)) return range.lowest;
    if (truncated >= static_cast<double>(range.highest)) return range.highest;
    // Only values strictly inside the range get here, so the cast is well defined.
    return static_cast<int64_t>(truncated);
}

void failMalformed(const std::string& message) { throw RuntimeFailure(MLModelError::Kind::generic, message); }
void failBeyondLimit(const std::string& message) {
    throw RuntimeFailure(MLModelError::Kind::resourceLimit, message);
}
void failUnsupported(const std::string& message) {
    throw RuntimeFailure(MLModelError::Kind::backendUnavailable, message);
}

}  // namespace coreml::runtime
