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

// Each loads its language's grammars on the first call (classify, verbalize, then post where
// there is one) and runs them over the text.
namespace de {
std::string normalize(std::string_view text);
}
namespace en {
std::string normalize(std::string_view text);
}
namespace es {
std::string normalize(std::string_view text);
}
namespace fr {
std::string normalize(std::string_view text);
}
namespace hi {
std::string normalize(std::string_view text);
}
namespace ja {
std::string normalize(std::string_view text);
}
namespace zh {
std::string normalize(std::string_view text);
}

}  // namespace textnorm::fst
