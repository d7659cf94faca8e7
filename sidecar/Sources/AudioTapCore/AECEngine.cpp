/*
 * Cuts incoming samples into frames of a fixed length and measures how much energy remains after
 * cleaning. The two parts share no state, but both accumulate over calls: the reblocker carries a
 * remainder shorter than one frame, the energy struct running sums.
 */
#include "sidecar/Sources/AudioTapCore/AECEngine.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace tandu {

FrameReblocker::FrameReblocker(std::int64_t frameLength) : frameLength_(frameLength) {
    if (frameLength < 1) throw std::invalid_argument("A frame holds at least one sample");
}

std::vector<std::vector<float>> FrameReblocker::push(std::span<const float> samples) {
    pending_.insert(pending_.end(), samples.begin(), samples.end());
    std::vector<std::vector<float>> frames;
    const auto length = static_cast<std::size_t>(frameLength_);
    std::size_t offset = 0;
    // With a frame length of 480 and 1000 samples pending, two frames leave and 40 samples stay.
    while (pending_.size() - offset >= length) {
        frames.emplace_back(pending_.begin() + static_cast<std::ptrdiff_t>(offset),
                            pending_.begin() + static_cast<std::ptrdiff_t>(offset + length));
        offset += length;
    }
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(offset));
    return frames;
}

void FilterEnergy::add(std::span<const float> rawSamples, std::span<const float> cleanedSamples) {
    for (const float x : rawSamples) raw += x * x;
    for (const float x : cleanedSamples) cleaned += x * x;
    // The count follows the raw span alone, because it is the divisor of the raw mean square.
    samples += static_cast<std::int64_t>(rawSamples.size());
}

std::optional<float> FilterEnergy::keptShare() const {
    if (samples == 0) return std::nullopt;
    // The floor is on the mean square: an RMS of 1e-4.
    if (!(static_cast<double>(raw) / static_cast<double>(samples) > 1e-8)) return std::nullopt;
    // Overflowed sums give no share rather than a number no event can carry.
    const float share = cleaned / raw;
    if (std::isnan(share)) return std::nullopt;
    return std::min(share, 9.999f);
}

}  // namespace tandu
