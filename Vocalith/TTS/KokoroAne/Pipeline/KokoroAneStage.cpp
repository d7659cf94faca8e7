/*
 * Maps each stage to its two names and back, adds up stage times, and joins the results of several
 * pieces into one. The name functions index a table by the stage's enum value, and the lookup from
 * text walks the case list through that same table, so enum, table and case list have to agree in
 * order and length. Joining makes one pass to size the vectors and a second to append and add up.
 */
#include "Vocalith/TTS/KokoroAne/Pipeline/KokoroAneStage.hpp"

#include "Vocalith/ModelNames.hpp"
#include "Vocalith/TTS/KokoroAne/KokoroAneConstants.hpp"

#include <array>
#include <limits>

namespace vocalith {
namespace {

// A row is found by its position alone, so a row out of step with the enum gives a stage the wrong
// name without a compile error.
struct KokoroStageNames {
    std::string_view raw;
    std::string_view bundle;
};

// The bundle names are the catalogue's.
constexpr std::array<KokoroStageNames, 7> kokoroStageNames{{
    {"albert", ModelNames::KokoroAne::albert},
    {"postAlbert", ModelNames::KokoroAne::postAlbert},
    {"alignment", ModelNames::KokoroAne::alignment},
    {"prosody", ModelNames::KokoroAne::prosody},
    {"noise", ModelNames::KokoroAne::noise},
    {"vocoder", ModelNames::KokoroAne::vocoder},
    {"tail", ModelNames::KokoroAne::tail},
}};

// Signed overflow needs two operands of the same sign, so the sign of b alone picks the limit:
// maximum + 1 stays at the maximum, minimum + -1 at the minimum.
std::int64_t saturatingSum(std::int64_t a, std::int64_t b) {
    std::int64_t sum = 0;
    if (__builtin_add_overflow(a, b, &sum))
        return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
    return sum;
}

}  // namespace

std::string_view rawValue(KokoroAneStage stage) { return kokoroStageNames[static_cast<std::size_t>(stage)].raw; }

std::string_view bundleName(KokoroAneStage stage) { return kokoroStageNames[static_cast<std::size_t>(stage)].bundle; }

template <>
std::optional<KokoroAneStage> fromRawValue<KokoroAneStage>(std::string_view text) {
    // The match is exact and case-sensitive: "postAlbert" is found, "postalbert" gives nullopt.
    for (const KokoroAneStage stage : allCases<KokoroAneStage>())
        if (rawValue(stage) == text) return stage;
    return std::nullopt;
}

template <>
std::span<const KokoroAneStage> allCases<KokoroAneStage>() {
    using enum KokoroAneStage;
    // Static storage keeps the returned span valid after the function ends.
    static constexpr std::array<KokoroAneStage, 7> cases{albert, postAlbert, alignment, prosody, noise, vocoder, tail};
    return cases;
}

double KokoroAneStageTimings::totalMs() const {
    return albert + postAlbert + alignment + prosody + noise + vocoder + tail + nativeSource + decoder + generator;
}

// The division is done in floating point, so 36000 samples at 24000 Hz give 1.5 seconds.
double KokoroAneSynthesisResult::durationSeconds() const {
    return static_cast<double>(samples.size()) / static_cast<double>(sampleRate);
}

KokoroAneSynthesisResult KokoroAneSynthesisResult::concatenating(std::span<const KokoroAneSynthesisResult> results) {
    KokoroAneSynthesisResult joined;
    if (results.empty()) {
        // With the default rate of 0, durationSeconds() would divide 0 by 0; this rate makes an
        // empty join last 0 seconds.
        joined.sampleRate = KokoroAneConstants::sampleRate;
        return joined;
    }
    std::size_t sampleCount = 0;
    std::size_t idCount = 0;
    std::size_t durationCount = 0;
    for (const auto& piece : results) {
        sampleCount += piece.samples.size();
        idCount += piece.inputIds.size();
        durationCount += piece.predictedDurations.size();
    }
    joined.samples.reserve(sampleCount);
    joined.inputIds.reserve(idCount);
    joined.predictedDurations.reserve(durationCount);
    joined.sampleRate = results.front().sampleRate;
    // The flag is combined with a logical and below, so it has to start true; the struct's default
    // of false would never let it become true.
    joined.usedFastVocoder = true;
    for (const auto& piece : results) {
        joined.samples.insert(joined.samples.end(), piece.samples.begin(), piece.samples.end());
        joined.inputIds.insert(joined.inputIds.end(), piece.inputIds.begin(), piece.inputIds.end());
        joined.predictedDurations.insert(joined.predictedDurations.end(), piece.predictedDurations.begin(),
                                         piece.predictedDurations.end());
        joined.encoderTokens = saturatingSum(joined.encoderTokens, piece.encoderTokens);
        joined.acousticFrames = saturatingSum(joined.acousticFrames, piece.acousticFrames);
        auto& t = joined.timings;
        const auto& p = piece.timings;
        t.albert += p.albert;
        t.postAlbert += p.postAlbert;
        t.alignment += p.alignment;
        t.prosody += p.prosody;
        t.noise += p.noise;
        t.vocoder += p.vocoder;
        t.tail += p.tail;
        t.nativeSource += p.nativeSource;
        t.decoder += p.decoder;
        t.generator += p.generator;
        joined.usedFastVocoder = joined.usedFastVocoder && piece.usedFastVocoder;
    }
    return joined;
}

}  // namespace vocalith
