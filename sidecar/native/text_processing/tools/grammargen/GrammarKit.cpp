/*
 * Builds weighted transducers over UTF-8 bytes from small pieces that are then chained, joined,
 * repeated, composed or subtracted. A label is a byte value, and label 0 is epsilon, which reads
 * or writes nothing; a NUL byte therefore cannot be matched. Weights are costs that add up along a
 * path: One is cost 0, and Zero is infinite cost, which also marks a state as not final. Most
 * combining steps simply link copied machines with epsilon arcs, and finished later removes these
 * and sorts the arcs. A machine without a start state accepts nothing, and the combining functions
 * test for it.
 */
#include "sidecar/native/text_processing/tools/grammargen/GrammarKit.hpp"

#include <algorithm>
#include <cstdint>
#include <fst/script/arcsort.h>
#include <fst/script/closure.h>
#include <fst/script/compose.h>
#include <fst/script/connect.h>
#include <fst/script/determinize.h>
#include <fst/script/difference.h>
#include <fst/script/fst-class.h>
#include <fst/script/rmepsilon.h>
#include <map>
#include <unicode/utf8.h>

namespace textnorm::grammargen {

namespace {

namespace script = ::fst::script;
using ::fst::StdArc;
using Weight = StdArc::Weight;

// Runs one of the library's operations from its script layer, where it is instantiated once,
// which keeps this program quick to build.
template <typename Operation>
Fst transformed(const Fst& fst, Operation operation) {
    // The wrapper works on a copy, and the result is copied out again before the wrapper is
    // destroyed.
    script::VectorFstClass wrapped(fst);
    operation(&wrapped);
    return *static_cast<Fst*>(wrapped.GetMutableFst<StdArc>());
}

// The parameter is unsigned because a byte from 0x80 up would become a negative label through a
// signed char.
StdArc::Label label(unsigned char byte) { return static_cast<StdArc::Label>(byte); }

// Accepts lead followed by one byte of each continuation range.
Fst sequence(unsigned char leadLo, unsigned char leadHi, std::vector<std::pair<unsigned char, unsigned char>> rest) {
    std::vector<Fst> parts{byteRange(leadLo, leadHi)};
    for (const auto& [lo, hi] : rest) parts.push_back(byteRange(lo, hi));
    return concat(std::move(parts));
}

}  // namespace

// Builds a chain of one state per byte plus one. An empty text gives a single state that is both
// start and final, which matches the empty string at no cost.
Fst accept(std::string_view text) {
    Fst fst;
    auto state = fst.AddState();
    fst.SetStart(state);
    for (const char c : text) {
        const auto next = fst.AddState();
        const auto byte = label(static_cast<unsigned char>(c));
        fst.AddArc(state, StdArc(byte, byte, Weight::One(), next));
        state = next;
    }
    fst.SetFinal(state, Weight::One());
    return fst;
}

// Both bounds are included. The lower one must be above 0, since label 0 would let the arc pass
// without reading a byte.
Fst byteRange(unsigned char lo, unsigned char hi) {
    Fst fst;
    const auto start = fst.AddState();
    const auto end = fst.AddState();
    fst.SetStart(start);
    fst.SetFinal(end, Weight::One());
    // The counter is wider than a byte; an unsigned char could never exceed an upper bound of
    // 0xFF, and the loop would not end.
    for (unsigned byte = lo; byte <= hi; ++byte) {
        fst.AddArc(start,
                   StdArc(static_cast<StdArc::Label>(byte), static_cast<StdArc::Label>(byte), Weight::One(), end));
    }
    return fst;
}

Fst utf8Char() { return utf8CharExcept(""); }

// Exclusion works for ASCII characters alone, because the list is consulted only for the bytes
// 0x01 to 0x7F. A multi-byte character named in it is still accepted; utf8CharOutside handles
// those.
Fst utf8CharExcept(std::string_view asciiExcluded) {
    Fst ascii;
    const auto start = ascii.AddState();
    const auto end = ascii.AddState();
    ascii.SetStart(start);
    ascii.SetFinal(end, Weight::One());
    for (unsigned byte = 0x01; byte <= 0x7F; ++byte) {
        if (asciiExcluded.find(static_cast<char>(byte)) != std::string_view::npos) continue;
        ascii.AddArc(start,
                     StdArc(static_cast<StdArc::Label>(byte), static_cast<StdArc::Label>(byte), Weight::One(), end));
    }
    std::vector<std::pair<Fst, float>> forms;
    forms.emplace_back(std::move(ascii), 0.0F);
    // The forms from here on cover the well-formed multi-byte sequences. The leads E0, ED, F0 and
    // F4 stand apart because their second byte has a narrower range, which keeps out overlong
    // forms, surrogates and values above U+10FFFF, as is_valid_utf8 does.
    forms.emplace_back(sequence(0xC2, 0xDF, {{0x80, 0xBF}}), 0.0F);
    forms.emplace_back(sequence(0xE0, 0xE0, {{0xA0, 0xBF}, {0x80, 0xBF}}), 0.0F);
    forms.emplace_back(sequence(0xE1, 0xEC, {{0x80, 0xBF}, {0x80, 0xBF}}), 0.0F);
    forms.emplace_back(sequence(0xED, 0xED, {{0x80, 0x9F}, {0x80, 0xBF}}), 0.0F);
    forms.emplace_back(sequence(0xEE, 0xEF, {{0x80, 0xBF}, {0x80, 0xBF}}), 0.0F);
    forms.emplace_back(sequence(0xF0, 0xF0, {{0x90, 0xBF}, {0x80, 0xBF}, {0x80, 0xBF}}), 0.0F);
    forms.emplace_back(sequence(0xF1, 0xF3, {{0x80, 0xBF}, {0x80, 0xBF}, {0x80, 0xBF}}), 0.0F);
    forms.emplace_back(sequence(0xF4, 0xF4, {{0x80, 0x8F}, {0x80, 0xBF}, {0x80, 0xBF}}), 0.0F);
    return weightedUnion(std::move(forms));
}

namespace {

std::string utf8Of(char32_t c) {
    std::string out;
    std::uint8_t bytes[U8_MAX_LENGTH];
    std::int32_t length = 0;
    U8_APPEND_UNSAFE(bytes, length, c);
    out.append(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(length));
    return out;
}

// The code points lo..hi (of one UTF-8 length) as byte-range sequences: the range is split
// until, at every position, the bytes of lo and hi bound all the bytes between.
void addCodePointRange(std::vector<std::pair<Fst, float>>& forms, char32_t lo, char32_t hi) {
    std::vector<std::pair<char32_t, char32_t>> pending{{lo, hi}};
    while (!pending.empty()) {
        const auto [a, b] = pending.back();
        pending.pop_back();
        // Taken from the lower end alone, so a range that crossed a length boundary would give
        // wrong sequences; the caller's spans are laid out to prevent that.
        const std::size_t length = utf8Of(a).size();
        bool split = false;
        for (std::size_t i = 1; i < length && !split; ++i) {
            // Covers the payload of the last i bytes, six bits for each continuation byte.
            const char32_t mask = (char32_t{1} << (6 * i)) - 1;
            // The bytes before these agree at both ends, so this level needs no cut.
            if ((a & ~mask) == (b & ~mask)) continue;
            // The lower end starts inside a block: the partial block is split off, and the
            // remainder starts on a block boundary. Both halves go back on the stack to be checked
            // from the first level again.
            if ((a & mask) != 0) {
                pending.emplace_back(a, a | mask);
                pending.emplace_back((a | mask) + 1, b);
                split = true;
            } else if ((b & mask) != mask) {
                pending.emplace_back(a, (b & ~mask) - 1);
                pending.emplace_back(b & ~mask, b);
                split = true;
            }
        }
        if (split) continue;
        const std::string low = utf8Of(a);
        const std::string high = utf8Of(b);
        std::vector<Fst> bytes;
        for (std::size_t i = 0; i < length; ++i)
            bytes.push_back(byteRange(static_cast<unsigned char>(low[i]), static_cast<unsigned char>(high[i])));
        forms.emplace_back(concat(std::move(bytes)), 0.0F);
    }
}

}  // namespace

// Cuts the excluded characters out of the scalar values and builds byte sequences for the gaps
// that remain. With a space excluded, the first span leaves 0x1 to 0x1F and 0x21 to 0x7F.
Fst utf8CharOutside(const std::vector<char32_t>& excluded) {
    std::vector<char32_t> holes(excluded);
    // The walk below moves from left to right and would miss a smaller hole that came after a
    // larger one.
    std::sort(holes.begin(), holes.end());
    // The scalar values by UTF-8 length, without surrogates and NUL.
    const std::vector<std::pair<char32_t, char32_t>> spans = {
        {0x1, 0x7F}, {0x80, 0x7FF}, {0x800, 0xD7FF}, {0xE000, 0xFFFF}, {0x10000, 0x10FFFF}};
    std::vector<std::pair<Fst, float>> forms;
    for (auto [lo, hi] : spans) {
        for (const char32_t hole : holes) {
            // Besides holes of other spans, this skips duplicates, because lo has already moved
            // past the first copy.
            if (hole < lo || hole > hi) continue;
            // A hole at the very start of the remaining range leaves nothing before it.
            if (hole > lo) addCodePointRange(forms, lo, hole - 1);
            lo = hole + 1;
        }
        // Nothing is left when the last hole was the upper end of the span.
        if (lo <= hi) addCodePointRange(forms, lo, hi);
    }
    return weightedUnion(std::move(forms));
}

// An empty list gives a machine that accepts nothing, not one that accepts the empty string.
Fst anyCharOf(const std::vector<char32_t>& chars) {
    std::vector<std::pair<Fst, float>> forms;
    for (const char32_t c : chars) forms.emplace_back(accept(utf8Of(c)), 0.0F);
    return weightedUnion(std::move(forms));
}

// Holds the same characters as is_white_space in unicode.cpp; changing one set alone would make
// grammars and library code disagree about where words end.
const std::vector<char32_t>& whiteSpaceChars() {
    static const std::vector<char32_t> chars = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,   0xA0,   0x1680,
                                                0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006, 0x2007, 0x2008,
                                                0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
    return chars;
}

// A subset of whiteSpaceChars, so a grammar that should treat line breaks differently has to
// exclude them from its white space itself.
const std::vector<char32_t>& lineBreakChars() {
    static const std::vector<char32_t> chars = {0x0A, 0x0B, 0x0C, 0x0D, 0x85, 0x2028, 0x2029};
    return chars;
}

// Feeds the output of the first machine into the second: a path survives where the text written by
// one is read by the other, and the costs of both add up.
Fst compose(const Fst& first, const Fst& second) {
    // Composition needs one side sorted on the labels being matched. Sorting a copy of the left
    // side meets this for any second machine.
    Fst left(first);
    ::fst::ArcSort(&left, ::fst::OLabelCompare<StdArc>());
    const script::FstClass a(left);
    const script::FstClass b(second);
    script::VectorFstClass out(a.ArcType());
    script::Compose(a, b, &out);
    return *static_cast<Fst*>(out.GetMutableFst<StdArc>());
}

// Keeps what the first machine accepts and the second does not; the costs of the first are
// preserved.
Fst except(const Fst& accepted, const Fst& excluded) {
    // The library subtracts only an epsilon-free deterministic acceptor without weights.
    const script::FstClass epsilonFree(finished(excluded));
    script::VectorFstClass deterministic(epsilonFree.ArcType());
    // An infinite threshold means that determinisation prunes nothing; a finite one could drop
    // excluded strings and so let them through.
    const auto threshold = script::WeightClass::Zero(deterministic.WeightType());
    script::Determinize(epsilonFree, &deterministic, script::DeterminizeOptions(::fst::kShortestDelta, threshold));
    // Copied out of its wrapper so that it can be sorted for the matching below.
    Fst right = *static_cast<Fst*>(deterministic.GetMutableFst<StdArc>());
    ::fst::ArcSort(&right, ::fst::ILabelCompare<StdArc>());
    Fst left(accepted);
    ::fst::ArcSort(&left, ::fst::OLabelCompare<StdArc>());
    const script::FstClass a(left);
    script::VectorFstClass out(a.ArcType());
    script::Difference(a, script::FstClass(right), &out);
    return *static_cast<Fst*>(out.GetMutableFst<StdArc>());
}

// Mirrors accept, but with epsilon on the input side: the text is written without anything being
// read.
Fst insert(std::string_view text) {
    Fst fst;
    auto state = fst.AddState();
    fst.SetStart(state);
    for (const char c : text) {
        const auto next = fst.AddState();
        fst.AddArc(state, StdArc(0, label(static_cast<unsigned char>(c)), Weight::One(), next));
        state = next;
    }
    fst.SetFinal(state, Weight::One());
    return fst;
}

// Reads what the machine read before and writes nothing. States, input labels and costs stay the
// same, and the parameter is a copy, so the caller's machine is not changed.
Fst remove(Fst fst) {
    for (StdArc::StateId s = 0; s < fst.NumStates(); ++s) {
        for (::fst::MutableArcIterator<Fst> arcs(&fst, s); !arcs.Done(); arcs.Next()) {
            StdArc arc = arcs.Value();
            arc.olabel = 0;
            arcs.SetValue(arc);
        }
    }
    return fst;
}

// The output comes after the whole input has been read, and costs within the input machine still
// count.
Fst cross(Fst input, std::string_view output) { return concat({remove(std::move(input)), insert(output)}); }

namespace {

// Copies the states and arcs of `part` into `into`; returns the offset of its state 0.
StdArc::StateId append(Fst& into, const Fst& part) {
    // State s of the part becomes offset + s. The start state is not set here, so the copy stays
    // unreachable until the caller links it in.
    const StdArc::StateId offset = into.NumStates();
    into.AddStates(part.NumStates());
    for (StdArc::StateId s = 0; s < part.NumStates(); ++s) {
        into.SetFinal(offset + s, part.Final(s));
        into.ReserveArcs(offset + s, part.NumArcs(s));
        for (::fst::ArcIterator<Fst> arcs(part, s); !arcs.Done(); arcs.Next()) {
            StdArc arc = arcs.Value();
            // Arc targets are numbered within the part and must shift along with its states.
            arc.nextstate += offset;
            into.AddArc(offset + s, arc);
        }
    }
    return offset;
}

}  // namespace

// For accept("a") and accept("b") the states are 0, 1 and 2, 3; an epsilon arc leads from 1 to 2,
// and only state 3 stays final.
Fst concat(std::vector<Fst> parts) {
    if (parts.empty()) return accept("");
    // Each part's final states lead by an epsilon arc (carrying the final weight) to the next start.
    Fst result;
    std::vector<std::pair<StdArc::StateId, Weight>> ends;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const Fst& part = parts[i];
        // One part that accepts nothing makes the whole chain accept nothing.
        if (part.Start() == ::fst::kNoStateId) return Fst();
        const auto offset = append(result, part);
        const auto start = offset + part.Start();
        if (i == 0) {
            result.SetStart(start);
        } else {
            // Here ends still describes the previous part; it is refilled for the current part
            // just below.
            for (const auto& [state, weight] : ends) result.AddArc(state, StdArc(0, 0, weight, start));
        }
        ends.clear();
        for (StdArc::StateId s = 0; s < part.NumStates(); ++s) {
            if (part.Final(s) != Weight::Zero()) ends.emplace_back(offset + s, part.Final(s));
        }
        if (i + 1 < parts.size()) {
            // Inner ends lose their final mark, or the chain would also accept a text that stops
            // after an early part. Their cost has been kept in ends for the linking arc.
            for (const auto& [state, weight] : ends) result.SetFinal(state, Weight::Zero());
        }
    }
    return result;
}

