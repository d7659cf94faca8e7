#pragma once
// Grammars that leave text as it is: each run of characters other than U+0020 becomes one item
// and is spoken as written; the post-processing grammar is the identity.
#include "sidecar/native/text_processing/tools/grammargen/GrammarKit.hpp"

namespace textnorm::grammargen {

// Writes `word: "<run>"` for each run, items separated by one space; a text of spaces only is
// accepted with nothing written.
Fst passThroughClassify();
// Reads the candidate `word: "<run>" ` and writes the run.
Fst passThroughVerbalize();
// Copies any UTF-8 text.
Fst identity();

}  // namespace textnorm::grammargen
