/*
 * Exercises the text normalisation interface from plain C, which also shows that its header
 * compiles as C. Each check returns NULL on success or the source text of the first condition that
 * failed. Returned strings go through one helper that compares and then frees them, so a call can
 * be written inside a condition. The replacement rules belong to the library and not to a handle,
 * so checks that use them clear the table first and must not run at the same time.
 */
#include "tests/sidecar/native/text_processing/CInterfaceChecks.h"

#include "sidecar/native/text_processing/textnorm.h"

#include <stddef.h>
#include <string.h>

/* Takes ownership of `result`; true when it equals `expected` (NULL for NULL). */
static int yields(char* result, const char* expected) {
    int same;
    /* NULL is handled apart because strcmp may not be given one; a NULL result matches only an
       expected NULL. */
    if (result == NULL || expected == NULL) {
        same = result == NULL && expected == NULL;
    } else {
        same = strcmp(result, expected) == 0;
    }
    textnorm_free_string(result);
    return same;
}

/* The returned text is a string literal, so the caller never frees it. A failure leaves the
   function at once and skips any cleanup below it, which is why the rule checks clear the table at
   their start. */
#define CHECK(condition)                     \
    do {                                     \
        if (!(condition)) return #condition; \
    } while (0)

const char* textnorm_check_null_arguments(void) {
    CHECK(yields(textnorm_normalize(NULL), NULL));
    CHECK(yields(textnorm_normalize_sentence(NULL), NULL));
    CHECK(yields(textnorm_normalize_sentence_with_options(NULL, 1, 4, 1), NULL));
    CHECK(yields(textnorm_tn_normalize(NULL), NULL));
    CHECK(yields(textnorm_tn_normalize_sentence(NULL), NULL));
    CHECK(yields(textnorm_tn_fst(NULL, "en"), NULL));
    CHECK(yields(textnorm_tn_fst("five", NULL), NULL));
    textnorm_clear_rules();
    /* A rule with either side NULL is ignored: the count stays 0. */
    textnorm_add_rule(NULL, "x");
    textnorm_add_rule("x", NULL);
    CHECK(textnorm_rule_count() == 0);
    CHECK(textnorm_remove_rule(NULL) == 0);
    textnorm_free_string(NULL);
    return NULL;
}

const char* textnorm_check_invalid_utf8(void) {
    /* Begins with a convertible word, so the check shows that the whole text is refused and not
       just converted up to the bad byte. */
    const char* bad = "five \xFF";
    CHECK(yields(textnorm_normalize("\xFF"), NULL));
    CHECK(yields(textnorm_normalize_sentence("\xFF"), NULL));
    CHECK(yields(textnorm_tn_normalize("\xFF"), NULL));
    CHECK(yields(textnorm_normalize(bad), NULL));
    CHECK(yields(textnorm_normalize_sentence(bad), NULL));
    CHECK(yields(textnorm_normalize_sentence_with_options(bad, 0, 0, 0), NULL));
    CHECK(yields(textnorm_tn_normalize(bad), NULL));
    CHECK(yields(textnorm_tn_normalize_sentence(bad), NULL));
    CHECK(yields(textnorm_tn_fst(bad, "en"), NULL));
    CHECK(yields(textnorm_tn_fst("five", "\xFF"), NULL));
    /* Overlong encodings and UTF-16 surrogates are not UTF-8 either. */
    CHECK(yields(textnorm_normalize("\xC0\xAF"), NULL));
    CHECK(yields(textnorm_normalize("\xED\xA0\x80"), NULL));
    /* These bytes would decode to U+110000, one past the last Unicode code point. */
    CHECK(yields(textnorm_normalize("\xF4\x90\x80\x80"), NULL));
    textnorm_clear_rules();
    textnorm_add_rule("\xFF", "x");
    textnorm_add_rule("x", "\xFF");
    CHECK(textnorm_rule_count() == 0);
    /* With a valid rule in the table, the failed removal also shows that an invalid key removes
       nothing else. */
    textnorm_add_rule("x", "y");
    CHECK(textnorm_remove_rule("\xFF") == 0);
    CHECK(textnorm_rule_count() == 1);
    textnorm_clear_rules();
    return NULL;
}

/* Blank text is valid input and yields an empty string that the caller owns, unlike NULL, which
   marks refused input. */
const char* textnorm_check_empty_texts(void) {
    CHECK(yields(textnorm_normalize("   "), ""));
    CHECK(yields(textnorm_normalize(""), ""));
    CHECK(yields(textnorm_normalize_sentence(""), ""));
    CHECK(yields(textnorm_normalize_sentence(" \t\n "), ""));
    CHECK(yields(textnorm_normalize_sentence_with_options("", 1, 1, 1), ""));
    CHECK(yields(textnorm_tn_normalize("  "), ""));
    CHECK(yields(textnorm_tn_normalize_sentence(""), ""));
    CHECK(yields(textnorm_tn_fst("", "en"), ""));
    textnorm_clear_rules();
    textnorm_add_rule("", "");
    CHECK(textnorm_rule_count() == 1);
    CHECK(textnorm_remove_rule("") == 1);
    CHECK(textnorm_rule_count() == 0);
    return NULL;
}

const char* textnorm_check_version(void) {
    const char* version = textnorm_version();
    CHECK(version != NULL && strcmp(version, "0.3.0") == 0);
    /* The same pointer comes back on each call, so the version is not a fresh copy and is not
       passed to the free function. */
    CHECK(textnorm_version() == version);
    return NULL;
}

