#include "platform/coreml/runtime/ops/PackedGemm.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <utility>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace coreml::runtime::kernels {

namespace {
std::atomic<bool> throughMatrixLibrary{false};
}  // namespace

void installProductKernel(ProductKernel kernel) {
    throughMatrixLibrary.store(kernel == ProductKernel::matrixLibrary, std::memory_order_relaxed);
}

#if defined(__x86_64__)
namespace {

// The tile the kernel holds in registers: kTileRows rows of C by kTileColumns columns (two vectors each),
// 24 of the 32 vector registers. kDepth steps of k per packed panel of B keep that panel (32 KiB) in the
// first-level cache while every panel of A's rows passes it.
constexpr int64_t kTileRows = 12;
constexpr int64_t kTileColumns = 32;
constexpr int64_t kDepth = kPackedDepthStep;

#define PACKED_TARGET __attribute__((target("avx512f,avx512vl,fma")))

// A slot of the thread's scratch, its start on a cache line.
float* alignedScratch(ScratchSlot slot, int64_t floats) {
    float* p = threadScratch(slot, floats + 16);
    return reinterpret_cast<float*>((reinterpret_cast<uintptr_t>(p) + 63) & ~uintptr_t{63});
}

PACKED_TARGET __mmask16 firstLanes(int64_t count) {
    return count >= 16 ? __mmask16(0xFFFF) : count <= 0 ? __mmask16(0) : __mmask16((1u << count) - 1);
}

// GCC 12's AVX-512 header fills the lanes an intrinsic leaves unset from a deliberately uninitialised
// value (_mm512_undefined_ps), and warns of it wherever those intrinsics are inlined: false alarms.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
// Sixteen rows of sixteen floats turned into their sixteen columns.
PACKED_TARGET void transpose16(__m512 (&v)[16]) {
    __m512 t[16];
    for (int i = 0; i < 16; i += 2) {
        t[i] = _mm512_unpacklo_ps(v[i], v[i + 1]);
        t[i + 1] = _mm512_unpackhi_ps(v[i], v[i + 1]);
    }
    // u[4g + e]: element e of each 128-bit lane, rows 4g .. 4g + 3.
    __m512 u[16];
    for (int g = 0; g < 4; ++g) {
        const __m512d lo = _mm512_castps_pd(t[4 * g]), hi = _mm512_castps_pd(t[4 * g + 1]);
        const __m512d lo2 = _mm512_castps_pd(t[4 * g + 2]), hi2 = _mm512_castps_pd(t[4 * g + 3]);
        u[4 * g] = _mm512_castpd_ps(_mm512_unpacklo_pd(lo, lo2));
        u[4 * g + 1] = _mm512_castpd_ps(_mm512_unpackhi_pd(lo, lo2));
        u[4 * g + 2] = _mm512_castpd_ps(_mm512_unpacklo_pd(hi, hi2));
        u[4 * g + 3] = _mm512_castpd_ps(_mm512_unpackhi_pd(hi, hi2));
    }
    for (int e = 0; e < 4; ++e) {
        // Lanes 0 and 2, 1 and 3 of row groups 0 and 1, then of 2 and 3; then those pairs joined.
        const __m512 even01 = _mm512_shuffle_f32x4(u[e], u[4 + e], 0x88);
        const __m512 odd01 = _mm512_shuffle_f32x4(u[e], u[4 + e], 0xDD);
        const __m512 even23 = _mm512_shuffle_f32x4(u[8 + e], u[12 + e], 0x88);
        const __m512 odd23 = _mm512_shuffle_f32x4(u[8 + e], u[12 + e], 0xDD);
        v[e] = _mm512_shuffle_f32x4(even01, even23, 0x88);
        v[8 + e] = _mm512_shuffle_f32x4(even01, even23, 0xDD);
        v[4 + e] = _mm512_shuffle_f32x4(odd01, odd23, 0x88);
        v[12 + e] = _mm512_shuffle_f32x4(odd01, odd23, 0xDD);
    }
}
#pragma GCC diagnostic pop

int64_t rowPanels(int64_t m) { return (m + kTileRows - 1) / kTileRows; }

// Panels [first, end) of A's m rows in panels of kTileRows: panel p holds, for each step of k, its rows'
// values (kTileRows apart; a last panel of fewer rows leaves the rest of each step unwritten).
PACKED_TARGET void packRows(GemmOperand a, int64_t m, int64_t k, int64_t first, int64_t end, float* to) {
    for (int64_t p0 = first * kTileRows; p0 < std::min(m, end * kTileRows); p0 += kTileRows) {
        const int64_t rows = std::min(kTileRows, m - p0);
        const __mmask16 lanes = firstLanes(rows);
        float* panel = to + p0 * k;
        if (a.transposed) {
            // Stored [k, m]: a step's rows lie side by side.
            const float* from = a.data + p0;
            for (int64_t kk = 0; kk < k; ++kk)
                _mm512_mask_storeu_ps(panel + kk * kTileRows, lanes, _mm512_maskz_loadu_ps(lanes, from + kk * a.ld));
        } else {
            // Stored [m, k]: sixteen steps of the panel's rows turned in registers at a time.
            const float* from = a.data + p0 * a.ld;
            for (int64_t k0 = 0; k0 < k; k0 += 16) {
                const int64_t steps = std::min<int64_t>(16, k - k0);
                const __mmask16 read = firstLanes(steps);
                __m512 block[16];
                for (int64_t r = 0; r < 16; ++r)
                    block[r] = r < rows ? _mm512_maskz_loadu_ps(read, from + r * a.ld + k0) : _mm512_setzero_ps();
                transpose16(block);
                for (int64_t q = 0; q < steps; ++q)
                    _mm512_mask_storeu_ps(panel + (k0 + q) * kTileRows, lanes, block[q]);
            }
        }
    }
}

// Steps [p0, p0 + depth) of B's columns [0, columns) (columns ≤ kTileColumns, relative to the operand's
// start): kTileColumns values a step, zeros past `columns`.
PACKED_TARGET void packColumns(GemmOperand b, int64_t columns, int64_t p0, int64_t depth, float* to) {
    const __mmask16 low = firstLanes(columns), high = firstLanes(columns - 16);
    if (!b.transposed) {
        const float* from = b.data + p0 * b.ld;
        for (int64_t kk = 0; kk < depth; ++kk, from += b.ld) {
            _mm512_store_ps(to + kk * kTileColumns, _mm512_maskz_loadu_ps(low, from));
            _mm512_store_ps(to + kk * kTileColumns + 16, _mm512_maskz_loadu_ps(high, from + 16));
        }
    } else {
        // Stored [n, k]: each column of B is a stored row; blocks of 16 × 16 turned in registers.
        for (int64_t half = 0; half < kTileColumns; half += 16) {
            const int64_t rows = std::clamp<int64_t>(columns - half, 0, 16);
            for (int64_t k0 = 0; k0 < depth; k0 += 16) {
                const int64_t steps = std::min<int64_t>(16, depth - k0);
                const __mmask16 read = firstLanes(steps);
                __m512 block[16];
                for (int64_t r = 0; r < 16; ++r)
                    block[r] = r < rows ? _mm512_maskz_loadu_ps(read, b.data + (half + r) * b.ld + p0 + k0)
                                        : _mm512_setzero_ps();
                transpose16(block);
                for (int64_t q = 0; q < steps; ++q) _mm512_store_ps(to + (k0 + q) * kTileColumns + half, block[q]);
            }
        }
    }
}

// Rows [0, R) of a tile: `depth` steps of its panel of A times the packed panel of B, summed from zero in
// the order of k, then stored (the first block of k) or added to what C holds.
template <int R>
PACKED_TARGET void tile(const float* a, const float* b, int64_t depth, float* c, int64_t ldc, __mmask16 low,
                        __mmask16 high, bool first) {
    __m512 left[R], right[R];
#pragma GCC unroll 12
    for (int r = 0; r < R; ++r) left[r] = right[r] = _mm512_setzero_ps();
    for (int64_t kk = 0; kk < depth; ++kk) {
        const __m512 b0 = _mm512_load_ps(b + kk * kTileColumns);
        const __m512 b1 = _mm512_load_ps(b + kk * kTileColumns + 16);
#pragma GCC unroll 12
        for (int r = 0; r < R; ++r) {
            const __m512 x = _mm512_set1_ps(a[kk * kTileRows + r]);
            left[r] = _mm512_fmadd_ps(x, b0, left[r]);
            right[r] = _mm512_fmadd_ps(x, b1, right[r]);
        }
    }
#pragma GCC unroll 12
    for (int r = 0; r < R; ++r) {
        float* row = c + r * ldc;
        if (first) {
            _mm512_mask_storeu_ps(row, low, left[r]);
            _mm512_mask_storeu_ps(row + 16, high, right[r]);
        } else {
            _mm512_mask_storeu_ps(row, low, _mm512_add_ps(_mm512_maskz_loadu_ps(low, row), left[r]));
            _mm512_mask_storeu_ps(row + 16, high, _mm512_add_ps(_mm512_maskz_loadu_ps(high, row + 16), right[r]));
        }
    }
}

using Tile = void (*)(const float*, const float*, int64_t, float*, int64_t, __mmask16, __mmask16, bool);

template <size_t... R>
Tile tileOf(int64_t rows, std::index_sequence<R...>) {
    static constexpr Tile tiles[] = {tile<static_cast<int>(R) + 1>...};
    return tiles[rows - 1];
}

// C's columns [0, columns) (≤ kTileColumns) of all m rows, from A packed by packRows and B's strip,
// `packStep(p0, depth)` packing steps [p0, p0 + depth) of the strip into packedB; added to C's sums when
// `accumulate`.
template <class PackStep>
PACKED_TARGET void stripProduct(int64_t m, int64_t k, const float* packedA, int64_t columns, PackStep&& packStep,
                                const float* packedB, float* c, int64_t ldc, bool accumulate) {
    const __mmask16 low = firstLanes(columns), high = firstLanes(columns - 16);
    for (int64_t p0 = 0; p0 < k; p0 += kDepth) {
        const int64_t depth = std::min(kDepth, k - p0);
        packStep(p0, depth);
        for (int64_t r0 = 0; r0 < m; r0 += kTileRows) {
            const int64_t rows = std::min(kTileRows, m - r0);
            tileOf(rows, std::make_index_sequence<static_cast<size_t>(kTileRows)>())(
                packedA + r0 * k + p0 * kTileRows, packedB, depth, c + r0 * ldc, ldc, low, high, p0 == 0 && !accumulate);
        }
    }
}

// The product with A packed by packRows, B's strips of kTileColumns columns packed by `packStrip(first
// column, columns, p0, depth, packedB)`.
template <class PackStrip>
void product(int64_t m, int64_t n, int64_t k, const float* packedA, PackStrip&& packStrip, float* c, int64_t ldc,
             bool accumulate = false) {
    float* packedB = alignedScratch(ScratchSlot::packedColumns, kDepth * kTileColumns);
    for (int64_t j0 = 0; j0 < n; j0 += kTileColumns) {
        const int64_t columns = std::min(kTileColumns, n - j0);
        stripProduct(
            m, k, packedA, columns, [&](int64_t p0, int64_t depth) { packStrip(j0, columns, p0, depth, packedB); },
            packedB, c + j0, ldc, accumulate);
    }
}

}  // namespace

