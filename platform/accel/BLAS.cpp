#include "platform/accel/BLAS.hpp"

#include <cblas.h>

namespace platform::blas {

void cblas_scopy(int n, const float* x, int incx, float* y, int incy) {
    if (n <= 0) return;
    ::cblas_scopy(n, x, incx, y, incy);
}

}  // namespace platform::blas
