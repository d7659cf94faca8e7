#include "Vocalith/TTS/KokoroAne/G2P/Spanish/SpanishG2P.hpp"

#include "platform/unicode/UnicodeText.hpp"

#include <algorithm>
#include <unordered_map>

namespace vocalith {
namespace {

namespace unicode = platform::unicode;
using Kind = SpanishG2P::SegmentKind;
using Segment = SpanishG2P::Segment;
using Syllable = SpanishG2P::Syllable;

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

bool esWordIsFrontVowel(const std::string& letter) { return esWordOneOf(letter, {"e", "i", "é", "í"}); }

bool esWordIsOnsetCluster(const std::string& pair) {
    return esWordOneOf(pair, {"pɾ", "bɾ", "tɾ", "dɾ", "kɾ", "ɡɾ", "fɾ", "pl", "bl", "kl", "ɡl", "fl", "tl"});
}

// Nothing but the suffix is read, so the adverb count below is a plain loop, however many
// "-mente" a hostile word repeats.
constexpr std::size_t kMenteMinimumCharacters = 7;

}  // namespace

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
        if (!kept.empty() && std::all_of(kept.begin(), kept.end(), [](char32_t c) {
                return esWordIsSpanishLetter(std::u32string_view(&c, 1));
            }))
            out += unicode::utf8(kept);
    }
    return out;
}

std::vector<SpanishG2P::Segment> SpanishG2P::segment(const std::vector<std::string>& letters) {
    std::vector<Segment> out;
    const std::size_t n = letters.size();
    const auto consonant = [&](std::string_view phone) { out.push_back({std::string(phone), Kind::consonant, false}); };
    for (std::size_t i = 0; i < n; ++i) {
        const std::string& l = letters[i];
        const std::string next = i + 1 < n ? letters[i + 1] : "";
        const bool lastLetter = i + 1 == n;
        if (l == "a" || l == "e" || l == "o") out.push_back({l, Kind::vowel, false});
        else if (l == "á") out.push_back({"a", Kind::vowel, true});
        else if (l == "é") out.push_back({"e", Kind::vowel, true});
        else if (l == "ó") out.push_back({"o", Kind::vowel, true});
        else if (l == "i") out.push_back({"i", Kind::glide, false});
        else if (l == "u" || l == "ü") out.push_back({"u", Kind::glide, false});
        else if (l == "í") out.push_back({"i", Kind::vowel, true});
        else if (l == "ú") out.push_back({"u", Kind::vowel, true});
        else if (l == "y") {
            if (lastLetter && !out.empty() && out.back().phone == "u") {
                out.back().kind = Kind::vowel;
                consonant("j");
            } else if (!lastLetter && esWordIsVowelLetter(next)) {
                consonant("ʝ");
            } else {
                out.push_back({"i", Kind::glide, false});
            }
        } else if (l == "c") {
            if (next == "h") consonant("ʧ"), ++i;
            else if (esWordIsFrontVowel(next)) consonant("θ");
            else consonant("k");
        } else if (l == "q") {
            consonant("k");
            if (next == "u") ++i;
        } else if (l == "g") {
            if (lastLetter && !out.empty() && out.back().phone == "n") out.back().phone = "ŋ";
            else if (esWordIsFrontVowel(next)) consonant("x");
            else if (next == "u" && i + 2 < n && esWordIsFrontVowel(letters[i + 2])) consonant("ɡ"), ++i;
            else consonant("ɡ");
        } else if (l == "j") consonant("x");
        else if (l == "h") {
            if (i != 0 && !lastLetter) consonant("");
        } else if (l == "l") {
            if (next == "l") consonant("ʎ"), ++i;
            else consonant("l");
        } else if (l == "r") {
            if (next == "r") consonant("r"), ++i;
            else if (i == 0) consonant("r");
            else if (!out.empty() && esWordOneOf(out.back().phone, {"n", "l", "s"})) consonant("r");
            else consonant("ɾ");
        } else if (l == "ñ") consonant("ɲ");
        else if (l == "v") consonant("b");
        else if (l == "z") consonant("θ");
        else if (l == "x") consonant("k"), consonant("s");
        else consonant(l);
    }
    return out;
}

