/*
 * Turns Spanish text into one phoneme string in three passes: cut the text into words and marks,
 * settle the stress of each word by its successor, then pronounce the words from left to right. A
 * word is spelled letter by letter, taken from the lexicon or built by phonemizeWord, and the
 * result goes through applyAllophones. The last sound of a word is carried to the next one, whose
 * first sound may in turn rewrite the ending already stored, so the words must be handled in text
 * order. The word tables are local statics, built at first use and then only read.
 */
#include "Vocalith/TTS/KokoroAne/G2P/Spanish/SpanishG2P.hpp"

#include "Vocalith/TTS/KokoroAne/KokoroAneError.hpp"
#include "Vocalith/TTS/Shared/FrontendTextLimit.hpp"
#include "platform/unicode/UnicodeText.hpp"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

namespace vocalith {
namespace {

namespace unicode = platform::unicode;
using SpanishStress = SpanishG2P::Stress;
using EsWordSet = std::unordered_set<std::string_view>;

// Looked up with the lower-cased word, accents included: "el" and "tu" are here, while "él" and
// "tú" do not match and keep primary stress.
const EsWordSet& esUnstressedWords() {
    static const EsWordSet words{"de", "la",  "el",  "en", "que", "y",  "los", "a",   "las", "se",   "del", "con",
                                 "su", "por", "o",   "al", "sus", "si", "lo",  "le",  "sin", "tras", "e",   "quien",
                                 "u",  "nos", "mis", "me", "te",  "mi", "tu",  "tus", "les", "os"};
    return words;
}

const EsWordSet& esSecondaryWords() {
    static const EsWordSet words{"para",   "como",     "entre",   "pero",    "cuando",   "sobre", "desde",
                                 "hacia",  "hasta",    "quienes", "bajo",    "aunque",   "donde", "mientras",
                                 "porque", "nuestros", "nuestra", "nuestro", "nuestras", "ante",  "cuanto"};
    return words;
}

const EsWordSet& esPauseMarks() {
    static const EsWordSet marks{",", ".", "!", "?", ";", ":", "—", "…", "(", ")", "«", "»", "\"", "“", "”"};
    return marks;
}

const EsWordSet& esAttachLeft() {
    static const EsWordSet marks{",", ".", "!", "?", ";", ":", "…", ")", "»", "”"};
    return marks;
}

const EsWordSet& esAttachRight() {
    static const EsWordSet marks{"¿", "¡", "(", "«", "“"};
    return marks;
}

const std::unordered_map<std::string_view, std::string_view>& esLetterNames() {
    static const std::unordered_map<std::string_view, std::string_view> names{
        {"a", "a"},    {"b", "be"},  {"c", "ce"},       {"d", "de"},    {"e", "e"},       {"f", "efe"}, {"g", "ge"},
        {"h", "ache"}, {"i", "i"},   {"j", "jota"},     {"k", "ka"},    {"l", "ele"},     {"m", "eme"}, {"n", "ene"},
        {"ñ", "eñe"},  {"o", "o"},   {"p", "pe"},       {"q", "cu"},    {"r", "ere"},     {"s", "ese"}, {"t", "te"},
        {"u", "u"},    {"v", "uve"}, {"w", "uvedoble"}, {"x", "equis"}, {"y", "igriega"}, {"z", "zeta"}};
    return names;
}

// Counts "y" as a vowel letter, unlike esWordIsVowelLetter in the word rules, so that isAcronym
// rejects a lone "Y" and it is read as the conjunction.
bool esIsVowelLetterOrY(const std::string& c) {
    static const EsWordSet letters{"a", "e", "i", "o", "u", "á", "é", "í", "ó", "ú", "ü", "y"};
    return letters.contains(c);
}

std::string esStripStress(std::string_view phonemes) {
    std::u32string v = unicode::scalars(phonemes);
    std::erase_if(v, [](char32_t c) { return c == U'\u02C8' || c == U'\u02CC'; });
    return unicode::utf8(v);
}

enum class EsItemKind { word, acronym, punctuation };

struct EsItem {
    EsItemKind kind;
    std::string text;
    SpanishStress stress;
};

struct EsOutput {
    bool isWord;
    std::string text;
};

// Puts one space after each entry except an opening mark, and a closing mark first takes back the
// space before it: "ola" "," "¿" "ke" gives "ola, ¿ke". Marks in neither attach table, such as a
// dash, keep a space on both sides. The final trim removes the space left by the last entry.
std::string esJoin(const std::vector<EsOutput>& output) {
    std::string result;
    for (const EsOutput& entry : output) {
        if (entry.isWord) {
            result += entry.text + " ";
        } else if (esAttachLeft().contains(entry.text)) {
            while (!result.empty() && result.back() == ' ') result.pop_back();
            result += entry.text + " ";
        } else if (esAttachRight().contains(entry.text)) {
            result += entry.text;
        } else {
            result += entry.text + " ";
        }
    }
    const std::u32string v = unicode::scalars(result);
    std::size_t from = 0;
    std::size_t to = v.size();
    while (from < to && unicode::isWhiteSpace(v[from])) ++from;
    while (to > from && unicode::isWhiteSpace(v[to - 1])) --to;
    return unicode::utf8(std::u32string_view(v).substr(from, to - from));
}

}  // namespace

std::vector<SpanishG2P::Token> SpanishG2P::tokenize(std::string_view text) {
    std::vector<Token> tokens;
    std::string word;
    for (const std::string& c : unicode::characters(text)) {
        if (unicode::isLetterCharacter(c)) {
            word += c;
            continue;
        }
        // A moved-from string holds an unspecified value, so the clear() that follows is what
        // makes the next word start empty.
        if (!word.empty()) tokens.push_back({std::move(word), true});
        word.clear();
        // Spaces, digits and "_" end a word but leave no token, so the words around them count as
        // neighbours in phonemize.
        if (unicode::isWhiteSpace(unicode::scalars(c).front()) || unicode::isNumberCharacter(c) || c == "_") continue;
        tokens.push_back({c, false});
    }
    if (!word.empty()) tokens.push_back({std::move(word), true});
    return tokens;
}

// True for capitals that cannot be read as a word: a single consonant, or two to five letters
// without a vowel. "DVD" passes; "ONU" has vowels and is read as a word. The word must come in its
// original case, since lower-cased text fails the first test.
bool SpanishG2P::isAcronym(std::string_view word) {
    const std::string lower = unicode::lowercased(word);
    if (unicode::uppercased(word) != word || lower == word) return false;
    const std::vector<std::string> chars = unicode::characters(lower);
    if (!std::all_of(chars.begin(), chars.end(), [](const std::string& c) { return esLetterNames().contains(c); }))
        return false;
    if (chars.size() == 1) return !esIsVowelLetterOrY(chars[0]);
    if (chars.size() > 5) return false;
    return std::none_of(chars.begin(), chars.end(), esIsVowelLetterOrY);
}

// Pronounces each letter name as a word with primary stress, then weakens the marks of all names
// but the last, so the whole carries one main stress: "dvd" gives "dˌeˌubedˈe". Letters without a
// name are skipped.
std::string SpanishG2P::spell(std::string_view word) {
    std::vector<std::string> names;
    for (const std::string& c : unicode::characters(unicode::lowercased(word)))
        if (const auto name = esLetterNames().find(c); name != esLetterNames().end())
            names.push_back(phonemizeWord(name->second, SpanishStress::primary));
    std::string out;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i + 1 < names.size())
            for (std::size_t at = names[i].find("ˈ"); at != std::string::npos; at = names[i].find("ˈ", at))
                names[i].replace(at, std::string_view("ˈ").size(), "ˌ");
        out += names[i];
    }
    return out;
}

