/*
 * Checks the plain data of the Supertonic3 voice synthesis: the decoding and limits of its
 * configuration, the names of quantizations, estimators and voices, and the reading of voice
 * files. The configuration tests work on values in memory, while the voice tests write a file into
 * the fixture's temporary folder and load it from there. A bad configuration ends in
 * std::invalid_argument; a bad voice file ends in a Supertonic3Error that tells a wrong shape from
 * a failed load, and within the latter a "decode: " prefix tells bad content from a failed read.
 */
#include "Vocalith/TTS/Supertonic3/Supertonic3Config.hpp"
#include "Vocalith/TTS/Supertonic3/Supertonic3Error.hpp"
#include "Vocalith/TTS/Supertonic3/Supertonic3VoiceStyle.hpp"
#include "tests/Vocalith/TTS/Supertonic3/Supertonic3TestSupport.hpp"
#include "tests/support/Caught.hpp"
#include "tools/harness/TempFolder.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

using namespace vocalith;
using nlohmann::json;
using testsupport::caught;
using Q = Supertonic3Quantization;
using VE = Supertonic3VectorEstimator;

// Unknown keys such as "x" and "other" are passed over, but the four known values must be present
// and be integers.
TEST(Supertonic3ConfigTests, TtsJsonDecodesStrictly) {
    const auto config = Supertonic3Config::decode(json::parse(
        R"({"ae": {"sample_rate": 24000, "base_chunk_size": 256, "x": 1},
            "ttl": {"chunk_compress_factor": 4, "latent_dim": 32}, "other": [1]})"));
    EXPECT_EQ(config.ae.sampleRate, 24000);
    EXPECT_EQ(config.ae.baseChunkSize, 256);
    EXPECT_EQ(config.ttl.chunkCompressFactor, 4);
    EXPECT_EQ(config.ttl.latentDim, 32);
    // What encode writes has to satisfy the strict decode, so a key renamed on one side alone
    // shows here.
    EXPECT_EQ(Supertonic3Config::decode(config.encode()), config);
    EXPECT_EQ(Supertonic3Config::defaults(), (Supertonic3Config{{44100, 512}, {6, 24}}));

    // These texts are valid JSON, so the exception must come from decode. The JSON library's own
    // type errors do not derive from std::invalid_argument and would fail the test if they got
    // through. The rows cover a missing section, a string, a fraction, a missing key, an array in
    // place of an object, a number beyond 32 bits and a root that is no object.
    for (const char* bad : {R"({"ae": {"sample_rate": 24000, "base_chunk_size": 256}})",
                            R"({"ae": {"sample_rate": "24000", "base_chunk_size": 256},
                                "ttl": {"chunk_compress_factor": 4, "latent_dim": 32}})",
                            R"({"ae": {"sample_rate": 24000.5, "base_chunk_size": 256},
                                "ttl": {"chunk_compress_factor": 4, "latent_dim": 32}})",
                            R"({"ae": {"sample_rate": 24000, "base_chunk_size": 256},
                                "ttl": {"chunk_compress_factor": 4}})",
                            R"({"ae": [], "ttl": {"chunk_compress_factor": 4, "latent_dim": 32}})",
                            R"({"ae": {"sample_rate": 9999999999, "base_chunk_size": 256},
                                "ttl": {"chunk_compress_factor": 4, "latent_dim": 32}})",
                            R"([1])"})
        EXPECT_THROW(Supertonic3Config::decode(json::parse(bad)), std::invalid_argument) << bad;
}

TEST(Supertonic3ConfigTests, AbsurdValuesAreRefused) {
    struct Row {
        Supertonic3Config config;
        bool valid;
    };
    // Pairs of rows sit on the two sides of a limit. The sample rate may be 384000 but not 384001.
    // With factor 1 a base chunk of 65536 passes and 65537 does not; with factor 2 a latent
    // dimension of 32768 passes (2 x 32768 = 65536) and 32769 does not (65538).
    const std::vector<Row> rows{
        {{{44100, 512}, {6, 24}}, true},    {{{384000, 512}, {6, 24}}, true},  {{{384001, 512}, {6, 24}}, false},
        {{{0, 512}, {6, 24}}, false},       {{{44100, 0}, {6, 24}}, false},    {{{44100, 512}, {-6, 24}}, false},
        {{{44100, 512}, {6, 0}}, false},    {{{44100, 65536}, {1, 24}}, true}, {{{44100, 65537}, {1, 24}}, false},
        {{{44100, 16}, {2, 32769}}, false}, {{{44100, 16}, {2, 32768}}, true}};
    for (const auto& row : rows) {
        // The trace encodes refused configurations too, so encode has to work without validating.
        SCOPED_TRACE(row.config.encode().dump());
        if (row.valid)
            EXPECT_NO_THROW(row.config.validate());
        else
            EXPECT_THROW(row.config.validate(), std::invalid_argument);
    }
}

