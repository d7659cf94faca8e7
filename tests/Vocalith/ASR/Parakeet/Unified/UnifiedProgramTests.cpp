// The unified recognisers' bundles written as ML programs (the tone kit's twin) run through the
// runtime: each model answers what its stand-in answers, and the streaming and offline engines of
// both families give through them what they give through the stand-in.
#include "Vocalith/ASR/Parakeet/ASRError.hpp"
#include "Vocalith/ASR/Parakeet/Unified/StreamingUnifiedAsrManager.hpp"
#include "Vocalith/ASR/Parakeet/Unified/UnifiedAsrManager.hpp"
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

#include <gtest/gtest.h>
#include <memory>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#ifndef VOCALITH_UNIFIED_FIXTURES
#error "VOCALITH_UNIFIED_FIXTURES names the folder of the committed float64 reference"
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

// The configurations of the rows: both families' streaming encoders and the offline one.
struct UnifiedCase {
    const char* name;
    UnifiedConfig config;
    // Selects the encoder file, the folder contents and which of the two engines a test drives.
    bool offline;
};

// The order matters: a case's position is the index in its folder name, and some tests use entry 0
// with folder 0. Both streaming rows use 2/2, a window of 74 frames, and both offline rows use
// 13/13, a window of 96.
std::vector<UnifiedCase> unifiedCases() {
    const auto german = UnifiedModelFamily::nemotronMultilingual(NemotronUnifiedLanguage::de);
    return {{"parakeet streaming", UnifiedConfig::parakeetEnglish(2, 2), false},
            {"nemotron streaming",
             UnifiedConfig::make(70, 2, 2, 16000, 1280, 128, 2, 640, std::nullopt, 10, true, german), false},
            {"parakeet offline", UnifiedConfig::parakeetEnglish(13, 13), true},
            {"nemotron offline",
             UnifiedConfig::make(70, 13, 13, 16000, 1280, 128, 2, 640, std::nullopt, 10, true, german), true}};
}

// The kit's folders of both kinds per case, written once for the suite: [0] the stand-in, [1] the
// programs.
class UnifiedProgramTest : public ::testing::Test {
protected:
    // Runs once before the first test of the suite, since writing eight folders for every test
    // would be wasteful. It is static, so it can reach static members but not kit_, which belongs
    // to a single test's fixture.
    static void SetUpTestSuite() {
        root_ = std::make_unique<harness::TempFolder>("unified-programs");
        int index = 0;
        for (const auto& c : unifiedCases()) {
            for (bool programs : {false, true})
                testsupport::writeUnifiedToneFolder(folder(index, programs), c.config,
                                                    {.offline = c.offline, .programs = programs});
            ++index;
        }
    }
    static void TearDownTestSuite() { root_.reset(); }
    // Depends on root_, so it must not be called before the suite's setup or after its teardown.
    // The index is the position in unifiedCases().
    static fs::path folder(int index, bool programs) {
        return root_->path() / ("case" + std::to_string(index) + (programs ? "-programs" : "-standin"));
    }
    // The streaming name carries the context suffix, such as 70_2_2, because that encoder is tied
    // to its window layout; the offline name does not take one. Both ask for the int8 file.
    static std::string encoderFile(const UnifiedCase& c) {
        return c.offline
                   ? c.config.family.offlineEncoderFile(UnifiedEncoderPrecision::int8)
                   : c.config.family.streamingEncoderFile(UnifiedEncoderPrecision::int8, c.config.contextSuffix());
    }

    // Shared by the whole suite, because googletest builds a new fixture object for each test.
    // Tests read the case folders and must not change them.
    static inline std::unique_ptr<harness::TempFolder> root_;
    NemotronToneKit kit_;
};

