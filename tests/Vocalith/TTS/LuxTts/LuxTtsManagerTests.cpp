/*
 * Runs the LuxTTS manager end to end against a scripted repository in a temporary folder, with a
 * decoder that inserts silences chosen by seed. A test writes the repository and a prompt clip,
 * initializes a manager and synthesizes. The decoder meanwhile records what each pass received in
 * a process-wide list, which the test then compares with the result and the captured log. Seeds
 * are recognised by the first noise value they produce, so redraws and later spans can be told
 * apart without access to the manager's internals. The repository has to be written before the
 * manager is initialized, and the pass list's mutex must not be held during synthesis, because the
 * decoder takes it too.
 */
#include "Vocalith/Shared/Audio/AudioWAV.hpp"
#include "Vocalith/TTS/LuxTts/G2p/LuxTtsEnglishNormalizer.hpp"
#include "Vocalith/TTS/LuxTts/G2p/LuxTtsG2p.hpp"
#include "Vocalith/TTS/LuxTts/LuxTtsError.hpp"
#include "Vocalith/TTS/LuxTts/LuxTtsManager.hpp"
#include "Vocalith/TTS/LuxTts/LuxTtsSynthesizer.hpp"
#include "Vocalith/TTS/LuxTts/LuxTtsTokenizer.hpp"
#include "Vocalith/TTS/StyleTTS2/Pipeline/Sampler/StyleTTS2NoiseSource.hpp"
#include "platform/concurrency/Cancellation.hpp"
#include "platform/unicode/UnicodeText.hpp"
#include "tests/support/Caught.hpp"
#include "tests/support/ChildProcess.hpp"
#include "tests/support/LogCapture.hpp"
#include "tests/support/LoopbackHub.hpp"
#include "tests/support/LoopbackHubSession.hpp"
#include "tests/support/SlowRateWav.hpp"
#include "tests/support/compact/LuxTtsStandIns.hpp"
#include "tests/support/standin/Executor.hpp"
#include "tests/support/standin/WriteBundle.hpp"
#include "tools/harness/TempFolder.hpp"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <gtest/gtest.h>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using testsupport::caught;
using vocalith::LuxTtsError;
using vocalith::LuxTtsManager;
using LuxCase = vocalith::LuxTtsErrorCases::Case;
using Log = platform::LogType;
using Ids = std::vector<std::int64_t>;

// The manager tests' vocabulary: 10 a loud token, 20 a silent one, 1 a space, 2 a comma.
const char* const kLuxManagerTokens = "_\t0\n \t1\n,\t2\n.\t3\na\t10\nz\t20\n";

// The first Gaussian value drawn from a seed is also the first value of the decoder's "x" input,
// so it serves as the seed's fingerprint. Both sides come from the same generator, which is why
// the tests compare these floats for exact equality.
float luxFirstNoise(std::uint64_t seed) { return vocalith::StyleTTS2NoiseSource(seed).nextGaussian(); }

// What each pass's decoder saw at t = 0: the first noise value, the prompt frames and the sum of
// their mel values, which tells one prompt's sound from another's.
struct LuxPassSeen {
    float firstNoise;
    std::int64_t promptFrames;
    double promptMelSum;
};
std::mutex& luxPassMutex() {
    static std::mutex mutex;
    return mutex;
}
// The list is process-wide because the decoder is built by the registered factory and the tests
// hold no pointer to it. Hold luxPassMutex() while using it whenever a pass may be running.
std::vector<LuxPassSeen>& luxPasses() {
    static std::vector<LuxPassSeen> passes;
    return passes;
}

