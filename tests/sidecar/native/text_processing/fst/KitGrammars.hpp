#pragma once
// Grammars made with the generator's building blocks, handed over as stored bytes and loaded
// as the store loads them.
#include "sidecar/native/text_processing/src/fst/grammar.hpp"

namespace textnorm::fst::testing {

Grammar utf8Copy();      // any UTF-8 text, copied
Grammar numberWords();   // "one" → "uno" (cheaper) or "1"; "two" → "2"
Grammar taggedNumber();  // "<digits>" → `num { value: "<digits>" preserve_order: true }`
Grammar spokenNumber();  // ` num { value: "1" preserve_order: true  } ` → "one", likewise 2 and 3
Grammar passThroughClassify();
Grammar passThroughVerbalize();

}  // namespace textnorm::fst::testing
