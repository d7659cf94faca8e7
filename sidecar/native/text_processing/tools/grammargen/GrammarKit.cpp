#include "sidecar/native/text_processing/tools/grammargen/GrammarKit.hpp"

#include <fst/script/arcsort.h>
#include <fst/script/closure.h>
#include <fst/script/concat.h>
#include <fst/script/connect.h>
#include <fst/script/fst-class.h>
#include <fst/script/rmepsilon.h>
#include <fst/script/union.h>

namespace textnorm::grammargen {

namespace {

namespace script = ::fst::script;
using ::fst::StdArc;
using Weight = StdArc::Weight;

// Runs one of the library's operations from its script layer, where it is instantiated once,
// which keeps this program quick to build.
template <typename Operation>
Fst transformed(const Fst& fst, Operation operation) {
    script::VectorFstClass wrapped(fst);
    operation(&wrapped);
    return *static_cast<Fst*>(wrapped.GetMutableFst<StdArc>());
}

StdArc::Label label(unsigned char byte) { return static_cast<StdArc::Label>(byte); }

// Accepts lead followed by one byte of each continuation range.
Fst sequence(unsigned char leadLo, unsigned char leadHi, std::vector<std::pair<unsigned char, unsigned char>> rest) {
    std::vector<Fst> parts{byteRange(leadLo, leadHi)};
    for (const auto& [lo, hi] : rest) parts.push_back(byteRange(lo, hi));
    return concat(std::move(parts));
}

}  // namespace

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

Fst byteRange(unsigned char lo, unsigned char hi) {
    Fst fst;
    const auto start = fst.AddState();
    const auto end = fst.AddState();
    fst.SetStart(start);
    fst.SetFinal(end, Weight::One());
    for (unsigned byte = lo; byte <= hi; ++byte) {
        fst.AddArc(start,
                   StdArc(static_cast<StdArc::Label>(byte), static_cast<StdArc::Label>(byte), Weight::One(), end));
    }
    return fst;
}

Fst utf8Char() { return utf8CharExcept(""); }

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

Fst cross(Fst input, std::string_view output) { return concat({remove(std::move(input)), insert(output)}); }

Fst concat(std::vector<Fst> parts) {
    if (parts.empty()) return accept("");
    Fst result = std::move(parts.front());
    for (std::size_t i = 1; i < parts.size(); ++i) {
        const script::FstClass next(parts[i]);
        result = transformed(result, [&](script::MutableFstClass* fst) { script::Concat(fst, next); });
    }
    return result;
}

Fst weightedUnion(std::vector<std::pair<Fst, float>> alternatives) {
    Fst result;
    result.SetStart(result.AddState());
    for (auto& [fst, weight] : alternatives) {
        // The extra cost sits on the entry arc of the alternative.
        Fst entry;
        entry.SetStart(entry.AddState());
        const auto end = entry.AddState();
        entry.SetFinal(end, Weight::One());
        entry.AddArc(0, StdArc(0, 0, Weight(weight), end));
        entry = concat({std::move(entry), std::move(fst)});
        const script::FstClass alternative(entry);
        result = transformed(result, [&](script::MutableFstClass* fst) { script::Union(fst, alternative); });
    }
    return result;
}

Fst star(Fst fst) {
    return transformed(fst, [](script::MutableFstClass* f) { script::Closure(f, ::fst::CLOSURE_STAR); });
}

Fst plus(Fst fst) {
    return transformed(fst, [](script::MutableFstClass* f) { script::Closure(f, ::fst::CLOSURE_PLUS); });
}

Fst optional(Fst fst) {
    std::vector<std::pair<Fst, float>> alternatives;
    alternatives.emplace_back(std::move(fst), 0.0F);
    alternatives.emplace_back(accept(""), 0.0F);
    return weightedUnion(std::move(alternatives));
}

Fst stringMap(const std::vector<StringMapEntry>& entries) {
    std::vector<std::pair<Fst, float>> alternatives;
    alternatives.reserve(entries.size());
    for (const auto& entry : entries) alternatives.emplace_back(cross(accept(entry.input), entry.output), entry.weight);
    return weightedUnion(std::move(alternatives));
}

Fst taggedText(std::string_view name, Fst value) {
    return concat({insert(std::string(name) + ": \""), std::move(value), insert("\"")});
}

Fst taggedBlock(std::string_view name, Fst inner) {
    return concat({insert(std::string(name) + " { "), std::move(inner), insert(" }")});
}

Fst candidateText(std::string_view name, Fst value) {
    return concat({remove(accept(std::string(name) + ": \"")), std::move(value), remove(accept("\" "))});
}

Fst candidateBlock(std::string_view name, Fst inner) {
    return concat({remove(accept(" " + std::string(name) + " { ")), std::move(inner), remove(accept(" } "))});
}

Fst finished(Fst fst) {
    return transformed(fst, [](script::MutableFstClass* f) {
        // The options keep a reference to the threshold.
        const auto threshold = script::WeightClass::Zero(f->WeightType());
        const script::RmEpsilonOptions options(::fst::AUTO_QUEUE, true, threshold, ::fst::kNoStateId,
                                               ::fst::kShortestDelta);
        script::RmEpsilon(f, options);
        script::Connect(f);
        script::ArcSort(f, script::ILABEL_SORT);
    });
}

}  // namespace textnorm::grammargen
