#ifndef WAP_CASES_H
#define WAP_CASES_H

#include "sidecar/native/tandu-aec/tandu_aec.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Each case returns NULL when it passes, otherwise a description of the first failure. */
const char* wap_case_record_layouts(void);
const char* wap_case_config_defaults(void);
const char* wap_case_config_round_trip(void);
const char* wap_case_null_arguments(void);
const char* wap_case_stream_delay(void);
const char* wap_case_float_channel_pointers(void);
const char* wap_case_format_errors_and_fallbacks(void);
const char* wap_case_i16_lengths_and_channel_cap(void);
const char* wap_case_initialize_checks_formats(void);
const char* wap_case_rates_table(void);
const char* wap_case_analog_level(void);
const char* wap_case_statistics(void);
const char* wap_case_non_finite_samples(void);
const char* wap_case_runtime_setters(void);
const char* wap_case_invalid_sections_dropped(void);
const char* wap_case_overflowing_gains(void);
/* The engine of `config`: the runner gives the sidecar's configuration. */
const char* wap_case_aec_selftest(const WapConfig* config);

#ifdef __cplusplus
}
#endif

#endif
