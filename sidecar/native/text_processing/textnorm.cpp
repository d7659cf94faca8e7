// The C boundary: arguments are checked and converted here, results copied into C strings.
// Every function is noexcept, so an internal failure (exhausted memory) stops the process
// instead of crossing the boundary.
#include "sidecar/native/text_processing/textnorm.h"

#include "sidecar/native/text_processing/custom_rules.hpp"
#include "sidecar/native/text_processing/itn.hpp"
#include "sidecar/native/text_processing/src/fst/languages.hpp"
#include "sidecar/native/text_processing/src/unicode.hpp"
#include "sidecar/native/text_processing/tn.hpp"

#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <optional>
#include <string>
#include <string_view>

namespace {

// Used by the plain sentence functions and in place of a span limit of 0.
constexpr std::uint32_t kDefaultMaxSpan = 16;

// Stops NULL and malformed UTF-8 before the decoders, which do not check their input. The view
// borrows the caller's bytes, so they must stay unchanged until the call is over. An empty text is
// accepted.
std::optional<std::string_view> text_argument(const char* text) {
    if (text == nullptr) return std::nullopt;
    const std::string_view view(text);
    if (!textnorm::is_valid_utf8(view)) return std::nullopt;
    return view;
}

char* to_c_string(const std::string& text) {
    // A C string ends at its first NUL, so a longer result would reach the caller silently cut
    // short.
    if (text.find('\0') != std::string::npos) return nullptr;
    // Allocated with malloc to match the free in textnorm_free_string; new would not pair with it.
    auto* out = static_cast<char*>(std::malloc(text.size() + 1));
    if (out == nullptr) throw std::bad_alloc();
    // The extra byte copies the terminator that c_str guarantees.
    std::memcpy(out, text.c_str(), text.size() + 1);
    return out;
}

}  // namespace

extern "C" {

char* textnorm_normalize(const char* text) noexcept {
    const auto input = text_argument(text);
    if (!input) return nullptr;
    return to_c_string(textnorm::normalize_inner(*input, false));
}

char* textnorm_normalize_sentence(const char* text) noexcept {
    // Goes through the function with options, so the two share one path with both flags off.
    return textnorm_normalize_sentence_with_options(text, 0, kDefaultMaxSpan, 0);
}

char* textnorm_normalize_sentence_with_options(const char* text, int32_t digit_sequences, uint32_t max_span_tokens,
                                               int32_t guard_second) noexcept {
    const auto input = text_argument(text);
    if (!input) return nullptr;
    // Zero is replaced here; any other limit is passed on as given.
    const std::size_t max_span = max_span_tokens == 0 ? kDefaultMaxSpan : max_span_tokens;
    return to_c_string(textnorm::normalize_sentence_inner(*input, max_span, digit_sequences != 0, guard_second != 0));
}

// Both texts are checked before the rule is added, so one bad argument leaves the rules as they
// were. The caller gets no sign of it.
void textnorm_add_rule(const char* spoken, const char* written) noexcept {
    const auto spoken_text = text_argument(spoken);
    const auto written_text = text_argument(written);
    if (!spoken_text || !written_text) return;
    textnorm::custom_rules::add_rule(*spoken_text, *written_text);
}

// An unusable argument is reported like a rule that was not found.
int32_t textnorm_remove_rule(const char* spoken) noexcept {
    const auto input = text_argument(spoken);
    if (!input) return 0;
    return textnorm::custom_rules::remove_rule(*input) ? 1 : 0;
}

void textnorm_clear_rules(void) noexcept { textnorm::custom_rules::clear_rules(); }

uint32_t textnorm_rule_count(void) noexcept {
    const std::size_t count = textnorm::custom_rules::rule_count();
    // A count too large for 32 bits is reported as the largest value instead of wrapping round to
    // a small one.
    return count > std::numeric_limits<uint32_t>::max() ? std::numeric_limits<uint32_t>::max()
                                                        : static_cast<uint32_t>(count);
}

char* textnorm_tn_normalize(const char* text) noexcept {
    const auto input = text_argument(text);
    if (!input) return nullptr;
    return to_c_string(textnorm::tn_normalize(*input));
}

char* textnorm_tn_normalize_sentence(const char* text) noexcept {
    const auto input = text_argument(text);
    if (!input) return nullptr;
    return to_c_string(textnorm::tn_normalize_sentence_with_max_span(*input, kDefaultMaxSpan));
}

char* textnorm_tn_fst(const char* text, const char* language) noexcept {
    const auto input = text_argument(text);
    const auto code = text_argument(language);
    // Text and language code pass the same check, and the code is resolved before any
    // normalisation starts.
    if (!input || !code) return nullptr;
    const auto chosen = textnorm::fst::language_from_code(*code);
    if (!chosen) return nullptr;
    return to_c_string(textnorm::fst::normalize(*chosen, *input));
}

// NULL is accepted, as free ignores it, so a failed result can be released without a test.
void textnorm_free_string(char* text) noexcept { std::free(text); }

const char* textnorm_version(void) noexcept { return "0.3.0"; }

}  // extern "C"
