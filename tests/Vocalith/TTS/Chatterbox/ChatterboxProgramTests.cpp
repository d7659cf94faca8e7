// The Chatterbox kit's models written as ML programs (ChatterboxProgramWriter.hpp) in the sizes of
// both engines: they declare what the stand-ins declare, and the engines' requests and steps get
// from them, through the runtime, exactly what they get from the stand-ins.
#include "Vocalith/ModelNames.hpp"
#include "Vocalith/Repo.hpp"
#include "Vocalith/Shared/SplitMix64.hpp"
#include "Vocalith/TTS/Chatterbox/Assets/ChatterboxTables.hpp"
#include "Vocalith/TTS/Chatterbox/ChatterboxManager.hpp"
#include "Vocalith/TTS/Chatterbox/Nano/ChatterboxNanoManager.hpp"
#include "Vocalith/TTS/Chatterbox/Nano/ChatterboxNanoSynthesizer.hpp"
#include "Vocalith/TTS/Chatterbox/Pipeline/ChatterboxMLSupport.hpp"
#include "Vocalith/TTS/Chatterbox/Pipeline/ChatterboxPipelineSteps.hpp"
#include "Vocalith/TTS/Chatterbox/Pipeline/ChatterboxSynthesizer.hpp"
#include "Vocalith/TTS/Chatterbox/Tokenizer/ChatterboxNanoTokenizer.hpp"
#include "Vocalith/TTS/Chatterbox/Tokenizer/ChatterboxTokenizer.hpp"
#include "platform/coreml/MLFeatureProvider.hpp"
#include "platform/coreml/MLModel.hpp"
#include "tests/Vocalith/TTS/Chatterbox/ChatterboxTestLog.hpp"
#include "tests/support/LoopbackHubSession.hpp"
#include "tests/support/TwinDescriptions.hpp"
#include "tests/support/standin/WriteBundle.hpp"
#include "tests/support/token_tts/ChatterboxKitFiles.hpp"
#include "tests/support/token_tts/ChatterboxNanoKitFiles.hpp"
#include "tools/harness/TempFolder.hpp"
#include "tools/programkit/token_tts/ChatterboxProgramWriter.hpp"

#include <gtest/gtest.h>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#ifndef VOCALITH_CHATTERBOX_FIXTURES
#error "VOCALITH_CHATTERBOX_FIXTURES names the folder of the committed float64 reference"
#endif

