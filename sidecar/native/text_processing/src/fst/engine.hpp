#pragma once
// Runs one grammar over one text: the output of the cheapest accepting path.
#include "sidecar/native/text_processing/src/fst/grammar.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace textnorm::fst::engine {

// The text is read byte by byte (labels 1 to 255); the grammar's arcs must be sorted by input
// label in every state (else no result). No result when the grammar rejects the text, when the
// cheapest path writes nothing, or when a cycle of negative cost reads nothing. The search runs
// position by position without building the composition: memory grows with the grammar states
// reached at each byte. Equal costs go to the way found first (at one position, states are closed
// cheapest first, ties in the order reached) and, among final states, to the lowest-numbered one.
// Output bytes are the low 8 bits of the output labels; invalid UTF-8 among them becomes U+FFFD.
// The grammar is only read: any number of calls may share it.
std::optional<std::string> apply(const Grammar& grammar, std::string_view text);

}  // namespace textnorm::fst::engine
