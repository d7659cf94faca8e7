#pragma once
// English text (already normalised: numbers spelled out) to the phoneme string the Kokoro acoustic
// model reads: words as phoneme symbols separated by one blank, allowed punctuation attached to
// the word before it. Words are looked up in the user's lexicon, the letter-name overrides, the
// English lexicon maps and letter names, with possessives, clitic "'s" and hyphenated compounds;
// what stays unknown goes to a fallback the caller supplies. A plain value; any thread may call it.
#include "Vocalith/TTS/Shared/FrontendTextLimit.hpp"
#include "Vocalith/TTS/Shared/LexiconAssetCache.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace vocalith {

struct KokoroAneEnglishPhonemizer {
    // A word key to its phoneme tokens, or none. Blocks while it works and may throw; what it throws
    // ends the whole phonemize call.
    using Fallback = std::function<std::optional<std::vector<std::string>>(const std::string& key)>;

    // The lexicon's "lower" map: lower-case word to tokens (null reads as empty).
    std::shared_ptr<const PhonemeLexicon> wordToPhonemes;
    // Exact capitalisation to tokens; also the single letters that letter names are spelled with.
    std::shared_ptr<const PhonemeLexicon> caseSensitiveWordToPhonemes;
    // The user's pronunciations: word to a ready phoneme string.
    std::unordered_map<std::string, std::string> customLexicon;
    // Punctuation characters (one grapheme cluster each) that may pass into the output.
    std::unordered_set<std::string> allowedPunctuation;
    // Changes the ending after a sibilant only: "ɪz" instead of "ᵻz".
    bool british = false;

    // Throws KokoroAneError.inputProcessingFailed (a text over FrontendTextLimit, "(empty input)",
    // "produced no phonemes for input '…'") or what the fallback throws.
    // `sentBytes`: see FrontendTextLimit::sent; a text given over FrontendTextLimit::derivedBytes is refused too.
    std::string phonemize(std::string_view text, const Fallback& fallback,
                          std::size_t sentBytes = FrontendTextLimit::theText) const;

    // Curly and modifier apostrophes (U+2019, U+2018, U+02BC) become "'".
    static std::string normalizeApostrophes(std::string_view text);
    // Words (letters, numbers, "-", in-word apostrophes, a leading apostrophe of 'twas and its
    // kind), and every other non-blank character as a token of its own.
    static std::vector<std::string> splitWords(std::string_view text);
    // Lower-cased, then only letters (with their combining marks), decimal digits and "'".
    static std::string normalizeKey(std::string_view word);
    // The "'s" ending after a phoneme string: "s", "ᵻz" / "ɪz" (British), or "z".
    static std::string clitic(std::string_view phonemes, bool british);

    // More "'s" endings on one word than this are not taken apart (nothing real has more than two).
    static constexpr int maxPossessiveLevels = 8;

private:
    std::optional<std::string> resolveWord(const std::string& word, bool allowFallback, const Fallback& fallback) const;
    std::optional<std::string> resolveWithoutPossessive(const std::string& word, const std::string& key,
                                                        const std::string& lowered, bool allowFallback,
                                                        const Fallback& fallback) const;
    std::optional<std::string> lookupKokoroWord(const std::string& word, const std::string& key,
                                                const std::string& lowered) const;
    std::optional<std::string> spellAsLetterNames(std::string_view word) const;
    std::optional<std::string> resolveWholeCompoundPossessive(const std::string& word,
                                                              const std::string& lowered) const;
    std::optional<std::string> resolveHyphenatedCompound(const std::string& word, bool allowFallback,
                                                         const Fallback& fallback) const;
    std::optional<std::string> resolvePossessive(const std::string& word, const std::string& lowered) const;
};

}  // namespace vocalith
