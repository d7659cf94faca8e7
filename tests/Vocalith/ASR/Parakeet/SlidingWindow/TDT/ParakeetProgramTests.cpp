// The Parakeet bundles written as ML programs (the stand-in kit's twin) run through the runtime:
// each model answers what its stand-in answers, and the engine's entries give through them what
// they give through the stand-in.
#include "Vocalith/ASR/Parakeet/ASRError.hpp"
#include "Vocalith/ASR/Parakeet/SlidingWindow/TDT/AsrManager.hpp"
#include "Vocalith/ASR/Parakeet/SlidingWindow/TDT/AsrModels.hpp"
#include "Vocalith/ModelRegistry.hpp"
#include "Vocalith/Shared/Audio/AudioWAV.hpp"
#include "Vocalith/Shared/TextUtils.hpp"
#include "platform/concurrency/Cancellation.hpp"
#include "platform/coreml/MLModel.hpp"
#include "tests/Vocalith/ASR/Parakeet/SlidingWindow/TDT/ParakeetFixtures.hpp"
#include "tests/support/Caught.hpp"
#include "tests/support/LoopbackHubSession.hpp"
#include "tests/support/ProgramTwins.hpp"
#include "tests/support/parakeet/ParakeetStandInRepository.hpp"
#include "tools/harness/RealVoiceTimelines.hpp"
#include "tools/harness/TempFolder.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#ifndef VOCALITH_PARAKEET_FIXTURES
#error "VOCALITH_PARAKEET_FIXTURES names the folder of the committed float64 reference"
#endif

namespace {

using namespace vocalith;
using namespace programkit::parakeet;
using namespace testsupport::parakeet;
using coreml::MLModel;
using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;
using testsupport::listArray;
using testsupport::NamedArrays;
using testsupport::predictArrays;
using harness::TempFolder;
namespace fs = std::filesystem;
using V = AsrModelVersion;

// Every element of `twin` against `standIn`'s, in their logical order (NaN where it has NaN).
void expectSameAsStandIn(const MLMultiArray& twin, const MLMultiArray& standIn, const std::string& name,
                         double tolerance = 0) {
    SCOPED_TRACE(name);
    ASSERT_EQ(twin.shape(), standIn.shape());
    for (int64_t i = 0; i < twin.count(); ++i) {
        if (std::isnan(standIn.valueAt(i))) {
            ASSERT_TRUE(std::isnan(twin.valueAt(i))) << "element " << i;
            continue;
        }
        ASSERT_NEAR(twin.valueAt(i), standIn.valueAt(i), tolerance) << "element " << i;
    }
}

// "the Cat. cat": tokens at frames 2, 6, 9 and 12.
const std::vector<int> kTwinScript = frameCodes(
    {{kSilence, 2}, {0, 3}, {kSilence, 1}, {1, 2}, {kSilence, 1}, {3, 1}, {kSilence, 2}, {2, 4}, {kSilence, 3}});

std::vector<float> windowOf(std::vector<float> samples, size_t count) {
    samples.resize(count, 0.0f);
    return samples;
}

// The folders of both kinds, written once for the suite: a stand-in folder and its program twin
// per version.
class ParakeetProgramTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        root_ = std::make_unique<harness::TempFolder>("parakeet-programs");
        for (V version : {V::v3, V::v2, V::tdtCtc110m, V::tdtJa}) {
            for (bool programs : {false, true}) {
                ParakeetFolderOptions options = parakeettest::optionsFor(version);
                options.codes = {{0, 0.8}, {1, 0.9}, {2, 1.0}, {3, 0.7}};
                options.programs = programs;
                writeParakeetModelFolder(folder(version, programs), options);
            }
        }
    }
    static void TearDownTestSuite() { root_.reset(); }
    static fs::path folder(V version, bool programs) {
        return root_->path() / (caseName(version) + (programs ? "-programs" : "-standin"));
    }
    static fs::path bundle(V version, bool programs, const std::string& name) {
        return folder(version, programs) / name;
    }

    static inline std::unique_ptr<harness::TempFolder> root_;
};

