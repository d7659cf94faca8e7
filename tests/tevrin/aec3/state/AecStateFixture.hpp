/*
 * Feeds a canceller state one block at a time, so that tests can count blocks exactly. Each step
 * makes a render block, pushes it into the aligned render buffer and updates the state with the
 * filter, spectrum and subtractor data held here. A step does not change that data, so whatever a
 * test writes into it stays in force for later steps.
 */
#pragma once

#include "tests/tevrin/aec3/linear/AlignedRender.hpp"
#include "tevrin/aec3/state/AecState.hpp"

#include <cmath>
#include <optional>
#include <random>
#include <vector>

namespace tevrin::testing {

// Drives a canceller state with a real render buffer and hand-made filter and subtractor data.
struct AecStateDriver {
    explicit AecStateDriver(const EchoCanceller3Config& config = {}, std::size_t captureChannels = 1)
        : state(config, captureChannels),
          render(SimdBackend::Scalar, 1, config),
          H2(captureChannels, std::vector<PartitionResponse>(config.filter.refined.length_blocks)),
          h(captureChannels, std::vector<float>(config.filter.refined.length_blocks * kBlockSize, 0.f)),
          E2(captureChannels),
          Y2(captureChannels),
          outputs(captureChannels) {}

    // One block of render with the given largest sample (active above about 100 RMS).
    void step(float renderLevel, const std::optional<DelayEstimate>& externalDelay = std::nullopt,
              bool saturated = false) {
        Block block(1, 1);
        if (renderLevel > 0.f) {
            std::normal_distribution<float> dist(0.f, renderLevel / 4.f);
            for (float& v : block.data()) v = std::fmax(std::fmin(dist(rng), renderLevel), -renderLevel);
            // Clipping only bounds the noise. Setting one sample to the level makes the block's
            // peak exact, which the echo saturation cases close to the limit rely on.
            block.view(0, 0)[5] = renderLevel;
        }
        render.push(block);
        state.updateCaptureSaturation(saturated);
        state.update(externalDelay, H2, h, render.view(), E2, Y2, outputs);
    }

    AecState state;
    AlignedRender render;
    std::mt19937 rng{3};
    std::vector<std::vector<PartitionResponse>> H2;
    std::vector<std::vector<float>> h;
    std::vector<ErleSpectrum> E2;
    std::vector<ErleSpectrum> Y2;
    std::vector<SubtractorOutput> outputs;
};

}  // namespace tevrin::testing
