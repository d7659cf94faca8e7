#pragma once

#include <cstddef>
#include <span>
#include <vector>

namespace tevrin {

// Coefficients of one second-order section, stored in this order; the leading feedback
// coefficient is 1.
struct BiQuadCoefficients {
    float a1 = 0.0f;
    float a2 = 0.0f;
    float b0 = 0.0f;
    float b1 = 0.0f;
    float b2 = 0.0f;
};

// One section: its state (previous two inputs and outputs) and a copy of its coefficients.
struct BiQuad {
    float x1 = 0.0f;
    float x2 = 0.0f;
    float y1 = 0.0f;
    float y2 = 0.0f;
    BiQuadCoefficients coefficients;
};

// A chain of second-order IIR sections run one after the other; each keeps its state between
// blocks. One caller at a time.
class CascadedBiQuadFilter {
public:
    // One section per coefficient set, in order, all state zero (an empty list copies).
    explicit CascadedBiQuadFilter(std::span<const BiQuadCoefficients> sections);

    // y receives the chain's output for x; x and y have equal lengths and may be the same array.
    void process(std::span<const float> x, std::span<float> y);

    // Zeroes the state once all of it has decayed deep into the subnormal range, for callers that
    // may feed long runs of silence; outputs above that range stay as they were.
    void flushSubnormalState();

    // The sections, for filters that run them themselves.
    std::span<BiQuad> sections() { return sections_; }
    std::span<const BiQuad> sections() const { return sections_; }

private:
    std::vector<BiQuad> sections_;
};

}  // namespace tevrin
