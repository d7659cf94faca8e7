// The legacy Kokoro chain over its seven stages written as ML programs (KokoroProgramWriter.hpp) that
// the runtime runs: the programs declare what the kit's stand-ins declare, the ids travel into the
// samples as they do through the stand-ins, and one call of the durations and alignment stages
// computes what a float64 peer of the program computes.
#include "Vocalith/TTS/KokoroAne/Assets/KokoroAneVocab.hpp"
#include "Vocalith/TTS/KokoroAne/KokoroAneError.hpp"
#include "Vocalith/TTS/KokoroAne/Pipeline/KokoroAneSynthesizer.hpp"
#include "Vocalith/TTS/KokoroAne/Pipeline/KokoroAneVoicePack.hpp"
#include "platform/concurrency/Cancellation.hpp"
#include "platform/coreml/MLFeatureProvider.hpp"
#include "platform/coreml/MLModel.hpp"
#include "tests/support/Caught.hpp"
#include "tests/support/TempFolder.hpp"
#include "tests/support/TwinDescriptions.hpp"
#include "tests/support/kokoro/KokoroKit.hpp"
#include "tests/support/kokoro/KokoroProgramWriter.hpp"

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
using testsupport::TempFolder;

// The program folder of a script, its models loaded, and the ids and style of "hello".
struct KokoroProgramChain {
    explicit KokoroProgramChain(KokoroKitScript script = {}) {
        script.programs = true;
        testsupport::writeKokoroModelFolder(folder.path(), script);
        models = std::make_unique<testsupport::KokoroKitModels>(folder.path());
        ids = KokoroAneVocab::load(folder / "vocab.json").encode("hello");
        style = KokoroAneVoicePack::load(folder / "af_heart.bin").slice(KokoroAneVocab::phonemeLength("hello"));
    }
    KokoroAneSynthesisResult run(float speed = 1.0f, std::stop_token stop = {}) {
        return KokoroAneSynthesizer::synthesize(ids, style.styleS, style.styleTimbre, speed, *models, stop);
    }

    TempFolder folder{"kokoro-programs"};
    std::unique_ptr<testsupport::KokoroKitModels> models;
    std::vector<std::int32_t> ids;
    KokoroAneStyle style;
};

// Frame after frame, id / 512, as the kit's samples carry them.
std::vector<float> kokoroProgramSamples(const std::vector<std::int32_t>& ids, const std::vector<std::int32_t>& frames) {
    std::vector<float> samples;
    for (std::size_t t = 0; t < ids.size(); ++t)
        samples.insert(samples.end(), static_cast<std::size_t>(frames[t] * testsupport::kokoroSamplesPerFrame),
                       static_cast<float>(ids[t] / testsupport::kokoroIdScale));
    return samples;
}

TEST(KokoroProgramTest, TheProgramsDeclareWhatTheStandInsDeclare) {
    const TempFolder folder("kokoro-twins");
    testsupport::writeKokoroStageBundles(folder / "standins");
    testsupport::writeKokoroStagePrograms(folder / "programs");
    EXPECT_EQ(testsupport::folderDescriptionDifference(folder / "standins", folder / "programs"), "");
}

struct KokoroProgramCase {
    const char* name;
    KokoroKitScript script;
    float speed;
    std::vector<std::int32_t> durations;
};

// What IdsTravelThroughAllSevenStagesIntoTheSamples and the durations rows see through the stand-ins.
TEST(KokoroProgramTest, IdsTravelThroughTheSevenProgramsIntoTheSamples) {
    KokoroKitScript table;
    table.durationTable = {{8, 5.0}, {12, 0.2}};
    KokoroKitScript scripted;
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
        ASSERT_EQ(chain.ids, (std::vector<std::int32_t>{0, 8, 5, 12, 12, 15, 0}));
        const KokoroAneSynthesisResult result = chain.run(c.speed);
        EXPECT_EQ(result.predictedDurations, c.durations);
        std::int32_t frames = 0;
        for (const std::int32_t d : c.durations) frames += d;
        EXPECT_EQ(result.acousticFrames, frames);
        EXPECT_EQ(result.samples, kokoroProgramSamples(chain.ids, c.durations));
        EXPECT_EQ(result.sampleRate, 24000);
        EXPECT_EQ(result.encoderTokens, 7);
        EXPECT_EQ(chain.models->asked().size(), 7u);
    }
}