bool packedProductRuns() {
    static const bool supported =
        __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("fma");
    return supported && !throughMatrixLibrary.load(std::memory_order_relaxed);
}

const float* packedRows(GemmOperand a, int64_t m, int64_t k, int64_t parts) {
    const int64_t panels = rowPanels(m);
    float* packed = alignedScratch(ScratchSlot::packedRows, panels * kTileRows * k);
    auto pack = [&](int64_t first, int64_t end) { packRows(a, m, k, first, end, packed); };
    runParts(panels, std::min(parts, kernelParts(m * k * kCheapElement, panels)), pack);
    return packed;
}

void packedProduct(int64_t m, int64_t n, int64_t k, GemmOperand a, GemmOperand b, float* c, int64_t ldc,
                   bool accumulate) {
    packedProduct(m, n, k, packedRows(a, m, k, 1), b, c, ldc, accumulate);
}

void packedProduct(int64_t m, int64_t n, int64_t k, const float* a, GemmOperand b, float* c, int64_t ldc,
                   bool accumulate) {
    product(
        m, n, k, a,
        [&](int64_t j0, int64_t columns, int64_t p0, int64_t depth, float* packedB) {
            const GemmOperand strip{b.transposed ? b.data + j0 * b.ld : b.data + j0, b.ld, b.transposed};
            packColumns(strip, columns, p0, depth, packedB);
        },
        c, ldc, accumulate);
}

