#pragma once
// What the grapheme-to-phoneme kit's decoders answer: the script that its stand-ins
// (tests/support/G2PStandIns.hpp) and its programs (G2PProgramWriter.hpp) both follow.
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

namespace programkit {

struct G2PDecoderScript {
    int64_t error = 99;                // the id answered for inputs not as the model expects
    std::map<int64_t, int64_t> table;  // input id → answered id (the id itself otherwise)
    std::optional<int64_t> stuck;      // answered at every step
    int64_t bos = 1;                   // English only
    int64_t eos = 2;                   // English only
    bool whole = false;                // multilingual only: echo the prefix too
    int64_t vocabulary = 128;          // V, the last dimension of "logits"
    // The declared "logits" shape in place of [1, L, V] (L from 1 up).
    std::optional<std::vector<int64_t>> fixedLogits;
};

}  // namespace programkit
