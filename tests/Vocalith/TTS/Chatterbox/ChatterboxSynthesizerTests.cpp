/*
 * Checks speech synthesis from text to samples against small kit models whose output can be worked
 * out by hand: a speech token comes out as 960 samples holding its own id. One suite runs the
 * whole synthesizer through a shared helper that returns either a result or the typed error; the
 * other calls single pipeline steps and looks at their arrays. The expected ids, fade and samples
 * are rebuilt here, and most comparisons are exact, so the order of float operations and of random
 * draws matters. Models are built in a temporary folder before each run, with sizes, scripts or
 * failures changed to reach one limit at a time.
 */
#include "Vocalith/Shared/TextUtils.hpp"
#include "Vocalith/TTS/Chatterbox/ChatterboxError.hpp"
#include "Vocalith/TTS/Chatterbox/Pipeline/ChatterboxPipelineSteps.hpp"
#include "Vocalith/TTS/Chatterbox/Pipeline/ChatterboxSynthesizer.hpp"
#include "Vocalith/TTS/Chatterbox/Pipeline/SplitMix64Draws.hpp"
#include "platform/coreml/MLModelError.hpp"
#include "tests/support/Caught.hpp"
#include "tests/support/token_tts/ChatterboxKitFiles.hpp"
#include "tools/harness/TempFolder.hpp"

#include <bit>
#include <cmath>
#include <gtest/gtest.h>

using namespace vocalith;
namespace tt = testsupport::token_tts;
namespace Steps = ChatterboxPipelineSteps;
using TokenIds = std::vector<std::int64_t>;

namespace {

// Synthesis takes a held lock as an argument, so the runs here share this one mutex, and the lock
// is a unique_lock that can be passed on.
std::mutex synthMutex;

struct SynthRun {
    std::optional<ChatterboxSynthesizer::Result> result;
    std::optional<ChatterboxError> error;
};

// Runs one synthesis with the sampling settings other than seed and guidance weight fixed. When
// synthesize throws, the assignment to the result does not happen, so a test can tell success from
// failure by which optional is set.
SynthRun synthRun(const ChatterboxModels& models, const std::string& text, std::uint64_t seed = 1,
                  const std::string& language = "en", float cfgWeight = 0.5f) {
    std::unique_lock lock(synthMutex);
    SynthRun run;
    run.error = testsupport::caught<ChatterboxError>([&] {
        run.result =
            ChatterboxSynthesizer(models).synthesize(text, language, cfgWeight, 0.8f, 2.0f, 0.05f, 1.0f, seed, lock);
    });
    return run;
}

// The text ids the pipeline frames: start, the tokenizer's ids, stop.
TokenIds synthIds(const ChatterboxModels& models, const std::string& text, const std::string& language = "en") {
    TokenIds ids{255};
    // Punctuation is normalised before encoding; without this step the count and the ids could
    // differ from those the pipeline frames.
    const auto encoded = models.tokenizer->encode(ChatterboxTokenizer::puncNorm(text), language);
    ids.insert(ids.end(), encoded.begin(), encoded.end());
    ids.push_back(0);
    return ids;
}

// The fade factor of sample 480 + i, computed apart from the pipeline with π′ = 0x40490FDA.
float synthFade(int i) {
    const float piPrime = std::bit_cast<float>(0x40490FDAu);
    // The angle falls from π′ to 0 as i goes from 0 to 479, so the factor rises from (−1 + 1) ×
    // 0.5 = 0 to (1 + 1) × 0.5 = 1. Results are compared exactly, so regrouping the arithmetic
    // could break tests by a rounding step.
    return (std::cos(piPrime - static_cast<float>(i) * piPrime / 479.0f) + 1.0f) * 0.5f;
}

// What the kit renders for speech tokens: 960 samples of each, faded in.
std::vector<float> synthRendered(const TokenIds& speech) {
    std::vector<float> samples;
    for (const std::int64_t token : speech) samples.insert(samples.end(), 960, static_cast<float>(token));
    // Both loops are bounded by the sample count, so empty or short speech is allowed. For tokens
    // 7, 9, 11 there are 2880 samples: 480 zeros, 480 of 7 times the fade, then plain 9s from
    // index 960.
    for (std::size_t i = 0; i < std::min<std::size_t>(480, samples.size()); ++i) samples[i] = 0.0f;
    for (int i = 0; i < 480 && 480 + static_cast<std::size_t>(i) < samples.size(); ++i)
        samples[480 + static_cast<std::size_t>(i)] *= synthFade(i);
    return samples;
}

// A text of `letters` letters whose ids never repeat twice in a row.
std::string synthLetters(std::size_t letters) {
    std::string text;
    // The letters run from b to u and wrap round, so neighbours differ even at the wrap.
    for (std::size_t i = 0; i < letters; ++i) text += static_cast<char>('b' + i % 20);
    return text;
}

// A text whose framed ids number `count`.
std::string synthTextOfLength(const ChatterboxModels& models, std::int64_t count) {
    // The overhead is whatever framing and normalising add around a single letter. Each further
    // letter is taken to add one id: were the overhead 4, a count of 220 would ask for 216
    // letters. The count must exceed the overhead, since a negative difference would turn into a
    // huge unsigned length.
    const auto overhead = static_cast<std::int64_t>(synthIds(models, synthLetters(1)).size()) - 1;
    return synthLetters(static_cast<std::size_t>(count - overhead));
}

// Turns any outcome into one string, so a table of cases can hold success as "no error" beside the
// exact failure messages.
std::string synthFailure(const SynthRun& run) {
    if (!run.error) return "no error";
    if (const auto* failed = run.error->as<ChatterboxError::ProcessingFailed>()) return failed->message;
    return run.error->what();
}

}  // namespace

