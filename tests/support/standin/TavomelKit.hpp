#pragma once
// Stand-in kinds of the two Tavomel models, pure functions of their inputs. A token's id travels
// from the text model through the prosody track into the audio, so with noise gain 0 a chunk
// speaks the staircase of its ids, id / 1000 for each of its frames:
//
//   "tavomel-text"      {"durations": {"id": frames} (2.0 for any other id), "durationShape":
//                       "1n" (default) | "n" | "11n" | "1n1", "padded": bool, "refusesVoice": bool}
//                       "input_ids" int32 [1, n], "voice" int32 [1] when declared → "duration" of
//                       that shape, "d" [1, 224, n] (channel 0 the id, channel 1 the voice or −1
//                       without, the rest 0), "asr_tok" [1, 512, n] (every channel the id). Element
//                       types as declared; "padded" leaves gaps after every row. With
//                       "refusesVoice" a given "voice" fails the run (a model that takes none).
//   "tavomel-acoustic"  {"noiseGain": k (default 0), "refusesVoice": bool} "en" [1, 224, F], "asr"
//                       [1, 512, F], "noise" [1, 1, 600 F], "voice" when declared → "audio"
//                       [1, 1, 600 F]: sample s = en[0, 0, ⌊s / 600⌋] / 1000 + k · noise[s]. The
//                       tracks must agree in F and "en" channel 1 must be the given voice (−1
//                       without) in every frame.
#include "tests/support/standin/Executor.hpp"

namespace coreml::standin {

void registerTavomelExecutors(std::map<std::string, ExecutorFactory>& registry);

}  // namespace coreml::standin
