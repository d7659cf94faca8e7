/*
 * Serialises a Japanese dictionary held in memory into MeCab's binary files. Words are sorted and
 * grouped by surface, a double array maps each surface to a run of token records, and a header
 * with the section sizes goes in front. writeMecabDictionary writes the whole folder from one
 * layout, whose context count has to cover the ids its words use. writeNestedKeysDictionary starts
 * from the standard layout and then replaces the system lexicon with one whose keys are prefixes
 * of each other.
 */
#include "tools/programkit/kokoro/japanese/JapaneseDictionaryWriter.hpp"

#include <algorithm>
#include <fstream>
#include <set>
#include <stdexcept>

namespace programkit {
namespace {

// Low byte first on any host, so 0x01020304 is written as 04 03 02 01.
void putU32(std::string& out, std::uint32_t v) {
    for (int k = 0; k < 4; ++k) out += char((v >> (8 * k)) & 0xFF);
}
void putU16(std::string& out, std::uint16_t v) {
    out += char(v & 0xFF);
    out += char(v >> 8);
}

// Children are indices into the node vector, because pointers would dangle when it grows. `value`
// counts only while `terminal` is set.
struct TrieNode {
    std::map<unsigned char, int> children;
    bool terminal = false;
    std::int32_t value = 0;
};

// Marks a free unit. Bases are stored as positive 32-bit signed numbers, so no base equals it.
constexpr std::uint32_t unusedCheck = 0xFFFFFFFFu;

}  // namespace

// Packs, from the low end, 18 bits of category mask, 8 of default category, 4 of length, then the
// group and invoke flags. Mask 4, category 2, length 1 and invoke alone give 0x84080004. Values
// too wide for their field lose their high bits.
std::uint32_t mecabCharInfo(std::uint32_t mask, std::uint32_t defaultCategory, std::uint32_t length, bool group,
                            bool invoke) {
    return (mask & 0x3FFFF) | (defaultCategory & 0xFF) << 18 | (length & 0xF) << 26 | std::uint32_t(group) << 30 |
           std::uint32_t(invoke) << 31;
}

// First builds a byte trie, then places its nodes in the unit array breadth first. A repeated key
// keeps its last value, and an empty key makes the root terminal.
std::string mecabDoubleArray(std::vector<std::pair<std::string, std::int32_t>> keys) {
    std::vector<TrieNode> trie(1);
    for (const auto& [key, value] : keys) {
        int node = 0;
        for (const unsigned char c : key) {
            const auto found = trie[std::size_t(node)].children.find(c);
            if (found != trie[std::size_t(node)].children.end()) {
                node = found->second;
            } else {
                // Growing the vector may move the nodes, so the parent is indexed afresh
                // afterwards instead of through a held reference.
                trie.emplace_back();
                trie[std::size_t(node)].children[c] = int(trie.size() - 1);
                node = int(trie.size() - 1);
            }
        }
        trie[std::size_t(node)].terminal = true;
        trie[std::size_t(node)].value = value;
    }
    // Unit 0 holds the root's base; each node's base b owns unit b when terminal and unit b + c + 1
    // for each child byte c. Bases are distinct and at least 1.
    std::vector<std::int32_t> base(1, 0);
    // Unit 0 starts as taken, its check being 0 and not the free mark, so no node can be placed on
    // it.
    std::vector<std::uint32_t> check(1, 0);
    // Two nodes must not share a base: a child unit names its parent only by that base, so a
    // lookup would accept the other node's children.
    std::set<std::int64_t> usedBases;
    const auto ensure = [&](std::size_t size) {
        if (base.size() < size) {
            base.resize(size, 0);
            check.resize(size, unusedCheck);
        }
    };
    std::vector<std::pair<int, std::int64_t>> queue;  // node, unit that stores its base
    queue.push_back({0, 0});
    for (std::size_t q = 0; q < queue.size(); ++q) {
        // Copied rather than referenced, because the push_back below may reallocate the queue.
        const auto [node, holder] = queue[q];
        const auto& t = trie[std::size_t(node)];
        std::int64_t b = 1;
        for (;; ++b) {
            if (usedBases.contains(b)) continue;
            // The highest unit a byte can reach is b + 256, so probing any byte from a chosen base
            // stays inside the array, even where no child exists.
            ensure(std::size_t(b + 258));
            // Unit b has to be free only for a terminal node. Otherwise another node may use it,
            // and its check then holds that node's different base, so it is not mistaken for an
            // end of key here.
            bool fits = !t.terminal || check[std::size_t(b)] == unusedCheck;
            for (const auto& [c, child] : t.children)
                fits = fits && check[std::size_t(b + c + 1)] == unusedCheck && std::size_t(b + c + 1) != 0;
            if (fits) break;
        }
        usedBases.insert(b);
        base[std::size_t(holder)] = std::int32_t(b);
        if (t.terminal) {
            check[std::size_t(b)] = std::uint32_t(b);
            // Stored negative, even for value 0: 0 becomes −1 and 770 becomes −771. Values must be
            // 0 or more for the sign to hold.
            base[std::size_t(b)] = -t.value - 1;
        }
        // Each child's unit is reserved at once, while its own base is filled in when the queue
        // reaches it.
        for (const auto& [c, child] : t.children) {
            check[std::size_t(b + c + 1)] = std::uint32_t(b);
            queue.push_back({child, b + c + 1});
        }
    }
    std::string out;
    for (std::size_t u = 0; u < base.size(); ++u) {
        putU32(out, std::uint32_t(base[u]));
        putU32(out, check[u]);
    }
    return out;
}

namespace {

// The compiled lexicon of keys whose values name runs of `tokens`, in the tokens' order.
std::string mecabLexiconOf(const std::vector<std::pair<std::string, std::int32_t>>& keys,
                           const std::vector<MecabWord>& tokens, int leftSize, int rightSize) {
    std::string table, features;
    for (const auto& w : tokens) {
        putU16(table, std::uint16_t(w.leftID));
        putU16(table, std::uint16_t(w.rightID));
        putU16(table, 0);
        putU16(table, std::uint16_t(std::int16_t(w.cost)));
        // The offset is taken before the feature is appended. After a first feature of 5 bytes and
        // its closing NUL, the second starts at 6. Each token record is 16 bytes.
        putU32(table, std::uint32_t(features.size()));
        putU32(table, 0);
        features += w.feature;
        features += '\0';
    }
    const std::string darts = mecabDoubleArray(keys);
    std::string out;
    putU32(out, 0);
    putU32(out, 102);
    putU32(out, 0);
    // The count is never written as 0, even for an empty lexicon.
    putU32(out, std::uint32_t(std::max<std::size_t>(tokens.size(), 1)));
    putU32(out, std::uint32_t(leftSize));
    putU32(out, std::uint32_t(rightSize));
    // These three sizes are in bytes, which is why the sections are built before the header.
    putU32(out, std::uint32_t(darts.size()));
    putU32(out, std::uint32_t(table.size()));
    putU32(out, std::uint32_t(features.size()));
    // The nine numbers take 36 bytes; zeros fill the header to 72, where the double array begins.
    out.resize(72, '\0');
    return out + darts + table + features;
}

}  // namespace

std::string mecabLexicon(const std::vector<MecabWord>& words, int leftSize, int rightSize) {
    std::vector<MecabWord> sorted = words;
    // Sorting brings equal surfaces together, and its stability keeps their given order within the
    // run.
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const MecabWord& a, const MecabWord& b) { return a.surface < b.surface; });
    std::vector<std::pair<std::string, std::int32_t>> keys;
    for (std::size_t i = 0; i < sorted.size();) {
        std::size_t j = i;
        while (j < sorted.size() && sorted[j].surface == sorted[i].surface) ++j;
        // The start of the run goes above the low 8 bits and its length into them: 2 tokens from
        // index 3 give 3 × 256 + 2 = 770. A run must stay below 256 tokens, or its length would
        // spill into the start.
        keys.push_back({sorted[i].surface, std::int32_t(i << 8 | (j - i))});
        i = j;
    }
    return mecabLexiconOf(keys, sorted, leftSize, rightSize);
}

