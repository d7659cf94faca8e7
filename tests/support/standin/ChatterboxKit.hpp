#pragma once
// Stand-in kinds of the Chatterbox token models, whose speech can be told in advance from the text.
// Every size comes from the bundle's declared shapes, so the multilingual engine and Nano (one
// batch row, no alignment output, other widths and buckets) share them. Embedding tables for them
// carry the token id in column 0 of each text row and a zero there in each position row. Each
// kind makes only the outputs its bundle declares.
//
//   "chatterbox-prefill"  {"condRows": C, "speechRows": 2, "speechVocab": 6561, "stopToken": 6562,
//       "peak": 20}. "inputs_embeds" [B, W, H], "input_len" [1] = P → "logits" [B, V…],
//       "align_attn" (3 heads × B rows × positions; optional), "kv_k", "kv_v" [layers, …].
//       The text ids are column 0 of batch row 0 at positions C ..< P − speechRows; the script says
//       one token per id (id mod speechVocab, one more when that equals the token before), then the
//       stop token. Row 0 of the logits is `peak` at script[0], the other rows flat (0);
//       "align_attn" is 1 at the script token's text position C + 0; every layer block i of both
//       caches begins [i + 1, P, C, L, then each script token as t ÷ 1024, t mod 1024] (exact in
//       halves); it fails when a block cannot hold that. {"script": [t, …]} says those tokens instead.
//       {"unconditionalPeak": u} puts u at the script token in the other rows, {"rival": {"token":
//       t, "value": v}} v at t in row 0 (both for the decode kind too), so that the guidance weight
//       decides between them.
//   "chatterbox-decode"   {"speechVocab", "stopToken", "peak", "wrongToken": 6560}. "inputs_embeds"
//       [B, 1, H], "cur_len" [1] = c, states "kv_k_<i>", "kv_v_<i>" → "logits", "align_attn"
//       (3 heads of positions; optional). When every state block carries its stamp (i + 1, P), row 0
//       peaks at script[c − P + 1] (the stop token past the script) and "align_attn" at that
//       token's text position (the last one past the text); otherwise at `wrongToken` and
//       position 0. The states are not changed. {"endless": true}: the text's tokens over and over,
//       never the stop, with the reading held at the first text position.
//   "chatterbox-flow"     "tokens" [1, N] int32, "token_len" [1] = T, "prompt_len", "prompt_feat",
//       "embedding", "z" [1, 80, M'] → "mel" [1, 80, M]: token k < T in frames 2k and 2k + 1 of
//       channel 0, channel 0 of "z" copied into channel 1, zeros elsewhere.
//   "chatterbox-vocoder"  {"samplesPerFrame": 480}. "mel" [1, 80, M], "phase_vec", "noise" →
//       "audio" [1, S]: sample s is frame s ÷ samplesPerFrame of mel channel 0 (0 past the frames).
#include "tests/support/standin/Executor.hpp"

namespace coreml::standin {

void registerChatterboxExecutors(std::map<std::string, ExecutorFactory>& registry);

}  // namespace coreml::standin
