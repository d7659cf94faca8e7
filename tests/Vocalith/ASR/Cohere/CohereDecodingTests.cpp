/*
 * Runs the Cohere pipeline on model folders written by the kit, and checks its scoring and merging
 * helpers on their own. The fixture writes a folder, loads it and transcribes rendered tones whose
 * text is known beforehand, so that a wrong prompt, mask, cache or window join shows up as wrong
 * text. Windows and cap warnings are read from captured log lines. The CohereScores tests need no
 * model: they call static functions with small inputs whose results can be worked out by hand.
 */
#include "Vocalith/ASR/Cohere/CoherePipeline.hpp"
#include "platform/coreml/MLModelError.hpp"
#include "tests/Vocalith/ASR/Cohere/CohereKit.hpp"
#include "tests/support/Caught.hpp"
#include "tests/support/LogCapture.hpp"
#include "tools/harness/TempFolder.hpp"
#include "tests/support/standin/WriteBundle.hpp"

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;
using namespace vocalith;
using CohereAsrConfig::Language;
using Variant = CoherePipeline::DecoderVariant;
using nlohmann::json;

// Owns the temporary folder, the counter that names what is written into it, and one pipeline with
// the kit's front end. The pipeline is const and takes the models as an argument, so a single test
// can try many decoders on it.
class CohereDecoding : public ::testing::Test {
protected:
    CoherePipeline::LoadedModels load(const cohere_kit::DecoderOptions& options = {}) {
        // A new numbered subfolder for each load: models loaded earlier in the same test keep
        // their own files.
        const fs::path dir = folder_.path() / std::to_string(folders_++);
        cohere_kit::writeModelFolder(dir, options);
        // One folder holds the encoder, the decoder and the vocabulary, so it is passed for all
        // three paths.
        return CoherePipeline::loadModels(dir, dir, dir, options.variant);
    }
    CoherePipeline::TranscriptionResult transcribeLong(const std::vector<float>& audio,
                                                       const CoherePipeline::LoadedModels& models,
                                                       std::optional<int> maxNewTokens = std::nullopt) {
        return pipeline_.transcribeLong(audio, models, Language::english, maxNewTokens, 1.0f, 0);
    }

    harness::TempFolder folder_;
    int folders_ = 0;
    const CoherePipeline pipeline_{cohere_kit::frontEnd()};
};

TEST_F(CohereDecoding, ScriptOverThreeWindowsForEveryDecoder) {
    const auto script = cohere_kit::wordScript(144);  // 0.4 s … 69.3 s
    // 70 s with a 35 s window and a 30 s hop gives [0, 35), [30, 65) and [60, 70). Words between
    // 30 and 35 s and between 60 and 65 s are heard twice, and the joins have to drop the second
    // copy.
    const auto audio = cohere_kit::render(script, 70.0);
    const auto text = cohere_kit::textOf(script);
    const struct {
        Variant variant;
        const char* cacheType;
        const char* logitsType;
    } decoders[] = {{Variant::v3, "float16", "float32"}, {Variant::v1, "float32", "float16"}};
    for (const auto& d : decoders) {
        const auto models = load({.variant = d.variant, .cacheType = d.cacheType, .logitsType = d.logitsType});
        // The capture starts after loading and anew in each round, so the three window lines
        // counted below belong to this decoder's run.
        const testsupport::LogCapture log;
        const auto result = transcribeLong(audio, models);
        EXPECT_EQ(result.text, text) << CoherePipeline::name(d.variant) << " " << d.cacheType;
        EXPECT_EQ(result.cappedWindows, 0);
        // One token per word: a word left double by the overlap, or lost at a join, changes this
        // count.
        EXPECT_EQ(result.tokenIds.size(), script.size());
        EXPECT_EQ(log.messages("Window ").size(), 3u);
    }
}

