#pragma once

#include "tevrin/aec3/EchoRemover.hpp"
#include "tevrin/aec3/blocks/Block.hpp"
#include "tevrin/aec3/config/EchoCanceller3Config.hpp"
#include "tevrin/aec3/delay/DelayEstimate.hpp"
#include "tevrin/aec3/delay/RenderDelayController.hpp"
#include "tevrin/aec3/render/RenderDelayBuffer.hpp"
#include "tevrin/simd/SimdBackend.hpp"

#include <cstddef>
#include <memory>
#include <optional>

namespace tevrin {

// Buffers render blocks, aligns them with every capture block by the estimated echo delay and
// hands both to the echo remover.
class BlockProcessor {
public:
    struct Metrics {
        double echo_return_loss = 0.0;
        double echo_return_loss_enhancement = 0.0;
        int delay_ms = 0;
    };

    // Builds the canceller's own echo remover.
    BlockProcessor(SimdBackend backend, const EchoCanceller3Config& config, std::size_t sampleRateHz,
                   std::size_t numRenderChannels, std::size_t numCaptureChannels);
    BlockProcessor(SimdBackend backend, const EchoCanceller3Config& config, std::size_t sampleRateHz,
                   std::size_t numRenderChannels, std::size_t numCaptureChannels,
                   std::unique_ptr<EchoRemover> echoRemover);

    void bufferRender(const Block& block);
    void processCapture(bool echoPathGainChange, bool captureSignalSaturation, Block* linearOutput,
                        Block& captureBlock);
    Metrics getMetrics() const;

    // The delay of the host's audio buffers, in 64-sample blocks at 16 kHz. Kept for the render delay
    // handling; while the canceller estimates the delay itself, alignment does not use it.
    void setAudioBufferDelay(int delayBlocks) { externalAudioBufferDelay_ = delayBlocks; }
    std::optional<int> externalAudioBufferDelay() const { return externalAudioBufferDelay_; }
    // Whether the host uses the capture output; handed to the echo remover.
    void setCaptureOutputUsage(bool used);
    bool captureOutputUsed() const { return echoRemover_->captureOutputUsed(); }

private:
    EchoCanceller3Config config_;
    RenderDelayBuffer renderBuffer_;
    std::unique_ptr<EchoRemover> echoRemover_;
    std::optional<RenderDelayController> delayController_;
    std::optional<DelayEstimate> estimatedDelay_;
    std::optional<int> externalAudioBufferDelay_;
    std::size_t sampleRateHz_;
    bool captureProperlyStarted_ = false;
    bool renderProperlyStarted_ = false;
    BufferingEvent renderEvent_ = BufferingEvent::None;
};

}  // namespace tevrin
