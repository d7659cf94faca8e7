// Protection of vocabulary terms the recogniser already produced, and the surface details
// (possessive endings, surrounding punctuation) a replacement carries over from the words it replaces.
#include "Vocalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/Rescorer/VocabularyRescorer.hpp"
#include "Vocalith/Shared/StringUtils.hpp"
#include "Vocalith/Shared/TextUtils.hpp"
#include "platform/unicode/UnicodeText.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <map>
#include <set>

namespace vocalith {
namespace {

// Entries are compared with whole characters, not bytes, so a multi-byte mark such as the ellipsis
// matches as one unit. The apostrophe is left out because possessive endings are handled
// separately.
constexpr std::array<std::string_view, 13> closingPunctuation{".", ",", "!", "?",  ";",      ":",     "\u2026",
                                                              ")", "]", "}", "\"", "\u201D", "\u00BB"};
constexpr std::array<std::string_view, 8> openingPunctuation{"(",      "[",      "{",      "\"",
                                                             "\u201C", "\u00AB", "\u00BF", "\u00A1"};

template <size_t N>
bool isProtectedMember(const std::array<std::string_view, N>& set, std::string_view character) {
    return std::find(set.begin(), set.end(), character) != set.end();
}

// Works on the UTF-8 bytes: the typographic apostrophe takes three of them, so the index skips two
// here and the loop's own increment skips the third. Other bytes are copied unchanged.
std::string replacingTypographicApostrophes(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text.substr(i).starts_with("\u2019")) {
            out += '\'';
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// Drops both characters of "'s" but only the apostrophe of "s'", because there the s belongs to
// the word: "driver's" gives "driver" and "drivers'" gives "drivers". Only the straight apostrophe
// and a lower-case s are recognised, so callers pass a canonicalKey.
std::string possessiveStripped(std::string text) {
    if (text.ends_with("'s"))
        text.resize(text.size() - 2);
    else if (text.ends_with("s'"))
        text.pop_back();
    return text;
}

// Spaces, hyphens and apostrophes vanish, so "new york" and "new-york" both give "newyork" and
// word boundaries no longer affect a comparison.
std::string lettersAndDigits(std::string_view normalized) {
    std::string out;
    for (const auto& character : platform::unicode::characters(normalized))
        if (platform::unicode::isLetterCharacter(character) || platform::unicode::isNumberCharacter(character))
            out += character;
    return out;
}

// Without leading and trailing punctuation scalars; apostrophes (' and ’) are kept.
std::string trimmedOfPunctuation(std::string_view text) {
    const auto all = platform::unicode::scalars(text);
    const auto trims = [](char32_t c) { return c != U'\'' && c != U'\u2019' && platform::unicode::isPunctuation(c); };
    // The range [first, last) can shrink to nothing but never invert, so text made up entirely of
    // punctuation yields an empty string.
    size_t first = 0;
    size_t last = all.size();
    while (first < last && trims(all[first])) ++first;
    while (last > first && trims(all[last - 1])) --last;
    return platform::unicode::utf8(std::u32string_view(all).substr(first, last - first));
}

std::string concatenated(const std::vector<std::string>& characters, size_t from, size_t to) {
    std::string out;
    for (size_t i = from; i < to; ++i) out += characters[i];
    return out;
}

// The normalised forms a candidate's phrase is compared with: the term, then its alias.
std::vector<std::string> candidateForms(const VocabularyRescorer::CTCMatchCandidate& candidate) {
    std::vector<std::string> forms{possessiveStripped(VocabularyRescorer::canonicalKey(candidate.vocabTerm))};
    if (candidate.matchedAlias)
        forms.push_back(possessiveStripped(VocabularyRescorer::canonicalKey(*candidate.matchedAlias)));
    return forms;
}

// The candidate must have at least one span index, since front and back are read unchecked;
// callers test for that first. Only the two ends are used, so the indices have to be ascending and
// without gaps.
IndexRange spanOf(const VocabularyRescorer::CTCMatchCandidate& candidate) {
    const int64_t last = candidate.spanIndices.back();
    // The exclusive end saturates at the largest integer, because adding one there would overflow.
    return {candidate.spanIndices.front(), last == std::numeric_limits<int64_t>::max() ? last : last + 1};
}

}  // namespace

// Apostrophes are unified before the normalisation, so both spellings of "driver's" lead to the
// same key. Text must go through this function on both sides of a comparison for the keys to
// agree.
std::string VocabularyRescorer::canonicalKey(std::string_view text) {
    return normalizeForSimilarity(replacingTypographicApostrophes(text));
}

// Groups the term keys by word count, then slides a window of each such size over the recognised
// words and looks the window's phrase up in that group. Every hit is stored twice: by key, for
// protectedSearchWindow, and in one flat list, for preservesRecognizedSpans.
VocabularyRescorer::RecognizedVocabularySpans VocabularyRescorer::recognizedVocabularySpans(
    const std::vector<WordTiming>& wordTimings, const std::vector<CustomVocabularyTerm>& canonicalTerms) {
    std::map<size_t, std::set<std::string>> keysByLength;
    for (const auto& term : canonicalTerms) {
        auto key = canonicalKey(term.text);
        const size_t n = spaceSeparatedWords(key).size();
        // Keys without words, or with more words than were recognised, can fill no window. The set
        // also merges terms that share a key.
        if (n >= 1 && n <= wordTimings.size()) keysByLength[n].insert(std::move(key));
    }
    // A word that normalises to nothing keeps its empty entry, so positions here stay equal to
    // indices into wordTimings.
    std::vector<std::string> normalized;
    normalized.reserve(wordTimings.size());
    for (const auto& word : wordTimings) normalized.push_back(canonicalKey(word.word));

    RecognizedVocabularySpans spans;
    std::set<IndexRange> occurrences;
    for (const auto& [n, keys] : keysByLength) {
        for (size_t i = 0; i + n <= normalized.size(); ++i) {
            std::vector<std::string> words;
            // Empty entries are left out of the phrase to avoid double spaces, but they still
            // occupy a place in the window and in the reported range.
            for (size_t j = i; j < i + n; ++j)
                if (!normalized[j].empty()) words.push_back(normalized[j]);
            const std::string phrase = joined(words, " ");
            std::vector<std::string> variants{phrase};
            // A possessive counts as an occurrence of the plain term too: "acme's" is looked up as
            // itself and as "acme". The length test keeps a bare "'s" from being stripped to an
            // empty phrase.
            if (platform::unicode::characterCount(phrase) >= 3 && (phrase.ends_with("'s") || phrase.ends_with("s'")))
                variants.push_back(possessiveStripped(phrase));
            const IndexRange range{static_cast<int64_t>(i), static_cast<int64_t>(i + n)};
            for (const auto& variant : variants) {
                if (!keys.contains(variant)) continue;
                occurrences.insert(range);
                spans.rangesByTerm[variant].push_back(range);
            }
        }
    }
    // The set has already sorted the ranges and merged a window that matched under both variants.
    spans.ranges.assign(occurrences.begin(), occurrences.end());
    return spans;
}

// Tells whether a replacement leaves the terms already recognised under it intact. A recognised
// range that the span cuts through is refused; one lying wholly inside the span must reappear in
// the replacement, at the matching position.
bool VocabularyRescorer::preservesRecognizedSpans(const CTCMatchCandidate& candidate,
                                                  const RecognizedVocabularySpans& recognizedSpans,
                                                  const std::vector<WordTiming>& wordTimings) {
    if (candidate.spanIndices.empty()) return false;
    const IndexRange span = spanOf(candidate);
    // The replacement is judged in the form it would be written, with any possessive carried over,
    // and then reduced to letters and digits like the words it is compared with.
    const std::string r =
        lettersAndDigits(canonicalKey(preservingPossessive(candidate.vocabTerm, candidate.originalPhrase)));
    for (const auto& q : recognizedSpans.ranges) {
        if (!q.overlaps(span)) continue;
        if (!span.contains(q)) return false;
        std::string words;
        for (int64_t i = std::max<int64_t>(q.lower, 0); i < q.upper && i < static_cast<int64_t>(wordTimings.size());
             ++i)
            words += wordTimings[static_cast<size_t>(i)].word;
        const std::string t = lettersAndDigits(canonicalKey(words));
        if (t.empty()) continue;
        if (r.empty()) return false;
        bool accepted = false;
        // Each occurrence is tried, overlapping ones included, because an early one may sit at the
        // wrong position while a later one fits.
        for (size_t at = r.find(t); at != std::string::npos && !accepted; at = r.find(t, at + 1)) {
            const bool atStart = at == 0;
            const bool atEnd = at + t.size() == r.size();
            // The recognised term must touch an edge of the replacement exactly when its range
            // touches that edge of the span. With span 3..5 and "acme" at 3..4, the replacement
            // "acmecloudbase" is accepted: the match is at 0 and ends at 4 of 13. The replacement
            // "acme" is refused, as it also reaches the end and so swallows the second word. When
            // the range equals the span, both texts must be identical.
            accepted = (q.lower == span.lower) == atStart && (q.upper == span.upper) == atEnd;
        }
        if (!accepted) return false;
    }
    return true;
}

// Converts a time to a frame number between 0 and frameCount inclusive, so the result can also
// serve as an exclusive end. With frames of 0.125 s, 1.3 s is 10.4 frames: 10 when truncated or
// floored, 11 with ceiling.
std::optional<int64_t> VocabularyRescorer::frameIndex(double seconds, double frameDuration, FrameRounding rounding,
                                                      int64_t frameCount) {
    // Written as a negation so that a duration that is not a number is rejected along with zero
    // and negative ones.
    if (!(frameDuration > 0)) return std::nullopt;
    const double quotient = seconds / frameDuration;
    if (!std::isfinite(quotient)) return std::nullopt;
    const double rounded = rounding == FrameRounding::truncate ? std::trunc(quotient)
                           : rounding == FrameRounding::floor  ? std::floor(quotient)
                                                               : std::ceil(quotient);
    // The clamp happens while the value is still a double, because casting one outside the
    // integer's range is undefined.
    const double clamped = std::clamp(rounded, 0.0, static_cast<double>(std::max<int64_t>(frameCount, 0)));
    return static_cast<int64_t>(clamped);
}

// Starts from the span widened by the margin on both sides, then pulls in whichever side runs into
// a recognised term that could be mistaken for this one. An empty range means there is nothing to
// search; the flag reports a conflicting term directly beside the span.
VocabularyRescorer::SearchWindow VocabularyRescorer::protectedSearchWindow(
    const CTCMatchCandidate& candidate, const std::vector<WordTiming>& wordTimings,
    const RecognizedVocabularySpans& recognizedSpans, double frameDuration, int64_t frameCount, double marginSeconds) {
    const double d = frameDuration;
    const int64_t frames = std::max<int64_t>(frameCount, 0);
    const auto margin = frameIndex(marginSeconds, d, FrameRounding::truncate, frames);
    const auto a = frameIndex(candidate.spanStartTime, d, FrameRounding::truncate, frames);
    const auto b = frameIndex(candidate.spanEndTime, d, FrameRounding::truncate, frames);
    if (!margin || !a || !b || !std::isfinite(marginSeconds)) return {};
    // The margin was clamped like the times, so a negative one counts as zero. With frames of
    // 0.125 s, a span of 2.0 to 2.5 s and a margin of 0.5 s, the window is 16 - 4 = 12 to 20 + 4 =
    // 24, if that many frames exist.
    int64_t lower = std::max<int64_t>(*a - *margin, 0);
    int64_t upper = std::min<int64_t>(*b + *margin, frames);
    if (candidate.spanIndices.empty()) return {{lower, std::max(lower, upper)}, false};

    const IndexRange span = spanOf(candidate);
    const std::string termKey = canonicalKey(candidate.vocabTerm);
    const auto termWords = spaceSeparatedWords(termKey);
    std::vector<std::string> spanWords;
    for (int64_t i = std::max<int64_t>(span.lower, 0); i < span.upper && i < static_cast<int64_t>(wordTimings.size());
         ++i) {
        // One recognised word may normalise to several words or to none, so the pieces are
        // gathered in a flat list before prefixes and suffixes are compared.
        const auto wordPieces = spaceSeparatedWords(canonicalKey(wordTimings[static_cast<size_t>(i)].word));
        spanWords.insert(spanWords.end(), wordPieces.begin(), wordPieces.end());
    }

    std::vector<IndexRange> conflicts;
    for (const auto& [key, ranges] : recognizedSpans.rangesByTerm) {
        if (key == termKey) {
            // The term is already recognised within these words, so the window is empty. Its
            // occurrences elsewhere are conflicts, since their audio would match the term just as
            // well.
            for (const auto& range : ranges)
                if (range.overlaps(span)) return {{lower, lower}, false};
            conflicts.insert(conflicts.end(), ranges.begin(), ranges.end());
            continue;
        }
        const auto keyWords = spaceSeparatedWords(key);
        const size_t k = keyWords.size();
        // Only a shorter key can be a proper beginning or end of the term. The test also keeps the
        // iterator offsets by k below inside termWords.
        if (k >= termWords.size()) continue;
        const auto equalsKey = [&](auto first, auto last) {
            return std::equal(first, last, keyWords.begin(), keyWords.end());
        };
        // True when the key opens the term but does not open the span. For the term "acme cloud"
        // over "ackme cloud", a separate "acme" just before the span could lend its audio to the
        // term's first word. The suffix test mirrors this for a key after the span. Taking the
        // smaller of k and the span's length keeps the iterators valid when the span has fewer
        // words.
        const bool prefix = equalsKey(termWords.begin(), termWords.begin() + static_cast<std::ptrdiff_t>(k)) &&
                            !equalsKey(spanWords.begin(),
                                       spanWords.begin() + static_cast<std::ptrdiff_t>(std::min(k, spanWords.size())));
        const bool suffix =
            equalsKey(termWords.end() - static_cast<std::ptrdiff_t>(k), termWords.end()) &&
            !equalsKey(spanWords.end() - static_cast<std::ptrdiff_t>(std::min(k, spanWords.size())), spanWords.end());
        for (const auto& range : ranges) {
            if (range.overlaps(span)) continue;
            if ((suffix && range.lower >= span.upper) || (prefix && range.upper <= span.lower))
                conflicts.push_back(range);
        }
    }

    bool duplicate = false;
    const auto words = static_cast<int64_t>(wordTimings.size());
    for (const auto& c : conflicts) {
        if (c.empty() || c.lower < 0 || c.upper > words) continue;  // not ranges of these words
        const double cs = wordTimings[static_cast<size_t>(c.lower)].startTime;
        const double ce = wordTimings[static_cast<size_t>(c.upper - 1)].endTime;
        // Words sharing more than a millisecond with the span cannot be cut away without cutting
        // into the span itself.
        if (std::min(candidate.spanEndTime, ce) - std::max(candidate.spanStartTime, cs) > 0.001) continue;
        // One of the two differences is the distance, whichever side the conflict is on. For a
        // span of 2.0 to 2.4 s and a conflict of 2.5 to 2.9 s they are 0.1 and -0.9, so the gap is
        // 0.1.
        const double gap = std::max(cs - candidate.spanEndTime, candidate.spanStartTime - ce);
        if (gap <= marginSeconds + 0.001 && (c.upper == span.lower || c.lower == span.upper)) duplicate = true;
        // Overlapping ranges were excluded earlier, so a conflict lies either wholly after the
        // span, and limits the end, or wholly before it, and limits the start.
        if (c.upper > span.lower) {
            // The millisecond keeps a time that sits on a frame boundary from slipping into the
            // neighbouring frame through rounding: with frames of 0.125 s, 2.501 s still floors to
            // frame 20. The ceiling below subtracts it for the same reason.
            const auto stop = frameIndex(cs + 0.001, d, FrameRounding::floor, frames);
            if (!stop) return {{lower, lower}, duplicate};
            upper = std::min(upper, *stop);
        } else {
            const auto start = frameIndex(ce - 0.001, d, FrameRounding::ceiling, frames);
            if (!start) return {{lower, lower}, duplicate};
            lower = std::max(lower, *start);
        }
    }
    // Conflicts on both sides can push the limits past each other; the window then collapses to
    // empty instead of inverting.
    return {{lower, std::max(lower, upper)}, duplicate};
}

// Detects a possessive ending on the recognised phrase, then returns the replacement unchanged
// unless that ending really belongs to the words being replaced and the replacement lacks it.
std::string VocabularyRescorer::preservingPossessive(std::string_view replacement, std::string_view recognizedPhrase) {
    const std::string trimmed = trimmedOfPunctuation(recognizedPhrase);
    const std::string lowered = platform::unicode::lowercased(replacingTypographicApostrophes(trimmed));
    size_t possessive = 0;
    if (lowered.ends_with("'s"))
        possessive = 2;
    else if (lowered.ends_with("s'"))
        possessive = 1;
    else
        return std::string(replacement);
    const auto characters = platform::unicode::characters(trimmed);
    // With fewer than three characters there is no word in front of the ending.
    if (characters.size() < 3) return std::string(replacement);
    const std::string nr = canonicalKey(replacement);
    if (nr.ends_with("'s") || nr.ends_with("'")) return std::string(replacement);
    const std::string nb = canonicalKey(concatenated(characters, 0, characters.size() - possessive));
    const auto baseWords = spaceSeparatedWords(nb);
    // In a longer phrase the possessive sits on the last word. If the replacement resembles the
    // phrase without that word at least as well, it does not stand for that word and must not
    // inherit the ending: for "acme driver's" and "Acme", the leading part "acme" fits better than
    // "acmedriver".
    if (baseWords.size() >= 2) {
        const std::vector<std::string> head(baseWords.begin(), baseWords.end() - 1);
        const std::string lnr = lettersAndDigits(nr);
        const float whole = stringSimilarity(lettersAndDigits(nb), lnr);
        const float leading = stringSimilarity(lettersAndDigits(joined(head, " ")), lnr);
        if (!(whole > leading)) return std::string(replacement);
    }
    if (possessive == 2) {
        // The recognised "'s" may be just the term's own final s. For "river's" and the
        // replacement "Rivers", "river" is at distance 0 from "river" but 1 from "rivers", so no
        // second s is added.
        if (nr.ends_with('s') && StringUtils::levenshteinDistance(nb, std::string_view(nr).substr(0, nr.size() - 1)) <
                                     StringUtils::levenshteinDistance(nb, nr))
            return std::string(replacement);
        // The ending is copied from the recognised text, which keeps its apostrophe style and
        // letter case.
        return std::string(replacement) + concatenated(characters, characters.size() - 2, characters.size());
    }
    // A bare apostrophe suits only a replacement that ends in s: "Rivers" becomes "Rivers'", while
    // "River" stays as it is.
    return nr.ends_with('s') ? std::string(replacement) + "'" : std::string(replacement);
}

// Takes opening marks from the first non-empty word and closing marks from the last, so "(acme"
// and "clout)." replaced by "Acme Cloud" give "(Acme Cloud).".
std::string VocabularyRescorer::preservingBoundaryPunctuation(std::string_view replacement,
                                                              const std::vector<std::string>& spanWords) {
    std::vector<std::string> words;
    for (const auto& word : spanWords)
        if (!word.empty()) words.push_back(word);
    if (words.empty() || replacement.empty()) return std::string(replacement);
    const auto last = platform::unicode::characters(words.back());
    const auto first = platform::unicode::characters(words.front());
    size_t closingStart = last.size();
    while (closingStart > 0 && isProtectedMember(closingPunctuation, last[closingStart - 1])) --closingStart;
    size_t openingEnd = 0;
    while (openingEnd < first.size() && isProtectedMember(openingPunctuation, first[openingEnd])) ++openingEnd;
    // A first or last word made up only of such marks has no text to separate them from, so
    // nothing is carried over.
    if (closingStart == 0 || openingEnd == first.size()) return std::string(replacement);
    const std::vector<std::string> closing(last.begin() + static_cast<std::ptrdiff_t>(closingStart), last.end());
    const std::vector<std::string> opening(first.begin(), first.begin() + static_cast<std::ptrdiff_t>(openingEnd));

    const auto text = platform::unicode::characters(replacement);
    // Finds the longest run of closing marks that the replacement already ends with, so that no
    // mark is doubled. For "Acme Inc." and the marks ".," two characters do not match but one
    // does, and only the comma is added.
    size_t k = std::min(closing.size(), text.size());
    while (k > 0 && !std::equal(closing.begin(), closing.begin() + static_cast<std::ptrdiff_t>(k),
                                text.end() - static_cast<std::ptrdiff_t>(k)))
        --k;
    std::string result = std::string(replacement) + concatenated(closing, k, closing.size());

    const auto withClosing = platform::unicode::characters(result);
    // The same for the front, comparing the end of the opening marks with the start of the text:
    // "([" before "[Acme]" adds only "(".
    k = std::min(opening.size(), withClosing.size());
    while (k > 0 && !std::equal(opening.end() - static_cast<std::ptrdiff_t>(k), opening.end(), withClosing.begin()))
        --k;
    return concatenated(opening, 0, opening.size() - k) + result;
}

// Tells whether the recognised text already reads as the term, plainly or as its possessive:
// "acme's" matches "acme", and "drivers'" matches "drivers". A key that itself ends in "'s" is
// matched only exactly.
bool VocabularyRescorer::isCanonicalMatch(std::string_view lexical, std::string_view canonicalKey) {
    if (lexical == canonicalKey) return true;
    if (lexical.ends_with("'s") && !canonicalKey.ends_with("'s") &&
        lexical.substr(0, lexical.size() - 2) == canonicalKey)
        return true;
    if (lexical.ends_with("s'") && canonicalKey.ends_with('s'))
        return lexical.substr(0, lexical.size() - 1) == canonicalKey;
    return false;
}

std::string VocabularyRescorer::lexicalPhrase(const std::vector<std::string>& words, std::span<const int64_t> indices) {
    std::vector<std::string_view> kept;
    // Indices out of range and empty words are skipped, so the phrase may hold fewer words than
    // there are indices.
    for (const int64_t i : indices)
        if (i >= 0 && i < static_cast<int64_t>(words.size()) && !words[static_cast<size_t>(i)].empty())
            kept.push_back(words[static_cast<size_t>(i)]);
    return joined(kept, " ");
}

bool VocabularyRescorer::isTextSupportedRepetition(const CTCMatchCandidate& candidate) {
    if (candidate.similarity == 1.0f) return true;
    const std::string o = possessiveStripped(canonicalKey(candidate.originalPhrase));
    // At most one edit away from the term or its alias, with possessive endings removed from both
    // sides.
    for (const auto& form : candidateForms(candidate))
        if (StringUtils::levenshteinDistance(o, form) < 2) return true;
    return false;
}

bool VocabularyRescorer::isCloseSpelling(const CTCMatchCandidate& candidate) {
    if (candidate.similarity >= ContextBiasingConstants::closeSpellingSimilarity) return true;
    // The stored similarity may have been lowered by a possessive ending, so the comparison is
    // repeated without it before the candidate is turned down.
    const std::string o = possessiveStripped(canonicalKey(candidate.originalPhrase));
    for (const auto& form : candidateForms(candidate))
        if (stringSimilarity(o, form) >= ContextBiasingConstants::closeSpellingSimilarity) return true;
    return false;
}

}  // namespace vocalith
