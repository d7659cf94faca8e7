#pragma once
// The Pocket kit's models (tests/support/standin/PocketKit.hpp) written as ML programs that the
// runtime runs: the bundle names, functions, features, shapes and types of writeKitBundle, and the
// kit's behaviour, so that the engine speaks the same frames through either backend.
//
//   conditioner  writes the first "valid_len" rows of "conditioning" (one row for a step conditioner)
//                into keys and values at the layer's position through slice_update, into a cache
//                padded by 256 rows so that the window never leaves it; answers position + rows.
//   flow-LM step writes 3.0 into element 0 of the key and value rows at the position; the transformer
//                output is the sequence ("bos_emb" when it holds a NaN, joint layout only), then
//                the position, then zeros; the end-of-speech logit compares the 3.0 rows of layer 0's
//                keys with k × its 1.0 rows (counted through equal and reduce_sum).
//   flow decoder latent_init + transformer_out[0 ..< 32].
//   Mimi decoder the latent tiled over 1,920 samples, the last one the first state's element 0;
//                every state output its input + 1.
//   state model  "prefill" and "generate" of the above over the float16 states "k_cache<i>" and
//                "v_cache<i>" (read_state, slice_update, write_state); "generate" answers
//                latent_init + sequence and the logit as the step does.
// The Mimi encoders have no twin here; a pack of programs leaves them out.
#include "tests/support/pocket/PocketPackWriter.hpp"
#include "tests/support/pocket/SmallPackWriter.hpp"

#include <filesystem>

namespace testsupport::pocket {

// The program twin of writeKitBundle(bundle, model, options). Refuses what has no program form: the
// encoder, failing predictions, renamed outputs, state strides and a "prefill" without "new_position".
void writeKitProgram(const std::filesystem::path& bundle, KitModel model, const KitOptions& options = {});

// writeStandInPack with every step bundle, the Mimi decoder and (when asked) the state model
// written as programs; the options must ask for no encoder.
void writeProgramPack(const std::filesystem::path& languageRoot, const StandInPackOptions& options = {});

// A small pack (writeSmallPack) whose two bundles are programs of the small-pack kit's behaviour
// (tests/support/standin/PocketSmallKit.hpp), every function declaring every state: "prefill"
// writes row r's tag + i into element 0 of slot position + r of layer i's keys and values;
// "generate" answers sequence + latent_init and the logit from layer 0's key tags; "generate_decode"
// adds the frame (0.5 but for the five fields: position, phase index, the first convolution input's
// element 0, the Mimi counter held in element 0 of the first other state, which it advances, and the
// sum of every slot's element 0) and each convolution output = input + 1. The separate Mimi decoder
// gives the same frame from its own inputs (its counter the last convolution input's element 0); the
// step it follows is another model's, so it writes 0 for position and sum. The kit's refusals, its
// "newPosition" override and its compute-unit check have no program form and are refused.
void writeSmallProgramPack(const std::filesystem::path& packFolder, const SmallPackOptions& options = {});

}  // namespace testsupport::pocket
