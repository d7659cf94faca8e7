/*
 * Turns text into phonemes clause by clause. Normalised text is read lazily as tokens, then as
 * entries; words collect in a pending clause until a mark closes it. LuxClause then joins words
 * into known phrases, tags them from left to right and chooses pronunciations from right to left,
 * because a form can depend on the sound that follows it. The results and the closing marks are
 * appended to one output string, whose spaces are tidied at the end.
 */
#include "Vocalith/TTS/LuxTts/G2p/LuxTtsEnglishNormalizer.hpp"
#include "Vocalith/TTS/LuxTts/G2p/LuxTtsG2pTables.hpp"
#include "Vocalith/TTS/LuxTts/LuxTtsError.hpp"
#include "platform/unicode/UnicodeText.hpp"

#include <algorithm>
#include <deque>
#include <utility>

namespace vocalith {
namespace {

namespace uni = platform::unicode;

// start and end are half-open offsets in scalars, not in bytes of text. Two tokens touch when
// one's end equals the other's start, which is how hyphens and glued marks are recognised.
struct LuxRawToken {
    std::string text;
    std::size_t start = 0;
    std::size_t end = 0;
    char32_t first = 0;  // the text's first scalar
};

// Word and literal items use text and leave parts empty; a compound does the reverse.
struct LuxItem {
    enum class Kind { word, hyph, literal } kind = Kind::word;
    std::string text;                // the word or the literal phonemes
    std::vector<std::string> parts;  // of a hyphenated compound
};

// Exactly one of item and punctuation is set. The offsets cover the whole entry, for a compound
// from its first part to its last.
struct LuxEntry {
    std::optional<LuxItem> item;
    std::optional<std::string> punctuation;
    std::size_t start = 0;
    std::size_t end = 0;
};

// A stretch of the clause that is pronounced as one. start and length count items, and length is
// above 1 only for a phrase. The phrase pointer refers into the tables and is null for the other
// kinds. LuxClause::context fills in tag and pauseBefore after the units have been formed.
struct LuxUnit {
    enum class Kind { phrase, word, hyph, literal } kind = Kind::word;
    const LuxTtsG2p::PhraseEntry* phrase = nullptr;
    std::size_t start = 0;
    std::size_t length = 1;
    std::optional<std::string> tag;
    bool pauseBefore = false;
};

// The state a unit's pronunciation depends on, from the units to its right.
struct LuxContext {
    // atEnd and atStart are set afresh for each unit; the other three are carried over from the
    // unit to the right, so their starting values describe the end of a clause.
    bool atEnd = false;
    bool atStart = false;
    std::optional<std::string> nextFirstPhone;
    bool nextIsBreak = false;
    bool stressedAfter = false;
};

// Spoken for a "." with text touching it on both sides, as in "example.com".
constexpr std::string_view luxDotLiteral = "d\xCB\x88\xC9\x91\xCB\x90t";
// Spoken for a "!" with text touching it on both sides. The literal is split in two because a
// hexadecimal escape takes every hex digit after it: joined up, the "e" would be read as part of
// the escape before it.
constexpr std::string_view luxBangLiteral =
    "\xCB\x88\xC9\x9Bkskl\xC9\x99m\xCB\x8C"
    "e\xC9\xAA\xCA\x83\xC9\x99n";
// A following sound equal to this selects the rvar form. It is also what selectWord appends to an
// unstr form when the row's vowel form differs from mid by it.
constexpr std::string_view luxRhotic = "\xC9\xB9";
// Replaces the last sound of an unstr form before a vowel when the row's vowel form does the same
// to mid.
constexpr std::string_view luxFlap = "\xC9\xBE";

// The text's tokens one at a time: a run of letters and marks, a run of decimal digits, or any
// other single scalar; white space and line breaks only separate. An apostrophe inside a word
// ("don't") is the word's, and so is one after a final "s" ("the dogs' bowls"); any other closes a
// quote ('hello') and stands alone.
// Each token's UTF-8 is written here from its scalars, with no round trip through the Unicode
// library per token.
class LuxTokenCursor {
public:
    explicit LuxTokenCursor(const std::u32string& scalars) : s_(scalars) {}