// Accepts tokens separated by gaps, where a held token must be followed by its own gap and then by
// something further. The sequence can therefore run token, gap, held, heldGap, token, but it
// cannot end on a held token or on a gap. Each part is copied once and repetition comes from the
// cycle between the three states.
Fst tokenSequence(const Fst& token, const Fst& gap, const Fst& held, const Fst& heldGap) {
    // States: before a token, after a token, after a held token; each part leads from one to another.
    Fst result;
    const auto before = result.AddState();
    const auto after = result.AddState();
    const auto afterHeld = result.AddState();
    result.SetStart(before);
    result.SetFinal(after, Weight::One());
    const auto link = [&](const Fst& part, StdArc::StateId from, StdArc::StateId to) {
        // A part that accepts nothing closes its route and leaves the others usable.
        if (part.Start() == ::fst::kNoStateId) return;
        const auto offset = append(result, part);
        result.AddArc(from, StdArc(0, 0, Weight::One(), offset + part.Start()));
        for (StdArc::StateId s = 0; s < part.NumStates(); ++s) {
            if (part.Final(s) == Weight::Zero()) continue;
            // The end of a part is not the end of the sequence, so the final mark goes and its
            // cost moves to the arc leading on.
            result.SetFinal(offset + s, Weight::Zero());
            result.AddArc(offset + s, StdArc(0, 0, part.Final(s), to));
        }
    };
    link(token, before, after);
    link(gap, after, before);
    link(held, before, afterHeld);
    link(heldGap, afterHeld, before);
    return result;
}

