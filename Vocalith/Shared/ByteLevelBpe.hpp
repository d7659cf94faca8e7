#pragma once
// The pieces every byte-pair-encoding tokenizer of the toolkit shares: the GPT-2 byte-level table
// (each byte shown as one printable character) and the merge loop over ranked pairs, run through a
// queue ordered by (rank, position) so that a long word costs n log n instead of n² lookups.
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace vocalith {

// The published GPT-2 table: bytes 33-126, 161-172 and 174-255 stand for the code point of the same
// value; the other 68 bytes, in increasing order, for U+0100 … U+0143.
char32_t byteLevelCodePoint(unsigned char byte);
// Each byte's character as UTF-8.
const std::array<std::string, 256>& byteLevelCharacters();
// The byte a character of the table stands for; none for any other code point.
std::optional<unsigned char> byteOfByteLevelCodePoint(char32_t c);

// Which occurrences of the lowest-ranked pair one pass merges.
enum class BpePass {
    // Every non-overlapping occurrence, left to right.
    everyOccurrence,
    // The leftmost only; the others wait for later passes, where a pair formed meanwhile may
    // rank lower.
    leftmostOnly,
};

// Merge keys ("left right", one space between) with their ranks; lower merges first.
class BpeMergeRanks {
public:
    void reserve(std::size_t count) { ranks_.reserve(count); }
    // A key met again takes the later rank.
    void assign(std::string key, std::int64_t rank) { ranks_.insert_or_assign(std::move(key), rank); }
    std::optional<std::int64_t> rankOf(std::string_view key) const;
    std::size_t size() const { return ranks_.size(); }
    bool empty() const { return ranks_.empty(); }

private:
    struct KeyHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
    };
    std::unordered_map<std::string, std::int64_t, KeyHash, std::equal_to<>> ranks_;
};

// Merges the symbols of `word` (well-formed UTF-8, one symbol per code point to begin with) until
// no adjacent pair is ranked: each pass takes the pair of the smallest rank, the leftmost among
// equals, and merges as `pass` says. Hands each final symbol to `emit`, in order.
void mergeBytePairs(std::string_view word, const BpeMergeRanks& ranks, BpePass pass,
                    const std::function<void(std::string_view symbol)>& emit);

}  // namespace vocalith
