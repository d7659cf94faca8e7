#pragma once
// Finds vocabulary terms in 16 kHz mono audio: the CTC model set turns the audio (in overlapping
// 15 s windows) into per-frame log-probabilities, and each term's CTC tokens are searched there
// with the keyword-spotting dynamic programme. An immutable value; calls are independent.
#include "Vocalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/CustomVocabularyContext.hpp"
#include "Vocalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/WordSpotting/CtcDPAlgorithm.hpp"
#include "Vocalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/WordSpotting/CtcModels.hpp"
#include "Vocalith/Shared/AppLogger.hpp"
#include "platform/coreml/MLMultiArray.hpp"

#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace vocalith {

class CtcKeywordSpotter {
public:
    struct KeywordDetection {
        CustomVocabularyTerm term;
        float score = 0;
        int totalFrames = 0;
        int startFrame = 0;
        int endFrame = 0;
        double startTime = 0;
        double endTime = 0;
    };

    struct SpotKeywordsResult {
        std::vector<KeywordDetection> detections;
        CtcLogProbs logProbs;
        double frameDuration = 0;
        int totalFrames = 0;
    };

    struct CtcLogProbResult {
        CtcLogProbs logProbs;
        double frameDuration = 0;
        int totalFrames = 0;
        int64_t audioSamplesUsed = 0;
    };

    static constexpr int sampleRate = 16000;
    static constexpr int maxModelSamples = 240000;
    static constexpr int chunkOverlapSamples = 32000;

    CtcKeywordSpotter(CtcModels models, int blankId);

    int blankId() const { return blankId_; }
    const CtcModels& models() const { return models_; }

    // Detections of every term (grouped by term, in vocabulary order) with the log-probabilities
    // searched. Throws ASRError::processingFailed for a model that is not loaded or an output it
    // cannot use, and the models' MLModelError unchanged.
    SpotKeywordsResult spotKeywordsWithLogProbs(std::span<const float> audioSamples,
                                                const CustomVocabularyContext& customVocabulary,
                                                std::optional<float> minScore = std::nullopt) const;
    // The same search over log-probabilities computed earlier; never throws.
    SpotKeywordsResult spotKeywordsFromLogProbs(const CtcLogProbs& logProbs, double frameDuration,
                                                const CustomVocabularyContext& customVocabulary,
                                                std::optional<float> minScore = std::nullopt) const;

    // Per-frame log-softmax of a CTC output [1, T, V] or [1, V, 1, T], read through its strides.
    // Throws ASRError::processingFailed for another rank.
    static CtcLogProbs makeLogProbs(const coreml::MLMultiArray& output, float temperature, float blankBias,
                                    int blankId);
    static CtcLogProbs applyLogSoftmax(const CtcLogProbs& rawLogits, int blankId, float temperature, float blankBias);
    // A zero-filled [maxSamples] (rank 1) or [1, maxSamples] (rank 2) array holding the first
    // samples, and how many were copied.
    static std::pair<std::shared_ptr<coreml::MLMultiArray>, int> makePaddedAudioArray(
        std::span<const float> samples, int maxSamples, int rank, coreml::MLMultiArrayDataType dataType);

private:
    CtcLogProbResult computeLogProbsChunked(std::span<const float> audioSamples) const;
    CtcLogProbResult computeWithStagedModels(std::span<const float> audioSamples) const;
    std::vector<KeywordDetection> searchTerms(const CtcLogProbs& logProbs, double frameDuration,
                                              const CustomVocabularyContext& customVocabulary,
                                              std::optional<float> minScore) const;
    static CtcLogProbs trimLogProbs(CtcLogProbs logProbs, int64_t audioSampleCount);
    static std::vector<float> logSoftmax(std::span<const float> row, float temperature);

    AppLogger logger_{"CtcKeywordSpotter"};
    CtcModels models_;
    int blankId_;
    bool debugMode_ = false;
    float temperature_ = 1.0f;
    float blankBias_ = 0.0f;
};

}  // namespace vocalith
