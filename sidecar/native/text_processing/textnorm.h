/* The text normalisation library's C interface. Text in and out is NUL-terminated UTF-8.
 * Every returned text is newly allocated and must be released exactly once with
 * textnorm_free_string (textnorm_version's static text excepted). NULL is returned only
 * for a NULL or non-UTF-8 argument, an unknown language code, or a result holding a NUL
 * byte. Flags are 0 (off) or any other value (on). Every function may be called from any
 * thread. */
#ifndef TEXTNORM_H
#define TEXTNORM_H

#include <stdint.h>

#ifdef __cplusplus
#define TEXTNORM_NOEXCEPT noexcept
extern "C" {
#else
#define TEXTNORM_NOEXCEPT
#endif

/* Inverse normalisation (spoken English to written form) of the whole text. */
char* textnorm_normalize(const char* text) TEXTNORM_NOEXCEPT;
/* Inverse normalisation of the expressions inside a sentence (spans of up to 16 tokens). */
char* textnorm_normalize_sentence(const char* text) TEXTNORM_NOEXCEPT;
/* As above; max_span_tokens 0 means 16, 1 reads token by token, and more than 64 means 64
 * (the cost of a sentence grows with the square of the span limit); digit_sequences reads
 * numbers said one after the other as one digit string; guard_second keeps a lone
 * "second" from becoming "2nd". */
char* textnorm_normalize_sentence_with_options(const char* text, int32_t digit_sequences, uint32_t max_span_tokens,
                                               int32_t guard_second) TEXTNORM_NOEXCEPT;

/* Custom rules: the spoken text (matched whole, case-insensitively) is written as given. */
void textnorm_add_rule(const char* spoken, const char* written) TEXTNORM_NOEXCEPT;
/* 1 when a rule was removed, else 0. */
int32_t textnorm_remove_rule(const char* spoken) TEXTNORM_NOEXCEPT;
void textnorm_clear_rules(void) TEXTNORM_NOEXCEPT;
uint32_t textnorm_rule_count(void) TEXTNORM_NOEXCEPT;

/* Text normalisation (written text to words for speech synthesis). */
char* textnorm_tn_normalize(const char* text) TEXTNORM_NOEXCEPT;
char* textnorm_tn_normalize_sentence(const char* text) TEXTNORM_NOEXCEPT;
/* Grammar-driven text normalisation; language is "en", "zh", "ja", "fr", "es", "de" or "hi". */
char* textnorm_tn_fst(const char* text, const char* language) TEXTNORM_NOEXCEPT;

void textnorm_free_string(char* text) TEXTNORM_NOEXCEPT;
/* A static string; never released. */
const char* textnorm_version(void) TEXTNORM_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif /* TEXTNORM_H */
