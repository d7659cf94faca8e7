/*
 * Turns C check functions into GoogleTest cases: the macro calls one function per test, and a
 * returned text becomes the failure message. The pointer itself is compared with null, so the text
 * is streamed only on failure, when it exists.
 */
#include "WapCases.h"
#include "tools/harness/WapScenario.hpp"

#include <gtest/gtest.h>

namespace {

// A null result means the C case passed; otherwise it names the failure.
#define WAP_CASE(name, function)                \
    TEST(TanduWap, name) {                      \
        const char* failure = function();       \
        EXPECT_EQ(failure, nullptr) << failure; \
    }

WAP_CASE(RecordLayouts, wap_case_record_layouts)
WAP_CASE(ConfigDefaults, wap_case_config_defaults)
WAP_CASE(ConfigRoundTrip, wap_case_config_round_trip)
WAP_CASE(NullArguments, wap_case_null_arguments)
WAP_CASE(StreamDelay, wap_case_stream_delay)
WAP_CASE(FloatChannelPointers, wap_case_float_channel_pointers)
WAP_CASE(FormatErrorsAndFallbacks, wap_case_format_errors_and_fallbacks)
WAP_CASE(I16LengthsAndChannelCap, wap_case_i16_lengths_and_channel_cap)
WAP_CASE(InitializeChecksFormats, wap_case_initialize_checks_formats)
WAP_CASE(RatesTable, wap_case_rates_table)
WAP_CASE(AnalogLevel, wap_case_analog_level)
WAP_CASE(Statistics, wap_case_statistics)
WAP_CASE(NonFiniteSamples, wap_case_non_finite_samples)
WAP_CASE(RuntimeSetters, wap_case_runtime_setters)
WAP_CASE(InvalidSectionsDropped, wap_case_invalid_sections_dropped)
WAP_CASE(OverflowingGains, wap_case_overflowing_gains)

TEST(TanduWap, AecSelfTest) {
    // The self test takes an argument, so it cannot go through the macro. The record is a local
    // passed by address and outlives the call; it holds the same configuration the echo scenarios
    // run with.
    const WapConfig config = tevrin::testing::sidecarConfig();
    const char* failure = wap_case_aec_selftest(&config);
    EXPECT_EQ(failure, nullptr) << failure;
}

}  // namespace
