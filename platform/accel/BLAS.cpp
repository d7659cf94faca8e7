#include "platform/accel/BLAS.hpp"

#include <cblas.h>
#include <cstdlib>
#include <mutex>

// OpenBLAS's own: ends the threads of its server (a later call with more than one thread starts them again).
extern "C" int blas_thread_shutdown_(void);

namespace platform::blas {
namespace {

// The library's thread count as it loaded: its default (a thread per CPU) or what its variables asked.
int gCountAtLoad = 0;

// The library starts its threads as it loads, before main can block the signals that a process takes
// through signalfd (the sidecar's SIGTERM and SIGINT): a thread that does not block them would meet them
// with their default action and end the process. They are ended before main runs; the count stays as
// the library set it, so that a call made with more than one thread (the host's own) starts them again,
// then with the mask of the thread that calls. Nothing else of the library is touched before main.
[[maybe_unused]] const bool gLoadThreadsEnded = [] {
    gCountAtLoad = openblas_get_num_threads();
    blas_thread_shutdown_();
    return true;
}();

// The engines' calls run on the calling thread: their callers split parallel work themselves, and the
// library's threads on top would oversubscribe the CPUs. The count is one process-wide setting of the
// library, so it is set once, at the first call through here, and only when the host has not chosen one:
// its variables (OPENBLAS_NUM_THREADS, GOTO_NUM_THREADS, OMP_NUM_THREADS) or a count it set itself since
// the library loaded are its own, and left alone. Set before the first call runs: changing the count while
// another thread is inside the library is not safe.
void useCallingThreadOnly() {
    static std::once_flag once;
    std::call_once(once, [] {
        for (const char* variable : {"OPENBLAS_NUM_THREADS", "GOTO_NUM_THREADS", "OMP_NUM_THREADS"})
            if (const char* value = std::getenv(variable); value && *value) return;
        if (openblas_get_num_threads() != gCountAtLoad) return;
        openblas_set_num_threads(1);
    });
}

CBLAS_ORDER order(Layout layout) { return layout == Layout::rowMajor ? CblasRowMajor : CblasColMajor; }
CBLAS_TRANSPOSE transpose(Transpose t) { return t == Transpose::noTrans ? CblasNoTrans : CblasTrans; }

}  // namespace

void cblas_scopy(int n, const float* x, int incx, float* y, int incy) {
    if (n <= 0) return;
    useCallingThreadOnly();
    ::cblas_scopy(n, x, incx, y, incy);
}

void cblas_sgemm(Layout layout, Transpose transA, Transpose transB, int m, int n, int k, float alpha, const float* a,
                 int lda, const float* b, int ldb, float beta, float* c, int ldc) {
    if (m <= 0 || n <= 0) return;
    useCallingThreadOnly();
    ::cblas_sgemm(order(layout), transpose(transA), transpose(transB), m, n, k, alpha, a, lda, b, ldb, beta, c, ldc);
}

void cblas_dgemm(Layout layout, Transpose transA, Transpose transB, int m, int n, int k, double alpha, const double* a,
                 int lda, const double* b, int ldb, double beta, double* c, int ldc) {
    if (m <= 0 || n <= 0) return;
    useCallingThreadOnly();
    ::cblas_dgemm(order(layout), transpose(transA), transpose(transB), m, n, k, alpha, a, lda, b, ldb, beta, c, ldc);
}

void cblas_sgemv(Layout layout, Transpose transA, int m, int n, float alpha, const float* a, int lda, const float* x,
                 int incx, float beta, float* y, int incy) {
    if (m <= 0 || n <= 0) return;
    useCallingThreadOnly();
    ::cblas_sgemv(order(layout), transpose(transA), m, n, alpha, a, lda, x, incx, beta, y, incy);
}

void cblas_dgemv(Layout layout, Transpose transA, int m, int n, double alpha, const double* a, int lda, const double* x,
                 int incx, double beta, double* y, int incy) {
    if (m <= 0 || n <= 0) return;
    useCallingThreadOnly();
    ::cblas_dgemv(order(layout), transpose(transA), m, n, alpha, a, lda, x, incx, beta, y, incy);
}

void cblas_daxpy(int n, double alpha, const double* x, int incx, double* y, int incy) {
    if (n <= 0) return;
    useCallingThreadOnly();
    ::cblas_daxpy(n, alpha, x, incx, y, incy);
}

int libraryThreadCount() {
    useCallingThreadOnly();
    return openblas_get_num_threads();
}

}  // namespace platform::blas
