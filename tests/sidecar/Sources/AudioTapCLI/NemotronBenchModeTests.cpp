/*
 * Drives the Nemotron bench with scripted recognisers and generated WAV files, and checks what it
 * prints, which models it pins and how it feeds audio. Two tests call the tier parser and the
 * summary formatter directly; the others go through runNemotronBench with the dependencies of a
 * BenchFixture. The fixture collects output and error lines, pinned tiers and every recogniser
 * made, so a test sets its script first, runs the bench, then reads what was recorded. Instance 0
 * is the provisioning one, and audio goes to instance 1 and, in a two-instance run, to instance 2.
 */
#include "sidecar/Sources/AudioTapCLI/NemotronBenchMode.hpp"
#include "tests/sidecar/Sources/AudioTapCLI/RecogniserFakes.hpp"
#include "tests/sidecar/Sources/AudioTapCLI/WavFixtures.hpp"
#include "tools/harness/TempFolder.hpp"

#include <gtest/gtest.h>
#include <mutex>

namespace {

using sidecartest::floatWav;
using sidecartest::ScriptedNemotron;
using sidecartest::timing;
using tandu::EmitRecord;
using harness::TempFolder;
using Strings = std::vector<std::string>;
using Tier = vocalith::NemotronChunkSize;

TEST(NemotronBench, TierTextSelectsATier) {
    // The match is on the exact text: a leading space, a unit suffix or a leading zero is enough
    // to miss "560" or "2240" and fall back to 1120 ms, as empty text does.
    const std::pair<const char*, Tier> cases[] = {
        {"560", Tier::ms560}, {"2240", Tier::ms2240}, {"1120", Tier::ms1120},  {"abc", Tier::ms1120},
        {"", Tier::ms1120},   {" 560", Tier::ms1120}, {"560ms", Tier::ms1120}, {"02240", Tier::ms1120},
    };
    for (const auto& [text, tier] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(tandu::benchTier(text), tier);
    }
}

TEST(NemotronBench, SummaryLines) {
    std::vector<EmitRecord> ten;
    // The lags are out of order on purpose. Percentiles come from sorted values, so p50 of ten is
    // the sixth smallest (0.60) and p90 the tenth (1.00), while first stays the lag of the first
    // record, 0.90.
    for (const double lag : {0.9, 0.3, 1.0, 0.1, 0.5, 0.7, 0.2, 0.6, 0.4, 0.8}) ten.push_back({0, lag, 1});
    const struct {
        std::vector<EmitRecord> records;
        std::string line;
    } cases[] = {
        {{}, "L: no emissions"},
        {{{1.0, 0.25, 3}}, "L  emissions=1  mean=0.25s  p50=0.25s  p90=0.25s  max=0.25s  first=0.25s"},
        {ten, "L  emissions=10  mean=0.55s  p50=0.60s  p90=1.00s  max=1.00s  first=0.90s"},
        {{{0, 0.5, 1}, {0, -0.125, 1}}, "L  emissions=2  mean=0.19s  p50=0.50s  p90=0.50s  max=0.50s  first=0.50s"},
    };
    // In the two-record case a negative lag counts like any other: (0.5 - 0.125) / 2 = 0.1875
    // prints as 0.19s, and both percentiles land on the larger value.
    for (const auto& c : cases) EXPECT_EQ(tandu::summaryLine("L", c.records), c.line);
}

// Must outlive the run, because the callbacks from dependencies() capture its address.
struct BenchFixture {
    TempFolder folder{"bench"};
    // Guards out, err and made, so that the callbacks can be called from different threads.
    std::mutex lock;
    Strings out, err;
    std::vector<std::unique_ptr<ScriptedNemotron>> made;  // every instance, in creation order
    // Optional; prepares an instance before the bench gets it, and index is its position in made.
    std::function<void(ScriptedNemotron&, size_t index)> script;
    std::vector<Tier> pinned;