TEST(ChatterboxSynthesizer, SpeaksTheKitsScriptAsItsRenderedSteps) {
    harness::TempFolder folder("chatterbox-synth");
    const auto models = tt::chatterboxKitModels(folder.path(), tt::smallChatterboxKit());
    const std::string text = "hi, cab.";
    const TokenIds ids = synthIds(models, text);
    const TokenIds script = tt::chatterboxKitScript(ids);
    const auto run = synthRun(models, text, 5);
    ASSERT_TRUE(run.result) << synthFailure(run);
    EXPECT_EQ(run.result->speechTokenCount, static_cast<std::int64_t>(script.size()));
    // The step count is expected to be one higher than the number of speech tokens kept.
    EXPECT_EQ(run.result->decodeSteps, static_cast<std::int64_t>(script.size()) + 1);
    EXPECT_EQ(run.result->samples, synthRendered(script));
    // Same seed, same samples; "EN" is "en".
    EXPECT_EQ(synthRun(models, text, 5, "EN").result->samples, run.result->samples);
    // The guidance weight scales the peak, not the choice.
    EXPECT_EQ(synthRun(models, text, 9, "en", 0.0f).result->samples, run.result->samples);
}

TEST(ChatterboxSynthesizer, LanguageIsLowerCasedThenChecked) {
    harness::TempFolder folder("chatterbox-synth");
    const auto models = tt::chatterboxKitModels(folder.path(), tt::smallChatterboxKit());
    // The error carries the lower-cased code, so "ZH" is reported as "zh"; the empty code is
    // refused like an unknown one.
    for (const char* code : {"zh", "ZH", "xx", ""}) {
        const auto run = synthRun(models, "hi", 1, code);
        ASSERT_TRUE(run.error) << code;
        ASSERT_EQ(run.error->errorCase(), ChatterboxError::Case::unsupportedLanguage) << code;
        EXPECT_EQ(run.error->as<ChatterboxError::UnsupportedLanguage>()->code, asciiLowercased(code));
    }
    // The tokenizer gets the lower-cased code: its tag token is among the ids.
    const auto fr = synthRun(models, "ab", 1, "FR");
    ASSERT_TRUE(fr.result) << synthFailure(fr);
    EXPECT_EQ(fr.result->speechTokenCount, static_cast<std::int64_t>(synthIds(models, "ab", "fr").size()));
    EXPECT_NE(synthIds(models, "ab", "fr"), synthIds(models, "ab", "en"));
}

