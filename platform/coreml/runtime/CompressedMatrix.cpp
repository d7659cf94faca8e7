#include "platform/coreml/runtime/CompressedMatrix.hpp"

#include "platform/coreml/Half.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <utility>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace coreml::runtime {
namespace {

// Offsets whole and at most this large keep code − offset a whole number far below 2^24: exact in float.
constexpr float kMaxFloatOffset = 1 << 20;

// Significant bits of a normal float: 24 less the trailing zeros of its significand.
int significantBits(float value) {
    const uint32_t significand = (std::bit_cast<uint32_t>(value) & 0x7FFFFFu) | 0x800000u;
    return 24 - std::countr_zero(significand);
}

// Code `index` of the matrix, as a number.
int32_t codeAt(const CompressedMatrix::Codes& codes, int64_t index) {
    switch (codes.type) {
        case ElementType::int8: return static_cast<int8_t>(codes.bytes[index]);
        case ElementType::uint8: return codes.bytes[index];
        default: {
            const uint8_t byte = codes.bytes[index / 2];
            const int32_t nibble = index % 2 == 0 ? (byte & 0x0F) : (byte >> 4);
            return codes.type == ElementType::int4 && nibble >= 8 ? nibble - 16 : nibble;
        }
    }
}

// The codes of one row one per byte: 4-bit codes unpacked (int4 in two's complement) into `unpacked`.
const uint8_t* rowBytes(const CompressedMatrix::Codes& codes, int64_t row, int64_t columns,
                        std::vector<uint8_t>& unpacked) {
    if (bitsOf(codes.type) == 8) return codes.bytes + row * columns;
    unpacked.resize(static_cast<size_t>(columns));
    for (int64_t c = 0; c < columns; ++c)
        unpacked[static_cast<size_t>(c)] = static_cast<uint8_t>(codeAt(codes, row * columns + c));
    return unpacked.data();
}

// One row in float: every product exact, so rounding it once to the declared type is what the fold does.
// One code expanded as the fold expands it.
template <bool Signed, bool Half>
float expandedCode(uint8_t byte, float offset, float scale) {
    const int32_t code = Signed ? static_cast<int8_t>(byte) : byte;
    const float value = (static_cast<float>(code) - offset) * scale;
    if constexpr (Half) return platform::halfBitsToFloat(platform::floatToHalfBits(value));
    return value;
}

template <bool Signed, bool Half>
void expandRowScalar(const uint8_t* codes, int64_t columns, int64_t blockColumns, const float* scales,
                     const float* offsets, float* out) {
    for (int64_t b = 0, c = 0; c < columns; ++b, c += blockColumns) {
        const float scale = scales[b];
        const float offset = offsets != nullptr ? offsets[b] : 0.0f;
        for (int64_t i = c; i < c + blockColumns; ++i) out[i] = expandedCode<Signed, Half>(codes[i], offset, scale);
    }
}

std::atomic<bool> expandingOneByOne{false};

#if defined(__x86_64__)
bool hasVectorExpansion() {
    static const bool supported = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("f16c");
    return supported && !expandingOneByOne.load(std::memory_order_relaxed);
}

// The same, eight codes at a time. The processor's conversion to fp16 rounds to nearest even, overflows
// to infinity and keeps a NaN's sign and top payload bits (quieted), as floatToHalfBits does.
template <bool Signed, bool Half>
__attribute__((target("avx2,f16c"))) void expandRowVector(const uint8_t* codes, int64_t columns, int64_t blockColumns,
                                                          const float* scales, const float* offsets, float* out) {
    for (int64_t b = 0, c = 0; c < columns; ++b, c += blockColumns) {
        const float scale = scales[b];
        const float offset = offsets != nullptr ? offsets[b] : 0.0f;
        const __m256 scaleVector = _mm256_set1_ps(scale);
        const __m256 offsetVector = _mm256_set1_ps(offset);
        const int64_t end = c + blockColumns;
        int64_t i = c;
        for (; i + 8 <= end; i += 8) {
            const __m128i bytes = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(codes + i));
            const __m256i code = Signed ? _mm256_cvtepi8_epi32(bytes) : _mm256_cvtepu8_epi32(bytes);
            __m256 value = _mm256_mul_ps(_mm256_sub_ps(_mm256_cvtepi32_ps(code), offsetVector), scaleVector);
            if constexpr (Half) value = _mm256_cvtph_ps(_mm256_cvtps_ph(value, _MM_FROUND_TO_NEAREST_INT));
            _mm256_storeu_ps(out + i, value);
        }
        for (; i < end; ++i) out[i] = expandedCode<Signed, Half>(codes[i], offset, scale);
    }
}
#endif

