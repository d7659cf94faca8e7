// The small Pocket packs over their kit's program twin (writeSmallProgramPack): the pack downloaded
// from the loopback hub, both Mimi precisions speaking through the runtime the frames they speak
// through the stand-ins.
#include "Vocalith/Repo.hpp"
#include "Vocalith/TTS/PocketTTS/PocketTtsConstants.hpp"
#include "Vocalith/TTS/PocketTTS/Small/PocketTtsSmallDownloader.hpp"
#include "Vocalith/TTS/PocketTTS/Small/PocketTtsSmallManager.hpp"
#include "Vocalith/TTS/PocketTTS/Small/PocketTtsSmallSession.hpp"
#include "platform/coreml/MLFeatureProvider.hpp"
#include "platform/coreml/MLModel.hpp"
#include "platform/coreml/MLModelConfiguration.hpp"
#include "platform/coreml/MLState.hpp"
#include "tests/Vocalith/TTS/PocketTTS/Small/SmallPackKit.hpp"
#include "tests/support/Caught.hpp"
#include "tests/support/LoopbackHubSession.hpp"
#include "tests/support/PredictionSeam.hpp"
#include "tests/support/TwinDescriptions.hpp"
#include "tests/support/pocket/PocketProgramWriter.hpp"
#include "tests/support/pocket/XorshiftDraws.hpp"
#include "tools/harness/TempFolder.hpp"

#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace vocalith {
namespace {

namespace fs = std::filesystem;
using Precision = PocketTtsSmallMimiPrecision;

// Frames of 16 samples whose first four are the latent.
programkit::pocket::SmallPackOptions smallTwinOptions() {
    // The two lengths below are for the shared packs, which speak whole texts; the fused-step test
    // lowers them to 16 and 4 in its own copy so that its fixture stays small enough to fill by
    // hand.
    programkit::pocket::SmallPackOptions options;
    options.frameSize = 16;
    options.kvCacheLen = 512;
    options.condPrefillTMax = 64;
    options.generateParams = {{"echoLatent", true}};
    options.mimiParams = {{"echoLatent", true}};
    return options;
}

// The English 2M pack twice, written once per executable: stand-ins, and programs in a repository.
struct SmallTwinPacks {
    harness::TempFolder folder;
    fs::path standIns, programs;

