#pragma once
// Timelines of real speech at 16 kHz for the voice-activity tests and benchmark: the eight studio
// recordings of a voice naming speaker positions that Debian's alsa-utils installs (48 kHz 16-bit),
// brought to 16 kHz by the toolkit's AudioConverter and laid between silences, quiet, over low noise,
// and the pink-noise recording alone; and sentences spoken by espeak-ng. Each timeline carries the
// speech intervals its recordings' own energy marks (rule in the .cpp).
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace harness {

struct SpeechInterval {
    int64_t start = 0;  // samples at 16 kHz
    int64_t end = 0;    // exclusive
};

struct VoiceTimeline {
    std::string name;
    std::vector<float> samples;
    std::vector<SpeechInterval> speech;
};

// Where alsa-utils puts its recordings, and the eight voice recordings' file names.
std::filesystem::path alsaSoundsFolder();
const std::vector<std::string>& alsaVoiceFiles();

// The file as 16 kHz mono samples through AudioConverter; throws when it cannot be read.
std::vector<float> recordingAt16k(const std::filesystem::path& file);

// The speech of a clean recording: from the first to the last 10 ms frame whose RMS is within 30 dB of
// the loudest frame's (final consonants, "t" of "Left", fall 20 to 30 dB below the vowels).
SpeechInterval energyLabel(const std::vector<float>& clean);

// "clean", "quiet" (every recording at −20 dB), "noisy" (over white noise at −50 dBFS) and
// "noise" (the pink-noise recording alone, no speech); each recording between silences of 0.4 to
// 3 s, the timeline opening with 1 s and closing with 1.5 s of silence.
std::vector<VoiceTimeline> alsaTimelines();

// The sentences rendered by espeak-ng into `folder`, each between 1 s and 1.5 s of silence;
// throws when espeak-ng cannot be run.
std::vector<VoiceTimeline> spokenTimelines(const std::filesystem::path& folder);
const std::vector<std::string>& spokenSentences();

}  // namespace harness
