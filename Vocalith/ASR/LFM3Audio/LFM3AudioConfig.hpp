#pragma once
// The fixed choices of the audio language model: its backends, special token ids, the row counts
// that shape model loading, the chat-template prompts, the free-disk probe and the splitting of
// long recordings in quiet places.
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vocalith {

enum class LFM3AudioBackend { coreML, coreAI };

std::string_view rawValue(LFM3AudioBackend backend);
// The backend of a raw value ("coreml", "coreai"); none for any other text.
std::optional<LFM3AudioBackend> lfm3AudioBackend(std::string_view raw);

namespace LFM3AudioConfig {

// Every entry point refuses the Core AI backend with this text.
inline constexpr std::string_view coreAIUnsupportedMessage =
    "The LFM3-Audio Core AI backend needs macOS 27 / iOS 27 (Core AI); use .coreML";

namespace Token {
// Suppressed in every transcription decode and by synthesis; the first is the audio placeholder
// written once per audio-encoder row into transcription prompts.
inline constexpr std::array<std::int32_t, 2> placeholders{125031, 125032};
inline constexpr std::int32_t audioPlaceholder = 125031;
// Offline transcription stops at either.
inline constexpr std::array<std::int32_t, 2> eos{124900, 125014};
}  // namespace Token

// Backbone functions for calls of these row counts load on first use (only live transcription
// feeds them).
inline constexpr std::array<int, 2> deferredPrefillRows{13, 16};
// Offline audio-encoder functions loaded besides the live one, named "n" and the number.
inline constexpr std::array<int, 2> offlineEncoderTokens{96, 375};

// The available bytes of the volume that holds the caches folder (or its nearest existing parent);
// none when that cannot be read.
std::optional<std::int64_t> freeDiskBytes();
// Replaces what freeDiskBytes reports (tests); an empty probe restores the volume query.
void setFreeDiskProbe(std::function<std::optional<std::int64_t>()> probe);

struct AsrPrompt {
    std::string prefix;
    std::string suffix;
};
// The text around the audio rows of an offline transcription.
AsrPrompt asrPrompt(const std::optional<std::string>& language);
// The fixed prompt of live transcription, which the audio rows follow directly.
std::string liveAsrPrompt();
// The whole text of a synthesis request; `voice` is "female" or "male".
std::string ttsPrompt(const std::string& text, const std::string& language, const std::string& voice);

// The recording cut into contiguous segments of at most `maxSegment` seconds, each cut in the middle
// of the quietest 20 ms window of the `search` seconds before the limit; a recording of at most
// `singlePass` seconds stays whole (an empty one is one empty segment). Throws std::invalid_argument
// for a rate below 1, a negative or non-finite duration, or durations that do not give
// 1 ≤ window ≤ search ≤ maxSegment in samples.
std::vector<std::span<const float>> splitLongAudio(std::span<const float> samples, double maxSegment, double singlePass,
                                                   double search, int sampleRate);

}  // namespace LFM3AudioConfig

}  // namespace vocalith
