/*
 * Checks how the Cohere recogniser loads its models and vocabulary and turns token ids into text.
 * The loading tests write bundles or a vocab.json into a temporary folder, call the static
 * functions of CoherePipeline on it, and compare the returned values or the exact error text. The
 * cache tests vary what a decoder declares about its inputs and expect either a slot count or a
 * refusal. The extent and text tests need no files and run from tables of input and expected
 * output. Message wording and log order are part of what is asserted, so rewording either in the
 * pipeline breaks tests here.
 */
#include "Vocalith/ASR/Cohere/CoherePipeline.hpp"
#include "platform/coreml/MLModelError.hpp"
#include "tests/Vocalith/ASR/Cohere/CohereKit.hpp"
#include "tests/support/Caught.hpp"
#include "tests/support/LogCapture.hpp"
#include "tools/harness/TempFolder.hpp"
#include "tests/support/standin/WriteBundle.hpp"

#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace {

namespace fs = std::filesystem;
using namespace vocalith;
using coreml::MLComputeUnits;
using coreml::MLMultiArrayShapeConstraint;
using coreml::MLMultiArrayShapeConstraintType;
using Variant = CoherePipeline::DecoderVariant;
using nlohmann::json;

// A decoder bundle whose cache and mask inputs are as given.
void writeDecoder(const fs::path& bundle, const json& cacheInput, const std::optional<json>& maskInput) {
    // The explicit array call keeps a single object as a list of one, so an absent mask still
    // yields a list of inputs.
    json inputs = json::array({cacheInput});
    if (maskInput) inputs.push_back(*maskInput);
    // The tests load this bundle and probe it without asking for a prediction, so its declared
    // inputs are what matter and the executor and logits are filler.
    coreml::testing::writeBundle(bundle, {{"functions",
                                           {{{"name", "main"},
                                             {"inputs", inputs},
                                             {"outputs", {{{"name", "logits"}, {"shape", {1, 1, 4}}}}},
                                             {"executor", {{"kind", "zeros"}}}}}}});
}

// The slot count is the third dimension: {1, 8, 108, 128} declares 108 slots.
json cache(std::vector<int64_t> shape) { return {{"name", "k_cache_0"}, {"dataType", "float16"}, {"shape", shape}}; }
// The mask length is the last dimension, which the probe compares with the slot count for some
// variants.
json maskOf(int64_t length) {
    return {{"name", "attention_mask"}, {"dataType", "float16"}, {"shape", {1, 1, 1, length}}};
}

// GoogleTest builds a new fixture for each test, so files written by one test are not in the
// folder object of another.
class CohereModelSet : public ::testing::Test {
protected:
    harness::TempFolder folder_;
    // Initialised from folder_, so it must stay declared after it: members are constructed in
    // declaration order.
    const fs::path dir_ = folder_.path();
};

TEST_F(CohereModelSet, LoadsTheKitFolderWithItsCacheGeometry) {
    cohere_kit::writeModelFolder(dir_, {.variant = Variant::v3, .slots = 108});
    // Starts after the folder is written and before loading, so the list compared below holds the
    // lines of the load.
    const testsupport::LogCapture log;
    // No compute units are passed, so the expectations below pin the default: CPU and Neural
    // Engine for both models.
    const auto models = CoherePipeline::loadModels(dir_, dir_, dir_, Variant::v3);
    EXPECT_EQ(models.cacheLength, 108);
    EXPECT_EQ(models.cacheDataType, coreml::MLMultiArrayDataType::float16);
    EXPECT_EQ(models.decoderVariant, Variant::v3);
    EXPECT_EQ(models.encoderComputeUnits, MLComputeUnits::cpuAndNeuralEngine);
    EXPECT_EQ(models.decoderComputeUnits, MLComputeUnits::cpuAndNeuralEngine);
    // The field above is what the result reports; this is what the encoder was really loaded with.
    // Both have to agree.
    EXPECT_EQ(models.encoder->configuration().computeUnits, MLComputeUnits::cpuAndNeuralEngine);
    EXPECT_EQ(models.vocabulary.size(), static_cast<std::size_t>(cohere_kit::kVocabularySize));
    const fs::path decoder = dir_ / "cohere_decoder_cache_external_v3.mlmodelc";
    // Whole-list equality fixes the order (encoder, decoder, cache, vocabulary) and fails on an
    // extra line. The 48 is written out, so it has to change together with the kit's vocabulary
    // size.
    EXPECT_EQ(log.messages(), (std::vector<std::string>{
                                  "Loading encoder from " + (dir_ / "cohere_encoder.mlmodelc").string() + " (cpu-ane)",
                                  "Loading decoder from " + decoder.string() + " (cpu-ane)",
                                  "Decoder v3: 108-slot KV cache",
                                  "Loaded vocabulary with 48 tokens",
                              }));
}

