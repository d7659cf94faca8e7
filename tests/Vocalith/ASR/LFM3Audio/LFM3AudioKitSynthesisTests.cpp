// Speech synthesis wholly through the stand-in kit: the staged backbone counts the frames and text
// tokens fed back to it, the depth decoder decides the frames of a script (any slot built wrongly
// turns every code into 1999), and the codec sounds each frame as the tone of its codebook-0 code.
#include "Vocalith/ASR/LFM3Audio/LFM3AudioBackbone.hpp"
#include "Vocalith/ASR/LFM3Audio/LFM3AudioManager.hpp"
#include "Vocalith/TTS/LFM3Audio/LFM3AudioSpeechRuntime.hpp"
#include "tools/harness/TempFolder.hpp"
#include "tests/support/lfm3/LFM3AudioStandIns.hpp"

#include <gtest/gtest.h>

using namespace vocalith;
namespace lfm3 = testsupport::lfm3;

namespace {

using KitFrame = std::vector<std::int32_t>;

// A frame whose codebook 0 holds `code`; the other codebooks hold codes of their own.
KitFrame kitAudio(int code) {
    KitFrame frame(12);
    for (int c = 0; c < 12; ++c) frame[std::size_t(c)] = std::int32_t(c == 0 ? code : (code * 7 + c * 131) % 2016);
    return frame;
}

const KitFrame kitEnd(12, 2016);

// An audio frame but for one codebook's end code: the end of audio all the same.
KitFrame kitPartialEnd() {
    KitFrame frame = kitAudio(444);
    frame[5] = 2016;
    return frame;
}

struct KitSynthesis {
    harness::TempFolder folder{"lfm3-kit-synthesis"};
    LFM3AudioCoreMLBackbone* backbone = nullptr;
    std::unique_ptr<LFM3AudioManager> manager;

    KitSynthesis(const std::vector<KitFrame>& frames, const std::vector<std::int64_t>& tokens) {
        lfm3::writeModelFolder(folder.path(), {.headScript = tokens});
        lfm3::writeSpeechFiles(
            folder.path(),
            {.codecHead = programkit::lfm3::latentToneHead(), .codecKind = "lfm3-codec", .script = frames});
        const LFM3AudioModels models = LFM3AudioModels::load(folder.path(), LFM3AudioBackend::coreML, std::nullopt, true);
        auto languageModel = std::make_unique<LFM3AudioCoreMLBackbone>(models.config, models.embedding,
                                                                       models.languageModel.stages, models.languageModel.head);
        backbone = languageModel.get();
        manager = std::make_unique<LFM3AudioManager>(LFM3AudioTokenizer(models.tokenizerURL), std::move(languageModel),
                                                     std::make_unique<LFM3AudioCoreMLEncoder>(models.encoder),
                                                     std::make_unique<LFM3AudioSpeechRuntime>(*models.speech, nullptr));
    }
};

}  // namespace

TEST(LFM3AudioKitSynthesis, FramesFollowTheScriptThroughTextAndBackToAudio) {
    struct Case {
        const char* name;
        std::vector<KitFrame> frames;
        std::vector<std::int64_t> tokens;
        std::int64_t maxFrames;
        std::vector<int> codes;  // codebook 0 of each frame decoded
        bool finished;
        std::int64_t feeds;  // backbone rows after the prompt
    };
    std::vector<std::int64_t> chatter(300, 5);
    const Case cases[] = {
        // Five frames, an end frame, two text tokens back to audio, two frames more, an end frame
        // and one more token before the end of turn.
        {"audio, text, audio",
         {kitAudio(0), kitAudio(2015), kitAudio(700), kitEnd, kitAudio(1234), kitAudio(90), kitEnd},
         {5, 125012, 6},
         100,
         {0, 2015, 700, 1234, 90},
         true,
         10},
        {"end frame first", {kitEnd}, {}, 100, {}, true, 1},
        {"end frame first, no frames allowed", {kitEnd}, {}, 0, {}, false, 0},
        // One audio step still runs; its frame is decoded and never fed back.
        {"max frames 0", {kitAudio(300), kitAudio(301)}, {}, 0, {300}, false, 0},
        {"max frames 2", {kitAudio(300), kitAudio(901), kitAudio(302)}, {}, 2, {300, 901}, false, 1},
        // The model hears twelve end codes, never the frame drawn.
        {"one end code ends the audio",
         {kitAudio(300), kitPartialEnd(), kitAudio(900), kitEnd},
         {5, 125012, 6},
         100,
         {300, 900},
         true,
         7},
        // 256 text tokens are fed; the 257th ends the synthesis unfed.
        {"text budget", {kitAudio(40), kitEnd}, chatter, 100, {40}, false, 258},
    };
    std::int64_t promptRows = -1;
    for (const Case& c : cases) {
        KitSynthesis kit(c.frames, c.tokens);
        if (promptRows < 0) {
            kit.manager->synthesize("hi", LFM3AudioVoice::female, "English", 1, 0);
            promptRows = kit.backbone->slot();
        }
        std::vector<float> heard;
        std::size_t chunks = 0;
        const LFM3AudioSynthesis result = kit.manager->synthesize(
            "hi", LFM3AudioVoice::female, "English", 5, c.maxFrames, [&](const std::vector<float>& chunk) {
                ++chunks;
                heard.insert(heard.end(), chunk.begin(), chunk.end());
            });
        EXPECT_EQ(result.frames, std::int64_t(c.codes.size())) << c.name;
        EXPECT_EQ(result.finished, c.finished) << c.name;
        EXPECT_EQ(kit.backbone->slot() - promptRows, c.feeds) << c.name;
        ASSERT_EQ(result.samples.size(), c.codes.size() * 1920) << c.name;
        EXPECT_EQ(heard, result.samples) << c.name;
        EXPECT_EQ(chunks > 0, !c.codes.empty()) << c.name;
        EXPECT_EQ(result.firstAudioLatency.has_value(), !c.codes.empty()) << c.name;
        for (std::size_t f = 0; f < c.codes.size(); ++f)
            EXPECT_EQ(lfm3::strongestFrameBin(result.samples, f), lfm3::codeToneBin(c.codes[f]))
                << c.name << ": frame " << f;
    }
}

TEST(LFM3AudioKitSynthesis, OneSeedGivesTheSameSamplesTwice) {
    const std::vector<KitFrame> frames{kitAudio(11), kitAudio(1600), kitEnd, kitAudio(512), kitEnd};
    std::vector<float> first;
    for (int run = 0; run < 2; ++run) {
        KitSynthesis kit(frames, {125012});
        const LFM3AudioSynthesis result = kit.manager->synthesize("hi", LFM3AudioVoice::male, "English", 77);
        ASSERT_EQ(result.frames, 3);
        EXPECT_TRUE(result.finished);
        ASSERT_EQ(result.samples.size(), 3u * 1920u);
        if (run == 0) {
            first = result.samples;
            continue;
        }
        // The decoding thread may gather frames into calls of other sizes, rounding apart in the
        // last place.
        float worst = 0;
        for (std::size_t i = 0; i < first.size(); ++i) worst = std::max(worst, std::fabs(result.samples[i] - first[i]));
        EXPECT_LT(worst, 1e-6f);
    }
}
