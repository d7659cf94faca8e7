/*
 * Exercises the C interface of the audio processor from C code, so the header and its calls are
 * proved usable without C++. Each case creates its own handles, drives them through configuration,
 * format or audio calls, and returns NULL, or the text of the first check that failed. The checks
 * go through two macros that write into one static buffer and return from the case at once. Audio
 * cases share a heap-allocated frame whose input and output pointers name the same samples, so a
 * call given both works in place. Several cases rest on exact result codes, which also fixes the
 * order in which the processor checks its arguments.
 */
#include "WapCases.h"

#include "sidecar/native/tandu-aec/tandu_aec.h"

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Static, so the returned pointer stays valid after the case has returned. The next failure
   overwrites it, and snprintf cuts a text longer than 255 characters. */
static char failure[256];

/* Returns from the enclosing function, so it works only where the return type is const char*. The
   do/while makes it a single statement, which lets it stand after an if without braces. */
#define FAIL(...)                                       \
    do {                                                \
        snprintf(failure, sizeof failure, __VA_ARGS__); \
        return failure;                                 \
    } while (0)

/* Stores the result first, so the call runs once even though its code is both compared and
   printed. The failure text holds the source of the call itself. It also serves for calls that
   return a plain value rather than an error code. */
#define EXPECT_CODE(call, expected)                                                      \
    do {                                                                                 \
        int32_t code_ = (call);                                                          \
        if (code_ != (expected)) FAIL("%s returned %d, not %d", #call, code_, expected); \
    } while (0)

/* At 16 kHz a 10 ms frame is 16000 / 100 = 160 samples per channel, the length used by most loops
   below. */
static const WapStreamConfig mono16 = {16000, 1};

/* Builds a format inside a call's argument list. Nothing is checked here, because many cases pass
   rates and channel counts on purpose that the processor must refuse. */
static WapStreamConfig format(int32_t rate, int32_t channels) {
    WapStreamConfig f = {rate, channels};
    return f;
}

/* One 10 ms float frame, up to 8 channels of up to 3840 samples. */
typedef struct {
    /* Room for the largest frame a call accepts: 384000 Hz / 100 = 3840 samples, times 8 channels.
       A format above either limit must be turned down, or cut to this size, before samples are
       touched. */
    float data[8][3840];
    /* Holds the same addresses as out, so passing in and out of one frame processes it in place
       and the output becomes the input of the next call. Cases that need the input again use
       separate frames or refill it. */
    const float* in[8];
    float* out[8];
} Frame;

/* Fills all channels with one constant and sets up the pointer tables. The samples alone take 8 x
   3840 x 4 = 122880 bytes, hence the heap. The caller owns the result and releases it with a
   single free. */
static Frame* new_frame(float fill) {
    Frame* f = (Frame*)malloc(sizeof(Frame));
    for (int c = 0; c < 8; ++c) {
        for (int i = 0; i < 3840; ++i) f->data[c][i] = fill;
        /* These point into the same block, so a Frame copied by assignment would still refer to
           the samples of the original. */
        f->in[c] = f->data[c];
        f->out[c] = f->data[c];
    }
    return f;
}

/* Pins the sizes of the three records that cross the interface. Adding, removing or resizing a
   field can change them, and then the numbers here must change too. */
const char* wap_case_record_layouts(void) {
    /* The header's static assertions hold in C as well; the runtime check keeps the case honest. */
    if (sizeof(WapConfig) != 180 || sizeof(WapStatistics) != 104 || sizeof(WapStreamConfig) != 8)
        FAIL("record sizes %zu %zu %zu", sizeof(WapConfig), sizeof(WapStatistics), sizeof(WapStreamConfig));
    /* The version is compared as text, so raising it means editing this line as well. */
    if (strcmp(wap_version(), "0.1.0") != 0) FAIL("version %s", wap_version());
    return NULL;
}

/* Compares the default configuration field by field with a table, then checks that a handle made
   without a configuration reports exactly the same bytes. */
const char* wap_case_config_defaults(void) {
    WapConfig c = wap_config_default();
    /* All values are widened to double, so flags, integers and floats fit one table. Fractions
       carry the f suffix because the comparison is exact: 0.3f widens to about 0.30000001, which
       is not equal to the double 0.3. Values such as 5.0 or -50.0 are exact in both types and need
       no suffix. */
    struct {
        const char* name;
        double value;
        double expected;
    } table[] = {
        {"max_processing_rate_hz", c.max_processing_rate_hz, 32000},
        {"multi_channel_render", c.multi_channel_render, 1},
        {"multi_channel_capture", c.multi_channel_capture, 1},
        {"capture_downmix_method", c.capture_downmix_method, 0},
        {"pre_amplifier_enabled", c.pre_amplifier_enabled, 0},
        {"pre_amplifier_fixed_gain_factor", c.pre_amplifier_fixed_gain_factor, 1.0},
        {"capture_level_adjustment_enabled", c.capture_level_adjustment_enabled, 0},
        {"capture_level_adjustment_pre_gain_factor", c.capture_level_adjustment_pre_gain_factor, 1.0},
        {"capture_level_adjustment_post_gain_factor", c.capture_level_adjustment_post_gain_factor, 1.0},
        {"analog_mic_gain_emulation_enabled", c.analog_mic_gain_emulation_enabled, 0},
        {"analog_mic_gain_emulation_initial_level", c.analog_mic_gain_emulation_initial_level, 255},
        {"high_pass_filter_enabled", c.high_pass_filter_enabled, 0},
        {"high_pass_filter_apply_in_full_band", c.high_pass_filter_apply_in_full_band, 1},
        {"echo_canceller_enabled", c.echo_canceller_enabled, 0},
        {"echo_canceller_enforce_high_pass_filtering", c.echo_canceller_enforce_high_pass_filtering, 1},
        {"echo_canceller_suppressor_tuning_enabled", c.echo_canceller_suppressor_tuning_enabled, 0},
        {"suppressor_normal_mask_lf_enr_transparent", c.suppressor_normal_mask_lf_enr_transparent, 0.3f},
        {"suppressor_normal_mask_lf_enr_suppress", c.suppressor_normal_mask_lf_enr_suppress, 0.4f},
        {"suppressor_normal_mask_lf_emr_transparent", c.suppressor_normal_mask_lf_emr_transparent, 0.3f},
        {"suppressor_normal_mask_hf_enr_transparent", c.suppressor_normal_mask_hf_enr_transparent, 0.07f},
        {"suppressor_normal_mask_hf_enr_suppress", c.suppressor_normal_mask_hf_enr_suppress, 0.1f},
        {"suppressor_normal_mask_hf_emr_transparent", c.suppressor_normal_mask_hf_emr_transparent, 0.3f},
        {"suppressor_normal_max_inc_factor", c.suppressor_normal_max_inc_factor, 2.0f},
        {"suppressor_normal_max_dec_factor_lf", c.suppressor_normal_max_dec_factor_lf, 0.25f},
        {"suppressor_nearend_mask_lf_enr_transparent", c.suppressor_nearend_mask_lf_enr_transparent, 1.09f},
        {"suppressor_nearend_mask_lf_enr_suppress", c.suppressor_nearend_mask_lf_enr_suppress, 1.1f},
        {"suppressor_nearend_mask_lf_emr_transparent", c.suppressor_nearend_mask_lf_emr_transparent, 0.3f},
        {"suppressor_nearend_mask_hf_enr_transparent", c.suppressor_nearend_mask_hf_enr_transparent, 0.1f},
        {"suppressor_nearend_mask_hf_enr_suppress", c.suppressor_nearend_mask_hf_enr_suppress, 0.3f},
        {"suppressor_nearend_mask_hf_emr_transparent", c.suppressor_nearend_mask_hf_emr_transparent, 0.3f},
        {"suppressor_nearend_max_inc_factor", c.suppressor_nearend_max_inc_factor, 2.0f},
        {"suppressor_nearend_max_dec_factor_lf", c.suppressor_nearend_max_dec_factor_lf, 0.25f},
        {"dominant_nearend_enr_threshold", c.dominant_nearend_enr_threshold, 0.25f},
        {"dominant_nearend_enr_exit_threshold", c.dominant_nearend_enr_exit_threshold, 10.0f},
        {"dominant_nearend_snr_threshold", c.dominant_nearend_snr_threshold, 30.0f},
        {"dominant_nearend_hold_duration", c.dominant_nearend_hold_duration, 50},
        {"dominant_nearend_trigger_threshold", c.dominant_nearend_trigger_threshold, 12},
        {"dominant_nearend_use_during_initial_phase", c.dominant_nearend_use_during_initial_phase, 1},
        {"dominant_nearend_use_unbounded_echo_spectrum", c.dominant_nearend_use_unbounded_echo_spectrum, 1},
        {"noise_suppression_enabled", c.noise_suppression_enabled, 0},
        {"noise_suppression_level", c.noise_suppression_level, 1},
        {"noise_suppression_analyze_linear_aec_output", c.noise_suppression_analyze_linear_aec_output, 0},
        {"gain_controller2_enabled", c.gain_controller2_enabled, 0},
        {"gain_controller2_fixed_digital_gain_db", c.gain_controller2_fixed_digital_gain_db, 0.0},
        {"gain_controller2_adaptive_digital_enabled", c.gain_controller2_adaptive_digital_enabled, 0},
        {"gain_controller2_adaptive_headroom_db", c.gain_controller2_adaptive_headroom_db, 5.0},
        {"gain_controller2_adaptive_max_gain_db", c.gain_controller2_adaptive_max_gain_db, 50.0},
        {"gain_controller2_adaptive_initial_gain_db", c.gain_controller2_adaptive_initial_gain_db, 15.0},
        {"gain_controller2_adaptive_max_gain_change_db_per_second",
         c.gain_controller2_adaptive_max_gain_change_db_per_second, 6.0},
        {"gain_controller2_adaptive_max_output_noise_level_dbfs",
         c.gain_controller2_adaptive_max_output_noise_level_dbfs, -50.0},
        {"gain_controller2_input_volume_controller_enabled", c.gain_controller2_input_volume_controller_enabled, 0},
    };
    for (size_t i = 0; i < sizeof table / sizeof table[0]; ++i) {
        if (table[i].value != table[i].expected)
            FAIL("%s is %g, not %g", table[i].name, table[i].value, table[i].expected);
    }
    WapAudioProcessing* h = wap_create();
    WapConfig read;
    /* The fill pattern makes bytes that wap_get_config leaves unwritten show up in the memcmp
       below, instead of matching by luck. */
    memset(&read, 0xAB, sizeof read);
    EXPECT_CODE(wap_get_config(h, &read), 0);
    wap_destroy(h);
    /* A byte comparison also catches a field that was added to the record but not to the table
       above. */
    if (memcmp(&read, &c, sizeof c) != 0) FAIL("wap_get_config after wap_create differs from the defaults");
    return NULL;
}

/* Writes configurations and reads them back, to show which values are kept, which are brought into
   range and which are replaced by defaults. One handle serves throughout, so each apply must also
   replace what the previous one left behind. */
const char* wap_case_config_round_trip(void) {
    struct {
        const char* name;
        void (*edit)(WapConfig*);
    } unused;
    (void)unused;
    WapAudioProcessing* h = wap_create();
    WapConfig c = wap_config_default();
    WapConfig read;

    c.max_processing_rate_hz = 16000;
    EXPECT_CODE(wap_apply_config(h, &c), 0);
    wap_get_config(h, &read);
    /* A requested maximum of 16000 is not kept; it reads back as 48000, although the untouched
       default is 32000. */
    if (read.max_processing_rate_hz != 48000) FAIL("16000 read back as %d", read.max_processing_rate_hz);

    /* Levels are limited to 0..255: -5 becomes 0, 300 becomes 255, and both limits themselves pass
       unchanged. */
    static const struct {
        int32_t written;
        int32_t read;
    } levels[] = {{-5, 0}, {300, 255}, {100, 100}, {255, 255}, {0, 0}};
    for (size_t i = 0; i < sizeof levels / sizeof levels[0]; ++i) {
        c = wap_config_default();
        /* Level adjustment and its gain emulation are switched on together, since a stage that is
           off reads back its default of 255 and would hide the written level. */
        c.capture_level_adjustment_enabled = 1;
        c.analog_mic_gain_emulation_enabled = 1;
        c.analog_mic_gain_emulation_initial_level = levels[i].written;
        wap_apply_config(h, &c);
        wap_get_config(h, &read);
        if (read.analog_mic_gain_emulation_initial_level != levels[i].read)
            FAIL("level %d read back as %d", levels[i].written, read.analog_mic_gain_emulation_initial_level);
    }

    /* The results fit a level taken from the low 8 bits, with anything above 3 read as 3. So 257
       (0x101) gives 1, 256 (0x100) gives 0, while -1 has the low byte 255 and gives 3, as does 7. */
    static const struct {
        int32_t written;
        int32_t read;
    } ns[] = {{7, 3}, {-1, 3}, {2, 2}, {257, 1}, {0, 0}, {3, 3}, {256, 0}};
    for (size_t i = 0; i < sizeof ns / sizeof ns[0]; ++i) {
        c = wap_config_default();
        /* The level is reported only while noise suppression is on; the section below writes 2
           with the stage off and gets the default 1 back. */
        c.noise_suppression_enabled = 1;
        c.noise_suppression_level = ns[i].written;
        wap_apply_config(h, &c);
        wap_get_config(h, &read);
        if (read.noise_suppression_level != ns[i].read)
            FAIL("noise level %d read back as %d", ns[i].written, read.noise_suppression_level);
    }

    /* Disabled stages read back with their defaults whatever their fields hold; flags by their low bit. */
    c = wap_config_default();
    c.pre_amplifier_fixed_gain_factor = 9.0f;
    c.capture_level_adjustment_post_gain_factor = 3.0f;
    c.analog_mic_gain_emulation_initial_level = 7;
    c.high_pass_filter_apply_in_full_band = 0;
    c.echo_canceller_enforce_high_pass_filtering = 0;
    c.suppressor_normal_max_inc_factor = 9.0f;
    /* The tuning flag is set while the echo canceller is off, and it must read back as 0: tuning
       counts only as part of an enabled canceller. */
    c.echo_canceller_suppressor_tuning_enabled = 1;
    c.noise_suppression_level = 2;
    c.gain_controller2_fixed_digital_gain_db = 12.0f;
    c.gain_controller2_adaptive_headroom_db = 1.0f;
    c.multi_channel_render = 2; /* low bit 0 */
    /* 0x301 has its low bit set, so it reads back as 1; the 2 above has it clear and reads back as
       0. */
    c.capture_downmix_method = 0x301;
    wap_apply_config(h, &c);
    wap_get_config(h, &read);
    /* Starts from the defaults and changes just the two fields that belong to no switchable stage.
       All the other edits above must have vanished. */
    WapConfig expected = wap_config_default();
    expected.multi_channel_render = 0;
    expected.capture_downmix_method = 1;
    if (memcmp(&read, &expected, sizeof read) != 0) FAIL("disabled stages did not read back as defaults");

    /* Present stages read back as written; an enabled gain controller without adaptive gain shows the
     * adaptive defaults. */
    c = wap_config_default();
    c.echo_canceller_enabled = 1;
    c.echo_canceller_suppressor_tuning_enabled = 1;
    /* Stored and returned as a float without arithmetic, so the exact comparison with 0.2f further
       down holds. */
    c.suppressor_normal_mask_hf_enr_suppress = 0.2f;
    c.dominant_nearend_hold_duration = 77;
    c.gain_controller2_enabled = 1;
    c.gain_controller2_fixed_digital_gain_db = 6.0f;
    /* Written as 2 but expected back as 5, the default, because adaptive gain stays off here. The
       fixed gain of 6 dB belongs to the enabled controller itself and is kept. */
    c.gain_controller2_adaptive_headroom_db = 2.0f;
    c.high_pass_filter_enabled = 1;
    c.high_pass_filter_apply_in_full_band = 0;
    wap_apply_config(h, &c);
    wap_get_config(h, &read);
    if (!read.echo_canceller_suppressor_tuning_enabled || read.suppressor_normal_mask_hf_enr_suppress != 0.2f ||
        read.dominant_nearend_hold_duration != 77)
        FAIL("suppressor tuning not read back");
    if (!read.gain_controller2_enabled || read.gain_controller2_fixed_digital_gain_db != 6.0f ||
        read.gain_controller2_adaptive_headroom_db != 5.0f)
        FAIL("gain controller not read back as expected");
    if (!read.high_pass_filter_enabled || read.high_pass_filter_apply_in_full_band != 0)
        FAIL("high-pass not read back");
    wap_destroy(h);
    return NULL;
}

/* Passes NULL first for the handle, then for the other pointers of a live handle. Calls with an
   error code must answer -1. */
const char* wap_case_null_arguments(void) {
    WapConfig c = wap_config_default();
    WapStatistics s;
    /* One sample stands behind the float pointers although the format implies 160. That is enough
       only because a NULL handle has to be refused before any audio is read or written. */
    float sample = 0.0f;
    const float* in[1] = {&sample};
    float* out[1] = {&sample};
    int16_t pcm[160] = {0};
    if (wap_create_with_config(NULL) != NULL) FAIL("create with a NULL config gave a handle");
    EXPECT_CODE(wap_apply_config(NULL, &c), -1);
    EXPECT_CODE(wap_get_config(NULL, &c), -1);
    EXPECT_CODE(wap_initialize(NULL, mono16, mono16, mono16, mono16), -1);
    EXPECT_CODE(wap_process_stream_f32(NULL, in, mono16, mono16, out), -1);
    EXPECT_CODE(wap_process_reverse_stream_f32(NULL, in, mono16, mono16, out), -1);
    EXPECT_CODE(wap_process_stream_i16(NULL, pcm, 160, mono16, mono16, pcm, 160), -1);
    EXPECT_CODE(wap_process_reverse_stream_i16(NULL, pcm, 160, mono16, mono16, pcm, 160), -1);
    EXPECT_CODE(wap_set_stream_delay_ms(NULL, 10), -1);
    /* This getter and the analog level getter return a value, not a code, so they answer 0 for a
       NULL handle. */
    EXPECT_CODE(wap_stream_delay_ms(NULL), 0);
    EXPECT_CODE(wap_set_stream_analog_level(NULL, 10), -1);
    EXPECT_CODE(wap_recommended_stream_analog_level(NULL), 0);
    EXPECT_CODE(wap_set_capture_pre_gain(NULL, 1.0f), -1);
    EXPECT_CODE(wap_set_capture_post_gain(NULL, 1.0f), -1);
    EXPECT_CODE(wap_set_capture_fixed_post_gain(NULL, 1.0f), -1);
    EXPECT_CODE(wap_set_playout_volume(NULL, 1), -1);
    EXPECT_CODE(wap_set_playout_audio_device(NULL, 1, 2), -1);
    EXPECT_CODE(wap_set_capture_output_used(NULL, true), -1);
    EXPECT_CODE(wap_get_statistics(NULL, &s), -1);
    /* Destroying NULL has no result to check; the case only has to get past this call. */
    wap_destroy(NULL);

    WapAudioProcessing* h = wap_create();
    EXPECT_CODE(wap_apply_config(h, NULL), -1);
    EXPECT_CODE(wap_get_config(h, NULL), -1);
    EXPECT_CODE(wap_get_statistics(h, NULL), -1);
    /* Source and destination are left out one at a time, so each pointer check is shown to work
       without the other. */
    EXPECT_CODE(wap_process_stream_i16(h, NULL, 160, mono16, mono16, pcm, 160), -1);
    EXPECT_CODE(wap_process_stream_i16(h, pcm, 160, mono16, mono16, NULL, 160), -1);
    EXPECT_CODE(wap_process_reverse_stream_i16(h, NULL, 160, mono16, mono16, pcm, 160), -1);
    wap_destroy(h);
    return NULL;
}

/* Shows that an out-of-range delay is reported and still stored after being limited to 0..500 ms.
   Setting 600 returns -5 and stores 500; setting -3 returns -5 and stores 0. The limits themselves
   return 0, and the 32-bit extremes guard against arithmetic that wraps. */
const char* wap_case_stream_delay(void) {
    static const struct {
        int32_t set;
        int32_t code;
        int32_t stored;
    } table[] = {{600, -5, 500}, {-3, -5, 0},    {250, 0, 250},      {0, 0, 0},
                 {500, 0, 500},  {501, -5, 500}, {INT32_MIN, -5, 0}, {INT32_MAX, -5, 500}};
    WapAudioProcessing* h = wap_create();
    if (wap_stream_delay_ms(h) != 0) FAIL("fresh delay %d", wap_stream_delay_ms(h));
    for (size_t i = 0; i < sizeof table / sizeof table[0]; ++i) {
        /* Entries run on one handle, so each stored value must replace that of the entry before
           it. */
        EXPECT_CODE(wap_set_stream_delay_ms(h, table[i].set), table[i].code);
        if (wap_stream_delay_ms(h) != table[i].stored)
            FAIL("delay %d stored as %d", table[i].set, wap_stream_delay_ms(h));
    }
    /* The stored delay survives re-initialisation. */
    wap_set_stream_delay_ms(h, 120);
    EXPECT_CODE(wap_initialize(h, mono16, mono16, mono16, mono16), 0);
    if (wap_stream_delay_ms(h) != 120) FAIL("delay lost by wap_initialize");
    wap_destroy(h);
    return NULL;
}

/* Covers the pointer tables of the float calls: missing tables, missing channels and channel
   counts outside the range. Pointer problems and counts above 8 give -1, while formats that name
   no channels give -4. */
const char* wap_case_float_channel_pointers(void) {
    WapAudioProcessing* h = wap_create();
    Frame* f = new_frame(0.1f);
    /* The first channel is valid and the second is NULL, so a check of the table or of channel 0
       alone would miss it. */
    const float* holes[2] = {f->data[0], NULL};
    float* outHoles[2] = {f->data[1], NULL};
    /* The pointer table has 8 entries, so a count of 9 must be refused before the ninth is read.
       The float calls answer -1 here, where the 16-bit calls, which take no pointer table, answer
       -4. */
    EXPECT_CODE(wap_process_stream_f32(h, f->in, format(16000, 9), mono16, f->out), -1);
    EXPECT_CODE(wap_process_stream_f32(h, f->in, mono16, format(16000, 9), f->out), -1);
    EXPECT_CODE(wap_process_stream_f32(h, NULL, mono16, mono16, f->out), -1);
    EXPECT_CODE(wap_process_stream_f32(h, f->in, mono16, mono16, NULL), -1);
    EXPECT_CODE(wap_process_stream_f32(h, holes, format(16000, 2), format(16000, 2), f->out), -1);
    EXPECT_CODE(wap_process_stream_f32(h, f->in, format(16000, 2), format(16000, 2), outHoles), -1);
    EXPECT_CODE(wap_process_reverse_stream_f32(h, f->in, format(16000, 9), mono16, f->out), -1);
    /* No channels: src is not read and the format check answers. */
    EXPECT_CODE(wap_process_stream_f32(h, NULL, format(16000, 0), mono16, f->out), -4);
    /* The render call has to treat a format without channels just as the capture call does. */
    EXPECT_CODE(wap_process_reverse_stream_f32(h, NULL, format(16000, 0), mono16, f->out), -4);
    /* Negative counts become 0; 65537 keeps its low 16 bits, one channel. */
    EXPECT_CODE(wap_process_stream_f32(h, NULL, format(16000, -2), mono16, f->out), -4);
    /* 65537 is 0x10001, whose low 16 bits are 1. The call therefore counts as mono and succeeds. */
    EXPECT_CODE(wap_process_stream_f32(h, f->in, format(16000, 65537), mono16, f->out), 0);
    /* A negative rate is a rate error, -3, and is not turned into a positive one. */
    EXPECT_CODE(wap_process_stream_f32(h, f->in, format(-16000, 1), mono16, f->out), -3);
    /* 8 channels are the most a call may name. */
    EXPECT_CODE(wap_process_stream_f32(h, f->in, format(16000, 8), format(16000, 8), f->out), 0);
    /* Input and output rates may differ within one call: 441 samples go in and 80 come out. No
       wap_initialize is needed before the formats change. */
    EXPECT_CODE(wap_process_stream_f32(h, f->in, format(44100, 1), format(8000, 1), f->out), 0);
    free(f);
    wap_destroy(h);
    return NULL;
}

/* Checks what ends up in the output when a format is refused: a broadcast, a copy, silence or
   nothing. The codes also show an order: a missing channel comes before a bad rate, and a bad rate
   before a mismatch of channel counts. */
const char* wap_case_format_errors_and_fallbacks(void) {
    WapAudioProcessing* h = wap_create();
    Frame* src = new_frame(0.25f);
    /* Separate from the source and filled with 9, a value the source never holds, so written
       samples can be told from untouched ones. */
    Frame* dst = new_frame(9.0f);
    /* Gives the second channel its own value, so a copy that mixed up the channels or repeated the
       first one would be noticed. */
    for (int i = 0; i < 160; ++i) src->data[1][i] = -0.5f;

    /* Mono in, stereo out at one rate: the single channel goes to both. */
    EXPECT_CODE(wap_process_stream_f32(h, src->in, mono16, format(16000, 2), dst->out), -4);
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < 160; ++i)
            if (dst->data[c][i] != 0.25f) FAIL("mismatch fallback channel %d sample %d = %g", c, i, dst->data[c][i]);

    /* 7999 Hz in, 16000 out: silence. */
    for (int i = 0; i < 160; ++i) dst->data[0][i] = 9.0f;
    /* 7999 is one below the lowest accepted rate. The output format is valid but differs from the
       input, so there is nothing to copy and the frame is zeroed. */
    EXPECT_CODE(wap_process_stream_f32(h, src->in, format(7999, 1), mono16, dst->out), -3);
    for (int i = 0; i < 160; ++i)
        if (dst->data[0][i] != 0.0f) FAIL("silence fallback sample %d = %g", i, dst->data[0][i]);
    /* Index 160 is the first sample after a 16 kHz frame and must still hold the 9 from new_frame. */
    if (dst->data[0][160] != 9.0f) FAIL("silence fallback wrote beyond the frame");

    /* Both sides 7999 Hz stereo: a copy of 79 samples per channel. */
    EXPECT_CODE(wap_process_stream_f32(h, src->in, format(7999, 2), format(7999, 2), dst->out), -3);
    /* The frame length is rounded down: 7999 / 100 gives 79. Different values in the two channels
       prove that each was copied to its own place. */
    for (int i = 0; i < 79; ++i)
        if (dst->data[0][i] != 0.25f || dst->data[1][i] != -0.5f) FAIL("copy fallback sample %d", i);

    /* 0 channels at 5 Hz: the channel count is named, not the rate. */
    EXPECT_CODE(wap_process_stream_f32(h, NULL, format(5, 0), mono16, dst->out), -4);
    /* Output 384001 Hz: 3840 samples of silence. */
    for (int i = 0; i < 3840; ++i) dst->data[0][i] = 9.0f;
    /* 384001 / 100 also rounds down to 3840, so the silence just fills a channel of the frame
       although the rate is one above the limit. */
    EXPECT_CODE(wap_process_stream_f32(h, src->in, mono16, format(384001, 1), dst->out), -3);
    for (int i = 0; i < 3840; ++i)
        if (dst->data[0][i] != 0.0f) FAIL("384001 fallback sample %d", i);
    /* Stereo in, mono out: accepted. */
    EXPECT_CODE(wap_process_stream_f32(h, src->in, format(16000, 2), mono16, dst->out), 0);

    /* 16-bit forms. */
    int16_t in16[320], out16[4000];
    /* Counting from 1 gives each sample its own value, so a shift or a swap shows, and none of
       them can be confused with silence. */
    for (int i = 0; i < 320; ++i) in16[i] = (int16_t)(i + 1);
    for (int i = 0; i < 4000; ++i) out16[i] = 77;
    /* The output length counts the samples of all channels: 160 x 2 = 320. */
    EXPECT_CODE(wap_process_stream_i16(h, in16, 160, mono16, format(16000, 2), out16, 320), -4);
    /* 16-bit audio is interleaved, so sample i of the mono input lands at 2i and 2i + 1. */
    for (int i = 0; i < 160; ++i)
        if (out16[2 * i] != i + 1 || out16[2 * i + 1] != i + 1) FAIL("16-bit broadcast frame %d", i);
    for (int i = 0; i < 4000; ++i) out16[i] = 77;
    /* Two channels of 79 samples make 158 values. Both buffers are longer than that, which is
       allowed; the length says how much room there is, not how much to write. */
    EXPECT_CODE(wap_process_stream_i16(h, in16, 320, format(7999, 2), format(7999, 2), out16, 4000), -3);
    for (int i = 0; i < 158; ++i)
        if (out16[i] != i + 1) FAIL("16-bit copy fallback %d", i);
    /* Index 158 is the first value after the copy and must keep the marker 77. */
    if (out16[158] != 77) FAIL("16-bit copy fallback wrote beyond co x n");
    /* Output rate 99 with a channel mismatch: nothing is written. */
    for (int i = 0; i < 4000; ++i) out16[i] = 77;
    /* 99 / 100 rounds down to 0 samples per frame, so there is nothing to fill. The bad rate is
       reported as -3 ahead of the mismatched channels. */
    EXPECT_CODE(wap_process_stream_i16(h, in16, 320, format(99, 1), format(99, 2), out16, 4000), -3);
    for (int i = 0; i < 4000; ++i)
        if (out16[i] != 77) FAIL("99 Hz fallback wrote");
    free(src);
    free(dst);
    wap_destroy(h);
    return NULL;
}

