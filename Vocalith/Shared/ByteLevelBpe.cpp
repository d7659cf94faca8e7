#include "Vocalith/Shared/ByteLevelBpe.hpp"

#include <algorithm>
#include <queue>
#include <vector>

namespace vocalith {
namespace {

bool standsForItself(unsigned byte) {
    return (byte >= 33 && byte <= 126) || (byte >= 161 && byte <= 172) || byte >= 174;
}

std::array<char32_t, 256> makeByteLevelCodePoints() {
    std::array<char32_t, 256> table{};
    char32_t nextExtra = 256;
    for (unsigned b = 0; b < 256; ++b) table[b] = standsForItself(b) ? static_cast<char32_t>(b) : nextExtra++;
    return table;
}

const std::array<char32_t, 256>& byteLevelCodePoints() {
    static const std::array<char32_t, 256> table = makeByteLevelCodePoints();
    return table;
}

void appendCodePoint(std::string& out, char32_t c) {
    // Only code points below U+0144 occur in the table.
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

// The length of the UTF-8 sequence led by `lead` (1 for a stray byte, so that walking never stalls).
std::size_t bpeSequenceLength(unsigned char lead) {
    if (lead >= 0xF0) return 4;
    if (lead >= 0xE0) return 3;
    if (lead >= 0xC0) return 2;
    return 1;
}

}  // namespace

char32_t byteLevelCodePoint(unsigned char byte) { return byteLevelCodePoints()[byte]; }

const std::array<std::string, 256>& byteLevelCharacters() {
    static const std::array<std::string, 256> characters = [] {
        std::array<std::string, 256> table;
        for (unsigned b = 0; b < 256; ++b) appendCodePoint(table[b], byteLevelCodePoints()[b]);
        return table;
    }();
    return characters;
}

std::optional<unsigned char> byteOfByteLevelCodePoint(char32_t c) {
    static const std::array<std::int16_t, 324> bytes = [] {
        std::array<std::int16_t, 324> table;
        table.fill(-1);
        for (unsigned b = 0; b < 256; ++b) table[byteLevelCodePoints()[b]] = static_cast<std::int16_t>(b);
        return table;
    }();
    if (c >= bytes.size() || bytes[c] < 0) return std::nullopt;
    return static_cast<unsigned char>(bytes[c]);
}

std::optional<std::int64_t> BpeMergeRanks::rankOf(std::string_view key) const {
    const auto it = ranks_.find(key);
    if (it == ranks_.end()) return std::nullopt;
    return it->second;
}

void mergeBytePairs(std::string_view word, const BpeMergeRanks& ranks, BpePass pass,
                    const std::function<void(std::string_view symbol)>& emit) {
    // Symbols are runs of the word, linked in order; a merge grows the left one over the right, so
    // a symbol's index is its position in the text.
    struct Symbol {
        std::size_t start;
        std::size_t length;
        std::int64_t next;
        std::int64_t prev;
        std::uint32_t version;
        bool alive;
    };
    std::vector<Symbol> symbols;
    symbols.reserve(word.size());
    for (std::size_t at = 0; at < word.size();) {
        const std::size_t length = std::min(bpeSequenceLength(static_cast<unsigned char>(word[at])), word.size() - at);
        const auto index = static_cast<std::int64_t>(symbols.size());
        symbols.push_back({at, length, index + 1, index - 1, 0, true});
        at += length;
    }
    if (symbols.empty()) return;
    symbols.back().next = -1;
    const auto text = [&](std::int64_t i) { return word.substr(symbols[i].start, symbols[i].length); };

    // The pairs in the text, lowest rank first, leftmost first among equal ranks. One rank is one
    // pair of symbols, so all entries of the lowest rank are the occurrences of the pair to merge;
    // merging them in text order before queueing the pairs they form is the one left-to-right pass
    // of the plain loop, whatever order the merge list gives.
    struct Candidate {
        std::int64_t rank;
        std::int64_t left;
        std::int64_t right;
        std::uint32_t leftVersion;
        std::uint32_t rightVersion;
        bool operator>(const Candidate& other) const {
            return rank != other.rank ? rank > other.rank : left > other.left;
        }
    };
    // Room for the first pairs and as many again formed by merges, so that the queue seldom grows.
    std::vector<Candidate> storage;
    storage.reserve(2 * symbols.size());
    std::priority_queue<Candidate, std::vector<Candidate>, std::greater<>> queue(std::greater<>(), std::move(storage));
    std::string key;
    const auto push = [&](std::int64_t left) {
        if (left < 0) return;
        const std::int64_t right = symbols[left].next;
        if (right < 0) return;
        key.assign(text(left));
        key += ' ';
        key += text(right);
        if (const auto rank = ranks.rankOf(key))
            queue.push({*rank, left, right, symbols[left].version, symbols[right].version});
    };
    const auto current = [&](const Candidate& c) {
        return symbols[c.left].alive && symbols[c.right].alive && symbols[c.left].next == c.right &&
               symbols[c.left].version == c.leftVersion && symbols[c.right].version == c.rightVersion;
    };
    const auto merge = [&](const Candidate& c) {
        Symbol& left = symbols[c.left];
        Symbol& right = symbols[c.right];
        left.length += right.length;
        left.next = right.next;
        if (right.next >= 0) symbols[right.next].prev = c.left;
        right.alive = false;
        ++left.version;
    };
    for (std::int64_t i = 0; i < static_cast<std::int64_t>(symbols.size()); ++i) push(i);

    if (pass == BpePass::leftmostOnly) {
        while (!queue.empty()) {
            const Candidate c = queue.top();
            queue.pop();
            if (!current(c)) continue;
            merge(c);
            push(symbols[c.left].prev);
            push(c.left);
        }
    } else {
        std::vector<Candidate> chosen;
        std::vector<std::int64_t> merged;
        while (!queue.empty()) {
            const std::int64_t rank = queue.top().rank;
            chosen.clear();
            while (!queue.empty() && queue.top().rank == rank) {
                if (current(queue.top())) chosen.push_back(queue.top());
                queue.pop();
            }
            merged.clear();
            for (const Candidate& c : chosen) {  // already in text order: the queue breaks ties by position
                if (!current(c)) continue;       // overlapped by the previous merge of this pass
                merge(c);
                merged.push_back(c.left);
            }
            for (const std::int64_t i : merged) {
                if (!symbols[i].alive) continue;
                push(symbols[i].prev);
                push(i);
            }
        }
    }
    for (std::int64_t i = 0; i >= 0; i = symbols[i].next) emit(text(i));
}

}  // namespace vocalith
