#include "Vocalith/TTS/KokoroAne/G2P/Japanese/JapaneseTokenizer.hpp"

#include "Vocalith/TTS/KokoroAne/KokoroAneError.hpp"
#include "platform/concurrency/Cancellation.hpp"
#include "platform/unicode/UnicodeText.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <limits>
#include <memory>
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

// A word of the lattice: its bytes and the node before it on the best path that ends with it (whose
// cost the places' lists hold). `holds` counts what keeps it: the places' lists that hold it and the
// nodes that name it as the one before them. 24 bytes: a text's nodes are the bulk of a call's memory.
struct TokenizerNode {
    std::uint32_t start, end;
    std::uint32_t featureOffset;
    std::int32_t previous;
    std::uint32_t holds;
    std::uint16_t rightID;
    std::uint8_t charType;
    bool isUnknown;
};

// A node arriving at a place, the best path through it costing `cost`: a new one, the start's word
// `source` after the node `previous`, or one carried past a blank (`source`, its index). `order`: its
// position among the arrivals of its start.
struct TokenizerArrival {
    std::int64_t cost;
    std::uint32_t place;
    std::uint32_t order;
    std::int32_t source;
    std::int32_t previous;
    std::uint16_t rightID;
    bool carried;
};

// A node a place may keep: its cost, its position among the place's nodes and the start's arrivals
// (the place's first), and its right context.
struct TokenizerItem {
    std::int64_t cost;
    std::uint32_t order;
    std::uint16_t rightID;
};
// The cheaper first, of equal costs the earlier.
bool tokenizerKeyBefore(const TokenizerItem& a, const TokenizerItem& b) {
    return a.cost < b.cost || (a.cost == b.cost && a.order < b.order);
}

// The nodes ending at each place (a scalar's start, or the text's end), in the order they were let in,
// which decides ties. With the beam a place keeps, of the nodes that arrived there, the cheapest of
// each right context and of those the 32 cheapest, the first of equal ones: what a place admitting
// them one by one would hold, each in turn let in only when no node of its context there costs as
// little, and into a full place only in place of its dearest (the latest of equal ones), which it
// must undercut. A start's arrivals at a place are taken together, so the many a dense start makes
// cost a selection, not a push and a pull each. Once a place is a start its list is final: the nodes
// it holds may be named as predecessors from then on; once that start is done the list is dropped.
// A node neither a list nor a later node holds is on no path any more: it goes back to the pool,
// and lets go of the node before it. So the pool holds the places ahead and the paths that reach
// them, which merge within a few words of ordinary text, not a node for every word the text ended.
class TokenizerLattice {
public:
    struct Ending {
        std::int64_t cost;
        std::int32_t node;
        std::uint16_t rightID;
    };

    TokenizerLattice(std::size_t places, bool beam) : ending_(places), dearestCost_(beam ? places : 0), beam_(beam) {
        // The text's start: the node before every first word, kept to the end.
        const std::int32_t start = make({0, 0, 0, -1, 2, 0, 0, false});
        ending_[0].push_back({0, start, 0});
    }

    const std::vector<Ending>& at(std::size_t place) const { return ending_[place]; }
    const TokenizerNode& node(std::int32_t index) const { return slot(index); }

