/*
 * Runs the Nano synthesizer on small kit models whose audio spells out the speech tokens, so a
 * wrong token, count or fade shows in the samples. A test adjusts the kit's sizes, writes the
 * models into a temporary folder, sends a text through nanoRun, and compares the outcome with
 * nanoRendered of the expected tokens or with the message from nanoFailure. Naming a model as
 * failing proves that a check stops the request before that model runs. The last test calls the
 * flow and vocoder steps directly and also counts the random draws they take.
 */
#include "Vocalith/TTS/Chatterbox/ChatterboxError.hpp"
#include "Vocalith/TTS/Chatterbox/Nano/ChatterboxNanoSynthesizer.hpp"
#include "Vocalith/TTS/Chatterbox/Pipeline/ChatterboxPipelineSteps.hpp"
#include "Vocalith/TTS/Chatterbox/Pipeline/SplitMix64Draws.hpp"
#include "tests/support/Caught.hpp"
#include "tests/support/token_tts/ChatterboxNanoKitFiles.hpp"
#include "tools/harness/TempFolder.hpp"

#include <bit>
#include <cmath>
#include <gtest/gtest.h>
#include <limits>
#include <set>

using namespace vocalith;
namespace tt = testsupport::token_tts;
using NanoTokens = std::vector<std::int64_t>;
using NanoCapacity = ChatterboxNanoOutputCapacity;

namespace {

// The synthesizer is handed a lock that its caller already holds, so nanoRun takes this mutex
// before each request.
std::mutex nanoSynthMutex;

struct NanoRun {
    // Stays empty when synthesize throws, because the assignment in nanoRun is then never
    // completed.
    std::optional<ChatterboxNanoSynthesizer::Result> result;
    std::optional<ChatterboxError> error;
};

// The published settings unless told otherwise.
struct NanoSynthSettings {
    float temperature = 0.8f;
    std::int64_t topK = 1000;
    float topP = 0.95f;
    float penalty = 1.2f;
};

// A ChatterboxError comes back as data instead of leaving the helper, so a test can look at its
// kind and its numbers. The models are shared by reference, while a new synthesizer is built for
// each call; two runs with the same arguments therefore have to agree without help from an earlier
// run.
NanoRun nanoRun(const ChatterboxNanoModels& models, const std::string& text, std::uint64_t seed = 1,
                NanoSynthSettings s = {}) {
    std::unique_lock lock(nanoSynthMutex);
    NanoRun run;
    run.error = testsupport::caught<ChatterboxError>([&] {
        run.result =
            ChatterboxNanoSynthesizer(models).synthesize(text, s.temperature, s.topK, s.topP, s.penalty, seed, lock);
    });
    return run;
}

// A ProcessingFailed gives its bare message, which the tests compare word for word. Another kind
// of error falls back to what(), so an unexpected kind still prints something readable when the
// comparison fails.
std::string nanoFailure(const NanoRun& run) {
    if (!run.error) return "no error";
    if (const auto* failed = run.error->as<ChatterboxError::ProcessingFailed>()) return failed->message;
    return run.error->what();
}

// The fade factor of sample 480 + i, computed apart from the pipeline with π′ = 0x40490FDA.
float nanoFade(int i) {
    // This is the float just below the one nearest to π. At i = 0 the cosine is about -1 and the
    // factor about 0; at i = 479 the argument is about 0 and the factor 1. The samples are
    // compared for exact equality, so the order of these float operations matters as much as the
    // constant.
    const float piPrime = std::bit_cast<float>(0x40490FDAu);
    return (std::cos(piPrime - static_cast<float>(i) * piPrime / 479.0f) + 1.0f) * 0.5f;
}

// What the kit renders for the flow's speech tokens: 960 samples of each, faded in.
std::vector<float> nanoRendered(const NanoTokens& speech) {
    // The tokens 7 and 9 give 1920 samples: 480 zeros, 480 rising from 0 to 7, then 960 of value
    // 9.
    std::vector<float> samples;
    for (const std::int64_t token : speech) samples.insert(samples.end(), 960, static_cast<float>(token));
    // Both loops are bounded by the number of samples as well as by 480, so an empty token list
    // gives an empty vector instead of a write past its end.
    for (std::size_t i = 0; i < std::min<std::size_t>(480, samples.size()); ++i) samples[i] = 0.0f;
    for (int i = 0; i < 480 && 480 + static_cast<std::size_t>(i) < samples.size(); ++i)
        samples[480 + static_cast<std::size_t>(i)] *= nanoFade(i);
    return samples;
}

NanoTokens nanoWithSilence(NanoTokens speech) {
    // The synthesizer appends these three tokens to what it generated, so they take flow slots and
    // add 3 * 960 = 2880 samples to the expected audio.
    speech.insert(speech.end(), {4299, 4299, 4299});
    return speech;
}

NanoTokens nanoIds(const ChatterboxNanoModels& models, const std::string& text) {
    // Normalising has to come before encoding here too. Without it the expected ids would include
    // a first letter that a request loses when it is capitalised.
    return models.tokenizer->encode(ChatterboxNanoTokenizer::puncNorm(text));
}

// One word of `letters` ids, each letter its own piece, never the same twice in a row. The
// normaliser capitalises the first letter, which the kit's vocabulary lacks: one letter more.
std::string nanoLetters(std::size_t letters) {
    // The leading letter is the one that capitalising loses: nanoLetters(3) is "bbcd", becomes
    // "Bbcd", and leaves ids for b, c and d. The rest cycles through the twenty letters b to u, so
    // a count above 20 still has no equal neighbours.
    std::string text = "b";
    for (std::size_t i = 0; i < letters; ++i) text += static_cast<char>('b' + i % 20);
    return text;
}

programkit::token_tts::VoiceOptions nanoVoice(std::int64_t promptTokens) {
    programkit::token_tts::VoiceOptions voice;
    voice.promptTokens = promptTokens;
    // The prompt's feature rows must stay at twice its tokens, matching the two mel frames that
    // the flow makes of a token.
    voice.featRows = 2 * promptTokens;
    return voice;
}

}  // namespace

