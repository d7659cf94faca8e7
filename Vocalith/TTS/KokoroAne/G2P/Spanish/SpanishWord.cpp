/*
 * Pronounces a single Spanish word by rule. phonemizeWord lower-cases it, takes off adverbial
 * "-mente" endings, folds foreign letters, and has segment turn the letters into sounds. syllabify
 * then settles which i and u are vowels and groups the sounds, after which stressedSyllable picks
 * the syllable to mark and nucleus renders its centre. Syllables hold indices into the segment
 * vector, so that vector must not be reordered or resized afterwards, and nucleus must read the
 * same vector that syllabify has changed.
 */
#include "Vocalith/TTS/KokoroAne/G2P/Spanish/SpanishG2P.hpp"
#include "platform/unicode/UnicodeText.hpp"

#include <algorithm>
#include <set>
#include <unordered_map>

namespace vocalith {
namespace {

namespace unicode = platform::unicode;
using EsKind = SpanishG2P::SegmentKind;
using EsSegment = SpanishG2P::Segment;
using EsSyllable = SpanishG2P::Syllable;

// Expects a composed character: a letter followed by a separate combining accent is two scalars
// and fails.
bool esWordIsSpanishLetter(std::u32string_view character) {
    return character.size() == 1 && ((character[0] >= U'a' && character[0] <= U'z') ||
                                     std::u32string_view(U"áéíóúüñ").find(character[0]) != std::u32string_view::npos);
}

bool esWordOneOf(const std::string& letter, std::initializer_list<std::string_view> set) {
    return std::find(set.begin(), set.end(), letter) != set.end();
}

bool esWordIsVowelLetter(const std::string& letter) {
    return esWordOneOf(letter, {"a", "e", "i", "o", "u", "á", "é", "í", "ó", "ú", "ü"});
}

// The vowels that soften c and g. The empty string segment uses for "no next letter" matches none
// of them, so a final c or g stays hard.
bool esWordIsFrontVowel(const std::string& letter) { return esWordOneOf(letter, {"e", "i", "é", "í"}); }

// Compares sounds, not letters, and lists the tap "ɾ" but not the trill "r", so a trill does not
// join the consonant before it: "honra" divides as hon-ra.
bool esWordIsOnsetCluster(const std::string& pair) {
    return esWordOneOf(pair, {"pɾ", "bɾ", "tɾ", "dɾ", "kɾ", "ɡɾ", "fɾ", "pl", "bl", "kl", "ɡl", "fl", "tl"});
}

// Nothing but the suffix is read, so the adverb count below is a plain loop, however many
// "-mente" a hostile word repeats.
constexpr std::size_t kMenteMinimumCharacters = 7;

// An adverb in "-mente" is built on an adjective's feminine form, which ends in "a" or "e" or in
// l, n, r, s or z (rápida-, alegre-, fácil-, común-, anterior-, cortés-, feliz-). On any other stem
// the word is a verb's: the subjunctives of "-mentar" (argu-mente, frag-mente, sedi-mente, fo-mente).
bool esWordStemMayBeAdjective(std::string_view stem) {
    return !stem.empty() && std::string_view("aelnrsz").find(stem.back()) != std::string_view::npos;
}

// Words ending in "-mente" on such a stem that are no adverb: adjectives (clemente, vehemente) and
// the forms of verbs in -mentar (lamente, implemente, ornamente, parlamente). They keep their one
// stress. So do the words on a stem of one syllable ending in a vowel, which no feminine adjective
// is (fea, pía and sola have two): verb forms (cemente of cementar) and adjectives (tremente).
bool esWordIsNotAdverb(const std::string& word) {
    static const std::set<std::string, std::less<>> words{
        "clemente",  "inclemente", "demente",    "vehemente",  "lamente",   "implemente", "complemente", "suplemente",
        "atormente", "fermente",   "incremente", "reglamente", "ornamente", "parlamente", "cementemente"};
    // The caller has checked that the word ends in "mente", five one-byte letters, so the
    // subtraction cannot wrap. The view points into word and must not outlive it.
    const std::string_view stem = std::string_view(word).substr(0, word.size() - 5);
    if (words.contains(word) || !esWordStemMayBeAdjective(stem)) return true;
    // One syllable is at most a few letters: a long stem is never read here, so a word of many
    // "-mente" costs no more than its suffixes.
    constexpr std::size_t longestOneSyllable = 12;  // bytes: six letters of two bytes (accented) each
    // The syllable count matters for stems in "a" or "e" alone: "vilmente" is accepted as an
    // adverb at once, although "vil" has one syllable.
    if ((!stem.ends_with('a') && !stem.ends_with('e')) || stem.size() > longestOneSyllable) return false;
    // "cemente" leaves "ce", which segments to θ and e: one syllable, so no adverb. "tristemente"
    // leaves "triste" with two and is accepted.
    std::vector<EsSegment> segments = SpanishG2P::segment(unicode::characters(SpanishG2P::foldForeign(stem)));
    const auto syllables = SpanishG2P::syllabify(segments);
    return syllables && syllables->size() == 1;
}

}  // namespace

// Reduces a lower-case word to the letters segment knows. Spanish letters, accented ones included,
// pass unchanged, because the accent decides the stress later. Others lose their marks, so "ç"
// becomes "c" and "è" becomes "e"; a character that still holds something else, such as "ß" or a
// hyphen, is dropped.
std::string SpanishG2P::foldForeign(std::string_view lowerWord) {
    std::string out;
    for (const std::string& character : unicode::characters(lowerWord)) {
        if (esWordIsSpanishLetter(unicode::scalars(character))) {
            out += character;
            continue;
        }
        std::u32string kept;
        for (const char32_t c : unicode::scalars(unicode::nfd(character)))
            if (!unicode::isMark(c)) kept += c;
        if (!kept.empty() && std::all_of(kept.begin(), kept.end(),
                                         [](char32_t c) { return esWordIsSpanishLetter(std::u32string_view(&c, 1)); }))
            out += unicode::utf8(kept);
    }
    return out;
}

// Reads the letters from left to right with at most two letters of lookahead; digraphs skip their
// second letter with ++i. Plain i and u come out as glides for the time being, and syllabify
// decides which of them are vowels. Written í and ú are vowels from the start, which keeps them
// apart from a neighbouring vowel.
std::vector<SpanishG2P::Segment> SpanishG2P::segment(const std::vector<std::string>& letters) {
    std::vector<EsSegment> out;
    const std::size_t n = letters.size();
    const auto consonant = [&](std::string_view phone) {
        out.push_back({std::string(phone), EsKind::consonant, false});
    };
    for (std::size_t i = 0; i < n; ++i) {
        const std::string& l = letters[i];
        const std::string next = i + 1 < n ? letters[i + 1] : "";
        const bool lastLetter = i + 1 == n;
        if (l == "a" || l == "e" || l == "o")
            out.push_back({l, EsKind::vowel, false});
        else if (l == "á")
            out.push_back({"a", EsKind::vowel, true});
        else if (l == "é")
            out.push_back({"e", EsKind::vowel, true});
        else if (l == "ó")
            out.push_back({"o", EsKind::vowel, true});
        else if (l == "i")
            out.push_back({"i", EsKind::glide, false});
        else if (l == "u" || l == "ü")
            out.push_back({"u", EsKind::glide, false});
        else if (l == "í")
            out.push_back({"i", EsKind::vowel, true});
        else if (l == "ú")
            out.push_back({"u", EsKind::vowel, true});
        else if (l == "y") {
            // "muy" becomes m, u, j and is later stressed on the u: "mˈuj". Left as two glides,
            // the second would become the vowel and give "mwˈi".
            if (lastLetter && !out.empty() && out.back().phone == "u") {
                out.back().kind = EsKind::vowel;
                consonant("j");
            } else if (!lastLetter && esWordIsVowelLetter(next)) {
                consonant("ʝ");
            } else {
                out.push_back({"i", EsKind::glide, false});
            }
        } else if (l == "c") {
            // "ch" is one sound and uses up both letters. In "acción" the first c stands before c
            // and gives k, the second before i and gives θ.
            if (next == "h")
                consonant("ʧ"), ++i;
            else if (esWordIsFrontVowel(next))
                consonant("θ");
            else
                consonant("k");
        } else if (l == "q") {
            consonant("k");
            // The u after q is silent: "queso" gives k, e, s, o.
            if (next == "u") ++i;
        } else if (l == "g") {
            // A final "ng" is a single sound, so the n already stored is replaced, not followed by
            // ɡ. The u of "gue" and "gui" is silent and skipped, while "ü" does not match "u" here
            // and is sounded, as in "pingüino".
            if (lastLetter && !out.empty() && out.back().phone == "n")
                out.back().phone = "ŋ";
            else if (esWordIsFrontVowel(next))
                consonant("x");
            else if (next == "u" && i + 2 < n && esWordIsFrontVowel(letters[i + 2]))
                consonant("ɡ"), ++i;
            else
                consonant("ɡ");
        } else if (l == "j")
            consonant("x");
        else if (l == "h") {
            // An h at either end leaves nothing. One inside the word leaves a consonant without
            // sound, which keeps the vowels around it in separate syllables: "prohibir" is read
            // pro-hi-bir, without the diphthong "oi".
            if (i != 0 && !lastLetter) consonant("");
        } else if (l == "l") {
            if (next == "l")
                consonant("ʎ"), ++i;
            else
                consonant("l");
        } else if (l == "r") {
            // The trill "r" stands for "rr", for an initial r, and for r after n, l or s, as in
            // "honra" and "alrededor"; elsewhere r is the tap "ɾ".
            if (next == "r")
                consonant("r"), ++i;
            else if (i == 0)
                consonant("r");
            else if (!out.empty() && esWordOneOf(out.back().phone, {"n", "l", "s"}))
                consonant("r");
            else
                consonant("ɾ");
        } else if (l == "ñ")
            consonant("ɲ");
        else if (l == "v")
            consonant("b");
        else if (l == "z")
            consonant("θ");
        // An initial x sounds s (xilófono, xenofobia); elsewhere ks (examen, taxi).
        else if (l == "x" && i == 0)
            consonant("s");
        else if (l == "x")
            consonant("k"), consonant("s");
        else
            consonant(l);
    }
    return out;
}

// Works in two stages: four passes turn glides into vowels where they must carry a syllable, then
// the sounds are grouped around the vowels. The passes change the caller's segments and build on
// each other's results, so their order matters.
std::optional<std::vector<SpanishG2P::Syllable>> SpanishG2P::syllabify(std::vector<EsSegment>& s) {
    const std::size_t n = s.size();
    const auto kind = [&](std::size_t i) { return s[i].kind; };
    // A glide with no vowel or glide beside it has to be the peak itself: the first i of "isla"
    // here, the i of "libro" or "casi" in the loop below.
    if (n > 0 && kind(0) == EsKind::glide && (n == 1 || kind(1) == EsKind::consonant)) s[0].kind = EsKind::vowel;
    for (std::size_t k = 1; k < n; ++k)
        if (kind(k) == EsKind::glide && kind(k - 1) == EsKind::consonant &&
            (k + 1 == n || kind(k + 1) == EsKind::consonant))
            s[k].kind = EsKind::vowel;
    // After l or r, a glide before a vowel becomes a syllable of its own if that l or r starts the
    // word or follows a consonant, or if it is the trill. "cliente" gives cli-en-te, while in
    // "gloria" the tap follows a vowel and the i stays a glide: glo-ria. Testing k == 1 first
    // keeps k - 2 from wrapping.
    for (std::size_t k = 1; k + 1 < n; ++k) {
        if (kind(k) != EsKind::glide || kind(k + 1) != EsKind::vowel) continue;
        const std::string& before = s[k - 1].phone;
        if (!esWordOneOf(before, {"l", "r", "ɾ"})) continue;
        if (k == 1 || kind(k - 2) == EsKind::consonant || before == "r") s[k].kind = EsKind::vowel;
    }
    if (n >= 2)
        for (std::size_t k = 1; k < n; ++k)
            if (kind(k) == EsKind::glide && kind(k - 1) == EsKind::glide) s[k].kind = EsKind::vowel;

    std::vector<std::vector<std::size_t>> nuclei;
    bool inRun = false;
    bool hasVowel = false;
    for (std::size_t i = 0; i < n; ++i) {
        if (kind(i) == EsKind::consonant) {
            inRun = false;
            continue;
        }
        const bool vowel = kind(i) == EsKind::vowel;
        // A nucleus is a run without consonants that holds at most one vowel. A second vowel opens
        // a new one, so "caos" has two; a glide between two vowels stays with the first.
        if (!inRun || (vowel && hasVowel)) {
            nuclei.emplace_back();
            hasVowel = false;
        }
        nuclei.back().push_back(i);
        hasVowel = hasVowel || vowel;
        inRun = true;
    }
    if (nuclei.empty()) return std::nullopt;

    std::vector<EsSyllable> syllables(nuclei.size());
    for (std::size_t k = 0; k < nuclei.size(); ++k) syllables[k].nucleus = nuclei[k];
    for (std::size_t i = 0; i < nuclei.front().front(); ++i) syllables.front().onset.push_back(i);
    for (std::size_t k = 0; k + 1 < nuclei.size(); ++k) {
        const std::size_t from = nuclei[k].back() + 1;
        const std::size_t to = nuclei[k + 1].front();
        const std::size_t count = to - from;
        std::size_t onsetCount = count;
        // A single consonant opens the next syllable. Of several, the last two go there if they
        // form a cluster, otherwise the last one: "hombre" divides as hom-bre, "instante" as
        // ins-tan-te. With none between, both lists stay empty.
        if (count >= 2) onsetCount = esWordIsOnsetCluster(s[to - 2].phone + s[to - 1].phone) ? 2 : 1;
        for (std::size_t i = from; i < to - onsetCount; ++i) syllables[k].coda.push_back(i);
        for (std::size_t i = to - onsetCount; i < to; ++i) syllables[k + 1].onset.push_back(i);
    }
    for (std::size_t i = nuclei.back().back() + 1; i < n; ++i) syllables.back().coda.push_back(i);
    return syllables;
}

// A written accent decides first. Without one, words ending in a vowel letter, n or s are stressed
// on the last syllable but one, others on the last: "casa" on ca, "reloj" on loj. The word must be
// the one the segments were made from, with any "-mente" already removed, and syllables must not
// be empty.
std::size_t SpanishG2P::stressedSyllable(std::string_view word, const std::vector<EsSegment>& segments,
                                         const std::vector<EsSyllable>& syllables) {
    for (std::size_t k = 0; k < syllables.size(); ++k)
        for (const std::size_t i : syllables[k].nucleus)
            if (segments[i].accented) return k;
    if (syllables.size() == 1) return 0;
    const bool penultimate = !word.empty() && std::string_view("aeiouns").find(word.back()) != std::string_view::npos;
    return penultimate ? syllables.size() - 2 : syllables.size() - 1;
}

// Splits the nucleus where the stress mark goes, just before the vowel. A vowel with a closing
// glide becomes one entry of the table: "buey" has the nucleus u, e, i and gives "w" and "A", so
// the word reads "bwˈA". In "tiene" the first nucleus gives "j" and "e".
std::pair<std::string, std::string> SpanishG2P::nucleus(const EsSyllable& syllable,
                                                        const std::vector<EsSegment>& segments) {
    static const std::unordered_map<std::string, std::string> falling{
        {"ai", "I"}, {"au", "W"}, {"ei", "A"}, {"oi", "oɪ"}, {"eu", "eʊ"}, {"ui", "uj"}, {"ou", "oʊ"}};
    std::vector<std::string> rendered;
    for (const std::size_t i : syllable.nucleus) {
        const EsSegment& s = segments[i];
        rendered.push_back(s.kind == EsKind::glide ? (s.phone == "i" ? "j" : "w") : s.phone);
    }
    const auto joinedRange = [&](std::size_t from, std::size_t to) {
        std::string out;
        for (std::size_t i = from; i < to; ++i) out += rendered[i];
        return out;
    };
    const std::size_t n = syllable.nucleus.size();
    if (n >= 2) {
        const EsSegment& glide = segments[syllable.nucleus[n - 1]];
        const EsSegment& vowel = segments[syllable.nucleus[n - 2]];
        if (glide.kind == EsKind::glide && vowel.kind == EsKind::vowel)
            if (const auto symbol = falling.find(vowel.phone + glide.phone); symbol != falling.end())
                return {joinedRange(0, n - 2), symbol->second};
    }
    std::size_t first = n - 1;
    for (std::size_t k = 0; k < n; ++k)
        if (segments[syllable.nucleus[k]].kind == EsKind::vowel) {
            first = k;
            break;
        }
    return {joinedRange(0, first), joinedRange(first, n)};
}

std::string SpanishG2P::phonemizeWord(std::string_view word, Stress stress) {
    std::string w = unicode::lowercased(unicode::nfc(word));
    std::size_t adverbs = 0;
    if (stress == Stress::primary) {
        std::size_t count = unicode::characterCount(w);
        // Each ending taken off leaves a stem with its own stress and is put back at the end as
        // "mˈente": "felizmente" gives "felˈiθmˈente". The letters are one byte each, so the bytes
        // and the character count both drop by five.
        while (count >= kMenteMinimumCharacters && w.ends_with("mente") && !esWordIsNotAdverb(w)) {
            w.resize(w.size() - 5);
            count -= 5;
            ++adverbs;
        }
    }
    std::string out;
    std::vector<std::string> letters = unicode::characters(foldForeign(w));
    std::vector<EsSegment> segments = segment(letters);
    const std::optional<std::vector<EsSyllable>> syllables = syllabify(segments);
    // A word with no vowel or glide, such as "pst", is returned as its bare consonants without a
    // stress mark.
    if (!syllables) {
        for (const EsSegment& s : segments) out += s.phone;
    } else {
        // Signed, because stressed - 1 below must be -1 when the first syllable is stressed; an
        // unsigned value would wrap and let later syllables pass the test.
        const long stressed = static_cast<long>(stressedSyllable(w, segments, *syllables));
        for (std::size_t p = 0; p < syllables->size(); ++p) {
            const EsSyllable& syllable = (*syllables)[p];
            const long at = static_cast<long>(p);
            for (const std::size_t i : syllable.onset) out += segments[i].phone;
            auto [before, from] = nucleus(syllable, segments);
            out += before;
            if (at == stressed && stress == Stress::primary) {
                out += "ˈ";
                const bool nextOnset = p + 1 < syllables->size() && !(*syllables)[p + 1].onset.empty();
                // Stressed e opens to "ɛ" before an n that another consonant follows: "cuenta"
                // gives "kwˈɛnta". In "tren" the n ends the word and the e stays.
                if (from == "e" && !syllable.coda.empty() && segments[syllable.coda.front()].phone == "n" &&
                    (syllable.coda.size() > 1 || nextOnset))
                    from = "ɛ";
            } else if (at == stressed && stress == Stress::secondary) {
                out += "ˌ";
            } else if (at != stressed && stress == Stress::primary && p % 2 == 0 && at < stressed - 1) {
                out += "ˌ";
            }
            out += from;
            for (const std::size_t i : syllable.coda) out += segments[i].phone;
        }
    }
    for (std::size_t k = 0; k < adverbs; ++k) out += "mˈente";
    return out;
}

}  // namespace vocalith
