#pragma once
// The grapheme-to-phoneme kit's four models (tests/support/G2PStandIns.hpp) written as ML programs
// that the runtime runs, declaring the kit's features, types and flexible lengths and computing what
// its executors compute (tests/support/standin/G2PKit.hpp), in ops, from the same decoder script:
//
//   encoders   the ids cast to fp32 ("encoder_hidden_states" [1, N]); the multilingual one gives −1
//              everywhere when "attention_mask" is not ones of the ids' shape.
//   decoders   the answer at each length l = 1 … L is the script's table (a gather; ids outside it
//              stand for themselves) at the source id l (English, bos before it) or at the l-th id
//              after the first ": " (multilingual, ids 61 and 35; from the first id with `whole` or
//              without them), eos past the source, `stuck` everywhere when set. "logits" [1, L, V]
//              is one_hot of the answers, the last row one_hot of `error` when an input is not what
//              the model expects (the decoder ids, the positions and the causal mask for English;
//              the mask and non-negative hidden states for the multilingual one).
//
// A script the programs cannot express (a fixed "logits" shape, no phoneme ids) is refused with
// std::invalid_argument.
#include "tools/programkit/g2p/G2PDecoderScript.hpp"

#include <filesystem>
#include <nlohmann/json.hpp>

namespace programkit {

// "<models>/kokoro/G2PEncoder.mlmodelc" and "G2PDecoder.mlmodelc".
void writeG2PPrograms(const std::filesystem::path& models, const G2PDecoderScript& script);
// "<models>/kokoro/MultilingualG2PEncoder.mlmodelc" and "MultilingualG2PDecoder.mlmodelc".
void writeMultilingualG2PPrograms(const std::filesystem::path& models, const G2PDecoderScript& script);

}  // namespace programkit
