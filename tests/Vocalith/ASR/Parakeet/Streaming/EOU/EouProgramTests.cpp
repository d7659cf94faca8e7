// The end-of-utterance recogniser's bundles written as ML programs (the tone kit's twin) run
// through the runtime: each model answers what its stand-in answers, and the engine gives through
// them the transcripts, token times and ends of utterance it gives through the stand-in.
#include "Vocalith/ASR/Parakeet/ASRError.hpp"
#include "Vocalith/ASR/Parakeet/Streaming/EOU/StreamingEouAsrManager.hpp"
#include "Vocalith/ModelRegistry.hpp"
#include "Vocalith/Shared/TextUtils.hpp"
#include "platform/concurrency/Cancellation.hpp"
#include "platform/coreml/MLModel.hpp"
#include "tests/support/Caught.hpp"
#include "tests/support/LoopbackHubSession.hpp"
#include "tests/support/NemotronToneKit.hpp"
#include "tests/support/ProgramTwins.hpp"
#include "tools/harness/RealVoiceTimelines.hpp"
#include "tools/programkit/ToneProgramWriter.hpp"
#include "tests/support/standin/WriteBundle.hpp"
#include "tools/harness/TempFolder.hpp"

#include <cmath>
#include <gtest/gtest.h>
#include <memory>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#ifndef VOCALITH_EOU_FIXTURES
#error "VOCALITH_EOU_FIXTURES names the folder of the committed float64 reference"
#endif

namespace vocalith {
namespace {

using coreml::MLModel;
using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;
using testsupport::expectSameOutputs;
using testsupport::filledArray;
using testsupport::monoPcm;
using testsupport::NamedArrays;
using testsupport::NemotronToneKit;
using testsupport::predictArrays;
using testsupport::TonePiece;
namespace fs = std::filesystem;

// The kit's folders of both kinds per chunk size, written once for the suite: [0] the stand-in,
// [1] the programs, each with the fused decision.
class EouProgramTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        root_ = std::make_unique<harness::TempFolder>("eou-programs");
        for (StreamingChunkSize size : kStreamingChunkSizes)
            for (bool programs : {false, true})
                testsupport::writeEouToneFolder(folder(size, programs), size,
                                                {.fused = true, .eouAfter = 6, .programs = programs});
    }
    static void TearDownTestSuite() { root_.reset(); }
    static fs::path folder(StreamingChunkSize size, bool programs) {
        return root_->path() / (std::string(geometry(size).modelSubdirectory) + (programs ? "-programs" : "-standin"));
    }
    static EnvironmentReader fusedWhen(bool fused) {
        return [fused](const std::string&) { return fused ? std::optional<std::string>("1") : std::nullopt; };
    }
    static std::unique_ptr<StreamingEouAsrManager> engine(StreamingChunkSize size, bool programs, bool fused = false) {
        auto made = std::make_unique<StreamingEouAsrManager>(coreml::MLModelConfiguration{}, size, 1280, false,
                                                             fusedWhen(fused));
        made->loadModels(folder(size, programs));
        return made;
    }

    static inline std::unique_ptr<harness::TempFolder> root_;
    NemotronToneKit kit_;
};

