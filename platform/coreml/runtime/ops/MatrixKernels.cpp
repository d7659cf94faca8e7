// linear and matmul. Float products run on the matrix library (sums in fp32, never split across threads);
// int32 products are loops whose sums run in the order of the inner index and wrap.
#include "platform/coreml/runtime/ops/KernelSupport.hpp"

namespace coreml::runtime::kernels {

namespace {

// Accumulator of a storage type: float sums in float, int32 sums in uint32 (wrap-around, no overflow).
template <class T>
struct Accumulator;
// The general template has no body, so using a storage type without a specialisation fails to
// compile.
template <>
struct Accumulator<float> {
    using type = float;
};
// Signed overflow is undefined in C++, while unsigned arithmetic is modulo 2^32. Thus 2147483647 *
// 2 becomes 4294967294, which is stored as the int32 value -2.
template <>
struct Accumulator<int32_t> {
    using type = uint32_t;
};

// The weight is laid out [outer, inner], so each output element is the dot product of one row of x
// with one row of the weight, plus the bias entry of that output column.
template <class T>
void linearT(const T* x, int64_t rows, int64_t inner, const T* weight, const T* bias, int64_t outer, T* out) {
    using A = typename Accumulator<T>::type;
    for (int64_t r = 0; r < rows; ++r) {
        const T* xr = x + r * inner;
        for (int64_t o = 0; o < outer; ++o) {
            const T* w = weight + o * inner;
            A sum = 0;
            // Both factors are converted before the multiplication; converting the product instead
            // would let it overflow in the signed type.
            for (int64_t i = 0; i < inner; ++i) sum += static_cast<A>(xr[i]) * static_cast<A>(w[i]);
            if (bias != nullptr) sum += static_cast<A>(bias[o]);
            out[r * outer + o] = static_cast<T>(sum);
        }
    }
}

// Sizes and strides of one matmul with the transpose flags already applied: x acts as m by k, y as
// k by n, the result as m by n. Strides count elements, so element (i, j) of x is at i * xStrideM
// + j * xStrideK within its matrix, whichever way it is stored.
struct MatmulPlan {
    Shape xBatch, yBatch, outBatch, outShape;
    int64_t m = 0, k = 0, n = 0;
    int64_t xStrideM = 0, xStrideK = 0, yStrideK = 0, yStrideN = 0;
};

MatmulPlan planMatmul(const Shape& x, const Shape& y, bool transposeX, bool transposeY) {
    if (x.empty() || y.empty()) failMalformed("matmul operands must have rank 1 or more");
    MatmulPlan plan;
    // A rank 1 x is a single row of k elements, and transposeX has no effect on it.
    if (x.size() == 1) {
        plan.m = 1;
        plan.k = x[0];
        plan.xStrideM = plan.k;
        plan.xStrideK = 1;
    } else {
        const int64_t rows = x[x.size() - 2];
        const int64_t cols = x[x.size() - 1];
        // A stored [2, 3] with transposeX acts as m = 3, k = 2: stepping along m moves 1 element
        // and stepping along k moves 3, so nothing has to be rearranged in memory.
        plan.m = transposeX ? cols : rows;
        plan.k = transposeX ? rows : cols;
        plan.xStrideM = transposeX ? 1 : cols;
        plan.xStrideK = transposeX ? cols : 1;
        plan.xBatch.assign(x.begin(), x.end() - 2);
    }
    int64_t yK = 0;
    // A rank 1 y is a single column of k elements, and transposeY has no effect on it.
    if (y.size() == 1) {
        yK = y[0];
        plan.n = 1;
        plan.yStrideK = 1;
        plan.yStrideN = 1;
    } else {
        const int64_t rows = y[y.size() - 2];
        const int64_t cols = y[y.size() - 1];
        yK = transposeY ? cols : rows;
        plan.n = transposeY ? rows : cols;
        plan.yStrideK = transposeY ? 1 : cols;
        plan.yStrideN = transposeY ? cols : 1;
        plan.yBatch.assign(y.begin(), y.end() - 2);
    }
    if (yK != plan.k) failMalformed("matmul inner dimensions differ: " + shapeText(x) + " and " + shapeText(y));
    plan.outBatch = broadcastShapes(plan.xBatch, plan.yBatch);
    plan.outShape = plan.outBatch;
    // The dimension added for a rank 1 operand does not appear in the result: [3] with [3, 4]
    // gives [4], and [3] with [3] gives a scalar.
    if (x.size() > 1) plan.outShape.push_back(plan.m);
    if (y.size() > 1) plan.outShape.push_back(plan.n);
    return plan;
}

template <class T>
void matmulT(const T* x, const Shape& xShape, const T* y, const Shape& yShape, bool tx, bool ty, T* out) {
    using A = typename Accumulator<T>::type;
    const MatmulPlan p = planMatmul(xShape, yShape, tx, ty);
    const int64_t xMatrix = p.m * p.k;
    const int64_t yMatrix = p.k * p.n;
    const int64_t outMatrix = p.m * p.n;
    // One output row is summed here in the accumulator type and narrowed when it is complete. The
    // buffer is reused for all rows and matrices.
    std::vector<A> row(static_cast<size_t>(p.n));
    forEachBroadcastRow<2>(
        p.outBatch, {&p.xBatch, &p.yBatch},
        [&](int64_t o, const std::array<int64_t, 2>& at, int64_t count, const std::array<int64_t, 2>& step) {
            for (int64_t b = 0; b < count; ++b) {
                // Offsets and steps count whole matrices, hence the factor. A step of 0 uses the
                // same matrix again for each b, which is how a broadcast operand is repeated.
                const T* xm = x + (at[0] + b * step[0]) * xMatrix;
                const T* ym = y + (at[1] + b * step[1]) * yMatrix;
                T* om = out + (o + b) * outMatrix;
                for (int64_t i = 0; i < p.m; ++i) {
                    // Clears the sums of the previous row; with k = 0 these zeros are the result.
                    std::fill(row.begin(), row.end(), A{0});
                    for (int64_t kk = 0; kk < p.k; ++kk) {
                        const auto a = static_cast<A>(xm[i * p.xStrideM + kk * p.xStrideK]);
                        const T* yr = ym + kk * p.yStrideK;
                        for (int64_t j = 0; j < p.n; ++j)
                            row[static_cast<size_t>(j)] += a * static_cast<A>(yr[j * p.yStrideN]);
                    }
                    for (int64_t j = 0; j < p.n; ++j) om[i * p.n + j] = static_cast<T>(row[static_cast<size_t>(j)]);
                }
            }
        });
}

// Rows in ranges of their own: after a product on every thread, a serial pass over its result would
// leave the others idle.
void addBias(float* out, int64_t rows, const float* bias, int64_t outer) {
    // A null bias means the layer has none, and the product stays as it is.
    if (bias == nullptr) return;
    auto range = [&](int64_t begin, int64_t end) {
        for (int64_t r = begin; r < end; ++r) {
            float* row = out + r * outer;
            for (int64_t o = 0; o < outer; ++o) row[o] += bias[o];
        }
    };
    // Each part adds to rows of its own, so the parts share no output. There are never more parts
    // of work than rows to divide.
    runParts(rows, kernelParts(rows * outer * kCheapElement, rows), range);
}

}  // namespace

// The weight is stored [outer, inner] and passed as transposed, which makes the product [rows,
// inner] by [inner, outer]. The bias is added afterwards, because gemm writes the plain product.
void linearFloat(const float* x, int64_t rows, int64_t inner, const float* weight, const float* bias, int64_t outer,
                 float* out) {
    gemm(rows, outer, inner, {x, inner, false}, {weight, inner, true}, out, outer);
    addBias(out, rows, bias, outer);
}
// The output width comes from the weight's rows and the inner size from its columns, so the caller
// passes neither.
void linearCompressed(const float* x, int64_t rows, const CompressedMatrix& weight, const float* bias, float* out) {
    const int64_t inner = weight.columns();
    gemmCompressed(rows, inner, {x, inner, false}, weight, out, weight.rows());
    addBias(out, rows, bias, weight.rows());
}
void linearInt32(const int32_t* x, int64_t rows, int64_t inner, const int32_t* weight, const int32_t* bias,
                 int64_t outer, int32_t* out) {
    linearT(x, rows, inner, weight, bias, outer, out);
}

// Builds the whole plan, so operands that do not fit fail here, before an output is allocated for
// them.
Shape matmulShape(const Shape& x, const Shape& y, bool transposeX, bool transposeY) {
    return planMatmul(x, y, transposeX, transposeY).outShape;
}
// One gemm per matrix of the broadcast batch; many small matrices are spread over threads a batch range each.
void matmulFloat(const float* x, const Shape& xShape, const float* y, const Shape& yShape, bool tx, bool ty,
                 float* out) {
    const MatmulPlan p = planMatmul(xShape, yShape, tx, ty);
    const int64_t xMatrix = p.m * p.k;
    const int64_t yMatrix = p.k * p.n;
    const int64_t outMatrix = p.m * p.n;
    // Stored operands: x [m, k] (or [k, m] transposed), y [k, n] (or [n, k]); a rank-1 y is a column.
    const bool xTransposed = xShape.size() > 1 && tx;
    const bool yTransposed = yShape.size() > 1 && ty;
    // The leading dimension is the row length as stored. An x stored [2, 3] and transposed has m =
    // 3 and k = 2, so lda is m, which is 3.
    const int64_t lda = xTransposed ? p.m : p.k;
    const int64_t ldb = yShape.size() == 1 ? 1 : (yTransposed ? p.k : p.n);
    const BroadcastRows rows(p.outBatch, {&p.xBatch, &p.yBatch});
    // Numbers the output matrices in one sequence, so that a range may begin or end in the middle
    // of a broadcast row.
    const int64_t batches = rows.rowCount() * rows.rowLength();
    auto matrices = [&](int64_t first, int64_t end) {
        std::array<int64_t, 2> at{};
        for (int64_t item = first; item < end; ++item) {
            // With a row length of 4, item 6 is matrix 2 of row 1. With no batches the loop body
            // is not entered, so a row length of 0 is never divided by.
            const int64_t within = item % rows.rowLength();
            rows.rowOffsets(item / rows.rowLength(), at.data());
            const float* xm = x + (at[0] + within * rows.step(0)) * xMatrix;
            const float* ym = y + (at[1] + within * rows.step(1)) * yMatrix;
            gemm(p.m, p.n, p.k, {xm, lda, xTransposed}, {ym, ldb, yTransposed}, out + item * outMatrix, p.n);
        }
    };
    // The work is estimated as m * n * k multiplications per matrix. Each item writes its own
    // outMatrix elements, so ranges do not overlap.
    runParts(batches, kernelParts(batches * outMatrix * p.k, batches), matrices);
}
void matmulInt32(const int32_t* x, const Shape& xShape, const int32_t* y, const Shape& yShape, bool tx, bool ty,
                 int32_t* out) {
    matmulT(x, xShape, y, yShape, tx, ty, out);
}

}  // namespace coreml::runtime::kernels
