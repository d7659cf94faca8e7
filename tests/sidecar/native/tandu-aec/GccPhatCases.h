#ifndef GCC_PHAT_CASES_H
#define GCC_PHAT_CASES_H

#ifdef __cplusplus
extern "C" {
#endif

/* Each case returns NULL when it passes, otherwise a description of the first failure. */
const char* gcc_phat_case_null_pointers(void);
const char* gcc_phat_case_bad_lengths(void);
const char* gcc_phat_case_two_points(void);
const char* gcc_phat_case_identical_signals(void);
const char* gcc_phat_case_random_circular_delays(void);
const char* gcc_phat_case_delay_beyond_max_lag(void);
const char* gcc_phat_case_zero_max_lag(void);
const char* gcc_phat_case_tie_prefers_positive_lag(void);
const char* gcc_phat_case_silence(void);
const char* gcc_phat_case_non_finite_samples(void);
const char* gcc_phat_case_band_limited_weak_signal(void);

#ifdef __cplusplus
}
#endif

#endif