#if defined(__x86_64__)
bool hasDirectProducts() {
    static const bool supported =
        __builtin_cpu_supports("avx2") && __builtin_cpu_supports("f16c") && __builtin_cpu_supports("fma");
    return supported && !expandingOneByOne.load(std::memory_order_relaxed);
}

// Rows [first, end) of an fp16 W times the M rows of x, as multiplyRowsVector does for codes: each
// element converted to float in registers (exactly), eight at a time.
template <int M>
__attribute__((target("avx2,fma,f16c"))) void multiplyHalfRowsVector(const uint16_t* halves, int64_t columns,
                                                                     const float* x, int64_t first, int64_t end,
                                                                     float* c, int64_t ldc) {
    for (int64_t j = first; j < end; ++j) {
        const uint16_t* row = halves + j * columns;
        __m256 sums[M];
        for (int r = 0; r < M; ++r) sums[r] = _mm256_setzero_ps();
        for (int64_t i = 0; i < columns; i += 8) {
            const __m256 w = _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(row + i)));
            for (int r = 0; r < M; ++r) sums[r] = _mm256_fmadd_ps(_mm256_loadu_ps(x + r * columns + i), w, sums[r]);
        }
        for (int r = 0; r < M; ++r) {
            __m128 s = _mm_add_ps(_mm256_castps256_ps128(sums[r]), _mm256_extractf128_ps(sums[r], 1));
            s = _mm_add_ps(s, _mm_movehl_ps(s, s));
            s = _mm_add_ss(s, _mm_shuffle_ps(s, s, 1));
            c[r * ldc + j] = _mm_cvtss_f32(s);
        }
    }
}

__attribute__((target("avx2,f16c"))) void expandHalvesVector(const uint16_t* halves, int64_t count, float* to) {
    int64_t i = 0;
    for (; i + 8 <= count; i += 8)
        _mm256_storeu_ps(to + i, _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(halves + i))));
    for (; i < count; ++i) to[i] = platform::halfBitsToFloat(halves[i]);
}

// Rows [first, end) of W times the M rows of x: per row of W, M sums of eight lanes each, every code
// expanded once and multiplied with the M rows' elements; then each sum's lanes added in a fixed order.
template <bool Signed, bool Half, int M>
__attribute__((target("avx2,fma,f16c"))) void multiplyRowsVector(const uint8_t* codes, int64_t columns,
                                                                 int64_t blockColumns, int64_t blockRows,
                                                                 int64_t blocksPerRow, const float* scales,
                                                                 const float* offsets, const float* x, int64_t first,
                                                                 int64_t end, float* c, int64_t ldc) {
    for (int64_t j = first; j < end; ++j) {
        const uint8_t* row = codes + j * columns;
        const int64_t block = j / blockRows * blocksPerRow;
        __m256 sums[M];
        for (int r = 0; r < M; ++r) sums[r] = _mm256_setzero_ps();
        for (int64_t b = 0, col = 0; col < columns; ++b, col += blockColumns) {
            const __m256 scale = _mm256_set1_ps(scales[block + b]);
            const __m256 offset = _mm256_set1_ps(offsets != nullptr ? offsets[block + b] : 0.0f);
            for (int64_t i = col; i < col + blockColumns; i += 8) {
                const __m128i bytes = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(row + i));
                const __m256i code = Signed ? _mm256_cvtepi8_epi32(bytes) : _mm256_cvtepu8_epi32(bytes);
                __m256 w = _mm256_mul_ps(_mm256_sub_ps(_mm256_cvtepi32_ps(code), offset), scale);
                if constexpr (Half) w = _mm256_cvtph_ps(_mm256_cvtps_ph(w, _MM_FROUND_TO_NEAREST_INT));
                for (int r = 0; r < M; ++r) sums[r] = _mm256_fmadd_ps(_mm256_loadu_ps(x + r * columns + i), w, sums[r]);
            }
        }
        for (int r = 0; r < M; ++r) {
            __m128 s = _mm_add_ps(_mm256_castps256_ps128(sums[r]), _mm256_extractf128_ps(sums[r], 1));
            s = _mm_add_ps(s, _mm_movehl_ps(s, s));
            s = _mm_add_ss(s, _mm_shuffle_ps(s, s, 1));
            c[r * ldc + j] = _mm_cvtss_f32(s);
        }
    }
}

// How far ahead of its codes a product of few rows asks for them: it computes so little on each code
// that the codes' stream from memory sets its pace.
constexpr int64_t kCodesAhead = 4096;

