/*
 * Turns JSON numbers into int64 without rounding or wrapping, and tests declared sizes against
 * limits. Both key lookups go through exactInteger, so single keys and list elements obey one
 * rule, and an unusable value yields nullopt instead of an exception. The Checks methods do throw:
 * they build the caller's own error through the invalid function pointer, which therefore has to
 * be set.
 */
#include "Vocalith/ASR/Parakeet/Streaming/Nemotron/NemotronMetadataReader.hpp"

#include "Vocalith/Shared/CheckedSize.hpp"

#include <algorithm>
#include <cmath>

namespace vocalith::NemotronMetadataReader {

using nlohmann::json;

std::optional<int64_t> exactInteger(const json& value) {
    if (value.is_number_integer()) {
        // is_number_integer() also holds for unsigned values, and get<int64_t>() would turn 2^63
        // into a negative number.
        if (value.is_number_unsigned() && value.get<uint64_t>() > uint64_t(std::numeric_limits<int64_t>::max()))
            return std::nullopt;
        return value.get<int64_t>();
    }
    if (!value.is_number_float()) return std::nullopt;
    const double d = value.get<double>();
    // 2^63 itself is out of range; every integral double below it converts exactly.
    if (!std::isfinite(d) || d != std::trunc(d) || d < -0x1p63 || d >= 0x1p63) return std::nullopt;
    return static_cast<int64_t>(d);
}

std::optional<int64_t> integerAt(const json& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end()) return std::nullopt;
    return exactInteger(*it);
}

std::optional<std::vector<int64_t>> integerListAt(const json& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end() || !it->is_array()) return std::nullopt;
    std::vector<int64_t> list;
    for (const json& element : *it) {
        const auto value = exactInteger(element);
        // One bad element drops the whole list: [1, 24, 70.5] gives nullopt, not [1, 24].
        if (!value) return std::nullopt;
        list.push_back(*value);
    }
    return list;
}

void Checks::within(int64_t value, int64_t low, int64_t high, const char* key) const {
    if (value < low || value > high) throw invalid(key);
}

void Checks::size(std::initializer_list<int64_t> dimensions, int64_t limit, const char* key) const {
    checkedSize(dimensions, limit, [this, key] { return invalid(key); });
}

void Checks::cacheShape(const std::vector<int64_t>& shape, const char* key) const {
    // Signs are tested before the product, since two negative dimensions would multiply to a
    // positive count.
    if (shape.empty() || shape.size() > 8 || std::ranges::any_of(shape, [](int64_t d) { return d < 1; }))
        throw invalid(key);
    checkedSize(shape, NemotronStreamingLimits::cacheElements, [this, key] { return invalid(key); });
}

}  // namespace vocalith::NemotronMetadataReader
