#pragma once
// The Tavomel kit's two models (tests/support/standin/TavomelKit.hpp, declared as
// TavomelStandIns.hpp declares them) written as ML programs that the runtime runs, with the kit's
// behaviour at its default durations, so that a chunk speaks the staircase of its ids plus the
// scaled noise:
//
//   "TavomelText"  "input_ids" int32 [1, n] (n from 1 up), "voice" int32 [1] → "duration" [1, n]
//       = 2 frames each, "d" [1, 224, n]: channel 0 the id, channel 1 the voice (−1 without), the rest 0,
//       "asr_tok" [1, 512, n]: every channel the id.
//   "TavomelAcoustic"  "en" [1, 224, F], "asr" [1, 512, F], "noise" [1, 1, 600 F] (F from 1 up),
//       "voice" → "audio" [1, 1, 600 F]: sample s = en[0, 0, ⌊s / 600⌋] / 1000 + gain · noise[s].
// Every output is fp32. Version 1.2 takes "voice" in both models, version 1.0 in neither (its
// stand-ins declare it optional only to refuse a stray one, which a program cannot declare).
#include "Vocalith/TTS/Tavomel/TavomelConstants.hpp"

#include <filesystem>

namespace programkit {

// Both bundles in `folder` (a model folder, made if absent; "vocab.json" is the test's).
void writeTavomelPrograms(const std::filesystem::path& folder, vocalith::TavomelVersion version,
                          double noiseGain = 0.0);

}  // namespace programkit
