/*
 * Exercises the arithmetic that joins the StyleTTS2 models, and the helpers that copy values into
 * multi-arrays and back, on inputs small enough to work out by hand. The glue tests follow the
 * data in pipeline order: duration logits become frame counts, the counts become an alignment, and
 * the alignment spreads token features over frames, followed by the shift and the style blend.
 * Results are compared exactly, except for the weighted blends, which allow float rounding. Bad
 * model tensors and wrong value counts surface as StyleTTS2Error, sizes that contradict each other
 * between arguments as std::invalid_argument, and shapes that the array class itself rejects as
 * MLMultiArrayError.
 */
#include "Vocalith/TTS/StyleTTS2/Pipeline/Synthesize/StyleTTS2GlueOps.hpp"
#include "Vocalith/TTS/StyleTTS2/Pipeline/Synthesize/StyleTTS2MultiArray.hpp"
#include "Vocalith/TTS/StyleTTS2/StyleTTS2Error.hpp"
#include "platform/coreml/Half.hpp"
#include "tests/support/Caught.hpp"

#include <cmath>
#include <gtest/gtest.h>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

namespace Glue = vocalith::StyleTTS2GlueOps;
namespace Arrays = vocalith::StyleTTS2MultiArray;
using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;
using testsupport::caught;
using vocalith::StyleTTS2Error;

// The logit whose logistic is p.
float logitOf(float p) { return std::log(p / (1.0f - p)); }

// Lays the rows, one per token, end to end into a [1, T, C] array. C comes from the first row, so
// the rows must have equal lengths: rows of 2 and 3 would give 5 values for a [1, 2, 2] shape,
// which makeFloat32 refuses.
std::shared_ptr<MLMultiArray> logitsArray(const std::vector<std::vector<float>>& rows) {
    std::vector<float> flat;
    for (const auto& row : rows) flat.insert(flat.end(), row.begin(), row.end());
    return Arrays::makeFloat32(
        flat, {1, static_cast<int64_t>(rows.size()), static_cast<int64_t>(rows.empty() ? 0 : rows[0].size())});
}

TEST(StyleTTS2GlueTests, DurationsRoundTheSigmoidSums) {
    // Sums 0.2, 1.5, 2.5 and about 0: rounded half away from zero, never below 1.
    const auto logits = logitsArray({{logitOf(0.1f), logitOf(0.1f), -100.0f},
                                     {logitOf(0.5f), logitOf(0.5f), logitOf(0.5f)},
                                     {100.0f, 100.0f, logitOf(0.5f)},
                                     {-100.0f, -100.0f, -100.0f}});
    // The first row sums to 0.2, which rounds to 0 and is raised to 1 so that the token keeps a
    // frame. The third sums to 1 + 1 + 0.5 = 2.5 and must give 3; rounding half to even would give
    // 2.
    EXPECT_EQ(Glue::roundDurations(*logits), (std::vector<int>{1, 2, 3, 1}));

    // Read through the strides: a view with gaps between its rows gives the same durations.
    std::vector<float> padded{0.0f, 0.0f, 100.0f, 100.0f, 7.0f, 7.0f};
    // The strides {6, 3, 1} put token 0 at element 0 and token 1 at element 3. Their logistics are
    // 0.5 and 1, and both round to 1. The array refers to the storage of padded, which therefore
    // has to outlive it.
    auto view = MLMultiArray::make(padded.data(), {1, 2, 1}, MLMultiArrayDataType::float32, {6, 3, 1}, nullptr);
    EXPECT_EQ(Glue::roundDurations(*view), (std::vector<int>{1, 1}));
}