// The same sixteen codes (or fp16 elements) at a time on processors with 512-bit vectors, where the
// blocks of columns are whole multiples of 16: each sum in sixteen lanes, added up at the end in a fixed order.
bool hasWideProducts() {
    static const bool supported = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("fma");
    return supported && !expandingOneByOne.load(std::memory_order_relaxed);
}

// GCC 12's AVX-512 header fills the lanes an intrinsic leaves unset from a deliberately uninitialised
// value (_mm512_undefined_ps), and warns of it wherever those intrinsics are inlined: false alarms.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
template <bool Signed, bool Half, int M>
__attribute__((target("avx512f,fma,f16c"))) void multiplyRowsWide(const uint8_t* codes, int64_t columns,
                                                                  int64_t blockColumns, int64_t blockRows,
                                                                  int64_t blocksPerRow, const float* scales,
                                                                  const float* offsets, const float* x, int64_t first,
                                                                  int64_t end, float* c, int64_t ldc) {
    for (int64_t j = first; j < end; ++j) {
        const uint8_t* row = codes + j * columns;
        const int64_t block = j / blockRows * blocksPerRow;
        __m512 sums[M];
        for (int r = 0; r < M; ++r) sums[r] = _mm512_setzero_ps();
        for (int64_t b = 0, col = 0; col < columns; ++b, col += blockColumns) {
            const __m512 scale = _mm512_set1_ps(scales[block + b]);
            const __m512 offset = _mm512_set1_ps(offsets != nullptr ? offsets[block + b] : 0.0f);
            for (int64_t i = col; i < col + blockColumns; i += 16) {
                if (i % 64 == 0) _mm_prefetch(reinterpret_cast<const char*>(row + i + kCodesAhead), _MM_HINT_T0);
                const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + i));
                const __m512i code = Signed ? _mm512_cvtepi8_epi32(bytes) : _mm512_cvtepu8_epi32(bytes);
                __m512 w = _mm512_mul_ps(_mm512_sub_ps(_mm512_cvtepi32_ps(code), offset), scale);
                if constexpr (Half) w = _mm512_cvtph_ps(_mm512_cvtps_ph(w, _MM_FROUND_TO_NEAREST_INT));
                for (int r = 0; r < M; ++r) sums[r] = _mm512_fmadd_ps(_mm512_loadu_ps(x + r * columns + i), w, sums[r]);
            }
        }
        for (int r = 0; r < M; ++r) c[r * ldc + j] = _mm512_reduce_add_ps(sums[r]);
    }
}

template <int M>
__attribute__((target("avx512f,fma,f16c"))) void multiplyHalfRowsWide(const uint16_t* halves, int64_t columns,
                                                                      const float* x, int64_t first, int64_t end,
                                                                      float* c, int64_t ldc) {
    for (int64_t j = first; j < end; ++j) {
        const uint16_t* row = halves + j * columns;
        __m512 sums[M];
        for (int r = 0; r < M; ++r) sums[r] = _mm512_setzero_ps();
        for (int64_t i = 0; i < columns; i += 16) {
            if (i % 32 == 0) _mm_prefetch(reinterpret_cast<const char*>(row + i) + kCodesAhead, _MM_HINT_T0);
            const __m512 w = _mm512_cvtph_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + i)));
            for (int r = 0; r < M; ++r) sums[r] = _mm512_fmadd_ps(_mm512_loadu_ps(x + r * columns + i), w, sums[r]);
        }
        for (int r = 0; r < M; ++r) c[r * ldc + j] = _mm512_reduce_add_ps(sums[r]);
    }
}
#pragma GCC diagnostic pop

using HalfProduct = void (*)(const uint16_t*, int64_t, const float*, int64_t, int64_t, float*, int64_t);

template <size_t... M>
HalfProduct halfProductOf(bool wide, int64_t m, std::index_sequence<M...>) {
    static constexpr HalfProduct products[] = {multiplyHalfRowsVector<static_cast<int>(M) + 1>...};
    static constexpr HalfProduct wideProducts[] = {multiplyHalfRowsWide<static_cast<int>(M) + 1>...};
    return wide ? wideProducts[m - 1] : products[m - 1];
}

HalfProduct halfProduct(bool wide, int64_t m) {
    return halfProductOf(wide, m, std::make_index_sequence<static_cast<size_t>(kMaxDirectRows)>());
}

using DirectProduct = void (*)(const uint8_t*, int64_t, int64_t, int64_t, int64_t, const float*, const float*,
                               const float*, int64_t, int64_t, float*, int64_t);