// The kit's decoder, but a pass whose first noise value is listed in "gaps" silences that many
// blocks of 15 frames (160 ms at 48 kHz) 25 frames apart before the end of the frames: spurious
// pauses that the seed decides.
class LuxGapDecoder : public coreml::Executor {
public:
    // Each pair in "gaps" is a first noise value and a block count. The map is filled once, here,
    // so a decoder already built doesn't notice a bundle rewritten later.
    LuxGapDecoder(const nlohmann::json& params, const coreml::MLModelDescription& description)
        : inner_(coreml::standin::makeExecutor("luxtts-decoder", params, description)) {
        for (const auto& pair : params.value("gaps", nlohmann::json::array()))
            gaps_[pair.at(0).get<float>()] = pair.at(1).get<int>();
    }
    std::map<std::string, coreml::MLFeatureValue> run(const coreml::Invocation& invocation) override {
        const auto& x = *invocation.inputs.at("x").multiArrayValue();
        const auto& mask = *invocation.inputs.at("padding_mask").multiArrayValue();
        const auto& speech = *invocation.inputs.at("speech_condition").multiArrayValue();
        // The mask is 0.0 over the frames in use, so the run of leading zeros gives the pass's
        // real length inside the fixed 1024 frames, prompt included.
        std::int64_t length = 0;
        while (length < mask.count() && mask.valueAt(length) == 0.0) ++length;
        // At t = 0 "x" is still pure noise, so its first value identifies the seed. The block
        // count found here stays in blocks_ for the later steps of the same pass, where "x" no
        // longer matches any key; this relies on passes running one after another.
        if (invocation.inputs.at("t").multiArrayValue()->valueAt(0) == 0.0) {
            const auto first = static_cast<float>(x.valueAt(0));
            const auto found = gaps_.find(first);
            blocks_ = found == gaps_.end() ? 0 : found->second;
            // A frame holds 100 mel values and counts as prompt while its first value is nonzero.
            // The prompt's length is therefore read from the data, up to the 1024-frame limit.
            std::int64_t frames = 0;
            while (frames < 1024 && speech.valueAt(frames * 100) != 0.0) ++frames;
            double sum = 0;
            for (std::int64_t at = 0; at < frames * 100; ++at) sum += speech.valueAt(at);
            std::lock_guard lock(luxPassMutex());
            luxPasses().push_back({first, frames, sum});
        }
        // The blocks are cut out of a copy, which leaves the caller's own text_condition array as
        // it was for the steps that follow.
        auto condition = coreml::MLMultiArray::make({1, 1024, 100}, coreml::MLMultiArrayDataType::float32);
        const auto& original = *invocation.inputs.at("text_condition").multiArrayValue();
        std::copy_n(original.dataAs<const float>(), 1024 * 100, condition->dataAs<float>());
        // Blocks are placed backwards from the end. With length 300, block 0 clears frames 255 to
        // 269, block 1 frames 215 to 229 and block 2 frames 175 to 189. Three blocks thus stay
        // clear of a 100-frame prompt, but a much shorter pass would push them into it or below
        // index 0.
        for (int block = 0; block < blocks_; ++block)
            for (std::int64_t frame = length - 30 - 40 * block - 15; frame < length - 30 - 40 * block; ++frame)
                std::fill_n(condition->dataAs<float>() + frame * 100, 100, 0.0f);
        std::map<std::string, coreml::MLFeatureValue> inputs = invocation.inputs;
        // Only the condition is replaced. The kit's decoder does the rest of the work, so a
        // silenced frame behaves like one of a token whose code is 0.0.
        inputs["text_condition"] = coreml::MLFeatureValue::featureValueWithMultiArray(condition);
        const coreml::Invocation changed{
            invocation.functionName, invocation.description, inputs, invocation.states, nullptr,
            invocation.computeUnits};
        return inner_->run(changed);
    }

private:
    std::unique_ptr<coreml::Executor> inner_;
    std::map<float, int> gaps_;
    // Blocks to silence in the current pass, set at t = 0 and read at each step.
    int blocks_ = 0;
};

// Gives each test its own folder and log capture, and an empty pass list, so that counts of passes
// and log lines start from zero.
class LuxManagerTest : public ::testing::Test {
protected:
    LuxManagerTest() {
        coreml::standin::registerExecutor("luxtts-test-gap-decoder",
                                          [](const nlohmann::json& params, const coreml::MLModelDescription& d) {
                                              return std::make_unique<LuxGapDecoder>(params, d);
                                          });
        // The list outlives the fixture, so passes from an earlier test in the same process have
        // to be dropped here.
        std::lock_guard lock(luxPassMutex());
        luxPasses().clear();
    }