    // A start's nodes arriving at the place, in the order it made them, `makeNode` making the node of
    // a new one; how many new ones were let in.
    template <typename MakeNode>
    std::size_t letIn(std::size_t place, const TokenizerArrival* arrivals, std::size_t count,
                      const MakeNode& makeNode) {
        auto& list = ending_[place];
        // A list lives while its place is ahead of the starts: a beam's worth is made at once.
        if (list.capacity() == 0) list.reserve(JapaneseTokenizer::beamWidth);
        if (!beam_) {
            for (std::size_t k = 0; k < count; ++k) list.push_back(keep(arrivals[k], makeNode));
            return std::size_t(std::count_if(arrivals, arrivals + count, [](const auto& a) { return !a.carried; }));
        }
        if (count == 1) return letInOne(place, arrivals[0], makeNode);
        // The candidates: the place's nodes, then the arrivals, in that order, each keyed by its cost
        // and its position. A full place's dearest node costs at least as much as any of its right
        // context: an arrival that does not undercut it is let in neither in its context's place nor
        // in the dearest's.
        const std::size_t held = list.size();
        const bool full = held == JapaneseTokenizer::beamWidth;
        const auto candidate = [&](std::size_t order) -> Item {
            if (order < held) return {list[order].cost, std::uint32_t(order), list[order].rightID};
            const auto& arrival = arrivals[order - held];
            return {arrival.cost, std::uint32_t(order), arrival.rightID};
        };
        // The cheapest of each right context with the 32 least keys, kept in a heap whose top is the
        // greatest: most of a dense start's arrivals are turned away by one comparison with it. Of
        // one context the heap holds one: a cheaper candidate takes its place, a dearer one is turned
        // away. A candidate whose context left the heap came after it at a key the heap has since
        // undercut, so it is cheaper than the one that left.
        heap_.clear();
        // How many of the heap's contexts share their low byte: where none does, no search is needed.
        heapContexts_.fill(0);
        bool arrived = false;
        for (std::size_t order = 0; order < held + count; ++order) {
            if (order >= held && full && arrivals[order - held].cost >= dearestCost_[place]) continue;
            const Item item = candidate(order);
            const bool heapFull = heap_.size() == JapaneseTokenizer::beamWidth;
            if (heapFull && !tokenizerKeyBefore(item, heap_.front())) continue;
            const auto same = heapContexts_[item.rightID & 0xFF] == 0
                                  ? heap_.end()
                                  : std::find_if(heap_.begin(), heap_.end(),
                                                 [&item](const Item& other) { return other.rightID == item.rightID; });
            if (same != heap_.end()) {
                if (!tokenizerKeyBefore(item, *same)) continue;
                siftDown(std::size_t(same - heap_.begin()), item);
            } else if (heapFull) {
                --heapContexts_[heap_.front().rightID & 0xFF];
                ++heapContexts_[item.rightID & 0xFF];
                siftDown(0, item);
            } else {
                ++heapContexts_[item.rightID & 0xFF];
                heap_.push_back(item);
                std::push_heap(heap_.begin(), heap_.end(), tokenizerKeyBefore);
            }
            arrived = arrived || order >= held;
        }
        if (!arrived) return 0;
        items_.assign(heap_.begin(), heap_.end());
        std::sort(items_.begin(), items_.end(), [](const Item& a, const Item& b) { return a.order < b.order; });
        std::size_t made = 0, kept = 0;
        rebuilt_.clear();
        for (const auto& item : items_) {
            if (item.order < held) {
                // The place's nodes before it that are out.
                for (; kept < item.order; ++kept) release(list[kept].node);
                rebuilt_.push_back(list[kept++]);
            } else {
                const auto& arrival = arrivals[item.order - held];
                rebuilt_.push_back(keep(arrival, makeNode));
                made += !arrival.carried;
            }
        }
        for (; kept < held; ++kept) release(list[kept].node);
        list.assign(rebuilt_.begin(), rebuilt_.end());
        if (list.size() == JapaneseTokenizer::beamWidth) {
            std::int64_t dearest = list[0].cost;
            for (const auto& ending : list) dearest = std::max(dearest, ending.cost);
            dearestCost_[place] = dearest;
        }
        return made;
    }
    // The place's start is done: its list is read no more.
    void pass(std::size_t place) {
        auto& list = ending_[place];
        for (const auto& ending : list) release(ending.node);
        std::vector<Ending>().swap(list);
    }

private:
    // 24 KiB a chunk: the pool grows as it fills, never copied, and a short text takes one.
    static constexpr std::size_t chunkNodes = 1024;
    using Item = TokenizerItem;
    // One arrival, as a place admitting nodes one by one takes it: most starts send one node to a
    // place. Whether a new node was let in.
    template <typename MakeNode>
    std::size_t letInOne(std::size_t place, const TokenizerArrival& arrival, const MakeNode& makeNode) {
        auto& list = ending_[place];
        if (list.size() == JapaneseTokenizer::beamWidth && arrival.cost >= dearestCost_[place]) return 0;
        const auto out = [&](std::size_t k) {
            release(list[k].node);
            list.erase(list.begin() + std::ptrdiff_t(k));
        };
        const auto same =
            std::find_if(list.begin(), list.end(), [&](const Ending& e) { return e.rightID == arrival.rightID; });
        if (same != list.end()) {
            if (same->cost <= arrival.cost) return 0;
            out(std::size_t(same - list.begin()));
        } else if (list.size() == JapaneseTokenizer::beamWidth) {
            // The latest of the dearest.
            std::size_t dearest = 0;
            for (std::size_t k = 1; k < list.size(); ++k)
                if (list[k].cost >= list[dearest].cost) dearest = k;
            out(dearest);
        }
        list.push_back(keep(arrival, makeNode));
        if (list.size() == JapaneseTokenizer::beamWidth) {
            std::int64_t dearest = list[0].cost;
            for (const auto& ending : list) dearest = std::max(dearest, ending.cost);
            dearestCost_[place] = dearest;
        }
        return arrival.carried ? 0 : 1;
    }
    // Puts the item, whose key is less, in place of the heap's item at `at` and restores the heap.
    void siftDown(std::size_t at, const Item& item) {
        const std::size_t size = heap_.size();
        for (;;) {
            std::size_t child = 2 * at + 1;
            if (child >= size) break;
            if (child + 1 < size && tokenizerKeyBefore(heap_[child], heap_[child + 1])) ++child;
            if (!tokenizerKeyBefore(item, heap_[child])) break;
            heap_[at] = heap_[child];
            at = child;
        }
        heap_[at] = item;
    }

