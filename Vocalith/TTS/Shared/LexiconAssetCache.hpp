#pragma once
// The English pronunciation lexicon of the synthesis engines' phonemisers: a "lower" and a
// "caseSensitive" map from a word to its phoneme tokens, read once from a JSON file in the Kokoro
// folder and cut down to the tokens the engine's acoustic model accepts. Any thread may call it;
// a load runs under the cache's lock, so a second caller waits and then finds it loaded.
#include "Vocalith/Shared/Error.hpp"
#include "Vocalith/Shared/HubFile.hpp"

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace vocalith {

// A word to its phoneme tokens.
using PhonemeLexicon = std::unordered_map<std::string, std::vector<std::string>>;

// A lexicon file that is JSON but not of the expected shape, in the platform decoder's words.
class LexiconFormatError : public Error {
public:
    enum class Kind { missing, wrongType };
    explicit LexiconFormatError(Kind kind);
};

// The tokens of one lexicon entry, an array of texts, moved out of it. Throws LexiconFormatError
// (wrongType).
std::vector<std::string> lexiconEntryTokens(nlohmann::json& value);

class LexiconAssetCache {
public:
    // Shared and never changed once published; never null.
    struct Lexicons {
        std::shared_ptr<const PhonemeLexicon> word;
        std::shared_ptr<const PhonemeLexicon> caseSensitive;
    };

    LexiconAssetCache();

    // "gb_lexicon_cache.json" or "us_lexicon_cache.json".
    static std::string englishFileName(bool british);

    // Loads kokoroDirectory / fileName unless loaded with a non-empty case-sensitive map, keeping
    // of each entry only the tokens in allowedTokens, in order. Throws TTSError.processingFailed:
    // "Missing lexicon cache (expected …)" and "… had no entries within the allowed token set"
    // leave the cache as it was; "Failed to load lexicon cache: …" (unreadable, not JSON, wrong
    // shape) empties it.
    void ensureLoaded(const std::filesystem::path& kokoroDirectory,
                      const std::unordered_set<std::string>& allowedTokens, const std::string& fileName);

    // The maps as they stand: empty before a successful load.
    Lexicons lexicons() const;
    bool isLoaded() const;

private:
    mutable std::mutex mutex_;
    Lexicons lexicons_;
    bool isLoaded_ = false;
};

}  // namespace vocalith
