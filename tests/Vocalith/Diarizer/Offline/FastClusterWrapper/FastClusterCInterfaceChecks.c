/*
 * Exercises the linkage routine from plain C, covering its status codes, the order of its argument
 * checks and the layout of a result row. The output buffer is filled with a sentinel first, so a
 * refused call can be shown to have written nothing.
 */
#include "tests/Vocalith/Diarizer/Offline/FastClusterWrapper/FastClusterCInterfaceChecks.h"

#include "Vocalith/Diarizer/Offline/FastClusterWrapper/FastClusterWrapper.h"

#include <math.h>
#include <stddef.h>
#include <stdint.h>

/* Returns from the enclosing function with the text of the failed condition, so it fits only
   functions returning a string. The literal stays valid after the return. */
#define CHECK(condition)                     \
    do {                                     \
        if (!(condition)) return #condition; \
    } while (0)

/* Every output value still the sentinel. */
static int untouched(const double* output, size_t count) {
    size_t i;
    for (i = 0; i < count; ++i)
        if (output[i] != -7.0) return 0;
    return 1;
}

static void fill(double* output, size_t count) {
    size_t i;
    /* Node numbers, distances and sizes are never negative, so -7 cannot be mistaken for a result. */
    for (i = 0; i < count; ++i) output[i] = -7.0;
}

const char* fastcluster_check_statuses(void) {
    double points[6] = {0, 0, 1, 0, 5, 5};
    /* Twice the 8 values three points need, so writes past the stated capacity are noticed too. */
    double output[16];
    const uint64_t big = (uint64_t)1 << 31;

    fill(output, 16);
    /* The checks run in order: null pointers, n = 0, dim = 0, the 2^31 limit, the capacity, n = 1. */
    CHECK(fastcluster_compute_centroid_linkage(NULL, 3, 2, output, 8) == 1);
    CHECK(fastcluster_compute_centroid_linkage(points, 3, 2, NULL, 8) == 1);
    CHECK(fastcluster_compute_centroid_linkage(NULL, 0, 2, output, 8) == 1);
    CHECK(fastcluster_compute_centroid_linkage(points, 0, 0, output, 0) == 0);
    CHECK(fastcluster_compute_centroid_linkage(points, 3, 0, output, 8) == 1);
    CHECK(fastcluster_compute_centroid_linkage(points, 1, 0, output, 0) == 1);
    CHECK(fastcluster_compute_centroid_linkage(points, big, 2, output, 8) == 2);
    CHECK(fastcluster_compute_centroid_linkage(points, 3, big, output, 8) == 2);
    /* One below the limit passes that check and fails on capacity, before any point is read; the
       array holds only three. */
    CHECK(fastcluster_compute_centroid_linkage(points, big - 1, 2, output, 8) == 3);
    /* Three points give two merges of four values, so 7 is one short. */
    CHECK(fastcluster_compute_centroid_linkage(points, 3, 2, output, 7) == 3);
    CHECK(fastcluster_compute_centroid_linkage(points, 1, 2, output, 0) == 0);
    CHECK(untouched(output, 16));

    /* A NaN value makes a distance NaN: status 5, nothing written. */
    points[3] = NAN;
    CHECK(fastcluster_compute_centroid_linkage(points, 3, 2, output, 8) == 5);
    CHECK(untouched(output, 16));
    return NULL;
}

const char* fastcluster_check_two_points(void) {
    const double points[4] = {0, 0, 3, 4};
    double output[4];
    CHECK(fastcluster_compute_centroid_linkage(points, 2, 2, output, 4) == 0);
    /* The row holds the lower node, the higher node, the distance and the merged size. The
       distance is the root, 5, not the squared 25. */
    CHECK(output[0] == 0 && output[1] == 1 && output[2] == 5 && output[3] == 2);
    return NULL;
}
