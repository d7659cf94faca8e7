#pragma once
// Stand-in kinds of the voice-activity detectors: pure functions of their inputs, so that a script
// of constant-amplitude stretches renders to known probabilities.
//
//   "silero-energy"  {"scale": s, "outputs": {"probability": "vad_output", "hiddenState":
//       "new_hidden_state", "cellState": "new_cell_state"} (optional renames)}. Inputs "audio_input"
//       [1, 4160] (64 context samples, then the chunk), "hidden_state", "cell_state". The probability
//       (element 0, the rest 0) is min(1, max |x| over the samples after the context / s); the hidden
//       state is "hidden_state" + 1, so it counts chunks; the cell state is the first samples of
//       "audio_input", so tests see the context and the padding. Only declared outputs are written,
//       each in its declared shape.
//   "fsmn-features"  {"hop": 160 (optional)}. Input "waveform" [1, S]; output "features"
//       [1, ⌊S / hop⌋, 400] whose value [t, 0] is the mean |waveform| / 32,768 over samples hop·t …
//       hop·t + hop − 1, the rest 0.
//   "fsmn-scores"    {"level": x}. Input "feats" [1, B, 400]; output "scores" [1, B, 2] with
//       [0, j, 0] = 0.1 when feats [j, 0] ≥ x, else 0.9, and [0, j, 1] = 1 − [0, j, 0].
#include "tests/support/standin/Executor.hpp"

namespace coreml::standin {

void registerVoiceActivityExecutors(std::map<std::string, ExecutorFactory>& registry);

}  // namespace coreml::standin
