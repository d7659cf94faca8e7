#pragma once
// Sizes that a model's metadata decides. A number read from a model's metadata or description
// sizes an allocation or a loop only through checkedSize: the product of its dimensions, computed
// without overflow and held to a limit of that use which no real model comes near, so that a few
// hostile bytes of metadata are refused as an invalid model instead of asking for gigabytes. Each
// use names its limit beside the real sizes it was chosen from.
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <utility>

namespace vocalith {

// The product of `dimensions` when every one is at least 0 and at most `limit` and so is the
// product; none otherwise, a product beyond int64 included. A zero dimension gives 0 (the other
// dimensions are still held to the limit); no dimension gives 1.
std::optional<std::int64_t> checkedSize(std::span<const std::int64_t> dimensions, std::int64_t limit);
inline std::optional<std::int64_t> checkedSize(std::initializer_list<std::int64_t> dimensions, std::int64_t limit) {
    return checkedSize(std::span(dimensions.begin(), dimensions.size()), limit);
}

// The same product, or throws what `invalidModel()` returns: the calling engine's own error.
//     checkedSize({layers, 1, hidden}, kMaxStateElements, [] { return ASRError::processingFailed("…"); });
template <class MakeError>
std::int64_t checkedSize(std::span<const std::int64_t> dimensions, std::int64_t limit, MakeError&& invalidModel) {
    if (const auto size = checkedSize(dimensions, limit)) return *size;
    throw std::forward<MakeError>(invalidModel)();
}
template <class MakeError>
std::int64_t checkedSize(std::initializer_list<std::int64_t> dimensions, std::int64_t limit, MakeError&& invalidModel) {
    return checkedSize(std::span(dimensions.begin(), dimensions.size()), limit, std::forward<MakeError>(invalidModel));
}

}  // namespace vocalith