/* Checks the sample counts that the 16-bit calls take next to their pointers. A buffer shorter
   than the format needs gives -6, and this is decided before the rate and the channel cap are
   looked at. */
const char* wap_case_i16_lengths_and_channel_cap(void) {
    WapAudioProcessing* h = wap_create();
    /* Nine channels of 480 samples, one more channel than is allowed at 48 kHz. With the buffers
       long enough, the cap can be tested without the length check answering first. */
    int16_t* buffer = (int16_t*)calloc(9 * 480, sizeof(int16_t));
    int16_t* out = (int16_t*)calloc(9 * 480, sizeof(int16_t));
    EXPECT_CODE(wap_process_stream_i16(h, buffer, 159, mono16, mono16, out, 160), -6);
    /* Negative lengths must count as too short. Read as unsigned numbers they would look like huge
       buffers. */
    EXPECT_CODE(wap_process_stream_i16(h, buffer, -1, mono16, mono16, out, 160), -6);
    EXPECT_CODE(wap_process_stream_i16(h, buffer, 160, mono16, mono16, out, 159), -6);
    EXPECT_CODE(wap_process_stream_i16(h, buffer, 160, mono16, mono16, out, INT32_MIN), -6);
    /* Stereo at 16 kHz needs 320 values, so 319 is one short, though it would be plenty for mono. */
    EXPECT_CODE(wap_process_stream_i16(h, buffer, 319, format(16000, 2), format(16000, 2), out, 320), -6);
    EXPECT_CODE(wap_process_reverse_stream_i16(h, buffer, 159, mono16, mono16, out, 160), -6);
    EXPECT_CODE(wap_process_stream_i16(h, buffer, 160, mono16, mono16, out, 160), 0);
    /* A huge claimed rate is too long for any buffer rather than an overflow. */
    EXPECT_CODE(wap_process_stream_i16(h, buffer, 160, format(INT32_MAX, 8), mono16, out, 160), -6);
    /* The 8-channel cap holds for the 16-bit calls too. */
    EXPECT_CODE(wap_process_stream_i16(h, buffer, 9 * 480, format(48000, 9), format(48000, 9), out, 9 * 480), -4);
    EXPECT_CODE(wap_process_reverse_stream_i16(h, buffer, 9 * 480, format(48000, 9), mono16, out, 9 * 480), -4);
    EXPECT_CODE(wap_process_stream_i16(h, buffer, 8 * 480, format(48000, 8), format(48000, 8), out, 8 * 480), 0);
    free(buffer);
    free(out);
    wap_destroy(h);
    return NULL;
}