// Eight categories give 4 + 8 × 32 + 65535 × 4 = 262400 bytes.
std::string mecabCharBin(const MecabDictionaryLayout& layout) {
    std::string out;
    putU32(out, std::uint32_t(layout.categoryNames.size()));
    for (const auto& name : layout.categoryNames) {
        std::string slot = name.substr(0, 32);
        slot.resize(32, '\0');
        out += slot;
    }
    // The table is dense, so a character's position is its code point; the last one is 0xFFFE, and
    // entries beyond it are not written.
    for (char32_t c = 0; c < 0xFFFF; ++c) {
        const auto found = layout.charInfo.find(c);
        putU32(out, found == layout.charInfo.end() ? layout.defaultCharInfo : found->second);
    }
    return out;
}

std::string mecabMatrix(int left, int right, const std::vector<std::int16_t>& costs) {
    std::string out;
    putU16(out, std::uint16_t(left));
    putU16(out, std::uint16_t(right));
    // The cell count comes from the dimensions, not from the list: missing costs are written as 0
    // and surplus ones are dropped.
    for (std::size_t k = 0; k < std::size_t(left) * std::size_t(right); ++k)
        putU16(out, std::uint16_t(k < costs.size() ? costs[k] : 0));
    return out;
}

void writeMecabDictionary(const std::filesystem::path& folder, const MecabDictionaryLayout& layout) {
    std::filesystem::create_directories(folder);
    const auto put = [&](const char* name, const std::string& bytes) {
        std::ofstream file(folder / name, std::ios::binary | std::ios::trunc);
        file.write(bytes.data(), std::streamsize(bytes.size()));
        // A failed open and a failed write both leave the stream in error, so one test covers
        // them.
        if (!file) throw std::runtime_error(std::string("cannot write ") + name);
    };
    put("sys.dic", mecabLexicon(layout.system, layout.contexts, layout.contexts));
    put("unk.dic", mecabLexicon(layout.unknown, layout.contexts, layout.contexts));
    put("char.bin", mecabCharBin(layout));
    put("matrix.bin", mecabMatrix(layout.contexts, layout.contexts, layout.matrix));
    // Written in binary mode like the rest, so the line endings in the words reach the file
    // unchanged.
    put("ja_words.txt", layout.words);
}

