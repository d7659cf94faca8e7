/*
 * Registers each C case as one GoogleTest test, so a runner sees them by name. A case runs once;
 * if it fails, it runs a second time to supply the message, so it must give the same result when
 * repeated.
 */
#include "GccPhatCases.h"

#include <gtest/gtest.h>

namespace {

// A null result means the C case passed; otherwise it names the failure.
#define GCC_PHAT_CASE(name, function) \
    TEST(TanduGccPhat, name) { EXPECT_EQ(function(), nullptr) << function(); }

// The first argument is the test name, the second the C function it calls.
GCC_PHAT_CASE(NullPointersComeFirst, gcc_phat_case_null_pointers)
GCC_PHAT_CASE(BadLengthsAreRefused, gcc_phat_case_bad_lengths)
GCC_PHAT_CASE(TwoPoints, gcc_phat_case_two_points)
GCC_PHAT_CASE(IdenticalSignalsPeakAtZero, gcc_phat_case_identical_signals)
GCC_PHAT_CASE(RandomCircularDelays, gcc_phat_case_random_circular_delays)
GCC_PHAT_CASE(DelayBeyondMaxLag, gcc_phat_case_delay_beyond_max_lag)
GCC_PHAT_CASE(ZeroAndOversizedMaxLag, gcc_phat_case_zero_max_lag)
GCC_PHAT_CASE(TiePrefersPositiveLag, gcc_phat_case_tie_prefers_positive_lag)
GCC_PHAT_CASE(Silence, gcc_phat_case_silence)
GCC_PHAT_CASE(NonFiniteSamplesCountAsZero, gcc_phat_case_non_finite_samples)
GCC_PHAT_CASE(OnlyBinsAboveTheFloorAreWeighted, gcc_phat_case_band_limited_weak_signal)

}  // namespace