// The prefill window has 256 rows. The voice takes 34 and two start-of-speech rows follow the
// text, which leaves 256 − 34 − 2 = 220 ids.
TEST(ChatterboxSynthesizer, TextBudgetIsThePrefillWindowLessTheVoice) {
    harness::TempFolder folder("chatterbox-synth");
    auto sizes = tt::smallChatterboxKit();
    auto models = tt::chatterboxKitModels(folder.path(), sizes);
    const auto fits = synthRun(models, synthTextOfLength(models, 220));
    ASSERT_TRUE(fits.result) << synthFailure(fits);
    EXPECT_EQ(fits.result->speechTokenCount, 220);
    // One more id is refused before any model runs (the prefill would fail its first prediction).
    harness::TempFolder failing("chatterbox-synth");
    sizes.failing = {"prefill"};
    const auto guarded = tt::chatterboxKitModels(failing.path(), sizes);
    const auto over = synthRun(guarded, synthTextOfLength(guarded, 221));
    ASSERT_TRUE(over.error);
    const auto* tooLong = over.error->as<ChatterboxError::TextTooLong>();
    ASSERT_TRUE(tooLong) << over.error->what();
    EXPECT_EQ(tooLong->tokens, 221);
    EXPECT_EQ(tooLong->max, 220);
}

TEST(ChatterboxSynthesizer, NonFiniteSettingsAreRefusedBeforeAnyModelRuns) {
    harness::TempFolder folder("chatterbox-synth");
    auto sizes = tt::smallChatterboxKit();
    sizes.failing = {"prefill"};  // a prediction that runs fails with the runtime's error
    const auto models = tt::chatterboxKitModels(folder.path(), sizes);
    struct Settings {
        // The defaults are valid, so each case below spoils just one setting and the message can
        // only come from that one.
        float cfgWeight = 0.5f, temperature = 0.8f, penalty = 2.0f, minP = 0.05f, topP = 1.0f;
    };
    const struct {
        const char* label;
        Settings settings;
        const char* message;
    } cases[] = {
        {"guidance", {.cfgWeight = NAN}, "guidance weight must be a finite number, not nan"},
        {"temperature", {.temperature = INFINITY}, "temperature must be a finite number, not inf"},
        {"penalty", {.penalty = NAN}, "repetition penalty must be a finite number, not nan"},
        {"min-p", {.minP = -INFINITY}, "min-p must be a finite number from 0 to 1, not -inf"},
        {"min-p above 1", {.minP = 2.0f}, "min-p must be a finite number from 0 to 1, not 2.0"},
        {"top-p", {.topP = NAN}, "top-p must be a finite number, not nan"},
    };
    for (const auto& c : cases) {
        // The shared helper fixes temperature, penalty, min-p and top-p, so this test takes the
        // lock and calls synthesize itself.
        std::unique_lock lock(synthMutex);
        SynthRun run;
        run.error = testsupport::caught<ChatterboxError>([&] {
            const Settings& s = c.settings;
            run.result = ChatterboxSynthesizer(models).synthesize("hi", "en", s.cfgWeight, s.temperature, s.penalty,
                                                                  s.minP, s.topP, 1, lock);
        });
        EXPECT_EQ(synthFailure(run), c.message) << c.label;
    }
}

TEST(ChatterboxSynthesizer, DecodeStopsAtTheContextOrTheTokenCap) {
    // The kit never says the stop and holds the reading at the start, so only the cap ends the loop;
    // every token is speech, so the flow budget then reports how many were sampled.
    const struct {
        std::int64_t condRows;
        std::int64_t textIds;
        std::int64_t sampled;
    } cases[] = {{34, 220, 767}, {1, 20, 1000}, {2, 20, 999}};
    // Prefill rows are voice rows plus text ids plus 2, and the sampled count is 1023 less that:
    // 1023 − 256 = 767, 1023 − 23 = 1000 and 1023 − 24 = 999.
    for (const auto& c : cases) {
        harness::TempFolder folder("chatterbox-synth");
        auto sizes = tt::smallChatterboxKit();
        sizes.condRows = c.condRows;
        sizes.params["decode"] = {{"endless", true}};
        programkit::token_tts::VoiceOptions voice;
        // Without prompt tokens the flow's whole room of 500 tokens is left for speech, so the
        // error gives 500 as its maximum.
        voice.promptTokens = 0;
        voice.featRows = 0;
        const auto models = tt::chatterboxKitModels(folder.path(), sizes, voice);
        const auto run = synthRun(models, synthTextOfLength(models, c.textIds));
        ASSERT_TRUE(run.error) << c.condRows;
        const auto* tooLong = run.error->as<ChatterboxError::GenerationTooLong>();
        ASSERT_TRUE(tooLong) << run.error->what();
        EXPECT_EQ(tooLong->tokens, c.sampled) << c.condRows;
        EXPECT_EQ(tooLong->max, 500);
    }
}