template <bool Signed, bool Half, size_t... M>
DirectProduct directProductOf(bool wide, int64_t m, std::index_sequence<M...>) {
    static constexpr DirectProduct products[] = {multiplyRowsVector<Signed, Half, static_cast<int>(M) + 1>...};
    static constexpr DirectProduct wideProducts[] = {multiplyRowsWide<Signed, Half, static_cast<int>(M) + 1>...};
    return wide ? wideProducts[m - 1] : products[m - 1];
}

DirectProduct directProduct(bool isSigned, bool half, bool wide, int64_t m) {
    const auto rows = std::make_index_sequence<static_cast<size_t>(kMaxDirectRows)>();
    if (isSigned)
        return half ? directProductOf<true, true>(wide, m, rows) : directProductOf<true, false>(wide, m, rows);
    return half ? directProductOf<false, true>(wide, m, rows) : directProductOf<false, false>(wide, m, rows);
}
#endif

// `count` fp16 elements as floats (exact).
void expandHalves(const uint16_t* halves, int64_t count, float* to) {
#if defined(__x86_64__)
    if (hasVectorExpansion()) return expandHalvesVector(halves, count, to);
#endif
    for (int64_t i = 0; i < count; ++i) to[i] = platform::halfBitsToFloat(halves[i]);
}

using RowExpansion = void (*)(const uint8_t*, int64_t, int64_t, const float*, const float*, float*);

template <bool Signed, bool Half>
RowExpansion rowExpansion() {
#if defined(__x86_64__)
    if (hasVectorExpansion()) return expandRowVector<Signed, Half>;
#endif
    return expandRowScalar<Signed, Half>;
}

RowExpansion rowExpansionFor(bool isSigned, bool half) {
    if (isSigned) return half ? rowExpansion<true, true>() : rowExpansion<true, false>();
    return half ? rowExpansion<false, true>() : rowExpansion<false, false>();
}

}  // namespace

CompressedMatrix::CompressedMatrix(ElementType element, Shape shape, Codes codes, Tensor scale,
                                   std::vector<float> offsets)
    : element_(element),
      shape_(std::move(shape)),
      codes_(std::move(codes)),
      scale_(std::move(scale)),
      offsets_(std::move(offsets)) {
    columns_ = shape_[1];
    blockRows_ = shape_[0] / scale_.shape()[0];
    blocksPerRow_ = scale_.shape()[1];
    blockColumns_ = shape_[1] / blocksPerRow_;

    // Float is exact when code − offset is (whole offsets of modest size), and, for an fp16 weight
    // rounded from the product, when the product is: its scale's significant bits and those of the
    // largest |code − offset| fit the 24 of a float, away from float's subnormals. (An fp32 weight is
    // the product rounded once to float, which a float multiplication is already.) Non-finite and zero
    // scales give the fold's infinities, NaNs and zeros either way.
    inFloat_ = true;
    const IntegerRange range = integerRange(codes_.type);
    double largest =
        std::max(std::fabs(static_cast<double>(range.lowest)), std::fabs(static_cast<double>(range.highest)));
    for (float offset : offsets_) {
        if (!std::isfinite(offset) || offset != std::nearbyint(offset) || std::fabs(offset) > kMaxFloatOffset) {
            inFloat_ = false;
            break;
        }
        largest = std::max({largest, std::fabs(static_cast<double>(range.lowest) - offset),
                            std::fabs(static_cast<double>(range.highest) - offset)});
    }
    if (inFloat_ && element_ == ElementType::fp16) {
        const int differenceBits = std::bit_width(static_cast<uint64_t>(largest));
        const float* scales = scale_.f32();
        for (int64_t i = 0; i < scale_.count() && inFloat_; ++i) {
            const float s = scales[i];
            if (!std::isfinite(s) || s == 0.0f) continue;
            inFloat_ = std::isnormal(s) && significantBits(s) + differenceBits <= 24;
        }
    }
}

CompressedMatrix::CompressedMatrix(Shape shape, Codes halves)
    : element_(ElementType::fp16), shape_(std::move(shape)), codes_(std::move(halves)) {
    int64_t count = 1;
    for (int64_t d : shape_) count *= d;
    columns_ = shape_.empty() || shape_[0] == 0 ? 0 : count / shape_[0];
    blockColumns_ = columns_;
    inFloat_ = true;
}

int64_t CompressedMatrix::heldBytes() const {
    return scale_.count() * static_cast<int64_t>(sizeof(float)) + static_cast<int64_t>(offsets_.size() * sizeof(float));
}

