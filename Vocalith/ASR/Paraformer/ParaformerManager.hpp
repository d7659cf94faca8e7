#pragma once
// The Paraformer recogniser: one recording of at most 512 feature frames (longer input is cut
// with a warning) through the preprocessor, encoder, weight predictor, continuous
// integrate-and-fire and the decoder, to text or to timed segments. Timestamps come from a
// weight-only integrate-and-fire pass at a 20 ms step, refined against the audio's 10 ms energy
// envelope. Public operations run one at a time.
//
// Failures: ASRError::processingFailed for a model output that is missing or holds fewer values
// than the call needs; errors of the model runtime, of audio conversion and of downloads pass
// through unchanged.
#include "Vocalith/ASR/Paraformer/ParaformerModels.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace vocalith {

struct TimestampedSegment {
    double startTime = 0;  // seconds from the start of the audio
    double endTime = 0;
    std::string text;

    bool operator==(const TimestampedSegment&) const = default;
};

namespace ParaformerCif {

struct Result {
    std::vector<std::vector<float>> embeds;
    std::vector<int> fireFrames;
};

// Integrate-and-fire over the rows with one weight per row (at least as many weights as rows),
// then a tail of 0.45 over a zero row: at most one token per step.
Result integrateAndFireWithFireFrames(const std::vector<std::vector<float>>& encRows, const std::vector<float>& alphas);

}  // namespace ParaformerCif

class ParaformerManager {
public:
    struct Span {
        double start = 0;
        double end = 0;
        bool operator==(const Span&) const = default;
    };
    struct TimedToken {
        std::string text;
        double start = 0;
        double end = 0;
    };

    static std::unique_ptr<ParaformerManager> load(ParaformerPrecision precision = ParaformerPrecision::fp16,
                                                   const DownloadProgressHandler& progressHandler = {});
    explicit ParaformerManager(ParaformerModels models);

    std::string transcribe(std::span<const float> audio);
    std::string transcribe(const std::filesystem::path& audioURL);
    std::vector<TimestampedSegment> transcribeWithTimestamps(std::span<const float> audio);
    std::vector<TimestampedSegment> transcribeWithTimestamps(const std::filesystem::path& audioURL);

    // The pieces of the timestamp pass, exposed for their own tests.
    static std::vector<int> cifWoHiddenFireIndices(const std::vector<float>& alphas, float threshold);
    static std::vector<float> energyEnvelope(std::span<const float> audio, int sampleRate, double hopSec);
    static std::vector<float> smooth(const std::vector<float>& values, int window);
    static float percentile(std::vector<float> values, float q);
    static std::optional<Span> energySpan(double from, double to, double centroid, const std::vector<float>& env,
                                          double hopSec, float threshold, int minRun);
    // Token texts (already without ids 0–2, unknown ids and empty texts) with the frame weights
    // and the whole input: the timed tokens of steps 2 to 11, then the merged segments.
    static std::vector<TimedToken> timeTokens(const std::vector<std::string>& tokens, const std::vector<float>& alphas,
                                              std::span<const float> audio);
    static std::vector<TimestampedSegment> mergePieces(const std::vector<TimedToken>& tokens);
    // Ids 0–2 and unknown ids skipped, word marks as spaces, trimmed.
    static std::string plainText(const std::vector<int>& ids, const BatchModelFolder::Vocabulary& vocabulary);

private:
    struct Pass {
        std::vector<int> ids;
        std::vector<float> alphas;  // the T frame weights
    };
    // Nothing when no token fires.
    std::optional<Pass> recognise(std::span<const float> audio) const;

    ParaformerModels models_;
    mutable std::mutex mutex_;
};

}  // namespace vocalith
