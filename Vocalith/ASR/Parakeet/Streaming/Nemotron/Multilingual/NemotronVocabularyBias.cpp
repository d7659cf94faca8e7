/*
 * Turns custom vocabulary terms into a boost list for the next token. make() reduces each usable
 * surface to its piece form, indexes the vocabulary pieces by the same normalised spelling, builds
 * the trie and works out which pieces may open a term. Afterwards observe() appends the spelling
 * of an emitted token to a bounded tail, and candidates() looks for term prefixes at the end of
 * that tail and adds the pieces that carry them on. The list is cached until the tail changes, so
 * tokens must be observed in the order they are emitted.
 */
#include "Vocalith/ASR/Parakeet/Streaming/Nemotron/Multilingual/NemotronVocabularyBias.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

namespace vocalith {
namespace {

// ICU strings hold UTF-16, where a scalar above U+FFFF takes two units: char32At joins the pair
// and U16_LENGTH steps over both.
std::u32string scalarsOf(const icu::UnicodeString& text) {
    std::u32string out;
    for (int32_t i = 0; i < text.length();) {
        const UChar32 c = text.char32At(i);
        out.push_back(static_cast<char32_t>(c));
        i += U16_LENGTH(c);
    }
    return out;
}

icu::UnicodeString unicodeOf(const std::string& text) { return icu::UnicodeString::fromUTF8(text); }

bool isWhiteSpace(UChar32 c) { return u_hasBinaryProperty(c, UCHAR_WHITE_SPACE) != 0; }

bool isSpecialPiece(const std::string& piece) {
    return piece.size() >= 2 && piece.front() == '<' && piece.back() == '>';
}

// Extended grapheme clusters of the text, each as its scalars.
std::vector<std::u32string> graphemes(const icu::UnicodeString& text) {
    std::vector<std::u32string> clusters;
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> it(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status) || !it) {
        // Without a break iterator each scalar stands as its own cluster, so a letter with a
        // combining mark then counts as two characters.
        for (char32_t c : scalarsOf(text)) clusters.push_back(std::u32string(1, c));
        return clusters;
    }
    it->setText(text);
    int32_t start = it->first();
    for (int32_t end = it->next(); end != icu::BreakIterator::DONE; start = end, end = it->next()) {
        icu::UnicodeString cluster;
        text.extract(start, end - start, cluster);
        clusters.push_back(scalarsOf(cluster));
    }
    return clusters;
}

bool allWhiteSpace(const std::u32string& cluster) {
    return std::all_of(cluster.begin(), cluster.end(),
                       [](char32_t c) { return isWhiteSpace(static_cast<UChar32>(c)); });
}

}  // namespace

// Kana, Han (with Extension A and the compatibility block) and Hangul syllables. Half-width kana
// and ideographs above U+FFFF fall outside these ranges.
bool NemotronVocabularyBias::isCJK(char32_t c) {
    return (c >= 0x3040 && c <= 0x30FF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF) ||
           (c >= 0xAC00 && c <= 0xD7AF) || (c >= 0xF900 && c <= 0xFAFF);
}

bool NemotronVocabularyBias::containsLexicalContent(const std::string& text) {
    for (char32_t c : scalarsOf(unicodeOf(text))) {
        const uint32_t mask = U_MASK(u_charType(static_cast<UChar32>(c)));
        if (mask & (U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK)) return true;
    }
    return false;
}

// Terms and vocabulary pieces both pass through here, so that a composed "é" and an "e" with a
// combining accent compare equal. If ICU cannot supply NFC, the lower-cased text is used as it is.
// The normaliser instance belongs to ICU and must not be deleted.
std::u32string NemotronVocabularyBias::normalised(const std::string& text) {
    icu::UnicodeString lower = unicodeOf(text);
    lower.toLower(icu::Locale::getRoot());
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
    if (U_FAILURE(status) || !nfc) return scalarsOf(lower);
    const icu::UnicodeString composed = nfc->normalize(lower, status);
    return U_FAILURE(status) ? scalarsOf(lower) : scalarsOf(composed);
}