void writeNestedKeysDictionary(const std::filesystem::path& folder, const MecabNestedKeys& keys, std::string words) {
    auto layout = standardJapaneseDictionary();
    layout.words = std::move(words);
    // Token context ids run below keys.contexts, so the matrix must be at least that wide. The
    // remainder below also needs keys.contexts to be 1 or more when there are entries.
    layout.contexts = std::max(layout.contexts, keys.contexts);
    layout.matrix.clear();
    // The matrix is refilled for the new size with costs from −100 to 99; l = 1 and r = 2 give 175
    // − 100 = 75.
    for (int l = 0; l < layout.contexts; ++l)
        for (int r = 0; r < layout.contexts; ++r) layout.matrix.push_back(std::int16_t((r * 37 + l * 101) % 200 - 100));
    writeMecabDictionary(folder, layout);
    std::vector<MecabWord> tokens;
    for (int k = 0; k < keys.entries; ++k)
        tokens.push_back({keys.unit, k % keys.contexts, k % keys.contexts, 100, "名詞,ア,ア"});
    std::vector<std::pair<std::string, std::int32_t>> named;
    std::string key;
    // Each key is one unit longer than the last, so "ab" gives "ab", "abab", "ababab". The value
    // is a run starting at token 0 whose length is the entry count, which must therefore stay
    // below 256.
    for (int n = 0; n < keys.keys; ++n) named.push_back({key += keys.unit, keys.entries});
    // Bypasses mecabLexicon, which would give each surface a run of its own, whereas here the keys
    // share one set of tokens.
    const std::string lexicon = mecabLexiconOf(named, tokens, layout.contexts, layout.contexts);
    // Must follow writeMecabDictionary, whose own sys.dic it overwrites.
    std::ofstream file(folder / "sys.dic", std::ios::binary | std::ios::trunc);
    file.write(lexicon.data(), std::streamsize(lexicon.size()));
    if (!file) throw std::runtime_error("cannot write sys.dic");
}

