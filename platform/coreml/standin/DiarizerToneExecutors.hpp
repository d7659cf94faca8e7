#pragma once
// The diarizer tone kit's stand-in models. Speaker k of a test recording is a sine at the centre
// of mel band bands[k]; the executors read that band against a silent reference band.
//   "sortformer-offline-tones"  {"bands": [b0, b1, …], "reference": r, "threshold": x,
//                                "subsampling": 8 (optional)}
//       inputs "mel" [1, mels, frames] (channel-major log-mel) and "mel_length"; output
//       "speaker_preds" [1, D, K]. For output frame f < ⌈mel_length / subsampling⌉, speaker k is
//       active when the mean over the frame's mel frames of (band b_k − band r) exceeds x. An
//       active speaker's slot holds 0.9, every other value 0.05. Slots are numbered by first
//       appearance in the window (ties by speaker), as the real model orders them.
#include "platform/coreml/standin/Executor.hpp"

namespace coreml::standin {

void registerDiarizerToneExecutors(std::map<std::string, ExecutorFactory>& registry);

}  // namespace coreml::standin
