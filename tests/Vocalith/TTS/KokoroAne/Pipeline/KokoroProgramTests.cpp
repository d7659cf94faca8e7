// The legacy Kokoro chain over its seven stages written as ML programs (KokoroProgramWriter.hpp) that
// the runtime runs: the programs declare what the kit's stand-ins declare, the ids travel into the
// samples as they do through the stand-ins, and one call of the durations and alignment stages
// computes what a float64 peer of the program computes.
#include "Vocalith/TTS/KokoroAne/Assets/KokoroAneVocab.hpp"
#include "Vocalith/TTS/KokoroAne/KokoroAneError.hpp"
#include "Vocalith/TTS/KokoroAne/Pipeline/KokoroAneSynthesizer.hpp"
#include "Vocalith/TTS/KokoroAne/Pipeline/KokoroAneVoicePack.hpp"
#include "Vocalith/TTS/KokoroAne/V3/KokoroAneV3NativeSource.hpp"
#include "Vocalith/TTS/KokoroAne/V3/KokoroAneV3Pipeline.hpp"
#include "platform/concurrency/Cancellation.hpp"
#include "platform/coreml/MLFeatureProvider.hpp"
#include "platform/coreml/MLModel.hpp"
#include "tests/support/Caught.hpp"
#include "tests/support/ProgramTwins.hpp"
#include "tests/support/TwinDescriptions.hpp"
#include "tests/support/kokoro/KokoroKit.hpp"
#include "tools/harness/TempFolder.hpp"
#include "tools/programkit/kokoro/KokoroProgramWriter.hpp"

#include <functional>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#ifndef VOCALITH_KOKORO_FIXTURES
#error "VOCALITH_KOKORO_FIXTURES names the folder of the committed float64 reference"
#endif

namespace vocalith {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testsupport::KokoroKitScript;
using harness::TempFolder;

// The program folder of a script, its models loaded, and the ids and style of "hello".
struct KokoroProgramChain {
    // The script is taken by value, so switching it to programs leaves the caller's copy alone and
    // no test can forget the switch. The folder is written first, since the models, the vocabulary
    // and the voice pack are all read from it.
    explicit KokoroProgramChain(KokoroKitScript script = {}) {
        script.programs = true;
        testsupport::writeKokoroModelFolder(folder.path(), script);
        models = std::make_unique<programkit::KokoroKitModels>(folder.path());
        ids = KokoroAneVocab::load(folder / "vocab.json").encode("hello");
        // The row is chosen by the length of the phonemes and not by ids.size(), which also counts
        // the 0 at each end.
        style = KokoroAneVoicePack::load(folder / "af_heart.bin").slice(KokoroAneVocab::phonemeLength("hello"));
    }
    // A default stop_token belongs to no source and never asks for a stop, so plain runs go
    // through to the end.
    KokoroAneSynthesisResult run(float speed = 1.0f, std::stop_token stop = {}) {
        return KokoroAneSynthesizer::synthesize(ids, style.styleS, style.styleTimbre, speed, *models, stop);
    }

