/*
 * Converts English text to phonemes by unifying apostrophes, splitting the text into tokens and
 * resolving each word through an ordered chain of lookups. phonemize drives this and attaches
 * punctuation; for each word, resolveWord tries the direct lookups, then the possessive stem, then
 * the caller's fallback, and the first answer wins. An empty optional means that a step has no
 * answer and the next may try. Hyphenated compounds re-enter resolveWord with pieces that hold no
 * hyphen, so that recursion does not split again. The lexicons are only read along the way.
 */
#include "Vocalith/TTS/KokoroAne/G2P/English/KokoroAneEnglishPhonemizer.hpp"

#include "Vocalith/Shared/AppLogger.hpp"
#include "Vocalith/Shared/TextUtils.hpp"
#include "Vocalith/TTS/KokoroAne/KokoroAneError.hpp"
#include "Vocalith/TTS/Shared/EnglishTextNormalizer.hpp"
#include "Vocalith/TTS/Shared/FrontendTextLimit.hpp"
#include "platform/unicode/UnicodeText.hpp"

#include <algorithm>
#include <array>
#include <exception>
#include <utility>

namespace vocalith {
namespace {

namespace unicode = platform::unicode;

const AppLogger& englishPhonemizerLogger() {
    static const AppLogger logger("KokoroAneEnglishPhonemizer");
    return logger;
}

// Words quoted in a warning: text from the caller, kept to one bounded line.
constexpr std::size_t kEnglishLoggedWordBytes = 200;

std::string validEnglishText(std::string_view text) {
    // The character helpers below decode without validating, so the public text functions pass
    // their input through here first. The result is an owned copy, which must stay alive while
    // views into it are in use.
    return isValidUTF8(text) ? std::string(text) : repairedUTF8(text);
}

// The first scalar of a non-empty piece of valid UTF-8.
char32_t englishFirstScalar(std::string_view text) {
    // The cast keeps bytes from 0x80 up positive where char is signed, so that the range tests on
    // the lead byte work.
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(0);
    if (lead < 0x80) return lead;
    // For "ɪ" (bytes C9 AA) the lead gives 0x09 << 6 = 0x240 and the second byte adds 0x2A, which
    // makes U+026A. A piece shorter than its lead byte announces falls through to U+FFFD.
    if (lead < 0xE0 && text.size() >= 2) return char32_t(lead & 0x1F) << 6 | (byte(1) & 0x3F);
    if (lead < 0xF0 && text.size() >= 3)
        return char32_t(lead & 0x0F) << 12 | char32_t(byte(1) & 0x3F) << 6 | (byte(2) & 0x3F);
    if (text.size() >= 4)
        return char32_t(lead & 0x07) << 18 | char32_t(byte(1) & 0x3F) << 12 | char32_t(byte(2) & 0x3F) << 6 |
               (byte(3) & 0x3F);
    return 0xFFFD;
}

// The characters (extended grapheme clusters) of valid UTF-8 text, as views into it.
std::vector<std::string_view> englishCharacters(std::string_view text) {
    std::vector<std::string_view> characters;
    if (text.empty()) return characters;
    // Pure ASCII without CR LF has one character per byte, which spares the grapheme segmentation
    // for common text.
    bool ascii = std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    // Only CR LF joins two ASCII characters into one cluster.
    if (ascii && text.find("\r\n") == std::string_view::npos) {
        characters.reserve(text.size());
        for (std::size_t i = 0; i < text.size(); ++i) characters.push_back(text.substr(i, 1));
        return characters;
    }
    const std::vector<std::size_t> bounds = unicode::characterBoundaries(text);
    characters.reserve(bounds.size());
    // Neighbouring boundaries delimit one character, so n characters need n + 1 boundaries; with
    // fewer than two the result is empty.
    for (std::size_t i = 0; i + 1 < bounds.size(); ++i)
        characters.push_back(text.substr(bounds[i], bounds[i + 1] - bounds[i]));
    return characters;
}

bool isEnglishLetterOrNumber(std::string_view character) {
    return unicode::isLetterCharacter(character) || unicode::isNumberCharacter(character);
}

// The first scalar decides for the whole cluster, so CR LF counts as blank through its CR. The
// character must not be empty.
bool isEnglishWhiteSpace(std::string_view character) { return unicode::isWhiteSpace(englishFirstScalar(character)); }

std::string englishLowercased(std::string_view text) {
    if (std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
        return asciiLowercased(std::string(text));
    return unicode::lowercased(text);
}

bool isSmartApostrophe(std::string_view character) {
    return character == "\u2019" || character == "\u2018" || character == "\u02BC";
}

// The whole run of letters after the apostrophe is compared, not a prefix: "'em" matches but
// "'emerald" does not. The run ends at the first character that is not a letter, so following
// punctuation does not prevent a match.
bool startsKnownLeadingApostropheWord(const std::vector<std::string_view>& characters, std::size_t apostrophe) {
    static constexpr std::array<std::string_view, 6> known{"'cause", "'em", "'til", "'tis", "'twas", "'twere"};
    const std::size_t next = apostrophe + 1;
    if (next >= characters.size() || !unicode::isLetterCharacter(characters[next])) return false;
    std::string run;
    for (std::size_t i = next; i < characters.size() && unicode::isLetterCharacter(characters[i]); ++i) {
        run += characters[i];
        if (run.size() > 24) return false;  // far longer than every known word
    }
    const std::string candidate = "'" + englishLowercased(run);
    return std::find(known.begin(), known.end(), candidate) != known.end();
}

std::string joinedTokens(const std::vector<std::string>& tokens) {
    std::string text;
    for (const std::string& token : tokens) text += token;
    return text;
}

const PhonemeLexicon& lexiconOrEmpty(const std::shared_ptr<const PhonemeLexicon>& lexicon) {
    // The static empty lexicon gives a null pointer something to refer to for the whole program,
    // so callers can search without a null test. For a non-null pointer, the reference lasts only
    // as long as the lexicon does.
    static const PhonemeLexicon empty;
    return lexicon ? *lexicon : empty;
}

// The word without its last two characters, when the lower-cased word ends with "'s" and has at
// least `minimumCharacters`: the stem must be non-empty and must not end with an apostrophe.
std::optional<std::string> possessiveStem(const std::string& word, const std::string& lowered,
                                          std::size_t minimumCharacters) {
    if (!lowered.ends_with("'s")) return std::nullopt;
    const std::vector<std::string_view> loweredCharacters = englishCharacters(lowered);
    if (loweredCharacters.size() < minimumCharacters) return std::nullopt;
    const std::vector<std::string_view> characters = englishCharacters(word);
    if (characters.size() < 2) return std::nullopt;
    // The cut is measured in the original word, since lower-casing can change byte lengths and the
    // stem must keep its capitals for the case-sensitive lookups. For "DOG'S" the second-last
    // character starts at byte 3, which leaves "DOG".
    const std::size_t end = static_cast<std::size_t>(characters[characters.size() - 2].data() - word.data());
    std::string stem = word.substr(0, end);
    if (stem.empty() || stem.back() == '\'') return std::nullopt;
    return stem;
}

std::string trimmedEnglishText(std::string_view text) {
    const std::u32string scalars = unicode::scalars(text);
    std::size_t begin = 0;
    std::size_t end = scalars.size();
    while (begin < end && unicode::isWhiteSpace(scalars[begin])) ++begin;
    while (end > begin && unicode::isWhiteSpace(scalars[end - 1])) --end;
    // Text with nothing to trim is copied unchanged instead of being encoded again. Text of blanks
    // alone ends with begin == end and becomes empty, which phonemize rejects.
    if (begin == 0 && end == scalars.size()) return std::string(text);
    return unicode::utf8(std::u32string_view(scalars).substr(begin, end - begin));
}

std::string englishErrorDescription(const std::exception_ptr& error) {
    try {
        // Rethrowing is how the held exception's type becomes visible to the handlers. The pointer
        // must not be null; resolveWord takes it inside a catch block, where an exception is being
        // handled.
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "The operation couldn’t be completed.";
    }
}

}  // namespace

std::string KokoroAneEnglishPhonemizer::normalizeApostrophes(std::string_view text) {
    const std::string valid = validEnglishText(text);
    const std::vector<std::string_view> characters = englishCharacters(valid);
    // Text without a smart apostrophe is returned after validation alone. This step has to come
    // before splitWords and the lexicon lookups, which recognise only the plain "'".
    if (std::none_of(characters.begin(), characters.end(), isSmartApostrophe)) return valid;
    std::string result;
    result.reserve(valid.size());
    for (const std::string_view character : characters) {
        if (isSmartApostrophe(character))
            result += '\'';
        else
            result += character;
    }
    return result;
}

std::vector<std::string> KokoroAneEnglishPhonemizer::splitWords(std::string_view text) {
    const std::string valid = validEnglishText(text);
    const std::vector<std::string_view> characters = englishCharacters(valid);
    std::vector<std::string> tokens;
    std::string current;
    // Ends the current word, if there is one. The clear after the move puts the string back into a
    // known empty state, and calling flush twice in a row adds no empty token.
    const auto flush = [&] {
        if (!current.empty()) tokens.push_back(std::move(current));
        current.clear();
    };
    for (std::size_t i = 0; i < characters.size(); ++i) {
        const std::string_view character = characters[i];
        if (isEnglishWhiteSpace(character)) {
            flush();
        } else if (character == "'") {
            // An apostrophe stays in a word when a letter or number follows, as in "don't". In
            // "'hello'" neither one joins, which gives "'", "hello", "'", while "'twas" stays
            // whole through the known-word test.
            const bool joining = i + 1 < characters.size() && isEnglishLetterOrNumber(characters[i + 1]);
            if (!current.empty() && joining) {
                current += '\'';
            } else if (current.empty() && startsKnownLeadingApostropheWord(characters, i)) {
                current += '\'';
            } else {
                flush();
                tokens.emplace_back("'");
            }
        } else if (character == "-" || isEnglishLetterOrNumber(character)) {
            // Hyphens stay in the word so that the compound steps can look it up whole before
            // splitting it. A hyphen standing alone becomes a one-character token, which phonemize
            // handles as punctuation.
            current += character;
        } else {
            flush();
            tokens.emplace_back(character);
        }
    }
    // The last word may have no blank or punctuation after it to end it.
    flush();
    return tokens;
}

std::string KokoroAneEnglishPhonemizer::normalizeKey(std::string_view word) {
    const std::string lowered = englishLowercased(validEnglishText(word));
    std::string key;
    key.reserve(lowered.size());
    std::size_t i = 0;
    while (i < lowered.size()) {
        const auto lead = static_cast<unsigned char>(lowered[i]);
        // The walk goes by scalar rather than by grapheme cluster, so each combining mark is
        // judged by itself. The lead byte gives the length, which relies on the text having been
        // repaired. "Well-Known" becomes "wellknown", "Don't" becomes "don't", and "--" becomes an
        // empty key.
        const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        const std::string_view scalar = std::string_view(lowered).substr(i, length);
        const char32_t c = englishFirstScalar(scalar);
        if (c == U'\'' || unicode::isLetterOrMark(c) || unicode::isDecimalDigit(c)) key += scalar;
        i += length;
    }
    return key;
}

std::string KokoroAneEnglishPhonemizer::clitic(std::string_view phonemes, bool british) {
    if (phonemes.empty()) return "z";
    const std::string valid = validEnglishText(phonemes);
    const std::vector<std::string_view> characters = englishCharacters(valid);
    // The last character of the phonemes decides the ending: "kˈæt" ends in t and gets "s", "bˈʌs"
    // ends in a sibilant and gets "ᵻz" (British "ɪz"), and "dˈɔɡ" matches neither list and gets
    // "z".
    const std::string_view last = characters.back();
    static constexpr std::array<std::string_view, 5> voiceless{"p", "t", "k", "f", "θ"};
    static constexpr std::array<std::string_view, 6> sibilants{"s", "z", "ʃ", "ʒ", "ʧ", "ʤ"};
    if (std::find(voiceless.begin(), voiceless.end(), last) != voiceless.end()) return "s";
    if (std::find(sibilants.begin(), sibilants.end(), last) != sibilants.end()) return british ? "ɪz" : "ᵻz";
    return "z";
}

std::string KokoroAneEnglishPhonemizer::phonemize(std::string_view text, const Fallback& fallback,
                                                  std::size_t sentBytes) const {
    // The size limit comes first, before the text is copied, repaired or split.
    FrontendTextLimit::check(text, sentBytes, KokoroAneError::inputProcessingFailed);
    const std::string trimmed = trimmedEnglishText(validEnglishText(text));
    if (trimmed.empty()) throw KokoroAneError::inputProcessingFailed("(empty input)");

    std::vector<std::string> parts;
    // The tokens own their text, so they do not depend on the temporary string that
    // normalizeApostrophes returns.
    for (const std::string& token : splitWords(normalizeApostrophes(trimmed))) {
        const std::vector<std::string_view> characters = englishCharacters(token);
        if (characters.size() == 1 && !isEnglishLetterOrNumber(token)) {
            // Punctuation outside the allowed set disappears without leaving a gap. Allowed marks
            // join the previous part, so words resolved to A and B in "a, b" give "A, B". A mark
            // before the first word has nothing to join and becomes a part of its own, followed by
            // a blank.
            if (!allowedPunctuation.contains(token)) continue;
            if (parts.empty())
                parts.push_back(token);
            else
                parts.back() += token;
            continue;
        }
        // A word without an answer is left out, and punctuation after it attaches to the last part
        // that was kept.
        if (std::optional<std::string> phonemes = resolveWord(token, true, fallback))
            parts.push_back(std::move(*phonemes));
    }
    std::string result = joined(parts, " ");
    // This is reached when no word resolved and no punctuation was allowed. Allowed punctuation by
    // itself counts as output.
    if (result.empty()) throw KokoroAneError::inputProcessingFailed("produced no phonemes for input '" + trimmed + "'");
    return result;
}

std::optional<std::string> KokoroAneEnglishPhonemizer::resolveWord(const std::string& word, bool allowFallback,
                                                                   const Fallback& fallback) const {
    // The two forms serve different lookups: for "Well-Known" the key is "wellknown" and the
    // lower-cased form is "well-known". The original spelling is passed along too, since capitals
    // matter to several steps.
    const std::string key = normalizeKey(word);
    const std::string lowered = englishLowercased(word);
    if (auto found = resolveWithoutPossessive(word, key, lowered, allowFallback, fallback)) return found;
    if (auto possessive = resolvePossessive(word, lowered)) return possessive;

    // A word such as "--" has an empty key, so there is nothing to ask the fallback about.
    if (!allowFallback || key.empty()) return std::nullopt;
    std::optional<std::vector<std::string>> tokens;
    try {
        // Calling an empty std::function would throw, so a missing fallback is treated like one
        // that returns no tokens.
        tokens = fallback ? fallback(key) : std::nullopt;
    } catch (...) {
        const std::exception_ptr error = std::current_exception();
        englishPhonemizerLogger().warning("G2P failed on word '" + escapedForLog(key, kEnglishLoggedWordBytes) +
                                          "': " + englishErrorDescription(error));
        // The original exception goes on to the caller of phonemize after being logged, so one
        // failing word ends the call.
        throw;
    }
    // An empty token list counts as no answer and leads to the warning below.
    if (tokens && !tokens->empty()) return joinedTokens(*tokens);
    englishPhonemizerLogger().warning("G2P returned nil for word '" + escapedForLog(key, kEnglishLoggedWordBytes) +
                                      "' — skipping");
    return std::nullopt;
}

// The steps before the possessive: user lexicon, overrides, lexicon maps, initialisms and
// compounds.
std::optional<std::string> KokoroAneEnglishPhonemizer::resolveWithoutPossessive(const std::string& word,
                                                                                const std::string& key,
                                                                                const std::string& lowered,
                                                                                bool allowFallback,
                                                                                const Fallback& fallback) const {
    // The user's entries come before everything else, with the exact spelling ahead of the key, so
    // "Polish" and "polish" can have separate pronunciations. A hit ends the search even when its
    // phoneme string is empty.
    if (const auto custom = customLexicon.find(word); custom != customLexicon.end()) return custom->second;
    if (const auto custom = customLexicon.find(key); custom != customLexicon.end()) return custom->second;

    // Overrides are tested before the lexicon maps, because an ordinary entry for the same
    // spelling would otherwise win. When a letter has no entry, the word goes on to the later
    // steps instead of failing.
    if (EnglishInitialisms::letterNameOverrides().contains(word)) {
        if (auto spelled = spellAsLetterNames(word)) return spelled;
        englishPhonemizerLogger().warning("Letter-name override '" + escapedForLog(word, kEnglishLoggedWordBytes) +
                                          "' unspellable (missing per-letter lexicon entries); "
                                          "falling back to the bundled pronunciation");
    }
    if (auto found = lookupKokoroWord(word, key, lowered)) return found;
    // Spelling out comes after the lexicon lookup, so an initialism with an entry of its own keeps
    // that pronunciation.
    if (EnglishInitialisms::isCandidate(word))
        if (auto spelled = spellAsLetterNames(word)) return spelled;
    // This runs before the split so that "mother-in-law's" can use an entry for "mother-in-law"
    // instead of being put together from its pieces.
    if (auto compound = resolveWholeCompoundPossessive(word, lowered)) return compound;
    if (word.find('-') != std::string::npos)
        if (auto compound = resolveHyphenatedCompound(word, allowFallback, fallback)) return compound;
    return std::nullopt;
}

std::optional<std::string> KokoroAneEnglishPhonemizer::lookupKokoroWord(const std::string& word, const std::string& key,
                                                                        const std::string& lowered) const {
    const PhonemeLexicon& caseSensitive = lexiconOrEmpty(caseSensitiveWordToPhonemes);
    const PhonemeLexicon& lower = lexiconOrEmpty(wordToPhonemes);
    // The order runs from most to least specific: case-sensitive by spelling and by key, then the
    // lower-case map by lower-cased word and by key. The array holds pointers, so the words and
    // maps are not copied.
    const std::array<std::pair<const PhonemeLexicon*, const std::string*>, 4> lookups{
        {{&caseSensitive, &word}, {&caseSensitive, &key}, {&lower, &lowered}, {&lower, &key}}};
    for (const auto& [map, text] : lookups) {
        const auto entry = map->find(*text);
        if (entry == map->end()) continue;
        // The first listed form decides, even when the engine's token set left it empty.
        if (entry->second.empty()) return std::nullopt;
        return joinedTokens(entry->second);
    }
    return std::nullopt;
}

std::optional<std::string> KokoroAneEnglishPhonemizer::spellAsLetterNames(std::string_view word) const {
    if (word.empty()) return std::nullopt;
    const PhonemeLexicon& caseSensitive = lexiconOrEmpty(caseSensitiveWordToPhonemes);
    std::vector<std::string> letters;
    for (const std::string_view character : englishCharacters(word)) {
        const auto entry = caseSensitive.find(std::string(character));
        // Spelling is all or nothing: one character without tokens in the case-sensitive map
        // rejects the word, so no letter is silently lost. "TV" becomes the entries for "T" and
        // "V" with a blank between them.
        if (entry == caseSensitive.end() || entry->second.empty()) return std::nullopt;
        letters.push_back(joinedTokens(entry->second));
    }
    return joined(letters, " ");
}

std::optional<std::string> KokoroAneEnglishPhonemizer::resolveWholeCompoundPossessive(
    const std::string& word, const std::string& lowered) const {
    if (word.find('-') == std::string::npos) return std::nullopt;
    // The stem is sought whole in the user's lexicon and the maps. It is neither spelled out nor
    // split here, since the later steps do that.
    const std::optional<std::string> stem = possessiveStem(word, lowered, 2);
    if (!stem) return std::nullopt;
    const std::string stemKey = normalizeKey(*stem);
    std::optional<std::string> phonemes;
    if (const auto custom = customLexicon.find(*stem); custom != customLexicon.end())
        phonemes = custom->second;
    else if (const auto customByKey = customLexicon.find(stemKey); customByKey != customLexicon.end())
        phonemes = customByKey->second;
    else
        phonemes = lookupKokoroWord(*stem, stemKey, englishLowercased(*stem));
    if (!phonemes || phonemes->empty()) return std::nullopt;
    // The ending depends on the stem's last phoneme, not on its spelling, which is why the stem is
    // resolved first.
    return *phonemes + clitic(*phonemes, british);
}

std::optional<std::string> KokoroAneEnglishPhonemizer::resolveHyphenatedCompound(const std::string& word,
                                                                                 bool allowFallback,
                                                                                 const Fallback& fallback) const {
    std::vector<std::string> pieces;
    std::size_t start = 0;
    while (start <= word.size()) {
        // Clamping npos to the word's size lets the last piece go through the same code; start
        // then becomes size + 1 and ends the loop. Empty pieces are dropped, so "-a--b" gives "a"
        // and "b".
        const std::size_t dash = std::min(word.find('-', start), word.size());
        if (dash > start) pieces.push_back(word.substr(start, dash - start));
        start = dash + 1;
    }
    // With a single piece, as in "well-", there is no compound to join, and the word is left to
    // the later steps.
    if (pieces.size() < 2) return std::nullopt;
    std::vector<std::string> phonemes;
    for (const std::string& piece : pieces) {
        std::optional<std::string> resolved = resolveWord(piece, allowFallback, fallback);
        // One unresolved piece rejects the compound, so no partial pronunciation is returned. The
        // fallback may already have been called for earlier pieces by then, and resolveWord can
        // still ask it about the whole key.
        if (!resolved || resolved->empty()) return std::nullopt;
        phonemes.push_back(std::move(*resolved));
    }
    return joined(phonemes, " ");
}

// A possessive's stem is resolved without the fallback. Stems of stems ("x's's") are walked in a
// loop rather than by recursion, and only so deep, so a hostile word of endless "'s" endings costs
// neither the stack nor quadratic time.
std::optional<std::string> KokoroAneEnglishPhonemizer::resolvePossessive(const std::string& word,
                                                                         const std::string& lowered) const {
    // At least three characters are needed, so that one is left before "'s".
    std::optional<std::string> stem = possessiveStem(word, lowered, 3);
    for (int level = 1; stem && level <= maxPossessiveLevels; ++level) {
        const std::string stemKey = normalizeKey(*stem);
        const std::string stemLowered = englishLowercased(*stem);
        // With the fallback off, an unknown stem does not reach it by itself; resolveWord later
        // passes the whole key, including its "'s".
        if (std::optional<std::string> found = resolveWithoutPossessive(*stem, stemKey, stemLowered, false, {})) {
            if (found->empty()) return std::nullopt;
            std::string phonemes = std::move(*found);
            // One ending is added for each level removed, and each is chosen from the string built
            // so far. If "x's's" resolves only at "x" as "ˈɛks", level is 2: the final s gives
            // "ᵻz", and the z just added gives "ᵻz" again, so the result is "ˈɛksᵻzᵻz".
            for (int i = 0; i < level; ++i) phonemes += clitic(phonemes, british);
            return phonemes;
        }
        stem = possessiveStem(*stem, stemLowered, 3);
    }
    return std::nullopt;
}

}  // namespace vocalith
