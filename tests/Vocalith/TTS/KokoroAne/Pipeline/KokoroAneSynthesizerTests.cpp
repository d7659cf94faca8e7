/*
 * Runs KokoroAneSynthesizer from phoneme ids to samples on a scripted model folder whose output
 * can be worked out by hand. KokoroChainFixture writes the folder from a KokoroKitScript and loads
 * the models, ids and style, which its run passes to synthesize. A test must therefore finish its
 * script, and register any executor the script names, before it builds the fixture. Failures are
 * checked by error case and message, and the asked list of the models shows how far the chain got.
 * To look into a stage or stop it midway, KokoroWatchingStage wraps a kit executor and shares
 * KokoroSeen with the test.
 */
#include "Vocalith/TTS/KokoroAne/Assets/KokoroAneVocab.hpp"
#include "Vocalith/TTS/KokoroAne/KokoroAneError.hpp"
#include "Vocalith/TTS/KokoroAne/Pipeline/KokoroAneSynthesizer.hpp"
#include "Vocalith/TTS/KokoroAne/Pipeline/KokoroAneVoicePack.hpp"
#include "platform/concurrency/Cancellation.hpp"
#include "platform/coreml/MLModelError.hpp"
#include "tests/support/Caught.hpp"
#include "tests/support/kokoro/KokoroKit.hpp"
#include "tests/support/standin/Executor.hpp"
#include "tools/harness/TempFolder.hpp"

#include <cmath>
#include <gtest/gtest.h>
#include <mutex>

namespace vocalith {
namespace {

using programkit::KokoroKitModels;
using testsupport::caught;
using testsupport::KokoroKitScript;
using harness::TempFolder;

// A model folder written from a script, with the models loaded and the ids and style of a text.
struct KokoroChainFixture {
    // The folder has to be written first, since the models, the vocabulary and the voice pack are
    // all read from it. The style slice is chosen by the phoneme length of the same text that
    // gives the ids, so the two belong together.
    explicit KokoroChainFixture(const KokoroKitScript& script = {}, std::string_view phonemes = "hello") {
        testsupport::writeKokoroModelFolder(folder.path(), script);
        models = std::make_unique<KokoroKitModels>(folder.path());
        ids = KokoroAneVocab::load(folder / "vocab.json").encode(phonemes);
        style = KokoroAneVoicePack::load(folder / "af_heart.bin").slice(KokoroAneVocab::phonemeLength(phonemes));
    }
    // Can be called repeatedly on one fixture. The default token has no stop source behind it, so
    // such a run cannot be cancelled.
    KokoroAneSynthesisResult run(float speed = 1.0f, std::stop_token stop = {}) {
        return KokoroAneSynthesizer::synthesize(ids, style.styleS, style.styleTimbre, speed, *models, stop);
    }