    // Declared ahead of models so that it outlives them, as members are destroyed from last to
    // first.
    TempFolder folder{"kokoro-programs"};
    std::unique_ptr<programkit::KokoroKitModels> models;
    std::vector<std::int32_t> ids;
    KokoroAneStyle style;
};

// Frame after frame, id / 512, as the kit's samples carry them.
std::vector<float> kokoroProgramSamples(const std::vector<std::int32_t>& ids, const std::vector<std::int32_t>& frames) {
    // Needs a frame count for each id. Id 8 with 3 frames gives three frames' worth of samples,
    // all 8 / 512 = 0.015625. Dividing by a power of two is exact for such ids, so the tests can
    // compare samples with EXPECT_EQ.
    std::vector<float> samples;
    for (std::size_t t = 0; t < ids.size(); ++t)
        samples.insert(samples.end(), static_cast<std::size_t>(frames[t] * testsupport::kokoroSamplesPerFrame),
                       static_cast<float>(ids[t] / testsupport::kokoroIdScale));
    return samples;
}

TEST(KokoroProgramTest, TheProgramsDeclareWhatTheStandInsDeclare) {
    const TempFolder folder("kokoro-twins");
    testsupport::writeKokoroStageBundles(folder / "standins");
    programkit::writeKokoroStagePrograms(folder / "programs");
    // An empty string means that no difference was found. Otherwise gtest prints the text that
    // names it.
    EXPECT_EQ(testsupport::folderDescriptionDifference(folder / "standins", folder / "programs"), "");
}

// The durations are those expected after rounding, one for each of the seven ids of "hello", with
// the 0 at both ends included.
struct KokoroProgramCase {
    const char* name;
    KokoroKitScript script;
    float speed;
    std::vector<std::int32_t> durations;
};

// What IdsTravelThroughAllSevenStagesIntoTheSamples and the durations rows see through the stand-ins.
TEST(KokoroProgramTest, IdsTravelThroughTheSevenProgramsIntoTheSamples) {
    KokoroKitScript table;
    // Id 8 gets 5 frames and id 12 gets 0.2, which is raised to the minimum of 1. Ids outside the
    // table keep 1 + id mod 3, so id 5 still has 3 frames.
    table.durationTable = {{8, 5.0}, {12, 0.2}};
    KokoroKitScript scripted;
    // Given by position and not by id: 0.2 and -3 are both raised to 1, and 1.5 and 2.5 become 2
    // and 3, so halves round up and not to the even number. The three tokens past the end of the
    // list get 1.
    scripted.durations = {0.2, -3, 1.5, 2.5};
    const std::vector<KokoroProgramCase> cases{
        {"1 + id mod 3 frames", {}, 1.0f, {1, 3, 3, 1, 1, 1, 1}},
        {"speed 2 halves before rounding", {}, 2.0f, {1, 2, 2, 1, 1, 1, 1}},
        {"speed 1/4", {}, 0.25f, {4, 12, 12, 4, 4, 4, 4}},
        {"a table of frames", table, 1.0f, {1, 5, 3, 1, 1, 1, 1}},
        {"scripted durations, not divided", scripted, 2.0f, {1, 1, 2, 3, 1, 1, 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        KokoroProgramChain chain(c.script);
        // The expected durations below are worked out from these ids, so a different encoding has
        // to stop the case here. Id 8 gives 1 + 2 = 3 frames, id 12 gives 1 + 0 = 1.
        ASSERT_EQ(chain.ids, (std::vector<std::int32_t>{0, 8, 5, 12, 12, 15, 0}));
        const KokoroAneSynthesisResult result = chain.run(c.speed);
        EXPECT_EQ(result.predictedDurations, c.durations);
        std::int32_t frames = 0;
        for (const std::int32_t d : c.durations) frames += d;
        EXPECT_EQ(result.acousticFrames, frames);
        // Compares all samples in order, so an id that lands on another token's frames is caught
        // even when the total length is right.
        EXPECT_EQ(result.samples, kokoroProgramSamples(chain.ids, c.durations));
        EXPECT_EQ(result.sampleRate, 24000);
        EXPECT_EQ(result.encoderTokens, 7);
        // The chain asks for a model seven times, once for each stage, with no second request in a
        // run.
        EXPECT_EQ(chain.models->asked().size(), 7u);
    }
}

TEST(KokoroProgramTest, ANaNDurationAndAStopEndTheChain) {
    KokoroKitScript nan;
    // The third token's duration is not a number. It has to be refused before it is rounded to a
    // frame count, because converting NaN to an integer has no defined result in C++.
    nan.nanDurationAt = 2;
    KokoroProgramChain failing(nan);
    const auto error = testsupport::caught<KokoroAneError>([&] { failing.run(); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->errorCase(), KokoroAneError::Case::nonFiniteModelOutput);

    KokoroProgramChain stopped;
    std::stop_source stop;
    // The stop is requested before the run begins, so the chain must see it before it asks for its
    // first model, which the empty list below confirms.
    stop.request_stop();
    EXPECT_THROW(stopped.run(1.0f, stop.get_token()), platform::CancellationError);
    EXPECT_TRUE(stopped.models->asked().empty());
}

// The v3 set, every model a program: its encoder and pre-decoder buckets, its source generator and
// the seven flexible base models.
TEST(KokoroProgramTest, TheV3ProgramsDeclareWhatTheStandInsDeclare) {
    const TempFolder folder("kokoro-v3-twins");
    testsupport::writeKokoroV3Root(folder / "standins");
    testsupport::KokoroV3KitScript programs;
    // The flag is set on the base part of the script, yet the comparison covers the whole root,
    // with the v3 models as well as the base ones.
    programs.base.programs = true;
    testsupport::writeKokoroV3Root(folder / "programs", programs);
    EXPECT_EQ(testsupport::folderDescriptionDifference(folder / "standins", folder / "programs"), "");
}

// What the v3 pipeline hears through the stand-ins it hears through the runtime: padded tokens in the
// smallest encoder bucket, the fast route through the smallest fitting decoder bucket (each frame
// carries its id, its last sample the native source's spectrum), and past the largest bucket the
// flexible noise, vocoder and tail models.
TEST(KokoroProgramTest, TheV3SetSpeaksThroughItsPrograms) {
    // The first token always has 1 frame, so the totals are 20, 121 and 201. The last two are each
    // one frame past a bucket, 120 and 200, and so test the step to the next bucket and the step
    // to the flexible route.
    struct Case {
        double secondDuration;
        bool fast;
        std::string decoder;
    };
    const std::vector<Case> cases{{19, true, "Decoder_120"}, {120, true, "Decoder_200"}, {200, false, ""}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.secondDuration);
        const TempFolder folder("kokoro-v3-programs");
        testsupport::KokoroV3KitScript script;
        script.base.programs = true;
        script.base.durations = {1.0, c.secondDuration};
        testsupport::writeKokoroV3Root(folder.path(), script);
        KokoroAneV3Pipeline pipeline(folder / "base", folder / "fast", folder / "decoder");
        const std::vector<std::int32_t> tokens{5, 9};
        const KokoroAneV3Pipeline::Result result = pipeline.synthesize(tokens, std::vector<float>(256, 0.25f), 1.0f);
        const auto frames = 1 + static_cast<std::int64_t>(c.secondDuration);
        ASSERT_EQ(result.acousticFrames, frames);
        ASSERT_EQ(static_cast<std::int64_t>(result.samples.size()), 600 * frames);
        EXPECT_EQ(result.usedFastVocoder, c.fast);
        // The "Vocoder" timing must appear on the flexible route and be absent on the fast one, so
        // a run that took both routes would fail.
        EXPECT_EQ(result.timings.contains("Vocoder"), !c.fast);
        if (c.fast) {
            EXPECT_TRUE(result.timings.contains(c.decoder));
        }
        std::vector<float> f0;
        // Two pitch values for each frame, 100.1 plus the id of the token that owns the frame.
        // Frame 0 belongs to id 5 and gives 105.1 twice, all later frames to id 9 and give 109.1.
        for (std::int64_t f = 0; f < frames; ++f) f0.insert(f0.end(), 2, float(100.1 + tokens[f == 0 ? 0 : 1]));
        const KokoroAneV3NativeSource source(folder / "fast" / "native-source.json");
        // The expected spectrum is computed here from the same native-source.json that the
        // pipeline was given, so the comparison below can be exact.
        const std::vector<float> har = source.spectrum(source.waveform(f0));
        for (std::int64_t f = 0; f < frames; ++f) {
            const float id = float(tokens[f == 0 ? 0 : 1]) / 512.0f;
            ASSERT_EQ(result.samples[std::size_t(600 * f)], id) << f;
            // For f = 3 this compares sample 2399 with har[360] on the fast route. On the flexible
            // route the last sample carries the id, like the first.
            ASSERT_EQ(result.samples[std::size_t(600 * f + 599)], c.fast ? har[std::size_t(120 * f)] : id) << f;
        }
    }
}

// Builds an input from a function of the flat element index. For a shape {1, 8, 4}, index 13 is
// channel 3, frame 1. Values are given as double whatever the array's type, so one table of cases
// can serve int32 and float16 inputs.
coreml::MLFeatureValue kokoroFilled(std::vector<int64_t> shape, coreml::MLMultiArrayDataType type,
                                    const std::function<double(int64_t)>& value) {
    auto array = coreml::MLMultiArray::make(std::move(shape), type);
    for (int64_t i = 0; i < array->count(); ++i) array->setValue(i, value(i));
    return coreml::MLFeatureValue::featureValueWithMultiArray(std::move(array));
}

// The buckets refuse what the pipeline must never give them: a real token after the padding, a padded
// id other than 0, a mask that rises again, "asr" not zero under the padding.
TEST(KokoroProgramTest, TheV3BucketsRefuseInputsThePipelineMustNotGive) {
    using Type = coreml::MLMultiArrayDataType;
    const TempFolder folder("kokoro-v3-buckets");
    // Buckets of 4 tokens and 4 frames keep the cases short enough to write out in full.
    programkit::writeKokoroV3AlbertProgram(folder / "albert.mlmodelc", 4);
    programkit::writeKokoroV3DecoderProgram(folder / "decoder.mlmodelc", 4);
    const auto albert = coreml::MLModel::load(folder / "albert.mlmodelc");
    const auto decoder = coreml::MLModel::load(folder / "decoder.mlmodelc");
    struct Case {
        const char* name;
        std::vector<double> ids, mask;  // albert: ids and mask; decoder: asr channel 0 and mask
        bool fits;
    };
    const std::vector<Case> albertCases{{"ones then zeros", {7, 9, 0, 0}, {1, 1, 0, 0}, true},
                                        {"all real", {7, 9, 3, 4}, {1, 1, 1, 1}, true},
                                        {"a real token after the padding", {7, 0, 4, 0}, {1, 0, 1, 0}, false},
                                        {"a padded id", {7, 9, 5, 0}, {1, 1, 0, 0}, false},
                                        {"a mask of 2", {7, 9, 0, 0}, {1, 2, 0, 0}, false}};
    for (const Case& c : albertCases) {
        SCOPED_TRACE(c.name);
        // The returned function refers to the case's own vector and does not copy it. That holds
        // because the case outlives each call of run.
        const auto at = [](const std::vector<double>& v) { return [&v](int64_t i) { return v[size_t(i)]; }; };
        const auto run = [&] {
            return albert->prediction(coreml::MLDictionaryFeatureProvider(
                {{"input_ids", kokoroFilled({1, 4}, Type::int32, at(c.ids))},
                 {"attention_mask", kokoroFilled({1, 4}, Type::int32, at(c.mask))}}));
        };
        if (!c.fits) {
            // Only the refusal matters here, so the type of the error is left open.
            EXPECT_ANY_THROW(run());
            continue;
        }
        const auto bert = run()->featureValue("bert_dur")->multiArrayValue();
        for (int64_t t = 0; t < 4; ++t) {
            // Each token has 768 channels, so t * 768 is channel 0 of token t. For "ones then
            // zeros" channel 0 reads 7, 9, -1, -1: the id for real tokens and -1 under the
            // padding. Channel 1 is 0 for real tokens and -1 under the padding.
            EXPECT_EQ(bert->valueAt(t * 768), c.mask[size_t(t)] == 1 ? c.ids[size_t(t)] : -1.0) << t;
            EXPECT_EQ(bert->valueAt(t * 768 + 1), c.mask[size_t(t)] == 1 ? 0.0 : -1.0) << t;
        }
    }
    const std::vector<Case> decoderCases{{"ones then zeros", {3, 5, 0, 0}, {1, 1, 0, 0}, true},
                                         {"a mask that rises again", {3, 0, 5, 0}, {1, 0, 1, 0}, false},
                                         {"asr under the padding", {3, 5, 6, 0}, {1, 1, 0, 0}, false}};
    for (const Case& c : decoderCases) {
        SCOPED_TRACE(c.name);
        const auto run = [&] {
            // The remainder by 4 is the frame, so all 8 channels carry the same row of values, and
            // a case under the padding is nonzero in every channel.
            const auto frame = [&c](int64_t i) { return c.ids[size_t(i % 4)]; };
            return decoder->prediction(coreml::MLDictionaryFeatureProvider(
                {{"asr", kokoroFilled({1, 8, 4}, Type::float16, frame)},
                 {"F0_curve", kokoroFilled({1, 8}, Type::float16, [](int64_t) { return 100.0; })},
                 {"N_pred", kokoroFilled({1, 8}, Type::float16, [](int64_t) { return 0.0; })},
                 {"style_timbre", kokoroFilled({1, 128}, Type::float16, [](int64_t) { return 0.5; })},
                 {"mask", kokoroFilled({1, 1, 4}, Type::float16, [&c](int64_t i) { return c.mask[size_t(i)]; })}}));
        };
        if (!c.fits) {
            EXPECT_ANY_THROW(run());
            continue;
        }
        const auto features = run()->featureValue("features")->multiArrayValue();
        ASSERT_EQ(features->shape(), (std::vector<int64_t>{1, 8, 8}));
        // Row 7 of the 8 rows starts at index 56 and has two steps for each frame, so frames 3, 5,
        // 0, 0 come out as 3, 3, 5, 5, 0, 0, 0, 0.
        for (int64_t i = 0; i < 8; ++i) EXPECT_EQ(features->valueAt(8 * 7 + i), c.ids[size_t(i / 2)]) << i;
    }
}

// One call of the durations stage and of the alignment stage, with the inputs the chain gives and
// (alignment) a token count the durations do not share, computes what make_kokoro_reference.py
// computes in float64 (fixtures/): ids and frame counts exact, durations within fp32 rounding.
TEST(KokoroProgramTest, StageCallsComputeWhatTheirFloat64PeerComputes) {
    const fs::path fixtures = VOCALITH_KOKORO_FIXTURES;
    const json reference = json::parse(TempFolder::read(fixtures / "kokoro_reference.json"));
    const TempFolder folder("kokoro-reference");
    KokoroKitScript script;
    // The durations come from the reference file itself, as pairs of id and frames, so the
    // programs and the stored results work from the same table.
    for (const auto& pair : reference.at("table"))
        script.durationTable[pair.at(0).get<int64_t>()] = pair.at(1).get<double>();
    programkit::writeKokoroStagePrograms(folder.path(), script);
    // A fixed count keeps a reference file with missing calls from passing with less tested.
    ASSERT_EQ(reference.at("calls").size(), 3u);
    for (const json& call : reference.at("calls")) {
        const auto bundle = call.at("bundle").get<std::string>();
        SCOPED_TRACE(bundle + " " + call.value("case", ""));
        std::map<std::string, coreml::MLFeatureValue> inputs;
        for (const json& input : call.at("inputs"))
            inputs[input.at("name").get<std::string>()] = testsupport::referenceFeature(input);
        const auto model = coreml::MLModel::load(folder / bundle);
        // A call may be marked as one that must fail. The inputs are moved into it, and the
        // continue keeps the emptied map from being used for a second prediction.
        if (call.value("fails", false)) {
            EXPECT_ANY_THROW(model->prediction(coreml::MLDictionaryFeatureProvider(std::move(inputs))));
            continue;
        }
        const auto outputs = model->prediction(coreml::MLDictionaryFeatureProvider(std::move(inputs)));
        for (const json& expected : call.at("outputs")) {
            const auto value = outputs->featureValue(expected.at("name").get<std::string>());
            // Each ASSERT guards what follows: the output must exist before it is dereferenced,
            // and its shape and count must match before the loop indexes both sides.
            ASSERT_TRUE(value && value->multiArrayValue());
            const coreml::MLMultiArray& array = *value->multiArrayValue();
            ASSERT_EQ(array.shape(), expected.at("shape").get<std::vector<int64_t>>());
            const auto& values = expected.at("values");
            ASSERT_EQ(static_cast<int64_t>(values.size()), array.count());
            for (int64_t i = 0; i < array.count(); ++i) {
                const double want = values.at(static_cast<size_t>(i)).get<double>();
                // The tolerance is absolute up to 1 and relative above it: 0.3 may be off by 1e-6
                // and 250 by 2.5e-4. For small whole numbers, such as ids and frame counts, a
                // value off by one always fails. ASSERT ends the test at the first wrong element,
                // so a bad array does not print a line for each value.
                ASSERT_NEAR(array.valueAt(i), want, 1e-6 * std::max(1.0, std::abs(want))) << "element " << i;
            }
        }
    }
}

}  // namespace
}  // namespace vocalith
