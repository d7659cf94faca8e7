/*
 * Runs the whole pipeline against small scripted models written to a temporary folder, then
 * changes the script or the files on disk to reach each branch. A script fixes the predicted
 * durations, so a test decides how many acoustic frames come out and therefore which decoder is
 * chosen. The scripted models carry token ids into the samples, which lets a test trace a frame
 * back to its token. The keys in the result's timings show which stages ran. Later tests cover
 * bundle discovery, compilation, damaged bundles, cancellation and several openers at once.
 */
#include "Vocalith/TTS/KokoroAne/Pipeline/KokoroAneArrays.hpp"
#include "Vocalith/TTS/KokoroAne/V3/KokoroAneV3Error.hpp"
#include "Vocalith/TTS/KokoroAne/V3/KokoroAneV3NativeSource.hpp"
#include "Vocalith/TTS/KokoroAne/V3/KokoroAneV3Pipeline.hpp"
#include "platform/concurrency/Cancellation.hpp"
#include "platform/coreml/MLModelError.hpp"
#include "tests/support/kokoro/KokoroKit.hpp"
#include "tests/support/standin/WriteBundle.hpp"
#include "tools/harness/TempFolder.hpp"

#include <cmath>
#include <functional>
#include <gtest/gtest.h>
#include <limits>
#include <numeric>
#include <sys/stat.h>
#include <thread>

namespace vocalith {
namespace {

namespace fs = std::filesystem;
using coreml::MLMultiArrayDataType;
using Pipeline = KokoroAneV3Pipeline;

// The test framework builds a new fixture for each test, so tests do not share a folder. Within
// one test, make() starts from new files, while load() opens whatever the test has left on disk.
class KokoroAneV3PipelineTest : public ::testing::Test {
protected:
    // A child of the temporary folder, so that the tree can be deleted and rewritten while the
    // temporary folder itself stays.
    fs::path root() const { return folder_.path() / "root"; }
    // Deletes the old tree first. Without that, compiled bundles from an earlier loop pass could
    // survive and be used in place of the new script's models.
    std::unique_ptr<Pipeline> make(const testsupport::KokoroV3KitScript& script = {}) {
        fs::remove_all(root());
        testsupport::writeKokoroV3Root(root(), script);
        return load();
    }
    // Writes no models of its own, so a test can damage, rename or remove bundles and then see how
    // construction reacts.
    std::unique_ptr<Pipeline> load() const {
        return std::make_unique<Pipeline>(root() / "base", root() / "fast", root() / "decoder");
    }
    // The error text of a construction or synthesis, "" when it succeeds.
    static std::string errorOf(const std::function<void()>& step) {
        try {
            step();
        } catch (const std::exception& error) {
            return error.what();
        }
        return "";
    }
    static std::vector<float> style() { return std::vector<float>(256, 0.25f); }
    // Ids cycle through 1 to 177: index 176 gives 177 and index 177 starts again at 1. They stay
    // within the accepted range and avoid 0, the padding id.
    static std::vector<std::int32_t> ids(std::size_t count) {
        std::vector<std::int32_t> result(count);
        for (std::size_t i = 0; i < count; ++i) result[i] = std::int32_t(1 + i % 177);
        return result;
    }
    // A script whose durations are these frames per position.
    static testsupport::KokoroV3KitScript framed(std::vector<double> durations) {
        testsupport::KokoroV3KitScript script;
        script.base.durations = std::move(durations);
        return script;
    }