    std::optional<LuxRawToken> next() {
        while (i_ < s_.size() && (uni::isWhiteSpace(s_[i_]) || uni::isNewline(s_[i_]))) ++i_;
        if (i_ == s_.size()) return std::nullopt;
        const char32_t c = s_[i_];
        // Starts one past the first scalar, so a token is never empty and each call moves forward,
        // whatever the scalar is.
        std::size_t j = i_ + 1;
        if (uni::isLetterOrMark(c))
            while (j < s_.size() && (uni::isLetterOrMark(s_[j]) || joinsWord(j))) ++j;
        else if (uni::isDecimalDigit(c))
            while (j < s_.size() && uni::isDecimalDigit(s_[j])) ++j;
        LuxRawToken token{{}, i_, j, c};
        for (std::size_t k = i_; k < j; ++k) uni::appendUtf8(token.text, s_[k]);
        i_ = j;
        return token;
    }

private:
    // Whether the apostrophe at `at`, which follows a letter or mark, belongs to the word.
    bool joinsWord(std::size_t at) const {
        // Only the ASCII apostrophe joins. at - 1 is valid because the caller starts one past the
        // token's first scalar.
        if (s_[at] != U'\'') return false;
        if (at + 1 < s_.size() && uni::isLetterOrMark(s_[at + 1])) return true;
        return s_[at - 1] == U's' || s_[at - 1] == U'S';
    }

    // Held by reference, so the string must outlive the cursor, as textScalars does in
    // phonemizeNormalized.
    const std::u32string& s_;
    std::size_t i_ = 0;
};

// The entries one at a time, reading at most two tokens ahead: a punctuation token, a word, or a
// hyphenated compound (letter-initial tokens joined by "-" with nothing between them). No token
// or entry is kept for the text as a whole, so a long text costs no more per token than a short
// one.
class LuxEntryCursor {
public:
    explicit LuxEntryCursor(const std::u32string& scalars) : tokens_(scalars) {}

    // ahead(0) has to succeed before take, which reads the front of the queue without checking it.
    std::optional<LuxEntry> next() {
        if (!ahead(0)) return std::nullopt;
        LuxRawToken token = take();
        const char32_t first = token.first;
        if (!uni::isLetterOrMark(first) && !uni::isDecimalDigit(first))
            return LuxEntry{std::nullopt, std::move(token.text), token.start, token.end};
        // A compound starts with a letter or mark, so a token of digits before a "-" stays a word
        // of its own.
        if (uni::isLetterOrMark(first) && hyphenFollows(token)) {
            LuxEntry entry{LuxItem{LuxItem::Kind::hyph, {}, {}}, std::nullopt, token.start, token.end};
            entry.item->parts.push_back(std::move(token.text));
            std::size_t end = token.end;
            // Each round uses up a hyphen and the part after it, and the test moves with end:
            // "state-of-the-art" gives four parts. hyphenFollows has already buffered both tokens,
            // so the two calls of take find them there.
            while (hyphenFollows(end)) {
                take();
                LuxRawToken part = take();
                end = part.end;
                entry.item->parts.push_back(std::move(part.text));
            }
            entry.end = end;
            return entry;
        }
        return LuxEntry{LuxItem{LuxItem::Kind::word, std::move(token.text), {}}, std::nullopt, token.start, token.end};
    }

private:
    // Token `k` after the ones taken, read when first asked for; null after the last.
    const LuxRawToken* ahead(std::size_t k) {
        // hyphenFollows keeps the pointer to token 0 while this loop may read token 1. That works
        // because push_back on a deque leaves references to its elements valid; a vector could
        // move them.
        while (ahead_.size() <= k) {
            auto token = tokens_.next();
            if (!token) return nullptr;
            ahead_.push_back(std::move(*token));
        }
        return &ahead_[k];
    }