TEST(StyleTTS2GlueTests, DurationLogitsOfAnotherShapeOrNotANumberAreRefused) {
    // Two shapes have the wrong rank (2 and 4) and two a batch size other than 1 (2 and 0). The
    // error has to carry the shape it was given, in the text form of shapeText, so that a failure
    // names the tensor at hand.
    for (const auto& shape : std::vector<std::vector<int64_t>>{{1, 12}, {2, 3, 2}, {0, 3, 2}, {1, 2, 3, 1}}) {
        const auto array = MLMultiArray::make(shape, MLMultiArrayDataType::float32);
        const auto error = caught<StyleTTS2Error>([&] { Glue::roundDurations(*array); });
        ASSERT_TRUE(error) << Glue::shapeText(shape);
        EXPECT_EQ(error->errorCase(), StyleTTS2Error::Case::invalidTensorShape);
        EXPECT_EQ(error->as<StyleTTS2Error::InvalidTensorShape>()->stage, "duration_logits");
        EXPECT_EQ(error->as<StyleTTS2Error::InvalidTensorShape>()->expected, "[1, T, C]");
        EXPECT_EQ(error->as<StyleTTS2Error::InvalidTensorShape>()->got, Glue::shapeText(shape));
    }
    EXPECT_EQ(Glue::shapeText({1, 12}), "[1, 12]");

    // One NaN is enough to refuse the whole tensor: it would carry through the sum, and converting
    // a NaN to an integer is undefined in C++.
    const auto nan = logitsArray({{0.0f, 0.0f}, {std::numeric_limits<float>::quiet_NaN(), 1.0f}});
    const auto error = caught<StyleTTS2Error>([&] { Glue::roundDurations(*nan); });
    ASSERT_TRUE(error);
    EXPECT_EQ(std::string(error->what()), "StyleTTS2 duration_logits inference failed: non-finite duration logits");
    // Infinite logits have finite logistics.
    const auto infinite =
        logitsArray({{std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity()}});
    // The logistics are 1 and 0, so the sum is 1. The finiteness check therefore has to look at
    // the logistics or their sum, or for NaN alone, and not demand finite logits.
    EXPECT_EQ(Glue::roundDurations(*infinite), (std::vector<int>{1}));
}

TEST(StyleTTS2GlueTests, AlignmentExpansionAndTranspose) {
    // The matrix has a row per token and a column per frame, stored row by row. A token's run of
    // ones starts where the run before it ended: after 2 + 1 = 3 frames, the third token owns
    // frames 3 to 5.
    const auto alignment = Glue::buildAlignmentMatrix({2, 1, 3});
    EXPECT_EQ(alignment.totalFrames, 6);
    EXPECT_EQ(alignment.matrix, (std::vector<float>{1, 1, 0, 0, 0, 0,  //
                                                    0, 0, 1, 0, 0, 0,  //
                                                    0, 0, 0, 1, 1, 1}));
    // Two channels over three tokens: each frame takes its token's value.
    const std::vector<float> features{1, 2, 3, 10, 20, 30};
    // The features are channels by tokens, so the first channel is 1, 2, 3. With durations 2, 1, 3
    // it becomes 1, 1, 2, 3, 3, 3, and the second channel follows as its own row.
    EXPECT_EQ(Glue::matmulAligned(features, 2, 3, alignment.matrix, 6),
              (std::vector<float>{1, 1, 2, 3, 3, 3, 10, 10, 20, 30, 30, 30}));
    // Element (r, c) of a 2 by 3 block moves to c * 2 + r: the 20 at row 1, column 1 goes from
    // index 4 to index 3. Transposing back needs the two sizes swapped as well.
    EXPECT_EQ(Glue::transposeLast2D(features, 2, 3), (std::vector<float>{1, 10, 2, 20, 3, 30}));
    EXPECT_EQ(Glue::transposeLast2D(Glue::transposeLast2D(features, 2, 3), 3, 2), features);

    // A token of duration 0 keeps its row, filled with zeros. Dropping the row would leave the
    // matrix with fewer rows than the features have tokens.
    const auto zeroTokens = Glue::buildAlignmentMatrix({0, 2});
    EXPECT_EQ(zeroTokens.matrix, (std::vector<float>{0, 0, 1, 1}));
    EXPECT_TRUE(Glue::buildAlignmentMatrix({}).matrix.empty());
    // With no tokens there is nothing to sum, yet the result keeps its full size of 3 channels by
    // 4 frames, all zero.
    EXPECT_EQ(Glue::matmulAligned({}, 3, 0, {}, 4), std::vector<float>(12, 0.0f));
}

