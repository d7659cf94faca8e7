/*
 * Turns OpenFst binary bytes, or single building calls, into a transducer with a flat copy of its
 * arcs for searching. fromBinary reads the header and then the states strictly in stream order
 * through a bounds-checked Reader, giving up at the first value that does not fit. The building
 * calls instead stop the process on a bad argument; they also drop the flat copy, which
 * transitions() rebuilds under a lock when next asked.
 */
#include "sidecar/native/text_processing/src/fst/grammar.hpp"

#include "sidecar/native/text_processing/src/fst/fatal.hpp"
#include "sidecar/native/text_processing/src/fst/grammar_impl.hpp"

#include <cstring>
#include <limits>
#include <memory>
#include <mutex>

namespace textnorm::fst {

namespace {

constexpr std::int32_t kMagic = 2125659606;
constexpr std::int32_t kMinVersion = 2;
constexpr std::size_t kStateBytes = 4 + 8;        // final weight, arc count
constexpr std::size_t kArcBytes = 4 + 4 + 4 + 4;  // input, output, weight, next state

// Little-endian reads that fail instead of running past the end.
class Reader {
public:
    // The bytes are viewed, not copied, so they must outlive the reader and the strings it hands
    // out.
    explicit Reader(std::string_view bytes) : bytes_(bytes) {}

    std::size_t left() const { return bytes_.size() - pos_; }

    // memcpy is needed because fields need not be aligned: after the magic (4 bytes), a length (4)
    // and "vector" (6), the next length starts at offset 14.
    template <typename T>
    bool read(T& value) {
        if (left() < sizeof(T)) return false;
        std::memcpy(&value, bytes_.data() + pos_, sizeof(T));
        pos_ += sizeof(T);
        return true;
    }