TEST_F(CohereDecoding, OneWindowAndItsLimits) {
    const auto script = cohere_kit::wordScript(10);
    // The tenth word ends at 0.4 + 9 × 0.48 + 0.32 = 5.04 s, so the rest of the 9 s is silence and
    // the decoder has to stop by itself.
    const auto audio10 = cohere_kit::render(script, 9.0);
    for (const Variant variant : {Variant::v3, Variant::v2, Variant::v1})
        for (const char* cacheType : {"float16", "float32"}) {
            const auto result = pipeline_.transcribe(audio10, load({.variant = variant, .cacheType = cacheType}),
                                                     Language::english, std::nullopt, 1.0f, 0);
            EXPECT_EQ(result.text, cohere_kit::textOf(script)) << CoherePipeline::name(variant) << " " << cacheType;
            EXPECT_EQ(result.cappedWindows, 0);
            // The total may exceed the sum, since it can also cover work outside the two models,
            // but it must not fall below it.
            EXPECT_GE(result.totalSeconds, result.encoderSeconds + result.decoderSeconds);
        }
    // These models expect the English prompt. The limit of 3 new tokens below bounds the run that
    // gets the wrong prompt, which is why exactly three error words come back.
    const auto models = load();
    // The prompt goes in: a decoder that expects the German prompt hears an error.
    EXPECT_EQ(pipeline_.transcribe(audio10, models, Language::german, 3, 1.0f, 0).text, "<ERR> <ERR> <ERR>");
    EXPECT_EQ(
        pipeline_.transcribe(audio10, load({.language = Language::german}), Language::german, std::nullopt, 1.0f, 0)
            .text,
        cohere_kit::textOf(script));

    // Audio past 35 s is not heard by one window; the long path hears it.
    auto late = cohere_kit::wordScript(2, 36.0);
    // The two words start at 36.0 and 36.48 s, past the first window. In the long path they fall
    // into the second one, [30, 40), about 6 s after its start.
    const auto audio = cohere_kit::render(late, 40.0);
    EXPECT_EQ(pipeline_.transcribe(audio, models, Language::english, std::nullopt, 1.0f, 0).text, "");
    EXPECT_EQ(transcribeLong(audio, models).text, cohere_kit::textOf(late));

    // 150 samples are less than one hop of 160, so there is no valid feature frame and the call
    // throws before it could return an empty text.
    const auto error = testsupport::caught<CohereAsrError>(
        [&] { pipeline_.transcribe(std::vector<float>(150, 0.1f), models, Language::english, std::nullopt, 1.0f, 0); });
    ASSERT_TRUE(error.has_value());
    EXPECT_STREQ(error->what(), "Invalid input: Audio too short to extract mel features");
    // One sample count up, the other side of that limit: 160 samples make one valid frame, which
    // is enough to run the models and hear nothing.
    EXPECT_EQ(
        pipeline_.transcribe(std::vector<float>(160, 0.1f), models, Language::english, std::nullopt, 1.0f, 0).text, "");
}

TEST_F(CohereDecoding, LongAudioWindows) {
    const auto models = load();
    // A further window is added as long as the last one ends before the audio does. At 1040000
    // samples window 1 ends at exactly 65 s, so one more sample calls for window 2. The seconds in
    // the log are cut to whole numbers: 1000000 samples are 62.5 s and print as 62s.
    const struct {
        std::size_t samples;
        std::vector<std::string> windows;
    } cases[] = {
        {560000, {}},  // one window: plain transcribe, no window lines
        {560001, {"Window 0 [0s, 35s)", "Window 1 [30s, 35s)"}},
        {640000, {"Window 0 [0s, 35s)", "Window 1 [30s, 40s)"}},
        {1000000, {"Window 0 [0s, 35s)", "Window 1 [30s, 62s)"}},
        {1040001, {"Window 0 [0s, 35s)", "Window 1 [30s, 65s)", "Window 2 [60s, 65s)"}},
    };
    for (const auto& c : cases) {
        const testsupport::LogCapture log;
        // Silence keeps the decoder at zero tokens, so the log lines depend on the window
        // arithmetic alone.
        transcribeLong(std::vector<float>(c.samples, 0.0f), models);
        std::vector<std::string> windows;
        for (const auto& line : log.messages("Window ")) {
            EXPECT_NE(line.find(": 0 tokens, encoder "), std::string::npos) << line;
            // Keeps the part before the first colon; the timings after it differ from run to run.
            windows.push_back(line.substr(0, line.find(':')));
        }
        EXPECT_EQ(windows, c.windows) << c.samples;
    }
}

