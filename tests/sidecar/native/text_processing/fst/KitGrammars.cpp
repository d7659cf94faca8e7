#include "tests/sidecar/native/text_processing/fst/KitGrammars.hpp"

#include "sidecar/native/text_processing/tools/grammargen/MemberWriter.hpp"
#include "sidecar/native/text_processing/tools/grammargen/PassThrough.hpp"

#include <stdexcept>

namespace textnorm::fst::testing {

namespace {

namespace kit = textnorm::grammargen;

Grammar stored(const kit::Fst& fst) {
    auto grammar = Grammar::fromBinary(kit::binary(kit::finished(fst), "test.fst"));
    if (!grammar) throw std::runtime_error("the written grammar does not read back");
    return std::move(*grammar);
}

}  // namespace

Grammar utf8Copy() { return stored(kit::star(kit::utf8Char())); }

Grammar numberWords() {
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

}  // namespace textnorm::fst::testing