// The audio with NaN in the first hop of the fourth frame (a word's) and through the ninth.
std::vector<float> withNaN(std::vector<float> audio) {
    audio[3 * 1280] = std::nanf("");
    for (size_t i = 8 * 1280; i < 9 * 1280; ++i) audio[i] = std::nanf("");
    return audio;
}

// The front end of each version (preprocessor and encoder, or the fused preprocessor) answers
// what the stand-in's answers: the same mel levels and lengths, and the same encoder fields, for
// whole and cut audio, silence and frames of every code, absurd lengths and NaN samples; the encoder
// alone answers its stand-in for valid lengths at both ends of int32.
TEST_F(ParakeetProgramTest, TheFrontEndAnswersAsTheStandIn) {
    struct Case {
        const char* name;
        std::vector<float> audio;
        double length;
    };
    std::vector<int> everyCode;
    for (int k = -1; k < 6; ++k) everyCode.insert(everyCode.end(), {k, k, kSilence, k});
    const std::vector<Case> cases = {
        {"script", windowOf(renderFrames(kTwinScript), 240000), 20480},
        {"every code, cut mid-hop", windowOf(renderFrames(everyCode), 240000), 30000.0 + 77},
        {"whole window", windowOf(renderFrames(frameCodes({{2, 100}, {kSilence, 3}, {2, 84}})), 240000), 240000},
        {"silence", std::vector<float>(240000, 0.0f), 240000},
        {"no length", windowOf(renderFrames(kTwinScript), 240000), 0},
        {"negative length", windowOf(renderFrames(kTwinScript), 240000), -5},
        {"length past the window", windowOf(renderFrames(kTwinScript), 240000), 2147483647},
        {"NaN in a word", withNaN(windowOf(renderFrames(kTwinScript), 240000)), 20480},
    };
    for (V version : {V::v3, V::tdtCtc110m}) {
        SCOPED_TRACE(caseName(version));
        const auto names = fileNames(version, ParakeetEncoderPrecision::int8);
        std::vector<std::shared_ptr<MLModel>> preprocessors, encoders;
        for (bool programs : {false, true}) {
            preprocessors.push_back(MLModel::load(bundle(version, programs, kPreprocessorFile)));
            if (!hasFusedEncoder(version)) encoders.push_back(MLModel::load(bundle(version, programs, names.encoder)));
        }
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            std::vector<double> samples(c.audio.begin(), c.audio.end());
            const NamedArrays inputs = {
                {"audio_signal", listArray({1, 240000}, MLMultiArrayDataType::float32, samples)},
                {"audio_length", listArray({1}, MLMultiArrayDataType::int32, {c.length})}};
            std::vector<NamedArrays> outputs;
            for (size_t i = 0; i < preprocessors.size(); ++i) {
                NamedArrays out = predictArrays(*preprocessors[i], inputs);
                if (!encoders.empty()) {
                    const NamedArrays encoded =
                        predictArrays(*encoders[i], {{"mel", out.at("mel")}, {"mel_length", out.at("mel_length")}});
                    out.insert(encoded.begin(), encoded.end());
                }
                outputs.push_back(std::move(out));
            }
            const NamedArrays& standIn = outputs[0];
            const NamedArrays& twin = outputs[1];
            expectSameAsStandIn(*twin.at("mel"), *standIn.at("mel"), "mel", 1e-6);
            expectSameAsStandIn(*twin.at("mel_length"), *standIn.at("mel_length"), "mel_length");
            expectSameAsStandIn(*twin.at("encoder"), *standIn.at("encoder"), "encoder", 1e-6);
            expectSameAsStandIn(*twin.at("encoder_length"), *standIn.at("encoder_length"), "encoder_length");
            EXPECT_EQ(twin.at("encoder_length")->dataType(), MLMultiArrayDataType::int32);
        }
        if (encoders.empty()) continue;
        // The encoder alone, told absurd valid lengths.
        std::vector<double> levels(1501 * 2, 0.0);
        for (size_t j = 0; j < levels.size(); ++j) levels[j] = j % 1501 < 400 ? 0.1 + 0.02 * double(j % 4) : 0.0;
        for (double length : {2147483647.0, -2147483647.0, 1500.0}) {
            SCOPED_TRACE(length);
            const NamedArrays inputs = {{"mel", listArray({1, 2, 1501}, MLMultiArrayDataType::float32, levels)},
                                        {"mel_length", listArray({1}, MLMultiArrayDataType::int32, {length})}};
            const NamedArrays standIn = predictArrays(*encoders[0], inputs);
            const NamedArrays twin = predictArrays(*encoders[1], inputs);
            expectSameAsStandIn(*twin.at("encoder"), *standIn.at("encoder"), "encoder", 1e-6);
            expectSameAsStandIn(*twin.at("encoder_length"), *standIn.at("encoder_length"), "encoder_length");
        }
    }
}

