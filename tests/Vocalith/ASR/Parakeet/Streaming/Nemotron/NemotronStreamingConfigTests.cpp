/*
 * Pins down the streaming geometry of the Nemotron speech engine, from chunk tiers and config
 * values to the shape of the mel arrays. Reading and validating are separate steps: read takes
 * whatever converts exactly and fills the rest from the reader defaults, while validate refuses
 * values the engine cannot run with. A config that came from a file therefore has to pass validate
 * before anything is allocated from it. The metadata tests go through real files in a temporary
 * folder, whereas the validation test changes default configs in memory. One mel frame advances
 * 160 samples, which ties the chunk sample counts to the extractor's frame counts.
 */
#include "Vocalith/ASR/Parakeet/ASRError.hpp"
#include "Vocalith/ASR/Parakeet/Streaming/Nemotron/NemotronMelExtractor.hpp"
#include "Vocalith/ASR/Parakeet/Streaming/Nemotron/NemotronStreamingConfig.hpp"
#include "tests/support/Caught.hpp"
#include "tests/support/ChildProcess.hpp"
#include "tools/harness/TempFolder.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace vocalith {
namespace {

using testsupport::caught;
using harness::TempFolder;

// Each tier carries two unrelated folder names: 2240 maps to "nemotron_coreml_2240ms" as the
// subdirectory and to "nemotron-streaming/2240ms" as the repository's folder. A new tier needs a
// row here so that both spellings stay in step with the raw value.
TEST(NemotronChunkSizeTest, TiersNameTheirRepositoriesAndFolders) {
    struct Case {
        int raw;
        std::optional<NemotronChunkSize> size;
        Repo repository;
        std::string subdirectory;
    };
    const std::vector<Case> cases = {
        {2240, NemotronChunkSize::ms2240, Repo::nemotronStreaming2240, "nemotron_coreml_2240ms"},
        {1120, NemotronChunkSize::ms1120, Repo::nemotronStreaming1120, "nemotron_coreml_1120ms"},
        {560, NemotronChunkSize::ms560, Repo::nemotronStreaming560, "nemotron_coreml_560ms"},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(fromRawValue<NemotronChunkSize>(c.raw), c.size);
        EXPECT_EQ(repo(*c.size), c.repository);
        EXPECT_EQ(subdirectory(*c.size), c.subdirectory);
        EXPECT_EQ(std::string(folderName(c.repository)), "nemotron-streaming/" + std::to_string(c.raw) + "ms");
    }
    // A raw value between tiers is not rounded to a neighbour: 500 gives no tier, not the 560 ms
    // one.
    EXPECT_EQ(fromRawValue<NemotronChunkSize>(500), std::nullopt);
}

TEST(NemotronStreamingConfigTest, BuiltInReaderAndTierGeometries) {
    struct Case {
        std::string label;
        NemotronStreamingConfig config;
        int64_t chunkMs, chunkMelFrames, totalMelFrames, chunkSamples;
    };
    // The rows follow one rule: a mel frame covers 10 ms, the total adds the 9 cached frames, and
    // a frame is 160 samples. For 1120 ms that is 112 frames, 112 + 9 = 121 in total and 112 * 160
    // = 17'920 samples. The two fallbacks differ: no tier means 2240 ms, but the reader starts
    // from 1120 ms.
    const std::vector<Case> cases = {
        {"defaults", NemotronStreamingConfig::defaults(), 2240, 224, 233, 35'840},
        {"reader", NemotronStreamingConfig::readerDefaults(), 1120, 112, 121, 17'920},
        {"no tier", NemotronStreamingConfig::forChunkSize(std::nullopt), 2240, 224, 233, 35'840},
        {"2240", NemotronStreamingConfig::forChunkSize(NemotronChunkSize::ms2240), 2240, 224, 233, 35'840},
        {"1120", NemotronStreamingConfig::forChunkSize(NemotronChunkSize::ms1120), 1120, 112, 121, 17'920},
        {"560", NemotronStreamingConfig::forChunkSize(NemotronChunkSize::ms560), 560, 56, 65, 8'960},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(c.config.chunkMs, c.chunkMs);
        EXPECT_EQ(c.config.chunkMelFrames, c.chunkMelFrames);
        EXPECT_EQ(c.config.totalMelFrames, c.totalMelFrames);
        EXPECT_EQ(c.config.chunkSamples(), c.chunkSamples);
        // From here on the expected values are constants, because cache depth, blank index and
        // cache shapes do not vary with the tier.
        EXPECT_EQ(c.config.preEncodeCache, 9);
        EXPECT_EQ(c.config.blankIdx, 1024);
        EXPECT_EQ(c.config.cacheChannelShape, (std::vector<int64_t>{1, 24, 70, 1024}));
        EXPECT_EQ(c.config.cacheTimeShape, (std::vector<int64_t>{1, 24, 1024, 8}));
        EXPECT_NO_THROW(c.config.validate());
    }
}

// GoogleTest builds a new fixture for each test, so no test sees a metadata file left by another.
class MetadataTest : public ::testing::Test {
protected:
    // Takes the same path as production input, through a file on disk. The name is fixed, so table
    // loops rely on each write replacing the previous content.
    NemotronStreamingConfig read(const std::string& bytes) {
        return NemotronStreamingConfig::read(folder_.write("metadata.json", bytes));
    }
    TempFolder folder_;
};

TEST_F(MetadataTest, AFileOverTheMetadataCapIsRefusedNamingFileAndCap) {
    const auto path = folder_.write("metadata.json", "{}");
    // Grows the file to 1'048'577 bytes, one past the cap, without building the content in memory.
    // The added bytes are zeros and would not parse as JSON either, so the message check below is
    // what proves that size was the reason.
    std::filesystem::resize_file(path, (std::uintmax_t{1} << 20) + 1);
    const auto error = caught<ASRError>([&] { NemotronStreamingConfig::read(path); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->errorCase(), ASRError::Case::processingFailed);
    EXPECT_NE(std::string(error->what()).find(path.string() + " is larger than the 1 MiB cap of a model metadata file"),
              std::string::npos)
        << error->what();
}

// Hostile "metadata.json" files end in a child held to a memory limit: refused before they cost
// more than a small multiple of their size, or, when they read, refused by validation before a
// stream allocates what they declare.
TEST_F(MetadataTest, HostileMetadataFailsFastWithinItsSize) {
    constexpr std::int64_t MiB = std::int64_t{1} << 20;
    // Stays below the 1 MiB cap at roughly 870'000 bytes, so the size check alone cannot refuse
    // it. The last key is appended without a comma, which keeps the text valid JSON and leaves the
    // sheer number of keys as the thing under test.
    std::string manyKeys = "{";
    for (int i = 0; i < 80'000; ++i) manyKeys += "\"k" + std::to_string(i) + "\":0,";
    manyKeys += "\"chunk_mel_frames\":112}";
    struct Case {
        const char* name;
        std::string content;
        int outcome;  // 0: reads and validates, 1: refused with the engine's error
    };
    // The cases fail at different stages. The nesting exceeds the file cap, while the two small
    // geometry files are harmless to parse and are refused for what they declare: 1 * 128 * 1024 *
    // 1024 is 2^27 elements, and 60'000 frames * 160 samples is 600 seconds at 16 kHz. The real
    // geometry guards against limits so tight that they refuse a genuine model.
    const std::vector<Case> cases = {
        {"60 MB of nesting", std::string(60'000'000, '['), 1},
        {"900 KB of keys", manyKeys, 1},
        {"150 bytes declaring 2^27-element caches",
         R"({"cache_channel_shape": [1, 128, 1024, 1024], "chunk_mel_frames": 112, "total_mel_frames": 121})", 1},
        {"10 minutes of mel frames per chunk", R"({"chunk_mel_frames": 60000, "total_mel_frames": 60009})", 1},
        {"the real 1120 ms geometry", R"({"chunk_mel_frames": 112, "chunk_ms": 1120, "total_mel_frames": 121})", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = folder_.write("metadata.json", c.content);
        const auto outcome = testsupport::runInChild(
            [&] {
                // Read and validate run together in the child, so its memory growth covers both.
                // An ASRError of another kind returns 2, which matches no row and fails the test.
                try {
                    NemotronStreamingConfig::read(path).validate();
                    return 0;
                } catch (const ASRError& error) {
                    return error.errorCase() == ASRError::Case::processingFailed ? 1 : 2;
                }
            },
            {.residentGrowthBytes = 24 * MiB});
        // The status is compared only after a normal exit is established, since a child that ended
        // otherwise has no return value to judge.
        ASSERT_EQ(outcome.end, testsupport::ChildOutcome::End::exited);
        EXPECT_EQ(outcome.status, c.outcome);
        EXPECT_LE(outcome.peakGrowth, 24 * MiB);
    }
}

TEST_F(MetadataTest, KeysAreTakenOnlyWhenTheirValuesConvertExactly) {
    const NemotronStreamingConfig reader = NemotronStreamingConfig::readerDefaults();
    struct Case {
        std::string json;
        int64_t chunkMs;
        std::vector<int64_t> timeShape;
    };
    const std::vector<int64_t> defaultTime{1, 24, 1024, 8};
    // A value that does not convert exactly is ignored without an error, leaving the reader
    // default. 2240.0 is taken because it is integral, 560.5 is not, and 18446744073709551615
    // exceeds int64_t. Conversion is not a range check: -5 is taken and left for validate. Arrays
    // are taken whole or not at all, so one bad element such as 3.5 keeps the default shape, while
    // an empty array is taken as empty.
    const std::vector<Case> cases = {
        {"{}", 1120, defaultTime},
        {R"({"chunk_ms": 560})", 560, defaultTime},
        {R"({"chunk_ms": 1120.0})", 1120, defaultTime},
        {R"({"chunk_ms": 2240.0})", 2240, defaultTime},
        {R"({"chunk_ms": 560.5})", 1120, defaultTime},
        {R"({"chunk_ms": "560"})", 1120, defaultTime},
        {R"({"chunk_ms": true})", 1120, defaultTime},
        {R"({"chunk_ms": null})", 1120, defaultTime},
        {R"({"chunk_ms": [560]})", 1120, defaultTime},
        {R"({"chunk_ms": 1e300})", 1120, defaultTime},
        {R"({"chunk_ms": 18446744073709551615})", 1120, defaultTime},
        {R"({"chunk_ms": -5})", -5, defaultTime},
        {R"({"cache_time_shape": [1, 24, "x", 8]})", 1120, defaultTime},
        {R"({"cache_time_shape": [1, 2, 3.0]})", 1120, {1, 2, 3}},
        {R"({"cache_time_shape": [1, 2, 3.5]})", 1120, defaultTime},
        {R"({"cache_time_shape": []})", 1120, {}},
        {R"({"cache_time_shape": 7, "unknown": {"a": 1}})", 1120, defaultTime},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        const auto config = read(c.json);
        EXPECT_EQ(config.chunkMs, c.chunkMs);
        EXPECT_EQ(config.cacheTimeShape, c.timeShape);
        // Keys are independent: a chunk_ms of 560 does not recompute the frame counts, which stay
        // at the reader's 112 and 121.
        EXPECT_EQ(config.chunkMelFrames, reader.chunkMelFrames);
        EXPECT_EQ(config.totalMelFrames, reader.totalMelFrames);
    }
    // Read does not cross-check the values either: 56 + 7 is not 65, and the file still loads as
    // written.
    const auto full = read(R"({"chunk_mel_frames": 56, "total_mel_frames": 65, "mel_features": 80,
        "blank_idx": 8192, "decoder_layers": 1, "decoder_hidden": 320, "pre_encode_cache": 7, "sample_rate": 8000,
        "vocab_size": 8192, "encoder_dim": 512, "cache_channel_shape": [1, 2]})");
    // 56 frames * 160 samples, although this file sets sample_rate to 8000: the chunk length
    // follows the frame count, not the rate.
    EXPECT_EQ(full.chunkSamples(), 8'960);
    EXPECT_EQ(full.totalMelFrames, 65);
    EXPECT_EQ(full.melFeatures, 80);
    EXPECT_EQ(full.blankIdx, 8192);
    EXPECT_EQ(full.decoderLayers, 1);
    EXPECT_EQ(full.decoderHidden, 320);
    EXPECT_EQ(full.preEncodeCache, 7);
    EXPECT_EQ(full.sampleRate, 8000);
    EXPECT_EQ(full.vocabSize, 8192);
    EXPECT_EQ(full.encoderDim, 512);
    EXPECT_EQ(full.cacheChannelShape, (std::vector<int64_t>{1, 2}));
}

TEST_F(MetadataTest, FilesThatAreNoObjectOrNoJsonAreRefused) {
    // Each of these is valid JSON whose top level is not an object, which gives the engine's own
    // error.
    for (const std::string bytes : {"[1, 2]", "\"text\"", "3"}) {
        const auto error = caught<ASRError>([&] { read(bytes); });
        ASSERT_TRUE(error) << bytes;
        EXPECT_STREQ(error->what(), "ASR processing failed: Invalid metadata.json format");
    }
    // Broken JSON and an absent file surface as the exceptions of the JSON and filesystem
    // libraries, so a caller that catches only ASRError will not intercept them.
    EXPECT_THROW(read(R"({"chunk_ms": 5)"), nlohmann::json::parse_error);
    EXPECT_THROW(NemotronStreamingConfig::read(folder_ / "absent.json"), std::filesystem::filesystem_error);
}

TEST(NemotronStreamingConfigTest, ValidationNamesTheFirstValueTheEngineCannotRunWith) {
    struct Case {
        std::function<void(NemotronStreamingConfig&)> change;
        std::string key;  // empty: valid
    };
    // The single-field rows probe both ends of a range, such as a blank index that must fit in 32
    // signed bits: INT32_MAX passes and 2^31 does not. Order matters too: a total of 0 also leaves
    // the cache no smaller than the total, yet total_mel_frames is the key reported.
    const std::vector<Case> cases = {
        {[](auto& c) { c.chunkMelFrames = 0; }, "chunk_mel_frames"},
        {[](auto& c) { c.chunkMelFrames = -3; }, "chunk_mel_frames"},
        {[](auto& c) { c.chunkMelFrames = int64_t{1} << 60; }, "chunk_mel_frames"},
        {[](auto& c) { c.preEncodeCache = -1; }, "pre_encode_cache"},
        {[](auto& c) { c.preEncodeCache = c.totalMelFrames; }, "pre_encode_cache"},
        {[](auto& c) { c.preEncodeCache = 0; }, ""},
        {[](auto& c) { c.totalMelFrames = 0; }, "total_mel_frames"},
        {[](auto& c) { c.melFeatures = 0; }, "mel_features"},
        {[](auto& c) { c.melFeatures = 1 << 20; }, "mel_features"},
        {[](auto& c) { c.blankIdx = int64_t{1} << 31; }, "blank_idx"},
        {[](auto& c) { c.blankIdx = -1; }, "blank_idx"},
        {[](auto& c) { c.blankIdx = INT32_MAX; }, ""},
        {[](auto& c) { c.decoderLayers = 0; }, "decoder_layers"},
        {[](auto& c) { c.decoderHidden = int64_t{1} << 40; }, "decoder_hidden"},
        {[](auto& c) { c.chunkMs = 0; }, "chunk_ms"},
        {[](auto& c) { c.sampleRate = -16000; }, "sample_rate"},
        {[](auto& c) { c.cacheChannelShape = {}; }, "cache_channel_shape"},
        {[](auto& c) {
             // The zero sits between positive dimensions, so looking at the first or last one
             // would miss it.
             c.cacheChannelShape = {1, 0, 3};
         },
         "cache_channel_shape"},
        {[](auto& c) {
             c.cacheTimeShape = {1 << 20, 1 << 20};
         },
         "cache_time_shape"},
        {[](auto& c) { c.cacheTimeShape = {1, 1, 1, 1, 1, 1, 1, 1, 1}; }, "cache_time_shape"},
        // What a stream allocates from the geometry, at its limit and one past it.
        {[](auto& c) {
             // 4 * 1024 * 1024 = 4'194'304 elements is still accepted; the next row's 4 * 1024 *
             // 1025 = 4'198'400 is not.
             c.cacheChannelShape = {1, 4, 1024, 1024};
         },
         ""},
        {[](auto& c) {
             c.cacheChannelShape = {1, 4, 1024, 1025};
         },
         "cache_channel_shape"},
        {[](auto& c) {
             c.cacheChannelShape = {1, 128, 1024, 1024};
         },
         "cache_channel_shape"},
        {[](auto& c) {
             // The product is 2^64, which wraps to 0 in 64-bit arithmetic. Comparing a plain
             // product with the limit would let this shape through.
             c.cacheTimeShape = {int64_t{1} << 32, int64_t{1} << 32};
         },
         "cache_time_shape"},
        {[](auto& c) {
             // The two negatives multiply to 1, so the sign has to be checked per dimension, not
             // on the product.
             c.cacheTimeShape = {1, -1, -1};
         },
         "cache_time_shape"},
        {[](auto& c) {
             // 512 is the largest chunk accepted, and 521 adds the usual 9 cached frames to it.
             // The row after this one shows 513 refused.
             c.chunkMelFrames = 512;
             c.totalMelFrames = 521;
         },
         ""},
        {[](auto& c) { c.chunkMelFrames = 513; }, "chunk_mel_frames"},
        {[](auto& c) { c.chunkMelFrames = 60'000; }, "chunk_mel_frames"},
        {[](auto& c) { c.totalMelFrames = 1025; }, "total_mel_frames"},
        {[](auto& c) {
             // Features and frames are limited together as well: 256 * 1024 = 262'144 values pass,
             // while 257 * 1024 in the next row is refused under mel_features.
             c.melFeatures = 256;
             c.totalMelFrames = 1024;
         },
         ""},
        {[](auto& c) {
             c.melFeatures = 257;
             c.totalMelFrames = 1024;
         },
         "mel_features"},
        {[](auto& c) {
             // Decoder state is bounded by layers times width: 16 * 65'536 = 1'048'576 passes.
             // With 17 layers the product is too large, and the error names decoder_hidden, not
             // decoder_layers.
             c.decoderLayers = 16;
             c.decoderHidden = 65'536;
         },
         ""},
        {[](auto& c) {
             c.decoderLayers = 17;
             c.decoderHidden = 65'536;
         },
         "decoder_hidden"},
    };
    for (const auto& c : cases) {
        // A fresh config per row keeps changes from adding up. The rows with an empty key also
        // show that the untouched defaults are valid.
        NemotronStreamingConfig config;
        c.change(config);
        const auto error = caught<ASRError>([&] { config.validate(); });
        if (c.key.empty()) {
            EXPECT_FALSE(error);
            continue;
        }
        ASSERT_TRUE(error) << c.key;
        // Comparing the whole message checks which key was reported, so reordering the checks in
        // validate can fail rows that break more than one rule.
        EXPECT_EQ(error->what(), "ASR processing failed: Invalid metadata.json value for \"" + c.key + "\"");
    }
}

TEST(NemotronMelExtractorTest, FeatureArraysHaveOneFramePerHopPlusOne) {
    struct Case {
        int64_t mels;
        std::size_t samples;
        int64_t frames;
    };
    // For whole hops the count is samples / 160 + 1, so 35'840 gives 224 + 1 = 225. A partial hop
    // is not simply dropped: 159 samples already give 2 frames, while a single sample gives 1.
    const std::vector<Case> cases = {
        {128, 35'840, 225}, {128, 17'920, 113}, {128, 8'960, 57}, {128, 1, 1}, {80, 159, 2}, {128, 160, 2},
    };
    for (const auto& c : cases) {
        NemotronMelExtractor extractor(c.mels);
        std::vector<float> samples(c.samples, 0.0f);
        for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<float>(i % 7) * 0.01f;
        const auto mel = extractor.melSpectrogram(samples);
        EXPECT_EQ(mel->shape(), (std::vector<int64_t>{1, c.mels, c.frames})) << c.samples;
        EXPECT_EQ(mel->dataType(), coreml::MLMultiArrayDataType::float32);
    }
}

TEST(NemotronMelExtractorTest, TheArrayIsTheFrontEndsFramesTransposedAndEachCallStartsAfresh) {
    NemotronMelExtractor extractor(128);
    std::vector<float> samples(3200);
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = std::sin(0.05f * static_cast<float>(i));
    // These settings must produce the same features as the extractor's own front end, because the
    // values below are compared for exact equality with no tolerance. A change to the extractor's
    // settings has to be repeated here.
    AudioMelSpectrogram reference(16000, 128, 512, 160, 400, 0.97f, 0, 0x1p-24f,
                                  AudioMelSpectrogram::LogFloorMode::additive, false);
    const auto flat = reference.computeFlatTransposed(samples, 0.0f);
    const auto mel = extractor.melSpectrogram(samples);
    const int64_t frames = mel->shape()[2];
    ASSERT_EQ(frames, flat.numFrames);
    // The layouts differ: the flat buffer stores 128 bands per frame, at f * 128 + m, while the
    // array is indexed by band and then frame. Strides of 7 and 5 sample the grid instead of
    // comparing each value.
    for (int64_t f = 0; f < frames; f += 7)
        for (int64_t m = 0; m < 128; m += 5)
            ASSERT_EQ(mel->valueAt(std::vector<int64_t>{0, m, f}), flat.mel[static_cast<std::size_t>(f * 128 + m)]);
    // Pre-emphasis restarts at every buffer: the same samples give the same features again.
    const auto again = extractor.melSpectrogram(samples);
    for (int64_t i = 0; i < mel->count(); i += 97) ASSERT_EQ(again->valueAt(i), mel->valueAt(i));
}

}  // namespace
}  // namespace vocalith