// Each case's encoder answers the stand-in's outputs over windows of normalised features in which
// piece bands stand out alone, together or not at all, for valid lengths from none to past the
// window; the decoder and the decision (with its probability) answer the stand-in's for every kind
// of fed token and encoder step.
TEST_F(UnifiedProgramTest, TheModelsAnswerAsTheStandIn) {
    const auto f32 = MLMultiArrayDataType::float32, i32 = MLMultiArrayDataType::int32;
    // A fixed seed makes the drawn features the same on each run, so a mismatch can be reproduced.
    std::mt19937 random(1192);
    int index = 0;
    for (const auto& c : unifiedCases()) {
        SCOPED_TRACE(c.name);
        const auto& config = c.config;
        std::vector<std::shared_ptr<MLModel>> encoders, decoders, decisions;
        for (bool programs : {false, true}) {
            const fs::path f = folder(index, programs);
            encoders.push_back(MLModel::load(f / encoderFile(c)));
            decoders.push_back(MLModel::load(f / config.family.decoderFile()));
            decisions.push_back(MLModel::load(f / config.family.jointDecisionFile()));
        }
        // Moved on only after the folders of this case have been loaded, as folder() is addressed
        // by this index.
        ++index;
        // The window size is read from the loaded encoder's description, so one loop serves
        // streaming and offline encoders of different lengths.
        const auto& melShape =
            encoders[0]->modelDescription().inputDescriptionsByName.at("mel").multiArrayConstraint->shape;
        const int64_t frames = melShape.at(2);
        // Draws of −3 to −1 mean no piece, which gives silent stretches as well as tones.
        std::uniform_int_distribution<int> piece(-3, kit_.pieceCount() - 1);
        // A full window, a third of one, none, a negative length and one far past the window. 1e9
        // still fits the int32 input, so the models themselves have to limit it.
        for (double length : {double(frames), double(frames / 3), 0.0, -7.0, 1e9}) {
            SCOPED_TRACE(length);
            auto mel = filledArray(melShape, f32, 0.1);
            int current = piece(random);
            for (int64_t frame = 0; frame < frames; ++frame) {
                // A new piece every 5 mel frames does not line up with the 8 mel frames (1280 /
                // 160) of an encoder frame. Frames 0 to 7, for example, mix the first draw with
                // the second.
                if (frame % 5 == 0) current = piece(random);
                // The flat index into [1, mels, frames] is band × frames + frame. The value 1.5
                // stands well above the 0.1 background.
                if (current >= 0) mel->setValue(kit_.bands()[size_t(current)] * frames + frame, 1.5);
                if (current == 1) mel->setValue(kit_.bands()[2] * frames + frame, 1.5);  // a tie
            }
            NamedArrays inputs = {{"mel", mel}, {"mel_length", filledArray({1}, i32, length)}};
            // Just the families with a prompt have this input, so it is added on demand and not
            // sent to the others.
            if (config.family.promptId())
                inputs["prompt_id"] = filledArray({1}, i32, double(*config.family.promptId()));
            expectSameOutputs(predictArrays(*encoders[1], inputs), predictArrays(*encoders[0], inputs));
            // Stops at the first window that differs; the remaining lengths would mostly repeat
            // the same failure over large arrays.
            if (HasFailure()) return;
        }
        // The one-hot vectors must have room for the blank as well as the kit's error token, so
        // the larger of the two decides the depth. The + 1 is there because indices start at 0.
        const int64_t depth = std::max<int64_t>(config.blankIdx, NemotronToneKit::kErrorToken) + 1;
        const std::vector<int64_t> lstm{config.decoderLayers, 1, config.decoderHidden};
        for (int64_t token : {int64_t{0}, int64_t{5}, config.blankIdx}) {
            SCOPED_TRACE(token);
            const NamedArrays inputs = {{"targets", filledArray({1, 1}, i32, double(token))},
                                        {"target_length", filledArray({1}, i32, 1)},
                                        {"h_in", filledArray(lstm, f32, 0.5)},
                                        {"c_in", filledArray(lstm, f32, 3)}};
            expectSameOutputs(predictArrays(*decoders[1], inputs), predictArrays(*decoders[0], inputs));
            // Three steps against three fed tokens give nine pairs. They include a step equal to
            // the last token, a step that differs from it, and the blank on either side.
            for (int64_t step : {int64_t{0}, int64_t{5}, config.blankIdx}) {
                auto encoderStep = filledArray({1, depth, 1}, f32);
                encoderStep->setValue(step, 1.0);
                auto decoderStep = filledArray({1, depth, 1}, f32);
                decoderStep->setValue(token, 1.0);
                const NamedArrays decisionInputs = {{"encoder_step", encoderStep}, {"decoder_step", decoderStep}};
                expectSameOutputs(predictArrays(*decisions[1], decisionInputs),
                                  predictArrays(*decisions[0], decisionInputs));
            }
        }
    }
}

