/*
 * Checks tandu_gcc_phat, which estimates the delay between two equally long signals, through
 * independent cases. A case returns NULL on success, or a pointer to the message that FAIL formats
 * into one shared buffer. Most cases build a signal, shift it circularly by a known amount, pass
 * the shifted copy first and compare the reported lag and peak with values worked out by hand. The
 * rest cover refused arguments, silence, ties and non-finite samples.
 */
#include "GccPhatCases.h"

#include "sidecar/native/tandu-aec/tandu_aec.h"

#include <math.h>
#include <stdio.h>
#include <stdlib.h>

/* Static so that the returned pointer stays valid after the case ends. The next failure overwrites
   the text, so read it before running another case. */
static char failure[256];

/* Returns from the enclosing function, so it fits only functions returning const char*. The
   do/while wrapper makes it a single statement, usable after an unbraced if. */
#define FAIL(...)                                       \
    do {                                                \
        snprintf(failure, sizeof failure, __VA_ARGS__); \
        return failure;                                 \
    } while (0)

/* A fixed pseudo-random broadband signal in [-1, 1). */
static void noise(float* x, size_t n, unsigned seed) {
    /* Unsigned arithmetic wraps by definition, so a seed gives the same samples on every run. */
    unsigned state = seed * 2654435761u + 12345u;
    for (size_t i = 0; i < n; ++i) {
        state = state * 1664525u + 1013904223u;
        x[i] = (float)((state >> 8) & 0xFFFFu) / 32768.0f - 1.0f;
    }
}

/* out[t] = x[(t - d) mod n]: x delayed circularly by d samples. */
static void circular_delay(const float* x, float* out, size_t n, long d) {
    for (size_t t = 0; t < n; ++t) {
        /* The cast to long comes first so that t - d can go negative. C's % keeps the sign of the
           dividend: t = 0, d = 5, n = 256 gives -5, which the next line turns into 251. out must
           not overlap x. */
        long k = ((long)t - d) % (long)n;
        if (k < 0) k += (long)n;
        out[t] = x[k];
    }
}

const char* gcc_phat_case_null_pointers(void) {
    float a[4] = {1, 2, 3, 4};
    float peak = 42.0f;
    int32_t lag = 42;
    if (tandu_gcc_phat(NULL, a, 4, 2, &peak, &lag) != -1) FAIL("NULL a");
    if (tandu_gcc_phat(a, NULL, 4, 2, &peak, &lag) != -1) FAIL("NULL b");
    if (tandu_gcc_phat(a, a, 4, 2, NULL, &lag) != -1) FAIL("NULL peak_out");
    if (tandu_gcc_phat(a, a, 4, 2, &peak, NULL) != -1) FAIL("NULL lag_out");
    /* Pointers are checked before the length. */
    if (tandu_gcc_phat(NULL, a, 3, 2, &peak, &lag) != -1) FAIL("NULL a with bad n");
    if (peak != 42.0f || lag != 42) FAIL("outputs written on failure");
    return NULL;
}

const char* gcc_phat_case_bad_lengths(void) {
    /* Covers lengths below 2, lengths that are not powers of two, and 1 << 21, a power of two that
       can only be refused for its size. */
    static const size_t bad[] = {0, 1, 3, 6, 1000, (size_t)1 << 21, ((size_t)1 << 20) + 2};
    float a[4] = {1, 2, 3, 4};
    float peak = 42.0f;
    int32_t lag = 42;
    for (size_t i = 0; i < sizeof bad / sizeof bad[0]; ++i) {
        /* The arrays are tiny: a call that read n samples would be caught by the sanitizer. */
        if (tandu_gcc_phat(a, a, bad[i], 2, &peak, &lag) != -2) FAIL("n = %zu accepted", bad[i]);
    }
    if (peak != 42.0f || lag != 42) FAIL("outputs written on failure");
    return NULL;
}

const char* gcc_phat_case_two_points(void) {
    /* b is twice a, so the gain must drop out. The spectra are (1.5, 0.5) and (3, 1), with
       products 4.5 and 0.5, and both are whitened to 1. */
    float a[2] = {1.0f, 0.5f};
    float b[2] = {2.0f, 1.0f};
    float peak = -1.0f;
    int32_t lag = -1;
    if (tandu_gcc_phat(a, b, 2, 1, &peak, &lag) != 0) FAIL("n = 2 refused");
    /* DC and Nyquist products are positive: G = (1, 1), r = (1, 0) after scaling. */
    if (lag != 0 || fabsf(peak - 1.0f) > 1e-6f) FAIL("n = 2: peak %g lag %d", peak, lag);
    return NULL;
}

