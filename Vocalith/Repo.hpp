#pragma once
#include "Vocalith/Shared/RawValue.hpp"

#include <cstdint>
#include <optional>
#include <string_view>

namespace vocalith {

// Every model repository the toolkit can fetch. The order of the cases is part of the
// interface: callers derive cases from an index (see NemotronChunkSize), so new cases go
// at the end.
enum class Repo : std::uint8_t {
    cuaS1Forms,
    vad,
    localVqe,
    parakeetV3,
    parakeetRedux,
    parakeetUltra,
    plimet2,
    plimet25,
    vorn3,
    vorn3Clean,
    parakeetV2,
    parakeetCtc110m,
    parakeetCtc06b,
    senseVoiceSmall,
    nemotron35TranscribeLite,
    lfm3Audio,
    lfm3AudioCoreAI,
    campPlus,
    fsmnVad,
    paraformerLargeZh,
    parakeetJa,
    parakeetEou160,
    parakeetEou320,
    parakeetEou1280,
    nemotronStreaming2240,
    nemotronStreaming1120,
    nemotronStreaming560,
    parakeetUnified,
    nemotronUnified,
    nemotronMultilingual,
    diarizer,
    kokoro,
    kokoroAne,
    kokoroAneZh,
    kokoroAneJa,
    sortformer,
    nemotron3Diarization,
    lseendAmi,
    lseendCallHome,
    lseendDihard2,
    lseendDihard3,
    pocketTts,
    multilingualG2p,
    parakeetTdtCtc110m,
    cohereTranscribeCoreml,
    canary1bV2,
    styletts2,
    supertonic3,
    neuTts,
    luxtts,
    verdaneMicro,
    verdaneNano,
    tavomelInt8,
    tavomelFp32,
    tavomelV12Int8,
    tavomelV12Fp32,
    chatterbox,
    chatterboxNano,
};

inline constexpr std::size_t repoCaseCount = 58;

// The repository identifier, "Quorvane/" + repository path (unique among the cases).
std::string_view rawValue(Repo repo);
// The identifier without its account prefix ("vorn-3.0-coreml" for both Vorn cases).
std::string_view name(Repo repo);
// The folder under the models directory that caches the files; may be nested ("a/b").
std::string_view folderName(Repo repo);
// The hub repository that is fetched, without any sub-folder.
std::string_view remotePath(Repo repo);
// The folder inside the hub repository that holds the files, if they are not at its top.
std::optional<std::string_view> subPath(Repo repo);
// "main" or a pinned 40-digit commit id.
std::string_view revision(Repo repo);

template <>
std::optional<Repo> fromRawValue<Repo>(std::string_view rawValue);
template <>
std::span<const Repo> allCases<Repo>();

}  // namespace vocalith