    TokenizerNode& slot(std::int32_t index) const {
        return chunks_[std::size_t(index) / chunkNodes][std::size_t(index) % chunkNodes];
    }
    std::int32_t make(const TokenizerNode& node) {
        std::int32_t index;
        if (free_.empty()) {
            index = std::int32_t(made_++);
            if (made_ > chunks_.size() * chunkNodes) chunks_.push_back(std::make_unique<TokenizerNode[]>(chunkNodes));
        } else {
            index = free_.back();
            free_.pop_back();
        }
        slot(index) = node;
        return index;
    }
    // The ending of an arrival let in: a new node made, held by the list and holding the node before
    // it, or a carried one held once more.
    template <typename MakeNode>
    Ending keep(const TokenizerArrival& arrival, const MakeNode& makeNode) {
        if (arrival.carried) {
            ++slot(arrival.source).holds;
            return {arrival.cost, arrival.source, arrival.rightID};
        }
        TokenizerNode node = makeNode(arrival);
        node.holds = 1;
        ++slot(node.previous).holds;
        return {arrival.cost, make(node), node.rightID};
    }
    void release(std::int32_t index) {
        while (index >= 0 && --slot(index).holds == 0) {
            free_.push_back(index);
            index = slot(index).previous;
        }
    }

    std::vector<std::vector<Ending>> ending_;
    std::vector<std::int64_t> dearestCost_;  // of a full place
    std::vector<std::unique_ptr<TokenizerNode[]>> chunks_;
    std::size_t made_ = 0;  // nodes the pool's chunks have handed out
    std::vector<std::int32_t> free_;
    bool beam_;
    // What letIn works in, kept from call to call.
    std::vector<Item> heap_, items_;
    std::array<std::uint8_t, 256> heapContexts_{};
    std::vector<Ending> rebuilt_;
};