TEST_F(CohereDecoding, TokenBudgetAndCap) {
    const auto silence = std::vector<float>(16000, 0.0f);
    {  // An immediate end token: empty and not capped.
        const auto result = pipeline_.transcribe(silence, load(), Language::english, std::nullopt, 1.0f, 0);
        EXPECT_EQ(result.text, "");
        EXPECT_TRUE(result.tokenIds.empty());
        EXPECT_EQ(result.cappedWindows, 0);
    }
    {  // A decoder that never ends: 99 tokens with 108 slots, and the warning.
        // The prompt has 10 tokens and its last one already yields the first new token. That
        // leaves 108 − 9 = 99 new tokens for 108 cache slots.
        const auto models = load({.slots = 108, .kind = "zeros"});
        const testsupport::LogCapture log;
        const auto result = pipeline_.transcribe(silence, models, Language::english, std::nullopt, 1.0f, 0);
        EXPECT_EQ(result.tokenIds, std::vector<int>(99, 0));
        EXPECT_EQ(result.cappedWindows, 1);
        EXPECT_EQ(log.messages("Window hit"),
                  std::vector<std::string>{"Window hit the 99-token decode cap without EOS (108-slot cache); trailing "
                                           "speech in this window was dropped."});
        // A caller's limit can lower the budget but not raise it: 5 gives 5 tokens, while 500 is
        // held to the 99 that the cache has room for.
        EXPECT_EQ(pipeline_.transcribe(silence, models, Language::english, 5, 1.0f, 0).tokenIds.size(), 5u);
        EXPECT_EQ(pipeline_.transcribe(silence, models, Language::english, 500, 1.0f, 0).tokenIds.size(), 99u);
    }
    {  // No new tokens: nine decoder runs feed the prompt, and the window counts as capped.
        const fs::path dir = folder_.path() / "nine";
        cohere_kit::writeModelFolder(dir);
        // Rewrites the decoder so that the given prediction, counted from 1, fails. This makes the
        // number of decoder runs visible from outside.
        const auto write = [&](int failing) {
            auto description = cohere_kit::decoderDescription({});
            description["failures"] = {{"prediction", failing}};
            // The old bundle is removed first, so nothing of the decoder from an earlier call is
            // left in the folder that is loaded next.
            fs::remove_all(dir / "cohere_decoder_cache_external_v3.mlmodelc");
            coreml::testing::writeBundle(dir / "cohere_decoder_cache_external_v3.mlmodelc", description);
            return CoherePipeline::loadModels(dir, dir, dir, Variant::v3);
        };
        const testsupport::LogCapture log;
        // Together with the throw below this fixes the count at nine: a failure planned for run 10
        // is not reached, one planned for run 9 is. A budget of 0 thus skips the run that would
        // feed the last prompt token.
        const auto result = pipeline_.transcribe(silence, write(10), Language::english, 0, 1.0f, 0);
        EXPECT_TRUE(result.tokenIds.empty());
        EXPECT_EQ(result.cappedWindows, 1);
        EXPECT_EQ(log.messages("Window hit the 0-token decode cap").size(), 1u);
        EXPECT_THROW(pipeline_.transcribe(silence, write(9), Language::english, 0, 1.0f, 0), coreml::MLModelError);
    }
}

TEST(CohereScores, RepetitionPenalty) {
    // A positive score is divided by the penalty and a negative one multiplied, so both move down:
    // with 2, 4 becomes 2 and −4 becomes −8. Id 0 occurs three times in the first history and is
    // still penalised once, otherwise it would end at 0.5.
    const struct {
        std::vector<float> scores;
        std::vector<int> history;
        float penalty;
        std::vector<float> expected;
    } cases[] = {
        {{4, -4, 1}, {0, 1, 0, 0}, 2.0f, {2, -8, 1}},  // each distinct id once
        {{4, -4, 1}, {0, 1}, 1.0f, {4, -4, 1}},
        {{4, -4, 1}, {}, 2.0f, {4, -4, 1}},
        {{4, -4, 1}, {-1, 3, 2}, 2.0f, {4, -4, 0.5f}},  // ids outside the scores ignored
    };
    for (const auto& c : cases) {
        auto scores = c.scores;
        CoherePipeline::applyRepetitionPenalty(scores, c.history, c.penalty);
        EXPECT_EQ(scores, c.expected);
    }
}

