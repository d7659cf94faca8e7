/*
 * Maps each streaming model choice to its names, repository, engine family and chunk settings, and
 * builds the recogniser for it. One constant table, indexed by the enumerator's value, answers the
 * name, repository and family queries, while separate switches give the settings that only one
 * family has. createManager picks the recogniser by family and then unwraps that family's setting,
 * so the table and the switches must agree on which variants belong to which family.
 */
#include "Vocalith/ASR/Parakeet/Streaming/StreamingModelVariant.hpp"

#include "Vocalith/ASR/Parakeet/Streaming/EOU/StreamingEouAsrManager.hpp"
#include "Vocalith/ASR/Parakeet/Streaming/Nemotron/StreamingNemotronAsrManager.hpp"
#include "Vocalith/ASR/Parakeet/Unified/StreamingUnifiedAsrManager.hpp"
#include "Vocalith/ASR/Parakeet/Unified/UnifiedAsrManager.hpp"

namespace vocalith {
namespace {

using C = StreamingModelVariant::Case;
using F = StreamingModelVariant::EngineFamily;

// The views point at string literals, so what rawValue and displayName hand out stays valid for
// the whole run of the program.
struct Row {
    std::string_view raw;
    std::string_view display;
    Repo repo;
    F family;
};

// The enumerator's number is the index, so the rows must stand in the order of
// StreamingModelVariant::Case: nemotron2240ms has the value 3 and reads the fourth row. A new case
// needs its row at the same position and a larger array size. A value beyond the table makes at()
// throw std::out_of_range.
const Row& row(C c) {
    static const std::array<Row, 11> rows{{
        {"parakeet-eou-160ms", "Parakeet EOU 120M (160ms)", Repo::parakeetEou160, F::parakeetEou},
        {"parakeet-eou-320ms", "Parakeet EOU 120M (320ms)", Repo::parakeetEou320, F::parakeetEou},
        {"parakeet-eou-1280ms", "Parakeet EOU 120M (1280ms)", Repo::parakeetEou1280, F::parakeetEou},
        {"nemotron-2240ms", "Nemotron 0.6B (2240ms)", Repo::nemotronStreaming2240, F::nemotron},
        {"nemotron-1120ms", "Nemotron 0.6B (1120ms)", Repo::nemotronStreaming1120, F::nemotron},
        {"nemotron-560ms", "Nemotron 0.6B (560ms)", Repo::nemotronStreaming560, F::nemotron},
        {"parakeet-unified-2080ms", "Parakeet Unified 0.6B (2080ms)", Repo::parakeetUnified, F::parakeetUnified},
        {"parakeet-unified-1120ms", "Parakeet Unified 0.6B (1120ms)", Repo::parakeetUnified, F::parakeetUnified},
        {"parakeet-unified-320ms", "Parakeet Unified 0.6B (320ms)", Repo::parakeetUnified, F::parakeetUnified},
        {"parakeet-unified-640ms", "Parakeet Unified 0.6B (640ms)", Repo::parakeetUnified, F::parakeetUnified},
        {"parakeet-unified-offline-15s", "Parakeet Unified 0.6B (offline 15s batch)", Repo::parakeetUnified,
         F::parakeetUnified},
    }};
    return rows.at(static_cast<std::size_t>(c));
}

}  // namespace

const std::array<StreamingModelVariant, 11>& StreamingModelVariant::allCases() {
    static const std::array<StreamingModelVariant, 11> all{{{C::parakeetEou160ms},
                                                            {C::parakeetEou320ms},
                                                            {C::parakeetEou1280ms},
                                                            {C::nemotron2240ms},
                                                            {C::nemotron1120ms},
                                                            {C::nemotron560ms},
                                                            {C::parakeetUnified2080ms},
                                                            {C::parakeetUnified1120ms},
                                                            {C::parakeetUnified320ms},
                                                            {C::parakeetUnified640ms},
                                                            {C::parakeetUnifiedOffline15s}}};
    return all;
}

// Compares with each row's raw value in turn, so "nemotron-560ms" gives a variant, while
// "Nemotron-560ms" or an empty view gives none.
std::optional<StreamingModelVariant> StreamingModelVariant::fromRawValue(std::string_view raw) {
    for (const auto& v : allCases())
        if (v.rawValue() == raw) return v;
    return std::nullopt;
}

std::string_view StreamingModelVariant::rawValue() const { return row(value).raw; }
std::string_view StreamingModelVariant::displayName() const { return row(value).display; }
Repo StreamingModelVariant::repo() const { return row(value).repo; }
StreamingModelVariant::EngineFamily StreamingModelVariant::engineFamily() const { return row(value).family; }

// Empty for variants of the other families. createManager dereferences the result for every
// parakeetEou row, so a new variant of that family needs a case here as well as a row.
std::optional<StreamingChunkSize> StreamingModelVariant::eouChunkSize() const {
    switch (value) {
        case C::parakeetEou160ms: return StreamingChunkSize::ms160;
        case C::parakeetEou320ms: return StreamingChunkSize::ms320;
        case C::parakeetEou1280ms: return StreamingChunkSize::ms1280;
        default: return std::nullopt;
    }
}

std::optional<NemotronChunkSize> StreamingModelVariant::nemotronChunkSize() const {
    switch (value) {
        case C::nemotron2240ms: return NemotronChunkSize::ms2240;
        case C::nemotron1120ms: return NemotronChunkSize::ms1120;
        case C::nemotron560ms: return NemotronChunkSize::ms560;
        default: return std::nullopt;
    }
}

std::optional<UnifiedConfig> StreamingModelVariant::unifiedConfig() const {
    switch (value) {
        // In these four cases the two arguments add up to the milliseconds in the name divided by
        // 80: 13 + 13 = 26 gives 2080, and 7 + 1 = 8 gives 640. The 1120 and 640 variants share
        // the first argument and differ only in the second.
        case C::parakeetUnified2080ms: return UnifiedConfig::parakeetEnglish(13, 13);
        case C::parakeetUnified1120ms: return UnifiedConfig::parakeetEnglish(7, 7);
        case C::parakeetUnified320ms: return UnifiedConfig::parakeetEnglish(2, 2);
        case C::parakeetUnified640ms: return UnifiedConfig::parakeetEnglish(7, 1);
        // The offline variant also ends here, which is why createManager must deal with it before
        // it unwraps this result.
        default: return std::nullopt;
    }
}

std::unique_ptr<StreamingAsrManager> StreamingModelVariant::createManager(
    std::optional<coreml::MLModelConfiguration> configuration) const {
    const coreml::MLModelConfiguration given = configuration ? *configuration : coreml::MLModelConfiguration{};
    switch (engineFamily()) {
        case F::parakeetEou: return std::make_unique<StreamingEouAsrManager>(given, *eouChunkSize(), 1280, false);
        // The chunk size is passed on as an optional, whereas the line above unwraps its own.
        case F::nemotron: return std::make_unique<StreamingNemotronAsrManager>(given, nemotronChunkSize());
        case F::parakeetUnified: break;
    }
    // The offline variant is told apart by its raw value; every other unified variant streams.
    if (rawValue() == "parakeet-unified-offline-15s")
        return std::make_unique<UnifiedAsrManager>(given, UnifiedConfig::parakeetEnglish(13, 13),
                                                   UnifiedEncoderPrecision::int8);
    // Only the streaming unified variants get this far, and unifiedConfig has a value for each of
    // them. A new unified variant without a case there would dereference an empty optional.
    return std::make_unique<StreamingUnifiedAsrManager>(given, *unifiedConfig(), UnifiedEncoderPrecision::int8);
}

std::string_view rawValue(StreamingModelVariant::EngineFamily family) {
    switch (family) {
        case F::parakeetEou: return "parakeet-eou";
        case F::nemotron: return "nemotron";
        case F::parakeetUnified: return "parakeet-unified";
    }
    // Reached only by a value that is none of the enumerators; it gives the function a result on
    // every path.
    return "parakeet-eou";
}

// The inverse of rawValue(EngineFamily). It compares against that function's output, so the
// strings are spelled in one place, but a new family must be added to this list to be found.
std::optional<StreamingModelVariant::EngineFamily> engineFamilyFromRawValue(std::string_view raw) {
    for (const F f : {F::parakeetEou, F::nemotron, F::parakeetUnified})
        if (rawValue(f) == raw) return f;
    return std::nullopt;
}

}  // namespace vocalith
