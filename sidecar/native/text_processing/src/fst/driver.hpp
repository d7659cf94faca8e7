#pragma once
// Grammar-driven normalisation: classify, verbalise each tagged item in an admissible field
// order, join, post-process and restore the spacing around punctuation.
#include "sidecar/native/text_processing/src/fst/grammar.hpp"

#include <cstddef>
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

// Composing a text with the grammars takes memory in proportion to its length times the grammars'
// size (tens of kilobytes per byte), so a longer text is normalised piece by piece, cut at sentence
// ends (else at white space) within this many bytes.
inline constexpr std::size_t kMaxSegmentBytes = 1024;
// A word (a run without white space or sentence ends) is cut only beyond this many bytes.
inline constexpr std::size_t kMaxWordBytes = 8192;

// Normalises the text with the given grammars; `post` may be null.
std::string normalize(const Grammar& classify, const Grammar& verbalize, const Grammar* post, std::string_view text,
                      std::string_view joiner);

}  // namespace textnorm::fst::driver
