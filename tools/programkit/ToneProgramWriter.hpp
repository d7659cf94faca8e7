#pragma once
// The tone kits' end-of-utterance and unified bundles (tests/support/NemotronToneKit.hpp) written as
// ML programs that the runtime runs: a stand-in bundle description is written as a program of the
// same functions, features, types and shapes that computes what its executor computes
// (tests/support/standin/NemotronToneExecutors.hpp), in ops.
//
//   Tone classes   each mel frame votes for its loudest piece band (a gather of the bands' rows and
//                  an arg-max) above the threshold and below the valid length; the votes of a group
//                  are summed through one_hot, and the piece with at least half of them is the class.
//   "unified-tone-encoder"  the class's token at an onset against the frame before, else the blank,
//                  one-hot over the output's depth; "encoder_length" = mel_length ÷ group.
//   "eou-tone-encoder"  the same onsets against the class carried in the time cache; the silent
//                  run since the last speech frame (the latest speech frame at or before each frame,
//                  a reduce_max over a triangle) gives the end-of-utterance token on its n-th frame;
//                  the class, silent run and whether anything was said, as of the last decoded
//                  frame, written to the new time cache; the other caches passed on, the length + 1.
//   "target-echo-decoder"  a one-hot of the fed token at the last position, of token + 1 elsewhere;
//                  the states with element 0 the token and the cell's element 0 counting calls.
//   "tone-decision", "tone-fused-decision"  the encoder step's arg-max, the blank when it is the fed
//                  token (the decoder step's arg-max, or "targets") unless bursting; "token_prob" the
//                  kit's probability.
//
// A description with stand-in failures, or of another kind, is refused (std::invalid_argument).
#include <filesystem>
#include <nlohmann/json.hpp>

namespace programkit {

void writeToneProgramBundle(const std::filesystem::path& bundle, const nlohmann::json& description);

}  // namespace programkit
