#pragma once
#include "Vocalith/Repo.hpp"
#include "Vocalith/Shared/RawValue.hpp"

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string>

namespace vocalith {

// Chunk sizes of the English streaming Nemotron recogniser; the raw value is the chunk in ms.
enum class NemotronChunkSize : int {
    ms2240 = 2240,
    ms1120 = 1120,
    ms560 = 560,
};

inline constexpr std::array<NemotronChunkSize, 3> kNemotronChunkSizes{
    NemotronChunkSize::ms2240, NemotronChunkSize::ms1120, NemotronChunkSize::ms560};

constexpr int rawValue(NemotronChunkSize size) { return static_cast<int>(size); }

constexpr std::size_t caseIndex(NemotronChunkSize size) {
    switch (size) {
        case NemotronChunkSize::ms2240: return 0;
        case NemotronChunkSize::ms1120: return 1;
        case NemotronChunkSize::ms560: return 2;
    }
    return 0;
}

// The repository of a chunk size: the catalogue keeps the three streaming repositories at
// indexes 24 to 26 in chunk-size order.
constexpr Repo repo(NemotronChunkSize size) {
    return static_cast<Repo>(static_cast<std::size_t>(Repo::nemotronStreaming2240) + caseIndex(size));
}

// The repository's folder of the tier's files: "nemotron_coreml_<ms>ms".
inline std::string subdirectory(NemotronChunkSize size) {
    return "nemotron_coreml_" + std::to_string(rawValue(size)) + "ms";
}

static_assert(static_cast<std::size_t>(Repo::nemotronStreaming2240) == 24);
static_assert(repo(NemotronChunkSize::ms1120) == Repo::nemotronStreaming1120);
static_assert(repo(NemotronChunkSize::ms560) == Repo::nemotronStreaming560);

template <>
inline std::optional<NemotronChunkSize> fromRawValue<NemotronChunkSize>(int rawValue) {
    for (NemotronChunkSize size : kNemotronChunkSizes) {
        if (static_cast<int>(size) == rawValue) return size;
    }
    return std::nullopt;
}

template <>
inline std::span<const NemotronChunkSize> allCases<NemotronChunkSize>() {
    return kNemotronChunkSizes;
}

}  // namespace vocalith