    tandu::BenchDependencies dependencies() {
        tandu::BenchDependencies d;
        d.out = [this](std::string_view line) {
            std::lock_guard guard(lock);
            out.emplace_back(line);
        };
        d.err = [this](std::string_view line) {
            std::lock_guard guard(lock);
            err.emplace_back(line);
        };
        d.makeNemotron = [this](std::optional<coreml::MLModelConfiguration> configuration, Tier) {
            // The bench is expected to leave the model configuration to the recogniser.
            EXPECT_FALSE(configuration.has_value());
            auto instance = std::make_unique<ScriptedNemotron>();
            std::lock_guard guard(lock);
            // Runs with the lock held, so a script must not write through out or err, which take
            // the same non-recursive mutex. The size is read before the push, so the first
            // instance gets index 0.
            if (script) script(*instance, made.size());
            made.push_back(std::move(instance));
            // The bench gets only a wrapper, while the fixture keeps the instance so that tests
            // can inspect it after the run. The reference survives growth of made, since the
            // vector moves the pointers and not the objects.
            return std::make_unique<sidecartest::BorrowedNemotron>(*made.back());
        };
        d.pinRevision = [this](Tier tier) { pinned.push_back(tier); };
        // The brackets show which printed text went through the normaliser.
        d.normalizeSentence = [](std::string_view text) { return std::string("<").append(text).append(">"); };
        d.isNativeAvailable = [] { return true; };
        return d;
    }
};

TEST(NemotronBench, FeedsPacedTenthsAndPrintsStatisticsAndTranscripts) {
    BenchFixture f;
    // Instance 1 transcribes; instance 0 only provisions the models.
    f.script = [](ScriptedNemotron& n, size_t index) {
        // Keys are process calls counted from 1, so words appear in the third and eighth tenths
        // and give two emissions.
        if (index == 1) n.decodedByCall = {{3, {timing("\u2581hi", 0, 0.08)}}, {8, {timing("\u2581you", 0.5, 0.58)}}};
    };
    // 16800 frames at 16 kHz last 1.05 s: ten slices of 1600 frames and a last one of 800, logged
    // as 1.1s.
    const auto path = f.folder.write("speech.wav", floatWav(16000, 1, 16800)).string();
    tandu::runNemotronBench(path, "560", 1, f.dependencies());
    ASSERT_EQ(f.made.size(), 2u);
    EXPECT_TRUE(f.made[0]->processedFrames.empty());
    EXPECT_EQ(f.made[0]->loads, 1);
    EXPECT_EQ(f.made[1]->processedFrames,
              (std::vector<std::uint32_t>{1600, 1600, 1600, 1600, 1600, 1600, 1600, 1600, 1600, 1600, 800}));
    EXPECT_EQ(f.made[1]->processedRates.front(), 16000.0);
    EXPECT_EQ(f.pinned, std::vector<Tier>{Tier::ms560});
    ASSERT_EQ(f.out.size(), 11u);
    EXPECT_EQ(f.out[0], "");
    // Only the start is compared, because the lag figures depend on the timing of the run.
    EXPECT_EQ(f.out[1].rfind("tier=560ms single  emissions=2  mean=", 0), 0u) << f.out[1];
    EXPECT_EQ(Strings(f.out.begin() + 2, f.out.end()),
              (Strings{"(sliding window baseline: mean first-emit wait ~4.5s)", "",
                       "=== FINAL TRANSCRIPT ===", "\u2581hi\u2581you", "========================", "",
                       "=== ITN TRANSCRIPT ===", "<\u2581hi\u2581you>", "======================"}));
    ASSERT_EQ(f.err.size(), 6u);
    EXPECT_EQ(f.err[0], "[bench] tier=560ms instances=1 file=" + path);
    EXPECT_EQ(f.err[1], "[bench] first run downloads ~564MB for this tier");
    EXPECT_EQ(f.err[2], "[bench] 1.1s of audio at 16000 Hz");
    EXPECT_EQ(f.err[3].rfind("[bench] model load: ", 0), 0u);
    EXPECT_EQ(f.err[4], "[bench:a] 2 emissions");
    EXPECT_EQ(f.err[5], "[bench] ITN native available: true");
}

TEST(NemotronBench, OnlyACountOfExactlyOneRunsASingleInstance) {
    const std::pair<std::int64_t, Strings> cases[] = {
        {1, {"tier=1120ms single: no emissions"}},
        {0, {"tier=1120ms 2-up A: no emissions", "tier=1120ms 2-up B: no emissions"}},
        {2, {"tier=1120ms 2-up A: no emissions", "tier=1120ms 2-up B: no emissions"}},
        {5, {"tier=1120ms 2-up A: no emissions", "tier=1120ms 2-up B: no emissions"}},
    };
    for (const auto& [instances, summaries] : cases) {
        SCOPED_TRACE(instances);
        BenchFixture f;
        const auto path = f.folder.write("short.wav", floatWav(16000, 1, 800)).string();
        tandu::runNemotronBench(path, "x", instances, f.dependencies());
        // The extra instance is the provisioning one, so one summary means two instances and two
        // summaries mean three.
        EXPECT_EQ(f.made.size(), summaries.size() + 1);
        ASSERT_GE(f.out.size(), 1 + summaries.size());
        // Skips the blank line printed first; the size assertion above keeps this range inside
        // out.
        EXPECT_EQ(Strings(f.out.begin() + 1, f.out.begin() + 1 + static_cast<std::ptrdiff_t>(summaries.size())),
                  summaries);
    }
}

TEST(NemotronBench, FailuresPrintOneErrorLineAndNothingOnStandardOutput) {
    const struct {
        const char* name;
        std::function<std::string(BenchFixture&)> setUp;
        // Compared as a prefix of the last error line, so the rest of a message may vary.
        std::string error;
    } cases[] = {
        {"a missing file", [](BenchFixture& f) { return (f.folder / "absent.wav").string(); }, "[bench] ERROR: The "},
        {"the provisioning load fails",
         [](BenchFixture& f) {
             f.script = [](ScriptedNemotron& n, size_t index) { n.loadFails = index == 0; };
             return f.folder.write("a.wav", floatWav(16000, 1, 800)).string();
         },
         "[bench] ERROR: scripted load failure"},
        {"instance b fails while feeding",
         [](BenchFixture& f) {
             f.script = [](ScriptedNemotron& n, size_t index) {
                 // Index 2 is the second fed instance. Its failure must also keep back the results
                 // of the first, as nothing may reach standard output.
                 if (index == 2) n.failingCalls = {1};
             };
             return f.folder.write("a.wav", floatWav(16000, 1, 800)).string();
         },
         "[bench] ERROR: scripted process failure 1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        BenchFixture f;
        const auto path = c.setUp(f);
        tandu::runNemotronBench(path, "1120", 2, f.dependencies());
        ASSERT_FALSE(f.err.empty());
        EXPECT_EQ(f.err.back().rfind(c.error, 0), 0u) << f.err.back();
        EXPECT_TRUE(f.out.empty());
    }
}

// A file claiming 10 Hz would be fed one frame a slice for as long as it claims to last (400 s for
// 16 kB): refused before the models are pinned or loaded, with the reason every mode gives.
TEST(NemotronBench, ARateNoRecordingHasIsRefusedBeforeAnyModel) {
    // 999 is the highest whole rate under the 1000 Hz limit.
    for (const std::uint32_t rate : {10u, 999u}) {
        SCOPED_TRACE(rate);
        BenchFixture f;
        const auto path = f.folder.write("slow.wav", floatWav(rate, 1, 20)).string();
        tandu::runNemotronBench(path, "560", 1, f.dependencies());
        EXPECT_EQ(f.err, (Strings{"[bench] tier=560ms instances=1 file=" + path,
                                  "[bench] first run downloads ~564MB for this tier",
                                  "[bench] ERROR: The audio file \"" + path + "\" has a sample rate of " +
                                      std::to_string(rate) + ".0 Hz, below 1000 Hz"}));
        EXPECT_TRUE(f.made.empty());
        EXPECT_TRUE(f.pinned.empty());
        EXPECT_TRUE(f.out.empty());
    }
}

TEST(NemotronBench, AFileWithoutSamplesFeedsNothing) {
    BenchFixture f;
    const auto path = f.folder.write("empty.wav", floatWav(16000, 1, 0)).string();
    tandu::runNemotronBench(path, "1120", 1, f.dependencies());
    ASSERT_EQ(f.made.size(), 2u);
    EXPECT_TRUE(f.made[1]->processedFrames.empty());
    // Finishing does not depend on any slice having been fed.
    EXPECT_EQ(f.made[1]->finishes, 1);
}

}  // namespace
