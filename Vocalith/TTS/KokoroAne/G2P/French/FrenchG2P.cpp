/*
 * Phonemizes the text twice with the same phonology. The first run gathers words the lexicon
 * lookup misses, the loop between asks the fallback about them and fills the cache, and the second
 * run reads lexicon and cache to build the result. The fallback is thus called with no lock held,
 * and the second run never waits for it.
 */
#include "Vocalith/TTS/KokoroAne/G2P/French/FrenchG2P.hpp"

#include "Vocalith/TTS/KokoroAne/KokoroAneError.hpp"
#include "Vocalith/TTS/Shared/FrontendTextLimit.hpp"
#include "platform/unicode/UnicodeText.hpp"

#include <algorithm>
#include <utility>
#include <vector>

namespace vocalith {

FrenchG2P::FrenchG2P(KokoroAneLexicon lexicon, Fallback fallback)
    : lexicon_(std::move(lexicon)), fallback_(std::move(fallback)) {}

std::string FrenchG2P::phonemize(std::string_view text, std::size_t sentBytes) {
    FrontendTextLimit::check(text, sentBytes, KokoroAneError::inputProcessingFailed);
    using Pronunciation = FrenchPhonology::Pronunciation;
    const FrenchPhonology::IsLexiconEntry isEntry = [this](const std::string& word) { return lexicon_.contains(word); };

    // The first pass only collects the words nothing local pronounces; its output is not used.
    std::vector<std::string> misses;
    FrenchPhonology::phonemize(text, isEntry, [&](const std::string& word) {
        std::optional<Pronunciation> found = FrenchPhonology::lookup(word, lexicon_);
        if (!found) misses.push_back(word);
        return found;
    });

    for (const std::string& word : misses) {
        {
            const std::lock_guard lock(cacheMutex_);
            // Repeats within one text stop here as well, because misses may hold a word several
            // times.
            if (fallbackCache_.contains(word)) continue;
        }
        const std::vector<std::string> chars = platform::unicode::characters(word);
        // A word with a hyphen or apostrophe is not asked for; wordPhonemes splits it, so its
        // pieces reach the lookup as misses themselves.
        if (!std::all_of(chars.begin(), chars.end(), platform::unicode::isLetterCharacter)) continue;
        std::optional<std::string> answer = fallback_(word);
        const std::lock_guard lock(cacheMutex_);
        // An empty string records "no answer", so the word is not asked for again; the second pass
        // reads it back as none.
        fallbackCache_[word] = answer ? std::move(*answer) : std::string();
    }

    return FrenchPhonology::phonemize(text, isEntry, [&](const std::string& word) -> std::optional<Pronunciation> {
        if (std::optional<Pronunciation> found = FrenchPhonology::lookup(word, lexicon_)) return found;
        const std::lock_guard lock(cacheMutex_);
        const auto cached = fallbackCache_.find(word);
        if (cached == fallbackCache_.end() || cached->second.empty()) return std::nullopt;
        // The false is not consulted for a raw pronunciation: wordPhonemes takes the aspirated h
        // from a leading ʼ.
        return Pronunciation{Pronunciation::Kind::raw, cached->second, false};
    });
}

}  // namespace vocalith
