#include "Vocalith/Enhancement/LocalVqeManager.hpp"
#include "Vocalith/ModelNames.hpp"
#include "Vocalith/Repo.hpp"
#include "Vocalith/Shared/Download/ModelHub.hpp"
#include "platform/concurrency/Cancellation.hpp"
#include "platform/log/MemoryLogSink.hpp"
#include "tests/Vocalith/Shared/Audio/AudioFixtures.hpp"
#include "tests/support/Caught.hpp"
#include "tests/support/VoiceActivityStandIns.hpp"
#include "tests/support/standin/Executor.hpp"
#include "tests/support/standin/WriteBundle.hpp"
#include "tools/harness/TempFolder.hpp"

#include <atomic>
#include <condition_variable>
#include <functional>
#include <gtest/gtest.h>
#include <mutex>
#include <numeric>
#include <random>
#include <thread>

namespace vocalith {
namespace {

using testsupport::caught;
using testsupport::localVqeDelayBundle;

// "localvqe-delay" behind a call counter and an optional gate that holds every call until opened.
struct CallLog {
    // Counts calls that got past the gate. It is atomic because run() raises it after letting go
    // of the mutex and tests read it without locking.
    std::atomic<int> calls{0};
    std::mutex mutex;
    std::condition_variable changed;
    // Guarded by the mutex, like `entered`; a change that should release held calls has to be
    // followed by a notify.
    bool gated = false;
    // Raised before the gate, so a test can tell that a call is being held while `calls` has not
    // moved yet.
    int entered = 0;

    // Wakes nobody, so it belongs where no call is held at the gate.
    void reset() {
        std::lock_guard lock(mutex);
        calls = 0;
        gated = false;
        entered = 0;
    }
    // Blocks until that many calls have arrived since the last reset, whether or not they were let
    // through.
    void waitForEntered(int count) {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return entered >= count; });
    }
    // One condition variable serves both the held calls and waitForEntered(), so notify_all is
    // needed: a single wake-up could reach the wrong waiter.
    void open() {
        std::lock_guard lock(mutex);
        gated = false;
        changed.notify_all();
    }
};

// A single log for the process, because the executors are made by a registered factory that has no
// link to the running test.
CallLog& callLog() {
    static CallLog log;
    return log;
}

class CountedDelay : public coreml::standin::Executor {
public:
    explicit CountedDelay(const coreml::MLModelDescription& description)
        : inner_(coreml::standin::makeExecutor("localvqe-delay", nlohmann::json::object(), description)) {}
    // Announces the call, waits at the gate, then passes the work to the delay executor. Waiting
    // releases the mutex, so a test can still open the gate, and the inner run happens outside the
    // lock.
    std::map<std::string, coreml::MLFeatureValue> run(const coreml::standin::Invocation& invocation) override {
        CallLog& log = callLog();
        {
            std::unique_lock lock(log.mutex);
            ++log.entered;
            log.changed.notify_all();
            log.changed.wait(lock, [&] { return !log.gated; });
        }
        ++log.calls;
        return inner_->run(invocation);
    }

private:
    std::unique_ptr<coreml::standin::Executor> inner_;
};

class LocalVqeTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Registration has to come before a bundle naming this kind is loaded. LocalVqeLoadingTest
        // inherits this step, so the same name is registered again for that suite.
        coreml::standin::registerExecutor("counted-localvqe",
                                          [](const nlohmann::json&, const coreml::MLModelDescription& d) {
                                              return std::make_unique<CountedDelay>(d);
                                          });
    }
    void SetUp() override { callLog().reset(); }

    // Writes the description to disk and loads it as a real bundle would be. The default argument
    // is a null json, which stands for the counted delay model of the given block size.
    std::shared_ptr<coreml::MLModel> model(int samplesPerCall, nlohmann::json description = {}) {
        if (description.is_null()) description = localVqeDelayBundle(samplesPerCall, "counted-localvqe");
        const auto path = folder_ / ("LocalVQE-" + std::to_string(bundles_++) + ".mlmodelc");
        coreml::testing::writeBundle(path, description);
        return coreml::MLModel::load(path);
    }
    std::unique_ptr<LocalVqeStream> stream(int samplesPerCall) {
        return std::make_unique<LocalVqeStream>(model(samplesPerCall), samplesPerCall);
    }

    harness::TempFolder folder_{"localvqe"};
    // Numbers the bundle folders, so several models made in one test do not overwrite each other.
    int bundles_ = 0;
};

