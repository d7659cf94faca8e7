/*
 * Builds the grammars by combining the shared kit's pieces; classify and verbalize use the same
 * item name and run, so what one writes the other reads.
 */
#include "sidecar/native/text_processing/tools/grammargen/PassThrough.hpp"

namespace textnorm::grammargen {

namespace {

constexpr std::string_view kItemName = "word";

Fst run() { return plus(utf8CharExcept(" ")); }

}  // namespace

Fst passThroughClassify() {
    const Fst item = taggedText(kItemName, run());
    const Fst gap = concat({plus(remove(accept(" "))), insert(" ")});
    const Fst spaces = star(remove(accept(" ")));
    Fst items = concat({spaces, item, star(concat({gap, item})), spaces});
    std::vector<std::pair<Fst, float>> forms;
    // Equal weights raise no ambiguity: the first form needs a non-space character, the second
    // allows none.
    forms.emplace_back(std::move(items), 0.0F);
    forms.emplace_back(spaces, 0.0F);
    return finished(weightedUnion(std::move(forms)));
}

Fst passThroughVerbalize() { return finished(candidateText(kItemName, run())); }

Fst identity() { return finished(star(utf8Char())); }

}  // namespace textnorm::grammargen
