#pragma once
// Number readers: transducers from digit strings to ICU's words, composed from per-group maps so
// that they stay small. A number splits into groups of the given widths (lowest group first); the
// reading is the lead group's words with its scale, then, for each further non-zero group, the
// tail that ICU writes after the scale of the group before it. The generator checks the
// composition against ICU and refuses (throws) a scheme that does not reproduce it.
#include "sidecar/native/text_processing/tools/grammargen/GrammarKit.hpp"
#include "sidecar/native/text_processing/tools/grammargen/Spell.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace textnorm::grammargen {

struct GroupScheme {
    std::vector<int> widths;     // lowest group first, e.g. {3, 3, 3, 3}
    std::int64_t limit() const;  // the first number the scheme does not read whole
};

// Entries read one input and write one output, then continue at `target` (an existing state).
struct Route {
    std::string input;
    std::string output;
    int target = 0;
};
// Adds the routes from `from`: an input trie (writing nothing), each route's output written after
// its input. Returns nothing; states are created in `fst`.
void addRoutes(Fst& fst, int from, const std::vector<Route>& routes);
// Makes a functional byte transducer smaller: labels encoded as pairs, determinised, minimised.
Fst compacted(Fst fst);

// Cardinal reader: "0" and digit strings without a leading zero below the scheme's limit.
Fst cardinalReader(const Speller& cardinal, const GroupScheme& scheme);
// Ordinal reader over the same inputs without "0": the groups before the last non-zero one are
// read as cardinals, the last as an ordinal; nullopt when ICU's ordinals do not compose so.
std::optional<Fst> composedOrdinalReader(const Speller& ordinal, const Speller& cardinal, const GroupScheme& scheme);
// Whether ICU's ordinals compose so (the check composedOrdinalReader makes).
bool composesAsOrdinal(const Speller& ordinal, const Speller& cardinal, const GroupScheme& scheme);

// Any run of digits, one word per digit, joined by `joiner`.
Fst digitReader(const std::vector<std::string>& digitWords, std::string_view joiner);

// Numbers 1..last (no leading zero) read by a direct map of ICU's words.
Fst directReader(const Speller& speller, std::int64_t first, std::int64_t last);

}  // namespace textnorm::grammargen