/* Tries one bad format at a time in the four positions: capture input, capture output, render
   input and render output. Bad rates give -3 and bad channel counts -4. */
const char* wap_case_initialize_checks_formats(void) {
    WapAudioProcessing* h = wap_create();
    EXPECT_CODE(wap_initialize(h, format(7999, 1), mono16, mono16, mono16), -3);
    EXPECT_CODE(wap_initialize(h, mono16, format(16000, 0), mono16, mono16), -4);
    /* Mono in with stereo out is refused at initialisation, as it is in a processing call. */
    EXPECT_CODE(wap_initialize(h, format(16000, 1), format(16000, 2), mono16, mono16), -4);
    EXPECT_CODE(wap_initialize(h, format(16000, 9), format(16000, 9), mono16, mono16), -4);
    EXPECT_CODE(wap_initialize(h, mono16, mono16, format(16000, 9), mono16), -4);
    EXPECT_CODE(wap_initialize(h, mono16, mono16, mono16, format(400000, 1)), -3);
    /* A render input may lack channels, but its rate is still checked, so 0 Hz gives -3. */
    EXPECT_CODE(wap_initialize(h, mono16, mono16, format(0, 0), mono16), -3);
    /* A render input without channels may stay. */
    EXPECT_CODE(wap_initialize(h, mono16, mono16, format(16000, 0), format(0, 0)), 0);
    Frame* f = new_frame(0.1f);
    /* After that set-up, ordinary calls must still work. Capture runs before the first render
       frame and again after it, so render audio arriving late is covered as well. */
    EXPECT_CODE(wap_process_stream_f32(h, f->in, mono16, mono16, f->out), 0);
    EXPECT_CODE(wap_process_reverse_stream_f32(h, f->in, mono16, mono16, f->out), 0);
    EXPECT_CODE(wap_process_stream_f32(h, f->in, mono16, mono16, f->out), 0);
    free(f);
    wap_destroy(h);
    return NULL;
}

