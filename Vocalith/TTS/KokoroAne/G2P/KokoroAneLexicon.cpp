/*
 * Fills two word maps and a word set through callbacks handed to the JSON reader, then checks the
 * shape of the top level it returns. A failure on the way leaves as one KokoroAneError naming the
 * file, except running out of memory, which passes unchanged. Lookups try the word as given before
 * its lower-case form.
 */
#include "Vocalith/TTS/KokoroAne/G2P/KokoroAneLexicon.hpp"

#include "Vocalith/TTS/KokoroAne/KokoroAneError.hpp"
#include "Vocalith/TTS/Shared/LexiconAssetCache.hpp"
#include "platform/unicode/UnicodeText.hpp"

#include <new>
#include <utility>

namespace vocalith {
namespace {

// An entry that yields no tokens gives an empty text; its word is still stored, so contains()
// finds it.
std::string joinedLexiconTokens(nlohmann::json& value) {
    std::string text;
    for (const std::string& token : lexiconEntryTokens(value)) text += token;
    return text;
}

// An optional member of the top level: absent or null, else of the kind its table reads.
void checkOptionalLexiconMember(const nlohmann::json& top, const char* key, bool object) {
    // With `object` false, null returns here, while {} goes on and throws wrongType.
    const auto member = top.find(key);
    if (member == top.end() || member->is_null()) return;
    if (object ? !member->is_object() : !member->is_array())
        throw LexiconFormatError(LexiconFormatError::Kind::wrongType);
}

}  // namespace

KokoroAneLexicon KokoroAneLexicon::contentsOf(const std::filesystem::path& file) {
    KokoroAneLexicon lexicon;
    // The callback keeps a reference to its map, so `lexicon` must outlive `tables`. A word handed
    // over twice keeps its last pronunciation.
    const auto pronunciationsInto = [](std::unordered_map<std::string, std::string>& map) {
        return [&map](std::string word, nlohmann::json value) {
            map.insert_or_assign(std::move(word), joinedLexiconTokens(value));
        };
    };
    const HubJsonTable tables[] = {{{"lower"}, true, pronunciationsInto(lexicon.lower)},
                                   {{"caseSensitive"}, true, pronunciationsInto(lexicon.caseSensitive)},
                                   {{"hAspire"}, false, [&lexicon](std::string, nlohmann::json value) {
                                        if (!value.is_string())
                                            throw LexiconFormatError(LexiconFormatError::Kind::wrongType);
                                        lexicon.hAspireWords.insert(std::move(value.get_ref<std::string&>()));
                                    }}};
    try {
        const nlohmann::json top = readHubJson(file, HubFileKinds::pronunciationLexicon, tables);
        if (!top.is_object()) throw LexiconFormatError(LexiconFormatError::Kind::wrongType);
        const auto lower = top.find("lower");
        // Null counts as missing and a string as wrongType, but {} passes and leaves no lower-case
        // words.
        if (lower == top.end() || lower->is_null()) throw LexiconFormatError(LexiconFormatError::Kind::missing);
        if (!lower->is_object()) throw LexiconFormatError(LexiconFormatError::Kind::wrongType);
        checkOptionalLexiconMember(top, "caseSensitive", true);
        checkOptionalLexiconMember(top, "hAspire", false);
    } catch (const std::bad_alloc&) {
        // bad_alloc is itself a std::exception, so it needs this earlier handler, or a lack of
        // memory would be reported as a bad file.
        throw;
    } catch (const std::exception& error) {
        throw KokoroAneError::inputProcessingFailed("Failed to load lexicon cache " + file.filename().string() + ": " +
                                                    error.what());
    }
    return lexicon;
}

const KokoroAneLexicon& KokoroAneLexicon::empty() {
    static const KokoroAneLexicon lexicon;
    return lexicon;
}

bool KokoroAneLexicon::contains(std::string_view word) const {
    if (caseSensitive.contains(std::string(word))) return true;
    // Only the query is lower-cased: a key stored in `lower` as "Paris" would not match, since the
    // search is for "paris".
    return lower.contains(platform::unicode::lowercased(word));
}

}  // namespace vocalith