TEST_F(CohereModelSet, ComputeUnitsPreferTheSpecificChoice) {
    cohere_kit::writeModelFolder(dir_, {.variant = Variant::v2, .cacheType = "float32"});
    // The three trailing arguments are the shared choice, the encoder's own and the decoder's own.
    // The encoder has none and falls back to cpuOnly; the decoder's all wins over the shared
    // cpuOnly.
    const auto models = CoherePipeline::loadModels(dir_, dir_, dir_, Variant::v2, MLComputeUnits::cpuOnly, std::nullopt,
                                                   MLComputeUnits::all);
    EXPECT_EQ(models.encoderComputeUnits, MLComputeUnits::cpuOnly);
    EXPECT_EQ(models.decoderComputeUnits, MLComputeUnits::all);
    EXPECT_EQ(models.encoder->configuration().computeUnits, MLComputeUnits::cpuOnly);
    EXPECT_EQ(models.decoder->configuration().computeUnits, MLComputeUnits::all);
    // The cache type follows what the bundle declares: float32 here, float16 in the test above.
    EXPECT_EQ(models.cacheDataType, coreml::MLMultiArrayDataType::float32);

    // The last row casts 7, a value outside the four named units, to show that describe has a
    // fallback text for it.
    const struct {
        MLComputeUnits units;
        const char* text;
    } names[] = {{MLComputeUnits::cpuOnly, "cpu-only"},
                 {MLComputeUnits::cpuAndGPU, "cpu-gpu"},
                 {MLComputeUnits::all, "all"},
                 {MLComputeUnits::cpuAndNeuralEngine, "cpu-ane"},
                 {static_cast<MLComputeUnits>(7), "unknown"}};
    for (const auto& n : names) EXPECT_EQ(CoherePipeline::describe(n.units), n.text);
}

TEST_F(CohereModelSet, MissingDecoderFailsBeforeAnythingLoads) {
    // Neither bundle exists: the decoder is named, the encoder never tried.
    const auto error = testsupport::caught<CohereAsrError>(
        [&] { CoherePipeline::loadModels(dir_ / "enc", dir_ / "dec", dir_, Variant::v1); });
    // ASSERT rather than EXPECT, because the lines below dereference the optional.
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->errorCase(), CohereAsrError::Case::modelNotFound);
    EXPECT_EQ(std::string(error->what()), "Model not found: Decoder not found at " +
                                              (dir_ / "dec" / "cohere_decoder_cache_external.mlmodelc").string() +
                                              " (variant: v1).");

    // With the decoder present a missing encoder is the runtime's own error.
    cohere_kit::writeModelFolder(dir_ / "dec", {.variant = Variant::v1});
    // The folder just written also holds an encoder, but the encoder is looked up under enc, which
    // was never created. The differing error type shows that the decoder check passed and the
    // failure came from loading the encoder.
    EXPECT_THROW(CoherePipeline::loadModels(dir_ / "enc", dir_ / "dec", dir_ / "dec", Variant::v1),
                 coreml::MLModelError);
}