    LuxRawToken take() {
        LuxRawToken token = std::move(ahead_.front());
        ahead_.pop_front();
        return token;
    }

    // A "-" glued to the token ending at `end` and to the token after it, which starts with a
    // letter or mark.
    bool hyphenFollows(std::size_t end) {
        // Testing after alone is enough: when a second token exists, so does the first, and hyphen
        // is not null.
        const LuxRawToken* hyphen = ahead(0);
        const LuxRawToken* after = ahead(1);
        return after != nullptr && hyphen->text == "-" && hyphen->start == end && hyphen->end == after->start &&
               uni::isLetterOrMark(after->first);
    }
    bool hyphenFollows(const LuxRawToken& token) { return hyphenFollows(token.end); }

    LuxTokenCursor tokens_;
    std::deque<LuxRawToken> ahead_;
};

// The last character begins at the second to last boundary. With fewer than two boundaries there
// is none, and the view is empty.
std::string_view luxLastCharacterOf(std::string_view text) {
    const auto bounds = uni::characterBoundaries(text);
    if (bounds.size() < 2) return {};
    return text.substr(bounds[bounds.size() - 2]);
}

// A character made of several scalars, such as a letter with a combining mark, does not count as a
// vowel, and neither does a missing one.
bool luxIsVowelCharacter(const std::optional<std::string>& character) {
    if (!character) return false;
    const auto s = uni::scalars(*character);
    return s.size() == 1 && LuxTtsPhonemes::isVowel(s.front());
}

// Skips stress marks so that the choice of a form before this text looks at its first sound. Empty
// text, or one of stress marks alone, gives none.
std::optional<std::string> luxFirstPhone(std::string_view text) {
    for (auto& character : uni::characters(text))
        if (character != LuxTtsPhonemes::primaryStress && character != LuxTtsPhonemes::secondaryStress)
            return std::move(character);
    return std::nullopt;
}

// A word read as nothing: none of its letters has a name to spell it by (a word of another script,
// or of marks alone) and the lexicon lacks it.
bool luxReadsAsNothing(const LuxTtsG2p& g2p, const std::string& word) {
    // One letter with a name is enough to make the word readable. The lexicon is asked only when
    // none has one.
    const auto bare = LuxTtsG2p::folded(word);
    for (const auto& character : uni::characters(uni::lowercased(bare ? *bare : word)))
        if (g2p.letters().contains(character)) return false;
    return g2p.lookup(word) == nullptr;
}

// The item without what reads as nothing, which is skipped, so that the words around it read as they
// would without it (a word spelled as nothing once left its stress marks alone): none for a word read
// as nothing, a compound without such parts (one part left is a word).
std::optional<LuxItem> luxReadable(const LuxTtsG2p& g2p, LuxItem item) {
    if (item.kind == LuxItem::Kind::word) {
        if (luxReadsAsNothing(g2p, item.text)) return std::nullopt;
    } else if (item.kind == LuxItem::Kind::hyph) {
        std::erase_if(item.parts, [&g2p](const std::string& part) { return luxReadsAsNothing(g2p, part); });
        if (item.parts.empty()) return std::nullopt;
        if (item.parts.size() == 1) return LuxItem{LuxItem::Kind::word, std::move(item.parts.front()), {}};
    }
    return item;
}

// True for an empty word as well; selectWord asks only about words of more than one character.
bool luxAllLetters(std::string_view word) {
    for (const auto& character : uni::characters(word))
        if (!uni::isLetterCharacter(character)) return false;
    return true;
}

// Pronounces one clause at a time in three steps: units forms phrases and single words, context
// marks them, and phonemizeClause picks the forms. It keeps nothing between clauses, so one object
// serves a whole text.
class LuxClause {
public:
    LuxClause(const LuxTtsG2p& g2p, const LuxTtsG2p::Tables& tables) : g2p_(g2p), tables_(tables) {}