MecabDictionaryLayout standardJapaneseDictionary() {
    MecabDictionaryLayout layout;
    // The position of a name is its category number, the first argument of `single` below.
    layout.categoryNames = {"DEFAULT", "SPACE", "KANJI", "SYMBOL", "NUMERIC", "ALPHA", "HIRAGANA", "KATAKANA"};
    const auto single = [](std::uint32_t category, bool group, std::uint32_t length) {
        return mecabCharInfo(1u << category, category, length, group, true);
    };
    layout.defaultCharInfo = single(0, false, 1);
    // Both ends are included, and a later assignment overrides an earlier one, so the order of the
    // calls below matters.
    const auto range = [&](char32_t from, char32_t to, std::uint32_t info) {
        for (char32_t c = from; c <= to; ++c) layout.charInfo[c] = info;
    };
    range(U'\t', U'\r', single(1, true, 0));
    layout.charInfo[U' '] = single(1, true, 0);
    layout.charInfo[0x3000] = single(1, true, 0);
    range(0x4E00, 0x9FFF, single(2, false, 1));
    range(U'!', U'/', single(3, false, 1));
    range(U':', U'@', single(3, false, 1));
    range(U'[', U'`', single(3, false, 1));
    range(U'{', U'~', single(3, false, 1));
    range(0x3001, 0x303F, single(3, false, 1));
    // Has to come after the range above, which would otherwise set this mark back to category 3.
    layout.charInfo[0x3005] = single(2, false, 1);  // 々 reads with the kanji
    range(0xFF01, 0xFF0F, single(3, false, 1));
    range(0xFF1A, 0xFF20, single(3, false, 1));
    layout.charInfo[0x00AB] = single(3, false, 1);
    layout.charInfo[0x00BB] = single(3, false, 1);
    layout.charInfo[0x2014] = single(3, false, 1);
    range(U'0', U'9', single(4, true, 0));
    range(U'A', U'Z', single(5, true, 0));
    range(U'a', U'z', single(5, true, 0));
    range(0x3041, 0x309F, single(6, true, 0));
    range(0x30A1, 0x30FA, single(7, true, 0));
    layout.charInfo[0x30FB] = single(3, false, 1);  // ・
    range(0x30FC, 0x30FF, single(7, true, 0));
    // Covers the two context ids in use, 0 for the system words and 1 for the unknown ones; the
    // matrix holds 2 × 2 zeros, so only word costs count.
    layout.contexts = 2;
    layout.matrix = {0, 0, 0, 0};
    // One entry per category, found by the category's name. A cost of 3000 against 100 makes a
    // listed word the cheaper choice.
    for (const auto& name : layout.categoryNames) layout.unknown.push_back({name, 1, 1, 3000, "名詞,*,*"});
    layout.system = {
        {"日本", 0, 0, 100, "名詞,ニホン,ニッポン"},
        {"語", 0, 0, 100, "名詞,ゴ,ゴ"},
        {"学校", 0, 0, 100, "名詞,ガッコウ,ガッコウ"},
        {"東京", 0, 0, 100, "名詞,*,トーキョー"},
        {"今日", 0, 0, 100, "名詞,キョウ"},
        {"切手", 0, 0, 100, "名詞,キッテ,キッテ"},
    };
    layout.words = "日本語\n日本語学校\r\n  日本。\t\n";
    return layout;
}

}  // namespace programkit
