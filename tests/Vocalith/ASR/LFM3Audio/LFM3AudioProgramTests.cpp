// The audio language model over ML programs run by the runtime: the program twin of the stand-in
// recognition folder, fetched through the loopback hub, transcribes offline and live as the
// stand-ins do; its stage state carries the heard codes; one encoder call agrees with a float64
// reference of the same program.
#include "Vocalith/ASR/LFM3Audio/LFM3AudioBackbone.hpp"
#include "Vocalith/ASR/LFM3Audio/LFM3AudioManager.hpp"
#include "Vocalith/ASR/LFM3Audio/LFM3AudioModels.hpp"
#include "Vocalith/Shared/Audio/AudioWAV.hpp"
#include "platform/coreml/Half.hpp"
#include "platform/coreml/MLFeatureProvider.hpp"
#include "platform/coreml/MLModel.hpp"
#include "tests/support/LoopbackHubSession.hpp"
#include "tests/support/TwinDescriptions.hpp"
#include "tests/support/lfm3/LFM3AudioStandIns.hpp"
#include "tools/harness/TempFolder.hpp"
#include "tools/programkit/lfm3/LFM3AudioProgramWriter.hpp"

#include <algorithm>
#include <cmath>
#include <gtest/gtest.h>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

using namespace vocalith;
namespace lfm3 = testsupport::lfm3;