float NemotronVocabularyBias::effectiveBoost(const CustomVocabularyTerm& term, float defaultBoost) {
    // NaN fails the comparison and takes the default too.
    if (term.weight && *term.weight <= weightCeiling) return *term.weight;
    return defaultBoost;
}

std::vector<std::string> NemotronVocabularyBias::usableSurfaces(const CustomVocabularyTerm& term, float defaultBoost) {
    std::vector<std::string> usable;
    // Written as a negated comparison so that a NaN default boost also yields no surfaces.
    if (!(effectiveBoost(term, defaultBoost) > 0)) return usable;
    std::vector<std::string> surfaces{term.text};
    if (term.aliases) surfaces.insert(surfaces.end(), term.aliases->begin(), term.aliases->end());
    for (const auto& surface : surfaces) {
        if (CustomVocabularyLimits::tooLong(surface)) continue;
        const icu::UnicodeString text = unicodeOf(surface);
        const auto scalars = scalarsOf(text);
        const bool cjk = std::any_of(scalars.begin(), scalars.end(), isCJK);
        // Whitespace removed first, so that "A I" counts two characters.
        icu::UnicodeString compact;
        for (char32_t c : scalars)
            if (!isWhiteSpace(static_cast<UChar32>(c))) compact.append(static_cast<UChar32>(c));
        const std::size_t characters = graphemes(compact).size();
        // Short surfaces would match too much ordinary speech: "AI" has two characters and is
        // dropped, while "東京" also has two but passes because it holds CJK.
        if (characters >= 3 || (cjk && characters >= 2)) usable.push_back(surface);
    }
    return usable;
}

// "New York" becomes "▁new▁york". A surface that starts with a CJK character gets no marks at all,
// and its spaces simply vanish.
std::u32string NemotronVocabularyBias::pieceForm(const std::string& surface) {
    const std::u32string s = normalised(surface);
    icu::UnicodeString text;
    for (char32_t c : s) text.append(static_cast<UChar32>(c));
    const bool cjkStart = !s.empty() && isCJK(s.front());
    std::u32string form;
    bool atWordStart = true;
    for (const auto& cluster : graphemes(text)) {
        if (allWhiteSpace(cluster)) {
            atWordStart = true;
            continue;
        }
        if (atWordStart && !cjkStart) form.push_back(wordStartMark);
        atWordStart = false;
        form += cluster;
    }
    return form;
}

std::unique_ptr<NemotronVocabularyBias> NemotronVocabularyBias::make(const std::vector<CustomVocabularyTerm>& terms,
                                                                     const std::map<int64_t, std::string>& pieces,
                                                                     float defaultBoost) {
    auto bias = std::make_unique<NemotronVocabularyBias>();
    for (const auto& term : terms) {
        const float boost = effectiveBoost(term, defaultBoost);
        for (const auto& surface : usableSurfaces(term, defaultBoost)) {
            auto form = pieceForm(surface);
            // The longest piece form sets how many scalars of recent output can matter for a
            // match.
            bias->tailCap_ = std::max<int64_t>(bias->tailCap_, static_cast<int64_t>(form.size()));
            bias->entries_.push_back({std::move(form), boost});
        }
    }
    if (bias->entries_.empty()) return nullptr;
    for (const auto& [id, piece] : pieces) {
        // Bracketed pieces such as "<de>" are left out of both indexes, so they are neither
        // boosted nor added to the tail.
        if (isSpecialPiece(piece)) continue;
        auto key = normalised(piece);
        bias->longestPiece_ = std::max(bias->longestPiece_, key.size());
        // Pieces that differ only in case share a key, so "▁The" and "▁the" are boosted together.
        bias->idsByPiece_[key].push_back(id);
        bias->pieceById_[id] = std::move(key);
    }
    auto& trie = bias->trie_;
    for (std::size_t j = 0; j < bias->entries_.size(); ++j) {
        std::size_t node = 0;
        for (char32_t c : bias->entries_[j].pieceForm) {
            // trie.size() is the index the next appended node will get; it is stored only when
            // this scalar has no child here yet.
            const auto [child, added] = trie[node].children.try_emplace(c, trie.size());
            if (added) trie.emplace_back();
            node = child->second;
            // An entry is recorded at every node along its path, so the node reached by a prefix
            // lists at once the entries that begin with it.
            trie[node].entryIndices.push_back(j);
        }
    }
    // This must come last: continuation() reads idsByPiece_ and longestPiece_, which the loop over
    // the pieces fills.
    for (const auto& entry : bias->entries_) bias->continuation(entry, 0, bias->freshStartCandidates_);
    return bias;
}