    // Returns one string per unit, in text order, which can be fewer than the items when a phrase
    // joins several. breakBefore must have one value for each item.
    std::vector<std::string> phonemizeClause(const std::vector<LuxItem>& items, bool clauseInitial,
                                             const std::vector<bool>& breakBefore) const {
        std::vector<LuxUnit> units = this->units(items, clauseInitial, breakBefore);
        context(items, breakBefore, units);
        const std::size_t n = items.size();
        std::vector<std::string> out(units.size());
        LuxContext state;
        // Counts down because each choice needs the result to its right. Testing before the
        // decrement keeps the unsigned index from wrapping, also for a clause without units.
        for (std::size_t u = units.size(); u-- > 0;) {
            const LuxUnit& unit = units[u];
            state.atEnd = unit.start + unit.length == n;
            state.atStart = clauseInitial && unit.start == 0;
            const LuxItem& first = items[unit.start];
            std::string result;
            switch (unit.kind) {
                case LuxUnit::Kind::phrase: {
                    std::vector<std::string> tokens;
                    for (std::size_t k = 0; k < unit.length; ++k) tokens.push_back(items[unit.start + k].text);
                    result = selectPhrase(*unit.phrase, tokens, state);
                    break;
                }
                case LuxUnit::Kind::word: result = selectWord(first.text, unit.tag, state); break;
                case LuxUnit::Kind::hyph: result = selectHyph(first.parts, std::nullopt, state); break;
                case LuxUnit::Kind::literal: result = first.text; break;
            }
            // Only now does the state move on to this unit: until here it described the right-hand
            // neighbour. An empty result leaves no next sound.
            state.nextFirstPhone = luxFirstPhone(result);
            // A break before this unit is the break after the unit to its left, which is handled
            // next.
            state.nextIsBreak = unit.pauseBefore || breakBefore[unit.start];
            // Stays true once set, so it tells whether any unit further right in the clause has
            // primary stress, not just the next one.
            state.stressedAfter =
                state.stressedAfter || result.find(LuxTtsPhonemes::primaryStress) != std::string::npos;
            out[u] = std::move(result);
        }
        return out;
    }

private:
    // Decides whether a phrase may be used at this place. A mid, midcap, vowel or rvar form admits
    // it anywhere; with only a final form it must end the clause; with only start forms it must
    // open the clause, and end it too when atEndOnly is set.
    bool usable(const LuxTtsG2p::PhraseEntry& e, std::size_t i, std::size_t length, std::size_t n,
                bool clauseInitial) const {
        if (e.mid || e.midcap || e.vowel || e.rvar) return true;
        const bool endsClause = i + length == n;
        if (endsClause && e.final) return true;
        return i == 0 && clauseInitial && (e.start || e.startcap) && (!e.atEndOnly || endsClause);
    }

    std::vector<LuxUnit> units(const std::vector<LuxItem>& items, bool clauseInitial,
                               const std::vector<bool>& breakBefore) const {
        const std::size_t n = items.size();
        std::vector<LuxUnit> units;
        for (std::size_t i = 0; i < n;) {
            const LuxItem& item = items[i];
            if (item.kind != LuxItem::Kind::word) {
                units.push_back({item.kind == LuxItem::Kind::hyph ? LuxUnit::Kind::hyph : LuxUnit::Kind::literal,
                                 nullptr, i, 1, std::nullopt, false});
                ++i;
                continue;
            }
            LuxUnit unit{LuxUnit::Kind::word, nullptr, i, 1, std::nullopt, false};
            // Limited both by the items left and by the longest phrase in the table, so no key is
            // built that could not be found.
            const std::size_t longest = static_cast<std::size_t>(
                std::min<std::int64_t>(static_cast<std::int64_t>(n - i), tables_.maxPhraseLength));
            // The keys of every length that fits, built once as growing prefixes; a length that
            // does not fit (another kind, a break) ends the candidates.
            std::vector<std::string> keys{std::string(), uni::lowercased(item.text)};
            for (std::size_t k = i + 1; k < i + longest; ++k) {
                if (items[k].kind != LuxItem::Kind::word || breakBefore[k]) break;
                keys.push_back(keys.back() + " " + uni::lowercased(items[k].text));
            }
            // keys[length] holds the first length words joined by spaces, and keys[0] is a
            // placeholder. The longest usable phrase wins. Length 1 is not tried: a single word
            // keeps the word unit made above and goes to selectWord.
            for (std::size_t length = keys.size() - 1; length >= 2; --length) {
                const auto found = tables_.phrases.find(keys[length]);
                if (found == tables_.phrases.end() || !usable(found->second, i, length, n, clauseInitial)) continue;
                unit = {LuxUnit::Kind::phrase, &found->second, i, length, std::nullopt, false};
                break;
            }
            units.push_back(unit);
            i += unit.length;
        }
        return units;
    }

