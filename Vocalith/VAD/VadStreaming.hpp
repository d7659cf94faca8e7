#pragma once
// The state, events and per-chunk results of the streaming detector. The caller owns the state.
#include "Vocalith/VAD/VadTypes.hpp"

#include <cstdint>
#include <optional>

namespace vocalith {

struct VadStreamState {
    VadState modelState = VadState::initial();
    bool triggered = false;
    // While in speech: the stream position at the end of the first chunk of the current silence.
    std::optional<int64_t> tempEndSample;
    int64_t processedSamples = 0;  // the sum of the chunks' own lengths

    static VadStreamState initial() { return {}; }
    bool operator==(const VadStreamState&) const = default;
};

struct VadStreamEvent {
    enum class Kind { speechStart, speechEnd };

    Kind kind = Kind::speechStart;
    int64_t sampleIndex = 0;     // never negative
    std::optional<double> time;  // seconds, when requested

    bool isStart() const { return kind == Kind::speechStart; }
    bool isEnd() const { return kind == Kind::speechEnd; }
    bool operator==(const VadStreamEvent&) const = default;
};

struct VadStreamResult {
    VadStreamState state;
    std::optional<VadStreamEvent> event;
    float probability = 0;
};

}  // namespace vocalith
