/*
 * Prepares text for generation: it cleans it, cuts it into chunks that fit the token limit and the
 * cache, estimates frame counts and looks up token embeddings. chunkTextWithMetadata drives the
 * planning: it splits the cleaned text into sentences, breaks those that fail the budget at
 * clauses and then at words, and joins neighbouring pieces again up to a preferred size. The
 * budget tests measure the normalised form of a candidate, with its added full stop and padding,
 * because that form costs tokens. The functions keep no state between calls apart from constant
 * tables and a logger.
 */
#include "Vocalith/TTS/PocketTTS/Pipeline/PocketTtsTextPlanning.hpp"

#include "Vocalith/Shared/AppLogger.hpp"
#include "Vocalith/TTS/PocketTTS/PocketTTSError.hpp"
#include "Vocalith/TTS/PocketTTS/PocketTtsConstants.hpp"
#include "platform/unicode/UnicodeText.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

namespace vocalith::PocketTtsSynthesizer {
namespace {

namespace uni = platform::unicode;

// One row of the embedding table, in floats; embedTokens uses it both to count rows and to find
// where a row starts.
constexpr int kPocketEmbeddingWidth = PocketTtsConstants::embeddingDim;
constexpr double kPocketFramesPerSecond = 12.5;  // 24,000 samples per second / 1,920 per frame
// Its length alone matters: normalisation puts that many spaces in front of short text.
constexpr std::string_view kPocketShortTextPad = "        ";

// The first scalar of valid UTF-8 (the pieces handled here all come through the scalar decoder).
char32_t pocketFirstScalar(std::string_view text) {
    // Empty text gives 0, and a missing continuation byte counts as zero bits, so nothing is read
    // past the end. For the bytes C3 A9 the two-byte case gives (3 << 6) | 29 hex, which is E9
    // hex.
    if (text.empty()) return 0;
    const auto b = static_cast<unsigned char>(text[0]);
    const auto at = [&](std::size_t i) {
        return i < text.size() ? static_cast<char32_t>(static_cast<unsigned char>(text[i]) & 0x3F) : 0;
    };
    if (b < 0x80) return b;
    if (b < 0xE0) return (static_cast<char32_t>(b & 0x1F) << 6) | at(1);
    if (b < 0xF0) return (static_cast<char32_t>(b & 0x0F) << 12) | (at(1) << 6) | at(2);
    return (static_cast<char32_t>(b & 0x07) << 18) | (at(1) << 12) | (at(2) << 6) | at(3);
}

// Every budget test decodes and classifies its candidate afresh; ASCII, by far the common case,
// is decoded and classified here without the general Unicode layer.
std::u32string pocketScalars(std::string_view text) {
    // A single byte of 80 hex or more sends the whole text through the general decoder. Below
    // that, each byte is its own scalar and can be widened directly.
    for (const char byte : text)
        if (static_cast<unsigned char>(byte) >= 0x80) return uni::scalars(text);
    return std::u32string(text.begin(), text.end());
}

std::string pocketUtf8(std::u32string_view scalars) {
    std::string out;
    out.reserve(scalars.size());
    for (const char32_t c : scalars) uni::appendUtf8(out, c);
    return out;
}

// The ASCII range 9 to 13 runs from tab to carriage return, so line breaks count as white space
// here, unlike in pocketIsHorizontalSpace.
bool pocketIsWhite(char32_t c) { return c < 0x80 ? c == U' ' || (c >= 9 && c <= 13) : uni::isWhiteSpace(c); }

// In ASCII this accepts space and tab, leaving out the line breaks. The conditional binds last, so
// the newline test belongs to the non-ASCII branch.
bool pocketIsHorizontalSpace(char32_t c) {
    return c < 0x80 ? c == U' ' || c == U'\t' : uni::isWhiteSpace(c) && !uni::isNewline(c);
}

bool pocketIsWhiteCharacter(std::string_view character) { return pocketIsWhite(pocketFirstScalar(character)); }

// Below U+0300 there is no combining, prepended, joining or regional-indicator scalar: between two
// such scalars other than CR LF a character always ends.
bool pocketSurelyApart(char32_t a, char32_t b) { return a < 0x300 && b < 0x300 && !(a == U'\r' && b == U'\n'); }

// The scalars of the last (or first) character of non-empty text.
std::size_t pocketEdgeCharacterScalars(const std::u32string& scalars, bool last) {
    // The text must not be empty, since the tests below index its first or last scalars. An "e"
    // followed by a combining acute accent gives 2; two plain letters give 1 through the quick
    // test, without segmenting the text.
    const std::size_t n = scalars.size();
    if (n == 1) return 1;
    if (last ? pocketSurelyApart(scalars[n - 2], scalars[n - 1]) : pocketSurelyApart(scalars[0], scalars[1])) return 1;
    const std::vector<std::string> characters = uni::characters(pocketUtf8(scalars));
    if (characters.empty()) return n;
    return uni::scalars(last ? characters.back() : characters.front()).size();
}

// Trimmed of white space other than line breaks at both ends.
std::u32string pocketTrimHorizontalScalars(const std::u32string& scalars) {
    std::size_t begin = 0, end = scalars.size();
    while (begin < end && pocketIsHorizontalSpace(scalars[begin])) ++begin;
    while (end > begin && pocketIsHorizontalSpace(scalars[end - 1])) --end;
    return scalars.substr(begin, end - begin);
}

std::string pocketTrimHorizontal(std::string_view text) {
    return pocketUtf8(pocketTrimHorizontalScalars(pocketScalars(text)));
}

// Splits at the space character alone, so a tab or line break stays inside a word. Runs of spaces
// yield no empty words: " a  b" gives "a" and "b". The views point into text, which has to outlive
// them.
std::vector<std::string_view> pocketSpaceWords(std::string_view text) {
    std::vector<std::string_view> words;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find(' ', start);
        if (end == std::string_view::npos) end = text.size();
        if (end > start) words.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return words;
}

// Joins the words of the half-open range from begin to end with single spaces; an empty range
// gives empty text.
std::string pocketJoinWords(const std::vector<std::string_view>& words, std::size_t begin, std::size_t end) {
    std::string text;
    for (std::size_t i = begin; i < end; ++i) {
        if (i > begin) text.push_back(' ');
        text.append(words[i]);
    }
    return text;
}

// Trim, fold quotes, and every run of white space as one space.
std::u32string pocketCleanScalars(std::string_view text, PocketTtsLanguage language) {
    // The result has no white space at its ends and single spaces inside, even where line breaks
    // stood: "  a\n\n b " becomes "a b". Later steps rely on this when they split and count words
    // at spaces alone.
    const std::u32string scalars = pocketScalars(text);
    std::size_t begin = 0, end = scalars.size();
    while (begin < end && pocketIsWhite(scalars[begin])) ++begin;
    while (end > begin && pocketIsWhite(scalars[end - 1])) --end;
    // Guillemets and the two no-break spaces are folded for French alone; the curly quotes are
    // folded for every language.
    const bool french = language == PocketTtsLanguage::french24L;
    std::u32string clean;
    clean.reserve(end - begin);
    bool inSpaceRun = false;
    for (std::size_t i = begin; i < end; ++i) {
        char32_t c = scalars[i];
        if (c == U'\u2018' || c == U'\u2019')
            c = U'\'';
        else if (c == U'\u201C' || c == U'\u201D')
            c = U'"';
        else if (french && (c == U'\u00AB' || c == U'\u00BB'))
            c = U'"';
        else if (french && (c == U'\u00A0' || c == U'\u202F'))
            c = U' ';
        if (pocketIsWhite(c)) {
            // The flag lets the first white scalar of a run through as a space and drops the rest;
            // any other scalar resets it.
            if (!inSpaceRun) clean.push_back(U' ');
            inSpaceRun = true;
        } else {
            clean.push_back(c);
            inSpaceRun = false;
        }
    }
    return clean;
}

std::string pocketClean(std::string_view text, PocketTtsLanguage language) {
    return pocketUtf8(pocketCleanScalars(text, language));
}

bool pocketIsTrailingMark(char32_t c) {
    return c == U',' || c == U';' || c == U':' || c == U'\u2014' || c == U'\u2013' || c == U'-';
}

bool pocketIsSentenceEndScalar(char32_t c) { return c == U'.' || c == U'!' || c == U'?'; }

bool pocketIsSentenceEnd(std::string_view character) {
    return character == "." || character == "!" || character == "?";
}

std::int64_t pocketTokenCount(const SentencePieceTokenizer& tokenizer, std::string_view text) {
    return static_cast<std::int64_t>(tokenizer.encode(text).size());
}

// k + position + frames ≤ cacheLen without overflow for any 64-bit position.
bool pocketFitsCache(std::int64_t tokens, std::int64_t position, std::int64_t frames, std::int64_t cacheLen) {
    // The sum is formed in 128 bits, so a huge position makes the test fail instead of wrapping
    // around to a small number.
    return static_cast<__int128>(tokens) + position + frames <= static_cast<__int128>(cacheLen);
}

// normalizeText as scalars: the budget tests count tokens and words on these without re-decoding.
std::pair<std::u32string, int> pocketNormalizedScalars(std::string_view text, bool isMidSentence,
                                                       PocketTtsLanguage language) {
    // Text that continues a sentence is cleaned and nothing more: no capital, no full stop and no
    // padding, since those would mark a sentence start or end in its middle.
    std::u32string clean = pocketCleanScalars(text, language);
    if (isMidSentence) return {std::move(clean), PocketTtsConstants::longTextExtraFrames};

    // Each mark is a character of its own scalar.
    while (!clean.empty() && pocketIsTrailingMark(clean.back()) && pocketEdgeCharacterScalars(clean, true) == 1)
        clean.pop_back();
    // Removing a mark can uncover the space before it: "wait -" leaves "wait " after the loop, and
    // the full stop must follow the word directly.
    clean = pocketTrimHorizontalScalars(clean);

    // Text made up of marks alone can be empty by now, and front and back need at least one
    // scalar.
    if (!clean.empty()) {
        const std::size_t firstScalars = pocketEdgeCharacterScalars(clean, false);
        const char32_t first = clean.front();
        if (firstScalars == 1 && first < 0x80) {
            if (first >= U'a' && first <= U'z') clean.front() = first - U'a' + U'A';
        } else {
            // The whole first character is uppercased, not just its first scalar, so a combining
            // accent stays with its letter. The text is rebuilt because an uppercase form may have
            // a different number of scalars.
            const std::string character = pocketUtf8(std::u32string_view(clean).substr(0, firstScalars));
            if (uni::isLetterCharacter(character))
                clean = uni::scalars(uni::uppercased(character)) + clean.substr(firstScalars);
        }
        // A closing mark counts when it is a character of its own. "Hello there" becomes "Hello
        // there." while "Really?" stays as it is.
        if (!(pocketIsSentenceEndScalar(clean.back()) && pocketEdgeCharacterScalars(clean, true) == 1))
            clean.push_back(U'.');
    }

    // A word starts at a non-space scalar that is first or follows a space. Testing for the plain
    // space is enough, because cleaning has turned other white space into it.
    std::size_t words = 0;
    for (std::size_t i = 0; i < clean.size(); ++i)
        if (clean[i] != U' ' && (i == 0 || clean[i - 1] == U' ')) ++words;
    // Short text gets the pad in front and its own number of frames after the end of speech.
    // Callers need both parts of the pair to match, so they are chosen together.
    if (words < static_cast<std::size_t>(PocketTtsConstants::shortTextWordThreshold))
        return {std::u32string(kPocketShortTextPad.size(), U' ') + clean, PocketTtsConstants::shortTextPadFrames};
    return {std::move(clean), PocketTtsConstants::longTextExtraFrames};
}

// Tokens of text given as scalars: what encode gives for its UTF-8 form.
std::int64_t pocketScalarTokenCount(const SentencePieceTokenizer& tokenizer, const std::u32string& scalars) {
    // Empty text must return early, or the leading marker added below would be counted on its own.
    if (scalars.empty()) return 0;
    std::u32string marked;
    marked.reserve(scalars.size() + 1);
    // Builds the form the tokenizer's decoder works on: U+2581 in front and in place of each
    // space, so "a b" becomes four scalars with the marker before each letter. This avoids going
    // through UTF-8 for every budget test.
    marked.push_back(U'\u2581');
    for (const char32_t c : scalars) marked.push_back(c == U' ' ? U'\u2581' : c);
    return static_cast<std::int64_t>(tokenizer.viterbiDecode(marked).size());
}

std::int64_t pocketRequiredCacheFrames(const std::u32string& scalars) {
    std::int64_t words = 0;
    bool inWord = false;
    for (const char32_t c : scalars) {
        const bool white = pocketIsWhite(c);
        if (!white && !inWord) ++words;
        inWord = !white;
    }
    // Allows half a second per word plus two seconds, rounded up to whole frames: 10 words are 7
    // seconds, or 87.5 frames, which gives 88.
    const double frames = std::ceil((static_cast<double>(words) * 0.5 + 2.0) * kPocketFramesPerSecond);
    return std::max<std::int64_t>(1, static_cast<std::int64_t>(frames));
}

// Whether a normalised candidate fits maxTokens and, with a voice position, the cache.
bool pocketFitsBudget(const SentencePieceTokenizer& tokenizer, const std::u32string& normalized, std::int64_t maxTokens,
                      std::optional<std::int64_t> voiceCachePosition, std::int64_t cacheLen) {
    // Example with a cacheLen of 512: 40 tokens for 10 words after a voice position of 126 need 40
    // + 126 + 88 = 254 positions and fit. Without a voice position the token limit alone decides.
    const std::int64_t tokens = pocketScalarTokenCount(tokenizer, normalized);
    if (tokens > maxTokens) return false;
    return !voiceCachePosition ||
           pocketFitsCache(tokens, *voiceCachePosition, pocketRequiredCacheFrames(normalized), cacheLen);
}

// Bundles the limits so that the splitting functions apply the same test. It refers to the
// tokenizer without owning it, so it must not outlive the call that supplied it.
struct PocketBudget {
    const SentencePieceTokenizer& tokenizer;
    std::int64_t maxTokens;
    std::optional<std::int64_t> voiceCachePosition;
    PocketTtsLanguage language;
    std::int64_t cacheLen;

