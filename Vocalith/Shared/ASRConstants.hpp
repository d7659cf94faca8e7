#pragma once
// Geometry and thresholds shared by the Parakeet-family recognisers. The system's time base:
// one encoder frame is 1280 samples (80 ms), one model window 15 s (240,000 samples) at 16 kHz.
#include <array>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>

namespace vocalith {

struct ASRConstants {
    static constexpr int sampleRate = 16000;
    static constexpr int melHopSize = 160;
    static constexpr int encoderSubsampling = 8;
    static constexpr int samplesPerEncoderFrame = melHopSize * encoderSubsampling;
    static constexpr double secondsPerEncoderFrame = 0.08;
    static constexpr double maxDurationSeconds = 15.0;
    static constexpr int maxModelSamples = 240000;
    static constexpr double minimumAudioDurationSeconds = 0.3;
    static constexpr int encoderHiddenSize = 1024;
    static constexpr int decoderHiddenSize = 640;
    static constexpr int standardOverlapFrames = 25;
    static constexpr int duplicateFrameTolerance = 25;
    static constexpr double highWERThreshold = 0.15;
    static constexpr float minConfidence = 0.1f;
    static constexpr float maxConfidence = 1.0f;
    static constexpr std::string_view sentencePieceWordBoundary = "\u2581";
    static constexpr std::string_view sentencePieceUnknownToken = "<unk>";
    static constexpr std::array<int, 3> punctuationTokens = {7883, 7956, 8020};
    static constexpr std::array<std::string_view, 6> sentenceFinalPunctuation = {".",      "?",      "!",
                                                                                 "\u3002", "\uFF1F", "\uFF01"};

    // ⌈samples / 1280⌉; 0 for no samples.
    static int64_t calculateEncoderFrames(int64_t samples);
    // 0.3 s worth of samples, truncated toward zero (4800 at 16 kHz).
    static int64_t minimumRequiredSamples(double sampleRate);
    // Ids whose token, without one leading "▁" or else one leading space, is sentence-final
    // punctuation.
    static std::set<int> punctuationTokenIds(const std::unordered_map<int, std::string>& vocabulary);
};

}  // namespace vocalith
