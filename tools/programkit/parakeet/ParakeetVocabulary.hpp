#pragma once
// The Parakeet vocabulary that the kit's folders carry: ten pieces the tests' stand-in folders
// transcribe, then fillers up to the blank id, so a network of random weights and the stand-ins
// name their tokens alike.
#include <string>
#include <vector>

namespace programkit::parakeet {

// The vocabulary's ids, below every version's blank id.
enum Token : int { the = 0, Cat = 1, cat = 2, period = 3, unk = 4, hel = 5, lo = 6, hello = 7, comma = 8, is = 9 };
// "▁the", "▁Cat", "▁cat", ".", "<unk>", "▁hel", "lo", "▁hello", ",", "▁is", then fillers "▁w<id>",
// up to the blank id.
std::vector<std::string> parakeetVocabulary(int blankId);

}  // namespace programkit::parakeet