// An input that fits several alternatives keeps all those paths, and their total costs tell them
// apart. Without usable alternatives the result accepts nothing, as its start state is not final.
Fst weightedUnion(std::vector<std::pair<Fst, float>> alternatives) {
    // The extra cost sits on the entry arc of the alternative.
    Fst result;
    result.SetStart(result.AddState());
    for (const auto& [fst, weight] : alternatives) {
        if (fst.Start() == ::fst::kNoStateId) continue;
        const auto offset = append(result, fst);
        // Relies on the new start being state 0, which holds because it is added before any
        // alternative.
        result.AddArc(0, StdArc(0, 0, Weight(weight), offset + fst.Start()));
    }
    return result;
}

namespace {

// A factored union follows at most this many leading outputs of an alternative.
constexpr int kMaxFactoredOutputs = 256;

// Whether every way out of the state writes a label and reads none (and it ends nothing).
bool writesOnly(const Fst& fst, StdArc::StateId state) {
    // A state without arcs offers no output to follow, so it counts as a place to join.
    if (fst.Final(state) != Weight::Zero() || fst.NumArcs(state) == 0) return false;
    for (::fst::ArcIterator<Fst> arcs(fst, state); !arcs.Done(); arcs.Next()) {
        if (arcs.Value().ilabel != 0 || arcs.Value().olabel == 0) return false;
    }
    return true;
}

}  // namespace