TEST(StyleTTS2GlueTests, GatheringEqualsTheProductWithTheAlignment) {
    // Three channels over four tokens, a negative zero among them; durations with a 0.
    const std::vector<float> features{1.5f, -0.0f, 3.0f, -2.25f, 0.5f, 7.0f, -0.0f, 4.0f, 9.0f, 8.0f, 1e-30f, -5.0f};
    // The first list drops token 2, so the 3.0 of the first channel appears nowhere in its 6
    // frames. The last list has no frames, and there the equal sizes are the whole check.
    for (const auto& durations :
         {std::vector<int>{1, 2, 0, 3}, std::vector<int>{4, 1, 1, 1}, std::vector<int>{0, 0, 0, 0}}) {
        const auto alignment = Glue::buildAlignmentMatrix(durations);
        const auto product = Glue::matmulAligned(features, 3, 4, alignment.matrix, alignment.totalFrames);
        // expandAligned reaches the product's result from the durations alone, without the matrix;
        // this test holds the two routes to equal values.
        const auto gathered = Glue::expandAligned(features, 3, 4, durations);
        ASSERT_EQ(gathered.size(), product.size());
        for (std::size_t i = 0; i < product.size(); ++i) {
            EXPECT_EQ(gathered[i], product[i]) << i;
            // Equality treats -0.0 and 0.0 as the same, so the signs are compared apart. In a full
            // sum the -0.0 of token 1 meets 1.5 * 0 = +0.0 and the result is +0.0; a gather that
            // copied the value unchanged would keep the minus sign.
            EXPECT_EQ(std::signbit(gathered[i]), std::signbit(product[i])) << i;
        }
    }
    // Three durations cannot cover four tokens. The list on the next line sums to a plausible 4
    // frames, so the negative entry has to be caught by itself and not through the total.
    EXPECT_THROW(Glue::expandAligned(features, 3, 4, {1, 2, 3}), std::invalid_argument);
    EXPECT_THROW(Glue::expandAligned(features, 3, 4, {1, -1, 3, 1}), std::invalid_argument);
}

TEST(StyleTTS2GlueTests, ShiftAndBlend) {
    // Each channel moves one frame later and holds its first value: 1, 2, 3, 4 becomes 1, 1, 2, 3,
    // and the 4 falls off. The second channel starts with its own 5, so nothing leaks across the
    // row boundary.
    EXPECT_EQ(Glue::hifiganShift({1, 2, 3, 4, 5, 6, 7, 8}, 2, 4), (std::vector<float>{1, 1, 2, 3, 5, 5, 6, 7}));
    EXPECT_EQ(Glue::hifiganShift({9}, 1, 1), (std::vector<float>{9}));
    EXPECT_TRUE(Glue::hifiganShift({}, 0, 0).empty());

    std::vector<float> predicted(256), reference(256);
    for (int i = 0; i < 256; ++i) {
        predicted[i] = static_cast<float>(i);
        reference[i] = static_cast<float>(1000 + i);
    }
    // The first weight applies to the predicted values in the lower 128, the second to those in
    // the upper 128, and the reference gets the remainder. ref128[0] is 0.3 * 0 + 0.7 * 1000 =
    // 700, and s128[0] is 0.7 * 128 + 0.3 * 1128 = 428.
    const auto blended = Glue::blendStyle(predicted, reference, 0.3f, 0.7f);
    ASSERT_EQ(blended.ref128.size(), 128u);
    ASSERT_EQ(blended.s128.size(), 128u);
    for (int i = 0; i < 128; ++i) {
        EXPECT_FLOAT_EQ(blended.ref128[i], 0.3f * i + 0.7f * (1000 + i)) << i;
        EXPECT_FLOAT_EQ(blended.s128[i], 0.7f * (128 + i) + 0.3f * (1128 + i)) << i;
    }
    // At the extremes the lower half is purely predicted and the upper half purely reference, so
    // swapped weights would show at once.
    const auto kept = Glue::blendStyle(predicted, reference, 1.0f, 0.0f);
    EXPECT_EQ(kept.ref128.front(), 0.0f);
    EXPECT_EQ(kept.s128.front(), 1128.0f);
}

