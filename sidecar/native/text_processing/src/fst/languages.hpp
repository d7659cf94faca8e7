#pragma once
// Grammar-driven normalisation, chosen by language code.
#include <optional>
#include <string>
#include <string_view>

namespace textnorm::fst {

enum class Language { en, zh, ja, fr, es, de, hi };

// Exactly "en", "zh", "ja", "fr", "es", "de" or "hi" (case-sensitive).
std::optional<Language> language_from_code(std::string_view code);

std::string normalize(Language language, std::string_view text);

}  // namespace textnorm::fst