TEST(ChatterboxSynthesizer, NoSpeechAndFlowBudgetFailures) {
    const struct {
        const char* name;
        // A null script keeps the kit's own, which speaks one token per text id; the text length
        // then sets the speech length. In the given scripts 6562 ends the decode, while 6561 and
        // 6563 are sampled but do not count as speech.
        nlohmann::json script;
        std::int64_t promptTokens;
        std::int64_t textIds;
        // Tokens and maximum, in that order. When set, the failure string of the case is not
        // looked at.
        std::optional<std::pair<std::int64_t, std::int64_t>> tooLong;
        const char* failure;
    } cases[] = {
        {"stop first", {6562}, 30, 5, std::nullopt, "no speech tokens generated"},
        {"only start tokens", {6561, 6563, 6562}, 30, 5, std::nullopt, "no speech tokens generated"},
        {"prompt and speech fill the flow", nullptr, 450, 50, std::nullopt, "no error"},
        {"one over the flow", nullptr, 450, 51, std::pair<std::int64_t, std::int64_t>{51, 50}, ""},
    };
    for (const auto& c : cases) {
        harness::TempFolder folder("chatterbox-synth");
        auto sizes = tt::smallChatterboxKit();
        if (!c.script.is_null()) {
            sizes.params["prefill"] = {{"script", c.script}};
            sizes.failing = {"flow"};  // a flow run would fail with the runtime's error
        }
        programkit::token_tts::VoiceOptions voice;
        voice.promptTokens = c.promptTokens;
        // The voice carries two feature rows for each prompt token, so both must change together.
        voice.featRows = 2 * c.promptTokens;
        const auto models = tt::chatterboxKitModels(folder.path(), sizes, voice);
        const auto run = synthRun(models, synthTextOfLength(models, c.textIds));
        // The flow holds 500 tokens, prompt included: 450 + 50 just fits, while 450 + 51 is
        // refused with 51 tokens against a maximum of 50.
        if (c.tooLong) {
            ASSERT_TRUE(run.error) << c.name;
            const auto* tooLong = run.error->as<ChatterboxError::GenerationTooLong>();
            ASSERT_TRUE(tooLong) << c.name << ": " << run.error->what();
            EXPECT_EQ(std::pair(tooLong->tokens, tooLong->max), *c.tooLong) << c.name;
        } else {
            EXPECT_EQ(synthFailure(run), c.failure) << c.name;
        }
    }
}

TEST(ChatterboxSynthesizer, ShortOrMissingOutputsFailNamingThem) {
    const struct {
        // The required sizes are 2 × 8194 = 16388 logits, 3 × 2 × 1024 = 6144 prefill and 3 × 1024
        // = 3072 decode attention values, 2 × 512 = 1024 per cache and 80 × 1000 = 80000 mel
        // values. Each short shape trims one dimension, and the message must give both totals.
        const char* output;
        std::vector<std::int64_t> shape;  // empty: left undeclared
        const char* failure;
    } cases[] = {
        {"prefill.logits", {2, 8193}, "prefill output \"logits\" holds 16386 values, fewer than 16388"},
        {"prefill.align_attn", {3, 2, 1023}, "prefill output \"align_attn\" holds 6138 values, fewer than 6144"},
        {"prefill.kv_k", {2, 511}, "prefill output \"kv_k\" holds 1022 values, fewer than 1024"},
        {"prefill.kv_v", {1, 512}, "prefill output \"kv_v\" holds 512 values, fewer than 1024"},
        {"decode.logits", {1, 8194}, "decode output \"logits\" holds 8194 values, fewer than 16388"},
        {"decode.align_attn", {3, 1000}, "decode output \"align_attn\" holds 3000 values, fewer than 3072"},
        {"flow.mel", {1, 80, 999}, "flow output \"mel\" holds 79920 values, fewer than 80000"},
        {"prefill.logits", {}, "prefill outputs missing"},
        {"prefill.kv_v", {}, "prefill outputs missing"},
        {"decode.align_attn", {}, "decode outputs missing"},
        {"flow.mel", {}, "flow output missing"},
        {"vocoder.audio", {}, "vocoder output missing"},
    };
    for (const auto& c : cases) {
        harness::TempFolder folder("chatterbox-synth");
        auto sizes = tt::smallChatterboxKit();
        if (c.shape.empty())
            sizes.omitted = {c.output};
        else
            sizes.shapes[c.output] = c.shape;
        const auto models = tt::chatterboxKitModels(folder.path(), sizes);
        // Only the named output is spoiled, so the stages before it run normally and the failure
        // must come from the stage that reads it.
        EXPECT_EQ(synthFailure(synthRun(models, "hi")), c.failure) << c.output;
    }
}

