#pragma once
// Stand-in kinds of a small Pocket pack: the functions of "pocket_state.mlmodelc" and the separate
// 32-bit Mimi decoder. Their outputs are known in advance from what was fed, so a test can tell
// every frame, phase, seam and cache restore apart.
//
// The state bundle declares float16 states "k_cache<i>" and "v_cache<i>" [1, L, heads, headDim]
// (any strides: a slot is one position, L slots) and any other float16 states (the fused Mimi
// state). Conditioning rows carry a tag in column 0 (text 1.0, voice 2.0, as in the Pocket kit).
//
//   "pocket-small-prefill"          "conditioning" [1, T, D], "valid_len" [1], "position" [1]: writes
//                                   row r's tag + i into element 0 of slot position + r of layer i's
//                                   keys and values; refuses nonzero rows past "valid_len" and rows
//                                   past slot L; answers "new_position" = position + valid_len when
//                                   declared. {"newPosition": x} answers x instead (a number, or
//                                   "nan").
//   "pocket-small-generate"         "sequence" [1, 1, ldim], "latent_init" [1, ldim], "position" [1]
//                                   → "latent_final" = sequence + latent_init (as many as declared),
//                                   "is_eos" [1] = "after" (10) once position − tagged slots ≥
//                                   "eosFactor" (3) × text slots (tags of layer 0's keys), else
//                                   "before" (−10); both may be "nan". Refuses a position outside
//                                   [0, L).
//   "pocket-small-generate-decode"  the same plus "phase" [1, P] and one input per convolution
//                                   tensor: each "<name>_out" = input + 1; the first other state
//                                   (sorted by name) counts the steps in its element 0; "audio" is
//                                   0.5 but for its last five samples: position, phase index (−1
//                                   when none is set), the first convolution input's element 0, the
//                                   Mimi counter before this step, and the sum of every slot's
//                                   element 0 over all caches. {"echoLatent": true}: the first ldim
//                                   samples are the latent (sequence + latent_init).
//   "pocket-small-mimi-decoder"     "latent" [1, ldim], "phase" and the convolution inputs → the same
//                                   "audio" and "_out" outputs, the Mimi counter being the last
//                                   convolution input's element 0 and position and sum those of the
//                                   last "pocket-small-generate" step on this thread ({"echoLatent"}:
//                                   the first samples are "latent"). Refuses to run
//                                   unless loaded for the CPU only ({"anyUnits": true} lifts that).
#include "tests/support/standin/Executor.hpp"
#include "tools/programkit/pocket/SmallPacks.hpp"

namespace coreml::standin {

inline constexpr float kPocketSmallTextTag = programkit::pocket::kSmallTextTag;
inline constexpr float kPocketSmallVoiceTag = programkit::pocket::kSmallVoiceTag;
// Samples at the end of every frame's audio that carry the counters, in the order above.
inline constexpr int64_t kPocketSmallAudioFields = programkit::pocket::kSmallAudioFields;

void registerPocketSmallExecutors(std::map<std::string, ExecutorFactory>& registry);

}  // namespace coreml::standin