    // Expects lower case and folded apostrophes. The table comes before the endings because
    // cutting "n't" off "won't" or "can't" would leave "wo" and "ca"; "isn't" does reduce properly
    // to "is".
    std::string base(const std::string& w) const {
        static const std::unordered_map<std::string, std::string> contractionBase{
            {"won't", "will"}, {"can't", "can"}, {"shan't", "shall"}};
        if (const auto found = contractionBase.find(w); found != contractionBase.end()) return found->second;
        if (w.ends_with("n't")) return w.substr(0, w.size() - 3);
        if (w.ends_with("'ll")) return "will";
        if (w.ends_with("'ve")) return "have";
        if (w.ends_with("'s")) return "is";
        return w;
    }

    // Walks the units from left to right. A word gets its tag from the counters left by the words
    // before it, and only then changes them itself, so it never tags itself.
    void context(const std::vector<LuxItem>& items, const std::vector<bool>& breakBefore,
                 std::vector<LuxUnit>& units) const {
        const std::size_t n = items.size();
        // Each counter is the number of words an expectation still lasts. A word in verbf sets
        // verb to 2 and, unless it is also in verbextend, is counted off at once, leaving 1: the
        // next word is tagged "verb", and an ordinary one brings the counter to 0.
        int verb = 0, verbS = 0, past = 0, noun = 0;
        // Items since the last break, counting compounds, literals and each word of a phrase.
        std::size_t sinceBreak = 0;
        for (LuxUnit& unit : units) {
            if (breakBefore[unit.start]) sinceBreak = 0;
            if (unit.kind == LuxUnit::Kind::word) {
                const std::string lowered = uni::lowercased(items[unit.start].text);
                // The first expectation that holds decides, in the order verb, past, noun. verbS
                // applies only to a word ending in "s".
                if (verb > 0 || (verbS > 0 && lowered.ends_with('s')))
                    unit.tag = "verb";
                else if (past > 0)
                    unit.tag = "past";
                else if (noun > 0)
                    unit.tag = "noun";
                // A pause needs at least two items since the last break and is not placed before
                // the clause's last item. The pause word itself is not counted afterwards, so the
                // count restarts with the item after it.
                if (tables_.pauseWords.contains(lowered) && sinceBreak > 1 && unit.start != n - 1) {
                    unit.pauseBefore = true;
                    sinceBreak = 0;
                }
            }
            // The words inside a phrase get no tag but still move the counters, so what follows
            // the phrase is tagged as if they had stood alone.
            for (std::size_t k = unit.start; k < unit.start + unit.length; ++k) {
                if (items[k].kind == LuxItem::Kind::word) {
                    const std::string& t = items[k].text;
                    const std::string w = LuxTtsPhonemes::foldedApostrophes(uni::lowercased(t));
                    // A lower-case "i" is not the pronoun: it sets nothing but still uses up.
                    const bool pronounless = w == "i" && t != "I";
                    const std::string b = pronounless ? std::string() : base(w);
                    if (!pronounless) {
                        // The first set that holds the word wins, so a word listed in several acts
                        // by the earliest of them in this order.
                        if (tables_.pastf.contains(b)) {
                            past = 3, verb = 0, noun = 0;
                        } else if (tables_.verbf.contains(b)) {
                            verb = 2, verbS = 0, noun = 0;
                        } else if (tables_.verbsf.contains(b)) {
                            verbS = 2, verb = 0, past = 0, noun = 0;
                        } else if (tables_.nounf.contains(b)) {
                            noun = 2, verb = 0, verbS = 0, past = 0;
                        }
                    }
                    // Words in verbextend do not use an expectation up, so it reaches past them to
                    // the next word.
                    if (pronounless || !tables_.verbextend.contains(b)) {
                        for (int* counter : {&verb, &verbS, &past, &noun})
                            if (*counter > 0) --*counter;
                    }
                }
                if (!unit.pauseBefore) ++sinceBreak;
            }
        }
    }