TEST(Supertonic3ConfigTests, QuantizationsEstimatorsAndVoices) {
    // The lookup is by exact spelling: upper case gives no value rather than a guess.
    EXPECT_EQ(supertonic3Quantization("int6"), Q::int6);
    EXPECT_EQ(supertonic3Quantization("INT6"), std::nullopt);
    EXPECT_EQ(VE::dynamic(Q::int6).downloadVariant(), "dyn-int6");
    EXPECT_EQ(VE::aneBucketed(Q::int8).downloadVariant(), "ane-int8");
    // The fp16 estimator has no variant name, and callers pass that empty optional on as it is.
    EXPECT_EQ(VE::fp16Dynamic().downloadVariant(), std::nullopt);
    EXPECT_EQ(VE::defaults(), VE::aneBucketed(Q::int4));
    EXPECT_EQ(VE::aneBucketed(Q::int4), VE::aneBucketed(Q::int4));
    EXPECT_NE(VE::aneBucketed(Q::int4), VE::dynamic(Q::int4));
    EXPECT_NE(VE::aneBucketed(Q::int4), VE::aneBucketed(Q::int8));
    // The quantization field is still filled for fp16, with int8, although it does not appear in a
    // variant name.
    EXPECT_EQ(VE::fp16Dynamic(), (VE{VE::Kind::fp16Dynamic, Q::int8}));

    struct Row {
        std::string name;
        std::optional<Supertonic3Voice> byName;
        std::optional<Supertonic3Voice> byRaw;
    };
    // The lookup by name accepts lower case, the raw one does not. Neither trims blanks, so " F1"
    // is unknown to both.
    for (const Row& row : std::vector<Row>{{"f1", Supertonic3Voice::f1, std::nullopt},
                                           {"F1", Supertonic3Voice::f1, Supertonic3Voice::f1},
                                           {"m5", Supertonic3Voice::m5, std::nullopt},
                                           {"F6", std::nullopt, std::nullopt},
                                           {"", std::nullopt, std::nullopt},
                                           {" F1", std::nullopt, std::nullopt}}) {
        EXPECT_EQ(supertonic3VoiceNamed(row.name), row.byName) << row.name;
        EXPECT_EQ(supertonic3Voice(row.name), row.byRaw) << row.name;
    }
    EXPECT_EQ(defaultSupertonic3Voice, Supertonic3Voice::m1);
    EXPECT_EQ(fileName(Supertonic3Voice::f3), "voice_styles/F3.json");
    EXPECT_EQ(rawValue(allSupertonic3Voices.back()), "M5");
}

class Supertonic3VoiceFileTest : public ::testing::Test {
protected:
    // Returns the error, or an empty optional if the file loads, so callers assert that there is
    // one before looking into it.
    std::optional<Supertonic3Error> loadError(const std::string& relative, const std::string& bytes) {
        const auto path = folder_.write(relative, bytes);
        return caught<Supertonic3Error>([&] { Supertonic3VoiceStyle::load(path); });
    }
    harness::TempFolder folder_;
};

TEST_F(Supertonic3VoiceFileTest, ValidFileLoadsInFileOrder) {
    const auto path = folder_.write("voice_styles/M3.json", supertonic_tests::voiceJson().dump());
    const auto style = Supertonic3VoiceStyle::load(path);
    EXPECT_EQ(style.name, "M3");
    // 50 x 256 = 12800 and 8 x 16 = 128 values, flattened with the last dimension running fastest.
    ASSERT_EQ(style.ttlValues.size(), 12800u);
    ASSERT_EQ(style.dpValues.size(), 128u);
    // The test file counts upwards, so a value equals its flat index, and a transposed or skipped
    // row shows as a wrong number. The step 97 does not divide evenly into rows of 256, so the
    // samples fall in changing columns.
    for (std::size_t i = 0; i < style.ttlValues.size(); i += 97) EXPECT_EQ(style.ttlValues[i], float(i));
    EXPECT_EQ(style.dpValues.front(), 1000.0f);
    EXPECT_EQ(style.dpValues.back(), 1127.0f);
    EXPECT_EQ(style.ttlDims, (std::vector<std::int64_t>{1, 50, 256}));
    EXPECT_EQ(style.dpDims, (std::vector<std::int64_t>{1, 8, 16}));
}