    // The repository with the gap decoder; a pass of seed s carries gaps[s] spurious pauses.
    void writeRepository(const std::map<std::uint64_t, int>& gaps = {}, const std::string& tokens = kLuxManagerTokens,
                         double commaCode = 0.5) {
        // The codes decide what a token sounds like: 10 gives 0.5, which counts as speech, and 20
        // gives 0.0, which is silence. commaCode lets a test make the comma silent as well, so
        // that a span can end in a pause mark that is also quiet.
        testsupport::LuxTtsKitScript script;
        script.tokens = tokens;
        script.codes = {{10, 0.5}, {20, 0.0}, {1, 0.5}, {2, commaCode}, {3, 0.5}};
        script.k = 1e-4;  // a trace of each seed's noise, far under the pause floor
        script.decoderKind = "luxtts-test-gap-decoder";
        testsupport::writeLuxTtsRepository(folder_ / "luxtts", "gpu", script);
        nlohmann::json list = nlohmann::json::array();
        // Seeds are turned into their first noise value, since that is all the decoder can see of
        // them. A float survives the trip through JSON's double unchanged, so the exact lookup in
        // the decoder still finds it.
        for (const auto& [seed, count] : gaps) list.push_back({luxFirstNoise(seed), count});
        // The repository already contains a decoder bundle without gaps. It is written a second
        // time with the list added to the executor's parameters, so this has to come after
        // writeLuxTtsRepository.
        auto decoder = testsupport::luxTtsBundle("gpu/FmDecoder.mlmodelc", script);
        decoder["functions"][0]["executor"]["params"]["gaps"] = list;
        coreml::testing::writeBundle(folder_ / "luxtts" / "gpu/FmDecoder.mlmodelc", decoder);
    }
    // A 0.2 square wave of `frames` mel frames at 24 kHz, as a WAV file.
    fs::path writePrompt(std::int64_t frames, const std::string& name = "prompt.wav") {
        // A mel frame advances 256 samples at 24 kHz, so 100 frames are 25600 samples, a little
        // over one second.
        return writePromptSamples(static_cast<std::size_t>(frames * 256), name);
    }
    fs::path writePromptSamples(std::size_t count, const std::string& name = "prompt.wav") {
        std::vector<float> samples(count);
        // The sign flips every 55 samples, giving a period of 110 samples, about 218 Hz at 24 kHz.
        // The level never drops, so the prompt itself contains no pause.
        for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = (i / 55) % 2 == 0 ? 0.2f : -0.2f;
        const auto bytes = vocalith::AudioWAV::data(samples, 24000, false);
        return folder_.write(name, std::string(bytes.begin(), bytes.end()));
    }
    // Call after writeRepository(): the decoder takes its gaps when it is built, so a manager made
    // earlier would not follow a rewritten repository.
    std::shared_ptr<LuxTtsManager> ready() {
        auto manager = std::make_shared<LuxTtsManager>(folder_.path(), "gpu");
        manager->initialize();
        return manager;
    }

    harness::TempFolder folder_{"lux-manager"};
    testsupport::LogCapture log_;
};

// Synthesis must fail with the same error before initialize() and after cleanup(), and a
// cleaned-up manager must be usable again after another initialize().
TEST_F(LuxManagerTest, LifecycleFromCreationToRelease) {
    writeRepository();
    const auto prompt = writePrompt(100);
    LuxTtsManager manager(folder_.path(), "gpu");
    const Ids ids(20, 10), promptIds(10, 10);
    const auto notReady = [&] {
        const auto error =
            caught<LuxTtsError>([&] { manager.synthesizeTokenIds(ids, prompt, promptIds, 1, 42, 3, 0); });
        return error && error->what() == std::string("LuxTTS is not initialized. Call initialize() first.");
    };
    EXPECT_FALSE(manager.isAvailable());
    EXPECT_TRUE(notReady());
    manager.initialize();
    // A repeated initialize() has no effect: the three calls in this test log just two ready
    // lines, one for the first load and one for the load after cleanup().
    manager.initialize();
    EXPECT_TRUE(manager.isAvailable());
    // The prompt sets the pace: 100 frames for 10 prompt tokens is 10 frames a token, so 20 tokens
    // give 200 frames at speed 1.
    EXPECT_EQ(manager.synthesizeTokenIds(ids, prompt, promptIds, 1, 42, 3, 0).generatedFrames, 200);
    manager.cleanup();
    EXPECT_FALSE(manager.isAvailable());
    EXPECT_TRUE(notReady());
    const auto phonemes = caught<LuxTtsError>([&] { manager.synthesizePhonemes("aa", prompt, "a", 1, 42, 3, 0); });
    ASSERT_TRUE(phonemes);
    EXPECT_EQ(phonemes->errorCase(), LuxCase::notInitialized);
    manager.initialize();
    EXPECT_TRUE(manager.isAvailable());
    EXPECT_EQ(log_.lines("LuxTtsManager", Log::info),
              (std::vector<std::string>{"LuxTTS ready (variant: gpu)", "LuxTTS ready (variant: gpu)"}));
}

TEST_F(LuxManagerTest, OneConverterOutlivesCleanupAndPausePositionsAreEven) {
    writeRepository();
    const auto manager = ready();
    // Holding the first converter keeps its address in use, so the equality below can't come from
    // a new object placed at the same address.
    const auto first = manager->englishG2p();
    manager->cleanup();
    EXPECT_EQ(manager->englishG2p(), first);
    // Position i of n is (i + 0.5) ÷ n, the middle of n equal parts: 0.25 and 0.75 for two. Zero
    // and negative counts give an empty list.
    EXPECT_EQ(LuxTtsManager::extraPausePositions(2), (std::vector<double>{0.25, 0.75}));
    EXPECT_EQ(LuxTtsManager::extraPausePositions(1), (std::vector<double>{0.5}));
    EXPECT_TRUE(LuxTtsManager::extraPausePositions(0).empty());
    EXPECT_TRUE(LuxTtsManager::extraPausePositions(-3).empty());
}

