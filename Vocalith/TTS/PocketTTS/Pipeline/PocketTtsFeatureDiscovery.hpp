#pragma once
// Finds the outputs the Pocket models do not name in a fixed way: the per-layer KV caches and positions
// of the conditioner and flow-LM step models (by shape, put in layer order), and the audio output and
// state pairs of the streaming Mimi decoder. The Neural Engine models have fixed names instead.
#include "Vocalith/Shared/Error.hpp"
#include "platform/coreml/MLModelDescription.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace vocalith {

struct PocketTtsLayerKeysErrorCases {
    enum class Case { shapeMismatch, positionMismatch, missingFlowLMOutputs };

    struct ShapeMismatch {
        static constexpr Case errorCase = Case::shapeMismatch;
        std::string modelName;
        std::int64_t expectedLayers;
        std::int64_t actualCaches;
    };
    struct PositionMismatch {
        static constexpr Case errorCase = Case::positionMismatch;
        std::string modelName;
        std::int64_t cacheCount;
        std::int64_t positionCount;
    };
    struct MissingFlowLMOutputs {
        static constexpr Case errorCase = Case::missingFlowLMOutputs;
        std::string modelName;
        bool hasTransformer;
        bool hasEos;
    };

    using Payload = std::variant<ShapeMismatch, PositionMismatch, MissingFlowLMOutputs>;
    static std::string describe(const Payload& payload);
};

class PocketTtsLayerKeysError : public CaseError<PocketTtsLayerKeysErrorCases> {
public:
    using CaseError::CaseError;
};

struct PocketTtsLayerKeys {
    enum class ModelKind { conditioner, flowLM };
    using DiscoveryError = PocketTtsLayerKeysError;

    std::vector<std::string> cacheKeys;                  // one KV-cache output per layer, in layer order
    std::optional<std::vector<std::string>> vCacheKeys;  // separate value caches (fixed Neural Engine names only)
    std::vector<std::string> positionKeys;               // one position output per layer, in layer order
    std::optional<std::string> transformerOut;
    std::optional<std::string> eosLogit;

    // Throws DiscoveryError; modelName only labels the failures.
    static PocketTtsLayerKeys discover(const coreml::MLModelDescription& description, ModelKind kind,
                                       std::int64_t expectedLayers, const std::string& modelName);
    static PocketTtsLayerKeys aneKeys(std::int64_t layers, ModelKind kind);
    // The number the name ends in: the trailing run of Unicode numeric characters, when it is all ASCII
    // digits within 64 bits ("x_007" gives 7; Arabic-Indic digits or 20 digits give none).
    static std::optional<std::int64_t> trailingNumber(std::string_view name);
    // The layer a "new_cache_<n>_…" output belongs to, (n − 1) / 2; the largest integer otherwise.
    static std::int64_t cacheOrderKey(std::string_view name);
};

struct PocketTtsMimiKeysErrorCases {
    enum class Case { unmatchedStateInput, missingAudioOutput };

    struct UnmatchedStateInput {
        static constexpr Case errorCase = Case::unmatchedStateInput;
        std::string name;
        std::vector<std::int64_t> shape;
    };
    struct MissingAudioOutput {
        static constexpr Case errorCase = Case::missingAudioOutput;
    };

    using Payload = std::variant<UnmatchedStateInput, MissingAudioOutput>;
    static std::string describe(const Payload& payload);
};

class PocketTtsMimiKeysError : public CaseError<PocketTtsMimiKeysErrorCases> {
public:
    using CaseError::CaseError;
};

struct PocketTtsMimiKeys {
    using DiscoveryError = PocketTtsMimiKeysError;

    std::string audioOutput;                                        // one [1, 1, 1920] frame
    std::vector<std::pair<std::string, std::string>> stateMapping;  // (input, output), canonical order
    std::map<std::string, std::vector<std::int64_t>> stateShapes;   // every multi-array input but "latent"

    // The streaming state inputs that are paired, in pairing order.
    static const std::vector<std::string>& canonicalStateOrder();
    // Throws DiscoveryError.
    static PocketTtsMimiKeys discover(const coreml::MLModelDescription& description);
};

}  // namespace vocalith
