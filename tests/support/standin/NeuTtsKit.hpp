#pragma once
// Stand-in kinds of the NeuTTS engine, whose tokens and audio are known in advance. Parameters
// of the two language-model kinds: "speech0" (s, the id of speech code 0), "end" (the end token's
// id), "codeCount" (N, codes scripted before the end token peaks; −1: it never does), "endFirst"
// (the end token peaks above everything at every step) and "textOnly" (each peak is moved below
// s, onto a text token). Logits are 0 but for the peak (10) and, with endFirst, the end token (20).
//
//   "neutts-prefill"  "input_ids" int32 [1, 768] (zeros after the prompt, else it fails) and
//       "input_len" [1] P; "logits_last" [1, V] peaks at s + code 0; "kv_k", "kv_v" float32 of
//       28 × 1,048,576 values: block i of "kv_k" holds i + 1 at its first and last value, then
//       P and the prompt's hash as two base-256 digits at values 1 to 3; block i of "kv_v" holds
//       100 + i at its first and last value.
//   "neutts-decode"  states "kv_k_<i>", "kv_v_<i>" (float16, 1,048,576 values each); fails unless
//       every stamp is there and "cur_len" is P plus the calls since seeding (counted at value 1 of
//       "kv_v_0"); "logits" [1, V] peaks at s + code (cur_len − P + 1) while that index is below N,
//       then at the end token.
//   "neutts-codec"  "codes" int32 [1, n] → "audio" [1, 480 n]: code c as 480 samples of c / 65536.
//
// Code j of a prompt is (h + 7919 j) mod 65536, h = Σ (i + 1) · id_i mod 65536 over the prompt.
#include "tests/support/standin/Executor.hpp"

#include <cstdint>
#include <span>

namespace coreml::standin {

void registerNeuTtsExecutors(std::map<std::string, ExecutorFactory>& registry);

std::int64_t neuTtsPromptHash(std::span<const std::int32_t> prompt);
std::int64_t neuTtsScriptCode(std::int64_t promptHash, std::int64_t index);

}  // namespace coreml::standin
