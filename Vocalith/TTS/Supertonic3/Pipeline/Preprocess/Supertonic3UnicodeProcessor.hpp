#pragma once
// Turns one chunk of text into what the Supertonic-3 models read: a normalised string wrapped in
// language tags, then a row of 128 character ids (one per Unicode scalar, through the character
// table "unicode_indexer.json") and its mask.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vocalith {

class Supertonic3UnicodeProcessor {
public:
    struct Encoded {
        std::vector<std::vector<std::int64_t>> ids;         // one row of textTFixed ids per text
        std::vector<std::vector<std::vector<float>>> mask;  // one 1 × textTFixed matrix per text
    };

    // indexer[p] is the model's id for code point p.
    explicit Supertonic3UnicodeProcessor(std::vector<std::int64_t> indexer) : indexer_(std::move(indexer)) {}
    const std::vector<std::int64_t>& indexer() const { return indexer_; }

    // NFKD, pictographs dropped, symbols replaced, decorations removed, expressions spelled,
    // spaced punctuation closed up, doubled quotes collapsed, white space folded, a closing full
    // stop where the text has no sentence end; then "<lang>" + text + "</lang>". Never fails.
    static std::string preprocess(std::string_view text, std::string_view lang);

    // One id row and mask per text: the first textTFixed scalars of the preprocessed text (the rest
    // is cut off), -1 for a code point beyond the table, 0 past the text. Throws
    // Supertonic3Error::unsupportedLanguage for a code not in availableLanguages (exact match),
    // before anything is encoded. The two lists have one length.
    Encoded encode(const std::vector<std::string>& texts, const std::vector<std::string>& languages) const;

    // Per length, a 1 × maxLen matrix: min(length, maxLen) ones, then zeros.
    static std::vector<std::vector<std::vector<float>>> mask(const std::vector<std::int64_t>& lengths, int maxLen);

    // The chunk, or pieces of it that each encode whole: a chunk whose preprocessed text has more
    // than textTFixed scalars (57 Hangul syllables decompose to up to about 180) is cut between
    // words, and a word still too long between characters, so that nothing is cut off silently.
    // A single character that alone is too long stays a piece of its own.
    static std::vector<std::string> piecesThatFit(std::string_view chunk, std::string_view lang);

private:
    std::vector<std::int64_t> indexer_;
};

}  // namespace vocalith
