#pragma once
// One LuxTTS pass: prompt and text token ids, the prompt's 24 kHz samples, a speed and a seed to
// 48 kHz samples in the prompt's voice. The text encoder embeds the tokens; every frame takes the
// embedding of its token under a uniform duration; the prompt's log-mel frames (× 0.1) condition a
// flow-matching decoder that takes seeded noise to prompt and generated frames in four steps; the
// vocoder of the smallest length bucket that holds the generated frames speaks them. A value without
// state of its own: any thread may call it, each pass holding the models it uses.
#include <cstdint>
#include <memory>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

namespace coreml {
class MLMultiArray;
}

namespace vocalith {

class LuxTtsModelStore;

struct LuxTtsSynthesisResult {
    std::vector<float> samples;  // mono, −1 … 1
    int sampleRate = 48000;
    std::int64_t promptFrames = 0;
    std::int64_t generatedFrames = 0;  // featuresLength − promptFrames
    std::int64_t featuresLength = 0;
    std::int64_t redraws = 0;         // set by the engine's span loop
    std::int64_t residualPauses = 0;  // set by the engine's span loop
};

namespace LuxTtsSolver {

// promptFrames + ⌈promptFrames ÷ promptTokenCount × textTokenCount ÷ speed⌉ in double, in that order.
// A value int64 cannot hold (a speed near 0) gives INT64_MAX, never a cast out of range; callers
// compare it with their bounds. promptTokenCount ≥ 1 and speed > 0 are the caller's.
std::int64_t featuresLength(std::int64_t promptFrames, std::int64_t promptTokenCount, std::int64_t textTokenCount,
                            double speed);
// t_i = tShift·u / ((tShift − 1)·u + 1), u = i / numSteps, i = 0 … numSteps.
std::vector<double> timeSteps(int numSteps, double tShift);
// The token of every frame under d = featuresLength / tokensCount frames each; the frames past
// tokensCount × d take the pad slot tokensCount. LuxTtsError::degenerateDuration when d < 1.
// tokensCount ≥ 1 is the caller's.
std::vector<std::int64_t> tokensIndex(std::int64_t tokensCount, std::int64_t featuresLength);
// x1 = x + (1 − tCur)·v; the last step is x1, the others (1 − tNext)·(x − tCur·v) + tNext·x1.
std::vector<double> anchorEulerUpdate(const std::vector<double>& x, const std::vector<double>& v, double tCur,
                                      double tNext, bool isLast);

}  // namespace LuxTtsSolver

class LuxTtsSynthesizer {
public:
    explicit LuxTtsSynthesizer(std::shared_ptr<LuxTtsModelStore> store);

    // LuxTtsError, in this order: tokenizerFailed ("prompt produced no tokens", "text produced no
    // tokens"), invalidPromptAudio ("no samples", "speed must be > 0 (got …)" also for a speed that
    // is not finite, "prompt audio is silent", "prompt too short for one mel frame"), inputTooLong
    // (256 or more ids, more than 1024 frames, more generated frames than 555), tokenizerFailed (fewer
    // than 2 generated frames; an id outside the 32-bit range), degenerateDuration, notInitialized,
    // inferenceFailed, and the store's vocoder errors. The stop reaches into every prediction: a stop
    // ends the call with platform::CancellationError.
    LuxTtsSynthesisResult synthesize(std::span<const std::int64_t> promptTokenIds,
                                     std::span<const std::int64_t> textTokenIds, std::span<const float> promptAudio24k,
                                     float speed, std::uint64_t seed, const std::stop_token& stop = {}) const;

    // The first rowLength values of each of the first rowCount rows of a float32 output (rank ≥ 2,
    // unit stride in the last dimension, row r at r × the second-to-last stride) into a dense
    // destination of at least rowCount × rowLength values. inferenceFailed(stage, "unexpected output
    // layout: shape […] strides […] dtype N for R×C read") otherwise.
    static void copyRows(const coreml::MLMultiArray& array, float* destination, std::int64_t rowCount,
                         std::int64_t rowLength, const std::string& stage);

private:
    std::shared_ptr<LuxTtsModelStore> store_;
};

}  // namespace vocalith