    // Both packs come from the same options, so a difference between them is a difference between
    // the two writers. The program pack goes where packFolder puts it under "programs", because
    // that tree is later published to the loopback hub as a repository.
    SmallTwinPacks() {
        standIns = folder / "standins";
        testsupport::pocket::writeSmallPack(standIns, smallTwinOptions());
        programs = PocketTtsSmallDownloader::packFolder(folder / "programs", PocketTtsSmallModel::english2m);
        programkit::pocket::writeSmallProgramPack(programs, smallTwinOptions());
    }
    // The packs are built on the first call and shared by the tests of the process, since writing
    // them is the slow part. They are handed out const: a test that has to change a model works on
    // a copy.
    static const SmallTwinPacks& get() {
        static const SmallTwinPacks packs;
        return packs;
    }
};

TEST(PocketSmallProgramTwin, DeclaresWhatTheKitDeclares) {
    const auto& packs = SmallTwinPacks::get();
    EXPECT_EQ(testsupport::folderDescriptionDifference(packs.standIns, packs.programs), "");
}

TEST(PocketSmallProgramTwin, FusedStepAgreesWithTheFloat64Reference) {
    // This test writes its own pack instead of taking the shared one, since its cache has 16 slots
    // and the reference numbers hold for that size.
    harness::TempFolder folder;
    auto options = smallTwinOptions();
    options.kvCacheLen = 16;
    options.condPrefillTMax = 4;
    programkit::pocket::writeSmallProgramPack(folder.path(), options);
    coreml::MLModelConfiguration configuration;
    // The function is chosen before the load, because the configuration passed to load decides
    // which function of the model the predictions run.
    configuration.functionName = "generate_decode";
    const auto model = coreml::MLModel::load(folder / "pocket_state.mlmodelc", configuration);
    const auto state = model->makeState();

    // The order of the draws is part of the fixture: first the four caches, then sequence,
    // latent_init, conv0_prev and res0_prev. Moving, adding or dropping a draw shifts the values
    // of the inputs after it, and the results no longer match the reference.
    testsupport::pocket::XorshiftDraws draws;
    for (const std::string cache : {"k_cache0", "v_cache0", "k_cache1", "v_cache1"}) {
        state->withMultiArray(cache, [&](coreml::MLMultiArray& buffer) {
            for (std::int64_t slot = 0; slot < 16; ++slot) {
                // A number is drawn even for slots 0 to 3, whose value is then fixed, so each
                // cache uses up 16 draws. Slots 0 and 1 get 2.0, slots 2 and 3 get 1.0 and the
                // rest get the draw. The write goes to the first element of a slot 8 wide: slot 3
                // lands on element 24.
                const float head = draws.next();
                buffer.setValue(slot * 8, slot < 2 ? 2.0 : slot < 4 ? 1.0 : head);
            }
        });
    }
    // The counter starts at 5 and is read back from the same state object after the prediction,
    // which shows that the step updated the state in place.
    state->withMultiArray("attn0_cache", [](coreml::MLMultiArray& buffer) { buffer.setValue(0, 5.0); });
    std::map<std::string, coreml::MLFeatureValue> inputs;
    const auto put = [&](const std::string& name, std::shared_ptr<coreml::MLMultiArray> array) {
        inputs[name] = coreml::MLFeatureValue::featureValueWithMultiArray(std::move(array));
    };
    put("sequence", draws.array({1, 1, 4}));
    put("latent_init", draws.array({1, 4}));
    put("conv0_prev", draws.array({1, 512, 6}));
    put("res0_prev", draws.array({1, 8, 2}));
    auto position = coreml::MLMultiArray::make({1}, coreml::MLMultiArrayDataType::float32);
    position->setValue(0, 10.0);
    put("position", position);
    auto phase = coreml::MLMultiArray::make({1, 12}, coreml::MLMultiArrayDataType::float32);
    phase->setValue(5, 1.0);
    put("phase", phase);
    const auto out = model->prediction(coreml::MLDictionaryFeatureProvider(std::move(inputs)), *state);

    std::ifstream file(std::string(POCKET_SMALL_FIXTURES) + "/small_step_reference.json");
    const auto reference = nlohmann::json::parse(file);
    const auto array = [&](const std::string& name) { return out->featureValue(name)->multiArrayValue(); };
    // The comparison is exact, without a tolerance. A wrong length leaves only this lambda, before
    // the loop could index past the end of the reference; the checks after it still run.
    const auto expectValues = [&](const std::string& name, const nlohmann::json& want) {
        const auto got = array(name);
        ASSERT_EQ(got->count(), static_cast<std::int64_t>(want.size())) << name;
        for (std::int64_t i = 0; i < got->count(); ++i)
            EXPECT_EQ(got->valueAt(i), want[static_cast<std::size_t>(i)].get<double>()) << name << " " << i;
    };
    expectValues("latent_final", reference.at("latent_final"));
    expectValues("audio", reference.at("audio"));
    EXPECT_EQ(array("is_eos")->valueAt(0), reference.at("is_eos").get<double>());
    for (const auto& [name, index] :
         std::vector<std::pair<std::string, std::size_t>>{{"conv0_prev_out", 0}, {"res0_prev_out", 1}}) {
        // The fixture keeps one sum per convolution state instead of all the elements, so these
        // outputs are compared by their total, and the rounding of that addition needs the
        // tolerance.
        const auto got = array(name);
        double sum = 0;
        for (std::int64_t i = 0; i < got->count(); ++i) sum += got->valueAt(i);
        EXPECT_NEAR(sum, reference.at("conv_out_sums")[index].get<double>(), 1e-6) << name;
    }
    state->withMultiArray("attn0_cache", [&](coreml::MLMultiArray& buffer) {
        EXPECT_EQ(buffer.valueAt(0), reference.at("counter_after").get<double>());
    });
}

// Reads the stream until next() gives nothing, which is its normal end. An error thrown by next()
// passes through to the calling test.
std::vector<PocketTtsSynthesizer::AudioFrame> smallTwinFrames(
    const std::shared_ptr<PocketTtsSynthesizer::FrameStream>& stream) {
    std::vector<PocketTtsSynthesizer::AudioFrame> frames;
    while (auto frame = stream->next()) frames.push_back(std::move(*frame));
    return frames;
}

// Reads a little-endian number of up to four bytes by starting at the highest one: C0 5D 00 00
// becomes 0x5DC0, which is 24000. The at() call throws when the bytes end too early.
std::uint32_t smallTwinWord(const std::vector<std::uint8_t>& bytes, std::size_t at, int size) {
    std::uint32_t value = 0;
    for (int i = size - 1; i >= 0; --i) value = (value << 8) | bytes.at(at + static_cast<std::size_t>(i));
    return value;
}

class PocketSmallProgramPrecision : public ::testing::TestWithParam<Precision> {};

TEST_P(PocketSmallProgramPrecision, SpeaksTheKitsFramesThroughTheRuntime) {
    const auto& packs = SmallTwinPacks::get();
    const std::string text = "Aa bb cc. Dd ee.";
    PocketTtsSmallManager kit(PocketTtsSmallModel::english2m, std::nullopt, coreml::MLComputeUnits::all, GetParam());
    kit.load(packs.standIns);
    const auto expected = smallTwinFrames(kit.synthesizeStreaming(text, std::nullopt, 0.7f, 1));
    ASSERT_GT(expected.size(), 4u);

    testsupport::LoopbackHubSession hub;
    // The hub publishes the folder two levels above the pack, so the pack keeps its relative path
    // inside the repository and the downloader finds it there.
    hub.publish(Repo::pocketTts, packs.programs.parent_path().parent_path());
    harness::TempFolder models;
    PocketTtsSmallManager m(PocketTtsSmallModel::english2m, std::nullopt, coreml::MLComputeUnits::all, GetParam());
    m.initialize(models.path());
    // The count is taken once initialize has finished; the last line of the test compares with it
    // to show that speaking sends no further request.
    const auto requests = hub.hub().requests().size();

    const auto frames = smallTwinFrames(m.synthesizeStreaming(text, std::nullopt, 0.7f, 1));
    ASSERT_EQ(frames.size(), expected.size());
    // The separate decoder cannot know the step it follows: its position and sum fields are 0.
    const bool separate = GetParam() == Precision::fp32;
    // Starting below zero lets the first frame, whose value may be 0, pass the strict comparison
    // in the loop.
    float mimi = -1;
    for (std::size_t f = 0; f < frames.size(); ++f) {
        SCOPED_TRACE(f);
        EXPECT_EQ(std::tuple(frames[f].chunkIndex, frames[f].frameIndex),
                  std::tuple(expected[f].chunkIndex, expected[f].frameIndex));
        ASSERT_EQ(frames[f].samples.size(), 16u);
        // Samples 0 to 10 must agree in both precisions. Position and checksum differ by design
        // for fp32, so they are compared as fields below, after the expected ones are set to 0.
        for (std::size_t s = 0; s < 11; ++s) EXPECT_NEAR(frames[f].samples[s], expected[f].samples[s], 1e-6) << s;
        const auto got = smallkit::fieldsOf(frames[f].samples);
        auto want = smallkit::fieldsOf(expected[f].samples);
        if (separate) want.position = want.checksum = 0;
        EXPECT_EQ(got, want);
        // The decoder's state advanced at every step, across the chunks.
        EXPECT_GT(got.mimi, mimi);
        mimi = got.mimi;
    }

    // A new text starts the decoder's state afresh; a stop ends the frames early without an error.
    const auto again = smallTwinFrames(m.synthesizeStreaming("Aa.", std::nullopt, 0.7f, 2));
    ASSERT_FALSE(again.empty());
    EXPECT_EQ(smallkit::fieldsOf(again.front().samples).mimi, 0.0f);
    const auto stopped = m.synthesizeStreaming("Aa bb cc. Dd ee. Ff gg. Hh ii. Jj kk.", std::nullopt, 0.7f, 2);
    ASSERT_TRUE(stopped->next());
    stopped->cancel();
    std::size_t rest = 0;
    // The macro argument is a whole loop that counts the frames still delivered after the cancel.
    // None or one is accepted, as a frame may already be finished when the stop arrives.
    EXPECT_NO_THROW(while (stopped->next())++ rest);
    EXPECT_LT(rest, 2u);

    // The WAV holds the samples the engine reports, 16-bit mono at the pack's rate; the models were
    // loaded once, so the pack may leave the disk.
    fs::remove_all(models / "Models");
    const auto samples = m.synthesizeSamples("Aa.", std::nullopt, 0.7f, 2);
    // The same text and arguments gave the frames in "again", so the sample count must be that
    // number of frames times 16.
    EXPECT_EQ(samples.size(), again.size() * 16u);
    const auto wav = m.synthesize("Aa.", std::nullopt, 0.7f, 2);
    ASSERT_GE(wav.size(), 44u);
    EXPECT_EQ(std::string(wav.begin(), wav.begin() + 4), "RIFF");
    // In the 44-byte header, offset 22 holds the channel count, 24 the sample rate, 34 the bits
    // per sample and 40 the byte length of the data, which is two bytes per sample.
    EXPECT_EQ(smallTwinWord(wav, 22, 2), 1u);
    EXPECT_EQ(smallTwinWord(wav, 24, 4), 24000u);
    EXPECT_EQ(smallTwinWord(wav, 34, 2), 16u);
    EXPECT_EQ(smallTwinWord(wav, 40, 4), samples.size() * 2u);
    EXPECT_EQ(wav.size(), 44u + samples.size() * 2u);
    EXPECT_EQ(hub.hub().requests().size(), requests);
}

// A stop asked from inside a prediction halfway through a text (the session cancelled on its own
// thread) ends that prediction, which would run for hours, and the frames end early without an
// error; the engine speaks the whole text afterwards. The pack's models run under the engine's work
// cap: a prediction declaring one operation more is refused with the model's error.
TEST_P(PocketSmallProgramPrecision, AStopInsideAPredictionEndsTheFramesAndTheModelsRunUnderTheWorkCap) {
    harness::TempFolder folder;
    const fs::path pack = folder / "pack";
    // Marking changes the model folders, so the test marks a copy and leaves the shared packs as
    // they are for the other tests.
    fs::copy(SmallTwinPacks::get().programs, pack, fs::copy_options::recursive);
    for (const auto& entry : fs::recursive_directory_iterator(pack))
        if (entry.path().extension() == ".mlmodelc") testsupport::markForPredictionSeam(entry.path());
    PocketTtsSmallManager m(PocketTtsSmallModel::english2m, std::nullopt, coreml::MLComputeUnits::all, GetParam());
    m.load(pack);
    const std::string text = "Aa bb cc. Dd ee.";
    // The callback runs after the session exists and before any text is queued, so a seam can be
    // armed with a reference to that session before its first prediction for the text. The result
    // is the number of frames spoken.
    const auto speak = [&](const std::function<void(PocketTtsSmallSession&)>& armed = nullptr) {
        const auto session = m.makeSession(std::nullopt, 0.7f, 1);
        if (armed) armed(*session);
        session->enqueue(text);
        session->finish();
        return smallTwinFrames(session->frames()).size();
    };
    std::size_t whole = 0;
    std::int64_t runs = 0;
    {
        // This first pass stops nothing and only counts: it yields the frame count of the whole
        // text and the number of predictions it takes. The seam is gone at the end of the block,
        // before the next one is armed.
        const testsupport::ArmedPredictionSeam seam(0, nullptr);
        whole = speak();
        runs = seam.record().runs;
    }
    ASSERT_GT(whole, 4u);
    {
        // The seam is optional because its stop action needs the session, which exists only once
        // speak has made it. It is declared outside the call so that its record can still be read
        // afterwards.
        std::optional<testsupport::ArmedPredictionSeam> seam;
        std::size_t read = 0;
        EXPECT_NO_THROW(read = speak([&](PocketTtsSmallSession& session) {
                            // Half of the counted runs puts the stop inside the text: with 41 runs
                            // it would be 20, so some frames are already out and others are still
                            // to come.
                            seam.emplace(runs / 2, [&session] { session.cancel(); });
                        }));
        EXPECT_GT(read, 0u);
        EXPECT_LT(read, whole);
        EXPECT_TRUE(seam->record().stoppedInside);
        EXPECT_FALSE(seam->record().ranUnstopped);
    }
    // The same manager speaks the full text again, so the stop has left nothing behind in the
    // loaded models.
    EXPECT_EQ(speak(), whole);

    const std::int64_t cap = PocketTtsConstants::maxElementOperations;
    {
        // One operation above the cap must be refused, and the message has to name the cap itself,
        // not the declared amount. The run below declares exactly the cap and succeeds, so the
        // limit is inclusive.
        const testsupport::ArmedPredictionSeam seam(0, nullptr, cap + 1);
        const auto error = testsupport::caught<coreml::MLModelError>([&] { speak(); });
        ASSERT_TRUE(error);
        EXPECT_NE(std::string(error->what()).find(std::to_string(cap) + " element operations"), std::string::npos)
            << error->what();
    }
    const testsupport::ArmedPredictionSeam seam(0, nullptr, cap);
    EXPECT_EQ(speak(), whole);
    EXPECT_EQ(seam.record().cap, cap);
}

INSTANTIATE_TEST_SUITE_P(Precisions, PocketSmallProgramPrecision,
                         ::testing::Values(Precision::fp16Fused, Precision::fp32));

}  // namespace
}  // namespace vocalith
