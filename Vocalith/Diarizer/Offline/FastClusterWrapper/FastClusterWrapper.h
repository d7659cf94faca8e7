#ifndef VOCALITH_FASTCLUSTER_WRAPPER_H
#define VOCALITH_FASTCLUSTER_WRAPPER_H
/* Centroid-linkage agglomerative clustering of points under Euclidean distance, callable from C.
 * Nothing is thrown across this interface; every failure is a status. */
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
    FASTCLUSTER_OK = 0,               /* also for n = 0 and n = 1, which write nothing */
    FASTCLUSTER_INVALID_ARGUMENT = 1, /* a null pointer, or dim = 0 with n >= 1 */
    FASTCLUSTER_TOO_LARGE = 2,        /* n or dim is 2^31 or more */
    FASTCLUSTER_CAPACITY = 3,         /* output capacity below 4 (n - 1) */
    FASTCLUSTER_OUT_OF_MEMORY = 4,
    FASTCLUSTER_FAILED = 5, /* a distance came out NaN, or another failure inside */
    FASTCLUSTER_UNKNOWN = 255
};

/* Builds the dendrogram of the n row-major points of dim values each into `output`: n - 1 rows
 * of four doubles in merge order, row i creating node n + i: the smaller and the larger merged
 * node number, the Euclidean distance between the two clusters' centroids and the new cluster's
 * size. The arguments are checked in this order: null pointers, n = 0, dim = 0, the 2^31 limit,
 * the capacity (in doubles), n = 1. The output is written only on success. */
uint32_t fastcluster_compute_centroid_linkage(const double* points, uint64_t n, uint64_t dim, double* output,
                                              uint64_t capacity);

#ifdef __cplusplus
}
#endif

#endif