// The encoder of each size answers the stand-in's outputs over chained chunks of mel features in
// which piece bands rise above the threshold, alone, together or not at all, with the valid length
// cut short now and then; each side is fed the caches it returned. The decoder, the decision and the
// fused decision answer the stand-in's for every kind of fed token and encoder step.
TEST_F(EouProgramTest, TheModelsAnswerAsTheStandIn) {
    const auto f32 = MLMultiArrayDataType::float32, i32 = MLMultiArrayDataType::int32;
    std::mt19937 random(1191);
    for (StreamingChunkSize size : kStreamingChunkSizes) {
        SCOPED_TRACE(geometry(size).modelSubdirectory);
        const auto g = geometry(size);
        std::vector<std::shared_ptr<MLModel>> encoders, decoders, decisions, fused;
        for (bool programs : {false, true}) {
            const fs::path f = folder(size, programs);
            encoders.push_back(MLModel::load(f / "streaming_encoder.mlmodelc"));
            decoders.push_back(MLModel::load(f / "decoder.mlmodelc"));
            decisions.push_back(MLModel::load(f / "joint_decision.mlmodelc"));
            fused.push_back(MLModel::load(f / StreamingEouAsrManager::fusedFile));
        }
        std::vector<NamedArrays> carried(2);
        for (auto& caches : carried)
            caches = {{"pre_cache", filledArray({1, 128, g.preCacheSize}, f32, 0.5)},
                      {"cache_last_channel", filledArray({17, 1, 70, 512}, f32)},
                      {"cache_last_time", filledArray({17, 1, 512, 8}, f32)},
                      {"cache_last_channel_len", filledArray({1}, i32)}};
        std::uniform_int_distribution<int> piece(-3, kit_.pieceCount() - 1);
        for (int chunk = 0; chunk < 6; ++chunk) {
            SCOPED_TRACE(chunk);
            auto mel = filledArray({1, 128, g.melFrames}, f32, -10.0);
            int current = piece(random);
            for (int64_t frame = 0; frame < g.melFrames; ++frame) {
                if (frame % 3 == 0) current = piece(random);
                if (current >= 0) mel->setValue(kit_.bands()[size_t(current)] * g.melFrames + frame, 1.0);
                if (current == 0) mel->setValue(kit_.bands()[1] * g.melFrames + frame, 1.0);  // a tie
            }
            const double length = chunk % 4 == 3 ? double(g.melFrames / 2) : double(g.melFrames);
            std::vector<NamedArrays> outputs;
            for (size_t i = 0; i < 2; ++i) {
                NamedArrays inputs = carried[i];
                inputs["audio_signal"] = mel;
                inputs["audio_length"] = filledArray({1}, i32, length);
                outputs.push_back(predictArrays(*encoders[i], inputs));
                carried[i] = {{"pre_cache", outputs.back().at("new_pre_cache")},
                              {"cache_last_channel", outputs.back().at("new_cache_last_channel")},
                              {"cache_last_time", outputs.back().at("new_cache_last_time")},
                              {"cache_last_channel_len", outputs.back().at("new_cache_last_channel_len")}};
            }
            expectSameOutputs(outputs[1], outputs[0]);
            if (HasFailure()) return;
        }

        constexpr int64_t depth = testsupport::kEouBlank + 1;
        for (int64_t token : {int64_t{0}, int64_t{3}, testsupport::kEouToken, testsupport::kEouBlank}) {
            SCOPED_TRACE(token);
            const NamedArrays inputs = {{"targets", filledArray({1, 1}, i32, double(token))},
                                        {"target_length", filledArray({1}, i32, 1)},
                                        {"h_in", filledArray({1, 1, 640}, f32, 0.25)},
                                        {"c_in", filledArray({1, 1, 640}, f32, 2)}};
            const NamedArrays decoded = predictArrays(*decoders[1], inputs);
            expectSameOutputs(decoded, predictArrays(*decoders[0], inputs));
            for (int64_t step : {int64_t{0}, int64_t{3}, testsupport::kEouToken, testsupport::kEouBlank}) {
                auto encoderStep = filledArray({1, depth, 1}, f32);
                encoderStep->setValue(step, 1.0);
                const NamedArrays decisionInputs = {{"encoder_step", encoderStep},
                                                    {"decoder_step", filledArray({1, depth, 1}, f32)}};
                decisionInputs.at("decoder_step")->setValue(token, 1.0);
                expectSameOutputs(predictArrays(*decisions[1], decisionInputs),
                                  predictArrays(*decisions[0], decisionInputs));
                NamedArrays fusedInputs = inputs;
                fusedInputs.erase("target_length");
                fusedInputs["encoder_step"] = encoderStep;
                expectSameOutputs(predictArrays(*fused[1], fusedInputs), predictArrays(*fused[0], fusedInputs));
            }
        }
    }
}

// Tones on frames across chunk boundaries of every size, 0.16 s apart (too short a pause for an
// end of utterance, which stops the decoding of its chunk); the audio runs on until the last one
// is decoded and the end of utterance has come.
std::vector<TonePiece> eouProgramScript() {
    return {{0, 0.24}, {1, 0.64}, {2, 1.04}, {3, 1.44}, {4, 1.84, 0.40}, {5, 2.40}, {6, 2.80, 0.32}};
}

