#include "Vocalith/ASR/Canary/CanaryManager.hpp"
#include "Vocalith/ASR/Parakeet/ASRError.hpp"
#include "Vocalith/Shared/Audio/AudioWAV.hpp"
#include "Vocalith/VAD/VadManager.hpp"
#include "tests/Vocalith/ASR/Canary/CanaryKit.hpp"
#include "tests/support/CallLog.hpp"
#include "tests/support/Caught.hpp"
#include "tests/support/LogCapture.hpp"
#include "tests/support/VoiceActivityStandIns.hpp"
#include "tests/support/standin/Executor.hpp"
#include "tests/support/standin/RecordingExecutor.hpp"
#include "tests/support/standin/WriteBundle.hpp"
#include "tools/harness/TempFolder.hpp"

#include <cmath>
#include <fstream>
#include <gtest/gtest.h>
#include <limits>

namespace vocalith {
namespace {

namespace fs = std::filesystem;
using canary_kit::Word;
using testsupport::caught;
using Tokens = std::vector<int32_t>;
using Ranges = std::vector<CanaryManager::SampleRange>;

// Every "audio_length" the kit's preprocessor is given.
testsupport::CallLog<int64_t>& probe() {
    // A local static is built on first use, so the registered executor and the tests reach the
    // same log whichever comes first.
    static testsupport::CallLog<int64_t> instance;
    return instance;
}

std::vector<int64_t> takeLengths() { return probe().take(); }

class CanaryManagerTest : public ::testing::Test {
protected:
    // Runs once for the suite. The new kind does the work of the kit's preprocessor and only adds
    // the logging, so transcripts are unaffected by it.
    static void SetUpTestSuite() {
        coreml::standin::registerExecutor("test.canaryProbe", [](const auto& params, const auto& description) {
            return std::make_unique<coreml::standin::RecordingExecutor>(
                "canary-preprocessor", params, description, [](const coreml::standin::Invocation& invocation) {
                    probe().add(
                        static_cast<int64_t>(invocation.inputs.at("audio_length").multiArrayValue()->valueAt(0)));
                });
        });
    }
    // Tests that never read the log leave entries behind, which would otherwise show up in the
    // next test's counts.
    void SetUp() override { takeLengths(); }

    // A model folder of the kit (probed preprocessor) with these options, loaded.
    CanaryModels models(const canary_kit::Options& options = {}, const std::string& name = "set") {
        const fs::path folder = temp_ / name;
        canary_kit::writeModelFolder(folder, CanaryPrecision::int4, options);
        auto preprocessor = canary_kit::preprocessorDescription();
        preprocessor["functions"][0]["executor"]["kind"] = "test.canaryProbe";
        // Overwrites the plain preprocessor written a moment ago, and has to do so before load
        // reads the folder. Calls with the same name reuse one folder, so a later call replaces
        // the files of an earlier one.
        coreml::testing::writeBundle(folder / "Preprocessor.mlmodelc", preprocessor);
        return CanaryModels::load(folder, CanaryPrecision::int4);
    }
    CanaryManager manager(const canary_kit::Options& options = {}) {
        const auto& prompt = CanaryConfig::promptEnTranscribePnc;
        return CanaryManager(models(options), Tokens(prompt.begin(), prompt.end()));
    }

