/*
 * Drives KokoroAneModelStore through loading, sharing, failure, cancellation and cleanup against a
 * loopback hub and a temporary model folder. A test either writes a pack to disk or serves files
 * from the hub, then judges the store by its results, its log lines and the number of requests.
 * Overlap is made repeatable through the log: a hook runs inside the store's own load when a
 * chosen line is written, and starts a second caller or changes the folder at that point. The log
 * sink and the platform version are process-wide, so the fixture sets them up and restores them
 * around each test.
 */
#include "Vocalith/Shared/Download/ModelHub.hpp"
#include "Vocalith/TTS/KokoroAne/Assets/KokoroAneResourceDownloader.hpp"
#include "Vocalith/TTS/KokoroAne/G2P/Mandarin/MandarinG2P.hpp"
#include "Vocalith/TTS/KokoroAne/KokoroAneError.hpp"
#include "Vocalith/TTS/KokoroAne/Pipeline/KokoroAneModelStore.hpp"
#include "platform/concurrency/Cancellation.hpp"
#include "platform/log/MemoryLogSink.hpp"
#include "tests/support/Caught.hpp"
#include "tests/support/LoopbackHub.hpp"
#include "tests/support/LoopbackHubSession.hpp"
#include "tools/harness/TempFolder.hpp"
#include "tests/support/kokoro/KokoroKit.hpp"
#include "tests/support/kokoro/mandarin/MandarinAssets.hpp"

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <gtest/gtest.h>
#include <thread>

namespace vocalith {
namespace {

namespace fs = std::filesystem;
using coreml::MLComputeUnits;
using testsupport::caught;
using testsupport::LoopbackHub;

const std::string kStoreRepo = "Quorvane/kokoro-82m-coreml";

// Forwards every record to a memory sink and runs a hook on records that start with a text.
class StoreHookSink final : public platform::LogSink {
public:
    std::shared_ptr<platform::MemoryLogSink> memory = std::make_shared<platform::MemoryLogSink>();
    std::string trigger;
    // Runs synchronously inside write, so the load that logged the trigger line stands still until
    // the hook returns. Set it together with the trigger before the load starts.
    std::function<void()> hook;

    bool isEnabled(platform::LogType) const override { return true; }
    // The record is stored before the hook runs, so the trigger line precedes whatever the hook
    // causes to be logged. Since write is noexcept, an exception that leaves the hook ends the
    // process.
    void write(const platform::LogRecord& record) noexcept override {
        memory->write(record);
        if (hook && !trigger.empty() && record.message.starts_with(trigger)) {
            // The hook is taken out and cleared before it runs, which makes it fire once.
            // Otherwise a matching line logged while it runs, or by a later load, would start it
            // again.
            auto run = std::move(hook);
            hook = nullptr;
            run();
        }
    }
};

// Yields until a second caller waits for the store's load in progress, or a minute has passed
// (a store that never lets a caller wait then fails the checks that follow).
void kokoroAwaitWaiter(const KokoroAneModelStore& store) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (store.waitingCount() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
}

// Gives each test its own hub session, model folder and log, so request counts and line counts
// start at zero. Stores made within one test share the model folder and the log.
class KokoroStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Tests overwrite the platform version, which outlives the fixture, so the value found
        // here is put back in TearDown.
        previousOS_ = coreml::platformVersion();
        sink_ = std::make_shared<StoreHookSink>();
        platform::installLogSink(sink_);
    }
    void TearDown() override {
        platform::installLogSink(nullptr);
        coreml::setPlatformVersion(previousOS_);
    }
    // The defaults give an English legacy store with the tail on the GPU. The units are passed
    // explicitly so that they do not follow the platform version a test sets. The clock is
    // replaced only by the test that has to move time.
    std::shared_ptr<KokoroAneModelStore> makeStore(KokoroAneVariant variant = KokoroAneVariant::english,
                                                   KokoroAneVersion version = KokoroAneVersion::legacy,
                                                   KokoroAneComputeUnits units = KokoroAneComputeUnits::aneTailGpu(),
                                                   KokoroAneModelStore::Clock clock = {}) {
        return std::make_shared<KokoroAneModelStore>(models_.path(), units, variant, version, std::move(clock));
    }
    // The folder where a store of this variant looks for its pack. Writing a complete pack here
    // beforehand lets a load finish without the hub.
    fs::path pack(KokoroAneVariant variant = KokoroAneVariant::english) const {
        return KokoroAneResourceDownloader::repositoryDirectory(variant, models_.path());
    }
    // Filters by exact category and type. The type defaults to info, so errors have to be asked
    // for by name.
    std::vector<std::string> lines(const std::string& category,
                                   platform::LogType type = platform::LogType::info) const {
        std::vector<std::string> found;
        for (const auto& record : sink_->memory->records())
            if (record.category == category && record.type == type) found.push_back(record.message);
        return found;
    }
    std::string lastLine(const std::string& category) const {
        const auto all = lines(category);
        return all.empty() ? "" : all.back();
    }
    // Matches by prefix, with case and leading spaces significant: "  loaded " counts the model
    // lines and not "Loaded voice pack".
    int countStarting(const std::string& category, const std::string& start,
                      platform::LogType type = platform::LogType::info) const {
        const auto all = lines(category, type);
        return int(std::count_if(all.begin(), all.end(), [&](const std::string& l) { return l.starts_with(start); }));
    }