// Grows a prefix of the rest of the form by one scalar at a time and boosts the pieces spelled
// exactly like it. For "▁kubernetes" at offset 3, after "▁ku", it tries "b", "be", "ber" and so
// on.
void NemotronVocabularyBias::continuation(const Entry& entry, std::size_t offset,
                                          std::unordered_map<int64_t, float>& into) const {
    const std::u32string& form = entry.pieceForm;
    const bool markInitial = !form.empty() && form.front() == wordStartMark;
    std::u32string p;
    int64_t letters = 0;
    // No piece spells more than the longest one: the walk ends there, not at the end of a long term.
    const std::size_t end = std::min(form.size(), offset + longestPiece_);
    for (std::size_t k = offset; k < end; ++k) {
        p.push_back(form[k]);
        if (form[k] != wordStartMark) ++letters;
        // A piece that is only the word-start mark fits the start of any word, so it is not
        // boosted.
        if (p.size() == 1 && p.front() == wordStartMark) continue;
        // "▁k" never starts "▁kubernetes": a fresh start needs two letters after the mark.
        if (offset == 0 && markInitial && letters < 2) continue;
        const auto ids = idsByPiece_.find(p);
        if (ids == idsByPiece_.end()) continue;
        for (int64_t id : ids->second) {
            const auto it = into.find(id);
            // A piece wanted by several terms takes the highest of their boosts; boosts are not
            // added up.
            if (it == into.end() || entry.boost > it->second) into[id] = entry.boost;
        }
    }
}

void NemotronVocabularyBias::observe(int64_t tokenId) {
    const auto it = pieceById_.find(tokenId);
    // An id with no indexed piece leaves both the tail and the cached list as they were.
    if (it == pieceById_.end()) return;
    tail_ += it->second;
    // Only the last tailCap_ scalars stay, since a longer suffix cannot be the beginning of any
    // term.
    if (static_cast<int64_t>(tail_.size()) > tailCap_)
        tail_.erase(0, tail_.size() - static_cast<std::size_t>(tailCap_));
    cached_.reset();
}

void NemotronVocabularyBias::resetMatchState() {
    tail_.clear();
    cached_.reset();
}

// The returned reference holds only until the next observe() that changes the tail or the next
// resetMatchState(), which destroy the cached list.
const std::vector<NemotronVocabularyBias::Candidate>& NemotronVocabularyBias::candidates() {
    if (cached_) return *cached_;
    std::unordered_map<int64_t, float> m = freshStartCandidates_;
    const std::size_t n = tail_.size();
    const std::size_t w = std::min<std::size_t>(static_cast<std::size_t>(tailCap_), n);
    // Each suffix of the tail is tried as a term prefix. With "▁use▁ku" and the term
    // "▁kubernetes", n is 7 and the suffix at s = 4 is "▁ku": the walk reaches a node, matched is
    // 3, and the term continues from offset 3.
    for (std::size_t s = n - w; s < n; ++s) {
        std::optional<std::size_t> node = 0;
        for (std::size_t i = s; i < n && node; ++i) {
            const auto& children = trie_[*node].children;
            const auto child = children.find(tail_[i]);
            node = child == children.end() ? std::nullopt : std::optional<std::size_t>(child->second);
        }
        if (!node) continue;
        const std::size_t matched = n - s;
        // An entry already spelled in full has nothing left to continue and is skipped.
        for (std::size_t index : trie_[*node].entryIndices)
            if (entries_[index].pieceForm.size() > matched) continuation(entries_[index], matched, m);
    }
    std::vector<Candidate> list;
    list.reserve(m.size());
    // The order follows the hash map, so callers must not rely on it.
    for (const auto& [id, boost] : m) list.push_back({id, boost});
    cached_ = std::move(list);
    return *cached_;
}

}  // namespace vocalith
