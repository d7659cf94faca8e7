/*
 * Scales each capture channel's average ERLE by a factor learnt for the part of the filter in
 * which the echo of that bin arrives. On each update the render spectra and filter responses give
 * a cumulative echo power per section, from which each bin gets an active section. Converged
 * channels then adjust the factor of one section per subband, and the result scales the averages
 * passed in. The steps hand their results on through sectionEchoPower_, activeSections_ and
 * correctionFactors_, so their order is fixed.
 */
#include "tevrin/aec3/erle/SignalDependentErleEstimator.hpp"

#include "tevrin/aec3/erle/ErleConstants.hpp"

#include <algorithm>
#include <cmath>

namespace tevrin {
namespace {

// Subband s runs from entry s up to, but not including, entry s + 1. The constructor's choice
// between the two upper limits relies on the fifth entry being 32.
constexpr std::array<std::size_t, SignalDependentErleEstimator::kSubbands + 1> kSubbandBoundaries = {1,  8,  16, 24,
                                                                                                     32, 48, 65};
constexpr float kEchoEnergyFraction = 0.9f;
// The count has to exceed this, so a subband's factors first move on its 51st usable block after a
// reset.
constexpr int kUpdatesBeforeCorrection = 50;
constexpr float kCorrectionSmoothing = 0.1f;

float limit(float v, float low, float high) { return v < low ? low : (v > high ? high : v); }

std::array<std::size_t, kFftLengthBy2Plus1> bandToSubbandMap() {
    std::array<std::size_t, kFftLengthBy2Plus1> map{};
    std::size_t subband = 0;
    for (std::size_t k = 0; k < kFftLengthBy2Plus1; ++k) {
        // Bin 0 joins subband 0 here, though no subband sum reads it.
        if (k >= kSubbandBoundaries[subband + 1]) ++subband;
        map[k] = subband;
    }
    return map;
}

// Hands out the blocks after the headroom, doubling the size while the remaining sections could
// each have more than the current one. With 20 blocks, 1 of headroom and 3 sections, 19 > 2 * 3
// gives 2, then 17 > 4 * 2 gives 4, and the last section takes 13; the boundaries become 1, 3, 7,
// 20.
std::vector<std::size_t> sectionSizes(std::size_t delayHeadroomBlocks, std::size_t numBlocks, std::size_t numSections) {
    std::vector<std::size_t> sizes(numSections, 0);
    std::size_t remainingBlocks = numBlocks - delayHeadroomBlocks;
    std::size_t remainingSections = numSections;
    std::size_t estimatorSize = 2;
    std::size_t idx = 0;
    while (remainingSections > 1 && remainingBlocks > estimatorSize * remainingSections) {
        sizes[idx++] = estimatorSize;
        remainingBlocks -= estimatorSize;
        --remainingSections;
        estimatorSize *= 2;
    }
    const std::size_t lastGroupsSize = remainingBlocks / remainingSections;
    for (; idx < numSections; ++idx) sizes[idx] = lastGroupsSize;
    // The division's remainder goes to the last section so that no block is lost: 10 blocks for 4
    // sections give 2, 2, 2 and then 2 + 2 = 4.
    sizes[numSections - 1] += remainingBlocks - lastGroupsSize * remainingSections;
    return sizes;
}

std::vector<std::size_t> computeSectionBoundaries(std::size_t delayHeadroomBlocks, std::size_t numBlocks,
                                                  std::size_t numSections) {
    std::vector<std::size_t> boundaries(numSections + 1, 0);
    // A single section takes in the whole filter from block 0, headroom included, and bypasses the
    // check below.
    if (numSections == 1) {
        boundaries[1] = numBlocks;
        return boundaries;
    }
    // Has to come before sectionSizes, whose unsigned subtraction would wrap for a headroom longer
    // than the filter.
    check(numBlocks >= delayHeadroomBlocks + numSections, "ERLE sections without a block each after the headroom");
    const std::vector<std::size_t> sizes = sectionSizes(delayHeadroomBlocks, numBlocks, numSections);
    std::size_t section = 0;
    std::size_t blocksInSection = 0;
    boundaries[0] = delayHeadroomBlocks;
    for (std::size_t k = delayHeadroomBlocks; k < numBlocks; ++k) {
        ++blocksInSection;
        if (section < numSections && blocksInSection == sizes[section]) {
            ++section;
            if (section < numSections) {
                boundaries[section] = k + 1;
                blocksInSection = 0;
            }
        }
    }
    boundaries[numSections] = numBlocks;
    return boundaries;
}

// Runs in the initializer of numSections_, which the class declares ahead of
// sectionBoundariesBlocks_, so bad settings stop construction before a boundary is computed.
std::size_t checkedSections(const EchoCanceller3Config& config, std::size_t numCaptureChannels) {
    const auto& erle = config.erle;
    check(numCaptureChannels > 0, "ERLE estimator without capture channels");
    check(erle.num_sections > 0, "ERLE estimator without sections");
    check(!std::isnan(erle.min) && !std::isnan(erle.max_l) && !std::isnan(erle.max_h) && erle.min <= erle.max_l &&
              erle.min <= erle.max_h,
          "ERLE limits out of order");
    return erle.num_sections;
}

}  // namespace

SignalDependentErleEstimator::SignalDependentErleEstimator(const EchoCanceller3Config& config,
                                                           std::size_t numCaptureChannels)
    : minErle_(config.erle.min),
      bandToSubband_(bandToSubbandMap()),
      numSections_(checkedSections(config, numCaptureChannels)),
      sectionBoundariesBlocks_(computeSectionBoundaries(config.delay.delay_headroom_samples / kBlockSize,
                                                        config.filter.refined.length_blocks, numSections_)),
      useOnsetDetection_(config.erle.onset_detection),
      correctedErle_(numCaptureChannels),
      correctedErleOnset_(numCaptureChannels),
      sectionEchoPower_(numCaptureChannels, std::vector<ErleSpectrum>(numSections_, ErleSpectrum{})),
      sectionErle_(numCaptureChannels, std::vector<SubbandValues>(numSections_)),
      referenceErle_(numCaptureChannels),
      correctionFactors_(numCaptureChannels, std::vector<SubbandValues>(numSections_)),
      updateCounts_(numCaptureChannels),
      activeSections_(numCaptureChannels) {
    // The high limit starts with the subband of bin 32.
    for (std::size_t s = 0; s < kSubbands; ++s) maxErle_[s] = s < 4 ? config.erle.max_l : config.erle.max_h;
    // The correction factors were value-initialised to 0, which would wipe out the average ERLE;
    // reset sets them to 1.
    reset();
}

void SignalDependentErleEstimator::reset() {
    for (std::size_t ch = 0; ch < correctedErle_.size(); ++ch) {
        correctedErle_[ch].fill(minErle_);
        correctedErleOnset_[ch].fill(minErle_);
        for (SubbandValues& values : sectionErle_[ch]) values.fill(minErle_);
        referenceErle_[ch].fill(minErle_);
        for (SubbandValues& factors : correctionFactors_[ch]) factors.fill(1.f);
        updateCounts_[ch].fill(0);
        activeSections_[ch].fill(0);
    }
}

void SignalDependentErleEstimator::update(const RenderBuffer& renderBuffer,
                                          std::span<const std::vector<PartitionResponse>> filterFrequencyResponses,
                                          std::span<const float, kFftLengthBy2Plus1> X2,
                                          std::span<const ErleSpectrum> Y2, std::span<const ErleSpectrum> E2,
                                          std::span<const ErleSpectrum> averageErle,
                                          std::span<const ErleSpectrum> averageErleOnsetCompensated,
                                          const std::vector<bool>& convergedFilters) {
    const std::size_t channels = correctedErle_.size();
    check(Y2.size() >= channels && E2.size() >= channels && averageErle.size() >= channels &&
              averageErleOnsetCompensated.size() >= channels,
          "one spectrum per capture channel");
    computeEchoEstimatePerFilterSection(renderBuffer, filterFrequencyResponses);
    computeActiveFilterSections();
    updateCorrectionFactors(X2, Y2, E2, convergedFilters);

    // Bin 64 keeps its reset value.
    for (std::size_t ch = 0; ch < channels; ++ch) {
        for (std::size_t k = 0; k < kFftLengthBy2; ++k) {
            const std::size_t subband = bandToSubband_[k];
            // Each bin takes the factor of its own active section, which can lie later than the
            // one its subband learnt for. With limits 1 and 4 and a factor of 1.5, an average of 2
            // gives 3, while 3 gives 4.5 and is cut to 4.
            const float factor = correctionFactors_[ch][activeSections_[ch][k]][subband];
            correctedErle_[ch][k] = limit(averageErle[ch][k] * factor, minErle_, maxErle_[subband]);
            if (useOnsetDetection_) {
                correctedErleOnset_[ch][k] =
                    limit(averageErleOnsetCompensated[ch][k] * factor, minErle_, maxErle_[subband]);
            }
        }
    }
}

void SignalDependentErleEstimator::computeEchoEstimatePerFilterSection(
    const RenderBuffer& renderBuffer, std::span<const std::vector<PartitionResponse>> filterFrequencyResponses) {
    const SpectrumBuffer& spectra = renderBuffer.getSpectrumBuffer();
    const float oneByNumRenderChannels = 1.f / static_cast<float>(spectra.buffer[0].size());
    const std::size_t channels = std::min(correctedErle_.size(), filterFrequencyResponses.size());
    for (std::size_t ch = 0; ch < channels; ++ch) {
        const std::vector<PartitionResponse>& H2 = filterFrequencyResponses[ch];
        for (std::size_t section = 0; section < numSections_; ++section) {
            ErleSpectrum X2Section{};
            ErleSpectrum H2Section{};
            // The filter may be shorter than its configured length at the moment; a section wholly
            // past its end gets no power of its own.
            const std::size_t end = std::min(sectionBoundariesBlocks_[section + 1], H2.size());
            for (std::size_t block = sectionBoundariesBlocks_[section]; block < end; ++block) {
                for (const RenderSpectrum& X2Channel : renderBuffer.spectrum(static_cast<int>(block))) {
                    for (std::size_t k = 0; k < kFftLengthBy2Plus1; ++k) {
                        X2Section[k] += X2Channel[k] * oneByNumRenderChannels;
                    }
                }
                for (std::size_t k = 0; k < kFftLengthBy2Plus1; ++k) H2Section[k] += H2[block][k];
            }
            for (std::size_t k = 0; k < kFftLengthBy2Plus1; ++k) {
                // Multiplies the sums instead of pairing the blocks: render powers 1 and 3 with
                // responses 2 and 1 give 4 * 3 = 12, not 2 + 3 = 5.
                sectionEchoPower_[ch][section][k] = X2Section[k] * H2Section[k];
            }
        }
        // Turns the section powers into running totals: 3, 5, 2 become 3, 8, 10, so the last entry
        // is the whole echo estimate.
        for (std::size_t section = 1; section < numSections_; ++section) {
            for (std::size_t k = 0; k < kFftLengthBy2Plus1; ++k) {
                sectionEchoPower_[ch][section][k] += sectionEchoPower_[ch][section - 1][k];
            }
        }
    }
}

// Finds for each bin the earliest section by which 90 % of the estimated echo has arrived. Walking
// back from the last section, totals 7, 9.5, 10 meet the target of 9 twice and stop at 7, which
// gives section 1. A bin without echo power has a target of 0, met all the way down, and gets
// section 0.
void SignalDependentErleEstimator::computeActiveFilterSections() {
    for (std::size_t ch = 0; ch < activeSections_.size(); ++ch) {
        activeSections_[ch].fill(0);
        const std::vector<ErleSpectrum>& power = sectionEchoPower_[ch];
        for (std::size_t k = 0; k < kFftLengthBy2Plus1; ++k) {
            const float target = kEchoEnergyFraction * power[numSections_ - 1][k];
            // The index is tested before it is decremented, so the body sees numSections_ - 1 down
            // to 0 and power is not read after the wrap.
            for (std::size_t section = numSections_; section-- > 0 && power[section][k] >= target;) {
                activeSections_[ch][k] = section;
            }
        }
    }
}

void SignalDependentErleEstimator::updateCorrectionFactors(std::span<const float, kFftLengthBy2Plus1> X2,
                                                           std::span<const ErleSpectrum> Y2,
                                                           std::span<const ErleSpectrum> E2,
                                                           const std::vector<bool>& convergedFilters) {
    const std::size_t channels = std::min(correctedErle_.size(), convergedFilters.size());
    for (std::size_t ch = 0; ch < channels; ++ch) {
        // An unconverged channel stops learning, but the factors it has so far still apply in
        // update.
        if (!convergedFilters[ch]) continue;
        SubbandValues X2Subbands{};
        SubbandValues Y2Subbands{};
        SubbandValues E2Subbands{};
        for (std::size_t s = 0; s < kSubbands; ++s) {
            for (std::size_t k = kSubbandBoundaries[s]; k < kSubbandBoundaries[s + 1]; ++k) {
                X2Subbands[s] += X2[k];
                Y2Subbands[s] += Y2[ch][k];
                E2Subbands[s] += E2[ch][k];
            }
        }

        std::array<bool, kSubbands> updated{};
        SubbandValues newErle{};
        for (std::size_t s = 0; s < kSubbands; ++s) {
            updated[s] = X2Subbands[s] > kErleRenderPowerThreshold && E2Subbands[s] > 0.f;
            if (updated[s]) {
                newErle[s] = Y2Subbands[s] / E2Subbands[s];
                // Only whether 50 was passed matters; stop before the count could overflow.
                if (updateCounts_[ch][s] <= kUpdatesBeforeCorrection) ++updateCounts_[ch][s];
            }
        }

        std::array<std::size_t, kSubbands> idx{};
        for (std::size_t s = 0; s < kSubbands; ++s) {
            // The earliest active section among the bins stands for the whole subband: bins in
            // sections 2, 1 and 3 give 1.
            idx[s] = activeSections_[ch][kSubbandBoundaries[s]];
            for (std::size_t k = kSubbandBoundaries[s] + 1; k < kSubbandBoundaries[s + 1]; ++k) {
                idx[s] = std::min(idx[s], activeSections_[ch][k]);
            }
        }

        // Rises slowly and falls faster; only blocks with enough render change anything.
        const auto smooth = [&](float& value, std::size_t s) {
            float alpha = newErle[s] > value ? 0.05f : 0.1f;
            // newErle is still 0 in a subband that was not updated; without this the value would
            // be dragged towards the lower limit.
            if (!updated[s]) alpha = 0.f;
            value = limit(value + alpha * (newErle[s] - value), minErle_, maxErle_[s]);
        };
        // Only the active section's ERLE learns from this block, while the reference learns
        // whatever the section, so their ratio shows how the section differs from the average.
        for (std::size_t s = 0; s < kSubbands; ++s) smooth(sectionErle_[ch][idx[s]][s], s);
        for (std::size_t s = 0; s < kSubbands; ++s) smooth(referenceErle_[ch][s], s);
        for (std::size_t s = 0; s < kSubbands; ++s) {
            if (updated[s] && updateCounts_[ch][s] > kUpdatesBeforeCorrection) {
                float& factor = correctionFactors_[ch][idx[s]][s];
                // Moves a tenth of the way to the ratio: a section ERLE of 3 over a reference of 2
                // aims at 1.5 and takes a factor of 1 to 1.05.
                factor += kCorrectionSmoothing * (sectionErle_[ch][idx[s]][s] / referenceErle_[ch][s] - factor);
            }
        }
    }
}

}  // namespace tevrin