    testsupport::LoopbackHubSession session_;
    // Refers into session_, so it must stay declared after it: members are initialised in
    // declaration order.
    testsupport::LoopbackHub& hub_ = session_.hub();
    harness::TempFolder models_;
    std::shared_ptr<StoreHookSink> sink_;
    coreml::OperatingSystemVersion previousOS_;
};

TEST_F(KokoroStoreTest, PresetTableOnBothSidesOfTwentySeven) {
    constexpr auto ane = MLComputeUnits::cpuAndNeuralEngine;
    constexpr auto gpu = MLComputeUnits::cpuAndGPU;
    constexpr auto cpu = MLComputeUnits::cpuOnly;
    struct Row {
        int os;
        TtsComputeUnitPreset preset;
        // One unit for each of the seven stages, in order. Between 26 and 27 the default differs
        // only in the fifth and seventh, which move from GPU to CPU.
        KokoroAneComputeUnits units;
    };
    const Row rows[] = {
        {26, TtsComputeUnitPreset::default_, {ane, ane, ane, ane, gpu, ane, gpu}},
        {27, TtsComputeUnitPreset::default_, {ane, ane, ane, ane, cpu, ane, cpu}},
        {27, TtsComputeUnitPreset::allAne, {ane, ane, ane, ane, ane, ane, ane}},
        {26, TtsComputeUnitPreset::cpuAndGpu, {gpu, gpu, gpu, gpu, gpu, gpu, gpu}},
        {27, TtsComputeUnitPreset::cpuOnly, {cpu, cpu, cpu, cpu, cpu, cpu, cpu}},
        {27, TtsComputeUnitPreset::aneTailGpu, {ane, ane, ane, ane, gpu, ane, gpu}},
    };
    for (const Row& row : rows) {
        coreml::setPlatformVersion({row.os, 0, 0});
        EXPECT_EQ(KokoroAneComputeUnits::fromPreset(row.preset), row.units) << row.os << " " << rawValue(row.preset);
    }
    coreml::setPlatformVersion({26, 0, 0});
    EXPECT_EQ(KokoroAneComputeUnits::defaultUnits(), KokoroAneComputeUnits::aneTailGpu());
    // 27.1 rather than 27.0 shows that a later minor version also gets the new default.
    coreml::setPlatformVersion({27, 1, 0});
    EXPECT_EQ(KokoroAneComputeUnits::defaultUnits(), KokoroAneComputeUnits::aneTailCpu());
}

