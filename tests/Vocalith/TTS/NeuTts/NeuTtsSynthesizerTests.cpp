/*
 * Tests speech synthesis from the inside out: drawing one token from logits, reading model outputs
 * and seeding the decoder state, then whole runs from text to samples. The whole runs use a
 * repository of scripted models in a temporary folder. Their codes follow from a hash of the
 * prompt, so the tests compute the expected audio on their own by building the same prompt,
 * hashing it and turning the scripted codes into samples. Sampling tests keep a second generator
 * with the same seed beside the one under test, to predict draws and to count them. Runs that need
 * a predictable result use a top-k of 1, which makes the seed and the temperature irrelevant.
 */
#include "Vocalith/Shared/Download/ModelHub.hpp"
#include "Vocalith/TTS/Chatterbox/Pipeline/SplitMix64Draws.hpp"
#include "Vocalith/TTS/NeuTts/NeuTtsConstants.hpp"
#include "Vocalith/TTS/NeuTts/NeuTtsErrors.hpp"
#include "Vocalith/TTS/NeuTts/NeuTtsPrompt.hpp"
#include "Vocalith/TTS/NeuTts/NeuTtsSynthesizer.hpp"
#include "Vocalith/TTS/NeuTts/Tokenizer/TokenizerError.hpp"
#include "platform/coreml/Half.hpp"
#include "platform/coreml/MLModelError.hpp"
#include "tests/Vocalith/TTS/NeuTts/NeuTtsTestSupport.hpp"
#include "tests/support/Caught.hpp"
#include "tests/support/standin/NeuTtsKit.hpp"
#include "tools/harness/TempFolder.hpp"

#include <cmath>
#include <gtest/gtest.h>
#include <limits>
#include <set>

using namespace vocalith;
using namespace neutts_tests;
namespace fs = std::filesystem;
using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;