TEST_F(CohereModelSet, CacheProbe) {
    // One path serves all the cases, so the expected messages can be built before any bundle
    // exists.
    const std::string path = (dir_ / "d.mlmodelc").string();
    const std::string notCacheExternal =
        "Decoding failed: Decoder at " + path + " is not cache-external (missing rank-4 k_cache_0).";
    // For v2 and v3 the mask length must equal the slot count, so 107 against 108 fails, as does a
    // missing mask on v2; v1 accepts both. An enumerated cache counts by its largest shape: 108,
    // though the default shape says 64. The cap works out as 8 × 4096 × 128 values × 2 bytes = 8
    // MiB a cache, times 8 key and 8 value caches = 128 MiB. An upper bound of -1 means unbounded
    // and is reported as the largest int64_t, while the message still prints the default shape.
    const struct {
        const char* name;
        json cacheInput;
        std::optional<json> mask;
        Variant variant;
        int slots;  // 0: fails with `message`
        std::string message;
    } cases[] = {
        {"v3 with a 108 mask", cache({1, 8, 108, 128}), maskOf(108), Variant::v3, 108, ""},
        {"v3 with a 107 mask", cache({1, 8, 108, 128}), maskOf(107), Variant::v3, 0,
         "Decoding failed: Decoder at " + path +
             ": static attention_mask length does not match the 108-slot KV cache (variant v3)."},
        {"v2 with a 107 mask", cache({1, 8, 108, 128}), maskOf(107), Variant::v2, 0,
         "Decoding failed: Decoder at " + path +
             ": static attention_mask length does not match the 108-slot KV cache (variant v2)."},
        {"v1 with a 107 mask", cache({1, 8, 108, 128}), maskOf(107), Variant::v1, 108, ""},
        {"v2 without a mask", cache({1, 8, 108, 128}), std::nullopt, Variant::v2, 0,
         "Decoding failed: Decoder at " + path +
             ": static attention_mask length does not match the 108-slot KV cache (variant v2)."},
        {"rank 3", cache({8, 108, 128}), maskOf(108), Variant::v3, 0, notCacheExternal},
        {"no k_cache_0",
         {{"name", "k_cache_1"}, {"shape", {1, 8, 108, 128}}},
         maskOf(108),
         Variant::v1,
         0,
         notCacheExternal},
        {"empty", cache({1, 8, 0, 128}), maskOf(0), Variant::v1, 0,
         "Decoding failed: Decoder at " + path + " declares an empty KV cache (k_cache_0 shape [1, 8, 0, 128])."},
        {"enumerated",
         {{"name", "k_cache_0"}, {"shape", {1, 8, 64, 128}}, {"enumeratedShapes", {{1, 8, 64, 128}, {1, 8, 108, 128}}}},
         maskOf(108),
         Variant::v3,
         108,
         ""},
        // Caches of 128 MiB in float16 at most: 4,096 slots, not one more.
        {"4096 slots", cache({1, 8, 4096, 128}), std::nullopt, Variant::v1, 4096, ""},
        {"4097 slots", cache({1, 8, 4097, 128}), std::nullopt, Variant::v1, 0,
         "Decoding failed: Decoder at " + path +
             " declares a KV cache of 4097 slots (k_cache_0 shape [1, 8, 4097, 128])."},
        {"unbounded range",
         {{"name", "k_cache_0"}, {"shape", {1, 8, 1, 128}}, {"shapeRange", {{1, 1}, {8, 8}, {1, -1}, {128, 128}}}},
         std::nullopt,
         Variant::v1,
         0,
         "Decoding failed: Decoder at " + path +
             " declares a KV cache of 9223372036854775807 slots (k_cache_0 shape [1, 8, 1, 128])."},
    };
    for (const auto& c : cases) {
        writeDecoder(path, c.cacheInput, c.mask);
        const auto decoder = coreml::MLModel::load(path);
        if (c.slots > 0) {
            EXPECT_EQ(CoherePipeline::probeCacheLength(*decoder, c.variant, path), c.slots) << c.name;
        } else {
            const auto error = testsupport::caught<CohereAsrError>(
                [&] { CoherePipeline::probeCacheLength(*decoder, c.variant, path); });
            ASSERT_TRUE(error.has_value());
            // A decoder that exists but cannot be used is decodingFailed; a missing one is
            // modelNotFound.
            EXPECT_EQ(error->errorCase(), CohereAsrError::Case::decodingFailed) << c.name;
            EXPECT_EQ(std::string(error->what()), c.message) << c.name;
        }
        // Clears the shared path so that nothing of this bundle remains under the next case's.
        fs::remove_all(path);
    }
}