    harness::TempFolder temp_{"canary-manager"};
};

std::vector<float> samplesOf(const std::vector<Word>& script, int64_t blocks) {
    return canary_kit::render(script, blocks);
}

// One block is 1280 / 16000 = 0.08 s.
double seconds(int64_t block) { return double(block * canary_kit::kBlock) / 16000.0; }

// The arguments 32 and 4 are how many last tokens of the prefix are searched and the shortest run
// that counts. The prefix is always kept whole, and only what follows the run in the suffix is
// added. With two runs of four, the one earlier in the prefix wins, so everything in the suffix up
// to its copy of 5 6 7 8 is dropped, the 9 included.
TEST(CanaryMergeTest, MergesAtTheFirstLongestCommonRun) {
    struct Case {
        const char* name;
        Tokens prefix;
        Tokens suffix;
        Tokens expected;
    };
    Tokens farPrefix = {1, 2, 3, 4};
    // Forty further tokens push the run 1 2 3 4 out of the last 32, so the streams are simply
    // joined.
    for (int i = 0; i < 40; ++i) farPrefix.push_back(100 + i);
    Tokens farExpected = farPrefix;
    farExpected.insert(farExpected.end(), {1, 2, 3, 4, 7});
    const Case cases[] = {
        {"run at the seam", {1, 2, 3, 4, 5, 6}, {3, 4, 5, 6, 7, 8}, {1, 2, 3, 4, 5, 6, 7, 8}},
        {"run of three", {1, 2, 3, 4, 5, 6}, {4, 5, 6, 7}, {1, 2, 3, 4, 5, 6, 4, 5, 6, 7}},
        {"empty prefix", {}, {4, 5, 6, 7}, {4, 5, 6, 7}},
        {"empty suffix", {1, 2}, {}, {1, 2}},
        {"first of two equal runs, prefix after it kept",
         {5, 6, 7, 8, 0, 1, 2, 3, 4},
         {1, 2, 3, 4, 9, 5, 6, 7, 8, 10},
         {5, 6, 7, 8, 0, 1, 2, 3, 4, 10}},
        {"longer later run wins",
         {1, 2, 3, 4, 0, 5, 6, 7, 8, 9},
         {5, 6, 7, 8, 9, 11, 1, 2, 3, 4},
         {1, 2, 3, 4, 0, 5, 6, 7, 8, 9, 11, 1, 2, 3, 4}},
        {"run before the last 32 tokens", farPrefix, {1, 2, 3, 4, 7}, farExpected},
    };
    for (const Case& c : cases)
        EXPECT_EQ(CanaryManager::mergeTokenStreams(c.prefix, c.suffix, 32, 4), c.expected) << c.name;
}

// A window holds 240000 samples (15 s) and starts 192000 after the one before, leaving 3 s in
// common. Another is added only while the last one stops short of the end: 432000 = 192000 +
// 240000 still fits two, and one sample more needs a third. No audio still gives one empty window.
TEST(CanaryWindowsTest, FixedWindowsTwelveSecondsApart) {
    const std::pair<int64_t, Ranges> cases[] = {
        {0, {{0, 0}}},
        {240000, {{0, 240000}}},
        {240001, {{0, 240000}, {192000, 240001}}},
        {432000, {{0, 240000}, {192000, 432000}}},
        {432001, {{0, 240000}, {192000, 432000}, {384000, 432001}}},
    };
    for (const auto& [count, windows] : cases) EXPECT_EQ(CanaryManager::overlappingWindows(count), windows) << count;
}

// Neighbouring ranges join while the span from the first start to the last end stays within the
// limit, pauses included. Exactly 15 s fits, as the last case shows, and one sample more opens a
// new window. Empty ranges vanish, and a range longer than the limit is passed on uncut.
TEST(CanaryWindowsTest, PackSegments) {
    const int64_t s = 16000;
    const std::pair<Ranges, Ranges> cases[] = {
        {{{0, 1 * s}, {6 * s, 12 * s}, {14 * s, 18 * s}}, {{0, 12 * s}, {14 * s, 18 * s}}},
        {{{0, 20 * s}}, {{0, 20 * s}}},
        {{}, {}},
        {{{5, 5}, {7, 7}}, {}},
        {{{5, 5}, {10, 20}, {30, 30}, {40, 50}}, {{10, 50}}},
        {{{0, s}, {14 * s, 15 * s}, {15 * s, 15 * s + 1}}, {{0, 15 * s}, {15 * s, 15 * s + 1}}},
    };
    for (const auto& [ranges, windows] : cases)
        EXPECT_EQ(CanaryManager::packSegments(ranges, 15 * s), windows) << ranges.size();
}

// The twenty words end at block 99 and the audio has 153600 samples, so one window is enough and
// no merging takes part.
TEST_F(CanaryManagerTest, OneWindowGivesTheScript) {
    const auto script = canary_kit::wordScript(20);
    CanaryManager canary = manager();
    EXPECT_EQ(canary.transcribe(samplesOf(script, 120)), canary_kit::textOf(script));
    EXPECT_EQ(takeLengths(), (std::vector<int64_t>{120 * canary_kit::kBlock}));
}

// The models do run, once, with a length of zero, in contrast to an empty list of segments.
TEST_F(CanaryManagerTest, EmptyInputIsOneSilentWindow) {
    CanaryManager canary = manager();
    EXPECT_EQ(canary.transcribe(std::vector<float>{}), "");
    EXPECT_EQ(takeLengths(), (std::vector<int64_t>{0}));
}

TEST_F(CanaryManagerTest, LongAudioThroughOverlappingWindows) {
    // 40 s: windows at 0, 12, 24 and 36 s.
    const auto script = canary_kit::wordScript(99);
    CanaryManager canary = manager();
    EXPECT_EQ(canary.transcribe(samplesOf(script, 500)), canary_kit::textOf(script));
    // The third window ends at 624000 of 640000 samples, so a fourth takes the remaining 64000
    // from its start at 576000. The 3 s shared by neighbours hold about seven words, enough for
    // the run of four that merging needs.
    EXPECT_EQ(takeLengths(), (std::vector<int64_t>{240000, 240000, 240000, 64000}));
}

// Each segment spans eleven words, 53 blocks or 4.24 s, and ends in a pause. Three of them with
// their pauses come to 163 blocks, 13.04 s, while a fourth would pass 15 s, so windows hold whole
// words and no seam needs merging.
TEST_F(CanaryManagerTest, SpeechSegmentsArePackedIntoWindows) {
    const auto script = canary_kit::wordScript(99);
    const auto audio = samplesOf(script, 500);
    std::vector<VadSegment> segments;
    for (std::size_t i = 0; i < script.size(); i += 11) {
        const Word& last = script[std::min(i + 10, script.size() - 1)];
        segments.push_back({seconds(script[i].firstBlock), seconds(last.firstBlock + last.blocks)});
    }
    segments.push_back({41.0, 42.0});  // after the end of the audio
    // A bound that is NaN or infinite has no sample position. Like the segment beyond the end,
    // these two are expected to add no text and no window over the limit.
    segments.push_back({std::numeric_limits<double>::quiet_NaN(), 3.0});
    segments.push_back({1.0, std::numeric_limits<double>::infinity()});
    CanaryManager canary = manager();
    EXPECT_EQ(canary.transcribe(audio, segments), canary_kit::textOf(script));
    for (int64_t length : takeLengths()) EXPECT_LE(length, 240000);

    EXPECT_EQ(canary.transcribe(audio, std::vector<VadSegment>{}), "");
    EXPECT_TRUE(takeLengths().empty()) << "no segments: no model runs";

    // One segment of 20 s is decoded in overlapping windows.
    EXPECT_EQ(canary.transcribe(audio, std::vector<VadSegment>{{0.0, 20.0}}),
              canary_kit::textOf({script.begin(), script.begin() + 50}));
    // 20 s are 320000 samples: a full window, then 192000 to 320000. The fiftieth word ends at
    // block 249 of the 250 covered, so the expected text stops between words.
    EXPECT_EQ(takeLengths(), (std::vector<int64_t>{240000, 128000}));
}

// The prompt and the words share the 32 positions the decoder declares, one token to a word. So 22
// of the 30 words come back, although the audio holds them all.
TEST_F(CanaryManagerTest, DeclaredSequenceLengthCapsTheTokens) {
    const auto script = canary_kit::wordScript(30);
    canary_kit::Options options;
    options.sequenceLength = 32;
    CanaryManager canary = manager(options);
    EXPECT_EQ(CanaryManager::decoderSequenceLength(*canary.models().decoder), 32);
    EXPECT_EQ(canary.transcribe(samplesOf(script, 160)), canary_kit::textOf({script.begin(), script.begin() + 22}));
    EXPECT_EQ(CanaryManager::decoderSequenceLength(*manager().models().decoder), 128);
}

// The 256 blocks are 327680 samples, two windows, so every layout also goes through a merge. A
// wrong stride or number type would give other tokens and hence other text.
TEST_F(CanaryManagerTest, OutputLayoutsReadAlike) {
    const auto script = canary_kit::wordScript(50);
    const auto audio = samplesOf(script, 256);
    struct Case {
        const char* name;
        canary_kit::Options options;
    };
    std::vector<Case> cases(5);
    cases[0].name = "float16";
    cases[0].options.encoderType = cases[0].options.decoderType = cases[0].options.logitsType = "float16";
    cases[1].name = "padded strides";
    cases[1].options.padding = 3;
    cases[2].name = "padded float16";
    cases[2].options.padding = 5;
    cases[2].options.encoderType = cases[2].options.decoderType = "float16";
    cases[3].name = "no encoder_length";
    // The encoder's length output is optional: without it the text must be the same.
    cases[3].options.encoderLength = false;
    cases[4].name = "float64 logits";
    cases[4].options.logitsType = "float64";
    for (const Case& c : cases) {
        CanaryManager canary = manager(c.options);
        EXPECT_EQ(canary.transcribe(audio), canary_kit::textOf(script)) << c.name;
    }
}

TEST_F(CanaryManagerTest, PromptBounds) {
    const auto script = canary_kit::wordScript(5);
    // A prompt as long as the decoder's 128 positions leaves no room for a word, which gives empty
    // text and not an error.
    CanaryManager full(models(), Tokens(128, 7));
    EXPECT_EQ(full.transcribe(samplesOf(script, 40)), "");
    // An empty prompt is refused by the constructor already, before there is any audio.
    const auto empty = caught<ASRError>([&] { CanaryManager(models(), Tokens{}); });
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->errorCase(), ASRError::Case::processingFailed);
    EXPECT_THROW(CanaryManager(models(), CanaryLanguage::german, CanaryLanguage::french, true), ASRError);
}

// The first word is audible and decoded, yet only the two ordinary ones may appear in the text.
TEST_F(CanaryManagerTest, SpecialTokensLeaveTheText) {
    std::vector<Word> script = {{canary_kit::kSpecialCode, 1, 3}, {1, 6, 3}, {2, 11, 3}};
    CanaryManager canary = manager();
    EXPECT_EQ(canary.transcribe(samplesOf(script, 20)), "w1 w2");
}

TEST_F(CanaryManagerTest, TranslationOfLongAudioWarnsOncePerCall) {
    const auto script = canary_kit::wordScript(99);
    const auto audio = samplesOf(script, 500);
    const std::string warning =
        "Translating 640000 samples (> 15 s) via overlap chunking; seam merges are unreliable for translation "
        "output. Use transcribe(audio:vad:) to split at pauses.";
    // The capture keeps its messages for the whole test, so a count that stays at 1 means the
    // later calls added none.
    testsupport::LogCapture log;
    CanaryManager translating(models(), CanaryLanguage::english, CanaryLanguage::french, true);
    EXPECT_EQ(translating.transcribe(audio), canary_kit::textOf(script));
    EXPECT_EQ(log.messages("Translating"), std::vector<std::string>{warning});
    // Exactly 15 s fits one window, so there is no seam to warn about.
    translating.transcribe(std::span<const float>(audio).first(240000));
    EXPECT_EQ(log.messages("Translating").size(), 1u) << "one window: no warning";
    // The same long audio without translation also stays silent, so the warning depends on the
    // task as well as on the length.
    CanaryManager transcribing = manager();
    transcribing.transcribe(audio);
    EXPECT_EQ(log.messages("Translating").size(), 1u);
}

// The second twenty words start at block 250, after 151 blocks of silence, and repeat the codes of
// the first. All forty are expected back, so windows cut at pauses must not be merged as
// overlapping ones are. From first to last word the speech covers 347 blocks, 27.76 s, too long
// for one window.
TEST_F(CanaryManagerTest, VoiceActivityCutsAtPauses) {
    std::vector<Word> script = canary_kit::wordScript(20, 1);
    for (Word& word : canary_kit::wordScript(20, 250)) script.push_back(word);
    const auto audio = samplesOf(script, 400);
    const fs::path vadBundle = temp_ / "vad.mlmodelc";
    coreml::testing::writeBundle(vadBundle, testsupport::sileroEnergyBundle(0.1));
    VadManager vad(VadConfig{}, coreml::MLModel::load(vadBundle));
    CanaryManager canary = manager();
    EXPECT_EQ(canary.transcribe(audio, vad, CanaryConfig::vadSegmentation(0.5)), canary_kit::textOf(script));
    const auto lengths = takeLengths();
    EXPECT_EQ(lengths.size(), 2u) << "two stretches of speech, two windows";
}

// Each case replaces one model of a good set with one that returns zeros in the wrong shape or
// under the wrong name. The error must name the model and the output, which is what someone with a
// mismatched model folder has to go by.
TEST_F(CanaryManagerTest, MalformedOutputsAreNamed) {
    using nlohmann::json;
    auto zeros = [](json inputs, json outputs) {
        return json{
            {"functions",
             {{{"name", "main"}, {"inputs", inputs}, {"outputs", outputs}, {"executor", {{"kind", "zeros"}}}}}}};
    };
    // The inputs are copied from the working descriptions, so the outputs are the only thing wrong
    // and the models before the broken one run as usual.
    const json preprocessorInputs = canary_kit::preprocessorDescription()["functions"][0]["inputs"];
    const json encoderInputs = canary_kit::encoderDescription()["functions"][0]["inputs"];
    const json decoderInputs = canary_kit::decoderDescription()["functions"][0]["inputs"];
    const json projectionInputs = canary_kit::projectionDescription()["functions"][0]["inputs"];
    struct Case {
        std::string bundle;
        json description;
        std::string message;
    };
    // Either missing preprocessor output gives the same message. The encoder cases are one frame
    // short and one axis short. The decoder must cover all 128 positions its input declares, and
    // the projection needs at least one value.
    const Case cases[] = {
        {"Preprocessor", zeros(preprocessorInputs, {{{"name", "processed_length"}, {"shape", {1}}}}),
         "Canary preprocessor produced no `processed`"},
        {"Preprocessor", zeros(preprocessorInputs, {{{"name", "processed"}, {"shape", {1, 1, 188}}}}),
         "Canary preprocessor produced no `processed`"},
        {"EncoderInt4", zeros(encoderInputs, {{{"name", "encoder_out"}, {"shape", {1, 1024, 188}}}}),
         "Canary encoder produced no `encoder`"},
        {"EncoderInt4", zeros(encoderInputs, {{{"name", "encoder"}, {"shape", {1, 1024, 187}}}}),
         "Canary encoder output `encoder` has shape [1, 1024, 187], expected rank 3 or more with at least "
         "1024 × 188 values at axes 1 and 2"},
        {"EncoderInt4", zeros(encoderInputs, {{{"name", "encoder"}, {"shape", {1024, 188}}}}),
         "Canary encoder output `encoder` has shape [1024, 188], expected rank 3 or more with at least "
         "1024 × 188 values at axes 1 and 2"},
        {"DecoderInt4", zeros(decoderInputs, {{{"name", "hidden"}, {"shape", {1, 128, 1024}}}}),
         "Canary decoder produced no `decoder`"},
        {"DecoderInt4", zeros(decoderInputs, {{{"name", "decoder"}, {"shape", {1, 16, 1024}}}}),
         "Canary decoder output `decoder` has shape [1, 16, 1024], expected rank 3 or more with at least "
         "128 × 1024 values at axes 1 and 2"},
        {"DecoderInt4", zeros(decoderInputs, {{{"name", "decoder"}, {"shape", {1, 128, 512}}}}),
         "Canary decoder output `decoder` has shape [1, 128, 512], expected rank 3 or more with at least "
         "128 × 1024 values at axes 1 and 2"},
        {"Projection", zeros(projectionInputs, {{{"name", "scores"}, {"shape", {1, 64}}}}),
         "Canary projection produced no `logits`"},
        {"Projection", zeros(projectionInputs, {{{"name", "logits"}, {"shape", {1, 0}}}}),
         "Canary projection output `logits` has shape [1, 0]"},
    };
    const auto audio = samplesOf(canary_kit::wordScript(3), 20);
    int index = 0;
    for (const Case& c : cases) {
        // A folder of its own for each case keeps one broken model from being loaded in the next.
        const fs::path folder = temp_ / ("broken" + std::to_string(index++));
        canary_kit::writeModelFolder(folder, CanaryPrecision::int4);
        coreml::testing::writeBundle(folder / (c.bundle + ".mlmodelc"), c.description);
        // Loading and construction stand outside the guarded call: these folders load, and the
        // error comes only once the audio is transcribed.
        CanaryManager canary(CanaryModels::load(folder, CanaryPrecision::int4), Tokens(10, 7));
        const auto error = caught<ASRError>([&] { canary.transcribe(audio); });
        ASSERT_TRUE(error) << c.message;
        EXPECT_EQ(error->what(), "ASR processing failed: " + c.message);
    }
}

}  // namespace
}  // namespace vocalith

