/*
 * Checks how arrays for Core ML predictions are built from a model description, how a feature
 * provider hands them over, and how raw tables are read from files of a known size. The array
 * tests build their descriptions in memory and need no model on disk, while the table tests write
 * small files into a temporary folder. Refusals are compared as text through one helper that turns
 * a thrown LFM3AudioError into its message, so rewording an error means changing the expectation
 * here too. Operating system failures are kept apart from these and expected as std::system_error.
 */
#include "Vocalith/ASR/LFM3Audio/LFM3AudioArrays.hpp"
#include "Vocalith/ASR/LFM3Audio/LFM3AudioError.hpp"
#include "tests/support/Caught.hpp"
#include "tests/support/ChildProcess.hpp"
#include "tools/harness/TempFolder.hpp"

#include <cstring>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <system_error>

using namespace vocalith;
using coreml::MLFeatureDescription;
using coreml::MLFeatureType;
using coreml::MLMultiArrayDataType;

namespace {

// The type field keeps its default; only the constraint describes the array. An empty shape is
// allowed and gives a feature without a static size.
MLFeatureDescription arraysFeature(const std::string& name, std::vector<std::int64_t> shape,
                                   MLMultiArrayDataType type) {
    MLFeatureDescription feature;
    feature.name = name;
    feature.multiArrayConstraint = coreml::MLMultiArrayConstraint{std::move(shape), type, {}};
    return feature;
}

// Sets no multiArrayConstraint, so the feature has a type but no shape to allocate an array from.
MLFeatureDescription arraysScalar(const std::string& name, MLFeatureType type) {
    MLFeatureDescription feature;
    feature.name = name;
    feature.type = type;
    return feature;
}

// Features are keyed by name within each direction, so of two inputs with one name just the later
// would remain.
coreml::MLModelDescription arraysDescription(std::vector<MLFeatureDescription> inputs,
                                             std::vector<MLFeatureDescription> outputs) {
    coreml::MLModelDescription description;
    for (auto& f : inputs) description.inputDescriptionsByName[f.name] = f;
    for (auto& f : outputs) description.outputDescriptionsByName[f.name] = f;
    return description;
}

// The text "no error" matches none of the expected messages, so a body that does not throw fails
// the comparison readably.
std::string arraysFailure(const std::function<void()>& body) {
    const auto error = testsupport::caught<LFM3AudioError>(body);
    return error ? error->what() : "no error";
}

}  // namespace

TEST(LFM3AudioArraysMade, InputsAndBackingsAreInt32OrFloat16) {
    const auto description =
        arraysDescription({arraysFeature("ids", {1, 4}, MLMultiArrayDataType::int32),
                           arraysFeature("x", {2, 3}, MLMultiArrayDataType::float32),
                           arraysFeature("d", {5}, MLMultiArrayDataType::float64),
                           arraysFeature("h", {1, 2, 2}, MLMultiArrayDataType::float16),
                           arraysScalar("step", MLFeatureType::int64), arraysScalar("voice", MLFeatureType::string)},
                          {arraysFeature("logits", {1, 8}, MLMultiArrayDataType::float32),
                           arraysFeature("topk_i", {1, 2}, MLMultiArrayDataType::int32),
                           arraysScalar("score", MLFeatureType::doubleType)});
    // Declared float types are not kept: x and logits (float32) and d (float64) are expected back
    // as float16, while int32 stays int32. Shapes carry over unchanged.
    const struct {
        const char* name;
        MLMultiArrayDataType type;
        std::vector<std::int64_t> shape;
    } expected[] = {{"ids", MLMultiArrayDataType::int32, {1, 4}},      {"x", MLMultiArrayDataType::float16, {2, 3}},
                    {"d", MLMultiArrayDataType::float16, {5}},         {"h", MLMultiArrayDataType::float16, {1, 2, 2}},
                    {"logits", MLMultiArrayDataType::float16, {1, 8}}, {"topk_i", MLMultiArrayDataType::int32, {1, 2}}};
    LFM3AudioArrayMap all = LFM3AudioArrays::zeroInputs(description);
    EXPECT_EQ(all.size(), 4u);  // the scalars are left out
    const LFM3AudioArrayMap outputs = LFM3AudioArrays::outputBackings(description);
    EXPECT_EQ(outputs.size(), 2u);
    // Inputs and outputs share no name here, so the merge drops nothing and one loop can check all
    // six arrays.
    all.insert(outputs.begin(), outputs.end());
    for (const auto& e : expected) {
        // at() throws on an absent name, so a missing array has to stop the test before the
        // lookup.
        ASSERT_TRUE(all.contains(e.name)) << e.name;
        const auto& array = all.at(e.name);
        EXPECT_EQ(array->dataType(), e.type) << e.name;
        EXPECT_EQ(array->shape(), e.shape) << e.name;
        for (std::int64_t i = 0; i < array->count(); ++i) EXPECT_EQ(array->valueAt(i), 0.0) << e.name;
    }
}

