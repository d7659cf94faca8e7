/*
 * Reads a lexicon file into two fresh maps and publishes them as a pair only after the shape
 * checks pass. While the file is read, a callback for each table turns every entry into tokens and
 * filters them into its map. Readers copy the two shared pointers under the same mutex that a load
 * holds, so both maps they get come from one load, and a copy taken earlier stays valid when a
 * later load replaces the pair. Until ensureLoaded has succeeded, that pair is empty.
 */
#include "Vocalith/TTS/Shared/LexiconAssetCache.hpp"

#include "Vocalith/Shared/AppLogger.hpp"
#include "Vocalith/TTS/Shared/TTSError.hpp"

#include <new>
#include <span>
#include <utility>

namespace vocalith {
namespace {

const AppLogger& lexiconCacheLogger() {
    static const AppLogger logger("LexiconAssetCache");
    return logger;
}

// One shared empty map stands in wherever nothing is loaded, so the published pointers can be
// dereferenced without a null test.
std::shared_ptr<const PhonemeLexicon> emptyPhonemeLexicon() {
    static const auto empty = std::make_shared<const PhonemeLexicon>();
    return empty;
}

// The member of the decoded top level that holds one of the two maps (its entries were taken
// out while reading, so it is an empty object when the file had one there).
void requireLexiconObject(const nlohmann::json& top, const char* key) {
    if (!top.is_object()) throw LexiconFormatError(LexiconFormatError::Kind::wrongType);
    const auto member = top.find(key);
    // An explicit null counts as missing, like an absent key; an array or a number here is the
    // wrong type instead.
    if (member == top.end() || member->is_null()) throw LexiconFormatError(LexiconFormatError::Kind::missing);
    if (!member->is_object()) throw LexiconFormatError(LexiconFormatError::Kind::wrongType);
}

}  // namespace

LexiconFormatError::LexiconFormatError(Kind kind)
    : Error(kind == Kind::missing ? "The data couldn’t be read because it is missing."
                                  : "The data couldn’t be read because it isn’t in the correct format.") {}

std::vector<std::string> lexiconEntryTokens(nlohmann::json& value) {
    if (!value.is_array()) throw LexiconFormatError(LexiconFormatError::Kind::wrongType);
    std::vector<std::string> tokens;
    tokens.reserve(value.size());
    for (nlohmann::json& token : value) {
        if (!token.is_string()) throw LexiconFormatError(LexiconFormatError::Kind::wrongType);
        // Moving empties the string inside the JSON value, so an entry can be read only once; if a
        // later element is no string, those before it have already been taken.
        tokens.push_back(std::move(token.get_ref<std::string&>()));
    }
    return tokens;
}

LexiconAssetCache::LexiconAssetCache() : lexicons_{emptyPhonemeLexicon(), emptyPhonemeLexicon()} {}

std::string LexiconAssetCache::englishFileName(bool british) {
    return british ? "gb_lexicon_cache.json" : "us_lexicon_cache.json";
}

void LexiconAssetCache::ensureLoaded(const std::filesystem::path& kokoroDirectory,
                                     const std::unordered_set<std::string>& allowedTokens,
                                     const std::string& fileName) {
    std::lock_guard lock(mutex_);
    // A loaded lexicon without case-sensitive entries is read again: that is how an earlier load
    // from an incomplete file gets a second chance.
    if (isLoaded_ && !lexicons_.caseSensitive->empty()) return;

    const std::filesystem::path file = kokoroDirectory / fileName;
    std::error_code existsError;
    // With the error_code overload a path that cannot be examined does not throw but gives false,
    // and is reported as missing too.
    if (!std::filesystem::exists(file, existsError))
        throw TTSError::processingFailed("Missing lexicon cache (expected " + fileName + ")");

    auto word = std::make_shared<PhonemeLexicon>();
    auto caseSensitive = std::make_shared<PhonemeLexicon>();
    const auto filteredInto = [&allowedTokens](PhonemeLexicon& map) {
        return [&map, &allowedTokens](std::string key, nlohmann::json value) {
            std::vector<std::string> tokens = lexiconEntryTokens(value);
            // The remaining tokens keep their order: with "a" and "b" allowed, the entry a, x, b
            // becomes a, b.
            std::erase_if(tokens, [&](const std::string& token) { return !allowedTokens.contains(token); });
            // When a key is delivered twice, the later entry replaces the earlier one.
            map.insert_or_assign(std::move(key), std::move(tokens));
        };
    };
    // The callbacks hold references to the two maps, which therefore have to outlive the read.
    const HubJsonTable tables[] = {{{"lower"}, true, filteredInto(*word)},
                                   {{"caseSensitive"}, true, filteredInto(*caseSensitive)}};
    try {
        const nlohmann::json top = readHubJson(file, HubFileKinds::pronunciationLexicon, tables);
        requireLexiconObject(top, "lower");
        requireLexiconObject(top, "caseSensitive");
    } catch (const std::bad_alloc&) {
        // Running out of memory says nothing about the file, so it passes through unchanged and
        // the published pair stays as it was.
        throw;
    } catch (const std::exception& error) {
        lexicons_ = {emptyPhonemeLexicon(), emptyPhonemeLexicon()};
        isLoaded_ = false;
        throw TTSError::processingFailed(std::string("Failed to load lexicon cache: ") + error.what());
    }

    if (word->empty()) throw TTSError::processingFailed(fileName + " had no entries within the allowed token set");

    // Counted before the move below, which leaves word null.
    const std::size_t count = word->size();
    lexicons_ = {std::move(word), std::move(caseSensitive)};
    isLoaded_ = true;
    lexiconCacheLogger().info("Loaded lexicon cache: " + std::to_string(count) + " entries");
}

LexiconAssetCache::Lexicons LexiconAssetCache::lexicons() const {
    std::lock_guard lock(mutex_);
    return lexicons_;
}

bool LexiconAssetCache::isLoaded() const {
    std::lock_guard lock(mutex_);
    return isLoaded_;
}

}  // namespace vocalith