TEST_F(KokoroStoreTest, OverlappingLoadsShareOneDownloadAndOneLoad) {
    testsupport::serveKokoroPack(hub_, "ANE");
    const auto store = makeStore();
    std::thread second;
    // The first load logs this line before it downloads, so the second caller arrives while the
    // work is still ahead.
    sink_->trigger = "Downloading Orvesk Kokoro models";
    sink_->hook = [&] {
        second = std::thread([&] { store->loadIfNeeded(); });
        // Holding the first load until the second caller waits guarantees the overlap. Without it
        // the second could arrive after the end and find the store already loaded, which would
        // prove nothing about sharing.
        kokoroAwaitWaiter(*store);
    };
    store->loadIfNeeded();
    // Both callers must be done before the counts below are read.
    second.join();
    EXPECT_TRUE(store->isLoaded());
    // vocab.json stands for the whole pack: a second download would have asked for it twice.
    EXPECT_EQ(hub_.requestCount(LoopbackHub::resolvePath(kStoreRepo, "main", "ANE/vocab.json")), 1);
    EXPECT_EQ(countStarting("KokoroAneModelStore", "Loading 7 KokoroAne CoreML models from "), 1);
    EXPECT_EQ(countStarting("KokoroAneModelStore", "  loaded "), 7);
    EXPECT_EQ(lastLine("KokoroAneModelStore"), "Loaded voice pack 'af_heart'");
    // The load has already read the default voice, so both calls return that same pack and the
    // count of "Loaded voice pack" lines stays at one.
    EXPECT_EQ(store->voicePack("af_heart"), store->voicePack("af_heart"));
    EXPECT_EQ(countStarting("KokoroAneModelStore", "Loaded voice pack"), 1);
}

TEST_F(KokoroStoreTest, OverlappingLoadsShareAFailureAndAThirdStartsAfresh) {
    const std::string listing = LoopbackHub::treePath(kStoreRepo, "main", "ANE");
    // Queued 100 times, so that repeated requests within an attempt and the later third attempt
    // still meet the failure.
    hub_.respondNext(listing, testsupport::CannedResponse::json(500, "{}"), 100);
    const auto store = makeStore();
    std::thread second;
    std::string secondError;
    sink_->trigger = "Downloading Orvesk Kokoro models";
    sink_->hook = [&] {
        second = std::thread([&] {
            // An exception that left the thread function would end the process, so its text is
            // kept for comparison with the first caller's.
            try {
                store->loadIfNeeded();
            } catch (const std::exception& error) {
                secondError = error.what();
            }
        });
        kokoroAwaitWaiter(*store);
    };
    std::string firstError;
    try {
        store->loadIfNeeded();
    } catch (const std::exception& error) {
        firstError = error.what();
    }
    // The join also makes secondError readable here, because the other thread writes it without a
    // lock.
    second.join();
    EXPECT_FALSE(firstError.empty());
    EXPECT_EQ(secondError, firstError);
    // May be more than one if an attempt repeats its request, so it serves as the measure for the
    // third attempt instead of a fixed number.
    const int afterTwo = hub_.requestCount(listing);
    EXPECT_THROW(store->loadIfNeeded(), std::exception);
    // The third caller's fresh attempt asks as often as the one attempt the overlapping two shared.
    EXPECT_EQ(hub_.requestCount(listing) - afterTwo, afterTwo);
    EXPECT_FALSE(store->isLoaded());
}

TEST_F(KokoroStoreTest, MissingTailFailsAfterSixModels) {
    testsupport::writeKokoroPack(pack(), "ANE");
    const auto store = makeStore();
    sink_->trigger = "Loading 7 KokoroAne CoreML models";
    // The folder goes only once loading has begun, so the load itself meets the gap. The zero
    // requests checked at the end show that the store does not turn to the hub for it.
    sink_->hook = [&] { fs::remove_all(pack() / "KokoroTail_v2.mlmodelc"); };
    const auto failure = caught<KokoroAneError>([&] { store->loadIfNeeded(); });
    ASSERT_TRUE(failure);
    EXPECT_STREQ(failure->what(), "KokoroAne model 'KokoroTail_v2.mlmodelc' not loaded. Call initialize() first.");
    // The tail is loaded last, so the other six have already succeeded when it fails.
    EXPECT_EQ(countStarting("KokoroAneModelStore", "  loaded "), 6);
    EXPECT_FALSE(store->isLoaded());
    // Albert was among the six that loaded, yet it is refused: a partial load hands out none of
    // its models.
    EXPECT_THROW(store->model(KokoroAneStage::albert), KokoroAneError);
    EXPECT_EQ(hub_.requests().size(), 0u);
}

