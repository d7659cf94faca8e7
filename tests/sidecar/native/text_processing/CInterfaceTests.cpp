// Runs the C-language checks of the textnorm interface, one test each.
#include "tests/sidecar/native/text_processing/CInterfaceChecks.h"

#include <gtest/gtest.h>

namespace {

// A check hands back a null pointer on success, so the pointer itself is compared and even an
// empty description would count as a failure. The text is streamed only when the comparison fails,
// because EXPECT_EQ evaluates what follows it only then. A null pointer is therefore not printed
// after a check that passes.
void expectPasses(const char* failure) { EXPECT_EQ(failure, nullptr) << "failed: " << failure; }

TEST(TextnormCInterface, NullArguments) { expectPasses(textnorm_check_null_arguments()); }
TEST(TextnormCInterface, InvalidUtf8) { expectPasses(textnorm_check_invalid_utf8()); }
TEST(TextnormCInterface, EmptyTexts) { expectPasses(textnorm_check_empty_texts()); }
TEST(TextnormCInterface, Version) { expectPasses(textnorm_check_version()); }
TEST(TextnormCInterface, Numbers) { expectPasses(textnorm_check_numbers()); }
TEST(TextnormCInterface, SentenceSpacing) { expectPasses(textnorm_check_sentence_spacing()); }
TEST(TextnormCInterface, SpanLimit) { expectPasses(textnorm_check_span_limit()); }
TEST(TextnormCInterface, DigitSequencesAndSecond) { expectPasses(textnorm_check_digit_sequences_and_second()); }
TEST(TextnormCInterface, Rules) { expectPasses(textnorm_check_rules()); }
TEST(TextnormCInterface, LanguageCodes) { expectPasses(textnorm_check_language_codes()); }

}  // namespace
