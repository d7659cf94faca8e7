#ifndef TANDU_AEC_H
#define TANDU_AEC_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Generalised cross-correlation with phase transform of two signals of n floats each.
 * Writes the largest normalised correlation magnitude within lags -min(max_lag, n/2) ..
 * +min(max_lag, n/2) to *peak_out (about 1.0 for identical broadband signals) and its lag to
 * *lag_out; a positive lag means that a is a delayed copy of b. Non-finite samples count as 0.
 * Returns 0 on success, -1 if a pointer is NULL (checked first), -2 if n is not a power of two
 * between 2 and 2^20. Nothing is written on failure. Reentrant. */
int32_t tandu_gcc_phat(const float* a, const float* b, size_t n, size_t max_lag, float* peak_out, int32_t* lag_out);

#ifdef __cplusplus
}
#endif

#endif /* TANDU_AEC_H */