TEST(CohereScores, NgramBan) {
    // The value a banned id ends up with, far below the scores of 1 that all ids start from.
    const float b = -1e9f;
    // The last n − 1 ids form a key, and an id that followed the same key earlier is banned. For n
    // = 3 the key is 5, 6, seen before with 7 after it, so 7 is banned. For n = 1 the key is empty
    // and every id in the history is banned; n = 0 turns the rule off.
    const struct {
        std::vector<int> history;
        int n;
        std::vector<float> expected;  // over ids 0 … 7, all 1 before
    } cases[] = {
        {{5, 6, 7, 5, 6}, 3, {1, 1, 1, 1, 1, 1, 1, b}},
        {{5, 6, 7, 5, 6}, 0, {1, 1, 1, 1, 1, 1, 1, 1}},
        {{5, 6, 7, 5, 6}, 1, {1, 1, 1, 1, 1, b, b, b}},
        {{5, 6, 7, 5, 6}, 2, {1, 1, 1, 1, 1, 1, 1, b}},  // key 6: followed by 7
        {{5, 6}, 4, {1, 1, 1, 1, 1, 1, 1, 1}},           // shorter than n − 1
        {{1, 9, 1}, 2, {1, 1, 1, 1, 1, 1, 1, 1}},        // 9 lies outside the scores
        {{2, 2, 2}, 2, {1, 1, b, 1, 1, 1, 1, 1}},
    };
    for (const auto& c : cases) {
        std::vector<float> scores(8, 1.0f);
        CoherePipeline::applyNoRepeatNgram(scores, c.history, c.n);
        EXPECT_EQ(scores, c.expected) << c.n;
    }
}

