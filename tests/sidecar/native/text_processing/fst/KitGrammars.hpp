#pragma once
// Grammars made with the generator's building blocks, handed over as stored bytes and loaded
// as the store loads them.
#include "sidecar/native/text_processing/src/fst/grammar.hpp"

#include <cstddef>
#include <string>
#include <vector>

namespace textnorm::fst::testing {

Grammar utf8Copy();      // any UTF-8 text, copied
Grammar numberWords();   // "one" → "uno" (cheaper) or "1"; "two" → "2"
Grammar taggedNumber();  // "<digits>" → `num { value: "<digits>" preserve_order: true }`
Grammar spokenNumber();  // ` num { value: "1" preserve_order: true  } ` → "one", likewise 2 and 3
Grammar passThroughClassify();
Grammar passThroughVerbalize();

// Words of letters a to z but for the excluded ones.
Grammar lettersExcept(const std::vector<std::string>& excluded);

// One alternative of a union: writes `lead`, then reads `input` and writes `output`, at `cost`.
struct KitAlternative {
    std::string lead, input, output;
    float cost = 0.0F;
};
// The same alternatives joined by weightedUnion and by factoredUnion, and the arcs leaving the
// start of each once stored (what a search starting it walks first).
struct KitUnions {
    Grammar plain, factored;
    std::size_t plainStartArcs = 0, factoredStartArcs = 0;
};
KitUnions unionsOf(const std::vector<KitAlternative>& alternatives);

}  // namespace textnorm::fst::testing