// Values whose sums and differences are exact in float, so mic − ref gives the speech back bit for bit.
std::vector<float> exactSignal(size_t count, unsigned seed) {
    std::mt19937 generator(seed);
    std::uniform_int_distribution<int> value(-4096, 4096);
    std::vector<float> samples(count);
    // Multiples of 1/8192 within ±0.5: a sum of two needs at most 8192 steps, far less than the 24
    // bits a float holds exactly.
    for (auto& s : samples) s = static_cast<float>(value(generator)) / 8192.0f;
    return samples;
}

// The result has the length of `a`, so `b` must be at least as long.
std::vector<float> plus(const std::vector<float>& a, const std::vector<float>& b) {
    std::vector<float> sum(a.size());
    for (size_t i = 0; i < a.size(); ++i) sum[i] = a[i] + b[i];
    return sum;
}

TEST_F(LocalVqeTest, OutputCountsFollowTheBlocksAndTheDelay) {
    struct Case {
        int samplesPerCall;
        std::vector<size_t> pushes;
        std::vector<size_t> returned;  // per push
        size_t flushed;
        int calls;
    };
    // Calls come to (total + 256) / block, rounded up, because flush pads with silence until the
    // delayed samples are out. For 1000 samples at 256, three full blocks give 768 - 256 = 512,
    // and the flush needs two more calls for the other 488. At 4096, a push of 5000 runs one block
    // and returns 4096 - 256 = 3840. A clip without samples runs no call.
    const Case cases[] = {
        {256, {300, 212}, {0, 256}, 256, 3}, {4096, {5000}, {3840}, 1160, 2}, {4096, {100}, {0}, 100, 1},
        {256, {1000}, {512}, 488, 5},        {256, {0, 0}, {0, 0}, 0, 0},     {256, {}, {}, 0, 0},
        {256, {100, 100}, {0, 0}, 200, 2},   {256, {256}, {0}, 256, 2},
    };
    for (const Case& c : cases) {
        // SetUp() clears the log once per test, but the counts here are per row.
        callLog().reset();
        auto s = stream(c.samplesPerCall);
        size_t total = 0;
        for (size_t i = 0; i < c.pushes.size(); ++i) {
            const auto mic = exactSignal(c.pushes[i], static_cast<unsigned>(i));
            const auto out = s->enhance(mic, std::vector<float>(mic.size(), 0.0f));
            EXPECT_EQ(out.size(), c.returned[i]) << c.samplesPerCall << " push " << i;
            total += out.size();
        }
        EXPECT_EQ(s->flush().size(), c.flushed) << c.samplesPerCall;
        EXPECT_EQ(callLog().calls.load(), c.calls) << c.samplesPerCall;
        // A flush right after a flush is empty and calls nothing.
        EXPECT_TRUE(s->flush().empty());
        EXPECT_EQ(callLog().calls.load(), c.calls);
        // No sample is lost or added: what the pushes and the flush return adds up to what went
        // in.
        EXPECT_EQ(total + c.flushed, std::accumulate(c.pushes.begin(), c.pushes.end(), size_t{0}));
    }
}

