#include "Vocalith/TTS/KokoroAne/G2P/Japanese/JapaneseTokenizer.hpp"

#include "Vocalith/TTS/KokoroAne/KokoroAneError.hpp"
#include "platform/concurrency/Cancellation.hpp"
#include "platform/unicode/UnicodeText.hpp"

#include <array>
#include <optional>
#include <string>

namespace vocalith {
namespace {

constexpr std::uint32_t tokenizerCategoryBits = 0x3FFFFu;
// Each start joins its candidates to the nodes ending there. A dictionary key may carry 255 entries
// and a walk may match a thousand keys; real dictionaries carry tens of entries for their most
// ambiguous keys. A start keeps its first 256 candidates, and a place its beam of nodes, so that a
// start costs at most 256 candidates joined to JapaneseTokenizer::beamWidth nodes.
constexpr std::size_t tokenizerMostCandidates = 256;
constexpr std::uint32_t tokenizerNoPlace = std::uint32_t(-1);

struct TokenizerScalar {
    std::size_t offset = 0;
    std::size_t length = 0;
    char32_t value = 0;
};

struct TokenizerCandidate {
    std::int64_t byteLength, leftID, rightID, cost, featureOffset;
    bool isUnknown;
};

// A word of the lattice: its bytes and the node before it on the best path that ends with it (whose
// cost the places' lists hold). 20 bytes: a text's nodes are the bulk of a call's memory.
struct TokenizerNode {
    std::uint32_t start, end;
    std::uint32_t featureOffset;
    std::int32_t previous;
    std::uint16_t rightID;
    std::uint8_t charType;
    bool isUnknown;
};

// The nodes ending at each place (a scalar's start, or the text's end), in the order they were let in,
// which decides ties. With the beam, a node is let in only when no node of its right context there
// costs as little, and when the place is full only in place of its dearest node (the latest of equal
// ones), which the newcomer must undercut; the node pushed out goes back to the pool. Once a place
// is a start its list is final: the nodes it holds may be named as predecessors from then on.
class TokenizerLattice {
public:
    struct Ending {
        std::int64_t cost;
        std::int32_t node;
        std::uint16_t rightID;
    };

    // With the beam, the pool never holds more than every place's beam: reserved (not yet touched) at
    // once, it is never copied as it grows.
    TokenizerLattice(std::size_t places, bool beam) : ending_(places), dearestCost_(beam ? places : 0), beam_(beam) {
        if (!beam) return;
        nodes_.reserve(places * JapaneseTokenizer::beamWidth);
        owner_.reserve(places * JapaneseTokenizer::beamWidth);
    }

    const std::vector<Ending>& at(std::size_t place) const { return ending_[place]; }
    const TokenizerNode& node(std::int32_t index) const { return nodes_[std::size_t(index)]; }

    // A new node ending at the place, the best path through it costing `cost`; whether it was let in.
    bool add(std::size_t place, std::int64_t cost, const TokenizerNode& node) {
        if (!admit(place, cost, node.rightID)) return false;
        std::int32_t index;
        if (free_.empty()) {
            index = std::int32_t(nodes_.size());
            nodes_.push_back(node);
        } else {
            index = free_.back();
            free_.pop_back();
            nodes_[std::size_t(index)] = node;
        }
        letIn(place, {cost, index, node.rightID});
        owner_.resize(nodes_.size(), tokenizerNoPlace);
        owner_[std::size_t(index)] = std::uint32_t(place);
        return true;
    }
    // A node ending before a blank, carried past it: the same node at a second place.
    void carry(std::size_t place, const Ending& ending) {
        if (admit(place, ending.cost, ending.rightID)) letIn(place, ending);
    }

private:
    bool admit(std::size_t place, std::int64_t cost, std::uint16_t rightID) {
        if (!beam_) return true;
        auto& list = ending_[place];
        // A full place's dearest node costs at least as much as any of its right context: a node that
        // does not undercut it is let in neither in its context's place nor in the dearest's.
        if (list.size() == JapaneseTokenizer::beamWidth && cost >= dearestCost_[place]) return false;
        for (std::size_t k = 0; k < list.size(); ++k) {
            if (list[k].rightID != rightID) continue;
            if (list[k].cost <= cost) return false;
            pushOut(place, k);
            break;
        }
        if (list.size() < JapaneseTokenizer::beamWidth) return true;
        pushOut(place, dearest(list));
        return true;
    }
    void letIn(std::size_t place, const Ending& ending) {
        auto& list = ending_[place];
        // Most places of a text end a few nodes: grown from eight, a dense place's list is made three
        // times rather than six.
        if (list.capacity() == 0) list.reserve(8);
        list.push_back(ending);
        if (beam_ && list.size() == JapaneseTokenizer::beamWidth) dearestCost_[place] = list[dearest(list)].cost;
    }
    // The latest of the dearest nodes.
    static std::size_t dearest(const std::vector<Ending>& list) {
        std::size_t found = 0;
        for (std::size_t k = 1; k < list.size(); ++k)
            if (list[k].cost >= list[found].cost) found = k;
        return found;
    }
    // A carried node stays in the pool: the place it was made for still holds it.
    void pushOut(std::size_t place, std::size_t k) {
        auto& list = ending_[place];
        const std::int32_t index = list[k].node;
        if (owner_[std::size_t(index)] == place) {
            owner_[std::size_t(index)] = tokenizerNoPlace;
            free_.push_back(index);
        }
        list.erase(list.begin() + std::ptrdiff_t(k));
    }

