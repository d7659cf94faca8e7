#pragma once
// The two description files at the top of every small-pack folder: "arch.json" (the model's
// dimensions and synthesis defaults) and "pocket_state.json" (the functions and state buffers of
// the pack's state model). Both are read under the cap of a model metadata file; a JSON integer is
// a number written without fraction or exponent that fits 64 signed bits, and JSON errors (a
// missing key, a wrong type) reach the caller as nlohmann's own exceptions.
#include <cstdint>
#include <filesystem>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

namespace vocalith {

struct PocketTtsSmallArch {
    std::string modelId;
    std::int64_t dModel = 0;
    std::int64_t numLayers = 0;
    std::int64_t numHeads = 0;
    std::int64_t numKvHeads = 0;
    std::int64_t headDim = 0;
    std::int64_t attnDim = 0;
    std::int64_t kvDim = 0;
    std::int64_t ffDim = 0;
    std::int64_t zDim = 0;
    std::int64_t ldim = 0;
    std::string flowType;
    double ropeMaxPeriod = 0;
    float eosThreshold = 0;
    float temperature = 0;
    std::int64_t minFramesBeforeEos = 0;
    std::int64_t textVocab = 0;
    std::optional<std::int64_t> textRank;
    bool insertBosBeforeVoice = false;
    std::int64_t sampleRate = 0;
    std::int64_t frameSize = 0;
    std::int64_t upsampleStride = 0;
    std::int64_t mimiDecoderDim = 0;
    std::int64_t mimiDecoderLayers = 0;
    std::int64_t mimiDecoderHeads = 0;
    std::int64_t mimiDecoderHeadDim = 0;
    std::int64_t mimiDecoderContext = 0;
    std::optional<std::int64_t> eosTailExtra;
    std::optional<bool> fadeIn;
    std::optional<double> fadeInMs;
    std::optional<std::string> fadeInShape;

    friend bool operator==(const PocketTtsSmallArch&, const PocketTtsSmallArch&) = default;

    // "arch.json" of the pack folder, decoded and nothing more checked. PocketTTSError::modelNotFound
    // "arch.json missing in <folder>" when nothing is there; the reader's errors as they come.
    static PocketTtsSmallArch load(const std::filesystem::path& directory);
    // Keys not listed are ignored; an optional key that is absent or null leaves its field empty.
    static PocketTtsSmallArch fromJson(const nlohmann::json& document);
    // The same keys; empty optional fields are left out.
    nlohmann::json toJson() const;

    // Frames still generated after end of speech: "eos_tail_extra" when given (0 included), else 2.
    std::int64_t framesAfterEosExtra() const;
    // One gain per sample from the start of the audio, at most frameSize long; empty: no fade.
    std::vector<float> fadeInRamp() const;
};

struct PocketTtsSmallStateInfo {
    std::vector<std::string> functions;
    std::int64_t kvCacheLen = 0;
    std::int64_t condPrefillTMax = 0;
    std::int64_t mimiPhases = 0;
    std::int64_t mimiCapacity = 0;
    std::int64_t mimiTokensPerFrame = 0;
    std::map<std::string, std::vector<std::int64_t>> mimiConvIO;
    std::map<std::string, std::vector<std::int64_t>> mimiState;

    // "pocket_state.json" of the pack folder, decoded and validated: PocketTTSError::modelNotFound
    // "pocket_state.json missing in <folder>", the reader's errors as they come, and
    // PocketTTSError::processingFailed "pocket_state.json is inconsistent: …" unless tokens per frame
    // and capacity are positive, capacity is a multiple of tokens per frame, phases are twice their
    // quotient, and the cache length and prefill length are positive.
    static PocketTtsSmallStateInfo load(const std::filesystem::path& directory);
    static PocketTtsSmallStateInfo fromJson(const nlohmann::json& document);

    bool hasFusedGenerateDecode() const;
    // Frames 0 … P − 1 take phases 0 … P − 1 once; every later frame f takes P + f mod P, where
    // P = capacity / tokens per frame. Frames before 0 and records that never passed validation
    // (P ≤ 0) take phase 0.
    std::int64_t mimiPhase(std::int64_t frame) const;
};

}  // namespace vocalith