TEST_F(LocalVqeTest, AClipComesBackAlignedSampleForSampleOverAnyPushSizes) {
    for (int samplesPerCall : {256, 4096}) {
        for (unsigned seed = 0; seed < 4; ++seed) {
            std::mt19937 generator(seed);
            const size_t length = std::uniform_int_distribution<size_t>(1, 20000)(generator);
            const auto speech = exactSignal(length, seed + 10);
            const auto reference = exactSignal(length, seed + 20);
            const auto mic = plus(speech, reference);
            auto s = stream(samplesPerCall);
            std::vector<float> output;
            size_t at = 0;
            while (at < length) {
                // A piece may be empty, which must neither disturb the clip nor end the loop; the
                // last piece is cut to what remains.
                const size_t n = std::min(length - at, std::uniform_int_distribution<size_t>(0, 5000)(generator));
                const auto part = s->enhance(std::span(mic).subspan(at, n), std::span(reference).subspan(at, n));
                output.insert(output.end(), part.begin(), part.end());
                at += n;
            }
            const auto tail = s->flush();
            output.insert(output.end(), tail.begin(), tail.end());
            EXPECT_EQ(output, speech) << samplesPerCall << " seed " << seed;
        }
    }
}

TEST_F(LocalVqeTest, UnequalCountsFailBeforeTheStreamChanges) {
    auto s = stream(256);
    const auto first = exactSignal(100, 1);
    EXPECT_TRUE(s->enhance(first, std::vector<float>(100, 0.0f)).empty());
    // 1000 samples would fill several blocks, so a length check made too late would show in the
    // output below.
    const auto error = caught<LocalVqeError>([&] { s->enhance(std::vector<float>(1000), std::vector<float>(999)); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->errorCase(), LocalVqeError::Case::lengthMismatch);
    EXPECT_STREQ(error->what(), "LocalVQE mic (1000) and reference (999) sample counts differ");
    // The first 100 samples are still pending: the clip goes on from them.
    const auto second = exactSignal(156, 2);
    // 100 + 156 fills exactly one block, whose output is the dropped delay; the samples themselves
    // come with the flush.
    EXPECT_TRUE(s->enhance(second, std::vector<float>(156, 0.0f)).empty());
    auto output = s->flush();
    auto expected = first;
    expected.insert(expected.end(), second.begin(), second.end());
    EXPECT_EQ(output, expected);
}

TEST_F(LocalVqeTest, ModelsOutsideTheContractAreRefusedAtConstruction) {
    // Works on its own copy of the description. Erasing invalidates the iterator, so the loop has
    // to stop right there.
    auto without = [](nlohmann::json description, const std::string& input) {
        auto& inputs = description["functions"][0]["inputs"];
        for (auto it = inputs.begin(); it != inputs.end(); ++it)
            if ((*it)["name"] == input) {
                inputs.erase(it);
                break;
            }
        return description;
    };
    auto withInput = [](nlohmann::json description, nlohmann::json input) {
        description["functions"][0]["inputs"].push_back(std::move(input));
        return description;
    };
    auto reshaped = [](nlohmann::json description, const std::string& input, std::vector<int64_t> shape) {
        for (auto& f : description["functions"][0]["inputs"])
            if (f["name"] == input) f["shape"] = shape;
        return description;
    };
    // Puts an executor of kind "zeros" in place of the delay and leaves inputs and outputs alone.
    // The rows with edited inputs use it; the plain 4096 bundle keeps its delay.
    auto zeros = [](nlohmann::json description) {
        description["functions"][0]["executor"] = {{"kind", "zeros"}};
        return description;
    };
    struct Case {
        nlohmann::json description;
        int samplesPerCall;
        std::string message;
    };
    // The {256, 1} row holds the right number of values in the wrong shape, which is why its
    // message names 256 twice. The size limit is 2^24 values, and the two oversized rows ask for
    // 2^25.
    const Case cases[] = {
        {zeros(without(localVqeDelayBundle(256), "ref")), 256, "model lacks 'mic'/'ref' inputs"},
        {zeros(without(localVqeDelayBundle(256), "mic")), 256, "model lacks 'mic'/'ref' inputs"},
        {localVqeDelayBundle(4096), 256, "model consumes 4096 samples per call, expected 256"},
        {zeros(reshaped(localVqeDelayBundle(256), "ref", {256, 1})), 256,
         "model consumes 256 samples per call, expected 256"},
        {zeros(withInput(localVqeDelayBundle(256), {{"name", "in_x"}, {"dataType", "float32"}, {"shape", {1, 2}}})),
         256, "state 'x' has no matching output"},
        {zeros(without(localVqeDelayBundle(256), "in_tail")), 256, "model exposes no in_*/out_* state tensors"},
        // 128 MiB of state, allocated again at every reset.
        {zeros(reshaped(localVqeDelayBundle(256), "in_tail", {1, 1 << 25})), 256,
         "state 'tail' holds more than 16777216 values"},
        {zeros(reshaped(reshaped(localVqeDelayBundle(256), "mic", {1, 1 << 25}), "ref", {1, 1 << 25})), 256,
         "model consumes more than 16777216 samples per call, expected 256"},
    };
    for (const Case& c : cases) {
        auto m = model(c.samplesPerCall, c.description);
        // Loading the bundle succeeds; it is the stream's constructor that compares the model with
        // the contract.
        const auto error = caught<LocalVqeError>([&] { LocalVqeStream(m, c.samplesPerCall); });
        ASSERT_TRUE(error) << c.message;
        EXPECT_EQ(error->errorCase(), LocalVqeError::Case::modelLoadingFailed);
        EXPECT_EQ(std::string(error->what()), "Failed to load LocalVQE model: " + c.message);
        // The manager raises the same error when it makes a stream, not before.
        LocalVqeConfig config;
        config.chunk = c.samplesPerCall == 256 ? LocalVqeChunk::realtime16ms : LocalVqeChunk::batch256ms;
        LocalVqeManager manager(config, m);
        // Being available means that a model is present, not that it fits, so this holds for the
        // refused models as well.
        EXPECT_TRUE(manager.isAvailable());
        EXPECT_TRUE(caught<LocalVqeError>([&] { manager.process(std::vector<float>(10)); }));
    }
}

TEST_F(LocalVqeTest, AFailedCallDropsTheClipAndTheNextPushStartsANewOne) {
    auto description = localVqeDelayBundle(256, "counted-localvqe");
    // Makes the second prediction fail. The first push uses up one call, and the 300 samples of
    // the next push trigger the failing one.
    description["failures"] = {{"prediction", 2}};
    auto s = std::make_unique<LocalVqeStream>(model(256, description), 256);
    EXPECT_TRUE(s->enhance(exactSignal(256, 1), std::vector<float>(256)).empty());
    const auto error = caught<LocalVqeError>([&] { s->enhance(exactSignal(300, 2), std::vector<float>(300)); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->errorCase(), LocalVqeError::Case::modelProcessingFailed);
    EXPECT_TRUE(std::string(error->what()).starts_with("LocalVQE processing failed: "));
    // A new clip: nothing pending, 256 samples dropped again, zero states.
    EXPECT_TRUE(s->flush().empty());
    const auto clip = exactSignal(700, 3);
    auto output = s->enhance(clip, std::vector<float>(700));
    // Two full blocks give 512 samples, less the 256 dropped at the start of a clip. Had the
    // failed clip's state survived, its samples would show up here.
    EXPECT_EQ(output.size(), 256u);
    const auto tail = s->flush();
    output.insert(output.end(), tail.begin(), tail.end());
    EXPECT_EQ(output, clip);
}

TEST_F(LocalVqeTest, ResetDropsTheClipWithoutOutput) {
    auto s = stream(256);
    // One block has run and 44 samples are pending, so the reset has both model state and waiting
    // input to discard.
    EXPECT_TRUE(s->enhance(exactSignal(300, 1), std::vector<float>(300)).empty());
    s->reset();
    const auto clip = exactSignal(512, 2);
    const auto output = s->enhance(clip, std::vector<float>(512));
    EXPECT_EQ(output, std::vector<float>(clip.begin(), clip.begin() + 256));
    EXPECT_EQ(s->flush(), std::vector<float>(clip.begin() + 256, clip.end()));
}

// One thread holds the stream inside a gated model call while two others queue for it, one with a
// stop token. The stopped one has to give up while the gate is still shut, and the other has to
// run once the holder is done.
TEST_F(LocalVqeTest, AnOperationWaitsForTheHolderAndAStoppedWaiterFailsWithoutTakingTheStream) {
    auto s = stream(256);
    const auto first = exactSignal(256, 1);
    const auto second = exactSignal(256, 2);
    {
        // The lock must be gone before the holder starts, since the model call takes the same
        // mutex on entry.
        std::lock_guard lock(callLog().mutex);
        callLog().gated = true;
    }
    std::vector<float> firstOut, secondOut;
    std::jthread holder([&] { firstOut = s->enhance(first, std::vector<float>(256)); });
    // Makes sure the holder owns the stream before the other threads ask for it; without this the
    // order would be open.
    callLog().waitForEntered(1);
    std::stop_source stop;
    bool cancelled = false;
    std::jthread stopped([&] {
        try {
            s->enhance(exactSignal(256, 9), std::vector<float>(256), stop.get_token());
        } catch (const platform::CancellationError&) {
            cancelled = true;
        }
    });
    std::jthread waiter([&] { secondOut = s->enhance(second, std::vector<float>(256)); });
    stop.request_stop();
    // Returns while the gate is still closed, which shows that a stopped waiter does not need the
    // holder to finish. The join also makes the plain bool readable from this thread.
    stopped.join();
    EXPECT_TRUE(cancelled);
    callLog().open();
    holder.join();
    waiter.join();
    EXPECT_TRUE(firstOut.empty());  // the delay
    EXPECT_EQ(secondOut, first);    // ran after the holder, on its state
    // One call each for the holder and the waiter; the stopped push never reached the model.
    EXPECT_EQ(callLog().calls.load(), 2);
}

TEST_F(LocalVqeTest, AStopBeforeAnOperationChangesNothing) {
    auto s = stream(256);
    const auto clip = exactSignal(300, 1);
    EXPECT_TRUE(s->enhance(clip, std::vector<float>(300)).empty());
    std::stop_source stop;
    stop.request_stop();
    EXPECT_THROW(s->enhance(exactSignal(10, 2), std::vector<float>(10), stop.get_token()), platform::CancellationError);
    EXPECT_THROW(s->flush(stop.get_token()), platform::CancellationError);
    EXPECT_THROW(s->reset(stop.get_token()), platform::CancellationError);
    // Exactly the 300 samples come back: the stopped push added none of its 10, the stopped flush
    // took none and the stopped reset dropped none.
    EXPECT_EQ(s->flush(), std::vector<float>(clip.begin(), clip.end()));
}

TEST_F(LocalVqeTest, TheManagerProcessesWholeSignalsAndFiles) {
    LocalVqeConfig config;
    config.chunk = LocalVqeChunk::realtime16ms;
    LocalVqeManager manager(config, model(256));
    EXPECT_EQ(manager.makeStream()->samplesPerCall(), 256);
    EXPECT_EQ(manager.makeStream()->stateCount(), 1);
    EXPECT_TRUE(manager.process(std::vector<float>{}).empty());
    EXPECT_EQ(callLog().calls.load(), 0);

    const auto speech = exactSignal(1000, 1);
    const auto reference = exactSignal(1000, 2);
    EXPECT_EQ(manager.process(plus(speech, reference), reference), speech);
    // 1000 samples plus the 256 of delay take five blocks of 256.
    EXPECT_EQ(callLog().calls.load(), 5);
    // Nothing of the first call reaches the second.
    EXPECT_EQ(manager.process(plus(speech, reference), reference), speech);
    EXPECT_EQ(manager.process(speech), speech);
    EXPECT_THROW(manager.process(std::vector<float>(1000), std::vector<float>(999)), LocalVqeError);

    // Files: 16-bit WAVs at 16 kHz. A short reference is padded with silence, a long one cut,
    // none is silence.
    auto toPcm = [](const std::vector<float>& s) { return fixtures::toPcm16(s); };
    // Takes samples through the same 16-bit conversion as the WAV files, so that results can be
    // compared exactly.
    auto fromPcm = [&](const std::vector<float>& s) {
        std::vector<float> back;
        for (int16_t v : fixtures::toPcm16(s)) back.push_back(static_cast<float>(v) / 32768.0f);
        return back;
    };
    const auto quarter = std::vector<float>(1000, 0.25f);
    const auto eighth = std::vector<float>(1000, 0.125f);
    fixtures::writeFile(folder_ / "mic.wav", fixtures::pcm16Wav(16000, 1, toPcm(quarter)));
    fixtures::writeFile(folder_ / "short.wav",
                        fixtures::pcm16Wav(16000, 1, toPcm(std::vector<float>(eighth.begin(), eighth.begin() + 400))));
    fixtures::writeFile(folder_ / "long.wav", fixtures::pcm16Wav(16000, 1, toPcm(std::vector<float>(3000, 0.125f))));
    const auto mic = fromPcm(quarter);
    std::vector<float> expectShort(1000), expectLong(1000);
    for (size_t i = 0; i < 1000; ++i) {
        // After sample 400 the short reference has run out and silence is subtracted. The exact
        // comparison needs 0.125 to come back from the file unchanged, as 4096 / 32768.
        expectShort[i] = mic[i] - (i < 400 ? 0.125f : 0.0f);
        expectLong[i] = mic[i] - 0.125f;
    }
    EXPECT_EQ(manager.process(folder_ / "mic.wav", folder_ / "short.wav"), expectShort);
    EXPECT_EQ(manager.process(folder_ / "mic.wav", folder_ / "long.wav"), expectLong);
    EXPECT_EQ(manager.process(folder_ / "mic.wav", std::nullopt), mic);
    EXPECT_ANY_THROW(manager.process(folder_ / "missing.wav", std::nullopt));
}

// A manager can be built around a null model; both ways of using it then fail with an error that
// says so instead of touching the pointer.
TEST_F(LocalVqeTest, WithoutAModelNothingRuns) {
    LocalVqeManager manager(LocalVqeConfig{}, std::shared_ptr<coreml::MLModel>{});
    EXPECT_FALSE(manager.isAvailable());
    for (auto call : {std::function<void()>([&] { manager.process(std::vector<float>(10)); }),
                      std::function<void()>([&] { manager.makeStream(); })}) {
        const auto error = caught<LocalVqeError>(call);
        ASSERT_TRUE(error);
        EXPECT_STREQ(error->what(), "LocalVQE not initialized");
    }
}

// At 16 kHz, 16 ms are 256 samples, and 256 ms are 4096, or 16 such frames. An unknown raw name
// gives an empty result, not a default.
TEST(LocalVqeConfiguration, BuildsAndTheirNames) {
    EXPECT_EQ(samplesPerCall(LocalVqeChunk::realtime16ms), 256);
    EXPECT_EQ(framesPerCall(LocalVqeChunk::realtime16ms), 1);
    EXPECT_EQ(samplesPerCall(LocalVqeChunk::batch256ms), 4096);
    EXPECT_EQ(framesPerCall(LocalVqeChunk::batch256ms), 16);
    const auto config = LocalVqeConfig::defaults();
    EXPECT_EQ(config.variant, LocalVqeVariant::v13);
    EXPECT_EQ(config.chunk, LocalVqeChunk::batch256ms);
    EXPECT_EQ(config.computeUnits, coreml::MLComputeUnits::cpuOnly);
    EXPECT_EQ(fromRawValue<LocalVqeVariant>("v1.2"), LocalVqeVariant::v12);
    EXPECT_EQ(fromRawValue<LocalVqeChunk>("16ms"), LocalVqeChunk::realtime16ms);
    EXPECT_FALSE(fromRawValue<LocalVqeChunk>("32ms"));
}

class LocalVqeLoadingTest : public LocalVqeTest {
protected:
    // The base step has to be called by hand, because this override replaces it and the call log
    // would otherwise keep old counts. The offline mode is read before it is changed, so
    // TearDown() can put it back for later tests.
    void SetUp() override {
        LocalVqeTest::SetUp();
        wasOffline_ = ModelHub::offlineMode();
        ModelHub::setOfflineMode(true);
        sink_ = platform::MemoryLogSink::install();
    }
    void TearDown() override { ModelHub::setOfflineMode(wasOffline_); }

    std::shared_ptr<platform::MemoryLogSink> sink_;
    bool wasOffline_ = false;
};

TEST_F(LocalVqeLoadingTest, LoadsTheConfiguredBuildFromTheCacheOrAFolder) {
    // Points the model cache into this test's folder. It must be set before the first manager is
    // made, or a build already cached on the machine could be found.
    const harness::ScopedEnvironmentVariable dataHome("XDG_DATA_HOME", folder_.path().string());
    const std::string file = "localvqe-v1.3-4.8M-256ms.mlmodelc";
    EXPECT_EQ(ModelNames::LocalVQE::modelFile(LocalVqeVariant::v13, LocalVqeChunk::batch256ms), file);
    EXPECT_EQ(ModelNames::LocalVQE::variantKey(LocalVqeVariant::v13, LocalVqeChunk::batch256ms), "v1.3-256ms");
    EXPECT_ANY_THROW(LocalVqeManager{LocalVqeConfig{}});  // offline, nothing cached
    // The path the manager searches: data folder, Vocalith/Models, the repository's folder name,
    // then the build's file name. Written only after the failing attempt above, which needs an
    // empty cache.
    coreml::testing::writeBundle(folder_ / "Vocalith" / "Models" / std::string(folderName(Repo::localVqe)) / file,
                                 localVqeDelayBundle(4096));
    LocalVqeManager manager{LocalVqeConfig{}};
    EXPECT_TRUE(manager.isAvailable());
    const auto speech = exactSignal(5000, 1);
    EXPECT_EQ(manager.process(speech), speech);
    bool logged = false;
    for (const auto& r : sink_->records()) {
        // The length check pins the time to one digit before the point and three after it, so it
        // accepts loads of under ten seconds.
        if (r.message.starts_with("LocalVQE v1.3/256ms loaded in ") && r.message.ends_with("s") &&
            r.message.size() == std::string("LocalVQE v1.3/256ms loaded in 0.000s").size())
            logged = true;
    }
    EXPECT_TRUE(logged);

    // From a folder: the configured build's file inside it, or the path and the reason.
    LocalVqeConfig small;
    small.variant = LocalVqeVariant::v12;
    small.chunk = LocalVqeChunk::realtime16ms;
    // The folder does not exist yet. The message must give the full path that was tried, followed
    // by the reason.
    const auto error = caught<LocalVqeError>([&] { LocalVqeManager(small, folder_ / "local"); });
    ASSERT_TRUE(error);
    EXPECT_TRUE(std::string(error->what())
                    .starts_with("Failed to load LocalVQE model: " +
                                 (folder_ / "local" / "localvqe-v1.2-1.3M-16ms.mlmodelc").string() + ": "));
    coreml::testing::writeBundle(folder_ / "local" / "localvqe-v1.2-1.3M-16ms.mlmodelc", localVqeDelayBundle(256));
    LocalVqeManager local(small, folder_ / "local");
    // The same configuration and folder work once the bundle is there, and the smaller block size
    // gives the same samples back.
    EXPECT_EQ(local.process(speech), speech);
}

}  // namespace
}  // namespace vocalith