TEST(ChatterboxNanoSynthesizer, SpeaksTheScriptThenThreeSilenceTokensInBothCapacities) {
    for (const NanoCapacity capacity : {NanoCapacity::standard, NanoCapacity::extended}) {
        SCOPED_TRACE(std::string(rawValue(capacity)));
        harness::TempFolder folder("chatterbox-nano-synth");
        const auto models = tt::nanoKitModels(folder.path(), tt::smallNanoKit(), capacity);
        const std::string text = "hi, cab.";
        const NanoTokens script = tt::chatterboxKitScript(nanoIds(models, text));
        // Guards against a kit vocabulary so small that the comparisons below would hold for
        // almost no speech.
        ASSERT_GE(script.size(), 5u);
        const auto run = nanoRun(models, text, 5);
        ASSERT_TRUE(run.result) << nanoFailure(run);
        // The two counts differ in what they add to the script: the spoken tokens include the
        // three silences, while the generated ones include the stop token. A script of 5 gives 8
        // and 6.
        EXPECT_EQ(run.result->speechTokenCount, static_cast<std::int64_t>(script.size()) + 3);
        EXPECT_EQ(run.result->generatedTokenCount, static_cast<std::int64_t>(script.size()) + 1);
        EXPECT_EQ(run.result->samples, nanoRendered(nanoWithSilence(script)));
        // The same seed must reproduce the samples bit for bit.
        EXPECT_EQ(nanoRun(models, text, 5).result->samples, run.result->samples);
    }
}