// The prediction network and the joint of each version answer the stand-in's answers: the
// projection of the fed token (the blank to 0), the state's counters, and the joint's decision
// for every kind of frame (silence, a run's start or middle, a second token) after every kind of
// fed token.
TEST_F(ParakeetProgramTest, TheDecoderAndTheJointAnswerAsTheStandIn) {
    const auto f32 = MLMultiArrayDataType::float32, i32 = MLMultiArrayDataType::int32;
    for (V version : {V::v3, V::tdtCtc110m}) {
        SCOPED_TRACE(caseName(version));
        const auto names = fileNames(version, ParakeetEncoderPrecision::int8);
        const int layers = decoderLayers(version), blank = blankId(version), hidden = encoderHiddenSize(version);
        std::vector<std::shared_ptr<MLModel>> decoders, joints;
        for (bool programs : {false, true}) {
            decoders.push_back(MLModel::load(bundle(version, programs, names.decoder)));
            joints.push_back(MLModel::load(bundle(version, programs, names.joint)));
        }
        for (int token : {blank, 0, 7, blank - 1}) {
            SCOPED_TRACE("token " + std::to_string(token));
            std::vector<double> state(static_cast<size_t>(layers * 640), 0.0);
            state[1] = 3, state[700 % state.size()] = 0.25, state[0] = -2;
            std::vector<NamedArrays> outputs;
            for (const auto& decoder : decoders)
                outputs.push_back(predictArrays(*decoder, {{"targets", listArray({1, 1}, i32, {double(token)})},
                                                           {"target_length", listArray({1}, i32, {1})},
                                                           {"h_in", listArray({layers, 1, 640}, f32, state)},
                                                           {"c_in", listArray({layers, 1, 640}, f32, state)}}));
            for (const char* name : {"decoder", "h_out", "c_out"})
                expectSameAsStandIn(*outputs[1].at(name), *outputs[0].at(name), name);
        }
        for (double tokenPlusOne : {0.0, 4.0})
            for (double runLeft : {1.0, 6.0})
                for (double runStart : {0.0, 1.0})
                    for (double secondPlusOne : {0.0, 6.0})
                        for (double fedPlusOne : {0.0, 4.0, 6.0, 9.0}) {
                            SCOPED_TRACE(testing::Message()
                                         << "frame " << tokenPlusOne << " " << runLeft << " " << runStart << " "
                                         << secondPlusOne << ", fed " << fedPlusOne);
                            const NamedArrays inputs = {
                                {"encoder_step", listArray({1, hidden, 1}, f32,
                                                           {tokenPlusOne, runLeft, runStart, 0.75, secondPlusOne})},
                                {"decoder_step", listArray({1, 640, 1}, f32, {fedPlusOne})}};
                            const NamedArrays standIn = predictArrays(*joints[0], inputs);
                            const NamedArrays twin = predictArrays(*joints[1], inputs);
                            for (const char* name : {"token_id", "token_prob", "duration"}) {
                                expectSameAsStandIn(*twin.at(name), *standIn.at(name), name);
                                EXPECT_EQ(twin.at(name)->dataType(), standIn.at(name)->dataType()) << name;
                            }
                        }
    }
}

