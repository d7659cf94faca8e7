/*
 * Feeds a block-based echo canceller with audio that arrives in frames of 160 samples per band.
 * Render frames are copied into a queue and reach the block processor only when processCapture
 * drains it, ahead of that call's capture audio. Each frame is cut into two 80-sample sub-frames,
 * regrouped into blocks, processed and, for capture, framed again over the caller's buffer.
 * analyzeCapture has to come before processCapture, since its saturation flag goes along with
 * every block. A change in the detected render content rebuilds the render side in mid-stream.
 */
#include "tevrin/pipeline/EchoCanceller3.hpp"

#include "tevrin/base/Check.hpp"
#include "tevrin/pipeline/AudioBuffer.hpp"

#include <algorithm>
#include <cmath>

namespace tevrin {
namespace {

constexpr std::size_t kSubFrame = 80;
constexpr int kAecBandRate = 16000;

// One band per 16 kHz of rate, so 48000 gives 3. The check precedes the division because a rate
// such as 44100 would otherwise be truncated to 2 bands.
std::size_t checkedBands(int sampleRateHz) {
    check(sampleRateHz == 16000 || sampleRateHz == 32000 || sampleRateHz == 48000,
          "echo canceller rate must be 16000, 32000 or 48000");
    return static_cast<std::size_t>(sampleRateHz / kAecBandRate);
}

// The multichannel config is used from the start only when it exists, there are several render
// channels and the mono config has stereo detection off. With detection on, the mono config is
// active until bufferRenderFrame sees a change.
bool initialUseMultichannel(const EchoCanceller3Config& mono, const std::optional<EchoCanceller3Config>& multi,
                            std::size_t renderChannels) {
    return multi.has_value() && renderChannels > 1 && !mono.multi_channel.detect_stereo_content;
}

// Returns a reference to one of the arguments, not a copy, so both configs must outlive the
// result.
const EchoCanceller3Config& chosen(const EchoCanceller3Config& mono, const std::optional<EchoCanceller3Config>& multi,
                                   bool useMultichannel) {
    if (!useMultichannel) return mono;
    check(multi.has_value(), "multichannel config must exist when use_multichannel is true");
    return *multi;
}

// The detector takes its settings from the config active at construction. rebuildRenderSide leaves
// it alone, so its state and these settings survive a later switch of config.
MultiChannelContentDetector makeDetector(const EchoCanceller3Config& config, std::size_t renderChannels) {
    const auto& m = config.multi_channel;
    return MultiChannelContentDetector(m.detect_stereo_content, renderChannels, m.stereo_detection_threshold,
                                       m.stereo_detection_timeout_threshold_seconds,
                                       m.stereo_detection_hysteresis_seconds);
}

}  // namespace

// The queue frames hold every band of every render channel, whatever number of channels is later
// passed on: 3 bands and 2 channels make 3 * 2 * 160 = 960 floats.
EchoCanceller3::EchoCanceller3(const EchoCanceller3Config& monoConfig,
                               const std::optional<EchoCanceller3Config>& multichannelConfig, int sampleRateHz,
                               std::size_t numRenderChannels, std::size_t numCaptureChannels)
    : monoConfig_(monoConfig),
      multichannelConfig_(multichannelConfig),
      useMultichannel_(initialUseMultichannel(monoConfig, multichannelConfig, numRenderChannels)),
      sampleRateHz_(sampleRateHz),
      numBands_(checkedBands(sampleRateHz)),
      numRenderChannels_(numRenderChannels),
      numCaptureChannels_(numCaptureChannels),
      contentDetector_(makeDetector(chosen(monoConfig, multichannelConfig, useMultichannel_), numRenderChannels)),
      renderQueueInput_(numBands_ * numRenderChannels * kFrameSamplesPerBand, 0.0f),
      renderQueueOutput_(renderQueueInput_.size(), 0.0f),
      renderQueue_(kRenderQueueFrames, renderQueueInput_),
      renderBlock_(numBands_, 1),
      outputFramer_(numBands_, numCaptureChannels),
      captureBlocker_(numBands_, numCaptureChannels),
      captureBlock_(numBands_, numCaptureChannels),
      captureSubFrame_(numBands_, std::vector<std::span<float>>(numCaptureChannels)),
      captureSubFrameRead_(numBands_, std::vector<std::span<const float>>(numCaptureChannels)) {
    check(numRenderChannels > 0 && numCaptureChannels > 0, "echo canceller needs render and capture channels");
    const EchoCanceller3Config& config = activeConfig();
    detectorFrame_.assign(numBands_, std::vector<std::span<const float>>(numRenderChannels_));

    // One zero-filled line per capture channel and band, so the first d samples that come out are
    // silence. The delay counts samples within a band, at 16 kHz: 160 is 10 ms.
    const std::size_t d = config.delay.fixed_capture_delay_samples;
    if (d > 0) {
        blockDelayBuffer_.assign(numCaptureChannels, std::vector<std::vector<float>>(numBands_, std::vector<float>(d)));
    }
    if (config.filter.high_pass_filter_echo_reference) {
        // Band 0 is always at 16 kHz.
        renderHighPass_.emplace(kAecBandRate, numRenderChannels);
        renderHighPassViews_.resize(numRenderChannels);
    }
    // The linear output covers band 0 only, hence the single band. processCapture accepts a linear
    // output buffer only if this framer exists.
    if (config.filter.export_linear_aec_output) {
        linearFramer_.emplace(1, numCaptureChannels);
        linearBlock_.emplace(1, numCaptureChannels);
        linearSubFrame_.assign(1, std::vector<std::span<float>>(numCaptureChannels));
    }
    numRenderChannelsToAec_ = 1;
    rebuildRenderSide();
}

const EchoCanceller3Config& EchoCanceller3::activeConfig() const {
    return chosen(monoConfig_, multichannelConfig_, useMultichannel_);
}

// Set numRenderChannelsToAec_ and useMultichannel_ before calling, as the new objects are sized
// and configured from them. The new blocker drops samples still waiting in the old one and the new
// processor starts without adaptation, while the capture blocker and output framer carry on
// undisturbed.
void EchoCanceller3::rebuildRenderSide() {
    renderBlock_.setNumChannels(numRenderChannelsToAec_);
    renderBlocker_ = std::make_unique<FrameBlocker>(numBands_, numRenderChannelsToAec_);
    renderSubFrame_.assign(numBands_, std::vector<std::span<const float>>(numRenderChannelsToAec_));
    blockProcessor_ =
        std::make_unique<BlockProcessor>(SimdBackend::Neon, activeConfig(), static_cast<std::size_t>(sampleRateHz_),
                                         numRenderChannelsToAec_, numCaptureChannels_);
}

void EchoCanceller3::analyzeRender(const AudioBuffer& render) {
    for (std::size_t b = 0; b < numBands_; ++b) {
        for (std::size_t c = 0; c < numRenderChannels_; ++c) {
            const std::span<const float> band = render.splitBand(c, b);
            check(band.size() >= kFrameSamplesPerBand, "render band shorter than 160 samples");
            std::copy_n(band.begin(), kFrameSamplesPerBand, renderQueueInput_.begin() + frameIndex(b, c));
        }
    }
    // Filters the copy in place, so the caller's render buffer keeps its low frequencies.
    if (renderHighPass_) {
        for (std::size_t c = 0; c < numRenderChannels_; ++c) {
            renderHighPassViews_[c] =
                std::span<float>(renderQueueInput_).subspan(frameIndex(0, c), kFrameSamplesPerBand);
        }
        renderHighPass_->processChannels(renderHighPassViews_);
    }
    // The next call rewrites every sample of renderQueueInput_, so nothing depends on what the
    // queue leaves in it.
    renderQueue_.insert(renderQueueInput_);
}

// A single full-band sample at or above the level, in any channel, marks the whole frame as
// saturated. The flag holds until the next call, which clears it first.
void EchoCanceller3::analyzeCapture(const AudioBuffer& capture) {
    saturatedMicrophone_ = false;
    for (std::size_t c = 0; c < capture.numChannels() && !saturatedMicrophone_; ++c) {
        for (float v : capture.channel(c)) {
            if (std::fabs(v) >= kSaturationLevel) {
                saturatedMicrophone_ = true;
                break;
            }
        }
    }
}

// Works on a dequeued frame that it may overwrite. Detection must see the separate channels, so it
// runs before the downmix below changes channel 0.
void EchoCanceller3::bufferRenderFrame(std::vector<float>& frame) {
    for (std::size_t b = 0; b < numBands_; ++b) {
        for (std::size_t c = 0; c < numRenderChannels_; ++c) {
            detectorFrame_[b][c] = std::span<const float>(frame).subspan(frameIndex(b, c), kFrameSamplesPerBand);
        }
    }
    if (contentDetector_.updateDetection(detectorFrame_, numBands_)) {
        const bool proper = contentDetector_.isProperMultiChannelContentDetected();
        numRenderChannelsToAec_ = proper ? numRenderChannels_ : 1;
        // Without a multichannel config, all render channels are still passed on, but under the
        // mono config.
        useMultichannel_ = proper && multichannelConfig_.has_value();
        rebuildRenderSide();
    }

    for (std::size_t offset = 0; offset < kFrameSamplesPerBand; offset += kSubFrame) {
        if (numRenderChannelsToAec_ < numRenderChannels_) {
            // With fewer channels passed on than received, channel 0 stands for all of them.
            // During temporary multichannel content it is first overwritten with the average:
            // samples 100 and 300 become 200.
            if (contentDetector_.isTemporaryMultiChannelContentDetected()) {
                const float scale = 1.0f / static_cast<float>(numRenderChannels_);
                for (std::size_t b = 0; b < numBands_; ++b) {
                    float* first = frame.data() + frameIndex(b, 0) + offset;
                    for (std::size_t c = 1; c < numRenderChannels_; ++c) {
                        const float* other = frame.data() + frameIndex(b, c) + offset;
                        for (std::size_t i = 0; i < kSubFrame; ++i) first[i] += other[i];
                    }
                    for (std::size_t i = 0; i < kSubFrame; ++i) first[i] *= scale;
                }
            }
            for (std::size_t b = 0; b < numBands_; ++b) {
                renderSubFrame_[b][0] = std::span<const float>(frame).subspan(frameIndex(b, 0) + offset, kSubFrame);
            }
        } else {
            for (std::size_t b = 0; b < numBands_; ++b) {
                for (std::size_t c = 0; c < numRenderChannelsToAec_; ++c) {
                    renderSubFrame_[b][c] = std::span<const float>(frame).subspan(frameIndex(b, c) + offset, kSubFrame);
                }
            }
        }
        renderBlocker_->insertSubFrameAndExtractBlock(renderSubFrame_, renderBlock_);
        blockProcessor_->bufferRender(renderBlock_);
        ++renderBlocksBuffered_;
    }
    // Samples left over from the sub-frames can add up to one more block. It has to leave the
    // blocker now, before the next frame adds to it.
    if (renderBlocker_->isBlockAvailable()) {
        renderBlocker_->extractBlock(renderBlock_);
        blockProcessor_->bufferRender(renderBlock_);
        ++renderBlocksBuffered_;
    }
}

void EchoCanceller3::processCaptureSubFrame(AudioBuffer& capture, AudioBuffer* linearOutput, std::size_t offset,
                                            bool change) {
    for (std::size_t b = 0; b < numBands_; ++b) {
        for (std::size_t c = 0; c < numCaptureChannels_; ++c) {
            const std::span<float> band = capture.splitBand(c, b);
            check(band.size() >= kFrameSamplesPerBand, "capture band shorter than 160 samples");
            // These views point into the capture buffer itself, and serve both as the blocker's
            // input and as the framer's destination.
            captureSubFrame_[b][c] = band.subspan(offset, kSubFrame);
            captureSubFrameRead_[b][c] = captureSubFrame_[b][c];
        }
    }
    if (linearOutput != nullptr) {
        for (std::size_t c = 0; c < numCaptureChannels_; ++c) {
            linearSubFrame_[0][c] = linearOutput->splitBand(c, 0).subspan(offset, kSubFrame);
        }
    }
    // The blocker must take the samples before the framer below writes processed audio over the
    // same memory.
    captureBlocker_.insertSubFrameAndExtractBlock(captureSubFrameRead_, captureBlock_);
    blockProcessor_->processCapture(change, saturatedMicrophone_, linearOutput ? &*linearBlock_ : nullptr,
                                    captureBlock_);
    ++captureBlocksProcessed_;
    outputFramer_.insertBlockAndExtractSubFrame(captureBlock_, captureSubFrame_);
    if (linearOutput != nullptr) linearFramer_->insertBlockAndExtractSubFrame(*linearBlock_, linearSubFrame_);
}

// The order matters: delay the capture, drain the render queue, then process, so the block
// processor has the queued render audio before the capture blocks that may contain its echo.
void EchoCanceller3::processCapture(AudioBuffer& capture, AudioBuffer* linearOutput, bool levelChange) {
    if (linearOutput != nullptr && !linearFramer_) {
        // "Trying to retrieve the linear AEC output without properly configuring AEC3." goes to the
        // logging facade, which has no sink.
        return;
    }
    check(capture.numChannels() >= numCaptureChannels_, "capture buffer has fewer channels than the canceller");

    const std::size_t d = activeConfig().delay.fixed_capture_delay_samples;
    // The lines keep their size from construction. If a config switch brings a different delay,
    // they are bypassed, because indexing modulo d would no longer match their length.
    if (d > 0 && !blockDelayBuffer_.empty() && blockDelayBuffer_[0][0].size() == d) {
        std::size_t position = blockDelayPosition_;
        for (std::size_t c = 0; c < numCaptureChannels_; ++c) {
            for (std::size_t b = 0; b < numBands_; ++b) {
                std::vector<float>& line = blockDelayBuffer_[c][b];
                // Each channel and band starts at the same position, which keeps them aligned.
                // With d = 100 a frame moves it from 0 to 60, and sample 100 receives what sample
                // 0 stored.
                position = blockDelayPosition_;
                for (float& sample : capture.splitBand(c, b).first(kFrameSamplesPerBand)) {
                    std::swap(sample, line[position]);
                    position = (position + 1) % d;
                }
            }
        }
        blockDelayPosition_ = position;
    }

    while (renderQueue_.remove(renderQueueOutput_)) bufferRenderFrame(renderQueueOutput_);

    // Read after the drain, so it reflects the newest render frame. The same value goes to every
    // block of this call.
    const bool change = levelChange || contentDetector_.isTemporaryMultiChannelContentDetected();
    processCaptureSubFrame(capture, linearOutput, 0, change);
    processCaptureSubFrame(capture, linearOutput, kSubFrame, change);
    // As on the render side, leftover samples may complete another block. Its output is only
    // stored in the framers, to be extracted with later sub-frames.
    if (captureBlocker_.isBlockAvailable()) {
        captureBlocker_.extractBlock(captureBlock_);
        blockProcessor_->processCapture(change, saturatedMicrophone_, linearOutput ? &*linearBlock_ : nullptr,
                                        captureBlock_);
        ++captureBlocksProcessed_;
        outputFramer_.insertBlock(captureBlock_);
        if (linearOutput != nullptr) linearFramer_->insertBlock(*linearBlock_);
    }
}

}  // namespace tevrin
