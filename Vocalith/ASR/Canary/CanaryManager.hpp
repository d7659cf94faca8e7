#pragma once
// The Canary recogniser: 16 kHz mono samples to text, transcribed or translated as its prompt
// asks. One 15 s window runs the preprocessor, the encoder and a greedy decoder (the whole token
// sequence through the decoder at every step, one hidden vector through the projection). Longer
// audio is cut into 15 s windows 12 s apart whose token streams are joined at their longest common
// run, or, from speech segments, packed into windows of at most 15 s decoded one by one. Public
// operations hold one mutex.
//
// Failures: ASRError::processingFailed for a missing or malformed model output (naming it);
// errors of the models, the converter and the voice-activity detector pass through.
#include "Vocalith/ASR/Canary/CanaryConfig.hpp"
#include "Vocalith/ASR/Canary/CanaryModels.hpp"
#include "Vocalith/Shared/AppLogger.hpp"
#include "Vocalith/VAD/VadSegmentation.hpp"

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace vocalith {

class VadManager;

class CanaryManager {
public:
    using SampleRange = std::pair<int64_t, int64_t>;  // [first, second)

    // Throws ASRError::processingFailed for an empty prompt (the decoder would have no position
    // to read).
    CanaryManager(CanaryModels models, std::vector<int32_t> prompt);
    // The prompt of makePrompt; its error passes through.
    CanaryManager(CanaryModels models, CanaryLanguage source, CanaryLanguage target, bool pnc);

    CanaryManager(const CanaryManager&) = delete;
    CanaryManager& operator=(const CanaryManager&) = delete;

    // Download (unless present) and load, then English transcription with punctuation.
    static CanaryManager load(CanaryPrecision precision, const DownloadProgressHandler& progressHandler = {});
    // Download and load, then the pair's prompt (an untrained pair fails after the models load).
    static CanaryManager load(CanaryPrecision precision, CanaryLanguage source, CanaryLanguage target, bool pnc,
                              const DownloadProgressHandler& progressHandler = {});

    const std::vector<int32_t>& prompt() const { return prompt_; }
    const CanaryModels& models() const { return models_; }

    std::string transcribe(std::span<const float> audio);
    std::string transcribe(const std::filesystem::path& audioURL);
    // Windows packed from the segments (seconds); segments with non-finite times are dropped.
    std::string transcribe(std::span<const float> audio, const std::vector<VadSegment>& speechSegments);
    std::string transcribe(std::span<const float> audio, VadManager& vad, const VadSegmentationConfig& segmentation);
    std::string transcribe(const std::filesystem::path& audioURL, VadManager& vad,
                           const VadSegmentationConfig& segmentation);

    static std::vector<SampleRange> packSegments(const std::vector<SampleRange>& ranges, int64_t maxSamples);
    static std::vector<int32_t> mergeTokenStreams(const std::vector<int32_t>& prefix,
                                                  const std::vector<int32_t>& suffix, int windowTokens, int minMatch);
    // The fixed windows of audio longer than one window: starts 12 s apart, the last reaching the end.
    static std::vector<SampleRange> overlappingWindows(int64_t sampleCount);
    // L: the last dimension of the declared "input_ids" shape, else 128.
    static int64_t decoderSequenceLength(const coreml::MLModel& decoder);

    static constexpr int mergeWindowTokens = 32;
    static constexpr int mergeMinMatch = 4;

private:
    std::vector<int32_t> transcribeWindow(std::span<const float> audio) const;
    std::vector<int32_t> transcribeOverlapping(std::span<const float> audio) const;
    std::string detokenize(const std::vector<int32_t>& tokens) const;
    std::string transcribeSegmentsLocked(std::span<const float> audio, const std::vector<VadSegment>& segments);

    AppLogger logger_{"CanaryManager"};
    const CanaryModels models_;
    const std::vector<int32_t> prompt_;
    std::mutex mutex_;
};

}  // namespace vocalith