// A pass with more pauses than allowed is drawn again with the next seed until one has no excess
// or the budget is used up; the pass with the fewest excess pauses is kept. In the second case the
// seeds 42 to 45 have excesses of 2, 2, 1 and 1, so 44 wins the tie by being earlier.
TEST_F(LuxManagerTest, SpuriousPausesAreDrawnAgain) {
    const struct {
        const char* name;
        std::map<std::uint64_t, int> gaps;  // by seed; others none
        int budget;
        int allowance;
        // redraws counts the passes after the first. residual is the kept pass's pauses beyond the
        // allowance, so a pass with 2 pauses and an allowance of 2 has a residual of 0.
        std::int64_t redraws, residual;
        std::uint64_t keptSeed;
        // Lines expected after the ready line. With a budget of 0 both lists are empty even though
        // 2 pauses remain: nothing is logged when no redraw was permitted.
        std::vector<std::string> info, warnings;
    } cases[] = {
        {"seed + 1 wins",
         {{42, 2}, {43, 1}},
         3,
         1,
         1,
         0,
         43,
         {"LuxTTS span 1/1: 1 spurious pause(s) beyond the 1 the text allows; re-drawing (attempt 1)"},
         {}},
        {"three misses keep the earliest best",
         {{42, 3}, {43, 3}, {44, 2}, {45, 2}},
         3,
         1,
         3,
         1,
         44,
         {"LuxTTS span 1/1: 2 spurious pause(s) beyond the 1 the text allows; re-drawing (attempt 1)",
          "LuxTTS span 1/1: 2 spurious pause(s) beyond the 1 the text allows; re-drawing (attempt 2)",
          "LuxTTS span 1/1: 1 spurious pause(s) beyond the 1 the text allows; re-drawing (attempt 3)"},
         {"LuxTTS span 1/1: 1 spurious pause(s) remain after 3 re-draws; keeping the cleanest pass"}},
        {"budget 0 keeps the first", {{42, 2}}, 0, 0, 0, 2, 42, {}, {}},
        {"allowed pauses are no excess", {{42, 2}}, 3, 2, 0, 0, 42, {}, {}},
        {"a clean first pass", {}, 3, 0, 0, 0, 42, {}, {}},
    };
    const Ids ids(20, 10), promptIds(10, 10);
    for (const auto& c : cases) {
        // A new capture for each case, so that lines from the previous case don't enter the exact
        // comparisons below.
        testsupport::LogCapture log;
        writeRepository(c.gaps);
        const auto prompt = writePrompt(100);
        {
            // The inner scope releases the mutex before synthesis. The decoder locks it in run(),
            // so holding it any longer would block the pass.
            std::lock_guard lock(luxPassMutex());
            luxPasses().clear();
        }
        const auto manager = ready();
        const auto result = manager->synthesizeTokenIds(ids, prompt, promptIds, 1.0f, 42, c.budget, c.allowance);
        EXPECT_EQ(result.redraws, c.redraws) << c.name;
        EXPECT_EQ(result.residualPauses, c.residual) << c.name;
        EXPECT_EQ(log.lines("LuxTtsManager", Log::info).size(), c.info.size() + 1) << c.name;
        auto info = log.lines("LuxTtsManager", Log::info);
        info.erase(info.begin());  // the ready line
        EXPECT_EQ(info, c.info) << c.name;
        EXPECT_EQ(log.lines("LuxTtsManager", Log::error), c.warnings) << c.name;
        // Seeds 42, 43, … were drawn in turn; the kept pass carries its seed's noise (× 1e-4) at
        // frame 100, the first generated one.
        std::lock_guard lock(luxPassMutex());
        ASSERT_EQ(luxPasses().size(), static_cast<std::size_t>(1 + c.redraws)) << c.name;
        for (std::size_t i = 0; i < luxPasses().size(); ++i)
            EXPECT_EQ(luxPasses()[i].firstNoise, luxFirstNoise(42 + i)) << c.name;
        // Noise is laid out 100 values to a frame, so the first generated frame starts at index
        // 100 × 100 = 10000 and 10001 values have to be drawn to reach it.
        const auto noise = vocalith::StyleTTS2NoiseSource(c.keptSeed).nextGaussianArray(100 * 100 + 1);
        EXPECT_NEAR(result.samples[0], 0.5f + 1e-4f * noise[100 * 100], 2e-6f) << c.name;
    }
}