/* Runs initialisation and the four processing calls at rates on both sides of the accepted range
   and expects one answer per rate. The main stages are switched on so that each accepted rate also
   runs through them. */
const char* wap_case_rates_table(void) {
    /* The refused rates include ones with an empty frame (0 / 100 and 1 / 100 are both 0) and
       4900, whose frame of 49 samples is odd. 44100 is accepted although it is no multiple of
       8000. */
    static const int32_t rates[] = {0, 1, 100, 4000, 4900, 8000, 16000, 44100, 48000, 96000, 384000};
    WapConfig c = wap_config_default();
    c.echo_canceller_enabled = 1;
    c.noise_suppression_enabled = 1;
    c.gain_controller2_enabled = 1;
    c.gain_controller2_adaptive_digital_enabled = 1;
    c.high_pass_filter_enabled = 1;
    c.pre_amplifier_enabled = 1;
    c.max_processing_rate_hz = 48000;
    WapAudioProcessing* h = wap_create_with_config(&c);
    Frame* f = new_frame(0.1f);
    /* Sized for stereo at 384000 Hz, the longest frame in the table; at lower rates the calls use
       only the beginning of it. */
    int16_t* pcm = (int16_t*)calloc(2 * 3840, sizeof(int16_t));
    for (size_t i = 0; i < sizeof rates / sizeof rates[0]; ++i) {
        const int32_t r = rates[i];
        /* Both limits are accepted, so 8000 and 384000 expect 0, while 4900 expects -3. */
        const int32_t expected = (r >= 8000 && r <= 384000) ? 0 : -3;
        const WapStreamConfig stereo = format(r, 2);
        /* The second round starts after the mono calls of the first have changed the formats, so
           going back to stereo at the same rate is tested too. */
        for (int k = 0; k < 2; ++k) {
            EXPECT_CODE(wap_initialize(h, stereo, stereo, stereo, stereo), expected);
            EXPECT_CODE(wap_process_reverse_stream_f32(h, f->in, stereo, stereo, f->out), expected);
            EXPECT_CODE(wap_process_stream_f32(h, f->in, stereo, stereo, f->out), expected);
            EXPECT_CODE(wap_process_reverse_stream_i16(h, pcm, 2 * 3840, stereo, stereo, pcm, 2 * 3840), expected);
            EXPECT_CODE(wap_process_stream_i16(h, pcm, 2 * 3840, stereo, stereo, pcm, 2 * 3840), expected);
            /* Against a valid partner on the other side. */
            EXPECT_CODE(wap_process_stream_f32(h, f->in, format(r, 1), mono16, f->out), expected);
            /* The tested rate moves to the output side, since a bad rate must be refused there as
               well as on the input. */
            EXPECT_CODE(wap_process_stream_f32(h, f->in, mono16, format(r, 1), f->out), expected);
            EXPECT_CODE(wap_process_reverse_stream_f32(h, f->in, format(r, 1), format(48000, 1), f->out), expected);
        }
    }
    free(pcm);
    free(f);
    wap_destroy(h);
    return NULL;
}

