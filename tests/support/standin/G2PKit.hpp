#pragma once
// Stand-in kinds of the neural grapheme-to-phoneme models: encoders that hand the input ids on and
// decoders whose answers follow from those ids, so that a test vocabulary decides what a word turns
// into and a decoder run with inputs other than the model expects shows in the result.
//
//   "g2p-encoder"   input "input_ids" [1, N]; output "encoder_hidden_states" [1, N] holding the ids.
//   "g2p-decoder"   {"error": id, "table": {"<input id>": id, ..}, "stuck": id, "bos": 1, "eos": 2}
//       inputs "decoder_input_ids" [1, L], "encoder_hidden_states" [1, N], "position_ids" [1, L],
//       "causal_mask" [1, L, L]. The answer at length l is the table's id for input id l (at l = 1
//       the one after bos; the id itself when the table has none), so the input's own closing id
//       comes back unless the table maps it; "eos" past the input (l ≥ N); with "stuck", that id
//       at every length.
//       Expected inputs: "decoder_input_ids" "bos" followed by the answers at lengths 1 … L − 1,
//       "position_ids" 2 … L + 1, "causal_mask" [0, r, c] 0 for c ≤ r and −10000 for c > r.
//   "mg2p-encoder"  inputs "input_ids" [1, N], "attention_mask" [1, N]; output "last_hidden_state"
//       [1, N] holding the ids, or −1 everywhere when the mask is not N ones.
//   "mg2p-decoder"  {"error": id, "table": {..}, "stuck": id, "whole": false} inputs
//       "decoder_input_ids" [1, L], "encoder_hidden_states" [1, N], "encoder_attention_mask" [1, N].
//       The answer at length l is the table's id (or the id itself) for the l-th input id after the
//       first ": " (ids 61, 35; every id when there is none or with "whole"), 1 once past them; with
//       "stuck", that id at every length.
//       Expected inputs: "decoder_input_ids" 0 followed by the answers at lengths 1 … L − 1, the
//       mask N ones, no hidden state below 0.
//   Both decoders: output "logits" [1, L, V], V the declared last dimension (the declared shape
//   itself when it does not allow [1, L, V]; elements beyond it are left out). Row p is one-hot
//   (1.0, the rest 0) at the answer at length p + 1, except that the last row holds "error" when an
//   input is not as expected.
//   "g2pw"          {"ids": {"<char id>": input id}, "prefer": {"<char id>": label}} inputs
//       "input_ids" and "attention_mask" [1, L], "token_type_ids" [1, L], "phoneme_mask" [1, N],
//       "char_ids" and "position_ids" [1]; output "probs" [1, N] of the declared type (the declared
//       shape when it is fixed): 1.0 at the preferred label of the character when it is masked (else
//       the last masked label), 0.5 at the other masked labels, 0 elsewhere; all 0 when "input_ids"
//       at "position_ids" is not the character's id in "ids" or the attention mask there is 0.
//       Features left out of the description do not stop it loading.
#include "tests/support/standin/Executor.hpp"

namespace coreml::standin {

void registerG2PExecutors(std::map<std::string, ExecutorFactory>& registry);

}  // namespace coreml::standin
