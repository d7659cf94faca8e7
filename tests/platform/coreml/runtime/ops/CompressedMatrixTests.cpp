// Weights kept compressed: every element expands to the bits the fold gives it (the op harness folds the
// same codes, scales and offsets), and a product with the compressed weight gives the bits of the product
// with the folded one where the packed product runs or the library gets the same calls, within
// 2·k·ε·Σ|a·w| where it does not or where the matrix multiplies a few rows itself, and the same bits on
// the calling thread or the pool, cut as finely as the kernels may; on either path of the products.
#include "platform/coreml/Half.hpp"
#include "platform/coreml/runtime/Budget.hpp"
#include "platform/coreml/runtime/CompressedMatrix.hpp"
#include "platform/coreml/runtime/ElementType.hpp"
#include "platform/coreml/runtime/ops/KernelSupport.hpp"
#include "tests/platform/coreml/runtime/ops/OpTestSupport.hpp"
#include "tests/platform/coreml/runtime/ops/ProductPathTest.hpp"

#include <bit>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <memory>
#include <optional>
#include <random>

namespace compressedmatrixtest {
namespace {

using coreml::runtime::CompressedMatrix;
using coreml::runtime::ElementType;
using coreml::runtime::IntegerRange;
using coreml::runtime::integerRange;
using coreml::runtime::Shape;
using coreml::runtime::Tensor;
using coreml::runtime::Value;
using namespace coreml::runtime::kernels;
using kerneltest::countOf;
using kerneltest::intsFor;
using kerneltest::valuesFor;

// Scales: fp16 values; fp32 values of full significands (one of them, 0x1.99cccep-3, times the code 5
// lands on an fp16 tie once rounded to float first, so only the exact expansion gets it right); or fp16
// NaN, infinities, signed zeros, the largest fp16 and fp16 subnormals.
enum class Scales : uint8_t { half, full, hostile };
// Offsets: none, whole numbers (of the codes' type), or fp16 fractions, infinity and NaN among them.
enum class Offsets : uint8_t { none, whole, fractional };

struct MatrixCase {
    std::string label;
    ElementType code;
    Shape shape;       // [rows, columns]
    Shape scaleShape;  // blocks along each
    Scales scales;
    Offsets offsets;
    ElementType element;
    bool inFloat;  // the expansion the matrix should choose
};

constexpr float kTieScale = 0x1.99cccep-3f;
constexpr int32_t kTieCode = 5;

bool sameBits(float a, float b) {
    if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
    return std::bit_cast<uint32_t>(a) == std::bit_cast<uint32_t>(b);
}

std::vector<float> scalesFor(Scales kind, int64_t count) {
    std::vector<float> scales = valuesFor({count}, 41, 0.001f, 0.05f);
    for (size_t i = 0; i < scales.size(); ++i) {
        if (i % 2 == 1) scales[i] = -scales[i];
        if (kind != Scales::full) scales[i] = platform::halfBitsToFloat(platform::floatToHalfBits(scales[i]));
    }
    if (kind == Scales::full) scales[0] = kTieScale;
    if (kind == Scales::hostile) {
        const float special[] = {std::numeric_limits<float>::quiet_NaN(),
                                 std::numeric_limits<float>::infinity(),
                                 -std::numeric_limits<float>::infinity(),
                                 0.0f,
                                 -0.0f,
                                 65504.0f,
                                 0x1p-24f,
                                 -0x1.8p-20f};
        for (size_t i = 0; i < std::size(special) && i < scales.size(); ++i) scales[i] = special[i];
    }
    return scales;
}

// The codes as a weight file stores them: a byte each, or two to a byte, the first in the low bits.
std::vector<uint8_t> storedCodes(ElementType type, const std::vector<int32_t>& codes) {
    if (coreml::runtime::bitsOf(type) == 8) {
        std::vector<uint8_t> bytes;
        for (int32_t c : codes) bytes.push_back(static_cast<uint8_t>(c));
        return bytes;
    }
    std::vector<uint8_t> bytes((codes.size() + 1) / 2, 0);
    for (size_t i = 0; i < codes.size(); ++i)
        bytes[i / 2] |= static_cast<uint8_t>((static_cast<uint32_t>(codes[i]) & 0xF) << (i % 2 * 4));
    return bytes;
}

struct Built {
    std::shared_ptr<const CompressedMatrix> matrix;
    std::vector<int32_t> codes;
    std::vector<float> scales;
    Tensor folded;  // the same weight through the op's fold
};

Built build(const MatrixCase& c, uint32_t seed = 7) {
    const IntegerRange range = integerRange(c.code);
    Built built;
    built.codes = intsFor(c.shape, seed, static_cast<int32_t>(range.lowest), static_cast<int32_t>(range.highest));
    const int64_t blocks = countOf(c.scaleShape);
    built.scales = scalesFor(c.scales, blocks);
    if (c.scales == Scales::full) built.codes[0] = kTieCode;
    const ElementType scaleType = c.scales == Scales::full ? ElementType::fp32 : ElementType::fp16;
    std::vector<coreml::runtime::OpInput> inputs = {
        coreml::runtime::constantInput("data", optest::ints(c.code, c.shape, built.codes)),
        coreml::runtime::constantInput("scale", optest::floats(scaleType, c.scaleShape, built.scales))};
    std::vector<float> offsets;
    if (c.offsets == Offsets::whole) {
        const std::vector<int32_t> whole =
            intsFor({blocks}, seed + 1, static_cast<int32_t>(range.lowest), static_cast<int32_t>(range.highest));
        offsets.assign(whole.begin(), whole.end());
        inputs.push_back(coreml::runtime::constantInput("offset", optest::ints(c.code, c.scaleShape, whole)));
    } else if (c.offsets == Offsets::fractional) {
        offsets = valuesFor({blocks}, seed + 2, -3, 3);
        for (float& o : offsets) o = platform::halfBitsToFloat(platform::floatToHalfBits(o));
        offsets[0] = 0.5f;
        if (blocks > 2) offsets[1] = std::numeric_limits<float>::infinity();
        if (blocks > 3) offsets[2] = std::numeric_limits<float>::quiet_NaN();
        inputs.push_back(
            coreml::runtime::constantInput("offset", optest::floats(ElementType::fp16, c.scaleShape, offsets)));
    }
    built.folded = coreml::runtime::evaluateOp("constexpr_blockwise_shift_scale", 18, inputs,
                                               {optest::declared(c.element, c.shape)})[0]
                       .tensor();
    const auto stored = std::make_shared<std::vector<uint8_t>>(storedCodes(c.code, built.codes));
    const CompressedMatrix::Codes codes{c.code, stored, stored->data()};
    built.matrix = std::make_shared<const CompressedMatrix>(
        c.element, c.shape, codes, optest::floats(ElementType::fp32, c.scaleShape, built.scales), offsets);
    return built;
}

// Every element of every row, expanded whole and from a middle row on, as the fold gives it; the fixture
// of full fp32 scales holds an element that rounding to float first would get wrong.
TEST(CoremlCompressedMatrix, ExpandsEveryElementToTheFoldedBits) {
    using enum ElementType;
    const MatrixCase cases[] = {
        {"int8, blocks of 32, fp16 scales", int8, {6, 96}, {6, 3}, Scales::half, Offsets::none, fp16, true},
        {"uint8 with whole offsets", uint8, {5, 64}, {5, 2}, Scales::half, Offsets::whole, fp32, true},
        {"int4, two rows a block", int4, {6, 40}, {3, 5}, Scales::half, Offsets::whole, fp16, true},
        {"uint4, odd rows that start mid-byte", uint4, {5, 33}, {5, 3}, Scales::half, Offsets::none, fp32, true},
        {"int8, one scale per row", int8, {4, 50}, {4, 1}, Scales::half, Offsets::none, fp16, true},
        {"int8, one scale for all", int8, {3, 20}, {1, 1}, Scales::half, Offsets::none, fp32, true},
        {"fp32 scales of an fp32 weight", int8, {4, 64}, {4, 2}, Scales::full, Offsets::none, fp32, true},
        {"fp32 scales of an fp16 weight", int8, {4, 64}, {4, 2}, Scales::full, Offsets::none, fp16, false},
        {"fractional offsets", int8, {4, 64}, {4, 4}, Scales::half, Offsets::fractional, fp16, false},
        {"hostile scales, fp16", int8, {4, 64}, {4, 4}, Scales::hostile, Offsets::none, fp16, true},
        {"hostile scales, fp32", uint8, {4, 64}, {4, 4}, Scales::hostile, Offsets::whole, fp32, true},
        {"hostile scales and offsets", int8, {4, 64}, {4, 4}, Scales::hostile, Offsets::fractional, fp16, false},
    };
    for (const MatrixCase& c : cases) {
        SCOPED_TRACE(c.label);
        const Built built = build(c);
        EXPECT_EQ(built.matrix->expandsInFloat(), c.inFloat);
        const int64_t rows = c.shape[0], columns = c.shape[1];
        std::vector<float> expanded(static_cast<size_t>(rows * columns), 99.0f);
        built.matrix->expandRows(0, rows, expanded.data());
        for (int64_t i = 0; i < rows * columns; ++i)
            ASSERT_TRUE(sameBits(expanded[static_cast<size_t>(i)], built.folded.f32()[i]))
                << "element " << i << ": " << expanded[static_cast<size_t>(i)] << " against " << built.folded.f32()[i];
        std::vector<float> tail(static_cast<size_t>((rows - 2) * columns));
        built.matrix->expandRows(2, rows, tail.data());
        for (int64_t i = 0; i < (rows - 2) * columns; ++i)
            ASSERT_TRUE(sameBits(tail[static_cast<size_t>(i)], built.folded.f32()[2 * columns + i])) << i;
        if (c.scales == Scales::full && c.element == fp16) {
            const float viaFloat = kTieScale * static_cast<float>(kTieCode);
            EXPECT_NE(platform::halfBitsToFloat(platform::floatToHalfBits(viaFloat)), built.folded.f32()[0])
                << "the fixture lost its double-rounding element";
        }
    }
}

// The bound of any two orders of the float sum of element `index` of A · Wᵀ (A [m, k], W [n, k]):
// 2·k·ε·Σ|a·w| with ε = 2^-24, to first order.
double sumBound(const float* a, const float* w, int64_t n, int64_t k, int64_t index) {
    const int64_t row = index / n, column = index % n;
    double magnitude = 0;
    for (int64_t kk = 0; kk < k; ++kk)
        magnitude += std::fabs(static_cast<double>(a[row * k + kk]) * w[column * k + kk]);
    const auto depth = static_cast<double>(k);
    return 2.0 * depth * 0x1p-24 / (1 - depth * 0x1p-24) * magnitude;
}

struct ProductCase {
    int64_t m, n, k;
    ElementType code;
    Shape scaleShape;
    Offsets offsets;
    ElementType element;
    bool direct;     // the matrix multiplies the rows itself
    bool sameCalls;  // else: the library gets the folded weight's calls
};

// The products with a compressed weight, on the packed product and on the matrix library.
class CoremlCompressedProducts : public kerneltest::ProductPathTest {};
INSTANTIATE_PRODUCT_PATHS(CoremlCompressedProducts);

// A × Wᵀ with W compressed against gemm with W folded, in each way gemm cuts a product: not at all, by
// columns (a streaming encoder's seven rows, a decoder's one), and by rows; few rows of 8-bit codes by the
// matrix itself, others through the library.
TEST_P(CoremlCompressedProducts, ProductsGiveTheFoldedWeightsResults) {
    using enum ElementType;
    const ProductCase cases[] = {
        {7, 192, 64, int8, {192, 2}, Offsets::none, fp16, true, false},
        {7, 256, 96, uint8, {256, 3}, Offsets::whole, fp32, true, false},
        {1, 300, 64, int8, {300, 2}, Offsets::none, fp16, true, false},
        {8, 40, 64, int8, {20, 8}, Offsets::whole, fp16, true, false},
        {9, 192, 64, int8, {192, 2}, Offsets::none, fp16, false, true},
        {7, 160, 36, int8, {160, 3}, Offsets::none, fp16, false, true},
        {3, 40, 64, int4, {20, 4}, Offsets::whole, fp16, false, true},
        {5, 130, 33, uint4, {130, 3}, Offsets::none, fp32, false, true},
        {2, 50, 48, int8, {50, 1}, Offsets::fractional, fp16, false, true},
        {100, 96, 64, int8, {96, 2}, Offsets::none, fp32, false, false},
        {200, 150, 40, uint8, {150, 1}, Offsets::whole, fp16, false, false},
        {20, 70, 600, int8, {70, 15}, Offsets::whole, fp16, false, true},
        {13, 40, 520, int4, {20, 13}, Offsets::none, fp16, false, true},
        {10, 33, 300, uint8, {33, 3}, Offsets::fractional, fp16, false, true},
    };
    for (const ProductCase& c : cases) {
        SCOPED_TRACE(std::to_string(c.m) + "×" + std::to_string(c.n) + "×" + std::to_string(c.k));
        const MatrixCase matrix{"", c.code, {c.n, c.k}, c.scaleShape, Scales::half, c.offsets, c.element, true};
        const Built built = build(matrix, 11);
        const bool vectors =
            __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") && __builtin_cpu_supports("f16c");
        EXPECT_EQ(built.matrix->multipliesDirectly(c.m), c.direct && vectors);
        // The packed product sums every element in one order however its calls are cut: there, whatever
        // the matrix does not multiply itself has the folded weight's bits.
        const bool sameBits = c.sameCalls || (c.m > 1 && packedProductRuns() && !built.matrix->multipliesDirectly(c.m));
        const auto a = valuesFor({c.m, c.k}, 13, -1, 1);
        std::vector<float> folded(static_cast<size_t>(c.m * c.n), 99.0f);
        gemm(c.m, c.n, c.k, {a.data(), c.k, false}, {built.folded.f32(), c.k, true}, folded.data(), c.n);
        std::optional<std::vector<float>> first;
        for (const bool pool : {false, true})
            for (const bool forced : {false, true}) {
                SCOPED_TRACE("pool " + std::to_string(pool) + ", forced " + std::to_string(forced));
                const KernelThreads threads(pool);
                std::optional<ForceKernelSplitting> force;
                if (forced) force.emplace();
                std::vector<float> out(folded.size(), 99.0f);
                gemmCompressed(c.m, c.k, {a.data(), c.k, false}, *built.matrix, out.data(), c.n);
                if (!first) first = out;
                for (size_t i = 0; i < out.size(); ++i) {
                    ASSERT_EQ(std::bit_cast<uint32_t>(out[i]), std::bit_cast<uint32_t>((*first)[i])) << i;
                    if (sameBits) {
                        ASSERT_EQ(std::bit_cast<uint32_t>(out[i]), std::bit_cast<uint32_t>(folded[i]))
                            << i << ": " << out[i] << " against " << folded[i];
                        continue;
                    }
                    ASSERT_LE(std::fabs(static_cast<double>(out[i]) - folded[i]),
                              sumBound(a.data(), built.folded.f32(), c.n, c.k, static_cast<int64_t>(i)))
                        << i;
                }
            }
    }
}

// A sum so long that kGemmBlock rows of it would pack beyond a scratch slot: the rows are packed a block
// of k at a time, each block's steps of W expanded for it (8-bit codes a block of steps at once, 4-bit
// codes whole rows of the strip), with the bits of one packed call over all of k and of the folded
// weight's product; and no growth of scratch goes past the cap, so a prediction allowed little more than
// the two slots it holds at once (the packed rows and a block of W expanded for them, both held in its
// account while they live) takes the product, on the calling thread or the pool.
TEST_P(CoremlCompressedProducts, LongSumsArePackedABlockOfKAtATime) {
    using enum ElementType;
    struct LongCase {
        ElementType code;
        Shape scaleShape;
        Offsets offsets;
    };
    constexpr int64_t m = 50, n = 16, k = 200000;
    for (const LongCase& c : {LongCase{int8, {16, 50}, Offsets::none}, LongCase{int4, {8, 25}, Offsets::whole}}) {
        SCOPED_TRACE(c.code == int8 ? "int8" : "int4");
        const Built built = build({"", c.code, {n, k}, c.scaleShape, Scales::half, c.offsets, fp16, true}, 11);
        ASSERT_TRUE(compressedProductFits(n, k));
        const auto a = valuesFor({m, k}, 13, -1, 1);
        std::vector<std::vector<float>> outs;
        for (const bool pool : {false, true})
            for (const bool forced : {false, true}) {
                SCOPED_TRACE("pool " + std::to_string(pool) + ", forced " + std::to_string(forced));
                const KernelThreads threads(pool);
                std::optional<ForceKernelSplitting> force;
                if (forced) force.emplace();
                const auto budget = std::make_shared<coreml::runtime::PredictionBudget>();
                budget->start(2 * kScratchBytesPerSlot + (int64_t{4} << 20), coreml::runtime::kMaxElementOperations);
                const coreml::runtime::PredictionBudget::Open open(budget);
                outs.emplace_back(static_cast<size_t>(m * n), 99.0f);
                gemmCompressed(m, k, {a.data(), k, false}, *built.matrix, outs.back().data(), n);
            }
        std::vector<float> folded(static_cast<size_t>(m * n), 99.0f);
        gemm(m, n, k, {a.data(), k, false}, {built.folded.f32(), k, true}, folded.data(), n);
        std::vector<std::vector<float>> wants{folded};
        if (packedProductRuns()) {
            // One packed call over all of k, its rows of A packed whole (far beyond the cap: given back after).
            wants.emplace_back(folded.size(), 99.0f);
            packedCompressedProduct(m, k, packedRows({a.data(), k, false}, m, k, 1), *built.matrix, 0, n,
                                    wants.back().data(), n);
            trimThreadScratch();
        }
        for (const auto& want : wants)
            for (const auto& out : outs)
                for (size_t i = 0; i < out.size(); ++i)
                    ASSERT_EQ(std::bit_cast<uint32_t>(out[i]), std::bit_cast<uint32_t>(want[i]))
                        << i << ": " << out[i] << " against " << want[i];
    }
}

// Whether gemm cuts an m × n product by rows, as its rule reads: by columns where there are two blocks of
// 64 of them and they outnumber the rows or the rows make fewer than two blocks of 48, else by rows where
// these make two blocks of 48. Cut by rows, gemm makes calls that gemmCompressed, cutting by columns
// there, does not make.
bool gemmCutsByRows(int64_t m, int64_t n) {
    const bool byColumns = n >= 2 * 64 && (n > m || m < 2 * 48);
    return !byColumns && m >= 2 * 48;
}

// The seed of a drawn sweep: VOCALITH_PRODUCT_SWEEP_SEED, else the clock's; printed, so that a failing
// draw can be run again.
uint64_t productSweepSeed() {
    const char* text = std::getenv("VOCALITH_PRODUCT_SWEEP_SEED");
    const uint64_t seed = text != nullptr
                              ? std::strtoull(text, nullptr, 10)
                              : static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    std::printf("product sweep: seed %llu (VOCALITH_PRODUCT_SWEEP_SEED repeats it)\n",
                static_cast<unsigned long long>(seed));
    return seed;
}

// fp16 weights held as their file stores them, against gemm with their floats: partial blocks of k and
// strips of columns, cut by columns and by rows, in a table and in shapes drawn around the edges of gemm's
// cuts (95-97 rows, 127-129 columns; VOCALITH_PRODUCT_SWEEP_SHAPES draws more). The same bits wherever
// both make the same calls in the same order: the packed product (its sums run in one order however it is
// cut), or the matrix library given the same cut; else, where gemm cuts by rows or the matrix multiplies
// the rows itself, within the bound of two orders of one float sum.
TEST_P(CoremlCompressedProducts, HalfWeightProductsGiveTheFoldedWeightsResults) {
    struct HalfCase {
        int64_t m, n, k;
    };
    // Few rows with whole multiples of 16 or of 8 columns are multiplied by the matrix itself.
    std::vector<HalfCase> cases = {{9, 45, 300}, {100, 33, 520}, {40, 300, 17}, {3, 45, 304}, {8, 20, 24}, {1, 70, 48}};
    const uint64_t seed = productSweepSeed();
    std::mt19937_64 draw(seed);
    const char* more = std::getenv("VOCALITH_PRODUCT_SWEEP_SHAPES");
    const int64_t drawn = more != nullptr ? std::max<int64_t>(1, std::atoll(more)) : 24;
    // Three in four sizes near an edge, the others anywhere; k from one step to a few blocks of 16.
    const auto near = [&](int64_t edge, int64_t wide) {
        return std::bernoulli_distribution(0.75)(draw)
                   ? std::uniform_int_distribution<int64_t>(edge - 2, edge + 2)(draw)
                   : std::uniform_int_distribution<int64_t>(1, wide)(draw);
    };
    for (int64_t i = 0; i < drawn; ++i) {
        const int64_t m = near(96, 200), n = near(128, 300);
        cases.push_back({m, n, std::uniform_int_distribution<int64_t>(1, 700)(draw)});
    }
    int64_t sameBitsCases = 0, boundCases = 0;
    for (const HalfCase& c : cases) {
        SCOPED_TRACE(std::to_string(c.m) + "×" + std::to_string(c.n) + "×" + std::to_string(c.k) + ", seed " +
                     std::to_string(seed));
        const auto values = valuesFor({c.n, c.k}, 17, -2, 2);
        const auto stored = std::make_shared<std::vector<uint16_t>>();
        std::vector<float> folded;
        for (const float v : values) {
            stored->push_back(platform::floatToHalfBits(v));
            folded.push_back(platform::halfBitsToFloat(stored->back()));
        }
        const CompressedMatrix matrix({c.n, c.k},
                                      {ElementType::fp16, stored, reinterpret_cast<const uint8_t*>(stored->data())});
        const auto a = valuesFor({c.m, c.k}, 19, -1, 1);
        std::vector<float> want(static_cast<size_t>(c.m * c.n), 99.0f), got(want.size(), 99.0f);
        gemm(c.m, c.n, c.k, {a.data(), c.k, false}, {folded.data(), c.k, true}, want.data(), c.n);
        gemmCompressed(c.m, c.k, {a.data(), c.k, false}, matrix, got.data(), c.n);
        const bool sameBits =
            !matrix.multipliesDirectly(c.m) && ((c.m > 1 && packedProductRuns()) || !gemmCutsByRows(c.m, c.n));
        ++(sameBits ? sameBitsCases : boundCases);
        for (size_t i = 0; i < got.size(); ++i) {
            if (sameBits) {
                ASSERT_EQ(std::bit_cast<uint32_t>(got[i]), std::bit_cast<uint32_t>(want[i]))
                    << i << ": " << got[i] << " against " << want[i];
                continue;
            }
            if (got[i] == want[i]) continue;
            ASSERT_LE(std::fabs(static_cast<double>(got[i]) - want[i]),
                      sumBound(a.data(), folded.data(), c.n, c.k, static_cast<int64_t>(i)))
                << i << ": " << got[i] << " against " << want[i];
        }
    }
    EXPECT_GT(sameBitsCases, 0);
    EXPECT_GT(boundCases, 0);
}

// The rows expanded at once fit a thread's scratch slot: a streaming encoder's widest weights do, one
// with hundreds of thousands of columns does not, nor does a vocabulary of a million rows of 4,096.
TEST(CoremlCompressedMatrix, OnlyWeightsWhoseExpandedRowsFitScratchAreKept) {
    EXPECT_TRUE(compressedProductFits(4096, 1024));
    EXPECT_TRUE(compressedProductFits(1024, 4096));
    EXPECT_TRUE(compressedProductFits(127, 32768));
    EXPECT_FALSE(compressedProductFits(128, int64_t{1} << 18));
    EXPECT_FALSE(compressedProductFits(int64_t{1} << 20, 4096));
    EXPECT_FALSE(compressedProductFits(int64_t{1} << 31, int64_t{1} << 31));
}

}  // namespace
}  // namespace compressedmatrixtest
