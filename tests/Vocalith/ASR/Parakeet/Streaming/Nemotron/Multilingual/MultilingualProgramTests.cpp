// The multilingual recogniser over its models written as ML programs (MultilingualProgramWriter.hpp):
// the runtime runs them, and the tone scripts transcribe through it exactly as through the stand-ins.
#include "Vocalith/ASR/Parakeet/ASRError.hpp"
#include "Vocalith/ASR/Parakeet/Streaming/Nemotron/NemotronStreamingConfig.hpp"
#include "Vocalith/ModelRegistry.hpp"
#include "Vocalith/Repo.hpp"
#include "platform/concurrency/Cancellation.hpp"
#include "platform/coreml/MLFeatureProvider.hpp"
#include "platform/coreml/MLModel.hpp"
#include "platform/coreml/MLModelError.hpp"
#include "tests/Vocalith/ASR/Parakeet/Streaming/Nemotron/Multilingual/MultilingualFixture.hpp"
#include "tests/support/Caught.hpp"
#include "tests/support/LoopbackHubSession.hpp"
#include "tests/support/MultilingualProgramWriter.hpp"
#include "tests/support/PredictionSeam.hpp"
#include "tests/support/ProgramTwins.hpp"
#include "tests/support/TwinDescriptions.hpp"
#include "tools/harness/RealVoiceTimelines.hpp"

#include <map>

namespace vocalith::testing {
namespace {

namespace fs = std::filesystem;
using coreml::MLDictionaryFeatureProvider;
using coreml::MLFeatureValue;
using coreml::MLModel;
using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;
using testsupport::MultilingualFolderOptions;
using testsupport::TonePiece;
using Manager = StreamingNemotronMultilingualAsrManager;

// The program folders are shared by the tests: each written at its first use.
class MultilingualProgramTest : public MultilingualTest {
protected:
    static void SetUpTestSuite() { programs_ = std::make_unique<testsupport::ProgramFolders>("multilingual-programs"); }
    static void TearDownTestSuite() { programs_.reset(); }
    static fs::path programs(const std::string& label, const MultilingualFolderOptions& options) {
        return programs_->folder(
            label, [&](const fs::path& folder) { testsupport::writeMultilingualProgramFolder(folder, options); });
    }
    std::unique_ptr<Manager> programRecogniser(const std::string& label, const MultilingualFolderOptions& options) {
        auto made = std::make_unique<Manager>();
        made->loadModels(programs(label, options));
        return made;
    }