namespace vocalith {
namespace {

namespace fs = std::filesystem;
namespace tt = testsupport::token_tts;
using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;

// One size in which the flow and vocoder are built. The frames must be twice the slots, since a
// token fills two frames.
struct ChatterboxProgramSizes {
    const char* label;
    std::int64_t slots, frames;
    nlohmann::json flow, vocoder;  // the stand-in descriptions
};

std::vector<ChatterboxProgramSizes> chatterboxProgramSizes() {
    const auto nano = tt::nanoKitSizes();
    const auto multilingual = tt::ChatterboxKitSizes{};
    return {{"multilingual", 500, 1000, tt::chatterboxKitFlow(multilingual), tt::chatterboxKitVocoder(multilingual)},
            {"Nano standard", 500, 1000, tt::nanoKitFlow(nano, 500), tt::nanoKitVocoder(nano, 500)},
            {"Nano extended", 1000, 2000, tt::nanoKitFlow(nano, 1000), tt::nanoKitVocoder(nano, 1000)}};
}

TEST(ChatterboxFlowVocoderPrograms, DeclareWhatTheStandInsDeclare) {
    const harness::TempFolder folder("chatterbox-program-twin");
    for (const auto& c : chatterboxProgramSizes()) {
        SCOPED_TRACE(c.label);
        const fs::path at = folder / c.label;
        // Both kinds of model go into one folder and differ in the "standin-" prefix alone, which
        // lets the loop below build either path from the model's name.
        coreml::testing::writeBundle(at / "standin-flow.mlmodelc", c.flow);
        coreml::testing::writeBundle(at / "standin-vocoder.mlmodelc", c.vocoder);
        programkit::token_tts::writeChatterboxFlowProgram(at / "flow.mlmodelc", c.slots, c.frames);
        programkit::token_tts::writeChatterboxVocoderProgram(at / "vocoder.mlmodelc", c.frames);
        for (const char* model : {"flow", "vocoder"}) {
            const auto standIn = coreml::MLModel::load(at / ("standin-" + std::string(model) + ".mlmodelc"));
            const auto twin = coreml::MLModel::load(at / (std::string(model) + ".mlmodelc"));
            // The helper returns the difference as text, so a mismatch prints what differs; an
            // empty string means that the two descriptions agree. No prediction runs in this test.
            EXPECT_EQ(testsupport::descriptionDifference(standIn->modelDescription(), twin->modelDescription()), "")
                << model;
        }
    }
}

// The voice's 30 prompt tokens and a few speech tokens (the largest one included) with seeded
// noise: the mel of each frame and channel, then the cut and faded audio, are the stand-ins'.
TEST(ChatterboxFlowVocoderPrograms, TheEngineStepsGetTheStandInsOutputs) {
    const harness::TempFolder folder("chatterbox-program-steps");
    programkit::token_tts::VoiceOptions voiceOptions;
    voiceOptions.columns = 8;
    programkit::token_tts::writeSafetensors(folder / "voice.safetensors",
                                            programkit::token_tts::voiceEntries(voiceOptions));
    const auto voice = ChatterboxTables::loadVoice(folder / "voice.safetensors");
    // The list holds both ends of the range, 0 and 6560, and a repeated token, so that an error at
    // a boundary or in telling equal neighbours apart would show in the mel.
    const std::vector<std::int64_t> speech = {7, 9, 6560, 0, 4299, 4299, 12};
    for (const auto& c : chatterboxProgramSizes()) {
        SCOPED_TRACE(c.label);
        const fs::path at = folder / c.label;
        coreml::testing::writeBundle(at / "standin-flow.mlmodelc", c.flow);
        coreml::testing::writeBundle(at / "standin-vocoder.mlmodelc", c.vocoder);
        programkit::token_tts::writeChatterboxFlowProgram(at / "flow.mlmodelc", c.slots, c.frames);
        programkit::token_tts::writeChatterboxVocoderProgram(at / "vocoder.mlmodelc", c.frames);
        const auto run = [&](const std::string& prefix) {
            const auto flow = coreml::MLModel::load(at / (prefix + "flow.mlmodelc"));
            const auto vocoder = coreml::MLModel::load(at / (prefix + "vocoder.mlmodelc"));
            SplitMix64 rng{42};
            const auto mel = ChatterboxPipelineSteps::runFlow(*flow, voice, speech, c.slots, c.frames, rng);
            // The vocoder step is told the frames of the speech without those of the prompt: 7
            // tokens make 14 frames, and 14 * 480 = 6720 samples come out.
            const auto melFrames = 2 * static_cast<std::int64_t>(speech.size());
            auto samples = ChatterboxPipelineSteps::runVocoder(*vocoder, voice, mel, melFrames, c.frames, 480, rng);
            return std::pair{mel, samples};
        };
        const auto [standInMel, standInAudio] = run("standin-");
        const auto [mel, audio] = run("");
        ASSERT_EQ(mel.size(), static_cast<std::size_t>(80 * c.frames));
        EXPECT_EQ(mel, standInMel);
        EXPECT_EQ(audio.size(), speech.size() * 2 * 480);
        EXPECT_EQ(audio, standInAudio);
        // The speech tokens stand in channel 0 after the prompt's, each for two frames.
        EXPECT_EQ(mel[2 * 30 + 4], 6560.0f);
        EXPECT_EQ(mel[2 * 30 + 5], 6560.0f);
        EXPECT_EQ(mel[2 * (30 + speech.size())], 0.0f);
    }
}

// The prefill and decode programs at the engines' shipped sizes declare what the stand-ins declare.
TEST(ChatterboxTokenPrograms, DeclareWhatTheStandInsDeclare) {
    const harness::TempFolder folder("chatterbox-token-twin");
    const struct {
        const char* label;
        // The empty shape of the first case stands for the multilingual sizes, which are the
        // struct's defaults.
        programkit::token_tts::ChatterboxProgramShape shape;
        nlohmann::json prefill, decode;
    } cases[] = {
        {"multilingual", {}, tt::chatterboxKitPrefill({}), tt::chatterboxKitDecode({})},
        {"Nano", programkit::token_tts::nanoProgramShape(), tt::nanoKitPrefill(tt::nanoKitSizes()),
         tt::nanoKitDecode(tt::nanoKitSizes())},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const fs::path at = folder / c.label;
        coreml::testing::writeBundle(at / "standin-prefill.mlmodelc", c.prefill);
        coreml::testing::writeBundle(at / "standin-decode.mlmodelc", c.decode);
        // The programs are written at full size here, but only their declarations are compared;
        // what they compute is tested further down at small cache sizes.
        programkit::token_tts::writeChatterboxPrefillProgram(at / "prefill.mlmodelc", c.shape);
        programkit::token_tts::writeChatterboxDecodeProgram(at / "decode.mlmodelc", c.shape);
        for (const char* model : {"prefill", "decode"}) {
            const auto standIn = coreml::MLModel::load(at / ("standin-" + std::string(model) + ".mlmodelc"));
            const auto twin = coreml::MLModel::load(at / (std::string(model) + ".mlmodelc"));
            EXPECT_EQ(testsupport::descriptionDifference(standIn->modelDescription(), twin->modelDescription()), "")
                << model;
        }
    }
}

// Both synthesizers are handed a lock that the caller holds, and the tests take this mutex for it.
std::mutex chatterboxProgramMutex;

// The four programs at the kit's small cache sizes in `folder`, loaded.
template <typename Models>
void useChatterboxPrograms(Models& models, const fs::path& folder,
                           const programkit::token_tts::ChatterboxProgramShape& shape, std::int64_t slots) {
    // Replaces the four models and leaves the rest of `models`, such as the tokenizer and the
    // voice, as it was. The shape has to fit the cache sizes that those models were made for, and
    // the frames of the flow and the vocoder both follow from `slots`.
    programkit::token_tts::writeChatterboxPrefillProgram(folder / "prefill.mlmodelc", shape);
    programkit::token_tts::writeChatterboxDecodeProgram(folder / "decode.mlmodelc", shape);
    programkit::token_tts::writeChatterboxFlowProgram(folder / "flow.mlmodelc", slots, 2 * slots);
    programkit::token_tts::writeChatterboxVocoderProgram(folder / "vocoder.mlmodelc", 2 * slots);
    models.prefill = coreml::MLModel::load(folder / "prefill.mlmodelc");
    models.decode = coreml::MLModel::load(folder / "decode.mlmodelc");
    models.flow = coreml::MLModel::load(folder / "flow.mlmodelc");
    models.vocoder = coreml::MLModel::load(folder / "vocoder.mlmodelc");
}

// Texts with doubled letters (the script then says one more for the second of a pair) and runs of
// three: both engines speak through the programs, token by token through the decode state, exactly
// what they speak through the stand-ins.
TEST(ChatterboxTokenPrograms, BothEnginesSpeakThroughTheProgramsWhatTheStandInsSay) {
    const harness::TempFolder folder("chatterbox-token-steps");
    // The second text has a run of three, three doubled letters in a row in the middle of a word,
    // and a doubled letter at the end, so the rule for repeats is met at several places in the
    // script.
    const std::vector<std::string> texts = {"hello", "aaa bookkeeper zz"};
    {
        const auto standIns = tt::chatterboxKitModels(folder / "multilingual-standins", tt::smallChatterboxKit());
        // Starting from a copy keeps the tokenizer, voice and tables identical on both sides, so a
        // difference in the audio can come from the four models alone.
        auto programs = standIns;
        programkit::token_tts::ChatterboxProgramShape shape;
        // These three must agree with the small kit: rows 8 values wide, and two cache layers of
        // 512 values in each half. The Nano block below uses 2048 values for a layer.
        shape.hidden = 8;
        shape.layers = 2;
        shape.layerElements = 512;
        useChatterboxPrograms(programs, folder / "multilingual", shape, 500);
        for (const auto& text : texts) {
            SCOPED_TRACE(text);
            std::unique_lock lock(chatterboxProgramMutex);
            // Both calls get the same settings and the same seed, 7. The sampling then takes the
            // same draws as long as the scores agree, which is why the samples can be compared for
            // exact equality.
            const auto expected =
                ChatterboxSynthesizer(standIns).synthesize(text, "en", 0.5f, 0.8f, 2.0f, 0.05f, 1.0f, 7, lock);
            const auto got =
                ChatterboxSynthesizer(programs).synthesize(text, "en", 0.5f, 0.8f, 2.0f, 0.05f, 1.0f, 7, lock);
            EXPECT_EQ(got.speechTokenCount, expected.speechTokenCount);
            // The number of decode steps is compared too, so a program that reached the same audio
            // by a different number of steps would still fail.
            EXPECT_EQ(got.decodeSteps, expected.decodeSteps);
            EXPECT_EQ(got.samples, expected.samples);
            // Makes sure that the whole text was spoken: two empty or cut-off results would also
            // be equal to each other.
            EXPECT_GT(got.speechTokenCount, static_cast<std::int64_t>(text.size()));
        }
    }
    {
        const auto standIns =
            tt::nanoKitModels(folder / "nano-standins", tt::smallNanoKit(), ChatterboxNanoOutputCapacity::standard);
        auto programs = standIns;
        programkit::token_tts::ChatterboxProgramShape shape = programkit::token_tts::nanoProgramShape();
        shape.hidden = 8;
        shape.layers = 2;
        shape.layerElements = 2048;
        useChatterboxPrograms(programs, folder / "nano", shape, 500);
        for (const auto& text : texts) {
            SCOPED_TRACE(text);
            std::unique_lock lock(chatterboxProgramMutex);
            const auto expected =
                ChatterboxNanoSynthesizer(standIns).synthesize(text, 0.8f, 1000, 0.95f, 1.2f, 7, lock);
            const auto got = ChatterboxNanoSynthesizer(programs).synthesize(text, 0.8f, 1000, 0.95f, 1.2f, 7, lock);
            EXPECT_EQ(got.samples, expected.samples);
            // Equality alone would also hold for two empty results.
            EXPECT_FALSE(got.samples.empty());
        }
    }
}

// Chatterbox Nano at its shipped sizes (12 layers of 1,179,648 half cache values), fetched as programs
// through the hub into the default cache root: the manager speaks the script of the text and the
// three silence tokens, one token after another through the decode state, each for two frames of
// 480 samples after the fade-in, in both capacities; a second request fetches and loads nothing.
TEST(ChatterboxTokenPrograms, NanoFetchesItsProgramsOnceAndSpeaksTheScript) {
    namespace names = ModelNames::ChatterboxNano;
    const harness::TempFolder folder("chatterbox-nano-program-hub");
    const fs::path source = folder / "source";
    tt::writeNanoKitFolder(source);
    for (const auto name : {names::prefillFile, names::decodeFile, names::flowFile, names::vocoderFile,
                            names::flowFileExtended, names::vocoderFileExtended})
        fs::remove_all(source / std::string(name));
    programkit::token_tts::writeChatterboxPrefillProgram(source / std::string(names::prefillFile),
                                                         programkit::token_tts::nanoProgramShape());
    programkit::token_tts::writeChatterboxDecodeProgram(source / std::string(names::decodeFile),
                                                        programkit::token_tts::nanoProgramShape());
    programkit::token_tts::writeChatterboxFlowProgram(source / std::string(names::flowFile), 500, 1000);
    programkit::token_tts::writeChatterboxVocoderProgram(source / std::string(names::vocoderFile), 1000);
    programkit::token_tts::writeChatterboxFlowProgram(source / std::string(names::flowFileExtended), 1000, 2000);
    programkit::token_tts::writeChatterboxVocoderProgram(source / std::string(names::vocoderFileExtended), 2000);
    testsupport::LoopbackHubSession session;
    session.publish(Repo::chatterboxNano, source);
    const harness::TempFolder home("chatterbox-nano-program-home");
    // The default cache root lies below HOME. Pointing it at a new folder makes the first request
    // fetch everything and keeps the test out of the user's own cache. The variable is declared
    // after the folder, so it is put back before the folder is deleted.
    const harness::ScopedEnvironmentVariable homeVariable("HOME", home.path().string());

    const ChatterboxNanoTokenizer tokenizer(source / std::string(names::vocabFile),
                                            source / std::string(names::mergesFile),
                                            source / std::string(names::addedTokensFile));
    // Builds the expected speech from the published tokenizer files, independently of the manager.
    const auto speechOf = [&](const std::string& text) {
        auto speech = tt::chatterboxKitScript(tokenizer.encode(ChatterboxNanoTokenizer::puncNorm(text)));
        speech.insert(speech.end(), {4299, 4299, 4299});
        return speech;
    };
    const auto speech = speechOf("hi, cab.");
    ChatterboxNanoManager manager;
    const auto audio = manager.synthesize("hi, cab.", 0.8f, 1000, 0.95f, 1.2f, 11);
    EXPECT_EQ(audio.sampleRate, 24000);
    ASSERT_EQ(audio.samples.size(), 960 * speech.size());
    // Starts at the second token, because sample 500 of the first lies within the fade, which
    // covers samples 480 to 959. For the others the sample is the token's exact value; token 1 is
    // read at sample 1460.
    for (std::size_t k = 1; k < speech.size(); ++k)
        EXPECT_EQ(audio.samples[960 * k + 500], static_cast<float>(speech[k])) << k;
    const fs::path repoDir = home / ".cache/vocalith/Models/chatterbox-nano";
    EXPECT_TRUE(fs::exists(repoDir / std::string(names::decodeFile) / "model.mil"));
    for (const auto& entry : fs::recursive_directory_iterator(repoDir))
        EXPECT_NE(entry.path().filename(), "standin.json") << entry.path();

    const auto fetched = session.hub().requests().size();
    // A different text, so the unchanged number of requests comes from the models being kept and
    // not from a repeated input.
    const auto again = manager.synthesize("bed", 0.8f, 1000, 0.95f, 1.2f, 11);
    EXPECT_EQ(again.samples.size(), 960 * speechOf("bed").size());
    EXPECT_EQ(session.hub().requests().size(), fetched);

    // The extended capacity's flow and vocoder of 1000 slots and 2000 frames say the same.
    ChatterboxNanoManager extended(ChatterboxNanoOutputCapacity::extended);
    EXPECT_EQ(extended.synthesize("hi, cab.", 0.8f, 1000, 0.95f, 1.2f, 11).samples, audio.samples);
}

// The multilingual engine at its shipped sizes (30 layers of 2,097,152 half cache values on each
// side, 1024-wide embedding rows), fetched as programs through the hub into the default cache root,
// asked for French: the language's tag token reaches the prefill as a text id and comes back as the
// script's second speech token; every later token is read by the decode program from the state the
// prefill seeded. The same request again gives the same samples without loading or fetching
// anything, and a second manager finds the whole set in the cache.
TEST(ChatterboxTokenPrograms, MultilingualFetchesItsProgramsOnceAndSpeaksTheLanguageTag) {
    namespace names = ModelNames::Chatterbox;
    const harness::TempFolder folder("chatterbox-program-hub");
    const fs::path source = folder / "source";
    tt::writeChatterboxKitFolder(source);
    for (const auto name : {names::prefillFile, names::decodeFile, names::flowFile, names::vocoderFile})
        fs::remove_all(source / std::string(name));
    programkit::token_tts::writeChatterboxPrefillProgram(source / std::string(names::prefillFile), {});
    programkit::token_tts::writeChatterboxDecodeProgram(source / std::string(names::decodeFile), {});
    programkit::token_tts::writeChatterboxFlowProgram(source / std::string(names::flowFile), 500, 1000);
    programkit::token_tts::writeChatterboxVocoderProgram(source / std::string(names::vocoderFile), 1000);
    testsupport::LoopbackHubSession session;
    session.publish(Repo::chatterbox, source);
    const harness::TempFolder home("chatterbox-program-home");
    const harness::ScopedEnvironmentVariable homeVariable("HOME", home.path().string());
    // Capturing has to begin before the manager is used, since the "models ready" line is logged
    // once, during the first request.
    testsupport::LogCapture log;

    const ChatterboxTokenizer tokenizer(source / std::string(names::tokenizerFile));
    const std::string text = "oui.";
    // The prompt's text ids are framed by 255 in front and 0 at the end, with the encoded text
    // between them. The encoder puts the language tag first, so it lands at index 1, directly
    // after the 255.
    std::vector<std::int64_t> ids{255};
    for (const auto id : tokenizer.encode(ChatterboxTokenizer::puncNorm(text), "fr")) ids.push_back(id);
    ids.push_back(0);
    const auto speech = tt::chatterboxKitScript(ids);
    ASSERT_EQ(ids[1], 5) << "the kit tokenizer's \"[fr]\"";

    ChatterboxManager manager;
    // The language is given in capitals here and in small letters in the repeated request below;
    // equal samples show that case makes no difference.
    const auto audio = manager.synthesize(text, "FR", 0.5f, 0.8f, 2.0f, 0.05f, 1.0f, 3);
    EXPECT_EQ(audio.sampleRate, 24000);
    ASSERT_EQ(audio.samples.size(), 960 * speech.size());
    // Token k fills samples 960 k ..< 960 (k + 1); the first 960 are faded in from silence.
    EXPECT_EQ(audio.samples[960 + 500], 5.0f) << "the language tag";
    for (std::size_t k = 1; k < speech.size(); ++k)
        EXPECT_EQ(audio.samples[960 * k + 500], static_cast<float>(speech[k])) << k;
    const fs::path repoDir = home / ".cache/vocalith/Models/chatterbox-multilingual";
    EXPECT_TRUE(fs::exists(repoDir / std::string(names::decodeFile) / "model.mil"));
    for (const auto& entry : fs::recursive_directory_iterator(repoDir))
        EXPECT_NE(entry.path().filename(), "standin.json") << entry.path();

    const auto fetched = session.hub().requests().size();
    EXPECT_EQ(manager.synthesize(text, "fr", 0.5f, 0.8f, 2.0f, 0.05f, 1.0f, 3).samples, audio.samples);
    EXPECT_EQ(session.hub().requests().size(), fetched);
    const auto lines = log.lines("ChatterboxManager", platform::LogType::info);
    // One "ready" line and one timing line for each of the two requests. A second load would have
    // logged "ready" again and made it four.
    ASSERT_EQ(lines.size(), 3u) << "ready, then two timing lines";
    EXPECT_EQ(lines[0], "Chatterbox Multilingual models ready");

    log.clear();
    // This manager has no models in memory but finds the files of the first, so it loads without a
    // request to the hub. The log was cleared so that the cache line compared below can come from
    // this load alone.
    ChatterboxManager second;
    second.initialize();
    EXPECT_EQ(session.hub().requests().size(), fetched);
    EXPECT_EQ(log.lines("ChatterboxModels", platform::LogType::info),
              std::vector<std::string>{"Chatterbox assets found in cache at " + repoDir.string()});
}

// In each engine's shape at the kit's small cache size, one prefill over 40 text ids whose script
// carries the one-more rule along runs (and garbage past the text, and in the multilingual shape an
// unconditional row of garbage), then decode calls on the state seeded from it, before, at, within
// and past the script: the peaks, the alignment columns and the cache blocks are the reference's
// exactly.
TEST(ChatterboxTokenPrograms, OneCallOfEachTokenProgramMatchesItsFloat64Reference) {
    const auto reference = nlohmann::json::parse(
        harness::TempFolder::read(fs::path(VOCALITH_CHATTERBOX_FIXTURES) / "chatterbox_reference.json"));
    const harness::TempFolder folder("chatterbox-token-reference");
    programkit::token_tts::ChatterboxProgramShape nano = programkit::token_tts::nanoProgramShape();
    nano.layerElements = 2048;
    programkit::token_tts::ChatterboxProgramShape multilingual;
    multilingual.layerElements = 512;
    // The shape is bound by value, so setting its width and layers in the loop leaves the two
    // shapes above unchanged.
    for (auto [label, shape] : {std::pair{"Nano", nano}, std::pair{"multilingual", multilingual}}) {
        SCOPED_TRACE(label);
        shape.hidden = 8;
        shape.layers = 2;
        const auto& expected = reference.at("shapes").at(label);
        const fs::path at = folder / label;
        programkit::token_tts::writeChatterboxPrefillProgram(at / "prefill.mlmodelc", shape);
        programkit::token_tts::writeChatterboxDecodeProgram(at / "decode.mlmodelc", shape);
        const auto length = expected.at("length").get<std::int64_t>();
        auto embeds = MLMultiArray::make({shape.rows, shape.window, 8}, MLMultiArrayDataType::float32);
        // The first value of each embedding row is the one that carries an id. It is set to 999
        // throughout, and the real text ids then overwrite 40 rows of the first batch row, so
        // anything read from outside the text brings in 999.
        for (std::int64_t i = 0; i < embeds->count(); ++i) embeds->setValue(i, i % 8 == 0 ? 999.0 : 0.25);
        for (std::int64_t k = 0; k < 40; ++k)
            embeds->setValue((34 + k) * 8, double((k / 2) % 5 + (k % 7 == 3 ? 6561 : 0)));
        const auto ints = [](std::vector<std::int64_t> dims, std::int64_t value) {
            auto array = MLMultiArray::make(std::move(dims), MLMultiArrayDataType::int32);
            // Sets element 0 alone, which is enough for the one-element length and position inputs
            // it is used for.
            array->setValue(0, double(value));
            return coreml::MLFeatureValue::featureValueWithMultiArray(std::move(array));
        };
        // The index of the one value that is `high`, every other being 0.
        const auto peakOf = [](const MLMultiArray& array, double high) {
            std::int64_t peak = -1;
            for (std::int64_t i = 0; i < array.count(); ++i) {
                // Once a peak is found, a second value equal to `high` falls into the other branch
                // and fails there. Without any peak the result is -1, which is no valid index.
                if (array.valueAt(i) == high && peak < 0)
                    peak = i;
                else
                    EXPECT_EQ(array.valueAt(i), 0.0) << i;
            }
            return peak;
        };
        // The column of the 1 in each of `rows` alignment rows of 1024, all alike.
        const auto alignColumn = [](const MLMultiArray& array, std::int64_t rows) {
            EXPECT_EQ(array.count(), rows * 1024);
            std::set<std::int64_t> columns;
            for (std::int64_t r = 0; r < rows; ++r)
                for (std::int64_t c = 0; c < 1024; ++c) {
                    const double value = array.valueAt(r * 1024 + c);
                    if (value == 1.0)
                        columns.insert(c);
                    else
                        EXPECT_EQ(value, 0.0) << r << " " << c;
                }
            // One column in the set means that the rows agree. If none was found, -1 is returned,
            // so the comparison fails instead of reading from an empty set.
            EXPECT_EQ(columns.size(), 1u);
            return columns.empty() ? std::int64_t{-1} : *columns.begin();
        };
        const auto prefill = coreml::MLModel::load(at / "prefill.mlmodelc");
        const auto out = prefill->prediction(coreml::MLDictionaryFeatureProvider(
            {{"inputs_embeds", coreml::MLFeatureValue::featureValueWithMultiArray(embeds)},
             {"input_len", ints({1}, length)}}));
        EXPECT_EQ(peakOf(*out->featureValue("logits")->multiArrayValue(), 20.0),
                  expected.at("prefill_peak").get<std::int64_t>());
        // Only a shape with alignment has this output. The prefill gives three rows for each batch
        // row, whereas the decode below gives three in all.
        if (shape.align) {
            EXPECT_EQ(alignColumn(*out->featureValue("align_attn")->multiArrayValue(), 3 * shape.rows),
                      expected.at("prefill_align").get<std::int64_t>());
        }
        const auto blocks = expected.at("blocks").get<std::vector<std::vector<double>>>();
        const auto kvK = out->featureValue("kv_k")->multiArrayValue();
        const auto kvV = out->featureValue("kv_v")->multiArrayValue();
        const std::int64_t e = shape.layerElements;
        for (const auto& cache : {kvK, kvV})
            for (std::size_t layer = 0; layer < blocks.size(); ++layer) {
                std::vector<double> opening;
                // The cache is read as one flat run of values in which layer n starts at n *
                // layerElements: with 2048 values to a layer, layer 1 starts at 2048.
                const auto from = static_cast<std::int64_t>(layer) * e;
                for (std::size_t i = 0; i < blocks[layer].size(); ++i)
                    opening.push_back(cache->valueAt(from + static_cast<std::int64_t>(i)));
                EXPECT_EQ(opening, blocks[layer]) << layer;
                // Two places stand for the rest of the layer: the value directly after the
                // reference's opening and the last one, just before the next layer begins. A block
                // written too long or shifted would disturb them.
                for (const std::int64_t i : {std::int64_t(blocks[layer].size()), e - 1})
                    EXPECT_EQ(cache->valueAt(from + i), 0.0) << layer << " " << i;
            }

        const auto decode = coreml::MLModel::load(at / "decode.mlmodelc");
        const auto state = decode->makeState();
        // The decode reads its cache from the state, so the prefill's two halves have to be copied
        // in before the first prediction. The sizes passed here must be those the prefill was
        // written with, or the layers would be read at wrong offsets.
        ChatterboxMLSupport::seedState(*state, *kvK, *kvV, 2, e);
        auto step = MLMultiArray::make({shape.rows, 1, 8}, MLMultiArrayDataType::float32);
        // One input array, never changed, serves all the calls, so the peaks can differ only
        // through the position and the state. The positions are text keys and come in text order,
        // in which "100" precedes "74", so they need not ascend.
        for (const auto& [position, peak] : expected.at("decode_peaks").items()) {
            const auto outputs =
                decode->prediction(coreml::MLDictionaryFeatureProvider(
                                       {{"inputs_embeds", coreml::MLFeatureValue::featureValueWithMultiArray(step)},
                                        {"cur_len", ints({1}, std::stoll(position))}}),
                                   *state);
            EXPECT_EQ(peakOf(*outputs->featureValue("logits")->multiArrayValue(), 20.0), peak.get<std::int64_t>())
                << position;
            if (shape.align) {
                EXPECT_EQ(alignColumn(*outputs->featureValue("align_attn")->multiArrayValue(), 3),
                          expected.at("decode_align").at(position).get<std::int64_t>())
                    << position;
            }
        }
    }
}

// Slots past "token_len" are silent whatever they hold; a hostile length is held to the slots.
TEST(ChatterboxFlowVocoderPrograms, TheFlowSpeaksOnlyTheTokensOfItsLength) {
    const harness::TempFolder folder("chatterbox-program-length");
    programkit::token_tts::writeChatterboxFlowProgram(folder / "flow.mlmodelc", 500, 1000);
    const auto flow = coreml::MLModel::load(folder / "flow.mlmodelc");
    // Fills the whole array with one value, so slots beyond the length hold token 5 as well and
    // would be heard if the flow read them.
    const auto filled = [](std::vector<std::int64_t> shape, MLMultiArrayDataType type, double value) {
        auto array = MLMultiArray::make(std::move(shape), type);
        for (std::int64_t i = 0; i < array->count(); ++i) array->setValue(i, value);
        return coreml::MLFeatureValue::featureValueWithMultiArray(std::move(array));
    };
    const auto f32 = MLMultiArrayDataType::float32, i32 = MLMultiArrayDataType::int32;
    // Frames are twice the length after it is held to 0..500: 3 gives 6, -4 gives 0, and 1,000,000
    // gives 500 slots and so all 1000 frames.
    const struct { std::int64_t length, sounding; } cases[] = {{3, 6}, {0, 0}, {-4, 0}, {1'000'000, 1000}};
    for (const auto& c : cases) {
        const auto out = flow->prediction(coreml::MLDictionaryFeatureProvider({
            {"tokens", filled({1, 500}, i32, 5)},
            {"token_len", filled({1}, i32, double(c.length))},
            {"prompt_len", filled({1}, i32, 0)},
            {"prompt_feat", filled({1, 1000, 80}, f32, 0)},
            {"embedding", filled({1, 192}, f32, 0)},
            {"z", filled({1, 80, 1000}, f32, 0.25)},
        }));
        const auto mel = out->featureValue("mel")->multiArrayValue();
        for (std::int64_t f = 0; f < 1000; ++f) {
            ASSERT_EQ(mel->valueAt(f), f < c.sounding ? 5.0 : 0.0) << c.length << " frame " << f;
            // The mel is 80 channels of 1000 frames laid end to end. Channel 1 repeats the noise
            // over all frames whatever the length, so the length silences channel 0 alone.
            ASSERT_EQ(mel->valueAt(1000 + f), 0.25) << c.length << " frame " << f;
            ASSERT_EQ(mel->valueAt(2000 + f), 0.0) << c.length << " frame " << f;
        }
    }
}

}  // namespace
}  // namespace vocalith