// The pack on disk satisfies the Spanish store except for its default voice. The voice is read
// after the models and vocabulary are in place, so loadIfNeeded throws while isLoaded is true. An
// exception from a legacy load therefore does not imply an unloaded store.
TEST_F(KokoroStoreTest, FailingDefaultVoiceLeavesTheLegacyStoreLoaded) {
    testsupport::writeKokoroPack(pack(), "ANE");
    const auto store = makeStore(KokoroAneVariant::spanish);
    const auto failure = caught<KokoroAneError>([&] { store->loadIfNeeded(); });
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->errorCase(), KokoroAneError::Case::voiceNotFound);
    EXPECT_TRUE(store->isLoaded());
    EXPECT_NO_THROW(store->model(KokoroAneStage::tail));
    EXPECT_EQ(store->vocabulary()->map().size(), 26u);
}

// Each row breaks one condition and keeps the others, so the message shows which check refused.
// The checks cover the platform version, the variant and the compute units, and the empty request
// list shows that they run before any download.
TEST_F(KokoroStoreTest, V3RefusalsComeBeforeAnyRequest) {
    struct Row {
        int os;
        KokoroAneVariant variant;
        KokoroAneComputeUnits units;
        const char* message;
    };
    const Row rows[] = {
        {14, KokoroAneVariant::english, KokoroAneComputeUnits::aneTailGpu(),
         "KokoroAne input processing failed: ANE-v3 requires macOS 15 / iOS 18 or newer"},
        {26, KokoroAneVariant::french, KokoroAneComputeUnits::aneTailGpu(),
         "KokoroAne input processing failed: ANE-v3 currently supports English, Japanese and Mandarin"},
        {26, KokoroAneVariant::japanese, KokoroAneComputeUnits::allAne(),
         "KokoroAne input processing failed: ANE-v3 uses its validated hybrid ANE/GPU routing; use default compute "
         "units"},
        // The default is computed at the read: OS 27's default is not OS 26's.
        {26, KokoroAneVariant::english, KokoroAneComputeUnits::aneTailCpu(),
         "KokoroAne input processing failed: ANE-v3 uses its validated hybrid ANE/GPU routing; use default compute "
         "units"},
    };
    for (const Row& row : rows) {
        // Must come before the load, which compares the store's units with the default for the
        // version in force. aneTailCpu is the default on 27 and is refused here on 26.
        coreml::setPlatformVersion({row.os, 0, 0});
        const auto store = makeStore(row.variant, KokoroAneVersion::v3, row.units);
        const auto failure = caught<KokoroAneError>([&] { store->loadIfNeeded(); });
        ASSERT_TRUE(failure) << row.message;
        EXPECT_STREQ(failure->what(), row.message);
        EXPECT_FALSE(store->isLoaded());
    }
    EXPECT_EQ(hub_.requests().size(), 0u);
}

TEST_F(KokoroStoreTest, SpanishLexiconBacksOffForFiveMinutes) {
    // The store's clock reads this variable by reference, so adding to it moves the store's time
    // without waiting.
    auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
    const auto store = makeStore(KokoroAneVariant::spanish, KokoroAneVersion::legacy,
                                 KokoroAneComputeUnits::aneTailGpu(), [&] { return now; });
    const std::string path = LoopbackHub::resolvePath(kStoreRepo, "main", "es_lexicon_cache.json");
    // A failed fetch gives an empty lexicon instead of an exception; the failure shows only in the
    // error line.
    EXPECT_TRUE(store->spanishLexicon().lower.empty());
    EXPECT_EQ(hub_.requestCount(path), 1);
    // One second short of five minutes: the empty lexicon is returned again without a request and
    // without a second error line.
    now += std::chrono::seconds(299);
    EXPECT_TRUE(store->spanishLexicon().lower.empty());
    EXPECT_EQ(hub_.requestCount(path), 1);
    EXPECT_EQ(countStarting("KokoroAneModelStore", "Spanish lexicon unavailable (", platform::LogType::error), 1);
    hub_.addFile(kStoreRepo, "main", "es_lexicon_cache.json", R"({"lower":{"wifi":["w","i","f","i"]}})");
    // Exactly 300 seconds after the failure the next fetch is allowed, so the limit itself counts
    // as expired. The file is on the hub by now, and the second request succeeds.
    now += std::chrono::seconds(1);
    EXPECT_EQ(store->spanishLexicon().lower.size(), 1u);
    EXPECT_EQ(hub_.requestCount(path), 2);
    EXPECT_EQ(lastLine("KokoroAneModelStore"), "Loaded Spanish lexicon (1 exceptions)");
}

