// The engine's long routes end to end over frame-coded stand-in models: the chunk processor's
// worker pool, progress, window reports, merging, repair and dual decode.
#include "Vocalith/ASR/Parakeet/ASRError.hpp"
#include "Vocalith/ASR/Parakeet/SlidingWindow/TDT/AsrManager.hpp"
#include "Vocalith/ASR/Parakeet/SlidingWindow/TDT/ChunkProcessor.hpp"
#include "Vocalith/Shared/Audio/AudioWAV.hpp"
#include "platform/concurrency/Cancellation.hpp"
#include "platform/log/MemoryLogSink.hpp"
#include "tests/Vocalith/ASR/Parakeet/SlidingWindow/TDT/ParakeetFixtures.hpp"
#include "tests/support/Caught.hpp"

#include <atomic>
#include <fstream>
#include <gtest/gtest.h>
#include <random>
#include <sndfile.h>

namespace {

using namespace vocalith;
using namespace testsupport::parakeet;
using parakeettest::localModels;
using parakeettest::optionsFor;
using testsupport::caught;
using testsupport::TempFolder;
namespace fs = std::filesystem;
using V = AsrModelVersion;
using Tokens = ChunkProcessor::Tokens;

// Code k of the scripts is filler word ▁w(20 + k) for k < 20; then ▁cat, ▁the, ▁hel and lo.
constexpr int kCat = 20, kThe = 21, kHel = 22, kLo = 23;

std::vector<std::pair<int, double>> scriptCodes() {
    std::vector<std::pair<int, double>> codes;
    for (int k = 0; k < 20; ++k) codes.emplace_back(20 + k, 0.9);
    codes.emplace_back(Token::cat, 0.9);
    codes.emplace_back(Token::the, 0.9);
    codes.emplace_back(Token::hel, 0.9);
    codes.emplace_back(Token::lo, 0.9);
    return codes;
}

struct Script {
    std::vector<int> codes;  // per frame
    std::vector<int> tokens;
    std::vector<int64_t> frames;
    std::string text;
};

std::string wordText(int code) {
    if (code == kCat) return "cat";
    if (code == kThe) return "the";
    return "w" + std::to_string(20 + code);
}

// Words of 3 to 6 frames (longer than the edge that drops cut words) apart by 1 to 8 silent frames (now and then a pause of 6 to 14), a few
// two-piece words; silence at both ends.
Script randomScript(std::mt19937& rng, int64_t frames) {
    Script s;
    auto uniform = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    s.codes.assign(4, kSilence);
    int previous = -1;
    while (int64_t(s.codes.size()) < frames - 20) {
        const int64_t at = int64_t(s.codes.size());
        if (uniform(0, 9) == 0) {
            const int a = uniform(1, 3), b = uniform(3, 4);
            s.codes.insert(s.codes.end(), size_t(a), kHel);
            s.codes.insert(s.codes.end(), size_t(b), kLo);
            s.tokens.insert(s.tokens.end(), {Token::hel, Token::lo});
            s.frames.insert(s.frames.end(), {at, at + a});
            s.text += (s.text.empty() ? "" : " ") + std::string("hello");
            previous = kLo;
        } else {
            int code = uniform(0, 21);
            while (code == previous) code = uniform(0, 21);
            s.codes.insert(s.codes.end(), size_t(uniform(3, 6)), code);
            s.tokens.push_back(code < 20 ? 20 + code : code == kCat ? Token::cat : Token::the);
            s.frames.push_back(at);
            s.text += (s.text.empty() ? "" : " ") + wordText(code);
            previous = code;
        }
        const int gap = uniform(0, 5) == 0 ? uniform(6, 14) : uniform(1, 8);
        s.codes.insert(s.codes.end(), size_t(gap), kSilence);
    }
    s.codes.resize(size_t(frames), kSilence);
    return s;
}

class LongAudioTest : public ::testing::Test {
protected:
    void SetUp() override { sink_ = platform::MemoryLogSink::install(); }
    void TearDown() override { platform::installLogSink(nullptr); }

    std::shared_ptr<AsrManager> engine(ParakeetFolderOptions options, ASRConfig config = {}) {
        if (options.codes.empty()) options.codes = scriptCodes();
        const std::string name = "m" + std::to_string(folders_++);
        AsrModels models = localModels(root_, options, name);
        if (!options.ladderMilliseconds.empty())
            models.encoderLadder = AsrModels::loadEncoderLadder(root_ / name / "Encoder.mlmodelc",
                                                                coreml::MLComputeUnits::cpuOnly, models.encoder);
        return AsrManager::make(config, models);
    }
    std::vector<std::string> logged(const std::string& text) const {
        std::vector<std::string> lines;
        for (const auto& record : sink_->records())
            if (record.message.find(text) != std::string::npos) lines.push_back(record.message);
        return lines;
    }

    TempFolder root_;
    int folders_ = 0;
    std::shared_ptr<platform::MemoryLogSink> sink_;
};

ASRConfig poolOf(int workers) {
    ASRConfig config;
    config.parallelChunkConcurrency = workers;
    return config;
}

std::vector<int> idsOf(const ASRResult& result, const AsrManager& asr) {
    std::vector<int> ids;
    (void)asr;
    for (const auto& timing : *result.tokenTimings) ids.push_back(timing.tokenId);
    return ids;
}

TEST_F(LongAudioTest, ScriptsSurviveWindowsSeamsAndEdgeEffects) {
    struct Case {
        const char* name;
        V version;
        bool ladder;
        bool edges;
        int minutes;
    };
    const Case cases[] = {
        {"v3", V::v3, false, false, 1},         {"v3 edges", V::v3, false, true, 3},
        {"v3 ladder edges", V::v3, true, true, 2}, {"v2", V::v2, false, false, 1},
        {"v2 edges", V::v2, false, true, 2},    {"tdtJa edges", V::tdtJa, false, true, 1},
        {"v3 ten minutes", V::v3, false, true, 10},
    };
    std::mt19937 rng(20261212);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Script script = randomScript(rng, int64_t(c.minutes) * 60 * 16000 / kFrameSamples);
        ParakeetFolderOptions options = optionsFor(c.version);
        if (c.ladder) options.ladderMilliseconds = {10000};
        if (c.edges) {
            options.edgeFrames = 2;
            options.headTokens = {{Token::cat, Token::Cat}};
            options.edgeConfidence = 0.5;
        }
        std::vector<ASRResult> results;
        for (int workers : {1, 4}) {
            auto asr = engine(options, poolOf(workers));
            TdtDecoderState state(decoderLayers(c.version));
            results.push_back(asr->transcribe(renderFrames(script.codes), state));
        }
        const ASRResult& result = results[1];
        EXPECT_EQ(result.text, script.text);
        ASSERT_TRUE(result.tokenTimings);
        ASSERT_EQ(result.tokenTimings->size(), script.tokens.size());
        for (size_t i = 0; i < script.tokens.size(); ++i) {
            const auto& timing = (*result.tokenTimings)[i];
            EXPECT_EQ(timing.tokenId, script.tokens[i]) << i;
            // Timings start one emission-delay frame before the token's frame.
            EXPECT_NEAR(timing.startTime, double(script.frames[i] - 1) * 0.08, 2 * 0.08 + 1e-9) << i;
        }
        EXPECT_EQ(results[0].text, results[1].text);
        EXPECT_EQ(results[0].tokenTimings, results[1].tokenTimings);
    }
}

}  // namespace
