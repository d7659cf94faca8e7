#pragma once
// The Pocket kit's models (platform/coreml/standin/PocketKit.hpp) written as ML programs that the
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

#include <filesystem>

namespace testsupport::pocket {

// The program twin of writeKitBundle(bundle, model, options). Refuses what has no program form: the
// encoder, failing predictions, renamed outputs, state strides and a "prefill" without "new_position".
void writeKitProgram(const std::filesystem::path& bundle, KitModel model, const KitOptions& options = {});

// writeStandInPack with every step bundle, the Mimi decoder and (when asked) the state model
// written as programs; the options must ask for no encoder.
void writeProgramPack(const std::filesystem::path& languageRoot, const StandInPackOptions& options = {});

}  // namespace testsupport::pocket