// Every size, through the decoder and decision or through the fused model, transcribes the script
// through the runtime as through the stand-in: the text, the token times at the tones' starts, the
// raw pieces, the end of utterance where it is confirmed, and the partial transcripts.
TEST_F(EouProgramTest, TheEngineTranscribesThroughTheRuntimeAsThroughTheStandIn) {
    const auto script = eouProgramScript();
    const auto samples = kit_.samples(script, 6.5);
    std::vector<int64_t> starts;
    for (double s : NemotronToneKit::startTimes(script)) starts.push_back(std::llround(s * 1000));
    // The 160 ms size runs through the runtime in StatesCarryAndResetThroughTheRuntime (and model by
    // model above): a chunk every 80 ms would double this row's time.
    const std::pair<StreamingChunkSize, bool> runsOf[] = {
        {StreamingChunkSize::ms320, false}, {StreamingChunkSize::ms320, true}, {StreamingChunkSize::ms1280, false}};
    for (const auto& [size, fused] : runsOf) {
        SCOPED_TRACE(std::string(geometry(size).modelSubdirectory) + (fused ? " fused" : ""));
        struct Run {
            std::string text;
            std::vector<int64_t> times, ends;
            std::vector<std::string> raw, heard, partials;
        };
        std::vector<Run> runs;
        for (bool programs : {false, true}) {
            auto e = engine(size, programs, fused);
            EXPECT_EQ(e->usesFusedDecoder(), fused);
            Run run;
            e->setEouCallback([&](const std::string& text) { run.heard.push_back(text); });
            e->setPartialTranscriptCallback([&](const std::string& text) { run.partials.push_back(text); });
            for (std::size_t at = 0; at < samples.size(); at += 4096)
                e->process(*monoPcm(std::span(samples).subspan(at, std::min<std::size_t>(4096, samples.size() - at))));
            run.times = e->getTokenTimestampsMs();
            run.raw = e->getRawTokenStrings();
            run.ends = e->getEouTimestampsMs();
            run.text = e->finish();
            runs.push_back(std::move(run));
        }
        const Run& twin = runs[1];
        EXPECT_EQ(twin.text, kit_.text(script));
        EXPECT_EQ(twin.times, starts);
        ASSERT_EQ(twin.raw.size(), script.size());
        EXPECT_EQ(twin.raw[0], "\u2581alpha");
        // At 1280 ms the last word and the end-of-utterance signal share a chunk, and a word in
        // the signal's chunk cancels it: no end of utterance is confirmed there.
        const bool confirmed = size != StreamingChunkSize::ms1280;
        EXPECT_EQ(twin.heard, confirmed ? std::vector<std::string>{kit_.text(script)} : std::vector<std::string>{});
        EXPECT_EQ(twin.ends.size(), confirmed ? 1u : 0u);
        EXPECT_FALSE(twin.partials.empty());
        EXPECT_EQ(twin.times, runs[0].times);
        EXPECT_EQ(twin.raw, runs[0].raw);
        EXPECT_EQ(twin.ends, runs[0].ends);
        EXPECT_EQ(twin.heard, runs[0].heard);
        EXPECT_EQ(twin.partials, runs[0].partials);
    }
}