    // Tries in turn spelling by letters, the form for the tag, the lexicon, and oovPron for a word
    // the lexicon lacks. Only a lexicon row has forms that vary with the context.
    std::string selectWord(const std::string& word, const std::optional<std::string>& flag, const LuxContext& c) const {
        const std::string lowered = uni::lowercased(word);
        // "USA" is spelled out, while the single letter "I" is not. A word with an apostrophe,
        // such as "DON'T", fails luxAllLetters and is read as a word.
        if (uni::characterCount(word) > 1 && uni::uppercased(word) == word && luxAllLetters(word) &&
            !tables_.allcapsWords.contains(lowered))
            return g2p_.spellLetters(word);
        if (flag)
            if (const auto forms = tables_.homographs.find(lowered); forms != tables_.homographs.end())
                if (const auto form = forms->second.find(*flag); form != forms->second.end()) return form->second;
        const LuxTtsG2p::Row* row = g2p_.lookup(word);
        if (row == nullptr) return g2p_.oovPron(word);
        // The clause end is tested before a break, and both fall back to mid when the row has no
        // special form.
        if (c.atEnd) return row->final.value_or(row->mid);
        if (c.nextIsBreak) return row->pause.value_or(row->mid);
        const bool beforeVowel = luxIsVowelCharacter(c.nextFirstPhone);
        // unstr is used when no unit further right in the clause has primary stress. With such a
        // stress to come, the forms below apply.
        if (row->unstr && !c.stressedAfter) {
            const std::string& unstr = *row->unstr;
            // There is no stored unstr form for use before a vowel, so it is derived from how the
            // row's vowel form differs from mid. If mid is "Xt" and vowel is "X" plus the flap, an
            // unstr of "Yt" becomes "Y" plus the flap. Both cases need unstr to end in the same
            // character as mid; otherwise it is used unchanged.
            if (beforeVowel && row->vowel && !row->mid.empty()) {
                const std::string_view last = luxLastCharacterOf(row->mid);
                const std::string midStem = row->mid.substr(0, row->mid.size() - last.size());
                if (*row->vowel == row->mid + std::string(luxRhotic) && unstr.ends_with(last))
                    return unstr + std::string(luxRhotic);
                if (*row->vowel == midStem + std::string(luxFlap) && unstr.ends_with(last))
                    return unstr.substr(0, unstr.size() - last.size()) + std::string(luxFlap);
            }
            return unstr;
        }
        // The following sound decides before the position does: a word that opens the clause takes
        // its start form only when neither rvar nor vowel applies.
        if (c.nextFirstPhone == luxRhotic && row->rvar) return *row->rvar;
        if (beforeVowel && row->vowel) return *row->vowel;
        if (c.atStart && row->start) return *row->start;
        return row->mid;
    }