    // Declared before the models so that it is destroyed after them, as members go in reverse
    // order.
    TempFolder folder;
    std::unique_ptr<KokoroKitModels> models;
    std::vector<std::int32_t> ids;
    KokoroAneStyle style;
};

// The samples the kit gives for ids and durations: frame after frame, id / 512.
std::vector<float> kokoroExpectedSamples(const std::vector<std::int32_t>& ids,
                                         const std::vector<std::int32_t>& frames) {
    std::vector<float> samples;
    for (std::size_t t = 0; t < ids.size(); ++t)
        samples.insert(samples.end(), static_cast<std::size_t>(frames[t] * testsupport::kokoroSamplesPerFrame),
                       static_cast<float>(ids[t] / testsupport::kokoroIdScale));
    return samples;
}

// Returns the message so that the caller can compare it whole or by its start. If body raises no
// KokoroAneError, the placeholder text makes that comparison fail. A wrong case is reported here,
// but the message is still returned.
std::string kokoroMessage(const std::function<void()>& body, KokoroAneError::Case expected) {
    const auto error = caught<KokoroAneError>(body);
    if (!error) return "no KokoroAneError";
    EXPECT_EQ(error->errorCase(), expected);
    return error->what();
}

// Runs the chain with dense and with padded strides. The results must be equal, so code that reads
// a model array as one packed block would fail the second round.
TEST(KokoroAneSynthesizerTests, IdsTravelThroughAllSevenStagesIntoTheSamples) {
    for (const bool padded : {false, true}) {
        SCOPED_TRACE(padded ? "padded strides" : "dense");
        KokoroKitScript script;
        script.paddedStrides = padded;
        KokoroChainFixture chain(script);
        // Five phonemes become seven ids, as a 0 is put at either end.
        ASSERT_EQ(chain.ids, (std::vector<std::int32_t>{0, 8, 5, 12, 12, 15, 0}));
        const auto result = chain.run();
        // 1 + id mod 3 frames per token.
        const std::vector<std::int32_t> durations{1, 3, 3, 1, 1, 1, 1};
        EXPECT_EQ(result.predictedDurations, durations);
        // The sum of the durations: 1 + 3 + 3 + 1 + 1 + 1 + 1. For instance, id 8 leaves 2 when
        // divided by 3 and so gets 3 frames.
        EXPECT_EQ(result.acousticFrames, 11);
        EXPECT_EQ(result.samples, kokoroExpectedSamples(chain.ids, durations));
        EXPECT_EQ(result.sampleRate, 24000);
        EXPECT_EQ(result.encoderTokens, 7);
        EXPECT_EQ(result.inputIds, chain.ids);
        EXPECT_FALSE(result.usedFastVocoder);
        EXPECT_FALSE(result.normalizedText);
        EXPECT_TRUE(result.phonemes.empty());
        // These three timings belong to none of the seven stages, so the chain leaves them at
        // zero.
        EXPECT_EQ(result.timings.nativeSource, 0);
        EXPECT_EQ(result.timings.decoder, 0);
        EXPECT_EQ(result.timings.generator, 0);
        const auto& asked = chain.models->asked();
        // Checks the order as well as the set: each model is asked for once, in chain order.
        EXPECT_EQ(std::vector<KokoroAneStage>(asked.begin(), asked.end()),
                  std::vector<KokoroAneStage>(allCases<KokoroAneStage>().begin(), allCases<KokoroAneStage>().end()));
    }
}

TEST(KokoroAneSynthesizerTests, SpeedDividesTheDurationsBeforeRounding) {
    KokoroChainFixture chain;
    // 3 / 2 rounds half away to 2, 1 / 2 to 1 (and is held at 1).
    EXPECT_EQ(chain.run(2.0f).predictedDurations, (std::vector<std::int32_t>{1, 2, 2, 1, 1, 1, 1}));
    // A quarter of the speed makes each duration four times as long: 1 becomes 4 and 3 becomes 12.
    EXPECT_EQ(chain.run(0.25f).predictedDurations, (std::vector<std::int32_t>{4, 12, 12, 4, 4, 4, 4}));
}

// Tries one half too short and the other too long, each next to a valid one, so the message must
// name the half that is wrong. The empty asked list shows that the lengths are checked before the
// first model is fetched.
TEST(KokoroAneSynthesizerTests, StyleHalvesOfAnotherLengthFailBeforeAnyModel) {
    KokoroChainFixture chain;
    const std::vector<float> short127(127), long129(129), right(128);
    EXPECT_EQ(kokoroMessage([&] { KokoroAneSynthesizer::synthesize(chain.ids, short127, right, 1, *chain.models); },
                            KokoroAneError::Case::invalidVoicePack),
              "KokoroAne voice pack is invalid: style_s must be length 128, got 127");
    EXPECT_EQ(kokoroMessage([&] { KokoroAneSynthesizer::synthesize(chain.ids, right, long129, 1, *chain.models); },
                            KokoroAneError::Case::invalidVoicePack),
              "KokoroAne voice pack is invalid: style_timbre must be length 128, got 129");
    EXPECT_TRUE(chain.models->asked().empty());
}

TEST(KokoroAneSynthesizerTests, DurationsAreRoundedHalfAwayAndHeld) {
    // Covers both limits, 1 and 2000, and the halves: 2.5 gives 3, where rounding to even would
    // give 2, and -0.5 is raised to 1. 1e30 does not fit into an int32 and converting it would be
    // undefined, so the limit has to be applied while the value is still a float.
    const std::vector<float> values{0.2f, -3.0f, 1.5f, 2.5f, 2600.4f, 0.5f, -0.5f, 1999.5f, 1e30f, -1e30f};
    EXPECT_EQ(KokoroAneSynthesizer::predictedDurations(values),
              (std::vector<std::int32_t>{1, 1, 2, 3, 2000, 1, 1, 2000, 2000, 1}));
    EXPECT_TRUE(KokoroAneSynthesizer::predictedDurations({}).empty());
    // Infinity is an error and is not held at 2000 as 1e30 is. The bad value comes last, after one
    // that is held, so the check has to cover the whole list.
    for (const float bad : {std::nanf(""), INFINITY, -INFINITY}) {
        const std::vector<float> withBad{2600.4f, 1.0f, bad};
        EXPECT_EQ(kokoroMessage([&] { KokoroAneSynthesizer::predictedDurations(withBad); },
                                KokoroAneError::Case::nonFiniteModelOutput),
                  "KokoroAne stage 'postAlbert' returned non-finite values in 'duration'. The CoreML runtime "
                  "mis-executed the model on this OS (seen on iOS 27 betas, see Vocalith issue #738).");
    }
}

TEST(KokoroAneSynthesizerTests, FramesUpToTheCapPassAndOneMoreFails) {
    KokoroKitScript atCap;
    // One phoneme and its two boundary tokens take three durations: 1998 + 1 + 1 is exactly the
    // cap of 2000, and the 2 in the next script makes it 2001.
    atCap.durations = {1998, 1, 1};
    KokoroChainFixture passing(atCap, "a");
    const auto result = passing.run();
    EXPECT_EQ(result.acousticFrames, 2000);
    EXPECT_EQ(result.samples.size(), static_cast<std::size_t>(2000 * testsupport::kokoroSamplesPerFrame));

    KokoroKitScript beyond;
    beyond.durations = {1998, 2, 1};
    KokoroChainFixture failing(beyond, "a");
    EXPECT_EQ(kokoroMessage([&] { failing.run(); }, KokoroAneError::Case::acousticFramesExceedCap),
              "KokoroAne PostAlbert produced T_a=2001 frames > MAX_FRAMES=2000. Chunk the input.");
    // Held durations add up too: three tokens at the most are 6000 frames.
    KokoroKitScript held;
    // Each duration is held at 2000 on its own, which does not keep the sum below the cap.
    held.durations = {1e9, 1e9, 1e9};
    KokoroChainFixture heldChain(held, "a");
    EXPECT_EQ(kokoroMessage([&] { heldChain.run(); }, KokoroAneError::Case::acousticFramesExceedCap),
              "KokoroAne PostAlbert produced T_a=6000 frames > MAX_FRAMES=2000. Chunk the input.");
}

TEST(KokoroAneSynthesizerTests, ModelFaultsNameTheirStage) {
    const struct {
        const char* name;
        std::function<void(KokoroKitScript&)> script;
        KokoroAneError::Case errorCase;
        std::string message;
    } cases[] = {
        {"a NaN duration", [](KokoroKitScript& s) { s.nanDurationAt = 2; }, KokoroAneError::Case::nonFiniteModelOutput,
         "KokoroAne stage 'postAlbert' returned non-finite values in 'duration'."},
        {"no x_pre", [](KokoroKitScript& s) { s.omittedOutputs[KokoroAneStage::vocoder] = {"x_pre"}; },
         KokoroAneError::Case::unexpectedOutputShape,
         "KokoroAne stage 'vocoder' returned unexpected shape (expected MLMultiArray for 'x_pre', got nil)."},
        {"no t_en", [](KokoroKitScript& s) { s.omittedOutputs[KokoroAneStage::postAlbert] = {"t_en"}; },
         KokoroAneError::Case::unexpectedOutputShape,
         "KokoroAne stage 'postAlbert' returned unexpected shape (expected MLMultiArray for 't_en', got nil)."},
        {"no audio", [](KokoroKitScript& s) { s.omittedOutputs[KokoroAneStage::tail] = {"audio"}; },
         KokoroAneError::Case::unexpectedOutputShape,
         "KokoroAne stage 'tail' returned unexpected shape (expected MLMultiArray for 'audio', got nil)."},
        {"a failing prediction", [](KokoroKitScript& s) { s.failingPrediction[KokoroAneStage::prosody] = 1; },
         KokoroAneError::Case::predictionFailed, "KokoroAne stage 'prosody' failed: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        KokoroKitScript script;
        // The script has to be changed before the fixture is built, because the constructor writes
        // the model folder from it.
        c.script(script);
        KokoroChainFixture chain(script);
        const std::string message = kokoroMessage([&] { chain.run(); }, c.errorCase);
        // Only the start is compared, since some messages go on: the one for non-finite values
        // adds a remark about the runtime, and a failed prediction adds its cause.
        EXPECT_EQ(message.substr(0, c.message.size()), c.message);
    }
}

TEST(KokoroAneSynthesizerTests, MissingModelFailsAsTheStoreSays) {
    KokoroChainFixture chain;
    std::filesystem::remove_all(chain.folder / "KokoroAlignment.mlmodelc");
    // The first set was loaded while the bundle was still there, so the models are loaded again.
    // Loading without the bundle must not throw, as it happens outside the checked call; the error
    // has to come from the run.
    chain.models = std::make_unique<KokoroKitModels>(chain.folder.path());
    EXPECT_EQ(kokoroMessage([&] { chain.run(); }, KokoroAneError::Case::modelNotLoaded),
              "KokoroAne model 'KokoroAlignment.mlmodelc' not loaded. Call initialize() first.");
}

// What the recording and stopping stand-ins saw, process-wide as the executor registry is.
struct KokoroSeen {
    std::mutex mutex;
    // Kit kind, first pitch value and element type, in the order in which the stages ran. Entries
    // stay until a test clears them.
    std::vector<std::tuple<std::string, float, coreml::MLMultiArrayDataType>> f0;
    // Not owned. It must point to a live source while a stopping watcher runs, as run uses it
    // without a null check.
    std::stop_source* stop = nullptr;
};
KokoroSeen& kokoroSeen() {
    static KokoroSeen seen;
    return seen;
}

// Runs the kit's kind `inner`; records the first "F0_curve" value, or requests the stop and then
// fails or goes on.
class KokoroWatchingStage : public coreml::Executor {
public:
    enum class Watch { recordF0, stopAndFail, stopAndPass };
    KokoroWatchingStage(std::string inner, Watch watch, const nlohmann::json& params,
                        const coreml::MLModelDescription& description)
        : inner_(coreml::standin::makeExecutor(inner, params, description)), name_(std::move(inner)), watch_(watch) {}

    // The lock is held until the inner stage returns, so a watcher must not wrap another watcher:
    // the second one would lock the same mutex again on the same thread.
    std::map<std::string, coreml::MLFeatureValue> run(const coreml::Invocation& invocation) override {
        auto& seen = kokoroSeen();
        const std::lock_guard lock(seen.mutex);
        if (watch_ == Watch::recordF0) {
            // recordF0 only suits stages that take an F0_curve input, here noise and vocoder.
            const auto& f0 = invocation.inputs.at("F0_curve").multiArrayValue();
            seen.f0.emplace_back(name_, static_cast<float>(f0->valueAt(0)), f0->dataType());
        } else {
            // The stop is requested before the throw, so when the error reaches the synthesizer
            // the token already says stopped.
            seen.stop->request_stop();
            if (watch_ == Watch::stopAndFail)
                throw coreml::MLModelError(coreml::MLModelError::Kind::generic, "stopped");
        }
        return inner_->run(invocation);
    }

private:
    // Has to stay declared before name_. Members are initialized in this order, and makeExecutor
    // must read inner before it is moved into name_.
    std::unique_ptr<coreml::Executor> inner_;
    std::string name_;
    Watch watch_;
};

// The factory captures inner and watch by value because the registry keeps it after this call
// returns. Register before building a fixture whose script uses the kind.
void registerKokoroWatcher(const std::string& kind, const std::string& inner, KokoroWatchingStage::Watch watch) {
    coreml::standin::registerExecutor(
        kind, [inner, watch](const nlohmann::json& params, const coreml::MLModelDescription& description) {
            return std::make_unique<KokoroWatchingStage>(inner, watch, params, description);
        });
}

TEST(KokoroAneSynthesizerTests, NoiseGetsThe32BitPitchAndTheVocoderThe16BitOne) {
    registerKokoroWatcher("kokoro-test-record-noise", "kokoro-noise", KokoroWatchingStage::Watch::recordF0);
    registerKokoroWatcher("kokoro-test-record-vocoder", "kokoro-vocoder", KokoroWatchingStage::Watch::recordF0);
    KokoroKitScript script;
    script.kinds[KokoroAneStage::noise] = "kokoro-test-record-noise";
    script.kinds[KokoroAneStage::vocoder] = "kokoro-test-record-vocoder";
    KokoroChainFixture chain(script);
    // The list is shared by the whole process, so anything left from an earlier run would break
    // the exact comparison below.
    kokoroSeen().f0.clear();
    const auto result = chain.run();
    // 100.1 + id 0 of the boundary token: inexact in half, where it becomes 100.125.
    using Seen = std::tuple<std::string, float, coreml::MLMultiArrayDataType>;
    // Half floats between 64 and 128 are 0.0625 apart, so 100.1 falls between 100.0625 and 100.125
    // and is nearer to the second. The two values show that noise gets the pitch before it is
    // narrowed and the vocoder after.
    EXPECT_EQ(kokoroSeen().f0,
              (std::vector<Seen>{{"kokoro-noise", 100.1f, coreml::MLMultiArrayDataType::float32},
                                 {"kokoro-vocoder", 100.125f, coreml::MLMultiArrayDataType::float16}}));
    // The watchers pass their input on to the kit stages, so the samples must come out as without
    // them.
    EXPECT_EQ(result.samples, kokoroExpectedSamples(chain.ids, result.predictedDurations));
}

TEST(KokoroAneSynthesizerTests, AStopEndsTheChainAsACancellation) {
    registerKokoroWatcher("kokoro-test-stop-failing", "kokoro-alignment", KokoroWatchingStage::Watch::stopAndFail);
    registerKokoroWatcher("kokoro-test-stop-passing", "kokoro-alignment", KokoroWatchingStage::Watch::stopAndPass);
    // With the failing kind, the model error has to be reported as a cancellation and not as a
    // failed prediction. With the passing kind the stage succeeds, so the chain itself has to
    // notice the stop before it asks for the next model.
    for (const char* kind : {"kokoro-test-stop-failing", "kokoro-test-stop-passing"}) {
        SCOPED_TRACE(kind);
        KokoroKitScript script;
        script.kinds[KokoroAneStage::alignment] = kind;
        KokoroChainFixture chain(script);
        std::stop_source stop;
        kokoroSeen().stop = &stop;
        EXPECT_THROW(chain.run(1.0f, stop.get_token()), platform::CancellationError);
        // Nothing after the stage that saw the stop is asked for.
        EXPECT_EQ(chain.models->asked().back(), KokoroAneStage::alignment);
        // Cleared before stop goes out of scope at the end of this round, so no dangling pointer
        // is left in the shared state.
        kokoroSeen().stop = nullptr;
    }
    // With a stop requested before the run, not even the first model is asked for.
    KokoroChainFixture before;
    std::stop_source stopped;
    stopped.request_stop();
    EXPECT_THROW(before.run(1.0f, stopped.get_token()), platform::CancellationError);
    EXPECT_TRUE(before.models->asked().empty());
}

TEST(KokoroAneSynthesizerTests, KitBundlesNameTheirFlexibleShapes) {
    KokoroChainFixture chain;
    for (const KokoroAneStage stage : allCases<KokoroAneStage>()) {
        const std::string program = TempFolder::read(chain.folder / std::string(bundleName(stage)) / "model.mil");
        // Looks only for the start of the entry, not for the shapes in it, and names the stage if
        // it is absent.
        EXPECT_NE(program.find("[FlexibleShapeInformation ="), std::string::npos) << rawValue(stage);
    }
}

}  // namespace
}  // namespace vocalith