    static inline std::unique_ptr<testsupport::ProgramFolders> programs_;
};

// Every bundle of the twin is a program that declares the stand-in's features, types, shapes and
// states, for every arrangement of bundles the kit writes.
TEST_F(MultilingualProgramTest, TheTwinDeclaresWhatTheStandInsDeclare) {
    const std::vector<std::pair<std::string, MultilingualFolderOptions>> cases = {
        {"every decode model", {.b1 = true, .b2 = true, .b3 = true, .batched = true}},
        {"half precision, K = 2",
         {.b3 = true, .batched = true, .batchedEncoderProjShape = {1, 2, 640}, .halfPrecision = true}},
        {"stateful encoder without projection", {.projection = false, .stateful = true}},
        {"no checker, bursts, deaf chunks", {.checker = false, .burst = true, .deafChunks = std::pair{2, 4}}},
    };
    for (const auto& [label, options] : cases) {
        SCOPED_TRACE(label);
        const auto standIns = folder(options);
        const auto twin = temp_ / ("twin" + std::to_string(folders_));
        testsupport::writeMultilingualProgramFolder(twin, options);
        EXPECT_EQ(testsupport::folderDescriptionDifference(standIns, twin), "");
        for (const char* file : {"metadata.json", "tokenizer.json"})
            EXPECT_EQ(harness::TempFolder::read(standIns / file), harness::TempFolder::read(twin / file));
    }
}

// The scripted stream of the stand-in tests transcribes through the runtime to the same words,
// times, partials, language and statistics on every road, fed at once and in odd buffers.
TEST_F(MultilingualProgramTest, AScriptedStreamIsTheSameOnEveryRoad) {
    const auto audio = samples(kStreamScript, kScriptSeconds);
    const std::vector<std::pair<std::string, MultilingualFolderOptions>> roads = {
        {"B3+B1", {.b3 = true}},
        {"B2", {.decoder = false, .joint = false, .b2 = true}},
        {"B1", {.decoder = false, .joint = false, .b1 = true}},
        {"bare", {}},
        {"bare, stateful encoder", {.stateful = true}},
        {"B3 packages, batched joint present", {.b3 = true, .batched = true, .packages = true}},
        {"B3 without projection falls to bare", {.b3 = true, .projection = false}},
        {"half-precision projection, batched joint", {.batched = true, .halfPrecision = true}},
    };
    for (const auto& [label, options] : roads) {
        auto m = programRecogniser(label, options);
        for (std::size_t frames : {std::size_t{0}, std::size_t{3001}}) {
            SCOPED_TRACE(label + ", buffers of " + std::to_string(frames));
            m->reset();
            expectScript(transcribe(*m, audio, frames));
        }
    }
}

// A stop asked from inside a chunk's encoder prediction ends it there (it would run for hours else)
// and the call with a cancellation, the chunk rolled back and still due: the recogniser then gives
// what one never stopped gives, whether the caches ride in the inputs or in the encoder's state. The
// encoder runs under the family's work cap: one operation more is refused with the model's error.
TEST_F(MultilingualProgramTest, AStopInsideAnEncoderPredictionEndsTheCallAndKeepsTheChunk) {
    const auto audio = samples(kStreamScript, kScriptSeconds);
    for (const bool stateful : {false, true}) {
        SCOPED_TRACE(stateful ? "stateful encoder" : "caches in the inputs");
        const fs::path folder = temp_ / (stateful ? "seam-stateful" : "seam");
        testsupport::writeMultilingualProgramFolder(folder, {.stateful = stateful});
        testsupport::markForPredictionSeam(folder / "encoder.mlmodelc");
        const auto recogniser = [&] {
            auto made = std::make_unique<Manager>();
            made->loadModels(folder);
            return made;
        };
        auto stopped = recogniser();
        // One chunk at a time, so that no chunk's encoding is prepared ahead on another thread.
        const auto chunk =
            std::span<const float>(audio).first(static_cast<std::size_t>(stopped->config().chunkSamples()));
        {
            std::stop_source stop;
            const testsupport::ArmedPredictionSeam seam(1, [&stop] { stop.request_stop(); });
            EXPECT_TRUE(
                testsupport::caught<platform::CancellationError>([&] { stopped->process(chunk, stop.get_token()); }));
            EXPECT_TRUE(seam.record().stoppedInside);
            EXPECT_FALSE(seam.record().ranUnstopped);
        }
        const std::string after = stopped->finish();
        auto fresh = recogniser();
        fresh->process(chunk);
        EXPECT_FALSE(after.empty());
        EXPECT_EQ(after, fresh->finish());

        const std::int64_t cap = NemotronStreamingLimits::elementOperations;
        auto capped = recogniser();
        const testsupport::ArmedPredictionSeam seam(0, nullptr, cap + 1);
        const auto error = testsupport::caught<coreml::MLModelError>([&] { capped->process(chunk); });
        ASSERT_TRUE(error);
        EXPECT_NE(std::string(error->what()).find(std::to_string(cap) + " element operations"), std::string::npos)
            << error->what();
    }
}

std::shared_ptr<MLMultiArray> int32Scalar(double value) {
    auto array = MLMultiArray::make({1}, MLMultiArrayDataType::int32);
    array->setValue(int64_t{0}, value);
    return array;
}

std::shared_ptr<MLMultiArray> zeros(std::vector<int64_t> shape) {
    return MLMultiArray::make(std::move(shape), MLMultiArrayDataType::float32);
}

// The encoder's tokens: the arg-max of each frame of "encoded".
std::vector<int64_t> frameTokens(const MLMultiArray& encoded) {
    const int64_t depth = encoded.shape()[1], frames = encoded.shape()[2];
    std::vector<int64_t> tokens;
    for (int64_t f = 0; f < frames; ++f) {
        int64_t best = 0;
        for (int64_t d = 1; d < depth; ++d)
            if (encoded.valueAt(d * frames + f) > encoded.valueAt(best * frames + f)) best = d;
        tokens.push_back(best);
    }
    return tokens;
}

// The encoder's checker hears a call that does not continue the last one: frame 0 then answers
// the error token, whether the caches ride in the inputs or in the model's state.
TEST_F(MultilingualProgramTest, TheEncoderHearsCachesThatAreNotCarried) {
    // Mel input frames holding a tone at band 0 of the kit from frame 20 on.
    const testsupport::NemotronToneKit tones;
    const auto mel = [&](double level) {
        auto array = MLMultiArray::make({1, Kit::kMels, Kit::kTotalMelFrames}, MLMultiArrayDataType::float32);
        for (int64_t b = 0; b < Kit::kMels; ++b)
            for (int64_t f = 0; f < Kit::kTotalMelFrames; ++f)
                array->setValue(b * Kit::kTotalMelFrames + f,
                                b == tones.bands()[0] && f >= 20 ? level : (f < Kit::kPreEncodeCache ? 0.0 : -9.0));
        return array;
    };
    struct Case {
        std::string label;
        bool carryCaches;  // the second call gets the first call's caches (else fresh ones)
        double cacheLen;   // the second call's "cache_len" (-1: the first call's output)
        double melLength;
        bool error;
    };
    const std::vector<Case> cases = {
        {"carried", true, -1, Kit::kTotalMelFrames, false},
        {"fresh caches after a call", false, 1, Kit::kTotalMelFrames, true},
        {"a cache length one short", true, 1, Kit::kTotalMelFrames, true},
        {"a short mel length", true, -1, Kit::kTotalMelFrames - 1, true},
    };
    const auto folder = programs("bare", {});
    const auto encoder = MLModel::load(folder / "encoder.mlmodelc");
    const auto run = [&](const std::shared_ptr<MLMultiArray>& melInput, std::shared_ptr<MLMultiArray> channel,
                         std::shared_ptr<MLMultiArray> time, std::shared_ptr<MLMultiArray> length, double melLength) {
        return encoder->prediction(MLDictionaryFeatureProvider({
            {"mel", MLFeatureValue::featureValueWithMultiArray(melInput)},
            {"mel_length", MLFeatureValue::featureValueWithMultiArray(int32Scalar(melLength))},
            {"cache_channel", MLFeatureValue::featureValueWithMultiArray(std::move(channel))},
            {"cache_time", MLFeatureValue::featureValueWithMultiArray(std::move(time))},
            {"cache_len", MLFeatureValue::featureValueWithMultiArray(std::move(length))},
            {"prompt_id", MLFeatureValue::featureValueWithMultiArray(int32Scalar(Kit::kEnPrompt))},
        }));
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const auto first = run(mel(0.0), zeros(Kit::cacheChannelShape()), zeros(Kit::cacheTimeShape()), int32Scalar(1),
                               Kit::kTotalMelFrames);
        // Class 0 starts at mel frame 20: encoder frame 1 (frames 17 … 24 hold 5 of its votes).
        EXPECT_EQ(frameTokens(*first->featureValue("encoded")->multiArrayValue()),
                  (std::vector<int64_t>{40, Kit::englishWord(0), 40, 40, 40, 40, 40}));
        // The next chunk continues the tone: no onset, and its prefix is the first call's last frames.
        auto next = MLMultiArray::make({1, Kit::kMels, Kit::kTotalMelFrames}, MLMultiArrayDataType::float32);
        for (int64_t b = 0; b < Kit::kMels; ++b)
            for (int64_t f = 0; f < Kit::kTotalMelFrames; ++f)
                next->setValue(b * Kit::kTotalMelFrames + f, b == tones.bands()[0] ? 0.0 : -9.0);
        const auto second =
            run(next,
                c.carryCaches ? first->featureValue("cache_channel_out")->multiArrayValue()
                              : zeros(Kit::cacheChannelShape()),
                c.carryCaches ? first->featureValue("cache_time_out")->multiArrayValue() : zeros(Kit::cacheTimeShape()),
                c.cacheLen < 0 ? first->featureValue("cache_len_out")->multiArrayValue() : int32Scalar(c.cacheLen),
                c.melLength);
        const auto tokens = frameTokens(*second->featureValue("encoded")->multiArrayValue());
        EXPECT_EQ(tokens[0], c.error ? Kit::kError : (c.carryCaches ? 40 : Kit::englishWord(0)));
        for (size_t f = 1; f < tokens.size(); ++f) EXPECT_EQ(tokens[f], 40) << f;
    }
}

// A reset starts the stream again: the chunk after it hears a tone that runs on from the chunk
// before as a new word, where the carried stream hears it once; the stateful encoder's reset makes
// it a fresh state.
TEST_F(MultilingualProgramTest, AResetChangesWhatTheNextChunkHears) {
    // Echo from 0.48 s to 0.80 s: across the boundary of the first two chunks (0.56 s).
    const auto audio = samples({{4, 0.48, 0.32}}, 1.12);
    const std::span<const float> whole(audio);
    for (const auto& [label, options] : std::vector<std::pair<std::string, MultilingualFolderOptions>>{
             {"bare", {}}, {"bare, stateful encoder", {.stateful = true}}}) {
        SCOPED_TRACE(label);
        auto m = programRecogniser(label, options);
        m->process(whole);
        EXPECT_EQ(m->finish(), "echo");
        m->reset();
        m->process(whole.first(Kit::kChunkSamples));
        m->reset();
        m->process(whole.subspan(Kit::kChunkSamples, Kit::kChunkSamples));
        const auto timings = m->getTokenTimings();
        ASSERT_EQ(timings.size(), 1u);
        EXPECT_EQ(timings[0].tokenId, Kit::englishWord(4));
        EXPECT_DOUBLE_EQ(timings[0].startTime, 0.0);
    }
}

// Chunk `chunk` of a deterministic mel stream, as make_multilingual_reference.py's formula_mel makes
// it: input position i holds stream frame g (the previous input's last eight, a repeat of the last of
// them, then the chunk's 56), frame g < 0 silent, else ((m·37 + g·101 + m·g·7) mod 61) / 16 − 10 in
// band m, with class c = (g div 11) mod 15 − 2 (none below 0) sounding ((g·13) mod 7) / 4 in its tone
// band, and every fifth frame of a class 2 in the band of class c + 3 (mod 13).
std::shared_ptr<MLMultiArray> formulaMel(int64_t chunk) {
    const testsupport::NemotronToneKit tones;
    const int64_t total = Kit::kTotalMelFrames, pre = Kit::kPreEncodeCache, n = Kit::kFramesPerChunk * 8;
    auto mel = MLMultiArray::make({1, Kit::kMels, total}, MLMultiArrayDataType::float32);
    for (int64_t i = 0; i < total; ++i) {
        const int64_t g = i < pre ? n * chunk - (pre - 1) + std::min(i, pre - 2) : n * chunk + i - pre;
        if (g < 0) continue;
        for (int64_t m = 0; m < Kit::kMels; ++m)
            mel->setValue(m * total + i, static_cast<double>((m * 37 + g * 101 + m * g * 7) % 61) / 16 - 10);
        const int64_t c = (g / 11) % 15 - 2;
        if (c < 0) continue;
        mel->setValue(tones.bands()[static_cast<size_t>(c)] * total + i, static_cast<double>((g * 13) % 7) / 4);
        if (g % 5 == 0) mel->setValue(tones.bands()[static_cast<size_t>((c + 3) % 13)] * total + i, 2.0);
    }
    return mel;
}

std::shared_ptr<MLMultiArray> arrayOf(std::vector<int64_t> shape, const std::vector<double>& values) {
    auto array = MLMultiArray::make(std::move(shape), MLMultiArrayDataType::float32);
    for (int64_t i = 0; i < array->count(); ++i) array->setValue(i, values.at(static_cast<size_t>(i)));
    return array;
}

// Four calls of one stream through the encoder, carrying its caches, under the automatic, German,
// an unknown and (with a stale cache length) the English prompt, answer exactly what PyTorch
// computed in float64 from the encoder's description (fixtures/, made by
// make_multilingual_reference.py): the one-hot frames, the projection, the cache length and the
// whole time cache. The stand-in encoder answers the same.
TEST_F(MultilingualProgramTest, TheEncoderComputesWhatItsPyTorchPeerComputes) {
    const auto reference = testsupport::readReference(VOCALITH_MULTILINGUAL_FIXTURES, "multilingual_reference.json");
    ASSERT_EQ(reference.at("calls").size(), 4u);
    const std::vector<std::pair<std::string, fs::path>> encoders = {
        {"program", programs("B3+B1", {.b3 = true}) / "encoder.mlmodelc"},
        {"stand-in", folder({.b3 = true}) / "encoder.mlmodelc"}};
    for (const auto& [label, bundle] : encoders) {
        SCOPED_TRACE(label);
        const auto encoder = MLModel::load(bundle);
        std::shared_ptr<MLMultiArray> channel = zeros(Kit::cacheChannelShape()), time = zeros(Kit::cacheTimeShape());
        for (const auto& call : reference.at("calls")) {
            const auto chunk = call.at("chunk").get<int64_t>();
            SCOPED_TRACE("chunk " + std::to_string(chunk));
            const auto out = encoder->prediction(MLDictionaryFeatureProvider({
                {"mel", MLFeatureValue::featureValueWithMultiArray(formulaMel(chunk))},
                {"mel_length", MLFeatureValue::featureValueWithMultiArray(int32Scalar(Kit::kTotalMelFrames))},
                {"cache_channel", MLFeatureValue::featureValueWithMultiArray(channel)},
                {"cache_time", MLFeatureValue::featureValueWithMultiArray(time)},
                {"cache_len",
                 MLFeatureValue::featureValueWithMultiArray(int32Scalar(call.at("cache_len").get<double>()))},
                {"prompt_id",
                 MLFeatureValue::featureValueWithMultiArray(int32Scalar(call.at("prompt_id").get<double>()))},
            }));
            const auto encoded = out->featureValue("encoded")->multiArrayValue();
            const auto expected = call.at("encoded").get<std::vector<double>>();
            ASSERT_EQ(encoded->count(), static_cast<int64_t>(expected.size()));
            for (int64_t i = 0; i < encoded->count(); ++i)
                ASSERT_EQ(encoded->valueAt(i), expected[static_cast<size_t>(i)]) << "encoded element " << i;
            const auto projection = out->featureValue("encoder_proj")->multiArrayValue();
            std::vector<int64_t> projected;
            for (int64_t f = 0; f < Kit::kFramesPerChunk; ++f) {
                int64_t best = 0;
                for (int64_t d = 1; d < Kit::kProjection; ++d)
                    if (projection->valueAt(f * Kit::kProjection + d) >
                        projection->valueAt(f * Kit::kProjection + best))
                        best = d;
                projected.push_back(best);
            }
            EXPECT_EQ(projected, call.at("encoder_proj_tokens").get<std::vector<int64_t>>());
            EXPECT_EQ(out->featureValue("cache_len_out")->multiArrayValue()->valueAt(int64_t{0}),
                      call.at("cache_len_out").get<double>());
            const auto timeOut = out->featureValue("cache_time_out")->multiArrayValue();
            const auto expectedTime = call.at("cache_time_out").get<std::vector<double>>();
            ASSERT_EQ(timeOut->count(), static_cast<int64_t>(expectedTime.size()));
            for (int64_t i = 0; i < timeOut->count(); ++i)
                ASSERT_EQ(timeOut->valueAt(i), expectedTime[static_cast<size_t>(i)]) << "cache_time_out element " << i;
            channel = out->featureValue("cache_channel_out")->multiArrayValue();
            time = arrayOf(Kit::cacheTimeShape(), expectedTime);
        }
    }
}

class MultilingualProgramHubTest : public MultilingualProgramTest {
protected:
    testsupport::LoopbackHubSession session_;
};

// The variant's programs served by the hub download into the models folder, load through the
// runtime and hear two of alsa-utils' voice recordings: whatever the tone bands make of speech, the
// words are the vocabulary's, one per encoder frame at most and in order within the audio, the
// encoder never hears its carried caches go wrong, a cancelled call leaves its chunk to the next
// and ends in the same transcript, and cleanup leaves no recogniser to feed.
TEST_F(MultilingualProgramHubTest, ADownloadedVariantHearsARealRecording) {
    const auto staging = programs("B3+B1, batched", {.b3 = true, .batched = true});
    session_.publish(Repo::nemotronMultilingual, staging, "latin/560ms");
    const auto path = Manager::downloadVariant("en-GB", 560, temp_ / "root");
    ASSERT_EQ(path, temp_ / "root/nemotron-multilingual/latin/560ms");
    EXPECT_FALSE(fs::exists(path / "encoder.mlmodelc" / "standin.json"));

    std::vector<float> audio;
    for (const char* file : {"Front_Center.wav", "Rear_Left.wav"}) {
        const auto voice = harness::recordingAt16k(harness::alsaSoundsFolder() / file);
        audio.insert(audio.end(), voice.begin(), voice.end());
        audio.insert(audio.end(), 4000, 0.0f);
    }
    const auto seconds = static_cast<double>(audio.size()) / 16000;
    const auto expectWellFormed = [&](const Transcription& run) {
        std::string words;
        double last = -1;
        for (const auto& timing : run.timings) {
            EXPECT_NE(timing.tokenId, Kit::kError);
            EXPECT_FALSE(Kit::piece(timing.tokenId).empty()) << timing.tokenId;
            EXPECT_EQ(timing.token, Kit::piece(timing.tokenId));
            EXPECT_GT(timing.startTime, last);
            EXPECT_LT(timing.startTime, seconds);
            EXPECT_NEAR(timing.endTime - timing.startTime, 0.08, 1e-9);
            EXPECT_NEAR(std::remainder(timing.startTime, 0.08), 0.0, 1e-9);
            last = timing.startTime;
            words.append(words.empty() ? "" : " ").append(Kit::piece(timing.tokenId).substr(3));
        }
        EXPECT_EQ(run.text, words);
    };

    Manager m;
    m.loadModels(path);
    const Transcription heard = transcribe(m, audio, 3001);
    expectWellFormed(heard);
    EXPECT_FALSE(heard.timings.empty());
    EXPECT_GT(m.statistics().specWindowsTotal, 0);

    m.reset();
    std::stop_source stop;
    stop.request_stop();
    EXPECT_THROW(m.process(audio, stop.get_token()), platform::CancellationError);
    EXPECT_EQ(m.processedChunks(), 0);
    retry(m);
    const auto [text, timings] = m.finishWithTokenTimings();
    EXPECT_EQ(text, heard.text);
    EXPECT_EQ(timings, heard.timings);

    m.cleanup();
    EXPECT_TRUE(testsupport::caught<ASRError>([&] { m.process(audio); }));
}

}  // namespace
}  // namespace vocalith::testing