TEST(ChatterboxPipelineSteps, PrefillPlanAndStepInputs) {
    // A 34-row voice and four ids: P = 40.
    harness::TempFolder folder("chatterbox-synth");
    const auto models = tt::chatterboxKitModels(folder.path(), tt::smallChatterboxKit());
    // The count is 34 voice rows + 4 ids + 2 start rows = 40. Rows 0 to 33 hold the voice, 34 to
    // 37 the text, 38 and 39 the start of speech, and row 40 is the first of the zero padding.
    const TokenIds ids{255, 40, 41, 0};
    const auto array = Steps::buildPrefillEmbeds(models, ids);
    ASSERT_EQ(array->shape(), (std::vector<std::int64_t>{2, 256, 8}));
    const float* data = array->dataAs<float>();
    const auto& t = models.tables;
    // The batch is stored as two blocks of 256 rows by 8 columns, so batch 1, row 34, column 0 is
    // at (256 + 34) × 8 = 2320.
    const auto at = [&](std::int64_t b, std::int64_t position, std::int64_t column) {
        return data[(b * 256 + position) * 8 + column];
    };
    const auto row = [](const ChatterboxTables::Table& table, std::int64_t r, std::int64_t column) {
        return table.values[static_cast<std::size_t>(r * table.cols + column)];
    };
    for (std::int64_t b = 0; b < 2; ++b)
        for (std::int64_t column = 0; column < 8; ++column) {
            EXPECT_EQ(at(b, 33, column), row(models.voice.condEmb, 33, column));
            for (std::int64_t j = 0; j < 4; ++j) {
                // Batch 0 gets the text embedding plus its position; batch 1 gets the position
                // alone, which makes it the text-free side that guidance compares against.
                const float position = row(t.textPos, j, column);
                EXPECT_EQ(at(b, 34 + j, column),
                          b == 0 ? row(t.textEmb, ids[static_cast<std::size_t>(j)], column) + position : position);
            }
            // Both start rows use speech position 0, which is why the first sampled token below
            // takes position 1.
            const float bos = row(t.speechEmb, 6561, column) + row(t.speechPos, 0, column);
            EXPECT_EQ(at(b, 38, column), bos);
            EXPECT_EQ(at(b, 39, column), bos);
            EXPECT_EQ(at(b, 40, column), 0.0f);
        }
    // The first sampled token goes in at speech position 1.
    auto step = coreml::MLMultiArray::make({2, 1, 8}, coreml::MLMultiArrayDataType::float32);
    Steps::fillStepEmbeds(*step, models, 812, 0);
    for (std::int64_t column = 0; column < 8; ++column) {
        const float expected = row(t.speechEmb, 812, column) + row(t.speechPos, 1, column);
        EXPECT_EQ(step->dataAs<float>()[column], expected);
        EXPECT_EQ(step->dataAs<float>()[8 + column], expected);
    }
    // Ids run from 0 to 8193, so 8194 is the first one past the table and must be refused rather
    // than read.
    EXPECT_EQ(testsupport::caught<ChatterboxError>([&] { Steps::fillStepEmbeds(*step, models, 8194, 0); })->errorCase(),
              ChatterboxError::Case::processingFailed);
}

