/*
 * Builds small grammars from the generator's building blocks and returns them in the form the
 * engine runs. The builders hand their machine to stored, which writes it to bytes and loads it
 * again, so a test also covers the writer and the reader. No state is shared between calls.
 */
#include "tests/sidecar/native/text_processing/fst/KitGrammars.hpp"

#include "sidecar/native/text_processing/tools/grammargen/MemberWriter.hpp"
#include "sidecar/native/text_processing/tools/grammargen/PassThrough.hpp"

#include <stdexcept>
#include <utility>

namespace textnorm::fst::testing {

namespace {

namespace kit = textnorm::grammargen;

// The result is never empty: bytes that do not load throw, which fails the calling test at once.
Grammar stored(const kit::Fst& fst) {
    auto grammar = Grammar::fromBinary(kit::binary(kit::finished(fst), "test.fst"));
    if (!grammar) throw std::runtime_error("the written grammar does not read back");
    return std::move(*grammar);
}

}  // namespace

Grammar utf8Copy() { return stored(kit::star(kit::utf8Char())); }

Grammar numberWords() {
    // For "one" three entries compete: "1" at 1.0, "uno" at 0.5 and "eins" at 0.75 from the union
    // below. "uno" wins.
    const auto words = kit::stringMap({{"one", "1", 1.0F}, {"one", "uno", 0.5F}, {"two", "2", 0.0F}});
    return stored(kit::weightedUnion({{words, 0.0F}, {kit::cross(kit::accept("one"), "eins"), 0.75F}}));
}

Grammar taggedNumber() {
    const auto digits = kit::plus(kit::byteRange('0', '9'));
    return stored(kit::taggedBlock(
        "num", kit::concat({kit::taggedText("value", digits), kit::insert(" "), kit::insert("preserve_order: true")})));
}

Grammar spokenNumber() {
    const auto value = kit::stringMap({{"1", "one"}, {"2", "two"}, {"3", "three"}});
    const auto flag = kit::remove(kit::accept("preserve_order: true "));
    return stored(kit::candidateBlock("num", kit::concat({kit::candidateText("value", value), flag})));
}

Grammar passThroughClassify() { return stored(kit::passThroughClassify()); }
Grammar passThroughVerbalize() { return stored(kit::passThroughVerbalize()); }

Grammar lettersExcept(const std::vector<std::string>& excluded) {
    std::vector<std::pair<kit::Fst, float>> words;
    for (const auto& word : excluded) words.emplace_back(kit::accept(word), 0.0F);
    return stored(kit::except(kit::plus(kit::byteRange('a', 'z')), kit::weightedUnion(std::move(words))));
}

KitUnions unionsOf(const std::vector<KitAlternative>& alternatives) {
    std::vector<std::pair<kit::Fst, float>> plain, factored;
    for (const auto& a : alternatives) {
        // The lead is written before any input is read, so alternatives with one lead look alike
        // until their inputs part.
        kit::Fst fst = kit::concat({kit::insert(a.lead), kit::cross(kit::accept(a.input), a.output)});
        // This copies; the next line moves, so the two must stay in this order.
        plain.emplace_back(fst, a.cost);
        factored.emplace_back(std::move(fst), a.cost);
    }
    const kit::Fst plainUnion = kit::finished(kit::weightedUnion(std::move(plain)));
    const kit::Fst factoredUnion = kit::finished(kit::factoredUnion(std::move(factored)));
    return {stored(plainUnion), stored(factoredUnion), plainUnion.NumArcs(plainUnion.Start()),
            factoredUnion.NumArcs(factoredUnion.Start())};
}

}  // namespace textnorm::fst::testing
