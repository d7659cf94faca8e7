#include "sidecar/native/text_processing/src/fst/engine.hpp"

#include "platform/unicode/UnicodeText.hpp"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

namespace textnorm::fst::engine {

namespace {

using StateId = std::int32_t;

constexpr float kInfinity = std::numeric_limits<float>::infinity();

// A grammar state reached at some position of the text, with the cheapest way there found so far.
struct Reached {
    float cost;
    std::int32_t back;    // the Reached it came from; -1 at the start
    std::int32_t output;  // the label written on the way in
    StateId state;
    std::int32_t improvements;
};

// Where each grammar state stands at the position being closed and at the next one. A slot counts
// only when its stamp is the position's, so nothing is cleared between positions or calls.
struct EngineSlot {
    std::uint32_t stamp = 0;
    std::int32_t reached = -1;
};

struct EngineScratch {
    std::vector<EngineSlot> slots[2];
    std::uint32_t stamp = 0;

    // A stamp no slot holds yet; when the count wraps, every slot is cleared once.
    std::uint32_t nextStamp() {
        if (++stamp == 0) {
            for (auto& s : slots) std::fill(s.begin(), s.end(), EngineSlot{});
            stamp = 1;
        }
        return stamp;
    }
};

thread_local EngineScratch engineScratch;

// Every Reached of one search, in blocks that never move: growing copies nothing.
class ReachedStore {
public:
    std::size_t size() const { return size_; }
    Reached& operator[](std::size_t i) { return blocks_[i >> kBlockBits][i & kBlockMask]; }
    const Reached& operator[](std::size_t i) const { return blocks_[i >> kBlockBits][i & kBlockMask]; }
    void push_back(const Reached& r) {
        if ((size_ >> kBlockBits) == blocks_.size()) blocks_.push_back(std::make_unique<Reached[]>(kBlockMask + 1));
        blocks_[size_ >> kBlockBits][size_ & kBlockMask] = r;
        ++size_;
    }
    // Drops the entries from `size` on; their blocks stay for the entries that follow.
    void truncate(std::size_t size) { size_ = std::min(size_, size); }

private:
    static constexpr std::size_t kBlockBits = 12;
    static constexpr std::size_t kBlockMask = (std::size_t{1} << kBlockBits) - 1;
    std::vector<std::unique_ptr<Reached[]>> blocks_;
    std::size_t size_ = 0;
};

// The search over the text (a chain of bytes) times the grammar, position by position, never
// building the composition: memory grows with the states reached, time with the arcs followed.
class CheapestPath {
public:
    CheapestPath(const Transitions& fst, EngineScratch& scratch) : fst_(fst), scratch_(scratch) {
        const auto count = static_cast<std::size_t>(fst.numStates());
        for (auto& slots : scratch_.slots) {
            if (slots.size() < count) slots.resize(count);
        }
    }

    std::optional<std::string> output(std::string_view text) {
        here_ = {&scratch_.slots[0], scratch_.nextStamp(), {}};
        next_ = {&scratch_.slots[1], 0, {}};
        reach(here_, fst_.start, 0.0F, -1, 0);
        std::size_t positionStart = 0;
        for (const char c : text) {
            const auto label = static_cast<std::int32_t>(static_cast<unsigned char>(c));
            // A NUL byte is the library's empty label: it reads as nothing.
            if (label == 0) continue;
            if (!close()) return std::nullopt;
            keepReaders(positionStart, label);
            if (readers_.empty()) return std::nullopt;
            next_.stamp = scratch_.nextStamp();
            next_.order.clear();
            positionStart = reached_.size();
            for (const auto& [index, arcAt] : readers_) {
                const Reached from = reached_[static_cast<std::size_t>(index)];
                const auto* last = fst_.arcs.data() + fst_.firstArc[static_cast<std::size_t>(from.state) + 1];
                for (const auto* arc = fst_.arcs.data() + arcAt; arc != last && arc->input == label; ++arc) {
                    reach(next_, arc->next, from.cost + arc->weight, index, arc->output);
                }
            }
            std::swap(here_, next_);
        }
        if (!close()) return std::nullopt;
        return bestOutput();
    }

private:
    struct Position {
        std::vector<EngineSlot>* slots;
        std::uint32_t stamp;
        std::vector<std::int32_t> order;  // in the order first reached
    };

    // The Reached that is new or cheaper for the state at the position, or -1 when it is not.
    // Equal costs keep the way found first.
    std::int32_t reach(Position& position, StateId state, float cost, std::int32_t back, std::int32_t output) {
        if (!(cost < kInfinity)) return -1;
        EngineSlot& slot = (*position.slots)[static_cast<std::size_t>(state)];
        if (slot.stamp != position.stamp) {
            slot = {position.stamp, static_cast<std::int32_t>(reached_.size())};
            reached_.push_back({cost, back, output, state, 0});
            position.order.push_back(slot.reached);
            return slot.reached;
        }
        Reached& known = reached_[static_cast<std::size_t>(slot.reached)];
        if (!(cost < known.cost)) return -1;
        known = {cost, back, output, state, known.improvements + 1};
        return slot.reached;
    }