// Every entry of the engine gives through the runtime what it gives through the stand-in, for
// every version: the script's transcript, confidences and token times, and the decoder state it
// leaves (the twin's counters of decoder runs on it included).
TEST_F(ParakeetProgramTest, TheEngineTranscribesThroughTheRuntimeAsThroughTheStandIn) {
    const std::vector<float> samples = renderFrames(kTwinScript);
    const fs::path wav = root_->path() / "ten-seconds.wav";
    {
        const auto bytes = AudioWAV::data(windowOf(samples, 160000), 16000, false);
        std::ofstream(wav, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    }
    const std::vector<int64_t> frames{2, 6, 9, 12};
    for (V version : {V::v3, V::v2, V::tdtCtc110m, V::tdtJa}) {
        SCOPED_TRACE(caseName(version));
        struct Run {
            ASRResult samples, file;
            std::vector<double> hidden, cell;
            std::optional<int> lastToken;
        };
        std::vector<Run> runs;
        for (bool programs : {false, true}) {
            auto asr = AsrManager::make({}, AsrModels::loadLocal(folder(version, programs), version));
            TdtDecoderState state(decoderLayers(version)), other(decoderLayers(version));
            Run run{asr->transcribe(samples, state), asr->transcribe(wav, other), {}, {}, state.lastToken};
            for (int64_t i = 0; i < state.hiddenState->count(); ++i) {
                run.hidden.push_back(state.hiddenState->valueAt(i));
                run.cell.push_back(state.cellState->valueAt(i));
            }
            runs.push_back(std::move(run));
        }
        const Run& twin = runs[1];
        for (const ASRResult* result : {&twin.samples, &twin.file}) {
            EXPECT_EQ(result->text, "the Cat. cat");
            EXPECT_FLOAT_EQ(result->confidence, (0.8f + 0.9f + 0.7f + 1.0f) / 4);
            ASSERT_TRUE(result->tokenTimings);
            ASSERT_EQ(result->tokenTimings->size(), 4u);
            for (size_t i = 0; i < 4; ++i)
                EXPECT_NEAR((*result->tokenTimings)[i].startTime, double(frames[i] - 1) * 0.08, 1e-9);
        }
        EXPECT_DOUBLE_EQ(twin.file.duration, 10.0);
        EXPECT_EQ(twin.samples.tokenTimings, runs[0].samples.tokenTimings);
        EXPECT_EQ(twin.file.tokenTimings, runs[0].file.tokenTimings);
        EXPECT_EQ(twin.lastToken, runs[0].lastToken);
        EXPECT_EQ(twin.hidden, runs[0].hidden);
        EXPECT_EQ(twin.cell, runs[0].cell);
        EXPECT_GT(twin.hidden[1], 3) << "the decoder ran once per token at least";
    }
}

// Every bundle of a program folder is a compiled ML program: its program, weight file, metadata
// and model description, and no stand-in description.
TEST_F(ParakeetProgramTest, TheProgramFoldersHoldNoStandInDescription) {
    for (V version : {V::v3, V::v2, V::tdtCtc110m, V::tdtJa}) {
        SCOPED_TRACE(caseName(version));
        int bundles = 0;
        for (const auto& entry : fs::directory_iterator(folder(version, true))) {
            if (entry.path().extension() != ".mlmodelc") continue;
            ++bundles;
            for (const char* file : {"model.mil", "metadata.json", "coremldata.bin"})
                EXPECT_TRUE(fs::exists(entry.path() / file)) << entry.path() << " " << file;
            EXPECT_FALSE(fs::exists(entry.path() / "standin.json")) << entry.path();
        }
        EXPECT_EQ(bundles, hasFusedEncoder(version) ? 3 : 4);
    }
}

// The encoder ladder's functions of one bundle run through the runtime: the engine picks the
// shortest rung that holds the audio (each stamps its mel frames as the confidence), and the main
// function past the longest.
TEST_F(ParakeetProgramTest, TheEncoderLaddersFunctionsRunThroughTheRuntime) {
    ParakeetFolderOptions options = parakeettest::optionsFor(V::v3);
    options.ladderMilliseconds = {10000, 5000};
    options.programs = true;
    const fs::path ladder = root_->path() / "ladder";
    writeParakeetModelFolder(ladder, options);
    AsrModels models = AsrModels::loadLocal(ladder, V::v3);
    models.encoderLadder =
        AsrModels::loadEncoderLadder(ladder / "Encoder.mlmodelc", coreml::MLComputeUnits::cpuOnly, models.encoder);
    ASSERT_EQ(models.encoderLadder.size(), 2u);
    EXPECT_EQ(models.encoderLadder[0].melFrames, 501);
    EXPECT_EQ(models.encoderLadder[1].melFrames, 1001);
    auto asr = AsrManager::make({}, models);
    struct Case {
        int64_t validSamples;
        float confidence;
    };
    for (const Case& c : {Case{48000, 0.0501f}, Case{80000, 0.0501f}, Case{80160, 0.1001f}, Case{200000, 0.9f}}) {
        SCOPED_TRACE(c.validSamples);
        TdtDecoderState state(2);
        auto [hypothesis, encoderLength] = asr->executeMLInferenceWithTimings(
            windowOf(renderFrames(kTwinScript), 240000), c.validSamples, std::nullopt, state, 0, true, 0, std::nullopt,
            std::nullopt, std::nullopt);
        EXPECT_EQ(asr->convertTokensToText(hypothesis.tokenIds), "the Cat. cat");
        EXPECT_EQ(encoderLength, (c.validSamples / 160 + 1 + 7) / 8);
        for (float confidence : hypothesis.confidences) EXPECT_FLOAT_EQ(confidence, c.confidence);
    }
}

// An encoder that hears nothing unless every mel frame is declared valid: through the runtime the
// engine's retry with the full length recovers the words, as it does through the stand-in. A last
// word that the encoder hears again on the frame past the audio (as a trained one keeps it likely
// there) is one token wherever it ends, too few for the retry to take: the frame holds no audio.
TEST_F(ParakeetProgramTest, TheEmptyDecodeRecoveryRunsThroughTheRuntime) {
    ParakeetFolderOptions options = parakeettest::optionsFor(V::v3);
    options.requireFullMelLength = true;
    // Code 2 is "the" as well, so that a frame of it after one of code 0 starts the word again.
    constexpr int kTheAgain = 2;
    options.codes = {{the, 0.9}, {Cat, 0.9}, {the, 0.9}};
    options.programs = true;
    const fs::path deaf = root_->path() / "full-length";
    writeParakeetModelFolder(deaf, options);
    auto asr = AsrManager::make({}, AsrModels::loadLocal(deaf, V::v3));
    struct Case {
        const char* name;
        std::vector<std::pair<int, int>> runs;  // of 40 frames of audio, and one past it when 41
        std::string text;
        int64_t encoderLength;
    };
    const std::vector<Case> cases = {
        {"words", {{kSilence, 2}, {0, 3}, {kSilence, 1}, {1, 3}, {kSilence, 31}}, "the Cat", 188},
        {"a last word at the last frame", {{kSilence, 38}, {0, 2}, {kTheAgain, 1}}, "", 42},
        {"a last word ending a frame earlier", {{kSilence, 37}, {0, 2}, {kSilence, 1}, {kTheAgain, 1}}, "", 42},
        {"a last word ending two frames earlier", {{kSilence, 37}, {0, 1}, {kSilence, 2}, {kTheAgain, 1}}, "", 42},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<int> codes = frameCodes(c.runs);
        TdtDecoderState state(2);
        auto [hypothesis, encoderLength] =
            asr->executeMLInferenceWithTimings(windowOf(renderFrames(codes), 240000), int64_t(codes.size()) * 1280, 40,
                                               state, 0, true, 0, std::nullopt, std::nullopt, std::nullopt);
        EXPECT_EQ(asr->convertTokensToText(hypothesis.tokenIds), c.text);
        EXPECT_EQ(encoderLength, c.encoderLength);
        EXPECT_EQ(state.lastToken, c.text.empty() ? std::nullopt : std::optional<int>(Cat));
    }
}

// The encoder's layouts and the mel's types that the engine takes from the stand-in it takes from
// the runtime: a time-major encoder output and an fp16 mel, which both kinds of preprocessor give
// in the type they declare. An fp16 mel that a ladder rung would have to slice is refused.
TEST_F(ParakeetProgramTest, TheFrontEndsSwitchesDecodeAlikeThroughTheRuntime) {
    struct Case {
        const char* name;
        bool timeMajor;
        bool float16Mel;
        bool ladder;
        std::string text;  // empty: the slice is refused
    };
    for (const Case& c :
         {Case{"[1,T,H]", true, false, false, "the Cat. cat"}, Case{"float16 mel", false, true, false, "the Cat. cat"},
          Case{"float16 mel, ladder", false, true, true, ""}}) {
        SCOPED_TRACE(c.name);
        for (bool programs : {false, true}) {
            SCOPED_TRACE(programs ? "programs" : "stand-in");
            ParakeetFolderOptions options = parakeettest::optionsFor(V::v3);
            options.timeMajor = c.timeMajor;
            options.float16Mel = c.float16Mel;
            options.programs = programs;
            if (c.ladder) options.ladderMilliseconds = {5000};
            const fs::path switched = root_->path() / (c.name + std::string(programs ? " programs" : ""));
            writeParakeetModelFolder(switched, options);
            AsrModels models = AsrModels::loadLocal(switched, V::v3);
            if (c.ladder)
                models.encoderLadder = AsrModels::loadEncoderLadder(switched / "Encoder.mlmodelc",
                                                                    coreml::MLComputeUnits::cpuOnly, models.encoder);
            const NamedArrays mel =
                predictArrays(*models.preprocessor,
                              {{"audio_signal", listArray({1, 240000}, MLMultiArrayDataType::float32, {0.5, -0.5})},
                               {"audio_length", listArray({1}, MLMultiArrayDataType::int32, {240000})}});
            EXPECT_EQ(mel.at("mel")->dataType(),
                      c.float16Mel ? MLMultiArrayDataType::float16 : MLMultiArrayDataType::float32);
            auto asr = AsrManager::make({}, models);
            TdtDecoderState state(2);
            if (c.text.empty()) {
                const auto error =
                    testsupport::caught<ASRError>([&] { asr->transcribe(renderFrames(kTwinScript), state); });
                ASSERT_TRUE(error);
                EXPECT_EQ(error->errorCase(), ASRError::Case::processingFailed);
                EXPECT_NE(std::string(error->what()).find("Cannot slice mel [1, 2, 1501] of type 65552 to 501 frames"),
                          std::string::npos)
                    << error->what();
            } else {
                EXPECT_EQ(asr->transcribe(renderFrames(kTwinScript), state).text, c.text);
            }
        }
    }
}

// A minute and a half of words takes the long route through the runtime: the chunk processor's
// windows on four workers give the script's words at their frames, as through the stand-in.
TEST_F(ParakeetProgramTest, LongAudioTakesTheChunkProcessorThroughTheRuntime) {
    std::vector<std::pair<int, int>> runs{{kSilence, 3}};
    std::string text;
    for (int word = 0; word < 160; ++word) {
        const int code = 2 * (word % 2);  // the, cat ("Cat cat" would read as one word repeated)
        runs.push_back({code, 2 + word % 4});
        runs.push_back({kSilence, 2 + (word * 7) % 5});
        text.append(text.empty() ? "" : " ").append(code == 0 ? "the" : "cat");
    }
    const std::vector<float> audio = renderFrames(frameCodes(runs));
    ASSERT_GT(audio.size(), 80u * 16000);
    ASRConfig config;
    config.parallelChunkConcurrency = 4;
    std::vector<ASRResult> results;
    for (bool programs : {false, true}) {
        auto asr = AsrManager::make(config, AsrModels::loadLocal(folder(V::v3, programs), V::v3));
        TdtDecoderState state(2);
        results.push_back(asr->transcribe(audio, state));
    }
    EXPECT_EQ(results[1].text, text);
    ASSERT_TRUE(results[1].tokenTimings);
    EXPECT_EQ(results[1].tokenTimings->size(), 160u);
    EXPECT_EQ(results[1].tokenTimings, results[0].tokenTimings);
    EXPECT_DOUBLE_EQ(results[1].duration, double(audio.size()) / 16000);
}

// The hub's repository of v3 served as ML programs: the engine downloads and loads it and runs
// on real speech through the runtime.
class ParakeetProgramHubTest : public ::testing::Test {
protected:
    harness::TempFolder root_{"parakeet-program-hub"};
    harness::ScopedEnvironmentVariable data_{"XDG_DATA_HOME", root_.path().string()};
    testsupport::LoopbackHubSession session_;
};

// Real recordings (an espeak-ng sentence, an alsa-utils voice) give well-formed results whatever
// the twin hears in them: valid text, one timing per token in order within the audio, confidences
// of the codes, the same as the stand-in's. The decoder state is carried from call to call (a word
// at the start of a window that the state last gave is not given again) and a fresh state gives it;
// a cancelled call fails, and after cleanup the engine refuses to transcribe.
TEST_F(ParakeetProgramHubTest, DownloadsTheProgramsAndTranscribesRealSpeech) {
    ParakeetFolderOptions options = parakeettest::optionsFor(V::v3);
    options.programs = true;
    EXPECT_GE(publishParakeetStandInRepository(session_.hub(), options), 5);
    AsrModels models = AsrModels::downloadAndLoad(std::nullopt, std::nullopt, V::v3);
    EXPECT_EQ(models.version, V::v3);
    for (const auto& entry : fs::recursive_directory_iterator(AsrModels::defaultCacheDirectory(V::v3)))
        EXPECT_NE(entry.path().filename(), "standin.json") << entry.path();
    auto asr = AsrManager::make({}, models);

    harness::TempFolder speech("parakeet-program-speech");
    const auto spoken = harness::spokenTimelines(speech.path());
    ASSERT_FALSE(spoken.empty());
    const std::vector<std::pair<std::string, std::vector<float>>> recordings = {
        {"espeak-ng", spoken.front().samples},
        {"alsa", harness::recordingAt16k(harness::alsaSoundsFolder() / harness::alsaVoiceFiles().front())}};
    const fs::path standIn = root_.path() / "standin";
    ParakeetFolderOptions standInOptions = parakeettest::optionsFor(V::v3);
    writeParakeetModelFolder(standIn, standInOptions);
    auto reference = AsrManager::make({}, AsrModels::loadLocal(standIn, V::v3));
    for (const auto& [name, samples] : recordings) {
        SCOPED_TRACE(name);
        TdtDecoderState state(2), standInState(2);
        const ASRResult result = asr->transcribe(samples, state);
        EXPECT_TRUE(isValidUTF8(result.text));
        EXPECT_FALSE(result.text.empty()) << "the twin hears codes in speech";
        EXPECT_DOUBLE_EQ(result.duration, double(samples.size()) / 16000);
        ASSERT_TRUE(result.tokenTimings);
        double previous = 0;
        for (const auto& timing : *result.tokenTimings) {
            EXPECT_GE(timing.startTime, previous);
            EXPECT_LE(timing.startTime, timing.endTime);
            EXPECT_LE(timing.endTime, result.duration + 0.08);
            EXPECT_FLOAT_EQ(timing.confidence, 0.9f);
            previous = timing.startTime;
        }
        const ASRResult expected = reference->transcribe(samples, standInState);
        EXPECT_EQ(result.text, expected.text);
        EXPECT_EQ(result.tokenTimings, expected.tokenTimings);
        EXPECT_EQ(state.lastToken, standInState.lastToken);
    }

    // "Cat the", then a window opening on "the": the carried state has just given it.
    const std::vector<float> first = renderFrames(frameCodes({{kSilence, 2}, {1, 2}, {kSilence, 1}, {0, 3}}));
    const std::vector<float> second = renderFrames(frameCodes({{0, 2}, {kSilence, 2}, {1, 2}, {kSilence, 2}}));
    TdtDecoderState carried(2);
    EXPECT_EQ(asr->transcribe(windowOf(first, 8000), carried).text, "Cat the");
    EXPECT_EQ(carried.lastToken, the);
    EXPECT_EQ(asr->transcribe(windowOf(second, 8000), carried).text, "Cat");
    TdtDecoderState fresh(2);
    EXPECT_EQ(asr->transcribe(windowOf(second, 8000), fresh).text, "the Cat");

    std::stop_source cancelled;
    cancelled.request_stop();
    EXPECT_TRUE(testsupport::caught<platform::CancellationError>(
        [&] { asr->transcribe(windowOf(first, 8000), fresh, std::nullopt, cancelled.get_token()); }));
    asr->cleanup();
    EXPECT_EQ(testsupport::caught<ASRError>([&] { asr->transcribe(windowOf(first, 8000), fresh); })->errorCase(),
              ASRError::Case::notInitialized);
}

// The formula window of fixtures/make_parakeet_reference.py: sample i = s(i)·a(i / 1280), s
// cycling through 61 steps of 1/32 and a through 23 steps of 1/64 per encoder frame (exact in fp32).
std::vector<double> formulaWindow() {
    std::vector<double> window(240000);
    for (int64_t i = 0; i < 240000; ++i)
        window[static_cast<size_t>(i)] =
            static_cast<double>((i * 7919) % 61 - 30) / 32.0 * static_cast<double>(((i / 1280) * 13) % 23) / 64.0;
    return window;
}

// The v3 twin's preprocessor and encoder on the formula window cut mid-hop, against what numpy
// computed in float64 from the same ops (fixtures/parakeet_reference.json, made by
// make_parakeet_reference.py): the mel levels within fp32 rounding of a sum of 160 squares (the
// largest difference seen is 1e-8, on levels up to 0.19), the lengths and every encoder field exactly,
// the confidences as fp32 holds them. The script keeps every level at least 1e-3 code from a code
// boundary, so fp32 and float64 read the same codes.
TEST_F(ParakeetProgramTest, TheFrontEndComputesWhatItsFloat64PeerComputes) {
    const auto reference = testsupport::readReference(VOCALITH_PARAKEET_FIXTURES, "parakeet_reference.json");
    const auto mel = reference.at("mel").get<std::vector<double>>();
    const auto fields = reference.at("fields").get<std::vector<std::vector<double>>>();
    ASSERT_EQ(mel.size(), 1501u);
    ASSERT_EQ(fields.size(), 4u);
    const auto names = fileNames(V::v3, ParakeetEncoderPrecision::int8);
    const NamedArrays front = predictArrays(
        *MLModel::load(bundle(V::v3, true, kPreprocessorFile)),
        {{"audio_signal", listArray({1, 240000}, MLMultiArrayDataType::float32, formulaWindow())},
         {"audio_length", listArray({1}, MLMultiArrayDataType::int32, {reference.at("audio_length").get<double>()})}});
    EXPECT_EQ(front.at("mel_length")->valueAt(0), reference.at("mel_length").get<double>());
    double largest = 0;
    for (int64_t bin = 0; bin < 2; ++bin)
        for (size_t j = 0; j < mel.size(); ++j)
            largest = std::max(largest, std::fabs(front.at("mel")->valueAt(bin * 1501 + int64_t(j)) - mel[j]));
    EXPECT_LE(largest, 1e-7);

    const NamedArrays encoded = predictArrays(*MLModel::load(bundle(V::v3, true, names.encoder)),
                                              {{"mel", front.at("mel")}, {"mel_length", front.at("mel_length")}});
    EXPECT_EQ(encoded.at("encoder_length")->valueAt(0), reference.at("encoder_length").get<double>());
    const MLMultiArray& encoder = *encoded.at("encoder");
    ASSERT_EQ(encoder.shape(), (std::vector<int64_t>{1, 1024, 188}));
    for (int64_t h = 0; h < 1024; ++h)
        for (int64_t f = 0; f < 188; ++f) {
            const double want = h < 4 ? fields[size_t(h)][size_t(f)] : 0.0;
            const double got = encoder.valueAt(h * 188 + f);
            if (h == 3)
                ASSERT_EQ(got, double(float(want))) << "frame " << f;
            else
                ASSERT_EQ(got, want) << "field " << h << " frame " << f;
        }
}

}  // namespace
