#pragma once

#include "tevrin/aec3/BlockProcessor.hpp"
#include "tevrin/aec3/blocks/Block.hpp"
#include "tevrin/aec3/blocks/BlockFramer.hpp"
#include "tevrin/aec3/blocks/FrameBlocker.hpp"
#include "tevrin/aec3/config/EchoCanceller3Config.hpp"
#include "tevrin/aec3/render/MultiChannelContentDetector.hpp"
#include "tevrin/pipeline/HighPassFilter.hpp"
#include "tevrin/pipeline/SwapQueue.hpp"

#include <cstddef>
#include <memory>
#include <optional>
#include <vector>

namespace tevrin {

class AudioBuffer;

// Connects the frame-based pipeline to the block echo canceller: queues render frames, cuts both
// streams into 80-sample sub-frames and 64-sample blocks, writes the echo-cancelled blocks back
// into the capture frame, and switches between the mono and the multichannel configuration when
// the render signal starts or stops carrying different content per channel.
class EchoCanceller3 {
public:
    static constexpr std::size_t kRenderQueueFrames = 100;
    static constexpr float kSaturationLevel = 32700.0f;

    // Rate 16000, 32000 or 48000 Hz (bands of 160 samples); at least one channel on each side.
    // Stops the process otherwise.
    EchoCanceller3(const EchoCanceller3Config& monoConfig,
                   const std::optional<EchoCanceller3Config>& multichannelConfig, int sampleRateHz,
                   std::size_t numRenderChannels, std::size_t numCaptureChannels);

    // Queues the render frame (split bands when present); a full queue drops it.
    void analyzeRender(const AudioBuffer& render);
    void analyzeCapture(const AudioBuffer& capture);
    // Removes the echo in place; a linear output is refused (error event) unless configured.
    void processCapture(AudioBuffer& capture, AudioBuffer* linearOutput, bool levelChange);
    BlockProcessor::Metrics getMetrics() const { return blockProcessor_->getMetrics(); }

    BlockProcessor& blockProcessor() { return *blockProcessor_; }
    const BlockProcessor& blockProcessor() const { return *blockProcessor_; }
    bool saturatedMicrophone() const { return saturatedMicrophone_; }
    bool usesMultichannelConfig() const { return useMultichannel_; }
    std::size_t renderChannelsGivenToCanceller() const { return numRenderChannelsToAec_; }
    std::size_t numCaptureChannels() const { return numCaptureChannels_; }
    std::size_t queuedRenderFrames() const { return renderQueue_.size(); }
    std::size_t numBands() const { return numBands_; }
    // Render blocks given to the block processor so far (for the wrapper's tests).
    std::size_t renderBlocksBuffered() const { return renderBlocksBuffered_; }
    std::size_t captureBlocksProcessed() const { return captureBlocksProcessed_; }

private:
    const EchoCanceller3Config& activeConfig() const;
    void rebuildRenderSide();
    void bufferRenderFrame(std::vector<float>& frame);
    void processCaptureSubFrame(AudioBuffer& capture, AudioBuffer* linearOutput, std::size_t offset, bool change);
    std::size_t frameIndex(std::size_t band, std::size_t channel) const {
        return (band * numRenderChannels_ + channel) * kFrameSamplesPerBand;
    }

    static constexpr std::size_t kFrameSamplesPerBand = 160;

    EchoCanceller3Config monoConfig_;
    std::optional<EchoCanceller3Config> multichannelConfig_;
    bool useMultichannel_ = false;
    int sampleRateHz_;
    std::size_t numBands_;
    std::size_t numRenderChannels_;
    std::size_t numRenderChannelsToAec_ = 1;
    std::size_t numCaptureChannels_;

    MultiChannelContentDetector contentDetector_;
    MultiChannelContentDetector::Frame detectorFrame_;
    std::unique_ptr<BlockProcessor> blockProcessor_;
    std::vector<float> renderQueueInput_;
    std::vector<float> renderQueueOutput_;
    SwapQueue<std::vector<float>> renderQueue_;
    std::optional<HighPassFilter> renderHighPass_;
    std::vector<std::span<float>> renderHighPassViews_;

    std::unique_ptr<FrameBlocker> renderBlocker_;
    Block renderBlock_;
    SubFrameView renderSubFrame_;

    BlockFramer outputFramer_;
    FrameBlocker captureBlocker_;
    Block captureBlock_;
    MutableSubFrameView captureSubFrame_;
    SubFrameView captureSubFrameRead_;

    std::optional<BlockFramer> linearFramer_;
    std::optional<Block> linearBlock_;
    MutableSubFrameView linearSubFrame_;

    // [channel][band] delay lines of the fixed capture delay.
    std::vector<std::vector<std::vector<float>>> blockDelayBuffer_;
    std::size_t blockDelayPosition_ = 0;

    bool saturatedMicrophone_ = false;
    std::size_t renderBlocksBuffered_ = 0;
    std::size_t captureBlocksProcessed_ = 0;
};

}  // namespace tevrin