/* With the input volume controller off, as it is by default, the recommendation simply repeats the
   level last set. It does so both before and after a frame is processed. */
const char* wap_case_analog_level(void) {
    WapAudioProcessing* h = wap_create();
    Frame* f = new_frame(0.1f);
    /* Until a level has been set, the recommendation is the maximum, 255. */
    if (wap_recommended_stream_analog_level(h) != 255)
        FAIL("fresh recommendation %d", wap_recommended_stream_analog_level(h));
    EXPECT_CODE(wap_set_stream_analog_level(h, 100), 0);
    if (wap_recommended_stream_analog_level(h) != 100)
        FAIL("before a frame: %d", wap_recommended_stream_analog_level(h));
    wap_process_stream_f32(h, f->in, mono16, mono16, f->out);
    if (wap_recommended_stream_analog_level(h) != 100)
        FAIL("after a frame: %d", wap_recommended_stream_analog_level(h));
    free(f);
    wap_destroy(h);
    return NULL;
}

/* Checks that a new handle reports no measurements, and that running the echo canceller fills some
   of them but not others. Each value has a has_ flag, which tells a missing value from a measured
   zero. */
const char* wap_case_statistics(void) {
    WapAudioProcessing* h = wap_create();
    WapStatistics s, zero;
    /* Starting from non-zero bytes makes the zeros and cleared flags below prove that the call
       wrote them. */
    memset(&s, 0xAB, sizeof s);
    memset(&zero, 0, sizeof zero);
    EXPECT_CODE(wap_get_statistics(h, &s), 0);
    if (s.has_echo_return_loss || s.echo_return_loss != 0.0 || s.has_delay_ms || s.delay_ms != 0 ||
        s.has_residual_echo_likelihood || s.has_divergent_filter_fraction || s.has_delay_median_ms)
        FAIL("fresh statistics not empty");
    wap_destroy(h);

    WapConfig c = wap_config_default();
    c.echo_canceller_enabled = 1;
    h = wap_create_with_config(&c);
    Frame* f = new_frame(0.1f);
    /* 20 frames are 200 ms of audio. Render comes before capture in each pair, and because f is
       processed in place, the capture input is whatever the render call left there. */
    for (int n = 0; n < 20; ++n) {
        wap_process_reverse_stream_f32(h, f->in, mono16, mono16, f->out);
        wap_process_stream_f32(h, f->in, mono16, mono16, f->out);
    }
    wap_get_statistics(h, &s);
    if (!s.has_echo_return_loss || !s.has_echo_return_loss_enhancement || !s.has_delay_ms)
        FAIL("echo canceller metrics missing");
    /* These flags must stay clear even with the echo canceller running, so callers cannot rely on
       the values behind them. */
    if (s.has_residual_echo_likelihood || s.has_residual_echo_likelihood_recent_max ||
        s.has_divergent_filter_fraction || s.has_delay_median_ms || s.has_delay_standard_deviation_ms)
        FAIL("fields never filled through the C interface are present");
    free(f);
    wap_destroy(h);
    return NULL;
}

