#pragma once

#include <cstddef>
#include <span>
#include <vector>

namespace tevrin::testing {

// A frame of several channels with the views the gain stages take.
struct Frame {
    std::vector<std::vector<float>> samples;
    std::vector<std::span<float>> views;

    Frame(std::size_t channels, std::size_t length, float value = 0.0f)
        : samples(channels, std::vector<float>(length, value)) {
        for (std::vector<float>& channel : samples) views.emplace_back(channel);
    }
    std::vector<float>& operator[](std::size_t c) { return samples[c]; }
};

}  // namespace tevrin::testing