TEST(KokoroProgramTest, ANaNDurationAndAStopEndTheChain) {
    KokoroKitScript nan;
    nan.nanDurationAt = 2;
    KokoroProgramChain failing(nan);
    const auto error = testsupport::caught<KokoroAneError>([&] { failing.run(); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->errorCase(), KokoroAneError::Case::nonFiniteModelOutput);

    KokoroProgramChain stopped;
    std::stop_source stop;
    stop.request_stop();
    EXPECT_THROW(stopped.run(1.0f, stop.get_token()), platform::CancellationError);
    EXPECT_TRUE(stopped.models->asked().empty());
}

coreml::MLFeatureValue kokoroReferenceArray(const json& feature) {
    const auto name = feature.at("dataType").get<std::string>();
    const auto type = name == "int32"     ? coreml::MLMultiArrayDataType::int32
                      : name == "float16" ? coreml::MLMultiArrayDataType::float16
                                          : coreml::MLMultiArrayDataType::float32;
    auto array = coreml::MLMultiArray::make(feature.at("shape").get<std::vector<int64_t>>(), type);
    const auto& values = feature.at("values");
    EXPECT_EQ(static_cast<int64_t>(values.size()), array->count());
    for (int64_t i = 0; i < array->count() && i < static_cast<int64_t>(values.size()); ++i)
        array->setValue(i, values.at(static_cast<size_t>(i)).get<double>());
    return coreml::MLFeatureValue::featureValueWithMultiArray(std::move(array));
}

// One call of the durations stage and of the alignment stage, with the inputs the chain gives and
// (alignment) a token count the durations do not share, computes what make_kokoro_reference.py
// computes in float64 (fixtures/): ids and frame counts exact, durations within fp32 rounding.
TEST(KokoroProgramTest, StageCallsComputeWhatTheirFloat64PeerComputes) {
    const fs::path fixtures = VOCALITH_KOKORO_FIXTURES;
    const json reference = json::parse(TempFolder::read(fixtures / "kokoro_reference.json"));
    const TempFolder folder("kokoro-reference");
    KokoroKitScript script;
    for (const auto& pair : reference.at("table"))
        script.durationTable[pair.at(0).get<int64_t>()] = pair.at(1).get<double>();
    testsupport::writeKokoroStagePrograms(folder.path(), script);
    ASSERT_EQ(reference.at("calls").size(), 3u);
    for (const json& call : reference.at("calls")) {
        const auto bundle = call.at("bundle").get<std::string>();
        SCOPED_TRACE(bundle + " " + call.value("case", ""));
        std::map<std::string, coreml::MLFeatureValue> inputs;
        for (const json& input : call.at("inputs"))
            inputs[input.at("name").get<std::string>()] = kokoroReferenceArray(input);
        const auto model = coreml::MLModel::load(folder / bundle);
        if (call.value("fails", false)) {
            EXPECT_ANY_THROW(model->prediction(coreml::MLDictionaryFeatureProvider(std::move(inputs))));
            continue;
        }
        const auto outputs = model->prediction(coreml::MLDictionaryFeatureProvider(std::move(inputs)));
        for (const json& expected : call.at("outputs")) {
            const auto value = outputs->featureValue(expected.at("name").get<std::string>());
            ASSERT_TRUE(value && value->multiArrayValue());
            const coreml::MLMultiArray& array = *value->multiArrayValue();
            ASSERT_EQ(array.shape(), expected.at("shape").get<std::vector<int64_t>>());
            const auto& values = expected.at("values");
            ASSERT_EQ(static_cast<int64_t>(values.size()), array.count());
            for (int64_t i = 0; i < array.count(); ++i) {
                const double want = values.at(static_cast<size_t>(i)).get<double>();
                ASSERT_NEAR(array.valueAt(i), want, 1e-6 * std::max(1.0, std::abs(want))) << "element " << i;
            }
        }
    }
}

}  // namespace
}  // namespace vocalith