// A text too long for one pass is split into balanced spans, each later span using the sound of
// the one before as its prompt. The cases differ in how the first span ends, which decides whether
// its trailing silence is trimmed before the join.
TEST_F(LuxManagerTest, LongTextContinuesSpanBySpan) {
    const struct {
        const char* name;
        double commaCode;
        bool commaEndsFirstSpan;
        bool trailingKept;
    } cases[] = {
        {"speech up to the pad slot", 0.5, false, false},
        {"a silent end is trimmed", 0.0, false, false},
        {"a silent comma at the end is kept", 0.0, true, true},
    };
    std::vector<std::int64_t> sizes;
    for (const auto& c : cases) {
        testsupport::LogCapture log;
        writeRepository({}, kLuxManagerTokens, c.commaCode);
        const auto prompt = writePrompt(100);
        {
            std::lock_guard lock(luxPassMutex());
            luxPasses().clear();
        }
        Ids ids(110, 10);
        // The first span (55 tokens) ends in three silent tokens: z z z, or z z and a comma.
        if (c.commaCode == 0.0) ids[51] = ids[52] = ids[53] = 20;
        // Index 54 is the last token of the first span, so it alone decides whether that span ends
        // in a pause mark. Token 2 does and keeps its silence; 20 and 10 do not.
        ids[54] = c.commaEndsFirstSpan ? 2 : (c.commaCode == 0.0 ? 20 : 10);
        const auto manager = ready();
        const auto result = manager->synthesizeTokenIds(ids, prompt, Ids(10, 10), 1.2f, 42, 0, 0);
        // At speed 1.2, spans of at most ⌊468 × 1.2 ÷ 10⌋ = 56 tokens: 55 and 55. The second span
        // continues at speed 1.0 from the first span's frames, with seed 42 + 64.
        const std::int64_t g0 = vocalith::LuxTtsSolver::featuresLength(100, 10, 55, 1.2) - 100;
        // The first span's frames already carry the 1.2, about 100 ÷ 10 × 55 ÷ 1.2 ≈ 458 of them
        // for 55 tokens. Passing 1.2 again would speed up the second span twice.
        const std::int64_t g1 = vocalith::LuxTtsSolver::featuresLength(g0, 55, 55, 1.0) - g0;
        EXPECT_EQ(result.promptFrames, 100) << c.name;
        EXPECT_EQ(result.generatedFrames, g0 + g1) << c.name;
        EXPECT_EQ(result.featuresLength, 100 + g0 + g1) << c.name;
        EXPECT_EQ(result.sampleRate, 48000);
        {
            std::lock_guard lock(luxPassMutex());
            ASSERT_EQ(luxPasses().size(), 2u) << c.name;
            EXPECT_EQ(luxPasses()[0].firstNoise, luxFirstNoise(42));
            EXPECT_EQ(luxPasses()[1].firstNoise, luxFirstNoise(42 + 64));
            EXPECT_EQ(luxPasses()[0].promptFrames, 100);
            EXPECT_EQ(luxPasses()[1].promptFrames, g0) << c.name;  // g0 × 256 samples at 24 kHz
        }
        // The first span's frames past 65 × ⌊(100 + g0) ÷ 65⌋ take the pad slot: silence, which a span
        // not ending in a pause mark loses up to 1440 samples after its last speech window.
        const std::int64_t n0 = (g0 - 1) * 512, n1 = (g1 - 1) * 512;
        // A span of g frames gives (g − 1) × 512 samples. Here 65 tokens (10 of the prompt, 55 of
        // the text) get ⌊558 ÷ 65⌋ = 8 frames each, so speech ends at frame 520, or 420 after the
        // prompt: 420 × 512 = 215040 samples.
        const std::int64_t loud = (65 * ((100 + g0) / 65) - 100) * 512;
        // Speech is measured in windows of 480 samples, 10 ms at 48 kHz, so its end is rounded up
        // to a whole window. 215040 is exactly 448 windows, and with the 1440 samples of kept
        // silence the end is 216480; min() stops this from passing the span's own length.
        const std::int64_t trimmedEnd = std::min((loud + 479) / 480 * 480 + 1440, n0);
        // The first case's size stays at the front as the reference. Joining two spans takes 1440
        // samples off their sum, hence the − 1440 in the exact checks. The silent-end case is
        // checked only for being more than three frames shorter than that reference.
        sizes.push_back(static_cast<std::int64_t>(result.samples.size()));
        if (c.trailingKept)
            EXPECT_EQ(sizes.back(), n0 + n1 - 1440) << c.name;
        else if (c.commaCode != 0.0)
            EXPECT_EQ(sizes.back(), trimmedEnd + n1 - 1440) << c.name;
        else
            EXPECT_LT(sizes.back(), sizes.front() - 3 * 512) << c.name;
        EXPECT_EQ(log.lines("LuxTtsManager", Log::info).back(),
                  "LuxTTS continuation synthesis: 110 target tokens in 2 balanced spans (\u2264 56 tokens each)");
    }
}

