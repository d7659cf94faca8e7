// Normalisation, similarity, comparison forms, and the alignment of recognised words to the bytes
// of the transcript.
#include "Vocalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/Rescorer/VocabularyRescorer.hpp"
#include "Vocalith/Shared/StringUtils.hpp"
#include "Vocalith/Shared/TextUtils.hpp"
#include "platform/unicode/UnicodeText.hpp"

#include <algorithm>
#include <array>
#include <map>
#include <set>
#include <utility>

namespace vocalith {
namespace {

// Prepares text for comparison and ties recognised words back to bytes of the transcript. Terms
// and aliases are normalised into a list of distinct forms, which can be looked up by term or
// rebuilt on demand. Separately, alignBaseWordsToUTF8Ranges searches for a single placement of the
// words in the text and trims each placed word through lexicalUTF8Range.
// candidateBaseTextUTF8Range later joins those ranges for a phrase and checks the bytes against it
// by their normalised text. Ranges are half-open byte offsets, and an empty optional means that no
// reliable position is known.
constexpr std::array<std::string_view, 6> leadingQuotationWrappers{"\"",     "\u201C", "\u00AB",
                                                                   "\u2039", "\u300C", "\u300E"};
// Each end is tested against its own list, so an opening mark is trimmed even when no closing mark
// follows.
constexpr std::array<std::string_view, 6> trailingQuotationWrappers{"\"",     "\u201D", "\u00BB",
                                                                    "\u203A", "\u300D", "\u300F"};
constexpr std::array<std::string_view, 7> trailingSentencePunctuation{".",      ",",      ";",     "\u2026",
                                                                      "\u3002", "\u3001", "\uFF1B"};
// Characters that may begin or end a word once trimming is done. The full stop is also in the
// trailing list, which is applied first: \".NET.\" loses its last stop but keeps the leading one.
constexpr std::array<std::string_view, 14> technicalPunctuation{"#",  ".", "@", "%", "&", "*",      "/",
                                                                "\\", "_", "-", "`", "'", "\u2019", "^"};

// Compares whole characters, so a quotation mark that carries a combining mark does not count as a
// member.
template <size_t N>
bool isMember(const std::array<std::string_view, N>& set, std::string_view character) {
    return std::find(set.begin(), set.end(), character) != set.end();
}

bool isASCII(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Byte offsets of every character start, and the end of the text. The text must be valid UTF-8.
std::vector<int64_t> characterBoundaries(std::string_view text) {
    // Starts at 0 even for empty text and then grows with each character, so the list is sorted
    // and fit for the binary searches made on it. Two letters of two bytes and one byte give 0, 2,
    // 3.
    std::vector<int64_t> bounds{0};
    int64_t offset = 0;
    for (const auto& character : platform::unicode::characters(text)) {
        offset += static_cast<int64_t>(character.size());
        bounds.push_back(offset);
    }
    return bounds;
}

}  // namespace

std::string VocabularyRescorer::normalizeForSimilarity(std::string_view text) {
    const std::string lowered = platform::unicode::lowercased(text);
    std::string out;
    out.reserve(lowered.size());
    // Starting as true drops leading white space. Discarded characters leave the flag alone, so
    // \"a & b\" gives one space, not two.
    bool separated = true;
    const auto separator = [&] {
        if (!separated && !out.empty()) out += ' ';
        separated = true;
    };
    // ASCII text takes a path without decoding to scalars. Both branches must keep the same rules,
    // or equal words would normalise differently depending on their neighbours.
    if (isASCII(lowered)) {
        for (const char c : lowered) {
            if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '\'' || c == '-') {
                out += c;
                separated = false;
            } else if (c == '\t' || c == '\n' || c == ' ') {
                separator();
            }
        }
    } else {
        std::u32string kept;
        kept.reserve(lowered.size());
        for (const char32_t c : platform::unicode::scalars(lowered)) {
            if (platform::unicode::isLetterMarkOrNumber(c) || c == U'\'' || c == U'-') {
                kept += c;
                separated = false;
            } else if (c == U'\t' || c == U'\n' || c == U' ') {
                if (!separated && !kept.empty()) kept += U' ';
                separated = true;
            }
        }
        out = platform::unicode::utf8(kept);
    }
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
}

// One minus the distance over the longer length, counted in characters: a distance of 1 between
// lengths 4 and 5 gives 0.8. Two empty texts count as equal, which also avoids a division by zero.
float VocabularyRescorer::stringSimilarity(std::string_view a, std::string_view b) {
    const auto d = StringUtils::graphemeDistance(platform::unicode::lowercased(a), platform::unicode::lowercased(b));
    const int longer = std::max(d.lengthA, d.lengthB);
    if (longer < 1) return 1.0f;
    return 1.0f - static_cast<float>(d.distance) / static_cast<float>(longer);
}

// Spans of two or more words get a floor of 0.55, which can raise the caller's threshold but not
// lower it: 0.5 becomes 0.55, while 0.7 stays.
float VocabularyRescorer::requiredSimilarity(float minSimilarity, int64_t spanLength) const {
    return spanLength >= 2 ? std::max(minSimilarity, 0.55f) : minSimilarity;
}

// The canonical text goes in first, so an alias that normalises to the same text is dropped and
// the form stays marked as canonical. \"Node.js\" with aliases \"nodejs\" and \"node js\" gives
// \"nodejs\" without an alias and \"node js\" with one.
std::vector<VocabularyRescorer::NormalizedForm> VocabularyRescorer::normalizedForms(
    std::string_view canonicalTerm, const std::vector<std::string>& aliases) {
    std::vector<NormalizedForm> forms;
    std::set<std::string> seen;
    const auto add = [&](std::string_view text, std::optional<std::string> alias) {
        auto normalized = normalizeForSimilarity(text);
        if (normalized.empty() || !seen.insert(normalized).second) return;
        // Counted before normalized is moved into the new form.
        const auto count = static_cast<int64_t>(spaceSeparatedWords(normalized).size());
        forms.push_back({std::move(normalized), count, std::move(alias)});
    };
    add(canonicalTerm, std::nullopt);
    for (const auto& alias : aliases) add(alias, alias);
    return forms;
}

// Works in two passes, because a term also gets the aliases of other entries with the same
// textLowercased, including entries further down the list.
VocabularyRescorer::NormalizedTermForms VocabularyRescorer::prepareNormalizedForms(
    const CustomVocabularyContext& vocabulary) {
    std::map<std::string, std::vector<std::string>> groups;
    for (const auto& term : vocabulary.terms) {
        auto& group = groups[term.textLowercased];
        if (term.aliases) group.insert(group.end(), term.aliases->begin(), term.aliases->end());
    }
    NormalizedTermForms forms;
    for (const auto& term : vocabulary.terms) {
        const auto own = term.aliases.value_or(std::vector<std::string>{});
        auto aliases = groups[term.textLowercased];
        // A term's own aliases are already in its group; the repeats are removed by
        // normalizedForms.
        aliases.insert(aliases.end(), own.begin(), own.end());
        // The key must be made as in buildNormalizedForms, with absent aliases turned into an
        // empty list, or the lookup there would miss.
        forms.insert_or_assign(TermFormKey{term.text, own}, normalizedForms(term.text, aliases));
    }
    return forms;
}

std::vector<VocabularyRescorer::NormalizedForm> VocabularyRescorer::buildNormalizedForms(
    const CustomVocabularyTerm& term) const {
    const auto own = term.aliases.value_or(std::vector<std::string>{});
    if (const auto found = normalizedTermForms_.find(TermFormKey{term.text, own}); found != normalizedTermForms_.end())
        return found->second;
    // Rebuilds the forms for a term that the lookup does not hold, in the same order: aliases of
    // the group, then its own. Adding its own matters when the term is not in vocabulary_.
    std::vector<std::string> aliases;
    for (const auto& other : vocabulary_.terms)
        if (other.textLowercased == term.textLowercased && other.aliases)
            aliases.insert(aliases.end(), other.aliases->begin(), other.aliases->end());
    aliases.insert(aliases.end(), own.begin(), own.end());
    return normalizedForms(term.text, aliases);
}

// Places the words in order by a depth-first search with an explicit stack and accepts the result
// if exactly one placement exists. Letters and digits may not be skipped, but other characters
// may. Word \"-\" in \"- -\" fits at 0 and at 2, so it is ambiguous and gets no range. Otherwise
// the output has one entry per word.
std::vector<std::optional<IndexRange>> VocabularyRescorer::alignBaseWordsToUTF8Ranges(
    std::string_view baseText, const std::vector<std::string>& baseWords) {
    if (baseWords.empty()) return {};
    std::vector<std::optional<IndexRange>> none(baseWords.size());
    // An empty word would match at any position, so no placement could be trusted.
    if (std::any_of(baseWords.begin(), baseWords.end(), [](const auto& w) { return w.empty(); })) return none;
    // Positions are character starts of valid text; anything else cannot be placed reliably.
    if (!isValidUTF8(baseText)) return none;

    const auto bounds = characterBoundaries(baseText);
    const auto end = static_cast<int64_t>(baseText.size());
    const auto nextPosition = [&](int64_t p) {
        // Matching is by bytes and can end inside a character, as when \"e\" matches the start of
        // e plus a combining accent. upper_bound still moves on to the next character start.
        const auto it = std::upper_bound(bounds.begin(), bounds.end(), p);
        return it == bounds.end() ? end : *it;
    };
    // Gives the last position at which the next word may start: the first letter or digit from the
    // cursor on, or the end of the text.
    const auto limitFrom = [&](int64_t cursor) {
        int64_t p = cursor;
        while (p < end) {
            const int64_t next = nextPosition(p);
            const auto character = baseText.substr(static_cast<size_t>(p), static_cast<size_t>(next - p));
            if (platform::unicode::isLetterCharacter(character) || platform::unicode::isNumberCharacter(character))
                break;
            p = next;
        }
        return p;
    };

    using State = std::pair<size_t, int64_t>;  // next word, cursor
    // One frame per placed prefix of the words. next is the start to try next and is empty once
    // limit has been tried; alignmentsAtEntry shows later whether the frame led to a full
    // placement.
    struct Frame {
        State state;
        int64_t limit = 0;
        std::optional<int64_t> next;
        int alignmentsAtEntry = 0;
    };
    // States known to lead to no placement. Skipping them keeps repeated words from causing the
    // same failed search again and again.
    std::set<State> dead;
    std::vector<IndexRange> path;
    std::vector<IndexRange> firstAlignment;
    int alignments = 0;
    std::vector<Frame> stack;
    const auto enter = [&](State state) {
        stack.push_back(Frame{state, limitFrom(state.second), state.second, alignments});
    };
    const auto leave = [&] {
        stack.pop_back();
        // The first frame has no entry in path, hence the test; otherwise path is one shorter than
        // the stack.
        if (!path.empty()) path.pop_back();
    };
    enter({0, 0});
    while (!stack.empty()) {
        Frame& top = stack.back();
        const size_t wordIndex = top.state.first;
        if (wordIndex == baseWords.size()) {
            // A placement counts if no letter or digit is left over after the last word.
            if (top.limit == end) {
                ++alignments;
                if (alignments == 1) firstAlignment = path;
            }
            leave();
            // A second placement settles that the text is ambiguous, so the search can stop.
            if (alignments > 1) return none;
            continue;
        }
        if (!top.next || *top.next == end) {
            // Has to run before leave, which destroys the frame that top refers to.
            if (alignments == top.alignmentsAtEntry) dead.insert(top.state);
            leave();
            continue;
        }
        const int64_t start = *top.next;
        // Advanced before enter is called, because its push_back may move the frames and leave top
        // dangling.
        top.next = start < top.limit ? std::optional<int64_t>(nextPosition(start)) : std::nullopt;
        const auto& word = baseWords[wordIndex];
        if (baseText.substr(static_cast<size_t>(start)).starts_with(word)) {
            const int64_t matchEnd = start + static_cast<int64_t>(word.size());
            const State following{wordIndex + 1, matchEnd};
            if (!dead.contains(following)) {
                path.push_back({start, matchEnd});
                enter(following);
            }
        }
    }
    if (alignments != 1) return none;
    std::vector<std::optional<IndexRange>> out;
    out.reserve(firstAlignment.size());
    // A word that was placed can still end up without a range, if trimming leaves nothing or an
    // unsuitable edge character.
    for (const auto& range : firstAlignment) out.push_back(lexicalUTF8Range(range, baseText));
    return out;
}

// Trims quotation marks in front, and quotation marks and sentence punctuation behind. For “GPT,”
// in curly quotes at [0, 10), the three-byte quotes and the comma go, which leaves [3, 6).
std::optional<IndexRange> VocabularyRescorer::lexicalUTF8Range(IndexRange range, std::string_view text) {
    if (range.empty() || range.lower < 0 || range.upper > static_cast<int64_t>(text.size())) return std::nullopt;
    const auto slice = text.substr(static_cast<size_t>(range.lower), static_cast<size_t>(range.upper - range.lower));
    if (!isValidUTF8(slice)) return std::nullopt;
    const auto characters = platform::unicode::characters(slice);
    size_t first = 0;
    size_t last = characters.size();  // one past
    int64_t lower = range.lower;
    int64_t upper = range.upper;
    while (first < last && isMember(leadingQuotationWrappers, characters[first]))
        lower += static_cast<int64_t>(characters[first++].size());
    // Besides rejecting a word made of opening marks, this guarantees a character at last - 1 for
    // the loop below.
    if (first == last) return std::nullopt;
    // Both lists are tested in one loop, so a stop before or after the closing quote is removed in
    // either order.
    while (isMember(trailingQuotationWrappers, characters[last - 1]) ||
           isMember(trailingSentencePunctuation, characters[last - 1])) {
        if (last - 1 == first) return std::nullopt;
        upper -= static_cast<int64_t>(characters[--last].size());
    }
    if (!isSafeLexicalBoundary(characters[first]) || !isSafeLexicalBoundary(characters[last - 1])) return std::nullopt;
    return IndexRange{lower, upper};
}

bool VocabularyRescorer::isSafeLexicalBoundary(std::string_view character) {
    if (character.empty()) return false;
    if (platform::unicode::isLetterCharacter(character) || platform::unicode::isNumberCharacter(character)) return true;
    if (isMember(technicalPunctuation, character)) return true;
    // A symbol may carry marks, but marks alone are not enough. This lets \"C++\" and \"$5\" keep
    // their signs.
    bool symbol = false;
    for (const char32_t c : platform::unicode::scalars(character)) {
        if (platform::unicode::isMathOrCurrencySymbol(c))
            symbol = true;
        else if (!platform::unicode::isMark(c))
            return false;
    }
    return symbol;
}

// Refuses a range that would cut a character in two. The result is a view into text and is valid
// no longer than the text is.
std::optional<std::string_view> VocabularyRescorer::substring(std::string_view text, IndexRange utf8Range) {
    if (utf8Range.lower < 0 || utf8Range.lower > utf8Range.upper || utf8Range.upper > static_cast<int64_t>(text.size()))
        return std::nullopt;
    if (!isValidUTF8(text)) return std::nullopt;
    const auto bounds = characterBoundaries(text);
    if (!std::binary_search(bounds.begin(), bounds.end(), utf8Range.lower) ||
        !std::binary_search(bounds.begin(), bounds.end(), utf8Range.upper))
        return std::nullopt;
    return text.substr(static_cast<size_t>(utf8Range.lower), static_cast<size_t>(utf8Range.upper - utf8Range.lower));
}

std::optional<IndexRange> VocabularyRescorer::candidateBaseTextUTF8Range(
    IndexRange wordRange, const std::vector<std::optional<IndexRange>>& alignedWordRanges, std::string_view baseText,
    std::string_view basePhrase) {
    if (wordRange.empty() || wordRange.lower < 0 || wordRange.upper > static_cast<int64_t>(alignedWordRanges.size()))
        return std::nullopt;
    // A single unplaced word inside the range voids the whole phrase, even if the first and last
    // words have positions.
    for (int64_t i = wordRange.lower; i < wordRange.upper; ++i)
        if (!alignedWordRanges[static_cast<size_t>(i)]) return std::nullopt;
    const IndexRange bytes{alignedWordRanges[static_cast<size_t>(wordRange.lower)]->lower,
                           alignedWordRanges[static_cast<size_t>(wordRange.upper - 1)]->upper};
    const auto text = substring(baseText, bytes);
    // Guards against ranges that do not belong to this phrase. Comparing normalised texts
    // tolerates case, quotes and punctuation between the words.
    if (!text || normalizeForSimilarity(*text) != normalizeForSimilarity(basePhrase)) return std::nullopt;
    return bytes;
}

}  // namespace vocalith
