#pragma once
// Grammar-driven normalisation: classify, verbalise each tagged item in an admissible field
// order, join, post-process and restore the spacing around punctuation.
#include "sidecar/native/text_processing/src/fst/grammar.hpp"

#include <array>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace textnorm::fst::driver {

struct Item;

struct Text {
    std::string value;
    bool operator==(const Text&) const = default;
};
struct Fields {
    std::vector<Item> items;
    bool operator==(const Fields&) const;
};
struct Flag {
    bool operator==(const Flag&) const = default;
};

// The value of a tagged item: a quoted text, a block of nested items, or the preserve_order mark.
using Val = std::variant<Text, Fields, Flag>;

struct Item {
    std::string name;
    Val value;
    bool operator==(const Item&) const = default;
};

inline bool Fields::operator==(const Fields& other) const { return items == other.items; }

// Blocks nested deeper than this end the parse where they start.
inline constexpr std::size_t kMaxNesting = 64;
// One item yields at most this many orderings and candidates, the given order first.
inline constexpr std::size_t kMaxCandidates = 720;

// Reads the tagged text a classify grammar writes.
class TagParser {
public:
    explicit TagParser(std::string_view tagged);

    // The items from the read position on, up to the end or a "}" (left for the caller).
    std::vector<Item> fields();

private:
    std::vector<Item> fieldsAt(std::size_t depth);
    bool atEnd() const { return pos_ >= chars_.size(); }
    bool next(char32_t c) const { return !atEnd() && chars_[pos_] == c; }
    void skipWhiteSpace();
    std::string readName();
    void readBlockEnd();

    std::u32string chars_;
    std::size_t pos_ = 0;
    bool stopped_ = false;
};

// The orderings of the items, the unchanged order first, in lexicographic order of positions
// (at most kMaxCandidates).
std::vector<std::vector<Item>> perms(const std::vector<Item>& items);

// The candidate texts of the items, in the form the verbalize grammars read (at most kMaxCandidates).
std::vector<std::string> permute(const std::vector<Item>& items);

// Brings the spacing around ASCII punctuation in the output back to that of the input.
std::string post_process_punct(std::string_view input, std::string_view output);

// A text is normalised piece by piece, so that what one search sees, and the memory it takes,
// stays bounded whatever the text: pieces end within kMaxSegmentBytes where no reading spans the
// cut: at a sentence end (not a full stop after a digit, which may make an ordinal), else at white
// space with no digit within kDigitReachBytes (no cue word, agreeing noun or digit group across
// it); only without either at any sentence end or white space. A run without white space is cut within kMaxRunBytes where its reading cannot
// change: inside a digit run standing alone (between white space, or CJK characters in a language
// written without spaces) with more than kWholeNumberDigits digits on both sides (no language
// reads that many digits as one number, so each side is read digit by digit, as the whole is),
// between two of the marks "!?()[]", and between two CJK characters with no digit within
// kDigitReachBytes (no reading spans them). A run with no such place is cut beyond kMaxWordBytes,
// at a character boundary.
inline constexpr std::size_t kMaxSegmentBytes = 1024;
inline constexpr std::size_t kMaxRunBytes = 256;
inline constexpr std::size_t kMaxWordBytes = 8192;
inline constexpr std::size_t kWholeNumberDigits = 20;
inline constexpr std::size_t kDigitReachBytes = 48;

// How a piece's reading joins the one before: with a space (after white space; nothing in a
// language that joins items with nothing, whose readings drop white space between items), as the
// language joins items (inside a digit run or a word), or with nothing (after a CJK sentence end,
// between marks or CJK characters).
enum class Join { space, joiner, nothing };

struct Piece {
    std::size_t begin;
    std::size_t end;
    Join join;  // to the piece before; unused for the first
    // Every byte a digit of a run standing alone beyond every whole number: spelt digit by digit
    // with the words the grammars say for each digit, as the grammars read the whole run.
    bool digitRun = false;
};
// What a set of grammars says for the runs a long text is cut inside, learnt from the grammars on
// the first long text: each digit's word in a run too long to be a number (a piece inside such a
// run is spelt with them), and whether runs of the marks "!?()[]" come back as written (a piece
// of those marks only is then copied). One per set of grammars, living as long as they do.
class RunReadings {
public:
    using DigitWords = std::array<std::string, 10>;
    struct Learnt {
        std::optional<DigitWords> digitWords;  // none when a run of one digit reads otherwise
        bool marksAsWritten = false;
    };
    const Learnt& learnt(const Grammar& classify, const Grammar& verbalize, const Grammar* post,
                         std::string_view joiner);

private:
    std::once_flag once_;
    Learnt learnt_;
};

// The bounds above, smaller only in tests that compare a text read whole and read cut.
struct PieceBounds {
    std::size_t segmentBytes = kMaxSegmentBytes;
    std::size_t runBytes = kMaxRunBytes;
    std::size_t wordBytes = kMaxWordBytes;
};

// The pieces of the text, in order; one piece when the text fits in bounds.segmentBytes.
// `unspaced`: the language is written without spaces between words (its items join with nothing).
std::vector<Piece> pieces(std::string_view text, bool unspaced, const PieceBounds& bounds = {});

// Normalises the text with the given grammars; `post` and `runs` may be null (without `runs`,
// every piece goes through the grammars).
std::string normalize(const Grammar& classify, const Grammar& verbalize, const Grammar* post, std::string_view text,
                      std::string_view joiner, const PieceBounds& bounds = {}, RunReadings* runs = nullptr);

}  // namespace textnorm::fst::driver