// When two alternatives begin by writing "ab" and "ac", the root has one arc for "a" and its child
// one arc each for "b" and "c". A search then follows the shared beginning once instead of once
// per alternative.
Fst factoredUnion(std::vector<std::pair<Fst, float>> alternatives) {
    // A tree of the leading outputs: each alternative joins it where it first reads (or ends),
    // its leading outputs' costs on the joining arc.
    Fst result;
    const auto root = result.AddState();
    result.SetStart(root);
    std::map<std::pair<StdArc::StateId, StdArc::Label>, StdArc::StateId> children;
    // Pairs a node of the shared tree with the matching state of the alternative, along with the
    // cost gathered so far and the number of outputs followed.
    struct Step {
        StdArc::StateId node, state;
        Weight weight;
        int depth;
    };
    for (auto& [alternative, cost] : alternatives) {
        // Epsilon arcs must go first, because writesOnly answers false at a state that has one and
        // the shared beginning would end there.
        const Fst part = finished(std::move(alternative));
        if (part.Start() == ::fst::kNoStateId) continue;
        // The whole alternative is copied, including the leading states replaced by the tree;
        // those may stay unreachable until finished trims them.
        const auto offset = append(result, part);
        std::vector<Step> steps{{root, part.Start(), Weight(cost), 0}};
        while (!steps.empty()) {
            const Step step = steps.back();
            steps.pop_back();
            // The depth limit also ends the walk on a cycle that writes without reading, which
            // would otherwise go on for ever.
            if (step.depth >= kMaxFactoredOutputs || !writesOnly(part, step.state)) {
                result.AddArc(step.node, StdArc(0, 0, step.weight, offset + step.state));
                continue;
            }
            for (::fst::ArcIterator<Fst> arcs(part, step.state); !arcs.Done(); arcs.Next()) {
                const StdArc& arc = arcs.Value();
                // The placeholder shows whether this node already had a child for the label; a new
                // entry gets its real state at once.
                auto [child, added] = children.try_emplace({step.node, arc.olabel}, ::fst::kNoStateId);
                if (added) {
                    child->second = result.AddState();
                    // The shared arc is free, since the alternatives using it may have different
                    // costs; those travel in the step instead.
                    result.AddArc(step.node, StdArc(0, arc.olabel, Weight::One(), child->second));
                }
                // Times adds the two costs in this semiring. A state with several arcs puts one
                // step on the stack for each.
                steps.push_back({child->second, arc.nextstate, ::fst::Times(step.weight, arc.weight), step.depth + 1});
            }
        }
    }
    return result;
}