    std::vector<std::vector<Ending>> ending_;
    std::vector<std::int64_t> dearestCost_;  // of a full place
    std::vector<TokenizerNode> nodes_;
    std::vector<std::uint32_t> owner_;  // the place a pooled node was made for
    std::vector<std::int32_t> free_;
    bool beam_;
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

std::vector<JapaneseTokenizer::Word> JapaneseTokenizer::tokenize(std::string_view text, const std::stop_token& stop,
                                                                 Work* work) const {
    return run(text, {}, stop, work);
}

std::vector<JapaneseTokenizer::Word> JapaneseTokenizer::tokenizeScanningRuns(std::string_view text) const {
    return run(text, {.precomputedRuns = false}, {}, nullptr);
}

std::vector<JapaneseTokenizer::Word> JapaneseTokenizer::tokenizeWholeLattice(std::string_view text) const {
    return run(text, {.beam = false}, {}, nullptr);
}

std::vector<JapaneseTokenizer::Word> JapaneseTokenizer::run(std::string_view bytes, Options options,
                                                            const std::stop_token& stop, Work* work) const {
    if (bytes.empty()) return {};
    // A node holds its bytes' offsets in 32 bits.
    if (bytes.size() >= std::size_t(tokenizerNoPlace))
        throw KokoroAneError::inputProcessingFailed("Japanese tokenizer received " + std::to_string(bytes.size()) +
                                                    " bytes, beyond the 4 GiB it can index");
    const auto& dict = *dictionary;
    const auto scalars = tokenizerScalars(bytes);
    const std::size_t count = scalars.size();
    std::vector<JapaneseMecabDictionary::CharInfo> infos(count);
    for (std::size_t k = 0; k < count; ++k) infos[k] = dict.charInfo(scalars[k].value);
    // The place each byte offset starts, if any: a word ending inside a scalar leads nowhere.
    std::vector<std::uint32_t> placeAt(bytes.size() + 1, tokenizerNoPlace);
    for (std::size_t k = 0; k < count; ++k) placeAt[scalars[k].offset] = std::uint32_t(k);
    placeAt[bytes.size()] = std::uint32_t(count);

    // For each category bit, the index one past the run of scalars that fit it, from every scalar:
    // one backward pass per bit, made when the bit is first asked for.
    std::array<std::vector<std::size_t>, 18> runEnds;
    const auto runEnd = [&](std::uint32_t bit, std::size_t from) -> std::size_t {
        if (!options.precomputedRuns) {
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

    Work unasked;
    Work& done = work ? *work : unasked;
    TokenizerLattice lattice(count + 1, options.beam);
    lattice.add(0, 0, {0, 0, 0, -1, 0, 0, false});
    std::vector<TokenizerCandidate> candidates;
    // The best join of the start under way for each left context (a key's many entries often share
    // one), found once: the start it was found for, its cost, its predecessor. The left contexts the
    // matrix has no row for all join at cost 0, and share the last slot.
    struct Join {
        std::uint64_t start = 0;
        std::int64_t cost = 0;
        std::int32_t node = 0;
    };
    const std::int64_t rows = dict.connectionRows();
    std::vector<Join> joins(std::size_t(rows) + 1);
    for (std::size_t k = 0; k < count; ++k) {
        // Every start's work is bounded (its candidates times the nodes ending there), and one start
        // is enough to check after: a costly scalar cannot outlast the stop.
        ++done.starts;
        ++done.stopChecks;
        platform::checkCancellation(stop);
        const auto& scalar = scalars[k];
        const auto& predecessors = lattice.at(k);
        if (predecessors.empty()) continue;
        if (platform::unicode::isWhiteSpace(scalar.value)) {
            for (const auto& ending : predecessors) lattice.carry(k + 1, ending);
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
        done.candidates += candidates.size();
        for (const auto& c : candidates) {
            // A word of no bytes, or one ending inside a scalar, is on no path.
            const std::size_t end = scalar.offset + std::size_t(c.byteLength);
            if (c.byteLength <= 0 || end > bytes.size() || placeAt[end] == tokenizerNoPlace) continue;
            // The best predecessor depends on the candidate's left context only.
            auto& join = joins[std::size_t(c.leftID >= 0 && c.leftID < rows ? c.leftID : rows)];
            if (join.start != k + 1) {
                join = {k + 1, 0, -1};
                const auto row = dict.connectionRow(c.leftID);
                for (const auto& p : predecessors) {
                    const std::int64_t cost = p.cost + row.cost(p.rightID);
                    if (join.node < 0 || cost < join.cost) {
                        join.cost = cost;
                        join.node = p.node;
                    }
                }
                done.joins += predecessors.size();
            }
            const TokenizerNode node{std::uint32_t(scalar.offset),
                                     std::uint32_t(end),
                                     std::uint32_t(c.featureOffset),
                                     join.node,
                                     std::uint16_t(c.rightID),
                                     std::uint8_t(category),
                                     c.isUnknown};
            done.nodes += lattice.add(placeAt[end], join.cost + c.cost, node) ? 1 : 0;
        }
    }

    std::optional<std::int64_t> bestCost;
    std::int32_t best = -1;
    for (const auto& ending : lattice.at(count)) {
        if (ending.node == 0) continue;
        const std::int64_t cost = ending.cost + dict.connectionCost(ending.rightID, 0);
        if (!bestCost || cost < *bestCost) {
            bestCost = cost;
            best = ending.node;
        }
    }
    std::vector<Word> words;
    for (std::int32_t index = best; index > 0; index = lattice.node(index).previous) {
        const auto& node = lattice.node(index);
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