TEST_F(Supertonic3VoiceFileTest, ShapesAreCheckedTtlFirst) {
    struct Row {
        std::vector<std::int64_t> ttl, dp;
        std::string component;
        std::vector<std::int64_t> got;
    };
    // In the first row both shapes are wrong and style_ttl has to be the one reported. The last
    // row has the right 12800 values but two dimensions instead of three, so comparing counts
    // alone would let it through.
    for (const Row& row : std::vector<Row>{{{1, 50, 128}, {1, 8, 8}, "style_ttl", {1, 50, 128}},
                                           {{1, 50, 256}, {1, 8, 8}, "style_dp", {1, 8, 8}},
                                           {{50, 256}, {1, 8, 16}, "style_ttl", {50, 256}}}) {
        const auto error = loadError("v.json", supertonic_tests::voiceJson(row.ttl, row.dp).dump());
        ASSERT_TRUE(error);
        const auto* mismatch = error->as<Supertonic3Error::VoiceStyleShapeMismatch>();
        ASSERT_TRUE(mismatch) << error->what();
        EXPECT_EQ(mismatch->component, row.component);
        EXPECT_EQ(mismatch->got, row.got);
    }
}

TEST_F(Supertonic3VoiceFileTest, UnreadableAndMalformedFiles) {
    json noType = supertonic_tests::voiceJson();
    noType["style_dp"].erase("type");
    json stringNumber = supertonic_tests::voiceJson();
    stringNumber["style_ttl"]["data"][0][0][0] = "1";
    json twoLevels = supertonic_tests::voiceJson();
    twoLevels["style_ttl"]["data"] = json::array({json::array({1, 2})});
    json tooBig = supertonic_tests::voiceJson();
    // 1e39 is a valid JSON number but lies beyond the largest float, about 3.4e38; it has to be
    // refused instead of becoming infinity.
    tooBig["style_dp"]["data"][0][0][0] = 1e39;
    // A valid file nests 5 levels: the root, the component and three arrays. 100000 open brackets
    // must stop at the cap of 8, before the depth can strain the parser or the stack.
    std::string deep(100000, '[');
    for (const std::string& bytes : {noType.dump(), stringNumber.dump(), twoLevels.dump(), tooBig.dump(),
                                     std::string("{\"style_ttl\": "), std::string("[]"), deep}) {
        const auto error = loadError("bad.json", bytes);
        ASSERT_TRUE(error) << bytes.substr(0, 40);
        ASSERT_EQ(error->errorCase(), Supertonic3Error::Case::voiceStyleLoadFailed) << error->what();
        const auto* failed = error->as<Supertonic3Error::VoiceStyleLoadFailed>();
        EXPECT_EQ(failed->path, (folder_ / "bad.json").string());
        EXPECT_TRUE(failed->underlying.starts_with("decode: ")) << failed->underlying;
    }
    EXPECT_EQ(loadError("bad.json", deep)->as<Supertonic3Error::VoiceStyleLoadFailed>()->underlying,
              "decode: nesting deeper than 8 levels");
    // Not there, a folder, a pipe, a link to an endless device, over the cap: the read error, never
    // a wait or a huge read.
    std::filesystem::create_directories(folder_ / "folder.json");
    // The pipe has no writer, so an ordinary blocking open for reading would hang the test here.
    ASSERT_EQ(mkfifo((folder_ / "pipe.json").c_str(), 0600), 0);
    std::filesystem::create_symlink("/dev/zero", folder_ / "zero.json");
    folder_.write("huge.json", "");
    // Grows the file to 64 MiB, eight times the cap, without writing the bytes.
    std::filesystem::resize_file(folder_ / "huge.json", std::uintmax_t{64} << 20);
    for (const char* name : {"missing.json", "folder.json", "pipe.json", "zero.json", "huge.json"}) {
        const auto error = caught<Supertonic3Error>([&] { Supertonic3VoiceStyle::load(folder_ / name); });
        ASSERT_TRUE(error) << name;
        const auto* failed = error->as<Supertonic3Error::VoiceStyleLoadFailed>();
        ASSERT_TRUE(failed) << error->what();
        // The prefix would mean that the content was read and parsed; these files have to fail
        // before that.
        EXPECT_FALSE(failed->underlying.starts_with("decode: ")) << failed->underlying;
    }
    EXPECT_EQ(caught<Supertonic3Error>([&] { Supertonic3VoiceStyle::load(folder_ / "huge.json"); })
                  ->as<Supertonic3Error::VoiceStyleLoadFailed>()
                  ->underlying,
              (folder_ / "huge.json").string() + " is larger than the 8 MiB cap of a voice style");
}

}  // namespace
