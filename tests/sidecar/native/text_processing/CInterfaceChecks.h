/* Checks of the textnorm C interface written in C; each returns NULL when it passes,
 * else a description of the first failure. */
#ifndef TEXTNORM_C_INTERFACE_CHECKS_H
#define TEXTNORM_C_INTERFACE_CHECKS_H

#ifdef __cplusplus
extern "C" {
#endif

const char* textnorm_check_null_arguments(void);
const char* textnorm_check_invalid_utf8(void);
const char* textnorm_check_empty_texts(void);
const char* textnorm_check_version(void);
const char* textnorm_check_numbers(void);
const char* textnorm_check_sentence_spacing(void);
const char* textnorm_check_span_limit(void);
const char* textnorm_check_digit_sequences_and_second(void);
const char* textnorm_check_rules(void);
const char* textnorm_check_language_codes(void);

#ifdef __cplusplus
}
#endif

#endif
