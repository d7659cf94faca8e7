#include "Vocalith/Shared/Audio/AudioWAV.hpp"
#include "Vocalith/TTS/LuxTts/G2p/LuxTtsEnglishNormalizer.hpp"
#include "Vocalith/TTS/LuxTts/G2p/LuxTtsG2p.hpp"
#include "Vocalith/TTS/LuxTts/LuxTtsError.hpp"
#include "Vocalith/TTS/LuxTts/LuxTtsManager.hpp"
#include "Vocalith/TTS/LuxTts/LuxTtsSynthesizer.hpp"
#include "Vocalith/TTS/StyleTTS2/Pipeline/Sampler/StyleTTS2NoiseSource.hpp"
#include "platform/concurrency/Cancellation.hpp"
#include "platform/coreml/standin/Executor.hpp"
#include "platform/coreml/standin/WriteBundle.hpp"
#include "platform/unicode/UnicodeText.hpp"
#include "tests/Vocalith/TTS/Verdane/VerdaneTestSupport.hpp"
#include "tests/support/Caught.hpp"
#include "tests/support/TempFolder.hpp"
#include "tests/support/compact/LuxTtsStandIns.hpp"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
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

float luxFirstNoise(std::uint64_t seed) { return vocalith::StyleTTS2NoiseSource(seed).nextGaussian(); }

// What each pass's decoder saw at t = 0: the first noise value and the prompt frames.
struct LuxPassSeen {
    float firstNoise;
    std::int64_t promptFrames;
};
std::mutex& luxPassMutex() {
    static std::mutex mutex;
    return mutex;
}
std::vector<LuxPassSeen>& luxPasses() {
    static std::vector<LuxPassSeen> passes;
    return passes;
}

// The kit's decoder, but a pass whose first noise value is listed in "gaps" silences that many
// blocks of 15 frames (160 ms at 48 kHz) 25 frames apart before the end of the frames: spurious
// pauses that the seed decides.
class LuxGapDecoder : public coreml::Executor {
public:
    LuxGapDecoder(const nlohmann::json& params, const coreml::MLModelDescription& description)
        : inner_(coreml::standin::makeExecutor("luxtts-decoder", params, description)) {
        for (const auto& pair : params.value("gaps", nlohmann::json::array()))
            gaps_[pair.at(0).get<float>()] = pair.at(1).get<int>();
    }
    std::map<std::string, coreml::MLFeatureValue> run(const coreml::Invocation& invocation) override {
        const auto& x = *invocation.inputs.at("x").multiArrayValue();
        const auto& mask = *invocation.inputs.at("padding_mask").multiArrayValue();
        const auto& speech = *invocation.inputs.at("speech_condition").multiArrayValue();
        std::int64_t length = 0;
        while (length < mask.count() && mask.valueAt(length) == 0.0) ++length;
        if (invocation.inputs.at("t").multiArrayValue()->valueAt(0) == 0.0) {
            const auto first = static_cast<float>(x.valueAt(0));
            const auto found = gaps_.find(first);
            blocks_ = found == gaps_.end() ? 0 : found->second;
            std::int64_t frames = 0;
            while (frames < 1024 && speech.valueAt(frames * 100) != 0.0) ++frames;
            std::lock_guard lock(luxPassMutex());
            luxPasses().push_back({first, frames});
        }
        auto condition = coreml::MLMultiArray::make({1, 1024, 100}, coreml::MLMultiArrayDataType::float32);
        const auto& original = *invocation.inputs.at("text_condition").multiArrayValue();
        std::copy_n(original.dataAs<const float>(), 1024 * 100, condition->dataAs<float>());
        for (int block = 0; block < blocks_; ++block)
            for (std::int64_t frame = length - 30 - 40 * block - 15; frame < length - 30 - 40 * block; ++frame)
                std::fill_n(condition->dataAs<float>() + frame * 100, 100, 0.0f);
        std::map<std::string, coreml::MLFeatureValue> inputs = invocation.inputs;
        inputs["text_condition"] = coreml::MLFeatureValue::featureValueWithMultiArray(condition);
        const coreml::Invocation changed{invocation.functionName, invocation.description, inputs, invocation.states,
                                         nullptr, invocation.computeUnits};
        return inner_->run(changed);
    }

private:
    std::unique_ptr<coreml::Executor> inner_;
    std::map<float, int> gaps_;
    int blocks_ = 0;
};

class LuxManagerTest : public ::testing::Test {
protected:
    LuxManagerTest() {
        coreml::standin::registerExecutor("luxtts-test-gap-decoder", [](const nlohmann::json& params,
                                                                         const coreml::MLModelDescription& d) {
            return std::make_unique<LuxGapDecoder>(params, d);
        });
        std::lock_guard lock(luxPassMutex());
        luxPasses().clear();
    }

