// The CTC models of custom vocabulary written as ML programs (the stand-in set's twin) run through
// the runtime: each model answers what its stand-in answers, and the spotter and the boosting
// session give through them what they give through the stand-in.
#include "Vocalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/CustomVocabularyContext.hpp"
#include "Vocalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/VocabularyBoostingSession.hpp"
#include "Vocalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/WordSpotting/CtcKeywordSpotter.hpp"
#include "platform/coreml/MLModel.hpp"
#include "tests/Vocalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/CtcPrograms.hpp"
#include "tests/Vocalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/CtcStandIns.hpp"
#include "tests/Vocalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/VocabularyTestSupport.hpp"
#include "tests/support/ProgramTwins.hpp"
#include "tools/harness/RealVoiceTimelines.hpp"

#include <cmath>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#ifndef VOCALITH_CTC_FIXTURES
#error "VOCALITH_CTC_FIXTURES names the folder of the committed float64 reference"
#endif

namespace {

using namespace vocalith;
using coreml::MLModel;
using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;
using testsupport::listArray;
using testsupport::NamedArrays;
using testsupport::predictArrays;
using vocabularytest::VocabularyFixture;
namespace fs = std::filesystem;
namespace ctc = testsupport::ctc;

// "▁kube r net es" over blocks 20…28 between silences, and a term the table does not hold.
std::vector<int> kubernetesCodes() {
    const auto& set = ctc::tinySet();
    std::vector<int> codes(20, 0);
    for (const auto& [piece, blocks] :
         std::vector<std::pair<std::string, int>>{{"\u2581kube", 3}, {"r", 2}, {"net", 2}, {"es", 2}})
        codes.insert(codes.end(), static_cast<size_t>(blocks), set.codeOf(piece));
    codes.insert(codes.end(), 20, 0);
    return codes;
}

CustomVocabularyContext spottedTerms() {
    const auto term = [](const std::string& text, const std::vector<std::string>& pieces) {
        std::vector<int> ids;
        for (const auto& piece : pieces) ids.push_back(ctc::tinySet().idOf(piece));
        return CustomVocabularyTerm(text, std::nullopt, std::nullopt, std::nullopt, ids);
    };
    CustomVocabularyContext context;
    context.terms = {term("Kubernetes", {"\u2581kube", "r", "net", "es"}), term("cat", {"\u2581cat"}),
                     term("dog", {"\u2581dog"})};
    return context;
}

class CtcProgramTest : public VocabularyFixture {
protected:
    // Both kinds of the set with the same options; [0] the stand-in, [1] the programs.
    std::vector<fs::path> folders(const ctc::MelOptions& mel = {}, const ctc::EncoderOptions& encoder = {}) {
        const auto base = folder_.path() / ("set" + std::to_string(++sets_));
        ctc::writeTinyFolder(base / "standin", mel, encoder);
        ctc::writeTinyProgramFolder(base / "programs", mel, encoder);
        return {base / "standin", base / "programs"};
    }
    static CtcKeywordSpotter spotterOf(const fs::path& folder) {
        auto models = CtcModels::loadDirect(folder, CtcModelVariant::ctc110m);
        const int blankId = static_cast<int>(models.vocabulary.size());
        return CtcKeywordSpotter(std::move(models), blankId);
    }
    int sets_ = 0;
};

// The mel and encoder programs answer the stand-in's answers, in every layout, type and name the
// stand-in offers, for codes in and out of the table, negative ones, a block that is not a number
// (the blank), and valid lengths from none to past the window.
TEST_F(CtcProgramTest, TheModelsAnswerAsTheStandIn) {
    const struct {
        const char* name;
        ctc::MelOptions mel;
        ctc::EncoderOptions encoder;
    } cases[] = {
        {"default", {}, {}},
        {"class major", {}, {.classMajor = true}},
        {"float16 scores", {}, {.float16 = true}},
        {"class major float16", {}, {.classMajor = true, .float16 = true}},
        {"plain output name", {}, {.outputName = "ctc_head_output"}},
        {"both outputs", {}, {.alsoPlainOutput = true}},
        {"rank-2 float16 audio", {.rank2Audio = true, .float16Audio = true}, {}},
        {"fixed mel length", {.fixedMelLength = 40}, {}},
    };
    std::vector<int> codes = kubernetesCodes();
    codes.insert(codes.end(), {-3, 25, 21, 20, 1, 0, 7});
    std::vector<float> audio = ctc::codedAudio(codes);
    audio[3 * 1280] = std::nanf("");  // a block whose code is not a number
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto both = folders(c.mel, c.encoder);
        std::vector<std::shared_ptr<MLModel>> mels, encoders;
        for (const auto& folder : both) {
            mels.push_back(MLModel::load(folder / "MelSpectrogram.mlmodelc"));
            encoders.push_back(MLModel::load(folder / "AudioEncoder.mlmodelc"));
        }
        const auto audioType = c.mel.float16Audio ? MLMultiArrayDataType::float16 : MLMultiArrayDataType::float32;
        const std::vector<int64_t> audioShape =
            c.mel.rank2Audio ? std::vector<int64_t>{1, 240000} : std::vector<int64_t>{240000};
        for (float length : {62720.0f, 1.0f, 0.0f, -5.0f, 1300.0f, 240000.0f, 2147483520.0f}) {
            SCOPED_TRACE(length);
            const NamedArrays melInputs = {{"audio", listArray(audioShape, audioType, audio)},
                                           {"audio_length", listArray({1}, MLMultiArrayDataType::int32, {length})}};
            std::vector<NamedArrays> outputs;
            for (size_t i = 0; i < 2; ++i) {
                NamedArrays out = predictArrays(*mels[i], melInputs);
                const NamedArrays scores = predictArrays(
                    *encoders[i], {{"melspectrogram_features", out.at(c.mel.featuresName)},
                                   {"mel_length", listArray({1}, MLMultiArrayDataType::int32, {40})},
                                   {"input_1", listArray({1, 1, 1, 1}, MLMultiArrayDataType::float16, {1})}});
                out.insert(scores.begin(), scores.end());
                outputs.push_back(std::move(out));
            }
            ASSERT_EQ(outputs[0].size(), outputs[1].size());
            for (const auto& [name, standIn] : outputs[0]) {
                SCOPED_TRACE(name);
                ASSERT_TRUE(outputs[1].contains(name));
                const MLMultiArray& twin = *outputs[1].at(name);
                ASSERT_EQ(twin.shape(), standIn->shape());
                EXPECT_EQ(twin.dataType(), standIn->dataType());
                for (int64_t i = 0; i < twin.count(); ++i) {
                    if (std::isnan(standIn->valueAt(i)))
                        ASSERT_TRUE(std::isnan(twin.valueAt(i))) << "element " << i;
                    else
                        ASSERT_EQ(twin.valueAt(i), standIn->valueAt(i)) << "element " << i;
                }
            }
        }
    }
}

