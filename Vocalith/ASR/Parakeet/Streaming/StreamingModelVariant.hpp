#pragma once
// The closed list of streaming model choices callers can name, and the recogniser each creates.
#include "Vocalith/ASR/Parakeet/Streaming/EOU/StreamingChunkSize.hpp"
#include "Vocalith/ASR/Parakeet/Streaming/Nemotron/NemotronChunkSize.hpp"
#include "Vocalith/ASR/Parakeet/Streaming/StreamingAsrManager.hpp"
#include "Vocalith/ASR/Parakeet/Unified/UnifiedConfig.hpp"
#include "Vocalith/Repo.hpp"
#include "platform/coreml/MLModelConfiguration.hpp"

#include <array>
#include <memory>
#include <optional>
#include <string_view>

namespace vocalith {

struct StreamingModelVariant {
    enum class Case {
        parakeetEou160ms,
        parakeetEou320ms,
        parakeetEou1280ms,
        nemotron2240ms,
        nemotron1120ms,
        nemotron560ms,
        parakeetUnified2080ms,
        parakeetUnified1120ms,
        parakeetUnified320ms,
        parakeetUnified640ms,
        parakeetUnifiedOffline15s,
    };
    enum class EngineFamily { parakeetEou, nemotron, parakeetUnified };

    Case value;

    static const std::array<StreamingModelVariant, 11>& allCases();
    // Exactly the raw values, letter case included.
    static std::optional<StreamingModelVariant> fromRawValue(std::string_view raw);

    std::string_view rawValue() const;
    std::string_view displayName() const;
    Repo repo() const;
    EngineFamily engineFamily() const;
    std::optional<StreamingChunkSize> eouChunkSize() const;
    std::optional<NemotronChunkSize> nemotronChunkSize() const;
    // The four streaming unified variants only.
    std::optional<UnifiedConfig> unifiedConfig() const;

    // Not loaded. Without a configuration a new default one (all compute units) is passed, so no
    // recogniser applies its own default.
    std::unique_ptr<StreamingAsrManager> createManager(
        std::optional<coreml::MLModelConfiguration> configuration = std::nullopt) const;

    friend bool operator==(const StreamingModelVariant&, const StreamingModelVariant&) = default;
};

std::string_view rawValue(StreamingModelVariant::EngineFamily family);
std::optional<StreamingModelVariant::EngineFamily> engineFamilyFromRawValue(std::string_view raw);

}  // namespace vocalith