namespace vocalith {
namespace {

// Logits that do not depend on the hidden vector: {"values": [...]}, with the texts "nan", "inf"
// and "-inf" for what JSON cannot hold.
class FixedLogits : public coreml::standin::Executor {
public:
    // The output must be declared as a multi-array called "logits", because its shape and type are
    // taken from there. Number values are stored as they are, and a text other than "nan" or "inf"
    // becomes minus infinity.
    FixedLogits(const nlohmann::json& params, const coreml::MLModelDescription& description)
        : constraint_(*description.outputDescriptionsByName.at("logits").multiArrayConstraint) {
        for (const auto& value : params.at("values")) {
            if (value.is_number())
                values_.push_back(value.get<double>());
            else if (value == "nan")
                values_.push_back(std::numeric_limits<double>::quiet_NaN());
            else
                values_.push_back(value == "inf" ? HUGE_VAL : -HUGE_VAL);
        }
    }
    // Gives the same logits at every step, so decoding repeats one token until it runs out of room
    // or stops. Values beyond the declared count are ignored.
    std::map<std::string, coreml::MLFeatureValue> run(const coreml::standin::Invocation&) override {
        auto logits = coreml::MLMultiArray::make(constraint_.shape, constraint_.dataType);
        for (std::size_t i = 0; i < values_.size() && int64_t(i) < logits->count(); ++i)
            logits->setValue(int64_t(i), values_[i]);
        return {{"logits", coreml::MLFeatureValue::featureValueWithMultiArray(std::move(logits))}};
    }

private:
    coreml::MLMultiArrayConstraint constraint_;
    std::vector<double> values_;
};

// A search that starts from the first value and asks for a greater one would stay at index 0 if
// that value were NaN, since nothing compares greater. The cases put NaN at the front, throughout,
// and just before the maximum; with nothing better to choose, token 0 is taken.
TEST_F(CanaryManagerTest, ArgmaxTakesTheFirstMaximumAndNeverNaN) {
    coreml::standin::registerExecutor("test.canaryFixedLogits", [](const auto& params, const auto& description) {
        return std::make_unique<FixedLogits>(params, description);
    });
    using nlohmann::json;
    auto values = [](std::initializer_list<std::pair<int, json>> set, json rest) {
        json list = json::array();
        // Fills the whole vocabulary with one value before setting the exceptions, so no token is
        // left undefined.
        for (int i = 0; i < canary_kit::kVocabularySize; ++i) list.push_back(rest);
        for (const auto& [index, value] : set) list[std::size_t(index)] = value;
        return list;
    };
    struct Case {
        const char* name;
        json values;
        std::string type;
        std::string text;
    };
    const Case cases[] = {
        {"first of two maxima", values({{21, 2.0}, {22, 2.0}}, "nan"), "float32", "w1 w1"},
        {"first of two maxima, float16", values({{21, 2.0}, {22, 2.0}}, "nan"), "float16", "w1 w1"},
        {"only NaN", values({}, "nan"), "float32", "zero zero"},
        {"only minus infinity", values({}, "-inf"), "float32", "zero zero"},
        {"infinity beats NaN before it", values({{21, "nan"}, {22, "inf"}}, -1.0), "float32", "w2 w2"},
        {"the end token stops", values({{3, 5.0}, {22, 4.0}}, 0.0), "float32", ""},
    };
    int index = 0;
    for (const Case& c : cases) {
        const fs::path folder = temp_ / ("argmax" + std::to_string(index++));
        canary_kit::Options options;
        // Ten prompt tokens leave room for two more, hence each word appearing twice in the
        // expected texts.
        options.sequenceLength = 12;
        canary_kit::writeModelFolder(folder, CanaryPrecision::int4, options);
        // Set after the folder is written, so only the projection written below declares the
        // case's number type.
        options.logitsType = c.type;
        auto projection = canary_kit::projectionDescription(options);
        projection["functions"][0]["executor"] = {{"kind", "test.canaryFixedLogits"},
                                                  {"params", {{"values", c.values}}}};
        coreml::testing::writeBundle(folder / "Projection.mlmodelc", projection);
        // Replaces the kit's vocabulary so that tokens 0, 21 and 22 have readable texts; token 0
        // needs one for the cases that fall back to it.
        std::ofstream(folder / "vocab.json") << R"({"0": "\u2581zero", "21": "\u2581w1", "22": "\u2581w2"})";
        CanaryManager canary(CanaryModels::load(folder, CanaryPrecision::int4), Tokens(10, 7));
        EXPECT_EQ(canary.transcribe(samplesOf(canary_kit::wordScript(3), 20)), c.text) << c.name;
    }
}

// 4096 is the longest sequence accepted. The length is read from the declared input, so the
// decoder never has to run.
TEST_F(CanaryManagerTest, DeclaredSequencesAreHeldToTheirLimit) {
    for (const auto& [length, refused] : std::vector<std::pair<int64_t, bool>>{{4096, false}, {4097, true}}) {
        auto description = canary_kit::decoderDescription();
        description["functions"][0]["inputs"][0]["shape"] = {1, length};
        description["functions"][0]["outputs"][0]["shape"] = {1, 1, 1024};
        description["functions"][0]["executor"] = {{"kind", "zeros"}};
        const fs::path path = temp_ / ("decoder-" + std::to_string(length) + ".mlmodelc");
        coreml::testing::writeBundle(path, description);
        const auto decoder = coreml::MLModel::load(path);
        // The comparison inside runs only when nothing is thrown, so an accepted length is also
        // checked for its value.
        const auto error = caught<ASRError>([&] { EXPECT_EQ(CanaryManager::decoderSequenceLength(*decoder), length); });
        EXPECT_EQ(error.has_value(), refused) << length;
    }
}

// 1 << 20 is 1048576. Loading and construction succeed, and the refusal comes with the first
// transcription. The single output row would be too small for that length as well, so the message
// shows that the declared input is judged first.
TEST_F(CanaryManagerTest, AbsurdDeclaredSequenceIsRefused) {
    const fs::path folder = temp_ / "absurd";
    canary_kit::writeModelFolder(folder, CanaryPrecision::int4);
    auto decoder = canary_kit::decoderDescription();
    decoder["functions"][0]["inputs"][0]["shape"] = {1, 1 << 20};
    decoder["functions"][0]["outputs"][0]["shape"] = {1, 1, 1024};
    decoder["functions"][0]["executor"] = {{"kind", "zeros"}};
    coreml::testing::writeBundle(folder / "DecoderInt4.mlmodelc", decoder);
    CanaryManager canary(CanaryModels::load(folder, CanaryPrecision::int4), Tokens(10, 7));
    const auto error = caught<ASRError>([&] { canary.transcribe(samplesOf(canary_kit::wordScript(3), 20)); });
    ASSERT_TRUE(error);
    EXPECT_STREQ(error->what(), "ASR processing failed: Canary decoder declares `input_ids` of length 1048576");
}

}  // namespace
}  // namespace vocalith

