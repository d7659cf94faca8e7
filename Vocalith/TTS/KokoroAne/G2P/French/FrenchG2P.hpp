#pragma once
// French text (already normalised: numbers spelled out) to the phoneme string of the Kokoro French
// voice. Words the lexicon lacks go once each to a fallback (a neural model the engine supplies);
// its answers, "none" included, are kept for the life of the instance. Any thread may call it.
#include "Vocalith/TTS/KokoroAne/G2P/French/FrenchPhonology.hpp"
#include "Vocalith/TTS/KokoroAne/G2P/KokoroAneLexicon.hpp"
#include "Vocalith/TTS/Shared/FrontendTextLimit.hpp"

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace vocalith {

class FrenchG2P {
public:
    // A lower-case word to its pronunciation in the neural model's alphabet, or none. Blocks while
    // it works and may throw; what it throws ends the phonemize call.
    using Fallback = std::function<std::optional<std::string>(const std::string& word)>;

    FrenchG2P(KokoroAneLexicon lexicon, Fallback fallback);

    // Throws KokoroAneError.inputProcessingFailed for a text over FrontendTextLimit; rethrows what
    // the fallback throws, and answers stored before that stay.
    // `sentBytes`: see FrontendTextLimit::sent; a text given over FrontendTextLimit::derivedBytes is refused too.
    std::string phonemize(std::string_view text, std::size_t sentBytes = FrontendTextLimit::theText);

private:
    const KokoroAneLexicon lexicon_;
    const Fallback fallback_;
    // Only the cache is shared between calls; the fallback runs outside the lock, so two calls
    // may ask for one word and the later answer wins.
    std::mutex cacheMutex_;
    std::unordered_map<std::string, std::string> fallbackCache_;
};

}  // namespace vocalith
