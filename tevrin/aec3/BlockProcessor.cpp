/*
 * Runs the echo canceller block by block. Render blocks are queued in the render buffer; a capture
 * block then triggers a delay estimate against the down-sampled render signal, the buffer is
 * aligned to it, and both go to the echo remover. An event from the render side waits in
 * renderEvent_ for the next processed capture block.
 */
#include "tevrin/aec3/BlockProcessor.hpp"

#include "tevrin/aec3/EchoRemoverImpl.hpp"

#include <algorithm>
#include <limits>

namespace tevrin {
namespace {

// Whole bands of 16 kHz: 48000 gives 3, 16000 gives 1, and 8000 gives 0 and is refused.
std::size_t checkedNumBands(std::size_t sampleRateHz) {
    const std::size_t numBands = sampleRateHz / kBandRateHz;
    check(numBands >= 1, "sample rate below one band");
    return numBands;
}

// 64 samples at 16 kHz last 4 ms.
constexpr int kMillisecondsPerBlock = 4;

}  // namespace

// The rate is capped at the largest int before the cast, so a huge value cannot wrap to a negative
// one.
BlockProcessor::BlockProcessor(SimdBackend backend, const EchoCanceller3Config& config, std::size_t sampleRateHz,
                               std::size_t numRenderChannels, std::size_t numCaptureChannels)
    : BlockProcessor(
          backend, config, sampleRateHz, numRenderChannels, numCaptureChannels,
          std::make_unique<EchoRemoverImpl>(
              backend, config, static_cast<int>(std::min<std::size_t>(sampleRateHz, std::numeric_limits<int>::max())),
              numRenderChannels, numCaptureChannels)) {}

BlockProcessor::BlockProcessor(SimdBackend backend, const EchoCanceller3Config& config, std::size_t sampleRateHz,
                               std::size_t numRenderChannels, std::size_t numCaptureChannels,
                               std::unique_ptr<EchoRemover> echoRemover)
    : config_(config),
      renderBuffer_(backend, config, checkedNumBands(sampleRateHz), numRenderChannels),
      echoRemover_(std::move(echoRemover)),
      sampleRateHz_(sampleRateHz) {
    check(echoRemover_ != nullptr, "block processor needs an echo remover");
    // With external delay estimation the controller stays empty, which is why its uses elsewhere
    // are guarded.
    if (!config.delay.use_external_delay_estimator) delayController_.emplace(backend, config, numCaptureChannels);
    renderBuffer_.reset();
}

void BlockProcessor::bufferRender(const Block& block) {
    renderEvent_ = renderBuffer_.insert(block);
    renderProperlyStarted_ = true;
}

void BlockProcessor::processCapture(bool echoPathGainChange, bool captureSignalSaturation, Block* linearOutput,
                                    Block& captureBlock) {
    if (!renderProperlyStarted_) {
        // Nothing to cancel before the first render block: the capture passes untouched.
        return;
    }
    // Runs once, on the first capture block after render has started, so that buffering and delay
    // estimation begin afresh from there.
    if (!captureProperlyStarted_) {
        captureProperlyStarted_ = true;
        renderBuffer_.reset();
        if (delayController_) delayController_->reset(true);
    }

    EchoPathChange echoPathChange;
    if (renderEvent_ == BufferingEvent::RenderOverrun) {
        echoPathChange.delay_change = DelayChange::BufferFlush;
        if (delayController_) delayController_->reset(true);
    }
    // Cleared so that one overrun is reported to a single capture block.
    renderEvent_ = BufferingEvent::None;

    if (renderBuffer_.prepareCaptureProcessing() == BufferingEvent::RenderUnderrun && delayController_) {
        delayController_->reset(false);
    }

    if (config_.delay.use_external_delay_estimator) {
        // No external buffer delay is ever reported, so there is nothing to align by.
        return;
    }
    check(delayController_.has_value(), "delay controller must exist when not using external delay estimator");
    estimatedDelay_ = delayController_->getDelay(renderBuffer_.getDownsampledRenderBuffer(), captureBlock);
    // A realignment replaces a buffer flush noted above if both fall in the same block.
    if (estimatedDelay_ && renderBuffer_.alignFromDelay(estimatedDelay_->delay)) {
        echoPathChange.delay_change = DelayChange::NewDetectedDelay;
    }
    echoPathChange.gain_change = echoPathGainChange;
    echoPathChange.clock_drift = delayController_->hasClockdrift();

    echoRemover_->processCapture(echoPathChange, captureSignalSaturation, estimatedDelay_,
                                 renderBuffer_.getRenderBuffer(), linearOutput, captureBlock);
}

void BlockProcessor::setCaptureOutputUsage(bool used) { echoRemover_->setCaptureOutputUsage(used); }

BlockProcessor::Metrics BlockProcessor::getMetrics() const {
    const EchoRemover::Metrics remover = echoRemover_->getMetrics();
    // The buffer's delay is counted in blocks, so 5 blocks are reported as 20 ms.
    return {remover.echo_return_loss, remover.echo_return_loss_enhancement,
            renderBuffer_.computeDelay() * kMillisecondsPerBlock};
}

}  // namespace tevrin