/* Feeds NaN and infinities into one frame of an otherwise ordinary signal and requires finite
   output in that frame and all later ones. */
const char* wap_case_non_finite_samples(void) {
    WapConfig c = wap_config_default();
    c.echo_canceller_enabled = 1;
    c.noise_suppression_enabled = 1;
    c.gain_controller2_enabled = 1;
    c.gain_controller2_adaptive_digital_enabled = 1;
    WapAudioProcessing* h = wap_create_with_config(&c);
    /* Three separate frames keep the output from overwriting the input, so the capture signal
       stays exactly half the render signal. */
    Frame* render = new_frame(0.0f);
    Frame* capture = new_frame(0.0f);
    Frame* out = new_frame(0.0f);
    /* A fixed start value makes the noise, and so any failure, the same on each run. */
    unsigned state = 1;
    for (int n = 0; n < 200; ++n) {
        for (int i = 0; i < 160; ++i) {
            state = state * 1664525u + 1013904223u;
            /* Sixteen bits scaled to the range -0.5 up to but not including 0.5: 0 gives -0.5 and
               32768 gives 0. */
            float v = (float)((state >> 8) & 0xFFFF) / 65536.0f - 0.5f;
            render->data[0][i] = v;
            capture->data[0][i] = 0.5f * v;
        }
        /* The first 50 frames let the stages build up state. The 149 frames after this one would
           reveal a NaN that had been stored in a filter or an estimate, because it would keep
           coming back in the output. */
        if (n == 50) {
            render->data[0][3] = NAN;
            capture->data[0][7] = NAN;
            capture->data[0][8] = INFINITY;
            render->data[0][9] = -INFINITY;
        }
        EXPECT_CODE(wap_process_reverse_stream_f32(h, render->in, mono16, mono16, out->out), 0);
        EXPECT_CODE(wap_process_stream_f32(h, capture->in, mono16, mono16, out->out), 0);
        for (int i = 0; i < 160; ++i)
            if (!isfinite(out->data[0][i])) FAIL("frame %d sample %d not finite", n, i);
    }
    /* 16-bit calls are finite by construction, and the render output is the input. */
    free(render);
    free(capture);
    free(out);
    wap_destroy(h);
    return NULL;
}

