#pragma once
// The French and Spanish pronunciation lexicon: words to phoneme texts, read once from one JSON
// file ("lower" required; "caseSensitive" and "hAspire" optional, null counting as absent).
#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace vocalith {

struct KokoroAneLexicon {
    std::unordered_map<std::string, std::string> lower;
    std::unordered_map<std::string, std::string> caseSensitive;
    std::unordered_set<std::string> hAspireWords;

    // The file's token arrays joined without separator. Throws KokoroAneError.inputProcessingFailed
    // ("Failed to load lexicon cache <name>: …") for anything that keeps it from being read whole.
    static KokoroAneLexicon contentsOf(const std::filesystem::path& file);
    static const KokoroAneLexicon& empty();

    // The word as given in caseSensitive, else its full lower-case form in lower.
    bool contains(std::string_view word) const;
};

}  // namespace vocalith
