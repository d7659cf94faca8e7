#pragma once
// The BLAS calls the engines make, named after their CBLAS originals.
namespace platform::blas {

// y[i·incy] = x[i·incx] for i in 0..<n, as the reference BLAS does: a negative increment walks
// its vector from the far end (element 0 is then at (n − 1)·|inc|). Nothing happens for n ≤ 0.
void cblas_scopy(int n, const float* x, int incx, float* y, int incy);

}  // namespace platform::blas