const char* gcc_phat_case_identical_signals(void) {
    enum { N = 2048 };
    static float x[N];
    float peak = 0.0f;
    int32_t lag = -1;
    noise(x, N, 1);
    if (tandu_gcc_phat(x, x, N, 400, &peak, &lag) != 0) FAIL("call failed");
    if (lag != 0 || fabsf(peak - 1.0f) > 1e-4f) FAIL("identical: peak %g lag %d", peak, lag);
    return NULL;
}

const char* gcc_phat_case_random_circular_delays(void) {
    enum { N = 1024 };
    static float x[N];
    static float delayed[N];
    unsigned state = 7u;
    for (int trial = 0; trial < 20; ++trial) {
        state = state * 1103515245u + 12345u;
        /* The remainder is taken unsigned, then shifted into the signed range. The first trial has
           remainder 352, so d = -48. Since 400 is below N / 2 = 512, no other lag in the window
           stands for the same circular shift. */
        const long d = (long)((state >> 8) % 801u) - 400; /* -400 .. 400 */
        float peak = 0.0f;
        int32_t lag = 0;
        noise(x, N, (unsigned)trial + 3u);
        circular_delay(x, delayed, N, d);
        /* a trails b by d. */
        if (tandu_gcc_phat(delayed, x, N, 400, &peak, &lag) != 0) FAIL("call failed");
        if (lag != d || fabsf(peak - 1.0f) > 1e-3f) FAIL("delay %ld: peak %g lag %d", d, peak, lag);
        /* Swapping the signals negates the lag. */
        if (tandu_gcc_phat(x, delayed, N, 400, &peak, &lag) != 0) FAIL("call failed");
        if (lag != -d) FAIL("delay %ld swapped: lag %d", d, lag);
    }
    return NULL;
}

const char* gcc_phat_case_delay_beyond_max_lag(void) {
    enum { N = 1024 };
    static float x[N];
    static float delayed[N];
    float peak = 0.0f;
    int32_t lag = 0;
    noise(x, N, 11);
    circular_delay(x, delayed, N, 300);
    if (tandu_gcc_phat(delayed, x, N, 100, &peak, &lag) != 0) FAIL("call failed");
    if (lag < -100 || lag > 100) FAIL("lag %d outside the window", lag);
    /* The whitened correlation is close to a single spike at lag 300, so little is left within
       -100 .. 100. */
    if (peak > 0.3f) FAIL("peak %g not small", peak);
    return NULL;
}

const char* gcc_phat_case_zero_max_lag(void) {
    enum { N = 256 };
    static float x[N];
    static float delayed[N];
    float peak = 0.0f;
    /* Starts at a value the call must replace, so an unwritten lag cannot pass as 0. */
    int32_t lag = 99;
    float peak_all = 0.0f;
    int32_t lag_all = 0;
    noise(x, N, 5);
    circular_delay(x, delayed, N, 5);
    if (tandu_gcc_phat(delayed, x, N, 0, &peak, &lag) != 0) FAIL("call failed");
    if (lag != 0 || peak > 0.3f) FAIL("max_lag 0: peak %g lag %d", peak, lag);
    /* A max_lag above n/2 is reduced to n/2: every lag is reachable. */
    if (tandu_gcc_phat(delayed, x, N, 100000, &peak_all, &lag_all) != 0) FAIL("call failed");
    if (lag_all != 5 || fabsf(peak_all - 1.0f) > 1e-3f) FAIL("large max_lag: lag %d", lag_all);
    return NULL;
}

const char* gcc_phat_case_tie_prefers_positive_lag(void) {
    /* b is an impulse and a holds equal impulses at +1 and -1: r = (0, 0.5, 0, 0.5) exactly. */
    float a[4] = {0.0f, 1.0f, 0.0f, 1.0f};
    float b[4] = {1.0f, 0.0f, 0.0f, 0.0f};
    float peak = 0.0f;
    int32_t lag = 0;
    if (tandu_gcc_phat(a, b, 4, 2, &peak, &lag) != 0) FAIL("call failed");
    if (lag != 1 || peak != 0.5f) FAIL("tie: peak %g lag %d", peak, lag);
    return NULL;
}