TEST(LFM3AudioArraysMade, RefuseOutputsWithoutShapeAndAbsurdSizes) {
    EXPECT_EQ(arraysFailure([] {
                  LFM3AudioArrays::outputBackings(
                      arraysDescription({}, {arraysFeature("topk_v", {}, MLMultiArrayDataType::float16)}));
              }),
              "Invalid LFM3-Audio model: output topk_v has no static shape");
    // 2^60 elements of 2 bytes make 2^61 bytes, which still fits a signed 64-bit count. The
    // refusal therefore needs a limit on size and not just an overflow check.
    const auto huge = arraysFeature("cache", {1 << 20, 1 << 20, 1 << 20}, MLMultiArrayDataType::float16);
    EXPECT_EQ(arraysFailure([&] { LFM3AudioArrays::zeroInputs(arraysDescription({huge}, {})); }),
              "Invalid LFM3-Audio model: feature cache is too large");
    EXPECT_EQ(arraysFailure([&] { LFM3AudioArrays::outputBackings(arraysDescription({}, {huge})); }),
              "Invalid LFM3-Audio model: feature cache is too large");
}

TEST(LFM3AudioArraysMade, FillEveryElement) {
    const auto ints = LFM3AudioArrays::int32({2, 3}, -7);
    const auto halves = LFM3AudioArrays::float16({3, 1}, platform::Half(-30000.0f));
    EXPECT_EQ(ints->dataType(), MLMultiArrayDataType::int32);
    EXPECT_EQ(halves->dataType(), MLMultiArrayDataType::float16);
    for (std::int64_t i = 0; i < 6; ++i) EXPECT_EQ(ints->valueAt(i), -7.0);
    // Compares raw bits: 30000 = (1 + 851/1024) · 2^14, so the sign bit, the exponent 14 + 15 = 29
    // and the mantissa 851 (0x353) give 0xF753.
    for (std::int64_t i = 0; i < 3; ++i) EXPECT_EQ(halves->dataAs<std::uint16_t>()[i], 0xF753);
}

TEST(LFM3AudioInputsProvider, HoldsArraysByReferenceAndRebindsOnlyNewOnes) {
    const auto a = LFM3AudioArrays::float16({2}, platform::Half(1.0f));
    const auto b = LFM3AudioArrays::int32({1}, 3);
    LFM3AudioInputs inputs({{"a", a}, {"b", b}});
    EXPECT_EQ(inputs.featureNames(), (std::set<std::string>{"a", "b"}));
    EXPECT_EQ(inputs.featureValue("missing"), std::nullopt);

    a->setValue(1, 5.0);  // written in place, seen by the next prediction
    EXPECT_EQ(inputs.featureValue("a")->multiArrayValue()->valueAt(1), 5.0);

    // Keeps the address of the value object, because equal contents could not tell a kept binding
    // from a rebuilt one.
    const coreml::MLFeatureValue* bound = inputs.storedValue("a");
    inputs.set(a, "a");
    EXPECT_EQ(inputs.storedValue("a"), bound) << "the same array keeps its value object";

    // Given the same contents as a after its write, so only the identity of the array can make
    // set() rebind.
    const auto copy = LFM3AudioArrays::float16({2}, platform::Half(1.0f));
    copy->setValue(1, 5.0);
    inputs.set(copy, "a");
    EXPECT_NE(inputs.storedValue("a"), bound) << "an equal copy is a new value";
    EXPECT_EQ(inputs.featureValue("a")->multiArrayValue(), copy);

    // The reported names are those given at construction: a value bound later under c can be
    // fetched but does not join featureNames().
    inputs.set(b, "c");
    EXPECT_EQ(inputs.featureNames(), (std::set<std::string>{"a", "b"}));
    EXPECT_EQ(inputs.featureValue("c")->multiArrayValue(), b);
}