    std::string selectHyph(const std::vector<std::string>& parts, const std::optional<std::string>& flag,
                           const LuxContext& c) const {
        std::string joined;
        for (const auto& part : parts) joined += (joined.empty() ? "" : "-") + part;
        // The compound as a whole is looked up first, hyphens included, and is then chosen like
        // any word.
        if (g2p_.lookup(joined) != nullptr) return selectWord(joined, flag, c);
        std::string out;
        for (std::size_t k = 0; k < parts.size(); ++k) {
            // Only the last part touches what follows, so it alone is chosen by context. The
            // earlier parts use mid, and the parts are joined without spaces.
            if (k + 1 == parts.size()) {
                LuxContext last = c;
                // The last part has other parts before it, so it does not open the clause even
                // when the compound does.
                last.atStart = false;
                out += selectWord(parts[k], std::nullopt, last);
            } else if (const LuxTtsG2p::Row* row = g2p_.lookup(parts[k])) {
                out += row->mid;
            } else {
                out += g2p_.oovPron(parts[k]);
            }
        }
        return out;
    }

    // Goes from the most specific form to the most general: the clause start first, with the
    // capitalised form ahead of the plain one, then the clause end, the following sound, and the
    // mid forms.
    std::string selectPhrase(const LuxTtsG2p::PhraseEntry& e, const std::vector<std::string>& tokens,
                             const LuxContext& c) const {
        bool capitalised = false;
        if (!tokens.empty() && !tokens.front().empty()) {
            const auto characters = uni::characters(tokens.front());
            const auto s = uni::scalars(characters.front());
            capitalised = !s.empty() && uni::isUppercase(s.front());
        }
        if (c.atStart && capitalised && e.startcap) return *e.startcap;
        if (c.atStart && e.start) return *e.start;
        if (c.atEnd && e.final) return *e.final;
        // The next sound counts only when speech runs on into it, with neither a clause end nor a
        // break between.
        const bool flowing = c.nextFirstPhone && !c.atEnd && !c.nextIsBreak;
        if (flowing && c.nextFirstPhone == luxRhotic && e.rvar) return *e.rvar;
        if (flowing && luxIsVowelCharacter(c.nextFirstPhone) && e.vowel) return *e.vowel;
        if (!c.atEnd && capitalised && e.midcap) return *e.midcap;
        if (!c.atEnd && e.mid) return *e.mid;
        // Reached when the entry has no form for this place, for example a phrase with only a mid
        // form at the end of a clause. The words are then read one by one, and only the last can
        // take its final form.
        std::string out;
        for (std::size_t k = 0; k < tokens.size(); ++k) {
            if (k > 0) out += ' ';
            const LuxTtsG2p::Row* row = g2p_.lookup(tokens[k]);
            if (row == nullptr)
                out += g2p_.oovPron(tokens[k]);
            else
                out += c.atEnd && k + 1 == tokens.size() ? row->final.value_or(row->mid) : row->mid;
        }
        return out;
    }