    // A 32-bit length, then that many bytes. A bad length leaves the position just after it, so
    // the caller must give up on failure.
    bool readString(std::string_view& value) {
        std::int32_t length = 0;
        if (!read(length) || length < 0 || static_cast<std::size_t>(length) > left()) return false;
        value = bytes_.substr(pos_, static_cast<std::size_t>(length));
        pos_ += static_cast<std::size_t>(length);
        return true;
    }

private:
    std::string_view bytes_;
    std::size_t pos_ = 0;
};

// Weights are copied as raw bytes into floats, which works only if both sides use the same 4-byte
// format.
static_assert(sizeof(float) == 4 && std::numeric_limits<float>::is_iec559);

using ::fst::StdArc;
using ::fst::StdVectorFst;

// Two states with 2 and 3 arcs give firstArc {0, 2, 5}. One label below its predecessor within a
// state clears `sorted` for good.
Transitions flattened(const StdVectorFst& fst) {
    Transitions flat;
    const auto count = static_cast<std::size_t>(fst.NumStates());
    flat.start = fst.Start() == ::fst::kNoStateId ? -1 : fst.Start();
    flat.finals.reserve(count);
    flat.firstArc.reserve(count + 1);
    for (StdArc::StateId s = 0; s < fst.NumStates(); ++s) {
        const float final = fst.Final(s).Value();
        flat.finals.push_back(final);
        flat.firstArc.push_back(flat.arcs.size());
        StdArc::Label previous = 0;
        for (::fst::ArcIterator<StdVectorFst> arcs(fst, s); !arcs.Done(); arcs.Next()) {
            const StdArc& arc = arcs.Value();
            flat.arcs.push_back({arc.ilabel, arc.olabel, arc.weight.Value(), arc.nextstate});
            flat.sorted = flat.sorted && arc.ilabel >= previous;
            previous = arc.ilabel;
        }
    }
    // The closing entry gives the last state an end, so firstArc[s + 1] exists for each state.
    flat.firstArc.push_back(flat.arcs.size());
    return flat;
}

}  // namespace

Grammar::Grammar() : impl_(std::make_unique<Impl>()) {}
// Defaulted here because unique_ptr needs the complete Impl to delete it.
Grammar::~Grammar() = default;
// Only the pointer moves, so the mutex stays in place; the source is left without an Impl.
Grammar::Grammar(Grammar&&) noexcept = default;
Grammar& Grammar::operator=(Grammar&&) noexcept = default;

Grammar::StateId Grammar::addState() {
    // Dropped without taking the lock, so no other thread may use the grammar during a change.
    impl_->transitions.reset();
    return impl_->fst.AddState();
}

void Grammar::setStart(StateId state) {
    if (state < 0 || state >= numStates()) fatal("start state");
    impl_->transitions.reset();
    impl_->fst.SetStart(state);
}

void Grammar::setFinal(StateId state, float weight) {
    if (state < 0 || state >= numStates()) fatal("final state");
    impl_->transitions.reset();
    impl_->fst.SetFinal(state, ::fst::TropicalWeight(weight));
}

void Grammar::addArc(StateId from, Label input, Label output, float weight, StateId to) {
    // Both ends must already exist, so add the target state before an arc that points forward to
    // it.
    if (from < 0 || from >= numStates() || to < 0 || to >= numStates() || input < 0 || output < 0) {
        fatal("add transition");
    }
    impl_->transitions.reset();
    impl_->fst.AddArc(from, ::fst::StdArc(input, output, ::fst::TropicalWeight(weight), to));
}

Grammar::StateId Grammar::numStates() const { return impl_->fst.NumStates(); }

void Grammar::settleProperties() const {
    // A test run fills the cached bits; afterwards composition finds them known.
    impl_->fst.Properties(::fst::kILabelSorted | ::fst::kNotILabelSorted, true);
    // Called only to build the flat arcs now; the result is not needed.
    transitions();
}

// The lock lets one of several first callers build while the others wait. The reference stays
// valid until the next change or the end of the Impl.
const Transitions& Grammar::transitions() const {
    const std::lock_guard lock(impl_->transitionsLock);
    if (!impl_->transitions) impl_->transitions = std::make_unique<const Transitions>(flattened(impl_->fst));
    return *impl_->transitions;
}

std::optional<Grammar> Grammar::fromBinary(std::string_view bytes) {
    Reader in(bytes);
    std::int32_t magic = 0;
    std::string_view fstType;
    std::string_view arcType;
    std::int32_t version = 0;
    std::int32_t flags = 0;
    std::uint64_t properties = 0;
    std::int64_t start = 0;
    std::int64_t stateCount = 0;
    std::int64_t arcCount = 0;  // Written as 0: never used.
    if (!in.read(magic) || magic != kMagic) return std::nullopt;
    if (!in.readString(fstType) || fstType != "vector") return std::nullopt;
    if (!in.readString(arcType) || arcType != "standard") return std::nullopt;
    if (!in.read(version) || version < kMinVersion) return std::nullopt;
    if (!in.read(flags) || flags != 0) return std::nullopt;
    // The properties and arc count are read only to move past them.
    if (!in.read(properties) || !in.read(start) || !in.read(stateCount) || !in.read(arcCount)) return std::nullopt;
    // Dividing the bytes left, rather than multiplying the count, cannot overflow: 120 bytes left
    // allow at most 10 states. It also bounds the reservation below.
    if (stateCount < 0 || static_cast<std::uint64_t>(stateCount) > in.left() / kStateBytes) return std::nullopt;
    if (stateCount > std::numeric_limits<StateId>::max()) return std::nullopt;
    // This refuses a grammar without states too, since no start is below a count of 0.
    if (start < 0 || start >= stateCount) return std::nullopt;

    Grammar grammar;
    auto& fst = grammar.impl_->fst;
    fst.ReserveStates(static_cast<StateId>(stateCount));
    // All states come first, because an arc may lead to a state whose record is read later.
    for (std::int64_t s = 0; s < stateCount; ++s) fst.AddState();
    fst.SetStart(static_cast<StateId>(start));
    for (StateId s = 0; s < stateCount; ++s) {
        float final = 0.0F;
        std::int64_t narcs = 0;
        if (!in.read(final) || !in.read(narcs)) return std::nullopt;
        if (narcs < 0 || static_cast<std::uint64_t>(narcs) > in.left() / kArcBytes) return std::nullopt;
        fst.SetFinal(s, ::fst::TropicalWeight(final));
        fst.ReserveArcs(s, static_cast<std::size_t>(narcs));
        Label previous = 0;
        for (std::int64_t a = 0; a < narcs; ++a) {
            Label input = 0;
            Label output = 0;
            float weight = 0.0F;
            StateId next = 0;
            // The arc count was checked against the bytes left: these reads cannot fail.
            in.read(input);
            in.read(output);
            in.read(weight);
            in.read(next);
            // Equal labels pass; only a falling one is refused, such as 5 after 7.
            if (input < 0 || output < 0 || input < previous) return std::nullopt;
            if (next < 0 || next >= stateCount) return std::nullopt;
            previous = input;
            fst.AddArc(s, ::fst::StdArc(input, output, ::fst::TropicalWeight(weight), next));
        }
    }
    // The loop has checked the order, so the sorted bit can be set without another pass. The mask
    // names both bits so that the opposite one is cleared.
    fst.SetProperties(::fst::kILabelSorted, ::fst::kILabelSorted | ::fst::kNotILabelSorted);
    return grammar;
}

}  // namespace textnorm::fst