// Seed arithmetic is unsigned and wraps modulo 2^64. The start is 2^64 − 10, its redraw 2^64 − 9,
// and the second span starts 64 past the original seed whether or not the first span was redrawn.
TEST_F(LuxManagerTest, SeedsWrapAroundTwoToTheSixtyFour) {
    const std::uint64_t last = ~std::uint64_t{0};
    writeRepository({{last - 9, 2}});  // the first span's first draw has a spurious pause; seed + 1 none
    const auto prompt = writePrompt(100);
    const auto result = ready()->synthesizeTokenIds(Ids(110, 10), prompt, Ids(10, 10), 1.2f, last - 9, 3, 0);
    EXPECT_EQ(result.redraws, 1);
    std::lock_guard lock(luxPassMutex());
    // Three passes: the first span's draw and its redraw, then the second span.
    ASSERT_EQ(luxPasses().size(), 3u);
    EXPECT_EQ(luxPasses()[1].firstNoise, luxFirstNoise(last - 8));
    EXPECT_EQ(luxPasses()[2].firstNoise, luxFirstNoise(54));  // 2^64 − 10 + 64
}

// The expected texts show two separate limits. With 5 prompt ids, 100 ÷ 5 = 20 frames a token
// exceeds 12, although spans of ⌊468 ÷ 20⌋ = 23 tokens would do. At speed 0.1 the 10 frames a
// token are fine, but ⌊468 × 0.1 ÷ 10⌋ = 4 is below the minimum of 8. At 1e-30 the span size is
// held at 1 rather than falling to 0.
TEST_F(LuxManagerTest, ImplausiblePromptsAreRefusedWithTheirFigures) {
    writeRepository();
    const auto prompt = writePrompt(100);
    const auto manager = ready();
    const struct {
        std::size_t promptIds;
        float speed;
        std::string detail;
    } cases[] = {
        {5, 1.0f,
         "prompt yields 20.0 mel frames per token (plausible \u2264 12) at speed 1.0, leaving spans of 23 "
         "tokens (minimum 8); trim prompt silence or check that the transcript matches the clip"},
        {10, 0.1f,
         "prompt yields 10.0 mel frames per token (plausible \u2264 12) at speed 0.1, leaving spans of 4 "
         "tokens (minimum 8); trim prompt silence or check that the transcript matches the clip"},
        {10, 1e-30f,
         "prompt yields 10.0 mel frames per token (plausible \u2264 12) at speed 1e-30, leaving spans of 1 "
         "tokens (minimum 8); trim prompt silence or check that the transcript matches the clip"},
    };
    for (const auto& c : cases) {
        const auto error = caught<LuxTtsError>(
            [&] { manager->synthesizeTokenIds(Ids(110, 10), prompt, Ids(c.promptIds, 10), c.speed, 42, 3, 0); });
        ASSERT_TRUE(error) << c.detail;
        EXPECT_EQ(std::string(error->what()), "LuxTTS input exceeds the fixed CoreML shape bucket: " + c.detail);
    }
    // A speed near 0 on a short text: planning keeps one span and the pass reports the frames.
    const auto tiny =
        caught<LuxTtsError>([&] { manager->synthesizeTokenIds(Ids(20, 10), prompt, Ids(10, 10), 1e-30f, 42, 3, 0); });
    ASSERT_TRUE(tiny);
    EXPECT_EQ(tiny->errorCase(), LuxCase::inputTooLong);
    // The refusals come before any decoding, so even the short text at a tiny speed must leave no
    // recorded pass.
    EXPECT_TRUE(luxPasses().empty());
}

TEST_F(LuxManagerTest, ALongPromptIsWarnedAboutAndConditionsOnItsFirstFiveSeconds) {
    writeRepository();
    // 144000 samples at 24 kHz are 6 s. The first 5 s are 120000 samples, and 120000 ÷ 256 =
    // 468.75 rounds up to the 469 frames expected below.
    const auto prompt = writePromptSamples(144000);
    const auto manager = ready();
    // Forty prompt ids keep the pace at 469 ÷ 40 ≈ 11.7 frames a token, under the limit of 12, so
    // that the warning is what gets tested and not a refusal.
    const auto result = manager->synthesizeTokenIds(Ids(20, 10), prompt, Ids(40, 10), 1.0f, 42, 3, 0);
    EXPECT_EQ(result.promptFrames, 469);
    EXPECT_EQ(log_.lines("LuxTtsManager", Log::error),
              std::vector<std::string>{"LuxTTS prompt is 6.0 s; only the first 5.0 s condition the model while the "
                                       "whole transcript sets the duration ratio \u2014 trim the clip and transcript "
                                       "to match"});
}