    const LuxTtsG2p& g2p_;
    const LuxTtsG2p::Tables& tables_;
};

// The last comparison is with the mark that mapPunctuations writes for "...".
bool luxClauseMark(std::string_view p) {
    return p == "," || p == "." || p == "!" || p == "?" || p == ";" || p == ":" || p == "\xE2\x80\xA6";
}

// These do not end a clause; they only put a break before the next word.
bool luxBracketOrQuote(std::string_view p) {
    return p == "\"" || p == "'" || p == "(" || p == ")" || p == "[" || p == "]" || p == "\xC2\xAB" || p == "\xC2\xBB";
}

// Spaces, tabs and the other space separators; line breaks stay.
bool luxTrimmable(char32_t c) { return c == U'\t' || uni::isSpaceSeparator(c); }

}  // namespace

// The size is checked before normalising, so an overlong text is refused before that work is done.
// The original size goes along as well, because spelling out numbers makes the text longer than
// what was sent.
std::string LuxTtsG2p::phonemize(std::string_view text) const {
    FrontendTextLimit::check(text.size(), LuxTtsError::textOverLimit);
    return phonemizeNormalized(LuxTtsEnglishNormalizer::normalize(text), text.size());
}

// Reads the entries in one pass, and keeps only the current clause and one entry on either side of
// a mark.
std::string LuxTtsG2p::phonemizeNormalized(std::string_view text, std::size_t sentBytes) const {
    FrontendTextLimit::check(text, sentBytes, LuxTtsError::textOverLimit);
    const std::u32string textScalars = uni::scalars(text);
    LuxEntryCursor entries(textScalars);
    const LuxClause clause(*this, *tables_);
    std::vector<LuxItem> items;
    std::vector<bool> breakBefore;
    bool pendingBreak = false;
    std::string output;
    // Ends the pending clause, if there is one, and resets its state. It also drops a waiting
    // break, so a closing quote before a full stop has no effect on the next clause.
    const auto close = [&] {
        if (!items.empty()) {
            std::string joined;
            // Units that came out empty are skipped, so they leave no stray spaces.
            for (const auto& unit : clause.phonemizeClause(items, true, breakBefore))
                if (!unit.empty()) joined += (joined.empty() ? "" : " ") + unit;
            output += joined;
        }
        items.clear();
        breakBefore.clear();
        pendingBreak = false;
    };
    // The entry before (its end) and the one after are all a mark's reading looks at.
    std::optional<std::size_t> previousEnd;
    // following is read before the entry is handled, since a mark must know whether something
    // touches it on the right. The loop ends when there was no following entry.
    for (std::optional<LuxEntry> entry = entries.next(), following; entry; entry = std::move(following)) {
        following = entries.next();
        // Taken for every entry, including a word skipped below, so a mark touching a skipped word
        // still counts as touching something.
        const std::optional<std::size_t> before = std::exchange(previousEnd, entry->end);
        if (entry->item) {
            auto item = luxReadable(*this, std::move(*entry->item));
            // A waiting break is kept for the next word that is read.
            if (!item) continue;
            items.push_back(std::move(*item));
            breakBefore.push_back(pendingBreak);
            pendingBreak = false;
            continue;
        }
        std::string p = *entry->punctuation;
        // Handled as ";" from here on, so these marks close the clause and are written as "; ".
        if (p == "\xE2\x80\x94" || p == "\xE2\x80\x93") p = ";";
        if (luxClauseMark(p)) {
            const bool glued = before && following && *before == entry->start && entry->end == following->start;
            // In "example.com" the "." becomes an item between the two words and the clause goes
            // on. A comma glued on both sides is ignored, so the words around it also stay in one
            // clause.
            if (glued && (p == "." || p == "!")) {
                items.push_back({LuxItem::Kind::literal, std::string(p == "." ? luxDotLiteral : luxBangLiteral), {}});
                breakBefore.push_back(false);
            } else if (glued && p == ",") {
            } else if ((glued && p == "?") || p == "\xE2\x80\xA6") {
                // Closes the clause but writes no mark.
                close();
            } else {
                close();
                // The clause goes out first and the mark after it. Only ",", ";" and ":" bring a
                // space; ".", "!" and "?" do not.
                output += p;
                if (p == "," || p == ";" || p == ":") output += ' ';
            }
        } else if (luxBracketOrQuote(p) && !items.empty()) {
            // A bracket or quote before the first word of a clause has nothing to separate and is
            // ignored, as is any other mark not handled above.
            pendingBreak = true;
        }
    }
    // Text that does not end in a mark still has its last clause pending.
    close();
    // One space at most between anything, none at either end.
    std::string collapsed;
    collapsed.reserve(output.size());
    for (const char c : output)
        if (!(c == ' ' && !collapsed.empty() && collapsed.back() == ' ')) collapsed += c;
    const std::u32string scalars = uni::scalars(collapsed);
    std::size_t from = 0;
    std::size_t to = scalars.size();
    while (from < to && luxTrimmable(scalars[from])) ++from;
    while (to > from && luxTrimmable(scalars[to - 1])) --to;
    // With nothing to trim, the string is returned without being encoded again.
    if (from == 0 && to == scalars.size()) return collapsed;
    return uni::utf8(std::u32string_view(scalars).substr(from, to - from));
}

}  // namespace vocalith