// The text's scalars, at most `most` + 1 of them: one more than `most` tells the text is longer.
std::vector<TokenizerScalar> tokenizerScalars(std::string_view bytes, std::size_t most) {
    std::vector<TokenizerScalar> list;
    std::size_t i = 0;
    while (i < bytes.size() && list.size() <= most) {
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

// The matrix's 16-bit costs are little-endian: on such a machine one load.
std::int16_t tokenizerLittleEndian16(const unsigned char* at) {
    if constexpr (std::endian::native == std::endian::little) {
        std::int16_t value;
        std::memcpy(&value, at, sizeof value);
        return value;
    } else {
        return std::int16_t(std::uint16_t(at[0] | at[1] << 8));
    }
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
    const auto scalars = tokenizerScalars(bytes, mostScalars);
    if (scalars.size() > mostScalars)
        throw KokoroAneError::inputProcessingFailed("normalised Japanese text is over the front end's limit of " +
                                                    std::to_string(mostScalars) + " characters");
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
    // The best join for each left context (a key's many entries often share one), found once for a
    // set of predecessors: its cost above their cheapest one's and the predecessor's position. A
    // start whose predecessors are those of the start before it, context for context and cost for
    // cost above the cheapest, joins every left context as that one did: a long run of one kind of
    // character soon reaches such starts. `predecessors`: the sets the join was found for, counted.
    // The left contexts the matrix has no row for all join at cost 0, and share the last slot.
    struct Join {
        std::uint64_t predecessors = 0;
        std::int64_t cost = 0;
        std::size_t at = 0;
    };
    std::uint64_t predecessorSets = 0;
    const std::int64_t rows = dict.connectionRows();
    std::vector<Join> joins(std::size_t(rows) + 1);
    // Buffers every start reuses: its candidates (the dictionary's words, then the unknown words),
    // the unknown words' lengths, each category's unknown-word templates (looked up when the category
    // is first met), and the nodes it makes, by the place they end at.
    std::vector<JapaneseMecabDictionary::Entry> candidates;
    std::vector<std::size_t> lengths;
    std::vector<std::optional<std::vector<JapaneseMecabDictionary::Entry>>> templatesOf(256);
    std::vector<TokenizerArrival> arrivals;
    // The start's predecessors, in their place's order: their costs above the cheapest's in 32 bits,
    // their right contexts and nodes. A connection costs at most 32,767 and at least -32,768, so a
    // predecessor 65,536 dearer than the cheapest one can never join best, nor tie: it is held at
    // joinBound, which no sum with a connection cost carries past 32 bits.
    constexpr std::int32_t joinBound = std::int32_t{1} << 20;
    // With the beam's 32 predecessors at most, a join's cost and its predecessor's position pack
    // into one key, (cost + 32,768) × 32 + position, below 2^26: the least key is the cheapest join,
    // the first of equal ones, found without a branch.
    constexpr std::size_t packedPredecessors = 32;
    static_assert(JapaneseTokenizer::beamWidth <= packedPredecessors);
    std::vector<std::int32_t> predecessorKey, previousKey;
    std::vector<std::int32_t> predecessorCost;
    std::vector<std::uint16_t> predecessorRight, previousRight;
    std::vector<std::int32_t> predecessorNode;
    // Lets in the start's arrivals place by place, each place's in the order they were made (most
    // starts make them in the order of their places already).
    const auto letInArrivals = [&](const auto& makeNode) {
        const auto byPlace = [](const TokenizerArrival& a, const TokenizerArrival& b) {
            return a.place < b.place || (a.place == b.place && a.order < b.order);
        };
        if (!std::is_sorted(arrivals.begin(), arrivals.end(), byPlace))
            std::sort(arrivals.begin(), arrivals.end(), byPlace);
        for (std::size_t first = 0, last = 0; first < arrivals.size(); first = last) {
            for (last = first; last < arrivals.size() && arrivals[last].place == arrivals[first].place; ++last) {}
            done.nodes += lattice.letIn(arrivals[first].place, arrivals.data() + first, last - first, makeNode);
        }
    };
    for (std::size_t k = 0; k < count; ++k) {
        if (k > 0) lattice.pass(k - 1);
        // Every start's work is bounded (its candidates times the nodes ending there), and one start
        // is enough to check after: a costly scalar cannot outlast the stop.
        ++done.starts;
        done.startsSoFar.store(done.starts, std::memory_order_relaxed);
        ++done.stopChecks;
        platform::checkCancellation(stop);
        const auto& scalar = scalars[k];
        const auto& predecessors = lattice.at(k);
        if (predecessors.empty()) continue;
        arrivals.clear();
        if (platform::unicode::isWhiteSpace(scalar.value)) {
            for (const auto& ending : predecessors)
                arrivals.push_back({ending.cost, std::uint32_t(k + 1), std::uint32_t(arrivals.size()), ending.node, -1,
                                    ending.rightID, true});
            letInArrivals([](const TokenizerArrival&) { return TokenizerNode{}; });
            continue;
        }
        std::int64_t cheapest = predecessors[0].cost;
        std::uint16_t widestRight = 0;
        for (const auto& p : predecessors) {
            cheapest = std::min(cheapest, p.cost);
            widestRight = std::max(widestRight, p.rightID);
        }
        previousKey.swap(predecessorKey);
        previousRight.swap(predecessorRight);
        predecessorKey.clear();
        predecessorCost.clear();
        predecessorRight.clear();
        predecessorNode.clear();
        for (const auto& p : predecessors) {
            const auto cost = std::int32_t(std::min<std::int64_t>(p.cost - cheapest, joinBound));
            predecessorKey.push_back((cost + 32768) * std::int32_t(packedPredecessors) +
                                     std::int32_t(predecessorKey.size()));
            predecessorCost.push_back(cost);
            predecessorRight.push_back(p.rightID);
            predecessorNode.push_back(p.node);
        }
        const bool packed = predecessors.size() <= packedPredecessors;
        // Keys taken eight at a time: the rest of the last eight is held past any key a join makes.
        while (predecessorKey.size() % 8 != 0) {
            predecessorKey.push_back(std::int32_t{1} << 28);
            predecessorRight.push_back(0);
        }
        if (predecessorKey != previousKey || predecessorRight != previousRight || predecessorSets == 0)
            ++predecessorSets;
        // The first predecessor of the least cost joined by the row, as the place's order decides ties.
        const auto bestJoin = [&](const auto& connection) {
            if (packed) {
                std::int32_t best = std::numeric_limits<std::int32_t>::max();
                for (std::size_t i = 0; i < predecessorKey.size(); i += 8)
                    for (std::size_t j = i; j < i + 8; ++j)
                        best = std::min(best, predecessorKey[j] +
                                                  connection(predecessorRight[j]) * std::int32_t(packedPredecessors));
                return std::pair{std::int64_t(best / std::int32_t(packedPredecessors) - 32768),
                                 std::size_t(best) % packedPredecessors};
            }
            std::int32_t best = predecessorCost[0] + connection(predecessorRight[0]);
            std::size_t at = 0;
            for (std::size_t i = 1; i < predecessorCost.size(); ++i) {
                const std::int32_t cost = predecessorCost[i] + connection(predecessorRight[i]);
                if (cost < best) {
                    best = cost;
                    at = i;
                }
            }
            return std::pair{std::int64_t(best), at};
        };
        candidates.clear();
        dict.system().entries(bytes, scalar.offset, tokenizerMostCandidates, candidates);
        const std::size_t known = candidates.size();
        const auto& info = infos[k];
        const std::int64_t category = info.defaultCategory;
        if (candidates.empty() || info.invoke) {
            const std::uint32_t bit = tokenizerCategoryBit(info.defaultCategory);
            lengths.clear();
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
            auto& templates = templatesOf[std::size_t(category)];
            if (!templates) {
                const auto& names = dict.categoryNames();
                templates = dict.unknown().entries(
                    std::size_t(category) < names.size() ? std::string_view(names[std::size_t(category)]) : "DEFAULT");
            }
            for (const auto length : lengths)
                for (const auto& t : *templates)
                    if (candidates.size() < tokenizerMostCandidates)
                        candidates.push_back({std::int64_t(length), t.leftID, t.rightID, t.cost, t.featureOffset});
        }
        done.candidates += candidates.size();
        for (std::size_t i = 0; i < candidates.size(); ++i) {
            const auto& c = candidates[i];
            // A word of no bytes, or one ending inside a scalar, is on no path.
            const std::size_t end = scalar.offset + std::size_t(c.byteLength);
            if (c.byteLength <= 0 || end > bytes.size() || placeAt[end] == tokenizerNoPlace) continue;
            // The best predecessor depends on the candidate's left context only.
            auto& join = joins[std::size_t(c.leftID >= 0 && c.leftID < rows ? c.leftID : rows)];
            if (join.predecessors != predecessorSets) {
                const auto row = dict.connectionRow(c.leftID);
                // A row that holds every predecessor's right context is read without a check a cost.
                const auto [cost, at] =
                    row.size > std::int64_t(widestRight)
                        ? bestJoin([costs = row.costs](std::uint16_t right) {
                              return std::int32_t(tokenizerLittleEndian16(costs + 2 * std::size_t(right)));
                          })
                        : bestJoin([&row](std::uint16_t right) { return std::int32_t(row.cost(right)); });
                join = {predecessorSets, cost, at};
                done.joins += predecessors.size();
            }
            arrivals.push_back({cheapest + join.cost + c.cost, placeAt[end], std::uint32_t(arrivals.size()),
                                std::int32_t(i), predecessorNode[join.at], std::uint16_t(c.rightID), false});
        }
        letInArrivals([&](const TokenizerArrival& arrival) {
            const auto& c = candidates[std::size_t(arrival.source)];
            return TokenizerNode{std::uint32_t(scalar.offset),
                                 std::uint32_t(scalar.offset + std::size_t(c.byteLength)),
                                 std::uint32_t(c.featureOffset),
                                 arrival.previous,
                                 0,
                                 std::uint16_t(c.rightID),
                                 std::uint8_t(category),
                                 std::size_t(arrival.source) >= known};
        });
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