void packedCompressedProduct(int64_t m, int64_t k, const float* a, const CompressedMatrix& w, int64_t first,
                             int64_t end, float* c, int64_t ldc, int64_t k0, bool accumulate) {
    if (w.expandsBlocks()) {
        // Each block of a strip expanded just before it is packed, while both stay in the first-level cache.
        float* expanded = alignedScratch(ScratchSlot::expandedWeights, kTileColumns * kDepth);
        product(
            m, end - first, k, a,
            [&](int64_t j0, int64_t columns, int64_t p0, int64_t depth, float* packedB) {
                w.expandBlock(first + j0, first + j0 + columns, k0 + p0, k0 + p0 + depth, expanded, depth);
                packColumns({expanded, depth, true}, columns, 0, depth, packedB);
            },
            c, ldc, accumulate);
        return;
    }
    // Whole rows of the strip expanded at once: codes of four bits, or expanded one element at a time. No
    // more rows than the strip has (compressedProductFits bounds them by W's own rows); a later block of k
    // expands them again and reads its own steps.
    const int64_t whole = w.columns();
    float* expanded = threadScratch(ScratchSlot::expandedWeights, std::min(kTileColumns, end - first) * whole);
    product(
        m, end - first, k, a,
        [&](int64_t j0, int64_t columns, int64_t p0, int64_t depth, float* packedB) {
            if (p0 == 0) w.expandRows(first + j0, first + j0 + columns, expanded);
            packColumns({expanded + k0, whole, true}, columns, p0, depth, packedB);
        },
        c, ldc, accumulate);
}

#else

bool packedProductRuns() { return false; }
const float* packedRows(GemmOperand, int64_t, int64_t, int64_t) { return nullptr; }
void packedProduct(int64_t, int64_t, int64_t, GemmOperand, GemmOperand, float*, int64_t, bool) {}
void packedProduct(int64_t, int64_t, int64_t, const float*, GemmOperand, float*, int64_t, bool) {}
void packedCompressedProduct(int64_t, int64_t, const float*, const CompressedMatrix&, int64_t, int64_t, float*,
                             int64_t, int64_t, bool) {}

#endif

}  // namespace coreml::runtime::kernels