TEST(ChatterboxPipelineSteps, GuidanceAndAlignmentRows) {
    std::vector<float> logits(2 * 8194, 1.0f);
    logits[3] = 4.0f;
    // The second row of logits, the text-free one, starts at offset 8194; the mix folds both into
    // a single row.
    logits[8194 + 3] = 2.0f;
    const auto guided = Steps::guidanceMix(logits, 0.5f, "prefill");
    ASSERT_EQ(guided.size(), 8194u);
    EXPECT_EQ(guided[3], 5.0f);  // 4 + 0.5 × (4 − 2)
    EXPECT_EQ(guided[0], 1.0f);
    // Three heads of two rows of 1024 positions; row r, column c from each head.
    std::vector<float> prefill(3 * 2048, 0.0f);
    // The index is head × 2048 + row × 1024 + column. Row 0 has 3 from one head, so its mean over
    // three heads is 1; row 1 has 6 and 3 from the other two, so its mean is 3. Rows are cut to
    // the 40 positions in use.
    prefill[5] = 3.0f;
    prefill[2048 + 1024 + 5] = 6.0f;
    prefill[4096 + 1024 + 5] = 3.0f;
    const auto rows = Steps::prefillAlignRows(prefill, 40);
    ASSERT_EQ(rows.size(), 2u);
    ASSERT_EQ(rows[0].size(), 40u);
    EXPECT_EQ(rows[0][5], 1.0f);
    EXPECT_EQ(rows[1][5], 3.0f);
    std::vector<float> decode(3 * 1024, 0.0f);
    // Two heads give 1.5 and the third 0, so the mean is 3 / 3 = 1. Column 40 is the last one kept
    // when the length is 41.
    decode[40] = 1.5f;
    decode[1024 + 40] = 1.5f;
    const auto row = Steps::decodeAlignRow(decode, 41);
    ASSERT_EQ(row.size(), 41u);
    EXPECT_EQ(row[40], 1.0f);
}

TEST(ChatterboxPipelineSteps, FlowAndVocoderDrawTheirNoiseInOrder) {
    harness::TempFolder folder("chatterbox-synth");
    const auto models = tt::chatterboxKitModels(folder.path(), tt::smallChatterboxKit());
    const TokenIds speech{7, 9, 11};
    const std::int64_t t = 30 + 3;
    SplitMix64 rng{42};
    const auto mel = Steps::runFlow(models, speech, rng);
    // The generator's state grows by a fixed constant per draw, so the difference counts draws:
    // two for each normal, over 80 channels and 2 × 33 = 66 frames, or 10560. The unsigned
    // arithmetic may wrap without harming the comparison.
    EXPECT_EQ(rng.state - 42, 2 * 80 * 2 * t * 0x9E3779B97F4A7C15ull);
    // The kit copies channel 0 of "z" into channel 1: normals drawn channel by channel.
    SplitMix64 reference{42};
    for (std::int64_t f = 0; f < 2 * t; ++f)
        ASSERT_EQ(mel[static_cast<std::size_t>(1000 + f)], static_cast<float>(nextGaussian(reference))) << f;
    // Channels lie 1000 frames apart, so this is the first frame of channel 1 after the 66 used
    // ones, where the noise is left at zero.
    EXPECT_EQ(mel[static_cast<std::size_t>(1000 + 2 * t)], 0.0f);
    // Tokens k in frames 2k and 2k + 1: the prompt's 3i, then the speech.
    EXPECT_EQ(mel[2 * 29 + 1], 87.0f);
    EXPECT_EQ(mel[2 * 30], 7.0f);

    const std::uint64_t before = rng.state;
    // The same generator carries on from the flow, so its state is noted just before the call. Six
    // mel frames at 480 samples each give the 2880 samples of three tokens, already faded in.
    const auto samples = Steps::runVocoder(models, mel, 6, rng);
    EXPECT_EQ(rng.state - before, (8 + 8'640'000) * 0x9E3779B97F4A7C15ull);
    // The 2K prompt frames are skipped; at most 480 samples a frame are kept.
    EXPECT_EQ(samples, synthRendered(speech));
}

TEST(ChatterboxPipelineSteps, FadeSilencesThenRaises) {
    // The lengths end inside the silence, inside the ramp and past it: 300 is all zeros, 700 stops
    // after 220 ramp samples, and 1200 leaves its last 240 unchanged.
    for (const std::size_t count : {std::size_t{300}, std::size_t{700}, std::size_t{1200}}) {
        std::vector<float> samples(count, 2.0f);
        Steps::fadeIn(samples);
        for (std::size_t i = 0; i < count; ++i) {
            const float expected = i < 480 ? 0.0f : i < 960 ? 2.0f * synthFade(static_cast<int>(i - 480)) : 2.0f;
            ASSERT_EQ(samples[i], expected) << count << " at " << i;
        }
    }
    EXPECT_EQ(synthFade(0), 0.0f);
    EXPECT_EQ(synthFade(479), 1.0f);
}