    // Follows the arcs that read nothing from the states reached at this position, cheapest first
    // (ties in the order reached). False when costs keep falling: a cycle of negative cost that
    // reads nothing, where no path is cheapest.
    bool close() {
        queue_.clear();
        for (const std::int32_t index : here_.order) push(index);
        while (!queue_.empty()) {
            std::pop_heap(queue_.begin(), queue_.end(), std::greater<>());
            const auto [cost, index] = queue_.back();
            queue_.pop_back();
            if (cost > reached_[static_cast<std::size_t>(index)].cost) continue;  // a cheaper entry came later
            const auto state = static_cast<std::size_t>(reached_[static_cast<std::size_t>(index)].state);
            for (std::size_t a = fst_.firstArc[state]; a < fst_.firstArc[state + 1] && fst_.arcs[a].input == 0; ++a) {
                const Transitions::Arc& arc = fst_.arcs[a];
                const std::int32_t target = reach(here_, arc.next, cost + arc.weight, index, arc.output);
                if (target < 0) continue;
                if (reached_[static_cast<std::size_t>(target)].improvements > fst_.numStates()) return false;
                push(target);
            }
        }
        return true;
    }

    // Keeps, of the states reached at this position (entries from `positionStart` on), only those
    // with an arc reading `label` and the ways that lead to them here: the others can end no path,
    // so what a search holds grows with the paths alive, not with every state ever reached.
    // `readers_` gets each kept reader with its first arc reading the label.
    void keepReaders(std::size_t positionStart, std::int32_t label) {
        readers_.clear();
        for (const std::int32_t index : here_.order) {
            const auto state = static_cast<std::size_t>(reached_[static_cast<std::size_t>(index)].state);
            const auto* first = fst_.arcs.data() + fst_.firstArc[state];
            const auto* last = fst_.arcs.data() + fst_.firstArc[state + 1];
            const auto* arc = std::lower_bound(first, last, label,
                                               [](const Transitions::Arc& a, std::int32_t l) { return a.input < l; });
            if (arc != last && arc->input == label)
                readers_.emplace_back(index, static_cast<std::size_t>(arc - fst_.arcs.data()));
        }
        const std::size_t count = reached_.size() - positionStart;
        renumbered_.assign(count, -1);
        for (const auto& reader : readers_) {
            for (auto index = reader.first; index >= 0 && static_cast<std::size_t>(index) >= positionStart;
                 index = reached_[static_cast<std::size_t>(index)].back) {
                auto& mark = renumbered_[static_cast<std::size_t>(index) - positionStart];
                if (mark >= 0) break;
                mark = 0;
            }
        }
        // Kept entries move down in order; a way back within the position follows its entry.
        auto kept = static_cast<std::int32_t>(positionStart);
        for (std::size_t i = 0; i < count; ++i) {
            if (renumbered_[i] < 0) continue;
            renumbered_[i] = kept;
            reached_[static_cast<std::size_t>(kept)] = reached_[positionStart + i];
            ++kept;
        }
        for (auto i = static_cast<std::int32_t>(positionStart); i < kept; ++i) {
            auto& back = reached_[static_cast<std::size_t>(i)].back;
            if (back >= 0 && static_cast<std::size_t>(back) >= positionStart) {
                back = renumbered_[static_cast<std::size_t>(back) - positionStart];
            }
        }
        reached_.truncate(static_cast<std::size_t>(kept));
        for (auto& reader : readers_)
            reader.first = renumbered_[static_cast<std::size_t>(reader.first) - positionStart];
    }

    // Queues a state reached at this position when it has arcs that read nothing.
    void push(std::int32_t index) {
        const Reached& r = reached_[static_cast<std::size_t>(index)];
        const std::size_t first = fst_.firstArc[static_cast<std::size_t>(r.state)];
        if (first == fst_.firstArc[static_cast<std::size_t>(r.state) + 1] || fst_.arcs[first].input != 0) return;
        queue_.emplace_back(r.cost, index);
        std::push_heap(queue_.begin(), queue_.end(), std::greater<>());
    }

    // The output of the cheapest final state (equal costs: the lowest-numbered state).
    std::optional<std::string> bestOutput() const {
        std::int32_t best = -1;
        float bestCost = kInfinity;
        StateId bestState = 0;
        for (const std::int32_t index : here_.order) {
            const Reached& r = reached_[static_cast<std::size_t>(index)];
            const float cost = r.cost + fst_.finals[static_cast<std::size_t>(r.state)];
            if (cost < bestCost || (cost == bestCost && best >= 0 && r.state < bestState)) {
                best = index;
                bestCost = cost;
                bestState = r.state;
            }
        }
        if (best < 0) return std::nullopt;
        std::string bytes;
        // Each step goes to an earlier position or to a state closed earlier; more steps than
        // states reached mean the back-pointers loop, and such a path has no defined output.
        std::size_t steps = 0;
        for (std::int32_t index = best; index >= 0; index = reached_[static_cast<std::size_t>(index)].back) {
            if (++steps > reached_.size()) return std::nullopt;
            const auto label = reached_[static_cast<std::size_t>(index)].output;
            if (label != 0) bytes.push_back(static_cast<char>(static_cast<std::uint32_t>(label) & 0xFFU));
        }
        std::reverse(bytes.begin(), bytes.end());
        return bytes;
    }

    const Transitions& fst_;
    EngineScratch& scratch_;
    ReachedStore reached_;
    std::vector<std::pair<float, std::int32_t>> queue_;          // a heap, cheapest first, then first reached
    std::vector<std::pair<std::int32_t, std::size_t>> readers_;  // kept entry, its first arc reading the byte
    std::vector<std::int32_t> renumbered_;  // per entry of the position: its new index, or -1 when dropped
    Position here_;
    Position next_;
};

}  // namespace

std::optional<std::string> apply(const Grammar& grammar, std::string_view text) {
    const Transitions& fst = grammar.transitions();
    if (fst.start < 0 || !fst.sorted) return std::nullopt;
    const auto bytes = CheapestPath(fst, engineScratch).output(text);
    if (!bytes || bytes->empty()) return std::nullopt;
    return platform::unicode::repairedUtf8(*bytes);
}

}  // namespace textnorm::fst::engine
