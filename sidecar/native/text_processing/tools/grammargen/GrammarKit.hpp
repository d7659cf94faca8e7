#pragma once
// Building blocks for the grammars: byte-labelled transducers (labels are UTF-8 byte values,
// 0 is epsilon) under tropical weights. Everything returns a new transducer; nothing is shared.
#include <fst/vector-fst.h>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace textnorm::grammargen {

using Fst = ::fst::StdVectorFst;

// Accepts exactly the bytes of the text (the empty text: the empty string).
Fst accept(std::string_view text);
// Accepts one byte in lo..hi.
Fst byteRange(unsigned char lo, unsigned char hi);
// Accepts one well-formed UTF-8 character (no surrogates, nothing above U+10FFFF, no NUL).
Fst utf8Char();
// As utf8Char, without the listed ASCII characters.
Fst utf8CharExcept(std::string_view asciiExcluded);
// As utf8Char, without the listed characters (any code points).
Fst utf8CharOutside(const std::vector<char32_t>& excluded);
// Accepts one character of the list (its UTF-8 bytes).
Fst anyCharOf(const std::vector<char32_t>& chars);

// Unicode's White_Space characters, and those of them that break a line.
const std::vector<char32_t>& whiteSpaceChars();
const std::vector<char32_t>& lineBreakChars();

// Reads nothing and writes the text.
Fst insert(std::string_view text);
// Reads what `fst` reads and writes nothing.
Fst remove(Fst fst);
// Reads what `input` reads and writes `output` instead.
Fst cross(Fst input, std::string_view output);

Fst concat(std::vector<Fst> parts);
// Tokens separated by gaps, with one copy of each: any number of (`token` `gap` | `held` `heldGap`),
// then a `token` (`held` never ends the text). `token`, `held` and the gaps are copied once.
Fst tokenSequence(const Fst& token, const Fst& gap, const Fst& held, const Fst& heldGap);
// What `second` writes for what `first` writes (both arc-sorted as `finished` leaves them, or not).
Fst compose(const Fst& first, const Fst& second);
// Accepts what `accepted` accepts but for what `excluded` accepts (both acceptors, `excluded`
// without costs).
Fst except(const Fst& accepted, const Fst& excluded);
// Union of the alternatives, each with its extra cost.
Fst weightedUnion(std::vector<std::pair<Fst, float>> alternatives);
// As weightedUnion, with the labels the alternatives write before they first read written once
// where they agree: a search starting the union follows each leading output once, not once an
// alternative.
Fst factoredUnion(std::vector<std::pair<Fst, float>> alternatives);
Fst star(Fst fst);
Fst plus(Fst fst);
Fst optional(Fst fst);

struct StringMapEntry {
    std::string input;
    std::string output;
    float weight = 0.0F;
};
// Reads one of the inputs and writes its output, at the entry's cost.
Fst stringMap(const std::vector<StringMapEntry>& entries);

// Classify side: writes `name: "` + what value writes + `"` (an item with a quoted value).
Fst taggedText(std::string_view name, Fst value);
// Classify side: writes `name { ` + what inner writes + ` }` (an item with a block).
Fst taggedBlock(std::string_view name, Fst inner);
// Verbalize side: reads one field of a candidate, `name: "` value `" `, keeping only the value's output.
Fst candidateText(std::string_view name, Fst value);
// Verbalize side: reads one block of a candidate, ` name { ` inner ` } ` (the inner fields end
// in a space of their own, so two spaces stand before the brace), keeping only the inner output.
Fst candidateBlock(std::string_view name, Fst inner);

// Ready to store: epsilon-free where possible, trimmed, arcs sorted by input label.
Fst finished(Fst fst);

}  // namespace textnorm::grammargen