    harness::TempFolder folder_{"kokoro-v3-pipeline"};
};

bool hasKeyStartingWith(const std::map<std::string, double>& timings, const std::string& lead) {
    // rfind with position 0 can match just at the start of the key, so this is a prefix test that
    // does not search the rest of the string.
    return std::any_of(timings.begin(), timings.end(), [&](const auto& e) { return e.first.rfind(lead, 0) == 0; });
}

TEST_F(KokoroAneV3PipelineTest, EntryBounds) {
    // One frame for each of 512 positions, enough for the longest accepted input. Two ids then
    // give 2 frames and 1200 samples, while 512 ids give 512 frames.
    auto pipeline = make(framed(std::vector<double>(512, 1.0)));
    const std::string refused = "Expected 2...512 valid tokens, finite 256-value style and positive speed";
    std::vector<float> nanStyle = style();
    // Placed well inside the vector, so the whole style has to be checked and not just its first
    // values.
    nanStyle[200] = std::nanf("");
    struct Case {
        const char* name;
        std::vector<std::int32_t> ids;
        std::vector<float> style;
        float speed;
        bool passes;
    };
    const float inf = std::numeric_limits<float>::infinity();
    // 65504 and 2^-24 are the largest finite and the smallest positive float16 values, and both
    // are accepted. nextafter moves one float step beyond each, which pins the limits exactly. Id
    // 0 is accepted beside 177, so the refused ids are those below 0 or above 177.
    const std::vector<Case> cases{
        {"2 ids", ids(2), style(), 1, true},
        {"512 ids", ids(512), style(), 1, true},
        {"1 id", ids(1), style(), 1, false},
        {"513 ids", ids(513), style(), 1, false},
        {"id 177", {177, 0}, style(), 1, true},
        {"id 178", {178, 1}, style(), 1, false},
        {"id -1", {-1, 1}, style(), 1, false},
        {"255 style values", ids(2), std::vector<float>(255, 0.25f), 1, false},
        {"NaN style", ids(2), nanStyle, 1, false},
        {"speed 65504", ids(2), style(), 65504.0f, true},
        {"speed 2^-24", ids(2), style(), 0x1p-24f, true},
        {"speed below 2^-24", ids(2), style(), std::nextafter(0x1p-24f, 0.0f), false},
        {"speed above 65504", ids(2), style(), std::nextafter(65504.0f, inf), false},
        {"speed 0", ids(2), style(), 0.0f, false},
        {"speed -1", ids(2), style(), -1.0f, false},
        {"speed infinite", ids(2), style(), inf, false},
        {"speed NaN", ids(2), style(), std::nanf(""), false},
    };
    // The cases share one pipeline, so a refused call must leave it able to serve the next
    // accepted one.
    for (const Case& c : cases) {
        Pipeline::Result result;
        const std::string error = errorOf([&] { result = pipeline->synthesize(c.ids, c.style, c.speed); });
        EXPECT_EQ(error, c.passes ? "" : refused) << c.name;
        if (c.passes) {
            EXPECT_EQ(result.predictedDurations.size(), c.ids.size()) << c.name;
            EXPECT_EQ(std::int64_t(result.samples.size()), 600 * result.acousticFrames) << c.name;
        }
    }
}

TEST_F(KokoroAneV3PipelineTest, TheSmallestFittingEncoderBucketRunsOnPaddedInputs) {
    // Two frames for up to 70 positions, which covers the longest case of 65 tokens with its 130
    // frames.
    auto pipeline = make(framed(std::vector<double>(70, 2.0)));
    EXPECT_EQ(pipeline->albertBuckets(), (std::vector<std::int64_t>{32, 64}));
    EXPECT_EQ(pipeline->decoderBuckets(), (std::vector<std::int64_t>{120, 200}));
    // The bucket model refuses padding that is not zero ids under a zero mask.
    const std::vector<std::pair<std::size_t, std::string>> cases{
        {2, "Albert_32"}, {32, "Albert_32"}, {33, "Albert_64"}, {64, "Albert_64"}, {65, "Albert"}};
    // The counts sit on both sides of each bucket size. 32 still fits the first bucket, 33 moves
    // to the second, and 65 exceeds both and goes to the model without a fixed size.
    for (const auto& [count, key] : cases) {
        const std::vector<std::int32_t> tokens = ids(count);
        const Pipeline::Result result = pipeline->synthesize(tokens, style(), 1.0f);
        EXPECT_TRUE(result.timings.contains(key)) << count;
        EXPECT_EQ(int(hasKeyStartingWith(result.timings, "Albert")), 1) << count;
        // Every frame carries the id of the token it came from: the encoder kept the real rows.
        ASSERT_EQ(result.acousticFrames, std::int64_t(2 * count)) << count;
        // With two frames per token, frames 0 and 1 belong to token 0 and frames 2 and 3 to token
        // 1. The first of a frame's 600 samples holds the id divided by 512.
        for (std::int64_t f = 0; f < result.acousticFrames; ++f)
            ASSERT_EQ(result.samples[std::size_t(600 * f)], float(tokens[std::size_t(f / 2)]) / 512.0f) << count;
    }
}

TEST_F(KokoroAneV3PipelineTest, Durations) {
    struct Case {
        std::vector<double> durations;
        std::vector<std::int32_t> expected;
        std::string error;
    };
    const std::string invalid = "Invalid predicted durations";
    const std::string limit = "Audio exceeds 2000-frame limit";
    // Durations round half away from zero and are raised to at least 1, so 2.5 becomes 3 and 0.4
    // becomes 1. The total is checked after that: 2000 and 0 become 2000 and 1, which is 2001 and
    // over the limit, while 1999 and 1 make exactly 2000 and pass. A single value such as 2000.5
    // or -0.1 is invalid by itself, before any sum. Negative zero counts as zero.
    const std::vector<Case> cases{
        {{-0.0, 2.5}, {1, 3}, ""},      {{0.0, 0.4}, {1, 1}, ""},   {{1.5, 1.49}, {2, 1}, ""},
        {{1999.0, 1.0}, {1999, 1}, ""}, {{2000.0, 0.0}, {}, limit}, {{2000.5, 1.0}, {}, invalid},
        {{-0.1, 1.0}, {}, invalid},     {{1e30, 1.0}, {}, invalid}, {{1000.0, 1001.0}, {}, limit},
    };
    for (const Case& c : cases) {
        auto pipeline = make(framed(c.durations));
        Pipeline::Result result;
        EXPECT_EQ(errorOf([&] { result = pipeline->synthesize(ids(2), style(), 1.0f); }), c.error) << c.durations[0];
        if (!c.error.empty()) continue;
        EXPECT_EQ(result.predictedDurations, c.expected);
        const std::int64_t frames = std::accumulate(c.expected.begin(), c.expected.end(), std::int64_t{0});
        EXPECT_EQ(result.acousticFrames, frames);
        EXPECT_EQ(std::int64_t(result.samples.size()), 600 * frames);
    }
    // NaN durations.
    testsupport::KokoroV3KitScript script;
    // The NaN is placed by position through its own script field, here on the second of the two
    // tokens.
    script.base.nanDurationAt = 1;
    auto pipeline = make(script);
    EXPECT_EQ(errorOf([&] { pipeline->synthesize(ids(2), style(), 1.0f); }), invalid);
}

TEST_F(KokoroAneV3PipelineTest, TheLargestDecoderBucketRunsFastAndOneFrameMoreTheFallback) {
    struct Case {
        double secondDuration;
        bool fast;
        std::string decoder;
    };
    // The first token adds one frame, so the totals are 20, 120, 121, 200 and 201. A bucket takes
    // a length equal to its size: 120 stays in the first, 121 moves to the second, and 201 fits
    // neither and takes the fallback.
    const std::vector<Case> cases{{19, true, "Decoder_120"},
                                  {119, true, "Decoder_120"},
                                  {120, true, "Decoder_200"},
                                  {199, true, "Decoder_200"},
                                  {200, false, ""}};
    for (const Case& c : cases) {
        auto pipeline = make(framed({1.0, c.secondDuration}));
        const std::vector<std::int32_t> tokens{5, 9};
        const Pipeline::Result result = pipeline->synthesize(tokens, style(), 1.0f);
        const std::int64_t frames = 1 + std::int64_t(c.secondDuration);
        ASSERT_EQ(result.acousticFrames, frames);
        ASSERT_EQ(std::int64_t(result.samples.size()), 600 * frames);
        EXPECT_EQ(result.usedFastVocoder, c.fast) << frames;
        // The native source and the source generator belong to the fast route. A key from them on
        // the fallback would mean that work was done and thrown away.
        EXPECT_EQ(result.timings.contains("NativeSource"), c.fast) << frames;
        EXPECT_EQ(result.timings.contains("SourceGenerator"), c.fast) << frames;
        EXPECT_EQ(hasKeyStartingWith(result.timings, "Decoder_"), c.fast) << frames;
        EXPECT_EQ(result.timings.contains("Vocoder"), !c.fast) << frames;
        if (c.fast) {
            EXPECT_TRUE(result.timings.contains(c.decoder)) << frames;
        }

        // The source generator saw this pitch curve's native spectrum in "har".
        std::vector<float> f0;
        // Each acoustic frame has two pitch values. Ids 5 and 9 give 105.1 twice for the first
        // frame and 109.1 for the rest. The sum is made in double and then narrowed, which matters
        // because the result is compared exactly.
        for (std::int64_t f = 0; f < frames; ++f) f0.insert(f0.end(), 2, float(100.1 + tokens[f == 0 ? 0 : 1]));
        const KokoroAneV3NativeSource source(root() / "fast" / "native-source.json");
        // Two pitch values make 600 waveform samples per acoustic frame, and a hop of 5 turns
        // those into 120 spectrum columns. Index 120 * f is therefore the lowest bin's magnitude
        // at the start of frame f.
        const std::vector<float> har = source.spectrum(source.waveform(f0));
        for (std::int64_t f = 0; f < frames; ++f) {
            const float id = float(tokens[f == 0 ? 0 : 1]) / 512.0f;
            ASSERT_EQ(result.samples[std::size_t(600 * f)], id) << f;
            // The last sample of a frame carries the spectrum value on the fast route and the
            // token id on the fallback, so this one sample shows whether the spectrum reached the
            // generator in the right place.
            ASSERT_EQ(result.samples[std::size_t(600 * f + 599)], c.fast ? har[std::size_t(120 * f)] : id) << f;
        }
    }
}

TEST_F(KokoroAneV3PipelineTest, TheSourceGeneratorsInputSetsAndAnswers) {
    struct Case {
        bool reference;
        std::string weights;
        std::string answer;
        std::string error;
    };
    // The generator may take either input set, and its weights may be shaped as a row or a column.
    // A flat shape is refused with the input's name in the message. The answer may arrive under
    // three names, and of these just x_pre still needs the tail stage.
    const std::vector<Case> cases{
        {false, "", "audio", ""},
        {true, "", "waveform", ""},
        {false, "row", "x_pre", ""},
        {true, "column", "audio", ""},
        {false, "flat", "audio", "Invalid model input: weights_x10"},
    };
    for (const Case& c : cases) {
        testsupport::KokoroV3KitScript script = framed({2.0, 3.0});
        script.referenceInputs = c.reference;
        script.weights = c.weights;
        script.answer = c.answer;
        auto pipeline = make(script);
        Pipeline::Result result;
        EXPECT_EQ(errorOf([&] { result = pipeline->synthesize(ids(2), style(), 1.0f); }), c.error) << c.answer;
        if (!c.error.empty()) continue;
        EXPECT_TRUE(result.usedFastVocoder);
        // Durations of 2 and 3 make 5 frames, hence 3000 samples.
        EXPECT_EQ(result.samples.size(), 600u * 5);
        EXPECT_EQ(result.timings.contains("Tail"), c.answer == "x_pre");
        EXPECT_EQ(result.samples[0], 1.0f / 512.0f);
    }
}

TEST_F(KokoroAneV3PipelineTest, ResizeTime) {
    // Values 1 to 15 fill three rows of five. They are small whole numbers, which float16 holds
    // exactly, so the comparisons below need no tolerance.
    std::vector<float> values(15);
    std::iota(values.begin(), values.end(), 1.0f);
    const auto array = KokoroAneArrays::float16Array({1, 3, 5}, values);
    const auto longer = Pipeline::resizeTime(*array, 8);
    EXPECT_EQ(longer->shape(), (std::vector<std::int64_t>{1, 3, 8}));
    EXPECT_EQ(longer->dataType(), MLMultiArrayDataType::float16);
    const std::vector<float> read = KokoroAneArrays::readFloats(*longer);
    // The last dimension is resized row by row. Row 1 must move from offset 5 to offset 8 and read
    // 6, 7, 8, 9, 10, 0, 0, 0. Padding the flat buffer at its end would leave the rows out of
    // place.
    for (int c = 0; c < 3; ++c)
        for (int t = 0; t < 8; ++t) EXPECT_EQ(read[std::size_t(c * 8 + t)], t < 5 ? float(c * 5 + t + 1) : 0.0f);
    // Shortening keeps the start of each row: 1 and 2, then 6 and 7, then 11 and 12.
    const std::vector<float> shorter = KokoroAneArrays::readFloats(*Pipeline::resizeTime(*array, 2));
    EXPECT_EQ(shorter, (std::vector<float>{1, 2, 6, 7, 11, 12}));
    // Two dimensions are accepted as well, with the last one still treated as time.
    const auto flat = KokoroAneArrays::float16Array({1, 4}, std::vector<float>{1, 2, 3, 4});
    EXPECT_EQ(KokoroAneArrays::readFloats(*Pipeline::resizeTime(*flat, 6)), (std::vector<float>{1, 2, 3, 4, 0, 0}));

    const std::string refused = "Invalid resize shape";
    // Each case breaks one condition: at most three dimensions, float16 data, a first dimension of
    // 1 and a positive length. They share one message.
    const std::vector<std::pair<const char*, std::function<void()>>> wrong{
        {"four dimensions",
         [] {
             Pipeline::resizeTime(*KokoroAneArrays::float16Array({1, 1, 1, 2}, std::vector<float>(2)), 2);
         }},
        {"32-bit",
         [] {
             Pipeline::resizeTime(*KokoroAneArrays::float32Array({1, 3}, std::vector<float>(3)), 2);
         }},
        {"first dimension 2",
         [] {
             Pipeline::resizeTime(*KokoroAneArrays::float16Array({2, 3}, std::vector<float>(6)), 2);
         }},
        {"length 0", [&] { Pipeline::resizeTime(*array, 0); }},
    };
    for (const auto& [name, step] : wrong) EXPECT_EQ(errorOf(step), refused) << name;
}

TEST_F(KokoroAneV3PipelineTest, Buckets) {
    testsupport::KokoroV3KitScript script;
    // Names listed here are written as packages, which have to be compiled, while the remaining
    // models are written already compiled.
    script.packages = {"KokoroAlbert_64"};
    testsupport::writeKokoroV3Root(root(), script);
    // Both forms of one bucket count once; other names and extensions are ignored.
    coreml::testing::writeBundle(root() / "fast" / "KokoroAlbert_64.mlmodelc",
                                 nlohmann::json::parse(harness::TempFolder::read(
                                     root() / "fast" / "KokoroAlbert_64.mlpackage" / "standin.json")));
    // In turn: a suffix that is not a number, an extension that is not a bundle, an empty suffix,
    // and a name that lacks the underscore of the prefix.
    for (const char* junk :
         {"KokoroAlbert_x.mlmodelc", "KokoroAlbert_16.mlmodel", "KokoroAlbert_.mlpackage", "KokoroAlbertX_8.mlpackage"})
        fs::create_directories(root() / "fast" / junk);
    EXPECT_EQ(Pipeline::buckets(root() / "fast", "KokoroAlbert_"), (std::vector<std::int64_t>{32, 64}));
    // A leading plus sign still parses, so the folder counts as 48. The result also comes out in
    // ascending order, as choosing the smallest fitting bucket needs.
    fs::create_directories(root() / "fast" / "KokoroAlbert_+48.mlpackage");
    EXPECT_EQ(Pipeline::buckets(root() / "fast", "KokoroAlbert_"), (std::vector<std::int64_t>{32, 48, 64}));
    // Removed before loading because it is an empty folder, and a bucket is opened under its plain
    // number, not under the spelling that was found.
    fs::remove_all(root() / "fast" / "KokoroAlbert_+48.mlpackage");
    EXPECT_EQ(errorOf([&] { load(); }), "");

    // Written with leading zeros, looked for without them.
    fs::rename(root() / "fast" / "KokoroAlbert_32.mlmodelc", root() / "fast" / "KokoroAlbert_007.mlmodelc");
    try {
        load();
        ADD_FAILURE() << "loaded";
    } catch (const KokoroAneV3Error& error) {
        EXPECT_EQ(error.errorCase(), KokoroAneV3ErrorCases::Case::missingModel);
        // The suffix 007 is read as the number 7, and the name built from that number does not
        // exist on disk.
        EXPECT_STREQ(error.what(), "KokoroAlbert_7");
    }

    // With both decoder buckets gone the list is empty. The misnamed encoder bucket is still
    // there, yet the error is about the buckets, so empty lists are reported before individual
    // models are opened.
    for (const char* bucket : {"KokoroDecoderPre_120.mlmodelc", "KokoroDecoderPre_200.mlmodelc"})
        fs::remove_all(root() / "decoder" / bucket);
    try {
        load();
        ADD_FAILURE() << "loaded";
    } catch (const KokoroAneV3Error& error) {
        EXPECT_EQ(error.errorCase(), KokoroAneV3ErrorCases::Case::missingModel);
        EXPECT_STREQ(error.what(), "Static buckets");
    }
}

TEST_F(KokoroAneV3PipelineTest, PackagesCompileOnceAndStayCompiled) {
    testsupport::KokoroV3KitScript script;
    script.packages = {"KokoroTail_v2", "KokoroAlbert_32", "KokoroSourceGenerator"};
    // The returned pipeline is dropped at once. The call is made for what it leaves on disk: a
    // compiled bundle beside each package.
    make(script);
    const fs::path compiled = root() / "fast" / "KokoroSourceGenerator.mlmodelc";
    ASSERT_TRUE(fs::exists(compiled / "coremldata.bin"));
    struct stat first {};
    ASSERT_EQ(::stat((compiled / "standin.json").c_str(), &first), 0);
    load();
    struct stat second {};
    ASSERT_EQ(::stat((compiled / "standin.json").c_str(), &second), 0);
    // A rebuilt bundle would normally bring a new file with another inode. The same inode after a
    // second load shows that the compiled copy was reused.
    EXPECT_EQ(first.st_ino, second.st_ino);
    // Other extensions would point to temporary copies left behind by compilation.
    for (const fs::path& folder : {root() / "base", root() / "fast"})
        for (const auto& entry : fs::directory_iterator(folder))
            EXPECT_TRUE(entry.path().extension() == ".mlmodelc" || entry.path().extension() == ".mlpackage" ||
                        entry.path().extension() == ".json")
                << entry.path();

    // A compiled bundle that fails to load is rebuilt from its package, and anything else in its
    // place is replaced.
    { std::ofstream(compiled / "standin.json") << "{"; }
    // The second kind of damage: an empty folder stands where the compiled bundle belongs, while
    // the generator's bundle above has unreadable content. Both packages are still present to
    // rebuild from.
    fs::remove_all(root() / "base" / "KokoroTail_v2.mlmodelc");
    fs::create_directories(root() / "base" / "KokoroTail_v2.mlmodelc");
    auto pipeline = load();
    EXPECT_EQ(pipeline->synthesize(ids(2), style(), 1.0f).samples.size() % 600, 0u);
    // The broken text must be gone from disk, so the rebuilt bundle really replaced the damaged
    // one.
    EXPECT_NE(harness::TempFolder::read(compiled / "standin.json"), "{");

    // Without a package the load error is raised unchanged.
    fs::remove_all(root() / "fast" / "KokoroSourceGenerator.mlpackage");
    { std::ofstream(compiled / "standin.json") << "{"; }
    EXPECT_THROW(load(), coreml::MLModelError);
    // The damaged bundle is deleted although no package can replace it. The next load therefore
    // finds nothing and reports the model as missing by name, so these three checks depend on
    // their order.
    EXPECT_FALSE(fs::exists(compiled));
    EXPECT_EQ(errorOf([&] { load(); }), "KokoroSourceGenerator");

    // A bundle this runtime cannot run is kept: fetching it again would not help.
    fs::remove_all(root() / "fast");
    testsupport::writeKokoroV3Root(root(), script);
    const fs::path prosody = root() / "base" / "KokoroProsody_v2.mlmodelc";
    // Removes the description needed to run the model but leaves coremldata.bin, so the folder
    // still looks like a compiled bundle. This gives a different error kind from unreadable
    // content.
    fs::remove(prosody / "standin.json");
    try {
        load();
        ADD_FAILURE() << "loaded";
    } catch (const coreml::MLModelError& error) {
        EXPECT_EQ(error.kind(), coreml::MLModelError::Kind::backendUnavailable);
    }
    // Unlike the unreadable bundle earlier, this one must survive the failed load.
    EXPECT_TRUE(fs::exists(prosody / "coremldata.bin"));
}

TEST_F(KokoroAneV3PipelineTest, MissingOutputsAndCancellation) {
    struct Case {
        KokoroAneStage stage;
        std::string output;
        double frames;  // of the second token: the fallback beyond 199
    };
    // A duration of 1 makes 2 frames in total and stays on the fast route. A duration of 300 makes
    // 301, beyond the 200-frame bucket, which is what brings the noise and tail stages into play
    // for the last two cases.
    const std::vector<Case> cases{{KokoroAneStage::postAlbert, "duration", 1}, {KokoroAneStage::postAlbert, "t_en", 1},
                                  {KokoroAneStage::alignment, "asr", 1},       {KokoroAneStage::prosody, "N", 1},
                                  {KokoroAneStage::noise, "x_source_1", 300},  {KokoroAneStage::tail, "audio", 300}};
    for (const Case& c : cases) {
        testsupport::KokoroV3KitScript script = framed({1.0, c.frames});
        script.base.omittedOutputs[c.stage] = {c.output};
        auto pipeline = make(script);
        try {
            pipeline->synthesize(ids(2), style(), 1.0f);
            ADD_FAILURE() << c.output;
        } catch (const KokoroAneV3Error& error) {
            EXPECT_EQ(error.errorCase(), KokoroAneV3ErrorCases::Case::missingOutput) << c.output;
            // The message is the bare output name, so a missing output can be told from a refused
            // one, whose message has a prefix.
            EXPECT_EQ(std::string(error.what()), c.output);
        }
    }
    auto pipeline = make();
    std::stop_source stop;
    // Requested before the call, so the outcome does not depend on timing.
    stop.request_stop();
    EXPECT_THROW(pipeline->synthesize(ids(2), style(), 1.0f, stop.get_token()), platform::CancellationError);
    // The same pipeline then runs without a token, so a cancelled call must leave no state that
    // blocks later ones.
    EXPECT_EQ(pipeline->synthesize(ids(2), style(), 1.0f).predictedDurations.size(), 2u);
}

// Outputs that break what the later stages rely on are refused before use, naming the output.
TEST_F(KokoroAneV3PipelineTest, BrokenModelOutputsAreRefusedBeforeUse) {
    const auto feature = [](const char* name, const char* type, std::vector<std::int64_t> shape) {
        return nlohmann::json{{"name", name}, {"dataType", type}, {"shape", shape}};
    };
    // Builds the description of a bundle with a single function named main. The executor kind
    // selects the scripted behaviour, while inputs and outputs declare names, types and shapes.
    const auto bundle = [](nlohmann::json inputs, nlohmann::json outputs, const char* kind) {
        return nlohmann::json{{"functions",
                               {{{"name", "main"},
                                 {"inputs", inputs},
                                 {"outputs", outputs},
                                 {"executor", {{"kind", kind}, {"params", nlohmann::json::object()}}}}}}};
    };
    struct Case {
        // Serves both as the label of the case and as the output name expected in the error.
        const char* name;
        fs::path bundle;
        nlohmann::json description;
    };
    // The inputs match what the pipeline sends, so the model runs and its output is what fails.
    // Two tokens use the 32-token bucket and 5 frames use the 120-frame one, which means that both
    // replaced bundles are reached.
    const std::vector<Case> cases{
        // An encoder bucket with two values per row instead of 768.
        {"bert_dur", "fast/KokoroAlbert_32.mlmodelc",
         bundle(nlohmann::json::array(
                    {feature("input_ids", "int32", {1, 32}), feature("attention_mask", "int32", {1, 32})}),
                nlohmann::json::array({feature("bert_dur", "float16", {1, 32, 2})}), "kokoro-albert")},
        // A pre-decoder whose features are 32-bit.
        {"features", "decoder/KokoroDecoderPre_120.mlmodelc",
         bundle(nlohmann::json::array({feature("asr", "float16", {1, 8, 120}), feature("F0_curve", "float16", {1, 240}),
                                       feature("N_pred", "float16", {1, 240}),
                                       feature("style_timbre", "float16", {1, 128}),
                                       feature("mask", "float16", {1, 1, 120})}),
                nlohmann::json::array({feature("features", "float32", {1, 8, 240})}), "kokoro-v3-decoder")},
    };
    for (const Case& c : cases) {
        // Rewrites the whole tree so that the previous case's altered bundle cannot cause this
        // case's error.
        fs::remove_all(root());
        testsupport::writeKokoroV3Root(root(), framed({2.0, 3.0}));
        fs::remove_all(root() / c.bundle);
        coreml::testing::writeBundle(root() / c.bundle, c.description);
        // Kept outside the try block because loading has to succeed: the bad output is noticed
        // during synthesis.
        auto pipeline = load();
        try {
            pipeline->synthesize(ids(2), style(), 1.0f);
            ADD_FAILURE() << c.name;
        } catch (const KokoroAneV3Error& error) {
            EXPECT_EQ(error.errorCase(), KokoroAneV3ErrorCases::Case::invalidInput) << c.name;
            EXPECT_EQ(std::string(error.what()), std::string("Invalid model output: ") + c.name);
        }
    }
}

// Openers racing over the same packages each end with a loaded model; none overwrites another's
// bundle or leaves its copy behind.
TEST_F(KokoroAneV3PipelineTest, ConcurrentOpenersShareOneCompiledBundle) {
    testsupport::KokoroV3KitScript script;
    script.packages = {"KokoroSourceGenerator", "KokoroAlbert_32", "KokoroAlbert_64"};
    testsupport::writeKokoroV3Root(root(), script);
    // Sized before the threads start, so the vector does not move while they run. Each thread
    // writes its own element, and the results are read after the joins.
    std::vector<std::string> errors(4);
    std::vector<std::thread> openers;
    for (std::size_t i = 0; i < errors.size(); ++i)
        openers.emplace_back([&, i] { errors[i] = errorOf([&] { load(); }); });
    for (std::thread& opener : openers) opener.join();
    for (const std::string& error : errors) EXPECT_EQ(error, "");
    std::size_t entries = 0;
    for (const auto& entry : fs::directory_iterator(root() / "fast")) {
        ++entries;
        EXPECT_TRUE(entry.path().extension() == ".mlmodelc" || entry.path().extension() == ".mlpackage" ||
                    entry.path().extension() == ".json")
            << entry.path();
    }
    // Three packages, their three compiled bundles and native-source.json make 7. A duplicate or
    // leftover copy would raise the count even if its extension looked right.
    EXPECT_EQ(entries, 7u);
}

}  // namespace
}  // namespace vocalith
