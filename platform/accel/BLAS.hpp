#pragma once
// The BLAS calls the engines make, named after their CBLAS originals, on OpenBLAS. Sizes and increments
// are 32-bit, as in CBLAS: callers check that their dimensions fit before calling.
//
// The library runs every call on the calling thread: the first call through here sets its own threads to
// one, once, for the whole process, unless the host chose a count itself (the library's variables, or a
// count set before that first call), which is then left as it is. Callers that want parallel work split
// it themselves (the Core ML kernels do, over independent output rows); the library's threads on top
// would oversubscribe the CPUs. The threads the library starts as it loads are ended before main (their
// signal mask is not the process's), its count unchanged.
namespace platform::blas {

enum class Layout { rowMajor, columnMajor };
enum class Transpose { noTrans, trans };

// y[i·incy] = x[i·incx] for i in 0..<n, as the reference BLAS does: a negative increment walks
// its vector from the far end (element 0 is then at (n − 1)·|inc|). Nothing happens for n ≤ 0.
void cblas_scopy(int n, const float* x, int incx, float* y, int incy);

// Single-precision C (m × n) = alpha · op(A) (m × k) · op(B) (k × n) + beta · C, as below.
void cblas_sgemm(Layout layout, Transpose transA, Transpose transB, int m, int n, int k, float alpha, const float* a,
                 int lda, const float* b, int ldb, float beta, float* c, int ldc);

// C (m × n) = alpha · op(A) (m × k) · op(B) (k × n) + beta · C; lda, ldb and ldc are the leading
// dimensions of the matrices as stored. Nothing happens when m or n is 0.
void cblas_dgemm(Layout layout, Transpose transA, Transpose transB, int m, int n, int k, double alpha, const double* a,
                 int lda, const double* b, int ldb, double beta, double* c, int ldc);

// y = alpha · op(A) · x + beta · y, A being m × n as stored. Nothing happens when m or n is 0.
void cblas_sgemv(Layout layout, Transpose transA, int m, int n, float alpha, const float* a, int lda, const float* x,
                 int incx, float beta, float* y, int incy);
void cblas_dgemv(Layout layout, Transpose transA, int m, int n, double alpha, const double* a, int lda, const double* x,
                 int incx, double beta, double* y, int incy);

// y[i·incy] += alpha · x[i·incx] for i in 0..<n. Nothing happens for n ≤ 0.
void cblas_daxpy(int n, double alpha, const double* x, int incx, double* y, int incy);

// The threads the library itself may use for one call, after the first call through here has set it (or
// left the host's).
int libraryThreadCount();

}  // namespace platform::blas
