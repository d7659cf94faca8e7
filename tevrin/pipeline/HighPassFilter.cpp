/*
 * Filters each channel in place through its own cascade of three biquad sections, picked from a
 * table by sample rate. Both public entry points end in filterRun, which pairs run c with cascade
 * c; since the cascades carry state between frames, a channel has to keep its index from call to
 * call.
 */
#include "tevrin/pipeline/HighPassFilter.hpp"

#include "tevrin/base/Check.hpp"
#include "tevrin/pipeline/AudioBuffer.hpp"

#include <array>
#include <string>

namespace tevrin {
namespace {

using Sections = std::array<BiQuadCoefficients, 3>;

// Each section as a1, a2, b0, b1, b2.
constexpr Sections k16000{{
    {-1.8816873f, 0.8880585f, 0.87735397f, -1.754684f, 0.87735397f},
    {-1.9760355f, 0.97797084f, 1.0f, -1.9998101f, 1.0f},
    {-1.9942658f, 0.99548614f, 1.0f, -1.9996692f, 1.0f},
}};
// The b values of a section nearly cancel, which blocks DC: in the first one 0.91020554 -
// 1.8204049 + 0.91020554 is about 0.000006.
constexpr Sections k32000{{
    {-1.9407109f, 0.9423513f, 0.91020554f, -1.8204049f, 0.91020554f},
    {-1.9884346f, 0.9889212f, 1.0f, -1.9999526f, 1.0f},
    {-1.9974347f, 0.9977402f, 1.0f, -1.9999173f, 1.0f},
}};
constexpr Sections k48000{{
    {-1.96045f, 0.9611863f, 0.921379f, -1.8427552f, 0.921379f},
    {-1.9923834f, 0.9926001f, 1.0f, -1.9999789f, 1.0f},
    {-1.998357f, 0.99849284f, 1.0f, -1.9999633f, 1.0f},
}};

const Sections& sectionsFor(std::int32_t rate) {
    switch (rate) {
        case 16000: return k16000;
        case 32000: return k32000;
        case 48000: return k48000;
        default: fatal("unsupported sample rate: " + std::to_string(rate) + "; expected 16000, 32000, or 48000");
    }
}

}  // namespace

HighPassFilter::HighPassFilter(std::int32_t sampleRateHz, std::size_t numChannels) : sampleRateHz_(sampleRateHz) {
    const Sections& sections = sectionsFor(sampleRateHz);
    filters_.reserve(numChannels);
    for (std::size_t c = 0; c < numChannels; ++c) filters_.emplace_back(sections);
}

// Input and output are the same span, so the unfiltered samples are gone afterwards.
void HighPassFilter::filterRun(std::size_t c, std::span<float> run) {
    check(c < filters_.size(), "more channels than high-pass filters");
    filters_[c].process(run, run);
    // A muted microphone would otherwise leave the state cycling in the subnormal range for good.
    filters_[c].flushSubnormalState();
}

void HighPassFilter::process(AudioBuffer& audio, bool useSplitBandData) {
    // 160, 320 or 480 samples; split bands hold 160, so filtering band 0 needs a filter built for
    // 16000 Hz.
    const auto frameLength = static_cast<std::size_t>(sampleRateHz_ / 100);
    for (std::size_t c = 0; c < audio.numChannels(); ++c) {
        const std::span<float> run = useSplitBandData ? audio.splitBand(c, 0) : audio.channel(c);
        // Coefficients of another rate would move the cut-off: refuse rather than mis-filter.
        check(run.size() == frameLength, "high-pass filter rate does not match the filtered signal");
        filterRun(c, run);
    }
}

// The caller vouches for the run lengths here; just the channel count is checked.
void HighPassFilter::processChannels(std::span<const std::span<float>> channels) {
    for (std::size_t c = 0; c < channels.size(); ++c) filterRun(c, channels[c]);
}

}  // namespace tevrin