// Zero repetitions are accepted as well, unlike with plus.
Fst star(Fst fst) {
    return transformed(fst, [](script::MutableFstClass* f) { script::Closure(f, ::fst::CLOSURE_STAR); });
}

Fst plus(Fst fst) {
    return transformed(fst, [](script::MutableFstClass* f) { script::Closure(f, ::fst::CLOSURE_PLUS); });
}

// Taking the machine and skipping it have the same entry cost, so a preference has to come from
// costs elsewhere.
Fst optional(Fst fst) {
    std::vector<std::pair<Fst, float>> alternatives;
    alternatives.emplace_back(std::move(fst), 0.0F);
    alternatives.emplace_back(accept(""), 0.0F);
    return weightedUnion(std::move(alternatives));
}

// With "a" to "x" and "ab" to "y", both inputs share the state after "a"; from there one arc
// writes "x" and another reads "b". Entries with the same input are all kept as rival paths, told
// apart by their costs.
Fst stringMap(const std::vector<StringMapEntry>& entries) {
    // An input trie; each entry's output follows its input, its cost on the first step after it.
    Fst fst;
    const auto start = fst.AddState();
    const auto end = fst.AddState();
    fst.SetStart(start);
    fst.SetFinal(end, Weight::One());
    std::map<std::pair<StdArc::StateId, unsigned char>, StdArc::StateId> children;
    for (const auto& entry : entries) {
        auto state = start;
        for (const char c : entry.input) {
            const auto key = std::make_pair(state, static_cast<unsigned char>(c));
            auto found = children.find(key);
            if (found == children.end()) {
                const auto next = fst.AddState();
                fst.AddArc(state, StdArc(label(key.second), 0, Weight::One(), next));
                found = children.emplace(key, next).first;
            }
            state = found->second;
        }
        Weight weight(entry.weight);
        if (entry.output.empty()) {
            // Even without output an arc is needed to reach the common end and to carry the cost.
            fst.AddArc(state, StdArc(0, 0, weight, end));
            continue;
        }
        for (std::size_t i = 0; i < entry.output.size(); ++i) {
            // The last byte leads to the common end state, so an output of n bytes adds n - 1
            // states.
            const auto next = i + 1 == entry.output.size() ? end : fst.AddState();
            fst.AddArc(state, StdArc(0, label(static_cast<unsigned char>(entry.output[i])), weight, next));
            // The cost is spent on the first byte; repeating it would make long outputs dearer
            // than short ones.
            weight = Weight::One();
            state = next;
        }
    }
    return fst;
}

