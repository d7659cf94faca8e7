#pragma once
// Recordings of three "voices" that the kit's three-voice programs (ThreeVoiceProgramWriter.hpp)
// and the tests' stand-ins tell apart: voice v is a sine at 250, 600 or 1,400 Hz. A script of turns
// (overlaps allowed) renders to 16 kHz samples.
#include <cstdint>
#include <vector>

namespace programkit {

struct VoiceTurn {
    int voice;     // 0, 1 or 2
    double start;  // seconds
    double end;
};

inline constexpr int kVoiceSampleRate = 16000;
inline constexpr double kVoiceFrequencies[3] = {250.0, 600.0, 1400.0};
// Energy of a full frame of a voice at the default amplitude 0.5 is about 0.25.
inline constexpr double kVoiceFloor = 0.01;

// The turns as `seconds` of samples: each voice adds its sine (amplitude `amplitude`, phase from
// sample 0) over [start, end), rounded to whole samples.
std::vector<float> renderVoices(const std::vector<VoiceTurn>& script, double seconds, float amplitude = 0.5f);
// The same with turn edges given in samples.
struct VoiceSpan {
    int voice;
    int64_t first;
    int64_t end;  // exclusive
};
std::vector<float> renderVoiceSpans(const std::vector<VoiceSpan>& spans, int64_t samples, float amplitude = 0.5f);

// The same turns with each voice's amplitude swinging between half and full `amplitude` (a 2.5 Hz
// sine, phase from sample 0), so that its filter-bank energy is not constant over a window.
std::vector<float> renderModulatedVoices(const std::vector<VoiceTurn>& script, double seconds, float amplitude = 0.5f);

}  // namespace programkit