TEST(ChatterboxNanoSynthesizer, PromptRowsAndTheirLimit) {
    // 477 ids after 34 conditioning rows fill the 512 rows with the start row; one more is refused
    // before any model runs (the prefill would fail its first prediction).
    const struct {
        const char* name;
        std::string text;
        // The limit on text ids is 512 - condRows - 1 for the start row: 477 with 34 conditioning
        // rows and 501 with 10.
        std::int64_t condRows;
        std::optional<std::pair<std::int64_t, std::int64_t>> tooLong;
    } cases[] = {
        {"window filled", nanoLetters(477), 34, std::nullopt},
        {"one row over", nanoLetters(478), 34, std::pair<std::int64_t, std::int64_t>{478, 477}},
        {"fewer conditioning rows", nanoLetters(502), 10, std::pair<std::int64_t, std::int64_t>{502, 501}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        harness::TempFolder folder("chatterbox-nano-synth");
        auto sizes = tt::smallNanoKit();
        sizes.condRows = c.condRows;
        if (c.tooLong) sizes.failing = {"prefill"};
        // A voice without prompt tokens leaves 500 - 3 = 497 flow slots for speech, so the 477
        // tokens of the longest script fit. With 30 prompt tokens the generation budget would end
        // the run first.
        const auto models = tt::nanoKitModels(folder.path(), sizes, NanoCapacity::standard, nanoVoice(0));
        const auto run = nanoRun(models, c.text);
        if (!c.tooLong) {
            ASSERT_TRUE(run.result) << nanoFailure(run);
            EXPECT_EQ(run.result->samples,
                      nanoRendered(nanoWithSilence(tt::chatterboxKitScript(nanoIds(models, c.text)))));
            continue;
        }
        ASSERT_TRUE(run.error);
        const auto* tooLong = run.error->as<ChatterboxError::TextTooLong>();
        ASSERT_TRUE(tooLong) << run.error->what();
        // The error carries the number of ids found and the number allowed, not the number of
        // prompt rows.
        EXPECT_EQ(std::pair(tooLong->tokens, tooLong->max), *c.tooLong);
    }
}

TEST(ChatterboxNanoSynthesizer, NonFiniteSettingsAreRefusedBeforeAnyModelRuns) {
    harness::TempFolder folder("chatterbox-nano-synth");
    auto sizes = tt::smallNanoKit();
    sizes.failing = {"prefill"};  // a prediction that runs fails with the runtime's error
    const auto models = tt::nanoKitModels(folder.path(), sizes, NanoCapacity::standard);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const struct {
        const char* label;
        // The fields not named keep their default values, so one setting at a time is at fault.
        NanoSynthSettings settings;
        const char* message;
    } cases[] = {
        {"temperature", {.temperature = nan}, "temperature must be a finite number, not nan"},
        {"top-p", {.topP = -std::numeric_limits<float>::infinity()}, "top-p must be a finite number, not -inf"},
        {"penalty", {.penalty = nan}, "repetition penalty must be a finite number, not nan"},
        {"zero penalty", {.penalty = 0}, "repetition penalty must be above 0, not 0.0"},
    };
    for (const auto& c : cases) EXPECT_EQ(nanoFailure(nanoRun(models, "hi", 1, c.settings)), c.message) << c.label;
}

TEST(ChatterboxNanoSynthesizer, EmptyTextAndTextOfNoKnownPieces) {
    harness::TempFolder folder("chatterbox-nano-synth");
    auto sizes = tt::smallNanoKit();
    const auto models = tt::nanoKitModels(folder.path(), sizes, NanoCapacity::standard);
    const auto sentence = nanoIds(models, "You need to add some text for me to talk.");
    ASSERT_FALSE(sentence.empty());
    const auto empty = nanoRun(models, "");
    ASSERT_TRUE(empty.result) << nanoFailure(empty);
    // An empty text is spoken as the sentence above, so its script is the expected one.
    EXPECT_EQ(empty.result->samples, nanoRendered(nanoWithSilence(tt::chatterboxKitScript(sentence))));

    // No text rows: the prefill sees the conditioning rows and the start row alone (a text row more
    // would give the kit an id to read and the decode a script to follow instead of its stop).
    harness::TempFolder bare("chatterbox-nano-synth");
    sizes.params["prefill"] = {{"script", {100}}};
    // With no text id to follow, the decode answers with 6562, the stop token. The request then
    // generates 100 and the stop, which is the count of 2 below, and speaks 100 with the three
    // silences.
    sizes.params["decode"] = {{"wrongToken", 6562}};
    const auto unknown = tt::nanoKitModels(bare.path(), sizes, NanoCapacity::standard);
    ASSERT_TRUE(nanoIds(unknown, "123").empty());
    const auto run = nanoRun(unknown, "123");
    ASSERT_TRUE(run.result) << nanoFailure(run);
    EXPECT_EQ(run.result->samples, nanoRendered(nanoWithSilence({100})));
    EXPECT_EQ(run.result->generatedTokenCount, 2);
}

TEST(ChatterboxNanoSynthesizer, BudgetFailsAtTheFirstTokenPastIt) {
    // The budget leaves three slots for the silence tokens; the endless kit never stops, so only the
    // budget ends the run.
    const struct {
        const char* name;
        NanoCapacity capacity;
        std::int64_t promptTokens;
        std::size_t letters;
        bool endless;
        // The pair holds the token that broke the budget and the budget itself, which is slots -
        // prompt tokens - 3: 500 - 30 - 3 = 467 and 1000 - 30 - 3 = 967. With 498 prompt tokens
        // the result would be -1 and is held at 0, so the first token already fails.
        std::pair<std::int64_t, std::int64_t> tooLong;
    } cases[] = {
        {"standard, 30 prompt tokens", NanoCapacity::standard, 30, 477, false, {468, 467}},
        {"standard, prompt fills the flow", NanoCapacity::standard, 498, 5, false, {1, 0}},
        {"extended, 30 prompt tokens", NanoCapacity::extended, 30, 20, true, {968, 967}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        harness::TempFolder folder("chatterbox-nano-synth");
        auto sizes = tt::smallNanoKit();
        // The failing flow shows that the budget is enforced while tokens are generated, before
        // anything is rendered.
        sizes.failing = {"flow"};
        if (c.endless) sizes.params["decode"] = {{"endless", true}};
        const auto models = tt::nanoKitModels(folder.path(), sizes, c.capacity, nanoVoice(c.promptTokens));
        const auto run = nanoRun(models, nanoLetters(c.letters));
        ASSERT_TRUE(run.error);
        const auto* tooLong = run.error->as<ChatterboxError::GenerationTooLong>();
        ASSERT_TRUE(tooLong) << run.error->what();
        EXPECT_EQ(std::pair(tooLong->tokens, tooLong->max), c.tooLong);
    }
}

TEST(ChatterboxNanoSynthesizer, ThousandTokensWithoutAStop) {
    // The longest prompt (512 rows) still leaves 1000 steps; start tokens are fed back but never
    // spoken, so a script mostly of them stays within the budget.
    NanoTokens cycle(477, 6561);
    for (std::size_t i = 0; i < cycle.size(); i += 10) cycle[i] = 100 + static_cast<std::int64_t>(i);
    NanoTokens spoken;
    // The endless decode starts the script again after its 477 tokens, hence the modulo. 1000
    // steps are two full cycles and 46 more tokens: 48 + 48 + 5 = 101 spoken, well below the
    // budget of 497.
    for (std::size_t k = 0; k < 1000; ++k)
        if (cycle[k % cycle.size()] < 6561) spoken.push_back(cycle[k % cycle.size()]);
    const struct {
        const char* name;
        NanoTokens script;
        std::optional<NanoTokens> speech;
    } cases[] = {
        {"some speech", cycle, spoken},
        {"start tokens only", NanoTokens(477, 6561), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        harness::TempFolder folder("chatterbox-nano-synth");
        auto sizes = tt::smallNanoKit();
        sizes.params["prefill"] = {{"script", c.script}};
        sizes.params["decode"] = {{"endless", true}};
        // A run with nothing to speak must be refused before the flow, so the flow is made to fail
        // for that case alone.
        if (!c.speech) sizes.failing = {"flow"};
        const auto models = tt::nanoKitModels(folder.path(), sizes, NanoCapacity::standard, nanoVoice(0));
        const auto run = nanoRun(models, nanoLetters(477));
        if (!c.speech) {
            EXPECT_EQ(nanoFailure(run), "no speech tokens generated");
            continue;
        }
        ASSERT_TRUE(run.result) << nanoFailure(run);
        // The count covers start tokens as well, although they are left out of the speech.
        EXPECT_EQ(run.result->generatedTokenCount, 1000);
        EXPECT_EQ(run.result->speechTokenCount, static_cast<std::int64_t>(c.speech->size()) + 3);
        EXPECT_EQ(run.result->samples, nanoRendered(nanoWithSilence(*c.speech)));
    }
}

TEST(ChatterboxNanoSynthesizer, StopFirstSpeaksNothing) {
    harness::TempFolder folder("chatterbox-nano-synth");
    auto sizes = tt::smallNanoKit();
    // The prefill's own prediction is already the stop token, so no decode step and no flow call
    // should follow.
    sizes.params["prefill"] = {{"script", {6562}}};
    sizes.failing = {"flow"};
    const auto models = tt::nanoKitModels(folder.path(), sizes, NanoCapacity::standard);
    const auto run = nanoRun(models, "hi");
    EXPECT_EQ(nanoFailure(run), "no speech tokens generated");
}

TEST(ChatterboxNanoSynthesizer, SeedDecidesBetweenEqualScores) {
    // A rival as strong as the script's token at every step: each draw is a coin.
    harness::TempFolder folder("chatterbox-nano-synth");
    auto sizes = tt::smallNanoKit();
    // The value 20 equals the score that the kit gives to the script's token.
    const nlohmann::json rival = {{"rival", {{"token", 4000}, {"value", 20}}}};
    sizes.params = {{"prefill", rival}, {"decode", rival}};
    const auto models = tt::nanoKitModels(folder.path(), sizes, NanoCapacity::standard);
    std::set<std::vector<float>> outputs;
    const std::string text = nanoLetters(8);
    for (std::uint64_t seed = 1; seed <= 6; ++seed) {
        const auto run = nanoRun(models, text, seed);
        ASSERT_TRUE(run.result) << nanoFailure(run);
        EXPECT_EQ(nanoRun(models, text, seed).result->samples, run.result->samples) << seed;
        outputs.insert(run.result->samples);
    }
    // The set keeps distinct outputs. Two seeds may happen to draw alike, so six different results
    // are not demanded.
    EXPECT_GT(outputs.size(), 2u);
}

TEST(ChatterboxNanoSynthesizer, HostileOrShortOutputsFailNamingThem) {
    const struct {
        const char* output;
        // The shapes fall just short of what is needed: two cache layers of 2048 make 4096 values,
        // and 80 channels of 1000 frames make 80000. The check goes by the number of values, not
        // by the dimensions.
        std::vector<std::int64_t> shape;  // empty: left undeclared
        const char* failure;
    } cases[] = {
        {"prefill.logits", {1, 6562}, "prefill output \"logits\" holds 6562 values, fewer than 6563"},
        {"decode.logits", {1, 6000}, "decode output \"logits\" holds 6000 values, fewer than 6563"},
        {"prefill.kv_k", {2, 2047}, "prefill output \"kv_k\" holds 4094 values, fewer than 4096"},
        {"prefill.kv_v", {1, 2048}, "prefill output \"kv_v\" holds 2048 values, fewer than 4096"},
        {"flow.mel", {1, 80, 999}, "flow output \"mel\" holds 79920 values, fewer than 80000"},
        // "Hi." keeps only the "i": one token and three silences, eight frames.
        {"vocoder.audio", {1, 3839}, "vocoder output \"audio\" holds 3839 values, fewer than 3840"},
        {"prefill.logits", {}, "prefill outputs missing"},
        {"prefill.kv_k", {}, "prefill outputs missing"},
        {"prefill.kv_v", {}, "prefill outputs missing"},
        {"decode.logits", {}, "decode outputs missing"},
        {"flow.mel", {}, "flow output missing"},
        {"vocoder.audio", {}, "vocoder output missing"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.output);
        harness::TempFolder folder("chatterbox-nano-synth");
        auto sizes = tt::smallNanoKit();
        if (c.shape.empty())
            sizes.omitted = {c.output};
        else
            sizes.shapes[c.output] = c.shape;
        const auto models = tt::nanoKitModels(folder.path(), sizes, NanoCapacity::standard);
        EXPECT_EQ(nanoFailure(nanoRun(models, "hi")), c.failure);
    }
    // Conditioning rows of another width than the models' would shift every text row.
    {
        harness::TempFolder folder("chatterbox-nano-synth");
        auto models = tt::nanoKitModels(folder.path(), tt::smallNanoKit(), NanoCapacity::standard);
        // Halving the width and doubling the rows keeps the number of values, so a check of the
        // total alone would let this pass.
        models.voice.condEmb.cols = 4;
        models.voice.condEmb.rows *= 2;
        EXPECT_EQ(nanoFailure(nanoRun(models, "hi")), "conditioning rows are not 8 wide");
    }
    // A decode with more scores than the speech table has rows: its choice has no row to feed back.
    harness::TempFolder folder("chatterbox-nano-synth");
    auto sizes = tt::smallNanoKit();
    // More scores than needed are not refused as such. The rival's 100 beats the script's 20,
    // token 6900 is chosen, and the failure comes when its embedding row is looked up.
    sizes.shapes["decode.logits"] = {1, 7000};
    sizes.params["decode"] = {{"rival", {{"token", 6900}, {"value", 100}}}};
    const auto models = tt::nanoKitModels(folder.path(), sizes, NanoCapacity::standard);
    EXPECT_EQ(nanoFailure(nanoRun(models, "hi")), "table speech_emb has no row 6900 of 8 values");
}

TEST(ChatterboxNanoPipelineSteps, FlowAndVocoderInBothCapacitySizes) {
    const struct {
        NanoCapacity capacity;
        std::int64_t slots, frames;
    } cases[] = {{NanoCapacity::standard, 500, 1000}, {NanoCapacity::extended, 1000, 2000}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.slots);
        harness::TempFolder folder("chatterbox-nano-synth");
        const auto models = tt::nanoKitModels(folder.path(), tt::smallNanoKit(), c.capacity);
        const NanoTokens speech = nanoWithSilence({7, 9});
        // The flow covers the voice's 30 prompt tokens and the 5 of this speech, at two frames
        // each: 70 used frames.
        const std::int64_t t = 30 + 5;
        SplitMix64 rng{42};
        const auto mel = ChatterboxPipelineSteps::runFlow(*models.flow, models.voice, speech, c.slots, c.frames, rng);
        ASSERT_EQ(mel.size(), static_cast<std::size_t>(80 * c.frames));
        // The generator adds this constant to its state at each draw, so the difference counts the
        // draws: two for a normal, 80 channels of 70 frames, 11200 in all. Slots beyond the 35 in
        // use must take no draws.
        EXPECT_EQ(rng.state - 42, 2 * 80 * 2 * t * 0x9E3779B97F4A7C15ull);
        // The kit copies channel 0 of "z" into channel 1: normals over the used frames only.
        SplitMix64 reference{42};
        // The reference matches from its first normal on, so the noise has to be filled one
        // channel at a time, with channel 0 first.
        for (std::int64_t f = 0; f < 2 * t; ++f)
            ASSERT_EQ(mel[static_cast<std::size_t>(c.frames + f)], static_cast<float>(nextGaussian(reference))) << f;
        EXPECT_EQ(mel[static_cast<std::size_t>(c.frames + 2 * t)], 0.0f);
        // Another seed, other noise.
        SplitMix64 other{43};
        const auto otherMel =
            ChatterboxPipelineSteps::runFlow(*models.flow, models.voice, speech, c.slots, c.frames, other);
        EXPECT_NE(otherMel[static_cast<std::size_t>(c.frames)], mel[static_cast<std::size_t>(c.frames)]);

        const std::uint64_t before = rng.state;
        const auto samples =
            ChatterboxPipelineSteps::runVocoder(*models.vocoder, models.voice, mel, 10, c.frames, 480, rng);
        // Unlike the flow's, this noise covers the full c.frames and not just the 10 frames that
        // are spoken: 8,640,008 draws at 1000 frames. A change in the count would alter what later
        // draws from the same generator give.
        EXPECT_EQ(rng.state - before, static_cast<std::uint64_t>(8 + 2 * 9 * 480 * c.frames) * 0x9E3779B97F4A7C15ull);
        EXPECT_EQ(samples, nanoRendered(speech));
    }
}
