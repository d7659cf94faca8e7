/*
 * Keeps render audio in four rings (blocks, spectra, transforms and a decimated signal) so that it
 * can be read at an adjustable delay. insert advances the write indices and fills the rings,
 * prepareCaptureProcessing advances the reads by one block, and alignFromDelay repositions the
 * reads of the first three. Those three move in step, while the decimated ring measures how far
 * render runs ahead of capture. When render catches up with the read side or stays too far ahead,
 * reset restores the default alignment.
 */
#include "tevrin/aec3/render/RenderDelayBuffer.hpp"

#include <algorithm>
#include <cmath>

namespace tevrin {
namespace {

// Matches the delay estimator: filters of 32 sub-blocks staggered by 24, plus margin.
std::size_t lowRateBlocks(const EchoCanceller3Config& config) { return 24 * config.delay.num_filters + 33; }

std::size_t checkedRenderSubBlockSize(std::size_t downSamplingFactor) {
    check(downSamplingFactor > 0 && downSamplingFactor <= kBlockSize, "down-sampling factor out of range");
    return kBlockSize / downSamplingFactor;
}

}  // namespace

// The block ring spans the refined filter and the low-rate history plus one slot: a length of 13
// and 5 delay filters give 13 + 153 + 1 = 167 blocks. Spectra and transforms share that size, so
// one delay fits the three rings.
RenderDelayBuffer::RenderDelayBuffer(SimdBackend backend, const EchoCanceller3Config& config, std::size_t numBands,
                                     std::size_t numRenderChannels)
    : backend_(backend),
      blocks_(config.filter.refined.length_blocks + lowRateBlocks(config) + 1, numBands, numRenderChannels),
      spectra_(blocks_.size, numRenderChannels),
      ffts_(blocks_.size, numRenderChannels),
      lowRate_(checkedRenderSubBlockSize(config.delay.down_sampling_factor) * lowRateBlocks(config)),
      renderBuffer_(blocks_, spectra_, ffts_),
      renderMixer_(numRenderChannels, config.delay.render_alignment_mixing),
      renderDecimator_(config.delay.down_sampling_factor),
      renderDs_(checkedRenderSubBlockSize(config.delay.down_sampling_factor), 0.f),
      defaultDelay_(config.delay.default_delay),
      subBlockSize_(checkedRenderSubBlockSize(config.delay.down_sampling_factor)),
      bufferHeadroom_(config.filter.refined.length_blocks),
      excessRenderDetectionIntervalBlocks_(config.buffering.excess_render_detection_interval_blocks),
      maxAllowedExcessRenderBlocks_(config.buffering.max_allowed_excess_render_blocks),
      renderLinearAmplitudeGain_(std::pow(10.f, config.render_levels.render_power_gain_db / 20.f)) {
    reset();
}

int RenderDelayBuffer::bufferLatency() const {
    // The write index moves down, so the read index lies above it by the samples not yet consumed;
    // adding the size first keeps the unsigned subtraction from wrapping.
    const std::size_t available = (lowRate_.size + lowRate_.read - lowRate_.write) % lowRate_.size;
    return static_cast<int>(available / subBlockSize_);
}

// Inverts the sum made in alignFromDelay: the read distance in the spectrum ring is latency plus
// delay, so a distance of 7 at latency 2 gives 5.
int RenderDelayBuffer::computeDelay() const {
    const long long n = static_cast<long long>(spectra_.size);
    const long long distance =
        ((static_cast<long long>(spectra_.read) - static_cast<long long>(spectra_.write)) % n + n) % n;
    return static_cast<int>(distance) - bufferLatency();
}

void RenderDelayBuffer::applyTotalDelay(int delay) {
    blocks_.read = blocks_.offsetIndex(blocks_.write, -delay);
    spectra_.read = spectra_.offsetIndex(spectra_.write, delay);
    ffts_.read = ffts_.offsetIndex(ffts_.write, delay);
}

void RenderDelayBuffer::reset() {
    minLatencyBlocks_ = 0;
    excessRenderDetectionCounter_ = 0;
    // One sub-block stays readable, so a prepareCaptureProcessing call right after a reset does
    // not report an underrun.
    lowRate_.read = lowRate_.offsetIndex(lowRate_.write, static_cast<int>(subBlockSize_));
    applyTotalDelay(static_cast<int>(std::min<std::size_t>(defaultDelay_, maxDelay())));
    delay_.reset();
}

BufferingEvent RenderDelayBuffer::insert(const Block& block) {
    const std::size_t previousWrite = blocks_.write;
    lowRate_.write = lowRate_.offsetIndex(lowRate_.write, -static_cast<int>(subBlockSize_));
    blocks_.write = blocks_.incIndex(blocks_.write);
    spectra_.write = spectra_.decIndex(spectra_.write);
    ffts_.write = ffts_.decIndex(ffts_.write);
    // Equal indices right after advancing the write side mean a full ring, whereas
    // prepareCaptureProcessing takes equality in the decimated ring as an empty one. The new block
    // is still stored and transformed before the reset realigns the reads.
    const bool overrun = lowRate_.write == lowRate_.read || blocks_.write == blocks_.read;

    Block& stored = blocks_.buffer[blocks_.write];
    check(block.data().size() == stored.data().size(), "render block of the wrong shape");
    std::copy(block.data().begin(), block.data().end(), stored.data().begin());
    if (renderLinearAmplitudeGain_ != 1.f) {
        for (float& v : stored.data()) v *= renderLinearAmplitudeGain_;
    }

    std::array<float, kBlockSize> mixed;
    renderMixer_.produceOutput(stored, mixed);
    renderDecimator_.decimate(mixed, renderDs_);
    // Stored time-reversed behind the backwards-moving write index.
    for (std::size_t k = 0; k < subBlockSize_; ++k) {
        // With sub-blocks of 4 samples the newest one, renderDs_[3], lands at the write index
        // itself.
        lowRate_.buffer[lowRate_.offsetIndex(lowRate_.write, static_cast<int>(k))] = renderDs_[subBlockSize_ - 1 - k];
    }

    const Block& previous = blocks_.buffer[previousWrite];
    for (std::size_t channel = 0; channel < stored.numChannels(); ++channel) {
        FftData& transform = ffts_.buffer[ffts_.write][channel];
        fft_.paddedFft(stored.view(0, channel), previous.view(0, channel), Aec3Fft::Window::Rectangular, transform);
        transform.spectrum(backend_, spectra_.buffer[spectra_.write][channel]);
    }

    if (overrun) {
        reset();
        return BufferingEvent::RenderOverrun;
    }
    return BufferingEvent::None;
}

void RenderDelayBuffer::advanceReadIndices() {
    if (blocks_.read != blocks_.write) {
        blocks_.read = blocks_.incIndex(blocks_.read);
        spectra_.read = spectra_.decIndex(spectra_.read);
        ffts_.read = ffts_.decIndex(ffts_.read);
    }
}

BufferingEvent RenderDelayBuffer::prepareCaptureProcessing() {
    const int latency = bufferLatency();
    minLatencyBlocks_ = std::min(minLatencyBlocks_, static_cast<std::size_t>(latency));
    bool excessRender = false;
    if (++excessRenderDetectionCounter_ >= excessRenderDetectionIntervalBlocks_) {
        // Render that stays far ahead of capture over a whole interval means a stalled capture
        // side or a misbehaving caller; start over from the default delay.
        excessRender = minLatencyBlocks_ > maxAllowedExcessRenderBlocks_;
        // After a reset the minimum is 0, so the first interval cannot trigger; each later one
        // starts from the current latency.
        minLatencyBlocks_ = static_cast<std::size_t>(latency);
        excessRenderDetectionCounter_ = 0;
    }

    if (excessRender) {
        reset();
        return BufferingEvent::None;
    }
    if (lowRate_.write == lowRate_.read) {
        advanceReadIndices();
        // Normally the read distance and the latency both shrink by one block and the delay holds.
        // Here the latency is already 0 and only the distance shrinks, so the recorded delay drops
        // with it.
        if (delay_ && *delay_ > 0) --*delay_;
        return BufferingEvent::RenderUnderrun;
    }
    lowRate_.read = lowRate_.offsetIndex(lowRate_.read, -static_cast<int>(subBlockSize_));
    advanceReadIndices();
    return BufferingEvent::None;
}

bool RenderDelayBuffer::alignFromDelay(std::size_t delay) {
    if (delay_ == delay) return false;
    delay_ = delay;
    // The delay counts from the decimated read position, not from the newest block, so the latency
    // is added: latency 2 and delay 5 place the reads 7 blocks behind the write, if maxDelay
    // allows it.
    const long long total =
        static_cast<long long>(bufferLatency()) + static_cast<long long>(std::min<std::size_t>(delay, maxDelay()));
    applyTotalDelay(static_cast<int>(std::clamp<long long>(total, 0, static_cast<long long>(maxDelay()))));
    return true;
}

}  // namespace tevrin
