#pragma once
// One consistent set of speaker-count bounds from the caller's wishes and the embedding count.
#include <cstdint>
#include <optional>

namespace vocalith {

struct SpeakerCountConstraints {
    // The exact count, present exactly when the bounds are equal.
    std::optional<std::int64_t> numSpeakers;
    std::int64_t minSpeakers = 1;
    std::int64_t maxSpeakers = 1;

    // An exact count wins over the range; both bounds are capped by the embedding count and are at
    // least 1; a minimum above the maximum is clamped to it (logged as a warning).
    static SpeakerCountConstraints resolve(std::int64_t numEmbeddings, std::optional<std::int64_t> numSpeakers,
                                           std::optional<std::int64_t> minSpeakers,
                                           std::optional<std::int64_t> maxSpeakers);

    friend bool operator==(const SpeakerCountConstraints&, const SpeakerCountConstraints&) = default;
};

}  // namespace vocalith