/* Changes gains and device information while the processor is running, then checks both the audio
   and the configuration read back. */
const char* wap_case_runtime_setters(void) {
    WapConfig c = wap_config_default();
    /* Both stages are on so that the gain setters have something to act on; the last check reads
       their factors back from the configuration. */
    c.capture_level_adjustment_enabled = 1;
    c.gain_controller2_enabled = 1;
    WapAudioProcessing* h = wap_create_with_config(&c);
    Frame* f = new_frame(0.1f);
    EXPECT_CODE(wap_set_capture_pre_gain(h, 0.5f), 0);
    /* Non-finite gains are ignored but still answered with 0, so the result code does not tell a
       caller whether the gain was taken. */
    EXPECT_CODE(wap_set_capture_post_gain(h, NAN), 0);
    EXPECT_CODE(wap_set_capture_fixed_post_gain(h, INFINITY), 0);
    EXPECT_CODE(wap_set_playout_volume(h, 10), 0);
    EXPECT_CODE(wap_set_playout_audio_device(h, 1, 255), 0);
    EXPECT_CODE(wap_set_capture_output_used(h, true), 0);
    for (int n = 0; n < 5; ++n) {
        /* The frame is processed in place, so it has to be refilled. Otherwise the gain of 0.5
           would be applied again on each round, giving 0.05, then 0.025 and so on. */
        for (int i = 0; i < 160; ++i) f->data[0][i] = 0.1f;
        EXPECT_CODE(wap_process_stream_f32(h, f->in, mono16, mono16, f->out), 0);
    }
    for (int i = 0; i < 160; ++i)
        if (!isfinite(f->data[0][i])) FAIL("non-finite runtime gain reached the output");
    /* Half the pre gain, unit post gain (NaN ignored), no fixed gain change (infinity ignored). */
    if (fabsf(f->data[0][100] - 0.05f) > 1e-3f) FAIL("pre gain 0.5 gave %g", f->data[0][100]);
    WapConfig read;
    wap_get_config(h, &read);
    /* The pre gain shows its new value, while the two ignored settings still show their defaults
       of 1 and 0 dB. */
    if (read.capture_level_adjustment_pre_gain_factor != 0.5f ||
        read.capture_level_adjustment_post_gain_factor != 1.0f || read.gain_controller2_fixed_digital_gain_db != 0.0f)
        FAIL("runtime settings not reflected in the configuration");
    free(f);
    wap_destroy(h);
    return NULL;
}

/* Puts one invalid value at a time into a section and expects that section to be switched off,
   while the rest of the configuration and the processing go on. */
const char* wap_case_invalid_sections_dropped(void) {
    static const struct {
        const char* name;
        int section; /* 0 pre-amplifier, 1 level adjustment, 2 gain controller, 3 suppressor tuning */
        float value;
    } table[] = {
        {"pre-amplifier NaN", 0, NAN},   {"pre gain infinity", 1, INFINITY}, {"fixed gain 50 dB", 2, 50.0f},
        {"fixed gain -1 dB", 2, -1.0f},  {"fixed gain NaN", 2, NAN},         {"headroom -1 dB", 2, -100.0f},
        {"tuning above 100", 3, 101.0f}, {"tuning negative", 3, -1.0f},      {"tuning NaN", 3, NAN},
    };
    Frame* f = new_frame(0.1f);
    for (size_t i = 0; i < sizeof table / sizeof table[0]; ++i) {
        WapConfig c = wap_config_default();
        /* Needed for the suppressor tuning entries, which count only with the canceller on. For
           all entries it is also the neighbour that must survive. */
        c.echo_canceller_enabled = 1;
        switch (table[i].section) {
            case 0:
                c.pre_amplifier_enabled = 1;
                c.pre_amplifier_fixed_gain_factor = table[i].value;
                break;
            case 1:
                c.capture_level_adjustment_enabled = 1;
                c.capture_level_adjustment_pre_gain_factor = table[i].value;
                break;
            case 2:
                c.gain_controller2_enabled = 1;
                c.gain_controller2_adaptive_digital_enabled = 1;
                /* -100 is a marker from the table, not a setting: it selects the headroom field
                   and writes -1 there. The other entries of this section go into the fixed gain. */
                if (table[i].value == -100.0f)
                    c.gain_controller2_adaptive_headroom_db = -1.0f;
                else
                    c.gain_controller2_fixed_digital_gain_db = table[i].value;
                break;
            case 3:
                c.echo_canceller_suppressor_tuning_enabled = 1;
                /* One field out of range is enough to drop the whole tuning section. The entries
                   101 and -1 lie just outside 0..100. */
                c.suppressor_nearend_max_inc_factor = table[i].value;
                break;
        }
        /* Each entry goes in once at creation and once through wap_apply_config on a default
           handle, so both ways have to apply the same rules. */
        for (int viaApply = 0; viaApply < 2; ++viaApply) {
            WapAudioProcessing* h = viaApply ? wap_create() : wap_create_with_config(&c);
            /* Applying returns 0 although a section is dropped. A caller finds out only by reading
               the configuration back, as the next lines do. */
            if (viaApply) EXPECT_CODE(wap_apply_config(h, &c), 0);
            WapConfig read;
            wap_get_config(h, &read);
            const int kept = table[i].section == 0   ? read.pre_amplifier_enabled
                             : table[i].section == 1 ? read.capture_level_adjustment_enabled
                             : table[i].section == 2 ? read.gain_controller2_enabled
                                                     : read.echo_canceller_suppressor_tuning_enabled;
            if (kept) FAIL("%s kept (%s)", table[i].name, viaApply ? "apply" : "create");
            if (!read.echo_canceller_enabled) FAIL("%s dropped the echo canceller", table[i].name);
            /* A dropped section must leave a handle that still processes audio. */
            for (int n = 0; n < 3; ++n) EXPECT_CODE(wap_process_stream_f32(h, f->in, mono16, mono16, f->out), 0);
            wap_destroy(h);
        }
    }
    free(f);
    return NULL;
}