std::optional<std::vector<SpanishG2P::Syllable>> SpanishG2P::syllabify(std::vector<Segment>& s) {
    const std::size_t n = s.size();
    const auto kind = [&](std::size_t i) { return s[i].kind; };
    if (n > 0 && kind(0) == Kind::glide && (n == 1 || kind(1) == Kind::consonant)) s[0].kind = Kind::vowel;
    for (std::size_t k = 1; k < n; ++k)
        if (kind(k) == Kind::glide && kind(k - 1) == Kind::consonant && (k + 1 == n || kind(k + 1) == Kind::consonant))
            s[k].kind = Kind::vowel;
    for (std::size_t k = 1; k + 1 < n; ++k) {
        if (kind(k) != Kind::glide || kind(k + 1) != Kind::vowel) continue;
        const std::string& before = s[k - 1].phone;
        if (!esWordOneOf(before, {"l", "r", "ɾ"})) continue;
        if (k == 1 || kind(k - 2) == Kind::consonant || before == "r") s[k].kind = Kind::vowel;
    }
    if (n >= 2)
        for (std::size_t k = 1; k < n; ++k)
            if (kind(k) == Kind::glide && kind(k - 1) == Kind::glide) s[k].kind = Kind::vowel;

    std::vector<std::vector<std::size_t>> nuclei;
    bool inRun = false;
    bool hasVowel = false;
    for (std::size_t i = 0; i < n; ++i) {
        if (kind(i) == Kind::consonant) {
            inRun = false;
            continue;
        }
        const bool vowel = kind(i) == Kind::vowel;
        if (!inRun || (vowel && hasVowel)) {
            nuclei.emplace_back();
            hasVowel = false;
        }
        nuclei.back().push_back(i);
        hasVowel = hasVowel || vowel;
        inRun = true;
    }
    if (nuclei.empty()) return std::nullopt;

    std::vector<Syllable> syllables(nuclei.size());
    for (std::size_t k = 0; k < nuclei.size(); ++k) syllables[k].nucleus = nuclei[k];
    for (std::size_t i = 0; i < nuclei.front().front(); ++i) syllables.front().onset.push_back(i);
    for (std::size_t k = 0; k + 1 < nuclei.size(); ++k) {
        const std::size_t from = nuclei[k].back() + 1;
        const std::size_t to = nuclei[k + 1].front();
        const std::size_t count = to - from;
        std::size_t onsetCount = count;
        if (count >= 2)
            onsetCount = esWordIsOnsetCluster(s[to - 2].phone + s[to - 1].phone) ? 2 : 1;
        for (std::size_t i = from; i < to - onsetCount; ++i) syllables[k].coda.push_back(i);
        for (std::size_t i = to - onsetCount; i < to; ++i) syllables[k + 1].onset.push_back(i);
    }
    for (std::size_t i = nuclei.back().back() + 1; i < n; ++i) syllables.back().coda.push_back(i);
    return syllables;
}

std::size_t SpanishG2P::stressedSyllable(std::string_view word, const std::vector<Segment>& segments,
                                         const std::vector<Syllable>& syllables) {
    for (std::size_t k = 0; k < syllables.size(); ++k)
        for (const std::size_t i : syllables[k].nucleus)
            if (segments[i].accented) return k;
    if (syllables.size() == 1) return 0;
    const bool penultimate = !word.empty() && std::string_view("aeiouns").find(word.back()) != std::string_view::npos;
    return penultimate ? syllables.size() - 2 : syllables.size() - 1;
}

std::pair<std::string, std::string> SpanishG2P::nucleus(const Syllable& syllable, const std::vector<Segment>& segments) {
    static const std::unordered_map<std::string, std::string> falling{
        {"ai", "I"}, {"au", "W"}, {"ei", "A"}, {"oi", "oɪ"}, {"eu", "eʊ"}, {"ui", "uj"}, {"ou", "oʊ"}};
    std::vector<std::string> rendered;
    for (const std::size_t i : syllable.nucleus) {
        const Segment& s = segments[i];
        rendered.push_back(s.kind == Kind::glide ? (s.phone == "i" ? "j" : "w") : s.phone);
    }
    const auto joinedRange = [&](std::size_t from, std::size_t to) {
        std::string out;
        for (std::size_t i = from; i < to; ++i) out += rendered[i];
        return out;
    };
    const std::size_t n = syllable.nucleus.size();
    if (n >= 2) {
        const Segment& glide = segments[syllable.nucleus[n - 1]];
        const Segment& vowel = segments[syllable.nucleus[n - 2]];
        if (glide.kind == Kind::glide && vowel.kind == Kind::vowel)
            if (const auto symbol = falling.find(vowel.phone + glide.phone); symbol != falling.end())
                return {joinedRange(0, n - 2), symbol->second};
    }
    std::size_t first = n - 1;
    for (std::size_t k = 0; k < n; ++k)
        if (segments[syllable.nucleus[k]].kind == Kind::vowel) {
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
        while (count >= kMenteMinimumCharacters && w.ends_with("mente")) {
            w.resize(w.size() - 5);
            count -= 5;
            ++adverbs;
        }
    }
    std::string out;
    std::vector<std::string> letters = unicode::characters(foldForeign(w));
    std::vector<Segment> segments = segment(letters);
    const std::optional<std::vector<Syllable>> syllables = syllabify(segments);
    if (!syllables) {
        for (const Segment& s : segments) out += s.phone;
    } else {
        const long stressed = static_cast<long>(stressedSyllable(w, segments, *syllables));
        for (std::size_t p = 0; p < syllables->size(); ++p) {
            const Syllable& syllable = (*syllables)[p];
            const long at = static_cast<long>(p);
            for (const std::size_t i : syllable.onset) out += segments[i].phone;
            auto [before, from] = nucleus(syllable, segments);
            out += before;
            if (at == stressed && stress == Stress::primary) {
                out += "ˈ";
                const bool nextOnset = p + 1 < syllables->size() && !(*syllables)[p + 1].onset.empty();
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
