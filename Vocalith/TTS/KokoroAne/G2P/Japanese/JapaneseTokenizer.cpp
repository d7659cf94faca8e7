#include "Vocalith/TTS/KokoroAne/G2P/Japanese/JapaneseTokenizer.hpp"

#include "platform/concurrency/Cancellation.hpp"
#include "platform/unicode/UnicodeText.hpp"

#include <array>
#include <optional>
#include <unordered_map>

namespace vocalith {
namespace {

constexpr std::uint32_t tokenizerCategoryBits = 0x3FFFFu;
// Each start joins its candidates to the nodes ending there, so the work per scalar is the product of
// the two counts; a dictionary key may carry 255 entries and a walk may match a thousand keys, which
// would make it millions. Real dictionaries carry tens of entries for their most ambiguous keys, and a
// real text has some tens of nodes ending at one place: the lattice keeps the first 256 candidates
// of a start and the first 256 nodes ending at a place, and drops the rest, so that a hostile
// dictionary costs a fixed bound per scalar.
constexpr std::size_t tokenizerMostCandidates = 256;
constexpr std::size_t tokenizerMostEndingNodes = 256;

struct TokenizerScalar {
    std::size_t offset = 0;
    std::size_t length = 0;
    char32_t value = 0;
};

struct TokenizerCandidate {
    std::int64_t byteLength, leftID, rightID, cost, featureOffset;
    bool isUnknown;
};

struct TokenizerNode {
    std::size_t start, end;
    std::int64_t cost, rightID, featureOffset;
    bool isUnknown;
    std::int64_t charType;
    std::int64_t previous;
};

// Lists of node indices per byte offset, kept in the order they were added (which decides ties),
// as chains through one pool: no allocation per offset.
class TokenizerEndTable {
public:
    explicit TokenizerEndTable(std::size_t bytes) : head_(bytes + 1, -1), tail_(bytes + 1, -1), count_(bytes + 1, 0) {}
    bool full(std::size_t offset) const { return count_[offset] >= tokenizerMostEndingNodes; }
    // A node past the bound is dropped.
    void append(std::size_t offset, std::int64_t node) {
        if (full(offset)) return;
        ++count_[offset];
        pool_.push_back({node, -1});
        const auto at = std::int64_t(pool_.size() - 1);
        if (tail_[offset] < 0)
            head_[offset] = at;
        else
            pool_[std::size_t(tail_[offset])].next = at;
        tail_[offset] = at;
    }
    bool empty(std::size_t offset) const { return head_[offset] < 0; }
    std::vector<std::int64_t> list(std::size_t offset) const {
        std::vector<std::int64_t> nodes;
        for (auto at = head_[offset]; at >= 0; at = pool_[std::size_t(at)].next)
            nodes.push_back(pool_[std::size_t(at)].node);
        return nodes;
    }

private:
    struct Link {
        std::int64_t node, next;
    };
    std::vector<Link> pool_;
    std::vector<std::int64_t> head_, tail_;
    std::vector<std::size_t> count_;
};

std::vector<TokenizerScalar> tokenizerScalars(std::string_view bytes) {
    std::vector<TokenizerScalar> list;
    std::size_t i = 0;
    while (i < bytes.size()) {
        const auto lead = static_cast<unsigned char>(bytes[i]);
        std::size_t n = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
        if (i + n > bytes.size()) n = 1;
        const auto decoded = platform::unicode::scalars(bytes.substr(i, n));
        // An ill-formed sequence counts its bytes one by one, each read as U+FFFD.
        if (decoded.size() != 1) n = 1;
        list.push_back({i, n, decoded.size() == 1 ? decoded[0] : char32_t(0xFFFD)});
        i += n;
    }
    return list;
}

std::uint32_t tokenizerCategoryBit(std::uint32_t category) {
    return category <= 31 ? (std::uint32_t(1) << category) & tokenizerCategoryBits : 0;
}

}  // namespace

std::vector<JapaneseTokenizer::Word> JapaneseTokenizer::tokenize(std::string_view text,
                                                                 const std::stop_token& stop) const {
    return run(text, true, stop);
}

std::vector<JapaneseTokenizer::Word> JapaneseTokenizer::tokenizeScanningRuns(std::string_view text) const {
    return run(text, false, {});
}

std::vector<JapaneseTokenizer::Word> JapaneseTokenizer::run(std::string_view bytes, bool precomputedRuns,
                                                            const std::stop_token& stop) const {
    if (bytes.empty()) return {};
    const auto& dict = *dictionary;
    const auto scalars = tokenizerScalars(bytes);
    const std::size_t count = scalars.size();
    std::vector<JapaneseMecabDictionary::CharInfo> infos(count);
    for (std::size_t k = 0; k < count; ++k) infos[k] = dict.charInfo(scalars[k].value);

    // For each category bit, the index one past the run of scalars that fit it, from every scalar:
    // one backward pass per bit, made when the bit is first asked for.
    std::array<std::vector<std::size_t>, 18> runEnds;
    const auto runEnd = [&](std::uint32_t bit, std::size_t from) -> std::size_t {
        if (!precomputedRuns) {
            std::size_t k = from;
            while (k < count && (infos[k].categoryMask & bit) != 0) ++k;
            return k;
        }
        const std::size_t which = std::size_t(__builtin_ctz(bit));
        auto& ends = runEnds[which];
        if (ends.empty()) {
            ends.resize(count + 1);
            ends[count] = count;
            for (std::size_t k = count; k-- > 0;) ends[k] = (infos[k].categoryMask & bit) != 0 ? ends[k + 1] : k;
        }
        return ends[from];
    };

    std::vector<TokenizerNode> nodes{{0, 0, 0, 0, -1, false, 0, -1}};
    TokenizerEndTable endTable(bytes.size());
    endTable.append(0, 0);
    std::vector<TokenizerCandidate> candidates;
    std::unordered_map<std::int64_t, std::pair<std::int64_t, std::int64_t>> bestJoins;  // left ID: cost, node
    for (std::size_t k = 0; k < count; ++k) {
        // Every start's work is bounded (its candidates times the nodes ending there), and one start
        // is enough to check after: a costly scalar cannot outlast the stop.
        platform::checkCancellation(stop);
        const auto& scalar = scalars[k];
        if (endTable.empty(scalar.offset)) continue;
        if (platform::unicode::isWhiteSpace(scalar.value)) {
            for (const auto node : endTable.list(scalar.offset)) endTable.append(scalar.offset + scalar.length, node);
            continue;
        }
        candidates.clear();
        for (const auto& e : dict.system().entries(bytes, scalar.offset, tokenizerMostCandidates))
            candidates.push_back({e.byteLength, e.leftID, e.rightID, e.cost, e.featureOffset, false});
        const auto& info = infos[k];
        const std::int64_t category = info.defaultCategory;
        if (candidates.empty() || info.invoke) {
            const std::uint32_t bit = tokenizerCategoryBit(info.defaultCategory);
            std::vector<std::size_t> lengths;
            const auto bytesTo = [&](std::size_t endIndex) {
                return (endIndex < count ? scalars[endIndex].offset : bytes.size()) - scalar.offset;
            };
            if (info.group && bit != 0) {
                const std::size_t end = runEnd(bit, k);
                if (end > k) lengths.push_back(bytesTo(end));
            }
            for (std::size_t m = 1; m <= info.length; ++m) {
                const std::size_t last = k + m - 1;
                if (last >= count || bit == 0 || (infos[last].categoryMask & bit) == 0) break;
                lengths.push_back(bytesTo(last + 1));
            }
            if (lengths.empty()) lengths.push_back(scalar.length);
            const auto& names = dict.categoryNames();
            const std::string name = std::size_t(category) < names.size() ? names[std::size_t(category)] : "DEFAULT";
            const auto templates = dict.unknown().entries(std::string_view(name));
            for (const auto length : lengths)
                for (const auto& t : templates)
                    if (candidates.size() < tokenizerMostCandidates)
                        candidates.push_back(
                            {std::int64_t(length), t.leftID, t.rightID, t.cost, t.featureOffset, true});
        }
        const auto predecessors = endTable.list(scalar.offset);
        // The best predecessor depends on the candidate's left context only: candidates sharing one
        // (a key's many entries often do) share its search.
        bestJoins.clear();
        for (const auto& c : candidates) {
            const std::size_t end = scalar.offset + std::size_t(c.byteLength);
            if (endTable.full(end)) continue;
            auto join = bestJoins.find(c.leftID);
            if (join == bestJoins.end()) {
                std::optional<std::int64_t> bestCost;
                std::int64_t best = -1;
                for (const auto p : predecessors) {
                    const auto& node = nodes[std::size_t(p)];
                    const std::int64_t cost = node.cost + dict.connectionCost(node.rightID, c.leftID);
                    if (!bestCost || cost < *bestCost) {
                        bestCost = cost;
                        best = p;
                    }
                }
                join = bestJoins.emplace(c.leftID, std::pair{*bestCost, best}).first;
            }
            const auto [bestCost, best] = join->second;
            nodes.push_back(
                {scalar.offset, end, bestCost + c.cost, c.rightID, c.featureOffset, c.isUnknown, category, best});
            endTable.append(end, std::int64_t(nodes.size() - 1));
        }
    }

    std::optional<std::int64_t> bestCost;
    std::int64_t best = -1;
    for (const auto index : endTable.list(bytes.size())) {
        if (index == 0) continue;
        const auto& node = nodes[std::size_t(index)];
        const std::int64_t cost = node.cost + dict.connectionCost(node.rightID, 0);
        if (!bestCost || cost < *bestCost) {
            bestCost = cost;
            best = index;
        }
    }
    std::vector<Word> words;
    for (std::int64_t index = best; index > 0; index = nodes[std::size_t(index)].previous) {
        const auto& node = nodes[std::size_t(index)];
        Word word;
        word.surface =
            platform::unicode::utf8(platform::unicode::scalars(bytes.substr(node.start, node.end - node.start)));
        if (!node.isUnknown) {
            const auto feature = dict.system().feature(node.featureOffset);
            word.pron = feature.second;
            word.kana = feature.third;
        }
        word.charType = node.charType;
        word.isUnknown = node.isUnknown;
        words.push_back(std::move(word));
    }
    return {words.rbegin(), words.rend()};
}

}  // namespace vocalith
