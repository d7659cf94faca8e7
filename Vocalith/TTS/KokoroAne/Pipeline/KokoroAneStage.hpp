#pragma once
// The seven models of the legacy chain, the time each stage took, and what one synthesis returns.
#include "Vocalith/Shared/RawValue.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vocalith {

// In the order the chain runs them.
enum class KokoroAneStage : std::uint8_t { albert, postAlbert, alignment, prosody, noise, vocoder, tail };

// "postAlbert": the stage's name in errors.
std::string_view rawValue(KokoroAneStage stage);
template <>
std::optional<KokoroAneStage> fromRawValue<KokoroAneStage>(std::string_view text);
template <>
std::span<const KokoroAneStage> allCases<KokoroAneStage>();
// The stage's compiled bundle, "KokoroPostAlbert.mlmodelc".
std::string_view bundleName(KokoroAneStage stage);

// Milliseconds per stage; the legacy chain fills the first seven, the v3 path the last three too.
struct KokoroAneStageTimings {
    double albert = 0;
    double postAlbert = 0;
    double alignment = 0;
    double prosody = 0;
    double noise = 0;
    double vocoder = 0;
    double tail = 0;
    double nativeSource = 0;
    double decoder = 0;
    double generator = 0;

    // The ten fields added in field order.
    double totalMs() const;
    bool operator==(const KokoroAneStageTimings&) const = default;
};

struct KokoroAneSynthesisResult {
    std::vector<float> samples;
    std::int64_t sampleRate = 0;
    // Token ids fed to the models, boundary ids included.
    std::int64_t encoderTokens = 0;
    // The sum of the predicted durations.
    std::int64_t acousticFrames = 0;
    std::vector<std::int32_t> inputIds;
    std::vector<std::int32_t> predictedDurations;
    std::optional<std::string> normalizedText;
    std::string phonemes;
    KokoroAneStageTimings timings;
    bool usedFastVocoder = false;

    double durationSeconds() const;

    // The pieces of a long text joined in order: every piece keeps its boundary ids, the first
    // piece's sample rate stands for all, counts and timings add up (counts saturating at the
    // int64 maximum), and the fast-vocoder flag holds only when every piece has it. The text
    // fields are left for the caller. An empty list gives an empty result at 24000 Hz.
    static KokoroAneSynthesisResult concatenating(std::span<const KokoroAneSynthesisResult> results);
};

}  // namespace vocalith