/* Finite settings whose linear gains overflow are refused: silence must not turn into NaN. */
const char* wap_case_overflowing_gains(void) {
    /* Silence is the telling input: an infinite gain times zero is NaN, whereas a finite gain
       leaves it at zero. */
    Frame* f = new_frame(0.0f);
    WapConfig c = wap_config_default();
    c.gain_controller2_enabled = 1;
    c.gain_controller2_adaptive_digital_enabled = 1;
    /* As a linear factor this would be 10 to the power 1e20 / 20, far beyond a float, although the
       decibel value itself is finite. */
    c.gain_controller2_adaptive_initial_gain_db = 1e20f;
    WapAudioProcessing* h = wap_create_with_config(&c);
    WapConfig read;
    wap_get_config(h, &read);
    if (read.gain_controller2_enabled) FAIL("adaptive initial gain of 1e20 dB kept");
    wap_destroy(h);

    c = wap_config_default();
    c.pre_amplifier_enabled = 1;
    /* Each factor of 1e30 fits a float, whose maximum is about 3.4e38, but the two together make
       1e60. The pre-amplifier is kept and the level adjustment, which would push the product over,
       is dropped. */
    c.pre_amplifier_fixed_gain_factor = 1e30f;
    c.capture_level_adjustment_enabled = 1;
    c.capture_level_adjustment_pre_gain_factor = 1e30f;
    c.gain_controller2_enabled = 1;
    h = wap_create_with_config(&c);
    wap_get_config(h, &read);
    if (!read.pre_amplifier_enabled || read.capture_level_adjustment_enabled) FAIL("overflowing pre gains kept");
    /* Run-time settings that would overflow are ignored as well. */
    wap_set_capture_pre_gain(h, 1e30f);
    wap_set_capture_fixed_post_gain(h, 1e30f);
    for (int n = 0; n < 3; ++n) {
        /* Alternates 0.5 with 0, so an infinite gain would show as infinity in one sample and as
           NaN in the next. It is refilled for each frame because processing is in place. */
        for (int i = 0; i < 160; ++i) f->data[0][i] = (i % 2) ? 0.0f : 0.5f;
        EXPECT_CODE(wap_process_stream_f32(h, f->in, mono16, mono16, f->out), 0);
        for (int i = 0; i < 160; ++i)
            if (!isfinite(f->data[0][i])) FAIL("frame %d sample %d not finite", n, i);
    }
    wap_get_config(h, &read);
    if (read.gain_controller2_fixed_digital_gain_db != 0.0f) FAIL("fixed post gain of 1e30 dB applied");
    free(f);
    wap_destroy(h);
    return NULL;
}

/* The self-test recipe of an engine of `config` (the sidecar's), through the C interface. */
const char* wap_case_aec_selftest(const WapConfig* config) {
    /* Plays noise as render audio and half of it as its echo, then adds a tone as the near-end
       voice. The echo must come out weaker than it went in, and the tone must not leave silence
       behind. */
    WapAudioProcessing* h = wap_create_with_config(config);
    if (h == NULL) FAIL("engine init returned nil");
    EXPECT_CODE(wap_initialize(h, mono16, mono16, mono16, mono16), 0);

    /* An enum constant is a constant expression in C, so the buffers below are ordinary arrays and
       not variable-length ones. */
    enum { g = 160 };
    float far[g], mic[g], out[g], scratch[g];
    const float* farIn[1] = {far};
    const float* micIn[1] = {mic};
    float* outOut[1] = {out};
    float* scratchOut[1] = {scratch};
    /* The generator below uses only shifts and exclusive-or, so a state of 0 would stay 0 for ever
       and the signal would be silent. Any replacement must be non-zero too. */
    uint64_t x = 0x9E3779B97F4A7C15ull;
    uint64_t n = 0;
    double micEnergy = 0.0, echoOut = 0.0, doubleTalk = 0.0;
    int nonFinite = 0;
    /* 400 frames make 4 s. Frames 0 to 169 let the canceller adapt, 170 to 199 measure echo alone,
       and from 200 on the tone is present. */
    for (int frame = 0; frame < 400; ++frame) {
        /* n counts on across frames, so the tone runs without a jump in phase at frame borders. */
        for (int i = 0; i < g; ++i, ++n) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            /* The low 32 bits are read as a signed number and divided by 2 to the power 31, giving
               -1 to 1, then scaled to peaks of 0.3. */
            far[i] = (float)(int32_t)(uint32_t)x / 2147483648.0f * 0.3f;
            mic[i] = 0.5f * far[i];
            /* The phase step is 5026.548 / 16000, about 0.314 radians, so one cycle takes 20
               samples: an 800 Hz tone. */
            if (frame >= 200) mic[i] += 0.3f * sinf((float)n * 5026.548f / 16000.0f);
        }
        wap_process_reverse_stream_f32(h, farIn, mono16, mono16, scratchOut);
        /* Cleared first, so a call that wrote nothing would leave zeros and not the previous
           frame, which could pass for valid output. */
        for (int i = 0; i < g; ++i) out[i] = 0.0f;
        wap_process_stream_f32(h, micIn, mono16, mono16, outOut);
        for (int i = 0; i < g; ++i) {
            if (!isfinite(out[i])) nonFinite = 1;
            /* Echo is judged over 30 frames, or 4800 samples, after 1.7 s of adaptation. Earlier
               frames are left out because the canceller may still be learning. */
            if (frame >= 170 && frame < 200) {
                micEnergy += (double)(mic[i] * mic[i]);
                echoOut += (double)(out[i] * out[i]);
            } else if (frame >= 200) {
                doubleTalk += (double)(out[i] * out[i]);
            }
        }
    }
    wap_destroy(h);
    if (nonFinite) FAIL("non-finite samples in output");
    /* Written as a negated comparison so that a NaN energy fails as well; echoOut >= micEnergy
       would be false for NaN and let it through. */
    if (!(echoOut < micEnergy)) FAIL("no echo reduction (out %.4f >= mic %.4f)", echoOut, micEnergy);
    /* Asks only that some sound is left while both sides are active; it does not measure how well
       the tone is preserved. */
    if (!(doubleTalk > 0.0)) FAIL("double-talk output is silent (near-end lost)");
    return NULL;
}