// Four megabytes at 1 kHz claim 4,000 s: the prompt is their first five seconds, read alone, the
// same as those of a six-second recording of the same sound.
TEST_F(LuxManagerTest, APromptClaimingHoursCostsItsFirstFiveSecondsOnly) {
    writeRepository();
    const auto hours = testsupport::writeSlowRateWav(folder_ / "hours.wav", testsupport::slowWavLongFrames);
    const auto six = testsupport::writeSlowRateWav(folder_ / "six.wav", 6 * testsupport::slowWavRate);
    const auto manager = ready();
    const auto speak = [&](const fs::path& prompt) {
        return manager->synthesizeTokenIds(Ids(20, 10), prompt, Ids(40, 10), 1.0f, 42, 3, 0);
    };
    // Sum of the mel values the latest pass received as its prompt. It tells prompts apart even
    // when their frame counts are equal, as they are for all the clips in this test.
    const auto lastMelSum = [] {
        std::lock_guard lock(luxPassMutex());
        return luxPasses().back().promptMelSum;
    };
    const auto expected = speak(six);
    ASSERT_EQ(expected.promptFrames, 469);
    const double expectedMelSum = lastMelSum();
    // A control: a different six-second sound has to give a different sum. Without this, the
    // equality checked in the child process could hold for any prompt and prove nothing.
    speak(writePromptSamples(144'000));
    ASSERT_NE(lastMelSum(), expectedMelSum);
    const auto outcome = testsupport::runInChild(
        [&] {
            // The child returns 1 when the sound or the prompt differs from the six-second clip's
            // and 2 when the warning is missing. The last warning is read because the earlier
            // clips in this test have logged theirs to the same capture.
            const auto result = speak(hours);
            if (result.samples != expected.samples || result.promptFrames != expected.promptFrames ||
                lastMelSum() != expectedMelSum)
                return 1;
            const auto warnings = log_.lines("LuxTtsManager", Log::error);
            return !warnings.empty() && warnings.back().starts_with("LuxTTS prompt is 4000.0 s; only the first 5.0 s")
                       ? 0
                       : 2;
        },
        {.residentGrowthBytes = std::int64_t{128} << 20, .timeout = std::chrono::seconds(120)});
    EXPECT_TRUE(outcome.passed()) << outcome.describe();
}

// Covers three ways to fail early: a stop requested beforehand, a prompt that cannot be loaded and
// an empty id list. Each has its own error, and none may reach the decoder.
TEST_F(LuxManagerTest, AStopRequestOrAnUnreadablePromptEndsTheCallBeforeAPass) {
    writeRepository();
    const auto prompt = writePrompt(100);
    const auto manager = ready();
    std::stop_source stop;
    stop.request_stop();
    EXPECT_THROW(manager->synthesizeTokenIds(Ids(20, 10), prompt, Ids(10, 10), 1.0f, 42, 3, 0, stop.get_token()),
                 platform::CancellationError);
    const auto missing = folder_ / "missing.wav";
    const auto error =
        caught<LuxTtsError>([&] { manager->synthesizeTokenIds(Ids(20, 10), missing, Ids(10, 10), 1.0f, 42, 3, 0); });
    ASSERT_TRUE(error);
    // rfind with position 0 tests for a prefix, which leaves the system-dependent reason after the
    // colon out of the comparison.
    EXPECT_EQ(
        std::string(error->what()).rfind("LuxTTS prompt audio invalid: cannot load " + missing.string() + ": ", 0), 0u)
        << error->what();
    // An empty id list reaches the pass as one empty span.
    const auto empty =
        caught<LuxTtsError>([&] { manager->synthesizeTokenIds(Ids{}, prompt, Ids(10, 10), 1.0f, 42, 3, 0); });
    ASSERT_TRUE(empty);
    EXPECT_EQ(std::string(empty->what()), "LuxTTS tokenizer failure: text produced no tokens");
    std::lock_guard lock(luxPassMutex());
    EXPECT_TRUE(luxPasses().empty());
}

TEST_F(LuxManagerTest, TextAndTranscriptShareTheFrontEndAndTheTextGivesThePositions) {
    // A vocabulary of every symbol the converter writes for these texts, ids from 100 on.
    LuxTtsManager frontEnd(folder_.path(), "gpu");
    const auto g2p = frontEnd.englishG2p();
    const std::string text = "I paid 3 dollars (cash) for two cats.", transcript = "Good morning to you, my friend.";
    std::set<std::u32string> symbols;
    for (const auto& written : {text, transcript})
        for (const char32_t scalar : platform::unicode::scalars(
                 g2p->phonemizeNormalized(vocalith::LuxTtsEnglishNormalizer::normalize(written))))
            symbols.insert(std::u32string(1, scalar));
    std::string tokens = "_\t0\n";
    // Ids start at 100 to keep clear of the small ids that the kit script gives codes to. The set
    // removes duplicates and fixes the order, so each symbol gets one id.
    std::int64_t next = 100;
    for (const auto& symbol : symbols) tokens += platform::unicode::utf8(symbol) + "\t" + std::to_string(next++) + "\n";
    writeRepository({}, tokens);
    const auto prompt = writePrompt(150);
    const auto manager = ready();
    const auto spoken = manager->synthesizeText(text, prompt, transcript, 1.0f, 42, 3);
    const auto tokenizer = vocalith::LuxTtsTokenizer(folder_ / "luxtts" / "tokens.txt");
    // Repeats by hand the steps that synthesizeText applies to both text and transcript:
    // normalize, convert to phonemes, look up the ids.
    const auto ids = [&](const std::string& written) {
        return tokenizer.tokenIds(g2p->phonemizeNormalized(vocalith::LuxTtsEnglishNormalizer::normalize(written)));
    };
    // Two positions from the brackets of the text as given: the same pass as ids with two allowed.
    const auto direct = manager->synthesizeTokenIds(ids(text), prompt, ids(transcript), 1.0f, 42, 3, 2);
    EXPECT_EQ(spoken.samples, direct.samples);
    EXPECT_EQ(spoken.featuresLength, direct.featuresLength);
    EXPECT_GT(spoken.samples.size(), 0u);
}

TEST_F(LuxManagerTest, TheRepositoryLiesInTheLuxttsFolderOfItsRoot) {
    testsupport::LoopbackHubSession session;
    auto& hub = session.hub();
    testsupport::serveLuxTtsRepository(hub, "gpu");
    const auto root = folder_ / "root";
    const auto manager = LuxTtsManager::downloadAndCreate(root, "gpu");
    EXPECT_TRUE(manager->isAvailable());
    EXPECT_TRUE(fs::exists(root / "luxtts" / "gpu" / "FmDecoder.mlmodelc" / "standin.json"));
    EXPECT_TRUE(fs::exists(root / "luxtts" / "tokens.txt"));

    // HOME is redirected before the second call, so that the default root resolves inside the
    // temporary folder and the user's real cache is left alone.
    harness::ScopedEnvironmentVariable home("HOME", (folder_ / "home").string());
    const auto byDefault = LuxTtsManager::downloadAndCreate(std::nullopt, "gpu");
    EXPECT_TRUE(fs::exists(folder_ / "home" / ".cache" / "vocalith" / "Models" / "luxtts" / "config.json"));
}

TEST_F(LuxManagerTest, HostilePromptFilesFailAsInvalidPromptAudio) {
    writeRepository();
    const auto fifo = folder_ / "prompt.fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    fs::create_directories(folder_ / "folder.wav");
    folder_.write("text.wav", "RIFF not really a wave file");
    const auto manager = ready();
    // Each path misbehaves in its own way: opening a FIFO that has no writer can block forever, a
    // folder is not a readable file, /dev/zero never ends, and the text file starts with RIFF but
    // holds no valid audio.
    for (const fs::path& prompt : {fifo, folder_ / "folder.wav", fs::path("/dev/zero"), folder_ / "text.wav"}) {
        // Running in a child with a time and a memory limit turns a hang or endless reading into a
        // failed expectation, and the remaining paths are still tried.
        const auto outcome = testsupport::runInChild(
            [&] {
                const auto error = caught<LuxTtsError>(
                    [&] { manager->synthesizeTokenIds(Ids(20, 10), prompt, Ids(10, 10), 1.0f, 42, 3, 0); });
                return error && error->errorCase() == LuxCase::invalidPromptAudio ? 0 : 1;
            },
            {.residentGrowthBytes = std::int64_t{512} << 20, .timeout = std::chrono::seconds(60)});
        EXPECT_TRUE(outcome.passed()) << prompt << ": " << outcome.describe();
    }
}

// Seed 42 has two pauses, far below the allowance, so the first pass is kept with no excess. A
// list with one double per allowed pause would need about 2^31 × 8 bytes = 16 GiB, so the 256 MiB
// limit shows that the count is not expanded in full.
TEST_F(LuxManagerTest, AnAbsurdPauseAllowanceCostsNoMemory) {
    writeRepository({{42, 2}});
    const auto prompt = writePrompt(100);
    const auto manager = ready();
    const auto outcome = testsupport::runInChild(
        [&] {
            const auto result = manager->synthesizeTokenIds(Ids(20, 10), prompt, Ids(10, 10), 1.0f, 42, 3,
                                                            std::numeric_limits<int>::max());
            return result.redraws == 0 && result.residualPauses == 0 ? 0 : 1;
        },
        {.residentGrowthBytes = std::int64_t{256} << 20, .timeout = std::chrono::seconds(60)});
    EXPECT_TRUE(outcome.passed()) << outcome.describe();
}

}  // namespace