// The spotter reads the same log-probabilities and finds the same term through the runtime, in
// every layout and type, within one window and over the chunked windows of a longer clip.
TEST_F(CtcProgramTest, TheSpotterFindsTheTermThroughTheRuntime) {
    const auto clip = ctc::codedAudio(kubernetesCodes());
    std::vector<int> longCodes(250, 0);
    for (int code : kubernetesCodes()) longCodes.push_back(code);
    const auto longClip = ctc::codedAudio(longCodes);
    ASSERT_GT(longClip.size(), 240000u);
    const struct {
        ctc::MelOptions mel;
        ctc::EncoderOptions encoder;
    } cases[] = {{{}, {}}, {{}, {.classMajor = true, .float16 = true}}, {{.melLengthOutput = false}, {}}};
    for (const auto& c : cases) {
        const auto both = folders(c.mel, c.encoder);
        for (const auto* audio : {&clip, &longClip}) {
            SCOPED_TRACE(audio->size());
            std::vector<CtcKeywordSpotter::SpotKeywordsResult> results;
            for (const auto& folder : both)
                results.push_back(spotterOf(folder).spotKeywordsWithLogProbs(*audio, spottedTerms()));
            const auto& twin = results[1];
            ASSERT_EQ(twin.detections.size(), 1u);
            EXPECT_EQ(twin.detections[0].term.text, "Kubernetes");
            EXPECT_EQ(twin.detections[0].endFrame - twin.detections[0].startFrame, 9);
            ASSERT_EQ(results[0].detections.size(), 1u);
            EXPECT_EQ(twin.detections[0].startFrame, results[0].detections[0].startFrame);
            EXPECT_EQ(twin.detections[0].score, results[0].detections[0].score);
            EXPECT_EQ(twin.totalFrames, results[0].totalFrames);
            EXPECT_EQ(twin.logProbs, results[0].logProbs);
        }
    }
}