namespace {

using LfmFrame = std::vector<std::int32_t>;

// A frame whose codebook 0 holds `code`; the other codebooks hold codes of their own.
LfmFrame lfmAudioFrame(int code) {
    LfmFrame frame(12);
    for (int c = 0; c < 12; ++c) frame[std::size_t(c)] = std::int32_t(c == 0 ? code : (code * 7 + c * 131) % 2016);
    return frame;
}

// What the depth decoder decides: three audio frames, the end of audio, then (after the text
// tokens 5 and "back to audio" 125012) two more frames, the end and the text token 6.
const std::vector<LfmFrame>& lfmSpeechScript() {
    static const LfmFrame end(12, 2016);
    static const std::vector<LfmFrame> script{
        lfmAudioFrame(0), lfmAudioFrame(2015), lfmAudioFrame(700), end, lfmAudioFrame(1234), lfmAudioFrame(90), end};
    return script;
}
const std::vector<std::int64_t> lfmSpeechTokens{5, 125012, 6};
const std::vector<int> lfmSpeechCodes{0, 2015, 700, 1234, 90};

// Written once per test executable and shared between rows.
const std::filesystem::path& lfmProgramFolder() {
    static const harness::TempFolder folder{"lfm3-programs"};
    static const bool written = [] {
        programkit::lfm3::writeProgramModelFolder(folder.path(), programkit::lfm3::folderVocab, lfmSpeechTokens);
        programkit::lfm3::writeProgramSpeechFiles(folder.path(), lfmSpeechScript());
        return true;
    }();
    (void)written;
    return folder.path();
}

// Runs of six 80 ms steps in the given bands, each followed by a quiet step: band b is code
// b + 1, whose token is the letter 1 + (b + 1) mod 8 (bands 83, 90 and 84: e, d and f).
std::vector<float> lfmProgramScript(const std::vector<int>& runs) {
    std::vector<int> bands;
    for (int band : runs) {
        for (int i = 0; i < 6; ++i) bands.push_back(band);
        bands.push_back(-1);
    }
    return programkit::lfm3::toneScript(bands);
}

TEST(LFM3AudioPrograms, DeclareWhatTheStandInsDeclareAndHoldProgramsOnly) {
    harness::TempFolder standIns{"lfm3-standins"};
    lfm3::writeModelFolder(standIns.path(), {.headScript = lfmSpeechTokens});
    lfm3::writeSpeechFiles(
        standIns.path(),
        {.codecHead = programkit::lfm3::latentToneHead(), .codecKind = "lfm3-codec", .script = lfmSpeechScript()});
    EXPECT_EQ(testsupport::folderDescriptionDifference(standIns.path() / "coreml", lfmProgramFolder() / "coreml"), "");
}

// Offline transcription feeds ids below 1024 only: the folder the hub serves holds a table of
// that many rows (4 MB, not 512).
TEST(LFM3AudioPrograms, TranscribeThroughTheHub) {
    harness::TempFolder published{"lfm3-program-hub"};
    std::filesystem::copy(lfmProgramFolder() / "coreml", published.path() / "coreml",
                          std::filesystem::copy_options::recursive);
    programkit::lfm3::writeModelAssets(published.path(), 1024);
    testsupport::LoopbackHubSession session;
    session.publish(Repo::lfm3Audio, published.path());
    harness::TempFolder root{"lfm3-program-root"};
    LFM3AudioManager manager(LFM3AudioModels::downloadAndLoad(LFM3AudioBackend::coreML, false,
                                                              LFM3AudioComputeUnits::defaults(), {}, root.path()));
    const std::string head = testsupport::LoopbackHub::resolvePath(std::string(remotePath(Repo::lfm3Audio)), "main",
                                                                   "coreml/LFM3-Head-int8b32.mlmodelc/model.mil");
    EXPECT_EQ(session.hub().requestCount(head), 1);

    const struct {
        std::vector<int> runs;
        std::string text;
    } cases[] = {
        {{83, 90, 84}, "edf"},
        {{84, 84}, "ff"},  // two runs of one code, a quiet step between: two tokens
        {{90}, "d"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const std::vector<float> samples = lfmProgramScript(c.runs);
        const LFM3AudioTranscription offline = manager.transcribe(std::span<const float>(samples));
        EXPECT_EQ(offline.text, c.text);
        EXPECT_EQ(offline.tokenCount, std::int64_t(c.text.size()));
    }

    // A second load finds every file in place and fetches nothing.
    LFM3AudioModels::downloadAndLoad(LFM3AudioBackend::coreML, false, LFM3AudioComputeUnits::defaults(), {},
                                     root.path());
    EXPECT_EQ(session.hub().requestCount(head), 1);
}

// Live transcription: 13-row calls, loaded when the session starts, over the states the offline
// calls share; a session cancelled after its first chunk leaves nothing behind, a run cut by the
// chunk boundary stays one token, and offline transcription afterwards starts from fresh states.
TEST(LFM3AudioPrograms, TranscribeLive) {
    LFM3AudioManager manager(LFM3AudioModels::load(lfmProgramFolder()));
    const std::vector<float> samples = lfmProgramScript({83, 90, 84});
    manager.startLiveTranscription();
    EXPECT_EQ(manager.appendLiveAudio(std::span<const float>(samples).first(16'000)), "ed");
    manager.cancelLiveTranscription();
    manager.startLiveTranscription();
    std::string appended;
    for (std::size_t at = 0; at < samples.size(); at += 7'001)
        appended = manager.appendLiveAudio(
            std::span<const float>(samples).subspan(at, std::min<std::size_t>(7'001, samples.size() - at)));
    EXPECT_EQ(appended, "ed");
    EXPECT_EQ(manager.finishLiveTranscription(), "edf");
    EXPECT_EQ(manager.transcribe(std::span<const float>(lfmProgramScript({90}))).text, "d");
}

std::uint32_t lfmWavField(const std::vector<std::uint8_t>& wav, std::size_t at) {
    return std::uint32_t(wav[at]) | std::uint32_t(wav[at + 1]) << 8 | std::uint32_t(wav[at + 2]) << 16 |
           std::uint32_t(wav[at + 3]) << 24;
}

// Speech through the programs: the depth decoder decides the script's frames from the frames the
// stage counted, the codec sounds each as the tone of its codebook-0 code, the listener hears
// every sample, and a WAV of the result says the engine's rate and length. Each synthesis starts
// from fresh states (the same samples twice, to within rounding: how many frames the decoding
// thread takes per codec call depends on how fast it runs beside the generating loop, and the
// codec's functions of 1 and 4 frames round differently), a frame limit stops it between frames,
// and transcription afterwards is unchanged.
TEST(LFM3AudioPrograms, SpeakThroughTheDepthDecoderAndCodec) {
    LFM3AudioManager manager(LFM3AudioModels::load(lfmProgramFolder(), LFM3AudioBackend::coreML, std::nullopt, true));
    std::vector<float> first;
    for (int run = 0; run < 2; ++run) {
        std::vector<float> heard;
        const LFM3AudioSynthesis result = manager.synthesize(
            "hi", LFM3AudioVoice::female, "English", 5, 100,
            [&](const std::vector<float>& chunk) { heard.insert(heard.end(), chunk.begin(), chunk.end()); });
        EXPECT_EQ(result.frames, std::int64_t(lfmSpeechCodes.size()));
        EXPECT_TRUE(result.finished);
        EXPECT_EQ(result.sampleRate, 24'000);
        ASSERT_EQ(result.samples.size(), lfmSpeechCodes.size() * 1920);
        EXPECT_EQ(heard, result.samples);
        for (std::size_t f = 0; f < lfmSpeechCodes.size(); ++f)
            EXPECT_EQ(lfm3::strongestFrameBin(result.samples, f), lfm3::codeToneBin(lfmSpeechCodes[f]))
                << "frame " << f;
        const std::vector<std::uint8_t> wav = AudioWAV::data(result.samples, double(result.sampleRate), false);
        ASSERT_EQ(wav.size(), 44 + 2 * result.samples.size());
        EXPECT_EQ(lfmWavField(wav, 24), std::uint32_t(result.sampleRate));
        EXPECT_EQ(lfmWavField(wav, 40), std::uint32_t(2 * result.samples.size()));
        if (run == 0)
            first = result.samples;
        else {
            ASSERT_EQ(result.samples.size(), first.size());
            // A state carried over from the first run would change whole frames, far beyond rounding.
            float peak = 0;
            for (float sample : first) peak = std::max(peak, std::abs(sample));
            for (std::size_t i = 0; i < first.size(); ++i)
                ASSERT_NEAR(result.samples[i], first[i], 1e-5f * peak) << "sample " << i;
        }
    }
    const LFM3AudioSynthesis limited = manager.synthesize("hi", LFM3AudioVoice::male, "English", 5, 2);
    EXPECT_EQ(limited.frames, 2);
    EXPECT_FALSE(limited.finished);
    EXPECT_EQ(limited.samples.size(), 2u * 1920u);
    EXPECT_EQ(manager.transcribe(std::span<const float>(lfmProgramScript({83, 90, 84}))).text, "edf");
}

// One audio row as the encoder writes it, of code `code`.
std::vector<platform::Half> lfmAudioRow(int code) {
    std::vector<platform::Half> row(2048, platform::Half(0.0f));
    row[0] = row[7] = platform::Half(1.0f);
    row[4] = platform::Half(float(code));
    return row;
}

// The stage state carries what was heard and fed back from one call to the next, and a reset
// forgets it: the same feed answers differently before and after.
TEST(LFM3AudioPrograms, TheStageStateAdvancesAndAResetForgetsIt) {
    const LFM3AudioModels models = LFM3AudioModels::load(lfmProgramFolder());
    LFM3AudioCoreMLBackbone backbone(models.config, models.embedding, models.languageModel.stages,
                                     models.languageModel.head);
    const LFM3AudioWant greedy{LFM3AudioWant::Greedy{{}}};
    const auto audio = [](std::vector<int> codes) {
        std::vector<std::int32_t> ids{100};
        std::vector<platform::Half> rows;
        for (int code : codes) {
            ids.push_back(125031);
            const auto row = lfmAudioRow(code);
            rows.insert(rows.end(), row.begin(), row.end());
        }
        ids.push_back(101);
        return LFM3AudioRows{LFM3AudioRows::Interleaved{ids, 125031, rows}};
    };
    const auto id = [](std::int32_t token) { return LFM3AudioRows{LFM3AudioRows::Ids{{token}}}; };
    const std::int32_t end = std::int32_t(programkit::lfm3::programEndToken);

    EXPECT_EQ(backbone.feed(audio({84, 84, 91}), greedy).token, 5);  // e, then d heard
    EXPECT_EQ(backbone.feed(id(5), greedy).token, 4);
    EXPECT_EQ(backbone.feed(id(4), greedy).token, end);
    EXPECT_EQ(backbone.feed(id(4), greedy).token, end) << "a token not heard next does not move on";
    EXPECT_EQ(backbone.feed(audio({91, 85}), greedy).token, 6) << "91 goes on the run before the text rows";
    EXPECT_EQ(backbone.feed(id(5), greedy).token, 6) << "only the next heard token moves on";
    backbone.reset();
    EXPECT_EQ(backbone.feed(id(5), greedy).token, end);
    EXPECT_EQ(backbone.feed(audio({91}), greedy).token, 4);
}

// The formula input of fixtures/make_lfm3_reference.py (see there), exact in float16.
double lfmReferenceMel(int64_t band, int64_t column) {
    const double value = double((band * 37 + column * 101 + band * column * 7) % 61 - 30) / 16.0;
    const int64_t row = column >= 8 ? (column - 8) / 8 : -1;
    if (row == 5) return -2.0;
    if (row >= 0 && row < 10 && band == (11 * row + 7) % 128) return value + 3.0;
    return value;
}

// One call of the encoder's n12 function against the float64 reference of the same program
// (fixtures/lfm3_reference.json, made by fixtures/make_lfm3_reference.py): every value of every
// row, the codes of raised bands, of the formula alone and of a silent row among them.
TEST(LFM3AudioPrograms, AnEncoderCallAgreesWithItsFloat64Reference) {
    const auto reference = nlohmann::json::parse(
        harness::TempFolder::read(std::filesystem::path(VOCALITH_LFM3_FIXTURES) / "lfm3_reference.json"));
    const int64_t rows = reference.at("rows").get<int64_t>();
    const int64_t columns = 8 + 8 * rows;
    const double calls = reference.at("calls").get<double>();

    coreml::MLModelConfiguration configuration;
    configuration.functionName = "n" + std::to_string(rows);
    const auto model =
        coreml::MLModel::load(lfmProgramFolder() / "coreml" / "AudioEncoder-fp16.mlmodelc", configuration);
    std::map<std::string, coreml::MLFeatureValue> features;
    for (const auto& [name, input] : model->modelDescription().inputDescriptionsByName) {
        auto array =
            coreml::MLMultiArray::make(input.multiArrayConstraint->shape, coreml::MLMultiArrayDataType::float16);
        for (int64_t i = 0; i < array->count(); ++i)
            array->setValue(i, name == "mel"    ? lfmReferenceMel(i / columns, i % columns)
                               : name == "conv" ? calls
                                                : 0.0);
        features.emplace(name, coreml::MLFeatureValue::featureValueWithMultiArray(std::move(array)));
    }
    const auto out = model->prediction(coreml::MLDictionaryFeatureProvider(features));
    const auto emb = out->featureValue("emb")->multiArrayValue();
    ASSERT_EQ(emb->shape(), (std::vector<int64_t>{1, rows, 2048}));
    const auto expected = reference.at("emb").get<std::vector<std::vector<double>>>();
    ASSERT_EQ(int64_t(expected.size()), rows);
    for (int64_t r = 0; r < rows; ++r)
        for (int64_t j = 0; j < 2048; ++j) {
            const double want = j < int64_t(expected[size_t(r)].size()) ? expected[size_t(r)][size_t(j)] : 0.0;
            ASSERT_EQ(emb->valueAt(r * 2048 + j), want) << "row " << r << " value " << j;
        }
    EXPECT_EQ(out->featureValue("conv_out")->multiArrayValue()->valueAt(0), calls + 1);
}

}  // namespace
