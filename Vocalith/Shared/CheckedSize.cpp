/*
 * Multiplies dimensions only after each has passed the range check, and detects overflow at every
 * step.
 */
#include "Vocalith/Shared/CheckedSize.hpp"

#include <algorithm>

namespace vocalith {

std::optional<std::int64_t> checkedSize(std::span<const std::int64_t> dimensions, std::int64_t limit) {
    if (std::ranges::any_of(dimensions, [limit](std::int64_t d) { return d < 0 || d > limit; })) return std::nullopt;
    // Answered before multiplying: with a limit of 2^40, {2^40, 2^40, 0} gives 0, not an overflow.
    if (std::ranges::find(dimensions, 0) != dimensions.end()) return 0;
    std::int64_t product = 1;
    for (const std::int64_t d : dimensions)
        if (__builtin_mul_overflow(product, d, &product)) return std::nullopt;
    if (product > limit) return std::nullopt;
    return product;
}

}  // namespace vocalith
