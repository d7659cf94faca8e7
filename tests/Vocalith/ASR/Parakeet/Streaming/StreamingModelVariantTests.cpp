/*
 * Pins the list of streaming model variants and the recognisers built from them. One table states
 * what each variant must report, and the first test walks it side by side with the library's own
 * list, so the order of both matters. Further tests check that names are parsed exactly and that
 * createManager gives the right concrete recogniser with the right settings. The recognisers are
 * reached through their base class, so the tests find the concrete type with dynamic_cast before
 * reading its settings.
 */
#include "Vocalith/ASR/Parakeet/Streaming/EOU/StreamingEouAsrManager.hpp"
#include "Vocalith/ASR/Parakeet/Streaming/Nemotron/StreamingNemotronAsrManager.hpp"
#include "Vocalith/ASR/Parakeet/Streaming/StreamingModelVariant.hpp"
#include "Vocalith/ASR/Parakeet/Unified/StreamingUnifiedAsrManager.hpp"
#include "Vocalith/ASR/Parakeet/Unified/UnifiedAsrManager.hpp"

#include <gtest/gtest.h>

namespace vocalith {
namespace {

using C = StreamingModelVariant::Case;
using F = StreamingModelVariant::EngineFamily;
using coreml::MLComputeUnits;

// What one variant must report. An empty optional is an expectation too: the variant's accessor
// must then return nothing, so a variant of one family cannot carry another family's chunk size.
struct Expected {
    C value;
    const char* raw;
    const char* display;
    Repo repo;
    F family;
    std::optional<StreamingChunkSize> eou;
    std::optional<NemotronChunkSize> nemotron;
    std::optional<std::pair<int64_t, int64_t>> unified;  // chunk, right
};

// The rows stand in the order of StreamingModelVariant::allCases(), since they are matched by
// index; a new variant needs its row at the same place. The offline row has no unified pair,
// although its recogniser does have a chunk and right context, checked in the createManager test.
const std::vector<Expected>& table() {
    static const std::vector<Expected> rows{
        {C::parakeetEou160ms, "parakeet-eou-160ms", "Parakeet EOU 120M (160ms)", Repo::parakeetEou160, F::parakeetEou,
         StreamingChunkSize::ms160, std::nullopt, std::nullopt},
        {C::parakeetEou320ms, "parakeet-eou-320ms", "Parakeet EOU 120M (320ms)", Repo::parakeetEou320, F::parakeetEou,
         StreamingChunkSize::ms320, std::nullopt, std::nullopt},
        {C::parakeetEou1280ms, "parakeet-eou-1280ms", "Parakeet EOU 120M (1280ms)", Repo::parakeetEou1280,
         F::parakeetEou, StreamingChunkSize::ms1280, std::nullopt, std::nullopt},
        {C::nemotron2240ms, "nemotron-2240ms", "Nemotron 0.6B (2240ms)", Repo::nemotronStreaming2240, F::nemotron,
         std::nullopt, NemotronChunkSize::ms2240, std::nullopt},
        {C::nemotron1120ms, "nemotron-1120ms", "Nemotron 0.6B (1120ms)", Repo::nemotronStreaming1120, F::nemotron,
         std::nullopt, NemotronChunkSize::ms1120, std::nullopt},
        {C::nemotron560ms, "nemotron-560ms", "Nemotron 0.6B (560ms)", Repo::nemotronStreaming560, F::nemotron,
         std::nullopt, NemotronChunkSize::ms560, std::nullopt},
        {C::parakeetUnified2080ms, "parakeet-unified-2080ms", "Parakeet Unified 0.6B (2080ms)", Repo::parakeetUnified,
         F::parakeetUnified, std::nullopt, std::nullopt, std::pair<int64_t, int64_t>{13, 13}},
        {C::parakeetUnified1120ms, "parakeet-unified-1120ms", "Parakeet Unified 0.6B (1120ms)", Repo::parakeetUnified,
         F::parakeetUnified, std::nullopt, std::nullopt, std::pair<int64_t, int64_t>{7, 7}},
        {C::parakeetUnified320ms, "parakeet-unified-320ms", "Parakeet Unified 0.6B (320ms)", Repo::parakeetUnified,
         F::parakeetUnified, std::nullopt, std::nullopt, std::pair<int64_t, int64_t>{2, 2}},
        {C::parakeetUnified640ms, "parakeet-unified-640ms", "Parakeet Unified 0.6B (640ms)", Repo::parakeetUnified,
         F::parakeetUnified, std::nullopt, std::nullopt, std::pair<int64_t, int64_t>{7, 1}},
        {C::parakeetUnifiedOffline15s, "parakeet-unified-offline-15s", "Parakeet Unified 0.6B (offline 15s batch)",
         Repo::parakeetUnified, F::parakeetUnified, std::nullopt, std::nullopt, std::nullopt},
    };
    return rows;
}

TEST(StreamingModelVariant, ElevenCasesInOrderWithTheirProperties) {
    const auto& all = StreamingModelVariant::allCases();
    // This must stop the test on a mismatch, because the loop uses the index of one list to read
    // the other.
    ASSERT_EQ(all.size(), table().size());
    for (std::size_t i = 0; i < all.size(); ++i) {
        const auto& e = table()[i];
        const auto v = all[i];
        EXPECT_EQ(v.value, e.value) << i;
        EXPECT_EQ(v.rawValue(), e.raw);
        EXPECT_EQ(v.displayName(), e.display);
        EXPECT_EQ(v.repo(), e.repo) << e.raw;
        EXPECT_EQ(v.engineFamily(), e.family) << e.raw;
        EXPECT_EQ(v.eouChunkSize(), e.eou) << e.raw;
        EXPECT_EQ(v.nemotronChunkSize(), e.nemotron) << e.raw;
        const auto config = v.unifiedConfig();
        // Fatal as well: the block below reads e.unified, which may be read only if both sides
        // have a value.
        ASSERT_EQ(config.has_value(), e.unified.has_value()) << e.raw;
        if (config) {
            EXPECT_EQ(config->family, UnifiedModelFamily::parakeetEnglish());
            EXPECT_EQ(config->leftFrames, 70);
            EXPECT_EQ(config->chunkFrames, e.unified->first);
            EXPECT_EQ(config->rightFrames, e.unified->second);
            EXPECT_EQ(config->blankIdx, 1024);
            EXPECT_TRUE(config->seamTimingRealignment);
            // Ties the shown latency to the frame counts. The rows fit 80 ms a frame over chunk
            // and right context together: 13 + 13 frames give 2080 ms, and 7 + 1 give 640 ms. The
            // left context of 70 frames adds nothing to it.
            EXPECT_EQ(std::string(e.display), "Parakeet Unified 0.6B (" + std::to_string(config->latencyMs()) + "ms)");
        }
        // The raw value must lead back to the same variant, so no two variants may share one.
        EXPECT_EQ(StreamingModelVariant::fromRawValue(e.raw), v);
    }
}

// Parsing must not fold case, accept a prefix or trim: "nemotron-560" and a trailing space both
// give nothing. The family names follow the same rule and must survive the way to text and back.
TEST(StreamingModelVariant, RawValuesAreExact) {
    const struct {
        const char* raw;
        std::optional<C> expected;
    } cases[] = {{"nemotron-560ms", C::nemotron560ms},
                 {"Nemotron-560ms", std::nullopt},
                 {"NEMOTRON-560MS", std::nullopt},
                 {"nemotron-560", std::nullopt},
                 {"", std::nullopt},
                 {"parakeet-unified-offline-15s", C::parakeetUnifiedOffline15s},
                 {"parakeet-unified-offline-15s ", std::nullopt}};
    for (const auto& c : cases) {
        const auto v = StreamingModelVariant::fromRawValue(c.raw);
        ASSERT_EQ(v.has_value(), c.expected.has_value()) << c.raw;
        // Rows that expect nothing end at the check above; there is no value to compare.
        if (v) {
            EXPECT_EQ(v->value, *c.expected);
        }
    }
    for (const F f : {F::parakeetEou, F::nemotron, F::parakeetUnified})
        EXPECT_EQ(engineFamilyFromRawValue(rawValue(f)), f);
    EXPECT_EQ(rawValue(F::parakeetUnified), "parakeet-unified");
    EXPECT_EQ(engineFamilyFromRawValue("Nemotron"), std::nullopt);
}

// Reads the compute units through the concrete type, trying one recogniser after another. A type
// not listed here fails the test; the value then returned, cpuOnly, is one that no caller expects,
// so the caller's comparison fails too. A new recogniser class needs its own line.
MLComputeUnits unitsOf(const StreamingAsrManager& m) {
    if (const auto* e = dynamic_cast<const StreamingEouAsrManager*>(&m)) return e->configuration().computeUnits;
    if (const auto* n = dynamic_cast<const StreamingNemotronAsrManager*>(&m)) return n->mlConfiguration().computeUnits;
    if (const auto* u = dynamic_cast<const StreamingUnifiedAsrManager*>(&m)) return u->mlConfiguration().computeUnits;
    if (const auto* o = dynamic_cast<const UnifiedAsrManager*>(&m)) return o->mlConfiguration().computeUnits;
    ADD_FAILURE() << "unknown recogniser";
    return MLComputeUnits::cpuOnly;
}

// Builds each variant twice, without and with a configuration, then checks the type and settings
// of the one built without.
TEST(StreamingModelVariant, CreateManagerBuildsEachFamilyWithAConfiguration) {
    for (const auto& v : StreamingModelVariant::allCases()) {
        const auto made = v.createManager();
        // Fatal, since the recogniser is dereferenced next.
        ASSERT_TRUE(made);
        // Without a configuration: Core ML's default (all units), not the recogniser's own.
        EXPECT_EQ(unitsOf(*made), MLComputeUnits::all) << v.rawValue();
        coreml::MLModelConfiguration given;
        given.computeUnits = MLComputeUnits::cpuAndGPU;
        // The recogniser made here is a temporary that lives to the end of the full expression,
        // long enough for unitsOf to read it by reference.
        EXPECT_EQ(unitsOf(*v.createManager(given)), MLComputeUnits::cpuAndGPU) << v.rawValue();

        switch (v.engineFamily()) {
            case F::parakeetEou: {
                const auto* e = dynamic_cast<const StreamingEouAsrManager*>(made.get());
                ASSERT_TRUE(e) << v.rawValue();
                EXPECT_EQ(e->chunkSize(), *v.eouChunkSize());
                // The debounce is the same for all three chunk sizes: it stays 1280 even where the
                // chunk is 160 ms.
                EXPECT_EQ(e->eouDebounceMs(), 1280);
                break;
            }
            case F::nemotron:
                EXPECT_TRUE(dynamic_cast<const StreamingNemotronAsrManager*>(made.get())) << v.rawValue();
                break;
            case F::parakeetUnified:
                // The family alone does not settle the class: the offline variant shares its
                // family with the streaming ones but is built as another recogniser. Its
                // unifiedConfig() is empty, so the expected frame counts are written out here
                // instead of being read from the variant.
                if (v.value == C::parakeetUnifiedOffline15s) {
                    const auto* o = dynamic_cast<const UnifiedAsrManager*>(made.get());
                    ASSERT_TRUE(o);
                    EXPECT_EQ(o->encoderPrecision(), UnifiedEncoderPrecision::int8);
                    EXPECT_EQ(o->config().chunkFrames, 13);
                    EXPECT_EQ(o->config().rightFrames, 13);
                    EXPECT_EQ(o->config().leftFrames, 70);
                    EXPECT_TRUE(o->config().seamTimingRealignment);
                    EXPECT_EQ(o->displayName(), v.displayName());
                } else {
                    const auto* u = dynamic_cast<const StreamingUnifiedAsrManager*>(made.get());
                    ASSERT_TRUE(u) << v.rawValue();
                    EXPECT_EQ(u->encoderPrecision(), UnifiedEncoderPrecision::int8);
                    // Reading the optional without a check relies on the streaming variants of
                    // this family having a configuration, which the table test above establishes.
                    EXPECT_EQ(u->config().chunkFrames, v.unifiedConfig()->chunkFrames);
                    EXPECT_EQ(u->config().rightFrames, v.unifiedConfig()->rightFrames);
                    EXPECT_EQ(u->displayName(), v.displayName());
                }
                break;
        }
    }
}

}  // namespace
}  // namespace vocalith