TEST(CohereScores, MergeTokenStreams) {
    // Both ends are included: range(12, 17) holds six ids.
    auto range = [](int first, int last) {
        std::vector<int> ids;
        for (int i = first; i <= last; ++i) ids.push_back(i);
        return ids;
    };
    auto concat = [](std::vector<int> a, const std::vector<int>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    // A run of 4 followed by 30 more ids in A's tail and ending at B's 20th id: 30 + 20 > 48.
    const auto far = concat(concat(range(100, 103), range(200, 229)), {});
    // The shared run stands at indices 16 to 19 here, so it ends at the 20th id, and 7 is the one
    // id that B has to add after it.
    const auto farHead = concat(concat(range(300, 315), range(100, 103)), {7});
    // A merge keeps A up to the end of the shared run and continues with B after its copy of it.
    // In the first row 12 to 15 is shared, so B adds 16 and 17. A run of three is below the
    // minimum of 4, and the streams are then simply put one after the other, doubles included.
    const struct {
        const char* name;
        std::vector<int> a;
        std::vector<int> b;
        std::vector<int> merged;
    } cases[] = {
        {"overlap of four", range(1, 15), range(12, 17), range(1, 17)},
        {"run of three", range(1, 15), range(13, 16), concat(range(1, 15), range(13, 16))},
        {"empty A", {}, {1, 2}, {1, 2}},
        {"empty B", {1, 2}, {}, {1, 2}},
        {"too far apart", far, farHead, concat(far, farHead)},
        // The same with 28 ids after the run: 28 + 20 = 48 is near enough.
        {"just near enough", concat(range(100, 103), range(200, 227)), farHead, concat(range(100, 103), {7})},
        // Equal runs: the one ending later in A's tail wins, and A's version is kept up to its end.
        {"equal runs", {1, 2, 3, 4, 9, 1, 2, 3, 4, 8}, {1, 2, 3, 4, 5}, {1, 2, 3, 4, 9, 1, 2, 3, 4, 5}},
        {"A keeps its run, B its rest", {1, 2, 3, 4, 5, 6}, {0, 3, 4, 5, 6, 7}, {1, 2, 3, 4, 5, 6, 7}},
    };
    // 48 bounds how far the run may lie from the seam, counted over both streams, and 4 is the
    // shortest run that counts as an overlap.
    for (const auto& c : cases) EXPECT_EQ(CoherePipeline::mergeTokenStreams(c.a, c.b, 48, 4), c.merged) << c.name;
}

TEST(CohereScores, EncoderValidFrames) {
    // The share of filled input frames is scaled to encoder frames and rounded up: 8 × 438 / 3500
    // is just above 1 and gives 2, while 7 gives 0.88 and so 1. The result is at least 1, even for
    // no features, and at most the length the encoder really returned, as with 400.
    const struct {
        int featureLength;
        int64_t encoderSeqLen;
        int valid;
    } cases[] = {{1, 438, 1}, {0, 438, 1}, {3500, 438, 438}, {3500, 400, 400},
                 {8, 438, 2}, {7, 438, 1}, {100, 438, 13}};
    for (const auto& c : cases)
        EXPECT_EQ(
            CoherePipeline::encoderValidFrames(c.featureLength, c.encoderSeqLen, CoherePipeline::kEncoderInputFrames,
                                               CoherePipeline::kEncoderFrames),
            c.valid)
            << c.featureLength;
}

TEST(CohereScores, Masks) {
    using coreml::MLMultiArrayDataType;
    for (const auto type :
         {MLMultiArrayDataType::float16, MLMultiArrayDataType::float32, MLMultiArrayDataType::float64}) {
        // Open positions hold 0 and closed ones −10000, which float16 stores exactly, so all three
        // types can be compared with ==.
        const auto cross = CoherePipeline::buildCrossAttentionMask(6, 4, type);
        EXPECT_EQ(cross->shape(), (std::vector<int64_t>{1, 1, 1, 6}));
        EXPECT_EQ(cross->dataType(), type);
        for (int64_t p = 0; p < 6; ++p) EXPECT_EQ(cross->valueAt(p), p < 4 ? 0.0 : -10000.0);
        // A valid count beyond the length opens the whole mask and a negative one closes it;
        // neither writes outside the array.
        EXPECT_EQ(CoherePipeline::buildCrossAttentionMask(3, 9, type)->valueAt(2), 0.0);
        EXPECT_EQ(CoherePipeline::buildCrossAttentionMask(3, -1, type)->valueAt(0), -10000.0);

        // At step 2 the slots 0 to 2 are open, the current one included. The fixed form always
        // spans all 5 slots and closes the rest; the growing form is just step + 1 long and has
        // nothing to close.
        const auto fixed = CoherePipeline::buildSelfAttentionMask(2, 5, true, type);
        EXPECT_EQ(fixed->shape(), (std::vector<int64_t>{1, 1, 1, 5}));
        for (int64_t p = 0; p < 5; ++p) EXPECT_EQ(fixed->valueAt(p), p <= 2 ? 0.0 : -10000.0);
        const auto growing = CoherePipeline::buildSelfAttentionMask(2, 5, false, type);
        EXPECT_EQ(growing->shape(), (std::vector<int64_t>{1, 1, 1, 3}));
        for (int64_t p = 0; p < 3; ++p) EXPECT_EQ(growing->valueAt(p), 0.0);
    }
}

// Decoders whose outputs cannot be read as the pipeline needs them.
TEST_F(CohereDecoding, UnreadableModelOutputsFail) {
    const auto silence = std::vector<float>(16000, 0.0f);
    const fs::path dir = folder_.path() / "bad";
    cohere_kit::writeModelFolder(dir);
    const auto models = CoherePipeline::loadModels(dir, dir, dir, Variant::v3);
    // Builds a valid decoder description, lets the caller spoil one thing in it, and loads it into
    // a copy of the good models. The shared models stay intact for the other cases.
    auto withDecoder = [&](const std::function<void(json&)>& edit) {
        auto description = cohere_kit::decoderDescription({});
        edit(description);
        auto copy = models;
        // The fixture's counter keeps the bundle names apart, as several are written into this one
        // folder.
        const fs::path bundle = dir / ("edited" + std::to_string(folders_++) + ".mlmodelc");
        coreml::testing::writeBundle(bundle, description);
        copy.decoder = coreml::MLModel::load(bundle);
        return copy;
    };
    auto withEncoder = [&](const json& output) {
        auto description = cohere_kit::encoderDescription();
        description["functions"][0]["outputs"] = json::array({output});
        // An executor that just returns zeros is enough here, since the checks look at the names
        // and shapes of outputs and not at their values.
        description["functions"][0]["executor"] = {{"kind", "zeros"}};
        auto copy = models;
        const fs::path bundle = dir / ("encoder" + std::to_string(folders_++) + ".mlmodelc");
        coreml::testing::writeBundle(bundle, description);
        copy.encoder = coreml::MLModel::load(bundle);
        return copy;
    };
    auto outputs = [](json& d) -> json& { return d["functions"][0]["outputs"]; };
    auto dropOutput = [&](const std::string& name) {
        // The name is captured by value because the returned lambda outlives this call and its
        // parameter; `outputs` lives as long as the test.
        return [&, name](json& d) {
            json kept = json::array();
            for (const auto& o : outputs(d))
                if (o["name"] != name) kept.push_back(o);
            outputs(d) = kept;
            d["functions"][0]["executor"] = {{"kind", "zeros"}};
        };
    };
    const struct {
        const char* name;
        CoherePipeline::LoadedModels models;
        CohereAsrError::Case errorCase;
        std::string message;
    } cases[] = {
        {"no logits", withDecoder(dropOutput("logits")), CohereAsrError::Case::decodingFailed,
         "Decoding failed: Decoder output missing 'logits'"},
        {"empty logits", withDecoder([&](json& d) {
             // Index 0 is the logits: decoderDescription puts them in front of the caches.
             outputs(d)[0]["shape"] = {1, 1, 0};
             d["functions"][0]["executor"] = {{"kind", "zeros"}};
         }),
         CohereAsrError::Case::decodingFailed, "Decoding failed: Decoder output 'logits' is empty"},
        {"no cache 3", withDecoder(dropOutput("v_cache_3_out")), CohereAsrError::Case::decodingFailed,
         "Decoding failed: Missing updated cache for layer 3"},
        {"cache reshaped", withDecoder([&](json& d) {
             // One key cache of sixteen cache outputs changes its slot count from 96 to 63. The
             // error has to name the layer and both shapes.
             for (auto& o : outputs(d))
                 if (o["name"] == "k_cache_5_out") o["shape"] = {1, 8, 63, 128};
             d["functions"][0]["executor"] = {{"kind", "zeros"}};
         }),
         CohereAsrError::Case::decodingFailed,
         "Decoding failed: Updated cache for layer 5 is shaped [1, 8, 63, 128], not [1, 8, 96, 128]"},
        {"no hidden states", withEncoder({{"name", "other"}, {"shape", {1, 438, 8}}}),
         CohereAsrError::Case::encodingFailed, "Encoding failed: Encoder output missing 'hidden_states'"},
        {"rank 1 hidden states", withEncoder({{"name", "hidden_states"}, {"shape", {438}}}),
         CohereAsrError::Case::encodingFailed,
         "Encoding failed: Encoder output 'hidden_states' has fewer than two dimensions"},
    };
    for (const auto& c : cases) {
        // Audio, language and budget are the same for all cases, so the spoiled model alone
        // decides the error.
        const auto error = testsupport::caught<CohereAsrError>(
            [&] { pipeline_.transcribe(silence, c.models, Language::english, std::nullopt, 1.0f, 0); });
        ASSERT_TRUE(error.has_value());
        EXPECT_EQ(error->errorCase(), c.errorCase) << c.name;
        EXPECT_EQ(std::string(error->what()), c.message) << c.name;
    }

    // A front end with 64 bands can be built without complaint. The mismatch with the encoder
    // comes up on transcribing, reported as an encoding error, although the models themselves are
    // good.
    const CoherePipeline narrow(CohereMelSpectrogram({16000, 400, 160, 64, 0, 8000, 0.97f, 2, 1e-6f, 1e-5f}));
    const auto error = testsupport::caught<CohereAsrError>(
        [&] { narrow.transcribe(silence, models, Language::english, std::nullopt, 1.0f, 0); });
    ASSERT_TRUE(error.has_value());
    EXPECT_STREQ(error->what(), "Encoding failed: Front end gives 64 feature rows; the encoder reads 128");
}

}  // namespace