// The encoder's caches are carried from chunk to chunk (a tone running over chunk boundaries is
// one word, its class riding in the time cache), the decoder's last token too (the same piece
// again is not given again), and a reset starts both afresh: the tone is heard at its own time. A cancelled call
// decodes nothing; after cleanup the engine refuses.
TEST_F(EouProgramTest, StatesCarryAndResetThroughTheRuntime) {
    auto e = engine(StreamingChunkSize::ms160, true);
    const auto tone = kit_.samples({{0, 0.40, 0.40}}, 1.2);
    for (std::size_t at = 0; at < tone.size(); at += 1280)
        e->process(*monoPcm(std::span(tone).subspan(at, std::min<std::size_t>(1280, tone.size() - at))));
    EXPECT_EQ(e->getTokenTimestampsMs(), std::vector<int64_t>{400}) << "one word over several chunks";
    e->process(*monoPcm(tone));
    EXPECT_EQ(e->getTokenTimestampsMs(), std::vector<int64_t>{400}) << "the decoder's last token is the same piece";
    e->reset();
    e->process(*monoPcm(tone));
    EXPECT_EQ(e->getTokenTimestampsMs(), std::vector<int64_t>{400});
    EXPECT_EQ(e->finish(), "alpha");

    e->appendAudio(*monoPcm(std::vector<float>(2560 * 3, 0.0f)));
    std::stop_source stop;
    stop.request_stop();
    const int64_t before = e->processedChunks();
    EXPECT_TRUE(testsupport::caught<platform::CancellationError>([&] { e->processBufferedAudio(stop.get_token()); }));
    EXPECT_EQ(e->processedChunks(), before);
    e->cleanup();
    e->appendAudio(*monoPcm(std::vector<float>(2560, 0.0f)));
    const auto error = testsupport::caught<ASRError>([&] { e->processBufferedAudio(); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->errorCase(), ASRError::Case::notInitialized);
}

// The repository of the 320 ms size served as ML programs on the loopback hub: the engine fetches
// and loads it and runs on real speech (an espeak-ng sentence) through the runtime, with results
// well formed whatever the tones' bands hear in it, and the same as the stand-in's.
TEST_F(EouProgramTest, DownloadsTheProgramsAndRunsOnRealSpeech) {
    const Repo repo = Repo::parakeetEou320;
    const std::string remote(remotePath(repo));
    const std::string revision = ModelRegistry::mapRevision(remote, std::string(vocalith::revision(repo)));
    const fs::path served = folder(StreamingChunkSize::ms320, true);
    harness::TempFolder models("eou-program-models");
    StreamingEouAsrManager e({}, StreamingChunkSize::ms320, 1280, false, fusedWhen(false));
    {
        testsupport::LoopbackHubSession session;
        session.hub().addFolder(remote, revision, served, std::string(*subPath(repo)));
        e.loadModels(models.path(), std::nullopt, {});
    }
    const fs::path fetched = models.path() / std::string(folderName(repo));
    EXPECT_TRUE(fs::exists(fetched / "streaming_encoder.mlmodelc" / "model.mil"));
    for (const auto& entry : fs::recursive_directory_iterator(fetched))
        EXPECT_NE(entry.path().filename(), "standin.json") << entry.path();

    harness::TempFolder speech("eou-program-speech");
    const auto spoken = harness::spokenTimelines(speech.path());
    ASSERT_FALSE(spoken.empty());
    const auto& samples = spoken.front().samples;
    auto reference = engine(StreamingChunkSize::ms320, false);
    for (auto* run : {&e, reference.get()}) run->process(*monoPcm(samples));
    const auto times = e.getTokenTimestampsMs();
    EXPECT_EQ(times, reference->getTokenTimestampsMs());
    EXPECT_EQ(e.getRawTokenStrings(), reference->getRawTokenStrings());
    EXPECT_EQ(e.getEouTimestampsMs(), reference->getEouTimestampsMs());
    for (std::size_t i = 0; i < times.size(); ++i) {
        EXPECT_GE(times[i], 0);
        EXPECT_LE(times[i], static_cast<int64_t>(samples.size()) / 16);
        if (i > 0) {
            EXPECT_GE(times[i], times[i - 1]);
        }
    }
    const std::string text = e.finish();
    EXPECT_TRUE(isValidUTF8(text));
    EXPECT_EQ(text, reference->finish());
}

// The formula features of fixtures/make_eou_reference.py for chunk `chunk`: −10 + (m mod 7)/10
// everywhere, but in the bands of the piece of each group of 4 frames.
std::shared_ptr<MLMultiArray> eouFormulaMel(const nlohmann::json& r, int chunk) {
    const std::vector<int> schedule{0, 0, 1, -1, -1, -1, 2, 3, 3, -1, 1, 1, -1, 2, -1, -1};
    const auto mels = r.at("mels").get<int64_t>(), frames = r.at("frames").get<int64_t>();
    const auto group = r.at("group").get<int64_t>();
    const auto bands = r.at("bands").get<std::vector<int64_t>>();
    auto mel = MLMultiArray::make({1, mels, frames}, MLMultiArrayDataType::float32);
    for (int64_t m = 0; m < mels; ++m)
        for (int64_t f = 0; f < frames; ++f) mel->setValue(m * frames + f, -10.0 + double(m % 7) / 10.0);
    for (int64_t f = 0; f < frames; ++f) {
        const int piece = schedule[size_t((f / group + 8 * chunk) % int64_t(schedule.size()))];
        if (piece < 0 || f % group == 3) continue;
        mel->setValue(bands[size_t(piece)] * frames + f, 0.5 + double(f % 3) / 4.0);
        if (f % 5 == 0) mel->setValue(bands[size_t((piece + 1) % 4)] * frames + f, 1.5 + double(f % 3) / 4.0);
    }
    return mel;
}

// An encoder program of the reference's figures, run on two chained chunks of the formula features
// (the second cut short), against what numpy computed in float64 from the same ops
// (fixtures/eou_reference.json, made by make_eou_reference.py): every frame's one-hot, the time
// cache it hands on and the length it counts, exactly. Each chunk is fed the reference's own carried
// time cache.
TEST_F(EouProgramTest, TheEncoderComputesWhatItsFloat64PeerComputes) {
    const auto r = testsupport::readReference(VOCALITH_EOU_FIXTURES, "eou_reference.json");
    const auto mels = r.at("mels").get<int64_t>(), frames = r.at("frames").get<int64_t>();
    const auto group = r.at("group").get<int64_t>(), depth = r.at("depth").get<int64_t>();
    const int64_t t = frames / group;
    using coreml::testing::arrayDeclaration;
    const std::vector<int64_t> channel{1, 1, 2, 3}, time{1, 1, 3, 2};
    const auto description = coreml::testing::mainFunctionDescription(
        {arrayDeclaration("audio_signal", {1, mels, frames}), arrayDeclaration("audio_length", {1}, "int32"),
         arrayDeclaration("pre_cache", {1, mels, 4}), arrayDeclaration("cache_last_channel", channel),
         arrayDeclaration("cache_last_time", time), arrayDeclaration("cache_last_channel_len", {1}, "int32")},
        {arrayDeclaration("encoded_output", {1, depth, t}), arrayDeclaration("new_pre_cache", {1, mels, 4}),
         arrayDeclaration("new_cache_last_channel", channel), arrayDeclaration("new_cache_last_time", time),
         arrayDeclaration("new_cache_last_channel_len", {1}, "int32")},
        "eou-tone-encoder",
        {{"bands", r.at("bands")},
         {"tokens", r.at("tokens")},
         {"threshold", r.at("threshold")},
         {"blank", r.at("blank")},
         {"eou", r.at("eou")},
         {"group", group},
         {"validFrames", r.at("valid_frames")},
         {"eouAfter", r.at("eou_after")}});
    const fs::path bundle = root_->path() / "reference-encoder.mlmodelc";
    programkit::writeToneProgramBundle(bundle, description);
    const auto encoder = MLModel::load(bundle);
    const auto f32 = MLMultiArrayDataType::float32, i32 = MLMultiArrayDataType::int32;
    auto carried = filledArray(time, f32);
    for (size_t chunk = 0; chunk < r.at("chunks").size(); ++chunk) {
        SCOPED_TRACE(chunk);
        const auto& expected = r.at("chunks").at(chunk);
        const NamedArrays out =
            predictArrays(*encoder, {{"audio_signal", eouFormulaMel(r, int(chunk))},
                                     {"audio_length", filledArray({1}, i32, expected.at("audio_length").get<double>())},
                                     {"pre_cache", filledArray({1, mels, 4}, f32)},
                                     {"cache_last_channel", filledArray(channel, f32)},
                                     {"cache_last_time", carried},
                                     {"cache_last_channel_len", filledArray({1}, i32, double(chunk))}});
        const auto indices = expected.at("indices").get<std::vector<int64_t>>();
        ASSERT_EQ(int64_t(indices.size()), t);
        const MLMultiArray& encoded = *out.at("encoded_output");
        for (int64_t d = 0; d < depth; ++d)
            for (int64_t f = 0; f < t; ++f)
                ASSERT_EQ(encoded.valueAt(d * t + f), indices[size_t(f)] == d ? 1.0 : 0.0) << d << ", " << f;
        const auto state = expected.at("time_cache").get<std::vector<double>>();
        const MLMultiArray& handed = *out.at("new_cache_last_time");
        for (int64_t i = 0; i < handed.count(); ++i)
            EXPECT_EQ(handed.valueAt(i), i < 3 ? state[size_t(i)] : 0.0) << "time cache " << i;
        EXPECT_EQ(out.at("new_cache_last_channel_len")->valueAt(0), double(chunk + 1));
        carried = filledArray(time, f32);
        for (int64_t i = 0; i < 3; ++i) carried->setValue(i, state[size_t(i)]);
    }
}

}  // namespace
}  // namespace vocalith