    // The text as generation would see it from a sentence start: full stop and short-text pad counted.
    bool passes(std::string_view text) const {
        return pocketFitsBudget(tokenizer, pocketNormalizedScalars(text, false, language).first, maxTokens,
                                voiceCachePosition, cacheLen);
    }
};

std::vector<std::string> pocketSplitAtWords(std::string_view text, const PocketBudget& budget);

// Gathers clauses greedily: a clause joins the current piece while the result passes, otherwise
// the piece is closed and the clause starts the next one. A clause too large by itself goes to
// pocketSplitAtWords, and whatever follows it begins a new piece. The result holds at least one
// piece.
std::vector<std::string> pocketSplitOversized(std::string_view sentence, const PocketBudget& budget) {
    std::vector<std::string> pieces;
    std::string current;
    for (const ClausePart& part : clauseParts(sentence)) {
        // The space is put back where the source had one, so "a,b" does not turn into "a, b".
        std::string candidate = current.empty() ? part.text : current + (part.spaced ? " " : "") + part.text;
        if (budget.passes(candidate)) {
            current = std::move(candidate);
            continue;
        }
        if (!current.empty()) pieces.push_back(std::move(current));
        // A moved-from string has an unspecified value, so it is cleared before being used as the
        // empty piece again.
        current.clear();
        if (budget.passes(part.text)) {
            current = part.text;
        } else {
            for (auto& piece : pocketSplitAtWords(part.text, budget)) pieces.push_back(std::move(piece));
        }
    }
    if (!current.empty()) pieces.push_back(std::move(current));
    if (pieces.empty()) return {std::string(sentence)};
    return pieces;
}

std::vector<std::string> pocketSplitAtWords(std::string_view text, const PocketBudget& budget) {
    const std::vector<std::string_view> words = pocketSpaceWords(text);
    const std::size_t wordCount = words.size();
    // A single word is returned whole even when it exceeds the budget, because there is no finer
    // cut than a word.
    if (wordCount < 2) return {std::string(text)};
    const auto passes = [&](std::size_t begin, std::size_t end) {
        return budget.passes(pocketJoinWords(words, begin, end));
    };
    const auto rangeFits = [&](std::size_t begin, std::size_t end) {
        // A range of one word is accepted untested for the same reason; longer ranges have to
        // pass.
        if (end <= begin || end > wordCount) return false;
        return end - begin == 1 || passes(begin, end);
    };

    // Fewest pieces, filled from the end; reversed, the starts read left to right.
    std::vector<std::size_t> bounds{wordCount};
    // Works back from the end and lets each piece grow to the left while it passes, taking its
    // last word untested so that the loop advances. With 7 words and room for 3 per piece, the
    // bounds become 7, 4, 1, 0.
    for (std::size_t end = wordCount; end > 0;) {
        std::size_t start = end - 1;
        for (std::size_t k = end - 1; k-- > 0;) {
            if (!passes(k, end)) break;
            start = k;
        }
        bounds.push_back(start);
        end = start;
    }
    std::reverse(bounds.begin(), bounds.end());
    const std::size_t pieceCount = bounds.size() - 1;
    // One piece means that the whole text passes, so the original text is returned without
    // rejoining its words.
    if (pieceCount < 2) return {std::string(text)};

    // Prefix sums: the tokens of words a up to b are sums[b] - sums[a]. Words are counted one by
    // one, which is good enough for balancing; whether a piece fits is decided by passes.
    std::vector<std::int64_t> sums(wordCount + 1, 0);
    for (std::size_t i = 0; i < wordCount; ++i) sums[i + 1] = sums[i] + pocketTokenCount(budget.tokenizer, words[i]);

    // Even out the token counts: each cut moves right only while that brings it strictly closer to
    // an equal share of what remains, then left until its piece passes.
    std::vector<std::size_t> cuts{0};
    std::size_t u = 0;
    for (std::size_t j = 1; j < pieceCount; ++j) {
        const double remaining = static_cast<double>(pieceCount - j + 1);
        const double target = static_cast<double>(sums[wordCount] - sums[u]) / remaining;
        // A cut may not lie left of its bound, where the remaining pieces might no longer fit, and
        // each piece needs a word. The latest cut leaves one word for each later piece: 7 words in
        // 3 pieces allow the first cut no later than 5.
        const std::size_t earliest = std::max(bounds[j], u + 1);
        const std::size_t latest = wordCount - (pieceCount - j);
        // With 7 one-token words and bounds 0, 1, 4, 7, the first target is 7 / 3 = 2.33, so the
        // cut moves from 1 to 2. The second target is 2.5; cuts at 4 and 5 are equally close, so
        // it stays at 4. The pieces hold 2, 2 and 3 words instead of 1, 3 and 3.
        std::size_t e = earliest;
        if (earliest < latest) {
            const auto distance = [&](std::size_t at) {
                return std::abs(static_cast<double>(sums[at] - sums[u]) - target);
            };
            while (e < latest && distance(e + 1) < distance(e)) ++e;
            while (e > earliest && !passes(u, e)) --e;
        }
        cuts.push_back(e);
        u = e;
    }
    cuts.push_back(wordCount);

    // Moving the cuts can leave a later piece too large, so every range is checked again before
    // the balanced cuts are used.
    bool allFit = true;
    for (std::size_t i = 0; i + 1 < cuts.size() && allFit; ++i) allFit = rangeFits(cuts[i], cuts[i + 1]);
    if (!allFit) {
        // Falls back to filling pieces from the left, each taking as many words as pass. A piece
        // takes at least one word, so the loop ends; the number of pieces may differ from the
        // balanced plan.
        cuts.assign(1, 0);
        for (std::size_t s = 0; s < wordCount;) {
            std::size_t e = s + 1;
            while (e < wordCount && passes(s, e + 1)) ++e;
            cuts.push_back(e);
            s = e;
        }
    }

    std::vector<std::string> pieces;
    for (std::size_t i = 0; i + 1 < cuts.size(); ++i) pieces.push_back(pocketJoinWords(words, cuts[i], cuts[i + 1]));

    // A lone last word joins the word before it, when both pieces still pass.
    if (pieces.size() >= 2) {
        const std::vector<std::string_view> lastWords = pocketSpaceWords(pieces.back());
        const std::vector<std::string_view> beforeWords = pocketSpaceWords(pieces[pieces.size() - 2]);
        // The piece before must have two words or more, so that giving one away does not empty it:
        // "a b c" and "d" become "a b" and "c d".
        if (lastWords.size() == 1 && beforeWords.size() >= 2) {
            const std::string newBefore = pocketJoinWords(beforeWords, 0, beforeWords.size() - 1);
            const std::string newLast = std::string(beforeWords.back()) + " " + pieces.back();
            if (budget.passes(newBefore) && budget.passes(newLast)) {
                // beforeWords points into the string replaced here, so both new texts had to be
                // finished first.
                pieces[pieces.size() - 2] = newBefore;
                pieces.back() = newLast;
            }
        }
    }
    return pieces;
}

}  // namespace

// Words whose full stop does not end a sentence. Entries must be lower case and without the stop,
// because splitSentences looks them up in that form.
const std::unordered_set<std::string>& abbreviations() {
    static const std::unordered_set<std::string> set{
        "dr",  "mr",   "mrs",  "ms",   "prof", "sr",     "jr",   "st",  "vs",  "etc", "inc", "ltd",
        "co",  "corp", "dept", "univ", "govt", "approx", "avg",  "est", "gen", "gov", "hon", "sgt",
        "cpl", "pvt",  "capt", "lt",   "col",  "maj",    "cmdr", "adm", "rev", "sen", "rep"};
    return set;
}

// Used in place of the general set for French, not in addition to it, so an abbreviation needed in
// both languages has to stand in both.
const std::unordered_set<std::string>& frenchAbbreviations() {
    static const std::unordered_set<std::string> set{
        "m",   "mm",  "mme",  "mmes", "mlle", "mlles", "mtre", "mtres", "dr",  "drs", "pr",   "prs", "me",
        "mes", "st",  "ste",  "sts",  "stes", "etc",   "cf",   "ibid",  "op",  "cit", "ndlr", "nb",  "p",
        "pp",  "vol", "chap", "tome", "fig",  "av",    "bd",   "bld",   "rte", "no",  "nos"};
    return set;
}

// The public form of the normalisation that the budget tests use, which keeps measured and
// generated text alike. The second value is the number of frames to run after the end of speech.
NormalizedText normalizeText(std::string_view text, bool isMidSentence, PocketTtsLanguage language) {
    auto [scalars, framesAfterEos] = pocketNormalizedScalars(text, isMidSentence, language);
    return {pocketUtf8(scalars), framesAfterEos};
}

// Collects characters until a closing mark really ends a sentence. Where a test below says it does
// not, the loop goes on with the buffer kept, so the sentence continues to grow.
std::vector<std::string> splitSentences(std::string_view text, PocketTtsLanguage language) {
    const auto& known = language == PocketTtsLanguage::french24L ? frenchAbbreviations() : abbreviations();
    const std::vector<std::string> chars = uni::characters(text);
    std::vector<std::string> sentences;
    std::string buffer;
    for (std::size_t i = 0; i < chars.size(); ++i) {
        const std::string& c = chars[i];
        buffer += c;
        const bool hasNext = i + 1 < chars.size();
        // In a run of marks such as "?!" or "..." the last one ends the sentence, so the run is
        // not torn apart.
        if (!pocketIsSentenceEnd(c) || (hasNext && pocketIsSentenceEnd(chars[i + 1]))) continue;
        if (c == ".") {
            // The buffer ends with the stop just added, so trimming cannot remove it and the
            // resize drops exactly that stop. "He met Dr." leaves "Dr" as the last word, which is
            // found as "dr" and does not end the sentence.
            std::string candidate = pocketTrimHorizontal(buffer);
            candidate.resize(candidate.size() - c.size());
            const std::vector<std::string_view> words = pocketSpaceWords(candidate);
            const std::string_view word = words.empty() ? std::string_view(candidate) : words.back();
            if (known.contains(uni::lowercased(word))) continue;
            // A single capital letter is taken as an initial, as in "J. Smith", and a digit right
            // after the stop as part of a number, as in "3.14".
            if (uni::characterCount(word) == 1 && uni::isUppercase(pocketFirstScalar(word))) continue;
            if (hasNext && uni::isNumberCharacter(chars[i + 1])) continue;
        }
        std::string sentence = pocketTrimHorizontal(buffer);
        if (!sentence.empty()) sentences.push_back(std::move(sentence));
        buffer.clear();
    }
    // Text after the last closing mark still becomes a sentence, so nothing but white space is
    // lost.
    std::string rest = pocketTrimHorizontal(buffer);
    if (!rest.empty()) sentences.push_back(std::move(rest));
    return sentences;
}

// Cuts a sentence after its clause marks and around spaced brackets. Each part is trimmed, and its
// spaced flag records whether white space separated it from the part before, so the caller can
// join parts as they stood: "one, two,three" gives "one,", "two," with the flag set and "three"
// without it.
std::vector<ClausePart> clauseParts(std::string_view text) {
    const std::vector<std::string> chars = uni::characters(text);
    const std::size_t n = chars.size();
    std::vector<ClausePart> parts;
    std::vector<bool> openSpaced;
    bool pendingSpace = false;
    std::size_t start = 0;  // the buffer is chars[start, end)
    const auto flush = [&](std::size_t end) {
        std::string buffer;
        for (std::size_t i = start; i < end; ++i) buffer += chars[i];
        std::string trimmed = pocketTrimHorizontal(buffer);
        if (!trimmed.empty()) {
            parts.push_back({std::move(trimmed), pendingSpace || pocketIsWhiteCharacter(chars[start])});
            // White space at the end of this part is trimmed away, so it is remembered for the
            // flag of the next one.
            pendingSpace = pocketIsWhiteCharacter(chars[end - 1]);
        } else {
            // A stretch of nothing but white space makes no part, yet still counts as a gap before
            // the next. An empty stretch leaves the flag unchanged.
            pendingSpace = pendingSpace || end > start;
        }
        start = end;
    };
    const auto isNumber = [&](std::size_t i) { return uni::isNumberCharacter(chars[i]); };
    for (std::size_t i = 0; i < n; ++i) {
        const std::string& c = chars[i];
        const bool prevIsSpace = i > 0 && chars[i - 1] == " ";
        const bool nextIsSpace = i + 1 < n && chars[i + 1] == " ";
        if (c == "(" || c == "[") {
            // The stack pairs each closing bracket with its opening one, so nested brackets keep
            // their own spacing. "call (me) now" gives "call", "(me)" and "now", while "f(x) y" is
            // not cut.
            openSpaced.push_back(prevIsSpace);
            if (prevIsSpace) flush(i);
        }
        bool cut = false;
        bool cutIfSpaced = false;
        if (c == "-" || c == "\u2013") {
            // A hyphen or en dash needs a space on both sides to cut, which keeps "well-known" in
            // one piece.
            cutIfSpaced = prevIsSpace;
        } else if (c == ")" || c == "]") {
            if (!openSpaced.empty()) {
                cutIfSpaced = openSpaced.back();
                openSpaced.pop_back();
            }
        } else if (c == "\u2026") {
            cutIfSpaced = true;
        } else if (c == "," || c == ";" || c == ":" || c == "\u2014") {
            cut = true;
        }
        // Marks that depend on spacing cut when a space follows. At the end of the text none does,
        // and the final flush takes the rest.
        if (cutIfSpaced) cut = nextIsSpace;
        if (!cut) continue;
        // A comma between digits belongs to the number ("1,000").
        if (c == "," && i > 0 && i + 1 < n && isNumber(i - 1) && isNumber(i + 1)) continue;
        flush(i + 1);
    }
    flush(n);
    return parts;
}

std::vector<std::string> splitOversizedSentence(std::string_view sentence, const SentencePieceTokenizer& tokenizer,
                                                std::int64_t maxTokens, std::optional<std::int64_t> voiceCachePosition,
                                                PocketTtsLanguage language, std::int64_t cacheLen) {
    return pocketSplitOversized(sentence, PocketBudget{tokenizer, maxTokens, voiceCachePosition, language, cacheLen});
}

std::vector<std::string> splitAtWordBoundaries(std::string_view text, const SentencePieceTokenizer& tokenizer,
                                               std::int64_t maxTokens, std::optional<std::int64_t> voiceCachePosition,
                                               PocketTtsLanguage language, std::int64_t cacheLen) {
    return pocketSplitAtWords(text, PocketBudget{tokenizer, maxTokens, voiceCachePosition, language, cacheLen});
}

std::vector<TextChunk> chunkTextWithMetadata(std::string_view text, const SentencePieceTokenizer& tokenizer,
                                             std::int64_t maxTokens, std::optional<std::int64_t> preferredMaxTokens,
                                             std::optional<std::int64_t> voiceCachePosition, PocketTtsLanguage language,
                                             std::int64_t cacheLen) {
    const PocketBudget budget{tokenizer, maxTokens, voiceCachePosition, language, cacheLen};
    // The preferred size counts when it is below the hard limit. It governs joining: a single
    // sentence above it that passes the budget is kept whole.
    const std::int64_t target = preferredMaxTokens && *preferredMaxTokens < maxTokens ? *preferredMaxTokens : maxTokens;
    const std::string clean = pocketClean(text, language);
    // Text that meets both limits is returned as one chunk without any splitting.
    if (pocketTokenCount(tokenizer, clean) <= target && budget.passes(clean)) return {TextChunk{clean, false}};

    std::vector<TextChunk> pieces;
    for (const std::string& sentence : splitSentences(clean, language)) {
        if (budget.passes(sentence)) {
            pieces.push_back({sentence, false});
            continue;
        }
        bool first = true;
        for (std::string& piece : pocketSplitOversized(sentence, budget)) {
            // The first piece of a split sentence counts as a sentence start; the later ones are
            // marked as continuing it, which decides how normalizeText treats them.
            pieces.push_back({std::move(piece), !first});
            first = false;
        }
    }
    // The caller gets at least one chunk, even for text that yields no sentence.
    if (pieces.empty()) return {TextChunk{clean, false}};

    std::vector<TextChunk> chunks;
    TextChunk current = std::move(pieces.front());
    for (std::size_t i = 1; i < pieces.size(); ++i) {
        TextChunk& next = pieces[i];
        // Pieces with different flags are not joined, since a chunk is normalised as a whole,
        // either as a sentence start or as a continuation.
        bool startNew = next.isMidSentence != current.isMidSentence;
        std::string candidate;
        if (!startNew) {
            candidate = current.text + " " + next.text;
            // The preferred size is tested on the joined text as it stands, the hard limits below
            // on its normalised form, using the flag both pieces share.
            if (pocketTokenCount(tokenizer, candidate) > target) {
                startNew = true;
            } else {
                startNew = !pocketFitsBudget(tokenizer,
                                             pocketNormalizedScalars(candidate, current.isMidSentence, language).first,
                                             maxTokens, voiceCachePosition, cacheLen);
            }
        }
        if (startNew) {
            chunks.push_back(std::move(current));
            current = std::move(next);
        } else {
            current.text = std::move(candidate);
        }
    }
    // The loop stores a chunk when the next one begins, so the last is still open here.
    chunks.push_back(std::move(current));
    return chunks;
}

std::int64_t effectiveMaxTokensPerChunk(std::int64_t requested, std::int64_t voiceCachePosition,
                                        std::int64_t cacheLen) {
    if (requested < 1) throw PocketTTSError::processingFailed("PocketTTS maxTokensPerChunk must be greater than zero");
    if (voiceCachePosition < 0)
        throw PocketTTSError::processingFailed("PocketTTS voice cache position cannot be negative");
    // One position is held back for generation. With a cacheLen of 512 and a voice at 126 the room
    // is 385, so a request for 512 gives 385. A voice at 510 leaves 1 and is accepted; at 511 it
    // is refused.
    const __int128 room = static_cast<__int128>(cacheLen) - voiceCachePosition - 1;
    if (room < 1)
        throw PocketTTSError::processingFailed("PocketTTS voice conditioning uses " +
                                               std::to_string(voiceCachePosition) + " of " + std::to_string(cacheLen) +
                                               " cache positions, leaving too little " + "room for generation");
    return room < requested ? static_cast<std::int64_t>(room) : requested;
}

// Tells how many cache positions the voice takes. A stored cache is measured by its furthest
// layer, so no layer is assumed to have more room than it has; without layers its stated length is
// used. A prompt of 125 frames gives 126.
std::int64_t voiceCachePosition(const PocketTtsVoiceData& voice) {
    if (voice.cacheSnapshot) {
        const auto& layers = voice.cacheSnapshot->layers;
        if (layers.empty()) return voice.cacheSnapshot->cacheSeqLen;
        std::int64_t largest = layers.front().offset;
        for (const auto& layer : layers) largest = std::max(largest, layer.offset);
        return largest;
    }
    if (voice.promptLength < 1) return 0;
    // The voice frames and the separator token after them.
    return voice.promptLength == std::numeric_limits<std::int64_t>::max() ? voice.promptLength : voice.promptLength + 1;
}

std::int64_t estimateRequiredCacheFrames(std::string_view text) {
    return pocketRequiredCacheFrames(pocketScalars(text));
}

// A looser estimate than pocketRequiredCacheFrames: one second per word plus two, cut down to
// whole frames. 10 words give 150 frames, 5 words give 87.
std::int64_t estimateMaxFrames(std::string_view text) {
    const double words = static_cast<double>(pocketSpaceWords(text).size());
    return static_cast<std::int64_t>((words + 2.0) * kPocketFramesPerSecond);
}

std::vector<std::vector<float>> embedTokens(std::span<const int> ids, const PocketTtsConstantsBundle& constants) {
    // Whole rows are counted, so a partial row at the end of the table cannot be reached. A table
    // without one full row is refused, because clamping needs a row to clamp to.
    const std::size_t rowCount = constants.textEmbedTable.size() / kPocketEmbeddingWidth;
    if (rowCount == 0)
        throw PocketTTSError::processingFailed("PocketTTS text embedding table holds " +
                                               std::to_string(constants.textEmbedTable.size()) +
                                               " values, not one whole row of 1024");
    static const AppLogger logger("PocketTtsSynthesizer");
    const auto rows = static_cast<std::int64_t>(rowCount);
    std::vector<std::vector<float>> embeddings;
    embeddings.reserve(ids.size());
    for (const int id : ids) {
        // The id is widened to 64 bits before it is multiplied by the row width. An id outside the
        // table is logged and moved to the nearest row, so -1 reads row 0 and the output keeps one
        // row per id.
        std::int64_t row = id;
        if (row < 0 || row >= rows) {
            logger.warning("Token ID " + std::to_string(id) + " out of range [0, " + std::to_string(rows) +
                           "), clamping");
            row = std::clamp<std::int64_t>(row, 0, rows - 1);
        }
        const auto begin = constants.textEmbedTable.begin() + row * kPocketEmbeddingWidth;
        embeddings.emplace_back(begin, begin + kPocketEmbeddingWidth);
    }
    return embeddings;
}

}  // namespace vocalith::PocketTtsSynthesizer