// Wraps the value's output in a quoted field: name x and value v give x: "v", while the input read
// is that of the value alone.
Fst taggedText(std::string_view name, Fst value) {
    return concat({insert(std::string(name) + ": \""), std::move(value), insert("\"")});
}

Fst taggedBlock(std::string_view name, Fst inner) {
    return concat({insert(std::string(name) + " { "), std::move(inner), insert(" }")});
}

// Reads back a quoted field and passes on just its value. The space after the closing quote is
// required, and taggedText does not write it, so the text in between has to supply it.
Fst candidateText(std::string_view name, Fst value) {
    return concat({remove(accept(std::string(name) + ": \"")), std::move(value), remove(accept("\" "))});
}

// Matches the block with a space before the name and another after the closing brace; taggedBlock
// writes neither, so the input must be padded accordingly.
Fst candidateBlock(std::string_view name, Fst inner) {
    return concat({remove(accept(" " + std::string(name) + " { ")), std::move(inner), remove(accept(" } "))});
}

// Prepares a machine for matching. Arcs with epsilon on both sides disappear, while those that
// only read or only write stay. If no path leads from start to end, trimming removes every state,
// leaving the missing start state that the combining functions test for.
Fst finished(Fst fst) {
    return transformed(fst, [](script::MutableFstClass* f) {
        // The options keep a reference to the threshold.
        const auto threshold = script::WeightClass::Zero(f->WeightType());
        const script::RmEpsilonOptions options(::fst::AUTO_QUEUE, true, threshold, ::fst::kNoStateId,
                                               ::fst::kShortestDelta);
        script::RmEpsilon(f, options);
        script::Connect(f);
        // Sorting comes last, because epsilon removal adds arcs and would upset the order that
        // lookups by input label need.
        script::ArcSort(f, script::ILABEL_SORT);
    });
}

}  // namespace textnorm::grammargen