namespace {

constexpr float kSynthNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kSynthInf = std::numeric_limits<float>::infinity();

std::string synthFailure(const std::function<void()>& body) {
    try {
        body();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "no error";
}

// The slot a draw lands in when every weight is equal: seeds whose first unit value lies well
// inside each k-th of [0, 1).
std::vector<std::uint64_t> seedsForSlots(std::int64_t k) {
    // With k = 3, a unit value of 0.5 gives r = 1.5, which is slot 1 with fraction 0.5, so that
    // seed is taken. A value of 0.34 gives 1.02, too close to the border, and is passed over. The
    // margin of a tenth on both sides keeps rounding in the sampler's own subtraction from moving
    // the draw to a neighbouring slot.
    std::vector<std::uint64_t> seeds(static_cast<std::size_t>(k), 0);
    std::vector<bool> found(static_cast<std::size_t>(k), false);
    for (std::uint64_t seed = 0; seed < 10000; ++seed) {
        SplitMix64 probe{seed};
        const double r = nextUnitFloat(probe) * double(k);
        const auto slot = static_cast<std::size_t>(r);
        // The first test keeps the index inside both vectors, so it has to come before found[slot]
        // is read. The first fitting seed for a slot is kept.
        if (slot < seeds.size() && !found[slot] && r - double(slot) > 0.1 && r - double(slot) < 0.9) {
            seeds[slot] = seed;
            found[slot] = true;
        }
    }
    return seeds;
}

// Writes a complete scripted repository and loads the models from it. The folder is declared
// before the models, so it is created before them and destroyed after them. The load is given the
// parent folder, while the files lie in its neutts-2e subfolder.
struct SynthRepo {
    harness::TempFolder folder{"neutts-synth"};
    NeuTtsModels models;

    explicit SynthRepo(const KitOptions& options = {}) {
        writeRepository(folder / "neutts-2e", options);
        models = NeuTtsModels::load(folder.path());
    }

    // The ids the prefill sees for speaker index `speaker`.
    std::vector<std::int32_t> prompt(const std::string& text, int speaker, const std::string& emotion) const {
        // The codes and the text must match what writeRepository stores for this speaker. A
        // difference would change the prompt hash, and with it all the expected codes.
        const SpeakerReference reference{{1, 2, 3, speaker}, referenceText(speaker)};
        const auto ids = NeuTtsPrompt::buildIds(*models.tokenizer, text, reference, emotion);
        return std::vector<std::int32_t>(ids.begin(), ids.end());
    }
};

// A code fills hopLength equal samples with code / 65536, so 4096 becomes a run of 0.0625. A lost,
// repeated or reordered code therefore shows in the samples.
std::vector<float> synthAudioOf(const std::vector<std::int64_t>& codes) {
    std::vector<float> samples;
    for (const std::int64_t code : codes)
        samples.insert(samples.end(), NeuTtsConstants::hopLength, float(double(code) / 65536.0));
    return samples;
}

// The scripted models pick code j from the hash of the prompt they receive, so matching audio also
// proves that the model was fed exactly the prompt built here.
std::vector<std::int64_t> synthScript(const std::vector<std::int32_t>& prompt, std::int64_t count) {
    const auto hash = coreml::standin::neuTtsPromptHash(prompt);
    std::vector<std::int64_t> codes;
    for (std::int64_t j = 0; j < count; ++j) codes.push_back(coreml::standin::neuTtsScriptCode(hash, j));
    return codes;
}

}  // namespace

TEST(NeuTtsSampling, FillsSlotsInOrderAndReplacesTheLowestNumberedMinimum) {
    const struct {
        const char* label;
        std::vector<float> logits;
        std::int64_t k;
        std::optional<std::int64_t> excluding;
        std::vector<std::int64_t> slots;  // indices in slot order
    } cases[] = {
        // 9 replaces the minimum (slot 1); the slots are not sorted afterwards.
        {"unsorted", {4, 1, 3, 9, 2}, 3, std::nullopt, {0, 3, 2}},
        {"ties keep the earlier index", {5, 5, 5, 5}, 2, std::nullopt, {0, 1}},
        // Replaced in turn: slot 1 twice, then slot 0 (the lower of two 3s), then slot 2.
        {"replacements", {3, 1, 3, 2, 5, 1, 5, 4}, 3, std::nullopt, {6, 4, 7}},
        {"lowest-numbered minimum", {1, 1, 7}, 2, std::nullopt, {2, 1}},
        {"excluded index", {9, 1, 8, 2}, 2, 0, {3, 2}},
        {"k clamped to the eligible", {1, 2, 3}, 10, std::nullopt, {0, 1, 2}},
        {"k clamped around the excluded", {1, 2, 3}, 3, 1, {0, 2}},
        {"NaN never fills", {kSynthNaN, 2, kSynthNaN, 1}, 2, std::nullopt, {1, 3}},
    };
    for (const auto& c : cases) {
        // One seed is used for each expected slot and not for each of k, because k is cut down to
        // the number of eligible logits. With k = 10 and three logits there are three equal
        // weights, so the unit range splits into thirds.
        const auto seeds = seedsForSlots(static_cast<std::int64_t>(c.slots.size()));
        // In the "excluded index" case index 0 is passed over, so the slots start as indices 1 and
        // 2 with values 1 and 8. Index 3 with value 2 then beats the 1 in slot 0, which leaves {3,
        // 2}.
        for (std::size_t slot = 0; slot < c.slots.size(); ++slot) {
            SplitMix64 rng{seeds[slot]};
            // An enormous temperature makes every weight 1.
            EXPECT_EQ(NeuTtsSynthesizer::sampleTopK(c.logits, c.k, 1e30f, c.excluding, rng), c.slots[slot])
                << c.label << ", slot " << slot;
        }
    }
}

TEST(NeuTtsSampling, SubtractsWeightsInSlotOrderWithOneDraw) {
    // Slots 0, 1, 2 hold 2, 1, 0 with T = 1: weights e^0, e^-1, e^-2 over their sum.
    const std::vector<float> logits{2, 1, 0};
    // The shares come to about 0.665, 0.245 and 0.090. A unit value of 0.8 leaves 0.135 after slot
    // 0 and drops below zero at slot 1, so index 1 is drawn. The sums are kept in float and
    // subtracted in slot order so that rounding matches the sampler near a border.
    const float w0 = 1.0f, w1 = std::exp(-1.0f), w2 = std::exp(-2.0f), sum = w0 + w1 + w2;
    for (std::uint64_t seed = 0; seed < 64; ++seed) {
        SplitMix64 rng{seed};
        SplitMix64 probe{seed};
        float r = nextUnitFloat(probe);
        // The last slot is the default, so a small remainder left over by rounding still ends in a
        // valid index.
        std::int64_t expected = 2;
        if ((r -= w0 / sum) <= 0) {
            expected = 0;
        } else if ((r -= w1 / sum) <= 0) {
            expected = 1;
        }
        EXPECT_EQ(NeuTtsSynthesizer::sampleTopK(logits, 3, 1.0f, std::nullopt, rng), expected) << seed;
        // Equal states mean the sampler advanced the generator exactly once. A different number of
        // draws would shift the tokens that follow for a given seed.
        EXPECT_EQ(rng, probe) << "one draw per sample";
    }
}

// A later logit must be strictly greater to replace the slot, so the 9 at index 1 stays when the 9
// at index 3 comes. With index 1 excluded, the other 9 wins.
TEST(NeuTtsSampling, KOfOneTakesTheFirstMaximumWhateverTheSeed) {
    const std::vector<float> logits{3, 9, -1, 9, 1};
    for (const float temperature : {0.0f, 1.0f, 100.0f})
        for (std::uint64_t seed = 0; seed < 16; ++seed) {
            SplitMix64 rng{seed};
            EXPECT_EQ(NeuTtsSynthesizer::sampleTopK(logits, 1, temperature, std::nullopt, rng), 1);
            EXPECT_EQ(NeuTtsSynthesizer::sampleTopK(logits, 1, temperature, 1, rng), 3);
        }
}

TEST(NeuTtsSampling, TemperaturesUpToOneMillionthBehaveAsOneMillionth) {
    // One millionth apart: only the floor keeps the lower two drawable.
    const std::vector<float> logits{0.0f, 1e-6f, 2e-6f};
    int notTop = 0;
    for (std::uint64_t seed = 0; seed < 200; ++seed) {
        // Three generators with one seed make the same draw, so any difference in the result can
        // come only from the temperature. Zero and a negative value must both act like 1e-6.
        SplitMix64 a{seed}, b{seed}, c{seed};
        const auto floor = NeuTtsSynthesizer::sampleTopK(logits, 3, 1e-6f, std::nullopt, a);
        EXPECT_EQ(NeuTtsSynthesizer::sampleTopK(logits, 3, 0.0f, std::nullopt, b), floor) << seed;
        EXPECT_EQ(NeuTtsSynthesizer::sampleTopK(logits, 3, -3.0f, std::nullopt, c), floor) << seed;
        notTop += floor != 2;
    }
    // Divided by 1e-6, the gaps between the logits become 1, so the top index wins about two
    // thirds of the draws and some 67 of 200 go elsewhere. A much smaller temperature would let
    // the top win every time and leave the count at 0. The bound of 20 leaves wide room for
    // chance.
    EXPECT_GT(notTop, 20);
}

// Infinity minus infinity is NaN, so the usual weights relative to the maximum do not work here.
// Infinite logits must share the whole probability among themselves, and finite ones get none.
TEST(NeuTtsSampling, AnInfiniteLogitIsCertainAndSharedWithItsTies) {
    const struct {
        const char* label;
        std::vector<float> logits;
        std::int64_t k;
        float temperature;
        std::set<std::int64_t> drawn;
    } cases[] = {
        {"one", {1, kSynthInf, 3}, 3, 1.0f, {1}},
        {"one at the lowest temperature", {1, kSynthInf, 3}, 2, 0.0f, {1}},
        {"two", {kSynthInf, 1, kSynthInf, -kSynthInf}, 4, 100.0f, {0, 2}},
    };
    for (const auto& c : cases) {
        // Over 32 seeds the set must equal the expected one, so both tied infinities have to turn
        // up and nothing else may.
        std::set<std::int64_t> drawn;
        for (std::uint64_t seed = 0; seed < 32; ++seed) {
            SplitMix64 rng{seed};
            SplitMix64 probe{seed};
            drawn.insert(NeuTtsSynthesizer::sampleTopK(c.logits, c.k, c.temperature, std::nullopt, rng));
            nextUnitFloat(probe);
            EXPECT_EQ(rng, probe) << c.label << ": one draw";
        }
        EXPECT_EQ(drawn, c.drawn) << c.label;
    }
}

// Refusals must come before the generator is touched. NaN and minus infinity cannot exceed an
// empty slot's starting value, so logits made of nothing else leave no candidate, just like an
// empty list or one whose single entry is excluded. The k = 1 case with an infinite temperature
// shows that the setting is checked even where it could not change the choice.
TEST(NeuTtsSampling, RefusesBadSettingsAndWhatWouldFeedAnUnfilledSlot) {
    const struct {
        const char* label;
        std::vector<float> logits;
        std::int64_t k;
        std::optional<std::int64_t> excluding;
        const char* message;
        float temperature = 1.0f;
    } cases[] = {
        {"k of 0", {1, 2}, 0, std::nullopt, "topK must be at least 1, got 0"},
        {"negative k", {1, 2}, -5, std::nullopt, "topK must be at least 1, got -5"},
        {"NaN temperature", {1, 5, 3}, 3, std::nullopt, "temperature must be a finite number, got nan", kSynthNaN},
        {"infinite temperature", {1, 5, 3}, 3, std::nullopt, "temperature must be a finite number, got inf", kSynthInf},
        {"negative infinite temperature",
         {1, 5, 3},
         1,
         std::nullopt,
         "temperature must be a finite number, got -inf",
         -kSynthInf},
        {"all NaN", {kSynthNaN, kSynthNaN}, 1, std::nullopt, "Model output 'logits' missing or has unexpected type"},
        {"all NaN, wide",
         {kSynthNaN, kSynthNaN, kSynthNaN},
         3,
         std::nullopt,
         "Model output 'logits' missing or has unexpected type"},
        {"all -inf", {-kSynthInf, -kSynthInf}, 2, std::nullopt, "Model output 'logits' missing or has unexpected type"},
        {"empty", {}, 1, std::nullopt, "Model output 'logits' missing or has unexpected type"},
        {"only the excluded", {4}, 1, 0, "Model output 'logits' missing or has unexpected type"},
    };
    for (const auto& c : cases) {
        SplitMix64 rng{1};
        EXPECT_EQ(synthFailure([&] { NeuTtsSynthesizer::sampleTopK(c.logits, c.k, c.temperature, c.excluding, rng); }),
                  c.message)
            << c.label;
        // Comparing with a fresh generator of the same seed proves that a refused call consumed
        // nothing.
        EXPECT_EQ(rng, SplitMix64{1}) << c.label << ": no draw";
    }
}

TEST(NeuTtsOutputs, ReadsFloatArraysThroughTheirStrides) {
    // A [2, 3] view with padded rows, a transposed view and a dense half array of 1 ... 6.
    std::vector<float> padded{1, 2, 3, -7, 4, 5, 6, -7};
    // With strides {1, 2}, element [row, column] lies at row + 2 * column, so [0, 1] is found at
    // position 2, which holds 2.
    std::vector<float> transposed{1, 4, 2, 5, 3, 6};
    std::vector<std::uint16_t> halves;
    for (int i = 1; i <= 6; ++i) halves.push_back(platform::floatToHalfBits(float(i)));
    const std::shared_ptr<MLMultiArray> arrays[] = {
        MLMultiArray::make(padded.data(), {2, 3}, MLMultiArrayDataType::float32, {4, 1}, {}, padded.size() * 4),
        MLMultiArray::make(transposed.data(), {2, 3}, MLMultiArrayDataType::float32, {1, 2}, {}, 24),
        MLMultiArray::make(halves.data(), {2, 3}, MLMultiArrayDataType::float16, {3, 1}, {}, 12),
    };
    for (const auto& array : arrays) {
        // The leftover 99 checks that the buffer's old content is replaced and not added to.
        std::vector<float> values{99};
        NeuTtsSynthesizer::floatBuffer(*array, values);
        EXPECT_EQ(values, (std::vector<float>{1, 2, 3, 4, 5, 6}));
    }
    for (const auto type : {MLMultiArrayDataType::float64, MLMultiArrayDataType::int32}) {
        std::vector<float> values;
        EXPECT_EQ(
            synthFailure([&] { NeuTtsSynthesizer::floatBuffer(*MLMultiArray::make({2}, type), values); }),
            "Model output 'unexpected dataType " + std::to_string(int(type)) + "' missing or has unexpected type");
    }
}

TEST(NeuTtsOutputs, TheCodecGetsAtMostTwoThousandCodesAndItsSamplesUnchanged) {
    harness::TempFolder folder("neutts-codec");
    for (const char* type : {"float32", "float16", "float64"}) writeCodec(folder / type / "c.mlmodelc", type);
    const auto codec32 = coreml::MLModel::load(folder / "float32" / "c.mlmodelc");
    const auto codec16 = coreml::MLModel::load(folder / "float16" / "c.mlmodelc");
    const auto codec64 = coreml::MLModel::load(folder / "float64" / "c.mlmodelc");
    // Codes whose samples halves hold exactly.
    const std::vector<std::int64_t> exact{0, 1, 3, 256, 4096, 40960};
    // Exact equality works for float16 too: 40960 / 65536 is 0.625 and 1 / 65536 is a power of
    // two, both of which a half stores without rounding.
    EXPECT_EQ(NeuTtsSynthesizer::decodeCodes(*codec16, exact), synthAudioOf(exact));
    EXPECT_EQ(NeuTtsSynthesizer::decodeCodes(*codec32, exact), synthAudioOf(exact));
    std::vector<std::int64_t> many;
    // The codes pass 65536 and start over at i = 1772, where 65564 becomes 28. Many of them need
    // more bits than a half has, so this part uses the float32 codec. Of the 2500 codes, the first
    // 2000 are decoded and the rest dropped.
    for (int i = 0; i < 2500; ++i) many.push_back((i * 37) % 65536);
    EXPECT_EQ(NeuTtsSynthesizer::decodeCodes(*codec32, many),
              synthAudioOf(std::vector<std::int64_t>(many.begin(), many.begin() + 2000)));
    EXPECT_EQ(synthFailure([&] { NeuTtsSynthesizer::decodeCodes(*codec64, exact); }),
              "Model output 'unexpected dataType 65600' missing or has unexpected type");
}

TEST(NeuTtsOutputs, SeedsEachLayerAndRefusesCachesAndStatesOfOtherSizesOrTypes) {
    harness::TempFolder folder("neutts-seed");
    constexpr std::int64_t layerValues = NeuTtsConstants::layerElements;
    const auto kvK = MLMultiArray::make({28, layerValues}, MLMultiArrayDataType::float32);
    const auto kvV = MLMultiArray::make({28, layerValues}, MLMultiArrayDataType::float32);
    for (std::int64_t i = 0; i < 28 * layerValues; ++i) {
        // The largest value is 999 + 27 = 1026. The state buffers hold halves, which represent
        // whole numbers up to 2048 exactly, so the copies can be compared without a tolerance.
        // Adding the layer number makes a copy from the wrong layer visible.
        kvK->dataAs<float>()[i] = float(i % 1000 + i / layerValues);
        kvV->dataAs<float>()[i] = -float(i % 777);
    }
    writeDecode(folder / "decode.mlmodelc", {});
    const auto decode = coreml::MLModel::load(folder / "decode.mlmodelc");
    auto state = decode->makeState();
    NeuTtsSynthesizer::seedState(*state, *kvK, *kvV);
    for (const std::int64_t layer : {0, 13, 27})
        for (const std::int64_t at : {std::int64_t{0}, std::int64_t{999}, layerValues - 1}) {
            // The caches hold all layers one after another, while a state buffer holds a single
            // layer. Element 999 of kv_k_13 therefore comes from position 13 * layerValues + 999.
            // The first and last positions catch a copy that is shifted or cut short.
            const std::int64_t i = layer * layerValues + at;
            state->withMultiArray("kv_k_" + std::to_string(layer), [&](MLMultiArray& buffer) {
                EXPECT_EQ(buffer.valueAt(at), double(i % 1000 + layer)) << layer << " " << at;
            });
            state->withMultiArray("kv_v_" + std::to_string(layer),
                                  [&](MLMultiArray& buffer) { EXPECT_EQ(buffer.valueAt(at), -double(i % 777)); });
        }

    // One cache has the right type and too few values, the other the right size and the wrong
    // type. Each sits in a different argument, so the message must name the one at fault.
    const auto shortCache = MLMultiArray::make({28, layerValues - 1}, MLMultiArrayDataType::float32);
    const auto halfCache = MLMultiArray::make({28, layerValues}, MLMultiArrayDataType::float16);
    const auto message = [](const std::string& name) {
        return "Model output '" + name + "' missing or has unexpected type";
    };
    EXPECT_EQ(synthFailure([&] { NeuTtsSynthesizer::seedState(*state, *shortCache, *kvV); }), message("kv_k"));
    EXPECT_EQ(synthFailure([&] { NeuTtsSynthesizer::seedState(*state, *kvK, *halfCache); }), message("kv_v"));
    const struct {
        const char* label;
        nlohmann::json firstState;
    } states[] = {
        {"float32", {{"name", "kv_k_0"}, {"dataType", "float32"}, {"shape", {1, 4, 2048, 128}}}},
        {"half the size", {{"name", "kv_k_0"}, {"dataType", "float16"}, {"shape", {1, 4, 2048, 64}}}},
    };
    for (const auto& s : states) {
        KitOptions options;
        // Just kv_k_0 is changed and the other states stay valid, so the error has to come from
        // checking that buffer by name.
        options.firstState = s.firstState;
        writeDecode(folder / s.label / "decode.mlmodelc", options);
        auto other = coreml::MLModel::load(folder / s.label / "decode.mlmodelc")->makeState();
        EXPECT_EQ(synthFailure([&] { NeuTtsSynthesizer::seedState(*other, *kvK, *kvV); }), message("kv_k_0"))
            << s.label;
    }
}

TEST(NeuTtsSynthesis, ChecksSpeakerTopKReferenceAndPromptIdsBeforeAnyModelRuns) {
    KitOptions options;
    options.failingPrefill = 1;  // a prefill that runs fails with MLModelError
    SynthRepo repo(options);
    const NeuTtsSynthesizer synthesizer(repo.models);
    // With the samples folder moved away, reading any reference would fail. Getting the unknown
    // speaker message shows that the name is checked before a file is opened.
    fs::rename(repo.models.repoDir / "samples", repo.folder / "moved");
    EXPECT_EQ(synthFailure([&] { synthesizer.synthesize("hi", "Emily", "neutral", 1, 50, 0); }),
              "Unknown speaker 'Emily'. Available: emily, paul, sophie, steven");
    fs::rename(repo.folder / "moved", repo.models.repoDir / "samples");
    EXPECT_EQ(synthFailure([&] { synthesizer.synthesize("hi", "emily", "neutral", 1, 0, 0); }),
              "topK must be at least 1, got 0");
    EXPECT_EQ(synthFailure([&] { synthesizer.synthesize("hi", "emily", "neutral", kSynthNaN, 50, 0); }),
              "temperature must be a finite number, got nan");
    // The models were loaded before this write, so the error for code 70000 also shows that
    // references are read at each synthesis and not kept from loading.
    programkit::token_tts::writeText(repo.models.repoDir / "samples" / "paul.json",
                                     R"({"codes": [70000], "text": "a"})");
    EXPECT_THROW(synthesizer.synthesize("hi", "paul", "neutral", 1, 50, 0), nlohmann::json::out_of_range);
    EXPECT_THROW(synthesizer.synthesize("hi", "sophie", "Sad", 1, 50, 0), PromptError);

    // A speech-start id beyond 32 bits would wrap in "input_ids".
    nlohmann::json wide = tokenizerDocument();
    // 4294967296 is 2 to the power 32, so cutting it down to 32 bits would silently give id 0.
    for (auto& token : wide["added_tokens"])
        if (token["content"] == "<|SPEECH_GENERATION_START|>") token["id"] = 4294967296ll;
    programkit::token_tts::writeJson(repo.models.repoDir / "tokenizer.json", wide);
    // The tokenizer is swapped in a copy, so repo.models and the synthesizer built from it keep
    // the working tokenizer that the final call needs.
    NeuTtsModels widened = repo.models;
    widened.tokenizer = std::make_shared<const NeuTtsBpeTokenizer>(repo.models.repoDir / "tokenizer.json");
    EXPECT_EQ(synthFailure([&] { NeuTtsSynthesizer(widened).synthesize("hi", "emily", "neutral", 1, 50, 0); }),
              "Malformed tokenizer.json: prompt id 4294967296 does not fit the model's 32-bit input");
    // A tokenizer without the end token.
    nlohmann::json endless = tokenizerDocument();
    // Removing the last entry relies on tokenizerDocument listing <|SPEECH_GENERATION_END|> last.
    // A token added after it there would be removed instead.
    endless["added_tokens"].erase(endless["added_tokens"].size() - 1);
    programkit::token_tts::writeJson(repo.models.repoDir / "tokenizer.json", endless);
    widened.tokenizer = std::make_shared<const NeuTtsBpeTokenizer>(repo.models.repoDir / "tokenizer.json");
    EXPECT_EQ(synthFailure([&] { NeuTtsSynthesizer(widened).synthesize("hi", "emily", "neutral", 1, 50, 0); }),
              "Special token <|SPEECH_GENERATION_END|> missing from tokenizer vocabulary");
    // All checks passed: now the prefill runs.
    EXPECT_THROW(synthesizer.synthesize("hi", "emily", "neutral", 1, 50, 0), coreml::MLModelError);
}

TEST(NeuTtsSynthesis, SpeaksTheScriptedCodesAsAudioStepsOfOneHopEach) {
    SynthRepo repo;
    // A top-k of 1 takes the highest logit at each step, so neither the temperature of 0.7 nor the
    // seed 99 affects the result.
    const auto result = NeuTtsSynthesizer(repo.models).synthesize("Hello there", "paul", "sad", 0.7f, 1, 99);
    const auto codes = synthScript(repo.prompt("Hello there", 1, "sad"), 60);
    EXPECT_EQ(result.codeCount, 60);
    EXPECT_EQ(result.generatedTokenCount, 61);  // the end token counts
    EXPECT_EQ(result.samples.size(), 60u * NeuTtsConstants::hopLength);
    EXPECT_EQ(result.samples, synthAudioOf(codes));
    EXPECT_GE(result.prefillSeconds, 0);
    EXPECT_GT(result.decodeSeconds, 0);
    EXPECT_GE(result.codecSeconds, 0);
}

TEST(NeuTtsSynthesis, TheEndTokenWaitsForFiftyTokens) {
    KitOptions options;
    options.endFirst = true;  // the end token tops every step
    SynthRepo repo(options);
    // The end token is kept out of the choice for the first 50 tokens, so the scripted code,
    // second best at each step, is taken. Token 51 is the first that may be the end token, which
    // gives 51 tokens but 50 codes.
    const auto result = NeuTtsSynthesizer(repo.models).synthesize("a", "emily", "neutral", 1.0f, 1, 0);
    EXPECT_EQ(result.generatedTokenCount, NeuTtsConstants::minNewTokens + 1);
    EXPECT_EQ(result.codeCount, 50);
    EXPECT_EQ(result.samples, synthAudioOf(synthScript(repo.prompt("a", 0, "neutral"), 50)));
}

TEST(NeuTtsSynthesis, WithoutAnEndTokenSamplesUpToTheLastPositionAndCapsTheCodec) {
    KitOptions options;
    options.codeCount = -1;
    SynthRepo repo(options);
    const auto prompt = repo.prompt("", 3, "neutral");
    const auto length = static_cast<std::int64_t>(prompt.size());
    const auto result = NeuTtsSynthesizer(repo.models).synthesize("", "steven", "neutral", 1.0f, 1, 5);
    // The prompt has three markers, the 11 bytes of "ref steven" and its joining space, and four
    // codes: 18 ids. That leaves 2047 - 18 = 2029 tokens, none of them an end token, so the two
    // counts agree.
    EXPECT_EQ(result.generatedTokenCount, 2047 - length);
    EXPECT_EQ(result.codeCount, 2047 - length);
    ASSERT_GT(result.codeCount, 2000);
    // The counts report all the generated codes, while the audio covers the first 2000, the most
    // the codec is given.
    EXPECT_EQ(result.samples, synthAudioOf(synthScript(prompt, 2000)));
}

TEST(NeuTtsSynthesis, TheSeedFixesTheTokens) {
    SynthRepo repo;
    const NeuTtsSynthesizer synthesizer(repo.models);
    // A wide, hot draw: the peak wins only about a third of the steps.
    const auto first = synthesizer.synthesize("seeded", "sophie", "fearful", 3.0f, 50, 1234);
    const auto again = synthesizer.synthesize("seeded", "sophie", "fearful", 3.0f, 50, 1234);
    EXPECT_EQ(first.samples, again.samples);
    EXPECT_EQ(first.codeCount, again.codeCount);
    EXPECT_EQ(first.generatedTokenCount, again.generatedTokenCount);
    // The draws did choose: these are not the scripted peaks alone.
    EXPECT_NE(first.samples, synthAudioOf(synthScript(repo.prompt("seeded", 2, "fearful"), first.codeCount)));
}

// Tokens outside the speech range are dropped when the codes are extracted. If none remain, the
// run must fail and not return empty audio.
TEST(NeuTtsSynthesis, OnlyTextTokensIsNoSpeech) {
    KitOptions options;
    options.textOnly = true;
    SynthRepo repo(options);
    EXPECT_EQ(synthFailure([&] { NeuTtsSynthesizer(repo.models).synthesize("a", "emily", "angry", 1.0f, 1, 0); }),
              "The language model produced no speech tokens");
}