TEST_F(KokoroStoreTest, CancelledSpanishFetchArmsNoBackOff) {
    const auto store = makeStore(KokoroAneVariant::spanish);
    std::stop_source stop;
    // Stopped before the call, and the file is available, so cancellation is the only reason for
    // the fetch to fail.
    stop.request_stop();
    hub_.addFile(kStoreRepo, "main", "es_lexicon_cache.json", R"({"lower":{"wifi":["w","i","f","i"]}})");
    EXPECT_THROW(store->spanishLexicon(stop.get_token()), platform::CancellationError);
    // With no time passed, a back-off like the one after a failed fetch would give an empty
    // lexicon here. One entry shows that cancellation is not treated as a failure of the hub.
    EXPECT_EQ(store->spanishLexicon().lower.size(), 1u);
}

TEST_F(KokoroStoreTest, MandarinFrontEndWithoutOptionalParts) {
    testsupport::writeKokoroPack(pack(KokoroAneVariant::mandarin), "ANE-zh");
    // Only the single-character and phrase tables are served. The log line below reports the
    // absent jieba and g2pw parts as off, and the pipeline is still built.
    hub_.addFile(kStoreRepo, "main", "ANE-zh/assets/pinyin_single.bin",
                 testsupport::mandarin::singlesBytes({{U'中', {"zhōng"}}, {U'文', {"wén"}}}));
    hub_.addFile(kStoreRepo, "main", "ANE-zh/assets/pinyin_phrases.bin",
                 testsupport::mandarin::phrasesBytes({{"中文", {"zhōng", "wén"}}}));
    const auto store = makeStore(KokoroAneVariant::mandarin);
    EXPECT_THROW(store->mandarinG2PPipeline(), KokoroAneError);  // before the load: no folder yet
    store->loadIfNeeded();
    const auto g2p = store->mandarinG2PPipeline();
    EXPECT_EQ(lastLine("KokoroAneModelStore"), "Loaded Mandarin G2P (phrases=1, singles=2, jieba=false, g2pw=off)");
    // The pipeline is built once and then reused, so both calls return the same one.
    EXPECT_EQ(store->mandarinG2PPipeline(), g2p);
    MandarinCustomLexicon custom = MandarinCustomLexicon::fromTokenTexts({{"中文", {"zhong4", "wen2"}}});
    store->setMandarinCustomLexicon(custom);
    // The cached pipeline does not hide a lexicon set later: the next call returns one that
    // carries it, without a reload.
    EXPECT_EQ(store->mandarinG2PPipeline()->customLexicon.count(), 1u);
    const auto english = makeStore();
    EXPECT_STREQ(caught<KokoroAneError>([&] { english->mandarinG2PPipeline(); })->what(),
                 "KokoroAne input processing failed: Mandarin G2P requested on a non-mandarin store");
}

