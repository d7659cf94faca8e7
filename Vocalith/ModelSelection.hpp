#pragma once
#include "Vocalith/Repo.hpp"
#include "Vocalith/Shared/RawValue.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vocalith {

// Encoder precision of the Parakeet TDT v3 repository; selects its encoder bundle.
enum class ParakeetEncoderPrecision : std::uint8_t { int8, int8V2, int4 };

std::string_view rawValue(ParakeetEncoderPrecision precision);
std::string_view encoderFileName(ParakeetEncoderPrecision precision);

// Encoder precision of the unified recognisers.
enum class UnifiedEncoderPrecision : std::uint8_t { int8, fp16 };

std::string_view rawValue(UnifiedEncoderPrecision precision);

// Language prompt of the multilingual unified recogniser. `auto` is a C++ keyword, so the
// automatic-detection case is spelled auto_; its raw value stays "auto".
enum class NemotronUnifiedLanguage : std::uint8_t {
    auto_,
    bg,
    cs,
    da,
    de,
    el,
    en,
    es,
    et,
    fi,
    fr,
    hr,
    hu,
    it,
    lt,
    lv,
    mt,
    nl,
    pl,
    pt,
    ro,
    ru,
    sk,
    sl,
    sv,
    uk,
};

std::string_view rawValue(NemotronUnifiedLanguage language);
int promptId(NemotronUnifiedLanguage language);

// Which unified recogniser a session runs: the multilingual Nemotron model prompted for a
// language, or the English Parakeet model.
class UnifiedModelFamily {
public:
    enum class Kind : std::uint8_t { nemotronMultilingual, parakeetEnglish };

    static constexpr UnifiedModelFamily nemotronMultilingual(NemotronUnifiedLanguage language) {
        return UnifiedModelFamily(Kind::nemotronMultilingual, language);
    }
    static constexpr UnifiedModelFamily parakeetEnglish() {
        return UnifiedModelFamily(Kind::parakeetEnglish, NemotronUnifiedLanguage::auto_);
    }

    constexpr Kind kind() const { return kind_; }
    // The prompted language; none for the English family.
    std::optional<NemotronUnifiedLanguage> language() const;

    std::string displayName() const;
    Repo repo() const;
    std::optional<int> promptId() const;
    int blankIdx() const;
    std::string decoderFile() const;
    std::string jointDecisionFile() const;
    std::string_view vocab() const { return "vocab.json"; }
    std::string_view metadata() const { return "metadata.json"; }
    std::string offlineEncoderFile(UnifiedEncoderPrecision precision) const;
    // Throws ModelNamesError when the suffix could name another folder (see ModelNames.hpp).
    std::string streamingEncoderFile(UnifiedEncoderPrecision precision, std::string_view contextSuffix) const;

    // The English family ignores the language, which is always stored as auto_.
    friend constexpr bool operator==(const UnifiedModelFamily&, const UnifiedModelFamily&) = default;

private:
    constexpr UnifiedModelFamily(Kind kind, NemotronUnifiedLanguage language) : kind_(kind), language_(language) {}

    Kind kind_;
    NemotronUnifiedLanguage language_;
};

// How much audio a Chatterbox Nano model set can produce.
enum class ChatterboxNanoOutputCapacity : std::uint8_t { standard, extended };

std::string_view rawValue(ChatterboxNanoOutputCapacity capacity);
int flowTokenBucket(ChatterboxNanoOutputCapacity capacity);
int melFrameBucket(ChatterboxNanoOutputCapacity capacity);
// Tokens that may still be generated after a prompt: flowTokenBucket − promptTokens − 3, at least 0.
int generationBudget(ChatterboxNanoOutputCapacity capacity, int promptTokens);

enum class PocketTtsPrecision : std::uint8_t { fp16, int8 };

enum class PocketTtsModelPlacement : std::uint8_t { gpu, ane, aneState };

std::string_view rawValue(PocketTtsModelPlacement placement);