const char* gcc_phat_case_silence(void) {
    static float zeros[512];
    float peak = -1.0f;
    int32_t lag = -1;
    if (tandu_gcc_phat(zeros, zeros, 512, 100, &peak, &lag) != 0) FAIL("call failed");
    if (peak != 0.0f || lag != 0) FAIL("silence: peak %g lag %d", peak, lag);
    return NULL;
}

const char* gcc_phat_case_non_finite_samples(void) {
    enum { N = 512 };
    static float x[N];
    static float delayed[N];
    static float dirty[N];
    float peak_clean = 0.0f;
    float peak_dirty = 0.0f;
    int32_t lag_clean = 0;
    int32_t lag_dirty = 0;
    noise(x, N, 9);
    circular_delay(x, delayed, N, 17);
    for (size_t i = 0; i < N; ++i) dirty[i] = delayed[i];
    dirty[3] = NAN;
    dirty[40] = INFINITY;
    dirty[41] = -INFINITY;
    /* The clean reference holds zeros exactly where dirty holds NaN or infinity, so both calls
       must give identical results, with no tolerance. */
    delayed[3] = 0.0f;
    delayed[40] = 0.0f;
    delayed[41] = 0.0f;
    if (tandu_gcc_phat(delayed, x, N, 100, &peak_clean, &lag_clean) != 0) FAIL("call failed");
    if (tandu_gcc_phat(dirty, x, N, 100, &peak_dirty, &lag_dirty) != 0) FAIL("call failed");
    if (peak_dirty != peak_clean || lag_dirty != lag_clean) FAIL("non-finite samples not zeroed");
    /* Guards against both calls agreeing on a wrong answer. The negated comparison also rejects a
       NaN peak. */
    if (lag_clean != 17 || !(peak_clean > 0.5f)) FAIL("dirty input: peak %g lag %d", peak_clean, lag_clean);
    return NULL;
}

const char* gcc_phat_case_band_limited_weak_signal(void) {
    /* Every bin carries the same delay, but only bins 1 .. K (with DC and Nyquist) are strong
     * enough: their cross spectrum is about 1e-10, that of the outer bins about 1e-14, below the
     * floor of 1e-12. Only the strong bins get unit weight, so the peak at the delay is (2 K + 2) / n
     * instead of the 1.0 that weighting every bin would give. */
    enum { N = 1024, K = 50 };
    static float x[N];
    static float delayed[N];
    const double strong = 2e-8;
    const double weak = 2e-10;
    const double pi = 3.14159265358979323846;
    double phase[N / 2];
    unsigned state = 99u;
    for (int k = 1; k < N / 2; ++k) {
        state = state * 1664525u + 1013904223u;
        /* The 24-bit value divided by 2^24 gives a phase in [0, 2 pi). phase[0] stays unset, as
           both loops start at 1. */
        phase[k] = 2.0 * pi * (double)(state >> 8) / 16777216.0;
    }
    for (size_t t = 0; t < N; ++t) {
        /* DC plus Nyquist: 4e-8 at even t and 0 at odd t. */
        double v = strong + ((t & 1u) ? -strong : strong);
        /* A cosine of amplitude A has bin magnitude A * N / 2. Strong bins reach 512 * 2e-8, about
           1e-5, which squares to 1e-10; weak ones square to about 1e-14. */
        for (int k = 1; k < N / 2; ++k) v += (k <= K ? strong : weak) * cos(2.0 * pi * k * (double)t / N + phase[k]);
        x[t] = (float)v;
    }
    const long delays[] = {37, -120, 0};
    for (size_t i = 0; i < sizeof delays / sizeof delays[0]; ++i) {
        float peak = 0.0f;
        int32_t lag = 99;
        circular_delay(x, delayed, N, delays[i]);
        if (tandu_gcc_phat(delayed, x, N, 400, &peak, &lag) != 0) FAIL("call failed");
        /* Each of the K bins has a mirrored negative-frequency bin, hence 2 K, plus DC and
           Nyquist: 102 / 1024 = 0.0996. One bin wrongly kept or dropped moves the peak by about
           0.001, ten times the tolerance. */
        const float expected = (2.0f * K + 2.0f) / N;
        if (lag != delays[i] || fabsf(peak - expected) > 1e-4f) {
            FAIL("band-limited, delay %ld: peak %.6f (expected %.6f) lag %d", delays[i], peak, expected, lag);
        }
    }
    return NULL;
}
