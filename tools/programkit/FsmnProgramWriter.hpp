#pragma once
// The FSMN voice-activity detector's two models of the voice-activity kit (VoiceActivityStandIns.hpp)
// written as ML programs that the runtime runs, with the same features, shapes and types. The
// preprocessor takes a waveform of any length [1, S] and gives [1, ⌊S / hop⌋, 400] features whose
// value [t, 0] is the mean |waveform| / 32,768 over samples hop·t … hop·t + hop − 1, the rest 0; the
// scorer takes [1, B, 400] for the enumerated frame counts B and gives [1, B, 2] scores:
// [j, 0] = 0.1 when feats [j, 0] ≥ the level, else 0.9, and [j, 1] = 1 − [j, 0].
#include <cstdint>
#include <filesystem>
#include <vector>

namespace programkit {

void writeFsmnPreprocessorProgram(const std::filesystem::path& bundle, int64_t hop = 160);
void writeFsmnScorerProgram(const std::filesystem::path& bundle, double level,
                            const std::vector<int64_t>& buckets = {512, 1024, 2048, 3072});

}  // namespace programkit