template <>
std::optional<ParakeetEncoderPrecision> fromRawValue<ParakeetEncoderPrecision>(std::string_view rawValue);
template <>
std::span<const ParakeetEncoderPrecision> allCases<ParakeetEncoderPrecision>();
template <>
std::optional<UnifiedEncoderPrecision> fromRawValue<UnifiedEncoderPrecision>(std::string_view rawValue);
template <>
std::span<const UnifiedEncoderPrecision> allCases<UnifiedEncoderPrecision>();
template <>
std::optional<NemotronUnifiedLanguage> fromRawValue<NemotronUnifiedLanguage>(std::string_view rawValue);
template <>
std::span<const NemotronUnifiedLanguage> allCases<NemotronUnifiedLanguage>();
template <>
std::optional<ChatterboxNanoOutputCapacity> fromRawValue<ChatterboxNanoOutputCapacity>(std::string_view rawValue);
template <>
std::span<const ChatterboxNanoOutputCapacity> allCases<ChatterboxNanoOutputCapacity>();
template <>
std::optional<PocketTtsModelPlacement> fromRawValue<PocketTtsModelPlacement>(std::string_view rawValue);

// Weight precision of the Canary encoder and decoder.
enum class CanaryPrecision : std::uint8_t { int4, fp16, int8 };

inline constexpr std::array kCanaryPrecisions{CanaryPrecision::int4, CanaryPrecision::fp16, CanaryPrecision::int8};

constexpr std::string_view rawValue(CanaryPrecision precision) {
    switch (precision) {
        case CanaryPrecision::int4: return "int4";
        case CanaryPrecision::fp16: return "fp16";
        case CanaryPrecision::int8: return "int8";
    }
    return "int4";
}

template <>
inline std::optional<CanaryPrecision> fromRawValue<CanaryPrecision>(std::string_view text) {
    for (CanaryPrecision precision : kCanaryPrecisions) {
        if (rawValue(precision) == text) return precision;
    }
    return std::nullopt;
}

template <>
inline std::span<const CanaryPrecision> allCases<CanaryPrecision>() {
    return kCanaryPrecisions;
}

// LocalVQE model version.
enum class LocalVqeVariant : std::uint8_t { v13, v12 };

// LocalVQE processing chunk: real-time 16 ms hops or 256 ms batches.
enum class LocalVqeChunk : std::uint8_t { realtime16ms, batch256ms };

inline constexpr std::array kLocalVqeVariants{LocalVqeVariant::v13, LocalVqeVariant::v12};
inline constexpr std::array kLocalVqeChunks{LocalVqeChunk::realtime16ms, LocalVqeChunk::batch256ms};

constexpr std::string_view rawValue(LocalVqeVariant variant) {
    return variant == LocalVqeVariant::v13 ? "v1.3" : "v1.2";
}

constexpr std::string_view rawValue(LocalVqeChunk chunk) {
    return chunk == LocalVqeChunk::realtime16ms ? "16ms" : "256ms";
}

// Samples the build consumes per model call, and the 256-sample hops they make up.
constexpr int samplesPerCall(LocalVqeChunk chunk) { return chunk == LocalVqeChunk::realtime16ms ? 256 : 4096; }
constexpr int framesPerCall(LocalVqeChunk chunk) { return samplesPerCall(chunk) / 256; }

template <>
inline std::optional<LocalVqeVariant> fromRawValue<LocalVqeVariant>(std::string_view text) {
    for (LocalVqeVariant variant : kLocalVqeVariants) {
        if (rawValue(variant) == text) return variant;
    }
    return std::nullopt;
}

template <>
inline std::optional<LocalVqeChunk> fromRawValue<LocalVqeChunk>(std::string_view text) {
    for (LocalVqeChunk chunk : kLocalVqeChunks) {
        if (rawValue(chunk) == text) return chunk;
    }
    return std::nullopt;
}

template <>
inline std::span<const LocalVqeVariant> allCases<LocalVqeVariant>() {
    return kLocalVqeVariants;
}

template <>
inline std::span<const LocalVqeChunk> allCases<LocalVqeChunk>() {
    return kLocalVqeChunks;
}

}  // namespace vocalith