TEST(CohereMaxExtent, LargestAdmittedSize) {
    const std::vector<int64_t> shape{1, 8, 64, 128};
    // The third shape has only two dimensions and cannot answer for dimension 2, so the result is
    // the larger of 64 and 108.
    MLMultiArrayShapeConstraint enumerated{
        MLMultiArrayShapeConstraintType::enumerated, {{1, 8, 64, 128}, {1, 8, 108, 128}, {1, 8}}, {}};
    MLMultiArrayShapeConstraint range{MLMultiArrayShapeConstraintType::range, {}, {{1, 1}, {8, 8}, {1, 108}}};
    // No listed shape reaches dimension 2, so the answer falls back to the default shape's 64.
    MLMultiArrayShapeConstraint none{MLMultiArrayShapeConstraintType::enumerated, {{1, 8}}, {}};
    // Dimensions outside the shape, -1 and 4 for a rank of 4, give 0 instead of reading out of
    // bounds.
    const struct {
        std::optional<MLMultiArrayShapeConstraint> constraint;
        int64_t dimension;
        int64_t extent;
    } cases[] = {
        {std::nullopt, 2, 64}, {enumerated, 2, 108}, {range, 2, 108},
        {range, 3, 128},  // ranges end short: the shape
        {none, 2, 64},         {enumerated, -1, 0},  {enumerated, 4, 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(CoherePipeline::maxExtent(shape, c.constraint, c.dimension), c.extent) << c.dimension;
}

TEST_F(CohereModelSet, Vocabularies) {
    // A wrong container or a value that is not a string rejects the whole file, while a key that
    // is not an integer only loses its entry. "+7", "-2" and "07" parse; a leading space, trailing
    // letters and a number too large for the id type do not. An empty object is a valid, empty
    // vocabulary.
    const struct {
        const char* json;
        std::optional<CoherePipeline::Vocabulary> vocabulary;  // none: "Invalid vocab.json format"
    } cases[] = {
        {R"(["a", "b"])", std::nullopt},
        {R"({"5": "a", "6": 7})", std::nullopt},
        {R"({"5": "a", "x": "b"})", CoherePipeline::Vocabulary{{5, "a"}}},
        {R"({"+7": "p", "-2": "m", "07": "z", " 8": "s", "9a": "t", "99999999999999999999": "o"})",
         CoherePipeline::Vocabulary{{7, "z"}, {-2, "m"}}},
        {R"({})", CoherePipeline::Vocabulary{}},
    };
    for (const auto& c : cases) {
        // The temporary stream closes at the end of this statement, so the text is on disk before
        // the load.
        std::ofstream(dir_ / "vocab.json") << c.json;
        if (c.vocabulary) {
            auto loaded = CoherePipeline::loadVocabulary(dir_);
            if (c.vocabulary->count(7)) loaded[7] = "z";  // "+7" and "07" name one id: either may win
            EXPECT_EQ(loaded, *c.vocabulary) << c.json;
        } else {
            const auto error = testsupport::caught<CohereAsrError>([&] { CoherePipeline::loadVocabulary(dir_); });
            ASSERT_TRUE(error.has_value());
            EXPECT_STREQ(error->what(), "Model not found: Invalid vocab.json format") << c.json;
        }
    }
    // Refused at the first value that is not a string, before the broken rest is read.
    std::ofstream(dir_ / "vocab.json") << R"({"5": 7, "6": )";
    const auto early = testsupport::caught<CohereAsrError>([&] { CoherePipeline::loadVocabulary(dir_); });
    ASSERT_TRUE(early.has_value());
    EXPECT_STREQ(early->what(), "Model not found: Invalid vocab.json format");
    std::ofstream(dir_ / "vocab.json") << "{not json";
    // Malformed JSON surfaces as the parser's own exception, not as the CohereAsrError used for a
    // wrong format.
    EXPECT_THROW(CoherePipeline::loadVocabulary(dir_), nlohmann::json::parse_error);
    // Beyond the hub reader's caps: the engine's own error, naming the file and the cap.
    {
        // The enclosing block closes the stream, and so flushes it, before the file is loaded.
        std::ofstream many(dir_ / "vocab.json");
        many << '{';
        // The inclusive bound writes ids 0 to 262144, which is 262145 entries, one over the cap.
        // At about 3.0 million bytes the file stays below the 4 MiB cap, so it is the entry count
        // that gets refused.
        for (int id = 0; id <= 1 << 18; ++id) many << (id ? ",\"" : "\"") << id << "\":\"\"";
        many << '}';
    }
    const auto crowded = testsupport::caught<CohereAsrError>([&] { CoherePipeline::loadVocabulary(dir_); });
    ASSERT_TRUE(crowded.has_value());
    EXPECT_EQ(std::string(crowded->what()), "Model not found: Invalid vocab.json: " + (dir_ / "vocab.json").string() +
                                                " has more than the 262144 entries allowed in a batch recogniser "
                                                "vocabulary");
    // Grows the same file to 4194305 bytes, one over the size cap. It still has too many entries,
    // yet the size is what gets reported, so that limit is checked first.
    fs::resize_file(dir_ / "vocab.json", (std::uintmax_t{4} << 20) + 1);
    const auto huge = testsupport::caught<CohereAsrError>([&] { CoherePipeline::loadVocabulary(dir_); });
    ASSERT_TRUE(huge.has_value());
    EXPECT_EQ(std::string(huge->what()), "Model not found: Invalid vocab.json: " + (dir_ / "vocab.json").string() +
                                             " is larger than the 4 MiB cap of a batch recogniser vocabulary");
    // Covers the missing file and also frees the name for the pipe made below.
    fs::remove(dir_ / "vocab.json");
    EXPECT_THROW(CoherePipeline::loadVocabulary(dir_), std::system_error);
    // A pipe under the name is refused before it is opened (opening one without a writer blocks).
    ASSERT_EQ(::mkfifo((dir_ / "vocab.json").c_str(), 0600), 0);
    // The ASSERT on mkfifo matters: had it failed, the file would simply be missing and this line
    // would pass for the wrong reason.
    EXPECT_THROW(CoherePipeline::loadVocabulary(dir_), std::system_error);
}

TEST(CohereText, TokensToText) {
    // E2 96 81 is U+2581, the mark for the start of a word, which becomes a space in the text. Its
    // literal is split from "caf" because c, a and f are hex digits and would otherwise be read as
    // part of the \x81 escape.
    const CoherePipeline::Vocabulary vocabulary{{0, "<unk>"},
                                                {3, "</s>"},
                                                {4, "<s>"},
                                                {5, "<|pnc|>"},
                                                {10,
                                                 "\xE2\x96\x81"
                                                 "caf"},
                                                {11, "<0xC3>"},
                                                {12, "<0xa9>"},
                                                {13, "<0xFF>"},
                                                {14,
                                                 "\xE2\x96\x81"
                                                 "ok"},
                                                {15, ""},
                                                {16, "<0xZZ>"},
                                                {17, "\t"},
                                                {18, "\n"}};
    // Byte pieces are gathered until they form UTF-8: C3 then A9 gives one character, while C3
    // alone at the end or a lone FF becomes one U+FFFD.
    const struct {
        std::vector<int> ids;
        std::string text;
    } cases[] = {
        {{}, ""},
        {{0, 3, 4, 5, 10}, "caf"},             // specials dropped, no leading space
        {{10, 11, 12}, "caf\xC3\xA9"},         // two byte pieces make é
        {{10, 13, 14}, "caf\xEF\xBF\xBD ok"},  // a lone FF is U+FFFD, flushed before the next piece
        {{10, 11}, "caf\xEF\xBF\xBD"},         // an unfinished sequence at the end
        {{99, 15, 14, 16}, "ok<0xZZ>"},        // unknown ids and empty pieces skipped; not a byte
        {{17, 14, 17}, "ok"},                  // tabs trimmed at both ends
        {{14, 18}, "ok\n"},                    // line breaks are not
    };
    for (const auto& c : cases) EXPECT_EQ(CoherePipeline::convertTokensToText(c.ids, vocabulary), c.text);

    // The accepted form is exactly "<0x", two hex digits of either case, and ">". An upper-case X,
    // a third digit or a missing "<" gives no byte, even when the length is right, as in "0x41>>".
    const struct {
        const char* piece;
        std::optional<unsigned char> byte;
    } bytes[] = {{"<0x41>", 0x41},          {"<0xff>", 0xFF},         {"<0x4G>", std::nullopt},
                 {"<0x411>", std::nullopt}, {"<0X41>", std::nullopt}, {"0x41>>", std::nullopt}};
    for (const auto& b : bytes) EXPECT_EQ(CoherePipeline::parseByteFallback(b.piece), b.byte) << b.piece;
}

}  // namespace
