#pragma once
// Stand-in kinds of the Pocket engine's step models. Cache rows carry a tag in element 0 (text
// embeddings 1.0, voice frames 2.0, the flow-LM's own rows 3.0), so the outputs tell what was fed
// where. A layer's cache inputs are "cache<i>" [2, 1, 512, 16, 64] (joint: keys, then values from
// element 524,288) or "k_cache<i>" and "v_cache<i>" [1, 512, 16, 64] (split), with "position<i>" [1];
// the layout is the one the bundle declares. Output names come from the parameters
// {"caches": [..], "vCaches": [..] (split), "positions": [..]}, one per layer; a named output the
// bundle does not declare is left out, and every other declared output is zeros.
//
//   "pocket-conditioner"  "conditioning" [1, n, 1024], with "valid_len" [1] when declared (the
//                         batched "cond_prefill"; else "cond_step", one row): copies each cache to
//                         its output, writes conditioning row r at position p + r (keys and values)
//                         and answers position p + n. Refuses nonzero rows past "valid_len" and
//                         anything past position 512.
//   "pocket-flowlm-step"  "sequence" [1, 1, 32], "bos_emb" [32] (joint only; a split model refuses
//                         a NaN sequence): writes a row tagged 3.0 at p, answers p + 1;
//                         {"transformer": name} [1, 1, 1024] = the sequence ("bos_emb" in place of
//                         NaN) with p in element 32; {"eos": name} [1, 1, 1] = "after" (+10) once
//                         the 3.0 rows reach k × the 1.0 rows, else "before" (−10); {"k": 3}, 0 never.
//   "pocket-flow-decoder" "transformer_out" [1, 1024], "latent_init" [1, 32] → {"output":
//                         "latent_final"} [1, 32] = latent_init + transformer_out[0 ..< 32].
//   "pocket-mimi-decoder" "latent" [1, 32] and the state inputs of {"states": [[input, output], ..]}
//                         → {"audio": name} [1, 1, 1920]: sample j = latent[j mod 32], the last
//                         sample the first state input's element 0; each state output = input + 1.
//   "pocket-state"        one bundle, functions "prefill" ("conditioning" [1, 256, 1024], "valid_len",
//                         "position") and "generate" ("sequence", "latent_init", "position"), over
//                         float16 states "k_cache<i>", "v_cache<i>" of any strides: the conditioner,
//                         step and flow decoder above in one ("new_position" only when declared;
//                         "latent_final" in its declared type, "is_eos" [1]).
//   "pocket-mimi-encoder" "audio" [1, 1, 240000] → "conditioning" [1, T, D], frame f every value
//                         sample 1920 f; {"transposed": true}: storage by strides [T D, 1, T].
#include "tests/support/standin/Executor.hpp"
#include "tools/programkit/pocket/PocketPackFiles.hpp"

namespace coreml::standin {

inline constexpr float kPocketTextTag = programkit::pocket::kKitTextTag;
inline constexpr float kPocketVoiceTag = programkit::pocket::kKitVoiceTag;
inline constexpr float kPocketStepTag = programkit::pocket::kKitStepTag;

void registerPocketExecutors(std::map<std::string, ExecutorFactory>& registry);

}  // namespace coreml::standin