TEST(LFM3AudioTableFiles, MapOnlyFilesOfTheExpectedSize) {
    harness::TempFolder folder("lfm3-tables");
    // Sizes 9, 7 and 8 lie around the expected 8, so a file that is too long is tested as well as
    // one too short.
    folder.write("assets/x.bin", std::string(9, '\1'));
    folder.write("assets/y.bin", std::string(7, '\1'));
    folder.write("assets/z.bin", std::string(8, '\1'));
    folder.write("assets/empty.bin", "");
    std::filesystem::create_directories(folder / "dir.bin");
    // The messages carry the file name without its folder, and an absent file gets a different
    // error from one of the wrong size.
    const struct {
        const char* file;
        std::uint64_t expected;
        const char* message;
    } refused[] = {
        {"x.bin", 8, "Invalid LFM3-Audio model: x.bin is 9 bytes, expected 8"},
        {"y.bin", 8, "Invalid LFM3-Audio model: y.bin is 7 bytes, expected 8"},
        {"empty.bin", 8, "Invalid LFM3-Audio model: empty.bin is 0 bytes, expected 8"},
        {"absent.bin", 8, "LFM3-Audio model not found: absent.bin"},
    };
    for (const auto& c : refused)
        EXPECT_EQ(arraysFailure([&] { LFM3AudioTables::mapped(folder / "assets" / c.file, c.expected); }), c.message);
    EXPECT_EQ(LFM3AudioTables::mapped(folder / "assets/z.bin", 8).size(), 8u);
    // A directory fails as an operating system error even though the expected size is 0.
    EXPECT_THROW(LFM3AudioTables::mapped(folder / "dir.bin", 0), std::system_error);
}

TEST(LFM3AudioTableFiles, AFifoFailsWithoutBlocking) {
    harness::TempFolder folder("lfm3-tables");
    const auto fifo = folder / "fifo.bin";
    // Mode 0600 lets the owner read and write, so the failure comes from the kind of file and not
    // from its permissions.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Opening a FIFO for reading normally waits for a writer, and none comes here. The child
    // process with its 30-second limit turns such a wait into a failed test instead of a stalled
    // run.
    const auto outcome = testsupport::runInChild(
        [&] {
            try {
                LFM3AudioTables::mapped(fifo, 8);
            } catch (const std::system_error&) {
                return 0;
            }
            // Reached when mapping the FIFO succeeded, which counts as a failure and so needs a
            // non-zero code.
            return 1;
        },
        {.timeout = std::chrono::seconds(30)});
    EXPECT_TRUE(outcome.passed()) << outcome.describe();
}

TEST(LFM3AudioTableFiles, Float32TablesAreLittleEndianValues) {
    harness::TempFolder folder("lfm3-tables");
    // 3.0e-8 lies below the smallest positive half, 2^-24 ≈ 5.96e-8, so values that passed through
    // float16 on the way would not compare equal.
    const float values[] = {1.0f, -2.5f, 3.0e-8f};
    std::string bytes(sizeof values, '\0');
    std::memcpy(bytes.data(), values, sizeof values);
    folder.write("codec_head.f32.bin", bytes);
    folder.write("none.f32.bin", "");
    EXPECT_EQ(LFM3AudioTables::float32(folder / "codec_head.f32.bin", 3), (std::vector<float>{1.0f, -2.5f, 3.0e-8f}));
    // No values from an empty file is a valid table, whereas the same count against a file of 12
    // bytes is a size mismatch.
    EXPECT_EQ(LFM3AudioTables::float32(folder / "none.f32.bin", 0), std::vector<float>{});
    EXPECT_EQ(arraysFailure([&] { LFM3AudioTables::float32(folder / "codec_head.f32.bin", 0); }),
              "Invalid LFM3-Audio model: codec_head.f32.bin is 12 bytes, expected 0");
    // The cap's count is looked for in the file; one more value, or a count of no byte size, is not.
    constexpr auto capCount = std::uint64_t(LFM3AudioTables::maxFloatTableBytes / 4);
    // Getting the mismatch message shows that this count passed the cap, which is therefore
    // inclusive.
    EXPECT_EQ(arraysFailure([&] { LFM3AudioTables::float32(folder / "codec_head.f32.bin", capCount); }),
              "Invalid LFM3-Audio model: codec_head.f32.bin is 12 bytes, expected " +
                  std::to_string(LFM3AudioTables::maxFloatTableBytes));
    // Multiplied by 4 in 64 bits, UINT64_MAX / 2 and UINT64_MAX both wrap to 2^64 − 4, so the
    // count has to be judged before it is turned into bytes.
    for (const std::uint64_t count : {capCount + 1, UINT64_MAX / 2, UINT64_MAX})
        EXPECT_EQ(arraysFailure([&] { LFM3AudioTables::float32(folder / "codec_head.f32.bin", count); }),
                  "Invalid LFM3-Audio model: codec_head.f32.bin is too large")
            << count;
}
