/*
 * Turns French text into phonemes in two rounds. The text is cut into tokens, and each word gets
 * its sounds from a fixed phrase, from letter names, or from the caller's lookup after an elided
 * prefix is split off, with stress set by word lists and by a following pause. Liaison runs
 * afterwards, because it needs the first sound of the next word, and the joined items form the
 * result. Pronunciations of kind raw also pass through spelling-driven rewriting, while lexicon
 * entries only have their stress adjusted. The shared tables are constant, so calls do not affect
 * each other.
 */
#include "Vocalith/TTS/KokoroAne/G2P/French/FrenchPhonology.hpp"

#include "platform/unicode/UnicodeText.hpp"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

namespace vocalith {
namespace {

namespace unicode = platform::unicode;
using Stress = FrenchPhonology::Stress;
using Pronunciation = FrenchPhonology::Pronunciation;

constexpr char32_t kFrPrimary = U'\u02C8';
constexpr char32_t kFrSecondary = U'\u02CC';
// A nasal vowel is two scalars, the vowel and then this mark. Code that asks whether a vowel is
// nasal therefore looks one position ahead, and a word ending in a nasal vowel ends in this mark.
constexpr char32_t kFrTilde = U'\u0303';

bool frIn(std::u32string_view set, char32_t c) { return set.find(c) != std::u32string_view::npos; }
bool frIsVowel(char32_t c) { return frIn(U"aeiouyøœɛɔɑəɜ", c); }
// Holds the script ɡ but neither the ASCII g nor ɥ; mapToEspeak rewrites both before it tests for
// consonants.
bool frIsConsonant(char32_t c) { return frIn(U"bdfɡklmnpstvzʃʒʁjwɲŋ", c); }
bool frIsOnsetSecond(char32_t c) { return frIn(U"ʁlj", c); }
bool frIsStressMark(char32_t c) { return c == kFrPrimary || c == kFrSecondary; }

bool frEndsWith(std::string_view text, std::string_view tail) {
    return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

using FrWordSet = std::unordered_set<std::string_view>;

// The keys are views of string literals, which live as long as the program. A key viewing a
// temporary string would dangle. Entries must be lower case, since phonemize looks up lowered
// words.
const FrWordSet& frUnstressedWords() {
    static const FrWordSet words{
        "de", "les", "la", "et", "le", "des", "à", "un", "est", "du", "en", "une", "que", "qui", "a", "il",
        "pour", "dans", "plus", "sur", "au", "ce", "ou", "se", "qu", "leur", "aux", "par", "comme", "mais",
        "autres", "vous", "ne", "tout", "y", "ils", "on", "leurs", "peu", "tous", "son", "elle", "cette", "car",
        "ces", "sa", "autre", "elles", "toute", "ses", "chaque", "sans", "sous", "nous", "entre", "très", "nos",
        "dont", "où", "vos", "tel", "quand", "lors", "vers", "eu", "toutes", "tels", "près", "non", "celles",
        "furent", "me", "ceux", "notre", "quel", "cet", "telle", "quelle", "je", "ni", "mes", "chez", "ça",
        "quant", "dès", "votre", "faut", "sommes", "l", "d", "j", "m", "n", "s", "t", "c", "jusqu", "lorsqu",
        "puisqu", "te", "tu", "mon", "ma", "ton", "ta", "pas", "contre"};
    return words;
}

// These words carry ˌ inside a phrase, but phonemize raises them to full stress before a pause
// mark: "avec" is secondary in "avec lui" and primary in "avec,".
const FrWordSet& frSecondaryWords() {
    static const FrWordSet words{
        "avec", "aussi", "plusieurs", "cela", "ainsi", "beaucoup", "après", "plupart", "quelques", "encore",
        "soit", "assez", "parmi", "toujours", "afin", "presque", "alors", "avant", "mieux", "durant", "tandis",
        "rien", "depuis", "comment", "quelque", "néanmoins", "jamais", "loin", "autour", "toutefois", "lorsque",
        "puisque", "lui"};
    return words;
}

const FrWordSet& frPauseMarks() {
    static const FrWordSet marks{",", ".", "!", "?", ";", ":", "—", "…", "(", ")", "«", "»", "\"", "“", "”"};
    return marks;
}

// Consulted for pieces after a hyphen, as "le" in "donne-le"; the first piece of a compound is
// checked against frUnstressedWords instead.
const FrWordSet& frUnstressedClitics() {
    static const FrWordSet words{"il", "ils", "on", "vous", "nous", "tu", "le", "la", "les", "en", "y", "lui", "leur"};
    return words;
}

using FrWordMap = std::unordered_map<std::string_view, std::string_view>;

// Keys are written without the apostrophe. The sounds still go through mapToEspeak, so "pɥisk"
// comes out as "pyisk".
const FrWordMap& frElisionPrefixes() {
    static const FrWordMap prefixes{{"jusqu", "ʒysk"}, {"lorsqu", "lɔʁsk"}, {"puisqu", "pɥisk"}, {"quoiqu", "kwak"},
                                    {"qu", "k"},       {"l", "l"},          {"j", "ʒ"},          {"m", "m"},
                                    {"n", "n"},        {"s", "s"},          {"t", "t"},          {"c", "s"},
                                    {"d", "d"}};
    return prefixes;
}

const FrWordMap& frReducedClitics() {
    static const FrWordMap clitics{{"je", "ʒ"}, {"ce", "s"}};
    return clitics;
}

// These win over the lexicon in lookup and are returned as raw, so the spelling rules of
// mapToEspeak still apply to them.
const FrWordMap& frCitationOverrides() {
    static const FrWordMap overrides{{"est", "ɛ"}, {"dix", "dis"}, {"as", "a"},   {"plus", "ply"}, {"fils", "fis"},
                                     {"eu", "y"},  {"tous", "tu"}, {"y", "i"},    {"eus", "y"},    {"un", "œ̃"},
                                     {"os", "ɔs"}, {"eut", "y"},   {"six", "sis"}, {"ai", "e"},    {"août", "ut"},
                                     {"es", "ɛ"},  {"ces", "se"},  {"pays", "pɛi"}};
    return overrides;
}

// Plain a to z only: an accented letter has no name here, so spell leaves it out and
// isSpelledAcronym refuses it as a single letter.
const FrWordMap& frLetterNames() {
    static const FrWordMap names{{"a", "a"},  {"b", "be"},  {"c", "se"},      {"d", "de"}, {"e", "ə"},   {"f", "ɛf"},
                                 {"g", "ʒe"}, {"h", "aʃ"},  {"i", "i"},       {"j", "ʒi"}, {"k", "ka"},  {"l", "ɛl"},
                                 {"m", "ɛm"}, {"n", "ɛn"},  {"o", "o"},       {"p", "pe"}, {"q", "ky"},  {"r", "ɛʁ"},
                                 {"s", "ɛs"}, {"t", "te"},  {"u", "y"},       {"v", "ve"}, {"w", "dubləve"},
                                 {"x", "iks"}, {"y", "iɡʁɛk"}, {"z", "zɛd"}};
    return names;
}

// Matters for words ending in "is", "us" or "és", which applyLiaison otherwise leaves silent;
// other words in s, x or z get their z without being listed.
const FrWordSet& frSLiaisonWords() {
    static const FrWordSet words{"plus", "nous", "vous", "sous", "dans", "pas", "mais", "très", "jamais", "trois",
                                 "moins", "puis", "depuis", "alors", "toujours", "après", "dès", "chez", "assez"};
    return words;
}

const FrWordSet& frNasalLiaisonWords() {
    static const FrWordSet words{"en", "on", "un", "bien", "son", "mon", "ton", "aucun", "rien", "bon", "certain",
                                 "plein", "lun"};
    return words;
}

const FrWordSet& frTLiaisonWords() {
    static const FrWordSet words{"tout", "sont", "ont",   "fait",   "peut",   "doit",   "vont", "font",
                                 "dont", "quand", "grand", "petit",  "avant",  "pendant", "devant", "était",
                                 "est",  "soit",  "furent", "sept",  "huit",   "vingt",  "fort",   "trop"};
    return words;
}

template <class Set>
bool frHas(const Set& set, std::string_view key) {
    return set.find(key) != set.end();
}

// The position counts scalars, not bytes, and must lie within 0 and the length. Callers filter out
// the -1 of lastVowelIndex first.
std::string frInsert(std::u32string scalars, long at, char32_t mark) {
    scalars.insert(scalars.begin() + at, mark);
    return unicode::utf8(scalars);
}

// Pieces of a text cut at every separator; empty pieces are kept or dropped as asked.
std::vector<std::string> frSplit(std::string_view text, std::string_view separators, bool keepEmpty) {
    std::vector<std::string> pieces;
    std::size_t start = 0;
    // The extra round at i == size acts as a closing separator, so the last piece is emitted too:
    // "a-b" gives "a" at i = 1 and "b" at i = 3. Comparing bytes cannot cut a UTF-8 character as
    // long as the separators are ASCII.
    for (std::size_t i = 0; i <= text.size(); ++i) {
        if (i < text.size() && separators.find(text[i]) == std::string_view::npos) continue;
        if (keepEmpty || i > start) pieces.emplace_back(text.substr(start, i - start));
        start = i + 1;
    }
    return pieces;
}

// Regular-expression "$": the end, or just before one final line terminator.
bool frAtEnd(std::u32string_view v, std::size_t i) {
    if (i == v.size()) return true;
    // A final "\r\n" counts as one terminator, so the position before the "\r" is already the end.
    if (i + 2 == v.size() && v[i] == U'\r' && v[i + 1] == U'\n') return true;
    return i + 1 == v.size() && frIn(U"\n\r\u0085\u2028\u2029\u000B\u000C", v[i]);
}

bool frContains(std::u32string_view text, std::u32string_view piece) {
    return text.find(piece) != std::u32string_view::npos;
}

// "o(mm|nn|pp|ll|tt|rr|ff|cc)" anywhere in the word.
bool frKeepOpen(std::u32string_view w) {
    // "homme" matches at its "omm", which makes mapToEspeak leave ɔ open; "moment" has no doubled
    // consonant after the o and does not match.
    for (std::size_t i = 0; i + 2 < w.size(); ++i)
        if (w[i] == U'o' && w[i + 1] == w[i + 2] && frIn(U"mnpltrfc", w[i + 1])) return true;
    return false;
}

// "[ôû][^aeiouyéèêàâîôû]*e?s?$": only the last ô or û can begin a match, since both are excluded
// from the run after it.
bool frLongVowelEnding(std::u32string_view w) {
    const std::size_t at = w.find_last_of(U"ôû");
    if (at == std::u32string_view::npos) return false;
    std::u32string_view tail = w.substr(at + 1);
    std::size_t end = tail.size();
    if (end >= 2 && tail[end - 2] == U'\r' && tail[end - 1] == U'\n') end -= 2;
    else if (end >= 1 && frIn(U"\n\r\u0085\u2028\u2029\u000B\u000C", tail[end - 1])) end -= 1;
    tail = tail.substr(0, end);
    const auto plain = [](std::u32string_view run) {
        return run.find_first_of(U"aeiouyéèêàâîôû") == std::u32string_view::npos;
    };
    // A tail without listed vowels matches outright, as in "dû", where it is empty. Otherwise one
    // final s and then one e may be dropped: "côte" leaves "te", then "t", and matches, while
    // "hôtel" leaves "tel", which still holds an e, and does not.
    if (plain(tail)) return true;
    std::u32string_view rest = tail;
    if (!rest.empty() && rest.back() == U's') rest.remove_suffix(1);
    if (!rest.empty() && rest.back() == U'e') rest.remove_suffix(1);
    return plain(rest);
}

// One token or fixed phrase on its way to the output. For punctuation, phonemes is the mark
// itself. The field word is the lower-case spelling that decides this item's liaison, and hAspire
// forbids the item before it to link into this one.
struct FrItem {
    bool isWord = false;
    std::string phonemes;
    std::string word;
    bool hAspire = false;
    bool spaceBefore = false;
};

struct FrJoinEntry {
    bool isWord = false;
    std::string text;
    bool spaceBefore = false;
};

// Two neighbouring words are always parted by a space, even if the text had none, while a mark is
// spaced only where the text was. An entry without sounds disappears but hands its space on: "a",
// a silent word with a space before it, then "," gives "a ,".
std::string frJoin(const std::vector<FrJoinEntry>& entries) {
    std::string result;
    bool previousWasWord = false;
    bool rememberedSpace = false;
    for (const FrJoinEntry& entry : entries) {
        if (entry.text.empty()) {
            rememberedSpace = rememberedSpace || entry.spaceBefore;
            continue;
        }
        if (!result.empty() && (entry.spaceBefore || rememberedSpace || (entry.isWord && previousWasWord)))
            result += ' ';
        result += entry.text;
        previousWasWord = entry.isWord;
        rememberedSpace = false;
    }
    return result;
}

bool frIsApostrophe(std::string_view character) { return character == "'"; }

// The first piece follows the ordinary word lists. Later ones are treated as pronouns hanging on a
// verb: the linking "t" of "a-t-il" is a bare t without lookup, "je" and "ce" lose their vowel,
// "moi" and "toi" get secondary stress, and the rest are unstressed clitics or full words.
FrenchPhonology::WordPhonemes frPiece(const std::string& piece, bool first, const FrenchPhonology::Lookup& lookup) {
    if (first)
        return FrenchPhonology::wordPhonemes(piece, frHas(frUnstressedWords(), piece) ? Stress::none : Stress::primary,
                                             lookup);
    if (piece == "t") return {"t", false};
    if (const auto reduced = frReducedClitics().find(piece); reduced != frReducedClitics().end())
        return {std::string(reduced->second), false};
    if (frHas(frUnstressedClitics(), piece)) return FrenchPhonology::wordPhonemes(piece, Stress::none, lookup);
    if (piece == "moi" || piece == "toi") return FrenchPhonology::wordPhonemes(piece, Stress::secondary, lookup);
    return FrenchPhonology::wordPhonemes(piece, Stress::primary, lookup);
}

FrenchPhonology::WordPhonemes frCompound(const std::string& rest, const FrenchPhonology::Lookup& lookup) {
    const std::vector<std::string> pieces = frSplit(rest, "-", false);
    std::vector<FrenchPhonology::WordPhonemes> sounds;
    sounds.reserve(pieces.size());
    for (std::size_t i = 0; i < pieces.size(); ++i) sounds.push_back(frPiece(pieces[i], i == 0, lookup));
    std::string phonemes;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        // Liaison also works inside a compound, which is why the sounds of all pieces are fetched
        // first: in "fait-il" the piece "fait" gains a t when "il" begins with a vowel.
        if (i + 1 < pieces.size() && !sounds[i + 1].hAspire && FrenchPhonology::startsWithVowel(sounds[i + 1].phonemes))
            phonemes += FrenchPhonology::applyLiaison(pieces[i], sounds[i].phonemes);
        else
            phonemes += sounds[i].phonemes;
    }
    // Only the first piece can meet the preceding word, so its aspirated h stands for the whole
    // compound.
    return {std::move(phonemes), !sounds.empty() && sounds.front().hAspire};
}

}  // namespace

std::vector<FrenchPhonology::Token> FrenchPhonology::tokenize(std::string_view text) {
    const std::vector<std::string> chars = unicode::characters(text);
    const auto isLetter = [&](std::size_t i) { return i < chars.size() && unicode::isLetterCharacter(chars[i]); };
    std::vector<Token> tokens;
    bool spaceSeen = false;
    std::size_t i = 0;
    while (i < chars.size()) {
        const char32_t first = unicode::scalars(chars[i]).front();
        if (unicode::isWhiteSpace(first)) {
            spaceSeen = true;
            ++i;
            continue;
        }
        if (isLetter(i)) {
            std::string word;
            while (isLetter(i)) word += chars[i++];
            // A hyphen or apostrophe joins only when a letter follows, so "l'homme" and "est-ce"
            // are one token each, while a dash after a word becomes a token of its own.
            while (i + 1 < chars.size() && (chars[i] == "'" || chars[i] == "-") && isLetter(i + 1)) {
                word += chars[i++];
                while (isLetter(i)) word += chars[i++];
            }
            // One trailing apostrophe stays on the word, so that phonemize can tell the elided
            // "l'" from the letter "l".
            if (i < chars.size() && frIsApostrophe(chars[i])) word += chars[i++];
            tokens.push_back({std::move(word), true, spaceSeen});
            spaceSeen = false;
            continue;
        }
        // Digits and underscores give no token and leave spaceSeen as it is, so a space before
        // them passes to the next token. In "a3b" the two words still come out apart, because
        // frJoin separates neighbouring words.
        if (unicode::isNumberCharacter(chars[i]) || chars[i] == "_") {
            ++i;
            continue;
        }
        tokens.push_back({chars[i], false, spaceSeen});
        spaceSeen = false;
        ++i;
    }
    return tokens;
}

std::string FrenchPhonology::phonemize(std::string_view text, const IsLexiconEntry& isLexiconEntry,
                                       const Lookup& lookup) {
    // The tables and the letter tests below compare accented letters such as é and ô as single
    // scalars, so an e followed by a combining accent must be composed first.
    std::string normal = unicode::nfc(text);
    std::string replaced;
    replaced.reserve(normal.size());
    for (std::size_t i = 0; i < normal.size();) {
        const std::string_view rest = std::string_view(normal).substr(i);
        if (rest.starts_with("’")) replaced += "'", i += std::string_view("’").size();
        else if (rest.starts_with("«")) replaced += "“", i += std::string_view("«").size();
        else if (rest.starts_with("»")) replaced += "”", i += std::string_view("»").size();
        else replaced += normal[i++];
    }
    const std::vector<Token> tokens = tokenize(replaced);

    // The sounds are final: they skip lookup, mapToEspeak and the stress rules. Words are compared
    // with lower-case tokens, and "est-ce" is a single entry because tokenize keeps the hyphen
    // inside the word.
    static const std::vector<std::pair<std::vector<std::string_view>, std::string_view>> phrases{
        {{"tout", "le", "monde"}, "tulmˈɔ̃d"},
        {{"parce", "que"}, "paʁskˌə"},
        {{"est-ce", "que"}, "ɛs kə"},
        {{"c'est-à-dire"}, "sɛtadˈiʁ"},
        {{"etc"}, "ɛtseteʁˈa"}};

    std::vector<FrItem> items;
    items.reserve(tokens.size());
    // Lowered ahead of the main loop because matching a phrase looks at tokens beyond the current
    // one.
    std::vector<std::string> lowered(tokens.size());
    for (std::size_t t = 0; t < tokens.size(); ++t)
        if (tokens[t].isWord) lowered[t] = unicode::lowercased(tokens[t].text);

    for (std::size_t t = 0; t < tokens.size(); ++t) {
        const Token& token = tokens[t];
        if (!token.isWord) {
            items.push_back({false, token.text, "", false, token.spaceBefore});
            continue;
        }
        bool matched = false;
        for (const auto& [words, phonemes] : phrases) {
            const std::size_t n = words.size();
            if (tokens.size() - t < n) continue;
            bool all = true;
            for (std::size_t k = 0; k < n && all; ++k)
                all = tokens[t + k].isWord && lowered[t + k] == words[k];
            if (!all) continue;
            // The last written word is kept for liaison, and the space comes from the first token,
            // since the others are swallowed.
            items.push_back({true, std::string(phonemes), lowered[t + n - 1], false, token.spaceBefore});
            t += n - 1;
            matched = true;
            break;
        }
        if (matched) continue;

        std::string lw = lowered[t];
        const bool endsInApostrophe = !lw.empty() && lw.back() == '\'';
        while (!lw.empty() && lw.back() == '\'') lw.pop_back();

        // Needs the original capitals, hence token.text. It runs before elision and lookup, so a
        // spelled word never reaches the lexicon.
        if (isSpelledAcronym(token.text)) {
            items.push_back({true, spell(lw), lw, false, token.spaceBefore});
            continue;
        }

        std::string pre;
        std::string rest = lw;
        // "l'" standing alone is all prefix and leaves rest empty. Otherwise the cut is at the
        // first apostrophe, and only if a known prefix precedes it and isLexiconEntry does not
        // accept the whole word: "l'homme" gives "l" plus "homme".
        if (const auto prefix = frElisionPrefixes().find(lw); endsInApostrophe && prefix != frElisionPrefixes().end()) {
            pre = prefix->second;
            rest.clear();
        } else if (lw.find('\'') != std::string::npos && !isLexiconEntry(lw)) {
            const std::size_t cut = lw.find('\'');
            if (const auto first = frElisionPrefixes().find(std::string_view(lw).substr(0, cut));
                first != frElisionPrefixes().end()) {
                pre = first->second;
                rest = lw.substr(cut + 1);
            }
        }

        // Stress and liaison go by the word after a remaining elided prefix. If the lexicon lists
        // "d'un" whole, rest stays "d'un" for the lookup, but base is "un", so the word is
        // unstressed and can link with n.
        std::string base = rest;
        if (const std::size_t cut = rest.find('\''); cut != std::string::npos &&
                                                     frHas(frElisionPrefixes(), std::string_view(rest).substr(0, cut)))
            base = rest.substr(cut + 1);

        Stress stress = frHas(frUnstressedWords(), base)   ? Stress::none
                        : frHas(frSecondaryWords(), base) ? Stress::secondary
                                                          : Stress::primary;
        // The end of the text counts as a full stop, so a final unstressed word gets primary
        // stress as it would before a pause.
        const std::string_view next = t + 1 < tokens.size() ? std::string_view(tokens[t + 1].text) : ".";
        if (stress != Stress::primary && frHas(frPauseMarks(), next)) stress = Stress::primary;

        WordPhonemes sound;
        if (rest.find('-') != std::string::npos && stress == Stress::primary) sound = frCompound(rest, lookup);
        else if (!rest.empty()) sound = wordPhonemes(rest, stress, lookup);
        // The prefix is mapped with an empty spelling, which keeps the spelling rules off it, and
        // it goes in front of the stressed word, so it never takes the stress itself.
        if (!pre.empty()) sound.phonemes = mapToEspeak(pre, "") + sound.phonemes;
        items.push_back({true, std::move(sound.phonemes), std::move(base), sound.hAspire, token.spaceBefore});
    }

    std::vector<FrJoinEntry> entries;
    entries.reserve(items.size());
    // Item i reads the sounds of item i + 1 before that item's own turn moves them out, so this
    // must run forwards. A mark between two words is an item too and blocks liaison; so does a
    // word without sounds. "les amis" gives "lez" for "les" if its sounds are "le".
    for (std::size_t i = 0; i < items.size(); ++i) {
        FrItem& item = items[i];
        if (item.isWord && i + 1 < items.size()) {
            const FrItem& following = items[i + 1];
            if (following.isWord && !following.hAspire && startsWithVowel(following.phonemes))
                item.phonemes = applyLiaison(item.word, item.phonemes);
        }
        entries.push_back({item.isWord, std::move(item.phonemes), item.spaceBefore});
    }
    return frJoin(entries);
}

std::optional<FrenchPhonology::Pronunciation> FrenchPhonology::lookup(const std::string& word,
                                                                      const KokoroAneLexicon& lexicon) {
    // Compared with the word as given, before lowering, and tried first, so these readings hide a
    // lexicon entry with the same spelling.
    if (const auto cited = frCitationOverrides().find(word); cited != frCitationOverrides().end())
        return Pronunciation{Pronunciation::Kind::raw, std::string(cited->second), false};
    const std::string lower = unicode::lowercased(word);
    const bool hAspire = lexicon.hAspireWords.contains(lower);
    if (const auto exact = lexicon.caseSensitive.find(word); exact != lexicon.caseSensitive.end())
        return Pronunciation{Pronunciation::Kind::lexiconEntry, exact->second, hAspire};
    if (const auto entry = lexicon.lower.find(lower); entry != lexicon.lower.end())
        return Pronunciation{Pronunciation::Kind::lexiconEntry, entry->second, hAspire};
    return std::nullopt;
}

FrenchPhonology::WordPhonemes FrenchPhonology::wordPhonemes(const std::string& word, Stress stress,
                                                            const Lookup& lookup) {
    const std::optional<Pronunciation> found = lookup(word);
    // A raw pronunciation marks an aspirated h by a leading ʼ. It is tested on the original string
    // because mapToEspeak removes that sign.
    if (found && found->kind == Pronunciation::Kind::raw)
        return {addStress(mapToEspeak(found->phonemes, word), stress), found->phonemes.starts_with("ʼ")};
    if (found) {
        // The entry's own ˈ is kept only when primary stress is wanted. Otherwise its marks are
        // removed before the new one is placed, so the word never carries two.
        if (stress == Stress::primary && found->phonemes.find("ˈ") != std::string::npos)
            return {found->phonemes, found->hAspire};
        return {addStress(stripStress(found->phonemes), stress), found->hAspire};
    }
    // An unknown word without hyphen or apostrophe gets no sounds and drops out of the output.
    // This also ends the recursion below, since the pieces contain neither sign.
    if (word.find_first_of("-'") == std::string::npos) return {};
    std::string joined;
    // Pieces are fetched unstressed so that the joined word receives a single mark.
    for (const std::string& piece : frSplit(word, "-'", false)) joined += wordPhonemes(piece, Stress::none, lookup).phonemes;
    return {addStress(joined, stress), false};
}

long FrenchPhonology::lastVowelIndex(std::u32string_view v) {
    long found = -1;
    for (long i = static_cast<long>(v.size()) - 1; i >= 0; --i)
        if (frIsVowel(v[static_cast<std::size_t>(i)])) {
            found = i;
            break;
        }
    // A final schwa does not carry stress if another vowel precedes it: in "pətitə" the schwa at 5
    // yields to the i at 3. In "lə" it is the only vowel and is returned. Without a vowel the
    // result is -1.
    if (found > 0 && v[static_cast<std::size_t>(found)] == U'ə')
        for (long i = found - 1; i >= 0; --i)
            if (frIsVowel(v[static_cast<std::size_t>(i)])) return i;
    return found;
}

// The mark goes directly before the vowel, not at the start of the syllable: "ami" becomes "amˈi".
// Sounds without a vowel, such as a bare "s", come back unchanged.
std::string FrenchPhonology::addStress(std::string_view phonemes, Stress stress) {
    if (stress == Stress::none) return std::string(phonemes);
    std::u32string v = unicode::scalars(phonemes);
    const long at = lastVowelIndex(v);
    if (at < 0) return std::string(phonemes);
    return frInsert(std::move(v), at, stress == Stress::primary ? kFrPrimary : kFrSecondary);
}

std::string FrenchPhonology::stripStress(std::string_view phonemes) {
    std::u32string v = unicode::scalars(phonemes);
    std::erase_if(v, frIsStressMark);
    return unicode::utf8(v);
}

bool FrenchPhonology::isSpelledAcronym(std::string_view word) {
    // The word must equal its upper-case form and contain something that has a lower case, which
    // rules out lower-case and caseless words.
    if (unicode::uppercased(word) != word || unicode::lowercased(word) == word) return false;
    const std::vector<std::string> chars = unicode::characters(word);
    // "A" and "Y" are ordinary French words, so these single capitals are read rather than named.
    if (chars.size() == 1) return word != "A" && word != "Y" && frHas(frLetterNames(), unicode::lowercased(word));
    if (chars.size() > 5) return false;
    static const std::u32string capitalVowels = U"AEIOUYÀÂÉÈÊËÎÏÔÛÙÜ";
    // Up to five characters without a capital vowel are spelled: "SNCF" is, while "ONU" is read as
    // a word.
    return std::none_of(chars.begin(), chars.end(), [](const std::string& c) {
        const std::u32string s = unicode::scalars(c);
        return s.size() == 1 && frIn(capitalVowels, s[0]);
    });
}

std::string FrenchPhonology::spell(std::string_view lowerWord) {
    std::vector<std::string_view> names;
    for (const std::string& c : unicode::characters(lowerWord))
        if (const auto name = frLetterNames().find(c); name != frLetterNames().end()) names.push_back(name->second);
    if (names.empty()) return "";
    std::string out;
    // Every name but the last gets secondary stress and the last gets primary: "tv" becomes
    // "tˌevˈe". An empty list has to return earlier because back() needs an element.
    for (std::size_t i = 0; i + 1 < names.size(); ++i) {
        std::u32string v = unicode::scalars(names[i]);
        const long at = lastVowelIndex(v);
        out += at < 0 ? std::string(names[i]) : frInsert(std::move(v), at, kFrSecondary);
    }
    return out + addStress(names.back(), Stress::primary);
}

// Fits a raw pronunciation to the spelling of its word. The steps build on each other: signs are
// unified first so that the vowel and consonant sets recognise them, and vowel quality is settled
// before schwas and glides change the length. An empty word leaves just the rules that look at
// sounds alone.
std::string FrenchPhonology::mapToEspeak(std::string_view phonemes, std::string_view word) {
    std::u32string p;
    for (const char32_t c : unicode::scalars(phonemes)) {
        if (c == U'ʼ' || c == U'‿') continue;
        p += c == U'g' ? U'ɡ' : c == U'ɥ' ? U'y' : c;
    }
    const std::u32string w = unicode::scalars(word);

    // "b[tsc]" in the word turns the first "p" before t, s or k into "b".
    bool bCluster = false;
    for (std::size_t i = 0; i + 1 < w.size() && !bCluster; ++i) bCluster = w[i] == U'b' && frIn(U"tsc", w[i + 1]);
    if (bCluster)
        for (std::size_t i = 0; i + 1 < p.size(); ++i)
            if (p[i] == U'p' && frIn(U"tsk", p[i + 1])) {
                p[i] = U'b';
                break;
            }

    // The schwa of a first syllable written consonant + e.
    const std::vector<std::string> letters = unicode::characters(word);
    const auto isOneOf = [](const std::string& letter, std::string_view set) {
        return letter.size() == 1 && set.find(letter[0]) != std::string_view::npos;
    };
    // "petit" read as "pti" becomes "pəti". Nothing is inserted before a doubled consonant, nor
    // when the second sound is ʁ, l or j, which can share an onset with the first. The size tests
    // guard the reads of letters[2] and letters[3].
    if (p.size() > 1 && letters.size() > 2 && letters[1] == "e" && !isOneOf(letters[0], "aeiouy") &&
        !isOneOf(letters[2], "aeiouysxz") && (letters.size() == 3 || letters[2] != letters[3]) &&
        frIsConsonant(p[0]) && frIsConsonant(p[1]) && !frIsOnsetSecond(p[1]))
        p.insert(p.begin() + 1, U'ə');

    // Open e before a written double consonant.
    for (std::size_t i = 0; i + 2 < w.size();) {
        if (w[i] == U'e' && w[i + 1] == w[i + 2] && frIn(U"lstnmr", w[i + 1])) {
            const char32_t c = w[i + 1] == U'r' ? U'ʁ' : w[i + 1];
            const std::u32string pair{U'e', c};
            // Only the first remaining match is opened; once changed it no longer matches, so a
            // second written pair finds the next one. "terre" turns "teʁ" into "tɛʁ", hence the r
            // to ʁ mapping above.
            if (const std::size_t at = p.find(pair); at != std::u32string::npos) p[at] = U'ɛ';
            i += 3;
        } else {
            ++i;
        }
    }

    // Taken after the schwa insertion, which shifts positions. The loop below swaps scalars one
    // for one, so the index stays valid throughout it.
    const long last = lastVowelIndex(p);
    const bool keepOpen = frKeepOpen(w);
    const bool writtenOe = frContains(w, U"œ");
    for (std::size_t i = 0; i < p.size(); ++i) {
        const bool nasal = i + 1 < p.size() && p[i + 1] == kFrTilde;
        const long at = static_cast<long>(i);
        if (p[i] == U'œ' && !nasal) {
            // Before the last vowel œ always closes to ø. In the last one it closes only before v,
            // p, t or b: "pœpl" for "peuple" becomes "pøpl", while "œuvre" keeps its sound because
            // œ is written.
            if (at < last || (i + 1 < p.size() && frIn(U"vptb", p[i + 1]) && !writtenOe)) p[i] = U'ø';
        } else if (p[i] == U'ɔ' && !nasal && at < last) {
            // Before the last vowel ɔ closes unless two consonants shut the syllable: "mɔmɑ̃"
            // becomes "momɑ̃", but "pɔʁtaj" keeps ɔ. A pair ending in ʁ, l or j counts as the next
            // onset and lets it close.
            if (i + 2 < p.size() && frIsConsonant(p[i + 1]) && frIsConsonant(p[i + 2])) {
                if (frIsOnsetSecond(p[i + 2]) && !keepOpen) p[i] = U'o';
            } else if (!keepOpen) {
                p[i] = U'o';
            }
        }
    }

    // Schwa deletion over the shrinking text: the committed prefix grows in `kept`, so each
    // deletion costs a constant amount however long the text is.
    if (p.size() > 4) {
        std::u32string kept;
        kept.reserve(p.size());
        std::size_t read = 0;
        for (std::size_t i = 0;; ++i) {
            while (kept.size() < i + 5 && read < p.size()) kept += p[read++];
            if (i + 4 >= kept.size()) break;
            // The window is vowel, consonant, schwa, consonant, vowel: "samədi" becomes "samdi".
            // After a nasal vowel the tilde sits in the vowel's place, so the schwa of "mɛ̃tənɑ̃"
            // stays.
            if (kept[i + 2] == U'ə' && frIsConsonant(kept[i + 1]) && frIsConsonant(kept[i + 3]) && frIsVowel(kept[i]) &&
                frIsVowel(kept[i + 4]))
                kept.erase(kept.begin() + static_cast<long>(i) + 2);
        }
        kept.append(p, read, std::u32string::npos);
        p = std::move(kept);
    }

    // Palatal nasal and glides.
    std::u32string q;
    q.reserve(p.size() + 4);
    for (std::size_t i = 0; i < p.size(); ++i) {
        // Inside a word ɲ splits, so "aɲo" becomes "anjo". At the end it is left for the next
        // loop, which splits it only after a, e or ɛ: "taɲ" becomes "tanj", "viɲ" stays.
        if (p[i] == U'ɲ' && !frAtEnd(p, i + 1)) q += U"nj";
        else q += p[i];
    }
    for (std::size_t i = 0; i < q.size(); ++i) {
        if (q[i] == U'ɲ' && i > 0 && frIn(U"aeɛ", q[i - 1]) && frAtEnd(q, i + 1)) {
            q.replace(i, 1, U"nj");
            break;
        }
    }
    std::u32string r;
    r.reserve(q.size());
    for (std::size_t i = 0; i < q.size(); ++i) {
        // After a stop or fricative plus l or ʁ, the j between i and a vowel is dropped: "uvʁije"
        // becomes "uvʁie". The extra ++i skips that j.
        if (q[i] == U'i' && i + 2 < q.size() && q[i + 1] == U'j' && frIn(U"aeiouyøœɛɔɑə", q[i + 2]) && i >= 2 &&
            frIn(U"bdfɡkpstv", q[i - 2]) && frIn(U"lʁ", q[i - 1])) {
            r += U'i';
            ++i;
        } else {
            r += q[i];
        }
    }

    if (frLongVowelEnding(w)) {
        const long at = lastVowelIndex(r);
        // Only o and y lengthen: "kot" for "côte" becomes "koːt". This comes last, so no earlier
        // rule has to allow for the length sign.
        if (at >= 0 && (r[static_cast<std::size_t>(at)] == U'o' || r[static_cast<std::size_t>(at)] == U'y'))
            r.insert(r.begin() + at + 1, U'ː');
    }
    return unicode::utf8(r);
}

bool FrenchPhonology::startsWithVowel(std::string_view phonemes) {
    for (const char32_t c : unicode::scalars(phonemes)) {
        if (frIsStressMark(c)) continue;
        // The glides j and w permit liaison like vowels, as in "wazo" for "oiseau". Stress marks
        // are skipped, and an empty string gives false.
        return c == U'j' || c == U'w' || frIsVowel(c);
    }
    return false;
}

// Adds or changes the final consonant of a word whose successor begins with a vowel; the callers
// check that condition. The written last letter picks the rule, and the last sound, stress marks
// aside, tells whether the consonant is already heard.
std::string FrenchPhonology::applyLiaison(std::string_view word, std::string_view phonemes) {
    std::string w(word);
    std::erase(w, '\'');
    if (w.empty()) return std::string(phonemes);
    const std::u32string v = unicode::scalars(phonemes);
    const auto lastAt = std::find_if_not(v.rbegin(), v.rend(), frIsStressMark);
    if (lastAt == v.rend()) return std::string(phonemes);
    const char32_t last = *lastAt;
    const std::string out(phonemes);
    const auto replaceFinal = [&](char32_t with) {
        // Cuts at a character boundary, so a final sound of several bytes is replaced whole.
        std::vector<std::size_t> bounds = unicode::characterBoundaries(out);
        const std::size_t start = bounds.size() >= 2 ? bounds[bounds.size() - 2] : 0;
        return out.substr(0, start) + unicode::utf8(std::u32string(1, with));
    };
    const char letter = w.back();
    if (letter == 's' || letter == 'x' || letter == 'z') {
        if (last == U'z' || last == U's') {
            // "sis" for "six" becomes "siz" by replacement. Other words already ending in s or z
            // stay as they are, except those written with "es", which take a further z.
            if (w == "six" || w == "dix") return replaceFinal(U'z');
            if (frEndsWith(w, "es")) return out + "z";
            return out;
        }
        if (frHas(frSLiaisonWords(), w)) return out + "z";
        if (frEndsWith(w, "is") || frEndsWith(w, "us") || frEndsWith(w, "és")) return out;
        return out + "z";
    }
    // The n is added only while the vowel is still nasal, and the nasality stays: "bɔ̃" becomes
    // "bɔ̃n".
    if (letter == 'n') return frHas(frNasalLiaisonWords(), w) && last == kFrTilde ? out + "n" : out;
    if (letter == 't' || letter == 'd') {
        // A consonant before a written "ent" marks a silent verb ending: "paʁl" for "parlent"
        // gains a t. "content" ends in a nasal vowel, goes on to the lists below and gets none.
        if (frEndsWith(w, "ent") && frIsConsonant(last)) return out + "t";
        if (last == U't' || last == U'd') return out;
        if (frHas(frTLiaisonWords(), w)) return out + "t";
        for (const std::string_view ending : {"ait", "aient", "eut", "ont"})
            if (frEndsWith(w, ending)) return out + "t";
        return out;
    }
    if (letter == 'f') return w == "neuf" && last == U'f' ? replaceFinal(U'v') : out;
    if (letter == 'p') return (w == "trop" || w == "beaucoup") && last != U'p' ? out + "p" : out;
    return out;
}

}  // namespace vocalith
