#pragma once
// The plain values the Supertonic-3 engine shares: the configuration read from "tts.json", the
// vector-estimator choice (quantization and variant) and the ten built-in voices.
#include "Vocalith/TTS/Supertonic3/Supertonic3Constants.hpp"

#include <array>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace vocalith {

struct Supertonic3Config {
    struct AEConfig {
        int sampleRate = Supertonic3Constants::sampleRate;
        int baseChunkSize = Supertonic3Constants::baseChunkSize;
        bool operator==(const AEConfig&) const = default;
    };
    struct TTLConfig {
        int chunkCompressFactor = Supertonic3Constants::chunkCompressFactor;
        int latentDim = Supertonic3Constants::latentDim;
        bool operator==(const TTLConfig&) const = default;
    };
    AEConfig ae;
    TTLConfig ttl;

    static Supertonic3Config defaults() { return {}; }
    bool operator==(const Supertonic3Config&) const = default;

    // The four keys in their two objects, each an integer written as a number; other keys are
    // ignored. Throws std::invalid_argument naming what is missing or mistyped.
    static Supertonic3Config decode(const nlohmann::json& json);
    nlohmann::json encode() const;
    // Refuses (std::invalid_argument) values no model has: 0 or below, a rate above 384000, a
    // latent frame (base × factor samples, or latent × factor channels) above 65536. Either would
    // divide by zero or size the latent beyond reason.
    void validate() const;
};

enum class Supertonic3Quantization { int8, int6, int4 };
inline constexpr std::array<Supertonic3Quantization, 3> allSupertonic3Quantizations{
    Supertonic3Quantization::int8, Supertonic3Quantization::int6, Supertonic3Quantization::int4};
std::string_view rawValue(Supertonic3Quantization quantization);
// Exact, case-sensitive.
std::optional<Supertonic3Quantization> supertonic3Quantization(std::string_view rawValue);

struct Supertonic3VectorEstimator {
    enum class Kind { dynamic, aneBucketed, fp16Dynamic };
    Kind kind = Kind::aneBucketed;
    Supertonic3Quantization quantization = Supertonic3Quantization::int4;  // unused by fp16Dynamic

    static Supertonic3VectorEstimator dynamic(Supertonic3Quantization q) { return {Kind::dynamic, q}; }
    static Supertonic3VectorEstimator aneBucketed(Supertonic3Quantization q) { return {Kind::aneBucketed, q}; }
    static Supertonic3VectorEstimator fp16Dynamic() { return {Kind::fp16Dynamic, Supertonic3Quantization::int4}; }
    static Supertonic3VectorEstimator defaults() { return aneBucketed(Supertonic3Quantization::int4); }

    // "dyn-" or "ane-" and the quantization; none for fp16Dynamic.
    std::optional<std::string> downloadVariant() const;
    bool operator==(const Supertonic3VectorEstimator& other) const {
        return kind == other.kind && (kind == Kind::fp16Dynamic || quantization == other.quantization);
    }
};

enum class Supertonic3Voice { f1, f2, f3, f4, f5, m1, m2, m3, m4, m5 };
inline constexpr std::array<Supertonic3Voice, 10> allSupertonic3Voices{
    Supertonic3Voice::f1, Supertonic3Voice::f2, Supertonic3Voice::f3, Supertonic3Voice::f4, Supertonic3Voice::f5,
    Supertonic3Voice::m1, Supertonic3Voice::m2, Supertonic3Voice::m3, Supertonic3Voice::m4, Supertonic3Voice::m5};
inline constexpr Supertonic3Voice defaultSupertonic3Voice = Supertonic3Voice::m1;
// "F1" … "M5".
std::string_view rawValue(Supertonic3Voice voice);
// "voice_styles/<raw value>.json" inside the repository folder.
std::string fileName(Supertonic3Voice voice);
// Exact: upper case only.
std::optional<Supertonic3Voice> supertonic3Voice(std::string_view rawValue);
// Upper-cased first, so "f1" and "F1" both name F1.
std::optional<Supertonic3Voice> supertonic3VoiceNamed(std::string_view name);

}  // namespace vocalith