    // The repository with the gap decoder; a pass of seed s carries gaps[s] spurious pauses.
    void writeRepository(const std::map<std::uint64_t, int>& gaps = {}, const std::string& tokens = kLuxManagerTokens) {
        testsupport::LuxTtsKitScript script;
        script.tokens = tokens;
        script.codes = {{10, 0.5}, {20, 0.0}, {1, 0.5}, {2, 0.5}, {3, 0.5}};
        script.k = 1e-4;  // a trace of each seed's noise, far under the pause floor
        script.decoderKind = "luxtts-test-gap-decoder";
        testsupport::writeLuxTtsRepository(folder_ / "luxtts", "gpu", script);
        nlohmann::json list = nlohmann::json::array();
        for (const auto& [seed, count] : gaps) list.push_back({luxFirstNoise(seed), count});
        auto decoder = testsupport::luxTtsBundle("gpu/FmDecoder.mlmodelc", script);
        decoder["functions"][0]["executor"]["params"]["gaps"] = list;
        coreml::testing::writeBundle(folder_ / "luxtts" / "gpu/FmDecoder.mlmodelc", decoder);
    }
    // A 0.2 square wave of `frames` mel frames at 24 kHz, as a WAV file.
    fs::path writePrompt(std::int64_t frames, const std::string& name = "prompt.wav") {
        std::vector<float> samples(static_cast<std::size_t>(frames * 256));
        for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = (i / 55) % 2 == 0 ? 0.2f : -0.2f;
        const auto bytes = vocalith::AudioWAV::data(samples, 24000, false);
        return folder_.write(name, std::string(bytes.begin(), bytes.end()));
    }
    std::shared_ptr<LuxTtsManager> ready() {
        auto manager = std::make_shared<LuxTtsManager>(folder_.path(), "gpu");
        manager->initialize();
        return manager;
    }

    testsupport::TempFolder folder_{"lux-manager"};
    verdane_tests::VerdaneLogCapture log_;
};

TEST_F(LuxManagerTest, LifecycleFromCreationToRelease) {
    writeRepository();
    const auto prompt = writePrompt(100);
    LuxTtsManager manager(folder_.path(), "gpu");
    const Ids ids(20, 10), promptIds(10, 10);
    const auto notReady = [&] {
        const auto error = caught<LuxTtsError>([&] { manager.synthesizeTokenIds(ids, prompt, promptIds, 1, 42, 3, 0); });
        return error && error->what() == std::string("LuxTTS is not initialized. Call initialize() first.");
    };
    EXPECT_FALSE(manager.isAvailable());
    EXPECT_TRUE(notReady());
    manager.initialize();
    manager.initialize();
    EXPECT_TRUE(manager.isAvailable());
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
    const auto first = manager->englishG2p();
    manager->cleanup();
    EXPECT_EQ(manager->englishG2p(), first);
    EXPECT_EQ(LuxTtsManager::extraPausePositions(2), (std::vector<double>{0.25, 0.75}));
    EXPECT_EQ(LuxTtsManager::extraPausePositions(1), (std::vector<double>{0.5}));
    EXPECT_TRUE(LuxTtsManager::extraPausePositions(0).empty());
    EXPECT_TRUE(LuxTtsManager::extraPausePositions(-3).empty());
}

TEST_F(LuxManagerTest, SpuriousPausesAreDrawnAgain) {
    const struct {
        const char* name;
        std::map<std::uint64_t, int> gaps;  // by seed; others none
        int budget;
        int allowance;
        std::int64_t redraws, residual;
        std::uint64_t keptSeed;
        std::vector<std::string> info, warnings;
    } cases[] = {
        {"seed + 1 wins", {{42, 2}, {43, 1}}, 3, 1, 1, 0, 43,
         {"LuxTTS span 1/1: 1 spurious pause(s) beyond the 1 the text allows; re-drawing (attempt 1)"}, {}},
        {"three misses keep the earliest best", {{42, 3}, {43, 3}, {44, 2}, {45, 2}}, 3, 1, 3, 1, 44,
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
        verdane_tests::VerdaneLogCapture log;
        writeRepository(c.gaps);
        const auto prompt = writePrompt(100);
        {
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
        const auto noise = vocalith::StyleTTS2NoiseSource(c.keptSeed).nextGaussianArray(100 * 100 + 1);
        EXPECT_NEAR(result.samples[0], 0.5f + 1e-4f * noise[100 * 100], 2e-6f) << c.name;
    }
}

}  // namespace