// The repository of the CTC set served as ML programs: the vocabulary's loader downloads and loads
// it, and the boosting session corrects a transcript through it. On real speech the spotter's
// log-probabilities are distributions over the classes, one row per frame the audio reaches, the
// same as the stand-in's.
TEST_F(CtcProgramTest, TheSessionDownloadsTheProgramsAndRescoresThroughTheRuntime) {
    serveTinySet(Repo::parakeetCtc110m, true);
    const auto path = folder_.write("vocabulary.txt", "Kubernetes\n");
    auto [vocabulary, models] = CustomVocabularyContext::loadWithCtcTokens(path.string(), CtcModelVariant::ctc110m);
    const fs::path folder = CtcModels::defaultCacheDirectory(CtcModelVariant::ctc110m);
    EXPECT_TRUE(fs::exists(folder / "AudioEncoder.mlmodelc" / "model.mil"));
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        EXPECT_NE(entry.path().filename(), "standin.json") << entry.path();
    const VocabularyBoostingSession session(vocabulary, models, VocabularyRescorer::Config{}, {});
    const auto& set = ctc::tinySet();
    const std::vector<TokenTiming> timings{{"\u2581we", 1, 0.0, 0.24, 0.9f},
                                           {"\u2581use", 2, 0.24, 0.32, 0.9f},
                                           {"\u2581kuber", 3, 0.32, 0.56, 0.6f},
                                           {"netties", 4, 0.56, 0.80, 0.6f},
                                           {"\u2581today", 5, 0.80, 1.2, 0.9f}};
    const std::vector<int> codes{
        0, 0, 0, 0, set.codeOf("\u2581kube"), set.codeOf("r"), set.codeOf("net"), set.codeOf("es"), 0, 0, 0, 0,
        0, 0, 0, 0};
    const auto output = session.rescore("we use kuber netties today", timings, ctc::codedAudio(codes));
    ASSERT_TRUE(output);
    EXPECT_EQ(output->text, "we use Kubernetes today");
    EXPECT_EQ(output->detectedTerms, std::vector<std::string>{"Kubernetes"});

    harness::TempFolder speech("ctc-program-speech");
    const auto spoken = harness::spokenTimelines(speech.path());
    ASSERT_FALSE(spoken.empty());
    const auto& samples = spoken.front().samples;
    const auto standIn = folder_.path() / "standin";
    ctc::writeTinyFolder(standIn);
    const auto twin = spotterOf(folder).spotKeywordsWithLogProbs(samples, spottedTerms());
    const auto expected = spotterOf(standIn).spotKeywordsWithLogProbs(samples, spottedTerms());
    ASSERT_FALSE(twin.logProbs.empty());
    EXPECT_EQ(twin.totalFrames, static_cast<int>(twin.logProbs.size()));
    for (const auto& row : twin.logProbs) {
        ASSERT_EQ(row.size(), set.pieces.size() + 1);
        double total = 0;
        for (float p : row) total += std::exp(double(p));
        ASSERT_NEAR(total, 1.0, 1e-4);
    }
    EXPECT_EQ(twin.logProbs, expected.logProbs);
    EXPECT_EQ(twin.detections.size(), expected.detections.size());
}

// The formula window of fixtures/make_ctc_reference.py: block j holds code ((7j) mod 29) − 4 as
// code / 100 in every sample.
std::vector<float> ctcFormulaWindow() {
    std::vector<float> window(240000);
    for (size_t i = 0; i < window.size(); ++i)
        window[i] = static_cast<float>(static_cast<double>((7 * static_cast<int64_t>(i / 1280)) % 29 - 4) / 100.0);
    return window;
}

// The twin's mel and encoder on the formula window against what numpy computed in float64 from the
// same ops (fixtures/ctc_reference.json, made by make_ctc_reference.py): every feature code, the mel
// length of a window cut mid-block, and every score, exactly.
TEST_F(CtcProgramTest, TheProgramsComputeWhatTheirFloat64PeerComputes) {
    const auto reference = testsupport::readReference(VOCALITH_CTC_FIXTURES, "ctc_reference.json");
    const auto features = reference.at("features").get<std::vector<double>>();
    const auto scores = reference.at("scores").get<std::vector<std::vector<double>>>();
    ASSERT_EQ(features.size(), 188u);
    ASSERT_EQ(scores.size(), 188u);
    const auto folder = folders()[1];
    const NamedArrays mel = predictArrays(
        *MLModel::load(folder / "MelSpectrogram.mlmodelc"),
        {{"audio", listArray({240000}, MLMultiArrayDataType::float32, ctcFormulaWindow())},
         {"audio_length", listArray({1}, MLMultiArrayDataType::int32, {reference.at("audio_length").get<float>()})}});
    EXPECT_EQ(mel.at("mel_length")->valueAt(0), reference.at("mel_length").get<double>());
    for (size_t f = 0; f < features.size(); ++f)
        ASSERT_EQ(mel.at("melspectrogram_features")->valueAt(int64_t(f)), features[f]) << "frame " << f;
    const NamedArrays out = predictArrays(*MLModel::load(folder / "AudioEncoder.mlmodelc"),
                                          {{"melspectrogram_features", mel.at("melspectrogram_features")},
                                           {"mel_length", mel.at("mel_length")},
                                           {"input_1", listArray({1, 1, 1, 1}, MLMultiArrayDataType::float16, {1})}});
    const MLMultiArray& raw = *out.at("ctc_head_raw_output");
    ASSERT_EQ(raw.shape(), (std::vector<int64_t>{1, 188, static_cast<int64_t>(scores[0].size())}));
    for (size_t f = 0; f < scores.size(); ++f)
        for (size_t v = 0; v < scores[f].size(); ++v)
            ASSERT_EQ(raw.valueAt(int64_t(f * scores[f].size() + v)), scores[f][v]) << f << "," << v;
}

// Padded strides are the stand-in's alone: the twin refuses them before writing anything.
TEST_F(CtcProgramTest, PaddedStridesAreRefused) {
    const auto folder = folder_.path() / "padded";
    EXPECT_THROW(ctc::writeTinyProgramFolder(folder, {}, {.padding = 3}), std::invalid_argument);
    EXPECT_FALSE(fs::exists(folder / "AudioEncoder.mlmodelc"));
}

}  // namespace
