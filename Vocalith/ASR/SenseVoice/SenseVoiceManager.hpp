#pragma once
// The SenseVoice recogniser: one encoder pass over the feature frames of a recording (cut with
// a warning beyond the longest length the encoder accepts), greedy CTC decoding of the four
// query positions and the audio frames into text and "<|tag|>" tokens, and ranked tag scores
// from the first three positions. Public operations run one at a time.
//
// Failures: ASRError::processingFailed for a model output that is missing or holds fewer values
// than the call needs; errors of the model runtime, of audio conversion and of downloads pass
// through unchanged.
#include "Vocalith/ASR/SenseVoice/SenseVoiceModels.hpp"
#include "Vocalith/ASR/SenseVoice/SenseVoiceTagScoring.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace vocalith {

struct SenseVoiceTranscription {
    std::string text;  // without tag tokens
    std::optional<std::string> language;
    std::vector<std::string> tags;  // every tag name of the decoded output, in order
    SenseVoiceTagScores scores;

    std::optional<SenseVoiceTagScore> emotion() const;
    std::optional<SenseVoiceTagScore> event() const;
};

class SenseVoiceManager {
public:
    static std::unique_ptr<SenseVoiceManager> load(
        SenseVoiceEncoderPrecision precision = SenseVoiceEncoderPrecision::fp16,
        const DownloadProgressHandler& progressHandler = {});
    SenseVoiceManager(SenseVoiceModels models, int32_t language = SenseVoiceConfig::defaultLanguage,
                      int32_t textNorm = SenseVoiceConfig::defaultTextNorm);

    SenseVoiceTranscription transcribeDetailed(std::span<const float> audio);
    std::string transcribe(std::span<const float> audio);
    std::string transcribe(const std::filesystem::path& audioURL);

    const std::vector<int>& encoderFrameCounts() const { return encoderFrameCounts_; }

    // The pieces, exposed for their own tests.
    // The lengths the encoder's "speech" input accepts, ascending; the default buckets when it
    // declares a range or nothing usable.
    static std::vector<int> acceptedFrameCounts(const coreml::MLModel& encoder);
    // Greedy CTC: blanks and direct repeats dropped, unknown ids skipped, word marks as spaces, trimmed.
    static std::string collapse(const std::vector<int>& ids, const BatchModelFolder::Vocabulary& vocabulary);
    // Tags, text and language of decoded text.
    static SenseVoiceTranscription parse(const std::string& raw);

private:
    SenseVoiceModels models_;
    int32_t language_;
    int32_t textNorm_;
    SenseVoiceTagScoring::Candidates tagCandidates_;
    std::vector<int> encoderFrameCounts_;
    mutable std::mutex mutex_;
};

}  // namespace vocalith
