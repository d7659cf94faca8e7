// The streaming form of the Silero detector: the caller carries the stream state.
#include "Vocalith/Shared/Download/DownloadProgress.hpp"
#include "Vocalith/VAD/VadManager.hpp"

#include <algorithm>
#include <cmath>

namespace vocalith {
namespace {

// Seconds rounded half away from zero at 10^resolution; unrounded where that scale overflows.
double roundedSeconds(int64_t sampleIndex, int resolution) {
    const double seconds = static_cast<double>(sampleIndex) / VadManager::sampleRate;
    const double scale = std::pow(10.0, resolution);
    const double scaled = scale * static_cast<double>(sampleIndex) / VadManager::sampleRate;
    // A strongly negative resolution makes the scale 0, and the division below would then yield
    // NaN.
    if (!std::isfinite(scaled) || scale == 0) return seconds;
    // At resolution 1, sample 20,000 is 1.25 s: scaled to 12.5, rounded to 13, returned as 1.3.
    return std::round(scaled) / scale;
}

}  // namespace

VadStreamResult VadManager::processStreamingChunk(std::span<const float> chunk, const VadStreamState& state,
                                                  const VadSegmentationConfig& config, bool returnSeconds,
                                                  int timeResolution) {
    VadResult step;
    {
        // The lock covers only the model step; the state machine reads just its arguments and the
        // constant configuration.
        std::lock_guard lock(mutex_);
        step = processChunkLocked(chunk, state.modelState);
    }
    // Passes the chunk's own length, not the padded one, so positions follow the audio received.
    return streamingStateMachine(step.probability, static_cast<int64_t>(chunk.size()), step.outputState, state, config,
                                 returnSeconds, timeResolution);
}

// Advances a copy of the stream state, leaving the caller's as it was; the caller must pass the
// returned state with the next chunk. A probability between the two thresholds changes no speech
// flag and raises no event.
VadStreamResult VadManager::streamingStateMachine(float probability, int64_t chunkSampleCount,
                                                  const VadState& modelState, const VadStreamState& state,
                                                  const VadSegmentationConfig& config, bool returnSeconds,
                                                  int timeResolution) const {
    const int64_t n = chunkSampleCount;
    const int64_t position = saturatingAdd(state.processedSamples, n);
    const float onset = config.onsetThreshold(config_.defaultThreshold);
    const float offset = config.effectiveNegativeThreshold(onset);
    const int64_t speechPadSamples = vadSampleCount(config.speechPadding);
    const int64_t minSilenceSamples = vadSampleCount(config.minSilenceDuration);

    VadStreamResult result;
    result.state = state;
    result.state.modelState = modelState;
    result.state.processedSamples = position;
    result.probability = probability;

    const auto event = [&](VadStreamEvent::Kind kind, int64_t sampleIndex) {
        // Padding can reach before the stream: speech in a first chunk of 4,096 with padding of
        // 1,600 gives 4,096 - 1,600 - 4,096 = -1,600, reported as 0.
        VadStreamEvent e{kind, std::max<int64_t>(sampleIndex, 0), std::nullopt};
        if (returnSeconds) e.time = roundedSeconds(e.sampleIndex, timeResolution);
        result.event = e;
    };

    if (probability >= onset) {
        if (!state.triggered) event(VadStreamEvent::Kind::speechStart, position - speechPadSamples - n);
        result.state.triggered = true;
        // Renewed speech cancels a tentative end, so a short pause raises no event.
        result.state.tempEndSample.reset();
    } else if (probability < offset && state.triggered) {
        // The tentative end is the position after the first quiet chunk, which is why n is
        // subtracted for the event. With chunks of 4,096, padding of 1,600 and a minimum silence
        // of 12,000, a first quiet chunk ending at 45,056 is confirmed at 57,344 (12,288 later)
        // and reported as 45,056 + 1,600 - 4,096 = 42,560.
        const int64_t end = state.tempEndSample.value_or(position);
        if (position - end < minSilenceSamples) {
            result.state.tempEndSample = end;
        } else {
            result.state.triggered = false;
            result.state.tempEndSample.reset();
            event(VadStreamEvent::Kind::speechEnd, end + speechPadSamples - n);
        }
    }
    return result;
}

}  // namespace vocalith