TEST(StyleTTS2GlueTests, BrokenPreconditionsAreRefused) {
    // 2^32 becomes 0 when cut to 32 bits, and its square, 2^64, wraps to 0 in 64 bits. Either way
    // an unchecked product would match the empty input and pass.
    const auto big = int64_t{1} << 32;
    // Most entries break one size. The shift without frames differs: 3 * 0 values do match the
    // empty input, but there is no first frame to hold, so it is refused, while zero channels with
    // zero frames is accepted above.
    const std::vector<std::pair<std::string, std::function<void()>>> calls{
        {"negative duration",
         [] {
             Glue::buildAlignmentMatrix({2, -1});
         }},
        {"frames beyond 32 bits",
         [] {
             Glue::buildAlignmentMatrix({2147483647, 1});
         }},
        {"features short",
         [] {
             Glue::matmulAligned({1, 2}, 1, 3, {1, 1, 1}, 1);
         }},
        {"alignment short",
         [] {
             Glue::matmulAligned({1, 2, 3}, 1, 3, {1, 1}, 1);
         }},
        {"negative channels", [] { Glue::matmulAligned({}, -1, 0, {}, 0); }},
        {"channels beyond 32 bits", [big] { Glue::matmulAligned({}, big, 0, {}, 1); }},
        {"transpose size",
         [] {
             Glue::transposeLast2D({1, 2, 3}, 2, 2);
         }},
        {"transpose overflow", [big] { Glue::transposeLast2D({}, big, big); }},
        {"shift size",
         [] {
             Glue::hifiganShift({1, 2, 3}, 2, 2);
         }},
        {"shift without frames", [] { Glue::hifiganShift({}, 3, 0); }},
        {"short style", [] { Glue::blendStyle(std::vector<float>(255), std::vector<float>(256), 0.3f, 0.7f); }},
        {"long reference", [] { Glue::blendStyle(std::vector<float>(256), std::vector<float>(257), 0.3f, 0.7f); }},
    };
    for (const auto& [name, call] : calls) EXPECT_THROW(call(), std::invalid_argument) << name;
}

TEST(StyleTTS2MultiArrayTests, MakeAndExtract) {
    const auto floats = Arrays::makeFloat32({1.5f, -2, 3, 4, 5, 6}, {2, 1, 3});
    EXPECT_EQ(Arrays::shape(*floats), (std::vector<int64_t>{2, 1, 3}));
    EXPECT_EQ(floats->dataType(), MLMultiArrayDataType::float32);
    // In row-major order the strides of {2, 1, 3} are 3, 3, 1, so this index reads element 3 + 0 +
    // 2 = 5.
    EXPECT_EQ(floats->valueAt(std::vector<int64_t>{1, 0, 2}), 6.0);
    EXPECT_EQ(Arrays::extractFloats(*floats), (std::vector<float>{1.5f, -2, 3, 4, 5, 6}));

    const auto ints = Arrays::makeInt32({7, -8, 2147483647}, {3});
    EXPECT_EQ(ints->dataType(), MLMultiArrayDataType::int32);
    // A float has 24 significant bits, so 2147483647 becomes its nearest neighbour, 2^31.
    EXPECT_EQ(Arrays::extractFloats(*ints), (std::vector<float>{7, -8, 2147483648.0f}));

    const auto half = MLMultiArray::make({3}, MLMultiArrayDataType::float16);
    const std::vector<float> halfValues{0.5f, -65504.0f, 0.0999755859375f};
    // These values are exact in half precision, with -65504 the lowest finite one, so the round
    // trip can be compared without a tolerance.
    for (std::size_t i = 0; i < 3; ++i) half->dataAs<std::uint16_t>()[i] = platform::floatToHalfBits(halfValues[i]);
    EXPECT_EQ(Arrays::extractFloats(*half), halfValues);

    const auto wide = MLMultiArray::make({2, 2}, MLMultiArrayDataType::float64);
    const std::vector<double> wideValues{0.1, 1e300, -2.5, 16777217.0};
    for (std::size_t i = 0; i < 4; ++i) wide->dataAs<double>()[i] = wideValues[i];
    // Narrowing to float rounds or overflows without an error: 1e300 becomes infinity, and
    // 16777217, which is 2^24 + 1, lies midway between two floats and goes to the even one,
    // 16777216.
    EXPECT_EQ(Arrays::extractFloats(*wide),
              (std::vector<float>{0.1f, std::numeric_limits<float>::infinity(), -2.5f, 16777216.0f}));

    // A view whose rows are apart is read through its strides, not as one block.
    std::vector<float> storage{1, 2, -1, 3, 4, -1};
    const auto view = MLMultiArray::make(storage.data(), {2, 2}, MLMultiArrayDataType::float32, {3, 1}, nullptr);
    EXPECT_EQ(Arrays::extractFloats(*view), (std::vector<float>{1, 2, 3, 4}));
    // One element shared by every position: never read past it.
    float one = 9.0f;
    const auto broadcast = MLMultiArray::make(&one, {4}, MLMultiArrayDataType::float32, {0}, nullptr, sizeof(float));
    EXPECT_EQ(Arrays::extractFloats(*broadcast), std::vector<float>(4, 9.0f));
    EXPECT_TRUE(Arrays::extractFloats(*Arrays::makeFloat32({}, {0, 5})).empty());
}