namespace vocalith {
namespace {

TEST_F(CanaryManagerTest, AudioFilesAreConvertedFirst) {
    std::vector<Word> script = canary_kit::wordScript(12, 1);
    // Other words after the pause: the same words again would merge into the first ones.
    for (Word word : canary_kit::wordScript(12, 250)) {
        // Taken modulo the special code, the shifted codes stay ordinary words.
        word.code = (word.code + 5) % canary_kit::kSpecialCode;
        script.push_back(word);
    }
    const auto wav = AudioWAV::data(samplesOf(script, 330), 16000, false);
    const fs::path file = temp_.write("speech.wav", std::string(wav.begin(), wav.end()));
    CanaryManager canary = manager();
    EXPECT_EQ(canary.transcribe(file), canary_kit::textOf(script));
    // The 330 blocks are 422400 samples, so the second window runs from 192000 to the end, 230400
    // samples. It starts at block 150, in the pause, and the two windows share no word.
    EXPECT_EQ(takeLengths(), (std::vector<int64_t>{240000, 330 * canary_kit::kBlock - 192000}));

    const fs::path vadBundle = temp_ / "vad.mlmodelc";
    coreml::testing::writeBundle(vadBundle, testsupport::sileroEnergyBundle(0.1));
    VadManager vad(VadConfig{}, coreml::MLModel::load(vadBundle));
    EXPECT_EQ(canary.transcribe(file, vad, CanaryConfig::vadSegmentation(0.5)), canary_kit::textOf(script));
    // The log was emptied by the check before, so these two windows belong to the call with voice
    // activity alone.
    EXPECT_EQ(takeLengths().size(), 2u);

    // A file that cannot be opened must raise an error and not pass for silence, which would give
    // an empty transcript.
    EXPECT_ANY_THROW(canary.transcribe(temp_ / "missing.wav"));
}

}  // namespace
}  // namespace vocalith
