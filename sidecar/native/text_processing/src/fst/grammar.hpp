#pragma once
// A loaded transducer of the grammar store: byte labels (0 = epsilon), tropical float weights.
// The transducer library's templates stay behind this type, in a few C++17 units.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

namespace textnorm::fst {

// The grammar's arcs in flat form, for the engine's search: the arcs of state s are
// arcs[firstArc[s]] up to arcs[firstArc[s + 1]], in the grammar's order.
struct Transitions {
    struct Arc {
        std::int32_t input;
        std::int32_t output;
        float weight;
        std::int32_t next;
    };
    std::int32_t start = -1;    // -1: no start state
    std::vector<float> finals;  // +infinity: not final
    std::vector<std::size_t> firstArc;
    std::vector<Arc> arcs;
    bool sorted = true;  // every state's arcs in input label order

    std::int32_t numStates() const { return static_cast<std::int32_t>(finals.size()); }
};

class Grammar {
public:
    using StateId = std::int32_t;
    using Label = std::int32_t;

    Grammar();
    ~Grammar();
    Grammar(Grammar&&) noexcept;
    Grammar& operator=(Grammar&&) noexcept;

    // Building, for the loader and for tests. States are numbered from 0 in the order added;
    // arguments outside the states added so far are a broken precondition.
    StateId addState();
    void setStart(StateId state);
    void setFinal(StateId state, float weight = 0.0F);
    void addArc(StateId from, Label input, Label output, float weight, StateId to);
    StateId numStates() const;

    // Records in the cached properties whether every state's arcs are sorted by input label and
    // builds the flat arcs, so that later searches only read them (the store calls it before
    // sharing the grammar).
    void settleProperties() const;

    // Parses an OpenFst binary "vector" transducer with "standard" arcs (version 2 or later,
    // no symbol tables, no alignment). No result when the bytes are not such a file, when a
    // count exceeds what the bytes left can hold, when a start or next state is not below the
    // state count, when a label is negative, or when some state's arcs are not sorted by input label.
    static std::optional<Grammar> fromBinary(std::string_view bytes);

    // The flat arcs, built on first use after the last change and kept until the next one.
    // Safe to call from several threads once the grammar is no longer changed.
    const Transitions& transitions() const;

    struct Impl;
    const Impl& impl() const { return *impl_; }

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace textnorm::fst