TEST(StyleTTS2MultiArrayTests, CountsUnlikeTheShapeAreRefused) {
    struct Row {
        std::string stage;
        std::function<void()> call;
        std::string expected;
        std::string got;
    };
    // The rows pin the order of the checks as well as the messages. 512 * 2^30 is 549755813888
    // values, past the limit of 2^28, and is reported as too large although the count of 0 is
    // wrong too. An empty shape counts as 1 value, so one float passes the count and fails later
    // on the array's 0 elements.
    const std::vector<Row> rows{
        {"makeFloat32",
         [] {
             Arrays::makeFloat32({1, 2, 3, 4, 5}, {2, 3});
         },
         "[2, 3] (6 values)", "5 values"},
        {"makeFloat32",
         [] {
             Arrays::makeFloat32({1, 2, 3, 4, 5, 6, 7}, {2, 3});
         },
         "[2, 3] (6 values)", "7 values"},
        {"makeInt32", [] { Arrays::makeInt32({1}, {0}); }, "[0] (0 values)", "1 values"},
        // A dimension a model might give, beyond the tensor limit: refused before the count is compared.
        {"makeFloat32",
         [] {
             Arrays::makeFloat32({}, {1, 512, int64_t{1} << 30});
         },
         "at most 268435456 values", "[1, 512, 1073741824] (549755813888 values)"},
        {"makeInt32", [] { Arrays::makeInt32({1}, {(int64_t{1} << 28) + 1}); }, "at most 268435456 values",
         "[268435457] (268435457 values)"},
        {"makeInt32", [] { Arrays::makeInt32({}, {}); }, "[] (1 values)", "0 values"},
        // The runtime makes no element for an empty shape; the value is not written past it.
        {"makeFloat32", [] { Arrays::makeFloat32({1}, {}); }, "[]", "0 elements"},
    };
    for (const auto& row : rows) {
        const auto error = caught<StyleTTS2Error>(row.call);
        ASSERT_TRUE(error) << row.expected;
        const auto* shape = error->as<StyleTTS2Error::InvalidTensorShape>();
        ASSERT_NE(shape, nullptr);
        EXPECT_EQ(shape->stage, row.stage);
        EXPECT_EQ(shape->expected, row.expected);
        EXPECT_EQ(shape->got, row.got);
    }
    // These two shapes fail in the array class and keep its error type. The first has a product of
    // 0, matching the empty input, so its negative dimension must be noticed separately; the
    // second would need 2^80 values.
    EXPECT_THROW(Arrays::makeFloat32({}, {-1, 0}), coreml::MLMultiArrayError);
    EXPECT_THROW(Arrays::makeFloat32({}, {int64_t{1} << 40, int64_t{1} << 40}), coreml::MLMultiArrayError);
}

}  // namespace
