#include "sidecar/native/text_processing/src/fst/engine.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

namespace textnorm::fst::engine {

namespace {

using StateId = std::int32_t;

constexpr float kInfinity = std::numeric_limits<float>::infinity();

// Depth-first finishing order, reversed: topological whenever the transducer has no cycle.
std::vector<StateId> processingOrder(const Composition& fst) {
    const auto count = static_cast<std::size_t>(fst.numStates());
    std::vector<bool> visited(count, false);
    std::vector<StateId> finished;
    finished.reserve(count);
    std::vector<std::pair<StateId, bool>> stack{{fst.start, false}};
    while (!stack.empty()) {
        const auto [state, expanded] = stack.back();
        stack.pop_back();
        if (expanded) {
            finished.push_back(state);
            continue;
        }
        if (visited[static_cast<std::size_t>(state)]) continue;
        visited[static_cast<std::size_t>(state)] = true;
        stack.emplace_back(state, true);
        for (std::size_t a = fst.firstArc[state]; a < fst.firstArc[state + 1]; ++a) {
            const StateId target = fst.arcs[a].next;
            if (!visited[static_cast<std::size_t>(target)]) stack.emplace_back(target, false);
        }
    }
    std::reverse(finished.begin(), finished.end());
    return finished;
}

struct BackPointer {
    bool present = false;
    StateId previous = -1;
    std::int32_t output = 0;
};

// The cheapest path's output bytes, or none when no final state is reached at a finite cost.
std::optional<std::string> cheapestOutput(const Composition& fst) {
    const auto count = static_cast<std::size_t>(fst.numStates());
    std::vector<float> distance(count, kInfinity);
    std::vector<BackPointer> back(count);
    distance[static_cast<std::size_t>(fst.start)] = 0.0F;
    for (const StateId state : processingOrder(fst)) {
        const float here = distance[static_cast<std::size_t>(state)];
        if (!(here < kInfinity)) continue;
        for (std::size_t a = fst.firstArc[state]; a < fst.firstArc[state + 1]; ++a) {
            const Composition::Arc& arc = fst.arcs[a];
            const float candidate = here + arc.weight;
            auto& target = distance[static_cast<std::size_t>(arc.next)];
            if (target > candidate) {
                target = candidate;
                back[static_cast<std::size_t>(arc.next)] = {true, state, arc.output};
            }
        }
    }
    StateId best = -1;
    float bestCost = kInfinity;
    for (StateId state = 0; state < fst.numStates(); ++state) {
        const float cost = distance[static_cast<std::size_t>(state)] + fst.finals[static_cast<std::size_t>(state)];
        if (cost < bestCost) {
            bestCost = cost;
            best = state;
        }
    }
    if (best < 0) return std::nullopt;
    std::string bytes;
    // A path visits each state at most once; more steps mean the back-pointers loop (a cycle of
    // negative cost that reads nothing), and such a path has no defined output.
    std::size_t steps = 0;
    for (StateId state = best; back[static_cast<std::size_t>(state)].present;
         state = back[static_cast<std::size_t>(state)].previous) {
        if (++steps > count) return std::nullopt;
        const auto label = back[static_cast<std::size_t>(state)].output;
        if (label != 0) bytes.push_back(static_cast<char>(static_cast<std::uint32_t>(label) & 0xFFU));
    }
    std::reverse(bytes.begin(), bytes.end());
    return bytes;
}

// Replaces each maximal ill-formed subsequence by U+FFFD.
std::string repairedUtf8(std::string_view bytes) {
    static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        const auto lead = static_cast<unsigned char>(bytes[i]);
        if (lead < 0x80) {
            out.push_back(static_cast<char>(lead));
            ++i;
            continue;
        }
        int needed = 0;
        unsigned char low = 0x80;
        unsigned char high = 0xBF;
        if (lead >= 0xC2 && lead <= 0xDF) {
            needed = 1;
        } else if (lead == 0xE0) {
            needed = 2;
            low = 0xA0;
        } else if ((lead >= 0xE1 && lead <= 0xEC) || lead == 0xEE || lead == 0xEF) {
            needed = 2;
        } else if (lead == 0xED) {
            needed = 2;
            high = 0x9F;
        } else if (lead == 0xF0) {
            needed = 3;
            low = 0x90;
        } else if (lead >= 0xF1 && lead <= 0xF3) {
            needed = 3;
        } else if (lead == 0xF4) {
            needed = 3;
            high = 0x8F;
        } else {
            out.append(kReplacement);
            ++i;
            continue;
        }
        std::size_t j = i + 1;
        int taken = 0;
        while (taken < needed && j < bytes.size()) {
            const auto next = static_cast<unsigned char>(bytes[j]);
            const bool fits = taken == 0 ? (next >= low && next <= high) : (next >= 0x80 && next <= 0xBF);
            if (!fits) break;
            ++j;
            ++taken;
        }
        if (taken == needed) {
            out.append(bytes.substr(i, j - i));
        } else {
            out.append(kReplacement);
        }
        i = j;
    }
    return out;
}

}  // namespace

std::optional<std::string> apply(const Grammar& grammar, std::string_view text) {
    const auto fst = grammar.composeAfter(text);
    if (!fst) return std::nullopt;
    const auto bytes = cheapestOutput(*fst);
    if (!bytes || bytes->empty()) return std::nullopt;
    return repairedUtf8(*bytes);
}

}  // namespace textnorm::fst::engine