std::string SpanishG2P::phonemize(std::string_view text, const KokoroAneLexicon& lexicon, std::size_t sentBytes) {
    FrontendTextLimit::check(text, sentBytes, KokoroAneError::inputProcessingFailed);
    std::string normal = unicode::nfc(text);
    std::string replaced;
    replaced.reserve(normal.size());
    // Copying byte by byte cannot split a character: in UTF-8 the two-byte quotes match only where
    // a character begins. An apostrophe becomes a space and so separates words.
    for (std::size_t i = 0; i < normal.size();) {
        const std::string_view rest = std::string_view(normal).substr(i);
        if (rest.starts_with("«"))
            replaced += "“", i += std::string_view("«").size();
        else if (rest.starts_with("»"))
            replaced += "”", i += std::string_view("»").size();
        else if (rest[0] == '\'')
            replaced += ' ', ++i;
        else
            replaced += normal[i++];
    }
    const std::vector<Token> tokens = tokenize(replaced);

    std::vector<EsItem> items;
    items.reserve(tokens.size());
    for (std::size_t t = 0; t < tokens.size(); ++t) {
        const Token& token = tokens[t];
        if (!token.isWord) {
            items.push_back({EsItemKind::punctuation, token.text, SpanishStress::primary});
            continue;
        }
        std::string lower = unicode::lowercased(token.text);
        SpanishStress stress = esUnstressedWords().contains(lower)  ? SpanishStress::none
                               : esSecondaryWords().contains(lower) ? SpanishStress::secondary
                                                                    : SpanishStress::primary;
        // The end of the text counts as a full stop. A weak word before a pause has nothing to
        // lean on and is raised to primary stress, which also opens the lexicon to it below.
        const std::string_view next = t + 1 < tokens.size() ? std::string_view(tokens[t + 1].text) : ".";
        if (stress != SpanishStress::primary && esPauseMarks().contains(next)) stress = SpanishStress::primary;
        items.push_back({isAcronym(token.text) ? EsItemKind::acronym : EsItemKind::word, std::move(lower), stress});
    }

    std::vector<EsOutput> output;
    output.reserve(items.size());
    // Last sound of the word before, without stress marks. Pause marks clear it; other marks, such
    // as "¿", leave it, so applyAllophones still sees the sound across them.
    std::optional<char32_t> previous;
    for (const EsItem& item : items) {
        if (item.kind == EsItemKind::punctuation) {
            output.push_back({false, item.text});
            if (esPauseMarks().contains(item.text)) previous.reset();
            continue;
        }
        std::string pronunciation;
        bool firstPhoneOnly = false;
        if (item.kind == EsItemKind::acronym) {
            pronunciation = spell(item.text);
        } else {
            const std::string* stored = nullptr;
            // Words with weakened stress skip the lexicon and get their mark, or none, from
            // phonemizeWord.
            if (item.stress == SpanishStress::primary) {
                if (const auto hit = lexicon.caseSensitive.find(item.text); hit != lexicon.caseSensitive.end())
                    stored = &hit->second;
                else if (const auto low = lexicon.lower.find(unicode::lowercased(item.text));
                         low != lexicon.lower.end())
                    stored = &low->second;
            }
            if (stored) {
                pronunciation = *stored;
                firstPhoneOnly = true;
            } else {
                // Before a pause "y" has primary stress, and phonemizeWord would return "ˈi"; the
                // special case keeps it a bare "i".
                pronunciation = item.text == "y" ? "i" : phonemizeWord(item.text, item.stress);
            }
        }
        std::string out = applyAllophones(pronunciation, previous, firstPhoneOnly);
        // Without the stress marks, front() and back() are sounds even when the word begins with a
        // stressed vowel.
        const std::u32string plain = unicode::scalars(esStripStress(out));
        // Assimilation needs two words side by side: a mark between them, pausing or not, makes
        // output.back() no word. A stored "un" before a form starting with "p" becomes "um", and
        // before "ɡ" or "x" it becomes "uŋ".
        if (previous && !output.empty() && output.back().isWord && !plain.empty()) {
            std::u32string before = unicode::scalars(output.back().text);
            const char32_t f = plain.front();
            if (!before.empty()) {
                char32_t& end = before.back();
                if (end == U'n' && (f == U'p' || f == U'b'))
                    end = U'm';
                else if (end == U'n' && (f == U'ɡ' || f == U'x'))
                    end = U'ŋ';
                else if (end == U'd' && std::u32string_view(U"aeiou").find(f) != std::u32string_view::npos)
                    end = U'ð';
                output.back().text = unicode::utf8(before);
            }
        }
        output.push_back({true, std::move(out)});
        // Taken before the next word can rewrite this ending, so applyAllophones sees the "n" of
        // "un" even where the output ends up with "m". A word without sounds leaves the earlier
        // value in place.
        if (!plain.empty()) previous = plain.back();
    }
    return esJoin(output);
}

}  // namespace vocalith