const char* textnorm_check_numbers(void) {
    CHECK(yields(textnorm_normalize("two thousand and five"), "2005"));
    CHECK(yields(textnorm_normalize("  minus twelve  "), "-12"));
    CHECK(yields(textnorm_normalize("  the weather  "), "the weather"));
    CHECK(yields(textnorm_normalize_sentence("two thousand and five"), "2005"));
    /* Only the number words are rewritten; the text around them stays as it is. */
    CHECK(yields(textnorm_normalize_sentence("we met twenty first of june"), "we met 21st of june"));
    return NULL;
}

/* Runs of blanks, tabs and newlines shrink to one space, and a space is added after an exclamation
   mark that touches the next word. In the last case the double backquote becomes a quotation mark
   while the two apostrophes stay. */
const char* textnorm_check_sentence_spacing(void) {
    CHECK(yields(textnorm_normalize_sentence("Hello,  (world)!"), "Hello, (world)!"));
    CHECK(yields(textnorm_normalize_sentence("yes!no"), "yes! no"));
    CHECK(yields(textnorm_normalize_sentence("red\t\nblue"), "red blue"));
    CHECK(yields(textnorm_normalize_sentence("(five) don't"), "(5) don't"));
    CHECK(yields(textnorm_tn_normalize_sentence("yes!no  ``quoted''"), "yes! no \"quoted''"));
    return NULL;
}

const char* textnorm_check_span_limit(void) {
    const char* text = "it is twenty one degrees";
    char* by_default = textnorm_normalize_sentence(text);
    char* with_zero = textnorm_normalize_sentence_with_options(text, 0, 0, 0);
    /* Compared before the next check, because that one frees by_default. */
    const int same = by_default != NULL && with_zero != NULL && strcmp(by_default, with_zero) == 0;
    CHECK(yields(by_default, "it is 21 degrees"));
    textnorm_free_string(with_zero);
    CHECK(same);
    /* The third argument limits how many words are read as one number. With 1, "twenty" and "one"
       convert separately to 20 and 1; with 2 they join to 21. Zero selects the default, as
       compared above. */
    CHECK(yields(textnorm_normalize_sentence_with_options(text, 0, 1, 0), "it is 20 1 degrees"));
    CHECK(yields(textnorm_normalize_sentence_with_options(text, 0, 2, 0), "it is 21 degrees"));
    CHECK(yields(textnorm_normalize_sentence_with_options(text, 0, UINT32_MAX, 0), "it is 21 degrees"));
    return NULL;
}

const char* textnorm_check_digit_sequences_and_second(void) {
    /* With the second argument set, "seven forty seven" is read as the digits 747; without it, as
       the time 07:47. */
    CHECK(yields(textnorm_normalize_sentence_with_options("flight seven forty seven", 1, 0, 0), "flight 747"));
    CHECK(yields(textnorm_normalize_sentence_with_options("flight seven forty seven", 0, 0, 0), "flight 07:47"));
    CHECK(yields(textnorm_normalize_sentence_with_options("in nineteen eighty four", 1, 0, 0), "in 1984"));
    /* The last argument keeps "second" as a word when it stands alone after a number. Without it
       the word becomes 2nd, whatever its case. The ordinal "twenty second" becomes 22nd even with
       the argument set. */
    CHECK(yields(textnorm_normalize_sentence_with_options("one second please", 0, 0, 1), "1 second please"));
    CHECK(yields(textnorm_normalize_sentence_with_options("one Second please", 0, 0, 0), "1 2nd please"));
    CHECK(yields(textnorm_normalize_sentence_with_options("the twenty second", 0, 0, 1), "the 22nd"));
    CHECK(yields(textnorm_normalize("second"), "2nd"));
    return NULL;
}

const char* textnorm_check_rules(void) {
    textnorm_clear_rules();
    CHECK(textnorm_rule_count() == 0);
    textnorm_add_rule("Acme", "ACME");
    textnorm_add_rule("open ai", "OpenAI");
    /* Keys are compared without regard to case, so this replaces the first rule instead of adding
       a third, and the count stays 2. */
    textnorm_add_rule("ACME", "Acme Inc.");
    CHECK(textnorm_rule_count() == 2);
    CHECK(yields(textnorm_normalize("  acme "), "Acme Inc."));
    CHECK(yields(textnorm_normalize_sentence("we met Open AI and acme"), "we met OpenAI and Acme Inc."));
    CHECK(textnorm_remove_rule("OPEN AI") == 1);
    /* The previous line already removed this rule under another spelling, so nothing is left to
       remove and the result is 0. */
    CHECK(textnorm_remove_rule("open ai") == 0);
    CHECK(textnorm_rule_count() == 1);
    textnorm_clear_rules();
    CHECK(textnorm_rule_count() == 0);
    CHECK(yields(textnorm_normalize("acme"), "acme"));
    return NULL;
}

/* Codes must match exactly: upper case, a region suffix or a leading space gives NULL, not a
   fallback to another language. For a known code, text with nothing to convert comes back
   unchanged. */
const char* textnorm_check_language_codes(void) {
    CHECK(yields(textnorm_tn_fst("Hallo", "de"), "Hallo"));
    CHECK(yields(textnorm_tn_fst("x", "hi"), "x"));
    CHECK(yields(textnorm_tn_fst("x", "EN"), NULL));
    CHECK(yields(textnorm_tn_fst("x", "en-US"), NULL));
    CHECK(yields(textnorm_tn_fst("x", " en"), NULL));
    CHECK(yields(textnorm_tn_fst("x", ""), NULL));
    return NULL;
}