// The hook runs inside the load that it cancels, so cleanup must return without waiting for that
// load to end, or both would hang. The loading caller and the waiting one each get a
// CancellationError.
TEST_F(KokoroStoreTest, CleanupDuringALoadCancelsEveryWaiter) {
    testsupport::writeKokoroPack(pack(), "ANE");
    const auto store = makeStore();
    std::thread waiter;
    bool waiterCancelled = false;
    sink_->trigger = "Loading 7 KokoroAne CoreML models";
    sink_->hook = [&] {
        waiter = std::thread([&] {
            try {
                store->loadIfNeeded();
            } catch (const platform::CancellationError&) {
                waiterCancelled = true;
            }
        });
        // Cleanup has to find a caller already waiting; otherwise the second thread could start a
        // load of its own afterwards and succeed.
        kokoroAwaitWaiter(*store);
        store->cleanup();
    };
    EXPECT_THROW(store->loadIfNeeded(), platform::CancellationError);
    waiter.join();
    EXPECT_TRUE(waiterCancelled);
    EXPECT_FALSE(store->isLoaded());
    EXPECT_THROW(store->vocabulary(), KokoroAneError);
    // Cleanup leaves the store usable. The hook was used up by the first load, so this one runs
    // undisturbed from the pack on disk.
    store->loadIfNeeded();
    EXPECT_TRUE(store->isLoaded());
}

TEST_F(KokoroStoreTest, UnloadedStoreRefusals) {
    const auto legacy = makeStore();
    const auto v3 = makeStore(KokoroAneVariant::english, KokoroAneVersion::v3);
    const std::vector<std::int32_t> ids{0, 1, 0};
    const std::vector<float> half(128, 0.0f);
    // Pairs a call with its exact message. Calls that need loaded data name the missing item, and
    // the voice row names the repository instead of 'af_heart', since without a load there is no
    // folder to search. The two G2P rows fail on the variant, which is reported ahead of the
    // missing load.
    const std::vector<std::pair<std::function<void()>, std::string>> rows{
        {[&] { legacy->model(KokoroAneStage::noise); },
         "KokoroAne model 'KokoroNoise_v2.mlmodelc' not loaded. Call initialize() first."},
        {[&] { legacy->vocabulary(); }, "KokoroAne model 'vocab.json' not loaded. Call initialize() first."},
        {[&] { legacy->voicePack("af_heart"); },
         "KokoroAne model 'voice pack (repo not initialized)' not loaded. Call initialize() first."},
        {[&] { v3->synthesizeV3(ids, half, half, 1.0f); },
         "KokoroAne model 'ANE-v3' not loaded. Call initialize() first."},
        {[&] { legacy->japaneseG2PPipeline(); },
         "KokoroAne input processing failed: Japanese G2P requested on a non-japanese store"},
        {[&] { legacy->frenchG2PPipeline(); },
         "KokoroAne input processing failed: French G2P requested on a non-french store"},
    };
    for (const auto& [call, message] : rows) {
        const auto failure = caught<KokoroAneError>(call);
        ASSERT_TRUE(failure) << message;
        EXPECT_EQ(std::string(failure->what()), message);
    }
    EXPECT_EQ(hub_.requests().size(), 0u);
}

TEST_F(KokoroStoreTest, TimingMap) {
    // A name counts for a stage if it equals the stage's name or continues it with an underscore.
    // Albert 1 and Albert_64 2 add up to 3, and Decoder_120 10 and Decoder_200 20 to 30.
    // Albertine, with its 100, belongs to no stage and is dropped, and PostAlbert does not count
    // towards Albert.
    const KokoroAneStageTimings timings = KokoroAneModelStore::v3Timings({{"Albert", 1},
                                                                          {"Albert_64", 2},
                                                                          {"Albertine", 100},
                                                                          {"PostAlbert", 3},
                                                                          {"Alignment", 4},
                                                                          {"Prosody", 5},
                                                                          {"Noise", 6},
                                                                          {"Vocoder", 7},
                                                                          {"Tail", 8},
                                                                          {"NativeSource", 9},
                                                                          {"Decoder_120", 10},
                                                                          {"Decoder_200", 20},
                                                                          {"SourceGenerator", 11}});
    KokoroAneStageTimings expected;
    expected.albert = 3;
    expected.postAlbert = 3;
    expected.alignment = 4;
    expected.prosody = 5;
    expected.noise = 6;
    expected.vocoder = 7;
    expected.tail = 8;
    expected.nativeSource = 9;
    expected.decoder = 30;
    expected.generator = 11;
    EXPECT_EQ(timings, expected);
    // With no entries each stage keeps its default value.
    EXPECT_EQ(KokoroAneModelStore::v3Timings({}), KokoroAneStageTimings{});
}

}  // namespace
}  // namespace vocalith