void CompressedMatrix::expandRows(int64_t first, int64_t end, float* to) const {
    const int64_t columns = columns_;
    if (halves()) {
        expandHalves(reinterpret_cast<const uint16_t*>(codes_.bytes) + first * columns, (end - first) * columns, to);
        return;
    }
    if (!inFloat_) {
        for (int64_t row = first; row < end; ++row) expandRowExactly(row, to + (row - first) * columns);
        return;
    }
    const bool isSigned = integerRange(codes_.type).lowest < 0;
    const RowExpansion expand = rowExpansionFor(isSigned, element_ == ElementType::fp16);
    thread_local std::vector<uint8_t> unpacked;
    for (int64_t row = first; row < end; ++row) {
        const int64_t block = row / blockRows_ * blocksPerRow_;
        expand(rowBytes(codes_, row, columns, unpacked), columns, blockColumns_, scale_.f32() + block,
               offsets_.empty() ? nullptr : offsets_.data() + block, to + (row - first) * columns);
    }
}

bool CompressedMatrix::expandsBlocks() const { return halves() || (inFloat_ && bitsOf(codes_.type) == 8); }

void CompressedMatrix::expandBlock(int64_t first, int64_t end, int64_t from, int64_t until, float* to,
                                   int64_t ld) const {
    const int64_t columns = columns_;
    if (halves()) {
        for (int64_t row = first; row < end; ++row)
            expandHalves(reinterpret_cast<const uint16_t*>(codes_.bytes) + row * columns + from, until - from,
                         to + (row - first) * ld);
        return;
    }
    const bool isSigned = integerRange(codes_.type).lowest < 0;
    const RowExpansion expand = rowExpansionFor(isSigned, element_ == ElementType::fp16);
    for (int64_t row = first; row < end; ++row) {
        const uint8_t* codes = codes_.bytes + row * columns;
        const int64_t block = row / blockRows_ * blocksPerRow_;
        float* out = to + (row - first) * ld - from;
        // Each part of the range within one block of columns, as a row of one block.
        for (int64_t at = from; at < until;) {
            const int64_t b = at / blockColumns_;
            const int64_t stop = std::min(until, (b + 1) * blockColumns_);
            expand(codes + at, stop - at, stop - at, scale_.f32() + block + b,
                   offsets_.empty() ? nullptr : offsets_.data() + block + b, out + at);
            at = stop;
        }
    }
}

bool CompressedMatrix::multipliesDirectly(int64_t m) const {
#if defined(__x86_64__)
    return m >= 1 && m <= kMaxDirectRows && inFloat_ && (bitsOf(codes_.type) == 8 || halves()) &&
           blockColumns_ % 8 == 0 && hasDirectProducts();
#else
    (void)m;
    return false;
#endif
}

void CompressedMatrix::multiplyRows(const float* x, int64_t m, int64_t first, int64_t end, float* c,
                                    int64_t ldc) const {
#if defined(__x86_64__)
    const bool wide = hasWideProducts() && blockColumns_ % 16 == 0;
    if (halves()) {
        halfProduct(wide, m)(reinterpret_cast<const uint16_t*>(codes_.bytes), columns_, x, first, end, c, ldc);
        return;
    }
    const DirectProduct product =
        directProduct(integerRange(codes_.type).lowest < 0, element_ == ElementType::fp16, wide, m);
    product(codes_.bytes, columns_, blockColumns_, blockRows_, blocksPerRow_, scale_.f32(),
            offsets_.empty() ? nullptr : offsets_.data(), x, first, end, c, ldc);
#else
    (void)x, (void)m, (void)first, (void)end, (void)c, (void)ldc;
#endif
}

// As the fold computes it: in double, rounded once to the declared type.
void CompressedMatrix::expandRowExactly(int64_t row, float* to) const {
    const int64_t columns = columns_;
    const int64_t block = row / blockRows_ * blocksPerRow_;
    const float* scales = scale_.f32() + block;
    const float* offsets = offsets_.empty() ? nullptr : offsets_.data() + block;
    const bool half = element_ == ElementType::fp16;
    for (int64_t c = 0; c < columns; ++c) {
        const int64_t b = c / blockColumns_;
        const double offset = offsets != nullptr ? offsets[b] : 0.0;
        const double value = static_cast<double>(scales[b]) * (codeAt(codes_, row * columns + c) - offset);
        to[c] = half ? platform::halfBitsToFloat(platform::doubleToHalfBits(value)) : static_cast<float>(value);
    }
}

void expandCompressedWeightsOneByOne(bool on) { expandingOneByOne.store(on, std::memory_order_relaxed); }

}  // namespace coreml::runtime
