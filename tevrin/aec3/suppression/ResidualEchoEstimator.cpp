/*
 * Each block, estimate first tracks a floor under the render power, then fills R2 and R2Unbounded
 * along one of two paths: linear echo over ERLE, or windowed render power times a squared gain.
 * Saturated echo replaces either with the capture spectrum Y2. updateReverb then advances the one
 * reverberation model that both paths share, and its tail is added on top. Floor, hold counters
 * and reverb model carry over between blocks, so estimate belongs to one stream and runs once per
 * block, in order.
 */
#include "tevrin/aec3/suppression/ResidualEchoEstimator.hpp"

#include "tevrin/base/Check.hpp"

#include <algorithm>
#include <cmath>

namespace tevrin {

ResidualEchoEstimator::ResidualEchoEstimator(const EchoCanceller3Config& config, std::size_t numRenderChannels)
    : numRenderChannels_(numRenderChannels),
      config_(config),
      generalEarlyGain_(config.echo_path_strength.default_gain),
      generalLateGain_(config.echo_path_strength.default_gain),
      onsetCompensationInNearend_(config.echo_path_strength.erle_onset_compensation_in_dominant_nearend) {
    renderNoiseFloor_.fill(config.echo_model.min_noise_floor_power);
    // The counters start at the limit, so the floor can rise from the first block instead of
    // sitting through a full hold.
    renderNoiseFloorHold_.fill(config.echo_model.noise_floor_hold);
}

// With one render channel the result refers into entry; with more it refers to the shared
// powerSum_, which the next call overwrites. Finish with one result before asking for another.
const ResidualEchoEstimator::Spectrum& ResidualEchoEstimator::renderPower(const std::vector<RenderSpectrum>& entry) {
    check(entry.size() >= numRenderChannels_ && !entry.empty(), "render spectrum lacks render channels");
    if (numRenderChannels_ <= 1) return entry[0];
    powerSum_.fill(0.f);
    for (std::size_t ch = 0; ch < numRenderChannels_; ++ch) {
        for (std::size_t k = 0; k < kFftLengthBy2Plus1; ++k) powerSum_[k] += entry[ch][k];
    }
    return powerSum_;
}

void ResidualEchoEstimator::updateRenderNoiseFloor(const RenderBuffer& renderBuffer) {
    const Spectrum& X2 = renderPower(renderBuffer.spectrum(0));
    for (std::size_t k = 0; k < kFftLengthBy2Plus1; ++k) {
        // Per-bin minimum tracking: the floor drops at once to any lower power and restarts the
        // hold, but rises only after the hold has run out.
        if (X2[k] < renderNoiseFloor_[k]) {
            renderNoiseFloor_[k] = X2[k];
            renderNoiseFloorHold_[k] = 0;
        } else if (renderNoiseFloorHold_[k] >= config_.echo_model.noise_floor_hold) {
            // The counter stays at its limit here, so the floor grows 10% every block until the
            // render power falls below it: 100, 110, 121 and so on. The lower bound also lifts a
            // floor that had dropped to zero, which multiplication alone never could.
            renderNoiseFloor_[k] = std::fmax(1.1f * renderNoiseFloor_[k], config_.echo_model.min_noise_floor_power);
        } else {
            ++renderNoiseFloorHold_[k];
        }
    }
}

void ResidualEchoEstimator::estimate(const AecState& aecState, const RenderBuffer& renderBuffer,
                                     std::span<const Spectrum> S2Linear, std::span<const Spectrum> Y2,
                                     bool dominantNearend, std::span<Spectrum> R2, std::span<Spectrum> R2Unbounded) {
    const std::size_t numCapture = R2.size();
    check(S2Linear.size() == numCapture && Y2.size() == numCapture && R2Unbounded.size() == numCapture,
          "residual echo spectra disagree in channel count");
    // The floor is updated ahead of the branches so that it keeps following the render signal
    // through blocks that do not use it.
    updateRenderNoiseFloor(renderBuffer);

    // The same tail goes to every capture channel and to both estimates, since the model is driven
    // by render power alone.
    const auto addReverb = [&] {
        const Spectrum& reverb = reverbModel_.reverb();
        for (std::size_t c = 0; c < numCapture; ++c) {
            for (std::size_t k = 0; k < kFftLengthBy2Plus1; ++k) {
                R2[c][k] += reverb[k];
                R2Unbounded[c][k] += reverb[k];
            }
        }
    };

    if (aecState.usableLinearEstimate()) {
        if (aecState.saturatedEcho()) {
            // Saturation makes the linear model unreliable, so all of the capture power is taken
            // to be echo.
            for (std::size_t c = 0; c < numCapture; ++c) {
                R2[c] = Y2[c];
                R2Unbounded[c] = Y2[c];
            }
        } else {
            // During dominant near-end the onset-compensated ERLE is used only if the
            // configuration asks for it.
            const bool onsetCompensated = onsetCompensationInNearend_ || !dominantNearend;
            const std::vector<ErleSpectrum>& erle = aecState.erle(onsetCompensated);
            const std::vector<ErleSpectrum>& erleUnbounded = aecState.erleUnbounded();
            for (std::size_t c = 0; c < numCapture; ++c) {
                for (std::size_t k = 0; k < kFftLengthBy2Plus1; ++k) {
                    // ERLE is a power ratio: a linear echo power of 800 with an ERLE of 4 leaves
                    // 200. It has to be non-zero.
                    R2[c][k] = S2Linear[c][k] / erle[c][k];
                    R2Unbounded[c][k] = S2Linear[c][k] / erleUnbounded[c][k];
                }
            }
        }
        updateReverb(false, aecState, renderBuffer, dominantNearend);
        addReverb();
    } else {
        const float gain = aecState.transparentModeActive() ? transparentEarlyGain_ : generalEarlyGain_;
        if (aecState.saturatedEcho()) {
            for (std::size_t c = 0; c < numCapture; ++c) {
                R2[c] = Y2[c];
                R2Unbounded[c] = Y2[c];
            }
        } else {
            const SpectrumBuffer& spectra = renderBuffer.getSpectrumBuffer();
            const long long delay = aecState.minDirectPathFilterDelay();
            // The window reaches to both sides of the direct-path delay and is cut off at the
            // current block. A delay of 5 with sizes 1 and 1 covers offsets 4, 5 and 6.
            const long long first =
                std::max(delay - static_cast<long long>(config_.echo_model.render_pre_window_size), 0LL);
            const long long last = delay + static_cast<long long>(config_.echo_model.render_post_window_size);
            X2_.fill(0.f);
            // The end index is one past the last offset, hence the + 1 and the loop's stop on
            // equality.
            const std::size_t end = spectra.offsetIndex(spectra.read, static_cast<int>(last + 1));
            for (std::size_t i = spectra.offsetIndex(spectra.read, static_cast<int>(first)); i != end;
                 i = spectra.incIndex(i)) {
                const Spectrum& power = renderPower(spectra.buffer[i]);
                // Taking the per-bin maximum over the window keeps the estimate high enough when
                // the true delay is slightly off.
                for (std::size_t k = 0; k < kFftLengthBy2Plus1; ++k) X2_[k] = std::fmax(X2_[k], power[k]);
            }
            if (!aecState.useStationarityProperties()) {
                const float gatePower = config_.echo_model.noise_gate_power;
                for (float& x : X2_) {
                    // The gate fades weak bins instead of cutting them. With a gate of 100 and a
                    // slope of 0.3, a power of 90 becomes 87, while 20 would become -4 and is set
                    // to 0.
                    if (x < gatePower) x = std::fmax(x - config_.echo_model.noise_gate_slope * (gatePower - x), 0.f);
                }
            }
            for (std::size_t k = 0; k < kFftLengthBy2Plus1; ++k) {
                // Steady render noise would otherwise count as echo and cause needless
                // suppression.
                X2_[k] = std::fmax(X2_[k] - config_.echo_model.stationary_gate_slope * renderNoiseFloor_[k], 0.f);
            }
            // The gain applies to amplitudes and the spectra hold powers, so 0.01 turns into
            // 0.0001.
            const float gain2 = gain * gain;
            for (std::size_t c = 0; c < numCapture; ++c) {
                for (std::size_t k = 0; k < kFftLengthBy2Plus1; ++k) {
                    R2[c][k] = X2_[k] * gain2;
                    R2Unbounded[c][k] = R2[c][k];
                }
            }
        }
        if (config_.echo_model.model_reverb_in_nonlinear_mode && !aecState.transparentModeActive()) {
            updateReverb(true, aecState, renderBuffer, dominantNearend);
            addReverb();
        }
    }

    // Scaling comes last so that it covers the reverberation tail as well.
    if (aecState.useStationarityProperties()) {
        aecState.getResidualEchoScaling(scaling_);
        for (std::size_t c = 0; c < numCapture; ++c) {
            for (std::size_t k = 0; k < kFftLengthBy2Plus1; ++k) {
                R2[c][k] *= scaling_[k];
                R2Unbounded[c][k] *= scaling_[k];
            }
        }
    }
}

void ResidualEchoEstimator::updateReverb(bool nonlinear, const AecState& aecState, const RenderBuffer& renderBuffer,
                                         bool dominantNearend) {
    // The tail starts one partition after what the main estimate already covers: the whole filter
    // length in linear mode, the direct path otherwise. Starting earlier would count that echo
    // twice.
    const int firstReverbPartition =
        1 + (nonlinear ? aecState.minDirectPathFilterDelay() : static_cast<int>(aecState.filterLengthBlocks()));
    const Spectrum& power = renderPower(renderBuffer.spectrum(firstReverbPartition));
    const float decay = aecState.reverbDecay(dominantNearend);
    // A zero, negative or NaN decay leaves the model as it was, and the caller still adds the tail
    // it holds.
    if (!(decay > 0.f)) return;
    if (nonlinear) {
        const float lateGain = aecState.transparentModeActive() ? transparentLateGain_ : generalLateGain_;
        reverbModel_.updateReverbNoFreqShaping(power, lateGain * lateGain, decay);
    } else {
        reverbModel_.updateReverb(power, aecState.reverbFrequencyResponse(), decay);
    }
}

}  // namespace tevrin