// Tones across windows: the streaming engine of each family and the offline engine (whose windows
// overlap at seams) transcribe them through the runtime as through the stand-in, with the same
// token times and confidences.
TEST_F(UnifiedProgramTest, TheEnginesTranscribeThroughTheRuntimeAsThroughTheStandIn) {
    // The optional third figure is how long a tone lasts: piece 3 runs from 2.16 to 2.40 s. The
    // starts are multiples of the 0.08 s encoder frame, which is why they can be checked almost
    // exactly below.
    const std::vector<TonePiece> streamed{{0, 0.40}, {1, 0.80}, {2, 1.60}, {3, 2.16, 0.24}, {4, 2.48}, {5, 3.20, 0.40}};
    // A window of 96 frames holds 7.68 s, so 28 s of audio needs several offline windows whose
    // results have to be joined.
    const std::vector<TonePiece> long_{{0, 1.04}, {1, 6.00}, {2, 13.20}, {3, 14.00}, {4, 18.00}, {5, 26.40}};
    int index = 0;
    for (const auto& c : unifiedCases()) {
        SCOPED_TRACE(c.name);
        const auto& script = c.offline ? long_ : streamed;
        const auto samples = kit_.samples(script, c.offline ? 28.0 : 4.5);
        std::vector<std::vector<TokenTiming>> timings;
        std::vector<std::string> texts;
        for (bool programs : {false, true}) {
            if (c.offline) {
                UnifiedAsrManager e(std::nullopt, c.config);
                e.loadModels(folder(index, programs));
                const auto result = e.transcribeDetailed(samples);
                texts.push_back(result.text);
                // A result without timings becomes an empty list, which then fails the size check
                // below instead of reading an empty optional.
                timings.push_back(result.tokenTimings.value_or(std::vector<TokenTiming>{}));
            } else {
                StreamingUnifiedAsrManager e(std::nullopt, c.config);
                e.loadModels(folder(index, programs));
                // Pieces of 4096 samples are 3.2 encoder frames, so buffer edges fall inside
                // frames and the engine has to regroup them. The last piece is whatever remains,
                // hence the min.
                for (std::size_t at = 0; at < samples.size(); at += 4096) {
                    e.appendAudio(
                        *monoPcm(std::span(samples).subspan(at, std::min<std::size_t>(4096, samples.size() - at))));
                    e.processBufferedAudio();
                }
                texts.push_back(e.finish());
                // Taken after finish(), because the end of the audio is decoded there and its
                // tokens would be missing from an earlier read.
                timings.push_back(e.consumeTokenTimings());
            }
        }
        ++index;
        EXPECT_EQ(texts[1], kit_.text(script));
        // Each piece must give exactly one token. This is an assertion that ends the test, since
        // the loop below indexes the timings by the length of the script.
        ASSERT_EQ(timings[1].size(), script.size());
        const auto expected = NemotronToneKit::startTimes(script);
        for (std::size_t i = 0; i < script.size(); ++i) {
            EXPECT_NEAR(timings[1][i].startTime, expected[i], 1e-9) << i;
            EXPECT_FLOAT_EQ(timings[1][i].confidence, 0.9f);
        }
        // The checks above compare the programs with the script within a tolerance. Here both
        // kinds must match exactly, field by field and word by word.
        EXPECT_EQ(timings[1], timings[0]);
        EXPECT_EQ(texts[1], texts[0]);
    }
}

// The streaming engine carries its decoder state between windows (a tone spanning windows is one
// word) and a reset starts a new stream; a cancelled call decodes nothing; after cleanup it refuses.
TEST_F(UnifiedProgramTest, TheStreamCarriesItsStateAndResetsThroughTheRuntime) {
    // The first tone lasts from 0.40 to 1.60 s, while the 2/2 layout moves on by 2 frames, or 0.16
    // s, at a time. It therefore crosses many windows and would come out repeated if the last
    // token were forgotten between them.
    const std::vector<TonePiece> script{{0, 0.40, 1.20}, {5, 2.00}};
    const auto samples = kit_.samples(script, 3.0);
    StreamingUnifiedAsrManager e(std::nullopt, unifiedCases()[0].config);
    e.loadModels(folder(0, true));
    const auto feed = [&] {
        // The first window needs 4 frames, 5120 samples, and one piece brings 2048. Two pieces are
        // not enough, so processing must also cope with calls that have nothing to do yet.
        for (std::size_t at = 0; at < samples.size(); at += 2048) {
            e.appendAudio(*monoPcm(std::span(samples).subspan(at, std::min<std::size_t>(2048, samples.size() - at))));
            e.processBufferedAudio();
        }
    };
    feed();
    EXPECT_EQ(e.finish(), "alpha foxtrot") << "one word over several windows";
    // Resetting drops the stream but keeps the models, as the second pass runs without loading
    // them again. If the old decoder state survived, its last token could suppress or alter what
    // follows.
    e.reset();
    EXPECT_EQ(e.getPartialTranscript(), "");
    feed();
    EXPECT_EQ(e.finish(), "alpha foxtrot");

    e.reset();
    e.appendAudio(*monoPcm(samples));
    std::stop_source stop;
    // The stop is requested before the call, so the outcome does not depend on timing. Enough
    // audio is buffered to decode, which means the empty transcript afterwards is due to the
    // cancellation.
    stop.request_stop();
    EXPECT_TRUE(testsupport::caught<platform::CancellationError>([&] { e.processBufferedAudio(stop.get_token()); }));
    EXPECT_EQ(e.getPartialTranscript(), "");
    e.cleanup();
    // Audio is still accepted after cleanup; the error comes from processing, which needs the
    // models, and it must be the not-initialised case.
    e.appendAudio(*monoPcm(samples));
    const auto error = testsupport::caught<ASRError>([&] { e.processBufferedAudio(); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->errorCase(), ASRError::Case::notInitialized);
}

// The Parakeet family's repository served as ML programs on the loopback hub: the streaming engine
// fetches and loads it and runs on real speech (an espeak-ng sentence) through the runtime, with
// results well formed and the same as the stand-in's.
TEST_F(UnifiedProgramTest, DownloadsTheProgramsAndRunsOnRealSpeech) {
    // Has to be the case that folder 0 was written for, since the hub serves that folder and the
    // engine uses this config.
    const UnifiedCase c = unifiedCases()[0];
    const Repo repo = c.config.family.repo();
    const std::string remote(remotePath(repo));
    // The hub must publish under the same revision name the download asks for, so the repository's
    // own revision goes through the registry's mapping first.
    const std::string revision = ModelRegistry::mapRevision(remote, std::string(vocalith::revision(repo)));
    // Some repositories live in a subfolder of the remote one; an empty prefix puts the files at
    // its root.
    const std::string prefix = subPath(repo) ? std::string(*subPath(repo)) : "";
    harness::TempFolder models("unified-program-models");
    StreamingUnifiedAsrManager e(std::nullopt, c.config);
    {
        // The session lives only for this block. Everything after it works from the fetched files
        // and the loaded models, without the hub.
        testsupport::LoopbackHubSession session;
        session.hub().addFolder(remote, revision, folder(0, true), prefix);
        e.loadModels(models.path(), std::nullopt, {});
    }
    const fs::path fetched = models.path() / std::string(folderName(repo));
    EXPECT_TRUE(fs::exists(fetched / encoderFile(c) / "model.mil"));
    for (const auto& entry : fs::recursive_directory_iterator(fetched))
        EXPECT_NE(entry.path().filename(), "standin.json") << entry.path();

    harness::TempFolder speech("unified-program-speech");
    const auto spoken = harness::spokenTimelines(speech.path());
    ASSERT_FALSE(spoken.empty());
    // A reference into spoken, which therefore has to outlive both engines' use of the samples.
    const auto& samples = spoken.front().samples;
    StreamingUnifiedAsrManager reference(std::nullopt, c.config);
    reference.loadModels(folder(0, false));
    // Both engines get the whole sentence in one append, so a difference in the results cannot
    // come from how the audio was cut.
    for (auto* run : {&e, &reference}) {
        run->appendAudio(*monoPcm(samples));
        run->processBufferedAudio();
    }
    const std::string text = e.finish();
    EXPECT_TRUE(isValidUTF8(text));
    EXPECT_EQ(text, reference.finish());
    const auto timings = e.consumeTokenTimings();
    EXPECT_EQ(timings, reference.consumeTokenTimings());
    for (std::size_t i = 0; i < timings.size(); ++i) {
        EXPECT_GE(timings[i].startTime, 0.0);
        // A token's end may lie one encoder frame past the audio, 1280 / 16000 = 0.08 s, because
        // times are counted in whole frames.
        EXPECT_LE(timings[i].endTime, double(samples.size()) / 16000 + 0.08);
        EXPECT_LE(timings[i].startTime, timings[i].endTime);
        if (i > 0) {
            // Equal starts are allowed, since one encoder frame can emit several tokens.
            EXPECT_GE(timings[i].startTime, timings[i - 1].startTime);
        }
    }
}

// The formula features of fixtures/make_unified_reference.py: 0.1·(m mod 5) everywhere, but in the
// bands of the piece of each group of 8 frames.
std::shared_ptr<MLMultiArray> unifiedFormulaMel(const nlohmann::json& r) {
    // One entry per group, −1 for a silent one. The double 0 gives two groups in a row with the
    // same piece. With groups of 8 frames the six entries repeat every 48 frames.
    const std::vector<int> schedule{0, 0, 1, -1, 2, 3};
    const auto mels = r.at("mels").get<int64_t>(), frames = r.at("frames").get<int64_t>();
    const auto group = r.at("group").get<int64_t>();
    const auto bands = r.at("bands").get<std::vector<int64_t>>();
    auto mel = MLMultiArray::make({1, mels, frames}, MLMultiArrayDataType::float32);
    for (int64_t m = 0; m < mels; ++m)
        for (int64_t f = 0; f < frames; ++f) mel->setValue(m * frames + f, 0.1 * double(m % 5));
    for (int64_t f = 0; f < frames; ++f) {
        const int piece = schedule[size_t((f / group) % int64_t(schedule.size()))];
        // The last three frames of a group keep the background, as do silent groups. With 8 frames
        // the tone fills frames 0 to 4 of a group.
        if (piece < 0 || f % group >= group - 3) continue;
        // The levels go from 1.25 to 1.625 in steps of 1/8, which float32 holds exactly, so they
        // add no rounding of their own against the float64 results.
        mel->setValue(bands[size_t(piece)] * frames + f, 1.25 + double(f % 4) / 8.0);
        // In some tone frames the next piece's band is louder. At frame 3 piece 0 has 1.625 and
        // piece 1 has 2.125, so a single frame points to a different piece than the rest of its
        // group.
        if (f % 7 == 3) mel->setValue(bands[size_t((piece + 1) % 4)] * frames + f, 1.75 + double(f % 4) / 8.0);
    }
    return mel;
}

// An encoder program of the reference's figures on the formula features, whole and cut short, against
// what numpy computed in float64 from the same ops (fixtures/unified_reference.json, made by
// make_unified_reference.py): every frame's one-hot and the encoder length, exactly.
TEST_F(UnifiedProgramTest, TheEncoderComputesWhatItsFloat64PeerComputes) {
    const auto r = testsupport::readReference(VOCALITH_UNIFIED_FIXTURES, "unified_reference.json");
    const auto mels = r.at("mels").get<int64_t>(), frames = r.at("frames").get<int64_t>();
    const auto group = r.at("group").get<int64_t>(), depth = r.at("depth").get<int64_t>();
    // One output column per full group; integer division drops the frames left over at the end.
    const int64_t t = frames / group;
    using coreml::testing::arrayDeclaration;
    // Declares the encoder's inputs, outputs and figures directly from the reference, so that the
    // program is built with the same bands, tokens and threshold as the expected values.
    const auto description = coreml::testing::mainFunctionDescription(
        {arrayDeclaration("mel", {1, mels, frames}), arrayDeclaration("mel_length", {1}, "int32")},
        {arrayDeclaration("encoder", {1, depth, t}), arrayDeclaration("encoder_length", {1}, "int32")},
        "unified-tone-encoder",
        {{"bands", r.at("bands")},
         {"tokens", r.at("tokens")},
         {"threshold", r.at("threshold")},
         {"blank", r.at("blank")},
         {"group", group}});
    // Lies beside the case folders under a name that cannot clash with theirs, as those start with
    // "case".
    const fs::path bundle = root_->path() / "reference-encoder.mlmodelc";
    programkit::writeToneProgramBundle(bundle, description);
    const auto encoder = MLModel::load(bundle);
    for (const auto& window : r.at("windows")) {
        SCOPED_TRACE(window.at("mel_length").get<int64_t>());
        // The features are the same for each window and just the length changes, so differences
        // between the expected results come from the cut alone.
        const NamedArrays out = predictArrays(
            *encoder,
            {{"mel", unifiedFormulaMel(r)},
             {"mel_length", filledArray({1}, MLMultiArrayDataType::int32, window.at("mel_length").get<double>())}});
        const auto indices = window.at("indices").get<std::vector<int64_t>>();
        ASSERT_EQ(int64_t(indices.size()), t);
        const MLMultiArray& encoded = *out.at("encoder");
        // Each cell of the depth × t matrix is checked, not just the hot one, so a second 1 in a
        // column is caught. The values are exactly 0 or 1 and need no tolerance.
        for (int64_t d = 0; d < depth; ++d)
            for (int64_t f = 0; f < t; ++f)
                ASSERT_EQ(encoded.valueAt(d * t + f), indices[size_t(f)] == d ? 1.0 : 0.0) << d << ", " << f;
        EXPECT_EQ(out.at("encoder_length")->valueAt(0), window.at("encoder_length").get<double>());
    }
}

}  // namespace
}  // namespace vocalith
